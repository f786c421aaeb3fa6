// The IK solver node: no attributes of its own; passes its input's pose (and
// with it the root motion) through unchanged.
#pragma once

#include "graph/base_node.h"

namespace pelm {

class ANIMCTRL_EXPORT SolverIKDef : public BRIXBaseNodeDef {
 public:
  bool UpdatesOncePerFrame() const override { return false; }
  int Release() override;
  int Init(const Value& json, IHSMAlloc* alloc) override;
  BRIXBaseNodeState* CreateState() override;
};

// Updates its input on every call (no once-per-frame guard) and shares the
// input's pose buffer.
class ANIMCTRL_EXPORT SolverIKState : public BRIXBaseNodeState {
 public:
  void Update(float time, bool isDelta) override;
};

// The factory of the node type (node-factory table).
BRIXBaseNodeDef* CreateSolverIKDef(const Value& json, IHSMAlloc* alloc);

}  // namespace pelm
