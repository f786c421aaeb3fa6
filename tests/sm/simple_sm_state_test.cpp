// The embedded state machine at run time, driven end to end through a
// controller: initial state, transition search order and combine rules,
// messages, cross-fade weights and start modes, immediate switches, states
// without nodes, the switch event record, root motion and resumption.
#include "sm/simple_sm_state.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "host/event_layout.h"
#include "graph/blend_tree.h"
#include "nodes/animation.h"
#include "sm/simple_sm_def.h"
#include "support/sm_util.h"

namespace {

using pelm::AnimCtrl;
using pelm::BoneData;
using pelm::SimpleSMState;
using smutil::IntCond;
using smutil::Trans;

// More than one bone, so that a blend that handled only the first would fail.
constexpr int kBones = 2;
constexpr float kQuarterTurn = 1.5707964f;  // clip b's rotation about Z, radians
constexpr unsigned kP = 0;                  // int parameter "p"
constexpr unsigned kQ = 1;                  // int parameter "q"
constexpr uint32_t kSM = 20;

// "p == 1" as a condition list.
const std::string kPIsOne = "[" + IntCond(kP, 1, 1) + "]";

// Expected bone of the blend of clip a (x 1, no rotation) and clip b (x 3, a
// quarter turn about Z) at weight w of b.
void ExpectBlendOfAB(const std::vector<BoneData>& pose, float w) {
  for (int b = 0; b < kBones; ++b) {
    SCOPED_TRACE("bone " + std::to_string(b) + " w " + std::to_string(w));
    const BoneData& bone = pose[static_cast<size_t>(b)];
    EXPECT_TRUE(bone.valid);
    // A straight mix of x 1 and x 3: at w 0.2 the bone is at 1.4, at w 0.6 at 2.2.
    EXPECT_NEAR(bone.position.x, 1.0f + 2.0f * w, 1e-4f);
    EXPECT_NEAR(bone.position.y, static_cast<float>(b), 1e-4f);
    // A turn by an angle about Z has z = sin(angle / 2) and w = cos(angle / 2), and slerp from no
    // rotation gives w times the quarter turn. At w 0.4, z is sin(0.314) = 0.309. A normalised
    // linear mix would give about 0.305, which the tolerance of 1e-4 does not accept.
    EXPECT_NEAR(bone.rotation.z, std::sin(kQuarterTurn * w / 2.0f), 1e-4f);
    EXPECT_NEAR(bone.rotation.w, std::cos(kQuarterTurn * w / 2.0f), 1e-4f);
  }
}

// The pose of a machine with nothing to play: each bone is marked invalid and holds the identity
// transform. Bone 1 at y 0 also tells it from the test clips, which put that bone at y 1.
void ExpectInvalidRestPose(const std::vector<BoneData>& pose) {
  for (const BoneData& bone : pose) {
    EXPECT_FALSE(bone.valid);
    EXPECT_EQ(bone.position.x, 0.0f);
    EXPECT_EQ(bone.position.y, 0.0f);
    EXPECT_EQ(bone.rotation.w, 1.0f);
    EXPECT_EQ(bone.rotation.z, 0.0f);
    EXPECT_EQ(bone.scale, 1.0f);
  }
}

// Writes the clips once per test; Build then makes a graph around the machine and can be called
// again for each case of a table. The recorder is shared by these builds and hears only the
// machine's switch events.
class SimpleSMRun : public ::testing::Test {
 protected:
  void SetUp() override {
    dir.Write("a.json", smutil::ConstClip(kBones, 1.0f));
    dir.Write("b.json", smutil::ConstClip(kBones, 3.0f, kQuarterTurn));
    dir.Write("c.json", smutil::ConstClip(kBones, 7.0f));
    // In the ramp clips x grows by 1 every 100 ms, so a position can be read back as a clock: x 6
    // means 600 ms.
    dir.Write("ramp.json", smutil::TenHzRamp(kBones, 4));
    // 2 s with a marker at 1 s, and 4 s with a marker at 2 s: one event
    // position is a different clock in each.
    dir.Write("src.json", smutil::TenHzRamp(kBones, 2, "[{\"id\": 1, \"time\": 1.0}]"));
    dir.Write("dst.json", smutil::TenHzRamp(kBones, 4, "[{\"id\": 1, \"time\": 2.0}]"));
  }

  static std::vector<std::string> ABC() {
    return {smutil::StateClip(31, "a.json"), smutil::StateClip(32, "b.json"),
            smutil::StateClip(33, "c.json")};
  }

  // Graph state 1: output 10 <- SimpleSM 20 with `states`, `transitions`
  // and `smExtra`, plus `nodes`. Further top-level states and transitions
  // may be added.
  AnimCtrl* Build(const std::string& states, const std::string& transitions,
                  const std::string& smExtra = "", std::vector<std::string> nodes = ABC(),
                  const std::string& moreStates = "", const std::string& hsmTransitions = "[]") {
    // Both inserts go to the front, so the output node ends up first, then the machine, then the
    // given nodes. `nodes` is a copy, so the caller's list stays as it was.
    nodes.insert(nodes.begin(), smutil::SimpleSM(kSM, 10, states, transitions, smExtra));
    nodes.insert(nodes.begin(), testutil::Output(10, 1));
    // The order here fixes the parameter indices kP and kQ. Both start at 0, so a "p == 1"
    // transition waits until the test sets p.
    const std::string params =
        "[" + smutil::Join({smutil::IntParam("p", 0), smutil::IntParam("q", 0)}) + "]";
    const std::string graphs = "[" + testutil::GraphState(1, "G", smutil::Join(nodes)) +
                               (moreStates.empty() ? "" : "," + moreStates) + "]";
    // Assigning drops the rig of an earlier Build, so a test that builds in a loop must fetch its
    // controller and node pointers anew each time.
    rig = std::make_unique<testutil::Rig>(
        testutil::Definition(params, graphs, hsmTransitions, kBones, "\"HSM_InitialState\": 1"),
        dir.path());
    // Events of an earlier case must not count towards the next one.
    rec.Clear();
    AnimCtrl* c = rig->Make();
    // Subscribed before the first update, so a switch in that very update is recorded too.
    if (c != nullptr) c->Subscribe(&rec, pelm::HSM_EVENT_SM_TRANSITION);
    return c;
  }

  SimpleSMState* SM(AnimCtrl* c) { return smutil::NodeOf<SimpleSMState>(c, kSM); }

  testutil::TempDir dir;
  testutil::Recorder rec;
  // Declared last and so destroyed first: the rig goes before the recorder its controller is
  // subscribed to and before the directory with the clips.
  std::unique_ptr<testutil::Rig> rig;
};

TEST_F(SimpleSMRun, FirstUpdatePlaysTheSmallestState) {
  // The smallest state is neither first in the list nor first among the nodes, and each state has
  // its own clip, so x 1 can only come from state 5.
  std::vector<std::string> nodes = {smutil::StateClip(12, "c.json"), smutil::StateClip(5, "a.json"),
                                    smutil::StateClip(9, "b.json")};
  AnimCtrl* c = Build("[12, 5, 9]", "[]", "", nodes);
  ASSERT_NE(c, nullptr);
  c->Update(100.0f, true);
  EXPECT_EQ(SM(c)->currentState, 5u);
  EXPECT_NEAR(smutil::FinalPose(c)[0].position.x, 1.0f, 1e-5f);
  std::vector<unsigned> active(static_cast<size_t>(c->GetActiveNodeCount()));
  c->GetActiveNodeList(active.data());
  // The machine comes before the state it plays; the output node is not in the list.
  EXPECT_EQ(active, (std::vector<unsigned>{kSM, 5}));
  // Entering the initial state is not a transition and raises no event.
  EXPECT_TRUE(rec.events.empty());
}

TEST_F(SimpleSMRun, CrossFadeWeightsAndPoses) {
  AnimCtrl* c = Build("[31, 32]", "[" + Trans(1, 31, 32, kPIsOne, "\"TRANS_Duration\": 0.5") + "]");
  ASSERT_NE(c, nullptr);
  c->Update(100.0f, true);
  // A second update while p is still 0 shows that the transition does not fire by itself.
  c->Update(100.0f, true);
  ExpectBlendOfAB(smutil::FinalPose(c), 0.0f);
  SimpleSMState* sm = SM(c);
  ASSERT_NE(sm, nullptr);
  c->SetParameter(kP, 1);
  // The first weight is already time / duration in the firing update.
  const float weights[] = {0.2f, 0.4f, 0.6f, 0.8f};
  for (int k = 0; k < 4; ++k) {
    SCOPED_TRACE(k);
    c->Update(100.0f, true);
    ExpectBlendOfAB(smutil::FinalPose(c), weights[k]);
    EXPECT_TRUE(sm->inTransition);
    EXPECT_EQ(sm->currentState, 32u);
    EXPECT_EQ(sm->previousState, 31u);
    EXPECT_EQ(sm->activeTransition, 1u);
    // TRANS_Duration is in seconds but elapsed counts milliseconds. The 0.5 becomes 500, and the
    // weight after k + 1 updates is 100 * (k + 1) / 500.
    EXPECT_FLOAT_EQ(sm->elapsed, 100.0f * static_cast<float>(k + 1));
    // Both nodes play, and the blend goes to a buffer of its own.
    EXPECT_TRUE(smutil::WasActive(c, 31));
    EXPECT_TRUE(smutil::WasActive(c, 32));
    auto own = testutil::Poisoned(kBones);
    ASSERT_TRUE(c->GetPoseByNodeID(31, own.data(), 0));
    // The source's buffer still holds the plain clip a. Had the blend been written into it, x
    // would already be 1.4 after the firing update.
    EXPECT_NEAR(own[0].position.x, 1.0f, 1e-5f);
  }
  // The fifth update reaches 500 of 500 ms. It still shows the pose at weight 1 and ends the
  // transition in the same update, which resets the fields below to 0.
  c->Update(100.0f, true);
  ExpectBlendOfAB(smutil::FinalPose(c), 1.0f);
  EXPECT_FALSE(sm->inTransition);
  EXPECT_EQ(sm->previousState, 0u);
  EXPECT_EQ(sm->activeTransition, 0u);
  EXPECT_EQ(sm->elapsed, 0.0f);
  EXPECT_FALSE(smutil::WasActive(c, 31));
  EXPECT_EQ(rec.events.size(), 1u) << "one switch event, when the transition fired";
}

TEST_F(SimpleSMRun, CrossFadeBlendsOnUpdatesWithoutPoses) {
  // Without a full update the states keep the buffers of the last full one;
  // the machine still blends them, at the weight of this update, into a
  // buffer of its own that no node of the last full update names.
  AnimCtrl* c = Build("[31, 32]", "[" + Trans(1, 31, 32, kPIsOne, "\"TRANS_Duration\": 0.5") + "]");
  ASSERT_NE(c, nullptr);
  c->Update(100.0f, true);
  c->SetParameter(kP, 1);
  c->Update(100.0f, true);  // fires: w 0.2
  for (const float w : {0.4f, 0.6f}) {
    // Only the clock moves on: the weight goes from 0.2 to 0.4 and 0.6 while clips a and b keep
    // the poses of the firing update.
    c->Update(100.0f, false);
    auto own = testutil::Poisoned(kBones);
    ASSERT_TRUE(c->GetPoseByNodeID(kSM, own.data(), 0));
    ExpectBlendOfAB(own, w);
    auto source = testutil::Poisoned(kBones);
    ASSERT_TRUE(c->GetPoseByNodeID(31, source.data(), 0));
    // The source must still read as weight 0 and the target as weight 1. If either buffer had
    // taken the blend, the next update would mix an already mixed pose.
    ExpectBlendOfAB(source, 0.0f);
    auto target = testutil::Poisoned(kBones);
    ASSERT_TRUE(c->GetPoseByNodeID(32, target.data(), 0));
    ExpectBlendOfAB(target, 1.0f);
  }
  // The two updates without poses counted in full, so the fourth update since the switch is at 400
  // of 500 ms.
  c->Update(100.0f, true);
  ExpectBlendOfAB(smutil::FinalPose(c), 0.8f);
}

TEST_F(SimpleSMRun, StartModesPlaceTheTarget) {
  struct Case {
    const char* extra;
    float targetClock;  // ms, after the firing update
  } cases[] = {
      {"", 100.0f},  // an ordinary step from its start
      {"\"TRANS_StartMode\": 2, \"TRANS_StartOffset\": 0.25", 250.0f},
      // The source is at event position 0.6 (600 ms of 0, 1, 2 s): that is
      // 1200 ms in the target's timeline 0, 2, 4 s.
      {"\"TRANS_StartMode\": 1", 1200.0f},
      {"\"TRANS_StartMode\": 7", 100.0f},
  };
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.extra);
    AnimCtrl* c = Build(
        "[31, 32]",
        "[" +
            Trans(1, 31, 32, kPIsOne,
                  std::string("\"TRANS_Duration\": 0.5") + (*cs.extra ? ", " : "") + cs.extra) +
            "]",
        "", {smutil::StateClip(31, "src.json"), smutil::StateClip(32, "dst.json")});
    ASSERT_NE(c, nullptr);
    // Five updates bring the source to 500 ms, and the firing update below steps it once more, to
    // 600 ms.
    for (int i = 0; i < 5; ++i) c->Update(100.0f, true);
    c->SetParameter(kP, 1);
    c->Update(100.0f, true);
    auto* target = smutil::NodeOf<pelm::AnimationState>(c, 32);
    ASSERT_NE(target, nullptr);
    // With modes 1 and 2 the target is placed at its start position and not stepped as well:
    // offset 0.25 s gives 250 ms, not 350. Without a start mode, or with the unknown mode 7, it
    // takes one step from 0.
    EXPECT_NEAR(target->clock, cs.targetClock, 1e-2f);
    // Output: 0.8 of the source at 600 ms and 0.2 of the target.
    const float expected = 0.8f * 6.0f + 0.2f * cs.targetClock / 100.0f;
    // The firing update already has weight 100 / 500 = 0.2. With mode 2 this is 0.8 * 6 + 0.2 *
    // 2.5 = 5.3, with mode 1 it is 4.8 + 2.4 = 7.2.
    EXPECT_NEAR(smutil::FinalPose(c)[1].position.x, expected, 1e-3f);
    c->Update(100.0f, true);
    EXPECT_NEAR(target->clock, cs.targetClock + 100.0f, 1e-2f) << "then ordinary steps";
  }
}

TEST_F(SimpleSMRun, ImmediateSwitchShowsTheSourceThenTheTargetAlone) {
  // Not longer than the update in which the transition fires: the start
  // mode has no effect, the target's first update is an ordinary step.
  for (const char* duration : {"0", "0.05", "0.1", "-1"}) {
    SCOPED_TRACE(duration);
    // The updates last 100 ms, so a duration of 0.1 s is just covered by the firing update and
    // counts as immediate, like 0, 0.05 and the negative value.
    AnimCtrl* c = Build("[31, 32]",
                        "[" +
                            Trans(1, 31, 32, kPIsOne,
                                  std::string("\"TRANS_Duration\": ") + duration +
                                      ", \"TRANS_StartMode\": 2, "
                                      "\"TRANS_StartOffset\": 0.25") +
                            "]",
                        "", {smutil::StateClip(31, "a.json"), smutil::StateClip(32, "ramp.json")});
    ASSERT_NE(c, nullptr);
    c->Update(100.0f, true);
    rec.Clear();
    c->SetParameter(kP, 1);
    c->Update(100.0f, true);
    SimpleSMState* sm = SM(c);
    // The state changes at once, but the target's node is played only from the next update on;
    // this update still shows the source.
    EXPECT_EQ(sm->currentState, 32u);
    EXPECT_FALSE(sm->inTransition);
    EXPECT_FALSE(smutil::WasActive(c, 32));
    EXPECT_NEAR(smutil::FinalPose(c)[0].position.x, 1.0f, 1e-5f) << "the source's pose";
    EXPECT_EQ(rec.events.size(), 1u);
    c->Update(100.0f, true);
    // One ordinary step from 0 gives x 1. Had the offset of 0.25 s been used, x would be 2.5 or
    // more. Clip a also has x 1, so the check below that node 31 is no longer active is what
    // proves the change of clip.
    EXPECT_NEAR(smutil::FinalPose(c)[0].position.x, 1.0f, 1e-4f) << "ramp at 100 ms";
    EXPECT_FALSE(smutil::WasActive(c, 31));
  }
}

TEST_F(SimpleSMRun, SmallerPriorityFiresTiesGoToDocumentOrder) {
  struct Case {
    std::string transitions;
    uint32_t entered;
    uint32_t transition;
  } cases[] = {
      {Trans(1, 31, 33, kPIsOne, "\"TRANS_Priority\": 3") + "," +
           Trans(2, 31, 32, kPIsOne, "\"TRANS_Priority\": 1"),
       32, 2},
      {Trans(1, 31, 33, kPIsOne) + "," + Trans(2, 31, 32, kPIsOne), 33, 1},
      {Trans(2, 31, 32, kPIsOne) + "," + Trans(1, 31, 33, kPIsOne), 32, 2},
      {Trans(1, 31, 33, kPIsOne, "\"TRANS_Priority\": 0") + "," +
           Trans(2, 31, 32, kPIsOne, "\"TRANS_Priority\": -1"),
       32, 2},
  };
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.transitions);
    AnimCtrl* c = Build("[31, 32, 33]", "[" + cs.transitions + "]");
    ASSERT_NE(c, nullptr);
    // Set before the first update: the machine enters state 31 and leaves it again within that one
    // update. No case gives a duration, so the switch is immediate.
    c->SetParameter(kP, 1);
    rec.Clear();
    c->Update(100.0f, true);
    EXPECT_EQ(SM(c)->currentState, cs.entered);
    ASSERT_EQ(rec.events.size(), 1u);
    // The transition's id is at byte 32 of the event. The third case lists id 2 before id 1 and
    // expects 2, so ties follow the document and not the ids.
    EXPECT_EQ(pelm::GetEventField<uint32_t>(&rec.events[0], 32), cs.transition);
  }
}

TEST_F(SimpleSMRun, CombineRules) {
  const std::string T = IntCond(kP, 1, 1);  // holds: p is 1
  const std::string F = IntCond(kP, 1, 2);
  struct Case {
    const char* combine;  // TRANS_Combine text, or "" for none
    // Loading yields only 0 or 1, so other combine values have to be put into the loaded
    // definition by hand.
    uint32_t forced;      // combine value written into the definition; 0: keep
    std::vector<std::string> conditions;
    bool fires;
  } cases[] = {
      {"", 0, {T, F}, true},
      {"", 0, {F, T}, true},
      {"", 0, {F, F}, false},
      {"PELM_CONDITION_BOOLEAN_LOGICAL_OR", 0, {F, T}, true},
      {"PELM_CONDITION_BOOLEAN_LOGICAL_AND", 0, {T, T}, true},
      {"PELM_CONDITION_BOOLEAN_LOGICAL_AND", 0, {T, F}, false},
      {"PELM_CONDITION_BOOLEAN_LOGICAL_AND", 0, {F, T}, false},
      {"", 0, {}, false},
      {"PELM_CONDITION_BOOLEAN_LOGICAL_AND", 0, {}, false},
      // Any other combine value: the last condition decides.
      {"", 2, {T, F}, false},
      {"", 2, {F, F, T}, true},
      {"", 9, {T}, true},
  };
  for (const Case& cs : cases) {
    SCOPED_TRACE(std::string(cs.combine) + " forced " + std::to_string(cs.forced) + " " +
                 smutil::Join(cs.conditions));
    std::string extra = "\"TRANS_Priority\": 1";
    if (cs.combine[0] != '\0') extra += std::string(", \"TRANS_Combine\": \"") + cs.combine + "\"";
    AnimCtrl* c = Build(
        "[31, 32]", "[" + Trans(1, 31, 32, "[" + smutil::Join(cs.conditions) + "]", extra) + "]");
    ASSERT_NE(c, nullptr);
    if (cs.forced != 0) {
      auto* def = dynamic_cast<pelm::SimpleSMDef*>(SM(c)->def);
      ASSERT_NE(def, nullptr);
      // The key is the transition's id, not a position. The change lasts for this case only, as
      // the next Build loads a new definition.
      def->transitions.at(1).combine = cs.forced;
    }
    c->SetParameter(kP, 1);
    c->Update(100.0f, true);
    // An empty condition list does not fire, not even under AND, where "all of none" might be
    // taken as true. With value 2, {F, F, T} fires and {T, F} does not, since only the last result
    // counts.
    EXPECT_EQ(SM(c)->currentState, cs.fires ? 32u : 31u);
  }
}

TEST_F(SimpleSMRun, MessagesWithClearingOnAndOff) {
  for (bool clear : {true, false}) {
    SCOPED_TRACE(clear ? "cleared every update" : "kept until a transition fires");
    // Needs both the message and p. While p is 0 the machine receives "go" without being able to
    // use it, which separates keeping a message from acting on it.
    const std::string ab =
        Trans(1, 31, 32, "[" + smutil::MsgCond("go") + "," + IntCond(kP, 1, 1) + "]",
              "\"TRANS_Combine\": \"PELM_CONDITION_BOOLEAN_LOGICAL_AND\"");
    const std::string ba = Trans(2, 32, 31, "[" + smutil::MsgCond("go") + "]");
    AnimCtrl* c = Build("[31, 32]", "[" + ab + "," + ba + "]",
                        std::string("\"SM_ClearMessages\": ") + (clear ? "true" : "false"));
    ASSERT_NE(c, nullptr);
    SimpleSMState* sm = nullptr;
    c->Update(100.0f, true);
    sm = SM(c);
    c->PostMessage("go");
    c->Update(100.0f, true);  // gathered, but p is 0
    // Held in both modes: clearing happens at the start of the next update, so a message stays
    // visible after the update that gathered it.
    EXPECT_TRUE(sm->HasMessage("go"));
    EXPECT_EQ(sm->currentState, 31u);

    c->SetParameter(kP, 1);
    c->Update(100.0f, true);  // the machine no longer holds "go"
    // With clearing on, "go" is gone before the conditions are looked at, so p alone does not fire
    // the AND. With clearing off, the kept message and p together do.
    EXPECT_EQ(sm->currentState, clear ? 31u : 32u);
    EXPECT_EQ(sm->MessageCount(), 0u) << "forgotten at the update's start, or when it fired";
    // With clearing off the machine is now in state 32, whose way back needs only "go". If firing
    // had not used the message up, these updates would return it to 31.
    c->Update(100.0f, true);
    c->Update(100.0f, true);
    EXPECT_EQ(sm->currentState, clear ? 31u : 32u) << "the fired transition used the message up";

    c->PostMessage("go");
    c->PostMessage("other");
    c->Update(100.0f, true);
    // The new "go" moves the machine on from where each mode left it: from 31 to 32 with clearing
    // on, from 32 back to 31 with it off. That makes one switch in the first mode and two in the
    // second.
    EXPECT_EQ(sm->currentState, clear ? 32u : 31u);
    EXPECT_EQ(rec.events.size(), clear ? 1u : 2u);
  }
}

TEST_F(SimpleSMRun, MessagesAreASet) {
  // Clearing is off and there is no transition to use messages up, so they pile up over the four
  // updates.
  AnimCtrl* c = Build("[31]", "[]", "\"SM_ClearMessages\": false");
  ASSERT_NE(c, nullptr);
  for (const char* m : {"b", "a", "c", "a"}) {
    c->PostMessage(m);
    c->Update(100.0f, true);
  }
  SimpleSMState* sm = SM(c);
  ASSERT_EQ(sm->MessageCount(), 3u);
  // The second "a" adds nothing, and the rest come back in sorted order, not in the order of
  // posting b, a, c. The lookup minds case.
  EXPECT_EQ(sm->MessageAt(0), "a");
  EXPECT_EQ(sm->MessageAt(1), "b");
  EXPECT_EQ(sm->MessageAt(2), "c");
  EXPECT_FALSE(sm->HasMessage("A"));
  EXPECT_FALSE(sm->HasMessage(""));
}

TEST_F(SimpleSMRun, ConditionsWaitForTheCrossFadeToEnd) {
  // p stays 1 throughout, so the conditions of both transitions hold in every update below; only
  // the running cross-fade holds the way back. Its 0.3 s last three updates.
  AnimCtrl* c = Build("[31, 32]", "[" + Trans(1, 31, 32, kPIsOne, "\"TRANS_Duration\": 0.3") + "," +
                                      Trans(2, 32, 31, kPIsOne) + "]");
  ASSERT_NE(c, nullptr);
  c->Update(100.0f, true);
  c->SetParameter(kP, 1);
  std::vector<size_t> eventsAfter;
  for (int k = 0; k < 4; ++k) {
    c->Update(100.0f, true);
    eventsAfter.push_back(rec.events.size());
  }
  // Fired in the first update; the cross-fade ends in the third, whose search
  // was skipped; the way back fires in the fourth.
  EXPECT_EQ(eventsAfter, (std::vector<size_t>{1, 1, 1, 2}));
  EXPECT_EQ(SM(c)->currentState, 31u);
}

TEST_F(SimpleSMRun, SecondUpdateInOneFrameChangesNothing) {
  AnimCtrl* c = Build("[31, 32]", "[" + Trans(1, 31, 32, kPIsOne) + "]");
  ASSERT_NE(c, nullptr);
  c->Update(100.0f, true);
  SimpleSMState* sm = SM(c);
  const int pose = sm->poseIndex;
  const int active = c->GetActiveNodeCount();
  c->SetParameter(kP, 1);
  c->PostMessage("late");
  // Calls the node directly, without the controller starting a new frame. The machine has already
  // been updated in this frame, so it must not step again, look at p or take in the message.
  sm->Update(100.0f, true);
  EXPECT_EQ(sm->currentState, 31u);
  EXPECT_EQ(sm->poseIndex, pose);
  EXPECT_EQ(c->GetActiveNodeCount(), active);
  EXPECT_FALSE(sm->HasMessage("late"));
  EXPECT_TRUE(rec.events.empty());
  // The controller's own update starts a new frame, and now the condition on p is seen.
  c->Update(100.0f, true);
  EXPECT_EQ(sm->currentState, 32u);
}

TEST_F(SimpleSMRun, ResumesWhereItWasWhenTheGraphIsEnteredAgain) {
  // Graph 2 plays clip c; the machine goes to 2 while q is 1 and back to 1.
  const std::string g2 = testutil::GraphState(2, "Other",
                                              testutil::Output(40, 2) + "," +
                                                  testutil::Node("ANIMATION", 41, "40",
                                                                 "\"ANIM_ClipName\": \"c.json\", "
                                                                 "\"NODE_Loop\": true"));
  // These transitions are between the two graph states, above the machine. They depend on q alone,
  // so p can drive the machine without leaving graph 1.
  const std::string hsm = "[" +
                          smutil::Join({Trans(100, 1, 2, "[" + IntCond(kQ, 1, 1) + "]"),
                                        Trans(101, 2, 1, "[" + IntCond(kQ, 1, 0) + "]")}) +
                          "]";
  AnimCtrl* c = Build("[31, 32]", "[" + Trans(1, 31, 32, kPIsOne, "\"TRANS_Duration\": 0.5") + "]",
                      "", ABC(), g2, hsm);
  ASSERT_NE(c, nullptr);
  c->Update(100.0f, true);
  SimpleSMState* sm = SM(c);
  c->SetParameter(kP, 1);
  c->Update(100.0f, true);  // fires: 0.2
  c->Update(100.0f, true);  // 0.4
  c->SetParameter(kQ, 1);
  // For this update and the next one graph 1 does not play, so the machine stays at 200 of 500 ms.
  c->Update(100.0f, true);
  EXPECT_NEAR(smutil::FinalPose(c)[0].position.x, 7.0f, 1e-4f) << "graph 2 plays";
  c->Update(100.0f, true);
  c->SetParameter(kQ, 0);
  // Back in graph 1 the cross-fade goes on where it was left.
  const float weights[] = {0.6f, 0.8f, 1.0f, 1.0f};
  // The first weight is 0.6, one step after 0.4: the time spent in graph 2 is not counted. A
  // restarted machine would show clip a alone or begin again at 0.2.
  for (float w : weights) {
    c->Update(100.0f, true);
    ExpectBlendOfAB(smutil::FinalPose(c), w);
  }
  EXPECT_EQ(sm->currentState, 32u);
  EXPECT_FALSE(sm->inTransition);
  // Leaving and re-entering the graph raises no further switch event for the machine.
  EXPECT_EQ(rec.events.size(), 1u);
}

TEST_F(SimpleSMRun, StatesWithoutAPlayableNode) {
  struct Case {
    const char* what;
    const char* states;
    const char* extra;
    // Whether the graph has to report a cycle and cut a link. In that case state 20, the smallest,
    // is the machine itself, so it is the initial state and cannot be played.
    bool cut;
  } cases[] = {
      {"declared state without a node", "[99]", "", false},
      {"no states at all", "[]", "", false},
      {"undeclared initial node", "[31]", "\"SM_InitialState\": 98", false},
      {"the machine itself", "[20, 31]", "", true},
  };
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.what);
    smutil::DiagCollector diag;
    AnimCtrl* c = Build(cs.states, "[]", cs.extra);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(diag.Mentions("would make a cycle"), cs.cut);
    c->Update(100.0f, true);
    ExpectInvalidRestPose(smutil::FinalPose(c));
    EXPECT_TRUE(smutil::WasActive(c, kSM));
    // Only the machine was active. State 31 exists in the last two cases but does not step in for
    // an initial state that cannot be played.
    EXPECT_EQ(c->GetActiveNodeCount(), 1) << "no state node played";
    // An update without poses in between must not leave anything behind that the next full one
    // would show.
    c->Update(100.0f, false);
    c->Update(100.0f, true);
    ExpectInvalidRestPose(smutil::FinalPose(c));
  }
}

TEST_F(SimpleSMRun, StateThatLeadsBackToTheMachineIsNeverPlayedThroughIt) {
  // State 10 is the output node above the machine: playing it would update
  // the machine from inside itself. The graph breaks the cycle when it loads.
  smutil::DiagCollector diag;
  // State 10 is smaller than 31, so it is also the initial state and would be played first if the
  // link were not cut.
  AnimCtrl* c = Build("[10, 31]", "[" + Trans(1, 10, 31, kPIsOne) + "]");
  ASSERT_NE(c, nullptr);
  EXPECT_TRUE(diag.Mentions("would make a cycle"));
  c->SetParameter(kP, 1);
  for (int i = 0; i < 3; ++i) c->Update(100.0f, true);
  // At most the machine and one state's node: a loop through the output node would make the list
  // longer.
  EXPECT_LE(c->GetActiveNodeCount(), 2);
}

TEST_F(SimpleSMRun, CrossFadeIntoAStateWithoutANodeEndsAtOnce) {
  AnimCtrl* c = Build("[31, 99]", "[" + Trans(1, 31, 99, kPIsOne, "\"TRANS_Duration\": 0.5") + "]");
  ASSERT_NE(c, nullptr);
  c->Update(100.0f, true);
  c->SetParameter(kP, 1);
  c->Update(100.0f, true);
  SimpleSMState* sm = SM(c);
  EXPECT_EQ(sm->currentState, 99u);
  // The 0.5 s are dropped because there is nothing to blend towards; the machine counts as having
  // arrived in 99.
  EXPECT_FALSE(sm->inTransition);
  EXPECT_NEAR(smutil::FinalPose(c)[0].position.x, 1.0f, 1e-5f) << "the source's pose stands";
  ASSERT_EQ(rec.events.size(), 1u);
  const auto* bytes = pelm::EventBytes(&rec.events[0]);
  // The name of the node left starts at byte 320 and that of the node entered at 448, each in a
  // field of 128 bytes. State 99 has no node, so its field stays zero.
  EXPECT_STREQ(reinterpret_cast<const char*>(bytes + 320), "n31");
  for (size_t i = 448; i < 576; ++i) ASSERT_EQ(bytes[i], 0u) << "no node, no name";
  c->Update(100.0f, true);
  ExpectInvalidRestPose(smutil::FinalPose(c));
}

TEST_F(SimpleSMRun, CrossFadeWithANodeThatHasNoPoseEndsAtOnce) {
  // Node 34 is a pass-through without an input: it plays but hands out no
  // pose, so there is nothing to blend with on either side.
  const std::string noPose = testutil::Node("PASSTHROUGH", 34, "[]");
  struct Case {
    uint32_t from;
    uint32_t to;
  } cases[] = {{31, 34}, {34, 31}};
  for (const Case& cs : cases) {
    SCOPED_TRACE(std::to_string(cs.from) + " to " + std::to_string(cs.to));
    // The second case starts in state 34, which is not the smallest, so the initial state has to
    // be named.
    AnimCtrl* c =
        Build("[31, 34]", "[" + Trans(1, cs.from, cs.to, kPIsOne, "\"TRANS_Duration\": 0.5") + "]",
              "\"SM_InitialState\": " + std::to_string(cs.from),
              {smutil::StateClip(31, "a.json"), noPose});
    ASSERT_NE(c, nullptr);
    c->Update(100.0f, true);
    c->SetParameter(kP, 1);
    c->Update(100.0f, true);
    SimpleSMState* sm = SM(c);
    EXPECT_EQ(sm->currentState, cs.to);
    EXPECT_FALSE(sm->inTransition);
    // Comparing pose indices covers both directions, as node 34 has no pose to read: the machine
    // passes on the index of the node it left, whatever that is.
    EXPECT_EQ(sm->poseIndex, smutil::NodeOf<pelm::BRIXBaseNodeState>(c, cs.from)->poseIndex)
        << "the source's pose (or its lack of one) stands";
    c->Update(100.0f, true);
    // One update later the machine passes on the index of the node it entered.
    EXPECT_EQ(sm->poseIndex, smutil::NodeOf<pelm::BRIXBaseNodeState>(c, cs.to)->poseIndex);
    if (cs.to == 31) {
      EXPECT_NEAR(smutil::FinalPose(c)[0].position.x, 1.0f, 1e-5f);
    }
  }
}

TEST_F(SimpleSMRun, SwitchEventRecord) {
  // A name is copied whole or not at all. One of 128 characters fills its field to the last byte
  // without a terminating zero, one of 129 is left out rather than shortened, and an empty one
  // leaves the field zero.
  struct Case {
    std::string leftName;
    std::string enteredName;
    bool leftCopied;
    bool enteredCopied;
  } cases[] = {
      {"walk", "run", true, true},
      {std::string(128, 'w'), std::string(129, 'r'), true, false},
      {"", std::string(127, 'r'), false, true},
  };
  for (const Case& cs : cases) {
    SCOPED_TRACE(std::to_string(cs.leftName.size()) + " / " +
                 std::to_string(cs.enteredName.size()));
    AnimCtrl* c =
        Build("[31, 32]", "[" + Trans(77, 31, 32, kPIsOne, "\"TRANS_Duration\": 0.2") + "]", "",
              {smutil::StateClip(31, "a.json", true, cs.leftName.c_str()),
               smutil::StateClip(32, "b.json", true, cs.enteredName.c_str())});
    ASSERT_NE(c, nullptr);
    c->Update(100.0f, true);
    c->SetParameter(kP, 1);
    c->Update(100.0f, true);
    ASSERT_EQ(rec.types, std::vector<int>{3});

    // Built from a cleared record, so the bytes not set below, such as 44 to 47, are expected to
    // be zero in the event as well.
    pelm::GenericEvent expected;
    pelm::ClearEvent(&expected);
    expected.type = 3;
    // Byte 32 holds the transition, 36 the state left, 40 the state entered and 48 the machine's
    // node id.
    pelm::PutEventField<uint32_t>(&expected, 32, 77);
    pelm::PutEventField<uint32_t>(&expected, 36, 31);
    pelm::PutEventField<uint32_t>(&expected, 40, 32);
    pelm::PutEventField<uint32_t>(&expected, 48, kSM);
    auto* raw = pelm::EventBytes(&expected);
    if (cs.leftCopied) std::memcpy(raw + 320, cs.leftName.data(), cs.leftName.size());
    if (cs.enteredCopied) std::memcpy(raw + 448, cs.enteredName.data(), cs.enteredName.size());
    const auto* got = pelm::EventBytes(&rec.events[0]);
    // Compared byte by byte, so a failure names the offset of the first difference.
    for (size_t i = 0; i < sizeof(pelm::GenericEvent); ++i) {
      ASSERT_EQ(got[i], raw[i]) << "byte " << i;
    }
  }
}

TEST_F(SimpleSMRun, RootMotionFollowsTheCrossFadeWeight) {
  // States 35 and 37 give their clips fixed root motions: 1 unit along X, and
  // 3 units along X with a quarter turn.
  std::vector<std::string> nodes = {
      testutil::Node("ADDTRAJECTORY", 35, "[]",
                     "\"TRAJ_Translation\": [1, 0, 0], \"TRAJ_Rotation\": [0, 0, 0]"),
      testutil::Node("ANIMATION", 36, "35", "\"ANIM_ClipName\": \"a.json\", \"NODE_Loop\": true"),
      testutil::Node("ADDTRAJECTORY", 37, "[]",
                     "\"TRAJ_Translation\": [3, 0, 0], \"TRAJ_Rotation\": [90, 0, 0]"),
      testutil::Node("ANIMATION", 38, "37", "\"ANIM_ClipName\": \"b.json\", \"NODE_Loop\": true"),
  };
  AnimCtrl* c = Build("[35, 37]", "[" + Trans(1, 35, 37, kPIsOne, "\"TRANS_Duration\": 0.5") + "]",
                      "", nodes);
  ASSERT_NE(c, nullptr);
  // Checks the root motion at weight w like the pose: x runs from 1 to 3, so w 0.4 gives 1.8, and
  // the turn grows evenly from none to a quarter.
  auto expectMotion = [&](float w) {
    SCOPED_TRACE("w " + std::to_string(w));
    pelm::KVec3 p;
    pelm::KQuaternion q;
    ASSERT_TRUE(c->GetTrajectoryDelta(1.0f, &p, &q));
    EXPECT_NEAR(p.x, 1.0f + 2.0f * w, 1e-4f);
    // w of the quarter turn (whatever its axis) by slerp from the identity.
    EXPECT_NEAR(std::sqrt(q.x * q.x + q.y * q.y + q.z * q.z), std::sin(kQuarterTurn * w / 2.0f),
                1e-4f);
    EXPECT_NEAR(q.w, std::cos(kQuarterTurn * w / 2.0f), 1e-4f);
  };
  c->Update(100.0f, true);
  expectMotion(0.0f);  // passed through outside a cross-fade
  c->SetParameter(kP, 1);
  c->Update(100.0f, true);
  expectMotion(0.2f);
  ExpectBlendOfAB(smutil::FinalPose(c), 0.2f);
  // Without a full update the cross-fade still advances and blends the root
  // motion; the pose stays the last full one.
  c->Update(100.0f, false);
  expectMotion(0.4f);
  // The last full pose is still the one at 0.2 although the motion is already at 0.4, so the two
  // are expected to differ for one update.
  ExpectBlendOfAB(std::vector<BoneData>(c->GetFinalPoseBuffer(), c->GetFinalPoseBuffer() + kBones),
                  0.2f);
  // The full update brings the pose level with the motion again: it goes straight from 0.2 to 0.6.
  c->Update(100.0f, true);
  expectMotion(0.6f);
  ExpectBlendOfAB(smutil::FinalPose(c), 0.6f);
  c->Update(100.0f, true);
  c->Update(100.0f, true);
  // The second of these updates ends the cross-fade at 500 ms, and the motion it hands out is
  // already that of state 37 alone.
  expectMotion(1.0f);
}

}  // namespace
