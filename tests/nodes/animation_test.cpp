// The clip node: clock, looping and end handling with their events, the
// sync timeline, fractions, restarts, and the sampled pose.
#include "nodes/animation.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "anim/anim_ctrl.h"
#include "graph/blend_tree_graph_state.h"
#include "support/test_util.h"

using pelm::AnimationState;
using pelm::AnimCtrl;
using pelm::GenericEvent;
using pelm::GetEventField;
using testutil::Node;
using testutil::Output;

namespace {

// A two-second, 3-bone clip (61 frames at 30 Hz) with optional markers.
std::string TwoSecondClip(const std::string& markers = "") {
  // 61 frames at 30 Hz span 60 intervals, which makes exactly 2 seconds. The markers are a JSON
  // array, passed on as a whole member with its trailing comma because RampClip places it before
  // other members.
  return testutil::RampClip(3, 61, 30.0f,
                            markers.empty() ? "" : "\"syncMarkers\": " + markers + ", ");
}

class AnimationNode : public ::testing::Test {
 protected:
  // One graph state playing "c.json" with the given loop attributes; a second
  // state (2) without clip entered while int parameter 0 is 1.
  // Clips are cached by path for the process, so different contents need
  // different names.
  AnimCtrl* Make(const std::string& loopAttrs, const std::string& clip = TwoSecondClip(),
                 const std::string& name = "c.json") {
    dir.Write(name, clip);
    const std::string states =
        "[" +
        testutil::GraphState(1, "A",
                             Output(5, 1) + "," +
                                 Node("ANIMATION", 9, "5",
                                      "\"ANIM_ClipName\": \"" + name + "\"" +
                                          (loopAttrs.empty() ? "" : ", " + loopAttrs))) +
        "," + testutil::GraphState(2, "B", Output(6, 2)) + "]";
    // The fragment stops just before the value, so that each transition can add its own: 1 leads
    // from state A to B, and 0 leads back.
    const std::string cond =
        "{\"COND_ParamType\": 0, \"COND_ParamIndex\": 0, \"COND_Op\": 1, \"COND_Value\": ";
    const std::string transitions =
        "[{\"NODE_ID\": 1, \"TRANS_Source\": 1, \"TRANS_Target\": 2, \"TRANS_Conditions\": [" +
        cond +
        "1}]}, {\"NODE_ID\": 2, \"TRANS_Source\": 2, \"TRANS_Target\": 1, \"TRANS_Conditions\": [" +
        cond + "0}]}]";
    // Replaces the rig of an earlier call, so a controller or node pointer taken from that call
    // must not be used afterwards.
    rig.reset(new testutil::Rig(
        testutil::Definition("[{\"PARAM_Name\": \"mode\", \"PARAM_Type\": \"int\"}]", states,
                             transitions, 3),
        dir.path()));
    AnimCtrl* c = rig->Make();
    // The recorder is shared by all calls and is not cleared here. A test that calls Make in a
    // loop and counts events has to clear it itself.
    c->Subscribe(&rec, -1);
    return c;
  }
  // Looks in the state that is current at the moment, so it finds the clip node only while state A
  // is active.
  AnimationState* NodeOf(AnimCtrl* c) {
    return dynamic_cast<AnimationState*>(c->GetCurrentGraphState()->FindNode(9));
  }
  // Reads the float at byte 416 of each type-8 record. These times are in seconds, while the
  // node's clock is in milliseconds.
  std::vector<float> EndTimes() const {
    std::vector<float> t;
    for (int i : rec.OfType(8)) t.push_back(GetEventField<float>(&rec.events[i], 416));
    return t;
  }
  testutil::TempDir dir;
  std::unique_ptr<testutil::Rig> rig;
  testutil::Recorder rec;
};

TEST_F(AnimationNode, NonLoopingClipHoldsItsEnd) {
  AnimCtrl* c = Make("");
  // Four steps of 500 ms land exactly on 2000, which does not yet send the end event. The fifth
  // would reach 2500: the clock is held at 2000 and the event carries 2.0, the clip's length and
  // not a wrapped time.
  for (int i = 0; i < 4; ++i) c->Update(500.0f, true);
  EXPECT_EQ(NodeOf(c)->clock, 2000.0f);
  EXPECT_TRUE(EndTimes().empty()) << "exactly at the end is not past it";
  c->Update(500.0f, true);
  EXPECT_EQ(NodeOf(c)->clock, 2000.0f);
  EXPECT_EQ(EndTimes(), std::vector<float>{2.0f});
  EXPECT_EQ(NodeOf(c)->GetFraction(), 1.0f);
  for (int i = 0; i < 3; ++i) c->Update(500.0f, true);
  EXPECT_EQ(EndTimes().size(), 1u);
  EXPECT_EQ(rec.OfType(7).size(), 1u);
  EXPECT_TRUE(NodeOf(c)->IsFinished());
}

TEST_F(AnimationNode, UnlimitedLoopWrapsOnceInALongStep) {
  AnimCtrl* c = Make("\"NODE_Loop\": true");
  // 2500 ms in a 2000 ms clip leaves 500, which the event reports as 0.5 seconds. The next step
  // goes from 500 to 4600 and crosses the end twice, yet adds a single event.
  c->Update(2500.0f, true);
  EXPECT_NEAR(NodeOf(c)->clock, 500.0f, 1e-3f);
  ASSERT_EQ(EndTimes().size(), 1u);
  EXPECT_NEAR(EndTimes()[0], 0.5f, 1e-6f);
  c->Update(4100.0f, true);
  EXPECT_EQ(EndTimes().size(), 2u) << "one wrap reported per update";
}

TEST_F(AnimationNode, FiniteLoopCounts) {
  struct Case {
    int loopCount;
    size_t endsAfterFirstPass;  // type-8 events after 2.5 s
    bool heldAfterFirstPass;
  } cases[] = {{2, 1, false}, {1, 1, true}, {0, 1, true}, {-7, 1, true}};
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.loopCount);
    rec.Clear();
    AnimCtrl* c = Make("\"NODE_Loop\": true, \"ANIM_LoopCount\": " + std::to_string(cs.loopCount));
    c->Update(2500.0f, true);
    EXPECT_EQ(EndTimes().size(), cs.endsAfterFirstPass);
    EXPECT_NEAR(EndTimes().back(), 0.5f, 1e-6f) << "the end event carries the wrapped time";
    EXPECT_EQ(NodeOf(c)->clock == 2000.0f, cs.heldAfterFirstPass);
    c->Update(2000.0f, true);
    c->Update(2000.0f, true);
    EXPECT_EQ(NodeOf(c)->clock, 2000.0f);
    EXPECT_EQ(EndTimes().size(), cs.loopCount == 2 ? 2u : 1u);
    // Counts of 2 and 1 run down to 0, while 0 and -7 are left as they were given.
    EXPECT_EQ(NodeOf(c)->loopsLeft, 0 > cs.loopCount ? cs.loopCount : 0)
        << "the count never drops below zero";
  }
}

TEST_F(AnimationNode, RestartAfterASkippedFrame) {
  AnimCtrl* c = Make("\"NODE_Loop\": true");
  c->Update(700.0f, true);
  c->Update(700.0f, true);
  EXPECT_EQ(rec.OfType(7).size(), 1u);
  c->SetParameter(0, 1);
  c->Update(100.0f, true);  // state B: the node is not updated
  c->SetParameter(0, 0);
  c->Update(100.0f, true);  // back in A: the clip starts over
  EXPECT_EQ(rec.OfType(7).size(), 2u);
  // The two updates before the switch had brought the clock to 1400 ms. Carrying on would give
  // 1500; starting over gives just the 100 ms of this update, along with a second start event.
  EXPECT_NEAR(NodeOf(c)->clock, 100.0f, 1e-3f);
}

TEST_F(AnimationNode, TimelineFromMarkers) {
  struct Case {
    const char* markers;
    std::vector<float> timeline;
  } cases[] = {
      {"[{\"id\": 1, \"time\": 0.5}, {\"id\": 2, \"time\": 1.5}]", {0, 0.5f, 1.5f, 2}},
      {"[{\"id\": 1, \"time\": 1.5}, {\"id\": 2, \"time\": 0.5}]", {0, 0.5f, 1.5f, 2}},
      {"[{\"id\": 1, \"time\": 0}, {\"id\": 2, \"time\": 1}]", {0, 0, 1, 2}},
      {"[{\"id\": 1, \"time\": 0}]", {0, 2}},
      {"[{\"id\": 1, \"time\": 2}]", {0, 2}},
  };
  int k = 0;
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.markers);
    AnimCtrl* c = Make("", TwoSecondClip(cs.markers), "t" + std::to_string(k++) + ".json");
    EXPECT_EQ(NodeOf(c)->syncTimes, cs.timeline);
  }
  AnimCtrl* c = Make("", TwoSecondClip("[{\"id\": 1, \"time\": 0.5}, {\"id\": 2, \"time\": 1.5}]"),
                     "t0.json");
  AnimationState* n = NodeOf(c);
  c->Update(1000.0f, true);
  // One second lies halfway between entry 1 (0.5 s) and entry 2 (1.5 s) of the timeline, hence
  // position 1.5.
  EXPECT_FLOAT_EQ(n->GetCurrentEvent(), 1.5f);
  // Position 2.25 is a quarter of the way from entry 2 (1.5 s) to entry 3 (2 s), or 1625 ms.
  // Positions wrap after the four entries, and the last interval runs from entry 3 back to entry
  // 0, so 3.5 gives the midpoint of 2 s and 0, which is 1000 ms. -0.5 wraps to the same place.
  struct Pos {
    float p;
    float ms;
  } positions[] = {{2.25f, 1625.0f}, {3.5f, 1000.0f}, {0.0f, 0.0f},  {4.0f, 0.0f},
                   {-0.5f, 1000.0f}, {-4.0f, 0.0f},   {1e30f, 0.0f}, {NAN, 0.0f}};
  for (const Pos& p : positions) {
    const float t = n->EventToTime(p.p);
    EXPECT_TRUE(std::isfinite(t)) << p.p;
    // The comparison is false for 1e30 and for NAN, so those two are only required to give a
    // finite time.
    if (std::fabs(p.p) < 100.0f) {
      EXPECT_NEAR(t, p.ms, 1e-2f) << p.p;
    }
  }
}

TEST_F(AnimationNode, FinishedToleranceAndFraction) {
  AnimCtrl* c = Make("");
  // At 1985 ms there are 15 ms left and the clip is not finished; at 1995 ms, with 5 ms left, it
  // is. The tolerance therefore lies between these two.
  c->Update(1985.0f, true);
  EXPECT_FALSE(NodeOf(c)->IsFinished());
  EXPECT_NEAR(NodeOf(c)->GetFraction(), 0.9925f, 1e-5f);
  c->Update(10.0f, true);
  EXPECT_TRUE(NodeOf(c)->IsFinished());
}

TEST_F(AnimationNode, MissingClipStillRunsAndReportsFinished) {
  dir.Write("other.json", TwoSecondClip());
  AnimCtrl* c = Make("");
  // Re-make with a clip name that does not exist.
  const std::string states =
      "[" +
      testutil::GraphState(
          1, "A",
          Output(5, 1) + "," + Node("ANIMATION", 9, "5", "\"ANIM_ClipName\": \"missing.json\"")) +
      "]";
  testutil::Rig r(testutil::Definition("[]", states, "[]", 3), dir.path());
  c = r.Make();
  c->Subscribe(&rec, -1);
  // Drops whatever was recorded so far, so that the single start event counted below belongs to
  // the update of the clipless node.
  rec.Clear();
  c->Update(50.0f, true);
  AnimationState* n = NodeOf(c);
  ASSERT_NE(n, nullptr);
  // With no clip the node still counts as finished and gives a fraction of 0, so code that asks
  // for either needs no special case.
  EXPECT_EQ(n->clip, nullptr);
  EXPECT_TRUE(n->IsFinished());
  EXPECT_EQ(n->GetFraction(), 0.0f);
  EXPECT_EQ(rec.OfType(7).size(), 1u);
  auto pose = testutil::Poisoned(3);
  ASSERT_TRUE(c->GetFinalPose(pose.data()));
  for (int b = 0; b < 3; ++b) {
    EXPECT_FALSE(pose[b].valid) << "a pose with nothing sampled has invalid rest bones";
    EXPECT_EQ(pose[b].rotation.w, 1.0f);
  }
}

TEST_F(AnimationNode, ZeroLengthLoopHoldsAtZero) {
  // A single frame has no length, so there is nothing to wrap around. The clock stays at 0,
  // looping sends no end events, and the fraction is 0 and not the result of dividing by zero.
  AnimCtrl* c = Make("\"NODE_Loop\": true", testutil::RampClip(3, 1, 30.0f), "zero.json");
  for (int i = 0; i < 3; ++i) c->Update(40.0f, true);
  EXPECT_EQ(NodeOf(c)->clock, 0.0f);
  EXPECT_TRUE(EndTimes().empty());
  EXPECT_EQ(NodeOf(c)->GetFraction(), 0.0f);
}

TEST_F(AnimationNode, SamplesUnderTheLodMaskAndOnlyOnFullUpdates) {
  dir.Write("m.json", "{\"maskData\": [true, false]}");  // shorter than 3 bones
  dir.Write("c.json", TwoSecondClip());
  const std::string states =
      "[" +
      testutil::GraphState(
          1, "A", Output(5, 1) + "," + Node("ANIMATION", 9, "5", "\"ANIM_ClipName\": \"c.json\"")) +
      "]";
  testutil::Rig r(
      testutil::Definition("[]", states, "[]", 3, "\"LOD_MaskFiles\": [\"\", \"m.json\"]"),
      dir.path());
  AnimCtrl* c = r.Make();
  c->Update(50.0f, true);  // frame 1.5 of the ramp
  auto pose = testutil::Poisoned(3);
  ASSERT_TRUE(c->GetFinalPose(pose.data()));
  for (int b = 0; b < 3; ++b) {
    EXPECT_TRUE(pose[b].valid);
    // The ramp puts the frame number in X and the bone number in Y. X thus shows that the pose is
    // interpolated halfway between frames 1 and 2, and Y that the bones are in order.
    EXPECT_NEAR(pose[b].position.x, 1.5f, 1e-4f);
    EXPECT_NEAR(pose[b].position.y, static_cast<float>(b), 1e-5f);
  }
  c->SetLOD(1);
  c->Update(50.0f, true);
  ASSERT_TRUE(c->GetFinalPose(pose.data()));
  EXPECT_TRUE(pose[0].valid);
  EXPECT_FALSE(pose[1].valid);
  EXPECT_FALSE(pose[2].valid) << "bones past the end of a short mask are outside it";
  const int before = c->GetCurrentGraphState()->FindNode(9)->poseIndex;
  // An update that is not full must leave the node's pose index as the last full one set it.
  c->Update(50.0f, false);
  EXPECT_EQ(c->GetCurrentGraphState()->FindNode(9)->poseIndex, before);
}

TEST_F(AnimationNode, EventRecordFields) {
  AnimCtrl* c = Make("\"NODE_Loop\": true");
  c->Update(2100.0f, true);
  ASSERT_FALSE(rec.OfType(7).empty());
  // The offsets are fixed positions in the event record: the state's name at 32, the clip's name
  // at 160 and the clip's length in seconds at 420. Moving a field means changing these reads too.
  // The wrap at 2100 ms leaves 100 ms, reported at 416 as 0.1.
  const GenericEvent& start = rec.events[rec.OfType(7)[0]];
  EXPECT_EQ(start.sourceID, 1u) << "the graph state's definition ID";
  EXPECT_STREQ(reinterpret_cast<const char*>(pelm::EventBytes(&start) + 32), "A");
  EXPECT_STREQ(reinterpret_cast<const char*>(pelm::EventBytes(&start) + 160), "c.json");
  EXPECT_EQ(GetEventField<uint8_t>(&start, 415), 1);
  EXPECT_EQ(GetEventField<float>(&start, 420), 2.0f);
  const GenericEvent& wrap = rec.events[rec.OfType(8)[0]];
  EXPECT_NEAR(GetEventField<float>(&wrap, 416), 0.1f, 1e-5f);
}

// An event placed exactly at the end of a clip that holds there fires once,
// in the update that reaches the end, whether that update lands on the end
// or passes it; a looping clip keeps firing it once per pass.
TEST_F(AnimationNode, EventAtTheEndFiresOnceWhenTheClipHoldsThere) {
  const std::string clip =
      testutil::RampClip(3, 61, 30.0f, R"("events": [{"type": 14, "time": 2.0, "text": "end"}], )");
  struct Case {
    const char* name;
    const char* loopAttrs;
    float step;
    int updates;
    size_t fired;
  };
  // Steps of 500 ms land on 2000 in the fourth update, steps of 700 pass it in the third, and
  // steps of 16.7 in the 120th, with held updates left over in each case. The counted loop wraps
  // from 2100 to 100 ms, then passes the end again at 2200 and holds, hence two events.
  const Case cases[] = {
      {"lands on the end", "", 500.0f, 8, 1},
      {"passes the end", "", 700.0f, 8, 1},
      {"small steps", "", 16.7f, 200, 1},
      {"last of a counted loop", R"("NODE_Loop": true, "ANIM_LoopCount": 2)", 700.0f, 12, 2},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    rec.Clear();
    AnimCtrl* c = Make(k.loopAttrs, clip, std::string("end_") + k.name + ".json");
    for (int i = 0; i < k.updates; ++i) c->Update(k.step, true);
    EXPECT_EQ(rec.OfType(14).size(), k.fired);
  }
}

}  // namespace
