// The joint-reading node: passes its input's pose on unchanged and, on full
// updates, publishes one bone's model-space position and rotation into two
// parameters of the machine.
#pragma once

#include <cstdint>

#include "graph/base_node.h"

namespace pelm {

class ANIMCTRL_EXPORT ExtractJointInfoDef : public BRIXBaseNodeDef {
 public:
  int Release() override;
  int Init(const Value& json, IHSMAlloc* alloc) override;
  BRIXBaseNodeState* CreateState() override;

  int32_t bone = -1;           // bone to read
  uint32_t positionParam = 0;  // three-float parameter receiving the model-space position
  uint32_t rotationParam = 0;  // four-float parameter receiving the model-space rotation
};

class ANIMCTRL_EXPORT ExtractJointInfoState : public BRIXBaseNodeState {
 public:
  void Update(float time, bool isDelta) override;
};

// The factory of the node type (node-factory table).
BRIXBaseNodeDef* CreateExtractJointInfoDef(const Value& json, IHSMAlloc* alloc);

}  // namespace pelm
