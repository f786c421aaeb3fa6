/*
 * Plays one input per frame, picked by an int parameter whose id Init requires from the JSON.
 * Update stores the chosen slot in `selected`, and EventInput and GetFraction read it from there,
 * so between updates they keep describing the input last played, even if the parameter has changed
 * since.
 */
#include "nodes/switch.h"

#include "host/json.h"

namespace pelm {

using DOLPBase::Diag;
using DOLPBaseLib::GetJsonName;
namespace K = DOLPBaseLib;

int SwitchDef::Release() { return ReleaseNodeDef(this); }

int SwitchDef::Init(const Value& json, IHSMAlloc* allocator) {
  if (BRIXBaseNodeDef::Init(json, allocator) < 1) return 0;
  const char* key = GetJsonName(K::JSON_SWITCH_PARAM);
  if (!json::GetU32(json, key, &selectParam)) {
    Diag(key, "missing or not an unsigned 32-bit integer; the node is skipped");
    return 0;
  }
  return 1;
}

BRIXBaseNodeState* SwitchDef::CreateState() { return NewFromAlloc<SwitchState>(alloc); }

BRIXBaseNodeDef* CreateSwitchDef(const Value& json, IHSMAlloc* alloc) {
  return MakeNodeDef<SwitchDef>(json, alloc);
}

void SwitchState::Update(float time, bool isDelta) {
  if (!BeginFrame()) return;
  PushActive();

  int32_t v = 0;  // stays 0 when the machine cannot supply the parameter
  auto* sdef = DefAs<SwitchDef>();
  if (sdef != nullptr && context != nullptr) context->GetParameter(sdef->selectParam, v);
  const size_t n = def != nullptr ? def->inputs.size() : 0;
  // With 3 inputs, 2 plays slot 2, while 3 and -1 both fall back to slot 0.
  if (v < 0 || static_cast<size_t>(v) >= n) v = 0;
  selected = v;

  // No inputs, or an unwired selected slot: nothing to play, no pose.
  PlayInput(GetInput(static_cast<size_t>(v)), time, isDelta);
}

BRIXBaseNodeState* SwitchState::EventInput() { return GetInput(static_cast<size_t>(selected)); }

// An empty selected slot reports 0.
float SwitchState::GetFraction() {
  BRIXBaseNodeState* in = GetInput(static_cast<size_t>(selected));
  return in != nullptr ? in->GetFraction() : 0.0f;
}

}  // namespace pelm
