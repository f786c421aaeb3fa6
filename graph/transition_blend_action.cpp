/*
 * Fades a source pose into the pose of a target node over a set time, either by weighting the two
 * or, in inertial mode, by applying offsets taken at the first incoming pose. Setup or
 * SetupInertial must come first, since both clear the target; the target and, for a weighted fade,
 * the source pose are filled in afterwards. Each Update then overwrites the target's pose in
 * place.
 */
#include "graph/transition_blend_action.h"

#include <cmath>
#include <cstring>
#include <new>

#include "graph/base_node.h"
#include "host/time_units.h"
#include "pose/blend.h"

namespace pelm {

TranstionBlendAction::TranstionBlendAction(IHSMAlloc* alloc)
    : alloc_(alloc != nullptr ? alloc : DOLPBase::GetDefaultAlloc()) {}

TranstionBlendAction::~TranstionBlendAction() {
  DOLPBase::FreeArray(alloc_, sourcePose);
  DOLPBase::FreeArray(alloc_, blendPose);
  sourcePose = nullptr;
  blendPose = nullptr;
}

TranstionBlendAction* TranstionBlendAction::Create(IHSMAlloc* alloc) {
  IHSMAlloc* a = alloc != nullptr ? alloc : DOLPBase::GetDefaultAlloc();
  // Passed twice, once for the memory and once for the constructor, so that Destroy frees through
  // the same allocator.
  return DOLPBase::NewNoted<TranstionBlendAction>(a, a);
}

void TranstionBlendAction::Destroy(TranstionBlendAction* action) {
  if (action != nullptr) DOLPBase::DestroyAndFree(action->alloc_, action);
}

void TranstionBlendAction::SetUserValue(uint64_t value) { userValue = value; }

int TranstionBlendAction::Extra() { return 1; }

// Leaves the pose arrays and boneCount alone, which lets Setup reuse them.
void TranstionBlendAction::Restart(float seconds, bool inertialMode) {
  duration = seconds;
  kind_ = 2;
  elapsed = 0.0f;
  finished = false;
  target = nullptr;
  userValue = 0;
  inertial = inertialMode;
  begun = false;
  offsets = nullptr;
  inertialSource = nullptr;
  inertialSourcePrev = nullptr;
  inertialSourceDt = 0.0f;
}

void TranstionBlendAction::SetupInertial(unsigned int count, float seconds,
                                         InertialBone* offsetBuffer, const BoneData* source,
                                         const BoneData* sourcePrev, float sourceDt) {
  Restart(seconds, true);
  if (boneCount != count) {
    // Arrays of another size must not pass for this count in a later Setup.
    DOLPBase::FreeArray(alloc_, sourcePose);
    DOLPBase::FreeArray(alloc_, blendPose);
    sourcePose = nullptr;
    blendPose = nullptr;
  }
  boneCount = count;
  // The offsets and source poses are borrowed: the destructor does not free them, so they must
  // stay valid while the fade runs.
  offsets = offsetBuffer;
  inertialSource = source;
  inertialSourcePrev = sourcePrev;
  inertialSourceDt = sourceDt;
}

bool TranstionBlendAction::Setup(unsigned int count, float seconds) {
  Restart(seconds, false);
  // A reused action keeps its arrays when they have the right size.
  if (sourcePose != nullptr && blendPose != nullptr && boneCount == count) return true;
  boneCount = count;
  DOLPBase::FreeArray(alloc_, sourcePose);
  DOLPBase::FreeArray(alloc_, blendPose);
  sourcePose = DOLPBase::NewArrayNoted<BoneData>(alloc_, count);
  blendPose = DOLPBase::NewArrayNoted<BoneData>(alloc_, count);
  // If either allocation fails, both arrays are dropped. The null pointers make the next Setup
  // allocate again although boneCount already matches.
  if (sourcePose == nullptr || blendPose == nullptr) {
    DOLPBase::FreeArray(alloc_, sourcePose);
    DOLPBase::FreeArray(alloc_, blendPose);
    sourcePose = nullptr;
    blendPose = nullptr;
    return false;
  }
  return true;
}

int TranstionBlendAction::Update(int /*phase*/, float dt) {
  // A NaN step would stick in elapsed and keep the end test false from then on, so non-finite
  // steps are skipped.
  if (std::isfinite(dt)) elapsed += MsToSeconds(dt);
  // A non-positive duration ends at once, whatever the elapsed time says.
  if (!(duration > 0.0f) || elapsed >= duration) {
    // The negated test also catches a NaN duration. The incoming pose is left as it is in this
    // last step.
    finished = true;
    return 1;
  }
  float w = elapsed / duration;
  // Negative steps can take elapsed below zero.
  if (w < 0.0f) w = 0.0f;
  if (w > 1.0f) w = 1.0f;
  // Time has already advanced, so a fade without a target still runs out.
  if (target == nullptr) return 1;
  BoneData* incoming = target->PoseAt(target->poseIndex);
  // No pose in the incoming graph this update: nothing to blend into.
  if (incoming == nullptr) return 1;
  if (inertial) {
    UpdateInertial(incoming);
    return 1;
  }
  if (sourcePose == nullptr || blendPose == nullptr) return 1;
  const int n = static_cast<int>(boneCount);
  // Blended into a separate array first, so the incoming pose is not overwritten while it is being
  // read.
  BlendPoses(sourcePose, incoming, n, w, blendPose);
  std::memcpy(incoming, blendPose, sizeof(BoneData) * boneCount);
  return 1;
}

void TranstionBlendAction::UpdateInertial(BoneData* incoming) {
  if (offsets == nullptr || inertialSource == nullptr) return;
  const int n = static_cast<int>(boneCount);
  // May come later than the first Update, as updates without an incoming pose return earlier.
  if (!begun) {
    // The first pose of the incoming graph: the offsets are taken against it.
    InertialBegin(inertialSource, inertialSourcePrev, inertialSourceDt, incoming, n, duration,
                  offsets);
    begun = true;
  }
  InertialApply(offsets, incoming, n, elapsed, incoming);
}

}  // namespace pelm
