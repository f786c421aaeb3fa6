/*
 * Checks the node that copies its input's pose and rewrites the valid flags from a bone mask,
 * leaving the transforms as they are. The fixture supplies one constant clip, and Doc() wraps the
 * filters under test into a graph that a controller then updates. Poses are read back by node id,
 * so a filter's output can be compared with the input it was copied from. Root motion needs a
 * hand-made delta, filed under the clip's pose index before the filter is run again.
 */
#include "nodes/filter.h"

#include <gtest/gtest.h>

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

constexpr int kBones = 5;
constexpr float kEps = 1e-4f;

// An invalid bone still has to hold the neutral transform. For a unit quaternion w = 1 settles the
// rotation, as it leaves nothing for x, y and z.
void ExpectInvalidRest(const BoneData& bone) {
  EXPECT_FALSE(bone.valid);
  EXPECT_EQ(bone.position.x, 0.0f);
  EXPECT_EQ(bone.position.y, 0.0f);
  EXPECT_EQ(bone.position.z, 0.0f);
  EXPECT_EQ(bone.rotation.w, 1.0f);
  EXPECT_EQ(bone.scale, 1.0f);
}

// c.json: 2 s, bones at (3, b, 0).
class FilterNodeTest : public ::testing::Test {
 protected:
  void SetUp() override { dir.Write("c.json", blendutil::ConstClip(kBones, 21, 3.0f)); }

  std::string Doc(const std::string& children) const {
    return blendutil::OneGraph(blendutil::FloatParams({"w"}), children, kBones);
  }

  testutil::TempDir dir;
};

struct MaskCase {
  const char* mask;  // "" leaves the key out
  std::vector<bool> valid;
};

// A mask with one entry per bone replaces the flags, so it can also switch on bone 1, which the
// inner filter had hidden. A mask of another length is ignored as a whole and the inner flags come
// through.
TEST_F(FilterNodeTest, MaskRewritesValidFlagsBothWaysOnlyAtTheRightLength) {
  // Filter 20 under test, over filter 21 which hides bone 1 of the clip.
  const std::vector<bool> inner = {true, false, true, true, true};
  const MaskCase cases[] = {
      {"[true, true, true, false, true]", {true, true, true, false, true}},
      {"[true, 1, \"true\", null, true]", {true, false, false, false, true}},
      {"[]", inner},
      {"[true, true, true]", inner},
      {"[true, true, true, true, true, false]", inner},
      {"", inner},
  };
  for (const MaskCase& c : cases) {
    SCOPED_TRACE(c.mask);
    testutil::Rig rig(Doc(blendutil::Filter(20, 10, 0, c.mask) + "," +
                          blendutil::Filter(21, 20, 0, "[true, false, true, true, true]") + "," +
                          Anim(22, 21, 0, "c.json")),
                      dir.path());
    AnimCtrl* ctrl = rig.Make();
    ASSERT_NE(ctrl, nullptr);
    ctrl->Update(500.0f, true);
    const std::vector<BoneData> out = blendutil::FinalPose(ctrl);
    const std::vector<BoneData> in = blendutil::NodePose(ctrl, 21);
    ASSERT_EQ(in.size(), static_cast<size_t>(kBones));
    for (int b = 0; b < kBones; ++b) {
      EXPECT_EQ(out[b].valid, c.valid[b]) << b;
      EXPECT_NEAR(out[b].position.x, 3.0f, kEps) << b;
      EXPECT_NEAR(out[b].position.y, static_cast<float>(b), kEps) << b;
      // The output is a copy: the input's pose keeps its own flags.
      EXPECT_EQ(in[b].valid, inner[b]) << b;
    }
    // Position queries answer for the input.
    auto* filter = NodeOf<FilterState>(ctrl, 20);
    // 500 ms into the 2 s clip, asked through two filters.
    EXPECT_NEAR(filter->GetFraction(), 0.25f, kEps);
    EXPECT_FALSE(filter->IsFinished());
  }
}

// The mask is all true, yet it can't make bones valid when the input has no pose. The filter still
// takes a pose of its own, unlike in the next test, where no input is connected at all.
TEST_F(FilterNodeTest, InputWithoutPoseGivesInvalidRestBones) {
  // An empty BlendN produces no pose.
  testutil::Rig rig(Doc(blendutil::Filter(20, 10, 0, "[true, true, true, true, true]") + "," +
                        testutil::Node("BLENDN", 21, "20", "\"BLEND_WeightParam\": 0")),
                    dir.path());
  AnimCtrl* ctrl = rig.Make();
  ASSERT_NE(ctrl, nullptr);
  ctrl->Update(16.0f, true);
  EXPECT_EQ(NodeOf<BRIXBaseNodeState>(ctrl, 21)->poseIndex, -1);
  const std::vector<BoneData> out = blendutil::NodePose(ctrl, 20);
  ASSERT_EQ(out.size(), static_cast<size_t>(kBones));
  for (const BoneData& bone : out) ExpectInvalidRest(bone);
}

TEST_F(FilterNodeTest, WithoutInputThereIsNoPose) {
  testutil::Rig rig(Doc(blendutil::Filter(20, 10, 0, "[]")), dir.path());
  AnimCtrl* ctrl = rig.Make();
  ASSERT_NE(ctrl, nullptr);
  ctrl->Update(16.0f, true);
  EXPECT_EQ(NodeOf<FilterState>(ctrl, 20)->poseIndex, -1);
  // The node lists itself as active even though it has nothing to pass on.
  EXPECT_TRUE(blendutil::WasActive(ctrl, 20));
  EXPECT_EQ(NodeOf<FilterState>(ctrl, 20)->GetFraction(), 0.0f);
}

TEST_F(FilterNodeTest, RootMotionIsCopiedOnEveryUpdate) {
  testutil::Rig rig(Doc(blendutil::Filter(20, 10, 0, "[true, true, true, true, true]") + "," +
                        Anim(22, 20, 0, "c.json")),
                    dir.path());
  AnimCtrl* ctrl = rig.Make();
  ASSERT_NE(ctrl, nullptr);
  ctrl->Update(16.0f, true);
  auto* filter = NodeOf<FilterState>(ctrl, 20);
  auto* anim = NodeOf<AnimationState>(ctrl, 22);
  PosePool& pool = ctrl->GetPosePool();
  const int handedOut = pool.GetNextPose();  // by the full update

  blendutil::FileDelta(ctrl, anim->poseIndex, blendutil::Delta(1, 2, 3, KQuaternion{}));
  // Clearing the stamp lets the filter run a second time in this frame and copy the delta just
  // filed.
  filter->lastUpdateFrame = 0;
  filter->Update(16.0f, true);
  const TrajectoryDelta* d = pool.FindTrajectoryDelta(filter->poseIndex);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->position.y, 2.0f);

  // Without a full update no pose is taken; the copy is keyed by the pose
  // index of the last full update, where the host finds it.
  const int lastFull = filter->poseIndex;
  ctrl->Update(16.0f, false);
  EXPECT_EQ(filter->poseIndex, lastFull);
  // Indices of an update without poses continue after the last full one's.
  EXPECT_EQ(pool.GetNextPose(), handedOut);
  blendutil::FileDelta(ctrl, anim->poseIndex, blendutil::Delta(0, 0, 5, KQuaternion{}));
  filter->lastUpdateFrame = 0;
  // Runs as a full update and takes a pose once more. The pool's next index is back at handedOut,
  // where it stood before the earlier repeated run, so the filter ends up with the same index,
  // lastFull.
  filter->Update(16.0f, true);
  EXPECT_EQ(filter->poseIndex, lastFull);
  KVec3 pos;
  KQuaternion rot;
  ASSERT_TRUE(ctrl->GetTrajectoryDelta(1.0f, &pos, &rot));
  // The delta filed first had z = 3, so 5 shows that the new one was copied.
  EXPECT_EQ(pos.z, 5.0f);
}

struct InitCase {
  const char* extra;
  bool ok;
  std::vector<bool> mask;
};

// Leaving the mask out is the same as an empty one; a value that is not an array fails. An odd
// element doesn't fail the load as it does for feather values: it becomes false and later bits
// stay on their bones.
TEST(FilterNodeInit, ReadsMaskBitsOrFails) {
  const InitCase cases[] = {
      {"", true, {}},
      {"\"FILTER_BoneMask\": []", true, {}},
      {"\"FILTER_BoneMask\": [true, false, 1, \"true\", null, true]",
       true,
       {true, false, false, false, false, true}},
      {"\"FILTER_BoneMask\": true", false, {}},
      {"\"FILTER_BoneMask\": \"[true]\"", false, {}},
      {"\"FILTER_BoneMask\": {\"0\": true}", false, {}},
  };
  for (const InitCase& c : cases) {
    SCOPED_TRACE(c.extra);
    rapidjson::Document doc;
    const std::string text = testutil::Node("FILTER", 20, "10", c.extra);
    ASSERT_TRUE(json::Parse(doc, text.data(), text.size()));
    BRIXBaseNodeDef* d = CreateFilterDef(doc, DOLPBase::GetDefaultAlloc());
    ASSERT_EQ(d != nullptr, c.ok);
    if (d == nullptr) continue;
    auto* fdef = dynamic_cast<FilterDef*>(d);
    ASSERT_NE(fdef, nullptr);
    EXPECT_EQ(fdef->boneMask, c.mask);
    // The def has no input here, and Validate() still returns 1.
    EXPECT_EQ(fdef->Validate(), 1);
    d->Release();
  }
}

}  // namespace
}  // namespace pelm
