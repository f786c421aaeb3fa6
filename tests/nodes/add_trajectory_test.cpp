// The fixed root-motion node: the rotation built from its angles, the
// malformed attributes it refuses, the root motion it puts in place of its
// input's as the controller reports it, once per frame, and without an input.
#include "nodes/add_trajectory.h"

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "anim/anim_ctrl.h"
#include "graph/node_factory.h"
#include "support/joint_util.h"
#include "support/test_util.h"

using jointutil::AxisAngleDeg;
using jointutil::EulerDeg;
using jointutil::Q;
using jointutil::V;
using pelm::AnimCtrl;
using pelm::BoneData;
using pelm::KQuaternion;
using pelm::KVec3;

namespace {

constexpr float kEps = 2e-6f;

// Builds the definition straight from one JSON node, with no graph or controller around it. The
// parse check is an EXPECT, so a malformed test string is reported with its text and the call
// still goes on. The result is null when the attributes are refused; otherwise the caller releases
// it.
pelm::BRIXBaseNodeDef* Load(const std::string& attrs) {
  rapidjson::Document doc;
  doc.Parse(testutil::Node("ADDTRAJECTORY", 4, "1", attrs).c_str());
  EXPECT_FALSE(doc.HasParseError()) << attrs;
  return pelm::CreateAddTrajectoryDef(doc, DOLPBase::GetDefaultAlloc());
}

TEST(AddTrajectoryLoad, RotationFromAnglesInDegrees) {
  // A unit quaternion holds the sine and cosine of half the angle, so the quarter turns below need
  // 45 degrees: s and c are both about 0.7071.
  const float s = std::sin(3.1415927f / 4.0f);
  const float c = std::cos(3.1415927f / 4.0f);
  struct Row {
    const char* angles;
    KQuaternion expected;
  };
  // The first angle turns about Z, the second about Y and the third about X. The single-axis rows
  // would expose a swapped order, which [0, 0, 0] alone could not. For -720 the half angle is -360
  // degrees, whose sine is 0 and cosine 1, so the result is the identity again.
  const Row rows[] = {
      {"[90, 0, 0]", Q(0, 0, s, c)},  // a quarter turn about Z
      {"[0, 0, 90]", Q(s, 0, 0, c)},  // a quarter turn about X
      {"[0, 90, 0]", Q(0, s, 0, c)},  // a quarter turn about Y
      {"[0, 0, 0]", Q(0, 0, 0, 1)},
      {"[30, -45, 60.5]", EulerDeg(30, -45, 60.5f)},  // Z, then Y, then X composed
      {"[-720, 0, 0]", Q(0, 0, 0, 1)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.angles);
    // The cast gives null both when Load refuses the attributes and when it builds some other
    // type, and the assertion below stops the test before the pointer is used.
    auto* d = dynamic_cast<pelm::AddTrajectoryDef*>(
        Load("\"TRAJ_Translation\": [1, -2.5, 3], \"TRAJ_Rotation\": " + std::string(row.angles)));
    ASSERT_NE(d, nullptr);
    JU_EXPECT_QUAT_NEAR(row.expected, d->rotation, 2e-6f);
    // 1, -2.5 and 3 are exact in a float, so the translation has to survive loading unchanged and
    // the tolerance can be zero.
    JU_EXPECT_VEC_NEAR(V(1, -2.5f, 3), d->translation, 0.0f);
    d->Release();
  }
}

TEST(AddTrajectoryLoad, MalformedAttributesFail) {
  struct Row {
    const char* name;
    const char* attrs;
    const char* reported;
  };
  // Each row spoils one attribute and leaves the other well formed, so the name that is reported
  // can be pinned to the faulty one. 1e39 is a valid JSON number and fits a double, but lies above
  // the largest float, about 3.4e38.
  const Row rows[] = {
      {"TwoElements", "\"TRAJ_Translation\": [1, 2], \"TRAJ_Rotation\": [0, 0, 0]",
       "TRAJ_Translation"},
      {"FourElements", "\"TRAJ_Translation\": [1, 2, 3, 4], \"TRAJ_Rotation\": [0, 0, 0]",
       "TRAJ_Translation"},
      {"NotAnArray", "\"TRAJ_Translation\": 1, \"TRAJ_Rotation\": [0, 0, 0]", "TRAJ_Translation"},
      {"StringElement", "\"TRAJ_Translation\": [1, \"2\", 3], \"TRAJ_Rotation\": [0, 0, 0]",
       "TRAJ_Translation"},
      {"TooLargeForFloat", "\"TRAJ_Translation\": [1, 1e39, 3], \"TRAJ_Rotation\": [0, 0, 0]",
       "TRAJ_Translation"},
      {"NoTranslation", "\"TRAJ_Rotation\": [0, 0, 0]", "TRAJ_Translation"},
      {"NoRotation", "\"TRAJ_Translation\": [1, 2, 3]", "TRAJ_Rotation"},
      {"RotationTooShort", "\"TRAJ_Translation\": [1, 2, 3], \"TRAJ_Rotation\": [90]",
       "TRAJ_Rotation"},
      {"RotationNull", "\"TRAJ_Translation\": [1, 2, 3], \"TRAJ_Rotation\": null", "TRAJ_Rotation"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The sink has to exist before Load runs, because the reports are made during that call. It is
    // created anew for each row so that a name reported for one row cannot satisfy the next.
    jointutil::DiagSink sink;
    pelm::BRIXBaseNodeDef* d = Load(row.attrs);
    EXPECT_EQ(d, nullptr);
    if (d != nullptr) d->Release();
    EXPECT_TRUE(sink.Mentions(row.reported)) << sink.All();
  }
}

// Output 10 <- fixed root motion 11 <- fixed root motion 12 <- clip 13: the
// outer node's transform replaces the inner one's.
class AddTrajectoryChain : public ::testing::Test {
 protected:
  // The two fixed transforms differ in both parts, (0, 0, 1.5) with 90 degrees about Z against (4,
  // 5, 6) with 45 degrees about X. A sum, a composition or a leftover of the inner one would
  // therefore miss the expected values.
  void SetUp() override {
    dir_.Write("c.json", jointutil::StaticClip(jointutil::ChainKeys()));
    const std::string children =
        testutil::Output(10, 1) + "," +
        testutil::Node("ADDTRAJECTORY", 11, "10",
                       "\"TRAJ_Translation\": [0, 0, 1.5], \"TRAJ_Rotation\": [90, 0, 0]") +
        "," +
        testutil::Node("ADDTRAJECTORY", 12, "11",
                       "\"TRAJ_Translation\": [4, 5, 6], \"TRAJ_Rotation\": [0, 0, 45]") +
        "," + jointutil::AnimNode(13, 12, "c.json");
    rig_ = std::make_unique<testutil::Rig>(
        jointutil::OneStateDefinition("[]", children, testutil::ChainSkeleton(4)), dir_.path());
    ctrl = rig_->Make();
    // A fatal failure in SetUp makes GoogleTest skip the test body, so the tests below can use
    // ctrl without checking it.
    ASSERT_NE(ctrl, nullptr);
  }
  // Reads the root motion through the controller, as a host would, and not from the node's own
  // record. A failed ASSERT here leaves only this helper, and the calling test goes on.
  void ExpectOuterRootMotion() {
    KVec3 p;
    KQuaternion q;
    ASSERT_TRUE(ctrl->GetTrajectoryDelta(1.0f, &p, &q));
    JU_EXPECT_VEC_NEAR(V(0, 0, 1.5f), p, kEps);
    JU_EXPECT_QUAT_NEAR(AxisAngleDeg(0, 0, 1, 90), q, kEps);
  }
  // Borrowed from the rig, so it must not be used once rig_ is gone.
  AnimCtrl* ctrl = nullptr;

 private:
  // Declared before the rig, and so destroyed after it: the folder outlives the controller that
  // plays a clip from it.
  testutil::TempDir dir_;
  std::unique_ptr<testutil::Rig> rig_;
};

TEST_F(AddTrajectoryChain, AddTrajectoryReplacesTheInputsRootMotionInEveryUpdate) {
  // The same transform per update whatever the elapsed time, full or not.
  const struct {
    // The steps run from 0 to 250 ms. A transform scaled by time would vanish at 0 and be more
    // than fifteen times larger at 250 ms than at 16 ms.
    float dt;
    bool full;
  } frames[] = {{16.0f, true}, {250.0f, true}, {16.0f, false}, {0.0f, true}, {33.0f, false}};
  for (const auto& f : frames) {
    SCOPED_TRACE(testing::Message() << "dt " << f.dt << (f.full ? " full" : " not full"));
    ctrl->Update(f.dt, f.full);
    ExpectOuterRootMotion();
    // The inner node's record is filed under the same pose index and is no
    // longer the one found there.
    const int key = jointutil::NodeState(ctrl, 12)->poseIndex;
    const pelm::TrajectoryDelta* found = ctrl->GetPosePool().FindTrajectoryDelta(key);
    ASSERT_NE(found, nullptr);
    // The record holds the definition's values as they were loaded, so this comparison is exact,
    // while the controller's answer is allowed kEps.
    JU_EXPECT_VEC_NEAR(V(0, 0, 1.5f), found->position, 0.0f);
  }
}

TEST_F(AddTrajectoryChain, AddTrajectoryPassesThePoseThrough) {
  ctrl->Update(16.0f, true);
  // Equal pose indices show that neither fixed root-motion node made a pose of its own: both hand
  // on the clip's index. The bone comparison below then shows that the final pose has the same
  // content.
  const int clipPose = jointutil::NodeState(ctrl, 13)->poseIndex;
  EXPECT_EQ(clipPose, jointutil::NodeState(ctrl, 12)->poseIndex);
  EXPECT_EQ(clipPose, jointutil::NodeState(ctrl, 11)->poseIndex);
  const std::vector<BoneData> in = jointutil::NodePose(ctrl, 13);
  // The buffer starts poisoned so that a bone left unwritten by GetFinalPose would not match the
  // clip's.
  std::vector<BoneData> out = testutil::Poisoned(4);
  ASSERT_TRUE(ctrl->GetFinalPose(out.data()));
  ASSERT_EQ(in.size(), 4u);
  for (int b = 0; b < 4; ++b) EXPECT_TRUE(jointutil::SameBone(in[b], out[b])) << "bone " << b;
}

TEST_F(AddTrajectoryChain, AddTrajectoryReachedTwiceInOneFrameChangesNothing) {
  ctrl->Update(16.0f, true);
  const std::vector<unsigned int> active = jointutil::ActiveNodes(ctrl);
  pelm::BRIXBaseNodeState* outer = jointutil::NodeState(ctrl, 11);
  pelm::TrajectoryDelta* found = ctrl->GetPosePool().FindTrajectoryDelta(outer->poseIndex);
  ASSERT_NE(found, nullptr);
  found->position = KVec3{-9, -9, -9};  // a second evaluation would write it again
  // Calls the node directly and not through the controller, so this counts as a second visit
  // within the same frame. The planted -9 values must survive it, the record must stay the same
  // object and the list of active nodes must not grow.
  outer->Update(16.0f, true);
  EXPECT_EQ(found, ctrl->GetPosePool().FindTrajectoryDelta(outer->poseIndex));
  JU_EXPECT_VEC_NEAR(V(-9, -9, -9), found->position, 0.0f);
  EXPECT_EQ(active, jointutil::ActiveNodes(ctrl));
}

TEST(AddTrajectoryFrames, TwoParentsInTheGraphUpdateItOnce) {
  testutil::TempDir dir;
  dir.Write("c.json", jointutil::StaticClip(jointutil::ChainKeys()));
  const std::string children =
      jointutil::TwoParentsOf(
          testutil::Node("ADDTRAJECTORY", 30, jointutil::kSharedParents,
                         "\"TRAJ_Translation\": [1, 0, 0], \"TRAJ_Rotation\": [0, 0, 0]")) +
      "," + jointutil::AnimNode(31, 30, "c.json");
  testutil::Rig rig(
      jointutil::OneStateDefinition("[{\"PARAM_Name\": \"w\", \"PARAM_Type\": \"float\"}]",
                                    children, testutil::ChainSkeleton(4)),
      dir.path());
  AnimCtrl* ctrl = rig.Make();
  ASSERT_NE(ctrl, nullptr);
  ctrl->Update(16.0f, true);
  // The shared node and the clip beneath it are each listed once although two parents ask for
  // them.
  EXPECT_EQ(1, jointutil::CountOf(jointutil::ActiveNodes(ctrl), 30));
  EXPECT_EQ(1, jointutil::CountOf(jointutil::ActiveNodes(ctrl), 31));
  // Both parents blend the same fixed root motion.
  KVec3 p;
  KQuaternion q;
  ASSERT_TRUE(ctrl->GetTrajectoryDelta(1.0f, &p, &q));
  // Two equal inputs blend to the same value at any weight, so the result does not depend on
  // parameter w. Adding the motion once per parent would give 2 on X.
  JU_EXPECT_VEC_NEAR(V(1, 0, 0), p, kEps);
}

TEST(AddTrajectoryFrames, WithoutAnInputWritesNoRootMotion) {
  testutil::TempDir dir;
  const std::string children =
      testutil::Output(10, 1) + "," +
      testutil::Node("ADDTRAJECTORY", 11, "10",
                     "\"TRAJ_Translation\": [1, 2, 3], \"TRAJ_Rotation\": [90, 0, 0]");
  testutil::Rig rig(jointutil::OneStateDefinition("[]", children, testutil::ChainSkeleton(4)),
                    dir.path());
  AnimCtrl* ctrl = rig.Make();
  ASSERT_NE(ctrl, nullptr);
  // Covers both kinds of update, since a missing input must leave the pose index at -1 whether or
  // not a pose is wanted.
  for (bool full : {true, false}) {
    ctrl->Update(16.0f, full);
    EXPECT_EQ(-1, jointutil::NodeState(ctrl, 11)->poseIndex);
    EXPECT_EQ(nullptr, ctrl->GetPosePool().FindTrajectoryDelta(-1));
    // The nines would show up if the call returned true without writing. With no record to read,
    // the controller must answer with zero movement and the identity rotation.
    KVec3 p{9, 9, 9};
    KQuaternion q{9, 9, 9, 9};
    ASSERT_TRUE(ctrl->GetTrajectoryDelta(1.0f, &p, &q));
    JU_EXPECT_VEC_NEAR(V(0, 0, 0), p, 0.0f);
    JU_EXPECT_QUAT_NEAR(Q(0, 0, 0, 1), q, 0.0f);
  }
}

}  // namespace
