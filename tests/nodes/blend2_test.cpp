#include "nodes/blend2.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "graph/node_factory.h"
#include "nodes/animation.h"
#include "support/blend_util.h"
#include "support/test_util.h"

namespace pelm {
namespace {

using blendutil::Anim;
using blendutil::NodeOf;

constexpr int kBones = 4;
constexpr float kEps = 1e-4f;
const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

// Input 0 (filter 23) plays a.json (2 s, bones at x = 0) with bone 2 masked
// out. Input 1 (filter 24) plays b.json (1 s, bones at x = 10, one sync
// marker at 0.25 s: event timeline 0, 0.25, 1.0) with bone 3 masked out.
void WriteClips(const testutil::TempDir& dir) {
  dir.Write("a.json", blendutil::ConstClip(kBones, 21, 0.0f));
  dir.Write("b.json", blendutil::ConstClip(kBones, 11, 10.0f,
                                           "\"syncMarkers\": [{\"id\": 1, \"time\": 0.25}], "));
}

std::string Blend2Doc(const std::string& blendExtra, bool input0 = true, bool input1 = true,
                      const std::string& params = blendutil::FloatParams({"w"})) {
  std::string children = testutil::Node("BLEND2", 20, "10", blendExtra);
  if (input0) {
    children += "," + blendutil::Filter(23, 20, 0, "[true, true, false, true]") + "," +
                Anim(21, 23, 0, "a.json");
  }
  if (input1) {
    children += "," + blendutil::Filter(24, 20, 1, "[true, true, true, false]") + "," +
                Anim(22, 24, 0, "b.json");
  }
  return blendutil::OneGraph(params, children, kBones);
}

class Blend2NodeTest : public ::testing::Test {
 protected:
  void SetUp() override { WriteClips(dir); }
  testutil::TempDir dir;
};

struct WeightCase {
  float param;
  float weight;
};

TEST_F(Blend2NodeTest, WeightIsClampedAndMixesValidBones) {
  testutil::Rig rig(Blend2Doc("\"BLEND_WeightParam\": 0"), dir.path());
  const WeightCase cases[] = {{-0.3f, 0.0f}, {0.0f, 0.0f}, {0.25f, 0.25f}, {1.0f, 1.0f},
                              {1.7f, 1.0f},  {kNaN, 0.0f}, {kInf, 1.0f},   {-kInf, 0.0f}};
  for (const WeightCase& c : cases) {
    SCOPED_TRACE(c.param);
    AnimCtrl* ctrl = rig.Make();
    ASSERT_NE(ctrl, nullptr);
    ctrl->SetParameter(0u, c.param);
    ctrl->Update(16.0f, true);
    auto* blend = NodeOf<Blend2State>(ctrl, 20);
    ASSERT_NE(blend, nullptr);
    EXPECT_EQ(blend->weight, c.weight);
    const std::vector<BoneData> pose = blendutil::FinalPose(ctrl);
    for (int b = 0; b < 2; ++b) {
      EXPECT_TRUE(pose[b].valid);
      EXPECT_NEAR(pose[b].position.x, 10.0f * c.weight, kEps);
      EXPECT_NEAR(pose[b].position.y, static_cast<float>(b), kEps);
    }
    // A bone only one input carries comes from that input at any weight.
    EXPECT_TRUE(pose[2].valid);
    EXPECT_NEAR(pose[2].position.x, 10.0f, kEps);
    EXPECT_TRUE(pose[3].valid);
    EXPECT_NEAR(pose[3].position.x, 0.0f, kEps);
  }
}

TEST_F(Blend2NodeTest, UnsuppliableParameterReadsAsZero) {
  const std::string params =
      "[{\"PARAM_Name\": \"w\", \"PARAM_Type\": \"float\", \"PARAM_Default\": 1.0},"
      " {\"PARAM_Name\": \"v\", \"PARAM_Type\": \"vec3\", \"PARAM_Default\": [1, 1, 1]}]";
  for (const char* index : {"1", "7"}) {
    SCOPED_TRACE(index);
    testutil::Rig rig(Blend2Doc(std::string("\"BLEND_WeightParam\": ") + index, true, true, params),
                      dir.path());
    AnimCtrl* ctrl = rig.Make();
    ASSERT_NE(ctrl, nullptr);
    ctrl->Update(16.0f, true);
    EXPECT_EQ(NodeOf<Blend2State>(ctrl, 20)->weight, 0.0f);
    EXPECT_NEAR(blendutil::FinalPose(ctrl)[0].position.x, 0.0f, kEps);
  }
}

TEST_F(Blend2NodeTest, SyncedFollowerTakesLeaderEventPosition) {
  testutil::Rig rig(Blend2Doc("\"BLEND_WeightParam\": 0, \"BLEND_Sync\": true"), dir.path());
  AnimCtrl* ctrl = rig.Make();
  ASSERT_NE(ctrl, nullptr);
  auto* a = NodeOf<AnimationState>(ctrl, 21);
  auto* b = NodeOf<AnimationState>(ctrl, 22);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);

  // At exactly 0.5 input 1 leads: it advances by 100 ms to event 0.4 of its
  // timeline, and input 0 is placed at event 0.4 of its own (800 ms of 2 s).
  ctrl->SetParameter(0u, 0.5f);
  ctrl->Update(100.0f, true);
  EXPECT_NEAR(b->clock, 100.0f, kEps);
  EXPECT_NEAR(a->clock, 800.0f, 1e-2f);

  // Below 0.5 input 0 leads: 900 ms is event 0.45, which is 112.5 ms of b.
  ctrl->SetParameter(0u, 0.3f);
  ctrl->Update(100.0f, true);
  EXPECT_NEAR(a->clock, 900.0f, 1e-2f);
  EXPECT_NEAR(b->clock, 112.5f, 1e-2f);
  EXPECT_NEAR(NodeOf<Blend2State>(ctrl, 20)->GetCurrentEvent(), 0.45f, kEps);
}

struct QueryCase {
  float weight;
  float event;
  float fraction;
};

TEST_F(Blend2NodeTest, EventFollowsInput1FromHalfFractionOnlyAboveHalf) {
  // After 100 ms unsynchronised, a is at event 0.05 / fraction 0.05 and b at
  // event 0.4 / fraction 0.1.
  testutil::Rig rig(Blend2Doc("\"BLEND_WeightParam\": 0"), dir.path());
  const QueryCase cases[] = {{0.4f, 0.05f, 0.05f}, {0.5f, 0.4f, 0.05f}, {0.6f, 0.4f, 0.1f}};
  for (const QueryCase& c : cases) {
    SCOPED_TRACE(c.weight);
    AnimCtrl* ctrl = rig.Make();
    ctrl->SetParameter(0u, c.weight);
    ctrl->Update(100.0f, true);
    auto* blend = NodeOf<Blend2State>(ctrl, 20);
    EXPECT_NEAR(blend->GetCurrentEvent(), c.event, kEps);
    EXPECT_NEAR(blend->GetFraction(), c.fraction, kEps);
    EXPECT_FALSE(blend->IsFinished());
  }
}

KQuaternion RotZ(float radians) {
  return KQuaternion{0.0f, 0.0f, std::sin(radians / 2.0f), std::cos(radians / 2.0f)};
}

void ExpectDelta(const TrajectoryDelta* d, KVec3 p, KQuaternion q) {
  ASSERT_NE(d, nullptr);
  EXPECT_NEAR(d->position.x, p.x, kEps);
  EXPECT_NEAR(d->position.y, p.y, kEps);
  EXPECT_NEAR(d->position.z, p.z, kEps);
  EXPECT_NEAR(d->rotation.x, q.x, kEps);
  EXPECT_NEAR(d->rotation.y, q.y, kEps);
  EXPECT_NEAR(d->rotation.z, q.z, kEps);
  EXPECT_NEAR(d->rotation.w, q.w, kEps);
}

TEST_F(Blend2NodeTest, RootMotionBlendsOnFullAndOtherUpdates) {
  testutil::Rig rig(Blend2Doc("\"BLEND_WeightParam\": 0"), dir.path());
  AnimCtrl* ctrl = rig.Make();
  ASSERT_NE(ctrl, nullptr);
  ctrl->SetParameter(0u, 0.25f);
  ctrl->Update(16.0f, true);
  auto* blend = NodeOf<Blend2State>(ctrl, 20);
  BRIXBaseNodeState* a = blend->GetInput(0);
  BRIXBaseNodeState* b = blend->GetInput(1);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  PosePool& pool = ctrl->GetPosePool();
  const float kQuarterTurn = 1.5707964f;

  // Known root motion on both inputs, then the blend evaluated again within
  // the same frame (the inputs are already done and keep their poses).
  blendutil::FileDelta(ctrl, a->poseIndex, blendutil::Delta(4, 0, 0, KQuaternion{}));
  blendutil::FileDelta(ctrl, b->poseIndex, blendutil::Delta(0, 8, 0, RotZ(kQuarterTurn)));
  blend->lastUpdateFrame = 0;
  blend->Update(16.0f, true);
  ExpectDelta(pool.FindTrajectoryDelta(blend->poseIndex), KVec3{3, 2, 0}, RotZ(kQuarterTurn / 4));

  // Without a full update no pose is taken and the root motion is filed
  // under the pose index of the last full update, where the host finds it.
  const int lastFull = blend->poseIndex;
  ctrl->Update(16.0f, false);
  EXPECT_EQ(blend->poseIndex, lastFull);
  ExpectDelta(pool.FindTrajectoryDelta(lastFull), KVec3{0, 0, 0}, KQuaternion{});
  blendutil::FileDelta(ctrl, a->poseIndex, blendutil::Delta(0, 0, -2, RotZ(kQuarterTurn)));
  blendutil::FileDelta(ctrl, b->poseIndex, blendutil::Delta(0, 0, 2, KQuaternion{}));
  const int nextPose = pool.GetNextPose();
  blend->lastUpdateFrame = 0;
  blend->Update(16.0f, true);
  EXPECT_EQ(blend->poseIndex, lastFull);
  EXPECT_EQ(pool.GetNextPose(), nextPose);
  KVec3 pos;
  KQuaternion rot;
  ASSERT_TRUE(ctrl->GetTrajectoryDelta(1.0f, &pos, &rot));
  EXPECT_NEAR(pos.z, -1.0f, kEps);
  EXPECT_NEAR(rot.z, RotZ(kQuarterTurn * 0.75f).z, kEps);
  EXPECT_NEAR(rot.w, RotZ(kQuarterTurn * 0.75f).w, kEps);
}

void ExpectInvalidRest(const BoneData& bone) {
  EXPECT_FALSE(bone.valid);
  EXPECT_EQ(bone.position.x, 0.0f);
  EXPECT_EQ(bone.position.y, 0.0f);
  EXPECT_EQ(bone.position.z, 0.0f);
  EXPECT_EQ(bone.rotation.w, 1.0f);
  EXPECT_EQ(bone.scale, 1.0f);
}

TEST_F(Blend2NodeTest, MissingInputCountsAsAbsent) {
  // Only input slot 1 is wired: its pose passes at any weight, and bone 3,
  // which it does not carry, is an invalid rest bone.
  testutil::Rig rig(Blend2Doc("\"BLEND_WeightParam\": 0", false, true), dir.path());
  for (float w : {0.0f, 0.5f, 1.0f}) {
    SCOPED_TRACE(w);
    AnimCtrl* ctrl = rig.Make();
    ASSERT_NE(ctrl, nullptr);
    auto* blend = NodeOf<Blend2State>(ctrl, 20);
    ctrl->SetParameter(0u, w);
    ctrl->Update(100.0f, true);
    const std::vector<BoneData> pose = blendutil::FinalPose(ctrl);
    for (int i = 0; i < 3; ++i) {
      EXPECT_TRUE(pose[i].valid);
      EXPECT_NEAR(pose[i].position.x, 10.0f, kEps);
    }
    ExpectInvalidRest(pose[3]);
    EXPECT_NEAR(blend->GetCurrentEvent(), w >= 0.5f ? 0.4f : 0.0f, kEps);
  }
}

TEST_F(Blend2NodeTest, SyncWithoutLeaderLetsFollowerAdvance) {
  testutil::Rig rig(Blend2Doc("\"BLEND_WeightParam\": 0, \"BLEND_Sync\": true", true, false),
                    dir.path());
  AnimCtrl* ctrl = rig.Make();
  ASSERT_NE(ctrl, nullptr);
  ctrl->SetParameter(0u, 0.8f);
  ctrl->Update(100.0f, true);
  ctrl->Update(100.0f, true);
  EXPECT_NEAR(NodeOf<AnimationState>(ctrl, 21)->clock, 200.0f, kEps);
  EXPECT_EQ(NodeOf<Blend2State>(ctrl, 20)->GetFraction(), 0.0f);  // fewer than two inputs
}

TEST_F(Blend2NodeTest, NoInputsGiveInvalidRestBones) {
  testutil::Rig rig(Blend2Doc("\"BLEND_WeightParam\": 0", false, false), dir.path());
  AnimCtrl* ctrl = rig.Make();
  ASSERT_NE(ctrl, nullptr);
  ctrl->SetParameter(0u, 0.5f);
  ctrl->Update(16.0f, true);
  for (const BoneData& bone : blendutil::FinalPose(ctrl)) ExpectInvalidRest(bone);
  EXPECT_TRUE(blendutil::WasActive(ctrl, 20));
}

struct InitCase {
  const char* extra;
  bool ok;
  bool sync;
};

TEST(Blend2NodeInit, ReadsWeightParameterAndSync) {
  const InitCase cases[] = {
      {"\"BLEND_WeightParam\": 3", true, false},
      {"\"BLEND_WeightParam\": 3, \"BLEND_Sync\": true", true, true},
      {"\"BLEND_WeightParam\": 3, \"BLEND_Sync\": 1", true, false},
      {"\"BLEND_WeightParam\": 3, \"BLEND_Sync\": \"true\"", true, false},
      {"", false, false},
      {"\"BLEND_WeightParam\": -1", false, false},
      {"\"BLEND_WeightParam\": 0.5", false, false},
  };
  for (const InitCase& c : cases) {
    SCOPED_TRACE(c.extra);
    rapidjson::Document doc;
    const std::string text = testutil::Node("BLEND2", 20, "10", c.extra);
    ASSERT_TRUE(json::Parse(doc, text.data(), text.size()));
    BRIXBaseNodeDef* d = CreateBlend2Def(doc, DOLPBase::GetDefaultAlloc());
    ASSERT_EQ(d != nullptr, c.ok);
    if (d == nullptr) continue;
    auto* bdef = dynamic_cast<Blend2Def*>(d);
    ASSERT_NE(bdef, nullptr);
    EXPECT_EQ(bdef->weightParam, 3u);
    EXPECT_EQ(bdef->sync, c.sync);
    EXPECT_EQ(bdef->Validate(), 0);
    bdef->SetInput(1, 5);
    EXPECT_EQ(bdef->Validate(), 1);
    d->Release();
  }
}

TEST_F(Blend2NodeTest, FractionFollowsTheClockAfterTheLeaderMovesItBack) {
  // Input 1 plays b.json once (1 s, not looping). While it leads it runs past
  // its end and holds it; once input 0 leads, the synchronisation puts b's
  // clock back near its start, and b's fraction follows that clock (its end
  // report stays, so it reports no second end).
  const std::string children =
      testutil::Node("BLEND2", 20, "10", "\"BLEND_WeightParam\": 0, \"BLEND_Sync\": true") + "," +
      Anim(21, 20, 0, "a.json") + "," +
      testutil::Node(
          "ANIMATION", 22, "20",
          "\"NODE_ParentIndex\": 1, \"ANIM_ClipName\": \"b.json\", \"NODE_Loop\": false");
  testutil::Rig rig(blendutil::OneGraph(blendutil::FloatParams({"w"}), children, kBones),
                    dir.path());
  AnimCtrl* ctrl = rig.Make();
  ASSERT_NE(ctrl, nullptr);
  BlendTreeGraphState* graph = ctrl->GetCurrentGraphState();
  ASSERT_NE(graph, nullptr);

  ctrl->SetParameter(0u, 1.0f);
  ctrl->Update(600.0f, true);
  ctrl->Update(600.0f, true);
  BRIXBaseNodeState* b = graph->FindNode(22);
  ASSERT_NE(b, nullptr);
  EXPECT_TRUE(b->IsFinished());
  EXPECT_EQ(b->GetFraction(), 1.0f) << "held at its end";
  EXPECT_EQ(graph->FindNode(20)->GetFraction(), 1.0f) << "the blend answers with input 1";

  // Input 0 leads from its start: 100 ms of a (2 s, no markers) is event
  // position 0.05, which is 12.5 ms of b (timeline 0, 0.25 s, 1 s).
  ctrl->SetParameter(0u, 0.0f);
  ctrl->Update(100.0f, true);
  EXPECT_FALSE(b->IsFinished());
  EXPECT_NEAR(b->GetFraction(), 0.0125f, 1e-6f);
  EXPECT_NEAR(graph->FindNode(21)->GetFraction(), 0.05f, 1e-6f);
}

}  // namespace
}  // namespace pelm
