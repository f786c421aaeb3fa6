// The matching node: its optional attributes, the rest pose it writes into a
// fresh pool buffer on every call, and the pool's use across frames.
#include "nodes/mm_node.h"

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <memory>
#include <string>
#include <vector>

#include "anim/anim_ctrl.h"
#include "graph/node_factory.h"
#include "support/joint_util.h"
#include "support/test_util.h"

using pelm::AnimCtrl;
using pelm::BoneData;

namespace {

// Checks a node whose pose is the same whatever its attributes, parameters or time step. The load
// test builds a definition straight from JSON and reads its fields. The pose tests run a whole
// controller, then find the node's buffer in the pose pool through its poseIndex. That index is
// only good for the latest call, so it is read again after each update.
constexpr int kBones = 60;

// Compares with zero tolerance, since the rest pose is made of constants and involves no
// arithmetic that could round. The caller must pass at least count bones and a non-null pose.
void ExpectRest(const BoneData* pose, int count) {
  for (int b = 0; b < count; ++b) {
    SCOPED_TRACE("bone " + std::to_string(b));
    JU_EXPECT_VEC_NEAR(jointutil::V(0, 0, 0), pose[b].position, 0.0f);
    JU_EXPECT_QUAT_NEAR(jointutil::Q(0, 0, 0, 1), pose[b].rotation, 0.0f);
    EXPECT_EQ(1.0f, pose[b].scale);
    EXPECT_TRUE(pose[b].valid);
  }
}

// A value of the wrong type or range does not stop the load: the field keeps its default and the
// report names the key. An absent attribute takes the same default silently.
TEST(MMNodeLoad, OptionalAttributes) {
  struct Row {
    const char* name;
    const char* attrs;
    float scale;
    uint32_t option;
    uint32_t vectorParam;
    const char* reported;  // key named in a report, or "" for none
  };
  // 4294967295 is the largest uint32_t, so AllGiven fails if the option is read as a signed int.
  // Its scale is written as the integer 2, which must be accepted for a float field.
  const Row rows[] = {
      {"Defaults", "", 1.0f, 1u, 0u, ""},
      {"AllGiven", "\"MM_Scale\": 2, \"MM_Option\": 4294967295, \"MM_VectorParam\": 5", 2.0f,
       4294967295u, 5u, ""},
      {"FloatScale", "\"MM_Scale\": 0.25", 0.25f, 1u, 0u, ""},
      {"BadScale", "\"MM_Scale\": \"big\"", 1.0f, 1u, 0u, "MM_Scale"},
      {"NegativeOption", "\"MM_Option\": -1", 1.0f, 1u, 0u, "MM_Option"},
      {"FloatParameter", "\"MM_VectorParam\": 1.5", 1.0f, 1u, 0u, "MM_VectorParam"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    rapidjson::Document doc;
    doc.Parse(testutil::Node("MMNODE", 4, "1", row.attrs).c_str());
    ASSERT_FALSE(doc.HasParseError());
    // Created before the definition so that reports raised during loading are there to check.
    jointutil::DiagSink sink;
    auto* d =
        dynamic_cast<pelm::MMNodeDef*>(pelm::CreateMMNodeDef(doc, DOLPBase::GetDefaultAlloc()));
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(row.scale, d->scale);
    EXPECT_EQ(row.option, d->option);
    EXPECT_EQ(row.vectorParam, d->vectorParam);
    if (*row.reported != '\0') {
      EXPECT_TRUE(sink.Mentions(row.reported)) << sink.All();
    } else {
      EXPECT_TRUE(sink.reports.empty()) << sink.All();
    }
    // The definition is held by a raw pointer, so each row must release its own.
    d->Release();
  }
}

// Output 10 <- matching node 11 on a 60-bone chain.
class MMRig {
 public:
  explicit MMRig(const std::string& attrs = "") {
    const std::string children =
        testutil::Output(10, 1) + "," + testutil::Node("MMNODE", 11, "10", attrs);
    rig_ = std::make_unique<testutil::Rig>(
        jointutil::OneStateDefinition("[{\"PARAM_Name\": \"v\", \"PARAM_Type\": \"vec3\"}]",
                                      children, testutil::ChainSkeleton(kBones)));
    ctrl = rig_->Make();
  }
  AnimCtrl* ctrl = nullptr;

 private:
  std::unique_ptr<testutil::Rig> rig_;
};

TEST(MMNodePose, EveryBoneAtRestAndValidInEveryUpdate) {
  const char* variants[] = {"", "\"MM_Scale\": 7.5, \"MM_Option\": 3, \"MM_VectorParam\": 0"};
  for (const char* attrs : variants) {
    SCOPED_TRACE(attrs);
    MMRig rig(attrs);
    ASSERT_NE(rig.ctrl, nullptr);
    // Gives the pool a used buffer before the loop, so the first PoisonPool already has something
    // to spoil.
    rig.ctrl->Update(16.0f, true);
    const struct {
      float dt;
      bool full;
    } frames[] = {{16.0f, true}, {500.0f, false}, {0.0f, true}};
    for (const auto& f : frames) {
      SCOPED_TRACE(testing::Message() << "dt " << f.dt << (f.full ? " full" : " not full"));
      // The parameter changes with every row, for example to (500, -500, 1) in the second, and the
      // pose must not follow it.
      ASSERT_TRUE(rig.ctrl->SetParameter(0, f.dt, -f.dt, 1.0f));
      jointutil::PoisonPool(rig.ctrl);  // reused buffers must be written whole
      rig.ctrl->Update(f.dt, f.full);
      // Read even when the update is not full, because this node writes its pose then too. The
      // final pose is checked for full updates only.
      const std::vector<BoneData> pose = jointutil::NodePose(rig.ctrl, 11);
      ASSERT_EQ(pose.size(), static_cast<size_t>(kBones));
      ExpectRest(pose.data(), kBones);
      if (f.full) {
        std::vector<BoneData> out = testutil::Poisoned(kBones);
        ASSERT_TRUE(rig.ctrl->GetFinalPose(out.data()));
        ExpectRest(out.data(), kBones);
      }
      // No root motion is filed for the node's pose.
      EXPECT_EQ(nullptr, rig.ctrl->GetPosePool().FindTrajectoryDelta(
                             jointutil::NodeState(rig.ctrl, 11)->poseIndex));
    }
  }
}

TEST(MMNodePose, EachCallTakesItsOwnBuffer) {
  MMRig rig;
  ASSERT_NE(rig.ctrl, nullptr);
  rig.ctrl->Update(16.0f, true);
  pelm::BRIXBaseNodeState* node = jointutil::NodeState(rig.ctrl, 11);
  ASSERT_NE(node, nullptr);
  pelm::PosePool& pool = rig.ctrl->GetPosePool();
  const int first = node->poseIndex;
  ASSERT_GE(first, 0);
  // One index was taken in the whole frame, so the output node above passes this pose on without a
  // buffer of its own.
  EXPECT_EQ(first + 1, pool.GetNextPose());

  // Calling the node directly skips the graph. With first at 0, the node moves to index 1 and the
  // next free index becomes 2.
  node->Update(16.0f, true);  // a second parent in the same frame
  EXPECT_EQ(first + 1, node->poseIndex);
  EXPECT_EQ(first + 2, pool.GetNextPose());
  EXPECT_EQ((std::vector<unsigned int>{11, 11}), jointutil::ActiveNodes(rig.ctrl));
  // The first parent may still be using the earlier buffer, so the second call must leave it
  // intact.
  ExpectRest(pool.GetPose(first), kBones);
  ExpectRest(pool.GetPose(node->poseIndex), kBones);

  // Later frames reuse the buffers the pool already has.
  const uint32_t buffers = pool.GetFrameBufferCount();
  for (int i = 0; i < 5; ++i) rig.ctrl->Update(16.0f, i % 2 == 0);
  EXPECT_EQ(buffers, pool.GetFrameBufferCount());
}

TEST(MMNodePose, TwoParentsInTheGraphGetTwoBuffers) {
  const std::string children =
      jointutil::TwoParentsOf(testutil::Node("MMNODE", 30, jointutil::kSharedParents));
  testutil::Rig rig(
      jointutil::OneStateDefinition("[{\"PARAM_Name\": \"w\", \"PARAM_Type\": \"float\"}]",
                                    children, testutil::ChainSkeleton(kBones)));
  AnimCtrl* ctrl = rig.Make();
  ASSERT_NE(ctrl, nullptr);
  ctrl->Update(16.0f, true);
  EXPECT_EQ(2, jointutil::CountOf(jointutil::ActiveNodes(ctrl), 30));
  // Taken from the two parents, because node 30 itself remembers only the buffer of its last call.
  const int a = jointutil::NodeState(ctrl, 21)->poseIndex;
  const int b = jointutil::NodeState(ctrl, 22)->poseIndex;
  EXPECT_NE(a, b);
  ASSERT_NE(ctrl->GetPosePool().GetPose(a), nullptr);
  ASSERT_NE(ctrl->GetPosePool().GetPose(b), nullptr);
  ExpectRest(ctrl->GetPosePool().GetPose(a), kBones);
  ExpectRest(ctrl->GetPosePool().GetPose(b), kBones);
}

}  // namespace
