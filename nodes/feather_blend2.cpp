/*
 * Blends two inputs bone by bone, with a threshold per bone deciding where the shared weight stops
 * applying. Init loads the thresholds; Update clamps the weight, runs both inputs, blends into a
 * newly acquired pose buffer on full updates and then blends the root motion. The clamped weight
 * is stored as well, and EventInput and GetFraction choose the answering input from it, so both
 * reflect the last update.
 */
#include "nodes/feather_blend2.h"

#include <algorithm>
#include <string>

#include "host/json.h"
#include "nodes/blend_inputs.h"
#include "pose/blend.h"
#include "pose/pose_pool.h"

namespace pelm {

using DOLPBase::Diag;
using DOLPBaseLib::GetJsonName;
namespace K = DOLPBaseLib;

int FeatherBlend2Def::Release() { return ReleaseNodeDef(this); }

BRIXBaseNodeState* FeatherBlend2Def::CreateState() {
  return NewFromAlloc<FeatherBlend2State>(alloc);
}

int FeatherBlend2Def::Init(const Value& json, IHSMAlloc* allocator) {
  if (BRIXBaseNodeDef::Init(json, allocator) < 1) return 0;
  if (!ReadBlendAttributes(json, &weightParam, &sync)) return 0;
  const char* featherKey = GetJsonName(K::JSON_FEATHER_VALUES);
  if (const Value* values = json::Find(json, featherKey)) {
    if (!values->IsArray()) {
      Diag(featherKey, "not an array; the node is skipped");
      return 0;
    }
    featherValues.reserve(values->Size());
    for (rapidjson::SizeType i = 0; i < values->Size(); ++i) {
      float m = 0.0f;
      if (!json::AsFloat((*values)[i], &m)) {
        // Skipping would shift every later value onto the wrong bone.
        Diag(featherKey,
             "element " + std::to_string(i) + " is not a finite number; the node is skipped");
        return 0;
      }
      featherValues.push_back(m);
    }
  }
  return 1;
}

int FeatherBlend2Def::Validate() { return inputs.size() == 2 ? 1 : 0; }

float FeatherBlend2Def::FeatherOf(int bone) const {
  // An index past the list gives 0: with three entries, bone 3 has feather value 0 and so passes
  // to input 1 as soon as the weight is above 0.
  if (bone < 0 || static_cast<size_t>(bone) >= featherValues.size()) return 0.0f;
  return featherValues[static_cast<size_t>(bone)];
}

void FeatherBlend2State::Update(float time, bool isDelta) {
  auto* fdef = DefAs<FeatherBlend2Def>();
  if (fdef == nullptr || !BeginFrame()) return;
  PushActive();
  const float w = ClampBlendWeight(ReadBlendParam(Context(), fdef->weightParam));
  weight = w;
  BRIXBaseNodeState* a = GetInput(0);
  BRIXBaseNodeState* b = GetInput(1);
  UpdateBlendInputs(a, b, fdef->sync, w, time, isDelta);
  PosePool* pool = Pool();
  if (pool != nullptr && IsFullUpdate()) {
    poseIndex = pool->AcquirePose();
    BoneData* out = pool->GetPose(poseIndex);
    if (out != nullptr) {
      const BoneData* pa = a != nullptr ? pool->GetPose(a->poseIndex) : nullptr;
      const BoneData* pb = b != nullptr ? pool->GetPose(b->poseIndex) : nullptr;
      // The smaller count keeps the loop inside both the skeleton and the pool's buffers.
      const int bones = std::min(BoneCount(), static_cast<int>(pool->GetBoneCount()));
      // With weight 0.4, a bone with feather value 0.5 gets 0.4 and one with 0.3 gets 1. At
      // equality the bone still follows the weight.
      for (int i = 0; i < bones; ++i) {
        // Past its feather value a bone belongs to input 1 entirely.
        const float wi = w <= fdef->FeatherOf(i) ? w : 1.0f;
        BlendBone(pa, pb, i, wi, out);
      }
    }
  }
  // Root motion blends by the node weight; feathering is per bone only.
  BlendInputRootMotion(pool, poseIndex, a, b, w);
}

BRIXBaseNodeState* FeatherBlend2State::EventInput() { return GetInput(weight >= 0.5f ? 1 : 0); }

// The threshold must match the one in EventInput, or the fraction would come from a different
// input than the events.
float FeatherBlend2State::GetFraction() {
  BRIXBaseNodeState* in = GetInput(weight >= 0.5f ? 1 : 0);
  return in != nullptr ? in->GetFraction() : 0.0f;
}

BRIXBaseNodeDef* CreateFeatherBlend2Def(const Value& json, IHSMAlloc* alloc) {
  return MakeNodeDef<FeatherBlend2Def>(json, alloc);
}

}  // namespace pelm
