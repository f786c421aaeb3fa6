// The pass-through node: updates its input once per frame and shares its pose.
#pragma once

#include "graph/base_node.h"

namespace pelm {

class ANIMCTRL_EXPORT PassThroughDef : public BRIXBaseNodeDef {
 public:
  int Release() override;
  BRIXBaseNodeState* CreateState() override;
};

class ANIMCTRL_EXPORT PassThroughState : public BRIXBaseNodeState {
 public:
  void Update(float time, bool isDelta) override;
};

BRIXBaseNodeDef* CreatePassThroughDef(const Value& json, IHSMAlloc* alloc);

}  // namespace pelm
