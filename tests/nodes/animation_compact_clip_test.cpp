// An Animation node playing a compact clip: the same poses (within the
// quantisation error) and the same clip events as the JSON clip it was made
// from, through Blend2, over full and partial updates.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "host/clip_format.h"
#include "host/time_units.h"
#include "nodes/animation.h"
#include "pose/blend.h"
#include "pose/clip_sampling.h"
#include "pose/pose_pool.h"
#include "support/blend_util.h"
#include "support/rotation_util.h"
#include "support/test_util.h"

namespace {

using testutil::AngleDeg;
using testutil::Key;

// Builds a clip of `frames` keys at 30 per second. Each bone turns about the fixed axis (0.6, 0,
// 0.8); since 0.36 + 0.64 = 1, every key is a unit quaternion. Adding b to the sine's phase gives
// the bones different poses, so a mixed-up bone index shows. With 31 frames the last key is at
// 30/30 = 1.0 s, right where the second event sits.
std::string SwayClip(int bones, int frames) {
  std::vector<std::vector<Key>> keys(static_cast<size_t>(frames), std::vector<Key>(bones));
  for (int f = 0; f < frames; ++f) {
    for (int b = 0; b < bones; ++b) {
      Key& k = keys[static_cast<size_t>(f)][static_cast<size_t>(b)];
      const double a = 0.8 * std::sin(f * 0.2 + b);
      k.q[0] = static_cast<float>(std::sin(a / 2) * 0.6);
      k.q[2] = static_cast<float>(std::sin(a / 2) * 0.8);
      k.q[3] = static_cast<float>(std::cos(a / 2));
      k.p[1] = static_cast<float>(1.0 + 0.03 * std::sin(f * 0.3 + b));
    }
  }
  return testutil::ClipJson(keys, 30.0f,
                            "\"events\": [{\"type\": 10, \"time\": 0.5, \"name\": \"hit\"},"
                            " {\"type\": 14, \"time\": 1.0, \"text\": \"end\"}], ");
}

// Nodes 12 and 13 feed inputs 0 and 1 of blend 11, which feeds output 10. The tests look nodes up
// by these ids. The weight comes from parameter 0, which no test here sets, so it stays at its
// default of 0.3.
std::string Blend2Definition(const std::string& clipA, const std::string& clipB, int bones) {
  const std::string nodes =
      testutil::Output(10, 1) + "," +
      testutil::Node("BLEND2", 11, "10", "\"BLEND_WeightParam\": 0") + "," +
      testutil::Node(
          "ANIMATION", 12, "11",
          "\"NODE_ParentIndex\": 0, \"NODE_Loop\": true, \"ANIM_ClipName\": \"" + clipA + "\"") +
      "," +
      testutil::Node(
          "ANIMATION", 13, "11",
          "\"NODE_ParentIndex\": 1, \"NODE_Loop\": true, \"ANIM_ClipName\": \"" + clipB + "\"");
  return testutil::Definition("[{\"PARAM_Name\": \"w\", \"PARAM_Default\": 0.3}]",
                              "[" + testutil::GraphState(1, "S", nodes) + "]", "[]", bones);
}

TEST(AnimationCompactClip, PlaysLikeTheJsonClip) {
  const int bones = 20;
  testutil::TempDir dir;
  const std::string a = SwayClip(bones, 45);
  const std::string b = SwayClip(bones, 31);
  dir.Write("a.json", a);
  dir.Write("b.json", b);
  for (const auto& [name, json] :
       {std::pair<std::string, std::string>{"a.ancl", a}, {"b.ancl", b}}) {
    std::string out;
    std::string error;
    ASSERT_TRUE(pelm::EncodeCompactClip(json.data(), json.size(), name, {}, &out, &error, nullptr))
        << error;
    dir.Write(name, out);
  }
  // The two graphs differ only in clip names and get identical updates, so a difference in pose or
  // events comes from the clip format.
  testutil::Rig dense(Blend2Definition("a.json", "b.json", bones), dir.path(), "dense");
  testutil::Rig compact(Blend2Definition("a.ancl", "b.ancl", bones), dir.path(), "compact");
  pelm::AnimCtrl* cd = dense.Make();
  pelm::AnimCtrl* cc = compact.Make();
  ASSERT_NE(cd, nullptr);
  ASSERT_NE(cc, nullptr);
  testutil::Recorder rd;
  testutil::Recorder rc;
  cd->Subscribe(&rd, -1);
  cc->Subscribe(&rc, -1);
  std::vector<pelm::BoneData> pd = testutil::Poisoned(bones);
  std::vector<pelm::BoneData> pc = testutil::Poisoned(bones);
  // 150 updates of 16.7 ms make 2505 ms, so the 1.0 s clip wraps twice and the 1.47 s clip once,
  // and events are also compared across loop points.
  for (int i = 0; i < 150; ++i) {
    // Every fifth update is a partial one (no pose is sampled).
    const bool full = i % 5 != 4;
    cd->Update(16.7f, full);
    cc->Update(16.7f, full);
    if (!full) continue;
    ASSERT_TRUE(cd->GetFinalPose(pd.data()));
    ASSERT_TRUE(cc->GetFinalPose(pc.data()));
    for (int k = 0; k < bones; ++k) {
      const pelm::BoneData& x = pd[static_cast<size_t>(k)];
      const pelm::BoneData& y = pc[static_cast<size_t>(k)];
      ASSERT_EQ(x.valid, y.valid) << i << " " << k;
      // The encoding is lossy, so rotation and height are held to a tolerance, while the valid
      // flags above must match exactly.
      EXPECT_LE(AngleDeg(x.rotation, y.rotation), 0.01) << i << " " << k;
      EXPECT_NEAR(x.position.y, y.position.y, 5e-5) << i << " " << k;
    }
  }
  // The recorders also listen during partial updates, so events passed there count although no
  // pose is compared.
  EXPECT_EQ(rd.types, rc.types);
}

// Each node keeps the key poses it decoded last: its sample and the blend
// above it are deferred like those of dense clips, and what they write is
// exactly what sampling the clip at the node's time gives, however the
// clock moves (small steps, large ones, wraps, partial updates).
TEST(AnimationCompactClip, SamplesComeDeferredFromTheNodesOwnKeys) {
  const int bones = 23;
  testutil::TempDir dir;
  for (const auto& [name, frames] : {std::pair<std::string, int>{"a.ancl", 45}, {"b.ancl", 31}}) {
    const std::string json = SwayClip(bones, frames);
    std::string out;
    std::string error;
    ASSERT_TRUE(pelm::EncodeCompactClip(json.data(), json.size(), name, {}, &out, &error, nullptr))
        << error;
    dir.Write(name, out);
  }
  testutil::Rig rig(Blend2Definition("a.ancl", "b.ancl", bones), dir.path(), "cached");
  pelm::AnimCtrl* c = rig.Make();
  ASSERT_NE(c, nullptr);
  const std::vector<bool> all(static_cast<size_t>(bones), true);
  // Bitwise comparison of everything before `valid`, then the flag itself; bytes behind the flag
  // are ignored. Even 0.0 and -0.0 would count as different.
  const auto same = [](const pelm::BoneData& x, const pelm::BoneData& y) {
    return std::memcmp(&x, &y, offsetof(pelm::BoneData, valid)) == 0 && x.valid == y.valid;
  };
  float lastClock[2] = {0.0f, 0.0f};
  for (int i = 0; i < 200; ++i) {
    const bool full = i % 7 != 6;
    // A 120 ms step passes over more than three keys, a 16.7 ms step about half of one. At i = 76
    // the long step falls on a partial update.
    c->Update(i % 11 == 10 ? 120.0f : 16.7f, full);
    if (!full) continue;
    const auto* blend = blendutil::NodeOf<pelm::BRIXBaseNodeState>(c, 11);
    ASSERT_NE(blend, nullptr);
    const pelm::DeferredPose* pending = c->GetPosePool().FindDeferred(blend->poseIndex);
    ASSERT_NE(pending, nullptr) << i;
    EXPECT_EQ(pending->kind, pelm::DeferredPose::Kind::kBlend) << i;
    std::vector<pelm::BoneData> node[2];
    for (int k = 0; k < 2; ++k) {
      const auto* anim = blendutil::NodeOf<pelm::AnimationState>(c, 12 + k);
      ASSERT_NE(anim, nullptr);
      // Read before the wrap check because the blend comparison below needs both inputs' poses,
      // even when the direct sample is skipped.
      node[k] = blendutil::NodePose(c, 12 + k);
      ASSERT_EQ(node[k].size(), static_cast<size_t>(bones));
      // Where the clock did not wrap, it holds the sampled time exactly.
      const bool wrapped = anim->clock < lastClock[k];
      // Must be stored before the `continue`: otherwise the old, high clock would stay and later
      // updates would pass for wraps too. Full updates are at most 136.7 ms apart, far less than
      // either clip, so a wrap always shows as a smaller clock.
      lastClock[k] = anim->clock;
      if (wrapped) continue;
      std::vector<pelm::BoneData> want = testutil::Poisoned(bones);
      // Samples the very clip object the node plays, so no quantisation error comes between the
      // two and exact equality can be asked for.
      pelm::SampleClip(*anim->clip, pelm::MsToSeconds(anim->clock), all, bones, want.data());
      for (int b = 0; b < bones; ++b) {
        ASSERT_TRUE(same(want[static_cast<size_t>(b)], node[k][static_cast<size_t>(b)]))
            << "update " << i << " node " << 12 + k << " bone " << b;
      }
    }
    std::vector<pelm::BoneData> want = testutil::Poisoned(bones);
    // The 0.3f has to equal the parameter default in Blend2Definition; changing one alone breaks
    // the exact match.
    pelm::BlendPoses(node[0].data(), node[1].data(), bones, 0.3f, want.data());
    const std::vector<pelm::BoneData> got = blendutil::FinalPose(c);
    for (int b = 0; b < bones; ++b) {
      ASSERT_TRUE(same(want[static_cast<size_t>(b)], got[static_cast<size_t>(b)]))
          << "update " << i << " bone " << b;
    }
  }
}

}  // namespace
