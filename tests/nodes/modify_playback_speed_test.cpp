/*
 * Tests a node that scales the elapsed time it passes to its single input and leaves that input's
 * pose alone. The fixture writes one clip file, builds a small graph over it and reads the scaling
 * back from the clip node's clock. Most cases drive the graph through the controller's update,
 * while the event-position case also calls a detached node directly. Two plain tests at the end
 * check the scaling function and the loader without a graph.
 */
#include "nodes/modify_playback_speed.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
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
using pelm::ModifyPlaybackSpeedState;
using testutil::Node;
using timingutil::ClipNode;
using timingutil::FloatParam;
using timingutil::IntParam;
using timingutil::NodeOf;

constexpr uint32_t kSpeed = 4;
constexpr uint32_t kClip = 5;
constexpr uint32_t kDetached = 6;  // registered but reached by no parent
constexpr uint32_t kDetachedClip = 7;
constexpr int kBones = 2;
constexpr float kStep = 40.0f;

class PlaybackSpeedNodeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // 21 samples at 10 per second span 20 intervals, hence 2.0 s. The clocks reached by 40 ms
    // steps stay far below that, so no looping blurs the sums.
    dir_.Write("long.json", timingutil::TaggedClip(kBones, 21, 10.0f, 1.0f));
  }

  // A ModifyPlaybackSpeed reading parameter `speedParam` over a 2.0 s clip;
  // parameters: 0 float speed, 1 int "ispeed" 2. A second, detached copy
  // lets tests call its Update directly.
  AnimCtrl* Make(int speedParam = 0, float speed = 1.0f) {
    const std::string attr = "\"SPEED_Param\": " + std::to_string(speedParam);
    // Both speed nodes share the same attribute text. The detached one names parent 999, an id no
    // node here has, so the controller's update does not reach it.
    rig_.reset(
        new testutil::Rig(timingutil::OneGraph({FloatParam("speed", speed), IntParam("ispeed", 2)},
                                               {Node("MODIFYPLAYBACKSPEED", kSpeed, "2", attr),
                                                ClipNode(kClip, kSpeed, 0, "long.json"),
                                                Node("MODIFYPLAYBACKSPEED", kDetached, "999", attr),
                                                ClipNode(kDetachedClip, kDetached, 0, "long.json")},
                                               kBones),
                          dir_.path()));
    return rig_->Make();
  }

  // Returns -1 when the node is not found, a value no expectation here accepts, so a missing clip
  // fails the comparison instead of crashing.
  static float Clock(AnimCtrl* c, uint32_t id = kClip) {
    auto* a = NodeOf<AnimationState>(c, id);
    return a != nullptr ? a->clock : -1.0f;
  }

  testutil::TempDir dir_;
  std::unique_ptr<testutil::Rig> rig_;
};

TEST_F(PlaybackSpeedNodeTest, ScalesElapsedTimeAndNeverRunsBackwards) {
  AnimCtrl* c = Make();
  ASSERT_NE(c, nullptr);
  struct Step {
    float speed;
    // Running total over all steps so far, not the time added by one step.
    float clockMs;
  };
  // Read afresh at every update.
  const Step kSteps[] = {{1.0f, 40.0f},  {0.5f, 60.0f},
                         {-1.0f, 60.0f}, {0.0f, 60.0f},
                         {2.0f, 140.0f}, {std::numeric_limits<float>::quiet_NaN(), 140.0f},
                         {0.25f, 150.0f}};
  for (const Step& s : kSteps) {
    SCOPED_TRACE("speed " + std::to_string(s.speed));
    c->SetParameter(0u, s.speed);
    c->Update(kStep, true);
    EXPECT_NEAR(Clock(c), s.clockMs, 1e-3f);
  }
  // The pose is the input's own.
  std::vector<pelm::BoneData> out = testutil::Poisoned(kBones);
  ASSERT_TRUE(c->GetFinalPose(out.data()));
  // The clip's bone 0 carries the sampled frame in x: 150 ms at 10 frames per second is frame 1.5.
  EXPECT_NEAR(out[0].position.x, 1.5f, 1e-4f);
  // Equal indices show that the node hands on its input's pose buffer rather than a copy.
  EXPECT_EQ(NodeOf<ModifyPlaybackSpeedState>(c, kSpeed)->poseIndex,
            NodeOf<AnimationState>(c, kClip)->poseIndex);
}

TEST_F(PlaybackSpeedNodeTest, SpeedParameterSources) {
  struct Case {
    const char* name;
    int param;
    float clockMs;
  };
  // With the float at 0.5, a 40 ms step gives 20 ms; the int 2 gives 80 ms; index 9 names no
  // parameter and leaves 40 ms.
  const Case kCases[] = {{"float parameter", 0, 20.0f},
                         {"int parameter reads as float", 1, 80.0f},
                         {"missing parameter plays at normal speed", 9, 40.0f}};
  for (const Case& k : kCases) {
    SCOPED_TRACE(k.name);
    AnimCtrl* c = Make(k.param, 0.5f);
    ASSERT_NE(c, nullptr);
    c->Update(kStep, true);
    EXPECT_NEAR(Clock(c), k.clockMs, 1e-3f);
  }
}

TEST_F(PlaybackSpeedNodeTest, EventPositionPassesUnscaled) {
  // At speed 0.5 a scaled position 0.75 would give 1500 ms, and a negative
  // speed would clamp it to 0.
  for (float speed : {0.5f, -1.0f}) {
    SCOPED_TRACE("speed " + std::to_string(speed));
    AnimCtrl* c = Make(0, speed);
    ASSERT_NE(c, nullptr);
    c->Update(kStep, true);
    auto* detached = NodeOf<ModifyPlaybackSpeedState>(c, kDetached);
    ASSERT_NE(detached, nullptr);
    // A clock still at 0 means the position checked below comes from the direct call alone.
    ASSERT_EQ(Clock(c, kDetachedClip), 0.0f) << "the detached pair is not evaluated";
    // Position 1.5 on the timeline (0, 2.0 s) lies halfway from the clip's
    // end back round to its start: 1000 ms.
    detached->Update(1.5f, false);
    EXPECT_NEAR(Clock(c, kDetachedClip), 1000.0f, 1e-3f);
  }
}

TEST_F(PlaybackSpeedNodeTest, AbsentInputGivesNoPose) {
  // Replaces the fixture's usual graph with a lone speed node that has no clip beneath it.
  rig_.reset(new testutil::Rig(
      timingutil::OneGraph({FloatParam("speed", 1.0f)},
                           {Node("MODIFYPLAYBACKSPEED", kSpeed, "2", "\"SPEED_Param\": 0")},
                           kBones),
      dir_.path()));
  AnimCtrl* c = rig_->Make();
  ASSERT_NE(c, nullptr);
  c->Update(kStep, true);
  auto* node = NodeOf<ModifyPlaybackSpeedState>(c, kSpeed);
  ASSERT_NE(node, nullptr);
  // -1 marks the absence of a pose, which the controller then reports by returning false.
  EXPECT_EQ(node->poseIndex, -1);
  std::vector<pelm::BoneData> out = testutil::Poisoned(kBones);
  EXPECT_FALSE(c->GetFinalPose(out.data()));
}

TEST(PlaybackSpeedNodeScale, ClampsToFiniteNonNegativeTime) {
  const float kNaN = std::numeric_limits<float>::quiet_NaN();
  const float kInf = std::numeric_limits<float>::infinity();
  struct Case {
    float time;
    float speed;
    float expected;
  };
  // Products that are negative or not finite become 0: 1e30 times 1e30 overflows to infinity, and
  // 0 times infinity is NaN. The sign test applies to the product, so -40 at speed -1 gives 40.
  const Case kCases[] = {{40.0f, 0.5f, 20.0f},   {40.0f, -1.0f, 0.0f}, {40.0f, kNaN, 0.0f},
                         {40.0f, kInf, 0.0f},    {1e30f, 1e30f, 0.0f}, {-40.0f, 1.0f, 0.0f},
                         {-40.0f, -1.0f, 40.0f}, {0.0f, kInf, 0.0f}};
  for (const Case& k : kCases) {
    // NaN compares unequal to everything, so a NaN result would fail here too.
    EXPECT_EQ(pelm::ScaledElapsedTime(k.time, k.speed), k.expected)
        << k.time << " ms at speed " << k.speed;
  }
}

TEST(PlaybackSpeedNodeLoad, RequiresAnUnsignedSpeedParameter) {
  struct Case {
    const char* extra;
    bool loads;
  };
  // The attribute has no default: leaving it out fails the load just as a fraction or null does.
  const Case kCases[] = {{", \"SPEED_Param\": 3", true},
                         {"", false},
                         {", \"SPEED_Param\": 1.5", false},
                         {", \"SPEED_Param\": null", false}};
  for (const Case& k : kCases) {
    SCOPED_TRACE(k.extra);
    const std::string text =
        std::string("{\"NODE_ID\": 4, \"NODE_ParentIDs\": 2, \"NODE_Name\": \"m\"") + k.extra + "}";
    rapidjson::Document doc;
    ASSERT_TRUE(pelm::json::Parse(doc, text.data(), text.size()));
    timingutil::DiagCollector diag;
    pelm::BRIXBaseNodeDef* d = pelm::CreateModifyPlaybackSpeedDef(doc, DOLPBase::GetDefaultAlloc());
    EXPECT_EQ(d != nullptr, k.loads);
    EXPECT_EQ(diag.Mentions("SPEED_Param"), !k.loads);
    // The cast yields null for a null definition, so the value is compared only in the case that
    // loads.
    if (auto* m = dynamic_cast<pelm::ModifyPlaybackSpeedDef*>(d)) {
      EXPECT_EQ(m->speedParam, 3u);
    }
    if (d != nullptr) d->Release();
  }
}

}  // namespace
