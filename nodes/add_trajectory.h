// The root-motion node: passes its input's pose on and gives it a fixed root
// motion per update (not per second), replacing whatever the input produced.
#pragma once

#include "graph/base_node.h"
#include "host/types.h"

namespace pelm {

class ANIMCTRL_EXPORT AddTrajectoryDef : public BRIXBaseNodeDef {
 public:
  int Release() override;
  int Init(const Value& json, IHSMAlloc* alloc) override;
  BRIXBaseNodeState* CreateState() override;

  KVec3 translation;                     // model units per update
  float angles[3] = {0.0f, 0.0f, 0.0f};  // degrees about Z, Y, X, in document order
  KQuaternion rotation;                  // computed from `angles`
};

class ANIMCTRL_EXPORT AddTrajectoryState : public BRIXBaseNodeState {
 public:
  void Update(float time, bool isDelta) override;
};

// The factory of the node type (node-factory table).
BRIXBaseNodeDef* CreateAddTrajectoryDef(const Value& json, IHSMAlloc* alloc);

}  // namespace pelm
