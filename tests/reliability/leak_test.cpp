// Leaks: loading, creating, updating and destroying in a loop gives back
// everything. Blocks of the manager's allocator are counted here; the global
// heap (containers, cross-fades, bone records, pose buffers) is checked by
// LeakSanitizer in the ASan build of scripts/sanitizers.sh, which reports
// any block these loops leave behind at exit.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "anim/anim_ctrl.h"
#include "anim/anim_ctrl_def.h"
#include "anim/anim_ctrl_manager.h"
#include "host/base_lib.h"
#include "host/clip_mgr.h"
#include "support/test_util.h"

namespace {

using testutil::Node;
using testutil::Output;

constexpr int kBones = 3;

std::string Anim(uint32_t id, const std::string& parents, const std::string& clip,
                 const std::string& extra = "") {
  return Node("ANIMATION", id, parents,
              "\"ANIM_ClipName\": \"" + clip + "\", \"NODE_Loop\": true" +
                  (extra.empty() ? "" : ", " + extra));
}

// Two graph states joined by long cross-fades both ways (so controllers are
// often destroyed in the middle of one), with an embedded state machine that
// cross-fades too, a sequencer and a BlendN.
std::string Definition(const std::string& clip) {
  const std::string sm =
      Node("SIMPLESM", 13, "12",
           "\"NODE_ParentIndex\": 1, \"States\": [14, 15], \"Transitions\": [{\"NODE_ID\": 1, "
           "\"TRANS_Source\": 14, \"TRANS_Target\": 15, \"TRANS_Duration\": 0.5, "
           "\"TRANS_Conditions\": [{\"COND_Kind\": 0, \"COND_ParamType\": 2, \"COND_Value\": "
           "\"swap\"}]}, {\"NODE_ID\": 2, \"TRANS_Source\": 15, \"TRANS_Target\": 14, "
           "\"TRANS_Duration\": 0.5, \"TRANS_Conditions\": [{\"COND_Kind\": 0, "
           "\"COND_ParamType\": 2, \"COND_Value\": \"swap\"}]}]");
  const std::string graph1 = testutil::GraphState(
      1, "A",
      Output(10, 1) + "," +
          Node("BLENDN", 12, "10",
               "\"BLEND_WeightParam\": 0, \"BLENDN_RangeMin\": 0, \"BLENDN_RangeMax\": 1") +
          "," + Anim(11, "12", clip, "\"NODE_ParentIndex\": 0") + "," + sm + "," +
          Anim(14, "[]", clip) + "," + Anim(15, "[]", "b.json") + "," +
          Node("SEQUENCER", 16, "12", "\"NODE_ParentIndex\": 2, \"SEQ_PlayOrder\": 2") + "," +
          Anim(17, "16", clip, "\"NODE_ParentIndex\": 0") + "," +
          Anim(18, "16", "b.json", "\"NODE_ParentIndex\": 1"));
  const std::string graph2 =
      testutil::GraphState(2, "B", Output(20, 2) + "," + Anim(21, "20", "b.json"));
  const std::string transitions =
      "[{\"NODE_ID\": 1, \"TRANS_Source\": 1, \"TRANS_Target\": 2, \"TRANS_Duration\": 1.0, "
      "\"TRANS_Conditions\": [{\"COND_Kind\": 0, \"COND_ParamType\": 2, \"COND_Value\": "
      "\"cross\"}]},"
      "{\"NODE_ID\": 2, \"TRANS_Source\": 2, \"TRANS_Target\": 1, \"TRANS_Duration\": 1.0, "
      "\"TRANS_AltStart\": true, \"TRANS_UseSourcePosition\": true, \"TRANS_Conditions\": "
      "[{\"COND_Kind\": 0, \"COND_ParamType\": 2, \"COND_Value\": \"cross\"}]}]";
  return testutil::Definition(
      "[{\"PARAM_Name\": \"w\", \"PARAM_Default\": 0.5}]", "[" + graph1 + "," + graph2 + "]",
      transitions, kBones,
      "\"LOD_MaskFiles\": [\"\", \"mask.json\"], \"ANCHOR\": {\"ANCHOR_Offset\": [0, 0, 1], "
      "\"ANCHOR_Bone\": 2}");
}

// Updates `c` for `frames` frames, posting the messages that start
// cross-fades every few frames so that some are running when it dies.
void Exercise(pelm::AnimCtrl* c, int frames, int phase) {
  testutil::Recorder rec;
  c->Subscribe(&rec, -1);
  c->Start();
  std::vector<pelm::BoneData> pose(static_cast<size_t>(c->GetBoneCount()));
  for (int f = 0; f < frames; ++f) {
    c->SetParameter(0u, 0.05f * static_cast<float>((f + phase) % 21));
    if ((f + phase) % 7 == 3) c->PostMessage("cross");
    if ((f + phase) % 5 == 1) c->PostMessage("swap");
    c->SetLOD(f % 2);
    c->Update(40.0f, f % 3 != 2);
    c->GetFinalPose(pose.data());
    pelm::KVec3 p;
    pelm::KQuaternion q;
    c->GetTrajectoryDelta(1.0f, &p, &q);
    c->GetAnchorPoint(&p);
  }
  c->Unsubscribe(&rec);
}

class LeakTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.Write("a.json", testutil::RampClip(kBones, 8, 10.0f,
                                            "\"events\": [{\"type\": 14, \"time\": 0.3, "
                                            "\"text\": \"x\"}], "));
    dir_.Write("b.json", testutil::RampClip(kBones, 4, 10.0f));
    dir_.Write("mask.json", "{\"maskData\": [true, false, true]}");
  }
  testutil::TempDir dir_;
};

TEST_F(LeakTest, LoadCreateUpdateDestroyGivesBackEveryBlock) {
  const std::string text = Definition("a.json");
  for (int round = 0; round < 25; ++round) {
    DOLPBase::CountingAlloc alloc;
    {
      pelm::AnimCtrlManager mgr(&alloc);
      mgr.SetClientRootPath(dir_.path());
      const std::string key = mgr.LoadAnimDefFromBuffer(text.data(), text.size(), nullptr);
      ASSERT_FALSE(key.empty());
      // A second document under the same key is discarded, and must be freed.
      EXPECT_EQ(mgr.LoadAnimDefFromBuffer(text.data(), text.size(), key.c_str()), key);
      const uint64_t definitionBlocks = alloc.LiveBlocks();
      std::vector<pelm::AnimCtrl*> ctrls;
      for (int n = 0; n < 3; ++n) {
        ctrls.push_back(dynamic_cast<pelm::AnimCtrl*>(mgr.CreateMachine(key)));
        ASSERT_NE(ctrls.back(), nullptr);
      }
      for (size_t n = 0; n < ctrls.size(); ++n) {
        Exercise(ctrls[n], 10 + round + static_cast<int>(n), round);
      }
      for (pelm::AnimCtrl* c : ctrls) pelm::HSMManager::DestroyMachine(c);
      // Controllers gave back everything they took.
      EXPECT_EQ(alloc.LiveBlocks(), definitionBlocks) << "round " << round;
    }
    EXPECT_EQ(alloc.LiveBlocks(), 0u) << "round " << round;
    EXPECT_EQ(alloc.LiveBytes(), 0u) << "round " << round;
    if (HasFailure()) return;
  }
}

TEST_F(LeakTest, ExportedControllersAreDestroyedWhole) {
  // The process's manager keeps the definition; every controller made from
  // it goes, through DestroyAnimCtrl, in the middle of cross-fades.
  std::string text = Definition("a.json");
  // A key of this run: the definition of an earlier run (--gtest_repeat)
  // names a clip directory that is gone.
  static int runs = 0;
  const std::string key = "reliability-leak-" + std::to_string(runs++);
  for (int round = 0; round < 40; ++round) {
    pelm::AnimCtrl* c = nullptr;
    ASSERT_EQ(CreateAnimCtrlFromBuffer(key.c_str(), dir_.path().c_str(), &text[0],
                                       static_cast<int>(text.size()), &c),
              1);
    ASSERT_NE(c, nullptr);
    Exercise(c, 3 + round % 9, round);
    EXPECT_TRUE(DestroyAnimCtrl(c));
  }
  // A controller that was never bound is destroyed whole as well.
  pelm::AnimCtrl* unbound = CreateAnimCtrl();
  ASSERT_NE(unbound, nullptr);
  EXPECT_TRUE(DestroyAnimCtrl(unbound));
}

TEST_F(LeakTest, RejectedDocumentsLeaveNothing) {
  // Documents that fail or half-load, with a counting allocator.
  const std::string good = Definition("a.json");
  const std::vector<std::string> docs = {
      "",
      "{",
      "[]",
      "{}",
      std::string(300, '[') + std::string(300, ']'),
      good.substr(0, good.size() / 2),
      good + "x",
      "{\"HSM_States\": [{\"NODE_ID\": 1, \"NODE_Builder\": \"BLENDTREE\", \"BT_Children\": "
      "[{\"NODE_Builder\": \"BLEND2\", \"NODE_ID\": 2, \"NODE_ParentIDs\": 1}, "
      "{\"NODE_Builder\": \"ANIMATION\", \"NODE_ID\": 2, \"NODE_ParentIDs\": 1, \"NODE_Name\": "
      "\"dup\"}, {\"NODE_Builder\": \"ANIMATION\", \"NODE_ID\": 2, \"NODE_ParentIDs\": 1, "
      "\"NODE_Name\": \"dup\"}, {\"NODE_Builder\": \"OUTPUT\", \"NODE_ID\": 0, "
      "\"NODE_ParentIDs\": 1, \"NODE_Name\": \"zero\"}]}, {\"NODE_ID\": 1, \"NODE_Builder\": "
      "\"BLENDTREE\"}, {\"NODE_ID\": 5, \"NODE_Builder\": \"RANDOM\"}, {\"NODE_Builder\": "
      "\"NOPE\"}]}"};
  for (size_t i = 0; i < docs.size(); ++i) {
    DOLPBase::CountingAlloc alloc;
    {
      pelm::AnimCtrlManager mgr(&alloc);
      mgr.SetClientRootPath(dir_.path());
      const std::string key = mgr.LoadAnimDefFromBuffer(docs[i].data(), docs[i].size(), "doc");
      pelm::HSM* m = key.empty() ? nullptr : mgr.CreateMachine(key);
      if (auto* c = dynamic_cast<pelm::AnimCtrl*>(m)) Exercise(c, 5, 0);
      pelm::HSMManager::DestroyMachine(m);
    }
    EXPECT_EQ(alloc.LiveBlocks(), 0u) << "document " << i;
  }
}

TEST_F(LeakTest, AllNodesExampleInALoop) {
  const std::string root = ANIMCTRL_EXAMPLES_DIR;
  std::ifstream f(root + "all_nodes.json", std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  const std::string text = s.str();
  if (text.empty()) GTEST_SKIP() << "examples/all_nodes.json is not there";
  for (int round = 0; round < 5; ++round) {
    DOLPBase::CountingAlloc alloc;
    {
      pelm::AnimCtrlManager mgr(&alloc);
      mgr.SetClientRootPath(root);
      const std::string key = mgr.LoadAnimDefFromBuffer(text.data(), text.size(), "all");
      auto* c = dynamic_cast<pelm::AnimCtrl*>(mgr.CreateMachine(key));
      ASSERT_NE(c, nullptr);
      c->Start();
      for (int fr = 0; fr < 60; ++fr) {
        for (unsigned i = 0; i < c->GetParameterCount(); ++i) c->SetParameter(i, fr / 15 % 4);
        if (fr % 20 == 10) c->PostMessage("toIdle");
        c->Update(33.0f, true);
      }
      pelm::HSMManager::DestroyMachine(c);
    }
    EXPECT_EQ(alloc.LiveBlocks(), 0u);
  }
}

// Destroyed controllers give their clip references back, so that flushing
// the clip manager frees clips no controller plays any more.
TEST_F(LeakTest, DestroyedControllersGiveTheirClipsBack) {
  dir_.Write("own.json", testutil::RampClip(kBones, 3, 10.0f));
  const std::string text = Definition("own.json");
  pelm::AnimCtrlManager mgr;
  mgr.SetClientRootPath(dir_.path());
  const std::string key = mgr.LoadAnimDefFromBuffer(text.data(), text.size(), "clips");
  for (int n = 0; n < 3; ++n) {
    auto* c = dynamic_cast<pelm::AnimCtrl*>(mgr.CreateMachine(key));
    ASSERT_NE(c, nullptr);
    Exercise(c, 5, n);
    pelm::HSMManager::DestroyMachine(c);
  }
  GetClipMgr()->Flush();
  EXPECT_EQ(GetClipMgr()->GetClip(dir_.path() + "own.json"), nullptr);
}

}  // namespace
