// Lane-parallel building blocks of the fast pose blends: acos and sin
// approximations and the normalised shortest-path slerp of several rotation
// pairs held component-wise (the x of every rotation in one register, and so
// on). Written once over a vector traits type V (pose/simd_sse2.h for four
// lanes, pose/blend_simd_avx2.cpp for eight, Twice in pose/blend_kernel.h
// for pairs of either); V provides the float and int vector types F and I
// and the lane-wise operations used below.
//
// Only templates live here: each instruction set instantiates them in its
// own translation unit, so no inline definition is shared between code
// compiled for different instruction sets.
//
// Accuracy, measured over every float of the domain against double-precision
// values: AcosUnit within 1.2 ulp on [0, 1], SinPoly within 2 ulp on
// [-pi/2, pi/2]. The slerp follows QuatSlerp + NormaliseGuarded operation
// for operation wherever no trigonometry is involved (dot product, branch
// tests, lerp weights, sign flip, normalisation), so its branch choices are
// those of the scalar rule exactly and only the arc weights carry
// approximation error.
#pragma once

// The kernels are one dependency graph per group of bones; forced inlining
// keeps it in registers instead of passing vectors through memory, and
// rarely taken paths are kept out of line.
#if defined(__GNUC__)
#define PELM_FAST_INLINE __attribute__((always_inline)) inline
#define PELM_NO_INLINE __attribute__((noinline))
#else
#define PELM_FAST_INLINE inline
#define PELM_NO_INLINE
#endif

namespace pelm {
namespace fastmath {

// Rotations of V::kLanes bones, one register per component.
template <class V>
struct Quat {
  typename V::F x;
  typename V::F y;
  typename V::F z;
  typename V::F w;
};

// The largest |weight| the range-reduced sine handles: its arguments, up to
// (1 + 64) * pi/2, stay within 33 half turns, where the three-part
// reduction is exact to a few ulp.
constexpr float kMaxReducedWeight = 64.0f;

// acos(m) for m in [0, 1]. Below 0.5: pi/2 - asin(m); from 0.5 up:
// 2 asin(sqrt((1 - m) / 2)), which keeps full relative precision as m
// approaches 1 (1 - m is exact there). asin(s) = s + s^3 P(s^2) on
// [0, 0.5], P a degree-4 near-minimax fit of relative error 4.8e-9,
// evaluated in Estrin form to keep the dependency chain short.
template <class V>
PELM_FAST_INLINE typename V::F AcosUnit(typename V::F m) {
  using F = typename V::F;
  const F small = V::CmpLt(m, V::Set1(0.5f));
  const F root = V::Sqrt(V::Mul(V::Sub(V::Set1(1.0f), m), V::Set1(0.5f)));
  const F s = V::Select(small, m, root);
  const F z = V::Mul(s, s);
  const F z2 = V::Mul(z, z);
  const F lo = V::Add(V::Set1(1.666675248e-01f), V::Mul(V::Set1(7.495297650e-02f), z));
  const F mid = V::Add(V::Set1(4.547037521e-02f), V::Mul(V::Set1(2.417951811e-02f), z));
  const F hi = V::Mul(V::Set1(4.216630303e-02f), V::Mul(z2, z2));
  const F p = V::Add(V::Add(lo, V::Mul(z2, mid)), hi);
  const F as = V::Add(s, V::Mul(V::Mul(s, z), p));
  return V::Select(small, V::Sub(V::Set1(1.57079637f), as), V::Add(as, as));
}

// sin(r) for |r| <= pi/2: r + r^3 Q(r^2), Q a degree-3 near-minimax fit of
// relative error 6e-9, in Estrin form.
template <class V>
PELM_FAST_INLINE typename V::F SinPoly(typename V::F r) {
  using F = typename V::F;
  const F z = V::Mul(r, r);
  const F z2 = V::Mul(z, z);
  const F lo = V::Add(V::Set1(-1.666665955e-01f), V::Mul(V::Set1(8.333066246e-03f), z));
  const F hi = V::Add(V::Set1(-1.980960291e-04f), V::Mul(V::Set1(2.605780651e-06f), z));
  const F q = V::Add(lo, V::Mul(z2, hi));
  return V::Add(r, V::Mul(V::Mul(r, z), q));
}

// sin(x) for |x| up to about 100: x = k pi + r with k the nearest integer to
// x / pi and pi split in three parts (the first two products are exact for
// |k| < 2^13), then sin(x) = (-1)^k sin(r).
template <class V>
PELM_FAST_INLINE typename V::F SinReduced(typename V::F x) {
  using F = typename V::F;
  const typename V::I k = V::RoundToInt(V::Mul(x, V::Set1(0.318309873f)));
  const F kf = V::ToFloat(k);
  F r = V::Sub(x, V::Mul(kf, V::Set1(3.140625f)));
  r = V::Sub(r, V::Mul(kf, V::Set1(9.67502593994140625e-4f)));
  r = V::Sub(r, V::Mul(kf, V::Set1(1.509957990978376432e-7f)));
  return V::Xor(SinPoly<V>(r), V::OddSign(k));
}

// Normalised shortest-path slerp of V::kLanes rotation pairs at weight `t`
// of `b`; `u` is 1 - t as the scalar rule computes it. kReduce selects the
// range-reduced sine, needed when t lies outside [0, 1].
template <class V, bool kReduce>
PELM_FAST_INLINE Quat<V> SlerpNormalised(const Quat<V>& a, const Quat<V>& b, typename V::F t,
                                         typename V::F u) {
  using F = typename V::F;
  const F one = V::Set1(1.0f);
  const F zero = V::Zero();
  const F sign = V::Set1(-0.0f);
  const F d = V::Add(V::Add(V::Add(V::Mul(a.x, b.x), V::Mul(a.y, b.y)), V::Mul(a.z, b.z)),
                     V::Mul(a.w, b.w));
  const F m = V::AndNot(sign, d);
  // Lanes at |d| >= 0.9999 (or NaN) take the lerp weights; whatever the arc
  // weights come to there is discarded.
  const F arc = V::CmpLt(m, V::Set1(0.9999f));
  const F theta = AcosUnit<V>(V::Min(m, one));
  // sin(theta) = sqrt((1 - m)(1 + m)) for theta = acos(m): computed beside
  // the acos rather than after it. The weights only need to agree with the
  // scalar ones in scale for the tiny-result test below; normalisation
  // removes any common factor.
  const F invSin = V::Div(one, V::Sqrt(V::Mul(V::Sub(one, m), V::Add(one, m))));
  const F ut = V::Mul(u, theta);
  const F tt = V::Mul(t, theta);
  const F sinU = kReduce ? SinReduced<V>(ut) : SinPoly<V>(ut);
  const F sinT = kReduce ? SinReduced<V>(tt) : SinPoly<V>(tt);
  const F sa = V::Select(arc, V::Mul(sinU, invSin), u);
  F sb = V::Select(arc, V::Mul(sinT, invSin), t);
  sb = V::Xor(sb, V::And(V::CmpLt(d, zero), sign));

  Quat<V> q;
  q.x = V::Add(V::Mul(sa, a.x), V::Mul(sb, b.x));
  q.y = V::Add(V::Mul(sa, a.y), V::Mul(sb, b.y));
  q.z = V::Add(V::Mul(sa, a.z), V::Mul(sb, b.z));
  q.w = V::Add(V::Mul(sa, a.w), V::Mul(sb, b.w));
  const F len2 = V::Add(V::Add(V::Add(V::Mul(q.x, q.x), V::Mul(q.y, q.y)), V::Mul(q.z, q.z)),
                        V::Mul(q.w, q.w));
  // Results of length squared below 1e-8 (or NaN) become the identity.
  const F keep = V::CmpGe(len2, V::Set1(1e-8f));
  const F inv = V::Div(one, V::Sqrt(len2));
  q.x = V::Select(keep, V::Mul(q.x, inv), zero);
  q.y = V::Select(keep, V::Mul(q.y, inv), zero);
  q.z = V::Select(keep, V::Mul(q.z, inv), zero);
  q.w = V::Select(keep, V::Mul(q.w, inv), one);
  return q;
}

}  // namespace fastmath
}  // namespace pelm
