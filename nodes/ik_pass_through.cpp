#include "nodes/ik_pass_through.h"

#include "host/json.h"

namespace pelm {

using DOLPBaseLib::GetJsonName;

bool ReadIKValue(const Value& json, int key, uint32_t* out) {
  const char* name = GetJsonName(key);
  if (json::GetU32(json, name, out)) return true;
  DOLPBase::Diag(name, "missing or not an unsigned 32-bit integer; the node is skipped");
  return false;
}

void PassThroughIKUpdate(BRIXBaseNodeState* self, float time, bool isDelta) {
  BRIXBaseNodeState* in = self->GetInput(0);
  if (in != nullptr) in->Update(time, isDelta);
  // Pushed after the input, so the input's ID and those below it come first.
  self->PushActive();
  self->poseIndex = in != nullptr ? in->poseIndex : -1;
}

}  // namespace pelm
