// The bone loops of the fast BlendPoses and BlendPosesMasked, written once
// over a vector traits type V (see pose/fast_math.h) that also loads the
// rotations of V::kLanes records into one register per component and
// stores them back one register per record. Each instruction set
// instantiates these templates in its own translation unit; include this
// after every other header there.
//
// Bones are taken a group of V::kLanes at a time. The rotations of the
// group are read before any of its records is written, and every other
// field of a record before that record is written, which keeps `out == a`
// and `out == b` safe. The lanes of a last, partial group blend identity
// rotations and are neither read nor written.
#pragma once

#include <emmintrin.h>

#include <algorithm>
#include <cstddef>
#include <vector>

#include "pose/bone_data.h"
#include "pose/fast_math.h"

namespace pelm {
namespace simd {

// Two registers of traits B per value, every operation issued on both: twice
// the lanes with two independent dependency chains interleaved, which lets
// the processor overlap the long sqrt/divide latencies of one half with the
// work of the other.
template <class B>
struct Twice {
  struct F {
    typename B::F lo;
    typename B::F hi;
  };
  struct I {
    typename B::I lo;
    typename B::I hi;
  };
  static constexpr int kLanes = 2 * B::kLanes;

  static F Set1(float v) { return F{B::Set1(v), B::Set1(v)}; }
  static F Zero() { return F{B::Zero(), B::Zero()}; }
  static F Add(F a, F b) { return F{B::Add(a.lo, b.lo), B::Add(a.hi, b.hi)}; }
  static F Sub(F a, F b) { return F{B::Sub(a.lo, b.lo), B::Sub(a.hi, b.hi)}; }
  static F Mul(F a, F b) { return F{B::Mul(a.lo, b.lo), B::Mul(a.hi, b.hi)}; }
  static F Div(F a, F b) { return F{B::Div(a.lo, b.lo), B::Div(a.hi, b.hi)}; }
  static F Sqrt(F a) { return F{B::Sqrt(a.lo), B::Sqrt(a.hi)}; }
  static F Min(F a, F b) { return F{B::Min(a.lo, b.lo), B::Min(a.hi, b.hi)}; }
  static F And(F a, F b) { return F{B::And(a.lo, b.lo), B::And(a.hi, b.hi)}; }
  static F AndNot(F a, F b) { return F{B::AndNot(a.lo, b.lo), B::AndNot(a.hi, b.hi)}; }
  static F Xor(F a, F b) { return F{B::Xor(a.lo, b.lo), B::Xor(a.hi, b.hi)}; }
  static F Select(F mask, F a, F b) {
    return F{B::Select(mask.lo, a.lo, b.lo), B::Select(mask.hi, a.hi, b.hi)};
  }
  static F CmpLt(F a, F b) { return F{B::CmpLt(a.lo, b.lo), B::CmpLt(a.hi, b.hi)}; }
  static F CmpGe(F a, F b) { return F{B::CmpGe(a.lo, b.lo), B::CmpGe(a.hi, b.hi)}; }
  static I RoundToInt(F a) { return I{B::RoundToInt(a.lo), B::RoundToInt(a.hi)}; }
  static F ToFloat(I k) { return F{B::ToFloat(k.lo), B::ToFloat(k.hi)}; }
  static F OddSign(I k) { return F{B::OddSign(k.lo), B::OddSign(k.hi)}; }

  // Records 0 .. B::kLanes - 1 in the low half, the rest in the high half;
  // `count` (0 to kLanes) as for B.
  PELM_FAST_INLINE static fastmath::Quat<Twice> LoadRotations(const BoneData* p, int count) {
    const fastmath::Quat<B> lo = B::LoadRotations(p, count < B::kLanes ? count : B::kLanes);
    // With no record for the high half, `p` itself is passed (and not read).
    const fastmath::Quat<B> hi = count > B::kLanes
                                     ? B::LoadRotations(p + B::kLanes, count - B::kLanes)
                                     : B::LoadRotations(p, 0);
    return fastmath::Quat<Twice>{{lo.x, hi.x}, {lo.y, hi.y}, {lo.z, hi.z}, {lo.w, hi.w}};
  }

  PELM_FAST_INLINE static void StoreRotations(const fastmath::Quat<Twice>& q, __m128* rot) {
    B::StoreRotations(fastmath::Quat<B>{q.x.lo, q.y.lo, q.z.lo, q.w.lo}, rot);
    B::StoreRotations(fastmath::Quat<B>{q.x.hi, q.y.hi, q.z.hi, q.w.hi}, rot + B::kLanes);
  }
};

// The three weights of a blend of two clip samples (fa, fb: the samples'
// key fractions; w: the blend's), each with its complement 1 - weight, in
// registers of V and in 128-bit registers for the positions.
template <class V>
struct SampledWeights {
  SampledWeights(float fa, float fb, float w)
      : fa(V::Set1(fa)),
        ua(V::Set1(1.0f - fa)),
        fb(V::Set1(fb)),
        ub(V::Set1(1.0f - fb)),
        w(V::Set1(w)),
        u(V::Set1(1.0f - w)) {}
  typename V::F fa, ua, fb, ub, w, u;
};
struct SampledWeights4 {
  SampledWeights4(float fa, float fb, float w)
      : fa(_mm_set1_ps(fa)),
        ua(_mm_set1_ps(1.0f - fa)),
        fb(_mm_set1_ps(fb)),
        ub(_mm_set1_ps(1.0f - fb)),
        w(_mm_set1_ps(w)),
        u(_mm_set1_ps(1.0f - w)) {}
  __m128 fa, ua, fb, ub, w, u;
};

template <class V>
struct PoseKernel {
  using F = typename V::F;
  static constexpr int kLanes = V::kLanes;

  static constexpr unsigned AllLanes(int count) { return count >= 32 ? ~0u : (1u << count) - 1u; }

  // The mask entries first .. first + count - 1 (count <= 32) as the low
  // bits. With libstdc++ the words holding them are read directly (entry i
  // is bit i % N of word i / N), which is what makes reading a mask per
  // group cheap; elsewhere entry by entry.
  PELM_FAST_INLINE static unsigned MaskBits(const std::vector<bool>& mask, size_t first,
                                            int count) {
#if defined(__GLIBCXX__) && !defined(_GLIBCXX_DEBUG)
    constexpr size_t kWordBits = static_cast<size_t>(std::_S_word_bit);
    const std::_Bit_type* words = mask.begin()._M_p;
    const size_t word = first / kWordBits;
    const size_t shift = first % kWordBits;
    std::_Bit_type v = words[word] >> shift;
    if (shift + static_cast<size_t>(count) > kWordBits) v |= words[word + 1] << (kWordBits - shift);
    return static_cast<unsigned>(v) & AllLanes(count);
#else
    std::vector<bool>::const_iterator it = mask.begin() + static_cast<std::ptrdiff_t>(first);
    unsigned bits = 0;
    for (int k = 0; k < count; ++k, ++it) bits |= static_cast<unsigned>(*it) << k;
    return bits;
#endif
  }

  // The scalar lerp's products and sum, so positions match it bit for bit.
  // Lanes 0-2 hold the position, lane 3 is scratch.
  PELM_FAST_INLINE static __m128 LerpPosition(const BoneData& a, const BoneData& b, __m128 w,
                                              __m128 u) {
    return _mm_add_ps(_mm_mul_ps(u, _mm_loadu_ps(&a.position.x)),
                      _mm_mul_ps(w, _mm_loadu_ps(&b.position.x)));
  }

  // Writes a valid bone from its position (lanes 0-2 of `pos`), rotation
  // and scale: two 16-byte stores of (px, py, pz, qx) and (qy, qz, qw,
  // scale), then the valid flag; the reserved bytes are left as they are.
  PELM_FAST_INLINE static void StoreBlended(__m128 pos, __m128 rot, const float* scale,
                                            BoneData* out) {
    const __m128 zx = _mm_shuffle_ps(pos, rot, _MM_SHUFFLE(0, 0, 2, 2));  // pz pz qx qx
    const __m128 ws = _mm_shuffle_ps(rot, _mm_load_ss(scale), _MM_SHUFFLE(0, 0, 3, 3));
    _mm_storeu_ps(&out->position.x, _mm_shuffle_ps(pos, zx, _MM_SHUFFLE(2, 0, 1, 0)));
    _mm_storeu_ps(&out->rotation.y, _mm_shuffle_ps(rot, ws, _MM_SHUFFLE(2, 0, 2, 1)));
    out->valid = true;
  }

  static void StoreRest(BoneData* out) {
    out->position = KVec3{0.0f, 0.0f, 0.0f};
    out->rotation = KQuaternion{0.0f, 0.0f, 0.0f, 1.0f};
    out->scale = 1.0f;
    out->valid = false;
  }

  // A bone of BlendPoses that is not blended: a copy of the valid input,
  // or an invalid rest bone. Kept out of line: poses are mostly valid.
  PELM_NO_INLINE static void StoreUnblended(const BoneData& a, const BoneData& b, BoneData* out) {
    if (a.valid || b.valid) {
      const BoneData src = a.valid ? a : b;  // a copy: `out` may be `&a` or `&b`
      out->position = src.position;
      out->rotation = src.rotation;
      out->scale = src.scale;
      out->valid = true;
    } else {
      StoreRest(out);
    }
  }

  // The normalised slerps of the group of `count` records at a and b, one
  // (x, y, z, w) register per record.
  template <bool kReduce>
  PELM_FAST_INLINE static void Rotations(const BoneData* a, const BoneData* b, int count,
                                         const F& w, const F& u, __m128* rot) {
    V::StoreRotations(fastmath::SlerpNormalised<V, kReduce>(V::LoadRotations(a, count),
                                                            V::LoadRotations(b, count), w, u),
                      rot);
  }

  // The BlendPoses rule over the group of `count` (1 to kLanes) records at
  // a, b and out. Inlined with count = kLanes for whole groups, so the
  // per-lane tests fold away.
  template <bool kReduce>
  PELM_FAST_INLINE static void PoseGroup(const BoneData* a, const BoneData* b, int count,
                                         const F& w, const F& u, __m128 w4, __m128 u4,
                                         BoneData* out) {
    unsigned both = 0;
#pragma GCC unroll 32
    for (int k = 0; k < count; ++k) {
      // Bitwise, not &&: no branch per bone.
      both |= (static_cast<unsigned>(a[k].valid) & static_cast<unsigned>(b[k].valid)) << k;
    }
    __m128 rot[kLanes];
    Rotations<kReduce>(a, b, count, w, u, rot);
    if (both == AllLanes(count)) {
      // The usual case, kept free of calls so nothing is spilled for them.
#pragma GCC unroll 32
      for (int k = 0; k < count; ++k) {
        StoreBlended(LerpPosition(a[k], b[k], w4, u4), rot[k], &a[k].scale, &out[k]);
      }
      return;
    }
    for (int k = 0; k < count; ++k) {
      if ((both >> k) & 1u) {
        StoreBlended(LerpPosition(a[k], b[k], w4, u4), rot[k], &a[k].scale, &out[k]);
      } else {
        StoreUnblended(a[k], b[k], &out[k]);
      }
    }
  }

  // The BlendPosesMasked rule over a group inside the mask, whose entries
  // are the low bits of `bits`.
  template <bool kReduce>
  PELM_FAST_INLINE static void MaskedGroup(const BoneData* a, const BoneData* b, int count,
                                           unsigned bits, const F& w, const F& u, __m128 w4,
                                           __m128 u4, BoneData* out) {
    if (bits == 0u) {
      for (int k = 0; k < count; ++k) StoreRest(&out[k]);
      return;
    }
    __m128 rot[kLanes];
    Rotations<kReduce>(a, b, count, w, u, rot);
#pragma GCC unroll 32
    for (int k = 0; k < count; ++k) {
      if ((bits >> k) & 1u) {
        StoreBlended(LerpPosition(a[k], b[k], w4, u4), rot[k], &a[k].scale, &out[k]);
      } else {
        StoreRest(&out[k]);
      }
    }
  }
};

// The blend of two clip samples over a group inside the mask (entries in
// the low bits of `bits`): what MaskedGroup on each clip's key poses and
// PoseGroup on the two results write, with the samples kept in registers.
// The operations and their order are those three steps' exactly: the
// samples' rotations and positions are the values the steps would store and
// load back, so the result is the same bit for bit. Bones outside the mask
// are invalid in both samples, which makes them rest bones in the blend.
template <class V>
struct SampledKernel {
  using K = PoseKernel<V>;
  static constexpr int kLanes = V::kLanes;

  template <bool kReduce>
  PELM_FAST_INLINE static void Group(const BoneData* a0, const BoneData* a1, const BoneData* b0,
                                     const BoneData* b1, int count, unsigned bits,
                                     const SampledWeights<V>& v, const SampledWeights4& s,
                                     BoneData* out) {
    if (bits == 0u) {
      for (int k = 0; k < count; ++k) K::StoreRest(&out[k]);
      return;
    }
    __m128 rot[kLanes];
    {
      const fastmath::Quat<V> qa = fastmath::SlerpNormalised<V, kReduce>(
          V::LoadRotations(a0, count), V::LoadRotations(a1, count), v.fa, v.ua);
      const fastmath::Quat<V> qb = fastmath::SlerpNormalised<V, kReduce>(
          V::LoadRotations(b0, count), V::LoadRotations(b1, count), v.fb, v.ub);
      V::StoreRotations(fastmath::SlerpNormalised<V, kReduce>(qa, qb, v.w, v.u), rot);
    }
#pragma GCC unroll 32
    for (int k = 0; k < count; ++k) {
      if ((bits >> k) & 1u) {
        const __m128 pa = K::LerpPosition(a0[k], a1[k], s.fa, s.ua);
        const __m128 pb = K::LerpPosition(b0[k], b1[k], s.fb, s.ub);
        const __m128 p = _mm_add_ps(_mm_mul_ps(s.u, pa), _mm_mul_ps(s.w, pb));
        K::StoreBlended(p, rot[k], &a0[k].scale, &out[k]);
      } else {
        K::StoreRest(&out[k]);
      }
    }
  }
};

// The bone loops: groups of Wide::kLanes bones while whole ones remain,
// then groups of Narrow::kLanes (the last one partial), so a short pose or
// a pose's tail does not pay for a whole wide group of padding.
template <class Wide, class Narrow>
struct PoseLoops {
  template <bool kReduce>
  static void Poses(const BoneData* a, const BoneData* b, size_t n, float w, BoneData* out) {
    const __m128 w4 = _mm_set1_ps(w);
    const __m128 u4 = _mm_set1_ps(1.0f - w);
    size_t i = 0;
    constexpr size_t kWide = static_cast<size_t>(Wide::kLanes);
    if (n >= kWide) {
      const typename Wide::F wv = Wide::Set1(w);
      const typename Wide::F uv = Wide::Set1(1.0f - w);
      for (; i + kWide <= n; i += kWide) {
        PoseKernel<Wide>::template PoseGroup<kReduce>(a + i, b + i, Wide::kLanes, wv, uv, w4, u4,
                                                      out + i);
      }
    }
    constexpr size_t kNarrow = static_cast<size_t>(Narrow::kLanes);
    const typename Narrow::F wv = Narrow::Set1(w);
    const typename Narrow::F uv = Narrow::Set1(1.0f - w);
    for (; i < n; i += kNarrow) {
      const int count = static_cast<int>(std::min(kNarrow, n - i));
      PoseKernel<Narrow>::template PoseGroup<kReduce>(a + i, b + i, count, wv, uv, w4, u4, out + i);
    }
  }

  template <bool kReduce>
  static void PosesMasked(const BoneData* a, const BoneData* b, size_t n, float w,
                          const std::vector<bool>& mask, BoneData* out) {
    const __m128 w4 = _mm_set1_ps(w);
    const __m128 u4 = _mm_set1_ps(1.0f - w);
    // Bones past the end of a short mask are outside it.
    const size_t inMask = std::min(mask.size(), n);
    size_t i = 0;
    constexpr size_t kWide = static_cast<size_t>(Wide::kLanes);
    if (inMask >= kWide) {
      const typename Wide::F wv = Wide::Set1(w);
      const typename Wide::F uv = Wide::Set1(1.0f - w);
      for (; i + kWide <= inMask; i += kWide) {
        PoseKernel<Wide>::template MaskedGroup<kReduce>(
            a + i, b + i, Wide::kLanes, PoseKernel<Wide>::MaskBits(mask, i, Wide::kLanes), wv, uv,
            w4, u4, out + i);
      }
    }
    constexpr size_t kNarrow = static_cast<size_t>(Narrow::kLanes);
    const typename Narrow::F wv = Narrow::Set1(w);
    const typename Narrow::F uv = Narrow::Set1(1.0f - w);
    for (; i < inMask; i += kNarrow) {
      const int count = static_cast<int>(std::min(kNarrow, inMask - i));
      PoseKernel<Narrow>::template MaskedGroup<kReduce>(
          a + i, b + i, count, PoseKernel<Narrow>::MaskBits(mask, i, count), wv, uv, w4, u4,
          out + i);
    }
    for (i = inMask; i < n; ++i) PoseKernel<Narrow>::StoreRest(&out[i]);
  }

  // The blend by `w` of the samples of key poses (a0, a1) at fraction `fa`
  // and (b0, b1) at `fb` under `mask`, in one pass (SampledKernel).
  template <bool kReduce>
  static void SampledPoses(const BoneData* a0, const BoneData* a1, float fa, const BoneData* b0,
                           const BoneData* b1, float fb, size_t n, float w,
                           const std::vector<bool>& mask, BoneData* out) {
    const SampledWeights4 s(fa, fb, w);
    const size_t inMask = std::min(mask.size(), n);
    size_t i = 0;
    constexpr size_t kWide = static_cast<size_t>(Wide::kLanes);
    if (inMask >= kWide) {
      const SampledWeights<Wide> v(fa, fb, w);
      for (; i + kWide <= inMask; i += kWide) {
        SampledKernel<Wide>::template Group<kReduce>(
            a0 + i, a1 + i, b0 + i, b1 + i, Wide::kLanes,
            PoseKernel<Wide>::MaskBits(mask, i, Wide::kLanes), v, s, out + i);
      }
    }
    constexpr size_t kNarrow = static_cast<size_t>(Narrow::kLanes);
    const SampledWeights<Narrow> v(fa, fb, w);
    for (; i < inMask; i += kNarrow) {
      const int count = static_cast<int>(std::min(kNarrow, inMask - i));
      SampledKernel<Narrow>::template Group<kReduce>(a0 + i, a1 + i, b0 + i, b1 + i, count,
                                                     PoseKernel<Narrow>::MaskBits(mask, i, count),
                                                     v, s, out + i);
    }
    for (i = inMask; i < n; ++i) PoseKernel<Narrow>::StoreRest(&out[i]);
  }
};

}  // namespace simd
}  // namespace pelm
