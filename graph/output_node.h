// The output node: marks the pose a graph hands to the controller. It passes
// its input's pose on full updates and none otherwise.
#pragma once

#include "graph/base_node.h"

namespace pelm {

class ANIMCTRL_EXPORT OutputNodeDef : public BRIXBaseNodeDef {
 public:
  bool UpdatesOncePerFrame() const override { return false; }
  int Release() override;
  BRIXBaseNodeState* CreateState() override;
};

class ANIMCTRL_EXPORT OutputNodeState : public BRIXBaseNodeState {
 public:
  void Update(float time, bool isDelta) override;
  void Enter() override;
  void Exit() override;

  // Pose index whose root motion this node carries (its input's), also on
  // updates that produce no pose.
  int32_t rootMotionKey = -1;
};

BRIXBaseNodeDef* CreateOutputNodeDef(const Value& json, IHSMAlloc* alloc);

}  // namespace pelm
