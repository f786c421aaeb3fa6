#include "nodes/single_frame.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "graph/node_factory.h"
#include "nodes/animation.h"
#include "support/test_util.h"
#include "support/timing_util.h"

namespace {

using pelm::AnimationState;
using pelm::AnimCtrl;
using pelm::SingleFrameState;
using testutil::Node;
using timingutil::ClipNode;
using timingutil::IntParam;
using timingutil::NodeOf;

constexpr uint32_t kHold = 4;
constexpr uint32_t kClip = 5;
constexpr int kBones = 2;
constexpr float kStep = 16.7f;

// A Switch on a gate parameter between a SingleFrame (over a 2.0 s clip,
// optionally through a ModifyPlaybackSpeed at speed 1) and another clip, so
// that gate 1 leaves the SingleFrame without update for a frame.
class SingleFrameNodeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.Write("long.json", timingutil::TaggedClip(kBones, 21, 10.0f, 1.0f));
    dir_.Write("other.json", timingutil::TaggedClip(kBones, 21, 10.0f, 9.0f));
  }

  AnimCtrl* Make(const std::string& holdExtra, const std::string& clip = "long.json",
                 bool viaSpeed = false) {
    std::vector<std::string> nodes = {
        Node("SWITCH", 3, "2", "\"SWITCH_SelectParam\": 0"),
        Node("SINGLEFRAME", kHold, "3", holdExtra),
        ClipNode(9, 3, 1, "other.json"),
    };
    if (viaSpeed) {
      nodes.push_back(Node("MODIFYPLAYBACKSPEED", 6, "4", "\"SPEED_Param\": 1"));
      nodes.push_back(ClipNode(kClip, 6, 0, clip));
    } else {
      nodes.push_back(ClipNode(kClip, kHold, 0, clip));
    }
    rig_.reset(new testutil::Rig(
        timingutil::OneGraph({IntParam("gate", 0), timingutil::FloatParam("speed", 1.0f)}, nodes,
                             kBones),
        dir_.path()));
    return rig_->Make();
  }

  static float Clock(AnimCtrl* c) {
    auto* a = NodeOf<AnimationState>(c, kClip);
    return a != nullptr ? a->clock : -1.0f;
  }

  testutil::TempDir dir_;
  std::unique_ptr<testutil::Rig> rig_;
};

TEST_F(SingleFrameNodeTest, HoldsTheConfiguredMomentAcrossRestarts) {
  struct Case {
    const char* name;
    std::string extra;
    std::string clip;
    bool viaSpeed;
    float clockMs;
  };
  const Case kCases[] = {
      {"seconds", "\"SINGLEFRAME_Mode\": 0, \"SINGLEFRAME_Value\": 0.5", "long.json", false, 500},
      {"seconds by default", "\"SINGLEFRAME_Value\": 0.5", "long.json", false, 500},
      {"fraction", "\"SINGLEFRAME_Mode\": 1, \"SINGLEFRAME_Value\": 0.25", "long.json", false, 500},
      {"whole fraction", "\"SINGLEFRAME_Mode\": 1, \"SINGLEFRAME_Value\": 1", "long.json", false,
       2000},
      {"other mode holds the start", "\"SINGLEFRAME_Mode\": 2, \"SINGLEFRAME_Value\": 0.5",
       "long.json", false, 0},
      {"negative seconds hold the start", "\"SINGLEFRAME_Value\": -1", "long.json", false, 0},
      {"fraction without clip", "\"SINGLEFRAME_Mode\": 1, \"SINGLEFRAME_Value\": 0.25",
       "missing.json", false, 0},
      // Not a clip node below: the fraction is taken as milliseconds.
      {"fraction through another node", "\"SINGLEFRAME_Mode\": 1, \"SINGLEFRAME_Value\": 0.25",
       "long.json", true, 0.25f},
  };
  for (const Case& k : kCases) {
    SCOPED_TRACE(k.name);
    AnimCtrl* c = Make(k.extra, k.clip, k.viaSpeed);
    ASSERT_NE(c, nullptr);
    for (int round = 0; round < 3; ++round) {
      SCOPED_TRACE("round " + std::to_string(round));
      for (int i = 0; i < 3; ++i) {
        c->Update(kStep, true);
        EXPECT_NEAR(Clock(c), k.clockMs, 1e-3f);
      }
      // A frame away, then the node restarts and repositions its input.
      c->SetParameter(0u, 1);
      c->Update(kStep, true);
      c->SetParameter(0u, 0);
    }
  }
}

TEST_F(SingleFrameNodeTest, ShowsTheHeldFrameAndConvertsTheFractionOnce) {
  AnimCtrl* c = Make("\"SINGLEFRAME_Mode\": 1, \"SINGLEFRAME_Value\": 0.25");
  ASSERT_NE(c, nullptr);
  auto* hold = NodeOf<SingleFrameState>(c, kHold);
  ASSERT_NE(hold, nullptr);
  EXPECT_EQ(hold->fractionPending, 1u);
  EXPECT_FLOAT_EQ(hold->frameTime, 0.25f);
  c->Update(kStep, true);
  EXPECT_EQ(hold->fractionPending, 0u);
  EXPECT_FLOAT_EQ(hold->frameTime, 500.0f);
  std::vector<pelm::BoneData> out = testutil::Poisoned(kBones);
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(c->GetFinalPose(out.data()));
    EXPECT_NEAR(out[0].position.x, 5.0f, 1e-4f);  // frame 5 of the 10 Hz clip
    EXPECT_FLOAT_EQ(out[1].position.y, 1.0f);
    EXPECT_FLOAT_EQ(out[1].position.z, 1.0f);
    c->Update(kStep, true);
  }
}

TEST_F(SingleFrameNodeTest, RepositionsAfterAGapOfMoreThanHalfTheFrameCounter) {
  AnimCtrl* c = Make("\"SINGLEFRAME_Value\": 0.5");
  ASSERT_NE(c, nullptr);
  auto* hold = NodeOf<SingleFrameState>(c, kHold);
  ASSERT_NE(hold, nullptr);
  // As if last updated 2^31 frames before the first one: the signed frame
  // difference is negative, yet the node was not updated in the previous frame
  // and its input starts over.
  hold->lastUpdateFrame = 0x80000001u;
  c->Update(kStep, true);
  EXPECT_NEAR(Clock(c), 500.0f, 1e-3f);
}

TEST_F(SingleFrameNodeTest, AbsentInputGivesNoPose) {
  rig_.reset(new testutil::Rig(
      timingutil::OneGraph({}, {Node("SINGLEFRAME", kHold, "2", "\"SINGLEFRAME_Value\": 0.5")},
                           kBones),
      dir_.path()));
  AnimCtrl* c = rig_->Make();
  ASSERT_NE(c, nullptr);
  c->Update(kStep, true);
  auto* hold = NodeOf<SingleFrameState>(c, kHold);
  ASSERT_NE(hold, nullptr);
  EXPECT_EQ(hold->poseIndex, -1);
  std::vector<pelm::BoneData> out = testutil::Poisoned(kBones);
  EXPECT_FALSE(c->GetFinalPose(out.data()));
  EXPECT_FALSE(hold->IsFinished());
  EXPECT_EQ(hold->GetFraction(), 0.0f);
}

TEST(SingleFrameNodeLoad, ReadsModeAndValueAndReportsBadOnes) {
  struct Case {
    const char* extra;
    uint32_t mode;
    float value;
    const char* diag;  // text expected in a diagnostic, or null for none
  };
  const Case kCases[] = {
      {"", 0, 0.0f, nullptr},
      {", \"SINGLEFRAME_Mode\": 1, \"SINGLEFRAME_Value\": 3", 1, 3.0f, nullptr},
      {", \"SINGLEFRAME_Value\": 0.75", 0, 0.75f, nullptr},
      {", \"SINGLEFRAME_Mode\": \"1\"", 0, 0.0f, "SINGLEFRAME_Mode"},
      {", \"SINGLEFRAME_Mode\": 4", 4, 0.0f, "unknown mode"},
      {", \"SINGLEFRAME_Value\": \"0.5\"", 0, 0.0f, "SINGLEFRAME_Value"},
      {", \"SINGLEFRAME_Value\": 1e300", 0, 0.0f, "SINGLEFRAME_Value"},
      {", \"SINGLEFRAME_Value\": -2", 0, -2.0f, "negative"},
  };
  for (const Case& k : kCases) {
    SCOPED_TRACE(k.extra);
    const std::string text =
        std::string("{\"NODE_ID\": 4, \"NODE_ParentIDs\": 2, \"NODE_Name\": \"h\"") + k.extra + "}";
    rapidjson::Document doc;
    ASSERT_TRUE(pelm::json::Parse(doc, text.data(), text.size()));
    timingutil::DiagCollector diag;
    pelm::BRIXBaseNodeDef* d = pelm::CreateSingleFrameDef(doc, DOLPBase::GetDefaultAlloc());
    auto* s = dynamic_cast<pelm::SingleFrameDef*>(d);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->frameMode, k.mode);
    EXPECT_FLOAT_EQ(s->frameValue, k.value);
    if (k.diag != nullptr) {
      EXPECT_TRUE(diag.Mentions(k.diag));
    } else {
      EXPECT_TRUE(diag.entries.empty());
    }
    d->Release();
  }
}

// A finite negative held moment is not clamped: under a synchronising Blend2
// the SingleFrame follows, passes its moment (in milliseconds) on as an event
// position, and the clip below reduces it into its sync intervals by a floor
// modulo. The timeline of a 2 s clip with markers at 0.5, 1.0 and 1.5 s has
// five points (0 and the end included); -0.00025 s is position -0.25, which
// wraps to 4.75: three quarters of the way from the end (2 s) back to the
// start, 0.25 * 2 s.
TEST(SingleFrameSyncTest, NegativeMomentWrapsThroughTheSyncMarkers) {
  testutil::TempDir dir;
  const std::string markers = R"("syncMarkers": [{"id": 1, "time": 0.5}, {"id": 2, "time": 1.0}, )"
                              R"({"id": 3, "time": 1.5}], )";
  dir.Write("lead.json", testutil::RampClip(kBones, 21, 10.0f, markers));
  dir.Write("held.json", testutil::RampClip(kBones, 21, 10.0f, markers));
  struct Case {
    const char* value;
    float clockMs;
  };
  const Case cases[] = {{"-0.00025", 500.0f}, {"0.00025", 125.0f}, {"1e39", 0.0f}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.value);
    const std::vector<std::string> nodes = {
        Node("BLEND2", 3, "2", R"("BLEND_WeightParam": 0, "BLEND_Sync": true)"),
        ClipNode(6, 3, 0, "lead.json", true),
        Node("SINGLEFRAME", kHold, "3",
             std::string(R"("NODE_ParentIndex": 1, "SINGLEFRAME_Value": )") + k.value),
        ClipNode(kClip, kHold, 0, "held.json", true),
    };
    testutil::Rig rig(timingutil::OneGraph({timingutil::FloatParam("w", 0.0f)}, nodes, kBones),
                      dir.path());
    AnimCtrl* c = rig.Make();
    ASSERT_NE(c, nullptr);
    c->Update(kStep, true);
    auto* held = NodeOf<AnimationState>(c, kClip);
    ASSERT_NE(held, nullptr);
    EXPECT_NEAR(held->clock, k.clockMs, 1e-2f);
  }
}

}  // namespace
