#include "pose/clip_sampling.h"

#include <algorithm>
#include <new>

#include "pose/blend.h"

namespace pelm {

namespace {

// Key records decoded from a compact clip. Left uninitialised: every record
// used is written by the clip first.
constexpr int kDecodeChunk = 32;
union DecodeChunk {
  DecodeChunk() {}
  BoneData bones[kDecodeChunk];
};

// The masked blend's rule (every bone in the mask comes out valid) applied
// to a whole group; the real mask is applied afterwards. Built before any
// controller exists, so sampling never allocates it.
const std::vector<bool> kWholeChunk(kDecodeChunk, true);

void SampleDecoded(const IClip& clip, float seconds, const std::vector<bool>& mask, int n,
                   BoneData* out) {
  DecodeChunk a;
  DecodeChunk b;
  const int inMask = static_cast<int>(std::min(mask.size(), static_cast<size_t>(n)));
  for (int first = 0; first < n; first += kDecodeChunk) {
    const int count = std::min(kDecodeChunk, n - first);
    float fraction = 0.0f;
    if (clip.CopyKeyPoses(seconds, first, count, a.bones, b.bones, &fraction) != 1) {
      SetRestPose(out + first, count, false);
      continue;
    }
    BlendPosesMasked(a.bones, b.bones, count, fraction, kWholeChunk, out + first);
    for (int i = first; i < first + count; ++i) {
      if (i >= inMask || !mask[static_cast<size_t>(i)]) SetRestPose(out + i, 1, false);
    }
  }
}

}  // namespace

bool KeyPoseCache::Reserve(int bones, DOLPBase::IHSMAlloc* alloc) {
  Clear();
  // Released first, so that the old records go back to their own allocator.
  records_ = HostVector<BoneData>(HostAllocator<BoneData>(alloc));
  capacity_ = 0;
  framesRead_ = 0;
  if (bones < 1) return false;
  try {
    records_.assign(2 * static_cast<size_t>(bones), BoneData());
  } catch (const std::bad_alloc&) {
    records_ = HostVector<BoneData>(HostAllocator<BoneData>(alloc));
    return false;  // noted by the allocator
  }
  capacity_ = bones;
  return true;
}

void KeyPoseCache::Clear() {
  clip_ = nullptr;
  frame_[0] = frame_[1] = -1;
}

bool KeyPoseCache::Sample(const IClip& clip, float seconds, KeySample* out) {
  const int bones = clip.GetBoneCount();
  int a = 0;
  int b = 0;
  float fraction = 0.0f;
  if (out == nullptr || bones < 1 || bones > capacity_ ||
      clip.GetKeyFrames(seconds, &a, &b, &fraction) != 1) {
    return false;
  }
  if (&clip != clip_) {
    Clear();
    clip_ = &clip;
  }
  // Each frame is held at most once: key B of one interval is key A of the
  // next, so moving on by one interval reads one frame.
  int slotA = frame_[0] == a ? 0 : (frame_[1] == a ? 1 : -1);
  int slotB = frame_[0] == b ? 0 : (frame_[1] == b ? 1 : -1);
  const auto read = [&](int slot, int frame) {
    frame_[slot] = -1;
    if (clip.CopyKeyFrame(frame, 0, bones, Slot(slot)) != 1) return false;
    frame_[slot] = frame;
    ++framesRead_;
    return true;
  };
  if (slotA < 0) {
    // The slot B does not need (either one when B is not held either).
    slotA = slotB == 0 ? 1 : 0;
    if (!read(slotA, a)) return false;
    if (a == b) slotB = slotA;
  }
  if (slotB < 0) {
    slotB = 1 - slotA;
    if (!read(slotB, b)) return false;
  }
  out->keyA = Slot(slotA);
  out->keyB = Slot(slotB);
  out->fraction = fraction;
  out->keys = bones;
  return true;
}

void SampleClip(const IClip& clip, float seconds, const std::vector<bool>& mask, int bones,
                BoneData* out) {
  if (out == nullptr || bones < 1) return;
  if (!clip.HasStoredKeyPoses()) {
    const int n = std::max(0, std::min(clip.GetBoneCount(), bones));
    SampleDecoded(clip, seconds, mask, n, out);
    if (n < bones) SetRestPose(out + n, bones - n, false);
    return;
  }
  const BoneData* keyA = nullptr;
  const BoneData* keyB = nullptr;
  int count = 0;
  float fraction = 0.0f;
  clip.GetKeyPoses(seconds, &keyA, &keyB, &count, &fraction);
  SampleKeyPoses(keyA, keyB, count, fraction, mask, bones, out);
}

void SampleKeyPoses(const BoneData* keyA, const BoneData* keyB, int keys, float fraction,
                    const std::vector<bool>& mask, int bones, BoneData* out) {
  if (out == nullptr || bones < 1) return;
  // Never read or write more records than both the clip and the pose hold.
  const int n = std::max(0, std::min(keys, bones));
  if (keyA == nullptr || keyB == nullptr) {
    SetRestPose(out, bones, false);
  } else {
    BlendPosesMasked(keyA, keyB, n, fraction, mask, out);
    if (n < bones) SetRestPose(out + n, bones - n, false);
  }
}

}  // namespace pelm
