// Two-input blend driven by a float parameter of the state machine, plus the
// pieces shared by every two-way blend (weight clamping, input update order
// with optional synchronisation, root-motion blend).
#pragma once

#include <cstdint>

#include "graph/base_node.h"

namespace pelm {

class FrameContext;
class PosePool;

class ANIMCTRL_EXPORT Blend2Def : public BRIXBaseNodeDef {
 public:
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

// Reads the weight parameter index (required) and the sync flag (literal
// true only) shared by the two-way and n-way blends. False when the weight
// parameter is missing or malformed.
bool ReadBlendAttributes(const Value& json, uint32_t* weightParam, bool* sync);

// Reads float parameter `index`; 0 when there is no context or the machine
// cannot supply it. The value is not clamped.
float ReadBlendParam(const FrameContext* context, uint32_t index);

// Clamps a blend weight to [0, 1]; NaN counts as 0.
float ClampBlendWeight(float w);

// Updates the two inputs of a two-way blend whose input `b` has weight `w`.
// With `sync` the input with the larger share leads (b when w >= 0.5) and
// advances with (time, isDelta); the follower is then placed at the leader's
// event position. Without `sync`, a then b with (time, isDelta). An absent
// (null) input is skipped; a follower without a leader advances by itself.
void UpdateBlendInputs(BRIXBaseNodeState* a, BRIXBaseNodeState* b, bool sync, float w, float time,
                       bool isDelta);

// Takes a pose for `node` from `pool` and fills it with the blend of a's and
// b's poses by `w` (an absent input or one without a pose counts as a pose
// with no valid bone). Returns the new pose index.
int BlendInputPoses(const BRIXBaseNodeState& node, PosePool* pool, const BRIXBaseNodeState* a,
                    const BRIXBaseNodeState* b, float w);

// Files the root motion of pose `key`: the blend of a's and b's records by
// `w`. An input without a record gets an identity record under its pose
// index; an absent (null) input contributes the identity and files nothing.
void BlendInputRootMotion(PosePool* pool, int key, const BRIXBaseNodeState* a,
                          const BRIXBaseNodeState* b, float w);

// The factory of the node type (node-factory table).
BRIXBaseNodeDef* CreateBlend2Def(const Value& json, IHSMAlloc* alloc);

}  // namespace pelm
