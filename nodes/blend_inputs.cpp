#include "nodes/blend_inputs.h"

#include <algorithm>
#include <cstring>

#include "graph/frame_context.h"
#include "host/json.h"
#include "pose/blend.h"
#include "pose/pose_pool.h"

namespace pelm {

using DOLPBase::Diag;
using DOLPBaseLib::GetJsonName;
namespace K = DOLPBaseLib;

float ReadBlendParam(const FrameContext* context, uint32_t index) {
  float value = 0.0f;
  // The call's result is not checked; the 0 set above is what remains when nothing is written.
  if (context != nullptr) context->GetParameter(index, value);
  return value;
}

float ClampBlendWeight(float w) {
  // The test is negated because a comparison with NaN is false. Written as w <= 0, it would let
  // NaN reach the next line, which would return 1.
  if (!(w > 0.0f)) return 0.0f;  // negative or NaN
  return w < 1.0f ? w : 1.0f;
}

void UpdateBlendInputs(BRIXBaseNodeState* a, BRIXBaseNodeState* b, bool sync, float w, float time,
                       bool isDelta) {
  if (!sync) {
    if (a != nullptr) a->Update(time, isDelta);
    if (b != nullptr) b->Update(time, isDelta);
    return;
  }
  BRIXBaseNodeState* leader = w >= 0.5f ? b : a;
  BRIXBaseNodeState* follower = w >= 0.5f ? a : b;
  if (leader == nullptr) {
    // Nothing to follow: the remaining input keeps its own clock.
    if (follower != nullptr) follower->Update(time, isDelta);
    return;
  }
  leader->Update(time, isDelta);
  // The leader has to be updated first, since its new event position is the follower's time. That
  // is a position and not a step, hence false whatever isDelta was. With w = 0.7, b advances by
  // time and a is placed where b now is.
  if (follower != nullptr) follower->Update(leader->GetCurrentEvent(), false);
}

namespace {

// The record of `input`'s pose, acquiring an identity one when it has none
// (as every reader of that pose index then finds); null for an absent input,
// which contributes the identity.
const TrajectoryDelta* InputDelta(PosePool* pool, const BRIXBaseNodeState* input) {
  if (input == nullptr) return nullptr;
  TrajectoryDelta* d = pool->FindTrajectoryDelta(input->poseIndex);
  if (d == nullptr) pool->AcquireTrajectoryDelta(input->poseIndex, &d);
  return d;
}

// Null or exactly the identity record, bit for bit (a negative zero is not).
bool IsIdentity(const TrajectoryDelta* d) {
  if (d == nullptr) return true;
  static const TrajectoryDelta kIdentity{};
  return std::memcmp(&d->rotation, &kIdentity.rotation, sizeof(KQuaternion)) == 0 &&
         std::memcmp(&d->position, &kIdentity.position, sizeof(KVec3)) == 0;
}

}  // namespace

int BlendInputPoses(const BRIXBaseNodeState& node, PosePool* pool, const BRIXBaseNodeState* a,
                    const BRIXBaseNodeState* b, float w) {
  const int index = pool->AcquirePose();
  const int bones = std::min(node.BoneCount(), static_cast<int>(pool->GetBoneCount()));
  // Two clip samples not written yet: the blend is deferred too, and
  // whoever reads it (the controller's final pose, a parent) runs one pass
  // from the four key poses; the samples are written only if read.
  if (a != nullptr && b != nullptr &&
      pool->DeferBlend(a->poseIndex, b->poseIndex, bones, w, index)) {
    return index;
  }
  BlendPoses(a != nullptr ? pool->GetPose(a->poseIndex) : nullptr,
             b != nullptr ? pool->GetPose(b->poseIndex) : nullptr, bones, w, pool->GetPose(index));
  return index;
}

void BlendInputRootMotion(PosePool* pool, int key, const BRIXBaseNodeState* a,
                          const BRIXBaseNodeState* b, float w) {
  if (pool == nullptr) return;
  // Clips file no root motion: when neither input has a record this frame,
  // both contribute the identity, and the blend of two identities is the
  // identity itself for every weight in [0, 1] (BlendIdentityTransforms,
  // checked over every float weight there), which is what the own record
  // holds when taken. The inputs are given no records: every reader of a
  // pose index takes a missing record as the identity.
  if ((a == nullptr || pool->FindTrajectoryDelta(a->poseIndex) == nullptr) &&
      (b == nullptr || pool->FindTrajectoryDelta(b->poseIndex) == nullptr) && w >= 0.0f &&
      w <= 1.0f) {
    TrajectoryDelta* own = nullptr;
    pool->AcquireTrajectoryDelta(key, &own);
    return;
  }
  // The own record is filed first, so an input sharing the key reads as
  // identity rather than as a half-written blend.
  TrajectoryDelta* own = nullptr;
  pool->AcquireTrajectoryDelta(key, &own);
  const TrajectoryDelta* da = InputDelta(pool, a);
  const TrajectoryDelta* db = InputDelta(pool, b);
  if (own == nullptr) return;
  // Clips file no root motion, so a blend of two of them blends identities:
  // the same result without the general slerp.
  if (IsIdentity(da) && IsIdentity(db)) {
    BlendIdentityTransforms(w, own);
    return;
  }
  const TrajectoryDelta identity;
  BlendTransforms(da != nullptr ? *da : identity, db != nullptr ? *db : identity, w, own);
}

bool ReadBlendAttributes(const Value& json, uint32_t* weightParam, bool* sync) {
  const char* weightKey = GetJsonName(K::JSON_BLEND_WEIGHT_PARAM);
  // On failure *sync has not been written and keeps the caller's value.
  if (!json::GetU32(json, weightKey, weightParam)) {
    Diag(weightKey, "missing or not an unsigned 32-bit integer; the node is skipped");
    return false;
  }
  const char* syncKey = GetJsonName(K::JSON_BLEND_SYNC);
  *sync = json::IsTrue(json, syncKey);
  // The flag is already settled; this second lookup only reports a value of the wrong type. An
  // absent member or a literal false passes silently.
  if (const Value* v = json::Find(json, syncKey)) {
    if (!v->IsBool()) Diag(syncKey, "not a boolean; the inputs are not synchronised");
  }
  return true;
}

}  // namespace pelm
