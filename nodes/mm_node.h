// The matching node: takes no input and produces, on every call, a fresh
// pose in which every bone is at rest and valid. The values it reads from the
// document are kept but do not change the pose.
#pragma once

#include <cstdint>

#include "graph/base_node.h"

namespace pelm {

class ANIMCTRL_EXPORT MMNodeDef : public BRIXBaseNodeDef {
 public:
  uint32_t PosesPerUpdate(bool) const override { return 1; }
  bool UpdatesOncePerFrame() const override { return false; }
  int Release() override;
  int Init(const Value& json, IHSMAlloc* alloc) override;
  BRIXBaseNodeState* CreateState() override;

  float scale = 1.0f;
  uint32_t option = 1;
  uint32_t vectorParam = 0;  // three-float parameter of the machine
};

// Takes one pose buffer from the pool per call (no once-per-frame guard),
// also on updates that are not full, and writes no root motion.
class ANIMCTRL_EXPORT MMNodeState : public BRIXBaseNodeState {
 public:
  ~MMNodeState() override;
  void Update(float time, bool isDelta) override;
};

// The factory of the node type (node-factory table).
BRIXBaseNodeDef* CreateMMNodeDef(const Value& json, IHSMAlloc* alloc);

}  // namespace pelm
