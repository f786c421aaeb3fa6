#include "pose/joint_math.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <map>
#include <vector>

namespace pelm {
namespace {

constexpr float kEps = 1e-5f;
constexpr float kHalfPi = 1.5707964f;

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

KQuaternion AxisAngle(float x, float y, float z, float angle) {
  const float s = std::sin(angle / 2.0f);
  return KQuaternion{x * s, y * s, z * s, std::cos(angle / 2.0f)};
}

KQuaternion Unit(KQuaternion q) {
  const float len = std::sqrt(q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w);
  return KQuaternion{q.x / len, q.y / len, q.z / len, q.w / len};
}

KVec3 Add(KVec3 a, KVec3 b) { return KVec3{a.x + b.x, a.y + b.y, a.z + b.z}; }

// ---- Quaternion helpers ---------------------------------------------------------

TEST(JointQuat, ProductFollowsTheHamiltonFormula) {
  const KQuaternion a{1, 2, 3, 4};
  const KQuaternion b{5, 6, 7, 8};
  // Worked by hand from the component formulas.
  EXPECT_QUAT_NEAR((KQuaternion{24, 48, 48, -6}), QuatMul(a, b), 0.0f);
  EXPECT_QUAT_NEAR((KQuaternion{32, 32, 56, -6}), QuatMul(b, a), 0.0f);
  // Composition order: Z then X differs from X then Z.
  const KQuaternion z = AxisAngle(0, 0, 1, kHalfPi);
  const KQuaternion x = AxisAngle(1, 0, 0, kHalfPi);
  const KVec3 v{1, 0, 0};
  // (z ⊗ x) applies x first: x leaves (1,0,0) alone, z turns it to (0,1,0).
  EXPECT_VEC_NEAR((KVec3{0, 1, 0}), QuatRotate(QuatMul(z, x), v), kEps);
  // (x ⊗ z) applies z first, (0,1,0), then x turns that to (0,0,1).
  EXPECT_VEC_NEAR((KVec3{0, 0, 1}), QuatRotate(QuatMul(x, z), v), kEps);
}

TEST(JointQuat, RotateConjugateAndNormalise) {
  const struct {
    KQuaternion q;
    KVec3 v;
    KVec3 expected;
  } cases[] = {
      {{0, 0, 0, 1}, {1, 2, 3}, {1, 2, 3}},
      {AxisAngle(0, 0, 1, kHalfPi), {1, 0, 0}, {0, 1, 0}},
      {AxisAngle(0, 1, 0, kHalfPi), {1, 0, 0}, {0, 0, -1}},
      {AxisAngle(1, 0, 0, kHalfPi), {0, 1, 0}, {0, 0, 1}},
      // Not normalised first: (0,0,0,2) is no rotation, the formula gives v.
      {{0, 0, 0, 2}, {1, 2, 3}, {1, 2, 3}},
      // (0,0,2,0): t = 2·(0,0,2)×(1,0,0) = (0,4,0); v + 0 + (0,0,2)×(0,4,0) = (-7,0,0).
      {{0, 0, 2, 0}, {1, 0, 0}, {-7, 0, 0}},
  };
  for (const auto& c : cases) {
    EXPECT_VEC_NEAR(c.expected, QuatRotate(c.q, c.v), kEps);
  }

  const KQuaternion q = Unit(KQuaternion{0.2f, -0.4f, 0.1f, 0.8f});
  EXPECT_QUAT_NEAR((KQuaternion{-q.x, -q.y, -q.z, q.w}), QuatConj(q), 0.0f);
  EXPECT_QUAT_NEAR((KQuaternion{0, 0, 0, 1}), QuatMul(q, QuatConj(q)), kEps);
  EXPECT_QUAT_NEAR((KQuaternion{0, 0.6f, 0, 0.8f}), QuatNormalisePlain({0, 3, 0, 4}), kEps);
}

TEST(JointQuat, DegToRadUsesSinglePrecisionPi) {
  EXPECT_EQ(DegToRad(180.0f), 3.1415927f);
  EXPECT_EQ(DegToRad(90.0f), 90.0f * 3.1415927f / 180.0f);
  EXPECT_EQ(DegToRad(0.0f), 0.0f);
  EXPECT_EQ(DegToRad(-45.0f), -45.0f * 3.1415927f / 180.0f);
}

TEST(JointQuat, FromEulerQuarterTurns) {
  const float s = std::sin(kHalfPi / 2.0f);
  const float c = std::cos(kHalfPi / 2.0f);
  const struct {
    float a, b, cAngle;
    KQuaternion expected;
  } cases[] = {
      {0, 0, 0, {0, 0, 0, 1}},         {kHalfPi, 0, 0, {0, 0, s, c}},  // about Z
      {0, kHalfPi, 0, {0, s, 0, c}},                                   // about Y
      {0, 0, kHalfPi, {s, 0, 0, c}},                                   // about X
      {-kHalfPi, 0, 0, {0, 0, -s, c}},
  };
  for (const auto& k : cases) {
    KQuaternion out{9, 9, 9, 9};
    EXPECT_EQ(QuatFromEuler(&out, k.a, k.b, k.cAngle), &out);
    EXPECT_QUAT_NEAR(k.expected, out, kEps);
  }
  EXPECT_EQ(QuatFromEuler(nullptr, 1, 2, 3), nullptr);
}

TEST(JointQuat, FromEulerComposesZThenYThenX) {
  const float a = 0.7f, b = -0.3f, c = 1.1f;
  KQuaternion out;
  QuatFromEuler(&out, a, b, c);
  const KQuaternion expected =
      QuatMul(QuatMul(AxisAngle(0, 0, 1, a), AxisAngle(0, 1, 0, b)), AxisAngle(1, 0, 0, c));
  EXPECT_QUAT_NEAR(expected, out, kEps);
}

// ---- GetJointModelTransform ---------------------------------------------------------

class JointWalkTest : public ::testing::Test {
 protected:
  // A skeleton of `parents.size()` bones with the given parent ids.
  void Build(const std::vector<int>& parents) {
    infos.assign(parents.size(), animctrl::BoneInfo{});
    boneMap.clear();
    for (size_t i = 0; i < parents.size(); ++i) {
      infos[i].parent = parents[i];
      infos[i].id = static_cast<int>(i);
      boneMap[static_cast<int>(i)] = &infos[i];
    }
    pose.assign(parents.size(), BoneData{});
    for (size_t i = 0; i < parents.size(); ++i) {
      const float f = static_cast<float>(i + 1);
      pose[i].position = KVec3{f, 2.0f * f, -f};
      pose[i].rotation = AxisAngle(i % 2 ? 1.0f : 0.0f, i % 2 ? 0.0f : 1.0f, 0.0f, 0.3f * f);
      pose[i].valid = true;
    }
  }

  void Walk(int bone) {
    std::memset(static_cast<void*>(&pos), 0xde, sizeof(pos));
    std::memset(static_cast<void*>(&rot), 0xde, sizeof(rot));
    GetJointModelTransform(bone, pose.data(), boneMap, static_cast<uint32_t>(pose.size()), &pos,
                           &rot);
  }

  std::vector<animctrl::BoneInfo> infos;
  std::map<int, animctrl::BoneInfo*> boneMap;
  std::vector<BoneData> pose;
  KVec3 pos;
  KQuaternion rot;
};

TEST_F(JointWalkTest, BoneZeroIsIdentityEvenWhenTranslated) {
  Build({0, 0});
  pose[0].position = KVec3{5, 6, 7};
  Walk(0);
  EXPECT_VEC_NEAR((KVec3{0, 0, 0}), pos, 0.0f);
  EXPECT_QUAT_NEAR((KQuaternion{0, 0, 0, 1}), rot, 0.0f);
}

TEST_F(JointWalkTest, ChainAccumulatesParentTimesLocal) {
  Build({0, 0, 1});
  Walk(2);
  const BoneData& b0 = pose[0];
  const BoneData& b1 = pose[1];
  const BoneData& b2 = pose[2];
  const KQuaternion expectedRot = QuatMul(QuatMul(b0.rotation, b1.rotation), b2.rotation);
  const KVec3 expectedPos = Add(
      QuatRotate(b0.rotation, Add(QuatRotate(b1.rotation, b2.position), b1.position)), b0.position);
  EXPECT_QUAT_NEAR(expectedRot, rot, kEps);
  EXPECT_VEC_NEAR(expectedPos, pos, kEps);

  // A concrete check independent of the helpers: two quarter turns about Z
  // with unit offsets along X.
  for (BoneData& b : pose) {
    b.rotation = AxisAngle(0, 0, 1, kHalfPi);
    b.position = KVec3{1, 0, 0};
  }
  Walk(2);
  // Bone 2's origin: (1,0,0) turned by bone 1 → (0,1,0), + (1,0,0) = (1,1,0);
  // turned by bone 0 → (-1,1,0), + (1,0,0) = (0,1,0). Rotation: three quarter turns.
  EXPECT_VEC_NEAR((KVec3{0, 1, 0}), pos, kEps);
  EXPECT_QUAT_NEAR(AxisAngle(0, 0, 1, 3.0f * kHalfPi), rot, kEps);
}

TEST_F(JointWalkTest, SelfParentGivesItsOwnLocalTransformNormalised) {
  Build({0, 1});
  pose[1].rotation = KQuaternion{0, 0, 3, 4};  // length 5
  Walk(1);
  EXPECT_QUAT_NEAR((KQuaternion{0, 0, 0.6f, 0.8f}), rot, kEps);
  EXPECT_VEC_NEAR(pose[1].position, pos, 0.0f);
}

TEST_F(JointWalkTest, WalkStopsAtIdsOutsideTheBoneMap) {
  // Bone 1's parent is -1, bone 2's parent is 9 (no such bone), bone 3's
  // parent 4 is absent from the map, bone 5's record is null.
  Build({0, -1, 9, 4, 3, 5});
  boneMap.erase(4);
  boneMap[5] = nullptr;
  const struct {
    int bone;
    int expectedLocal;  // -1: identity
  } cases[] = {{1, 1}, {2, 2}, {3, 3}, {4, -1}, {5, -1}, {6, -1}, {-1, -1}, {1000, -1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bone);
    Walk(c.bone);
    if (c.expectedLocal < 0) {
      EXPECT_VEC_NEAR((KVec3{0, 0, 0}), pos, 0.0f);
      EXPECT_QUAT_NEAR((KQuaternion{0, 0, 0, 1}), rot, 0.0f);
    } else {
      EXPECT_VEC_NEAR(pose[c.expectedLocal].position, pos, kEps);
      EXPECT_QUAT_NEAR(pose[c.expectedLocal].rotation, rot, kEps);
    }
  }
}

TEST_F(JointWalkTest, BoneIdAtOrAboveBoneCountIsNotRead) {
  Build({0, 0, 1});
  // The map names bone 2 but the caller's pose only holds two bones.
  std::memset(static_cast<void*>(&pose[2]), 0xde, sizeof(BoneData));
  std::memset(static_cast<void*>(&pos), 0xde, sizeof(pos));
  GetJointModelTransform(2, pose.data(), boneMap, 2, &pos, &rot);
  EXPECT_VEC_NEAR((KVec3{0, 0, 0}), pos, 0.0f);
  EXPECT_QUAT_NEAR((KQuaternion{0, 0, 0, 1}), rot, 0.0f);
}

TEST_F(JointWalkTest, CycleTerminatesAfterAsManyStepsAsBones) {
  // 1 -> 2 -> 3 -> 1: a cycle that never reaches a self-parent.
  Build({0, 2, 3, 1});
  for (BoneData& b : pose) {
    b.rotation = AxisAngle(0, 0, 1, 0.1f);
    b.position = KVec3{0, 0, 1};
  }
  Walk(1);
  // Four bones in the map: four steps, each adding a 0.1 rad turn about Z and
  // one unit along Z.
  EXPECT_QUAT_NEAR(AxisAngle(0, 0, 1, 0.4f), rot, kEps);
  EXPECT_VEC_NEAR((KVec3{0, 0, 4}), pos, kEps);

  Build({1, 0});  // two-bone cycle through bone 0
  Walk(1);
  EXPECT_TRUE(std::isfinite(pos.x) && std::isfinite(rot.w));
}

TEST_F(JointWalkTest, DegenerateRotationBecomesIdentity) {
  Build({0, 1, 1});
  pose[2].rotation = KQuaternion{0, 0, 0, 0};
  pose[1].rotation = KQuaternion{0, 0, 0, 1};
  Walk(2);
  EXPECT_QUAT_NEAR((KQuaternion{0, 0, 0, 1}), rot, 0.0f);
  EXPECT_TRUE(std::isfinite(pos.x) && std::isfinite(pos.y) && std::isfinite(pos.z));
}

TEST_F(JointWalkTest, NullPoseAndNullOutputs) {
  Build({0, 1});  // bone 1 is its own parent: its model transform is its local one
  std::memset(static_cast<void*>(&pos), 0xde, sizeof(pos));
  std::memset(static_cast<void*>(&rot), 0xde, sizeof(rot));
  GetJointModelTransform(1, nullptr, boneMap, 2, &pos, &rot);
  EXPECT_VEC_NEAR((KVec3{0, 0, 0}), pos, 0.0f);
  EXPECT_QUAT_NEAR((KQuaternion{0, 0, 0, 1}), rot, 0.0f);

  // Each output is optional.
  std::memset(static_cast<void*>(&rot), 0xde, sizeof(rot));
  GetJointModelTransform(1, pose.data(), boneMap, 2, nullptr, &rot);
  EXPECT_QUAT_NEAR(pose[1].rotation, rot, kEps);
  std::memset(static_cast<void*>(&pos), 0xde, sizeof(pos));
  GetJointModelTransform(1, pose.data(), boneMap, 2, &pos, nullptr);
  EXPECT_VEC_NEAR(pose[1].position, pos, 0.0f);
  GetJointModelTransform(1, pose.data(), boneMap, 2, nullptr, nullptr);
}

}  // namespace
}  // namespace pelm
