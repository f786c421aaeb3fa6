// A pose whose records are described rather than written: the sample of a
// clip's two stored key poses, or the blend of two such samples. The pose
// pool holds one per frame buffer, so that a blend of two clips reads the
// clips' key poses once and writes one pose (see PosePool::Defer).
#pragma once

#include <cstdint>
#include <vector>

#include "pose/bone_data.h"

namespace pelm {

// Two key poses of a clip and the fraction between them (the clip's
// GetKeyPoses results). The key poses are the clip's own immutable records,
// or for a clip that decodes them those of its player's KeyPoseCache, which
// stay unchanged until that player samples again.
struct KeySample {
  const BoneData* keyA = nullptr;  // null: no key pose (the sample is the rest pose)
  const BoneData* keyB = nullptr;
  float fraction = 0.0f;  // weight of keyB
  int keys = 0;           // records in each key pose
};

struct DeferredPose {
  enum class Kind : uint8_t {
    kNone,    // the buffer holds its records
    kSample,  // SampleKeyPoses(a, *mask, bones)
    kBlend,   // BlendPoses of the samples a and b (both bones records) by weight
  };
  Kind kind = Kind::kNone;
  int bones = 0;                            // records the pose has
  const std::vector<bool>* mask = nullptr;  // the level-of-detail mask; not owned
  KeySample a;
  KeySample b;          // kBlend only
  float weight = 0.0f;  // kBlend: weight of b
};

// Writes `pose` (bones records) to `out`, the records the eager steps
// (sampling each clip, then blending) would have written, bit for bit.
// A kBlend pose must be one that BlendSampledPoses accepts (CanDeferBlend).
// Nothing happens for kNone or a null `out`.
void WriteDeferredPose(const DeferredPose& pose, BoneData* out);

// Whether the blend of samples `a` and `b` by `w` over `bones` records can
// be deferred: both samples of that many records under one mask, with key
// poses covering every record, and weights the fused kernel takes.
bool CanDeferBlend(const DeferredPose& a, const DeferredPose& b, int bones, float w);

}  // namespace pelm
