// Definition of the embedded state machine node: its states (other nodes of
// the same graph, by node ID), its transitions with their conditions and
// cross-fade settings, and the order in which each state's transitions are
// tried. Built once from the node's JSON object and shared read-only.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "graph/base_node.h"
#include "sm/conditions.h"

namespace pelm {

// One state of the machine.
struct SimpleTransitionDef;

struct SimpleStateDef {
  uint32_t id = 0;  // node ID of the graph node that plays while the state is current
  // Transitions leaving the state, by ascending priority (ties in document order).
  std::vector<uint32_t> transitions;
  // The records `transitions` names, in the same order, resolved once loading
  // is done, so that the per-frame search looks nothing up.
  std::vector<const SimpleTransitionDef*> records;
};

// One transition between two states.
struct SimpleTransitionDef {
  int32_t priority = 5;      // smaller values are tried first
  float duration = 0.0f;     // cross-fade length, seconds
  bool startTarget = false;  // the target's first update is not an ordinary step
  bool syncTarget = false;   // ... it is placed at the source's event position
  float startOffset = 0.0f;  // ... or advanced by this many seconds
  uint32_t combine = 0;      // 0: any condition fires, 1: all conditions fire
  uint32_t target = 0;
  uint32_t source = 0;
  uint32_t id = 0;
  std::vector<OwnedCondition> conditions;  // document order; from the definition's allocator
  TransitionStyle style;  // cross-fade or inertial; optional wait for a sync marker
};

class ANIMCTRL_EXPORT SimpleSMDef : public BRIXBaseNodeDef, public INodeLinks {
 public:
  // The current state and, during a cross-fade, the other one.
  uint32_t MostInputsPerUpdate() const override { return 2; }
  // A cross-fade blends into a buffer of its own on every update.
  uint32_t PosesPerUpdate(bool) const override { return 1; }
  SimpleSMDef();
  ~SimpleSMDef();

  int Release() override;
  int Init(const Value& json, IHSMAlloc* alloc) override;
  BRIXBaseNodeState* CreateState() override;

  // Every node the machine may play (its states, its initial state and the
  // targets of the transitions it tries), without the cut ones.
  void GetLinks(std::vector<uint32_t>* out) const override;
  // Marks `nodeId` as a state whose node must not be played (it would close
  // a cycle); the machine then treats it as a state without a node.
  void CutLink(uint32_t nodeId) override;

  // Lookups by ID; null when absent. They never add entries.
  const SimpleStateDef* FindState(uint32_t stateId) const;
  const SimpleTransitionDef* FindTransition(uint32_t transitionId) const;
  bool IsCut(uint32_t nodeId) const;

  std::map<uint32_t, SimpleStateDef> states;
  std::map<uint32_t, SimpleTransitionDef> transitions;
  uint32_t initialState = 0;
  // True: gathered messages are forgotten at the start of every update;
  // false: they are kept until a transition fires.
  bool clearMessages = true;
  // Some transition is inertial: the states keep their recent output poses.
  bool hasInertial = false;

 private:
  void ReadStates(const Value& json);
  void ReadTransitions(const Value& json);
  void ReadTransition(const Value& json, SimpleTransitionDef* t);
  void ReadConditions(const Value& json, SimpleTransitionDef* t);
  void SortTransitions();

  std::vector<uint32_t> cut_;  // ascending
};

// The factory of the node type (node-factory table).
BRIXBaseNodeDef* CreateSimpleSMDef(const Value& json, IHSMAlloc* alloc);

}  // namespace pelm
