#include "nodes/blend2.h"

#include <algorithm>

#include "graph/node_factory.h"
#include "host/json.h"
#include "pose/blend.h"
#include "pose/pose_pool.h"

namespace pelm {

using DOLPBase::Diag;
using DOLPBaseLib::GetJsonName;
namespace K = DOLPBaseLib;

float ReadBlendParam(const FrameContext* context, uint32_t index) {
  float value = 0.0f;
  if (context != nullptr) context->GetParameter(index, value);
  return value;
}

float ClampBlendWeight(float w) {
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
  if (follower != nullptr) follower->Update(leader->GetCurrentEvent(), false);
}

namespace {

// The record of `input`'s pose, acquiring an identity one when it has none;
// the identity for an absent input.
TrajectoryDelta InputDelta(PosePool* pool, const BRIXBaseNodeState* input) {
  const TrajectoryDelta identity;
  if (input == nullptr) return identity;
  TrajectoryDelta* d = pool->FindTrajectoryDelta(input->poseIndex);
  if (d == nullptr) pool->AcquireTrajectoryDelta(input->poseIndex, &d);
  return d != nullptr ? *d : identity;
}

}  // namespace

int BlendInputPoses(const BRIXBaseNodeState& node, PosePool* pool, const BRIXBaseNodeState* a,
                    const BRIXBaseNodeState* b, float w) {
  const int index = pool->AcquirePose();
  const int bones = std::min(node.BoneCount(), static_cast<int>(pool->GetBoneCount()));
  BlendPoses(a != nullptr ? pool->GetPose(a->poseIndex) : nullptr,
             b != nullptr ? pool->GetPose(b->poseIndex) : nullptr, bones, w, pool->GetPose(index));
  return index;
}

void BlendInputRootMotion(PosePool* pool, int key, const BRIXBaseNodeState* a,
                          const BRIXBaseNodeState* b, float w) {
  if (pool == nullptr) return;
  // The own record is filed first, so an input sharing the key reads as
  // identity rather than as a half-written blend.
  TrajectoryDelta* own = nullptr;
  pool->AcquireTrajectoryDelta(key, &own);
  const TrajectoryDelta da = InputDelta(pool, a);
  const TrajectoryDelta db = InputDelta(pool, b);
  BlendTransforms(da, db, w, own);
}

bool ReadBlendAttributes(const Value& json, uint32_t* weightParam, bool* sync) {
  const char* weightKey = GetJsonName(K::JSON_BLEND_WEIGHT_PARAM);
  if (!json::GetU32(json, weightKey, weightParam)) {
    Diag(weightKey, "missing or not an unsigned 32-bit integer; the node is skipped");
    return false;
  }
  const char* syncKey = GetJsonName(K::JSON_BLEND_SYNC);
  *sync = json::IsTrue(json, syncKey);
  if (const Value* v = json::Find(json, syncKey)) {
    if (!v->IsBool()) Diag(syncKey, "not a boolean; the inputs are not synchronised");
  }
  return true;
}

int Blend2Def::Release() { return ReleaseNodeDef(this); }

BRIXBaseNodeState* Blend2Def::CreateState() { return NewFromAlloc<Blend2State>(alloc); }

int Blend2Def::Init(const Value& json, IHSMAlloc* allocator) {
  if (BRIXBaseNodeDef::Init(json, allocator) < 1) return 0;
  if (!ReadBlendAttributes(json, &weightParam, &sync)) return 0;
  return 1;
}

int Blend2Def::Validate() { return inputs.size() == 2 ? 1 : 0; }

void Blend2State::Update(float time, bool isDelta) {
  auto* bdef = DefAs<Blend2Def>();
  if (bdef == nullptr || !BeginFrame()) return;
  PushActive();
  const float w = ClampBlendWeight(ReadBlendParam(Context(), bdef->weightParam));
  weight = w;
  BRIXBaseNodeState* a = GetInput(0);
  BRIXBaseNodeState* b = GetInput(1);
  UpdateBlendInputs(a, b, bdef->sync, w, time, isDelta);
  PosePool* pool = Pool();
  if (pool != nullptr && IsFullUpdate()) poseIndex = BlendInputPoses(*this, pool, a, b, w);
  // Root motion advances on every update; without a full update it is keyed
  // by the pose index of the last full one.
  BlendInputRootMotion(pool, poseIndex, a, b, w);
}

BRIXBaseNodeState* Blend2State::EventInput() { return GetInput(weight >= 0.5f ? 1 : 0); }

float Blend2State::GetFraction() {
  if (def == nullptr || def->inputs.size() < 2) return 0.0f;
  BRIXBaseNodeState* in = GetInput(weight > 0.5f ? 1 : 0);
  return in != nullptr ? in->GetFraction() : 0.0f;
}

BRIXBaseNodeDef* CreateBlend2Def(const Value& json, IHSMAlloc* alloc) {
  return MakeNodeDef<Blend2Def>(json, alloc);
}

}  // namespace pelm
