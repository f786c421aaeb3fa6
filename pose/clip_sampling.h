// Sampling a clip into a pose: the two key poses bracketing a time, blended
// by their fraction, for the bones of a level-of-detail mask.
#pragma once

#include <vector>

#include "host/base_lib.h"
#include "host/clip_mgr.h"
#include "pose/bone_data.h"
#include "pose/deferred_pose.h"
#include "pose/host_allocator.h"

namespace pelm {

// The two key poses one player of a clip last read, kept so that the next
// sample reads only the key frames it does not hold yet. Meant for clips
// that decode their key poses (compact clips): a player moving forward
// through a clip at a higher rate than the clip's then decodes one key pose
// each time it crosses into the next key interval, and none in between.
// Each player owns its own cache (clips are shared and immutable); the
// records are made by Reserve, from the allocator it is given (a node's
// state passes its controller's), so sampling allocates nothing.
class KeyPoseCache {
 public:
  // Room for two key poses of `bones` records each, taken from `alloc`
  // (null: the framework's default heap); forgets what was held. False when
  // `bones` < 1 or the records cannot be had (the failure is noted, so a
  // creation making the cache fails as a whole; the cache then holds none).
  bool Reserve(int bones, DOLPBase::IHSMAlloc* alloc = nullptr);
  int Capacity() const { return capacity_; }
  // Forgets the key poses held (the next Sample reads both).
  void Clear();

  // The two key poses of `clip` bracketing `seconds` as held here, reading
  // (IClip::CopyKeyFrame) only the frames not held already: *out then names
  // this cache's records, GetBoneCount() of them (at most Capacity()), with
  // the clip's fraction. Valid until the next Sample, Reserve or Clear.
  // False (*out untouched) when the clip does not number its frames, has
  // more bones than the cache holds, or a frame cannot be read.
  bool Sample(const IClip& clip, float seconds, KeySample* out);

  // Frames read since Reserve (for tests and benchmarks).
  uint64_t FramesRead() const { return framesRead_; }

 private:
  HostVector<BoneData> records_;  // two slots of capacity_ records
  int capacity_ = 0;
  const IClip* clip_ = nullptr;  // the clip whose frames the slots hold
  int frame_[2] = {-1, -1};      // frame held by each slot, -1 none
  uint64_t framesRead_ = 0;

  BoneData* Slot(int i) { return records_.data() + static_cast<size_t>(i) * capacity_; }
};

// Writes `bones` records to `out`: the pose of `clip` at `seconds`, bones
// whose mask entry is false (or past the mask's end) and bones the clip does
// not have as rest records marked invalid. A clip that hands out no key
// poses gives the rest pose (invalid). Dense clips are blended straight from
// their stored keys; compact clips are decoded 32 bones at a time into stack
// buffers first, so the call allocates nothing either way. `out` must hold
// `bones` records and not overlap the clip; nothing happens when it is null
// or `bones` < 1.
void SampleClip(const IClip& clip, float seconds, const std::vector<bool>& mask, int bones,
                BoneData* out);

// The dense half of SampleClip: writes `bones` records to `out` from the
// key poses `keyA` and `keyB` (`keys` records each) at `fraction`, under
// `mask`; records past the keys, and all of them when a key pose is null,
// are rest records marked invalid. `out` must not overlap the keys; nothing
// happens when it is null or `bones` < 1.
void SampleKeyPoses(const BoneData* keyA, const BoneData* keyB, int keys, float fraction,
                    const std::vector<bool>& mask, int bones, BoneData* out);

}  // namespace pelm
