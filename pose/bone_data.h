// Pose records: one bone of a pose in the library's layout (BoneData, kept in
// host/ because the clip manager hands it out) and in the host's layout
// (BonePoseDef), and the per-pose root-motion record.
#pragma once

#include <cstddef>
#include <cstdint>

#include "host/bone_data.h"
#include "host/export.h"
#include "host/types.h"

namespace pelm {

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
