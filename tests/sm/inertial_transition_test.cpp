// Inertial transitions driven end to end through a controller, at the top
// level and inside the embedded state machine: the output starts from the
// source's last output and rate and settles exactly on the target, only the
// target is evaluated, interruptions start from the current output, root
// motion is the evaluated graph's, and documents without the key (or with
// "crossfade") cross-fade as before.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "sm/simple_sm_state.h"
#include "support/sm_util.h"

namespace {

using pelm::AnimCtrl;
using pelm::BoneData;
using pelm::SimpleSMState;
using smutil::IntCond;
using smutil::Trans;

constexpr int kBones = 2;
constexpr unsigned kP = 0;     // int parameter "p"
constexpr float kDt = 100.0f;  // ms per update

// The decay curve, written out independently: offset x0 with rate v0 over t1
// seconds, at t seconds.
double Decay(double x0, double v0, double t1, double t) {
  if (t >= t1) return 0.0;
  const double s = t / t1;
  return std::pow(1 - s, 4) * (x0 * (1 + 4 * s) + v0 * t1 * s);
}

bool SameBytes(const std::vector<BoneData>& a, const std::vector<BoneData>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), sizeof(BoneData) * a.size()) == 0;
}

class Inertial : public ::testing::Test {
 protected:
  void SetUp() override {
    // x = 10 t: the source moves at 10 units per second; the targets stand.
    dir.Write("ramp.json", smutil::TenHzRamp(kBones, 4));
    dir.Write("three.json", smutil::ConstClip(kBones, 3.0f));
    dir.Write("seven.json", smutil::ConstClip(kBones, 7.0f));
  }

  // Graph state `id` named `name`: output `id`0 <- clip node `id`1 (and an
  // optional node between them).
  static std::string ClipGraph(uint32_t id, const std::string& clip,
                               const std::string& extra = "") {
    const uint32_t out = id * 10, clipNode = id * 10 + 1;
    std::string nodes = testutil::Output(out, id) + ",";
    if (extra.empty()) {
      nodes += testutil::Node("ANIMATION", clipNode, std::to_string(out),
                              "\"ANIM_ClipName\": \"" + clip + "\", \"NODE_Loop\": true");
    } else {
      // extra sits between the output and the clip (a root-motion node).
      nodes += testutil::Node(extra, id * 10 + 2, std::to_string(out),
                              "\"TRAJ_Translation\": [0, 0, " + std::to_string(id) +
                                  "], \"TRAJ_Rotation\": [0, 0, 0]") +
               "," +
               testutil::Node("ANIMATION", clipNode, std::to_string(id * 10 + 2),
                              "\"ANIM_ClipName\": \"" + clip + "\", \"NODE_Loop\": true");
    }
    return testutil::GraphState(id, "S" + std::to_string(id), nodes);
  }

  AnimCtrl* Build(const std::string& states, const std::string& transitions) {
    rig = std::make_unique<testutil::Rig>(
        testutil::Definition("[" + smutil::IntParam("p", 0) + "]", "[" + states + "]",
                             "[" + transitions + "]", kBones, "\"HSM_InitialState\": 1"),
        dir.path());
    return rig->Make();
  }

  // A top-level transition `source` -> `target` when p == `value`.
  static std::string Top(uint32_t id, uint32_t source, uint32_t target, int value,
                         const std::string& extra) {
    return Trans(id, source, target, "[" + IntCond(kP, 1, value) + "]",
                 "\"TRANS_Duration\": 0.5" + (extra.empty() ? "" : ", " + extra));
  }

  testutil::TempDir dir;
  std::unique_ptr<testutil::Rig> rig;
};

TEST_F(Inertial, TopLevelSwitchContinuesTheSourceAndSettlesOnTheTarget) {
  AnimCtrl* c = Build(ClipGraph(1, "ramp.json") + "," + ClipGraph(2, "three.json"),
                      Top(100, 1, 2, 1, "\"TRANS_BlendMode\": \"inertial\""));
  ASSERT_NE(c, nullptr);
  // Updates at clocks 0.1 .. 0.5 s: the source's last output is x = 5 at
  // 10 units per second.
  for (int i = 0; i < 5; ++i) c->Update(kDt, true);
  ASSERT_NEAR(smutil::FinalPose(c)[0].position.x, 5.0f, 1e-4f);
  c->SetParameter(kP, 1);
  for (int k = 1; k <= 6; ++k) {
    SCOPED_TRACE(k);
    c->Update(kDt, true);
    ASSERT_EQ(c->GetCurrentState(), c->FindState(2));
    const std::vector<BoneData> pose = smutil::FinalPose(c);
    // Offset 5 - 3 = 2 moving away at 10/s, decaying over 0.5 s; only the
    // target graph plays.
    EXPECT_NEAR(pose[0].position.x, 3.0 + Decay(2.0, 10.0, 0.5, 0.1 * k), 1e-4);
    EXPECT_NEAR(pose[1].position.y, 1.0f, 1e-5f);
    EXPECT_FALSE(smutil::WasActive(c, 11));
    if (k >= 5) {
      EXPECT_EQ(pose[0].position.x, 3.0f);  // exactly the target
    }
  }
}

TEST_F(Inertial, WithoutTheKeyOrWithCrossfadeTheSwitchCrossFadesAsBefore) {
  std::vector<std::vector<BoneData>> runs;
  for (const std::string extra : {"", "\"TRANS_BlendMode\": \"crossfade\""}) {
    AnimCtrl* c = Build(ClipGraph(1, "ramp.json") + "," + ClipGraph(2, "three.json"),
                        Top(100, 1, 2, 1, extra));
    ASSERT_NE(c, nullptr);
    std::vector<BoneData> all;
    for (int i = 0; i < 12; ++i) {
      if (i == 4) c->SetParameter(kP, 1);
      c->Update(kDt, true);
      const std::vector<BoneData> pose = smutil::FinalPose(c);
      all.insert(all.end(), pose.begin(), pose.end());
    }
    runs.push_back(all);
  }
  EXPECT_TRUE(SameBytes(runs[0], runs[1]));
  // And it is a cross-fade from the frozen pose x = 4: weight 0.2 first.
  EXPECT_NEAR(runs[0][4 * kBones].position.x, 4.0f + 0.2f * (3.0f - 4.0f), 1e-4f);
}

TEST_F(Inertial, InterruptionStartsFromTheCurrentOutputAndRate) {
  AnimCtrl* c = Build(ClipGraph(1, "ramp.json") + "," + ClipGraph(2, "three.json") + "," +
                          ClipGraph(3, "seven.json"),
                      Top(100, 1, 2, 1, "\"TRANS_BlendMode\": \"inertial\"") + "," +
                          Top(101, 2, 3, 2, "\"TRANS_BlendMode\": \"inertial\""));
  ASSERT_NE(c, nullptr);
  for (int i = 0; i < 5; ++i) c->Update(kDt, true);
  c->SetParameter(kP, 1);
  std::vector<float> x;
  for (int i = 0; i < 2; ++i) {
    c->Update(kDt, true);
    x.push_back(smutil::FinalPose(c)[0].position.x);
  }
  c->SetParameter(kP, 2);
  c->Update(kDt, true);
  ASSERT_EQ(c->GetCurrentState(), c->FindState(3));
  const float next = smutil::FinalPose(c)[0].position.x;
  // From the last output x[1] with the rate of the last step, over 0.5 s
  // towards 7 (the interrupted offsets are not started over from state 2's
  // own pose, 3).
  const double x0 = x[1] - 7.0, v0 = (x[1] - x[0]) / 0.1;
  ASSERT_GT(std::fabs(x[1] - 3.0f), 0.5f);  // the output was not state 2's own pose
  EXPECT_NEAR(next, 7.0 + Decay(x0, v0, 0.5, 0.1), 1e-3);
}

TEST_F(Inertial, RootMotionIsTheEvaluatedGraphs) {
  AnimCtrl* c = Build(ClipGraph(1, "ramp.json", "ADDTRAJECTORY") + "," +
                          ClipGraph(2, "three.json", "ADDTRAJECTORY"),
                      Top(100, 1, 2, 1, "\"TRANS_BlendMode\": \"inertial\""));
  ASSERT_NE(c, nullptr);
  c->Update(kDt, true);
  c->SetParameter(kP, 1);
  c->Update(kDt, true);
  pelm::KVec3 p;
  pelm::KQuaternion q;
  ASSERT_TRUE(c->GetTrajectoryDelta(1.0f, &p, &q));
  EXPECT_NEAR(p.z, 2.0f, 1e-6f);  // the target's own root motion, not a blend
}

TEST_F(Inertial, BonesOutsideTheLevelOfDetailKeepTheTarget) {
  // Level 1 leaves out bone 1. It is switched in before the switch and out
  // again during the transition: bone 1 never carries an offset.
  dir.Write("lod1.json", "{\"maskData\": [true, false]}");
  rig = std::make_unique<testutil::Rig>(
      testutil::Definition("[" + smutil::IntParam("p", 0) + "]",
                           "[" + ClipGraph(1, "ramp.json") + "," + ClipGraph(2, "three.json") + "]",
                           "[" + Top(100, 1, 2, 1, "\"TRANS_BlendMode\": \"inertial\"") + "]",
                           kBones,
                           "\"HSM_InitialState\": 1, \"LOD_MaskFiles\": [\"\", \"lod1.json\"]"),
      dir.path());
  AnimCtrl* c = rig->Make();
  ASSERT_NE(c, nullptr);
  ASSERT_EQ(c->GetMaxLOD(), 1);
  c->SetLOD(1);
  for (int i = 0; i < 5; ++i) c->Update(kDt, true);
  c->SetParameter(kP, 1);
  c->Update(kDt, true);
  std::vector<BoneData> pose = smutil::FinalPose(c);
  EXPECT_NEAR(pose[0].position.x, 3.0 + Decay(2.0, 10.0, 0.5, 0.1), 1e-4);
  EXPECT_FALSE(pose[1].valid);
  c->SetLOD(0);
  c->Update(kDt, true);
  pose = smutil::FinalPose(c);
  EXPECT_NEAR(pose[0].position.x, 3.0 + Decay(2.0, 10.0, 0.5, 0.2), 1e-4);
  ASSERT_TRUE(pose[1].valid);
  EXPECT_EQ(pose[1].position.x, 3.0f);  // the target's own, exactly
}

TEST_F(Inertial, UnknownBlendModeIsReportedAndCrossFades) {
  smutil::DiagCollector diags;
  AnimCtrl* c = Build(ClipGraph(1, "ramp.json") + "," + ClipGraph(2, "three.json"),
                      Top(100, 1, 2, 1, "\"TRANS_BlendMode\": \"springy\""));
  ASSERT_NE(c, nullptr);
  EXPECT_TRUE(diags.Mentions("TRANS_BlendMode"));
  for (int i = 0; i < 4; ++i) c->Update(kDt, true);
  c->SetParameter(kP, 1);
  c->Update(kDt, true);
  EXPECT_NEAR(smutil::FinalPose(c)[0].position.x, 4.0f + 0.2f * (3.0f - 4.0f), 1e-4f);
}

// ---- Inside the embedded state machine ---------------------------------------

class InertialSM : public Inertial {
 protected:
  static constexpr uint32_t kSM = 20;
  // Graph 1: output 10 <- SimpleSM 20 over states 21 (ramp), 22 (3), 23 (7).
  AnimCtrl* BuildSM(const std::string& transitions) {
    const std::string nodes =
        smutil::Join({testutil::Output(10, 1),
                      smutil::SimpleSM(kSM, 10, "[21, 22, 23]", "[" + transitions + "]"),
                      smutil::StateClip(21, "ramp.json"), smutil::StateClip(22, "three.json"),
                      smutil::StateClip(23, "seven.json")});
    return Build(testutil::GraphState(1, "S1", nodes), "");
  }
  SimpleSMState* SM(AnimCtrl* c) { return smutil::NodeOf<SimpleSMState>(c, kSM); }
};

TEST_F(InertialSM, OnlyTheTargetPlaysAndTheOffsetDecays) {
  AnimCtrl* c = BuildSM(Top(1, 21, 22, 1, "\"TRANS_BlendMode\": \"inertial\""));
  ASSERT_NE(c, nullptr);
  for (int i = 0; i < 5; ++i) c->Update(kDt, true);
  c->SetParameter(kP, 1);
  // The firing update: the source (x = 6 now) still stands.
  c->Update(kDt, true);
  ASSERT_TRUE(SM(c)->inTransition);
  EXPECT_TRUE(SM(c)->inertial);
  EXPECT_NEAR(smutil::FinalPose(c)[0].position.x, 6.0f, 1e-4f);
  for (int k = 1; k <= 5; ++k) {
    SCOPED_TRACE(k);
    c->Update(kDt, true);
    EXPECT_FALSE(smutil::WasActive(c, 21));
    EXPECT_TRUE(smutil::WasActive(c, 22));
    EXPECT_NEAR(smutil::FinalPose(c)[0].position.x, 3.0 + Decay(3.0, 10.0, 0.5, 0.1 * k), 1e-4);
  }
  EXPECT_FALSE(SM(c)->inTransition);
  EXPECT_EQ(smutil::FinalPose(c)[0].position.x, 3.0f);
}

TEST_F(InertialSM, InertialTransitionsInterruptAndCrossFadesWait) {
  // 22 -> 23 inertial on p == 2; 22 -> 21 cross-fade on p == 3 (tried
  // first, priority 1).
  AnimCtrl* c = BuildSM(smutil::Join({Top(1, 21, 22, 1, "\"TRANS_BlendMode\": \"inertial\""),
                                      Top(2, 22, 23, 2, "\"TRANS_BlendMode\": \"inertial\""),
                                      Top(3, 22, 21, 3, "\"TRANS_Priority\": 1")}));
  ASSERT_NE(c, nullptr);
  for (int i = 0; i < 5; ++i) c->Update(kDt, true);
  c->SetParameter(kP, 1);
  c->Update(kDt, true);
  c->Update(kDt, true);
  // A cross-fade does not interrupt.
  c->SetParameter(kP, 3);
  c->Update(kDt, true);
  EXPECT_EQ(SM(c)->currentState, 22u);
  const float last = smutil::FinalPose(c)[0].position.x;
  // An inertial one does, from the current output and its rate.
  c->SetParameter(kP, 2);
  c->Update(kDt, true);
  EXPECT_EQ(SM(c)->currentState, 23u);
  EXPECT_EQ(SM(c)->activeTransition, 2u);
  // The firing update outputs what the interrupted transition would have.
  EXPECT_NEAR(smutil::FinalPose(c)[0].position.x, 3.0 + Decay(3.0, 10.0, 0.5, 0.3), 1e-4);
  const float fired = smutil::FinalPose(c)[0].position.x;
  c->Update(kDt, true);
  const double x0 = fired - 7.0, v0 = (fired - last) / 0.1;
  EXPECT_NEAR(smutil::FinalPose(c)[0].position.x, 7.0 + Decay(x0, v0, 0.5, 0.1), 1e-3);
}

TEST_F(InertialSM, AnImmediateInterruptionShowsTheInterruptedOutputOnce) {
  // 22 -> 23 on p == 2 with no duration: it switches at once, and in its
  // firing update the output is still the running transition's.
  AnimCtrl* c = BuildSM(smutil::Join(
      {Top(1, 21, 22, 1, "\"TRANS_BlendMode\": \"inertial\""),
       Trans(2, 22, 23, "[" + IntCond(kP, 1, 2) + "]", "\"TRANS_BlendMode\": \"inertial\"")}));
  ASSERT_NE(c, nullptr);
  for (int i = 0; i < 5; ++i) c->Update(kDt, true);
  c->SetParameter(kP, 1);
  c->Update(kDt, true);
  c->Update(kDt, true);
  c->SetParameter(kP, 2);
  c->Update(kDt, true);
  EXPECT_EQ(SM(c)->currentState, 23u);
  EXPECT_FALSE(SM(c)->inTransition);
  EXPECT_NEAR(smutil::FinalPose(c)[0].position.x, 3.0 + Decay(3.0, 10.0, 0.5, 0.2), 1e-4);
  c->Update(kDt, true);
  EXPECT_EQ(smutil::FinalPose(c)[0].position.x, 7.0f);
}

TEST_F(InertialSM, RootMotionFollowsTheOutputPose) {
  // The machine's root motion is its output's: the source's in the firing
  // update, the target's afterwards (never a blend of the two).
  const std::string nodes = smutil::Join(
      {testutil::Output(10, 1),
       smutil::SimpleSM(kSM, 10, "[24, 25]",
                        "[" + Top(1, 24, 25, 1, "\"TRANS_BlendMode\": \"inertial\"") + "]"),
       testutil::Node("ADDTRAJECTORY", 24, "[]",
                      "\"TRAJ_Translation\": [0, 0, 1], \"TRAJ_Rotation\": [0, 0, 0]"),
       testutil::Node("ADDTRAJECTORY", 25, "[]",
                      "\"TRAJ_Translation\": [0, 0, 5], \"TRAJ_Rotation\": [0, 0, 0]"),
       testutil::Node("ANIMATION", 26, "[24]", "\"ANIM_ClipName\": \"ramp.json\""),
       testutil::Node("ANIMATION", 27, "[25]", "\"ANIM_ClipName\": \"three.json\"")});
  AnimCtrl* c = Build(testutil::GraphState(1, "S1", nodes), "");
  ASSERT_NE(c, nullptr);
  c->Update(kDt, true);
  c->SetParameter(kP, 1);
  pelm::KVec3 p;
  pelm::KQuaternion q;
  const float expected[] = {1.0f, 5.0f, 5.0f};
  for (float z : expected) {
    c->Update(kDt, true);
    ASSERT_TRUE(c->GetTrajectoryDelta(1.0f, &p, &q));
    EXPECT_NEAR(p.z, z, 1e-6f);
  }
}

}  // namespace
