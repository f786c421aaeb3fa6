#include "graph/output_node.h"


namespace pelm {

int OutputNodeDef::Release() { return ReleaseNodeDef(this); }
BRIXBaseNodeState* OutputNodeDef::CreateState() { return NewFromAlloc<OutputNodeState>(alloc); }

void OutputNodeState::Update(float time, bool isDelta) {
  BRIXBaseNodeState* in = GetInput(0);
  if (in == nullptr) {
    poseIndex = -1;
    rootMotionKey = -1;
    motionKey = kSameAsPose;
    return;
  }
  in->Update(time, isDelta);
  // Without a full update there is no pose to hand out, but the input's root
  // motion still reaches the host through the carried key.
  poseIndex = IsFullUpdate() ? in->poseIndex : -1;
  rootMotionKey = in->MotionKey();
  motionKey = rootMotionKey;
}

void OutputNodeState::Enter() {
  if (BRIXBaseNodeState* in = GetInput(0)) in->Enter();
}

void OutputNodeState::Exit() {
  if (BRIXBaseNodeState* in = GetInput(0)) in->Exit();
}

BRIXBaseNodeDef* CreateOutputNodeDef(const Value& json, IHSMAlloc* alloc) {
  return MakeNodeDef<OutputNodeDef>(json, alloc);
}

}  // namespace pelm
