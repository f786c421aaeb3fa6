// The controller: lifecycle, root-motion and transform queries, the anchor
// point, the context table, and the exact bytes of dispatched clip events.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "anim/anim_ctrl.h"
#include "host/event_layout.h"
#include "graph/blend_tree.h"
#include "graph/blend_tree_graph_state.h"
#include "support/test_util.h"

using pelm::AnimCtrl;
using pelm::GenericEvent;
using pelm::GetEventField;
using testutil::Node;
using testutil::Output;

namespace {

// Builds the smallest playable definition: state 1 holds output node 5, and animation node 9 hangs
// below it and loops the given clip. Node id 9 comes back as the sourceID of clip events. The clip
// name is pasted into the JSON unescaped, so it must not contain quotes or backslashes; extra
// carries further top-level members such as an ANCHOR block.
std::string OneClipGraph(const std::string& clip, int bones, const std::string& extra = "") {
  return testutil::Definition("[]",
                              "[" +
                                  testutil::GraphState(1, "G",
                                                       Output(5, 1) + "," +
                                                           Node("ANIMATION", 9, "5",
                                                                "\"ANIM_ClipName\": \"" + clip +
                                                                    "\", \"NODE_Loop\": true")) +
                                  "]",
                              "[]", bones, extra);
}

// Uninit followed by Init must hand back the same final-pose pointer, and the pool's persistent
// count must stay at 1. A second allocation would show as a new address or a count of 2. The
// closing Start and Update only have to run through on the reused buffer.
TEST(ControllerLifecycle, InitUninitInitReusesTheFinalPoseBuffer) {
  testutil::Rig rig(OneClipGraph("none.json", 2));
  AnimCtrl* c = rig.Make();
  const pelm::BoneData* first = c->GetFinalPoseBuffer();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(c->GetPosePool().GetPersistentBufferCount(), 1u);
  c->Uninit();
  ASSERT_EQ(c->Init(), 1);
  EXPECT_EQ(c->GetFinalPoseBuffer(), first);
  EXPECT_EQ(c->GetPosePool().GetPersistentBufferCount(), 1u);
  c->Start();
  c->Update(16.0f, true);
}

TEST(ControllerLifecycle, UninitReleasesRigEntriesOfTheContextTable) {
  testutil::Rig rig(OneClipGraph("none.json", 2));
  AnimCtrl* c = rig.Make();
  Semantic::KVTable table;
  Semantic::KVTable* rigTable = table.AddChild("EntityRig");
  rigTable->SetInt("EntityNumBones", 2, 0);
  Semantic::KVTable* bones = rigTable->AddChild("EntityBones");
  bones->AddElement(new animctrl::BoneInfo());
  // A null entry sits between two real ones, so the release loop has to step over it and still
  // empty the whole list.
  bones->AddElement(nullptr);
  bones->AddElement(new animctrl::BoneInfo());
  c->SetContextTable(&table);
  // Uninit must run while the table is still attached, because that is how it reaches the bones.
  // Afterwards EntityNumBones is 0 rather than the fallback -1, so the key is kept and reset, not
  // removed.
  c->Uninit();
  EXPECT_EQ(rigTable->GetInt("EntityNumBones", -1), 0);
  EXPECT_EQ(bones->GetElementCount(), 0u);
  // The table is a local declared after the rig and so is destroyed first. Detaching it here keeps
  // the controller from holding a dangling pointer during its own teardown.
  c->SetContextTable(nullptr);
}

TEST(ControllerQueries, TrajectoryDeltaScaling) {
  testutil::TempDir dir;
  dir.Write("c.json", testutil::RampClip(2, 10, 30.0f));
  testutil::Rig rig(OneClipGraph("c.json", 2), dir.path());
  AnimCtrl* c = rig.Make();
  pelm::KVec3 p;
  pelm::KQuaternion q;
  // Both outputs are required: a null position makes the query return false even though the
  // rotation pointer is valid.
  EXPECT_FALSE(c->GetTrajectoryDelta(1.0f, nullptr, &q));
  ASSERT_TRUE(c->GetTrajectoryDelta(1.0f, &p, &q)) << "identity before any update";
  EXPECT_EQ(q.w, 1.0f);
  c->Update(16.0f, true);
  // Give the graph's root-motion key a known delta.
  const int key = c->GetCurrentGraphState()->GetRootMotionKey();
  pelm::TrajectoryDelta* d = nullptr;
  // Acquiring with the graph's own key yields the stored delta itself, so values written through d
  // are what GetTrajectoryDelta reads in the loop below.
  c->GetPosePool().AcquireTrajectoryDelta(key, &d);
  ASSERT_NE(d, nullptr);
  d->position = pelm::KVec3{1, 0, 0};
  // A unit quaternion, since 0.36 + 0.64 = 1. The expected cases fit scaling its components and
  // normalizing: factor 2 gives (1.2, 1.6) with length 2, hence 0.6 and 0.8 again, while factor -1
  // flips both signs. Factor 0 leaves no length to divide by, so identity is expected. The
  // position simply scales with the factor.
  d->rotation = pelm::KQuaternion{0, 0, 0.6f, 0.8f};
  struct Case {
    float scale;
    float px;
    float qz, qw;
  } cases[] = {{2.0f, 2.0f, 0.6f, 0.8f}, {-1.0f, -1.0f, -0.6f, -0.8f}, {0.0f, 0.0f, 0.0f, 1.0f}};
  for (const Case& cs : cases) {
    ASSERT_TRUE(c->GetTrajectoryDelta(cs.scale, &p, &q));
    EXPECT_FLOAT_EQ(p.x, cs.px) << cs.scale;
    EXPECT_NEAR(q.z, cs.qz, 1e-6f);
    EXPECT_NEAR(q.w, cs.qw, 1e-6f);
  }
  d->rotation = pelm::KQuaternion{0, 0, 0, 0};
  ASSERT_TRUE(c->GetTrajectoryDelta(1.0f, &p, &q));
  EXPECT_EQ(q.w, 1.0f) << "a zero rotation reads as identity";
  // A stale key from an earlier frame is not found.
  c->GetPosePool().ResetFrame();
  // A missing delta is not an error: the query still returns true and gives the same identity
  // result as before the first update, so the position of 1 set above must be gone.
  ASSERT_TRUE(c->GetTrajectoryDelta(1.0f, &p, &q));
  EXPECT_EQ(p.x, 0.0f);
}

TEST(ControllerQueries, AnchorPointIsModelSpace) {
  // Chain 0 <- 1 <- 2; bone 0 sits at (5, 0, 0), bone 1 at (0, 1, 0) turned a
  // quarter about Z, and bone 2 at (1, 0, 0) in bone 1's space, so in model
  // space at (5, 2, 0) (bone 0 counts when reached from a child).
  const float s = std::sqrt(0.5f);
  // Two identical frames of three bones, so the sampled pose does not depend on how far the clip
  // has played.
  std::vector<std::vector<testutil::Key>> frames(2, std::vector<testutil::Key>(3));
  for (auto& f : frames) {
    f[0].p[0] = 5.0f;
    f[1].p[1] = 1.0f;
    // A quaternion stores the half angle: for a quarter turn about Z, both z and w are sqrt(0.5),
    // the sine and cosine of 45 degrees.
    f[1].q[2] = s;
    f[1].q[3] = s;
    f[2].p[0] = 1.0f;
  }
  testutil::TempDir dir;
  dir.Write("c.json", testutil::ClipJson(frames, 30.0f));
  testutil::Rig rig(
      OneClipGraph("c.json", 3, "\"ANCHOR\": {\"ANCHOR_Offset\": [0.5, 0, 0], \"ANCHOR_Bone\": 2}"),
      dir.path());
  AnimCtrl* c = rig.Make();
  pelm::KVec3 a;
  EXPECT_FALSE(c->GetAnchorPoint(&a)) << "no pose yet";
  c->Update(16.0f, true);
  ASSERT_TRUE(c->GetAnchorPoint(&a));
  // The offset is added along model axes: 5 + 0.5 = 5.5 while y stays 2. Had it been turned with
  // bone 2, which inherits the quarter turn, the result would be (5, 2.5, 0).
  EXPECT_NEAR(a.x, 5.5f, 1e-5f);
  EXPECT_NEAR(a.y, 2.0f, 1e-5f);
  EXPECT_NEAR(a.z, 0.0f, 1e-5f);
  EXPECT_FALSE(c->GetAnchorPoint(nullptr));

  testutil::Rig noAnchor(OneClipGraph("c.json", 3), dir.path());
  AnimCtrl* n = noAnchor.Make();
  n->Update(16.0f, true);
  EXPECT_FALSE(n->GetAnchorPoint(&a));
  // Valid anchor bones for this rig are 0 to 2, so index 3 is the first one past the end. The
  // controller is still created and updated; only the anchor query fails.
  testutil::Rig outside(
      OneClipGraph("c.json", 3, "\"ANCHOR\": {\"ANCHOR_Offset\": [0, 0, 0], \"ANCHOR_Bone\": 3}"),
      dir.path());
  AnimCtrl* o = outside.Make();
  o->Update(16.0f, true);
  EXPECT_FALSE(o->GetAnchorPoint(&a)) << "bone 3 is not below the bone count";
}

TEST(ControllerQueries, ClipFacadeRefusesWrongBoneCount) {
  testutil::TempDir dir;
  dir.Write("c40.json", testutil::RampClip(40, 2, 30.0f));
  dir.Write("c41.json", testutil::RampClip(41, 2, 30.0f));
  testutil::Rig rig(OneClipGraph("c41.json", 41), dir.path());
  AnimCtrl* c = rig.Make();
  // An arbitrary non-null address that is only compared, never dereferenced. It shows that a
  // refused AcquireClip leaves the output pointer untouched instead of setting it to null.
  pelm::IClip* sentinel = reinterpret_cast<pelm::IClip*>(0x10);
  pelm::IClip* clip = sentinel;
  EXPECT_EQ(c->AcquireClip("c40.json", &clip), 0);
  EXPECT_EQ(clip, sentinel);
  EXPECT_GE(c->AcquireClip("c41.json", &clip), 1);
  EXPECT_NE(clip, sentinel);
  // The refused clip must not remain findable under its key, or a later lookup could return a pose
  // source with 40 bones to a controller with 41.
  EXPECT_EQ(c->FindClip(c->MakeClipKey("c40.json")), nullptr);
  EXPECT_EQ(c->FindClip(c->MakeClipKey("c41.json")), clip);
  // The reference from AcquireClip is given back before the flush, and clip is not used after this
  // point. The name list still holds c41.json once the flush is done.
  c->ReleaseClip(clip);
  EXPECT_EQ(c->FlushClips(), 1);
  EXPECT_EQ(c->GetClipNames(), std::vector<std::string>{"c41.json"});
  c->EnableLog(true);
  EXPECT_EQ(DOLPBaseLib::GetLogLevel(), 10);
  // The level is read without naming a controller, so it is shared state; switching it off again
  // leaves it at 0 for the tests that follow.
  c->EnableLog(false);
  EXPECT_EQ(DOLPBaseLib::GetLogLevel(), 0);
}

TEST(ControllerUpdate, UpdatesWithoutPosesKeepLastFullBuffers) {
  // The clip node keeps its pose index on an update without poses, while the
  // rest-pose node after it takes a fresh buffer every update: that buffer
  // must not be the clip's.
  testutil::TempDir dir;
  dir.Write("c.json", testutil::RampClip(2, 31, 30.0f));
  const std::string children =
      Output(5, 1) + "," + Node("BLEND2", 6, "5", "\"BLEND_WeightParam\": 0") + "," +
      Node("ANIMATION", 7, "6", "\"ANIM_ClipName\": \"c.json\", \"NODE_Loop\": true") + "," +
      Node("MMNODE", 8, "6", "\"NODE_ParentIndex\": 1");
  testutil::Rig rig(
      testutil::Definition("[{\"PARAM_Name\": \"w\"}]",
                           "[" + testutil::GraphState(1, "G", children) + "]", "[]", 2),
      dir.path());
  AnimCtrl* c = rig.Make();
  // 100 ms at 30 frames per second is frame 3, so the ramp's x is 3. The next update advances time
  // to 200 ms but computes no pose, which is why node 7 must still read 3 below.
  c->Update(100.0f, true);
  c->Update(100.0f, false);
  // The buffer is filled with poison first, so a query that reports success without writing cannot
  // pass by luck.
  auto pose = testutil::Poisoned(2);
  ASSERT_TRUE(c->GetPoseByNodeID(7, pose.data(), 0));
  EXPECT_NEAR(pose[1].position.y, 1.0f, 1e-5f) << "the clip's buffer was overwritten";
  EXPECT_NEAR(pose[0].position.x, 3.0f, 1e-4f);
  // A non-finite step counts as no time at all.
  c->Update(NAN, true);
  ASSERT_TRUE(c->GetPoseByNodeID(7, pose.data(), 0));
  // Frame 6 is 200 ms: the update without poses did move the clock, and the NaN step added nothing
  // to it.
  EXPECT_NEAR(pose[0].position.x, 6.0f, 1e-3f);
}

TEST(ControllerUpdate, NegativeTimeRewindsClipsToTheirStartAndHoldsCrossFades) {
  // A 1 s looping ramp (x = frame at 30 Hz) in state 1, a constant clip in
  // state 2, and a 0.5 s cross-fade from 1 to 2 while int parameter 0 is 1.
  testutil::TempDir dir;
  dir.Write("ramp.json",
            testutil::RampClip(2, 31, 30.0f,
                               "\"events\": [{\"type\": 14, \"time\": 0.1, \"text\": \"a\"}, "
                               "{\"type\": 14, \"time\": 0.9, \"text\": \"b\"}], "));
  // Two frames of two bones, with bone 0 held at x = 100 so that it is easy to tell from the ramp,
  // whose x runs from 0 to 30.
  std::vector<std::vector<testutil::Key>> still(2, std::vector<testutil::Key>(2));
  for (auto& frame : still) frame[0].p[0] = 100.0f;
  dir.Write("still.json", testutil::ClipJson(still, 10.0f));
  // Node ids derive from the state id, giving 10 and 11 for state 1 and 20 and 21 for state 2, so
  // they stay unique across the definition.
  auto graph = [](uint32_t id, const char* clip) {
    return testutil::GraphState(
        id, "S" + std::to_string(id),
        Output(id * 10, id) + "," +
            Node("ANIMATION", id * 10 + 1, std::to_string(id * 10),
                 std::string("\"ANIM_ClipName\": \"") + clip + "\", \"NODE_Loop\": true"));
  };
  const std::string transition =
      "[{\"NODE_ID\": 7, \"TRANS_Source\": 1, \"TRANS_Target\": 2, \"TRANS_Duration\": 0.5, "
      "\"TRANS_Conditions\": [{\"COND_ParamType\": 0, \"COND_ParamIndex\": 0, \"COND_Op\": 1, "
      "\"COND_Value\": 1}]}]";
  testutil::Rig rig(
      testutil::Definition("[{\"PARAM_Name\": \"go\", \"PARAM_Type\": \"int\"}]",
                           "[" + graph(1, "ramp.json") + "," + graph(2, "still.json") + "]",
                           transition, 2, "\"HSM_InitialState\": 1"),
      dir.path());
  AnimCtrl* c = rig.Make();
  ASSERT_NE(c, nullptr);
  testutil::Recorder rec;
  c->Subscribe(&rec, -1);
  // Reads bone 0's x from the final pose. EXPECT is used because ASSERT needs a function returning
  // void.
  auto x = [c] {
    auto pose = testutil::Poisoned(2);
    EXPECT_TRUE(c->GetFinalPose(pose.data()));
    return pose[0].position.x;
  };

  // The clip's clock goes back by the negative step and stops at 0: no wrap,
  // no end, no restart and no clip event (the event at 0.9 s was never
  // reached, the one at 0.1 s was passed once on the way forward).
  c->Update(500.0f, true);
  EXPECT_NEAR(x(), 15.0f, 1e-3f);
  EXPECT_EQ(rec.OfType(14).size(), 1u);
  c->Update(-200.0f, true);
  EXPECT_NEAR(x(), 9.0f, 1e-3f);
  // The clock stands at 300 ms, so this step would reach -700 ms. It is held at 0, and a wrap
  // around the 1 s loop would give x = 9 instead.
  c->Update(-1000.0f, true);
  EXPECT_EQ(x(), 0.0f);
  EXPECT_EQ(rec.OfType(pelm::HSM_EVENT_CLIP_START).size(), 1u);
  EXPECT_TRUE(rec.OfType(pelm::HSM_EVENT_CLIP_END).empty());
  EXPECT_EQ(rec.OfType(14).size(), 1u);

  // A cross-fade's elapsed time goes back too; its weight stops at 0 (the
  // pose frozen at the switch) and the fade carries on from there.
  c->Update(300.0f, true);  // ramp at 300 ms: x 9
  c->SetParameter(0u, 1);
  c->Update(125.0f, true);  // switch: w 0.25 from x 9 to 100
  // The step that triggers the switch already counts towards the fade: 125 of 500 ms is 0.25,
  // giving 9 + 22.75 = 31.75. The source stays at 9, although the ramp alone would have moved on
  // to 12.75.
  EXPECT_NEAR(x(), 9.0f + 0.25f * 91.0f, 1e-3f);
  // Elapsed fade time would be 125 - 500 = -375 ms and stops at 0, so the frozen source pose shows
  // alone. Reaching 0 must not end the fade.
  c->Update(-500.0f, true);
  EXPECT_NEAR(x(), 9.0f, 1e-3f);
  EXPECT_NE(c->GetCurrentGraphState()->GetActiveTranstionBlend(), nullptr) << "still fading";
}

TEST(ControllerEvents, ClipEventRecordsByteForByte) {
  const std::string events = testutil::EveryClipEventKind();
  testutil::TempDir dir;
  dir.Write("c.json", testutil::RampClip(2, 31, 30.0f, events));
  testutil::Rig rig(OneClipGraph("c.json", 2), dir.path());
  AnimCtrl* c = rig.Make();
  struct TextCheck : testutil::Recorder {
    int OnBroadcast(int type, const GenericEvent* e) override {
      // The record holds a pointer at byte 40, not the characters, so the string is copied during
      // the callback, while it can still be read.
      if (type == 14) text = GetEventField<const char*>(e, 40);
      return Recorder::OnBroadcast(type, e);
    }
    std::string text;
  } rec;
  c->Subscribe(&rec, -1);
  c->Update(100.0f, true);
  // These point into the recorder's own storage, so they are used up before the next Update can
  // append events or Clear can drop them.
  std::vector<const GenericEvent*> clipEvents;
  for (size_t i = 0; i < rec.types.size(); ++i)
    if (rec.types[i] >= 10 && rec.types[i] <= 14) clipEvents.push_back(&rec.events[i]);
  ASSERT_EQ(clipEvents.size(), 6u);
  for (const GenericEvent* e : clipEvents) {
    EXPECT_EQ(e->sourceID, 9u);
    EXPECT_EQ(e->reserved0, 0u);
    EXPECT_EQ(e->time, 100.0f);
  }
  const GenericEvent* tag = clipEvents[0];
  EXPECT_EQ(tag->type, 10u);
  EXPECT_EQ(GetEventField<uint8_t>(tag, 32), 1);
  EXPECT_EQ(GetEventField<uint8_t>(tag, 33), 3) << "flags in the order first, third, second";
  EXPECT_EQ(GetEventField<uint8_t>(tag, 34), 2);
  EXPECT_EQ(GetEventField<uint16_t>(tag, 36), 1);
  EXPECT_STREQ(reinterpret_cast<const char*>(pelm::EventBytes(tag) + 40), "step");
  EXPECT_EQ(GetEventField<float>(tag, 296), 1.5f);
  EXPECT_EQ(GetEventField<float>(tag, 308), 4.0f);
  const GenericEvent* longTag = clipEvents[1];
  // The name area begins at byte 40 and the values at 296. For this tag no part of a name may be
  // written, not even a shortened one, while the flags are still filled in.
  for (size_t b = 40; b < 295; ++b) ASSERT_EQ(pelm::EventBytes(longTag)[b], 0) << b;
  EXPECT_EQ(GetEventField<uint8_t>(longTag, 32), 4);
  const GenericEvent* recs = clipEvents[2];
  EXPECT_EQ(GetEventField<uint8_t>(recs, 32), 5) << "at most five records travel";
  EXPECT_EQ(GetEventField<uint8_t>(recs, 33), 1);
  // Records are 492 bytes apart from byte 36, so the fifth starts at 36 + 1968 = 2004. Five of
  // them end at 2496, which is where the second group begins.
  EXPECT_STREQ(reinterpret_cast<const char*>(pelm::EventBytes(recs) + 36 + 4 * 492), "rec4");
  EXPECT_EQ(pelm::EventBytes(recs)[2496 + 3], 255);
  // Types 12 and 13: every byte beyond the payload is zero.
  const GenericEvent* u16 = clipEvents[3];
  const GenericEvent* u32 = clipEvents[4];
  EXPECT_EQ(GetEventField<uint16_t>(u16, 32), 65535);
  // This value is above the signed 32-bit maximum, so a conversion through int on the way would
  // show here.
  EXPECT_EQ(GetEventField<uint32_t>(u32, 32), 4000000000u);
  for (size_t b = 34; b < sizeof(GenericEvent); ++b) ASSERT_EQ(pelm::EventBytes(u16)[b], 0) << b;
  for (size_t b = 36; b < sizeof(GenericEvent); ++b) ASSERT_EQ(pelm::EventBytes(u32)[b], 0) << b;
  EXPECT_EQ(rec.text, "hello");
  // Events are collected only on full updates.
  rec.Clear();
  c->Update(100.0f, false);
  // Other event types may still arrive on an update without poses; only the clip event range 10 to
  // 14 is ruled out.
  for (int t : rec.types) EXPECT_TRUE(t < 10 || t > 14) << t;
}

}  // namespace
