// What the blend nodes share: reading the weight parameter and sync flag,
// reading and clamping a weight, updating two inputs in leader/follower
// order, and blending two inputs' poses and root motion into the pool.
#pragma once

#include <cstdint>

#include "graph/base_node.h"

namespace pelm {

class FrameContext;
class PosePool;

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
// `w`. An input without a record contributes the identity, as an absent
// (null) input does; when one of them has a record, an input without one
// gets an identity record under its pose index.
void BlendInputRootMotion(PosePool* pool, int key, const BRIXBaseNodeState* a,
                          const BRIXBaseNodeState* b, float w);

}  // namespace pelm
