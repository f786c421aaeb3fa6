// Four-lane (SSE2) building blocks of the fast pose blends: acos and sin
// approximations and the normalised shortest-path slerp of four rotation
// pairs held component-wise (the x of four rotations in one register, and so
// on). Everything is inline and allocation-free.
//
// Accuracy, measured over every float of the domain against double-precision
// values: AcosUnit within 1.2 ulp on [0, 1], SinPoly within 2 ulp on
// [-pi/2, pi/2]. The slerp follows the scalar QuatSlerp + NormaliseGuarded
// rule operation for operation wherever no trigonometry is involved (dot
// product, branch tests, lerp branch, sign flip, normalisation), so branch
// choices match it exactly and only the slerp weights carry the
// approximation error.
#pragma once

#include <emmintrin.h>

namespace pelm {
namespace fastmath {

// Four rotations, one register per component.
struct Quat4 {
  __m128 x;
  __m128 y;
  __m128 z;
  __m128 w;
};

// The largest |weight| the range-reduced sine handles: |weight * pi/2| stays
// below 32 half turns, where the three-part reduction is exact to a few ulp.
constexpr float kMaxReducedWeight = 64.0f;

// mask ? a : b, lane by lane (mask lanes all ones or all zeros).
inline __m128 Select(__m128 mask, __m128 a, __m128 b) {
  return _mm_or_ps(_mm_and_ps(mask, a), _mm_andnot_ps(mask, b));
}

// The sign bit of every lane.
inline __m128 SignMask() { return _mm_set1_ps(-0.0f); }

// acos(m) for m in [0, 1]. Below 0.5: pi/2 - asin(m); from 0.5 up:
// 2 asin(sqrt((1 - m) / 2)), which keeps full relative precision as m
// approaches 1 (1 - m is exact there). asin(s) = s + s^3 P(s^2) on
// [0, 0.5], P a degree-4 near-minimax fit of relative error 4.8e-9.
inline __m128 AcosUnit(__m128 m) {
  const __m128 small = _mm_cmplt_ps(m, _mm_set1_ps(0.5f));
  const __m128 root = _mm_sqrt_ps(_mm_mul_ps(_mm_sub_ps(_mm_set1_ps(1.0f), m), _mm_set1_ps(0.5f)));
  const __m128 s = Select(small, m, root);
  const __m128 z = _mm_mul_ps(s, s);
  __m128 p = _mm_set1_ps(4.216630303e-02f);
  p = _mm_add_ps(_mm_mul_ps(p, z), _mm_set1_ps(2.417951811e-02f));
  p = _mm_add_ps(_mm_mul_ps(p, z), _mm_set1_ps(4.547037521e-02f));
  p = _mm_add_ps(_mm_mul_ps(p, z), _mm_set1_ps(7.495297650e-02f));
  p = _mm_add_ps(_mm_mul_ps(p, z), _mm_set1_ps(1.666675248e-01f));
  const __m128 as = _mm_add_ps(s, _mm_mul_ps(_mm_mul_ps(s, z), p));
  return Select(small, _mm_sub_ps(_mm_set1_ps(1.57079637f), as), _mm_add_ps(as, as));
}

// sin(r) for |r| <= pi/2: r + r^3 Q(r^2), Q a degree-3 near-minimax fit of
// relative error 6e-9.
inline __m128 SinPoly(__m128 r) {
  const __m128 z = _mm_mul_ps(r, r);
  __m128 p = _mm_set1_ps(2.605780651e-06f);
  p = _mm_add_ps(_mm_mul_ps(p, z), _mm_set1_ps(-1.980960291e-04f));
  p = _mm_add_ps(_mm_mul_ps(p, z), _mm_set1_ps(8.333066246e-03f));
  p = _mm_add_ps(_mm_mul_ps(p, z), _mm_set1_ps(-1.666665955e-01f));
  return _mm_add_ps(r, _mm_mul_ps(_mm_mul_ps(r, z), p));
}

// sin(x) for |x| up to about 100: x = k pi + r with k the nearest integer to
// x / pi and pi split in three parts (the first two products are exact for
// |k| < 2^13), then sin(x) = (-1)^k sin(r).
inline __m128 SinReduced(__m128 x) {
  const __m128i k = _mm_cvtps_epi32(_mm_mul_ps(x, _mm_set1_ps(0.318309873f)));
  const __m128 kf = _mm_cvtepi32_ps(k);
  __m128 r = _mm_sub_ps(x, _mm_mul_ps(kf, _mm_set1_ps(3.140625f)));
  r = _mm_sub_ps(r, _mm_mul_ps(kf, _mm_set1_ps(9.67502593994140625e-4f)));
  r = _mm_sub_ps(r, _mm_mul_ps(kf, _mm_set1_ps(1.509957990978376432e-7f)));
  const __m128 sign = _mm_castsi128_ps(_mm_slli_epi32(k, 31));
  return _mm_xor_ps(SinPoly(r), sign);
}

// Normalised shortest-path slerp of four rotation pairs at weight `t` of `b`
// (`u` = 1 - t, as the scalar rule computes it). kReduce selects the
// range-reduced sine, needed when t lies outside [0, 1].
template <bool kReduce>
inline Quat4 SlerpNormalised(const Quat4& a, const Quat4& b, __m128 t, __m128 u) {
  const __m128 one = _mm_set1_ps(1.0f);
  const __m128 zero = _mm_setzero_ps();
  const __m128 d = _mm_add_ps(
      _mm_add_ps(_mm_add_ps(_mm_mul_ps(a.x, b.x), _mm_mul_ps(a.y, b.y)), _mm_mul_ps(a.z, b.z)),
      _mm_mul_ps(a.w, b.w));
  const __m128 m = _mm_andnot_ps(SignMask(), d);
  // Lanes at |d| >= 0.9999 (or NaN) take the lerp weights; the arc weights
  // computed for them are discarded.
  const __m128 arc = _mm_cmplt_ps(m, _mm_set1_ps(0.9999f));
  const __m128 theta = AcosUnit(_mm_min_ps(m, one));
  const __m128 s = SinPoly(theta);  // theta is within [0, pi/2]
  const __m128 ut = _mm_mul_ps(u, theta);
  const __m128 tt = _mm_mul_ps(t, theta);
  const __m128 sinU = kReduce ? SinReduced(ut) : SinPoly(ut);
  const __m128 sinT = kReduce ? SinReduced(tt) : SinPoly(tt);
  const __m128 sa = Select(arc, _mm_div_ps(sinU, s), u);
  __m128 sb = Select(arc, _mm_div_ps(sinT, s), t);
  sb = _mm_xor_ps(sb, _mm_and_ps(_mm_cmplt_ps(d, zero), SignMask()));

  Quat4 q;
  q.x = _mm_add_ps(_mm_mul_ps(sa, a.x), _mm_mul_ps(sb, b.x));
  q.y = _mm_add_ps(_mm_mul_ps(sa, a.y), _mm_mul_ps(sb, b.y));
  q.z = _mm_add_ps(_mm_mul_ps(sa, a.z), _mm_mul_ps(sb, b.z));
  q.w = _mm_add_ps(_mm_mul_ps(sa, a.w), _mm_mul_ps(sb, b.w));
  const __m128 len2 = _mm_add_ps(
      _mm_add_ps(_mm_add_ps(_mm_mul_ps(q.x, q.x), _mm_mul_ps(q.y, q.y)), _mm_mul_ps(q.z, q.z)),
      _mm_mul_ps(q.w, q.w));
  // Results of length squared below 1e-8 (or NaN) become the identity.
  const __m128 keep = _mm_cmpge_ps(len2, _mm_set1_ps(1e-8f));
  const __m128 inv = _mm_div_ps(one, _mm_sqrt_ps(len2));
  q.x = Select(keep, _mm_mul_ps(q.x, inv), zero);
  q.y = Select(keep, _mm_mul_ps(q.y, inv), zero);
  q.z = Select(keep, _mm_mul_ps(q.z, inv), zero);
  q.w = Select(keep, _mm_mul_ps(q.w, inv), one);
  return q;
}

}  // namespace fastmath
}  // namespace pelm
