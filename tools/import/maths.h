// Double-precision transform maths for the importer (right-handed, column
// vectors, quaternions (x, y, z, w) applied as q v q*).
#pragma once

#include <cmath>

#include "model.h"

namespace animimport {

inline Vec3 Add(const Vec3& a, const Vec3& b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
inline Vec3 Sub(const Vec3& a, const Vec3& b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
inline Vec3 Mul(const Vec3& a, double s) { return {a.x * s, a.y * s, a.z * s}; }
inline double Dot(const Vec3& a, const Vec3& b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
inline Vec3 Cross(const Vec3& a, const Vec3& b) {
  return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}
inline double Length(const Vec3& a) { return std::sqrt(Dot(a, a)); }

inline double Dot(const Quat& a, const Quat& b) {
  return a.x * b.x + a.y * b.y + a.z * b.z + a.w * b.w;
}
inline Quat Neg(const Quat& q) { return {-q.x, -q.y, -q.z, -q.w}; }
inline Quat Conj(const Quat& q) { return {-q.x, -q.y, -q.z, q.w}; }

// Hamilton product: apply b, then a.
inline Quat Mul(const Quat& a, const Quat& b) {
  return {
      a.w * b.x + a.x * b.w + a.y * b.z - a.z * b.y, a.w * b.y - a.x * b.z + a.y * b.w + a.z * b.x,
      a.w * b.z + a.x * b.y - a.y * b.x + a.z * b.w, a.w * b.w - a.x * b.x - a.y * b.y - a.z * b.z};
}

// Unit length; a quaternion of (near) zero length becomes the identity.
inline Quat Normalised(const Quat& q) {
  const double n = std::sqrt(Dot(q, q));
  if (!(n > 1e-12)) return Quat{};
  return {q.x / n, q.y / n, q.z / n, q.w / n};
}

inline Vec3 Rotate(const Quat& q, const Vec3& v) {
  const Vec3 u{q.x, q.y, q.z};
  const Vec3 t = Mul(Cross(u, v), 2.0);
  return Add(Add(v, Mul(t, q.w)), Cross(u, t));
}

// Shortest-path spherical interpolation of unit quaternions.
inline Quat Slerp(const Quat& a, Quat b, double t) {
  double d = Dot(a, b);
  if (d < 0.0) {
    b = Neg(b);
    d = -d;
  }
  double wa = 1.0 - t, wb = t;
  if (d < 0.9999999) {
    const double angle = std::acos(d);
    const double s = std::sin(angle);
    wa = std::sin((1.0 - t) * angle) / s;
    wb = std::sin(t * angle) / s;
  }
  return Normalised(
      {a.x * wa + b.x * wb, a.y * wa + b.y * wb, a.z * wa + b.z * wb, a.w * wa + b.w * wb});
}

inline Mat4 Mul(const Mat4& a, const Mat4& b) {
  Mat4 r;
  for (int i = 0; i < 4; ++i) {
    for (int j = 0; j < 4; ++j) {
      double s = 0.0;
      for (int k = 0; k < 4; ++k) s += a.m[i][k] * b.m[k][j];
      r.m[i][j] = s;
    }
  }
  return r;
}

// Rotation matrix of a unit quaternion (columns are the rotated axes).
inline void RotationMatrix(const Quat& q, double r[3][3]) {
  const double xx = q.x * q.x, yy = q.y * q.y, zz = q.z * q.z;
  const double xy = q.x * q.y, xz = q.x * q.z, yz = q.y * q.z;
  const double wx = q.w * q.x, wy = q.w * q.y, wz = q.w * q.z;
  r[0][0] = 1 - 2 * (yy + zz);
  r[0][1] = 2 * (xy - wz);
  r[0][2] = 2 * (xz + wy);
  r[1][0] = 2 * (xy + wz);
  r[1][1] = 1 - 2 * (xx + zz);
  r[1][2] = 2 * (yz - wx);
  r[2][0] = 2 * (xz - wy);
  r[2][1] = 2 * (yz + wx);
  r[2][2] = 1 - 2 * (xx + yy);
}

// T * R * S.
inline Mat4 ToMatrix(const Trs& trs) {
  double r[3][3];
  RotationMatrix(Normalised(trs.r), r);
  const double s[3] = {trs.s.x, trs.s.y, trs.s.z};
  Mat4 m;
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) m.m[i][j] = r[i][j] * s[j];
  }
  m.m[0][3] = trs.t.x;
  m.m[1][3] = trs.t.y;
  m.m[2][3] = trs.t.z;
  return m;
}

// Quaternion of a rotation matrix (any orthonormal, right-handed matrix).
inline Quat FromRotationMatrix(const double r[3][3]) {
  Quat q;
  const double trace = r[0][0] + r[1][1] + r[2][2];
  if (trace > 0.0) {
    const double s = std::sqrt(trace + 1.0) * 2.0;
    q.w = 0.25 * s;
    q.x = (r[2][1] - r[1][2]) / s;
    q.y = (r[0][2] - r[2][0]) / s;
    q.z = (r[1][0] - r[0][1]) / s;
  } else if (r[0][0] > r[1][1] && r[0][0] > r[2][2]) {
    const double s = std::sqrt(1.0 + r[0][0] - r[1][1] - r[2][2]) * 2.0;
    q.w = (r[2][1] - r[1][2]) / s;
    q.x = 0.25 * s;
    q.y = (r[0][1] + r[1][0]) / s;
    q.z = (r[0][2] + r[2][0]) / s;
  } else if (r[1][1] > r[2][2]) {
    const double s = std::sqrt(1.0 + r[1][1] - r[0][0] - r[2][2]) * 2.0;
    q.w = (r[0][2] - r[2][0]) / s;
    q.x = (r[0][1] + r[1][0]) / s;
    q.y = 0.25 * s;
    q.z = (r[1][2] + r[2][1]) / s;
  } else {
    const double s = std::sqrt(1.0 + r[2][2] - r[0][0] - r[1][1]) * 2.0;
    q.w = (r[1][0] - r[0][1]) / s;
    q.x = (r[0][2] + r[2][0]) / s;
    q.y = (r[1][2] + r[2][1]) / s;
    q.z = 0.25 * s;
  }
  return Normalised(q);
}

// What a 4x4 affine matrix holds, split the way bones store it.
struct Decomposed {
  Vec3 t;
  Quat r;
  Vec3 s{1.0, 1.0, 1.0};    // per-axis scale (the first is negative for a mirror)
  bool sheared = false;     // the axes were not perpendicular
  bool mirrored = false;    // negative determinant
  bool degenerate = false;  // an axis of (near) zero length
};

// Translation, rotation and per-axis scale of `m` (the upper 3x3 is
// orthonormalised; shear is dropped and reported).
inline Decomposed Decompose(const Mat4& m) {
  Decomposed d;
  d.t = {m.m[0][3], m.m[1][3], m.m[2][3]};
  Vec3 axis[3];
  for (int j = 0; j < 3; ++j) axis[j] = {m.m[0][j], m.m[1][j], m.m[2][j]};
  double len[3];
  for (int j = 0; j < 3; ++j) {
    len[j] = Length(axis[j]);
    if (!(len[j] > 1e-12)) {
      d.degenerate = true;
      return d;
    }
  }
  if (Dot(Cross(axis[0], axis[1]), axis[2]) < 0.0) {
    d.mirrored = true;
    axis[0] = Mul(axis[0], -1.0);
    len[0] = -len[0];
  }
  // Gram-Schmidt from the first axis; shear shows as a non-zero projection.
  Vec3 x = Mul(axis[0], 1.0 / std::fabs(len[0]));
  Vec3 y = Sub(axis[1], Mul(x, Dot(x, axis[1])));
  if (std::fabs(Dot(x, axis[1])) > 1e-4 * std::fabs(len[1])) d.sheared = true;
  const double ly = Length(y);
  if (!(ly > 1e-12)) {
    d.degenerate = true;
    return d;
  }
  y = Mul(y, 1.0 / ly);
  Vec3 z = Cross(x, y);
  if (std::fabs(Dot(z, axis[2]) - std::fabs(len[2])) > 1e-4 * std::fabs(len[2])) d.sheared = true;
  const double r[3][3] = {{x.x, y.x, z.x}, {x.y, y.y, z.y}, {x.z, y.z, z.z}};
  d.r = FromRotationMatrix(r);
  d.s = {len[0], len[1], std::fabs(len[2])};
  return d;
}

}  // namespace animimport
