// What the IK placeholder nodes share: reading their required parameter
// indices and passing their input's pose through.
#pragma once

#include <cstdint>

#include "graph/base_node.h"

namespace pelm {

// Reads a required unsigned 32-bit member `key` of an IK node into `out`;
// reports and returns false when it is missing or not such a number.
bool ReadIKValue(const Value& json, int key, uint32_t* out);

// Shared evaluation of the pass-through IK nodes: updates input 0, then
// records the node as active and takes the input's pose index (-1 without an
// input).
void PassThroughIKUpdate(BRIXBaseNodeState* self, float time, bool isDelta);

}  // namespace pelm
