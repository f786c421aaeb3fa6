// The cross-fade between graph states of the controller's machine: blend
// weights from the pose frozen at the switch, the finished flag, the type-20
// event one update later, deletion on exit, restarts of a state into itself
// and the alternative starts of the entered graph.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "graph/transition_blend_action.h"
#include "host/event_layout.h"
#include "nodes/animation.h"
#include "support/sm_util.h"

namespace {

using pelm::AnimCtrl;
using pelm::BlendTreeGraphState;
using pelm::BoneData;
using pelm::TranstionBlendAction;
using smutil::IntCond;
using smutil::Trans;

constexpr int kBones = 2;
constexpr float kQuarterTurn = 1.5707964f;
constexpr unsigned kP = 0;

// Graph state `id` named `name` whose output `id * 10` plays clip `clip` in
// node `id * 10 + 1`.
std::string ClipGraph(uint32_t id, const std::string& name, const std::string& clip) {
  return testutil::GraphState(
      id, name,
      testutil::Output(id * 10, id) + "," +
          testutil::Node("ANIMATION", id * 10 + 1, std::to_string(id * 10),
                         "\"ANIM_ClipName\": \"" + clip + "\", \"NODE_Loop\": true"));
}

class CrossFade : public ::testing::Test {
 protected:
  void SetUp() override {
    dir.Write("a.json", smutil::ConstClip(kBones, 1.0f));
    dir.Write("b.json", smutil::ConstClip(kBones, 3.0f, kQuarterTurn));
    dir.Write("ramp.json", smutil::TenHzRamp(kBones, 4));
    dir.Write("src.json", smutil::TenHzRamp(kBones, 2, "[{\"id\": 1, \"time\": 1.0}]"));
    dir.Write("dst.json", smutil::TenHzRamp(kBones, 4, "[{\"id\": 1, \"time\": 2.0}]"));
  }

  // States 1 ("A", clip `a`) and 2 ("B", clip `b`) and the machine's
  // `transitions`; starts in 1.
  AnimCtrl* Build(const std::string& a, const std::string& b, const std::string& transitions) {
    const std::string states = "[" + ClipGraph(1, "A", a) + "," + ClipGraph(2, "B", b) + "]";
    rig = std::make_unique<testutil::Rig>(
        testutil::Definition("[" + smutil::IntParam("p", 0) + "]", states, transitions, kBones,
                             "\"HSM_InitialState\": 1"),
        dir.path());
    rec.Clear();
    AnimCtrl* c = rig->Make();
    if (c != nullptr) c->Subscribe(&rec, -1);
    return c;
  }

  BlendTreeGraphState* Graph(AnimCtrl* c, uint32_t id) {
    return dynamic_cast<BlendTreeGraphState*>(c->FindState(id));
  }

  size_t Count(int type) const { return rec.OfType(type).size(); }

  testutil::TempDir dir;
  testutil::Recorder rec;
  std::unique_ptr<testutil::Rig> rig;
};

// "p == 1" from state 1 to state 2 with a blend time of `seconds` and `extra`.
std::string OneToTwo(const std::string& seconds, const std::string& extra = "") {
  return Trans(100, 1, 2, "[" + IntCond(kP, 1, 1) + "]",
               "\"TRANS_Duration\": " + seconds + (extra.empty() ? "" : ", " + extra));
}

TEST_F(CrossFade, WeightsFinishedFlagAndTheFinishedEvent) {
  AnimCtrl* c = Build("a.json", "b.json", "[" + OneToTwo("0.5") + "]");
  ASSERT_NE(c, nullptr);
  c->Update(125.0f, true);
  c->SetParameter(kP, 1);
  BlendTreeGraphState* g2 = Graph(c, 2);
  ASSERT_NE(g2, nullptr);
  const float weights[] = {0.25f, 0.5f, 0.75f};
  for (float w : weights) {
    SCOPED_TRACE(w);
    rec.Clear();
    c->Update(125.0f, true);
    EXPECT_EQ(c->GetCurrentState(), g2);
    TranstionBlendAction* action = g2->GetActiveTranstionBlend();
    ASSERT_NE(action, nullptr);
    EXPECT_FALSE(action->finished);
    EXPECT_NEAR(action->elapsed, w * 0.5f, 1e-6f);
    const std::vector<BoneData> pose = smutil::FinalPose(c);
    for (int b = 0; b < kBones; ++b) {
      const BoneData& bone = pose[static_cast<size_t>(b)];
      EXPECT_NEAR(bone.position.x, 1.0f + 2.0f * w, 1e-4f);
      EXPECT_NEAR(bone.position.y, static_cast<float>(b), 1e-4f);
      EXPECT_NEAR(bone.rotation.z, std::sin(kQuarterTurn * w / 2.0f), 1e-4f);
      EXPECT_NEAR(bone.rotation.w, std::cos(kQuarterTurn * w / 2.0f), 1e-4f);
    }
    EXPECT_EQ(Count(pelm::HSM_EVENT_TRANSITION_FINISHED), 0u);
  }
  // Fourth update: the action is finished and the graph's own pose stands.
  rec.Clear();
  c->Update(125.0f, true);
  ASSERT_NE(g2->GetActiveTranstionBlend(), nullptr);
  EXPECT_TRUE(g2->GetActiveTranstionBlend()->finished);
  EXPECT_NEAR(smutil::FinalPose(c)[0].position.x, 3.0f, 1e-5f);
  EXPECT_EQ(Count(pelm::HSM_EVENT_TRANSITION_FINISHED), 0u);

  // Fifth: deleted, with one finished event carrying the state and the dt.
  rec.Clear();
  c->Update(125.0f, true);
  EXPECT_EQ(g2->GetActiveTranstionBlend(), nullptr);
  const std::vector<int> finished = rec.OfType(pelm::HSM_EVENT_TRANSITION_FINISHED);
  ASSERT_EQ(finished.size(), 1u);
  pelm::GenericEvent expected;
  pelm::ClearEvent(&expected);
  expected.type = 20;
  expected.sourceID = 2;
  expected.time = 125.0f;
  std::memcpy(pelm::EventBytes(&expected) + 32, "B", 1);
  std::memcpy(pelm::EventBytes(&expected) + 160, "B", 1);
  EXPECT_EQ(std::memcmp(&rec.events[static_cast<size_t>(finished[0])], &expected,
                        sizeof(pelm::GenericEvent)),
            0);
  rec.Clear();
  c->Update(125.0f, true);
  EXPECT_EQ(Count(pelm::HSM_EVENT_TRANSITION_FINISHED), 0u);
}

TEST_F(CrossFade, BlendsFromThePoseFrozenAtTheSwitch) {
  AnimCtrl* c = Build("ramp.json", "a.json", "[" + OneToTwo("0.5") + "]");
  ASSERT_NE(c, nullptr);
  for (int i = 0; i < 3; ++i) c->Update(125.0f, true);  // the ramp is at 375 ms: x 3.75
  c->SetParameter(kP, 1);
  for (float w : {0.25f, 0.5f, 0.75f}) {
    c->Update(125.0f, true);
    EXPECT_NEAR(smutil::FinalPose(c)[1].position.x, 3.75f * (1.0f - w) + 1.0f * w, 1e-4f) << w;
  }
}

TEST_F(CrossFade, NonPositiveBlendTimeFinishesWithoutBlending) {
  for (const char* seconds : {"0", "-2"}) {
    SCOPED_TRACE(seconds);
    AnimCtrl* c = Build("a.json", "b.json", "[" + OneToTwo(seconds) + "]");
    ASSERT_NE(c, nullptr);
    c->Update(125.0f, true);
    c->SetParameter(kP, 1);
    c->Update(125.0f, true);
    EXPECT_NEAR(smutil::FinalPose(c)[0].position.x, 3.0f, 1e-5f);
    EXPECT_TRUE(Graph(c, 2)->GetActiveTranstionBlend()->finished);
    c->Update(125.0f, true);
    EXPECT_EQ(Count(pelm::HSM_EVENT_TRANSITION_FINISHED), 1u);
  }
}

TEST_F(CrossFade, LeavingTheStateDeletesItsCrossFade) {
  const std::string back =
      Trans(101, 2, 1, "[" + IntCond(kP, 1, 0) + "]", "\"TRANS_Duration\": 0.5");
  AnimCtrl* c = Build("a.json", "b.json", "[" + OneToTwo("2") + "," + back + "]");
  ASSERT_NE(c, nullptr);
  c->Update(125.0f, true);
  c->SetParameter(kP, 1);
  c->Update(125.0f, true);
  c->Update(125.0f, true);
  ASSERT_NE(Graph(c, 2)->GetActiveTranstionBlend(), nullptr);
  c->SetParameter(kP, 0);
  c->Update(125.0f, true);
  EXPECT_EQ(Graph(c, 2)->GetActiveTranstionBlend(), nullptr);
  // The way back fades from B's blended pose (1 + 2 * 0.125 = 1.25) to A.
  ASSERT_NE(Graph(c, 1)->GetActiveTranstionBlend(), nullptr);
  EXPECT_NEAR(smutil::FinalPose(c)[0].position.x, 1.25f * 0.75f + 1.0f * 0.25f, 1e-4f);
  for (int i = 0; i < 6; ++i) c->Update(125.0f, true);
  // Only the way back finished; the deleted cross-fade sent nothing.
  const std::vector<int> finished = rec.OfType(pelm::HSM_EVENT_TRANSITION_FINISHED);
  ASSERT_EQ(finished.size(), 1u);
  EXPECT_EQ(rec.events[static_cast<size_t>(finished[0])].sourceID, 1u);
}

TEST_F(CrossFade, NoCrossFadeWithoutASourcePose) {
  AnimCtrl* c = Build("a.json", "b.json", "[" + OneToTwo("0.5") + "]");
  ASSERT_NE(c, nullptr);
  c->Update(125.0f, false);  // no pose yet
  c->SetParameter(kP, 1);
  c->Update(125.0f, true);
  EXPECT_EQ(c->GetCurrentState(), Graph(c, 2));
  EXPECT_EQ(Graph(c, 2)->GetActiveTranstionBlend(), nullptr);
  EXPECT_NEAR(smutil::FinalPose(c)[0].position.x, 3.0f, 1e-5f);
}

TEST_F(CrossFade, TransitionIntoTheSameStateRestartsItAtZero) {
  // A configured alternative start of 1.5 s is overridden.
  const std::string self = Trans(100, 1, 1, "[" + IntCond(kP, 1, 1) + "]",
                                 "\"TRANS_Duration\": 0.25, \"TRANS_AltStart\": true, "
                                 "\"TRANS_AltStartTime\": 1.5");
  AnimCtrl* c = Build("ramp.json", "b.json", "[" + self + "]");
  ASSERT_NE(c, nullptr);
  for (int i = 0; i < 10; ++i) c->Update(100.0f, true);
  auto* clip = smutil::NodeOf<pelm::AnimationState>(c, 11);
  ASSERT_NE(clip, nullptr);
  ASSERT_NEAR(clip->clock, 1000.0f, 1e-2f);
  c->SetParameter(kP, 1);
  rec.Clear();
  c->Update(100.0f, true);
  c->SetParameter(kP, 0);
  EXPECT_NEAR(clip->clock, 100.0f, 1e-2f) << "restarted at 0, then one step";
  EXPECT_EQ(Count(pelm::HSM_EVENT_CLIP_START), 1u);
  // From the pose frozen at the switch (x 10) to the restarted clip (x 1).
  EXPECT_NEAR(smutil::FinalPose(c)[0].position.x, 10.0f * 0.6f + 1.0f * 0.4f, 1e-3f);
  c->Update(100.0f, true);
  EXPECT_NEAR(clip->clock, 200.0f, 1e-2f);
}

TEST_F(CrossFade, AlternativeStartOfTheEnteredGraph) {
  struct Case {
    const char* extra;
    float clock;  // ms, of the entered graph's clip after the switching update
  } cases[] = {
      {"\"TRANS_AltStart\": true, \"TRANS_AltStartTime\": 0.75", 750.0f + 125.0f},
      // The source is at event position 0.5 (500 ms of 0, 1, 2 s), which is
      // 1000 ms in the target's timeline 0, 2, 4 s.
      {"\"TRANS_AltStart\": true, \"TRANS_UseSourcePosition\": true, \"TRANS_AltStartTime\": 0.75",
       1000.0f + 125.0f},
      {"\"TRANS_UseSourcePosition\": true, \"TRANS_AltStartTime\": 0.75", 125.0f},
  };
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.extra);
    AnimCtrl* c = Build("src.json", "dst.json", "[" + OneToTwo("0.5", cs.extra) + "]");
    ASSERT_NE(c, nullptr);
    for (int i = 0; i < 4; ++i) c->Update(125.0f, true);
    c->SetParameter(kP, 1);
    c->Update(125.0f, true);
    auto* clip = smutil::NodeOf<pelm::AnimationState>(c, 21);
    ASSERT_NE(clip, nullptr);
    EXPECT_NEAR(clip->clock, cs.clock, 1e-2f);
    c->Update(125.0f, true);
    EXPECT_NEAR(clip->clock, cs.clock + 125.0f, 1e-2f) << "the alternative start is used once";
  }
}

}  // namespace
