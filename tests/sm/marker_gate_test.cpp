// Transitions that wait for a sync marker: once the conditions hold, the
// transition fires only when the source's leading clip crosses one of its
// markers (or one of a listed set), or holds at the end of a clip that does
// not loop; the target can start at the matching event position. In the
// embedded state machine it fires in the update of the crossing; at the top
// level the machine switches at the start of the next update.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "nodes/animation.h"
#include "sm/simple_sm_state.h"
#include "support/sm_util.h"

namespace {

using pelm::AnimationState;
using pelm::AnimCtrl;
using pelm::SimpleSMState;
using smutil::IntCond;
using smutil::Trans;

constexpr int kBones = 2;
constexpr unsigned kP = 0;
constexpr float kDt = 100.0f;
constexpr uint32_t kSM = 20;

class MarkerGate : public ::testing::Test {
 protected:
  void SetUp() override {
    // The clip node's timeline example: markers at 0.5 s (ID 1) and 1.5 s
    // (ID 2) in a 2 s clip give the timeline 0, 0.5, 1.5, 2.
    dir.Write("m.json", smutil::TenHzRamp(
                            kBones, 2, "[{\"id\": 1, \"time\": 0.5}, {\"id\": 2, \"time\": 1.5}]"));
    // 4 s with markers at 1 s and 3 s: timeline 0, 1, 3, 4.
    dir.Write(
        "m4.json",
        smutil::TenHzRamp(kBones, 4, "[{\"id\": 1, \"time\": 1.0}, {\"id\": 2, \"time\": 3.0}]"));
    dir.Write("three.json", smutil::ConstClip(kBones, 3.0f));
  }

  AnimCtrl* Build(const std::string& states, const std::string& transitions) {
    rig = std::make_unique<testutil::Rig>(
        testutil::Definition("[" + smutil::IntParam("p", 0) + "]", "[" + states + "]",
                             "[" + transitions + "]", kBones, "\"HSM_InitialState\": 1"),
        dir.path());
    return rig->Make();
  }

  // Graph 1 with SimpleSM 20 over states 21 (clip m, looping as given) and
  // 22 (clip `target`), with `transitions`.
  AnimCtrl* BuildSM(bool loop, const std::string& transitions,
                    const std::string& target = "three.json") {
    const std::string nodes = smutil::Join(
        {testutil::Output(10, 1), smutil::SimpleSM(kSM, 10, "[21, 22]", "[" + transitions + "]"),
         smutil::StateClip(21, "m.json", loop), smutil::StateClip(22, target)});
    return Build(testutil::GraphState(1, "S1", nodes), "");
  }

  testutil::TempDir dir;
  std::unique_ptr<testutil::Rig> rig;
};

// "p == 1" from 21 to 22, immediate, with `extra`.
std::string Gated(const std::string& extra) {
  return Trans(1, 21, 22, "[" + IntCond(kP, 1, 1) + "]", extra);
}

TEST_F(MarkerGate, EmbeddedMachineFiresInTheUpdateOfTheCrossing) {
  struct Case {
    const char* name;
    bool loop;
    std::string wait;  // the TRANS_WaitForMarker value
    int holdFrom;      // first update in which p == 1
    int fires;         // update in which the transition fires
    float dt = 80.0f;  // ms per update
  } cases[] = {
      {"any marker", true, "true", 8, 19},  // 0.64 s: the next marker is 1.5 s
      {"an empty list is any marker", true, "[]", 8, 19},
      {"only ID 1", true, "[1]", 8, 32},  // 0.5 s of the next pass
      {"IDs 2 and 1", true, "[2, 1]", 20, 32},
      {"no such marker", true, "[7]", 8, 8},  // nothing to wait for
      {"not waiting", true, "false", 8, 8},
      {"no marker ahead", false, "true", 20, 26},  // fires at the clip's end
      {"landing on the marker", true, "true", 3, 5, 100.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AnimCtrl* ctrl = BuildSM(c.loop, Gated("\"TRANS_WaitForMarker\": " + c.wait));
    ASSERT_NE(ctrl, nullptr);
    int fired = 0;
    for (int i = 1; i <= 40 && fired == 0; ++i) {
      if (i == c.holdFrom) ctrl->SetParameter(kP, 1);
      ctrl->Update(c.dt, true);
      SimpleSMState* sm = smutil::NodeOf<SimpleSMState>(ctrl, kSM);
      ASSERT_NE(sm, nullptr);
      if (sm->currentState == 22u) {
        fired = i;
        EXPECT_FALSE(sm->waiting);
      } else if (i >= c.holdFrom) {
        // Waiting, and visibly so.
        EXPECT_TRUE(sm->waiting) << "update " << i;
        EXPECT_EQ(sm->waitingTransition, 1u);
      }
    }
    EXPECT_EQ(fired, c.fires);
  }
}

TEST_F(MarkerGate, TheWaitOutlastsTheConditionsAndStartsTheTargetAtTheMatchingPosition) {
  // Start mode 1 places the target at the source's event position: the
  // crossing of 1.5 s (position 2) puts the 4 s clip at its 3 s marker.
  AnimCtrl* c = BuildSM(true,
                        Gated("\"TRANS_WaitForMarker\": [2], \"TRANS_StartMode\": 1, "
                              "\"TRANS_Duration\": 0.3"),
                        "m4.json");
  ASSERT_NE(c, nullptr);
  for (int i = 1; i <= 15; ++i) {
    if (i == 6) c->SetParameter(kP, 1);
    if (i == 8) c->SetParameter(kP, 0);  // the armed wait is kept
    c->Update(kDt, true);
  }
  SimpleSMState* sm = smutil::NodeOf<SimpleSMState>(c, kSM);
  ASSERT_EQ(sm->currentState, 22u);
  AnimationState* target = smutil::NodeOf<AnimationState>(c, 22);
  ASSERT_NE(target, nullptr);
  EXPECT_NEAR(target->clock, 3000.0f, 1e-2f);
}

TEST_F(MarkerGate, EmbeddedInertialTransitionWaitsToo) {
  AnimCtrl* c = BuildSM(true, Gated("\"TRANS_WaitForMarker\": true, \"TRANS_Duration\": 0.3, "
                                    "\"TRANS_BlendMode\": \"inertial\""));
  ASSERT_NE(c, nullptr);
  for (int i = 1; i <= 15; ++i) {
    if (i == 6) c->SetParameter(kP, 1);
    c->Update(kDt, true);
    SimpleSMState* sm = smutil::NodeOf<SimpleSMState>(c, kSM);
    EXPECT_EQ(sm->inTransition, i == 15) << i;
  }
  EXPECT_TRUE(smutil::NodeOf<SimpleSMState>(c, kSM)->inertial);
}

// ---- Top level -----------------------------------------------------------------

std::string ClipGraph(uint32_t id, const std::string& clip) {
  return testutil::GraphState(
      id, "S" + std::to_string(id),
      testutil::Output(id * 10, id) + "," +
          testutil::Node("ANIMATION", id * 10 + 1, std::to_string(id * 10),
                         "\"ANIM_ClipName\": \"" + clip + "\", \"NODE_Loop\": true"));
}

TEST_F(MarkerGate, TopLevelSwitchesRightAfterTheCrossingAtTheMatchingPosition) {
  AnimCtrl* c = Build(ClipGraph(1, "m.json") + "," + ClipGraph(2, "m4.json"),
                      Trans(100, 1, 2, "[" + IntCond(kP, 1, 1) + "]",
                            "\"TRANS_Duration\": 0.2, \"TRANS_WaitForMarker\": true, "
                            "\"TRANS_AltStart\": true, \"TRANS_UseSourcePosition\": true, "
                            "\"TRANS_BlendMode\": \"inertial\""));
  ASSERT_NE(c, nullptr);
  for (int i = 1; i <= 15; ++i) {
    if (i == 6) c->SetParameter(kP, 1);
    if (i == 7) c->SetParameter(kP, 0);
    c->Update(kDt, true);
    EXPECT_EQ(c->GetCurrentState(), c->FindState(1)) << i;
    if (i >= 6) {
      ASSERT_NE(c->GetWaitingTransition(), nullptr) << i;
      EXPECT_EQ(c->GetWaitingTransition()->id, 100u);
    }
  }
  // The clip crossed 1.5 s (position 2) in update 15: the next update
  // switches, and the target starts at its own position 2 (3 s).
  c->Update(kDt, true);
  EXPECT_EQ(c->GetCurrentState(), c->FindState(2));
  EXPECT_EQ(c->GetWaitingTransition(), nullptr);
  AnimationState* target = smutil::NodeOf<AnimationState>(c, 21);
  ASSERT_NE(target, nullptr);
  EXPECT_NEAR(target->clock, 3000.0f + kDt, 1e-2f);
}

TEST_F(MarkerGate, TopLevelWaitGivesWayOnlyToTransitionsTriedBeforeIt) {
  // 1 -> 2 waits for the marker; 1 -> 3 on p == 2 is tried first (priority
  // 1), 1 -> 3 on p == 3 after it (priority 9).
  const std::string states =
      ClipGraph(1, "m.json") + "," + ClipGraph(2, "three.json") + "," + ClipGraph(3, "three.json");
  const std::string transitions = smutil::Join(
      {Trans(100, 1, 2, "[" + IntCond(kP, 4, 1) + "]", "\"TRANS_WaitForMarker\": true"),
       Trans(101, 1, 3, "[" + IntCond(kP, 1, 2) + "]", "\"TRANS_Priority\": 1"),
       Trans(102, 1, 3, "[" + IntCond(kP, 1, 3) + "]", "\"TRANS_Priority\": 9")});
  for (int p : {3, 2}) {
    SCOPED_TRACE(p);
    AnimCtrl* c = Build(states, transitions);
    ASSERT_NE(c, nullptr);
    c->SetParameter(kP, 1);
    c->Update(kDt, true);  // armed (the marker at 0.5 s is ahead)
    ASSERT_NE(c->GetWaitingTransition(), nullptr);
    c->SetParameter(kP, p);
    c->Update(kDt, true);
    EXPECT_EQ(c->GetCurrentState(), c->FindState(p == 2 ? 3 : 1));
  }
}

}  // namespace
