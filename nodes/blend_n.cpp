#include "nodes/blend_n.h"

#include <algorithm>
#include <cmath>

#include "host/json.h"
#include "nodes/blend_inputs.h"
#include "pose/blend.h"
#include "pose/pose_pool.h"

namespace pelm {

using DOLPBase::Diag;
using DOLPBaseLib::GetJsonName;
namespace K = DOLPBaseLib;

void SelectBlendNPair(float p, float rangeMin, float rangeMax, float spacing, size_t count,
                      int32_t* index, float* weight) {
  const int32_t last = count >= 2 ? static_cast<int32_t>(count - 2) : 0;
  if (p <= rangeMin) {
    *index = 0;
    *weight = 0.0f;
    return;
  }
  if (p >= rangeMax) {
    *index = last;
    *weight = 1.0f;
    return;
  }
  // Only reached with rangeMin < p < rangeMax, so a spacing of 0 (empty
  // range) is never divided by. The position is worked out in float, like
  // every other field of the node: at a grid point the float quotient lands
  // on the input exactly (where a double quotient would fall just short of
  // it and pick the pair below at full weight).
  const float x = spacing > 0.0f ? (p - rangeMin) / spacing : 0.0f;
  if (!std::isfinite(x) || !(x >= 0.0f)) {
    // A NaN parameter has no position on the axis: first pair.
    *index = 0;
    *weight = 0.0f;
    return;
  }
  const float i = std::floor(x);
  if (i > static_cast<float>(last)) {
    // On or past the last input (rounding can put x there): last pair, full.
    *index = last;
    *weight = 1.0f;
    return;
  }
  *index = static_cast<int32_t>(i);
  *weight = x - i;
}

int BlendNDef::Release() { return ReleaseNodeDef(this); }

BRIXBaseNodeState* BlendNDef::CreateState() { return NewFromAlloc<BlendNState>(alloc); }

int BlendNDef::Init(const Value& json, IHSMAlloc* allocator) {
  if (BRIXBaseNodeDef::Init(json, allocator) < 1) return 0;
  if (!ReadBlendAttributes(json, &weightParam, &sync)) return 0;
  const char* maxKey = GetJsonName(K::JSON_BLENDN_RANGE_MAX);
  if (json::Find(json, maxKey) != nullptr && !json::GetFloat(json, maxKey, &rangeMax)) {
    Diag(maxKey, "not a finite number; 0 is used");
  }
  const char* minKey = GetJsonName(K::JSON_BLENDN_RANGE_MIN);
  if (json::Find(json, minKey) != nullptr && !json::GetFloat(json, minKey, &rangeMin)) {
    Diag(minKey, "not a finite number; 0 is used");
  }
  if (rangeMin > rangeMax) {
    Diag(minKey, "greater than the range maximum; the two are swapped");
    const float t = rangeMin;
    rangeMin = rangeMax;
    rangeMax = t;
  }
  return 1;
}

float BlendNDef::ComputeSpacing() const {
  if (inputs.size() < 2) return 0.0f;
  const float s = (rangeMax - rangeMin) / static_cast<float>(inputs.size() - 1);
  return std::isfinite(s) && s > 0.0f ? s : 0.0f;
}

int BlendNDef::Validate() {
  // Load time, single-threaded, after wiring: the only write of the field.
  spacing = ComputeSpacing();
  return 1;
}

BRIXBaseNodeState* BlendNState::AnsweringInput() const {
  if (DefAs<BlendNDef>() == nullptr) return nullptr;
  return GetInput(static_cast<size_t>(weight >= 0.5f ? index + 1 : index));
}

void BlendNState::Update(float time, bool isDelta) {
  auto* ndef = DefAs<BlendNDef>();
  if (ndef == nullptr || !BeginFrame()) return;
  PushActive();
  const size_t count = ndef->inputs.size();
  if (count < 2) {
    // No pair to blend: nothing at all, or the single input passed through
    // with its pose and root motion.
    index = 0;
    weight = 0.0f;
    BRIXBaseNodeState* only = GetInput(0);
    if (only != nullptr) only->Update(time, isDelta);
    poseIndex = only != nullptr ? only->poseIndex : -1;
    return;
  }
  if (spacing < 0.0f) spacing = ndef->spacing >= 0.0f ? ndef->spacing : ndef->ComputeSpacing();
  const float p = ReadBlendParam(Context(), ndef->weightParam);
  int32_t i = 0;
  float f = 0.0f;
  SelectBlendNPair(p, ndef->rangeMin, ndef->rangeMax, spacing, count, &i, &f);
  index = i;
  weight = f;
  BRIXBaseNodeState* a = GetInput(static_cast<size_t>(i));
  BRIXBaseNodeState* b = GetInput(static_cast<size_t>(i) + 1);
  UpdateBlendInputs(a, b, ndef->sync, f, time, isDelta);
  PosePool* pool = Pool();
  if (pool != nullptr && IsFullUpdate()) poseIndex = BlendInputPoses(*this, pool, a, b, f);
  BlendInputRootMotion(pool, poseIndex, a, b, f);
}

BRIXBaseNodeState* BlendNState::EventInput() { return AnsweringInput(); }

float BlendNState::GetFraction() {
  BRIXBaseNodeState* in = AnsweringInput();
  return in != nullptr ? in->GetFraction() : 0.0f;
}

BRIXBaseNodeDef* CreateBlendNDef(const Value& json, IHSMAlloc* alloc) {
  return MakeNodeDef<BlendNDef>(json, alloc);
}

}  // namespace pelm
