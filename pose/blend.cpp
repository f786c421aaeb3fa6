#include "pose/blend.h"

#include <emmintrin.h>

#include <algorithm>
#include <cmath>
#include <cstddef>

#include "pose/fast_math.h"

namespace pelm {

namespace {

inline void SetRest(BoneData* bone, bool valid) {
  bone->position = KVec3{0.0f, 0.0f, 0.0f};
  bone->rotation = KQuaternion{0.0f, 0.0f, 0.0f, 1.0f};
  bone->scale = 1.0f;
  bone->valid = valid;
}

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

// ---- Four-bone kernels -----------------------------------------------------

using fastmath::Quat4;

// The rotations of records p[0..3], one register per component.
inline Quat4 LoadRotations(const BoneData* p) {
  __m128 r0 = _mm_loadu_ps(&p[0].rotation.x);
  __m128 r1 = _mm_loadu_ps(&p[1].rotation.x);
  __m128 r2 = _mm_loadu_ps(&p[2].rotation.x);
  __m128 r3 = _mm_loadu_ps(&p[3].rotation.x);
  _MM_TRANSPOSE4_PS(r0, r1, r2, r3);
  return Quat4{r0, r1, r2, r3};
}

// The blend of four consecutive records: per record the lerped position
// (lanes 0-2; lane 3 is scratch) and the normalised slerped rotation.
struct Block {
  __m128 pos[4];
  __m128 rot[4];
};

// Reads all of a[0..3] and b[0..3] before anything is written, so the
// caller may store into either afterwards.
template <bool kReduce>
inline void BlendBlock(const BoneData* a, const BoneData* b, __m128 w, __m128 u, Block* blk) {
  const Quat4 q = fastmath::SlerpNormalised<kReduce>(LoadRotations(a), LoadRotations(b), w, u);
  for (int k = 0; k < 4; ++k) {
    // The same products and sum as Lerp, so positions match it bit for bit.
    blk->pos[k] = _mm_add_ps(_mm_mul_ps(u, _mm_loadu_ps(&a[k].position.x)),
                             _mm_mul_ps(w, _mm_loadu_ps(&b[k].position.x)));
  }
  __m128 r0 = q.x;
  __m128 r1 = q.y;
  __m128 r2 = q.z;
  __m128 r3 = q.w;
  _MM_TRANSPOSE4_PS(r0, r1, r2, r3);
  blk->rot[0] = r0;
  blk->rot[1] = r1;
  blk->rot[2] = r2;
  blk->rot[3] = r3;
}

// Writes lane k of `blk` as a valid bone with the given scale. The position
// store runs over into rotation.x, which the rotation store then replaces;
// the reserved bytes are left as they are.
inline void StoreBlended(const Block& blk, int k, float scale, BoneData* out) {
  _mm_storeu_ps(&out->position.x, blk.pos[k]);
  _mm_storeu_ps(&out->rotation.x, blk.rot[k]);
  out->scale = scale;
  out->valid = true;
}

// The BlendPoses rule for one bone whose blend is lane k of `blk`.
inline void StorePoseRule(const Block& blk, int k, const BoneData& a, const BoneData& b,
                          BoneData* out) {
  if (a.valid && b.valid) {
    StoreBlended(blk, k, a.scale, out);
  } else if (a.valid || b.valid) {
    const BoneData src = a.valid ? a : b;  // a copy: `out` may be `&a` or `&b`
    out->position = src.position;
    out->rotation = src.rotation;
    out->scale = src.scale;
    out->valid = true;
  } else {
    SetRest(out, false);
  }
}

template <bool kReduce>
void BlendPosesFast(const BoneData* a, const BoneData* b, size_t n, float w, BoneData* out) {
  const __m128 wv = _mm_set1_ps(w);
  const __m128 uv = _mm_set1_ps(1.0f - w);
  Block blk;
  size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    unsigned both = 0;
    for (int k = 0; k < 4; ++k) {
      both |= static_cast<unsigned>(a[i + k].valid && b[i + k].valid) << k;
    }
    BlendBlock<kReduce>(a + i, b + i, wv, uv, &blk);
    if (both == 0xFu) {
      for (int k = 0; k < 4; ++k) StoreBlended(blk, k, a[i + k].scale, &out[i + k]);
    } else {
      for (int k = 0; k < 4; ++k) StorePoseRule(blk, k, a[i + k], b[i + k], &out[i + k]);
    }
  }
  if (i < n) {
    // The last one to three bones go through copies padded with identity
    // bones, so nothing past the arrays is read.
    const int rest = static_cast<int>(n - i);
    BoneData ta[4];
    BoneData tb[4];
    for (int k = 0; k < rest; ++k) {
      ta[k] = a[i + k];
      tb[k] = b[i + k];
    }
    BlendBlock<kReduce>(ta, tb, wv, uv, &blk);
    for (int k = 0; k < rest; ++k) StorePoseRule(blk, k, ta[k], tb[k], &out[i + k]);
  }
}

template <bool kReduce>
void BlendPosesMaskedFast(const BoneData* a, const BoneData* b, size_t n, float w,
                          const std::vector<bool>& mask, BoneData* out) {
  const __m128 wv = _mm_set1_ps(w);
  const __m128 uv = _mm_set1_ps(1.0f - w);
  // Bones past the end of a short mask are outside it.
  const size_t inMask = std::min(mask.size(), n);
  Block blk;
  size_t i = 0;
  for (; i + 4 <= inMask; i += 4) {
    unsigned bits = 0;
    for (int k = 0; k < 4; ++k) bits |= static_cast<unsigned>(mask[i + k]) << k;
    if (bits == 0u) {
      for (int k = 0; k < 4; ++k) SetRest(&out[i + k], false);
      continue;
    }
    BlendBlock<kReduce>(a + i, b + i, wv, uv, &blk);
    for (int k = 0; k < 4; ++k) {
      if ((bits >> k) & 1u) {
        StoreBlended(blk, k, a[i + k].scale, &out[i + k]);
      } else {
        SetRest(&out[i + k], false);
      }
    }
  }
  if (i < inMask) {
    const int rest = static_cast<int>(inMask - i);
    BoneData ta[4];
    BoneData tb[4];
    for (int k = 0; k < rest; ++k) {
      ta[k] = a[i + k];
      tb[k] = b[i + k];
    }
    BlendBlock<kReduce>(ta, tb, wv, uv, &blk);
    for (int k = 0; k < rest; ++k) {
      if (mask[i + static_cast<size_t>(k)]) {
        StoreBlended(blk, k, ta[k].scale, &out[i + k]);
      } else {
        SetRest(&out[i + k], false);
      }
    }
  }
  for (i = inMask; i < n; ++i) SetRest(&out[i], false);
}

// Weights in [0, 1] keep every sine argument within [0, pi/2]; larger ones
// up to kMaxReducedWeight need the range-reduced sine; anything else
// (including NaN) takes the scalar rule.
enum class Kernel { kDirect, kReduced, kScalar };

inline Kernel KernelFor(float w) {
  if (w >= 0.0f && w <= 1.0f) return Kernel::kDirect;
  if (std::fabs(w) <= fastmath::kMaxReducedWeight) return Kernel::kReduced;
  return Kernel::kScalar;
}

}  // namespace

KQuaternion QuatSlerp(const KQuaternion& a, const KQuaternion& b, float t) {
  const float d = a.x * b.x + a.y * b.y + a.z * b.z + a.w * b.w;
  const float m = std::fabs(d);
  float sa;
  float sb;
  if (m < 0.9999f) {
    const float theta = std::acos(m > 1.0f ? 1.0f : m);
    const float s = std::sin(theta);
    sa = std::sin((1.0f - t) * theta) / s;
    sb = std::sin(t * theta) / s;
  } else {
    sa = 1.0f - t;
    sb = t;
  }
  if (d < 0.0f) sb = -sb;
  return KQuaternion{sa * a.x + sb * b.x, sa * a.y + sb * b.y, sa * a.z + sb * b.z,
                     sa * a.w + sb * b.w};
}

void NormaliseGuarded(KQuaternion* q) {
  if (q == nullptr) return;
  const float len2 = q->x * q->x + q->y * q->y + q->z * q->z + q->w * q->w;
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
  if (out == nullptr || count < 1) return;
  // A missing pose leaves only copies and rest bones: no slerp to speed up.
  if (a == nullptr || b == nullptr) {
    BlendPosesReference(a, b, count, w, out);
    return;
  }
  const size_t n = static_cast<size_t>(count);
  switch (KernelFor(w)) {
    case Kernel::kDirect:
      BlendPosesFast<false>(a, b, n, w, out);
      break;
    case Kernel::kReduced:
      BlendPosesFast<true>(a, b, n, w, out);
      break;
    case Kernel::kScalar:
      BlendPosesReference(a, b, count, w, out);
      break;
  }
}

void BlendBone(const BoneData* a, const BoneData* b, int bone, float w, BoneData* out) {
  if (out == nullptr || bone < 0) return;
  BlendOne(a, b, static_cast<size_t>(bone), w, out);
}

void BlendPosesMaskedReference(const BoneData* a, const BoneData* b, int count, float w,
                               const std::vector<bool>& mask, BoneData* out) {
  if (out == nullptr || count < 1) return;
  const size_t n = static_cast<size_t>(count);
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
  for (size_t i = inMask; i < n; ++i) SetRest(&out[i], false);
}

void BlendPosesMasked(const BoneData* a, const BoneData* b, int count, float w,
                      const std::vector<bool>& mask, BoneData* out) {
  if (out == nullptr || count < 1) return;
  if (a == nullptr || b == nullptr) {
    SetRestPose(out, count, false);
    return;
  }
  const size_t n = static_cast<size_t>(count);
  switch (KernelFor(w)) {
    case Kernel::kDirect:
      BlendPosesMaskedFast<false>(a, b, n, w, mask, out);
      break;
    case Kernel::kReduced:
      BlendPosesMaskedFast<true>(a, b, n, w, mask, out);
      break;
    case Kernel::kScalar:
      BlendPosesMaskedReference(a, b, count, w, mask, out);
      break;
  }
}

void BlendTransforms(const TrajectoryDelta& a, const TrajectoryDelta& b, float w,
                     TrajectoryDelta* out) {
  if (out == nullptr) return;
  const KQuaternion rotation = SlerpNormalised(a.rotation, b.rotation, w);
  const KVec3 position = Lerp(a.position, b.position, w);
  out->rotation = rotation;
  out->position = position;
}

void ConvertPose(const BoneData* src, animctrl::BonePoseDef* dst, int count) {
  if (src == nullptr || dst == nullptr || count < 1) return;
  const size_t n = static_cast<size_t>(count);
  for (size_t i = 0; i < n; ++i) {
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
