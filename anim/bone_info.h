// One bone of a skeleton as the host reads it: animctrl::BoneInfo (336 bytes,
// fixed layout), returned by the controller's bone queries. The record itself
// is declared with the pose maths that use it.
#pragma once

#include "pose/bone_info.h"
