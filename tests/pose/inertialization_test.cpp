#include "pose/inertialization.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

namespace pelm {
namespace {

// ---- Test-side maths, in double precision, independent of the library -------

struct Q {
  double x, y, z, w;
};

Q FromK(const KQuaternion& q) { return Q{q.x, q.y, q.z, q.w}; }
KQuaternion ToK(const Q& q) { return KQuaternion{float(q.x), float(q.y), float(q.z), float(q.w)}; }

Q AxisAngle(double x, double y, double z, double angle) {
  const double len = std::sqrt(x * x + y * y + z * z);
  const double s = std::sin(angle / 2) / len;
  return Q{x * s, y * s, z * s, std::cos(angle / 2)};
}

Q Mul(const Q& a, const Q& b) {
  return Q{
      a.w * b.x + b.w * a.x + a.y * b.z - a.z * b.y, a.w * b.y + b.w * a.y + a.z * b.x - a.x * b.z,
      a.w * b.z + b.w * a.z + a.x * b.y - a.y * b.x, a.w * b.w - a.x * b.x - a.y * b.y - a.z * b.z};
}

Q Conj(const Q& q) { return Q{-q.x, -q.y, -q.z, q.w}; }

// Rotation vector of the short rotation from b to a (a ⊗ b⁻¹), radians.
void RotationBetween(const Q& a, const Q& b, double out[3]) {
  Q d = Mul(a, Conj(b));
  if (d.w < 0) d = Q{-d.x, -d.y, -d.z, -d.w};
  const double s = std::sqrt(d.x * d.x + d.y * d.y + d.z * d.z);
  const double k = s < 1e-12 ? 2.0 : 2.0 * std::atan2(s, d.w) / s;
  out[0] = d.x * k;
  out[1] = d.y * k;
  out[2] = d.z * k;
}

BoneData Bone(KVec3 p, Q q, float scale, bool valid = true) {
  BoneData b;
  b.position = p;
  b.rotation = ToK(q);
  b.scale = scale;
  b.valid = valid;
  return b;
}

void Poison(void* p, size_t bytes) { std::memset(p, 0xde, bytes); }

bool SameBytes(const BoneData& a, const BoneData& b) {
  return std::memcmp(&a, &b, sizeof(BoneData)) == 0;
}

// Derivatives of the decay curve by central differences.
double Rate(float x0, float v0, float t1, double t, double h = 1e-3) {
  return (double(InertialDecay(x0, v0, t1, float(t + h))) -
          InertialDecay(x0, v0, t1, float(t - h))) /
         (2 * h);
}

// ---- The decay curve ---------------------------------------------------------

TEST(InertialDecay, MatchesStartAndSettlesAtTheEnd) {
  struct Case {
    float x0, v0, t1;
  } cases[] = {{1.0f, 0.0f, 0.5f},
               {1.0f, 2.0f, 0.5f},
               {-0.3f, 1.5f, 0.2f},
               {0.0f, -4.0f, 1.0f},
               {2.0f, -3.0f, 0.3f}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "x0 " << c.x0 << " v0 " << c.v0 << " t1 " << c.t1);
    EXPECT_FLOAT_EQ(c.x0, InertialDecay(c.x0, c.v0, c.t1, 0.0f));
    // The one-sided rate at the start is v0 (the curve is also defined for
    // t < 0, so the central difference works there).
    EXPECT_NEAR(c.v0, Rate(c.x0, c.v0, c.t1, 0.0), 2e-2);
    EXPECT_EQ(0.0f, InertialDecay(c.x0, c.v0, c.t1, c.t1));
    EXPECT_EQ(0.0f, InertialDecay(c.x0, c.v0, c.t1, c.t1 * 3.0f));
    // Zero rate and acceleration at the end: just before it the curve is
    // flat to third order.
    const double e = c.t1 * 0.01;
    EXPECT_NEAR(0.0, InertialDecay(c.x0, c.v0, c.t1, float(c.t1 - e)), 1e-6);
    EXPECT_NEAR(0.0, Rate(c.x0, c.v0, c.t1, c.t1 - e, e / 4), 1e-3);
  }
  // No time, no offset.
  EXPECT_EQ(0.0f, InertialDecay(1.0f, 1.0f, 0.0f, 0.0f));
}

TEST(InertialDecay, ClampShortensOnlyApproachesThatWouldOvershoot) {
  struct Case {
    float x0, v0, blend, expected;
  } cases[] = {
      {1.0f, -1.0f, 1.0f, 1.0f},   // slow approach: -5 x0 / v0 = 5 > blend
      {1.0f, -10.0f, 1.0f, 0.5f},  // fast approach: shortened to 0.5
      {1.0f, 3.0f, 1.0f, 1.0f},    // moving away: never shortened
      {0.0f, -5.0f, 1.0f, 1.0f},   // no offset: the curve has one sign anyway
      {1.0f, -10.0f, 0.0f, 0.0f},  // no blend time
      {1.0f, -10.0f, -1.0f, 0.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "x0 " << c.x0 << " v0 " << c.v0 << " T " << c.blend);
    EXPECT_FLOAT_EQ(c.expected, InertialClampTime(c.x0, c.v0, c.blend));
  }
  // Unclamped, the fast approach passes through zero and comes back; clamped
  // it stays on its side and ends at zero.
  bool crossedUnclamped = false;
  const float t1 = InertialClampTime(1.0f, -10.0f, 1.0f);
  for (int i = 0; i <= 1000; ++i) {
    const float t = i / 1000.0f;
    if (InertialDecay(1.0f, -10.0f, 1.0f, t) < -1e-4f) crossedUnclamped = true;
    EXPECT_GE(InertialDecay(1.0f, -10.0f, t1, t), -1e-6f) << "t " << t;
  }
  EXPECT_TRUE(crossedUnclamped);
}

// ---- One rotating bone ------------------------------------------------------

// The source turns about `axis` at `omega` rad/s; the target holds a fixed
// rotation. Frames dt apart; the switch is at the source's last frame.
struct Spin {
  double axis[3];
  double omega;
  Q start;  // source rotation at t = 0
  Q target;
};

Q SourceAt(const Spin& s, double t) {
  return Mul(AxisAngle(s.axis[0], s.axis[1], s.axis[2], s.omega * t), s.start);
}

TEST(InertialRotation, SingleRotatingBoneIsContinuousAndEndsOnTheTarget) {
  const Spin spins[] = {
      // About Z, target about Z: the offset and its rate are along one axis.
      {{0, 0, 1}, 2.0, AxisAngle(0, 0, 1, 0.8), AxisAngle(0, 0, 1, -0.4)},
      // Moving away from the target.
      {{0, 0, 1}, 3.0, AxisAngle(0, 0, 1, 0.5), AxisAngle(0, 0, 1, 0.1)},
      // The rate across the offset must survive too.
      {{1, 0, 0}, 2.5, AxisAngle(0, 0, 1, 0.9), AxisAngle(0, 1, 0, -0.3)},
      {{1, 2, -1}, -4.0, AxisAngle(1, 1, 0, 2.0), AxisAngle(0, 1, 1, -1.0)},
  };
  const double dt = 1e-3;
  const float blend = 0.4f;
  for (const Spin& s : spins) {
    SCOPED_TRACE(testing::Message() << "axis " << s.axis[0] << "," << s.axis[1] << "," << s.axis[2]
                                    << " omega " << s.omega);
    const BoneData src = Bone({1, 2, 3}, SourceAt(s, 0), 1.0f);
    const BoneData prev = Bone({1, 2, 3}, SourceAt(s, -dt), 1.0f);
    const BoneData tgt = Bone({1, 2, 3}, s.target, 1.0f);
    InertialBone bone;
    InertialBegin(&src, &prev, float(dt), &tgt, 1, blend, &bone);
    ASSERT_TRUE(bone.active);

    auto out = [&](double t) {
      BoneData o;
      InertialApply(&bone, &tgt, 1, float(t), &o);
      return FromK(o.rotation);
    };
    // Pose: at the switch the output is the source.
    double r[3];
    RotationBetween(out(0), SourceAt(s, 0), r);
    EXPECT_NEAR(0.0, std::sqrt(r[0] * r[0] + r[1] * r[1] + r[2] * r[2]), 1e-5);
    // Angular velocity: the output keeps turning like the source (central
    // differences: the curve is defined before the switch as well).
    const double h = 1e-3;
    RotationBetween(out(h), out(-h), r);
    const double len =
        std::sqrt(s.axis[0] * s.axis[0] + s.axis[1] * s.axis[1] + s.axis[2] * s.axis[2]);
    for (int k = 0; k < 3; ++k) {
      EXPECT_NEAR(s.omega * s.axis[k] / len, r[k] / (2 * h), 0.02 * std::fabs(s.omega)) << k;
    }
    // At and after the blend time: exactly the target.
    for (double t : {double(blend), blend + 0.1, 10.0}) {
      BoneData o;
      InertialApply(&bone, &tgt, 1, float(t), &o);
      EXPECT_TRUE(SameBytes(tgt, o)) << "t " << t;
    }
    EXPECT_FALSE(InertialFinished(&bone, 1, blend * 0.5f));
    EXPECT_TRUE(InertialFinished(&bone, 1, blend));
  }
}

TEST(InertialRotation, AboutOneAxisFollowsTheAnalyticCurve) {
  // Source at 0.8 rad about Z turning at -2 rad/s, target at -0.4 rad: the
  // output angle is -0.4 + x(t) with x0 = 1.2 and v0 = -2.
  const double dt = 1.0 / 60;
  const Q target = AxisAngle(0, 0, 1, -0.4);
  const BoneData src = Bone({}, AxisAngle(0, 0, 1, 0.8), 1.0f);
  const BoneData prev = Bone({}, AxisAngle(0, 0, 1, 0.8 + 2 * dt), 1.0f);
  const BoneData tgt = Bone({}, target, 1.0f);
  InertialBone bone;
  InertialBegin(&src, &prev, float(dt), &tgt, 1, 0.5f, &bone);
  EXPECT_FLOAT_EQ(0.5f, bone.rotationTime);  // -5 · 1.2 / -2 = 3 > 0.5
  for (double t = 0; t < 0.5; t += 0.05) {
    BoneData o;
    InertialApply(&bone, &tgt, 1, float(t), &o);
    double r[3];
    RotationBetween(FromK(o.rotation), target, r);
    EXPECT_NEAR(InertialDecay(1.2f, -2.0f, 0.5f, float(t)), r[2], 1e-4) << "t " << t;
    EXPECT_NEAR(0.0, r[0], 1e-6);
    EXPECT_NEAR(0.0, r[1], 1e-6);
  }
}

TEST(InertialRotation, FastApproachIsClampedAndDoesNotOvershoot) {
  // 0.3 rad from the target, closing at 6 rad/s: the unclamped 1 s curve
  // would swing past the target; the clamped one ends at 0.25 s.
  const double dt = 1.0 / 60;
  const Q target = AxisAngle(0, 1, 0, 0.2);
  const BoneData src = Bone({}, AxisAngle(0, 1, 0, 0.5), 1.0f);
  const BoneData prev = Bone({}, AxisAngle(0, 1, 0, 0.5 + 6 * dt), 1.0f);
  const BoneData tgt = Bone({}, target, 1.0f);
  InertialBone bone;
  InertialBegin(&src, &prev, float(dt), &tgt, 1, 1.0f, &bone);
  EXPECT_NEAR(0.25, bone.rotationTime, 1e-4);
  for (int i = 0; i <= 200; ++i) {
    const float t = i * 0.005f;
    BoneData o;
    InertialApply(&bone, &tgt, 1, t, &o);
    double r[3];
    RotationBetween(FromK(o.rotation), target, r);
    EXPECT_GE(r[1], -1e-5) << "t " << t;
    if (t >= bone.rotationTime) {
      EXPECT_TRUE(SameBytes(tgt, o)) << "t " << t;
    }
  }
}

TEST(InertialRotation, TakesTheShortWayRound) {
  struct Case {
    Q source, target;
    double expectedZ;  // rotation offset about Z, radians
  } cases[] = {
      {AxisAngle(0, 0, 1, 350 * M_PI / 180), AxisAngle(0, 0, 1, 10 * M_PI / 180), -20 * M_PI / 180},
      // The same rotation with the opposite sign is no offset at all.
      {Q{0, 0, -0.6, -0.8}, Q{0, 0, 0.6, 0.8}, 0.0},
  };
  for (const Case& c : cases) {
    const BoneData src = Bone({}, c.source, 1.0f);
    const BoneData tgt = Bone({}, c.target, 1.0f);
    InertialBone bone;
    InertialBegin(&src, nullptr, 0.0f, &tgt, 1, 0.3f, &bone);
    EXPECT_NEAR(c.expectedZ, bone.rotation.z, 1e-5);
    EXPECT_NEAR(0.0, bone.rotation.x, 1e-6);
    EXPECT_NEAR(0.0, bone.rotation.y, 1e-6);
  }
}

// ---- Position and scale --------------------------------------------------------

TEST(InertialChannels, PositionAndScaleStartAtTheSourceWithItsRate) {
  const float dt = 0.02f;
  struct Case {
    KVec3 src, prev, tgt;
    float srcScale, prevScale, tgtScale;
  } cases[] = {
      {{1, 0, 0}, {0.98f, 0, 0}, {0, 0, 0}, 1.0f, 1.0f, 1.0f},     // moving away
      {{0, 1, 2}, {0.1f, 1.1f, 2}, {0, 0, 0}, 1.2f, 1.19f, 1.0f},  // approaching, slowly
      {{0, 0, 1}, {0.05f, 0, 1}, {0, 0, 0}, 0.9f, 0.9f, 1.1f},     // rate across the offset
      {{3, 3, 3}, {3, 3, 3}, {3, 3, 3}, 1.0f, 1.0f, 1.0f},         // no offset, no rate
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "src " << c.src.x << "," << c.src.y << "," << c.src.z);
    const BoneData src = Bone(c.src, Q{0, 0, 0, 1}, c.srcScale);
    const BoneData prev = Bone(c.prev, Q{0, 0, 0, 1}, c.prevScale);
    const BoneData tgt = Bone(c.tgt, Q{0, 0, 0, 1}, c.tgtScale);
    InertialBone bone;
    InertialBegin(&src, &prev, dt, &tgt, 1, 0.5f, &bone);
    BoneData at0, atH, atMinusH;
    const float h = 1e-3f;
    InertialApply(&bone, &tgt, 1, 0.0f, &at0);
    InertialApply(&bone, &tgt, 1, h, &atH);
    InertialApply(&bone, &tgt, 1, -h, &atMinusH);
    EXPECT_NEAR(c.src.x, at0.position.x, 1e-6);
    EXPECT_NEAR(c.src.y, at0.position.y, 1e-6);
    EXPECT_NEAR(c.src.z, at0.position.z, 1e-6);
    EXPECT_NEAR(c.srcScale, at0.scale, 1e-6);
    EXPECT_NEAR((c.src.x - c.prev.x) / dt, (atH.position.x - atMinusH.position.x) / (2 * h), 0.05);
    EXPECT_NEAR((c.src.y - c.prev.y) / dt, (atH.position.y - atMinusH.position.y) / (2 * h), 0.05);
    EXPECT_NEAR((c.src.z - c.prev.z) / dt, (atH.position.z - atMinusH.position.z) / (2 * h), 0.05);
    EXPECT_NEAR((c.srcScale - c.prevScale) / dt, (atH.scale - atMinusH.scale) / (2 * h), 0.05);
    BoneData end;
    InertialApply(&bone, &tgt, 1, 0.5f, &end);
    EXPECT_TRUE(SameBytes(tgt, end));
  }
}

// ---- Validity, masks, buffers ----------------------------------------------------

TEST(InertialPose, BonesWithoutDataInEitherPoseKeepTheTarget) {
  // Bone 0: valid everywhere. 1: invalid in the source. 2: invalid in the
  // target (outside its level-of-detail mask). 3: invalid in the previous
  // source pose only (offset without rate). 4: a source position of NaNs (a
  // degenerate rotation, NaNs included, counts as the identity instead).
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const Q r0 = AxisAngle(0, 0, 1, 0.5), r1 = AxisAngle(1, 0, 0, -0.5);
  std::vector<BoneData> src = {Bone({1, 0, 0}, r0, 1), Bone({1, 0, 0}, r0, 1, false),
                               Bone({1, 0, 0}, r0, 1), Bone({1, 0, 0}, r0, 1),
                               Bone({nan, nan, nan}, r0, 1)};
  std::vector<BoneData> prev = {Bone({0.9f, 0, 0}, r0, 1), Bone({0.9f, 0, 0}, r0, 1),
                                Bone({0.9f, 0, 0}, r0, 1), Bone({0.9f, 0, 0}, r0, 1, false),
                                Bone({0.9f, 0, 0}, r0, 1)};
  std::vector<BoneData> tgt = {Bone({0, 0, 0}, r1, 1), Bone({0, 0, 0}, r1, 1),
                               Bone({}, Q{0, 0, 0, 1}, 1, false), Bone({0, 0, 0}, r1, 1),
                               Bone({0, 0, 0}, r1, 1)};
  const int n = int(tgt.size());
  std::vector<InertialBone> bones(n);
  InertialBegin(src.data(), prev.data(), 0.1f, tgt.data(), n, 0.5f, bones.data());
  EXPECT_TRUE(bones[0].active);
  EXPECT_FALSE(bones[1].active);
  EXPECT_FALSE(bones[2].active);
  EXPECT_TRUE(bones[3].active);
  EXPECT_FALSE(bones[4].active);
  EXPECT_EQ(0.0f, bones[3].positionRate.x);
  EXPECT_NEAR(1.0f, bones[0].positionRate.x, 1e-5);

  std::vector<BoneData> out(n);
  Poison(out.data(), sizeof(BoneData) * n);
  InertialApply(bones.data(), tgt.data(), n, 0.1f, out.data());
  for (int i : {1, 2, 4}) EXPECT_TRUE(SameBytes(tgt[i], out[i])) << "bone " << i;
  for (int i : {0, 3}) {
    EXPECT_TRUE(out[i].valid);
    EXPECT_GT(out[i].position.x, 0.0f) << "bone " << i;
  }
  // A bone that loses its data in the target later on (a coarser level of
  // detail) keeps the target's record too.
  tgt[0].valid = false;
  InertialApply(bones.data(), tgt.data(), n, 0.1f, out.data());
  EXPECT_TRUE(SameBytes(tgt[0], out[0]));
}

TEST(InertialPose, AppliesInPlaceAndWithoutBlendTimeCopiesTheTarget) {
  const Q a = AxisAngle(0, 1, 0, 1.0), b = AxisAngle(0, 1, 0, -1.0);
  std::vector<BoneData> src = {Bone({1, 2, 3}, a, 1.5f), Bone({-1, 0, 0}, b, 1.0f)};
  std::vector<BoneData> tgt = {Bone({0, 0, 0}, b, 1.0f), Bone({0, 1, 0}, a, 2.0f)};
  std::vector<InertialBone> bones(2);
  InertialBegin(src.data(), nullptr, 0.0f, tgt.data(), 2, 0.3f, bones.data());
  std::vector<BoneData> separate(2), inPlace = tgt;
  InertialApply(bones.data(), tgt.data(), 2, 0.1f, separate.data());
  InertialApply(bones.data(), inPlace.data(), 2, 0.1f, inPlace.data());
  for (int i = 0; i < 2; ++i) EXPECT_TRUE(SameBytes(separate[i], inPlace[i])) << i;

  for (float blend : {0.0f, -1.0f}) {
    InertialBegin(src.data(), nullptr, 0.0f, tgt.data(), 2, blend, bones.data());
    std::vector<BoneData> out(2);
    InertialApply(bones.data(), tgt.data(), 2, 0.0f, out.data());
    for (int i = 0; i < 2; ++i) EXPECT_TRUE(SameBytes(tgt[i], out[i])) << i;
    EXPECT_TRUE(InertialFinished(bones.data(), 2, 0.0f));
  }
}

}  // namespace
}  // namespace pelm
