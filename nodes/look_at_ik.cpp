/*
 * Loads three required unsigned values and leaves the whole update to the shared pass-through,
 * which does not read them.
 */
#include "nodes/look_at_ik.h"

#include "host/json.h"
#include "nodes/ik_pass_through.h"

namespace pelm {

using DOLPBaseLib::GetJsonName;
namespace K = DOLPBaseLib;

int LookAtIKDef::Release() { return ReleaseNodeDef(this); }

// The first failed read ends the load with 0; ReadIKValue has reported the key by then, so no
// message is needed here.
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
