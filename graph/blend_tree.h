// The blend-tree node: the graph's root (owner of every node definition and
// state, keeper of the active-node list) and nested grouping nodes that pass
// their first input through.
#pragma once

#include <map>
#include <vector>

#include "graph/base_node.h"

namespace pelm {

class ANIMCTRL_EXPORT BlendTreeDef : public BRIXBaseNodeDef {
 public:
  bool UpdatesOncePerFrame() const override { return false; }
  int Release() override;
  BRIXBaseNodeState* CreateState() override;
  int Validate() override;

  // Every node definition of the graph by ID (root only). Owned.
  std::map<uint32_t, BRIXBaseNodeDef*> registry;
};

class ANIMCTRL_EXPORT BlendTreeState : public BRIXBaseNodeState {
 public:
  ~BlendTreeState() override;
  void Update(float time, bool isDelta) override;
  void Enter() override;
  void Exit() override;

  // The registered state of `nodeId`, or null.
  BRIXBaseNodeState* Find(uint32_t nodeId) const {
    auto it = registry.find(nodeId);
    return it == registry.end() ? nullptr : it->second;
  }
  void PushActive(uint32_t nodeId) { activeNodes.push_back(nodeId); }

  // Root: IDs of the nodes updated in the current frame, in update order.
  std::vector<uint32_t> activeNodes;
  // Root: every node state of the graph by ID. Owned.
  std::map<uint32_t, BRIXBaseNodeState*> registry;
  // Pose index whose root motion the tree carries: its input's pose index, or
  // the output node's carried key (which survives updates without a pose).
  int32_t rootMotionKey = -1;
};

// Creates a blend-tree definition; a JSON null gives the empty root.
BRIXBaseNodeDef* CreateBlendTreeDef(const Value& json, IHSMAlloc* alloc);

}  // namespace pelm
