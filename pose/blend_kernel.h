// The bone loops of the fast BlendPoses and BlendPosesMasked, written once
// over a vector traits type V (see pose/fast_math.h) that also loads and
// stores V::kLanes rotations. Each instruction set instantiates PoseKernel
// in its own translation unit; include this after every other header there.
//
// Bones are taken V::kLanes at a time: all inputs of a group are read before
// any of its records is written, which keeps `out == a` and `out == b`
// safe. The lanes of a last, partial group blend identity bones, so nothing
// past the arrays is read.
#pragma once

#include <emmintrin.h>

#include <algorithm>
#include <cstddef>
#include <vector>

#include "pose/bone_data.h"
#include "pose/fast_math.h"

namespace pelm {
namespace simd {

template <class V>
struct PoseKernel {
  static constexpr int kLanes = V::kLanes;
  static constexpr unsigned kAllLanes = (1u << kLanes) - 1u;

  // A group's blends: per record the lerped position (lanes 0-2; lane 3 is
  // scratch) and the normalised slerped rotation (x, y, z, w).
  struct Group {
    __m128 pos[kLanes];
    __m128 rot[kLanes];
  };

  // Blends the first `count` (1 to kLanes) records of `a` and `b`; the
  // other lanes blend identity bones.
  template <bool kReduce>
  __attribute__((always_inline)) static inline void Compute(const BoneData* a, const BoneData* b, int count, float w, Group* g) {
    const typename V::F wv = V::Set1(w);
    const typename V::F uv = V::Set1(1.0f - w);
    const fastmath::Quat<V> q = fastmath::SlerpNormalised<V, kReduce>(
        V::LoadRotations(a, count), V::LoadRotations(b, count), wv, uv);
    const __m128 w4 = _mm_set1_ps(w);
    const __m128 u4 = _mm_set1_ps(1.0f - w);
    for (int k = 0; k < count; ++k) {
      // The products and sum of the scalar lerp, so positions match it bit
      // for bit.
      g->pos[k] = _mm_add_ps(_mm_mul_ps(u4, _mm_loadu_ps(&a[k].position.x)),
                             _mm_mul_ps(w4, _mm_loadu_ps(&b[k].position.x)));
    }
    V::StoreRotations(q, g->rot);
  }

  // Writes lane k of `g` as a valid bone with the given scale. The position
  // store runs over into rotation.x, which the rotation store then
  // replaces; the reserved bytes are left as they are.
  static void StoreBlended(const Group& g, int k, float scale, BoneData* out) {
    _mm_storeu_ps(&out->position.x, g.pos[k]);
    _mm_storeu_ps(&out->rotation.x, g.rot[k]);
    out->scale = scale;
    out->valid = true;
  }

  static void StoreRest(BoneData* out) {
    out->position = KVec3{0.0f, 0.0f, 0.0f};
    out->rotation = KQuaternion{0.0f, 0.0f, 0.0f, 1.0f};
    out->scale = 1.0f;
    out->valid = false;
  }

  // The BlendPoses rule for one bone whose blend is lane k of `g`.
  static void StorePoseRule(const Group& g, int k, const BoneData& a, const BoneData& b,
                            BoneData* out) {
    if (a.valid && b.valid) {
      StoreBlended(g, k, a.scale, out);
    } else if (a.valid || b.valid) {
      const BoneData src = a.valid ? a : b;  // a copy: `out` may be `&a` or `&b`
      out->position = src.position;
      out->rotation = src.rotation;
      out->scale = src.scale;
      out->valid = true;
    } else {
      StoreRest(out);
    }
  }

  // BlendPoses over the group of `count` records starting at a, b, out.
  // Inlined with count = kLanes in the main loop, so its lane loops unroll.
  template <bool kReduce>
  __attribute__((always_inline)) static inline void PoseGroup(const BoneData* a,
                                                              const BoneData* b, int count,
                                                              float w, BoneData* out) {
    Group g;
    unsigned both = 0;
    for (int k = 0; k < count; ++k) {
      both |= static_cast<unsigned>(a[k].valid && b[k].valid) << k;
    }
    Compute<kReduce>(a, b, count, w, &g);
    if (both == kAllLanes) {
      for (int k = 0; k < kLanes; ++k) StoreBlended(g, k, a[k].scale, &out[k]);
    } else {
      for (int k = 0; k < count; ++k) StorePoseRule(g, k, a[k], b[k], &out[k]);
    }
  }

  // BlendPosesMasked over a group of `count` records inside the mask, whose
  // entries are the low bits of `bits`.
  template <bool kReduce>
  __attribute__((always_inline)) static inline void MaskedGroup(const BoneData* a,
                                                                const BoneData* b, int count,
                                                                float w, unsigned bits,
                                                                BoneData* out) {
    if (bits == 0u) {
      for (int k = 0; k < count; ++k) StoreRest(&out[k]);
      return;
    }
    Group g;
    Compute<kReduce>(a, b, count, w, &g);
    if (bits == kAllLanes) {
      for (int k = 0; k < kLanes; ++k) StoreBlended(g, k, a[k].scale, &out[k]);
    } else {
      for (int k = 0; k < count; ++k) {
        if ((bits >> k) & 1u) {
          StoreBlended(g, k, a[k].scale, &out[k]);
        } else {
          StoreRest(&out[k]);
        }
      }
    }
  }

  template <bool kReduce>
  static void Poses(const BoneData* a, const BoneData* b, size_t n, float w, BoneData* out) {
    size_t i = 0;
    for (; i + kLanes <= n; i += kLanes) PoseGroup<kReduce>(a + i, b + i, kLanes, w, out + i);
    if (i < n) PoseGroup<kReduce>(a + i, b + i, static_cast<int>(n - i), w, out + i);
  }

  template <bool kReduce>
  static void PosesMasked(const BoneData* a, const BoneData* b, size_t n, float w,
                          const std::vector<bool>& mask, BoneData* out) {
    // Bones past the end of a short mask are outside it.
    const size_t inMask = std::min(mask.size(), n);
    size_t i = 0;
    for (; i + kLanes <= inMask; i += kLanes) {
      unsigned bits = 0;
      for (int k = 0; k < kLanes; ++k) bits |= static_cast<unsigned>(mask[i + k]) << k;
      MaskedGroup<kReduce>(a + i, b + i, kLanes, w, bits, out + i);
    }
    if (i < inMask) {
      const int count = static_cast<int>(inMask - i);
      unsigned bits = 0;
      for (int k = 0; k < count; ++k) bits |= static_cast<unsigned>(mask[i + k]) << k;
      MaskedGroup<kReduce>(a + i, b + i, count, w, bits, out + i);
    }
    for (i = inMask; i < n; ++i) StoreRest(&out[i]);
  }
};

}  // namespace simd
}  // namespace pelm
