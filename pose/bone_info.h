// One bone of a skeleton as the host reads it (336 bytes, fixed layout). The
// record lives with the pose maths, which walks parent chains over it; hosts
// include it through anim/bone_info.h.
#pragma once

#include <cstddef>
#include <cstdint>

namespace animctrl {

struct BoneInfo {
  int32_t parent = -1;   // parent bone id (a bone naming itself ends the chain)
  char name[256] = {0};  // NUL-terminated; empty when the source name was too long
  int32_t id = 0;        // bone id = index in every pose buffer
  uint8_t reserved[8] = {0};
  alignas(16) float matrix[4][4] = {{0}};  // row-major; rows 0-2 axes, row 3 translation
};
static_assert(sizeof(BoneInfo) == 336, "BoneInfo is 336 bytes");
static_assert(offsetof(BoneInfo, name) == 4, "BoneInfo layout");
static_assert(offsetof(BoneInfo, id) == 260, "BoneInfo layout");
static_assert(offsetof(BoneInfo, matrix) == 272, "BoneInfo layout");

}  // namespace animctrl
