// Heap allocations per frame: once the pool has grown, updating a controller
// allocates nothing. Global operator new is replaced for this test binary;
// it only counts while a test asks it to.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <new>
#include <sstream>
#include <string>

#include "anim/anim_ctrl.h"
#include "anim/anim_ctrl_manager.h"
#include "support/test_util.h"

namespace {
// Off outside CountAllocations, so what gtest and the fixtures allocate while a test is being set
// up stays out of the count. Both atomics are constant-initialised and can therefore be used by an
// operator new that runs during static initialisation.
std::atomic<bool> gCounting{false};
std::atomic<long> gAllocs{0};

void* CountedAlloc(std::size_t n) {
  // Adds one per request, whatever its size. Relaxed order is enough because the counter guards no
  // other data.
  if (gCounting.load(std::memory_order_relaxed)) gAllocs.fetch_add(1, std::memory_order_relaxed);
  // malloc(0) may return null, which the throwing forms below would take for exhausted memory, so
  // an empty request asks for one byte.
  void* p = std::malloc(n == 0 ? 1 : n);
  return p;
}
}  // namespace

// The throwing forms must not return null, so a failed malloc becomes bad_alloc here and not in
// CountedAlloc, which the nothrow forms share.
void* operator new(std::size_t n) {
  void* p = CountedAlloc(n);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
// Calls CountedAlloc directly instead of going through the scalar form, so an array allocation
// counts once.
void* operator new[](std::size_t n) {
  void* p = CountedAlloc(n);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
// The nothrow forms report failure by returning null. They are replaced too, so that their memory
// comes from malloc and suits the free in operator delete.
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return CountedAlloc(n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return CountedAlloc(n); }
// The replacements pair malloc with free; the compiler cannot see that the
// replaced operator new allocates with malloc.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
// The sized forms ignore the size, since free needs only the pointer.
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace testutil {
// Number of heap allocations made while `fn` runs.
template <class F>
long CountAllocations(F&& fn) {
  // Starts from zero, so each measurement stands alone. Calls must not be nested: an inner one
  // would reset the total and switch counting off for the rest of the outer one. The counter is
  // global, so allocations by other threads during `fn` count as well.
  gAllocs.store(0);
  gCounting.store(true);
  fn();
  gCounting.store(false);
  return gAllocs.load();
}
}  // namespace testutil

namespace {

// Reads the bytes unchanged. A file that cannot be opened gives an empty string, not an error, so
// the failure shows only later, when the definition is used.
std::string ReadText(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

TEST(FrameAllocations, BasicExampleAllocatesNothingAfterWarmUp) {
  const std::string root = ANIMCTRL_EXAMPLES_DIR;
  const std::string text = ReadText(root + "basic.json");
  pelm::AnimCtrlManager mgr;
  mgr.SetClientRootPath(root);
  const std::string key = mgr.LoadAnimDefFromBuffer(text.data(), text.size(), "alloc_basic");
  auto* c = dynamic_cast<pelm::AnimCtrl*>(mgr.CreateMachine(key));
  ASSERT_NE(c, nullptr);
  testutil::Recorder rec;
  // The recorder belongs to the test, so its lists get their room now; growing them inside the
  // counted region would be charged to the controller.
  rec.types.reserve(4096);
  rec.events.reserve(4096);
  c->Subscribe(&rec, -1);
  c->Start();
  for (int f = 0; f < 2; ++f) c->Update(16.7f, true);
  // Sized before counting starts, because the vector's own allocation would otherwise be counted.
  std::vector<pelm::BoneData> pose(static_cast<size_t>(c->GetBoneCount()));
  const long n = testutil::CountAllocations([&] {
    for (int f = 3; f <= 100; ++f) {
      // The level cycles through 0, 1 and 2 while the update flag is false on every fourth frame,
      // so 12 frames meet every pairing of the two.
      c->SetLOD(f % 3);
      c->Update(16.7f, f % 4 != 0);
      c->GetFinalPose(pose.data());
      pelm::KVec3 p;
      pelm::KQuaternion q;
      c->GetTrajectoryDelta(1.0f, &p, &q);
      c->GetAnchorPoint(&p);
    }
  });
  EXPECT_EQ(n, 0);
  pelm::HSMManager::DestroyMachine(c);
}

TEST(FrameAllocations, AllNodesExampleWithParametersMessagesLodAndStateChanges) {
  const std::string root = ANIMCTRL_EXAMPLES_DIR;
  const std::string text = ReadText(root + "all_nodes.json");
  pelm::AnimCtrlManager mgr;
  mgr.SetClientRootPath(root);
  const std::string key = mgr.LoadAnimDefFromBuffer(text.data(), text.size(), "alloc_all_nodes");
  auto* c = dynamic_cast<pelm::AnimCtrl*>(mgr.CreateMachine(key));
  ASSERT_NE(c, nullptr);
  testutil::Recorder rec;
  c->Subscribe(&rec, -1);
  struct Switches : pelm::IBroadcastListener {
    int OnBroadcast(int, const pelm::GenericEvent*) override { return ++count; }
    int count = 0;
  } switches;
  c->Subscribe(&switches, pelm::HSM_EVENT_SM_TRANSITION);
  c->Start();
  const int speed = c->FindParameter("speed");
  const int mode = c->FindParameter("mode");
  const int stance = c->FindParameter("stance");
  const int layer = c->FindParameter("upperLayer");
  ASSERT_GE(speed, 0);
  ASSERT_GE(stance, 0);
  // The first frames grow the pool, the event lists and the message names.
  auto frame = [&](int f) {
    // Clearing above 2000 entries keeps the lists below the 4096 reserved before the first call of
    // this lambda.
    if (rec.types.size() > 2000) rec.Clear();
    // The inputs change at different rates: speed climbs from 0 to 3.98 over 200 frames, mode
    // holds each of its four values for 150, and stance flips every 40. The integer divisions make
    // the steps.
    c->SetParameter(speed, static_cast<float>(f % 200) / 50.0f);
    c->SetParameter(mode, (f / 150) % 4);
    c->SetParameter(stance, (f / 40) % 2);
    c->SetParameter(layer, static_cast<float>(f % 100) / 100.0f);
    if (f % 37 == 0) c->PostMessage("toIdle");
    c->SetLOD((f / 10) % 3);
    c->Update(16.7f, f % 5 != 0);
  };
  rec.types.reserve(4096);
  rec.events.reserve(4096);
  for (int f = 1; f <= 3; ++f) frame(f);
  // Visit every mode and stance once so that each node has run before.
  for (int f = 1; f <= 1200; ++f) frame(f);
  std::vector<pelm::BoneData> pose(static_cast<size_t>(c->GetBoneCount()));
  const int switchesBefore = switches.count;
  const long n = testutil::CountAllocations([&] {
    // Frame numbers start again at 4 without a jump in mode or stance: both are 0 at frame 1200
    // and at frame 4.
    for (int f = 4; f <= 1000; ++f) {
      frame(f);
      c->GetFinalPose(pose.data());
      pelm::KVec3 p;
      pelm::KQuaternion q;
      c->GetTrajectoryDelta(1.0f, &p, &q);
    }
  });
  EXPECT_EQ(n, 0);
  // Without this check a count of zero could come from a run in which no embedded machine
  // switched.
  EXPECT_GT(switches.count, switchesBefore) << "inner state changes happened while counting";
  pelm::HSMManager::DestroyMachine(c);
}

TEST(FrameAllocations, TopLevelCrossFadesReuseTheirAction) {
  testutil::TempDir dir;
  dir.Write("a.json", testutil::RampClip(8, 31, 30.0f));
  // Left open on purpose: each use appends the value to compare with and the closing brackets, as
  // in 1}]} for the first transition.
  const std::string cond =
      "{\"COND_ParamType\": 0, \"COND_ParamIndex\": 0, \"COND_Op\": 1, \"COND_Value\": ";
  const std::string anim = "\"ANIM_ClipName\": \"a.json\", \"NODE_Loop\": true";
  const std::string states =
      "[" +
      testutil::GraphState(
          1, "A", testutil::Output(5, 1) + "," + testutil::Node("ANIMATION", 6, "5", anim)) +
      "," +
      testutil::GraphState(
          2, "B", testutil::Output(7, 2) + "," + testutil::Node("ANIMATION", 8, "7", anim)) +
      "]";
  const std::string transitions =
      "[{\"NODE_ID\": 1, \"TRANS_Source\": 1, \"TRANS_Target\": 2, \"TRANS_Duration\": 0.2, "
      "\"TRANS_Conditions\": [" +
      cond +
      "1}]}, {\"NODE_ID\": 2, \"TRANS_Source\": 2, "
      "\"TRANS_Target\": 1, \"TRANS_Duration\": 0.2, \"TRANS_Conditions\": [" +
      cond + "0}]}]";
  testutil::Rig rig(testutil::Definition("[{\"PARAM_Name\": \"m\", \"PARAM_Type\": \"int\"}]",
                                         states, transitions, 8),
                    dir.path());
  pelm::AnimCtrl* c = rig.Make();
  ASSERT_NE(c, nullptr);
  auto frame = [&](int f) {
    // The parameter flips every 30 frames, about 500 ms, while a 0.2 s fade takes about 12 frames,
    // so one fade can end before the next begins.
    c->SetParameter(0, (f / 30) % 2);
    c->Update(16.7f, true);
  };
  for (int f = 0; f < 130; ++f) frame(f);  // both states have cross-faded in
  // The last warm-up flip is at frame 120, and the counted frames hold nine more, from 150 to 390.
  const long n = testutil::CountAllocations([&] {
    for (int f = 130; f < 400; ++f) frame(f);
  });
  EXPECT_EQ(n, 0);
}

TEST(FrameAllocations, InertialAndMarkerWaitingSwitchesAllocateNothingAfterCreation) {
  // Top level: A <-> B, inertial, B -> A waiting for a marker; A holds an
  // embedded machine whose two states switch inertially on a marker too.
  // Creation makes every per-bone buffer and the top-level actions; once a
  // cycle has grown the pool and the graphs' node lists, switching and
  // waiting allocate nothing.
  testutil::TempDir dir;
  dir.Write("m.json",
            testutil::RampClip(8, 31, 30.0f, "\"syncMarkers\": [{\"id\": 1, \"time\": 0.5}], "));
  const std::string cond =
      "{\"COND_ParamType\": 0, \"COND_ParamIndex\": 0, \"COND_Op\": 1, \"COND_Value\": ";
  const std::string anim = "\"ANIM_ClipName\": \"m.json\", \"NODE_Loop\": true";
  // The states are the IDs of the two animation nodes placed beside the machine in graph A. Only
  // the switch from 61 to 62 waits for a marker; the way back may fire at once.
  const std::string inner =
      "\"States\": [61, 62], \"Transitions\": ["
      "{\"NODE_ID\": 1, \"TRANS_Source\": 61, \"TRANS_Target\": 62, \"TRANS_Duration\": 0.2, "
      "\"TRANS_BlendMode\": \"inertial\", \"TRANS_WaitForMarker\": true, "
      "\"TRANS_Conditions\": [" +
      cond +
      "1}]},"
      "{\"NODE_ID\": 2, \"TRANS_Source\": 62, \"TRANS_Target\": 61, \"TRANS_Duration\": 0.2, "
      "\"TRANS_BlendMode\": \"inertial\", \"TRANS_Conditions\": [" +
      cond + "0}]}]";
  const std::string states =
      "[" +
      testutil::GraphState(1, "A",
                           testutil::Output(5, 1) + "," +
                               testutil::Node("SIMPLESM", 60, "5", inner) + "," +
                               testutil::Node("ANIMATION", 61, "[]", anim) + "," +
                               testutil::Node("ANIMATION", 62, "[]", anim)) +
      "," +
      testutil::GraphState(
          2, "B", testutil::Output(7, 2) + "," + testutil::Node("ANIMATION", 8, "7", anim)) +
      "]";
  // These conditions test the same parameter as the embedded machine's, so one value drives both
  // levels: 1 concerns only the inner machine, 2 only the top level, and 0 both.
  const std::string transitions =
      "[{\"NODE_ID\": 1, \"TRANS_Source\": 1, \"TRANS_Target\": 2, \"TRANS_Duration\": 0.2, "
      "\"TRANS_BlendMode\": \"inertial\", \"TRANS_Conditions\": [" +
      cond +
      "2}]}, "
      "{\"NODE_ID\": 2, \"TRANS_Source\": 2, \"TRANS_Target\": 1, \"TRANS_Duration\": 0.2, "
      "\"TRANS_BlendMode\": \"inertial\", \"TRANS_WaitForMarker\": true, "
      "\"TRANS_Conditions\": [" +
      cond + "0}]}]";
  testutil::Rig rig(testutil::Definition("[{\"PARAM_Name\": \"m\", \"PARAM_Type\": \"int\"}]",
                                         states, transitions, 8),
                    dir.path());
  pelm::AnimCtrl* c = rig.Make();
  ASSERT_NE(c, nullptr);
  struct Switches : pelm::IBroadcastListener {
    int OnBroadcast(int, const pelm::GenericEvent*) override { return ++count; }
    int count = 0;
  } innerSwitches;
  c->Subscribe(&innerSwitches, pelm::HSM_EVENT_SM_TRANSITION);
  int topSwitches = 0;
  // m: 0 then 1 (inner switches), then 2 (to B), then 0 (back to A).
  auto frame = [&](int f) {
    // Each phase lasts 40 frames and the cycle 160. Phase 3 sends 0 again and phase 0 follows with
    // the same value, so the return to A has 80 frames in which to meet its marker.
    const int phase = (f / 40) % 4;
    c->SetParameter(0, phase == 3 ? 0 : phase);
    const pelm::SMState* before = c->GetCurrentState();
    c->Update(16.7f, f % 7 != 0);
    // Top-level switches are found by comparing the current state around the update; the listener
    // counts the embedded machine's events.
    topSwitches += c->GetCurrentState() != before ? 1 : 0;
  };
  for (int f = 0; f < 240; ++f) frame(f);
  // Frame 239 lies in phase 1, after a full trip to B and back, so A must be current. Frame 240
  // then opens phase 2, and counting begins with a switch to B.
  ASSERT_EQ(c->GetCurrentState(), c->FindState(1));
  topSwitches = 0;
  innerSwitches.count = 0;
  const long n = testutil::CountAllocations([&] {
    for (int f = 240; f < 1000; ++f) frame(f);
  });
  EXPECT_EQ(n, 0);
  EXPECT_GT(topSwitches, 4);
  EXPECT_GT(innerSwitches.count, 4);
}

// A message an embedded state machine's transition tests is reserved when
// the controller is made: its first post, after any number of updates without
// it, allocates nothing and fires the transition.
TEST(FrameAllocations, FirstPostOfATestedMessageAllocatesNothing) {
  testutil::Rig rig(ReadText(std::string(ANIMCTRL_EXAMPLES_DIR) + "character.json"),
                    ANIMCTRL_EXAMPLES_DIR, "alloc_wave");
  pelm::AnimCtrl* c = rig.Make();
  ASSERT_NE(c, nullptr);
  testutil::Recorder switches;
  c->Subscribe(&switches, pelm::HSM_EVENT_SM_TRANSITION);
  for (int f = 0; f < 300; ++f) c->Update(16.7f, true);
  // No switch so far means that the single event expected at the end can be put down to the
  // message.
  ASSERT_TRUE(switches.types.empty());
  bool held = false;
  // The result is stored and checked afterwards, so the counted region holds nothing but the post.
  EXPECT_EQ(testutil::CountAllocations([&] { held = c->PostMessage("wave"); }), 0);
  EXPECT_TRUE(held);
  // The embedded machine gathers messages only in its update, so the post alone switches nothing;
  // the search and the broadcast both happen within this call.
  c->Update(16.7f, true);
  EXPECT_EQ(switches.types.size(), 1u) << "the gesture machine's wave transition fires";
}

}  // namespace
