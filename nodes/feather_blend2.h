// Two-input blend whose weight is applied bone by bone through per-bone
// feather values: a bone follows the node's weight while the weight stays at
// or below its feather value and takes input 1 completely once it passes it.
#pragma once

#include <cstdint>
#include <vector>

#include "graph/base_node.h"

namespace pelm {

class ANIMCTRL_EXPORT FeatherBlend2Def : public BRIXBaseNodeDef {
 public:
  uint32_t PosesPerUpdate(bool fullUpdate) const override { return fullUpdate ? 1 : 0; }
  int Release() override;
  int Init(const Value& json, IHSMAlloc* alloc) override;
  BRIXBaseNodeState* CreateState() override;
  // Well-formed only with exactly two inputs.
  int Validate() override;

  // Feather value of `bone`: its entry, or 0 past the end of the list.
  float FeatherOf(int bone) const;

  uint32_t weightParam = 0;          // float parameter giving the weight of input 1
  std::vector<float> featherValues;  // by skeleton bone index
  bool sync = false;
};

class ANIMCTRL_EXPORT FeatherBlend2State : public BRIXBaseNodeState {
 public:
  void Update(float time, bool isDelta) override;
  // Input 1's answer when weight >= 0.5, else input 0's.
  // The input whose event position this node reports.
  BRIXBaseNodeState* EventInput() override;
  float GetFraction() override;

  float weight = 0.0f;  // clamped node weight of the last update
};

// The factory of the node type (node-factory table).
BRIXBaseNodeDef* CreateFeatherBlend2Def(const Value& json, IHSMAlloc* alloc);

}  // namespace pelm
