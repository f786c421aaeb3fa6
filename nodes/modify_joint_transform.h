// The joint-editing node: passes its input's pose on with one bone's position
// and/or rotation set or offset from two vector parameters of the machine, in
// the bone's parent space, the skeleton's model space or the world.
#pragma once

#include <cstdint>

#include "graph/base_node.h"

namespace pelm {

class ANIMCTRL_EXPORT ModifyJointTransformDef : public BRIXBaseNodeDef {
 public:
  uint32_t PosesPerUpdate(bool fullUpdate) const override { return fullUpdate ? 1 : 0; }
  int Release() override;
  int Init(const Value& json, IHSMAlloc* alloc) override;
  BRIXBaseNodeState* CreateState() override;

  int32_t space = -1;          // 1: model space; 2: world space; otherwise the parent's space
  int32_t bone = -1;           // bone to change
  int32_t channels = -1;       // 1: position; 2: rotation; 3: both; otherwise nothing
  int32_t applyMode = -1;      // 0: set; 1: add; otherwise no change (rotation still normalised)
  uint32_t positionParam = 0;  // three-float parameter: position, model units
  uint32_t rotationParam = 0;  // three-float parameter: angles in degrees (Z, Y, X)
};

class ANIMCTRL_EXPORT ModifyJointTransformState : public BRIXBaseNodeState {
 public:
  void Update(float time, bool isDelta) override;
};

// The factory of the node type (node-factory table).
BRIXBaseNodeDef* CreateModifyJointTransformDef(const Value& json, IHSMAlloc* alloc);

}  // namespace pelm
