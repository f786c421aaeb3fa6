// An Animation node playing a compact clip: the same poses (within the
// quantisation error) and the same clip events as the JSON clip it was made
// from, through Blend2, over full and partial updates.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "host/clip_format.h"
#include "support/rotation_util.h"
#include "support/test_util.h"

namespace {

using testutil::AngleDeg;
using testutil::Key;

// Each bone swings by up to 0.8 radians about the axis (0.6, 0, 0.8). That axis has length 1,
// since 0.36 + 0.64 = 1, so the quaternions are normalised as they are built. Adding b to the
// phase gives the bones different motion, and a mix-up between bones would show.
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

// Both clips loop and feed one BLEND2, with NODE_ParentIndex giving each its input. The weight
// parameter keeps its default of 0.3, so errors in either clip can reach the final pose.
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
  // Each compact clip is encoded from the very text that was written as its JSON file, so the two
  // rigs differ only in how their clips are stored.
  for (const auto& [name, json] :
       {std::pair<std::string, std::string>{"a.ancl", a}, {"b.ancl", b}}) {
    std::string out;
    std::string error;
    ASSERT_TRUE(pelm::EncodeCompactClip(json.data(), json.size(), name, {}, &out, &error, nullptr))
        << error;
    dir.Write(name, out);
  }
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
  // 150 updates of 16.7 ms cover about 2.5 seconds. The 31-frame clip lasts 1 second and the
  // 45-frame one about 1.47, so both pass their loop point during the run.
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
      EXPECT_LE(AngleDeg(x.rotation, y.rotation), 0.01) << i << " " << k;
      // SwayClip moves only the Y position, so that is the axis worth comparing.
      EXPECT_NEAR(x.position.y, y.position.y, 5e-5) << i << " " << k;
    }
  }
  // Compares the order and number of the events as well as their types, including those sent
  // during partial updates.
  EXPECT_EQ(rd.types, rc.types);
}

}  // namespace
