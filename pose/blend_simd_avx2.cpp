// The eight-lane AVX2 kernels. Everything after the target pragma is
// compiled for AVX2 and runs only where simd::Avx2Supported() is true, so
// every header with inline code of its own is included above the pragma
// (default instruction set); below it come only the kernel templates,
// instantiated here with the AVX2 traits of this file's unnamed namespace.
// AVX2 alone, without FMA: no multiply-add is fused, so products and sums
// round exactly as in the scalar rule.
#include "pose/blend_simd.h"

#if PELM_SIMD_AVX2_KERNELS

#include <immintrin.h>

#include <algorithm>
#include <cstddef>
#include <vector>

#include "pose/bone_data.h"

#pragma GCC push_options
#pragma GCC target("avx2")

#include "pose/blend_kernel.h"
#include "pose/fast_math.h"

namespace pelm {
namespace simd {
namespace {

struct Avx2 {
  using F = __m256;
  using I = __m256i;
  static constexpr int kLanes = 8;

  static F Set1(float v) { return _mm256_set1_ps(v); }
  static F Zero() { return _mm256_setzero_ps(); }
  static F Add(F a, F b) { return _mm256_add_ps(a, b); }
  static F Sub(F a, F b) { return _mm256_sub_ps(a, b); }
  static F Mul(F a, F b) { return _mm256_mul_ps(a, b); }
  static F Div(F a, F b) { return _mm256_div_ps(a, b); }
  static F Sqrt(F a) { return _mm256_sqrt_ps(a); }
  // The second operand when either is NaN, as minps does.
  static F Min(F a, F b) { return _mm256_min_ps(a, b); }
  static F And(F a, F b) { return _mm256_and_ps(a, b); }
  // ~a & b.
  static F AndNot(F a, F b) { return _mm256_andnot_ps(a, b); }
  static F Xor(F a, F b) { return _mm256_xor_ps(a, b); }
  // mask ? a : b, lane by lane (mask lanes all ones or all zeros).
  static F Select(F mask, F a, F b) { return _mm256_blendv_ps(b, a, mask); }
  // Ordered comparisons: false for NaN, as cmpltps and cmpleps are.
  static F CmpLt(F a, F b) { return _mm256_cmp_ps(a, b, _CMP_LT_OQ); }
  static F CmpGe(F a, F b) { return _mm256_cmp_ps(a, b, _CMP_GE_OQ); }
  static I RoundToInt(F a) { return _mm256_cvtps_epi32(a); }
  static F ToFloat(I k) { return _mm256_cvtepi32_ps(k); }
  static F OddSign(I k) { return _mm256_castsi256_ps(_mm256_slli_epi32(k, 31)); }

  // Records k and k + 4 in the low and high halves.
  PELM_FAST_INLINE static __m256 LoadPair(const BoneData* p, int k, int count) {
    const __m128 identity = _mm_setr_ps(0.0f, 0.0f, 0.0f, 1.0f);
    const __m128 lo = k < count ? _mm_loadu_ps(&p[k].rotation.x) : identity;
    const __m128 hi = k + 4 < count ? _mm_loadu_ps(&p[k + 4].rotation.x) : identity;
    return _mm256_insertf128_ps(_mm256_castps128_ps256(lo), hi, 1);
  }

  // The rotations of records p[0..count-1] (count 0 to 8), one register
  // per component; missing lanes hold the identity. A 4 x 4 transpose in
  // each 128-bit half.
  PELM_FAST_INLINE static fastmath::Quat<Avx2> LoadRotations(const BoneData* p, int count) {
    const __m256 r0 = LoadPair(p, 0, count);
    const __m256 r1 = LoadPair(p, 1, count);
    const __m256 r2 = LoadPair(p, 2, count);
    const __m256 r3 = LoadPair(p, 3, count);
    const __m256 t0 = _mm256_unpacklo_ps(r0, r1);  // x0 x1 y0 y1
    const __m256 t1 = _mm256_unpacklo_ps(r2, r3);  // x2 x3 y2 y3
    const __m256 t2 = _mm256_unpackhi_ps(r0, r1);  // z0 z1 w0 w1
    const __m256 t3 = _mm256_unpackhi_ps(r2, r3);  // z2 z3 w2 w3
    return fastmath::Quat<Avx2>{_mm256_shuffle_ps(t0, t1, _MM_SHUFFLE(1, 0, 1, 0)),
                                _mm256_shuffle_ps(t0, t1, _MM_SHUFFLE(3, 2, 3, 2)),
                                _mm256_shuffle_ps(t2, t3, _MM_SHUFFLE(1, 0, 1, 0)),
                                _mm256_shuffle_ps(t2, t3, _MM_SHUFFLE(3, 2, 3, 2))};
  }

  // Back to one (x, y, z, w) register per record.
  PELM_FAST_INLINE static void StoreRotations(const fastmath::Quat<Avx2>& q, __m128* rot) {
    const __m256 t0 = _mm256_unpacklo_ps(q.x, q.y);  // x0 y0 x1 y1
    const __m256 t1 = _mm256_unpacklo_ps(q.z, q.w);  // z0 w0 z1 w1
    const __m256 t2 = _mm256_unpackhi_ps(q.x, q.y);  // x2 y2 x3 y3
    const __m256 t3 = _mm256_unpackhi_ps(q.z, q.w);  // z2 w2 z3 w3
    const __m256 r0 = _mm256_shuffle_ps(t0, t1, _MM_SHUFFLE(1, 0, 1, 0));
    const __m256 r1 = _mm256_shuffle_ps(t0, t1, _MM_SHUFFLE(3, 2, 3, 2));
    const __m256 r2 = _mm256_shuffle_ps(t2, t3, _MM_SHUFFLE(1, 0, 1, 0));
    const __m256 r3 = _mm256_shuffle_ps(t2, t3, _MM_SHUFFLE(3, 2, 3, 2));
    rot[0] = _mm256_castps256_ps128(r0);
    rot[1] = _mm256_castps256_ps128(r1);
    rot[2] = _mm256_castps256_ps128(r2);
    rot[3] = _mm256_castps256_ps128(r3);
    rot[4] = _mm256_extractf128_ps(r0, 1);
    rot[5] = _mm256_extractf128_ps(r1, 1);
    rot[6] = _mm256_extractf128_ps(r2, 1);
    rot[7] = _mm256_extractf128_ps(r3, 1);
  }
};

// Thirty-two bones per group (four interleaved eight-lane chains), eight at
// a time for the rest.
using Loops = PoseLoops<Twice<Twice<Avx2>>, Avx2>;
// The fused blend of two samples keeps three slerps' values live at once:
// sixteen bones a group (two interleaved chains) fit the registers better.
using SampledLoops = PoseLoops<Twice<Avx2>, Avx2>;

}  // namespace

void PosesAvx2(const BoneData* a, const BoneData* b, size_t n, float w, bool reduce,
               BoneData* out) {
  if (reduce) {
    Loops::Poses<true>(a, b, n, w, out);
  } else {
    Loops::Poses<false>(a, b, n, w, out);
  }
}

void PosesMaskedAvx2(const BoneData* a, const BoneData* b, size_t n, float w, bool reduce,
                     const std::vector<bool>& mask, BoneData* out) {
  if (reduce) {
    Loops::PosesMasked<true>(a, b, n, w, mask, out);
  } else {
    Loops::PosesMasked<false>(a, b, n, w, mask, out);
  }
}

void SampledPosesAvx2(const BoneData* a0, const BoneData* a1, float fa, const BoneData* b0,
                      const BoneData* b1, float fb, size_t n, float w,
                      const std::vector<bool>& mask, BoneData* out) {
  SampledLoops::SampledPoses<false>(a0, a1, fa, b0, b1, fb, n, w, mask, out);
}

}  // namespace simd
}  // namespace pelm

#pragma GCC pop_options

#else  // no AVX2 kernels in this build: Avx2Supported() is false

namespace pelm {
namespace simd {

void PosesAvx2(const BoneData* a, const BoneData* b, size_t n, float w, bool reduce,
               BoneData* out) {
  PosesSse2(a, b, n, w, reduce, out);
}

void PosesMaskedAvx2(const BoneData* a, const BoneData* b, size_t n, float w, bool reduce,
                     const std::vector<bool>& mask, BoneData* out) {
  PosesMaskedSse2(a, b, n, w, reduce, mask, out);
}

void SampledPosesAvx2(const BoneData* a0, const BoneData* a1, float fa, const BoneData* b0,
                      const BoneData* b1, float fb, size_t n, float w,
                      const std::vector<bool>& mask, BoneData* out) {
  SampledPosesSse2(a0, a1, fa, b0, b1, fb, n, w, mask, out);
}

}  // namespace simd
}  // namespace pelm

#endif
