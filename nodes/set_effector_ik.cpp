/*
 * Loads two parameter values and two auxiliary values for an IK node from JSON, and hands every
 * update to the pass-through routine that the solver IK node also uses.
 */
#include "nodes/set_effector_ik.h"

#include "nodes/ik_pass_through.h"

namespace pelm {

namespace K = DOLPBaseLib;

int SetEffectorIKDef::Release() { return ReleaseNodeDef(this); }

int SetEffectorIKDef::Init(const Value& json, IHSMAlloc* allocator) {
  if (BRIXBaseNodeDef::Init(json, allocator) < 1) return 0;
  // The reads stop at the first one that fails, so the members after it keep the values they had
  // when 0 is returned.
  if (!ReadIKValue(json, K::JSON_IK_FLOAT_PARAM, &floatParam)) return 0;
  if (!ReadIKValue(json, K::JSON_IK_VECTOR_PARAM, &vectorParam)) return 0;
  if (!ReadIKValue(json, K::JSON_IK_AUX, &auxValue)) return 0;
  if (!ReadIKValue(json, K::JSON_IK_AUX2, &auxValue2)) return 0;
  return 1;
}

BRIXBaseNodeState* SetEffectorIKDef::CreateState() {
  return NewFromAlloc<SetEffectorIKState>(alloc);
}

BRIXBaseNodeDef* CreateSetEffectorIKDef(const Value& json, IHSMAlloc* alloc) {
  return MakeNodeDef<SetEffectorIKDef>(json, alloc);
}

void SetEffectorIKState::Update(float time, bool isDelta) {
  PassThroughIKUpdate(this, time, isDelta);
}

}  // namespace pelm
