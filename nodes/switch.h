// The Switch node: passes exactly one input through, chosen at every update
// by an int parameter of the machine. Only the chosen input is updated, so
// the others hold still and restart when chosen again after a frame away.
#pragma once

#include <cstdint>

#include "graph/base_node.h"

namespace pelm {

class ANIMCTRL_EXPORT SwitchDef : public BRIXBaseNodeDef {
 public:
  uint32_t MostInputsPerUpdate() const override { return 1; }
  int Release() override;
  int Init(const Value& json, IHSMAlloc* alloc) override;
  BRIXBaseNodeState* CreateState() override;

  uint32_t selectParam = 0;  // int parameter giving the input slot to play
};

class ANIMCTRL_EXPORT SwitchState : public BRIXBaseNodeState {
 public:
  void Update(float time, bool isDelta) override;
  // The input whose event position this node reports.
  BRIXBaseNodeState* EventInput() override;
  float GetFraction() override;

  int32_t selected = 0;  // input slot chosen in the last update
};

// The factory of the node type (node-factory table).
BRIXBaseNodeDef* CreateSwitchDef(const Value& json, IHSMAlloc* alloc);

}  // namespace pelm
