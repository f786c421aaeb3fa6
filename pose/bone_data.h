// Pose records: one bone of a pose in the library's layout (BoneData) and in
// the host's layout (BonePoseDef), and the per-pose root-motion record.
#pragma once

#include <cstddef>
#include <cstdint>

#include "host/export.h"
#include "host/types.h"

namespace pelm {

// One bone of a pose, relative to its parent bone (local space). 36 bytes.
struct BoneData {
  KVec3 position;        // translation relative to the parent
  KQuaternion rotation;  // rotation relative to the parent
  float scale = 1.0f;    // carried unchanged by blends (taken from input a)
  bool valid = false;    // the pose carries data for this bone
  uint8_t reserved[3] = {0, 0, 0};
};
static_assert(sizeof(BoneData) == 36, "BoneData must be 36 bytes");
static_assert(offsetof(BoneData, rotation) == 12, "BoneData layout");
static_assert(offsetof(BoneData, scale) == 28, "BoneData layout");
static_assert(offsetof(BoneData, valid) == 32, "BoneData layout");

// Root motion of one pose for one update: rotation, then position.
struct TrajectoryDelta {
  KQuaternion rotation;
  KVec3 position;
};

}  // namespace pelm

namespace animctrl {

// The host's record of one bone: same fields, types and size as BoneData.
struct BonePoseDef {
  pelm::KVec3 position;
  pelm::KQuaternion rotation;
  float scale = 1.0f;
  bool valid = false;
  uint8_t reserved[3] = {0, 0, 0};
};
static_assert(sizeof(BonePoseDef) == 36, "BonePoseDef must be 36 bytes");
static_assert(offsetof(BonePoseDef, valid) == 32, "BonePoseDef layout");

}  // namespace animctrl
