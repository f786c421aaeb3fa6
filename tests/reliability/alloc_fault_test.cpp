// Allocation faults: a manager whose allocator fails its k-th allocation,
// for every k up to the number that a load, a controller creation and a
// first update need. Each operation must give its failure result or work,
// nothing may crash, and every block taken from the allocator must be given
// back once the controllers and the manager are gone.
//
// Everything a definition or a controller owns goes through the manager's
// IHSMAlloc and is counted and failed here: the definition, its bone
// records, state and node definitions, the embedded state machine's
// conditions, controllers, graph and node states, pose buffers and
// root-motion records, and the cross-fades between graph states with their
// pose arrays, and the key caches of players of compact clips. Only
// standard containers use the global heap, which these
// tests do not fail (the leak checker of the ASan build watches those).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "anim/anim_ctrl.h"
#include "anim/anim_ctrl_def.h"
#include "anim/anim_ctrl_manager.h"
#include "anim/controller_arena.h"
#include "host/base_lib.h"
#include "host/clip_format.h"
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

// Two graph states and a random state, with node types that allocate in
// different ways (an embedded state machine, a sequencer, blends).
// `bones` sizes the skeleton; `extraCondition` adds a second condition to the
// embedded machine's transition.
std::string Definition(int bones = kBones, bool extraCondition = false) {
  const std::string params =
      "[{\"PARAM_Name\": \"w\", \"PARAM_Default\": 0.4},"
      "{\"PARAM_Name\": \"sel\", \"PARAM_Type\": \"int\"}]";
  const std::string sm =
      Node("SIMPLESM", 40, "12",
           "\"NODE_ParentIndex\": 2, \"States\": [41, 42], \"Transitions\": [{\"NODE_ID\": 1, "
           "\"TRANS_Source\": 41, \"TRANS_Target\": 42, \"TRANS_Conditions\": [{\"COND_Kind\": "
           "0, \"COND_ParamType\": 1, \"COND_ParamIndex\": 0, \"COND_Op\": 3, \"COND_Value\": "
           "0.5}" +
               std::string(extraCondition ? ", {\"COND_Kind\": 0, \"COND_ParamType\": 2, "
                                            "\"COND_Value\": \"x\"}"
                                          : "") +
               "]}]");
  const std::string graph1 = testutil::GraphState(
      1, "Main",
      Output(10, 1) + "," +
          Node("ADDTRAJECTORY", 11, "10",
               "\"TRAJ_Translation\": [0, 0, 1], \"TRAJ_Rotation\": [0, 0, 0]") +
          "," + Node("SWITCH", 12, "11", "\"SWITCH_SelectParam\": 1") + "," +
          Node("BLENDN", 20, "12",
               "\"NODE_ParentIndex\": 0, \"BLEND_WeightParam\": 0, \"BLENDN_RangeMax\": 1") +
          "," + Anim(21, "20", "a.json", "\"NODE_ParentIndex\": 0") + "," +
          Anim(22, "20", "b.json", "\"NODE_ParentIndex\": 1") + "," +
          Node("SEQUENCER", 30, "12", "\"NODE_ParentIndex\": 1, \"SEQ_PlayOrder\": 2") + "," +
          Anim(31, "30", "a.json", "\"NODE_ParentIndex\": 0") + "," +
          Anim(32, "30", "b.json", "\"NODE_ParentIndex\": 1") + "," + sm + "," +
          Anim(41, "[]", "a.json") + "," + Anim(42, "[]", "b.json"));
  const std::string graph2 =
      testutil::GraphState(2, "Other", Output(50, 2) + "," + Anim(51, "50", "b.json"));
  const std::string random =
      "{\"NODE_Name\": \"R\", \"NODE_ID\": 3, \"NODE_Builder\": \"RANDOM\", "
      "\"RANDOM_Children\": [1, 2]}";
  // A cross-fade from graph 1 into graph 2 on "fade", then on "go" (from
  // either graph) into the random state.
  const std::string transitions =
      "[{\"NODE_ID\": 1, \"TRANS_Source\": 1, \"TRANS_Target\": 3, \"TRANS_Conditions\": "
      "[{\"COND_Kind\": 0, \"COND_ParamType\": 2, \"COND_Value\": \"go\"}]},"
      "{\"NODE_ID\": 2, \"TRANS_Source\": 1, \"TRANS_Target\": 2, \"TRANS_Duration\": 0.05, "
      "\"TRANS_Conditions\": [{\"COND_Kind\": 0, \"COND_ParamType\": 2, \"COND_Value\": "
      "\"fade\"}]},"
      "{\"NODE_ID\": 3, \"TRANS_Source\": 2, \"TRANS_Target\": 3, \"TRANS_Conditions\": "
      "[{\"COND_Kind\": 0, \"COND_ParamType\": 2, \"COND_Value\": \"go\"}]}]";
  return testutil::Definition(params, "[" + graph1 + "," + graph2 + "," + random + "]", transitions,
                              bones, "\"HSM_InitialState\": 1");
}

// What a few updates of a controller show: final poses and root motion.
std::vector<unsigned char> Play(pelm::AnimCtrl* c) {
  std::vector<unsigned char> out;
  c->Start();
  std::vector<pelm::BoneData> pose = testutil::Poisoned(static_cast<size_t>(c->GetBoneCount()));
  for (int f = 0; f < 12; ++f) {
    c->SetParameter(0u, 0.1f * static_cast<float>(f));
    c->SetParameter(1u, f / 4);
    if (f == 6) c->PostMessage("fade");
    if (f == 10) c->PostMessage("go");
    c->Update(33.0f, true);
    const bool has = c->GetFinalPose(pose.data());
    out.push_back(has ? 1 : 0);
    const auto* p = reinterpret_cast<const unsigned char*>(pose.data());
    if (has) out.insert(out.end(), p, p + pose.size() * sizeof(pelm::BoneData));
    pelm::KVec3 pos;
    pelm::KQuaternion rot;
    c->GetTrajectoryDelta(1.0f, &pos, &rot);
    const auto* m = reinterpret_cast<const unsigned char*>(&pos);
    out.insert(out.end(), m, m + sizeof pos);
    std::vector<unsigned int> active(static_cast<size_t>(c->GetActiveNodeCount()) + 1);
    c->GetActiveNodeList(active.data());
    pelm::KVec3 anchor;
    c->GetAnchorPoint(&anchor);
  }
  return out;
}

class AllocFaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.Write("a.json", testutil::RampClip(kBones, 5, 10.0f));
    dir_.Write("b.json", testutil::RampClip(kBones, 3, 10.0f));
    text_ = Definition();
    // The fault-free run: how many allocations each step takes, and what
    // a working controller shows.
    DOLPBase::CountingAlloc alloc;
    {
      pelm::AnimCtrlManager mgr(&alloc);
      mgr.SetClientRootPath(dir_.path());
      key_ = mgr.LoadAnimDefFromBuffer(text_.data(), text_.size(), "faults");
      ASSERT_EQ(key_, "faults");
      loadAllocs_ = alloc.AllocCount();
      loadLive_ = alloc.LiveBlocks();
      auto* c = dynamic_cast<pelm::AnimCtrl*>(mgr.CreateMachine(key_));
      ASSERT_NE(c, nullptr);
      createAllocs_ = alloc.AllocCount() - loadAllocs_;
      expected_ = Play(c);
      updateAllocs_ = alloc.AllocCount() - loadAllocs_ - createAllocs_;
      pelm::HSMManager::DestroyMachine(c);
      const uint64_t before = alloc.AllocCount();
      c = dynamic_cast<pelm::AnimCtrl*>(mgr.CreateMachine(key_));
      ASSERT_NE(c, nullptr);
      laterAllocs_ = alloc.AllocCount() - before;
      EXPECT_EQ(Play(c), expected_);
      pelm::HSMManager::DestroyMachine(c);
    }
    ASSERT_EQ(alloc.LiveBlocks(), 0u);
    ASSERT_EQ(alloc.LiveBytes(), 0u);
    ASSERT_GT(loadAllocs_, 10u);
    // The first creation makes the controller piece by piece to learn its
    // size, then in one block; later ones take that one block.
    ASSERT_GT(createAllocs_, 10u);
    ASSERT_EQ(laterAllocs_, 1u);
  }

  testutil::TempDir dir_;
  std::string text_;
  std::string key_;
  uint64_t loadAllocs_ = 0;
  uint64_t loadLive_ = 0;  // blocks a loaded definition holds
  uint64_t createAllocs_ = 0;  // the definition's first creation
  uint64_t laterAllocs_ = 0;   // a creation after it
  uint64_t updateAllocs_ = 0;
  std::vector<unsigned char> expected_;
};

TEST_F(AllocFaultTest, EveryFailedAllocationIsSurvivedAndGivenBack) {
  // Enough for two first creations (the second is one too when the first
  // one failed) with their updates.
  const uint64_t total = loadAllocs_ + 2 * (createAllocs_ + updateAllocs_) + 1;
  for (uint64_t k = 1; k <= total; ++k) {
    SCOPED_TRACE("allocation " + std::to_string(k) + " fails");
    DOLPBase::CountingAlloc alloc;
    alloc.FailAt(k);
    {
      pelm::AnimCtrlManager mgr(&alloc);
      mgr.SetClientRootPath(dir_.path());
      const std::string key = mgr.LoadAnimDefFromBuffer(text_.data(), text_.size(), "faults");
      if (k <= loadAllocs_) {
        // The load met the failure: it fails as a whole and registers
        // nothing (no definition with parts left out).
        EXPECT_EQ(key, "");
        EXPECT_EQ(mgr.FindAnimDef("faults"), nullptr);
        EXPECT_EQ(mgr.CreateMachine("faults"), nullptr);
      } else {
        ASSERT_EQ(key, "faults");
        ASSERT_NE(mgr.FindAnimDef(key), nullptr);
      }
      if (!key.empty()) {
        // Two controllers: the failure may hit either creation (which then
        // fails as a whole: the piece-by-piece pass, its one block or a
        // later controller's block) or an update.
        for (uint64_t n = 0; n < 2; ++n) {
          const uint64_t before = alloc.AttemptCount();
          pelm::HSM* m = mgr.CreateMachine(key);
          const bool meetsFailure = before < k && alloc.AttemptCount() >= k;
          EXPECT_EQ(m == nullptr, meetsFailure) << "controller " << n;
          if (m == nullptr) continue;
          auto* c = dynamic_cast<pelm::AnimCtrl*>(m);
          ASSERT_NE(c, nullptr);
          Play(c);
          pelm::HSMManager::DestroyMachine(m);
        }
        // Once the failure is behind, the definition still makes working
        // controllers (nothing of it was lost) when the load itself did not
        // meet the failure.
        if (k > loadAllocs_) {
          alloc.FailAt(0);
          auto* c = dynamic_cast<pelm::AnimCtrl*>(mgr.CreateMachine(key));
          ASSERT_NE(c, nullptr);
          EXPECT_EQ(Play(c), expected_);
          pelm::HSMManager::DestroyMachine(c);
        }
      }
    }
    EXPECT_EQ(alloc.LiveBlocks(), 0u);
    EXPECT_EQ(alloc.LiveBytes(), 0u);
    if (HasFailure()) return;
  }
}

// A load or a creation that meets a failed allocation must not pass off a
// partial result as a success: it either fails, or what it made works like
// the fault-free one.
TEST_F(AllocFaultTest, PartialResultsAreNeverReportedAsSuccess) {
  const uint64_t total = loadAllocs_ + createAllocs_;
  for (uint64_t k = 2; k <= total; ++k) {
    SCOPED_TRACE("allocation " + std::to_string(k) + " fails");
    DOLPBase::CountingAlloc alloc;
    alloc.FailAt(k);
    pelm::AnimCtrlManager mgr(&alloc);
    mgr.SetClientRootPath(dir_.path());
    const std::string key = mgr.LoadAnimDefFromBuffer(text_.data(), text_.size(), "faults");
    if (key.empty()) continue;
    auto* c = dynamic_cast<pelm::AnimCtrl*>(mgr.CreateMachine(key));
    if (c == nullptr) continue;
    EXPECT_EQ(Play(c), expected_);
    pelm::HSMManager::DestroyMachine(c);
  }
}

// The parts that used to come from the global heap now come from the
// manager's allocator, so the loops above fail them too: one more bone or
// condition costs the load exactly one more block, and a controller's pose
// buffers and cross-fades are taken from it when the controller is made
// (none during updates) and given back.
TEST_F(AllocFaultTest, BoneRecordsConditionsAndPoseMemoryComeFromTheAllocator) {
  auto loadCost = [this](const std::string& text) {
    DOLPBase::CountingAlloc alloc;
    pelm::AnimCtrlManager mgr(&alloc);
    mgr.SetClientRootPath(dir_.path());
    EXPECT_EQ(mgr.LoadAnimDefFromBuffer(text.data(), text.size(), "faults"), "faults");
    return alloc.AllocCount();
  };
  const uint64_t base = loadCost(text_);
  EXPECT_EQ(base, loadAllocs_);
  EXPECT_EQ(loadCost(Definition(kBones + 1)), base + 1) << "a bone record";
  EXPECT_EQ(loadCost(Definition(kBones, true)), base + 1) << "a condition";

  DOLPBase::CountingAlloc alloc;
  pelm::AnimCtrlManager mgr(&alloc);
  mgr.SetClientRootPath(dir_.path());
  ASSERT_EQ(mgr.LoadAnimDefFromBuffer(text_.data(), text_.size(), "faults"), "faults");
  const uint64_t defined = alloc.LiveBlocks();
  auto* c = dynamic_cast<pelm::AnimCtrl*>(mgr.CreateMachine("faults"));
  ASSERT_NE(c, nullptr);
  const uint64_t created = alloc.LiveBlocks();
  // One block: the controller, its states and nodes, the pose pool's block
  // (frame buffers, final pose, root-motion records) and the cross-fade
  // kept for the faded-into state (the action and its two pose arrays).
  EXPECT_EQ(created, defined + 1);
  auto* arena = dynamic_cast<pelm::ControllerArena*>(c->GetAlloc());
  ASSERT_NE(arena, nullptr);
  EXPECT_EQ(arena->OutsideAllocs(), 0u);
  EXPECT_EQ(arena->Used(), arena->Capacity());
  testutil::Recorder rec;
  c->Subscribe(&rec, -1);
  Play(c);
  EXPECT_FALSE(rec.OfType(pelm::HSM_EVENT_TRANSITION_FINISHED).empty())
      << "the fixture's cross-fade ran";
  // Playing, the cross-fade included, took nothing more.
  EXPECT_EQ(alloc.LiveBlocks(), created);
  pelm::HSMManager::DestroyMachine(c);
  EXPECT_EQ(alloc.LiveBlocks(), defined);
}

// Clips that decode their key poses (compact clips) give each of their
// players a key cache: made with the controller, in its block, and failed
// like every other piece of a creation.
TEST_F(AllocFaultTest, CompactClipKeyCachesLieInTheControllerBlockAndFailWithIt) {
  std::string text = text_;
  for (const char* clip : {"a", "b"}) {
    const std::string json = testutil::RampClip(kBones, clip[0] == 'a' ? 5 : 3, 10.0f);
    std::string compact;
    std::string error;
    ASSERT_TRUE(
        pelm::EncodeCompactClip(json.data(), json.size(), clip, {}, &compact, &error, nullptr))
        << error;
    dir_.Write(std::string(clip) + ".ancl", compact);
    const std::string from = std::string("\"") + clip + ".json\"";
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at)) {
      text.replace(at, from.size(), std::string("\"") + clip + ".ancl\"");
    }
  }
  ASSERT_EQ(text.find(".json\""), std::string::npos);

  // Fault-free: one block per controller, nothing taken beside it.
  std::vector<unsigned char> expected;
  uint64_t loadAllocs = 0;
  uint64_t createAllocs = 0;
  {
    DOLPBase::CountingAlloc alloc;
    pelm::AnimCtrlManager mgr(&alloc);
    mgr.SetClientRootPath(dir_.path());
    ASSERT_EQ(mgr.LoadAnimDefFromBuffer(text.data(), text.size(), "compact"), "compact");
    loadAllocs = alloc.AllocCount();
    const uint64_t defined = alloc.LiveBlocks();
    auto* c = dynamic_cast<pelm::AnimCtrl*>(mgr.CreateMachine("compact"));
    ASSERT_NE(c, nullptr);
    createAllocs = alloc.AllocCount() - loadAllocs;
    EXPECT_EQ(alloc.LiveBlocks(), defined + 1);
    auto* arena = dynamic_cast<pelm::ControllerArena*>(c->GetAlloc());
    ASSERT_NE(arena, nullptr);
    EXPECT_EQ(arena->OutsideAllocs(), 0u);
    // The block holds the seven players' caches (two key poses each) on
    // top of what the same controller over dense clips takes.
    ASSERT_EQ(mgr.LoadAnimDefFromBuffer(text_.data(), text_.size(), "dense"), "dense");
    pelm::HSM* dense = mgr.CreateMachine("dense");
    ASSERT_NE(dense, nullptr);
    auto* denseArena = dynamic_cast<pelm::ControllerArena*>(dense->GetAlloc());
    ASSERT_NE(denseArena, nullptr);
    EXPECT_GE(arena->Capacity(), denseArena->Capacity() + 7 * 2 * kBones * sizeof(pelm::BoneData));
    pelm::HSMManager::DestroyMachine(dense);
    expected = Play(c);
    pelm::HSMManager::DestroyMachine(c);
  }

  // Every allocation of the first creation failed in turn: the creation
  // fails as a whole or plays as the fault-free one, and gives all back.
  for (uint64_t k = loadAllocs + 1; k <= loadAllocs + createAllocs; ++k) {
    SCOPED_TRACE("allocation " + std::to_string(k) + " fails");
    DOLPBase::CountingAlloc alloc;
    alloc.FailAt(k);
    {
      pelm::AnimCtrlManager mgr(&alloc);
      mgr.SetClientRootPath(dir_.path());
      ASSERT_EQ(mgr.LoadAnimDefFromBuffer(text.data(), text.size(), "compact"), "compact");
      auto* c = dynamic_cast<pelm::AnimCtrl*>(mgr.CreateMachine("compact"));
      EXPECT_EQ(c, nullptr);
      alloc.FailAt(0);
      c = dynamic_cast<pelm::AnimCtrl*>(mgr.CreateMachine("compact"));
      ASSERT_NE(c, nullptr);
      EXPECT_EQ(Play(c), expected);
      pelm::HSMManager::DestroyMachine(c);
    }
    EXPECT_EQ(alloc.LiveBlocks(), 0u);
    if (HasFailure()) return;
  }
}

TEST_F(AllocFaultTest, RepeatedFailedCreationsLeaveNothingBehind) {
  // Creations failing at their first allocation, again and again, take
  // nothing from the allocator and leave the definition as it was.
  DOLPBase::CountingAlloc alloc;
  pelm::AnimCtrlManager mgr(&alloc);
  mgr.SetClientRootPath(dir_.path());
  const std::string key = mgr.LoadAnimDefFromBuffer(text_.data(), text_.size(), "faults");
  ASSERT_EQ(key, "faults");
  for (int n = 0; n < 3; ++n) {
    alloc.FailAt(1);
    EXPECT_EQ(mgr.CreateMachine(key), nullptr);
  }
  const uint64_t live = alloc.LiveBlocks();
  EXPECT_EQ(live, loadLive_) << "only the definition's blocks stay";
  alloc.FailAt(0);
  auto* c = dynamic_cast<pelm::AnimCtrl*>(mgr.CreateMachine(key));
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(Play(c), expected_);
  pelm::HSMManager::DestroyMachine(c);
  EXPECT_EQ(alloc.LiveBlocks(), live);
}

}  // namespace
