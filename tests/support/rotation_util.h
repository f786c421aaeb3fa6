// Rotation error measures for comparing poses.
#pragma once

#include <algorithm>
#include <cmath>

#include "host/types.h"

namespace testutil {

// The angle in degrees of the rotation between two unit quaternions (q and
// -q are the same rotation). Taken from the chord between them, which keeps
// its precision for tiny angles where acos of the dot product does not.
inline double AngleDeg(const pelm::KQuaternion& a, const pelm::KQuaternion& b) {
  const double dot = double{a.x} * b.x + double{a.y} * b.y + double{a.z} * b.z + double{a.w} * b.w;
  const double s = dot < 0.0 ? -1.0 : 1.0;
  const double d[4] = {a.x - s * b.x, a.y - s * b.y, a.z - s * b.z, a.w - s * b.w};
  const double chord = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2] + d[3] * d[3]);
  return 4.0 * std::asin(std::min(1.0, chord / 2.0)) * 180.0 / 3.14159265358979323846;
}

}  // namespace testutil
