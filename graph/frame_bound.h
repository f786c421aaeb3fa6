// The most one update of a graph can take from the controller's stores: pool
// buffers, root-motion records and active-node entries. Computed once per
// graph definition from its wiring, so that a controller can size every
// store when it is made and no update, on whatever path, has to grow one.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "host/export.h"

namespace pelm {

class BlendTreeDef;

struct FrameBound {
  uint32_t posesFull = 0;   // pool buffers a full update takes
  uint32_t posesOther = 0;  // ... and an update without poses
  uint32_t deltas = 0;      // root-motion records one update takes
  uint32_t active = 0;      // entries of the active-node list
};

// No node type takes more root-motion records in one update (a blend: its
// own and one for each input that has none).
constexpr uint32_t kMaxDeltasPerUpdate = 3;
// Bounds past this are cut to it: such a graph (reachable only through
// chains of nodes that run on every call, each doubling the calls below
// it) is sized to the cut and its stores grow past it while updating.
constexpr uint32_t kMaxFrameBound = 1024;

// Calls node `id` (0: the root) can receive in one frame.
struct NodeCalls {
  uint32_t id;
  uint32_t calls;
};

// The calls of every node of the graph below `root` (its registry), along
// its inputs and the links of embedded state machines. A node that runs once
// per frame receives at most one; one that runs on every call receives one
// per call of each node naming it. Nodes left in a cycle count as
// kMaxFrameBound calls; unreached ones are left out.
ANIMCTRL_EXPORT std::vector<NodeCalls> CountFrameCalls(const BlendTreeDef& root);

// The bound of a graph with these calls, node `id` taking
// `poses(id, fullUpdate)` pool buffers per call.
ANIMCTRL_EXPORT FrameBound BoundOfCalls(const std::vector<NodeCalls>& calls,
                                        const std::function<uint32_t(uint32_t, bool)>& poses);

// The bound of the graph below `root` counted down the graph instead: a
// node's figure is its own plus, of its callees' figures, the largest
// MostInputsPerUpdate (a blend of many inputs counts the pair that costs
// most, a switch its costliest input). A node reached along several paths
// is counted on each, so the two counts each hold and the smaller is kept.
ANIMCTRL_EXPORT FrameBound BoundDownTheGraph(const BlendTreeDef& root,
                                             const std::function<uint32_t(uint32_t, bool)>& poses);

// The smaller of the two bounds (calls as given), node `id` taking
// `poses(id, fullUpdate)` buffers per call.
ANIMCTRL_EXPORT FrameBound BoundOfGraph(const BlendTreeDef& root,
                                        const std::vector<NodeCalls>& calls,
                                        const std::function<uint32_t(uint32_t, bool)>& poses);

// The bound from the node definitions' own figures.
ANIMCTRL_EXPORT FrameBound ComputeFrameBound(const BlendTreeDef& root);

// The larger of `a` and `b` in every field.
ANIMCTRL_EXPORT FrameBound MaxBound(const FrameBound& a, const FrameBound& b);

}  // namespace pelm
