/*
 * Checks the pose blending functions against hand-worked poses, from quaternion interpolation up
 * to masked blends of whole bone arrays. Output buffers are mostly filled with a junk byte first,
 * so a field left unwritten shows up and memory that must stay untouched can be compared byte by
 * byte. Cases that need the same two bones share a fixture whose midpoint has round numbers.
 * Blended values are compared within a tolerance, while copied bones and fixed rest values must
 * match exactly. Null arguments, counts below one and output that overlaps an input are covered
 * next to the normal cases.
 */
#include "pose/blend.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

namespace pelm {
namespace {

// Absorbs float rounding from sin, cos and square roots. Checks of copied or constant values pass
// 0.0f instead.
constexpr float kEps = 1e-5f;

// Every field read as a float from this pattern is about -8e18, so an unwritten field cannot pass
// for a zero, a one or a plausible blend result.
template <class T>
void Poison(T* p, size_t count) {
  // The cast to void* tells the compiler that overwriting an object with default member values is
  // intended.
  std::memset(static_cast<void*>(p), 0xde, sizeof(T) * count);
}

// Has no guard for zero length: a zero quaternion would divide by zero and give NaNs, so callers
// pass non-zero input.
KQuaternion Normalised(KQuaternion q) {
  const float len = std::sqrt(q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w);
  return KQuaternion{q.x / len, q.y / len, q.z / len, q.w / len};
}

// The axis must already have unit length, or the result is not a unit quaternion. A quarter turn
// about Z gives (0, 0, 0.7071, 0.7071).
KQuaternion AxisAngle(float x, float y, float z, float angle) {
  const float s = std::sin(angle / 2.0f);
  return KQuaternion{x * s, y * s, z * s, std::cos(angle / 2.0f)};
}

BoneData Bone(KVec3 p, KQuaternion q, float scale, bool valid) {
  BoneData b;
  b.position = p;
  b.rotation = q;
  b.scale = scale;
  b.valid = valid;
  return b;
}

// Compares component by component, so q and -q count as different although they are the same
// rotation. The local copies evaluate each argument once. A braced literal needs its own
// parentheses at the call, because the preprocessor would split it at the commas. With eps 0 the
// values must be equal, though 0 and -0 still match.
#define EXPECT_QUAT_NEAR(expected, actual, eps) \
  do {                                          \
    const KQuaternion e_ = (expected);          \
    const KQuaternion a_ = (actual);            \
    EXPECT_NEAR(e_.x, a_.x, eps);               \
    EXPECT_NEAR(e_.y, a_.y, eps);               \
    EXPECT_NEAR(e_.z, a_.z, eps);               \
    EXPECT_NEAR(e_.w, a_.w, eps);               \
  } while (0)

#define EXPECT_VEC_NEAR(expected, actual, eps) \
  do {                                         \
    const KVec3 e_ = (expected);               \
    const KVec3 a_ = (actual);                 \
    EXPECT_NEAR(e_.x, a_.x, eps);              \
    EXPECT_NEAR(e_.y, a_.y, eps);              \
    EXPECT_NEAR(e_.z, a_.z, eps);              \
  } while (0)

// Exact comparison, because these are constants that are written, not computed. Failures are
// reported at these lines, so callers in loops add a SCOPED_TRACE to tell which case failed.
void ExpectInvalidRest(const BoneData& b) {
  EXPECT_EQ(b.position.x, 0.0f);
  EXPECT_EQ(b.position.y, 0.0f);
  EXPECT_EQ(b.position.z, 0.0f);
  EXPECT_EQ(b.rotation.x, 0.0f);
  EXPECT_EQ(b.rotation.y, 0.0f);
  EXPECT_EQ(b.rotation.z, 0.0f);
  EXPECT_EQ(b.rotation.w, 1.0f);
  EXPECT_EQ(b.scale, 1.0f);
  EXPECT_FALSE(b.valid);
}

// Leaves the valid flag out; callers check it separately.
void ExpectSameBone(const BoneData& expected, const BoneData& actual) {
  EXPECT_QUAT_NEAR(expected.rotation, actual.rotation, 0.0f);
  EXPECT_VEC_NEAR(expected.position, actual.position, 0.0f);
  EXPECT_EQ(expected.scale, actual.scale);
}

// ---- QuatSlerp and normalisation ------------------------------------------

TEST(BlendSlerp, EndpointsAndMidpointOfAQuarterTurn) {
  const KQuaternion a{0, 0, 0, 1};
  // The dot product with the identity is cos(0.785) = 0.7071, well below the limit for the lerp
  // shortcut, so the sine weights are what is tested here.
  const KQuaternion b = AxisAngle(0, 0, 1, 1.5707964f);
  EXPECT_QUAT_NEAR(a, QuatSlerp(a, b, 0.0f), kEps);
  EXPECT_QUAT_NEAR(b, QuatSlerp(a, b, 1.0f), kEps);
  // Slerp keeps unit length without normalisation: an eighth turn at t = 0.5.
  EXPECT_QUAT_NEAR(AxisAngle(0, 0, 1, 0.7853982f), QuatSlerp(a, b, 0.5f), kEps);
}

// q and -q are the same rotation with a dot product of -1. Without the sign flip, the weights at
// 0.5 would cancel to a zero quaternion, which normalising turns into the identity instead of q.
TEST(BlendSlerp, NegatedQuaternionTakesTheShortWay) {
  const KQuaternion q = Normalised(KQuaternion{0.3f, -0.2f, 0.5f, 0.7f});
  const KQuaternion neg{-q.x, -q.y, -q.z, -q.w};
  for (float w : {0.0f, 0.25f, 0.5f, 0.75f, 1.0f}) {
    KQuaternion r = QuatSlerp(q, neg, w);
    // With |dot| near 1 the interpolation is a plain lerp, which does not restore unit length by
    // itself.
    NormaliseGuarded(&r);
    SCOPED_TRACE(w);
    EXPECT_QUAT_NEAR(q, r, kEps);
  }
  // Also for rotations that are merely far apart in sign: the path through
  // -b is used, so the midpoint sits between a and -b.
  const KQuaternion a{0, 0, 0, 1};
  const KQuaternion b = AxisAngle(0, 0, 1, 1.5707964f);
  // The dot product with a is now -0.7071, so the flip is also needed on the true slerp path, not
  // just in the lerp region.
  const KQuaternion negB{-b.x, -b.y, -b.z, -b.w};
  EXPECT_QUAT_NEAR(AxisAngle(0, 0, 1, 0.7853982f), QuatSlerp(a, negB, 0.5f), kEps);
}

TEST(BlendSlerp, NearlyEqualRotationsAreLerpedThenNormalised) {
  // |dot| just above 0.9999: the weights are exactly (1 - t) and t.
  const KQuaternion a{0, 0, 0, 1};
  const KQuaternion b = AxisAngle(1, 0, 0, 0.02f);  // dot = cos(0.01) ~ 0.99995
  const KQuaternion r = QuatSlerp(a, b, 0.25f);
  // Needs the tight comparison: a lerp gives 0.25 * sin(0.01) = 0.0024999583, a true slerp
  // sin(0.0025) = 0.0024999974. The gap of 4e-8 would vanish within kEps.
  EXPECT_FLOAT_EQ(r.x, 0.25f * b.x);
  EXPECT_FLOAT_EQ(r.w, 0.75f * a.w + 0.25f * b.w);

  // The lerp is not unit length for unnormalised input; the blend normalises.
  const KQuaternion big{0, 0, 0, 2};
  const KQuaternion bigB{0.0001f, 0, 0, 2};
  const KQuaternion lerped = QuatSlerp(big, bigB, 0.5f);  // dot = 4
  EXPECT_FLOAT_EQ(lerped.w, 2.0f);
  BoneData ba = Bone({}, big, 1.0f, true);
  BoneData bb = Bone({}, bigB, 1.0f, true);
  BoneData out;
  // Same inputs as the direct call above, so the only difference allowed in the rotation is the
  // division by its length of about 2.
  BlendPoses(&ba, &bb, 1, 0.5f, &out);
  EXPECT_QUAT_NEAR(Normalised(lerped), out.rotation, kEps);

  // Opposite signs in the lerp region flip b as well.
  const KQuaternion negB{-b.x, -b.y, -b.z, -b.w};
  const KQuaternion flipped = QuatSlerp(a, negB, 0.25f);
  EXPECT_FLOAT_EQ(flipped.x, r.x);
  EXPECT_FLOAT_EQ(flipped.w, r.w);
}

TEST(BlendNormalise, TinyResultsBecomeIdentity) {
  // The limit applies to the squared length, so 1e-8 means a length of 1e-4. Above it the input is
  // only divided by its length: the sign survives, as (0, 0, 0, -3) giving w = -1 shows.
  const struct {
    KQuaternion in;
    KQuaternion expected;
  } cases[] = {
      {{0, 0, 0, 0}, {0, 0, 0, 1}},     {{5e-5f, 0, 0, 5e-5f}, {0, 0, 0, 1}},  // len2 5e-9 < 1e-8
      {{0, 2e-4f, 0, 0}, {0, 1, 0, 0}},                                        // len2 4e-8 >= 1e-8
      {{0, 0, 0, -3}, {0, 0, 0, -1}},   {{1, 1, 1, 1}, {0.5f, 0.5f, 0.5f, 0.5f}},
  };
  for (const auto& c : cases) {
    KQuaternion q = c.in;
    NormaliseGuarded(&q);
    SCOPED_TRACE(testing::Message() << c.in.x << " " << c.in.y << " " << c.in.w);
    EXPECT_QUAT_NEAR(c.expected, q, kEps);
  }
  NormaliseGuarded(nullptr);  // no crash
}

TEST(BlendNormalise, BlendOfZeroRotationsGivesIdentity) {
  // Zero-filled buffers have all-zero rotations; a blend of two must not
  // produce NaNs.
  BoneData a = Bone({1, 0, 0}, {0, 0, 0, 0}, 1.0f, true);
  BoneData b = Bone({3, 0, 0}, {0, 0, 0, 0}, 1.0f, true);
  BoneData out;
  Poison(&out, 1);
  BlendPoses(&a, &b, 1, 0.5f, &out);
  // Exact, because the identity is written as a constant here. The position is still blended, (1 +
  // 3) / 2 = 2, so a degenerate rotation does not discard the rest of the bone.
  EXPECT_QUAT_NEAR((KQuaternion{0, 0, 0, 1}), out.rotation, 0.0f);
  EXPECT_FLOAT_EQ(out.position.x, 2.0f);
}

// ---- BlendPoses / BlendBone --------------------------------------------------

class BlendPosesTest : public ::testing::Test {
 protected:
  // Both rotations turn about Y, so their midpoint is simply (0.6 + 1.4) / 2 = 1.0 rad, and the
  // positions below meet at (3, 0, 5). The members are const; tests that change a bone work on
  // copies.
  const KQuaternion qa = AxisAngle(0, 1, 0, 0.6f);
  const KQuaternion qb = AxisAngle(0, 1, 0, 1.4f);
  const BoneData boneA = Bone({1, 2, 3}, qa, 2.0f, true);
  const BoneData boneB = Bone({5, -2, 7}, qb, 0.5f, true);
};

TEST_F(BlendPosesTest, ValidityCases) {
  struct Case {
    bool aValid, bValid;
    float w;
  };
  // The one-sided cases include the weights that favour the missing side, such as a alone at 1 and
  // b alone at 0. An implementation that still applied the weight would fail there.
  const Case cases[] = {
      {true, true, 0.5f},  {true, false, 0.0f}, {true, false, 1.0f},
      {false, true, 0.0f}, {false, true, 0.7f}, {false, false, 0.5f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "a " << c.aValid << " b " << c.bValid << " w " << c.w);
    BoneData a = boneA;
    BoneData b = boneB;
    a.valid = c.aValid;
    b.valid = c.bValid;
    BoneData out;
    Poison(&out, 1);
    BlendPoses(&a, &b, 1, c.w, &out);
    if (c.aValid && c.bValid) {
      EXPECT_TRUE(out.valid);
      EXPECT_QUAT_NEAR(AxisAngle(0, 1, 0, 1.0f), out.rotation, kEps);
      EXPECT_VEC_NEAR((KVec3{3, 0, 5}), out.position, kEps);
      EXPECT_EQ(out.scale, 2.0f);
    } else if (c.aValid) {
      EXPECT_TRUE(out.valid);
      // The comparison includes scale. When b alone is valid its own 0.5 must come through, unlike
      // the blend of two valid bones, which takes the scale from a.
      ExpectSameBone(boneA, out);
    } else if (c.bValid) {
      EXPECT_TRUE(out.valid);
      ExpectSameBone(boneB, out);  // b's bone unchanged, whatever w is
    } else {
      ExpectInvalidRest(out);
    }
  }
}

// At weight 1 rotation and position are entirely b's, yet the scale stays 2.0 and does not become
// b's 0.5, so a full-weight blend is not a copy of b.
TEST_F(BlendPosesTest, ScaleComesFromAEvenAtFullWeight) {
  for (float w : {0.0f, 1.0f, 2.0f}) {
    BoneData out;
    Poison(&out, 1);
    BlendPoses(&boneA, &boneB, 1, w, &out);
    EXPECT_EQ(out.scale, 2.0f) << "w " << w;
  }
  BoneData out;
  BlendPoses(&boneA, &boneB, 1, 1.0f, &out);
  EXPECT_QUAT_NEAR(qb, out.rotation, kEps);
  EXPECT_VEC_NEAR(boneB.position, out.position, kEps);
}

TEST_F(BlendPosesTest, WeightIsNotClamped) {
  BoneData out;
  BlendPoses(&boneA, &boneB, 1, 2.0f, &out);
  // Extrapolates along a + w * (b - a): x is 1 + 2 * 4 = 9, y is 2 + 2 * -4 = -6, z is 3 + 2 * 4 =
  // 11. A caller that wants the range 0 to 1 must clamp the weight itself.
  EXPECT_VEC_NEAR((KVec3{9, -6, 11}), out.position, kEps);
}

TEST_F(BlendPosesTest, OutMayAliasEitherInput) {
  // The three bones cover both sides valid, only b valid and only a valid, so the copying paths
  // are tested for overlap as well as the blending one.
  const BoneData a0[3] = {boneA, Bone({}, qa, 1.0f, false), boneA};
  const BoneData b0[3] = {boneB, boneB, Bone({}, qb, 1.0f, false)};
  BoneData expected[3];
  BlendPoses(a0, b0, 3, 0.25f, expected);

  BoneData a[3], b[3];
  std::memcpy(static_cast<void*>(a), a0, sizeof(a));
  std::memcpy(static_cast<void*>(b), b0, sizeof(b));
  BlendPoses(a, b, 3, 0.25f, a);  // out == a
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    ExpectSameBone(expected[i], a[i]);
    EXPECT_EQ(expected[i].valid, a[i].valid);
  }

  // Only a needs restoring: the call above wrote its result there, while b was merely read and
  // still equals b0.
  std::memcpy(static_cast<void*>(a), a0, sizeof(a));
  BlendPoses(a, b, 3, 0.25f, b);  // out == b
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    ExpectSameBone(expected[i], b[i]);
    EXPECT_EQ(expected[i].valid, b[i].valid);
  }
}

TEST_F(BlendPosesTest, NullInputsCountAsPosesWithoutValidBones) {
  const BoneData a[2] = {boneA, Bone({}, qa, 1.0f, false)};
  BoneData out[2];

  Poison(out, 2);
  BlendPoses(a, nullptr, 2, 0.5f, out);
  ExpectSameBone(boneA, out[0]);
  EXPECT_TRUE(out[0].valid);
  ExpectInvalidRest(out[1]);

  Poison(out, 2);
  // The pose now stands on the b side. Its valid bone must come through whole despite the weight
  // of 0.5, and its invalid one becomes a rest bone.
  BlendPoses(nullptr, a, 2, 0.5f, out);
  ExpectSameBone(boneA, out[0]);
  ExpectInvalidRest(out[1]);

  Poison(out, 2);
  BlendPoses(nullptr, nullptr, 2, 0.5f, out);
  ExpectInvalidRest(out[0]);
  ExpectInvalidRest(out[1]);

  BlendPoses(a, a, 2, 0.5f, nullptr);  // no crash
}

TEST_F(BlendPosesTest, NothingIsWrittenForCountBelowOne) {
  for (int count : {0, -1, -1000}) {
    BoneData out;
    Poison(&out, 1);
    BlendPoses(&boneA, &boneB, count, 0.5f, &out);
    // Reading through unsigned char is allowed for any object type, so the raw junk bytes can be
    // checked without interpreting the fields.
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(&out);
    for (size_t i = 0; i < sizeof(out); ++i) ASSERT_EQ(bytes[i], 0xde) << "count " << count;
  }
}

TEST_F(BlendPosesTest, BlendBoneTouchesOnlyItsBone) {
  BoneData a[3] = {boneA, boneA, boneA};
  BoneData b[3] = {boneB, boneB, Bone({}, qb, 1.0f, false)};
  BoneData expected;
  // Builds the reference by shifting both pointers to bone 1 and blending a single bone, which
  // ties the one-bone function to the array one.
  BlendPoses(&a[1], &b[1], 1, 0.4f, &expected);

  BoneData out[3];
  Poison(out, 3);
  BlendBone(a, b, 1, 0.4f, out);
  ExpectSameBone(expected, out[1]);
  EXPECT_TRUE(out[1].valid);
  const unsigned char* bytes = reinterpret_cast<const unsigned char*>(out);
  // Bones 0 and 2 must still hold the junk byte in full; a loop over the whole array or an index
  // off by one would disturb them.
  for (size_t i = 0; i < sizeof(BoneData); ++i) EXPECT_EQ(bytes[i], 0xde);
  for (size_t i = 2 * sizeof(BoneData); i < 3 * sizeof(BoneData); ++i) EXPECT_EQ(bytes[i], 0xde);

  // b[2] is invalid, so a[2] is kept while being both source and destination.
  BlendBone(a, b, 2, 0.4f, a);  // only a valid, in place
  ExpectSameBone(boneA, a[2]);
  BlendBone(nullptr, nullptr, 0, 0.4f, out);
  ExpectInvalidRest(out[0]);
  BlendBone(a, b, -1, 0.4f, out);  // ignored
}

// ---- BlendPosesMasked ----------------------------------------------------------

TEST_F(BlendPosesTest, MaskedBlendFollowsTheMaskNotTheValidFlags) {
  // Key poses straight from sampling may carry valid = false; the mask decides.
  BoneData a[4] = {boneA, Bone(boneA.position, qa, 2.0f, false), boneA, boneA};
  BoneData b[4] = {boneB, boneB, Bone(boneB.position, qb, 0.5f, false), boneB};
  // Set bits cover both valid, only b valid and only a valid; all three must blend to the same
  // midpoint. BlendPoses would have copied one side for the middle two.
  const std::vector<bool> mask = {true, true, true, false};
  BoneData out[4];
  Poison(out, 4);
  BlendPosesMasked(a, b, 4, 0.5f, mask, out);
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(out[i].valid);
    EXPECT_QUAT_NEAR(AxisAngle(0, 1, 0, 1.0f), out[i].rotation, kEps);
    EXPECT_VEC_NEAR((KVec3{3, 0, 5}), out[i].position, kEps);
    EXPECT_EQ(out[i].scale, 2.0f);
  }
  ExpectInvalidRest(out[3]);  // clear bit: invalid even though both inputs are valid
}

TEST_F(BlendPosesTest, MaskedBlendTreatsBonesPastAShortMaskAsOutside) {
  const BoneData a[4] = {boneA, boneA, boneA, boneA};
  const BoneData b[4] = {boneB, boneB, boneB, boneB};
  // The pose has four bones throughout while the mask size goes from 0 to 6. A missing bit counts
  // as clear, so {true} leaves only bone 0 valid, and an empty mask yields no valid bone at all.
  const struct {
    std::vector<bool> mask;
    bool expectedValid[4];
  } cases[] = {
      {{}, {false, false, false, false}},
      {{true}, {true, false, false, false}},
      {{true, false, true}, {true, false, true, false}},
      {{true, true, true, true, true, true}, {true, true, true, true}},  // longer: extra ignored
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "mask size " << c.mask.size());
    BoneData out[4];
    Poison(out, 4);
    BlendPosesMasked(a, b, 4, 0.5f, c.mask, out);
    for (int i = 0; i < 4; ++i) {
      if (c.expectedValid[i]) {
        EXPECT_TRUE(out[i].valid) << i;
        EXPECT_VEC_NEAR((KVec3{3, 0, 5}), out[i].position, kEps);
      } else {
        ExpectInvalidRest(out[i]);
      }
    }
  }
}

// Differs from BlendPoses, where one null side yields the other side's bones. Here a single
// missing pose makes the bones invalid even though their mask bits are set.
TEST_F(BlendPosesTest, MaskedBlendWithAMissingKeyPoseGivesInvalidRestBones) {
  const BoneData a[2] = {boneA, boneA};
  const std::vector<bool> mask = {true, true};
  BoneData out[2];
  const struct {
    const BoneData* a;
    const BoneData* b;
  } cases[] = {{a, nullptr}, {nullptr, a}, {nullptr, nullptr}};
  for (const auto& c : cases) {
    Poison(out, 2);
    BlendPosesMasked(c.a, c.b, 2, 0.5f, mask, out);
    ExpectInvalidRest(out[0]);
    ExpectInvalidRest(out[1]);
  }
  BlendPosesMasked(a, a, 2, 0.5f, mask, nullptr);  // no crash
}

TEST_F(BlendPosesTest, MaskedBlendInPlace) {
  BoneData a[2] = {boneA, boneA};
  const BoneData b[2] = {boneB, boneB};
  // Weight 1 makes a[0] take b's rotation and position but keep its own scale. The clear bit
  // overwrites a[1] with a rest bone, so an in-place call loses whatever was there.
  BlendPosesMasked(a, b, 2, 1.0f, {true, false}, a);
  EXPECT_QUAT_NEAR(qb, a[0].rotation, kEps);
  EXPECT_VEC_NEAR(boneB.position, a[0].position, kEps);
  EXPECT_EQ(a[0].scale, 2.0f);
  ExpectInvalidRest(a[1]);
}

// ---- BlendTransforms, ConvertPose, SetRestPose -------------------------------------

TEST(BlendTransforms, BlendsRotationAndPositionInPlace) {
  // Not const, because it later serves as the output too. The midpoint is 0.8 rad about Z with
  // position (2, 0, 0).
  TrajectoryDelta a{AxisAngle(0, 0, 1, 0.4f), {0, 0, 2}};
  const TrajectoryDelta b{AxisAngle(0, 0, 1, 1.2f), {4, 0, -2}};
  TrajectoryDelta out;
  Poison(&out, 1);
  BlendTransforms(a, b, 0.5f, &out);
  EXPECT_QUAT_NEAR(AxisAngle(0, 0, 1, 0.8f), out.rotation, kEps);
  EXPECT_VEC_NEAR((KVec3{2, 0, 0}), out.position, kEps);

  BlendTransforms(a, b, 0.5f, &a);  // out == a
  // Compared exactly with the separate-output result: overlap must not change even the rounding.
  EXPECT_QUAT_NEAR(out.rotation, a.rotation, 0.0f);
  EXPECT_VEC_NEAR(out.position, a.position, 0.0f);

  const TrajectoryDelta zero{{0, 0, 0, 0}, {}};
  BlendTransforms(zero, zero, 0.5f, &out);
  EXPECT_QUAT_NEAR((KQuaternion{0, 0, 0, 1}), out.rotation, 0.0f);
  BlendTransforms(a, b, 0.5f, nullptr);  // no crash
}

TEST(BlendTransforms, IdentityBlendMatchesTheGeneralBlendBitForBit) {
  // Weights a blend clamps to, beyond it, tiny ones, and NaN: every bit of
  // the result (signed zeros included) must be the general blend's.
  std::vector<float> weights = {0.0f,       1.0f,   0.5f,  0.35f, -0.0f, 1e-30f,
                                0.9999999f, -0.25f, 1.75f, -3.0f, 64.0f, std::nanf("")};
  // A fixed seed makes each run test the same weights, so a failure can be repeated. The unsigned
  // arithmetic wraps modulo 2^32, which is well defined.
  uint32_t state = 12345u;
  for (int i = 0; i < 2000; ++i) {
    state = state * 1664525u + 1013904223u;
    // The shift leaves 24 bits, which a float holds exactly. Dividing by 2^24 gives [0, 1), and
    // the scaling maps that to [-1.5, 2.5), so weights on both sides of the usual range occur.
    weights.push_back(static_cast<float>(state >> 8) / 16777216.0f * 4.0f - 1.5f);
  }
  const TrajectoryDelta identity;
  for (float w : weights) {
    TrajectoryDelta expected;
    TrajectoryDelta fast;
    // Both results start from the same byte pattern, so bytes that neither call writes cannot
    // cause a mismatch.
    Poison(&expected, 1);
    Poison(&fast, 1);
    BlendTransforms(identity, identity, w, &expected);
    BlendIdentityTransforms(w, &fast);
    // Compares bytes because float equality would treat 0 and -0 as the same and would reject two
    // identical NaNs.
    EXPECT_EQ(0, std::memcmp(&expected, &fast, sizeof(TrajectoryDelta))) << "w = " << w;
  }
  BlendIdentityTransforms(0.5f, nullptr);  // no crash
}

TEST(BlendConvert, CopiesEveryFieldAndNothingForCountZero) {
  // The first rotation has a squared length of 0.95, so the exact check below also shows that
  // conversion does not normalise. The second bone is invalid, yet its fields must be copied too.
  const BoneData src[2] = {Bone({1, 2, 3}, {0.1f, 0.2f, 0.3f, 0.9f}, 1.5f, true),
                           Bone({-1, -2, -3}, {0, 0, 0, 1}, 0.25f, false)};
  animctrl::BonePoseDef dst[2];
  Poison(dst, 2);
  ConvertPose(src, dst, 0);
  const unsigned char* bytes = reinterpret_cast<const unsigned char*>(dst);
  for (size_t i = 0; i < sizeof(dst); ++i) ASSERT_EQ(bytes[i], 0xde);

  ConvertPose(src, dst, 2);
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    EXPECT_VEC_NEAR(src[i].position, dst[i].position, 0.0f);
    EXPECT_QUAT_NEAR(src[i].rotation, dst[i].rotation, 0.0f);
    EXPECT_EQ(src[i].scale, dst[i].scale);
    EXPECT_EQ(src[i].valid, dst[i].valid);
  }
  // Either pointer may be null; these calls only have to return.
  ConvertPose(nullptr, dst, 2);
  ConvertPose(src, nullptr, 2);
}

TEST(BlendRestPose, WritesRestBonesWithTheGivenValidity) {
  for (bool valid : {true, false}) {
    // One bone more than the count passed in, so a write past the end lands in memory the test can
    // inspect.
    BoneData out[3];
    Poison(out, 3);
    SetRestPose(out, 2, valid);
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(out[i].valid, valid);
      // The flag has just been checked. Clearing it lets the helper, which insists on an invalid
      // bone, verify the remaining fields for both validity values.
      out[i].valid = false;
      ExpectInvalidRest(out[i]);
    }
    EXPECT_EQ(reinterpret_cast<const unsigned char*>(&out[2])[0], 0xde);  // past count
  }
  SetRestPose(nullptr, 3, true);
}

}  // namespace
}  // namespace pelm
