/*
 * Provides the quaternion operations that the pose code composes rotations with, and uses them to
 * walk from a bone up its parent links to a model-space transform. The walk applies each local
 * record to the result gathered so far, so a child is always folded in before its parent.
 */
#include "pose/joint_math.h"

#include <cmath>
#include <cstddef>

#include "pose/blend.h"

namespace pelm {

namespace {

inline KVec3 Cross(const KVec3& a, const KVec3& b) {
  return KVec3{a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}

}  // namespace

KQuaternion QuatMul(const KQuaternion& a, const KQuaternion& b) {
  return KQuaternion{
      a.w * b.x + a.x * b.w + a.y * b.z - a.z * b.y, a.w * b.y - a.x * b.z + a.y * b.w + a.z * b.x,
      a.w * b.z + a.x * b.y - a.y * b.x + a.z * b.w, a.w * b.w - a.x * b.x - a.y * b.y - a.z * b.z};
}

KVec3 QuatRotate(const KQuaternion& q, const KVec3& v) {
  const KVec3 u{q.x, q.y, q.z};
  const KVec3 c = Cross(u, v);
  const KVec3 t{2.0f * c.x, 2.0f * c.y, 2.0f * c.z};
  const KVec3 ut = Cross(u, t);
  return KVec3{v.x + q.w * t.x + ut.x, v.y + q.w * t.y + ut.y, v.z + q.w * t.z + ut.z};
}

KQuaternion QuatConj(const KQuaternion& q) { return KQuaternion{-q.x, -q.y, -q.z, q.w}; }

KQuaternion QuatNormalisePlain(const KQuaternion& q) {
  const float inv = 1.0f / std::sqrt(q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w);
  return KQuaternion{q.x * inv, q.y * inv, q.z * inv, q.w * inv};
}

float DegToRad(float degrees) { return degrees * 3.1415927f / 180.0f; }

KQuaternion* QuatFromEuler(KQuaternion* out, float a, float b, float c) {
  if (out == nullptr) return nullptr;
  // Quaternions hold half angles. With a = π and b = c = 0, c1 is 0 and s1 is 1, so the result is
  // (0, 0, 1, 0), a half turn about Z.
  const float c1 = std::cos(a / 2.0f);
  const float s1 = std::sin(a / 2.0f);
  const float c2 = std::cos(b / 2.0f);
  const float s2 = std::sin(b / 2.0f);
  const float c3 = std::cos(c / 2.0f);
  const float s3 = std::sin(c / 2.0f);
  out->x = s3 * c2 * c1 - c3 * s2 * s1;
  out->y = c3 * s2 * c1 + s3 * c2 * s1;
  out->z = c3 * c2 * s1 - s3 * s2 * c1;
  out->w = s3 * s2 * s1 + c3 * c2 * c1;
  return out;
}

void GetJointModelTransform(int bone, const BoneData* pose,
                            const std::map<int, animctrl::BoneInfo*>& boneMap, uint32_t boneCount,
                            KVec3* outPos, KQuaternion* outRot) {
  KVec3 p{0.0f, 0.0f, 0.0f};
  KQuaternion a{0.0f, 0.0f, 0.0f, 1.0f};
  // Bone 0 is skipped only as the starting bone; reached as a parent, its record is composed like
  // any other.
  if (bone != 0 && pose != nullptr) {
    // Without a cycle a chain visits each bone of the map at most once, so
    // this bound only ever cuts a cyclic chain.
    size_t stepsLeft = boneMap.size();
    int i = bone;
    while (stepsLeft > 0) {
      --stepsLeft;
      // The sign is tested first because a negative id would turn into a large unsigned value in
      // the cast.
      if (i < 0 || static_cast<uint32_t>(i) >= boneCount) break;
      const auto it = boneMap.find(i);
      if (it == boneMap.end() || it->second == nullptr) break;
      const BoneData& local = pose[i];
      a = QuatMul(local.rotation, a);
      NormaliseGuarded(&a);
      // Moves the accumulated point into the parent's space. A child at (1, 0, 0) under a bone at
      // (0, 2, 0) turned 90° about Z becomes (0, 1, 0), then (0, 3, 0) after the addition.
      const KVec3 r = QuatRotate(local.rotation, p);
      p = KVec3{r.x + local.position.x, r.y + local.position.y, r.z + local.position.z};
      const int parent = it->second->parent;
      // A self-parented bone is the end of the chain; going on would apply its record again.
      if (parent == i) break;
      i = parent;
    }
  }
  if (outPos != nullptr) *outPos = p;
  if (outRot != nullptr) *outRot = a;
}

}  // namespace pelm
