// Passes its single input through and rewrites every bone's valid flag from
// a per-bone mask, so that masked-out bones count as empty downstream.
#pragma once

#include <vector>

#include "graph/base_node.h"

namespace pelm {

class ANIMCTRL_EXPORT FilterDef : public BRIXBaseNodeDef {
 public:
  uint32_t PosesPerUpdate(bool fullUpdate) const override { return fullUpdate ? 1 : 0; }
  int Release() override;
  int Init(const Value& json, IHSMAlloc* alloc) override;
  BRIXBaseNodeState* CreateState() override;

  // New valid flag of bone i at position i; applied only when it holds
  // exactly one entry per skeleton bone.
  std::vector<bool> boneMask;
};

class ANIMCTRL_EXPORT FilterState : public BRIXBaseNodeState {
 public:
  void Update(float time, bool isDelta) override;
};

// The factory of the node type (node-factory table).
BRIXBaseNodeDef* CreateFilterDef(const Value& json, IHSMAlloc* alloc);

}  // namespace pelm
