// Four-lane SSE2 vector traits for the fast pose kernels (pose/fast_math.h,
// pose/blend_kernel.h). SSE2 is the x86-64 baseline, so this needs no run
// time check.
#pragma once

#include <emmintrin.h>

#include "pose/bone_data.h"
#include "pose/fast_math.h"

namespace pelm {
namespace simd {

struct Sse2 {
  using F = __m128;
  using I = __m128i;
  static constexpr int kLanes = 4;

  static F Set1(float v) { return _mm_set1_ps(v); }
  static F Zero() { return _mm_setzero_ps(); }
  static F Add(F a, F b) { return _mm_add_ps(a, b); }
  static F Sub(F a, F b) { return _mm_sub_ps(a, b); }
  static F Mul(F a, F b) { return _mm_mul_ps(a, b); }
  static F Div(F a, F b) { return _mm_div_ps(a, b); }
  static F Sqrt(F a) { return _mm_sqrt_ps(a); }
  // The second operand when either is NaN, as minps does.
  static F Min(F a, F b) { return _mm_min_ps(a, b); }
  static F And(F a, F b) { return _mm_and_ps(a, b); }
  // ~a & b.
  static F AndNot(F a, F b) { return _mm_andnot_ps(a, b); }
  static F Xor(F a, F b) { return _mm_xor_ps(a, b); }
  // mask ? a : b, lane by lane (mask lanes all ones or all zeros).
  static F Select(F mask, F a, F b) {
    return _mm_or_ps(_mm_and_ps(mask, a), _mm_andnot_ps(mask, b));
  }
  static F CmpLt(F a, F b) { return _mm_cmplt_ps(a, b); }
  static F CmpGe(F a, F b) { return _mm_cmpge_ps(a, b); }
  // Round to nearest (the default rounding mode).
  static I RoundToInt(F a) { return _mm_cvtps_epi32(a); }
  static F ToFloat(I k) { return _mm_cvtepi32_ps(k); }
  // The sign bit where k is odd.
  static F OddSign(I k) { return _mm_castsi128_ps(_mm_slli_epi32(k, 31)); }

  // The rotations of records p[0..count-1] (count 0 to 4), one register
  // per component; missing lanes hold the identity.
  PELM_FAST_INLINE static fastmath::Quat<Sse2> LoadRotations(const BoneData* p, int count) {
    const __m128 identity = _mm_setr_ps(0.0f, 0.0f, 0.0f, 1.0f);
    __m128 r0 = count > 0 ? _mm_loadu_ps(&p[0].rotation.x) : identity;
    __m128 r1 = count > 1 ? _mm_loadu_ps(&p[1].rotation.x) : identity;
    __m128 r2 = count > 2 ? _mm_loadu_ps(&p[2].rotation.x) : identity;
    __m128 r3 = count > 3 ? _mm_loadu_ps(&p[3].rotation.x) : identity;
    _MM_TRANSPOSE4_PS(r0, r1, r2, r3);
    return fastmath::Quat<Sse2>{r0, r1, r2, r3};
  }

  // Back to one (x, y, z, w) register per record.
  PELM_FAST_INLINE static void StoreRotations(const fastmath::Quat<Sse2>& q, __m128* rot) {
    __m128 r0 = q.x;
    __m128 r1 = q.y;
    __m128 r2 = q.z;
    __m128 r3 = q.w;
    _MM_TRANSPOSE4_PS(r0, r1, r2, r3);
    rot[0] = r0;
    rot[1] = r1;
    rot[2] = r2;
    rot[3] = r3;
  }
};

}  // namespace simd
}  // namespace pelm
