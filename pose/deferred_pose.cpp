#include "pose/deferred_pose.h"

#include <algorithm>

#include "pose/blend.h"
#include "pose/blend_simd.h"
#include "pose/clip_sampling.h"

namespace pelm {

namespace {

bool Unit(float v) { return v >= 0.0f && v <= 1.0f; }  // false for NaN

bool CoversAll(const KeySample& s, int bones) {
  return s.keyA != nullptr && s.keyB != nullptr && s.keys >= bones && Unit(s.fraction);
}

// The kernels that BlendPosesMasked and BlendSampledPoses pick for
// arguments that pass the checks below, chosen once: a deferred pose is
// written once per update, and going through the general functions cost
// their checks and instruction-set choice on every write.
const simd::PosesMaskedFn kPosesMasked = simd::BestPosesMasked();
const simd::SampledPosesFn kSampledPoses = simd::BestSampledPoses();

}  // namespace

void WriteDeferredPose(const DeferredPose& pose, BoneData* out) {
  if (out == nullptr || pose.mask == nullptr) return;
  switch (pose.kind) {
    case DeferredPose::Kind::kSample: {
      const KeySample& s = pose.a;
      const int n = std::min(s.keys, pose.bones);
      if (kPosesMasked != nullptr && s.keyA != nullptr && s.keyB != nullptr && n >= 1 &&
          Unit(s.fraction)) {
        // SampleKeyPoses for a fraction in [0, 1]: the masked blend of the
        // keys (no weight reduction), then rest records past them.
        kPosesMasked(s.keyA, s.keyB, static_cast<size_t>(n), s.fraction, false, *pose.mask, out);
        if (n < pose.bones) SetRestPose(out + n, pose.bones - n, false);
      } else {
        SampleKeyPoses(s.keyA, s.keyB, s.keys, s.fraction, *pose.mask, pose.bones, out);
      }
      break;
    }
    case DeferredPose::Kind::kBlend:
      if (kSampledPoses != nullptr && pose.bones >= 1 && CoversAll(pose.a, pose.bones) &&
          CoversAll(pose.b, pose.bones) && Unit(pose.weight)) {
        kSampledPoses(pose.a.keyA, pose.a.keyB, pose.a.fraction, pose.b.keyA, pose.b.keyB,
                      pose.b.fraction, static_cast<size_t>(pose.bones), pose.weight, *pose.mask,
                      out);
      } else {
        BlendSampledPoses(pose.a.keyA, pose.a.keyB, pose.a.fraction, pose.b.keyA, pose.b.keyB,
                          pose.b.fraction, pose.bones, pose.weight, *pose.mask, out);
      }
      break;
    case DeferredPose::Kind::kNone:
      break;
  }
}

bool CanDeferBlend(const DeferredPose& a, const DeferredPose& b, int bones, float w) {
  if (a.kind != DeferredPose::Kind::kSample || b.kind != DeferredPose::Kind::kSample) return false;
  if (bones < 1 || a.bones != bones || b.bones != bones || a.mask != b.mask) return false;
  return a.mask != nullptr && CoversAll(a.a, bones) && CoversAll(b.a, bones) && Unit(w) &&
         kSampledPoses != nullptr;  // HasBlendSampledPoses(), known once
}

}  // namespace pelm
