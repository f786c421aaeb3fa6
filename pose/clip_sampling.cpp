#include "pose/clip_sampling.h"

#include <algorithm>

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
