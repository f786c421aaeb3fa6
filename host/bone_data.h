// One bone of a pose in the library's layout: the record the clip manager
// hands out as key poses and the library blends, so it lives beside the other
// records the framework and the library share.
#pragma once

#include <cstddef>
#include <cstdint>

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

}  // namespace pelm
