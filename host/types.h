// Plain maths records shared by the framework and the animation library.
#pragma once

namespace pelm {

// A 3-component vector (positions in model units, angles in degrees where noted).
struct KVec3 {
  float x = 0.0f;
  float y = 0.0f;
  float z = 0.0f;
};

// A rotation quaternion; identity is (0, 0, 0, 1).
struct KQuaternion {
  float x = 0.0f;
  float y = 0.0f;
  float z = 0.0f;
  float w = 1.0f;
};

}  // namespace pelm
