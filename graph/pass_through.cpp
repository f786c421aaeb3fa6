/*
 * Forwards each update to input 0; when BeginFrame refuses a call, the node is neither listed as
 * active nor is its input played.
 */
#include "graph/pass_through.h"

namespace pelm {

int PassThroughDef::Release() { return ReleaseNodeDef(this); }
BRIXBaseNodeState* PassThroughDef::CreateState() { return NewFromAlloc<PassThroughState>(alloc); }

void PassThroughState::Update(float time, bool isDelta) {
  if (!BeginFrame()) return;
  PushActive();
  PlayInput(GetInput(0), time, isDelta);
}

BRIXBaseNodeDef* CreatePassThroughDef(const Value& json, IHSMAlloc* alloc) {
  return MakeNodeDef<PassThroughDef>(json, alloc);
}

}  // namespace pelm
