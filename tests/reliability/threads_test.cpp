// Threads: definitions loaded on several threads at once (each thread with
// its own manager, and all of them through the process's manager with
// distinct keys), and controllers of one shared definition updated on
// several threads at once. Every threaded run must reproduce, bit for bit,
// the run of the same script on a single thread; under ThreadSanitizer
// (scripts/sanitizers.sh) the same tests check for data races in the shared
// node-factory table, the clip manager, the clip-name cache and the BlendN
// spacing of the shared definition.
//
// The threads that load definitions give each its own client root path,
// holding clips of the same names but different lengths, so that a clip
// resolved against another thread's root shows in the results.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "anim/anim_ctrl.h"
#include "anim/anim_ctrl_def.h"
#include "anim/anim_ctrl_manager.h"
#include "host/clip_mgr.h"
#include "support/test_util.h"

namespace {

using testutil::Node;
using testutil::Output;

constexpr int kBones = 5;

// Clips a, b and c; `extraFrames` lengthens clip a.
void WriteClips(const testutil::TempDir& dir, int extraFrames = 0) {
  const std::string events =
      "\"syncMarkers\": [{\"id\": 1, \"time\": 0.25}], \"events\": [{\"type\": 10, \"time\": "
      "0.1, \"name\": \"step\"}, {\"type\": 14, \"time\": 0.6, \"text\": \"t\"}], ";
  dir.Write("a.json", testutil::RampClip(kBones, 11 + extraFrames, 10.0f, events));
  dir.Write("b.json", testutil::RampClip(kBones, 6, 10.0f));
  dir.Write("c.json", testutil::RampClip(kBones, 3, 10.0f,
                                         "\"syncMarkers\": [{\"id\": 1, \"time\": 0.1}], "));
}

std::string Anim(uint32_t id, const std::string& parents, const std::string& clip,
                 const std::string& extra = "", bool loop = true) {
  return Node("ANIMATION", id, parents,
              "\"ANIM_ClipName\": \"" + clip + "\", \"NODE_Loop\": " + (loop ? "true" : "false") +
                  (extra.empty() ? "" : ", " + extra));
}

const std::string kParams =
    "[{\"PARAM_Name\": \"w\", \"PARAM_Type\": \"float\", \"PARAM_Default\": 0.2},"
    "{\"PARAM_Name\": \"sel\", \"PARAM_Type\": \"int\", \"PARAM_Default\": 0},"
    "{\"PARAM_Name\": \"entry\", \"PARAM_Type\": \"int\"},"
    "{\"PARAM_Name\": \"v\", \"PARAM_Type\": \"vec3\"}]";

// Definition `variant`: each variant puts a different node type on top of a
// BlendN over three clips, so the threads that load them build different
// node definitions from the shared factory table at the same time.
std::string VariantDefinition(int variant) {
  const std::string blendN =
      Node("BLENDN", 20, "11",
           "\"BLEND_WeightParam\": 0, \"BLENDN_RangeMin\": -1, \"BLENDN_RangeMax\": " +
               std::to_string(1 + variant)) +
      "," + Anim(21, "20", "a.json", "\"NODE_ParentIndex\": 0") + "," +
      Anim(22, "20", "b.json", "\"NODE_ParentIndex\": 1") + "," +
      Anim(23, "20", "c.json", "\"NODE_ParentIndex\": 2");
  std::string top;
  switch (variant % 6) {
    case 0:
      top = Node("PASSTHROUGH", 11, "10");
      break;
    case 1:
      top = Node("FILTER", 11, "10", "\"FILTER_BoneMask\": [true, false, true]");
      break;
    case 2:
      top = Node("ADDTRAJECTORY", 11, "10",
                 "\"TRAJ_Translation\": [0, 0, 0.1], \"TRAJ_Rotation\": [5, 0, 0]");
      break;
    case 3:
      top = Node("MODIFYPLAYBACKSPEED", 11, "10", "\"SPEED_Param\": 0");
      break;
    case 4:
      top = Node("EXTRACTJOINTINFO", 11, "10",
                 "\"JOINT_Bone\": 3, \"JOINT_PositionParam\": 3, \"JOINT_RotationParam\": 3");
      break;
    default:
      top = Node("SINGLEFRAME", 11, "10", "\"SINGLEFRAME_Mode\": 1, \"SINGLEFRAME_Value\": 0.3");
      break;
  }
  const std::string graph = testutil::GraphState(1, "S", Output(10, 1) + "," + top + "," + blendN);
  return testutil::Definition(kParams, "[" + graph + "]", "[]", kBones);
}

// The definition that several threads share: a Switch over a BlendN, a
// random Sequencer, a Blend2 and an embedded state machine.
std::string SharedDefinition() {
  const std::string sm =
      Node("SIMPLESM", 40, "12",
           "\"NODE_ParentIndex\": 3, \"States\": [41, 42], \"Transitions\": [{\"NODE_ID\": 1, "
           "\"TRANS_Source\": 41, \"TRANS_Target\": 42, \"TRANS_Duration\": 0.2, "
           "\"TRANS_Conditions\": [{\"COND_Kind\": 1, \"COND_SourceID\": 41, \"COND_Threshold\": "
           "0.7}]}, {\"NODE_ID\": 2, \"TRANS_Source\": 42, \"TRANS_Target\": 41, "
           "\"TRANS_Conditions\": [{\"COND_Kind\": 0, \"COND_ParamType\": 2, \"COND_Value\": "
           "\"back\"}]}]");
  const std::string graph = testutil::GraphState(
      1, "S",
      Output(10, 1) + "," +
          Node("ADDTRAJECTORY", 11, "10",
               "\"TRAJ_Translation\": [0, 0, 0.1], \"TRAJ_Rotation\": [1, 0, 0]") +
          "," + Node("SWITCH", 12, "11", "\"SWITCH_SelectParam\": 1") + "," +
          Node("BLENDN", 20, "12",
               "\"NODE_ParentIndex\": 0, \"BLEND_WeightParam\": 0, \"BLENDN_RangeMin\": 0, "
               "\"BLENDN_RangeMax\": 1, \"BLEND_Sync\": true") +
          "," + Anim(21, "20", "a.json", "\"NODE_ParentIndex\": 0") + "," +
          Anim(22, "20", "b.json", "\"NODE_ParentIndex\": 1") + "," +
          Anim(23, "20", "c.json", "\"NODE_ParentIndex\": 2") + "," +
          Node("SEQUENCER", 30, "12",
               "\"NODE_ParentIndex\": 1, \"SEQ_PlayOrder\": 1, \"SEQ_EntryParam\": 2") +
          "," + Anim(31, "30", "b.json", "\"NODE_ParentIndex\": 0", false) + "," +
          Anim(32, "30", "c.json", "\"NODE_ParentIndex\": 1", false) + "," +
          Node("BLEND2", 35, "12", "\"NODE_ParentIndex\": 2, \"BLEND_WeightParam\": 0") + "," +
          Anim(36, "35", "a.json", "\"NODE_ParentIndex\": 0") + "," +
          Anim(37, "35", "c.json", "\"NODE_ParentIndex\": 1") + "," + sm + "," +
          Anim(41, "[]", "a.json") + "," + Anim(42, "[]", "b.json"));
  return testutil::Definition(kParams, "[" + graph + "]", "[]", kBones);
}

// What a script run produced: every final pose, root motion and event, as
// bytes.
struct Trace {
  std::vector<unsigned char> bytes;
  size_t events = 0;
  bool operator==(const Trace& o) const { return events == o.events && bytes == o.bytes; }
};

template <class T>
void Append(std::vector<unsigned char>* out, const T& v) {
  const auto* p = reinterpret_cast<const unsigned char*>(&v);
  out->insert(out->end(), p, p + sizeof(T));
}

// Runs script `script` for `frames` updates on a started controller, also
// asking for the definition's clip names (a cache filled on first use).
Trace RunScript(pelm::AnimCtrl* c, int script, int frames) {
  Trace t;
  testutil::Recorder rec;
  c->Subscribe(&rec, -1);
  c->SetSeed(static_cast<uint32_t>(100 + script));
  c->Start();
  std::vector<pelm::BoneData> pose(static_cast<size_t>(c->GetBoneCount()));
  for (int f = 1; f <= frames; ++f) {
    const float phase = 0.05f * static_cast<float>(f) + static_cast<float>(script);
    c->SetParameter(0u, 0.5f + 0.6f * std::sin(phase));
    c->SetParameter(1u, (f / 25 + script) % 4);
    if (f % 61 == 0) c->PostMessage("back");
    c->Update(f % 11 == 0 ? 0.0f : 16.7f + static_cast<float>(script % 3), f % 5 != 0);
    if (c->GetFinalPose(pose.data())) {
      const auto* p = reinterpret_cast<const unsigned char*>(pose.data());
      t.bytes.insert(t.bytes.end(), p, p + pose.size() * sizeof(pelm::BoneData));
    }
    pelm::KVec3 pos;
    pelm::KQuaternion rot;
    c->GetTrajectoryDelta(1.0f, &pos, &rot);
    Append(&t.bytes, pos);
    Append(&t.bytes, rot);
    for (size_t i = 0; i < rec.types.size(); ++i) {
      Append(&t.bytes, rec.types[i]);
      Append(&t.bytes, rec.events[i].sourceID);
      Append(&t.bytes, rec.events[i].time);
    }
    t.events += rec.types.size();
    rec.Clear();
    Append(&t.bytes, c->GetClipNames().size());
  }
  c->Unsubscribe(&rec);
  return t;
}

pelm::AnimCtrl* Make(pelm::AnimCtrlManager* mgr, const std::string& key) {
  return dynamic_cast<pelm::AnimCtrl*>(mgr->CreateMachine(key));
}

// Loads `text` into a manager of its own and runs script `script` on a
// controller of it; an empty trace when loading or creating fails.
Trace LoadAndRun(const std::string& root, const std::string& text, int script, int frames) {
  pelm::AnimCtrlManager mgr;
  mgr.SetClientRootPath(root);
  const std::string key = mgr.LoadAnimDefFromBuffer(text.data(), text.size(), "variant");
  pelm::AnimCtrl* c = Make(&mgr, key);
  if (c == nullptr) return Trace();
  Trace t = RunScript(c, script, frames);
  pelm::HSMManager::DestroyMachine(c);
  return t;
}

constexpr int kThreads = 6;

TEST(Threads, DefinitionsLoadOnSeveralThreadsAtOnce) {
  std::vector<testutil::TempDir> dirs(kThreads);
  std::vector<std::string> texts;
  for (int i = 0; i < kThreads; ++i) {
    WriteClips(dirs[i], 2 * i);
    texts.push_back(VariantDefinition(i));
  }
  // Keys unique to this run of the test: the process's manager keeps its
  // definitions, and one of an earlier run (with --gtest_repeat) names a
  // clip directory that is gone by now.
  static int runs = 0;
  const std::string prefix =
      "reliability-thread-" + std::to_string(::getpid()) + "-" + std::to_string(runs++) + "-";

  // The threads run first, so that they also load the clips, new to the
  // clip manager, at the same time; another thread keeps flushing the clip
  // manager meanwhile (clips still referenced must survive it).
  std::atomic<int> ready{0};
  std::atomic<bool> done{false};
  std::vector<std::vector<Trace>> own(kThreads);
  std::vector<std::vector<Trace>> exported(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      ready.fetch_add(1);
      while (ready.load() < kThreads) std::this_thread::yield();
      for (int round = 0; round < 12; ++round) {
        // A manager of the thread's own: when the last one goes, the node
        // factory table is released, and the next load builds it again.
        own[i].push_back(LoadAndRun(dirs[i].path(), texts[i], i, 60));
        // The process's manager, under a key of this thread.
        std::string text = texts[i];
        pelm::AnimCtrl* c = nullptr;
        const std::string key = prefix + std::to_string(i);
        const int r = CreateAnimCtrlFromBuffer(key.c_str(), dirs[i].path().c_str(), &text[0],
                                               static_cast<int>(text.size()), &c);
        if (r > 0 && c != nullptr) {
          exported[i].push_back(RunScript(c, i, 60));
          DestroyAnimCtrl(c);
        } else {
          exported[i].push_back(Trace());
        }
      }
    });
  }
  std::thread flusher([&] {
    while (!done.load()) {
      GetClipMgr()->Flush();
      std::this_thread::yield();
    }
  });
  for (std::thread& t : threads) t.join();
  done.store(true);
  flusher.join();

  for (int i = 0; i < kThreads; ++i) {
    const Trace expected = LoadAndRun(dirs[i].path(), texts[i], i, 60);
    ASSERT_GT(expected.bytes.size(), 0u) << "variant " << i;
    for (size_t r = 0; r < own[i].size(); ++r) {
      EXPECT_TRUE(own[i][r] == expected) << "own manager, thread " << i << ", round " << r;
      EXPECT_TRUE(exported[i][r] == expected) << "process manager, thread " << i << ", round " << r;
    }
    pelm::AnimCtrlDef* def =
        pelm::AnimCtrlManager::GetProcessAnimManager()->FindAnimDef(prefix + std::to_string(i));
    ASSERT_NE(def, nullptr) << "thread " << i;
    EXPECT_EQ(def->GetClipNames().size(), 3u);
  }
}

TEST(Threads, ControllersOfOneDefinitionUpdateOnSeveralThreads) {
  testutil::TempDir dir;
  WriteClips(dir);
  pelm::AnimCtrlManager mgr;
  mgr.SetClientRootPath(dir.path());
  const std::string text = SharedDefinition();
  const std::string key = mgr.LoadAnimDefFromBuffer(text.data(), text.size(), "shared");
  ASSERT_NE(mgr.FindAnimDef(key), nullptr);

  // Reference traces from a definition loaded separately and run on this
  // thread only, so that the shared definition's caches (clip names) are
  // first filled by the threads below, all at once.
  constexpr int kPerThread = 3;
  constexpr int kFrames = 300;
  std::vector<Trace> expected;
  for (int s = 0; s < kThreads * kPerThread; ++s) {
    expected.push_back(LoadAndRun(dir.path(), text, s, kFrames));
    ASSERT_GT(expected.back().events, 0u) << "script " << s;
  }

  std::atomic<int> ready{0};
  std::vector<std::vector<Trace>> got(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      ready.fetch_add(1);
      while (ready.load() < kThreads) std::this_thread::yield();
      for (int k = 0; k < kPerThread; ++k) {
        pelm::AnimCtrl* c = Make(&mgr, key);
        got[i].push_back(c != nullptr ? RunScript(c, i * kPerThread + k, kFrames) : Trace());
        pelm::HSMManager::DestroyMachine(c);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  for (int i = 0; i < kThreads; ++i) {
    for (int k = 0; k < kPerThread; ++k) {
      EXPECT_TRUE(got[i][static_cast<size_t>(k)] ==
                  expected[static_cast<size_t>(i * kPerThread + k)])
          << "thread " << i << ", controller " << k;
    }
  }
}

TEST(Threads, ControllersOfTheAllNodesExampleUpdateOnSeveralThreads) {
  const std::string root = ANIMCTRL_EXAMPLES_DIR;
  std::ifstream f(root + "all_nodes.json", std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  const std::string text = s.str();
  if (text.empty()) GTEST_SKIP() << "examples/all_nodes.json is not there";
  pelm::AnimCtrlManager mgr;
  mgr.SetClientRootPath(root);
  const std::string key = mgr.LoadAnimDefFromBuffer(text.data(), text.size(), "all_nodes");
  ASSERT_NE(mgr.FindAnimDef(key), nullptr);
  // Every thread runs the same script: all results must be equal.
  std::vector<Trace> got(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      pelm::AnimCtrl* c = Make(&mgr, key);
      if (c == nullptr) return;
      got[static_cast<size_t>(i)] = RunScript(c, 0, 200);
      pelm::HSMManager::DestroyMachine(c);
    });
  }
  for (std::thread& t : threads) t.join();
  ASSERT_GT(got[0].bytes.size(), 0u);
  for (int i = 1; i < kThreads; ++i) EXPECT_TRUE(got[static_cast<size_t>(i)] == got[0]) << i;
}

}  // namespace
