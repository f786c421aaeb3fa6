/*
 * Checks a blend node with any number of inputs spread evenly over a parameter range, of which
 * only the two around the current value play. SelectBlendNPair is tested first on its own, as
 * plain arithmetic from a value to a lower input and a weight. The fixture tests then build a
 * graph from JSON, make a controller, set the parameter and call Update, and only after that read
 * the node's index and weight, the clip clocks and the final pose. Clips differ in bone x, so the
 * mixed x tells which inputs took part and in what ratio. The last test reads definitions straight
 * from JSON, without a graph.
 */
#include "nodes/blend_n.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "graph/node_factory.h"
#include "nodes/animation.h"
#include "support/blend_util.h"
#include "support/test_util.h"

namespace pelm {
namespace {

using blendutil::Anim;
using blendutil::NodeOf;

constexpr int kBones = 3;
constexpr float kEps = 1e-4f;
// A NaN fails every ordered comparison, so a clamp made only of comparisons can let it through.
// The table below pins it to the start of the range.
const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

// The index names the lower input of the pair and the weight is the share of input index + 1. For
// p = 2.5 on 0..4 with five inputs the spacing is 1, so the position is 2.5: index 2, weight 0.5.
struct PairCase {
  float p;
  float rangeMin;
  float rangeMax;
  size_t count;
  int32_t index;
  float weight;
};

TEST(BlendNNodePair, SelectsBracketingPairAndClampsAtBothEnds) {
  const PairCase cases[] = {
      {2.5f, 0, 4, 5, 2, 0.5f},          // between inputs 2 and 3
      {3.999f, 0, 4, 5, 3, 0.999f},      // just below the end
      {4.0f, 0, 4, 5, 3, 1.0f},          // at the end
      {9.0f, 0, 4, 5, 3, 1.0f},          // beyond the end
      {kInf, 0, 4, 5, 3, 1.0f},          //
      {0.0f, 0, 4, 5, 0, 0.0f},          // at the start
      {-3.0f, 0, 4, 5, 0, 0.0f},         // below the start
      {-kInf, 0, 4, 5, 0, 0.0f},         //
      {kNaN, 0, 4, 5, 0, 0.0f},          // no position on the axis
      {-1.5f, -2, -1, 3, 1, 0.0f},       // negative range, spacing 0.5
      {1.0f / 3.0f, -1, 1, 4, 2, 0.0f},  // on a grid point in float (x = 2 exactly)
      {6.0f, 2, 10, 5, 2, 0.0f},         // spacing 2
      {1.0f, 0, 1, 2, 0, 1.0f},          // two inputs: a plain blend
      {0.75f, 0, 1, 2, 0, 0.75f},        //
      {0.0f, 0, 0, 3, 0, 0.0f},          // empty range: input 0 ...
      {0.1f, 0, 0, 3, 1, 1.0f},          // ... or the last input alone
      {kNaN, 0, 0, 3, 0, 0.0f},          //
  };
  for (const PairCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "p=" << c.p << " range " << c.rangeMin << ".." << c.rangeMax
                                    << " n=" << c.count);
    // Inputs sit on both ends of the range, so n inputs leave n - 1 gaps: -2..-1 with three inputs
    // gives 0.5. Each case has at least two inputs, which keeps the divisor above zero. An empty
    // range gives spacing 0, so the function cannot simply divide by it.
    const float spacing = (c.rangeMax - c.rangeMin) / static_cast<float>(c.count - 1);
    // No case expects -7, so an output the function fails to write shows up as a mismatch.
    int32_t index = -7;
    float weight = -7.0f;
    SelectBlendNPair(c.p, c.rangeMin, c.rangeMax, spacing, c.count, &index, &weight);
    EXPECT_EQ(index, c.index);
    EXPECT_NEAR(weight, c.weight, kEps);
  }
}

TEST(BlendNNodePair, PositionOnTheLastInputClampsToTheLastPair) {
  // A spacing slightly short of the range (rounding) puts x on or past the
  // last input while p is still below rangeMax: the pair stays the last one,
  // at full weight, and no slot past the inputs is named.
  for (float p : {0.95f, 0.99f}) {
    SCOPED_TRACE(p);
    int32_t index = -1;
    float weight = -1.0f;
    // With spacing 0.3 the positions are about 3.17 and 3.3, past input 3, the last of four.
    // Rounding down alone would give the pair (3, 4), and slot 4 does not exist.
    SelectBlendNPair(p, 0.0f, 1.0f, 0.3f, 4, &index, &weight);
    EXPECT_EQ(index, 2);
    EXPECT_EQ(weight, 1.0f);
  }
}

// Input k plays clip k.json, whose bones sit at x = 10 k.
class BlendNNodeTest : public ::testing::Test {
 protected:
  // These clips are 2 s long and have no sync markers, so 500 ms is fraction 0.25 and the event
  // position equals the fraction.
  void SetUp() override {
    for (int k = 0; k < 5; ++k) {
      dir.Write(std::to_string(k) + ".json", blendutil::ConstClip(kBones, 21, 10.0f * k));
    }
  }

  // The blend is node 20 and the clip in slot k is node 30 + k; the tests look nodes up by these
  // ids. The default parameter list holds one float, at index 0, which is why the tests set
  // parameter 0.
  std::string Doc(int inputs, const std::string& blendExtra,
                  const std::string& params = blendutil::FloatParams({"p"})) const {
    std::string children = testutil::Node("BLENDN", 20, "10", blendExtra);
    for (int k = 0; k < inputs; ++k) {
      children += "," + Anim(30 + k, 20, k, std::to_string(k) + ".json");
    }
    return blendutil::OneGraph(params, children, kBones);
  }

  testutil::TempDir dir;
};

// The range is raw JSON text placed among the node's members, so an empty string leaves both
// bounds out.
struct EvalCase {
  const char* range;
  float p;
  int32_t index;
  float weight;
};

TEST_F(BlendNNodeTest, UpdatesAndMixesOnlyTheActivePair) {
  const EvalCase cases[] = {
      {"\"BLENDN_RangeMin\": 0, \"BLENDN_RangeMax\": 4", 2.5f, 2, 0.5f},
      {"\"BLENDN_RangeMin\": 0, \"BLENDN_RangeMax\": 4", 4.0f, 3, 1.0f},
      {"\"BLENDN_RangeMin\": 0, \"BLENDN_RangeMax\": 4", 7.0f, 3, 1.0f},
      {"\"BLENDN_RangeMin\": 0, \"BLENDN_RangeMax\": 4", 0.0f, 0, 0.0f},
      {"\"BLENDN_RangeMin\": 0, \"BLENDN_RangeMax\": 4", -1.0f, 0, 0.0f},
      // A swapped range is read as 2..10.
      {"\"BLENDN_RangeMin\": 10, \"BLENDN_RangeMax\": 2", 7.0f, 2, 0.5f},
      // No range at all: input 0 at or below 0, else the last input alone.
      {"", 0.0f, 0, 0.0f},
      {"", 0.5f, 3, 1.0f},
  };
  for (const EvalCase& c : cases) {
    SCOPED_TRACE(testing::Message() << c.range << " p=" << c.p);
    // The comma is added only when a range follows, since a trailing comma would break the JSON.
    // The range is part of the graph document, so each case needs a rig of its own.
    testutil::Rig rig(
        Doc(5, std::string("\"BLEND_WeightParam\": 0") + (*c.range ? ", " : "") + c.range),
        dir.path());
    AnimCtrl* ctrl = rig.Make();
    ASSERT_NE(ctrl, nullptr);
    ctrl->SetParameter(0u, c.p);
    ctrl->Update(16.0f, true);
    auto* node = NodeOf<BlendNState>(ctrl, 20);
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(node->index, c.index);
    EXPECT_NEAR(node->weight, c.weight, kEps);
    for (int k = 0; k < 5; ++k) {
      // Both inputs of the pair run even at weight 0 or 1, where one of them adds nothing to the
      // pose. At p = 4 the pair is (3, 4) and input 3 still updates; inputs 0 to 2 must stay idle.
      EXPECT_EQ(blendutil::WasActive(ctrl, 30 + k), k == c.index || k == c.index + 1) << k;
    }
    const std::vector<BoneData> pose = blendutil::FinalPose(ctrl);
    for (int b = 0; b < kBones; ++b) {
      EXPECT_TRUE(pose[b].valid);
      // Input k sits at 10 k, so the mix 10 i (1 - w) + 10 (i + 1) w comes down to 10 (i + w). For
      // index 2 and weight 0.5 that is 25.
      EXPECT_NEAR(pose[b].position.x, 10.0f * (c.index + c.weight), kEps);
      EXPECT_NEAR(pose[b].position.y, static_cast<float>(b), kEps);
    }
  }
}

TEST_F(BlendNNodeTest, GridPointInFloatPicksTheInputItNames) {
  // Range -1..1 over four inputs puts input 2 at 1/3. The position is worked
  // out in float, where it lands on input 2 exactly: inputs 2 and 3 play
  // (input 2 alone, f = 0), input 1 is left alone.
  testutil::Rig rig(
      Doc(4, "\"BLEND_WeightParam\": 0, \"BLENDN_RangeMin\": -1, \"BLENDN_RangeMax\": 1"),
      dir.path());
  AnimCtrl* ctrl = rig.Make();
  ASSERT_NE(ctrl, nullptr);
  ctrl->SetParameter(0u, 1.0f / 3.0f);
  ctrl->Update(16.0f, true);
  // The pose can hardly tell the two outcomes apart: a position just under 2 would pick inputs 1
  // and 2 at a weight near 1 and still show x close to 20. Which clips ran does tell them apart.
  EXPECT_FALSE(blendutil::WasActive(ctrl, 31));
  EXPECT_TRUE(blendutil::WasActive(ctrl, 32));
  EXPECT_TRUE(blendutil::WasActive(ctrl, 33));
  const std::vector<BoneData> pose = blendutil::FinalPose(ctrl);
  // Exact equality holds only if the weight is exactly 0, with nothing of input 3 mixed in.
  EXPECT_EQ(pose[0].position.x, 20.0f);
}

TEST_F(BlendNNodeTest, SwappedRangeIsStoredInOrder) {
  testutil::Rig rig(
      Doc(3, "\"BLEND_WeightParam\": 0, \"BLENDN_RangeMin\": 10, \"BLENDN_RangeMax\": 2.5"),
      dir.path());
  AnimCtrl* ctrl = rig.Make();
  ASSERT_NE(ctrl, nullptr);
  auto* def = dynamic_cast<BlendNDef*>(NodeOf<BlendNState>(ctrl, 20)->def);
  ASSERT_NE(def, nullptr);
  EXPECT_EQ(def->rangeMin, 2.5f);
  EXPECT_EQ(def->rangeMax, 10.0f);
  // Three inputs leave two gaps over 2.5..10, so 7.5 / 2 = 3.75.
  EXPECT_NEAR(def->ComputeSpacing(), 3.75f, kEps);
}

TEST_F(BlendNNodeTest, InputsLeftOutRestartWhenPickedAgain) {
  testutil::Rig rig(Doc(5, "\"BLEND_WeightParam\": 0, \"BLENDN_RangeMax\": 4"), dir.path());
  AnimCtrl* ctrl = rig.Make();
  ASSERT_NE(ctrl, nullptr);
  testutil::Recorder rec;
  ctrl->Subscribe(&rec, HSM_EVENT_CLIP_START);
  // Returns the clips started since the last call and empties the recorder, so each check below
  // covers only the updates made since the one before. It has to be called after every step, or
  // old starts leak into the next check.
  auto startedClips = [&rec]() {
    std::vector<std::string> names;
    for (const GenericEvent& e : rec.events) names.push_back(blendutil::EventClipName(e));
    rec.Clear();
    return names;
  };
  using Names = std::vector<std::string>;

  ctrl->SetParameter(0u, 0.0f);
  ctrl->Update(100.0f, true);
  // The weight is 0 here, yet input 1 starts too, because the whole pair is updated.
  EXPECT_EQ(startedClips(), (Names{"0.json", "1.json"}));
  ctrl->Update(100.0f, true);
  EXPECT_EQ(startedClips(), Names{});
  EXPECT_NEAR(NodeOf<AnimationState>(ctrl, 30)->clock, 200.0f, kEps);

  ctrl->SetParameter(0u, 2.5f);
  ctrl->Update(100.0f, true);
  EXPECT_EQ(startedClips(), (Names{"2.json", "3.json"}));

  // Back to the first pair after a frame away: both start over.
  ctrl->SetParameter(0u, 0.5f);
  ctrl->Update(100.0f, true);
  EXPECT_EQ(startedClips(), (Names{"0.json", "1.json"}));
  // The clock stood at 200 ms when the input was left out. Carrying on would give 300; a restart
  // followed by one 100 ms step gives 100.
  EXPECT_NEAR(NodeOf<AnimationState>(ctrl, 30)->clock, 100.0f, kEps);

  // Input 1 played in the previous frame and carries on; input 2 restarts.
  ctrl->SetParameter(0u, 1.5f);
  ctrl->Update(100.0f, true);
  EXPECT_EQ(startedClips(), Names{"2.json"});
  EXPECT_NEAR(NodeOf<AnimationState>(ctrl, 31)->clock, 200.0f, kEps);
  EXPECT_NEAR(NodeOf<AnimationState>(ctrl, 32)->clock, 100.0f, kEps);
  // The recorder is a local declared after the rig and so is destroyed first. It has to be
  // unsubscribed while it still exists.
  ctrl->Unsubscribe(&rec);
}

TEST_F(BlendNNodeTest, SyncedPairFollowsTheHeavierInput) {
  dir.Write("m.json", blendutil::ConstClip(kBones, 11, 0.0f,
                                           "\"syncMarkers\": [{\"id\": 1, \"time\": 0.25}], "));
  std::string children = testutil::Node("BLENDN", 20, "10",
                                        "\"BLEND_WeightParam\": 0, \"BLEND_Sync\": true, "
                                        "\"BLENDN_RangeMax\": 2") +
                         "," + Anim(30, 20, 0, "0.json") + "," + Anim(31, 20, 1, "m.json") + "," +
                         Anim(32, 20, 2, "1.json");
  testutil::Rig rig(blendutil::OneGraph(blendutil::FloatParams({"p"}), children, kBones),
                    dir.path());
  AnimCtrl* ctrl = rig.Make();
  ASSERT_NE(ctrl, nullptr);
  auto* m = NodeOf<AnimationState>(ctrl, 31);
  auto* last = NodeOf<AnimationState>(ctrl, 32);
  // Pair (1, 2) at 0.5: input 2 (2 s, no markers) leads and input 1
  // (1 s, marker at 0.25 s) follows at the same event position.
  ctrl->SetParameter(0u, 1.5f);
  ctrl->Update(400.0f, true);
  EXPECT_NEAR(last->clock, 400.0f, kEps);
  EXPECT_NEAR(last->GetCurrentEvent(), 0.2f, kEps);
  // An event position counts marker intervals, with the fraction inside the current one. The
  // leader's 400 ms of 2 s is 0.2, and 0.2 of the follower's first interval of 250 ms is 50 ms.
  EXPECT_NEAR(m->clock, 50.0f, 1e-2f);
  auto* node = NodeOf<BlendNState>(ctrl, 20);
  EXPECT_NEAR(node->GetCurrentEvent(), 0.2f, kEps);
  EXPECT_NEAR(node->GetFraction(), 0.2f, kEps);  // input 2's: 400 ms of 2 s
  // Below 0.5 the lower input leads.
  ctrl->SetParameter(0u, 1.25f);
  ctrl->Update(100.0f, true);
  // The new leader goes on from the 50 ms the synchronisation gave it, not from a clock of its
  // own: 50 + 100 = 150 ms, which is event 150 / 250 = 0.6. The other input then jumps from 400 ms
  // to 1200 ms.
  EXPECT_NEAR(m->clock, 150.0f, 1e-2f);
  EXPECT_NEAR(last->clock, 1200.0f, 1e-1f);  // event 0.6 of 0, 2 s
  EXPECT_NEAR(node->GetFraction(), 0.15f, kEps);
}

TEST_F(BlendNNodeTest, FewerThanTwoInputs) {
  {
    testutil::Rig rig(Doc(0, "\"BLEND_WeightParam\": 0, \"BLENDN_RangeMax\": 4"), dir.path());
    AnimCtrl* ctrl = rig.Make();
    ASSERT_NE(ctrl, nullptr);
    ctrl->SetParameter(0u, 2.0f);
    ctrl->Update(16.0f, true);
    auto* node = NodeOf<BlendNState>(ctrl, 20);
    // With no inputs the node takes no pose, but it still counts as active for the frame.
    EXPECT_EQ(node->poseIndex, -1);
    EXPECT_TRUE(blendutil::WasActive(ctrl, 20));
    EXPECT_EQ(node->GetCurrentEvent(), 0.0f);
    EXPECT_EQ(node->GetFraction(), 0.0f);
  }
  {
    // One input passes through with its own pose and clock.
    testutil::Rig rig(Doc(1, "\"BLEND_WeightParam\": 0, \"BLENDN_RangeMax\": 4"), dir.path());
    AnimCtrl* ctrl = rig.Make();
    ASSERT_NE(ctrl, nullptr);
    ctrl->SetParameter(0u, 3.0f);
    ctrl->Update(500.0f, true);
    auto* node = NodeOf<BlendNState>(ctrl, 20);
    auto* only = NodeOf<AnimationState>(ctrl, 30);
    // The node hands on the input's pose index instead of taking a second pose. The parameter
    // value of 3 plays no part.
    EXPECT_EQ(node->poseIndex, only->poseIndex);
    EXPECT_NEAR(node->GetFraction(), 0.25f, kEps);
    const std::vector<BoneData> pose = blendutil::FinalPose(ctrl);
    for (int b = 0; b < kBones; ++b) {
      EXPECT_TRUE(pose[b].valid);
      EXPECT_NEAR(pose[b].position.x, 0.0f, kEps);
    }
  }
}

TEST_F(BlendNNodeTest, UnwiredSlotOfThePairCountsAsAbsent) {
  // Slots 0 and 2 are wired, slot 1 is not: the pair (0, 1) shows input 0.
  std::string children =
      testutil::Node("BLENDN", 20, "10", "\"BLEND_WeightParam\": 0, \"BLENDN_RangeMax\": 2") + "," +
      Anim(30, 20, 0, "0.json") + "," + Anim(32, 20, 2, "2.json");
  testutil::Rig rig(blendutil::OneGraph(blendutil::FloatParams({"p"}), children, kBones),
                    dir.path());
  AnimCtrl* ctrl = rig.Make();
  ASSERT_NE(ctrl, nullptr);
  ctrl->SetParameter(0u, 0.75f);
  ctrl->Update(16.0f, true);
  const std::vector<BoneData> pose = blendutil::FinalPose(ctrl);
  for (int b = 0; b < kBones; ++b) {
    // An x of 0 would also fit a bone that nothing had written, so the valid flag is what shows
    // that input 0 came through.
    EXPECT_TRUE(pose[b].valid);
    EXPECT_NEAR(pose[b].position.x, 0.0f, kEps);
  }
  // The unwired slot still counts for the spacing: three slots over 0..2 give spacing 1 and weight
  // 0.75, so the heavier side is slot 1, which has no fraction to give.
  EXPECT_EQ(NodeOf<BlendNState>(ctrl, 20)->GetFraction(), 0.0f);  // asks the absent input 1
}

TEST_F(BlendNNodeTest, UnsuppliableParameterReadsAsZero) {
  // Range -1..1 over three inputs puts 0 on input 1.
  testutil::Rig rig(
      Doc(3, "\"BLEND_WeightParam\": 4, \"BLENDN_RangeMin\": -1, \"BLENDN_RangeMax\": 1"),
      dir.path());
  AnimCtrl* ctrl = rig.Make();
  ASSERT_NE(ctrl, nullptr);
  // Index 4 names no parameter, as the document declares only one. The -5 set on parameter 0 is a
  // decoy: if it were read, it would clamp to input 0 and show x = 0 instead of 10.
  ctrl->SetParameter(0u, -5.0f);
  ctrl->Update(16.0f, true);
  auto* node = NodeOf<BlendNState>(ctrl, 20);
  EXPECT_EQ(node->index, 1);
  EXPECT_EQ(node->weight, 0.0f);
  EXPECT_NEAR(blendutil::FinalPose(ctrl)[0].position.x, 10.0f, kEps);
}

TEST_F(BlendNNodeTest, RootMotionBlendsTheActivePair) {
  testutil::Rig rig(Doc(4, "\"BLEND_WeightParam\": 0, \"BLENDN_RangeMax\": 3"), dir.path());
  AnimCtrl* ctrl = rig.Make();
  ASSERT_NE(ctrl, nullptr);
  ctrl->SetParameter(0u, 1.25f);
  ctrl->Update(16.0f, true);
  auto* node = NodeOf<BlendNState>(ctrl, 20);
  auto* a = NodeOf<AnimationState>(ctrl, 31);
  auto* b = NodeOf<AnimationState>(ctrl, 32);
  // Root motion is looked up by pose index, so the deltas can be filed only after the first Update
  // has given both inputs their poses.
  blendutil::FileDelta(ctrl, a->poseIndex, blendutil::Delta(4, 0, 0, KQuaternion{}));
  blendutil::FileDelta(ctrl, b->poseIndex, blendutil::Delta(8, 4, 0, KQuaternion{}));
  // Resetting the frame mark lets the node evaluate again within the same frame. The inputs keep
  // their own marks, so they do not run again and the deltas filed above stay in place.
  node->lastUpdateFrame = 0;
  node->Update(16.0f, true);
  const TrajectoryDelta* d = ctrl->GetPosePool().FindTrajectoryDelta(node->poseIndex);
  ASSERT_NE(d, nullptr);
  // The weight is 0.25 on the pair (1, 2): x = 4 + 0.25 * (8 - 4) = 5 and y = 0.25 * 4 = 1.
  EXPECT_NEAR(d->position.x, 5.0f, kEps);
  EXPECT_NEAR(d->position.y, 1.0f, kEps);
  EXPECT_NEAR(d->rotation.w, 1.0f, kEps);
}

struct NInitCase {
  const char* extra;
  bool ok;
  float rangeMin;
  float rangeMax;
};

TEST(BlendNNodeInit, ReadsRangeAndRequiresWeightParameter) {
  // A missing bound reads as 0, and so does one that is not a number, such as the string "4".
  // Bounds are put in order after that, so a lone minimum of 3 becomes 0..3. Only a missing weight
  // parameter makes creation fail.
  const NInitCase cases[] = {
      {"\"BLEND_WeightParam\": 1", true, 0, 0},
      {"\"BLEND_WeightParam\": 1, \"BLENDN_RangeMin\": -2, \"BLENDN_RangeMax\": 3.5", true, -2,
       3.5f},
      {"\"BLEND_WeightParam\": 1, \"BLENDN_RangeMin\": 10, \"BLENDN_RangeMax\": 2", true, 2, 10},
      {"\"BLEND_WeightParam\": 1, \"BLENDN_RangeMin\": 3", true, 0, 3},  // swapped with 0
      {"\"BLEND_WeightParam\": 1, \"BLENDN_RangeMax\": \"4\"", true, 0, 0},
      {"\"BLENDN_RangeMax\": 4", false, 0, 0},
  };
  for (const NInitCase& c : cases) {
    SCOPED_TRACE(c.extra);
    rapidjson::Document doc;
    const std::string text = testutil::Node("BLENDN", 20, "10", c.extra);
    ASSERT_TRUE(json::Parse(doc, text.data(), text.size()));
    BRIXBaseNodeDef* d = CreateBlendNDef(doc, DOLPBase::GetDefaultAlloc());
    ASSERT_EQ(d != nullptr, c.ok);
    if (d == nullptr) continue;
    auto* ndef = dynamic_cast<BlendNDef*>(d);
    ASSERT_NE(ndef, nullptr);
    EXPECT_EQ(ndef->rangeMin, c.rangeMin);
    EXPECT_EQ(ndef->rangeMax, c.rangeMax);
    // The spacing stays at -1 until Validate works it out, because it depends on the inputs and
    // not on the JSON of this node alone.
    EXPECT_EQ(ndef->spacing, -1.0f);
    EXPECT_EQ(ndef->Validate(), 1);
    EXPECT_EQ(ndef->spacing, 0.0f);  // no inputs: nothing to space
    d->Release();
  }
}

}  // namespace
}  // namespace pelm
