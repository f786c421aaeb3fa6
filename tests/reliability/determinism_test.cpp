// Determinism: two controllers of one definition, given the same seed and the
// same inputs, produce the same poses (bit for bit), root motion, events,
// active nodes and written parameters, frame after frame, also when one is
// created after the other has run for a while and when their updates
// interleave. A different seed must change what a random sequencer plays, so
// that the comparison is not vacuous.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "anim/anim_ctrl.h"
#include "anim/anim_ctrl_def.h"
#include "anim/anim_ctrl_manager.h"
#include "host/json.h"
#include "support/test_util.h"

namespace {

using testutil::Node;
using testutil::Output;

constexpr int kBones = 4;

// Clips of kBones bones at 10 Hz with sync markers and events of every type,
// and a mask, written below `dir`.
void WriteAssets(const testutil::TempDir& dir) {
  const std::string events =
      "\"syncMarkers\": [{\"id\": 1, \"time\": 0.2}, {\"id\": 2, \"time\": 0.6}], "
      "\"events\": [{\"type\": 10, \"time\": 0.1, \"name\": \"step\", \"flags\": [1, 2, 3], "
      "\"values\": [0.5, 1, 2, 3]}, "
      "{\"type\": 11, \"time\": 0.3, \"recordsA\": [\"impact\"], \"recordsB\": [[1, 2, 3]]}, "
      "{\"type\": 12, \"time\": 0.5, \"value\": 12}, {\"type\": 13, \"time\": 0.7, \"value\": 13}, "
      "{\"type\": 14, \"time\": 0.9, \"text\": \"end\"}], ";
  dir.Write("long.json", testutil::RampClip(kBones, 11, 10.0f, events));
  dir.Write("mid.json", testutil::RampClip(kBones, 7, 10.0f,
                                           "\"syncMarkers\": [{\"id\": 1, \"time\": 0.3}], "));
  for (int k = 0; k < 3; ++k) {
    std::vector<std::vector<testutil::Key>> frames(3, std::vector<testutil::Key>(kBones));
    for (int f = 0; f < 3; ++f) {
      for (int b = 0; b < kBones; ++b) {
        frames[f][b].p[0] = static_cast<float>(10 * k + f);
        frames[f][b].p[2] = static_cast<float>(b);
        frames[f][b].q[2] = 0.1f * static_cast<float>(k + 1);
      }
    }
    dir.Write("short" + std::to_string(k) + ".json",
              testutil::ClipJson(frames, 10.0f,
                                 "\"events\": [{\"type\": 12, \"time\": 0.1, \"value\": " +
                                     std::to_string(k) + "}], "));
  }
  dir.Write("mask.json", "{\"maskData\": [true, true, false, true]}");
}

std::string Anim(uint32_t id, const std::string& parents, const std::string& clip, bool loop = true,
                 const std::string& extra = "") {
  return Node("ANIMATION", id, parents,
              "\"ANIM_ClipName\": \"" + clip + "\", \"NODE_Loop\": " + (loop ? "true" : "false") +
                  (extra.empty() ? "" : ", " + extra));
}

// Parameter indices of the definition below.
constexpr unsigned kWeight = 0;  // float, BlendN, Blend2 and FeatherBlend2 weight
constexpr unsigned kSelect = 1;  // int, Switch selection
constexpr unsigned kOffset = 2;  // vec3, joint offset
constexpr unsigned kAngles = 3;  // vec3, joint rotation
constexpr unsigned kEntry = 4;   // int, written by the random sequencer
constexpr unsigned kDone = 5;    // int, written by the random sequencer
constexpr unsigned kRate = 6;    // float, playback speed

// A machine of three states (two graphs and a random state) whose first
// graph uses most node types: a Switch over a BlendN (with a random
// Sequencer among its inputs), a synchronised Blend2 over a FeatherBlend2
// and a Filter, an embedded state machine playing a shuffled Sequencer, and
// a held frame with a playback-speed change; above them joint edits and
// root motion.
std::string Definition() {
  const std::string params =
      "[{\"PARAM_Name\": \"w\", \"PARAM_Type\": \"float\", \"PARAM_Default\": 0.3},"
      "{\"PARAM_Name\": \"sel\", \"PARAM_Type\": \"int\", \"PARAM_Default\": 0},"
      "{\"PARAM_Name\": \"offset\", \"PARAM_Type\": \"vec3\", \"PARAM_Default\": [0, 0.1, 0]},"
      "{\"PARAM_Name\": \"angles\", \"PARAM_Type\": \"vec3\", \"PARAM_Default\": [0, 10, 0]},"
      "{\"PARAM_Name\": \"entry\", \"PARAM_Type\": \"int\", \"PARAM_Default\": -1},"
      "{\"PARAM_Name\": \"done\", \"PARAM_Type\": \"int\", \"PARAM_Default\": 0},"
      "{\"PARAM_Name\": \"rate\", \"PARAM_Type\": \"float\", \"PARAM_Default\": 1.5}]";
  const std::string sm =
      Node("SIMPLESM", 40, "13",
           "\"NODE_ParentIndex\": 2, \"States\": [41, 42], \"SM_InitialState\": 41, "
           "\"Transitions\": [{\"NODE_ID\": 1, \"TRANS_Source\": 41, \"TRANS_Target\": 42, "
           "\"TRANS_Duration\": 0.2, \"TRANS_Conditions\": [{\"COND_Kind\": 1, "
           "\"COND_SourceID\": 41, \"COND_Threshold\": 0.5}]}, {\"NODE_ID\": 2, "
           "\"TRANS_Source\": 42, \"TRANS_Target\": 41, \"TRANS_Duration\": 0.1, "
           "\"TRANS_StartMode\": 1, \"TRANS_Conditions\": [{\"COND_Kind\": 0, "
           "\"COND_ParamType\": 2, \"COND_Value\": \"back\"}]}]");
  const std::string graph1 = testutil::GraphState(
      1, "Main",
      Output(10, 1) + "," +
          Node("ADDTRAJECTORY", 11, "10",
               "\"TRAJ_Translation\": [0, 0, 0.05], \"TRAJ_Rotation\": [2, 0, 0]") +
          "," +
          Node("MODIFYJOINTTRANSFORM", 12, "11",
               "\"JOINT_Space\": 1, \"JOINT_Bone\": 2, \"JOINT_Channels\": 3, "
               "\"JOINT_ApplyMode\": 1, \"JOINT_PositionParam\": 2, \"JOINT_RotationParam\": 3") +
          "," + Node("SWITCH", 13, "12", "\"SWITCH_SelectParam\": 1") + "," +
          Node("BLENDN", 20, "13",
               "\"NODE_ParentIndex\": 0, \"BLEND_WeightParam\": 0, \"BLENDN_RangeMin\": 0, "
               "\"BLENDN_RangeMax\": 1") +
          "," + Anim(21, "20", "long.json", true, "\"NODE_ParentIndex\": 0") + "," +
          Anim(22, "20", "mid.json", true, "\"NODE_ParentIndex\": 1") + "," +
          Node("SEQUENCER", 23, "20",
               "\"NODE_ParentIndex\": 2, \"SEQ_PlayOrder\": 1, \"SEQ_EntryParam\": 4, "
               "\"SEQ_DoneParam\": 5") +
          "," + Anim(24, "23", "short0.json", false, "\"NODE_ParentIndex\": 0") + "," +
          Anim(25, "23", "short1.json", false, "\"NODE_ParentIndex\": 1") + "," +
          Anim(26, "23", "short2.json", false, "\"NODE_ParentIndex\": 2") + "," +
          Node("BLEND2", 30, "13",
               "\"NODE_ParentIndex\": 1, \"BLEND_WeightParam\": 0, \"BLEND_Sync\": true") +
          "," + Anim(31, "30", "long.json", true, "\"NODE_ParentIndex\": 0") + "," +
          Node("FEATHERBLEND2", 32, "30",
               "\"NODE_ParentIndex\": 1, \"BLEND_WeightParam\": 0, "
               "\"FEATHER_Values\": [0, 0.5, 1, 0.25]") +
          "," + Anim(33, "32", "mid.json", true, "\"NODE_ParentIndex\": 0") + "," +
          Node("FILTER", 34, "32",
               "\"NODE_ParentIndex\": 1, \"FILTER_BoneMask\": [true, false, true, true]") +
          "," + Anim(35, "34", "short1.json") + "," + sm + "," + Anim(41, "[]", "mid.json") + "," +
          Node("SEQUENCER", 42, "[]", "\"SEQ_PlayOrder\": 2") + "," +
          Anim(43, "42", "short0.json", false, "\"NODE_ParentIndex\": 0") + "," +
          Anim(44, "42", "short1.json", false, "\"NODE_ParentIndex\": 1") + "," +
          Anim(45, "42", "short2.json", false, "\"NODE_ParentIndex\": 2") + "," +
          Node("SINGLEFRAME", 50, "13",
               "\"NODE_ParentIndex\": 3, \"SINGLEFRAME_Mode\": 1, \"SINGLEFRAME_Value\": 0.4") +
          "," + Node("MODIFYPLAYBACKSPEED", 51, "50", "\"SPEED_Param\": 6") + "," +
          Anim(52, "51", "long.json"));
  const std::string graph2 =
      testutil::GraphState(2, "Other", Output(60, 2) + "," + Anim(61, "60", "mid.json"));
  const std::string random =
      "{\"NODE_Name\": \"Pick\", \"NODE_ID\": 3, \"NODE_Builder\": \"RANDOM\", "
      "\"RANDOM_Children\": [1, 2]}";
  const std::string transitions =
      "[{\"NODE_ID\": 1, \"TRANS_Source\": 1, \"TRANS_Target\": 2, \"TRANS_Duration\": 0.2, "
      "\"TRANS_Conditions\": [{\"COND_Kind\": 0, \"COND_ParamType\": 2, \"COND_Value\": "
      "\"go\"}]},"
      "{\"NODE_ID\": 2, \"TRANS_Source\": 2, \"TRANS_Target\": 3, \"TRANS_Conditions\": "
      "[{\"COND_Kind\": 0, \"COND_ParamType\": 2, \"COND_Value\": \"pick\"}]},"
      "{\"NODE_ID\": 3, \"TRANS_Source\": 3, \"TRANS_Target\": 1, \"TRANS_Duration\": 0.1, "
      "\"TRANS_AltStart\": true, \"TRANS_AltStartTime\": 0.3, \"TRANS_Conditions\": "
      "[{\"COND_Kind\": 0, \"COND_ParamType\": 2, \"COND_Value\": \"main\"}]}]";
  return testutil::Definition(params, "[" + graph1 + "," + graph2 + "," + random + "]", transitions,
                              kBones,
                              "\"HSM_InitialState\": 1, \"LOD_MaskFiles\": [\"\", \"mask.json\"], "
                              "\"ANCHOR\": {\"ANCHOR_Offset\": [0, 1, 0], \"ANCHOR_Bone\": 3}");
}

std::string ReadText(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Everything a host can observe of one update, as raw bytes.
struct Frame {
  std::vector<unsigned char> pose;        // GetFinalPose (library layout)
  std::vector<unsigned char> hostPose;    // GetFinalPose (host layout)
  std::vector<unsigned char> motion;      // GetTrajectoryDelta
  std::vector<unsigned char> anchor;      // GetAnchorPoint
  std::vector<unsigned int> active;       // GetActiveNodeList
  std::vector<int> eventTypes;            // in delivery order
  std::vector<unsigned char> eventBytes;  // whole event records
  std::vector<unsigned char> params;      // every parameter value after the update
  uint32_t state = 0;                     // current state ID
};

template <class T>
void Append(std::vector<unsigned char>* out, const T& v) {
  const auto* p = reinterpret_cast<const unsigned char*>(&v);
  out->insert(out->end(), p, p + sizeof(T));
}

// Sets the inputs of frame `f`: parameters of every type, messages that walk
// the machine through all its states, and LOD changes.
void Drive(pelm::AnimCtrl* c, int f) {
  c->SetParameter(kWeight, 0.5f + 0.5f * std::sin(0.07f * static_cast<float>(f)));
  c->SetParameter(kSelect, (f / 37) % 4);
  c->SetParameter(kOffset, 0.01f * static_cast<float>(f % 9), 0.0f, 0.02f);
  c->SetParameter(kAngles, 0.0f, static_cast<float>(f % 45), 1.0f);
  c->SetParameter(kRate, 0.5f + static_cast<float>(f % 5) * 0.25f);
  if (f % 53 == 20) c->PostMessage("back");
  if (f % 150 == 100) c->PostMessage("go");
  if (f % 150 == 115) c->PostMessage("pick");
  if (f % 150 == 130) c->PostMessage("main");
  c->SetLOD((f / 60) % 2);
}

Frame Observe(pelm::AnimCtrl* c, testutil::Recorder* rec) {
  Frame fr;
  const size_t n = static_cast<size_t>(c->GetBoneCount());
  std::vector<pelm::BoneData> pose = testutil::Poisoned(n);
  if (c->GetFinalPose(pose.data())) {
    const auto* p = reinterpret_cast<const unsigned char*>(pose.data());
    fr.pose.assign(p, p + n * sizeof(pelm::BoneData));
  }
  std::vector<animctrl::BonePoseDef> host(n);
  std::memset(static_cast<void*>(host.data()), 0xde, n * sizeof(animctrl::BonePoseDef));
  if (c->GetFinalPose(host.data())) {
    const auto* p = reinterpret_cast<const unsigned char*>(host.data());
    fr.hostPose.assign(p, p + n * sizeof(animctrl::BonePoseDef));
  }
  pelm::KVec3 pos;
  pelm::KQuaternion rot;
  c->GetTrajectoryDelta(1.0f, &pos, &rot);
  Append(&fr.motion, pos);
  Append(&fr.motion, rot);
  pelm::KVec3 anchor{-7.0f, -7.0f, -7.0f};
  const bool hasAnchor = c->GetAnchorPoint(&anchor);
  Append(&fr.anchor, hasAnchor);
  Append(&fr.anchor, anchor);
  fr.active.resize(static_cast<size_t>(c->GetActiveNodeCount()));
  if (!fr.active.empty()) c->GetActiveNodeList(fr.active.data());
  fr.eventTypes = rec->types;
  for (const pelm::GenericEvent& e : rec->events) Append(&fr.eventBytes, e);
  rec->Clear();
  for (unsigned i = 0; i < c->GetParameterCount(); ++i) {
    if (const pelm::ParameterInst* p = c->GetParameterInst(i)) {
      Append(&fr.params, p->i);
      Append(&fr.params, p->f);
    }
  }
  if (c->GetCurrentState() != nullptr) fr.state = c->GetCurrentState()->GetID();
  return fr;
}

// A started controller with its own event recorder.
struct Player {
  Player(pelm::AnimCtrlManager* mgr, const std::string& key, uint32_t seed) {
    ctrl = dynamic_cast<pelm::AnimCtrl*>(mgr->CreateMachine(key));
    if (ctrl == nullptr) return;
    ctrl->SetSeed(seed);
    ctrl->Subscribe(&rec, -1);
    ctrl->Start();
  }
  ~Player() { pelm::HSMManager::DestroyMachine(ctrl); }
  Frame Step(int f, float dt) {
    Drive(ctrl, f);
    ctrl->Update(dt, f % 7 != 3);
    return Observe(ctrl, &rec);
  }
  pelm::AnimCtrl* ctrl = nullptr;
  testutil::Recorder rec;
};

// Frame times in milliseconds: mostly steady, with a zero, long and short
// step now and then.
float Dt(int f) {
  if (f % 41 == 0) return 0.0f;
  if (f % 29 == 0) return 250.0f;
  return f % 3 == 0 ? 8.0f : 16.7f;
}

// Byte-for-byte equality (memcmp), for records of any size.
bool SameBytes(const std::vector<unsigned char>& a, const std::vector<unsigned char>& b) {
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size()) == 0);
}

void ExpectSame(const Frame& a, const Frame& b, int f) {
  EXPECT_TRUE(SameBytes(a.pose, b.pose)) << "pose, frame " << f;
  EXPECT_TRUE(SameBytes(a.hostPose, b.hostPose)) << "host pose, frame " << f;
  EXPECT_TRUE(SameBytes(a.motion, b.motion)) << "root motion, frame " << f;
  EXPECT_TRUE(SameBytes(a.anchor, b.anchor)) << "anchor, frame " << f;
  EXPECT_EQ(a.active, b.active) << "active nodes, frame " << f;
  EXPECT_EQ(a.eventTypes, b.eventTypes) << "events, frame " << f;
  EXPECT_TRUE(SameBytes(a.eventBytes, b.eventBytes)) << "event records, frame " << f;
  EXPECT_TRUE(SameBytes(a.params, b.params)) << "parameters, frame " << f;
  EXPECT_EQ(a.state, b.state) << "state, frame " << f;
}

constexpr int kFrames = 600;

class DeterminismTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteAssets(dir_);
    mgr_.SetClientRootPath(dir_.path());
    const std::string text = Definition();
    key_ = mgr_.LoadAnimDefFromBuffer(text.data(), text.size(), "determinism");
    ASSERT_NE(mgr_.FindAnimDef(key_), nullptr);
  }
  testutil::TempDir dir_;
  pelm::AnimCtrlManager mgr_;
  std::string key_;
};

TEST_F(DeterminismTest, InterleavedControllersMatchFrameByFrame) {
  Player a(&mgr_, key_, 1234u);
  Player b(&mgr_, key_, 1234u);
  ASSERT_NE(a.ctrl, nullptr);
  ASSERT_NE(b.ctrl, nullptr);
  std::set<uint32_t> states;
  size_t events = 0;
  for (int f = 1; f <= kFrames; ++f) {
    const Frame fa = a.Step(f, Dt(f));
    const Frame fb = b.Step(f, Dt(f));
    ExpectSame(fa, fb, f);
    if (HasFailure()) return;
    states.insert(fa.state);
    events += fa.eventTypes.size();
  }
  // The run visited every state and raised events: the comparison covered them.
  EXPECT_EQ(states, (std::set<uint32_t>{1, 2, 3}));
  EXPECT_GT(events, 0u);
}

TEST_F(DeterminismTest, LaterControllerRepeatsTheFirstOne) {
  // A controller made after another one has run to the end must play the
  // same frames: nothing the first one did may have changed the definition.
  std::vector<Frame> first;
  {
    Player a(&mgr_, key_, 99u);
    ASSERT_NE(a.ctrl, nullptr);
    for (int f = 1; f <= kFrames; ++f) first.push_back(a.Step(f, Dt(f)));
  }
  Player b(&mgr_, key_, 99u);
  ASSERT_NE(b.ctrl, nullptr);
  for (int f = 1; f <= kFrames; ++f) {
    ExpectSame(first[static_cast<size_t>(f - 1)], b.Step(f, Dt(f)), f);
    if (HasFailure()) return;
  }
}

TEST_F(DeterminismTest, SeedChoosesTheRandomSequence) {
  // Select the BlendN input that is the random Sequencer and hold it there,
  // so every entry the Sequencer draws shows in its entry parameter.
  auto entries = [&](uint32_t seed) {
    Player r(&mgr_, key_, seed);
    std::vector<int> seen;
    for (int f = 1; f <= 400 && r.ctrl != nullptr; ++f) {
      r.ctrl->SetParameter(kSelect, 0);
      r.ctrl->SetParameter(kWeight, 1.0f);
      r.ctrl->Update(16.7f, true);
      int e = -1;
      r.ctrl->GetParameter(kEntry, e);
      if (seen.empty() || seen.back() != e) seen.push_back(e);
    }
    return seen;
  };
  const std::vector<int> a = entries(7u);
  EXPECT_EQ(a, entries(7u));
  // Each 0.2 s entry lasts about 12 updates: the 400 updates draw many times.
  EXPECT_GT(a.size(), 10u);
  EXPECT_NE(a, entries(8u));
}

// A controller's clips come from its own definition's root path, whatever
// other definitions were loaded since. Two definitions name the same clip
// file under two roots holding different clips.
TEST(DeterminismRoots, ClipsResolveAgainstTheirOwnDefinitionsRoot) {
  testutil::TempDir first;
  testutil::TempDir second;
  std::vector<std::vector<testutil::Key>> a(2, std::vector<testutil::Key>(2));
  std::vector<std::vector<testutil::Key>> b = a;
  for (auto& frame : a) frame[1].p[0] = 1.0f;
  for (auto& frame : b) frame[1].p[0] = 2.0f;
  first.Write("c.json", testutil::ClipJson(a, 10.0f));
  second.Write("c.json", testutil::ClipJson(b, 10.0f));
  const std::string text = testutil::Definition(
      "[]",
      "[" + testutil::GraphState(1, "S", Output(10, 1) + "," + Anim(11, "10", "c.json")) + "]",
      "[]", 2);
  pelm::AnimCtrlManager mgrA;
  mgrA.SetClientRootPath(first.path());
  const std::string keyA = mgrA.LoadAnimDefFromBuffer(text.data(), text.size(), "rootA");
  pelm::AnimCtrlManager mgrB;
  mgrB.SetClientRootPath(second.path());
  const std::string keyB = mgrB.LoadAnimDefFromBuffer(text.data(), text.size(), "rootB");
  for (auto [mgr, key, x] :
       {std::make_tuple(&mgrA, keyA, 1.0f), std::make_tuple(&mgrB, keyB, 2.0f)}) {
    auto* c = dynamic_cast<pelm::AnimCtrl*>(mgr->CreateMachine(key));
    ASSERT_NE(c, nullptr);
    c->Start();
    c->Update(16.7f, true);
    std::vector<pelm::BoneData> pose = testutil::Poisoned(2);
    ASSERT_TRUE(c->GetFinalPose(pose.data()));
    EXPECT_TRUE(pose[1].valid) << key;
    EXPECT_EQ(pose[1].position.x, x) << key;
    pelm::HSMManager::DestroyMachine(c);
  }
}

// Builders that a definition using every node type must name.
const char* const kAllNodeBuilders[] = {"BLEND2",
                                        "BLENDN",
                                        "FEATHERBLEND2",
                                        "LOOKATIK",
                                        "SWITCH",
                                        "BLENDTREE",
                                        "OUTPUT",
                                        "ANIMATION",
                                        "FILTER",
                                        "PASSTHROUGH",
                                        "MODIFYJOINTTRANSFORM",
                                        "ADDTRAJECTORY",
                                        "SETEFFECTORIK",
                                        "SOLVERIK",
                                        "MMNODE",
                                        "EXTRACTJOINTINFO",
                                        "SEQUENCER",
                                        "SINGLEFRAME",
                                        "MODIFYPLAYBACKSPEED",
                                        "SIMPLESM"};

TEST(DeterminismExample, AllNodesExampleMatchesAcrossControllers) {
  const std::string root = ANIMCTRL_EXAMPLES_DIR;
  const std::string text = ReadText(root + "all_nodes.json");
  if (text.empty()) GTEST_SKIP() << "examples/all_nodes.json is not there";
  // The example must really use every node type, or this test covers less
  // than it claims.
  for (const char* builder : kAllNodeBuilders) {
    EXPECT_NE(text.find(std::string("\"") + builder + "\""), std::string::npos) << builder;
  }
  pelm::AnimCtrlManager mgr;
  mgr.SetClientRootPath(root);
  const std::string key = mgr.LoadAnimDefFromBuffer(text.data(), text.size(), "all_nodes");
  ASSERT_NE(mgr.FindAnimDef(key), nullptr);
  Player a(&mgr, key, 42u);
  Player b(&mgr, key, 42u);
  ASSERT_NE(a.ctrl, nullptr);
  ASSERT_NE(b.ctrl, nullptr);
  std::vector<int> params(a.ctrl->GetParameterCount());
  for (int f = 1; f <= kFrames; ++f) {
    for (pelm::AnimCtrl* c : {a.ctrl, b.ctrl}) {
      // Walk every parameter through a few values: the Switch's mode and the
      // embedded machine's stance change, the blends sweep their ranges.
      for (unsigned i = 0; i < c->GetParameterCount(); ++i) {
        const pelm::ParameterInst* p = c->GetParameterInst(i);
        if (p == nullptr) continue;
        const float s = std::sin(0.05f * static_cast<float>(f) + static_cast<float>(i));
        switch (p->type) {
          case pelm::ParamType::Int:
            c->SetParameter(i, (f / 50 + static_cast<int>(i)) % 4);
            break;
          case pelm::ParamType::Float:
            c->SetParameter(i, s);
            break;
          case pelm::ParamType::Vec3:
            c->SetParameter(i, s, 0.5f * s, 1.0f);
            break;
          case pelm::ParamType::Vec4:
            c->SetParameter(i, 0.0f, s, 0.0f, 1.0f);
            break;
        }
      }
      if (f % 90 == 45) c->PostMessage("toIdle");
      c->SetLOD((f / 100) % (c->GetMaxLOD() + 1));
      c->Update(Dt(f), f % 5 != 0);
    }
    ExpectSame(Observe(a.ctrl, &a.rec), Observe(b.ctrl, &b.rec), f);
    if (HasFailure()) return;
  }
}

}  // namespace
