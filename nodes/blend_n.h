// Blend over any number of inputs spread evenly over a parameter range: the
// two inputs whose positions bracket the parameter's value are updated and
// mixed; the others are left alone for the frame.
#pragma once

#include <cstddef>
#include <cstdint>

#include "graph/base_node.h"

namespace pelm {

class ANIMCTRL_EXPORT BlendNDef : public BRIXBaseNodeDef {
 public:
  // The pair of inputs around the weight.
  uint32_t MostInputsPerUpdate() const override { return 2; }
  uint32_t PosesPerUpdate(bool fullUpdate) const override { return fullUpdate ? 1 : 0; }
  int Release() override;
  int Init(const Value& json, IHSMAlloc* alloc) override;
  BRIXBaseNodeState* CreateState() override;
  // Always well-formed; works out `spacing` once the inputs are wired.
  int Validate() override;

  // Parameter distance between neighbouring inputs for the wired inputs;
  // 0 with fewer than two inputs or an empty range. Writes nothing.
  float ComputeSpacing() const;

  uint32_t weightParam = 0;  // float parameter that selects and mixes inputs
  bool sync = false;
  float rangeMin = 0.0f;  // parameter value at which input 0 plays alone
  float rangeMax = 0.0f;  // parameter value at which the last input plays alone
  // Filled at load time once the inputs are wired; negative until then (the
  // states then work it out for themselves, never writing the shared
  // definition while controllers evaluate it).
  float spacing = -1.0f;
};

class ANIMCTRL_EXPORT BlendNState : public BRIXBaseNodeState {
 public:
  void Update(float time, bool isDelta) override;
  // Answer of input index + 1 when weight >= 0.5, else of input index.
  // The input whose event position this node reports.
  BRIXBaseNodeState* EventInput() override;
  float GetFraction() override;

  float weight = 0.0f;    // mix between the two active inputs in the last update
  int32_t index = 0;      // input slot of the lower of the two active inputs
  float spacing = -1.0f;  // this state's copy of the definition's spacing

 private:
  BRIXBaseNodeState* AnsweringInput() const;
};

// Pair selection of a BlendN with `count` >= 2 inputs: the lower input slot
// of the active pair and the weight of the upper one, for parameter value
// `p`. At or below rangeMin: (0, 0); at or above rangeMax: (count - 2, 1);
// between them the pair bracketing p, clamped to the last pair (weight 1
// when clamped). A value that gives no finite position (NaN) selects (0, 0).
void SelectBlendNPair(float p, float rangeMin, float rangeMax, float spacing, size_t count,
                      int32_t* index, float* weight);

// The factory of the node type (node-factory table).
BRIXBaseNodeDef* CreateBlendNDef(const Value& json, IHSMAlloc* alloc);

}  // namespace pelm
