/*
 * Blends bone poses and root motion between two sources by a weight. The main pose blends pass the
 * best instruction set to the vector kernels, while the Reference versions walk the bones one by
 * one through the scalar helpers at the top, which BlendTransforms uses as well. A scalar rotation
 * blend is QuatSlerp followed by NormaliseGuarded, because the slerp's linear branch shortens the
 * result. This code keeps no state between calls, and the caller provides every buffer.
 */
#include "pose/blend.h"

#include <cmath>
#include <cstddef>

#include "pose/blend_simd.h"

namespace pelm {

namespace {

// An invalid bone still gets a complete transform, so code that ignores the flag reads a neutral
// bone and not leftovers.
inline void SetRest(BoneData* bone, bool valid) {
  bone->position = KVec3{0.0f, 0.0f, 0.0f};
  bone->rotation = KQuaternion{0.0f, 0.0f, 0.0f, 1.0f};
  bone->scale = 1.0f;
  bone->valid = valid;
}

// Keep this two-product form: the vector kernel computes positions with the same products and sum,
// and a rewrite such as a + w * (b - a) would round differently and end their exact match.
inline KVec3 Lerp(const KVec3& a, const KVec3& b, float w) {
  const float u = 1.0f - w;
  return KVec3{u * a.x + w * b.x, u * a.y + w * b.y, u * a.z + w * b.z};
}

inline KQuaternion SlerpNormalised(const KQuaternion& a, const KQuaternion& b, float w) {
  KQuaternion q = QuatSlerp(a, b, w);
  NormaliseGuarded(&q);
  return q;
}

// Both inputs are copies, so `out` may alias either source record.
inline void BlendRecord(const BoneData a, const BoneData b, float w, BoneData* out) {
  out->rotation = SlerpNormalised(a.rotation, b.rotation, w);
  out->position = Lerp(a.position, b.position, w);
  out->scale = a.scale;
  out->valid = true;
}

// The per-bone rule of BlendPoses; null `a` or `b` has no valid bone.
inline void BlendOne(const BoneData* a, const BoneData* b, size_t i, float w, BoneData* out) {
  const bool aValid = a != nullptr && a[i].valid;
  const bool bValid = b != nullptr && b[i].valid;
  // With only one valid side the weight plays no part: a bone valid only in `b` is copied whole
  // even at w = 0.
  if (aValid && bValid) {
    BlendRecord(a[i], b[i], w, &out[i]);
  } else if (aValid || bValid) {
    const BoneData src = aValid ? a[i] : b[i];
    out[i].position = src.position;
    out[i].rotation = src.rotation;
    out[i].scale = src.scale;
    out[i].valid = true;
  } else {
    SetRest(&out[i], false);
  }
}

}  // namespace

KQuaternion QuatSlerp(const KQuaternion& a, const KQuaternion& b, float t) {
  const float d = a.x * b.x + a.y * b.y + a.z * b.z + a.w * b.w;
  const float m = std::fabs(d);
  float sa;
  float sb;
  // For nearly parallel rotations sin(theta) approaches 0 and the divisions below lose accuracy,
  // ending in 0 / 0. From 0.9999 up, an angle of about 0.8 degrees or less, linear weights are
  // close enough.
  if (m < 0.9999f) {
    const float theta = std::acos(m > 1.0f ? 1.0f : m);
    const float s = std::sin(theta);
    // For theta = 60 degrees and t = 0.5 both weights are sin 30 / sin 60, about 0.577. They add
    // up to more than 1, which keeps the result at unit length for unit inputs.
    sa = std::sin((1.0f - t) * theta) / s;
    sb = std::sin(t * theta) / s;
  } else {
    sa = 1.0f - t;
    sb = t;
  }
  // q and -q are the same rotation, so negating the weight of `b` takes the shorter arc. The angle
  // already comes from |d|: d = -0.5 gives 60 degrees, not 120.
  if (d < 0.0f) sb = -sb;
  return KQuaternion{sa * a.x + sb * b.x, sa * a.y + sb * b.y, sa * a.z + sb * b.z,
                     sa * a.w + sb * b.w};
}

void NormaliseGuarded(KQuaternion* q) {
  if (q == nullptr) return;
  const float len2 = q->x * q->x + q->y * q->y + q->z * q->z + q->w * q->w;
  // The comparison is also false for NaN, so a quaternion with a NaN component becomes the
  // identity too.
  if (len2 >= 1e-8f) {
    const float inv = 1.0f / std::sqrt(len2);
    q->x *= inv;
    q->y *= inv;
    q->z *= inv;
    q->w *= inv;
  } else {
    *q = KQuaternion{0.0f, 0.0f, 0.0f, 1.0f};
  }
}

void BlendPosesReference(const BoneData* a, const BoneData* b, int count, float w, BoneData* out) {
  if (out == nullptr || count < 1) return;
  const size_t n = static_cast<size_t>(count);
  for (size_t i = 0; i < n; ++i) BlendOne(a, b, i, w, out);
}

void BlendPoses(const BoneData* a, const BoneData* b, int count, float w, BoneData* out) {
  simd::BlendPoses(simd::BestIsa(), a, b, count, w, out);
}

void BlendBone(const BoneData* a, const BoneData* b, int bone, float w, BoneData* out) {
  // The sign test must precede the cast below, which would turn -1 into a huge index.
  if (out == nullptr || bone < 0) return;
  // The same kernel as BlendPoses, so a bone blended alone comes out bit for
  // bit as it does in a whole-pose blend.
  const size_t i = static_cast<size_t>(bone);
  // Only non-null poses are offset, so a missing one still reaches the kernel as null.
  simd::BlendPoses(simd::BestIsa(), a != nullptr ? a + i : nullptr, b != nullptr ? b + i : nullptr,
                   1, w, out + i);
}

void BlendPosesMaskedReference(const BoneData* a, const BoneData* b, int count, float w,
                               const std::vector<bool>& mask, BoneData* out) {
  if (out == nullptr || count < 1) return;
  const size_t n = static_cast<size_t>(count);
  // One missing key pose resets the whole output, unlike BlendPosesReference, which would copy the
  // valid bones of the other pose.
  if (a == nullptr || b == nullptr) {
    SetRestPose(out, count, false);
    return;
  }
  // Bones past the end of a short mask are outside it.
  const size_t inMask = mask.size() < n ? mask.size() : n;
  for (size_t i = 0; i < inMask; ++i) {
    if (mask[i]) {
      BlendRecord(a[i], b[i], w, &out[i]);
    } else {
      SetRest(&out[i], false);
    }
  }
  // With count 5 and a mask of 3 entries this resets bones 3 and 4, which would otherwise keep
  // their old contents.
  for (size_t i = inMask; i < n; ++i) SetRest(&out[i], false);
}

void BlendPosesMasked(const BoneData* a, const BoneData* b, int count, float w,
                      const std::vector<bool>& mask, BoneData* out) {
  simd::BlendPosesMasked(simd::BestIsa(), a, b, count, w, mask, out);
}

bool BlendSampledPoses(const BoneData* a0, const BoneData* a1, float fa, const BoneData* b0,
                       const BoneData* b1, float fb, int count, float w,
                       const std::vector<bool>& mask, BoneData* out) {
  return simd::BlendSampledPoses(simd::BestIsa(), a0, a1, fa, b0, b1, fb, count, w, mask, out);
}

// The answer is fixed at compile time. True does not mean that BlendSampledPoses will accept a
// given call, since it still declines missing key poses and weights outside [0, 1].
bool HasBlendSampledPoses() {
#if defined(__SSE2__)
  return true;
#else
  return false;
#endif
}

void BlendTransforms(const TrajectoryDelta& a, const TrajectoryDelta& b, float w,
                     TrajectoryDelta* out) {
  if (out == nullptr) return;
  // Rotation and position are blended independently: halfway from the identity to a 90-degree turn
  // at (2, 0, 0) is a 45-degree turn at (1, 0, 0), not a point on an arc.
  const KQuaternion rotation = SlerpNormalised(a.rotation, b.rotation, w);
  const KVec3 position = Lerp(a.position, b.position, w);
  out->rotation = rotation;
  out->position = position;
}

void BlendIdentityTransforms(float w, TrajectoryDelta* out) {
  if (out == nullptr) return;
  // QuatSlerp of two identities: the dot product is exactly 1, so it takes
  // the linear branch without a sign flip; the products by zero are kept
  // (they fix the sign of zero, and NaN for a NaN weight).
  const float sa = 1.0f - w;
  const float sb = w;
  // The last component is sa + sb because both identities have w = 1; rounding can move that sum
  // off 1, hence the normalisation.
  KQuaternion q{sa * 0.0f + sb * 0.0f, sa * 0.0f + sb * 0.0f, sa * 0.0f + sb * 0.0f, sa + sb};
  NormaliseGuarded(&q);
  out->rotation = q;
  out->position = Lerp(KVec3{0.0f, 0.0f, 0.0f}, KVec3{0.0f, 0.0f, 0.0f}, w);
}

void ConvertPose(const BoneData* src, animctrl::BonePoseDef* dst, int count) {
  if (src == nullptr || dst == nullptr || count < 1) return;
  const size_t n = static_cast<size_t>(count);
  for (size_t i = 0; i < n; ++i) {
    // Copied field by field, since a block copy would also overwrite the reserved bytes.
    dst[i].position = src[i].position;
    dst[i].rotation = src[i].rotation;
    dst[i].scale = src[i].scale;
    dst[i].valid = src[i].valid;
  }
}

void SetRestPose(BoneData* out, int count, bool valid) {
  if (out == nullptr || count < 1) return;
  const size_t n = static_cast<size_t>(count);
  for (size_t i = 0; i < n; ++i) SetRest(&out[i], valid);
}

}  // namespace pelm
