// Sampling a clip into a pose: the two key poses bracketing a time, blended
// by their fraction, for the bones of a level-of-detail mask.
#pragma once

#include <vector>

#include "host/clip_mgr.h"
#include "pose/bone_data.h"

namespace pelm {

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
