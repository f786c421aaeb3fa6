/*
 * Mixes two input poses and their root motion by a weight read from a machine parameter. Update
 * stores the clamped weight, advances the inputs and only then blends, because the blend reads the
 * pose indices they have just set. EventInput and GetFraction choose an input from that stored
 * weight, so they answer for the last update.
 */
#include "nodes/blend2.h"

#include <algorithm>

#include "host/json.h"
#include "nodes/blend_inputs.h"
#include "pose/blend.h"
#include "pose/pose_pool.h"

namespace pelm {

using DOLPBase::Diag;
using DOLPBaseLib::GetJsonName;
namespace K = DOLPBaseLib;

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
  // A parameter of 1.3 gives 1; NaN or an unreadable one gives 0, input 0 alone.
  const float w = ClampBlendWeight(ReadBlendParam(Context(), bdef->weightParam));
  weight = w;
  BRIXBaseNodeState* a = GetInput(0);
  BRIXBaseNodeState* b = GetInput(1);
  // With sync and w = 0.7, input 1 advances first and input 0 is placed at its event position.
  UpdateBlendInputs(a, b, bdef->sync, w, time, isDelta);
  PosePool* pool = Pool();
  if (pool != nullptr && IsFullUpdate()) poseIndex = BlendInputPoses(*this, pool, a, b, w);
  // Root motion advances on every update; without a full update it is keyed
  // by the pose index of the last full one.
  BlendInputRootMotion(pool, poseIndex, a, b, w);
}

// The tie at 0.5 goes to input 1, as in UpdateBlendInputs, so the position reported is the
// leader's.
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
