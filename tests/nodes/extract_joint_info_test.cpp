// The joint-reading node: model-space transforms published as parameters,
// the pose and root motion passed through, updates that are not full, once
// per frame, without an input, and loading.
#include "nodes/extract_joint_info.h"

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <memory>
#include <string>
#include <vector>

#include "anim/anim_ctrl.h"
#include "graph/node_factory.h"
#include "support/joint_util.h"
#include "support/test_util.h"

using jointutil::Add;
using jointutil::AxisAngleDeg;
using jointutil::Mul;
using jointutil::Q;
using jointutil::Rot;
using jointutil::Unit;
using jointutil::V;
using pelm::AnimCtrl;
using pelm::BoneData;
using pelm::KQuaternion;
using pelm::KVec3;

namespace {

// Slack for values that went through quaternion products. Checks on sentinels and on the origin
// published without an input pass 0.0f instead, because those values have to come through exactly.
constexpr float kEps = 2e-5f;

// Parameter 0: position (vec3), 1: rotation (vec4), 2: a float.
const char* kParams =
    "[{\"PARAM_Name\": \"pos\", \"PARAM_Type\": \"vec3\"},"
    " {\"PARAM_Name\": \"rot\", \"PARAM_Type\": \"vec4\"},"
    " {\"PARAM_Name\": \"f\", \"PARAM_Type\": \"float\"}]";

std::string Attrs(int bone) {
  return "\"JOINT_Bone\": " + std::to_string(bone) +
         ", \"JOINT_PositionParam\": 0, \"JOINT_RotationParam\": 1";
}

// Output 10 <- extraction 11 [<- fixed root motion 13] <- clip 12 on the
// four-bone chain; or no input at all.
class ExtractRig {
 public:
  enum class Input { kClip, kClipWithRootMotion, kNone };
  // Nodes name their parent, so the graph is wired from the child's side: clip 12 hangs on 11
  // directly, or on 13, which itself hangs on 11. For kNone neither branch runs and node 11 stays
  // a leaf.
  explicit ExtractRig(int bone, Input input = Input::kClip) {
    dir_.Write("c.json", jointutil::StaticClip(jointutil::ChainKeys()));
    std::string children =
        testutil::Output(10, 1) + "," + testutil::Node("EXTRACTJOINTINFO", 11, "10", Attrs(bone));
    if (input == Input::kClip) children += "," + jointutil::AnimNode(12, 11, "c.json");
    if (input == Input::kClipWithRootMotion) {
      children += "," +
                  testutil::Node("ADDTRAJECTORY", 13, "11",
                                 "\"TRAJ_Translation\": [1, 2, 3], \"TRAJ_Rotation\": [90, 0, 0]") +
                  "," + jointutil::AnimNode(12, 13, "c.json");
    }
    rig_ = std::make_unique<testutil::Rig>(
        jointutil::OneStateDefinition(kParams, children, testutil::ChainSkeleton(4)), dir_.path());
    ctrl = rig_->Make();
  }
  // Uses EXPECT_TRUE because gtest's ASSERT macros return without a value and can't stand in a
  // function that returns one. After a failed read the test goes on with whatever p holds.
  KVec3 Position() const {
    KVec3 p;
    EXPECT_TRUE(ctrl->GetParameter(0, p.x, p.y, p.z));
    return p;
  }
  KQuaternion Rotation() const {
    KQuaternion q;
    EXPECT_TRUE(ctrl->GetParameter(1, q.x, q.y, q.z, q.w));
    return q;
  }
  // A (7, 7, 7, 7) rotation has no unit length, so a sentinel left in place can't pass for a
  // published rotation. A failing ASSERT leaves only this helper, not the test that called it.
  void SetSentinels() {
    ASSERT_TRUE(ctrl->SetParameter(0, 7.0f, 7.0f, 7.0f));
    ASSERT_TRUE(ctrl->SetParameter(1, 7.0f, 7.0f, 7.0f, 7.0f));
  }
  AnimCtrl* ctrl = nullptr;

 private:
  // Declared before rig_, so it is destroyed after the rig that was given its path.
  testutil::TempDir dir_;
  std::unique_ptr<testutil::Rig> rig_;
};

// Expected values are composed from the clip's local keys: a child's position is turned by its
// parent's rotation and then shifted by the parent's position. For bone 1 that is rot(0) applied
// to pos(1), plus pos(0), with rotation rot(0) * rot(1).
TEST(ExtractJointValues, PublishesTheModelTransformOfTheBone) {
  const std::vector<testutil::Key> keys = jointutil::ChainKeys();
  auto pos = [&](int b) { return V(keys[b].p[0], keys[b].p[1], keys[b].p[2]); };
  auto rot = [&](int b) { return Q(keys[b].q[0], keys[b].q[1], keys[b].q[2], keys[b].q[3]); };
  struct Row {
    const char* name;
    int bone;
    KVec3 position;
    KQuaternion rotation;
  };
  // Bone 0's key still enters the rows of bones 1 to 3, although its own row is the origin. Bone 2
  // groups its rotation product from the right and bone 3 from the left; quaternion multiplication
  // is associative, so both keep the same parent-to-child order.
  const Row rows[] = {
      // Bone 0 is translated and rotated in the clip, yet reads as the origin.
      {"Bone0", 0, V(0, 0, 0), Q(0, 0, 0, 1)},
      {"Bone1", 1, Add(Rot(rot(0), pos(1)), pos(0)), Unit(Mul(rot(0), rot(1)))},
      {"Bone2", 2, Add(Rot(rot(0), Add(Rot(rot(1), pos(2)), pos(1))), pos(0)),
       Unit(Mul(rot(0), Mul(rot(1), rot(2))))},
      {"Bone3", 3,
       Add(Rot(rot(0), Add(Rot(rot(1), Add(Rot(rot(2), pos(3)), pos(2))), pos(1))), pos(0)),
       Unit(Mul(Mul(Mul(rot(0), rot(1)), rot(2)), rot(3)))},
      {"BeyondTheSkeleton", 4, V(0, 0, 0), Q(0, 0, 0, 1)},
      {"Negative", -3, V(0, 0, 0), Q(0, 0, 0, 1)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ExtractRig rig(row.bone);
    ASSERT_NE(rig.ctrl, nullptr);
    // Without sentinels the origin rows could pass on a value that was there before the update.
    rig.SetSentinels();
    rig.ctrl->Update(16.0f, true);
    JU_EXPECT_VEC_NEAR(row.position, rig.Position(), kEps);
    JU_EXPECT_QUAT_NEAR(row.rotation, rig.Rotation(), kEps);
  }
}

TEST(ExtractJointValues, PoseAndRootMotionPassThrough) {
  ExtractRig rig(2, ExtractRig::Input::kClipWithRootMotion);
  ASSERT_NE(rig.ctrl, nullptr);
  rig.ctrl->Update(16.0f, true);
  pelm::BRIXBaseNodeState* node = jointutil::NodeState(rig.ctrl, 11);
  pelm::BRIXBaseNodeState* clip = jointutil::NodeState(rig.ctrl, 12);
  ASSERT_NE(node, nullptr);
  ASSERT_NE(clip, nullptr);
  // Equal indices mean the node hands on the clip's slot in the pose pool and takes none of its
  // own.
  EXPECT_EQ(clip->poseIndex, node->poseIndex);
  const std::vector<BoneData> in = jointutil::NodePose(rig.ctrl, 12);
  std::vector<BoneData> out = testutil::Poisoned(4);
  ASSERT_TRUE(rig.ctrl->GetFinalPose(out.data()));
  ASSERT_EQ(in.size(), 4u);
  for (int b = 0; b < 4; ++b) EXPECT_TRUE(jointutil::SameBone(in[b], out[b])) << "bone " << b;
  KVec3 p;
  KQuaternion q;
  // The delta is what node 13 was given: its translation, and 90 degrees about z, which is the
  // first of the three TRAJ_Rotation angles.
  ASSERT_TRUE(rig.ctrl->GetTrajectoryDelta(1.0f, &p, &q));
  JU_EXPECT_VEC_NEAR(V(1, 2, 3), p, kEps);
  JU_EXPECT_QUAT_NEAR(AxisAngleDeg(0, 0, 1, 90), q, kEps);
}

TEST(ExtractJointFrames, UpdateThatIsNotFullKeepsTheParameters) {
  ExtractRig rig(2);
  ASSERT_NE(rig.ctrl, nullptr);
  rig.ctrl->Update(16.0f, true);
  const KVec3 published = rig.Position();
  const int pose = jointutil::NodeState(rig.ctrl, 11)->poseIndex;
  // Set after the first publication, so a write by the update that is not full would show.
  rig.SetSentinels();
  rig.ctrl->Update(16.0f, false);
  JU_EXPECT_VEC_NEAR(V(7, 7, 7), rig.Position(), 0.0f);
  JU_EXPECT_QUAT_NEAR(Q(7, 7, 7, 7), rig.Rotation(), 0.0f);
  EXPECT_EQ(pose, jointutil::NodeState(rig.ctrl, 11)->poseIndex);
  // Publishing resumes with the next full update. The clip is static, so the position matches the
  // first one although time has moved on.
  rig.ctrl->Update(16.0f, true);
  JU_EXPECT_VEC_NEAR(published, rig.Position(), kEps);
}

TEST(ExtractJointFrames, ReachedTwiceInOneFrameExtractsOnce) {
  ExtractRig rig(2);
  ASSERT_NE(rig.ctrl, nullptr);
  rig.ctrl->Update(16.0f, true);
  const std::vector<unsigned int> active = jointutil::ActiveNodes(rig.ctrl);
  rig.SetSentinels();
  // Called on the node itself, not through the controller, so no new frame begins. A second run
  // would overwrite the sentinels and list node 11 as active again.
  jointutil::NodeState(rig.ctrl, 11)->Update(16.0f, true);  // a second parent, same frame
  JU_EXPECT_VEC_NEAR(V(7, 7, 7), rig.Position(), 0.0f);
  EXPECT_EQ(active, jointutil::ActiveNodes(rig.ctrl));
}

TEST(ExtractJointFrames, TwoParentsInTheGraphCauseOneExtraction) {
  testutil::TempDir dir;
  dir.Write("c.json", jointutil::StaticClip(jointutil::ChainKeys()));
  // Node 30 names kSharedParents as its parents, so a single controller update reaches it along
  // two paths; the test above makes the second call by hand.
  const std::string children = jointutil::TwoParentsOf(testutil::Node(
                                   "EXTRACTJOINTINFO", 30, jointutil::kSharedParents, Attrs(1))) +
                               "," + jointutil::AnimNode(31, 30, "c.json");
  testutil::Rig rig(jointutil::OneStateDefinition(kParams, children, testutil::ChainSkeleton(4)),
                    dir.path());
  AnimCtrl* ctrl = rig.Make();
  ASSERT_NE(ctrl, nullptr);
  ctrl->Update(16.0f, true);
  EXPECT_EQ(1, jointutil::CountOf(jointutil::ActiveNodes(ctrl), 30));
  EXPECT_EQ(jointutil::NodeState(ctrl, 31)->poseIndex, jointutil::NodeState(ctrl, 22)->poseIndex);
  KQuaternion q;
  ASSERT_TRUE(ctrl->GetParameter(1, q.x, q.y, q.z, q.w));
  const std::vector<testutil::Key> keys = jointutil::ChainKeys();
  JU_EXPECT_QUAT_NEAR(Unit(Mul(Q(keys[0].q[0], keys[0].q[1], keys[0].q[2], keys[0].q[3]),
                               Q(keys[1].q[0], keys[1].q[1], keys[1].q[2], keys[1].q[3]))),
                      q, kEps);
}

TEST(ExtractJointFrames, WithoutAnInputPublishesTheOrigin) {
  ExtractRig rig(2, ExtractRig::Input::kNone);
  ASSERT_NE(rig.ctrl, nullptr);
  rig.SetSentinels();
  // The update that is not full comes first, while the sentinels can still show that nothing was
  // written; the full one then replaces them with the origin. The pose index stays at -1, no pose,
  // through both.
  rig.ctrl->Update(16.0f, false);
  EXPECT_EQ(-1, jointutil::NodeState(rig.ctrl, 11)->poseIndex);
  JU_EXPECT_VEC_NEAR(V(7, 7, 7), rig.Position(), 0.0f);
  rig.ctrl->Update(16.0f, true);
  EXPECT_EQ(-1, jointutil::NodeState(rig.ctrl, 11)->poseIndex);
  JU_EXPECT_VEC_NEAR(V(0, 0, 0), rig.Position(), 0.0f);
  JU_EXPECT_QUAT_NEAR(Q(0, 0, 0, 1), rig.Rotation(), 0.0f);
}

TEST(ExtractJointFrames, ParametersOfTheWrongKindAreLeftAlone) {
  // Position into a float parameter and rotation into a three-float one:
  // neither can take the value, nothing else is touched.
  testutil::TempDir dir;
  dir.Write("c.json", jointutil::StaticClip(jointutil::ChainKeys()));
  const std::string children =
      testutil::Output(10, 1) + "," +
      testutil::Node("EXTRACTJOINTINFO", 11, "10",
                     "\"JOINT_Bone\": 2, \"JOINT_PositionParam\": 2, \"JOINT_RotationParam\": 0") +
      "," + jointutil::AnimNode(12, 11, "c.json");
  testutil::Rig rig(jointutil::OneStateDefinition(kParams, children, testutil::ChainSkeleton(4)),
                    dir.path());
  AnimCtrl* ctrl = rig.Make();
  ASSERT_NE(ctrl, nullptr);
  ASSERT_TRUE(ctrl->SetParameter(2, 5.0f));
  // Neither attribute names parameter 1 here, so its four values have to survive the full update.
  ASSERT_TRUE(ctrl->SetParameter(1, 1.0f, 2.0f, 3.0f, 4.0f));
  ctrl->Update(16.0f, true);
  float f = 0.0f;
  ASSERT_TRUE(ctrl->GetParameter(2, f));
  EXPECT_EQ(5.0f, f);
  KQuaternion q;
  ASSERT_TRUE(ctrl->GetParameter(1, q.x, q.y, q.z, q.w));
  JU_EXPECT_QUAT_NEAR(Q(1, 2, 3, 4), q, 0.0f);
}

TEST(ExtractJointLoad, AttributesAreRequiredAndTyped) {
  struct Row {
    const char* name;
    std::string attrs;
    bool loads;
    const char* reported;  // key named in the report of a failure
  };
  // The first row shows what loading accepts: bone -1, and parameter index 9 with no parameter
  // list to check it against. A negative parameter index or a fractional bone fails, and so does a
  // missing key.
  const Row rows[] = {
      {"All", "\"JOINT_Bone\": -1, \"JOINT_PositionParam\": 0, \"JOINT_RotationParam\": 9", true,
       ""},
      {"NoBone", "\"JOINT_PositionParam\": 0, \"JOINT_RotationParam\": 1", false, "JOINT_Bone"},
      {"NoPosition", "\"JOINT_Bone\": 1, \"JOINT_RotationParam\": 1", false, "JOINT_PositionParam"},
      {"NoRotation", "\"JOINT_Bone\": 1, \"JOINT_PositionParam\": 0", false, "JOINT_RotationParam"},
      {"BoneNotInteger",
       "\"JOINT_Bone\": 1.5, \"JOINT_PositionParam\": 0, \"JOINT_RotationParam\": 1", false,
       "JOINT_Bone"},
      {"NegativeParameter",
       "\"JOINT_Bone\": 1, \"JOINT_PositionParam\": -2, \"JOINT_RotationParam\": 1", false,
       "JOINT_PositionParam"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    rapidjson::Document doc;
    doc.Parse(testutil::Node("EXTRACTJOINTINFO", 3, "1", row.attrs).c_str());
    ASSERT_FALSE(doc.HasParseError());
    jointutil::DiagSink sink;
    pelm::BRIXBaseNodeDef* made = pelm::CreateExtractJointInfoDef(doc, DOLPBase::GetDefaultAlloc());
    // dynamic_cast turns a null made into a null d, so one check on d covers both a failed load
    // and a def of another type.
    auto* d = dynamic_cast<pelm::ExtractJointInfoDef*>(made);
    EXPECT_EQ(row.loads, d != nullptr);
    // Holds for the row All, the only one that loads. Another loading row would need expected
    // values of its own.
    if (row.loads && d != nullptr) {
      EXPECT_EQ(-1, d->bone);
      EXPECT_EQ(0u, d->positionParam);
      EXPECT_EQ(9u, d->rotationParam);
    }
    if (!row.loads) {
      EXPECT_TRUE(sink.Mentions(row.reported)) << sink.All();
    }
    // Released through made, so a def of an unexpected type is let go as well.
    if (made != nullptr) made->Release();
  }
}

}  // namespace
