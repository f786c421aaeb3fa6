/*
 * Runs the feathered two-input blend inside small graphs and reads the weight each bone got from
 * its x position. The fixture writes two constant clips and Doc() wires them under node 20; a test
 * then makes a controller, sets parameter 0 and updates before it looks at poses, clocks or
 * queries. The weight has to be set first because the update is what consumes it. Root motion is
 * tested by filing deltas by hand and running the node again in the same frame. The loading test
 * skips the graph and calls the def factory directly.
 */
#include "nodes/feather_blend2.h"

#include <gtest/gtest.h>

#include <cmath>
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

constexpr int kBones = 5;
constexpr float kEps = 1e-4f;

// Input 0 plays a.json (2 s, bones at x = 0); input 1 plays b.json (1 s,
// bones at x = 10, sync marker at 0.25 s). A bone's x is 10 times the weight
// it was blended with.
class FeatherBlend2NodeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir.Write("a.json", blendutil::ConstClip(kBones, 21, 0.0f));
    dir.Write("b.json", blendutil::ConstClip(kBones, 11, 10.0f,
                                             "\"syncMarkers\": [{\"id\": 1, \"time\": 0.25}], "));
  }

  // Leaving an input out drops only its clip node; the other clip keeps its own input slot, 0 or
  // 1.
  std::string Doc(const std::string& nodeExtra, bool input0 = true, bool input1 = true) const {
    std::string children = testutil::Node("FEATHERBLEND2", 20, "10", nodeExtra);
    if (input0) children += "," + Anim(21, 20, 0, "a.json");
    if (input1) children += "," + Anim(22, 20, 1, "b.json");
    return blendutil::OneGraph(blendutil::FloatParams({"w"}), children, kBones);
  }

  testutil::TempDir dir;
};

struct FeatherCase {
  const char* feathers;
  float param;
  std::vector<float> boneWeights;
};

// A bone blends with the node weight until that weight is greater than its feather, then takes
// input 1 alone. With [1, 0.5, 0] at 0.3, bones 0 and 1 blend to x = 3, while bone 2 jumps to x =
// 10 because 0.3 > 0. Bones 3 and 4 have no value and behave as if it were 0.
TEST_F(FeatherBlend2NodeTest, BonePassesToInput1OnceWeightExceedsItsFeather) {
  const FeatherCase cases[] = {
      {"[1, 0.5, 0]", 0.3f, {0.3f, 0.3f, 1, 1, 1}},
      {"[1, 0.5, 0]", 0.6f, {0.6f, 1, 1, 1, 1}},
      {"[1, 0.5, 0]", 0.5f, {0.5f, 0.5f, 1, 1, 1}},  // at the feather value: still blends
      {"[1, 0.5, 0]", 0.0f, {0, 0, 0, 0, 0}},
      {"[1, 0.5, 0]", 1.0f, {1, 1, 1, 1, 1}},
      {"[1, 0.5, 0]", 1.7f, {1, 1, 1, 1, 1}},   // clamped
      {"[1, 0.5, 0]", -0.4f, {0, 0, 0, 0, 0}},  // clamped
      // Negative feathers give input 1 even at 0; extra values are ignored.
      {"[-1, 2, 1, 0.2, 0.25, 0.9, -3]", 0.0f, {1, 0, 0, 0, 0}},
      {"[-1, 2, 1, 0.2, 0.25, 0.9, -3]", 0.25f, {1, 0.25f, 0.25f, 1, 0.25f}},
      {"[]", 0.01f, {1, 1, 1, 1, 1}},
  };
  for (const FeatherCase& c : cases) {
    SCOPED_TRACE(testing::Message() << c.feathers << " w=" << c.param);
    testutil::Rig rig(
        Doc(std::string("\"BLEND_WeightParam\": 0, \"FEATHER_Values\": ") + c.feathers),
        dir.path());
    AnimCtrl* ctrl = rig.Make();
    ASSERT_NE(ctrl, nullptr);
    ctrl->SetParameter(0u, c.param);
    ctrl->Update(16.0f, true);
    const std::vector<BoneData> pose = blendutil::FinalPose(ctrl);
    for (int b = 0; b < kBones; ++b) {
      EXPECT_TRUE(pose[b].valid) << b;
      EXPECT_NEAR(pose[b].position.x, 10.0f * c.boneWeights[b], kEps) << b;
      // Both clips put bone b at y = b, so no weight can change y; a different value would mean
      // that bones were mixed up.
      EXPECT_NEAR(pose[b].position.y, static_cast<float>(b), kEps) << b;
    }
  }
}

TEST_F(FeatherBlend2NodeTest, SyncWithoutFeathersHandsEveryBoneOver) {
  testutil::Rig rig(Doc("\"BLEND_WeightParam\": 0, \"BLEND_Sync\": true"), dir.path());
  AnimCtrl* ctrl = rig.Make();
  ASSERT_NE(ctrl, nullptr);
  ctrl->SetParameter(0u, 0.2f);
  // Clip b reaches event 1 at its marker, 250 ms, so event 0.05 lies at 0.05 * 250 = 12.5 ms.
  // Weight 0.2 exceeds the default feather of 0, which gives the bones to input 1 while input 0
  // still leads the timing.
  ctrl->Update(100.0f, true);
  // Input 0 leads: 100 ms of 2 s is event 0.05, i.e. 12.5 ms of b.
  EXPECT_NEAR(NodeOf<AnimationState>(ctrl, 21)->clock, 100.0f, kEps);
  EXPECT_NEAR(NodeOf<AnimationState>(ctrl, 22)->clock, 12.5f, 1e-2f);
  for (const BoneData& bone : blendutil::FinalPose(ctrl)) {
    EXPECT_NEAR(bone.position.x, 10.0f, kEps);
  }
  // At 0.5 input 1 leads.
  ctrl->SetParameter(0u, 0.5f);
  // The leader advances by the whole step: 12.5 + 100 = 112.5 ms.
  ctrl->Update(100.0f, true);
  EXPECT_NEAR(NodeOf<AnimationState>(ctrl, 22)->clock, 112.5f, 1e-2f);
}

struct QueryCase {
  float weight;
  float event;
  float fraction;
};

TEST_F(FeatherBlend2NodeTest, QueriesFollowInput1FromHalf) {
  // After 100 ms unsynchronised: a at event / fraction 0.05, b at event 0.4
  // and fraction 0.1.
  testutil::Rig rig(Doc("\"BLEND_WeightParam\": 0"), dir.path());
  // Clip a has run 100 of 2000 ms, hence 0.05 for both queries. Clip b is 100 of 250 ms towards
  // its marker, event 0.4, and 100 of 1000 ms through, fraction 0.1.
  const QueryCase cases[] = {{0.49f, 0.05f, 0.05f}, {0.5f, 0.4f, 0.1f}, {0.9f, 0.4f, 0.1f}};
  for (const QueryCase& c : cases) {
    SCOPED_TRACE(c.weight);
    // A new controller per case starts the clocks at zero; a reused one would be at 200 ms in the
    // second case.
    AnimCtrl* ctrl = rig.Make();
    ASSERT_NE(ctrl, nullptr);
    ctrl->SetParameter(0u, c.weight);
    ctrl->Update(100.0f, true);
    auto* node = NodeOf<FeatherBlend2State>(ctrl, 20);
    EXPECT_NEAR(node->GetCurrentEvent(), c.event, kEps);
    EXPECT_NEAR(node->GetFraction(), c.fraction, kEps);
  }
}

// Feathers apply to bones only. At weight 0.25 the root motion is 0.75 * (4, 0, 0) + 0.25 * (0, 8,
// 0) = (3, 2, 0), although feathers of 0 have moved the bones to input 1 entirely.
TEST_F(FeatherBlend2NodeTest, RootMotionUsesTheNodeWeight) {
  testutil::Rig rig(Doc("\"BLEND_WeightParam\": 0, \"FEATHER_Values\": [0, 0, 0, 0, 0]"),
                    dir.path());
  AnimCtrl* ctrl = rig.Make();
  ASSERT_NE(ctrl, nullptr);
  ctrl->SetParameter(0u, 0.25f);
  ctrl->Update(16.0f, true);
  auto* node = NodeOf<FeatherBlend2State>(ctrl, 20);
  blendutil::FileDelta(ctrl, NodeOf<AnimationState>(ctrl, 21)->poseIndex,
                       blendutil::Delta(4, 0, 0, KQuaternion{}));
  blendutil::FileDelta(ctrl, NodeOf<AnimationState>(ctrl, 22)->poseIndex,
                       blendutil::Delta(0, 8, 0, KQuaternion{}));
  // Clears the once-per-frame stamp so the node runs again and picks up the deltas just filed.
  // They are keyed by the clips' pose indices, which is why a full update had to come first.
  node->lastUpdateFrame = 0;
  node->Update(16.0f, true);
  const TrajectoryDelta* d = ctrl->GetPosePool().FindTrajectoryDelta(node->poseIndex);
  ASSERT_NE(d, nullptr);
  EXPECT_NEAR(d->position.x, 3.0f, kEps);
  EXPECT_NEAR(d->position.y, 2.0f, kEps);
  // The bones themselves went over to input 1 completely.
  const BoneData* pose = ctrl->GetPosePool().GetPose(node->poseIndex);
  ASSERT_NE(pose, nullptr);
  EXPECT_NEAR(pose[0].position.x, 10.0f, kEps);
}

TEST_F(FeatherBlend2NodeTest, MissingInputCountsAsAbsent) {
  // Only input 0: bones that would go over to input 1 keep input 0's data.
  testutil::Rig rig(Doc("\"BLEND_WeightParam\": 0, \"FEATHER_Values\": [1, 0]", true, false),
                    dir.path());
  AnimCtrl* ctrl = rig.Make();
  ASSERT_NE(ctrl, nullptr);
  auto* node = NodeOf<FeatherBlend2State>(ctrl, 20);
  // Validate() returns 0 with an input absent, yet the node has loaded and still updates.
  EXPECT_EQ(node->def->Validate(), 0);
  ctrl->SetParameter(0u, 0.7f);
  ctrl->Update(100.0f, true);
  for (const BoneData& bone : blendutil::FinalPose(ctrl)) {
    EXPECT_TRUE(bone.valid);
    EXPECT_NEAR(bone.position.x, 0.0f, kEps);
  }
  EXPECT_EQ(node->GetCurrentEvent(), 0.0f);  // asks the absent input 1
  EXPECT_EQ(node->GetFraction(), 0.0f);
}

struct InitCase {
  const char* extra;
  bool ok;
  std::vector<float> feathers;
  bool sync;
};

// Values are matched to bones by position, so one bad element fails the whole load. 1e39 is a
// valid JSON number but lies beyond the largest float, about 3.4e38. Leaving the key out is the
// same as giving an empty list; the weight parameter is required.
TEST(FeatherBlend2NodeInit, ReadsFeatherValuesInOrderOrFails) {
  const InitCase cases[] = {
      {"\"BLEND_WeightParam\": 2", true, {}, false},
      {"\"BLEND_WeightParam\": 2, \"FEATHER_Values\": [1, 0.5, -2]", true, {1, 0.5f, -2}, false},
      {"\"BLEND_WeightParam\": 2, \"BLEND_Sync\": true, \"FEATHER_Values\": []", true, {}, true},
      {"\"FEATHER_Values\": [1]", false, {}, false},
      {"\"BLEND_WeightParam\": 2, \"FEATHER_Values\": 1", false, {}, false},
      {"\"BLEND_WeightParam\": 2, \"FEATHER_Values\": {\"a\": 1}", false, {}, false},
      // A skipped element would shift later values onto the wrong bones.
      {"\"BLEND_WeightParam\": 2, \"FEATHER_Values\": [1, \"0.5\", 0]", false, {}, false},
      {"\"BLEND_WeightParam\": 2, \"FEATHER_Values\": [1, null]", false, {}, false},
      {"\"BLEND_WeightParam\": 2, \"FEATHER_Values\": [1e39]", false, {}, false},
  };
  for (const InitCase& c : cases) {
    SCOPED_TRACE(c.extra);
    rapidjson::Document doc;
    const std::string text = testutil::Node("FEATHERBLEND2", 20, "10", c.extra);
    ASSERT_TRUE(json::Parse(doc, text.data(), text.size()));
    BRIXBaseNodeDef* d = CreateFeatherBlend2Def(doc, DOLPBase::GetDefaultAlloc());
    ASSERT_EQ(d != nullptr, c.ok);
    if (d == nullptr) continue;
    auto* fdef = dynamic_cast<FeatherBlend2Def*>(d);
    ASSERT_NE(fdef, nullptr);
    EXPECT_EQ(fdef->weightParam, 2u);
    EXPECT_EQ(fdef->featherValues, c.feathers);
    EXPECT_EQ(fdef->sync, c.sync);
    d->Release();
  }
}

}  // namespace
}  // namespace pelm
