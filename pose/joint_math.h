// Joint-space maths: quaternion helpers with the library's conventions, and
// the model-space transform of a bone accumulated up its parent chain.
//
// Conventions: quaternions are (x, y, z, w); a bone's model rotation is
// parent ⊗ local and its model position is rot(parent rotation, local
// position) + parent position. Angles are radians unless noted.
#pragma once

#include <cstdint>
#include <map>

#include "host/types.h"
#include "pose/bone_data.h"
#include "pose/bone_info.h"

namespace pelm {

// Hamilton product a ⊗ b (apply b, then a).
KQuaternion QuatMul(const KQuaternion& a, const KQuaternion& b);

// `v` rotated by `q` as v + q.w·t + q.xyz × t with t = 2·(q.xyz × v); `q` is
// used as given (not normalised first).
KVec3 QuatRotate(const KQuaternion& q, const KVec3& v);

// Conjugate (−x, −y, −z, w): the inverse of a unit quaternion.
KQuaternion QuatConj(const KQuaternion& q);

// `q` scaled to unit length without a guard: a zero quaternion gives
// non-finite components. Use NormaliseGuarded (pose/blend.h) where the
// input may be degenerate.
KQuaternion QuatNormalisePlain(const KQuaternion& q);

// Degrees to radians in single precision (multiplied by π, then divided by
// 180).
float DegToRad(float degrees);

// Writes to `out` the rotation by `a` about Z composed with `b` about Y and
// `c` about X (qZ(a) ⊗ qY(b) ⊗ qX(c); radians) and returns `out`. Null
// `out` writes nothing and returns null.
KQuaternion* QuatFromEuler(KQuaternion* out, float a, float b, float c);

// Model-space transform of `bone` in `pose` (local-space records, at least
// `boneCount` of them): the bone's own record composed with each parent's up
// the chain of `boneMap` (bone id to record; not owned).
// - Bone 0 gives the identity, whatever its pose.
// - The walk stops before any id that is negative, at or above `boneCount`,
//   missing from `boneMap` or mapped to a null record, and after a bone that
//   names itself as parent; it keeps what it has accumulated so far.
// - Parent links forming a cycle end after as many steps as `boneMap` has
//   entries, so no chain is walked twice.
// - Rotations are normalised after each step (a degenerate one becomes the
//   identity).
// - A null `pose` gives the identity. A null out pointer is not written; the
//   other one still is.
void GetJointModelTransform(int bone, const BoneData* pose,
                            const std::map<int, animctrl::BoneInfo*>& boneMap, uint32_t boneCount,
                            KVec3* outPos, KQuaternion* outRot);

}  // namespace pelm
