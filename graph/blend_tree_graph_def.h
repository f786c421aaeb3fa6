// Definition of one blend-tree state: builds the node definitions of the
// state's "BT_Children" through the node-factory table and wires them into a
// tree by node IDs.
#pragma once

#include <unordered_map>
#include <utility>
#include <vector>

#include "graph/base_node.h"
#include "graph/frame_bound.h"
#include "host/hsm.h"

namespace pelm {

class BlendTreeDef;
struct NodeFactoryTable;

class ANIMCTRL_EXPORT BlendTreeGraphDef : public BaseDef {
 public:
  // Deepest chain of inputs below the root; deeper links are left unwired.
  static constexpr int kMaxGraphDepth = 256;

  BlendTreeGraphDef();
  ~BlendTreeGraphDef() override;
  int Init(const Value& json, IHSMAlloc* alloc) override;
  int Uninit() override;
  SMState* CreateState(HSM* owner) override;
  int Release() override;

  BlendTreeDef* GetRoot() const { return root_; }
  // The most one update of this graph takes from the controller's stores.
  const FrameBound& GetFrameBound() const { return bound_; }
  // The calls each node can receive in one update (see CountFrameCalls).
  const std::vector<NodeCalls>& GetFrameCalls() const { return calls_; }

 private:
  // The steps of Init: the root tree from the factory table, the nodes of
  // "BT_Children" (returns how many elements it has), one node, then the
  // wiring and its checks.
  bool MakeRoot(IHSMAlloc* alloc);
  size_t ReadChildren(const Value& json, IHSMAlloc* alloc);
  void ReadChild(const Value& el, IHSMAlloc* alloc);
  void WireAndCheck(size_t childCount);
  // Wires each node into the input slots its parents name, leaving out any
  // link that would close a cycle, then cuts the state links of embedded
  // machines that would.
  void Wire(size_t childCount);
  void WireInputs(size_t childCount);
  void CutCyclicLinks();
  void LimitDepth();
  // The same limit by a search that revisits nodes whenever a deeper path
  // shows up; kept for a graph that still has a cycle.
  void LimitDepthBySearch();

  NodeFactoryTable* table_ = nullptr;
  BlendTreeDef* root_ = nullptr;
  FrameBound bound_;
  std::vector<NodeCalls> calls_;
};

// The creation function registered under builder 27: an uninitialised graph
// definition for a JSON object, else null.
BaseDef* CreateBlendTreeGraphDef(const Value& json, IHSMAlloc* alloc);

}  // namespace pelm
