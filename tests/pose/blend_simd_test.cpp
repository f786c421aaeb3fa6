// The fast BlendPoses / BlendPosesMasked kernels (every instruction set the
// machine runs) against the scalar rule, over many random inputs chosen
// around the rule's edges: the 0.9999 lerp threshold, opposite rotations,
// unnormalised and tiny quaternions near the 1e-8 identity threshold, odd
// counts, aliasing, random validity and masks. Rotations must lie within
// 1e-6 of the scalar results component by component; validity, scale,
// positions (within 1e-6) and untouched reserved bytes as the scalar rule.
#include "pose/blend_simd.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "pose/blend.h"
#include "pose/fast_math.h"
#include "pose/simd_sse2.h"

namespace pelm {
namespace {

constexpr float kTolerance = 1e-6f;
constexpr int kCounts[] = {1, 3, 5, 17, 2, 8, 16, 33, 64, 100};

std::vector<simd::Isa> Isas() {
  std::vector<simd::Isa> isas = {simd::Isa::kSse2};
  if (simd::Avx2Supported()) isas.push_back(simd::Isa::kAvx2);
  return isas;
}

const char* IsaName(simd::Isa isa) { return isa == simd::Isa::kAvx2 ? "avx2" : "sse2"; }

void Poison(BoneData* p, size_t count) {
  std::memset(static_cast<void*>(p), 0xde, sizeof(BoneData) * count);
}

float Dot(const KQuaternion& a, const KQuaternion& b) {
  return a.x * b.x + a.y * b.y + a.z * b.z + a.w * b.w;
}

KQuaternion Scaled(const KQuaternion& q, float s) {
  return KQuaternion{q.x * s, q.y * s, q.z * s, q.w * s};
}

KQuaternion Normalised(const KQuaternion& q) {
  const float len = std::sqrt(Dot(q, q));
  return Scaled(q, 1.0f / len);
}

// Random input pairs of the kinds the rule treats differently.
class PairSource {
 public:
  explicit PairSource(uint32_t seed) : rng_(seed) {}

  float Uniform(float lo, float hi) { return std::uniform_real_distribution<float>(lo, hi)(rng_); }
  bool Chance(double p) { return std::bernoulli_distribution(p)(rng_); }

  KQuaternion Unit() {
    std::normal_distribution<float> n;
    KQuaternion q;
    do {
      q = KQuaternion{n(rng_), n(rng_), n(rng_), n(rng_)};
    } while (Dot(q, q) < 1e-4f);
    return Normalised(q);
  }

  // A unit quaternion orthogonal to unit `a`.
  KQuaternion Orthogonal(const KQuaternion& a) {
    KQuaternion r;
    do {
      r = Unit();
      const float d = Dot(r, a);
      r = KQuaternion{r.x - d * a.x, r.y - d * a.y, r.z - d * a.z, r.w - d * a.w};
    } while (Dot(r, r) < 1e-4f);
    return Normalised(r);
  }

  // Unit `b` with dot(a, b) close to `d`.
  KQuaternion AtDot(const KQuaternion& a, float d) {
    const KQuaternion p = Orthogonal(a);
    const float s = std::sqrt(std::max(0.0f, 1.0f - d * d));
    return KQuaternion{a.x * d + p.x * s, a.y * d + p.y * s, a.z * d + p.z * s, a.w * d + p.w * s};
  }

  void Pair(KQuaternion* a, KQuaternion* b) {
    *a = Unit();
    switch (std::uniform_int_distribution<int>(0, 7)(rng_)) {
      case 0:
      case 1:  // unrelated unit rotations
        *b = Unit();
        break;
      case 2: {  // |dot| within a few hundred ulp of the 0.9999 threshold
        const int steps = std::uniform_int_distribution<int>(-400, 400)(rng_);
        float d = 0.9999f;
        for (int i = 0; i < std::abs(steps); ++i) d = std::nextafter(d, steps < 0 ? 0.0f : 1.0f);
        *b = AtDot(*a, d);
        break;
      }
      case 3:  // |dot| spread over the arc region's upper end and beyond
        *b = AtDot(*a, Uniform(0.999f, 1.0f));
        break;
      case 4: {  // nearly opposite: dot close to -1
        const KQuaternion n = Scaled(*a, -1.0f);
        *b = Chance(0.2) ? n : AtDot(n, Uniform(0.9f, 1.0f));
        break;
      }
      case 5:  // unnormalised, either shorter or longer than 1
        *b = Scaled(Unit(), Uniform(0.05f, 3.0f));
        *a = Scaled(*a, Uniform(0.05f, 3.0f));
        break;
      case 6:  // tiny: blends land around the 1e-8 length-squared threshold
        *b = Scaled(Unit(), Uniform(4e-5f, 2.5e-4f));
        *a = Scaled(*a, Uniform(4e-5f, 2.5e-4f));
        if (Chance(0.05)) *a = KQuaternion{0.0f, 0.0f, 0.0f, 0.0f};
        break;
      default:  // the same rotation, or its negation, exactly
        *b = Chance(0.5) ? *a : Scaled(*a, -1.0f);
        break;
    }
    if (Chance(0.5)) std::swap(*a, *b);
  }

  BoneData Bone(const KQuaternion& q, bool valid) {
    BoneData bone;
    bone.position = KVec3{Uniform(-4.0f, 4.0f), Uniform(-4.0f, 4.0f), Uniform(-100.0f, 100.0f)};
    bone.rotation = q;
    bone.scale = Uniform(0.25f, 4.0f);
    bone.valid = valid;
    for (uint8_t& r : bone.reserved) r = static_cast<uint8_t>(rng_());
    return bone;
  }

  // Weights of b: mostly in [0, 1], with its ends exactly.
  float Weight() {
    const double p = std::uniform_real_distribution<double>(0.0, 1.0)(rng_);
    if (p < 0.1) return 0.0f;
    if (p < 0.2) return 1.0f;
    return Uniform(0.0f, 1.0f);
  }

 private:
  std::mt19937 rng_;
};

// The largest rotation error seen, for the report line of each test.
struct ErrorLog {
  double maxRotation = 0.0;
  double maxPosition = 0.0;
  long blended = 0;
  long identity = 0;   // blends the scalar rule turned into the identity
  long ambiguous = 0;  // of which within 1e-5 of the threshold
};

// Compares one output bone with the scalar rule's. `a` and `b` are the
// bone's inputs and `blended` tells whether the rule slerped them; a
// slerp whose unnormalised length squared lies within 1e-5 (relative) of
// the 1e-8 identity threshold may fall on either side of it, so there the
// other side's result is accepted too.
void ExpectBone(const BoneData& ref, const BoneData& got, const uint8_t* reservedBefore,
                const BoneData& a, const BoneData& b, float w, bool blended, float tolerance,
                ErrorLog* log) {
  ASSERT_EQ(ref.valid, got.valid);
  EXPECT_EQ(ref.scale, got.scale);
  EXPECT_EQ(0, std::memcmp(reservedBefore, got.reserved, sizeof(got.reserved)))
      << "reserved bytes written";
  const float pos[3][2] = {{ref.position.x, got.position.x},
                           {ref.position.y, got.position.y},
                           {ref.position.z, got.position.z}};
  for (const auto& p : pos) {
    EXPECT_NEAR(p[0], p[1], kTolerance);
    log->maxPosition = std::max(log->maxPosition, static_cast<double>(std::fabs(p[0] - p[1])));
  }
  auto error = [](const KQuaternion& e, const KQuaternion& g) {
    return std::max(std::max(std::fabs(e.x - g.x), std::fabs(e.y - g.y)),
                    std::max(std::fabs(e.z - g.z), std::fabs(e.w - g.w)));
  };
  float err = error(ref.rotation, got.rotation);
  if (blended) {
    ++log->blended;
    const KQuaternion q = QuatSlerp(a.rotation, b.rotation, w);
    const float len2 = Dot(q, q);
    if (!(len2 >= 1e-8f)) ++log->identity;
    if (std::fabs(len2 - 1e-8f) <= 1e-13f) {
      ++log->ambiguous;
      const KQuaternion other = len2 >= 1e-8f ? KQuaternion{0.0f, 0.0f, 0.0f, 1.0f} : Normalised(q);
      err = std::min(err, error(other, got.rotation));
    }
  }
  log->maxRotation = std::max(log->maxRotation, static_cast<double>(err));
  EXPECT_LE(err, tolerance) << "rotation ref (" << ref.rotation.x << ", " << ref.rotation.y << ", "
                            << ref.rotation.z << ", " << ref.rotation.w << ") got ("
                            << got.rotation.x << ", " << got.rotation.y << ", " << got.rotation.z
                            << ", " << got.rotation.w << ")";
}

enum class Where { kSeparate, kIntoA, kIntoB };

// Runs one call of the fast function (masked when `mask` is given) and of
// the scalar rule on the same inputs and compares every bone.
void CheckCall(simd::Isa isa, const std::vector<BoneData>& a, const std::vector<BoneData>& b,
               float w, const std::vector<bool>* mask, Where where, float tolerance,
               ErrorLog* log) {
  const int n = static_cast<int>(a.size());
  std::vector<BoneData> ref(a.size());
  Poison(ref.data(), ref.size());
  std::vector<BoneData> ca = a;
  std::vector<BoneData> cb = b;
  std::vector<BoneData> sep(a.size());
  Poison(sep.data(), sep.size());
  BoneData* out = where == Where::kIntoA   ? ca.data()
                  : where == Where::kIntoB ? cb.data()
                                           : sep.data();
  std::vector<BoneData> before(out, out + n);
  if (mask != nullptr) {
    BlendPosesMaskedReference(a.data(), b.data(), n, w, *mask, ref.data());
    simd::BlendPosesMasked(isa, ca.data(), cb.data(), n, w, *mask, out);
  } else {
    BlendPosesReference(a.data(), b.data(), n, w, ref.data());
    simd::BlendPoses(isa, ca.data(), cb.data(), n, w, out);
  }
  // The input the output did not overwrite is left alone.
  if (where != Where::kIntoA) {
    EXPECT_EQ(0, std::memcmp(ca.data(), a.data(), sizeof(BoneData) * a.size()));
  }
  if (where != Where::kIntoB) {
    EXPECT_EQ(0, std::memcmp(cb.data(), b.data(), sizeof(BoneData) * b.size()));
  }
  for (int i = 0; i < n; ++i) {
    const size_t k = static_cast<size_t>(i);
    const bool blended =
        mask != nullptr ? (k < mask->size() && (*mask)[k]) : (a[k].valid && b[k].valid);
    SCOPED_TRACE(testing::Message() << IsaName(isa) << " bone " << i << " of " << n << " w " << w
                                    << " dot " << Dot(a[k].rotation, b[k].rotation));
    ExpectBone(ref[k], out[k], before[k].reserved, a[k], b[k], w, blended, tolerance, log);
    if (testing::Test::HasFailure()) return;  // one report, not thousands
  }
}

// ---- Approximations --------------------------------------------------------

TEST(FastMath, AcosAndSinStayWithinAFewUlp) {
  using simd::Sse2;
  double worstAcos = 0.0;
  double worstSin = 0.0;
  double worstReduced = 0.0;
  // The error is weighed in ulp of the float result.
  auto ulps = [](float got, double want) {
    const float w = static_cast<float>(want);
    const float ulp =
        std::nextafter(std::fabs(w), std::numeric_limits<float>::infinity()) - std::fabs(w);
    return std::fabs(static_cast<double>(got) - want) / static_cast<double>(ulp);
  };
  alignas(16) float in[4];
  alignas(16) float res[4];
  for (int i = 0; i <= 400000; i += 4) {
    for (int k = 0; k < 4; ++k) in[k] = std::min(1.0f, static_cast<float>(i + k) / 400000.0f);
    _mm_store_ps(res, fastmath::AcosUnit<Sse2>(_mm_load_ps(in)));
    for (int k = 0; k < 4; ++k)
      worstAcos = std::max(worstAcos, ulps(res[k], std::acos(static_cast<double>(in[k]))));
    for (int k = 0; k < 4; ++k) in[k] = 1.5707964f * static_cast<float>(i + k) / 400000.0f;
    _mm_store_ps(res, fastmath::SinPoly<Sse2>(_mm_load_ps(in)));
    for (int k = 0; k < 4; ++k) {
      if (in[k] > 0.0f)
        worstSin = std::max(worstSin, ulps(res[k], std::sin(static_cast<double>(in[k]))));
    }
    // Far arguments of either sign, away from the zeros of sin (where an
    // ulp of the result is meaningless).
    for (int k = 0; k < 4; ++k)
      in[k] = (i & 4 ? -100.0f : 100.0f) * static_cast<float>(i + k) / 400000.0f;
    _mm_store_ps(res, fastmath::SinReduced<Sse2>(_mm_load_ps(in)));
    for (int k = 0; k < 4; ++k) {
      const double want = std::sin(static_cast<double>(in[k]));
      if (std::fabs(want) > 0.01) worstReduced = std::max(worstReduced, ulps(res[k], want));
    }
  }
  EXPECT_LE(worstAcos, 2.0);
  EXPECT_LE(worstSin, 2.5);
  EXPECT_LE(worstReduced, 4.0);
  std::printf("[ info     ] worst ulp: acos %.2f, sin %.2f, reduced sin %.2f\n", worstAcos,
              worstSin, worstReduced);
}

// ---- Random comparisons ----------------------------------------------------

// 200,000 pairs through BlendPoses with random validity, split over calls of
// varied counts; every instruction set, separate output and both aliasings.
TEST(FastBlend, BlendPosesMatchesTheScalarRule) {
  for (simd::Isa isa : Isas()) {
    PairSource src(20240611u);
    ErrorLog log;
    long pairs = 0;
    for (int call = 0; pairs < 200000; ++call) {
      const int n = kCounts[call % (sizeof(kCounts) / sizeof(kCounts[0]))];
      std::vector<BoneData> a;
      std::vector<BoneData> b;
      for (int i = 0; i < n; ++i) {
        KQuaternion qa;
        KQuaternion qb;
        src.Pair(&qa, &qb);
        a.push_back(src.Bone(qa, !src.Chance(0.15)));
        b.push_back(src.Bone(qb, !src.Chance(0.15)));
      }
      pairs += n;
      const Where where = static_cast<Where>(call % 3);
      CheckCall(isa, a, b, src.Weight(), nullptr, where, kTolerance, &log);
      if (HasFailure()) return;
    }
    std::printf(
        "[ info     ] %s BlendPoses: %ld slerps, %ld to the identity (%ld at the threshold), "
        "max error rotation %.3g position %.3g\n",
        IsaName(isa), log.blended, log.identity, log.ambiguous, log.maxRotation, log.maxPosition);
  }
}

// The same through BlendPosesMasked: random masks, some shorter than the
// pose, inputs' valid flags random (the mask alone decides).
TEST(FastBlend, BlendPosesMaskedMatchesTheScalarRule) {
  for (simd::Isa isa : Isas()) {
    PairSource src(977u);
    ErrorLog log;
    long pairs = 0;
    for (int call = 0; pairs < 200000; ++call) {
      const int n = kCounts[call % (sizeof(kCounts) / sizeof(kCounts[0]))];
      std::vector<BoneData> a;
      std::vector<BoneData> b;
      for (int i = 0; i < n; ++i) {
        KQuaternion qa;
        KQuaternion qb;
        src.Pair(&qa, &qb);
        a.push_back(src.Bone(qa, src.Chance(0.5)));
        b.push_back(src.Bone(qb, src.Chance(0.5)));
      }
      pairs += n;
      // Mostly full masks, as level-of-detail masks are; some sparse, some
      // ending early.
      const double density = call % 4 == 0 ? 0.5 : 0.97;
      size_t size = static_cast<size_t>(n);
      if (call % 5 == 0) size = static_cast<size_t>(src.Uniform(0.0f, static_cast<float>(n)));
      std::vector<bool> mask(size);
      for (size_t i = 0; i < size; ++i) mask[i] = src.Chance(density);
      const Where where = static_cast<Where>(call % 3);
      CheckCall(isa, a, b, src.Weight(), &mask, where, kTolerance, &log);
      if (HasFailure()) return;
    }
    std::printf(
        "[ info     ] %s BlendPosesMasked: %ld slerps, %ld to the identity (%ld at the threshold), "
        "max error rotation %.3g position %.3g\n",
        IsaName(isa), log.blended, log.identity, log.ambiguous, log.maxRotation, log.maxPosition);
  }
}

// Weights outside [0, 1] extrapolate: the range-reduced sine up to |w| 64,
// the scalar rule itself beyond (and for NaN). Extrapolated slerps subtract
// nearly equal terms, which magnifies rounding in the scalar rule and the
// fast one alike, so only unit inputs away from the lerp threshold are
// compared here, with a bound growing with |w|.
TEST(FastBlend, ExtrapolatingWeightsFollowTheScalarRule) {
  const float weights[] = {-0.5f,
                           1.5f,
                           2.0f,
                           -3.0f,
                           7.25f,
                           -20.0f,
                           64.0f,
                           65.0f,
                           -1e6f,
                           std::numeric_limits<float>::infinity(),
                           std::numeric_limits<float>::quiet_NaN()};
  for (simd::Isa isa : Isas()) {
    PairSource src(31337u);
    ErrorLog log;
    for (float w : weights) {
      for (int call = 0; call < 40; ++call) {
        const int n = kCounts[call % (sizeof(kCounts) / sizeof(kCounts[0]))];
        std::vector<BoneData> a;
        std::vector<BoneData> b;
        for (int i = 0; i < n; ++i) {
          const KQuaternion qa = src.Unit();
          const KQuaternion qb = src.AtDot(qa, src.Uniform(-0.999f, 0.999f));
          a.push_back(src.Bone(qa, true));
          b.push_back(src.Bone(qb, !src.Chance(0.1)));
        }
        if (std::isnan(w) || std::fabs(w) > fastmath::kMaxReducedWeight) {
          // The scalar rule runs: the very same bits, NaN positions included.
          std::vector<BoneData> ref(a.size());
          std::vector<BoneData> got(a.size());
          Poison(ref.data(), ref.size());
          Poison(got.data(), got.size());
          BlendPosesReference(a.data(), b.data(), n, w, ref.data());
          simd::BlendPoses(isa, a.data(), b.data(), n, w, got.data());
          EXPECT_EQ(0, std::memcmp(ref.data(), got.data(), sizeof(BoneData) * ref.size()))
              << IsaName(isa) << " w " << w;
          continue;
        }
        const float tolerance = kTolerance * (1.0f + std::fabs(w));
        CheckCall(isa, a, b, w, nullptr, static_cast<Where>(call % 3), tolerance, &log);
        if (HasFailure()) return;
      }
    }
    std::printf("[ info     ] %s extrapolation: max error rotation %.3g\n", IsaName(isa),
                log.maxRotation);
  }
}

// ---- Fixed cases -------------------------------------------------------------

// Missing poses, counts below one and a null output behave as the scalar
// rule does, through the public functions.
TEST(FastBlend, NullPosesAndEmptyCalls) {
  PairSource src(5u);
  std::vector<BoneData> a;
  for (int i = 0; i < 6; ++i) a.push_back(src.Bone(src.Unit(), i % 2 == 0));
  const std::vector<bool> mask(6, true);
  for (simd::Isa isa : Isas()) {
    SCOPED_TRACE(IsaName(isa));
    std::vector<BoneData> ref(6);
    std::vector<BoneData> got(6);
    const BoneData* inputs[][2] = {{a.data(), nullptr}, {nullptr, a.data()}, {nullptr, nullptr}};
    for (const auto& in : inputs) {
      Poison(ref.data(), 6);
      Poison(got.data(), 6);
      BlendPosesReference(in[0], in[1], 6, 0.3f, ref.data());
      simd::BlendPoses(isa, in[0], in[1], 6, 0.3f, got.data());
      EXPECT_EQ(0, std::memcmp(ref.data(), got.data(), sizeof(BoneData) * 6));
      Poison(ref.data(), 6);
      Poison(got.data(), 6);
      BlendPosesMaskedReference(in[0], in[1], 6, 0.3f, mask, ref.data());
      simd::BlendPosesMasked(isa, in[0], in[1], 6, 0.3f, mask, got.data());
      EXPECT_EQ(0, std::memcmp(ref.data(), got.data(), sizeof(BoneData) * 6));
    }
    Poison(got.data(), 6);
    const std::vector<BoneData> poisoned = got;
    simd::BlendPoses(isa, a.data(), a.data(), 0, 0.3f, got.data());
    simd::BlendPoses(isa, a.data(), a.data(), -4, 0.3f, got.data());
    simd::BlendPosesMasked(isa, a.data(), a.data(), 0, 0.3f, mask, got.data());
    EXPECT_EQ(0, std::memcmp(poisoned.data(), got.data(), sizeof(BoneData) * 6));
    simd::BlendPoses(isa, a.data(), a.data(), 6, 0.3f, nullptr);  // no crash
    simd::BlendPosesMasked(isa, a.data(), a.data(), 6, 0.3f, mask, nullptr);
  }
}

// The endpoints give the inputs' own rotations, normalised: at w = 0 the
// weights are exactly (1, 0), at w = 1 exactly (0, +-1).
TEST(FastBlend, EndpointsGiveTheInputs) {
  PairSource src(11u);
  for (simd::Isa isa : Isas()) {
    SCOPED_TRACE(IsaName(isa));
    std::vector<BoneData> a;
    std::vector<BoneData> b;
    for (int i = 0; i < 19; ++i) {
      a.push_back(src.Bone(Scaled(src.Unit(), src.Uniform(0.5f, 2.0f)), true));
      b.push_back(src.Bone(Scaled(src.Unit(), src.Uniform(0.5f, 2.0f)), true));
    }
    std::vector<BoneData> out(a.size());
    for (float w : {0.0f, 1.0f}) {
      simd::BlendPoses(isa, a.data(), b.data(), 19, w, out.data());
      for (size_t i = 0; i < a.size(); ++i) {
        KQuaternion e = Normalised(w == 0.0f ? a[i].rotation : b[i].rotation);
        if (w == 1.0f && Dot(a[i].rotation, b[i].rotation) < 0.0f) e = Scaled(e, -1.0f);
        EXPECT_NEAR(e.x, out[i].rotation.x, kTolerance) << i;
        EXPECT_NEAR(e.y, out[i].rotation.y, kTolerance) << i;
        EXPECT_NEAR(e.z, out[i].rotation.z, kTolerance) << i;
        EXPECT_NEAR(e.w, out[i].rotation.w, kTolerance) << i;
      }
    }
  }
}

// ---- The fused blend of two clip samples -------------------------------------

// Random masks as the level-of-detail masks are: mostly full, some sparse,
// some ending before the pose does.
std::vector<bool> RandomMask(PairSource* src, int call, int n) {
  const double density = call % 4 == 0 ? 0.5 : 0.97;
  size_t size = static_cast<size_t>(n);
  if (call % 5 == 0) size = static_cast<size_t>(src->Uniform(0.0f, static_cast<float>(n)));
  std::vector<bool> mask(size);
  for (size_t i = 0; i < size; ++i) mask[i] = src->Chance(density);
  return mask;
}

// BlendSampledPoses stands for three steps: each clip's key poses sampled
// under the mask (BlendPosesMasked), then the two samples blended
// (BlendPoses). Over 100,000 bones per instruction set, with key pairs of
// every kind the slerp treats differently and sample pairs that are equal
// or opposite as well, it must write what the three fast steps write, bit
// for bit (reserved bytes untouched), and stay within 3e-6 of the scalar
// rule's three steps: each step is within 1e-6 of its scalar rule, and a
// blend passes its inputs' deviations on weighted by w and 1 - w. Bones
// where the scalar steps sit on a branch edge (a sample's length squared at
// the 1e-8 identity threshold, or two samples so nearly orthogonal that the
// shortest-path sign may go either way) are left out of the bound; the
// bit-for-bit comparison covers them.
TEST(FastBlend, SampledBlendIsTheThreeStepsBitForBit) {
  constexpr float kComposed = 3e-6f;
  for (simd::Isa isa : Isas()) {
    PairSource src(4242u);
    long bones = 0;
    long edges = 0;
    double worst = 0.0;
    for (int call = 0; bones < 100000; ++call) {
      const int n = kCounts[call % (sizeof(kCounts) / sizeof(kCounts[0]))];
      std::vector<BoneData> a0;
      std::vector<BoneData> a1;
      std::vector<BoneData> b0;
      std::vector<BoneData> b1;
      for (int i = 0; i < n; ++i) {
        KQuaternion q0;
        KQuaternion q1;
        src.Pair(&q0, &q1);
        a0.push_back(src.Bone(q0, src.Chance(0.5)));
        a1.push_back(src.Bone(q1, src.Chance(0.5)));
        const int kind = static_cast<int>(src.Uniform(0.0f, 10.0f));
        if (kind == 0) {  // the same keys: equal samples
          b0.push_back(a0.back());
          b1.push_back(a1.back());
        } else if (kind == 1) {  // negated keys: opposite samples
          b0.push_back(src.Bone(Scaled(q0, -1.0f), true));
          b1.push_back(src.Bone(Scaled(q1, -1.0f), true));
        } else {
          src.Pair(&q0, &q1);
          b0.push_back(src.Bone(q0, src.Chance(0.5)));
          b1.push_back(src.Bone(q1, src.Chance(0.5)));
        }
      }
      bones += n;
      const std::vector<bool> mask = RandomMask(&src, call, n);
      const float fa = src.Weight();
      const float fb = src.Weight();
      const float w = src.Weight();
      const size_t un = static_cast<size_t>(n);
      std::vector<BoneData> sa(un);
      std::vector<BoneData> sb(un);
      std::vector<BoneData> want(un);
      std::vector<BoneData> got(un);
      Poison(sa.data(), un);
      Poison(sb.data(), un);
      Poison(want.data(), un);
      Poison(got.data(), un);
      simd::BlendPosesMasked(isa, a0.data(), a1.data(), n, fa, mask, sa.data());
      simd::BlendPosesMasked(isa, b0.data(), b1.data(), n, fb, mask, sb.data());
      simd::BlendPoses(isa, sa.data(), sb.data(), n, w, want.data());
      ASSERT_TRUE(simd::BlendSampledPoses(isa, a0.data(), a1.data(), fa, b0.data(), b1.data(), fb,
                                          n, w, mask, got.data()));
      for (size_t i = 0; i < un; ++i) {
        ASSERT_EQ(0, std::memcmp(&want[i], &got[i], sizeof(BoneData)))
            << IsaName(isa) << " bone " << i << " of " << n << " fa " << fa << " fb " << fb << " w "
            << w;
      }
      // The scalar rule's three steps.
      std::vector<BoneData> ra(un);
      std::vector<BoneData> rb(un);
      std::vector<BoneData> ref(un);
      BlendPosesMaskedReference(a0.data(), a1.data(), n, fa, mask, ra.data());
      BlendPosesMaskedReference(b0.data(), b1.data(), n, fb, mask, rb.data());
      BlendPosesReference(ra.data(), rb.data(), n, w, ref.data());
      for (size_t i = 0; i < un; ++i) {
        ASSERT_EQ(ref[i].valid, got[i].valid);
        EXPECT_EQ(ref[i].scale, got[i].scale);
        EXPECT_EQ(ref[i].position.x, got[i].position.x);
        EXPECT_EQ(ref[i].position.y, got[i].position.y);
        EXPECT_EQ(ref[i].position.z, got[i].position.z);
        if (!ref[i].valid) continue;
        const KQuaternion qa = QuatSlerp(a0[i].rotation, a1[i].rotation, fa);
        const KQuaternion qb = QuatSlerp(b0[i].rotation, b1[i].rotation, fb);
        if (std::fabs(Dot(qa, qa) - 1e-8f) <= 1e-13f || std::fabs(Dot(qb, qb) - 1e-8f) <= 1e-13f ||
            std::fabs(Dot(ra[i].rotation, rb[i].rotation)) < 1e-4f) {
          ++edges;
          continue;
        }
        const KQuaternion& e = ref[i].rotation;
        const KQuaternion& g = got[i].rotation;
        const double err = std::max(std::max(std::fabs(e.x - g.x), std::fabs(e.y - g.y)),
                                    std::max(std::fabs(e.z - g.z), std::fabs(e.w - g.w)));
        worst = std::max(worst, err);
        ASSERT_LE(err, kComposed) << IsaName(isa) << " bone " << i << " of " << n;
      }
    }
    std::printf("[ info     ] %s sampled blend: %ld bones, %ld on branch edges, max error %.3g\n",
                IsaName(isa), bones, edges, worst);
  }
}

// What the fused kernel declines (a weight outside [0, 1] or NaN, a missing
// key pose) it leaves unwritten and says so; nothing to write is done.
TEST(FastBlend, SampledBlendDeclinesWhatItCannotFuse) {
  PairSource src(5u);
  std::vector<BoneData> k(16);
  for (BoneData& b : k) b = src.Bone(src.Unit(), true);
  const std::vector<bool> mask(16, true);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    float fa, fb, w;
    bool missingKey;
  };
  const Case cases[] = {{-0.1f, 0.5f, 0.5f, false},    {0.5f, 1.5f, 0.5f, false},
                        {0.5f, 0.5f, -0.0001f, false}, {nan, 0.5f, 0.5f, false},
                        {0.5f, 0.5f, nan, false},      {0.5f, 0.5f, 0.5f, true}};
  for (simd::Isa isa : Isas()) {
    for (const Case& c : cases) {
      std::vector<BoneData> out(16);
      Poison(out.data(), out.size());
      const std::vector<BoneData> before = out;
      EXPECT_FALSE(simd::BlendSampledPoses(isa, k.data(), c.missingKey ? nullptr : k.data(), c.fa,
                                           k.data(), k.data(), c.fb, 16, c.w, mask, out.data()));
      EXPECT_EQ(0, std::memcmp(before.data(), out.data(), sizeof(BoneData) * out.size()));
    }
    EXPECT_TRUE(simd::BlendSampledPoses(isa, k.data(), k.data(), 0.5f, k.data(), k.data(), 0.5f, 0,
                                        0.5f, mask, nullptr));
  }
}

}  // namespace
}  // namespace pelm
