/*
 * Supplies an IK node that loads only the common node data and leaves every update to the
 * pass-through routine shared with the effector node.
 */
#include "nodes/solver_ik.h"

#include "nodes/ik_pass_through.h"

namespace pelm {

int SolverIKDef::Release() { return ReleaseNodeDef(this); }

int SolverIKDef::Init(const Value& json, IHSMAlloc* allocator) {
  // Folds the base result into 0 or 1; any value above 0 counts as success.
  return BRIXBaseNodeDef::Init(json, allocator) > 0 ? 1 : 0;
}

BRIXBaseNodeState* SolverIKDef::CreateState() { return NewFromAlloc<SolverIKState>(alloc); }

BRIXBaseNodeDef* CreateSolverIKDef(const Value& json, IHSMAlloc* alloc) {
  return MakeNodeDef<SolverIKDef>(json, alloc);
}

void SolverIKState::Update(float time, bool isDelta) { PassThroughIKUpdate(this, time, isDelta); }

}  // namespace pelm
