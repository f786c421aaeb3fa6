// The IK node types: the attributes they require, the pose and root motion
// they share with their input, their evaluation on every call, and their
// behaviour without an input.
#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <memory>
#include <string>
#include <vector>

#include "anim/anim_ctrl.h"
#include "graph/node_factory.h"
#include "nodes/look_at_ik.h"
#include "nodes/set_effector_ik.h"
#include "nodes/solver_ik.h"
#include "support/joint_util.h"
#include "support/test_util.h"

using jointutil::AxisAngleDeg;
using jointutil::V;
using pelm::AnimCtrl;
using pelm::BoneData;
using pelm::KQuaternion;
using pelm::KVec3;

namespace {

// Returns null when the factory refuses the attributes; otherwise the caller has to release the
// def. The JSON document dies on return, so the values read from the def afterwards can't depend
// on it.
pelm::BRIXBaseNodeDef* Load(pelm::NodeFactory factory, const std::string& builder,
                            const std::string& attrs) {
  rapidjson::Document doc;
  doc.Parse(testutil::Node(builder, 4, "1", attrs).c_str());
  EXPECT_FALSE(doc.HasParseError()) << attrs;
  return factory(doc, DOLPBase::GetDefaultAlloc());
}

TEST(IKNodesLoad, RequiredAttributes) {
  struct Row {
    const char* name;
    pelm::NodeFactory factory;
    const char* builder;
    const char* attrs;
    bool loads;
    const char* reported;  // key named in the report of a failure
  };
  // The look-at node takes no notice of IK_AuxValue2, so even a string there loads. The effector
  // node requires that key and wants an integer: 4.5 fails just as a missing key does. The solver
  // asks for nothing beyond the attributes common to nodes.
  const Row rows[] = {
      {"LookAtAll", &pelm::CreateLookAtIKDef, "LOOKATIK",
       "\"IK_FloatParam\": 1, \"IK_VectorParam\": 2, \"IK_AuxValue\": 3", true, ""},
      {"LookAtIgnoresAux2", &pelm::CreateLookAtIKDef, "LOOKATIK",
       "\"IK_FloatParam\": 1, \"IK_VectorParam\": 2, \"IK_AuxValue\": 3, \"IK_AuxValue2\": \"x\"",
       true, ""},
      {"LookAtNoAux", &pelm::CreateLookAtIKDef, "LOOKATIK",
       "\"IK_FloatParam\": 1, \"IK_VectorParam\": 2", false, "IK_AuxValue"},
      {"LookAtNoFloat", &pelm::CreateLookAtIKDef, "LOOKATIK",
       "\"IK_VectorParam\": 2, \"IK_AuxValue\": 3", false, "IK_FloatParam"},
      {"LookAtNegativeVector", &pelm::CreateLookAtIKDef, "LOOKATIK",
       "\"IK_FloatParam\": 1, \"IK_VectorParam\": -2, \"IK_AuxValue\": 3", false, "IK_VectorParam"},
      {"EffectorAll", &pelm::CreateSetEffectorIKDef, "SETEFFECTORIK",
       "\"IK_FloatParam\": 1, \"IK_VectorParam\": 2, \"IK_AuxValue\": 3, \"IK_AuxValue2\": 4", true,
       ""},
      {"EffectorNoAux2", &pelm::CreateSetEffectorIKDef, "SETEFFECTORIK",
       "\"IK_FloatParam\": 1, \"IK_VectorParam\": 2, \"IK_AuxValue\": 3", false, "IK_AuxValue2"},
      {"EffectorAux2Float", &pelm::CreateSetEffectorIKDef, "SETEFFECTORIK",
       "\"IK_FloatParam\": 1, \"IK_VectorParam\": 2, \"IK_AuxValue\": 3, \"IK_AuxValue2\": 4.5",
       false, "IK_AuxValue2"},
      {"SolverCommonOnly", &pelm::CreateSolverIKDef, "SOLVERIK", "", true, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Created before the load so that it is in place when the factory reports a failure.
    jointutil::DiagSink sink;
    pelm::BRIXBaseNodeDef* d = Load(row.factory, row.builder, row.attrs);
    EXPECT_EQ(row.loads, d != nullptr);
    if (!row.loads) {
      EXPECT_TRUE(sink.Mentions(row.reported)) << sink.All();
    }
    if (d != nullptr) d->Release();
  }
  // A solver without the common attributes still fails.
  rapidjson::Document doc;
  // This is well-formed JSON, so the null comes from the factory and not from the parser.
  doc.Parse("{\"NODE_ID\": 4, \"NODE_ParentIDs\": 1}");
  EXPECT_EQ(nullptr, pelm::CreateSolverIKDef(doc, DOLPBase::GetDefaultAlloc()));
}

TEST(IKNodesLoad, KeepsTheValuesRead) {
  auto* look = dynamic_cast<pelm::LookAtIKDef*>(
      Load(&pelm::CreateLookAtIKDef, "LOOKATIK",
           "\"IK_FloatParam\": 11, \"IK_VectorParam\": 22, \"IK_AuxValue\": 4294967295"));
  ASSERT_NE(look, nullptr);
  EXPECT_EQ(11u, look->floatParam);
  EXPECT_EQ(22u, look->vectorParam);
  EXPECT_EQ(4294967295u, look->auxValue);
  look->Release();
  auto* eff = dynamic_cast<pelm::SetEffectorIKDef*>(
      Load(&pelm::CreateSetEffectorIKDef, "SETEFFECTORIK",
           "\"IK_FloatParam\": 1, \"IK_VectorParam\": 2, \"IK_AuxValue\": 3, \"IK_AuxValue2\": 4"));
  ASSERT_NE(eff, nullptr);
  EXPECT_EQ(1u, eff->floatParam);
  EXPECT_EQ(2u, eff->vectorParam);
  EXPECT_EQ(3u, eff->auxValue);
  EXPECT_EQ(4u, eff->auxValue2);
  eff->Release();
}

// Parameter 0: float, 1: vec3 (the ones the IK nodes name).
const char* kParams =
    "[{\"PARAM_Name\": \"w\", \"PARAM_Type\": \"float\"},"
    " {\"PARAM_Name\": \"target\", \"PARAM_Type\": \"vec3\"}]";
// Enough for the look-at node; the effector needs IK_AuxValue2 added to it.
const char* kIKAttrs = "\"IK_FloatParam\": 0, \"IK_VectorParam\": 1, \"IK_AuxValue\": 0";

// Output 10 <- look-at 11 <- effector 12 <- solver 13 <- root motion 14 <- clip 15.
class IKNodesChain : public ::testing::Test {
 protected:
  // Nodes are listed from the output down, each naming the one above it as its parent. The
  // root-motion node sits below the three IK nodes, so its delta has to pass through all of them
  // to reach the output.
  void SetUp() override {
    dir_.Write("c.json", jointutil::StaticClip(jointutil::ChainKeys()));
    const std::string children =
        testutil::Output(10, 1) + "," + testutil::Node("LOOKATIK", 11, "10", kIKAttrs) + "," +
        testutil::Node("SETEFFECTORIK", 12, "11", std::string(kIKAttrs) + ", \"IK_AuxValue2\": 0") +
        "," + testutil::Node("SOLVERIK", 13, "12") + "," +
        testutil::Node("ADDTRAJECTORY", 14, "13",
                       "\"TRAJ_Translation\": [0, 1, 0], \"TRAJ_Rotation\": [0, 90, 0]") +
        "," + jointutil::AnimNode(15, 14, "c.json");
    rig_ = std::make_unique<testutil::Rig>(
        jointutil::OneStateDefinition(kParams, children, testutil::ChainSkeleton(4)), dir_.path());
    ctrl = rig_->Make();
    // A fatal failure in SetUp makes gtest skip the test body, so the tests below use ctrl without
    // checking it.
    ASSERT_NE(ctrl, nullptr);
  }
  AnimCtrl* ctrl = nullptr;

 private:
  // Declared before rig_, so the directory outlives the rig that was given its path.
  testutil::TempDir dir_;
  std::unique_ptr<testutil::Rig> rig_;
};

// The IK nodes take over the clip's pose index and get no slot of their own. Full and other
// updates alternate because both the shared index and the root motion have to hold for either
// kind.
TEST_F(IKNodesChain, ShareTheInputsPoseAndRootMotion) {
  for (bool full : {true, false, true}) {
    SCOPED_TRACE(full ? "full" : "not full");
    ctrl->Update(16.0f, full);
    const int clipPose = jointutil::NodeState(ctrl, 15)->poseIndex;
    for (uint32_t id : {11u, 12u, 13u}) {
      EXPECT_EQ(clipPose, jointutil::NodeState(ctrl, id)->poseIndex) << "node " << id;
    }
    KVec3 p;
    KQuaternion q;
    ASSERT_TRUE(ctrl->GetTrajectoryDelta(1.0f, &p, &q));
    JU_EXPECT_VEC_NEAR(V(0, 1, 0), p, 1e-6f);
    // The second TRAJ_Rotation angle turns about y.
    JU_EXPECT_QUAT_NEAR(AxisAngleDeg(0, 1, 0, 90), q, 1e-6f);
  }
  // Read after the loop, whose last update was a full one.
  const std::vector<BoneData> in = jointutil::NodePose(ctrl, 15);
  ASSERT_EQ(in.size(), 4u);
  for (uint32_t id : {11u, 12u, 13u}) {
    const std::vector<BoneData> pose = jointutil::NodePose(ctrl, id);
    ASSERT_EQ(pose.size(), 4u) << "node " << id;
    for (int b = 0; b < 4; ++b) EXPECT_TRUE(jointutil::SameBone(in[b], pose[b])) << id << "/" << b;
  }
}

TEST_F(IKNodesChain, ParametersTheyNameDoNotChangeThePose) {
  ctrl->Update(16.0f, true);
  // NodePose returns a vector, so this copy survives the poisoning of the pool below.
  const std::vector<BoneData> before = jointutil::NodePose(ctrl, 11);
  ASSERT_TRUE(ctrl->SetParameter(0, 1.0f));
  ASSERT_TRUE(ctrl->SetParameter(1, 3.0f, -4.0f, 5.0f));
  // Overwrites the pool between the two updates, so the second pose has to be evaluated again and
  // can't match through data left from the first.
  jointutil::PoisonPool(ctrl);
  ctrl->Update(16.0f, true);
  const std::vector<BoneData> after = jointutil::NodePose(ctrl, 11);
  ASSERT_EQ(before.size(), 4u);
  ASSERT_EQ(after.size(), 4u);
  for (int b = 0; b < 4; ++b) EXPECT_TRUE(jointutil::SameBone(before[b], after[b])) << b;
}

TEST_F(IKNodesChain, PushAfterTheInputAndOnEveryCall) {
  ctrl->Update(16.0f, true);
  const std::vector<unsigned int> first = jointutil::ActiveNodes(ctrl);
  // The IK nodes push themselves after updating their input, which gives 13, 12, 11 from the
  // bottom up. The root-motion node pushes before its input, so 14 stands ahead of 15.
  EXPECT_EQ((std::vector<unsigned int>{14, 15, 13, 12, 11}), first);
  // Reached again in the same frame: each IK node below updates its input
  // again and pushes once more; the guarded root-motion node does not.
  jointutil::NodeState(ctrl, 11)->Update(16.0f, true);
  std::vector<unsigned int> expected = first;
  // The second call runs down from 11 to 14, where the guard stops it, and adds 13, 12, 11 on the
  // way back: eight entries in all, with 14 and 15 still listed once.
  for (unsigned int id : {13u, 12u, 11u}) expected.push_back(id);
  EXPECT_EQ(expected, jointutil::ActiveNodes(ctrl));
  EXPECT_EQ(jointutil::NodeState(ctrl, 15)->poseIndex, jointutil::NodeState(ctrl, 11)->poseIndex);
}

// Node 30 has no once-per-frame guard, so each of its two parents triggers a full pass through it.
// The joint-reading node in the same arrangement is listed only once.
TEST(IKNodesFrames, TwoParentsInTheGraphPushTwice) {
  testutil::TempDir dir;
  dir.Write("c.json", jointutil::StaticClip(jointutil::ChainKeys()));
  const std::string children =
      jointutil::TwoParentsOf(testutil::Node("LOOKATIK", 30, jointutil::kSharedParents, kIKAttrs)) +
      "," + jointutil::AnimNode(31, 30, "c.json");
  testutil::Rig rig(jointutil::OneStateDefinition(kParams, children, testutil::ChainSkeleton(4)),
                    dir.path());
  AnimCtrl* ctrl = rig.Make();
  ASSERT_NE(ctrl, nullptr);
  ctrl->Update(16.0f, true);
  const std::vector<unsigned int> active = jointutil::ActiveNodes(ctrl);
  EXPECT_EQ(2, jointutil::CountOf(active, 30));
  EXPECT_EQ(1, jointutil::CountOf(active, 31));  // the clip's own guard holds
  const int clipPose = jointutil::NodeState(ctrl, 31)->poseIndex;
  // The repeated pass does no harm to the result: both parents end up with the one pose the clip
  // produced.
  EXPECT_EQ(clipPose, jointutil::NodeState(ctrl, 21)->poseIndex);
  EXPECT_EQ(clipPose, jointutil::NodeState(ctrl, 22)->poseIndex);
}

TEST(IKNodesFrames, WithoutAnInputThereIsNoPose) {
  // Pairs of node type and the attributes it needs to load; the solver needs none.
  const char* nodes[][2] = {{"LOOKATIK",
                             "\"IK_FloatParam\": 0, \"IK_VectorParam\": 1, "
                             "\"IK_AuxValue\": 0"},
                            {"SETEFFECTORIK",
                             "\"IK_FloatParam\": 0, \"IK_VectorParam\": 1, "
                             "\"IK_AuxValue\": 0, \"IK_AuxValue2\": 0"},
                            {"SOLVERIK", ""}};
  for (const auto& n : nodes) {
    SCOPED_TRACE(n[0]);
    testutil::TempDir dir;
    const std::string children =
        testutil::Output(10, 1) + "," + testutil::Node(n[0], 11, "10", n[1]);
    testutil::Rig rig(jointutil::OneStateDefinition(kParams, children, testutil::ChainSkeleton(4)),
                      dir.path());
    AnimCtrl* ctrl = rig.Make();
    ASSERT_NE(ctrl, nullptr);
    ctrl->Update(16.0f, true);
    EXPECT_EQ(-1, jointutil::NodeState(ctrl, 11)->poseIndex);
    // The node still runs and lists itself, although there is no input to update.
    EXPECT_EQ((std::vector<unsigned int>{11}), jointutil::ActiveNodes(ctrl));
    std::vector<BoneData> out = testutil::Poisoned(4);
    // With no pose at the node below the output, the controller has none to hand out and says so
    // through its return value.
    EXPECT_FALSE(ctrl->GetFinalPose(out.data()));
  }
}

}  // namespace
