#include "graph/pass_through.h"

namespace pelm {

int PassThroughDef::Release() { return ReleaseNodeDef(this); }
BRIXBaseNodeState* PassThroughDef::CreateState() { return NewFromAlloc<PassThroughState>(alloc); }

void PassThroughState::Update(float time, bool isDelta) {
  const uint32_t frame = CurrentFrame();
  if (lastUpdateFrame == frame) return;
  PushActive();
  if (BRIXBaseNodeState* in = GetInput(0)) {
    in->Update(time, isDelta);
    poseIndex = in->poseIndex;
  } else {
    poseIndex = -1;
  }
  lastUpdateFrame = frame;
}

BRIXBaseNodeDef* CreatePassThroughDef(const Value& json, IHSMAlloc* alloc) {
  return MakeNodeDef<PassThroughDef>(json, alloc);
}

}  // namespace pelm
