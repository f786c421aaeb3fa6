// Clip nodes leave their samples to be written when read, and a blend of two
// clips writes its pose in one pass from the four key poses, straight into
// the controller's final pose when it feeds the output. Whatever reads the
// poses (the final pose, a node's pose, a parent that cannot fuse) must see
// exactly what sampling each clip into a pose and blending the poses gives.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "nodes/blend2.h"
#include "pose/blend.h"
#include "sm/simple_sm_state.h"
#include "support/blend_util.h"
#include "support/sm_util.h"
#include "support/test_util.h"

namespace pelm {
namespace {

// A wide group of bones and a partial narrow one.
constexpr int kBones = 37;

// Every bone turns and moves differently in every frame, so both the key
// interpolation and the blend between clips take the slerp's arc path.
std::string TurningClip(int frames, float phase) {
  std::vector<std::vector<testutil::Key>> keys(frames, std::vector<testutil::Key>(kBones));
  for (int f = 0; f < frames; ++f) {
    for (int b = 0; b < kBones; ++b) {
      testutil::Key& k = keys[f][b];
      const float angle = 0.6f * std::sin(phase + 0.3f * static_cast<float>(b) + 0.4f * f);
      const float ax = std::cos(phase + b);
      const float ay = std::sin(phase + b);
      const float s = std::sin(0.5f * angle) / std::sqrt(ax * ax + ay * ay + 0.25f);
      k.q[0] = s * ax;
      k.q[1] = s * ay;
      k.q[2] = s * 0.5f;
      k.q[3] = std::cos(0.5f * angle);
      k.p[0] = 0.1f * static_cast<float>(b) + 0.01f * static_cast<float>(f) + phase;
      k.p[1] = std::sin(phase + 0.2f * static_cast<float>(f));
      k.s = 1.0f + 0.01f * static_cast<float>(b);
    }
  }
  return testutil::ClipJson(keys, 30.0f);
}

std::string Blend2Node(uint32_t id, const std::string& parents, int slot) {
  return testutil::Node("BLEND2", id, parents,
                        "\"NODE_ParentIndex\": " + std::to_string(slot) +
                            ", \"BLEND_WeightParam\": " + std::to_string(id == 20 ? 0 : 1));
}

// Records compared field by field (the reserved bytes are not the pose's).
void ExpectSamePose(const std::vector<BoneData>& want, const BoneData* got, const char* what) {
  for (size_t i = 0; i < want.size(); ++i) {
    const bool same = std::memcmp(&want[i].position, &got[i].position, sizeof(KVec3)) == 0 &&
                      std::memcmp(&want[i].rotation, &got[i].rotation, sizeof(KQuaternion)) == 0 &&
                      std::memcmp(&want[i].scale, &got[i].scale, sizeof(float)) == 0 &&
                      want[i].valid == got[i].valid;
    ASSERT_TRUE(same) << what << ": bone " << i << " differs";
  }
}

std::vector<BoneData> Blended(const std::vector<BoneData>& a, const std::vector<BoneData>& b,
                              float w) {
  std::vector<BoneData> out = testutil::Poisoned(a.size());
  BlendPoses(a.data(), b.data(), static_cast<int>(a.size()), w, out.data());
  return out;
}

class DeferredSamplingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir.Write("a.json", TurningClip(31, 0.0f));
    dir.Write("b.json", TurningClip(23, 1.3f));
  }
  testutil::TempDir dir;
};

// Blend2 of two clips under the output, at weights from end to end, over
// updates that pass both clips' loop points.
TEST_F(DeferredSamplingTest, BlendOfTwoClipsIsTheBlendOfTheirSamples) {
  const std::string doc =
      blendutil::OneGraph(blendutil::FloatParams({"w", "v"}),
                          Blend2Node(20, "10", 0) + "," + blendutil::Anim(21, 20, 0, "a.json") +
                              "," + blendutil::Anim(22, 20, 1, "b.json"),
                          kBones);
  testutil::Rig rig(doc, dir.path());
  for (float w : {0.35f, 0.0f, 1.0f, 0.5f, 0.9999f}) {
    SCOPED_TRACE(w);
    AnimCtrl* ctrl = rig.Make();
    ASSERT_NE(ctrl, nullptr);
    ctrl->SetParameter(0u, w);
    for (int frame = 0; frame < 90; ++frame) {
      ctrl->Update(16.7f, true);
      // The final pose was written straight from the key poses; the clips'
      // own poses are written now, when they are first read.
      const auto* blend = blendutil::NodeOf<Blend2State>(ctrl, 20);
      ASSERT_NE(blend, nullptr);
      const DeferredPose* pending = ctrl->GetPosePool().FindDeferred(blend->poseIndex);
      ASSERT_NE(pending, nullptr) << "the blend of two clips is deferred";
      EXPECT_EQ(pending->kind, DeferredPose::Kind::kBlend);
      // Clips file no root motion: the blend files the identity, bit for bit.
      const TrajectoryDelta* motion = ctrl->GetPosePool().FindTrajectoryDelta(blend->poseIndex);
      ASSERT_NE(motion, nullptr) << "the blend files its root motion";
      const TrajectoryDelta identity;
      EXPECT_EQ(std::memcmp(&motion->rotation, &identity.rotation, sizeof(KQuaternion)), 0);
      EXPECT_EQ(std::memcmp(&motion->position, &identity.position, sizeof(KVec3)), 0);
      const std::vector<BoneData> final(ctrl->GetFinalPoseBuffer(),
                                        ctrl->GetFinalPoseBuffer() + kBones);
      const std::vector<BoneData> a = blendutil::NodePose(ctrl, 21);
      const std::vector<BoneData> b = blendutil::NodePose(ctrl, 22);
      ASSERT_EQ(a.size(), static_cast<size_t>(kBones));
      ASSERT_EQ(b.size(), static_cast<size_t>(kBones));
      const std::vector<BoneData> want = Blended(a, b, w);
      ExpectSamePose(want, final.data(), "final pose");
      ExpectSamePose(want, blendutil::NodePose(ctrl, 20).data(), "blend node's pose");
      ExpectSamePose(want, blendutil::FinalPose(ctrl).data(), "GetFinalPose");
    }
  }
}

// A clip shared by two blends, one over the other: the inner blend is
// deferred, the outer one (a blend over a blend) is not, and reads both.
TEST_F(DeferredSamplingTest, NestedBlendReadsTheDeferredPosesBelowIt) {
  const std::string doc = blendutil::OneGraph(
      blendutil::FloatParams({"w", "v"}),
      Blend2Node(20, "10", 0) + "," + Blend2Node(30, "20", 0) + "," +
          blendutil::Anim(21, 30, 0, "a.json") + "," +
          testutil::Node("ANIMATION", 22, "[30, 20]",
                         "\"NODE_ParentIndex\": 1, \"ANIM_ClipName\": \"b.json\", "
                         "\"NODE_Loop\": true"),
      kBones);
  testutil::Rig rig(doc, dir.path());
  AnimCtrl* ctrl = rig.Make();
  ASSERT_NE(ctrl, nullptr);
  ctrl->SetParameter(0u, 0.7f);
  ctrl->SetParameter(1u, 0.2f);
  for (int frame = 0; frame < 60; ++frame) {
    ctrl->Update(16.7f, true);
    const std::vector<BoneData> final(ctrl->GetFinalPoseBuffer(),
                                      ctrl->GetFinalPoseBuffer() + kBones);
    const std::vector<BoneData> a = blendutil::NodePose(ctrl, 21);
    const std::vector<BoneData> b = blendutil::NodePose(ctrl, 22);
    ASSERT_EQ(a.size(), static_cast<size_t>(kBones));
    const std::vector<BoneData> inner = Blended(a, b, 0.2f);
    ExpectSamePose(inner, blendutil::NodePose(ctrl, 30).data(), "inner blend");
    ExpectSamePose(Blended(inner, b, 0.7f), final.data(), "final pose");
  }
}

// One clip under the output: its sample goes straight into the final pose.
TEST_F(DeferredSamplingTest, ClipUnderTheOutputWritesTheFinalPose) {
  const std::string doc = blendutil::OneGraph(
      blendutil::FloatParams({"w"}),
      testutil::Node("ANIMATION", 20, "10",
                     "\"NODE_ParentIndex\": 0, \"ANIM_ClipName\": \"a.json\", \"NODE_Loop\": true"),
      kBones);
  testutil::Rig rig(doc, dir.path());
  AnimCtrl* ctrl = rig.Make();
  ASSERT_NE(ctrl, nullptr);
  for (int frame = 0; frame < 40; ++frame) {
    ctrl->Update(16.7f, true);
    const std::vector<BoneData> final(ctrl->GetFinalPoseBuffer(),
                                      ctrl->GetFinalPoseBuffer() + kBones);
    ExpectSamePose(blendutil::NodePose(ctrl, 20), final.data(), "final pose");
  }
}

// An embedded machine fading between two clip states defers its fade as a
// blend of two clips does: its pose is the blend of the two states' samples
// at the fade's weight, from the firing update to the end of the fade.
TEST_F(DeferredSamplingTest, CrossFadeBetweenTwoClipsIsTheBlendOfTheirSamples) {
  const std::string doc = blendutil::OneGraph(
      "[" + smutil::IntParam("p", 0) + "]",
      smutil::SimpleSM(20, 10, "[31, 32]",
                       "[" +
                           smutil::Trans(1, 31, 32, "[" + smutil::IntCond(0, 1, 1) + "]",
                                         "\"TRANS_Duration\": 0.5") +
                           "]") +
          "," + smutil::StateClip(31, "a.json") + "," + smutil::StateClip(32, "b.json"),
      kBones);
  testutil::Rig rig(doc, dir.path());
  AnimCtrl* ctrl = rig.Make();
  ASSERT_NE(ctrl, nullptr);
  ctrl->Update(16.7f, true);
  ctrl->SetParameter(0u, 1);
  const auto* sm = blendutil::NodeOf<SimpleSMState>(ctrl, 20);
  ASSERT_NE(sm, nullptr);
  int fading = 0;
  for (int frame = 0; frame < 40; ++frame) {
    ctrl->Update(16.7f, true);
    if (!sm->inTransition) continue;
    ++fading;
    SCOPED_TRACE(frame);
    const DeferredPose* pending = ctrl->GetPosePool().FindDeferred(sm->poseIndex);
    ASSERT_NE(pending, nullptr) << "the fade of two clips is deferred";
    EXPECT_EQ(pending->kind, DeferredPose::Kind::kBlend);
    const float w = std::min(1.0f, std::max(0.0f, sm->elapsed / 500.0f));
    const std::vector<BoneData> final(ctrl->GetFinalPoseBuffer(),
                                      ctrl->GetFinalPoseBuffer() + kBones);
    const std::vector<BoneData> a = blendutil::NodePose(ctrl, 31);
    const std::vector<BoneData> b = blendutil::NodePose(ctrl, 32);
    ASSERT_EQ(a.size(), static_cast<size_t>(kBones));
    ASSERT_EQ(b.size(), static_cast<size_t>(kBones));
    const std::vector<BoneData> want = Blended(a, b, w);
    ExpectSamePose(want, final.data(), "final pose");
    ExpectSamePose(want, blendutil::NodePose(ctrl, 20).data(), "machine's pose");
  }
  EXPECT_GT(fading, 20) << "the fade ran";
  EXPECT_FALSE(sm->inTransition) << "and ended";
}

}  // namespace
}  // namespace pelm
