// The look-at IK node: keeps the indices of its target parameters and passes
// its input's pose (and with it the root motion) through unchanged.
#pragma once

#include <cstdint>

#include "graph/base_node.h"

namespace pelm {

class ANIMCTRL_EXPORT LookAtIKDef : public BRIXBaseNodeDef {
 public:
  bool UpdatesOncePerFrame() const override { return false; }
  int Release() override;
  int Init(const Value& json, IHSMAlloc* alloc) override;
  BRIXBaseNodeState* CreateState() override;

  uint32_t auxValue = 0;
  uint32_t vectorParam = 0;  // three-float parameter of the machine
  uint32_t floatParam = 0;   // float parameter of the machine
};

// Updates its input on every call (no once-per-frame guard: each call pushes
// the node's ID again) and shares the input's pose buffer.
class ANIMCTRL_EXPORT LookAtIKState : public BRIXBaseNodeState {
 public:
  void Update(float time, bool isDelta) override;
};

// The factory of the node type (node-factory table).
BRIXBaseNodeDef* CreateLookAtIKDef(const Value& json, IHSMAlloc* alloc);

}  // namespace pelm
