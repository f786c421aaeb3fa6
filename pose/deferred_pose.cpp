#include "pose/deferred_pose.h"

#include "pose/blend.h"
#include "pose/clip_sampling.h"

namespace pelm {

namespace {

bool Unit(float v) { return v >= 0.0f && v <= 1.0f; }  // false for NaN

bool CoversAll(const KeySample& s, int bones) {
  return s.keyA != nullptr && s.keyB != nullptr && s.keys >= bones && Unit(s.fraction);
}

}  // namespace

void WriteDeferredPose(const DeferredPose& pose, BoneData* out) {
  if (out == nullptr || pose.mask == nullptr) return;
  switch (pose.kind) {
    case DeferredPose::Kind::kSample:
      SampleKeyPoses(pose.a.keyA, pose.a.keyB, pose.a.keys, pose.a.fraction, *pose.mask, pose.bones,
                     out);
      break;
    case DeferredPose::Kind::kBlend:
      BlendSampledPoses(pose.a.keyA, pose.a.keyB, pose.a.fraction, pose.b.keyA, pose.b.keyB,
                        pose.b.fraction, pose.bones, pose.weight, *pose.mask, out);
      break;
    case DeferredPose::Kind::kNone:
      break;
  }
}

bool CanDeferBlend(const DeferredPose& a, const DeferredPose& b, int bones, float w) {
  if (a.kind != DeferredPose::Kind::kSample || b.kind != DeferredPose::Kind::kSample) return false;
  if (bones < 1 || a.bones != bones || b.bones != bones || a.mask != b.mask) return false;
  return a.mask != nullptr && CoversAll(a.a, bones) && CoversAll(b.a, bones) && Unit(w) &&
         HasBlendSampledPoses();
}

}  // namespace pelm
