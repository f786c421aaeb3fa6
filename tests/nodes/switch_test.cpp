/*
 * Builds whole graphs around a Switch node and checks which of up to three clips it plays, what
 * pose comes out and how it answers queries. The fixture writes the clips, wires them under the
 * node and returns a controller; a test then sets parameter 0 and calls Update, as a new selection
 * takes effect only there. Results are read from node states, the final pose and recorded events.
 * The load test bypasses the fixture and hands JSON straight to the definition factory.
 */
#include "nodes/switch.h"

#include <gtest/gtest.h>

#include <climits>
#include <memory>
#include <string>
#include <vector>

#include "graph/node_factory.h"
#include "host/hsm.h"
#include "nodes/animation.h"
#include "support/test_util.h"
#include "support/timing_util.h"

namespace {

using pelm::AnimationState;
using pelm::AnimCtrl;
using pelm::SwitchState;
using testutil::Node;
using timingutil::ClipNode;
using timingutil::IntParam;
using timingutil::NodeOf;
using timingutil::WasActive;

constexpr uint32_t kSwitch = 3;
constexpr uint32_t kFirstClip = 5;  // slots 0, 1, 2 are nodes 5, 6, 7
constexpr int kBones = 2;
// Milliseconds, a tenth of a clip: n updates after a start put the clock at n * 100 and the
// fraction at n / 10.
constexpr float kStep = 100.0f;

// A Switch on int parameter 0 over up to three 1.0 s clips tagged 1, 2, 3.
class SwitchNodeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int k = 0; k < 3; ++k) {
      // Eleven samples at 10 Hz span ten intervals, hence 1.0 s. Tags start at 1, so they differ
      // from the -1 that Tag returns without a pose.
      dir_.Write("s" + std::to_string(k) + ".json",
                 timingutil::TaggedClip(kBones, 11, 10.0f, static_cast<float>(k + 1)));
    }
  }

  AnimCtrl* Make(const std::vector<int>& slots = {0, 1, 2},
                 const std::string& switchExtra = "\"SWITCH_SelectParam\": 0") {
    std::vector<std::string> nodes = {Node("SWITCH", kSwitch, "2", switchExtra)};
    for (int s : slots) {
      // The slot number fixes node id, input index and file alike, so {0, 2} leaves input 1
      // unwired instead of moving clip 2 down.
      nodes.push_back(ClipNode(kFirstClip + s, kSwitch, s, "s" + std::to_string(s) + ".json"));
    }
    rig_.reset(new testutil::Rig(
        timingutil::OneGraph({IntParam("sel", 0), timingutil::FloatParam("f", 2.0f)}, nodes,
                             kBones),
        dir_.path()));
    AnimCtrl* c = rig_->Make();
    // Subscribed before the first update so that the first clip start is recorded too. Nothing
    // empties rec_ between calls, so a test that counts events must call Make once.
    if (c != nullptr) c->Subscribe(&rec_, -1);
    return c;
  }

  static float Clock(AnimCtrl* c, int slot) {
    auto* a = NodeOf<AnimationState>(c, kFirstClip + slot);
    return a != nullptr ? a->clock : -1.0f;
  }

  // Tag of the final pose's bone 0 (the clip's slot + 1), or -1 without pose.
  static float Tag(AnimCtrl* c) {
    std::vector<pelm::BoneData> out = testutil::Poisoned(kBones);
    if (!c->GetFinalPose(out.data())) return -1.0f;
    return out[0].position.z;
  }

  testutil::TempDir dir_;
  std::unique_ptr<testutil::Rig> rig_;
  testutil::Recorder rec_;
};

TEST_F(SwitchNodeTest, SelectsTheParameterSlotAndFallsBackToSlotZero) {
  struct Case {
    int param;
    int slot;
  };
  // Three is the first value past the last slot; it and the negative and extreme values must all
  // resolve to slot 0.
  const Case kCases[] = {{2, 2}, {1, 1}, {0, 0}, {3, 0}, {-1, 0}, {INT_MAX, 0}, {INT_MIN, 0}};
  for (const Case& k : kCases) {
    SCOPED_TRACE("parameter " + std::to_string(k.param));
    AnimCtrl* c = Make();
    ASSERT_NE(c, nullptr);
    c->SetParameter(0u, k.param);
    c->Update(kStep, true);
    for (int s = 0; s < 3; ++s) EXPECT_EQ(WasActive(c, kFirstClip + s), s == k.slot) << s;
    EXPECT_FLOAT_EQ(Tag(c), static_cast<float>(k.slot + 1));
    // The state keeps the resolved slot, not the raw parameter: 0 for a parameter of 3.
    EXPECT_EQ(NodeOf<SwitchState>(c, kSwitch)->selected, k.slot);
  }
}

TEST_F(SwitchNodeTest, InputLeftForAFrameRestartsWhenSelectedAgain) {
  AnimCtrl* c = Make();
  ASSERT_NE(c, nullptr);
  const int kParams[] = {1, 2, 1};
  for (int p : kParams) {
    c->SetParameter(0u, p);
    c->Update(kStep, true);
  }
  // Resuming would give 200 ms here. Clip 2 keeps the 100 ms of its single update, since leaving
  // an input does not reset its clock.
  EXPECT_FLOAT_EQ(Clock(c, 1), kStep) << "input 1 started over on the third frame";
  EXPECT_FLOAT_EQ(Clock(c, 2), kStep);
  EXPECT_EQ(rec_.OfType(pelm::HSM_EVENT_CLIP_START).size(), 3u);
}

TEST_F(SwitchNodeTest, HeldSelectionKeepsTheClockAndLeavesOthersStill) {
  AnimCtrl* c = Make();
  ASSERT_NE(c, nullptr);
  c->SetParameter(0u, 1);
  for (int i = 0; i < 4; ++i) c->Update(kStep, true);
  EXPECT_FLOAT_EQ(Clock(c, 1), 4 * kStep);
  EXPECT_EQ(rec_.OfType(pelm::HSM_EVENT_CLIP_START).size(), 1u);
  for (int s : {0, 2}) {
    EXPECT_EQ(NodeOf<AnimationState>(c, kFirstClip + s)->lastUpdateFrame, 0xFFFFFFFFu) << s;
  }
}

TEST_F(SwitchNodeTest, QueriesAnswerForTheInputOfTheLastUpdate) {
  AnimCtrl* c = Make();
  ASSERT_NE(c, nullptr);
  auto* sw = NodeOf<SwitchState>(c, kSwitch);
  ASSERT_NE(sw, nullptr);
  EXPECT_EQ(sw->GetFraction(), 0.0f);
  c->SetParameter(0u, 1);
  c->Update(kStep, true);
  c->Update(kStep, true);
  c->SetParameter(0u, 2);  // not yet seen by an update
  // Two updates make 200 of 1000 ms, so 0.2 still describes slot 1 although the parameter already
  // says 2.
  EXPECT_NEAR(sw->GetFraction(), 0.2f, 1e-5f);
  EXPECT_NEAR(sw->GetCurrentEvent(), 0.2f, 1e-5f);
  c->Update(kStep, true);
  EXPECT_NEAR(sw->GetFraction(), 0.1f, 1e-5f);
}

TEST_F(SwitchNodeTest, ReportsFinishedOnlyWithASingleInput) {
  struct Case {
    std::vector<int> slots;
    bool finished;
  };
  const Case kCases[] = {{{0, 1, 2}, false}, {{0, 1}, false}, {{0}, true}};
  for (const Case& k : kCases) {
    SCOPED_TRACE(std::to_string(k.slots.size()) + " inputs");
    AnimCtrl* c = Make(k.slots);
    ASSERT_NE(c, nullptr);
    // The parameter stays 0, so the same clip plays to its end in each case and only the number of
    // wired inputs differs.
    for (int i = 0; i < 12; ++i) c->Update(kStep, true);  // past the 1.0 s end
    ASSERT_TRUE(NodeOf<AnimationState>(c, kFirstClip)->IsFinished());
    EXPECT_EQ(NodeOf<SwitchState>(c, kSwitch)->IsFinished(), k.finished);
  }
}

TEST_F(SwitchNodeTest, NoInputToPlayGivesNoPose) {
  struct Case {
    const char* name;
    std::vector<int> slots;
    int param;
  };
  // An unwired slot within range does not fall back to slot 0. In the second case 5 does fall
  // back, but slot 0 is empty, and the wired slot 1 is not tried instead.
  const Case kCases[] = {{"selected slot unwired", {0, 2}, 1},
                         {"slot 0 unwired, out of range", {1}, 5},
                         {"no inputs", {}, 0}};
  for (const Case& k : kCases) {
    SCOPED_TRACE(k.name);
    AnimCtrl* c = Make(k.slots);
    ASSERT_NE(c, nullptr);
    c->SetParameter(0u, k.param);
    c->Update(kStep, true);
    auto* sw = NodeOf<SwitchState>(c, kSwitch);
    ASSERT_NE(sw, nullptr);
    EXPECT_EQ(sw->poseIndex, -1);
    EXPECT_EQ(Tag(c), -1.0f);
    EXPECT_EQ(sw->GetFraction(), 0.0f);
    EXPECT_EQ(sw->GetCurrentEvent(), 0.0f);
    // The Switch itself was updated, so the missing pose comes from its empty selection and not
    // from a skipped node.
    EXPECT_TRUE(WasActive(c, kSwitch));
    for (int s = 0; s < 3; ++s) EXPECT_FALSE(WasActive(c, kFirstClip + s)) << s;
  }
}

TEST_F(SwitchNodeTest, UnreadableParameterSelectsSlotZero) {
  // Index 1 is a float parameter holding 2.0 and index 9 does not exist:
  // neither can be read as an int.
  for (const char* extra : {"\"SWITCH_SelectParam\": 1", "\"SWITCH_SelectParam\": 9"}) {
    SCOPED_TRACE(extra);
    AnimCtrl* c = Make({0, 1, 2}, extra);
    ASSERT_NE(c, nullptr);
    c->Update(kStep, true);
    // Converting the float 2.0 to an int would select slot 2 and show tag 3.
    EXPECT_FLOAT_EQ(Tag(c), 1.0f);
  }
}

TEST(SwitchNodeLoad, RequiresAnUnsignedSelectParameter) {
  struct Case {
    const char* extra;
    bool loads;
  };
  // Index 4 loads without any graph to look it up in; only the JSON type and sign are tested here.
  const Case kCases[] = {{", \"SWITCH_SelectParam\": 4", true},
                         {"", false},
                         {", \"SWITCH_SelectParam\": -1", false},
                         {", \"SWITCH_SelectParam\": \"4\"", false}};
  for (const Case& k : kCases) {
    SCOPED_TRACE(k.extra);
    const std::string text =
        std::string("{\"NODE_ID\": 3, \"NODE_ParentIDs\": 2, \"NODE_Name\": \"w\"") + k.extra + "}";
    rapidjson::Document doc;
    ASSERT_TRUE(pelm::json::Parse(doc, text.data(), text.size()));
    timingutil::DiagCollector diag;
    pelm::BRIXBaseNodeDef* d = pelm::CreateSwitchDef(doc, DOLPBase::GetDefaultAlloc());
    EXPECT_EQ(d != nullptr, k.loads);
    EXPECT_EQ(diag.Mentions("SWITCH_SelectParam"), !k.loads);
    // The cast of a null definition yields null, so rejected cases skip this check.
    if (auto* s = dynamic_cast<pelm::SwitchDef*>(d)) {
      EXPECT_EQ(s->selectParam, 4u);
    }
    if (d != nullptr) d->Release();
  }
}

}  // namespace
