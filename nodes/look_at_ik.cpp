#include "nodes/look_at_ik.h"

#include "graph/node_factory.h"
#include "host/json.h"

namespace pelm {

using DOLPBaseLib::GetJsonName;
namespace K = DOLPBaseLib;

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

int LookAtIKDef::Release() { return ReleaseNodeDef(this); }

int LookAtIKDef::Init(const Value& json, IHSMAlloc* allocator) {
  if (BRIXBaseNodeDef::Init(json, allocator) < 1) return 0;
  if (!ReadIKValue(json, K::JSON_IK_FLOAT_PARAM, &floatParam)) return 0;
  if (!ReadIKValue(json, K::JSON_IK_VECTOR_PARAM, &vectorParam)) return 0;
  if (!ReadIKValue(json, K::JSON_IK_AUX, &auxValue)) return 0;
  return 1;
}

BRIXBaseNodeState* LookAtIKDef::CreateState() { return NewFromAlloc<LookAtIKState>(alloc); }

BRIXBaseNodeDef* CreateLookAtIKDef(const Value& json, IHSMAlloc* alloc) {
  return MakeNodeDef<LookAtIKDef>(json, alloc);
}

void LookAtIKState::Update(float time, bool isDelta) { PassThroughIKUpdate(this, time, isDelta); }

}  // namespace pelm
