// Heap allocations per frame: once the pool has grown, updating a controller
// allocates nothing. Global operator new is replaced for this test binary;
// it only counts while a test asks it to.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <new>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "anim/anim_ctrl.h"
#include "anim/anim_ctrl_manager.h"
#include "host/base_lib.h"
#include "host/clip_format.h"
#include "host/event_layout.h"
#include "support/test_util.h"

namespace {
// Both counters are process-wide atomics with constant initial values, so the replaced operators
// can use them even for allocations made before main runs.
std::atomic<bool> gCounting{false};
std::atomic<long> gAllocs{0};

// Returns null on failure and leaves it to each operator to throw or pass the null on. A request
// for 0 bytes asks for 1, because malloc(0) may return null, which the throwing forms would take
// for exhausted memory.
void* CountedAlloc(std::size_t n) {
  if (gCounting.load(std::memory_order_relaxed)) gAllocs.fetch_add(1, std::memory_order_relaxed);
  void* p = std::malloc(n == 0 ? 1 : n);
  return p;
}
}  // namespace

void* operator new(std::size_t n) {
  void* p = CountedAlloc(n);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
void* operator new[](std::size_t n) {
  void* p = CountedAlloc(n);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
// The nothrow forms report failure by returning null, so they hand back the result unchecked. They
// are counted like the throwing ones; otherwise library code that uses them would allocate unseen.
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return CountedAlloc(n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return CountedAlloc(n); }
// The replacements pair malloc with free; the compiler cannot see that the
// replaced operator new allocates with malloc.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
// The sized forms ignore the size, since free finds the block from its address alone.
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace testutil {
// Number of heap allocations made while `fn` runs.
template <class F>
long CountAllocations(F&& fn) {
  // Resets the total first, so calls must not nest: an inner one would clear the outer count and
  // switch counting off. The count covers every thread that allocates while `fn` runs. Build
  // buffers, and evaluate gtest checks that might allocate a message, outside `fn`.
  gAllocs.store(0);
  gCounting.store(true);
  fn();
  gCounting.store(false);
  return gAllocs.load();
}
}  // namespace testutil

namespace {

// Reads the bytes unchanged. A file that cannot be opened gives an empty string rather than an
// error, so a wrong path shows up later, when the text is loaded or the machine is created.
std::string ReadText(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// The warm-up is only two updates, both passing true and with no SetLOD call. The first
// level-of-detail change and the first update passing false, both at f = 4, therefore happen while
// counting.
TEST(FrameAllocations, BasicExampleAllocatesNothingAfterWarmUp) {
  const std::string root = ANIMCTRL_EXAMPLES_DIR;
  const std::string text = ReadText(root + "basic.json");
  pelm::AnimCtrlManager mgr;
  mgr.SetClientRootPath(root);
  const std::string key = mgr.LoadAnimDefFromBuffer(text.data(), text.size(), "alloc_basic");
  auto* c = dynamic_cast<pelm::AnimCtrl*>(mgr.CreateMachine(key));
  ASSERT_NE(c, nullptr);
  testutil::Recorder rec;
  // The recorder listens during the counted frames, so its lists get their room now; otherwise
  // their growth would be charged to the controller.
  rec.types.reserve(4096);
  rec.events.reserve(4096);
  c->Subscribe(&rec, -1);
  c->Start();
  for (int f = 0; f < 2; ++f) c->Update(16.7f, true);
  std::vector<pelm::BoneData> pose(static_cast<size_t>(c->GetBoneCount()));
  const long n = testutil::CountAllocations([&] {
    // Frames 3 to 100 cycle the level of detail through 0, 1 and 2, and every fourth one passes
    // false to Update. The getters are called too, as a host would each frame, and must not
    // allocate either.
    for (int f = 3; f <= 100; ++f) {
      c->SetLOD(f % 3);
      c->Update(16.7f, f % 4 != 0);
      c->GetFinalPose(pose.data());
      pelm::KVec3 p;
      pelm::KQuaternion q;
      c->GetTrajectoryDelta(1.0f, &p, &q);
      c->GetAnchorPoint(&p);
    }
  });
  // Checked after counting has stopped, because a failing expectation builds its message on the
  // heap.
  EXPECT_EQ(n, 0);
  // Destroyed while the recorder and the manager, both locals of this test, still exist.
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
  // Only increments an integer, so it can stay subscribed while allocations are counted.
  struct Switches : pelm::IBroadcastListener {
    int OnBroadcast(int, const pelm::GenericEvent*) override { return ++count; }
    int count = 0;
  } switches;
  c->Subscribe(&switches, pelm::HSM_EVENT_SM_TRANSITION);
  c->Start();
  // Indices are looked up once here, so the counted frames set parameters by number and do no name
  // search.
  const int speed = c->FindParameter("speed");
  const int mode = c->FindParameter("mode");
  const int stance = c->FindParameter("stance");
  const int layer = c->FindParameter("upperLayer");
  ASSERT_GE(speed, 0);
  ASSERT_GE(stance, 0);
  // The first frames grow the pool, the event lists and the message names.
  auto frame = [&](int f) {
    // Emptied past 2000 entries, which leaves more than 2000 of the 4096 slots reserved below for
    // the events of a single frame.
    if (rec.types.size() > 2000) rec.Clear();
    // The inputs run on different periods so that their combinations vary: speed ramps from 0 to
    // 3.98 over 200 frames, mode steps every 150 and repeats after 600, and stance flips every 40.
    // At f = 190, speed is 3.8, mode 1 and stance 0.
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
    // Frames 4 to 1000 repeat inputs the warm-up already gave in frames 1 to 1200, which covered
    // two full mode cycles. This measures the settled state; first visits are measured by the last
    // test.
    for (int f = 4; f <= 1000; ++f) {
      frame(f);
      c->GetFinalPose(pose.data());
      pelm::KVec3 p;
      pelm::KQuaternion q;
      c->GetTrajectoryDelta(1.0f, &p, &q);
    }
  });
  EXPECT_EQ(n, 0);
  // Guards against an empty success: if no embedded machine had switched, the zero above would say
  // nothing about switching.
  EXPECT_GT(switches.count, switchesBefore) << "inner state changes happened while counting";
  pelm::HSMManager::DestroyMachine(c);
}

TEST(FrameAllocations, TopLevelCrossFadesReuseTheirAction) {
  testutil::TempDir dir;
  dir.Write("a.json", testutil::RampClip(8, 31, 30.0f));
  // Left open after COND_Value on purpose: each use appends its number and the closing brace, as
  // in cond + "1}".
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
  // The two transitions test the same parameter for different values, 1 to leave A and 0 to leave
  // B, so toggling it drives the machine back and forth.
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
    // The parameter holds each value for 30 frames, about half a second: 0 for frames 0 to 29, 1
    // for 30 to 59, then 0 again. By frame 130 it has changed four times, so both directions have
    // been requested twice.
    c->SetParameter(0, (f / 30) % 2);
    c->Update(16.7f, true);
  };
  for (int f = 0; f < 130; ++f) frame(f);  // both states have cross-faded in
  const long n = testutil::CountAllocations([&] {
    // The parameter changes nine times in this range, at frames 150, 180 and so on up to 390, so
    // cross-fades start repeatedly while counting.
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
  // The clip needs a sync marker because two of the transitions below wait for one; both states of
  // the embedded machine and state B play this clip.
  dir.Write("m.json",
            testutil::RampClip(8, 31, 30.0f, "\"syncMarkers\": [{\"id\": 1, \"time\": 0.5}], "));
  const std::string cond =
      "{\"COND_ParamType\": 0, \"COND_ParamIndex\": 0, \"COND_Op\": 1, \"COND_Value\": ";
  const std::string anim = "\"ANIM_ClipName\": \"m.json\", \"NODE_Loop\": true";
  // Only 61 to 62 waits for the marker; the way back may fire as soon as its condition holds. The
  // value 2, used by the top level, matches neither condition, so it does not switch this machine.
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
  // Value 2 leaves A and value 0 leaves B. Value 1 matches nothing here, so the embedded machine
  // can switch while the top level stays in A.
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
    // Each phase lasts 40 frames and a cycle 160. Phase 3 maps to 0, so the parameter runs 0, 1,
    // 2, 0: at f = 130 the phase is 3 and the value 0, which asks B to return to A.
    const int phase = (f / 40) % 4;
    c->SetParameter(0, phase == 3 ? 0 : phase);
    // Compares the state around the update instead of watching the parameter, since a transition
    // waiting for its marker fires some updates after its condition first holds.
    const pelm::SMState* before = c->GetCurrentState();
    c->Update(16.7f, f % 7 != 0);
    topSwitches += c->GetCurrentState() != before ? 1 : 0;
  };
  // 240 frames are one and a half cycles and end in phase 1, after the return to A. The check
  // below confirms that return, so the counted run starts from a known state and its first frame,
  // in phase 2, asks for B.
  for (int f = 0; f < 240; ++f) frame(f);
  ASSERT_EQ(c->GetCurrentState(), c->FindState(1));
  topSwitches = 0;
  innerSwitches.count = 0;
  const long n = testutil::CountAllocations([&] {
    // In these 760 frames phase 2 begins five times (240, 400, 560, 720, 880) and phase 3 five
    // times, so up to ten top-level switches are asked for. The thresholds of more than 4 leave
    // room for marker waits.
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
  // Shows that the transition has not fired on its own, so the switch seen later comes from the
  // message.
  ASSERT_TRUE(switches.types.empty());
  bool held = false;
  // Only the post is counted. The recorder was given no room beforehand, so the update that
  // delivers the switch event to it stays outside the counted call.
  EXPECT_EQ(testutil::CountAllocations([&] { held = c->PostMessage("wave"); }), 0);
  EXPECT_TRUE(held);
  c->Update(16.7f, true);
  EXPECT_EQ(switches.types.size(), 1u) << "the gesture machine's wave transition fires";
}

}  // namespace

namespace {

// Every state of one definition that a drive must enter: top-level states
// and the states embedded machines enter.
struct FirstVisitCase {
  // Shown by SCOPED_TRACE so that a failure in the shared loop tells which definition it came
  // from.
  std::string name;
  std::string json;
  std::string root;
  // Bare pointers, filled from string literals, which live as long as the program.
  std::vector<const char*> messages;  // names its conditions test
  std::vector<uint32_t> topStates;
  // Empty when the definition has no embedded states to check; the loop over it then checks
  // nothing.
  std::vector<uint32_t> innerStates;
};

// Records the states embedded machines enter, into room made beforehand.
struct EnteredStates : pelm::IBroadcastListener {
  EnteredStates() { ids.reserve(64); }
  int OnBroadcast(int, const pelm::GenericEvent* e) override {
    const auto id = pelm::GetEventField<uint32_t>(e, pelm::SMTransitionEvent::kEntered);
    // Keeps each ID once and never pushes past the reserved capacity, so this listener cannot
    // allocate while counting. Once that room is full, new IDs are dropped.
    if (std::find(ids.begin(), ids.end(), id) == ids.end() && ids.size() < ids.capacity()) {
      ids.push_back(id);
    }
    return 1;
  }
  std::vector<uint32_t> ids;
};

// Three top-level states fading into one another on a parameter that
// changes faster than the fades last (so fades overlap and are interrupted,
// a state is re-entered from itself), one holding an embedded machine that
// holds another, both fading on messages and parameters.
FirstVisitCase NestedFadesCase(const std::string& dir) {
  const std::string anim = "\"ANIM_ClipName\": \"a.json\", \"NODE_Loop\": true";
  // Index 0 is the parameter "to", which drives the top level, and index 1 is "back", which
  // returns machine 60 from state 62 to 61.
  auto isInt = [](int index, int value) {
    return "{\"COND_ParamType\": 0, \"COND_ParamIndex\": " + std::to_string(index) +
           ", \"COND_Op\": 1, \"COND_Value\": " + std::to_string(value) + "}";
  };
  auto message = [](const char* name) {
    return std::string("{\"COND_ParamType\": 2, \"COND_Value\": \"") + name + "\"}";
  };
  auto trans = [](int id, int from, int to, const std::string& cond) {
    return "{\"NODE_ID\": " + std::to_string(id) + ", \"TRANS_Source\": " + std::to_string(from) +
           ", \"TRANS_Target\": " + std::to_string(to) +
           ", \"TRANS_Duration\": 0.3, \"TRANS_Conditions\": [" + cond + "]}";
  };
  // Outer machine 60: states 61 (a clip) and 62 (machine 70: 71, 72).
  const std::string outer = "\"States\": [61, 62], \"Transitions\": [" +
                            trans(1, 61, 62, message("deeper")) + "," +
                            trans(2, 62, 61, isInt(1, 0)) + "]";
  // The same message leads both ways, so each "swap" that machine 70 handles moves it to its other
  // state.
  const std::string inner = "\"States\": [71, 72], \"Transitions\": [" +
                            trans(1, 71, 72, message("swap")) + "," +
                            trans(2, 72, 71, message("swap")) + "]";
  const std::string states =
      "[" +
      testutil::GraphState(1, "A",
                           testutil::Output(5, 1) + "," +
                               testutil::Node("SIMPLESM", 60, "5", outer) + "," +
                               testutil::Node("ANIMATION", 61, "[]", anim) + "," +
                               testutil::Node("SIMPLESM", 62, "[]", inner) + "," +
                               testutil::Node("ANIMATION", 71, "[]", anim) + "," +
                               testutil::Node("ANIMATION", 72, "[]", anim)) +
      "," +
      testutil::GraphState(
          2, "B", testutil::Output(7, 2) + "," + testutil::Node("ANIMATION", 8, "7", anim)) +
      "," +
      testutil::GraphState(
          3, "C", testutil::Output(9, 3) + "," + testutil::Node("ANIMATION", 11, "9", anim)) +
      "]";
  std::string transitions = "[";
  int id = 1;
  for (int from = 1; from <= 3; ++from) {
    // Makes all nine pairs, including from == to for re-entry. The value encodes the pair as to *
    // 10 + from: 31 takes state 1 to state 3. Once in 3 the machine needs 13, 23 or 33, so the
    // same value does not fire again and each move needs a new one.
    for (int to = 1; to <= 3; ++to) {
      if (id > 1) transitions += ",";
      transitions += trans(id++, from, to, isInt(0, to * 10 + from));
    }
  }
  transitions += "]";
  FirstVisitCase c;
  c.name = "nested fades";
  c.json = testutil::Definition(
      "[{\"PARAM_Name\": \"to\", \"PARAM_Type\": \"int\"}, "
      "{\"PARAM_Name\": \"back\", \"PARAM_Type\": \"int\"}]",
      states, transitions, 8);
  c.root = dir;
  c.messages = {"deeper", "swap"};
  c.topStates = {1, 2, 3};
  c.innerStates = {61, 62, 71, 72};
  return c;
}

// Every update after Start, first visits included (first messages, first
// cross-fades and interrupted ones, first state switches, first level-of-
// detail changes, full and other updates), allocates nothing, neither from
// the global heap nor from the controller's allocator: the stores a
// controller can need are sized when it is made.
// The character example playing compact forms of its clips (their key
// caches are made with the controller), in `dir`.
FirstVisitCase CompactCharacterCase(const testutil::TempDir& dir) {
  const std::string examples = ANIMCTRL_EXAMPLES_DIR;
  std::string json = ReadText(examples + "character.json");
  for (const char* clip : {"crouch", "idle", "run", "walk", "wave"}) {
    const std::string text = ReadText(examples + "clips/" + clip + ".json");
    std::string compact;
    std::string error;
    // EXPECT rather than ASSERT, because a fatal assertion returns without a value and this
    // function has to return a case.
    EXPECT_TRUE(
        pelm::EncodeCompactClip(text.data(), text.size(), clip, {}, &compact, &error, nullptr))
        << error;
    dir.Write(std::string("clips/") + clip + ".ancl", compact);
    // The surrounding quotes are part of the pattern, so only a complete JSON string matches, not
    // a longer path containing it.
    const std::string from = std::string("\"clips/") + clip + ".json\"";
    const size_t at = json.find(from);
    EXPECT_NE(at, std::string::npos) << clip;
    if (at != std::string::npos)
      json.replace(at, from.size(), "\"clips/" + std::string(clip) + ".ancl\"");
  }
  // The case's root is the temporary directory, so the masks must be copied there under the same
  // relative paths; the clips were already written there in compact form.
  for (const char* mask : {"lod1", "lod2"}) {
    dir.Write(std::string("masks/") + mask + ".json",
              ReadText(examples + "masks/" + mask + ".json"));
  }
  return {"character, compact clips", json, dir.path(), {"wave"}, {1, 2}, {20, 30}};
}

TEST(FrameAllocations, NoUpdateAfterStartAllocatesOnAnyFirstVisit) {
  testutil::TempDir dir;
  dir.Write("a.json", testutil::RampClip(8, 31, 30.0f));
  // A directory of its own for the compact clips. Both directories are declared outside the loop
  // because the cases hold only their paths, and the files must exist when each case is loaded.
  testutil::TempDir compactDir;
  const std::string examples = ANIMCTRL_EXAMPLES_DIR;
  std::vector<FirstVisitCase> cases = {
      {"basic", ReadText(examples + "basic.json"), examples, {}, {1}, {}},
      {"all_nodes", ReadText(examples + "all_nodes.json"), examples, {"toIdle"}, {1}, {131, 132}},
      {"character", ReadText(examples + "character.json"), examples, {"wave"}, {1, 2}, {20, 30}},
      {"gait", ReadText(examples + "gait.json"), examples, {}, {1, 2}, {22, 23}},
      NestedFadesCase(dir.path()),
      CompactCharacterCase(compactDir),
  };
  for (const FirstVisitCase& fc : cases) {
    SCOPED_TRACE(fc.name);
    // A new allocator per case keeps the counts apart. It is declared before the manager that uses
    // it, so it is destroyed after it.
    DOLPBase::CountingAlloc alloc;
    pelm::AnimCtrlManager mgr(&alloc);
    mgr.SetClientRootPath(fc.root);
    const std::string key = mgr.LoadAnimDefFromBuffer(fc.json.data(), fc.json.size(), "visit");
    auto* c = dynamic_cast<pelm::AnimCtrl*>(mgr.CreateMachine(key));
    ASSERT_NE(c, nullptr);
    testutil::Recorder rec;
    // 65536 entries, emptied below once past 60000, which leaves at least 5536 for the events of
    // one frame.
    rec.types.reserve(1 << 16);
    rec.events.reserve(1 << 16);
    c->Subscribe(&rec, -1);
    EnteredStates inner;
    c->Subscribe(&inner, pelm::HSM_EVENT_SM_TRANSITION);
    c->Start();
    std::vector<uint32_t> top;
    top.reserve(64);
    std::vector<pelm::BoneData> pose(static_cast<size_t>(c->GetBoneCount()));
    std::vector<unsigned int> active(4096);
    // The fixed seed gives the same sequence on each run, so the states reached, and with them the
    // coverage checks at the end, can be reproduced.
    std::mt19937 rng(7);
    // Taken after Start, so creation and starting are not charged. It complements the global
    // count, which cannot see memory an allocator gets by other means than operator new.
    const uint64_t libBefore = alloc.AllocCount();
    const long news = testutil::CountAllocations([&] {
      for (int f = 0; f < 3000; ++f) {
        // Parameters change every few frames, faster than fades last.
        if (rng() % 8 == 0) {
          for (unsigned i = 0; i < c->GetParameterCount(); ++i) {
            const pelm::ParameterInst* p = c->GetParameterInst(i);
            if (p == nullptr) continue;
            if (p->type == pelm::ParamType::Int) {
              c->SetParameter(i, static_cast<int>(rng() % 40));
              // Values up to 39 reach the two-digit codes of the nested case, 11 to 33. Half the
              // time a value from 0 to 3 replaces them, because small values such as "back" == 0
              // would otherwise come up only once in 40 draws.
              if (rng() % 2 == 0) c->SetParameter(i, static_cast<int>(rng() % 4));
            } else {
              // Ranges from -0.5 to just under 2, so values below 0 and above 1 are tried too.
              // Both the four-value and the single-value setter are called, and the single value
              // is set last.
              const float v = static_cast<float>(rng() % 1000) / 400.0f - 0.5f;
              c->SetParameter(i, v, v * 0.5f, 1.0f - v, 0.25f);
              c->SetParameter(i, v);
            }
          }
        }
        for (const char* m : fc.messages) {
          // Each message is posted about once in 23 frames, roughly 130 times in the run, at
          // moments unrelated to the parameter changes, so it can also arrive during a fade.
          if (rng() % 23 == 0) c->PostMessage(m);
        }
        if (rng() % 50 == 0) c->SetLOD(static_cast<int>(rng() % 4));
        c->Update(16.7f, rng() % 5 != 0);
        c->GetFinalPose(pose.data());
        // The list is written through a bare pointer into a fixed buffer, so it is fetched only
        // when the count fits; growing the buffer here would itself be counted.
        if (c->GetActiveNodeCount() <= static_cast<int>(active.size())) {
          c->GetActiveNodeList(active.data());
        }
        if (const pelm::SMState* s = c->GetCurrentState()) {
          // Stores each ID once; with at most three top-level states per case, the 64 reserved
          // slots are never outgrown.
          if (std::find(top.begin(), top.end(), s->GetID()) == top.end()) top.push_back(s->GetID());
        }
        if (rec.types.size() > 60000) rec.Clear();
      }
    });
    EXPECT_EQ(news, 0);
    EXPECT_EQ(alloc.AllocCount(), libBefore);
    // A zero count covers only what actually ran, so each listed state must have been entered; a
    // state missed by the random drive fails the test.
    for (uint32_t s : fc.topStates) {
      EXPECT_NE(std::find(top.begin(), top.end(), s), top.end()) << "top-level state " << s;
    }
    for (uint32_t s : fc.innerStates) {
      EXPECT_NE(std::find(inner.ids.begin(), inner.ids.end(), s), inner.ids.end())
          << "embedded state " << s;
    }
    // Must come before the end of the iteration, where the listeners, the manager and the
    // allocator go out of scope.
    pelm::HSMManager::DestroyMachine(c);
  }
}

}  // namespace
