#include "nodes/sequencer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "graph/node_factory.h"
#include "host/hsm.h"
#include "nodes/animation.h"
#include "support/test_util.h"
#include "support/timing_util.h"

namespace {

using pelm::AnimationState;
using pelm::AnimCtrl;
using pelm::SequencerState;
using testutil::Node;
using timingutil::ClipNode;
using timingutil::IntParam;
using timingutil::IntParamOf;
using timingutil::NodeOf;
using timingutil::WasActive;

// Independent model of the draw: 32-bit outputs, rejected while
// floor(r / n) >= floor(m / n) unless m mod n == n - 1, accepted r gives r mod
// n.
uint32_t ReferenceDraw(std::mt19937& e, uint32_t n, int* rejected = nullptr) {
  const uint64_t m = 0xFFFFFFFFull;
  for (;;) {
    const uint64_t r = static_cast<uint32_t>(e());
    if (r / n >= m / n && m % n != n - 1) {
      if (rejected != nullptr) ++*rejected;
      continue;
    }
    return static_cast<uint32_t>(r % n);
  }
}

// Forward Fisher-Yates from the table's current order.
void ReferenceShuffle(std::mt19937& e, std::vector<uint32_t>* o) {
  for (size_t i = 1; i < o->size(); ++i) {
    const size_t j = ReferenceDraw(e, static_cast<uint32_t>(i + 1));
    std::swap((*o)[i], (*o)[j]);
  }
}

constexpr unsigned kEntryParam = 1;
constexpr unsigned kDoneParam = 2;
constexpr unsigned kGateParam = 3;
constexpr uint32_t kSeq = 4;
constexpr uint32_t kFirstClip = 5;  // slots 0, 1, 2 are nodes 5, 6, 7
constexpr uint32_t kOther = 9;
constexpr int kBones = 2;
// Each entry is a 0.1 s clip: one 60 ms step leaves it 40 ms from its end,
// the second reaches the end, so every entry finishes after two updates.
constexpr float kStep = 60.0f;

// A controller whose output is a Switch (gate parameter) choosing between a
// Sequencer over up to three 0.1 s clips and another clip, so that a frame
// with gate 1 leaves the Sequencer without update.
class SequencerNodeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int k = 0; k < 3; ++k) {
      dir_.Write("c" + std::to_string(k) + ".json",
                 timingutil::TaggedClip(kBones, 2, 10.0f, static_cast<float>(k + 1)));
    }
    dir_.Write("other.json", timingutil::TaggedClip(kBones, 2, 10.0f, 9.0f));
  }

  // `slots` lists the wired input slots of the Sequencer; `seqExtra` its own
  // attributes.
  AnimCtrl* Make(const std::string& seqExtra, const std::vector<int>& slots = {0, 1, 2}) {
    std::vector<std::string> nodes = {
        Node("SWITCH", 3, "2", "\"SWITCH_SelectParam\": 3"),
        Node("SEQUENCER", kSeq, "3", seqExtra),
        ClipNode(kOther, 3, 1, "other.json"),
    };
    for (int s : slots) {
      nodes.push_back(ClipNode(kFirstClip + s, kSeq, s, "c" + std::to_string(s) + ".json"));
    }
    rig_.reset(new testutil::Rig(timingutil::OneGraph({IntParam("unused", 0), IntParam("entry", -5),
                                                       IntParam("done", -5), IntParam("gate", 0)},
                                                      nodes, kBones),
                                 dir_.path()));
    AnimCtrl* c = rig_->Make();
    if (c != nullptr) c->Subscribe(&rec_, -1);
    return c;
  }

  static std::string Attrs(int playOrder) {
    return "\"SEQ_PlayOrder\": " + std::to_string(playOrder) +
           ", \"SEQ_EntryParam\": 1, \"SEQ_DoneParam\": 2";
  }

  // The slot whose clip was evaluated in the last update; -1 for none, -2 when
  // more than one was.
  static int PlayingSlot(AnimCtrl* c) {
    int slot = -1;
    for (int s = 0; s < 3; ++s) {
      if (!WasActive(c, kFirstClip + s)) continue;
      slot = slot == -1 ? s : -2;
    }
    return slot;
  }

  // Bone 0 of the final pose: x is the sampled frame, z the clip's tag; -1
  // for both when the controller has no final pose.
  static std::pair<float, float> Bone0(AnimCtrl* c) {
    std::vector<pelm::BoneData> out = testutil::Poisoned(kBones);
    if (!c->GetFinalPose(out.data())) return {-1.0f, -1.0f};
    return {out[0].position.x, out[0].position.z};
  }

  // Updates until `starts` entries have started (an entry starts in every
  // odd update) and returns their slots.
  static std::vector<int> StartedSlots(AnimCtrl* c, int starts) {
    std::vector<int> slots;
    for (int i = 0; i < 2 * starts; ++i) {
      c->Update(kStep, true);
      if (i % 2 == 0) slots.push_back(PlayingSlot(c));
    }
    return slots;
  }

  testutil::TempDir dir_;
  std::unique_ptr<testutil::Rig> rig_;
  testutil::Recorder rec_;
};

TEST_F(SequencerNodeTest, InOrderCyclesWithEntryAndDoneParameters) {
  AnimCtrl* c = Make(Attrs(0));
  ASSERT_NE(c, nullptr);
  auto* seq = NodeOf<SequencerState>(c, kSeq);
  ASSERT_NE(seq, nullptr);

  struct Expect {
    int slot;
    int done;
    float frame;  // sampled frame: 0.6 in an entry's first update, 1 in its second
    bool seqFinished;
  };
  const Expect kRun[] = {{0, 0, 0.6f, false}, {0, 0, 1.0f, false}, {1, 0, 0.6f, false},
                         {1, 0, 1.0f, false}, {2, 0, 0.6f, true},  {2, 1, 1.0f, true},
                         {0, 0, 0.6f, false}, {0, 0, 1.0f, false}, {1, 0, 0.6f, false}};
  for (size_t u = 0; u < sizeof(kRun) / sizeof(kRun[0]); ++u) {
    SCOPED_TRACE("update " + std::to_string(u + 1));
    c->Update(kStep, true);
    const Expect& e = kRun[u];
    EXPECT_EQ(PlayingSlot(c), e.slot);
    EXPECT_EQ(IntParamOf(c, kEntryParam), e.slot);
    EXPECT_EQ(IntParamOf(c, kDoneParam), e.done);
    const auto bone = Bone0(c);
    EXPECT_NEAR(bone.first, e.frame, 1e-4f);
    EXPECT_FLOAT_EQ(bone.second, static_cast<float>(e.slot + 1));
    EXPECT_EQ(seq->IsFinished(), e.seqFinished);
    EXPECT_NEAR(seq->GetFraction(), e.frame, 1e-4f);
  }
  // Every entry start restarted its clip.
  EXPECT_EQ(rec_.OfType(pelm::HSM_EVENT_CLIP_START).size(), 5u);
}

TEST_F(SequencerNodeTest, EntryParameterIsWrittenAtEachStartOnly) {
  AnimCtrl* c = Make(Attrs(0));
  ASSERT_NE(c, nullptr);
  c->Update(kStep, true);
  // Overwritten by the host mid-entry: the node does not write it again
  // until the next entry starts.
  c->SetParameter(kEntryParam, 42);
  c->Update(kStep, true);
  EXPECT_EQ(IntParamOf(c, kEntryParam), 42);
  c->Update(kStep, true);
  EXPECT_EQ(IntParamOf(c, kEntryParam), 1);
}

TEST_F(SequencerNodeTest, SingleInputRestartsSameEntryWithoutRestartingTheClip) {
  AnimCtrl* c = Make(Attrs(0), {0});
  ASSERT_NE(c, nullptr);
  auto* seq = NodeOf<SequencerState>(c, kSeq);
  ASSERT_NE(seq, nullptr);
  c->Update(kStep, true);
  EXPECT_TRUE(seq->IsFinished());  // the only slot is the last one
  EXPECT_EQ(IntParamOf(c, kDoneParam), 0);
  c->Update(kStep, true);
  EXPECT_EQ(IntParamOf(c, kDoneParam), 1);
  for (int u = 3; u <= 5; ++u) {
    c->SetParameter(kEntryParam, -5);
    c->Update(kStep, true);
    EXPECT_EQ(IntParamOf(c, kEntryParam), 0) << "update " << u;
    EXPECT_EQ(IntParamOf(c, kDoneParam), 1) << "update " << u;
    EXPECT_NEAR(Bone0(c).first, 1.0f, 1e-4f) << "update " << u;  // held at the end
  }
  // Updated in every frame, the clip kept its clock: it started only once.
  EXPECT_EQ(rec_.OfType(pelm::HSM_EVENT_CLIP_START).size(), 1u);
}

TEST_F(SequencerNodeTest, UnwiredSlotIsSkippedAfterOneUpdateWithoutPose) {
  AnimCtrl* c = Make(Attrs(0), {0, 2});
  ASSERT_NE(c, nullptr);
  c->Update(kStep, true);
  c->Update(kStep, true);
  c->Update(kStep, true);  // slot 1 has no input
  EXPECT_EQ(PlayingSlot(c), -1);
  EXPECT_EQ(IntParamOf(c, kEntryParam), 1);
  EXPECT_EQ(Bone0(c).first, -1.0f) << "no final pose";
  c->Update(kStep, true);
  EXPECT_EQ(PlayingSlot(c), 2);
  EXPECT_NEAR(Bone0(c).first, 0.6f, 1e-4f);
  c->Update(kStep, true);
  EXPECT_EQ(IntParamOf(c, kDoneParam), 1);
  c->Update(kStep, true);
  EXPECT_EQ(PlayingSlot(c), 0);
}

TEST_F(SequencerNodeTest, NoEntryCanBeChosenWithoutInputsOrWithUnknownOrder) {
  struct Case {
    const char* name;
    int playOrder;
    std::vector<int> slots;
  };
  const Case kCases[] = {{"no inputs", 0, {}},
                         {"no inputs, random", 1, {}},
                         {"no inputs, shuffled", 2, {}},
                         {"unknown order", 7, {0, 1, 2}}};
  for (const Case& k : kCases) {
    SCOPED_TRACE(k.name);
    timingutil::DiagCollector diag;
    AnimCtrl* c = Make(Attrs(k.playOrder), k.slots);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(diag.Mentions("unknown play order"), k.playOrder == 7);
    auto* seq = NodeOf<SequencerState>(c, kSeq);
    ASSERT_NE(seq, nullptr);
    EXPECT_EQ(seq->GetCurrentEvent(), 0.0f);
    EXPECT_EQ(seq->GetFraction(), 0.0f);
    const std::mt19937 before = c->GetRandomEngine();
    for (int u = 0; u < 4; ++u) {
      c->Update(kStep, true);
      EXPECT_EQ(PlayingSlot(c), -1);
      EXPECT_EQ(Bone0(c).first, -1.0f) << "no final pose";
      EXPECT_FALSE(seq->IsFinished());
      EXPECT_EQ(seq->GetFraction(), 0.0f);
    }
    EXPECT_EQ(IntParamOf(c, kEntryParam), -5);
    EXPECT_EQ(IntParamOf(c, kDoneParam), -5);
    EXPECT_TRUE(before == c->GetRandomEngine());
  }
}

TEST_F(SequencerNodeTest, ShuffledCyclesCoverEverySlotAndFollowTheEngine) {
  AnimCtrl* c = Make(Attrs(2));
  ASSERT_NE(c, nullptr);
  auto* seq = NodeOf<SequencerState>(c, kSeq);
  ASSERT_NE(seq, nullptr);
  EXPECT_FALSE(seq->IsFinished());
  // Model of the run. Each cycle is shuffled from the previous cycle's
  // order. A slot that ends one cycle and starts the next continues its clip,
  // which is still at its end, so it finishes at once.
  std::mt19937 ref = c->GetRandomEngine();
  std::vector<uint32_t> order = {0, 1, 2};
  std::vector<int> slots;
  std::vector<bool> finished;
  std::vector<bool> lastOfCycle;
  int prev = -1;
  int boundaryRepeats = 0;
  for (int cycle = 0; cycle < 20; ++cycle) {
    ReferenceShuffle(ref, &order);
    for (size_t i = 0; i < order.size(); ++i) {
      const int s = static_cast<int>(order[i]);
      const bool last = i + 1 == order.size();
      if (s != prev) {
        slots.push_back(s);
        finished.push_back(false);
        lastOfCycle.push_back(last);
      } else {
        ++boundaryRepeats;
      }
      slots.push_back(s);
      finished.push_back(true);
      lastOfCycle.push_back(last);
      prev = s;
    }
  }
  ASSERT_GT(boundaryRepeats, 0) << "the run should contain a slot repeated across cycles";

  std::vector<int> cycleStarts;
  for (size_t u = 0; u < slots.size(); ++u) {
    SCOPED_TRACE("update " + std::to_string(u + 1));
    c->Update(kStep, true);
    EXPECT_EQ(PlayingSlot(c), slots[u]);
    EXPECT_EQ(IntParamOf(c, kEntryParam), slots[u]);
    EXPECT_EQ(IntParamOf(c, kDoneParam), finished[u] && lastOfCycle[u] ? 1 : 0);
    EXPECT_EQ(seq->IsFinished(), lastOfCycle[u]);
    if (u == 0 || finished[u - 1]) cycleStarts.push_back(slots[u]);
  }
  // Any three consecutive starts of one cycle cover every slot once.
  ASSERT_EQ(cycleStarts.size(), 60u);
  for (size_t i = 0; i < cycleStarts.size(); i += 3) {
    EXPECT_EQ(std::set<int>(cycleStarts.begin() + i, cycleStarts.begin() + i + 3),
              (std::set<int>{0, 1, 2}))
        << "cycle " << i / 3;
  }
  EXPECT_TRUE(ref == c->GetRandomEngine()) << "the engine was drawn from more than the shuffles";
}

TEST_F(SequencerNodeTest, RandomPlayDrawsByTheRejectionRule) {
  AnimCtrl* c = Make(Attrs(1));
  ASSERT_NE(c, nullptr);
  auto* seq = NodeOf<SequencerState>(c, kSeq);
  ASSERT_NE(seq, nullptr);
  // Model of the run: a new slot restarts its clip and finishes in its second
  // update; a repeated slot continues its clip, which is still at its end, so
  // it finishes at once and the next pick follows in the next update.
  std::mt19937 ref = c->GetRandomEngine();
  std::vector<int> slots;
  std::vector<bool> finished;
  size_t restarts = 0;
  for (int prev = -1; slots.size() < 60;) {
    const int s = static_cast<int>(ReferenceDraw(ref, 3));
    if (s != prev) {
      ++restarts;
      slots.push_back(s);
      finished.push_back(false);
    }
    slots.push_back(s);
    finished.push_back(true);
    prev = s;
  }
  for (size_t u = 0; u < slots.size(); ++u) {
    SCOPED_TRACE("update " + std::to_string(u + 1));
    c->Update(kStep, true);
    EXPECT_EQ(PlayingSlot(c), slots[u]);
    EXPECT_EQ(IntParamOf(c, kEntryParam), slots[u]);
    EXPECT_NE(IntParamOf(c, kDoneParam), 1) << "random play never completes";
    EXPECT_EQ(seq->IsFinished(), finished[u]) << "random play reports its entry's end";
  }
  EXPECT_EQ(rec_.OfType(pelm::HSM_EVENT_CLIP_START).size(), restarts);
  EXPECT_LT(restarts, 40u) << "the run should contain repeats";
  EXPECT_TRUE(ref == c->GetRandomEngine());
}

TEST_F(SequencerNodeTest, RandomPlayRepeatsUnderTheSameSeed) {
  auto run = [this](uint32_t seed) {
    std::vector<int> slots;
    AnimCtrl* c = Make(Attrs(1));
    if (c == nullptr) return slots;
    c->SetSeed(seed);
    for (int u = 0; u < 48; ++u) {
      c->Update(kStep, true);
      slots.push_back(PlayingSlot(c));
    }
    return slots;
  };
  const std::vector<int> a = run(1234);
  const std::vector<int> b = run(1234);
  const std::vector<int> other = run(99);
  ASSERT_EQ(a.size(), 48u);
  EXPECT_EQ(a, b);
  EXPECT_NE(a, other);
  EXPECT_EQ(std::set<int>(a.begin(), a.end()), (std::set<int>{0, 1, 2}));
}

TEST_F(SequencerNodeTest, RandomPlayWithOneInputNeverDraws) {
  AnimCtrl* c = Make(Attrs(1), {0});
  ASSERT_NE(c, nullptr);
  const std::mt19937 before = c->GetRandomEngine();
  for (int u = 0; u < 12; ++u) {
    c->Update(kStep, true);
    EXPECT_EQ(PlayingSlot(c), 0);
    EXPECT_EQ(IntParamOf(c, kEntryParam), 0);
  }
  EXPECT_TRUE(before == c->GetRandomEngine());
}

TEST_F(SequencerNodeTest, InterruptedInOrderRunStartsAgainAtSlotZero) {
  AnimCtrl* c = Make(Attrs(0));
  ASSERT_NE(c, nullptr);
  for (int i = 0; i < 3; ++i) c->Update(kStep, true);
  ASSERT_EQ(PlayingSlot(c), 1);
  c->SetParameter(kGateParam, 1);
  c->Update(kStep, true);
  EXPECT_EQ(PlayingSlot(c), -1);
  EXPECT_TRUE(WasActive(c, kOther));
  c->SetParameter(kGateParam, 0);
  c->Update(kStep, true);
  EXPECT_EQ(PlayingSlot(c), 0);
  EXPECT_EQ(IntParamOf(c, kEntryParam), 0);
  EXPECT_NEAR(Bone0(c).first, 0.6f, 1e-4f) << "the entry starts from its clip's start";
  c->Update(kStep, true);
  c->Update(kStep, true);
  EXPECT_EQ(PlayingSlot(c), 1);
}

TEST_F(SequencerNodeTest, InterruptedShuffledRunShufflesAFreshCycle) {
  AnimCtrl* c = Make(Attrs(2));
  ASSERT_NE(c, nullptr);
  std::mt19937 ref = c->GetRandomEngine();
  std::vector<uint32_t> order = {0, 1, 2};
  ReferenceShuffle(ref, &order);
  for (int i = 0; i < 3; ++i) c->Update(kStep, true);  // two entries of the first cycle
  ASSERT_EQ(PlayingSlot(c), static_cast<int>(order[1]));
  c->SetParameter(kGateParam, 1);
  c->Update(kStep, true);
  c->SetParameter(kGateParam, 0);
  // The unfinished cycle is dropped; the next one is shuffled from the
  // order the table was left in.
  ReferenceShuffle(ref, &order);
  const std::vector<int> starts = StartedSlots(c, 3);
  EXPECT_EQ(starts, (std::vector<int>(order.begin(), order.end())));
  EXPECT_TRUE(ref == c->GetRandomEngine());
}

TEST_F(SequencerNodeTest, ShuffledCyclesFromSeed5489) {
  // Worked by hand from the first MT19937 outputs for seed 5489 (see
  // SequencerNodeDraw.KnownOutputsOfSeed5489). Each cycle is a forward pass
  // from the previous order: slot 1 swaps with draw-below-2, slot 2 with
  // draw-below-3.
  //   {0,1,2}: 3499211612 % 2 = 0, 581869302 % 3 = 0   -> {2,0,1}
  //   {2,0,1}: 3890346734 % 2 = 0, 3586334585 % 3 = 2  -> {0,2,1}
  //   {0,2,1}: 545404204 % 2 = 0, 4161255391 % 3 = 1   -> {2,1,0}
  AnimCtrl* c = Make(Attrs(2));
  ASSERT_NE(c, nullptr);
  c->SetSeed(5489);
  EXPECT_EQ(StartedSlots(c, 9), (std::vector<int>{2, 0, 1, 0, 2, 1, 2, 1, 0}));
}

TEST(SequencerNodeDraw, KnownOutputsOfSeed5489) {
  // The first outputs of MT19937 seeded with 5489: 3499211612, 581869302,
  // 3890346734, 3586334585, 545404204, 4161255391, 3922919429, 949333985,
  // 2715962298, 1323567403. Below 2 and 3 none of them is rejected (for 3
  // only 0xFFFFFFFF would be); below 3e9 every output at or above 3e9 is
  // rejected and the others are taken as they are.
  struct Case {
    uint32_t n;
    std::vector<uint32_t> draws;
  } cases[] = {
      {2u, {0, 0, 0, 1, 0, 1, 1, 1, 0, 1}},
      {3u, {2, 0, 2, 2, 1, 1, 2, 2, 0, 1}},
      {3000000000u, {581869302u, 545404204u, 949333985u, 2715962298u, 1323567403u}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("n = " + std::to_string(c.n));
    std::mt19937 engine(5489);
    std::vector<uint32_t> got;
    for (size_t i = 0; i < c.draws.size(); ++i)
      got.push_back(pelm::SequencerDrawBelow(engine, c.n));
    EXPECT_EQ(got, c.draws);
  }
}

// The draw on its own, with bounds large enough that rejections happen.
TEST(SequencerNodeDraw, MatchesTheReferenceRejectionRule) {
  const uint32_t kBounds[] = {1u, 2u, 3u, 7u, 1u << 31, 3000000000u, 0x80000001u, 0xFFFFFFFFu};
  for (uint32_t n : kBounds) {
    SCOPED_TRACE("n = " + std::to_string(n));
    std::mt19937 engine(2024);
    std::mt19937 ref(2024);
    int rejected = 0;
    for (int i = 0; i < 2000; ++i) {
      const uint32_t got = pelm::SequencerDrawBelow(engine, n);
      ASSERT_EQ(got, ReferenceDraw(ref, n, &rejected)) << "draw " << i;
      ASSERT_LT(got, n);
    }
    EXPECT_TRUE(engine == ref);
    // Bounds that leave a large remainder of 2^32 must actually reject
    // (about 30% of draws for 3e9, 50% for 2^31 + 1); divisors of 2^32 never
    // do.
    if (n == 3000000000u || n == 0x80000001u) {
      EXPECT_GT(rejected, 100);
    }
    if (n == 1u || n == 2u || n == (1u << 31)) {
      EXPECT_EQ(rejected, 0);
    }
  }
}

TEST(SequencerNodeDraw, ShuffleIsAForwardPassFromThePreviousOrder) {
  std::mt19937 engine(7);
  std::mt19937 ref(7);
  std::vector<uint32_t> order = {0, 1, 2, 3, 4, 5, 6, 7};
  std::vector<uint32_t> expected = order;
  for (int round = 0; round < 50; ++round) {
    pelm::SequencerShuffle(engine, &order);
    ReferenceShuffle(ref, &expected);
    ASSERT_EQ(order, expected) << "round " << round;
  }
  EXPECT_TRUE(engine == ref);
  std::vector<uint32_t> one = {5};
  const std::mt19937 before = engine;
  pelm::SequencerShuffle(engine, &one);
  EXPECT_EQ(one, std::vector<uint32_t>{5});
  EXPECT_TRUE(before == engine) << "a single entry needs no draw";
}

TEST(SequencerNodeLoad, ReadsOptionalAttributesAndReportsBadOnes) {
  struct Case {
    const char* extra;
    uint32_t playOrder;
    uint32_t entryParam;
    uint32_t doneParam;
    const char* diag;  // text expected in a diagnostic, or null for none
  };
  const Case kCases[] = {
      {"", 0, 0, 0, nullptr},
      {", \"SEQ_PlayOrder\": 2, \"SEQ_EntryParam\": 3, \"SEQ_DoneParam\": 4", 2, 3, 4, nullptr},
      {", \"SEQ_PlayOrder\": \"2\"", 0, 0, 0, "SEQ_PlayOrder"},
      {", \"SEQ_PlayOrder\": 3", 3, 0, 0, "unknown play order"},
      {", \"SEQ_EntryParam\": -1", 0, 0, 0, "SEQ_EntryParam"},
      {", \"SEQ_DoneParam\": 1.5", 0, 0, 0, "SEQ_DoneParam"},
  };
  for (const Case& k : kCases) {
    SCOPED_TRACE(k.extra);
    const std::string text =
        std::string("{\"NODE_ID\": 4, \"NODE_ParentIDs\": 2, \"NODE_Name\": \"s\"") + k.extra + "}";
    rapidjson::Document doc;
    ASSERT_TRUE(pelm::json::Parse(doc, text.data(), text.size()));
    timingutil::DiagCollector diag;
    pelm::BRIXBaseNodeDef* d = pelm::CreateSequencerDef(doc, DOLPBase::GetDefaultAlloc());
    auto* s = dynamic_cast<pelm::SequencerDef*>(d);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->playOrder, k.playOrder);
    EXPECT_EQ(s->entryParam, k.entryParam);
    EXPECT_EQ(s->doneParam, k.doneParam);
    if (k.diag != nullptr) {
      EXPECT_TRUE(diag.Mentions(k.diag));
    } else {
      EXPECT_TRUE(diag.entries.empty());
    }
    d->Release();
  }
}

}  // namespace
