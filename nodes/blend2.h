// Two-input blend driven by a float parameter of the state machine (the
// pieces it shares with the other blends are in nodes/blend_inputs.h).
#pragma once

#include <cstdint>

#include "graph/base_node.h"

namespace pelm {

class ANIMCTRL_EXPORT Blend2Def : public BRIXBaseNodeDef {
 public:
  uint32_t PosesPerUpdate(bool fullUpdate) const override { return fullUpdate ? 1 : 0; }
  int Release() override;
  int Init(const Value& json, IHSMAlloc* alloc) override;
  BRIXBaseNodeState* CreateState() override;
  // Well-formed only with exactly two inputs.
  int Validate() override;

  uint32_t weightParam = 0;  // float parameter giving the weight of input 1
  bool sync = false;         // follower placed at the leader's event position
};

class ANIMCTRL_EXPORT Blend2State : public BRIXBaseNodeState {
 public:
  void Update(float time, bool isDelta) override;
  // Input 1's position when weight >= 0.5, else input 0's.
  // The input whose event position this node reports.
  BRIXBaseNodeState* EventInput() override;
  // Input 1's fraction when weight > 0.5, else input 0's.
  float GetFraction() override;

  float weight = 0.0f;  // clamped weight of the last update
};

// The factory of the node type (node-factory table).
BRIXBaseNodeDef* CreateBlend2Def(const Value& json, IHSMAlloc* alloc);

}  // namespace pelm
