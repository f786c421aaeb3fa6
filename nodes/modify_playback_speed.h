// The ModifyPlaybackSpeed node: scales the elapsed time passed to its input
// by a float parameter of the machine, so a subtree can be slowed down, sped
// up or paused. Time never runs backwards through it.
#pragma once

#include <cstdint>

#include "graph/base_node.h"

namespace pelm {

class ANIMCTRL_EXPORT ModifyPlaybackSpeedDef : public BRIXBaseNodeDef {
 public:
  int Release() override;
  int Init(const Value& json, IHSMAlloc* alloc) override;
  BRIXBaseNodeState* CreateState() override;

  uint32_t speedParam = 0;  // float parameter giving the speed factor
};

class ANIMCTRL_EXPORT ModifyPlaybackSpeedState : public BRIXBaseNodeState {
 public:
  void Update(float time, bool isDelta) override;
};

// The elapsed milliseconds passed on for `time` ms at `speed`: their product,
// or 0 when it is negative or not finite.
ANIMCTRL_EXPORT float ScaledElapsedTime(float time, float speed);

// The factory of the node type (node-factory table).
BRIXBaseNodeDef* CreateModifyPlaybackSpeedDef(const Value& json, IHSMAlloc* alloc);

}  // namespace pelm
