// The bundled example end to end: loaded through the manager from the
// examples folder, played for a second, and checked against the clip's key
// poses interpolated independently here.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "anim/anim_ctrl.h"
#include "anim/anim_ctrl_manager.h"
#include "host/json.h"
#include "support/test_util.h"

namespace {

std::string ReadText(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

struct Sample {
  float p[3];
  float q[4];
};

// Key poses of the idle clip, read straight from its file.
class IdleClip {
 public:
  explicit IdleClip(const std::string& path) {
    const std::string text = ReadText(path);
    doc_.Parse(text.c_str(), text.size());
    rate_ = static_cast<float>(doc_["sampleRate"].GetDouble());
    frames_ = static_cast<int>(doc_["frames"].Size());
  }
  Sample Key(int frame, int bone) const {
    const auto& b = doc_["frames"][static_cast<rapidjson::SizeType>(frame)]
                        [static_cast<rapidjson::SizeType>(bone)];
    Sample s;
    for (int i = 0; i < 3; ++i) s.p[i] = static_cast<float>(b[i].GetDouble());
    double n = 0;
    for (int i = 0; i < 4; ++i) n += b[3 + i].GetDouble() * b[3 + i].GetDouble();
    for (int i = 0; i < 4; ++i) s.q[i] = static_cast<float>(b[3 + i].GetDouble() / std::sqrt(n));
    return s;
  }
  // Linear positions and shortest-path spherical rotations between the two
  // keys around `seconds`, computed in double precision.
  Sample At(double seconds, int bone) const {
    const double f = seconds * rate_;
    int i = static_cast<int>(std::floor(f));
    if (i >= frames_ - 1) i = frames_ - 1;
    const int j = std::min(i + 1, frames_ - 1);
    const double t = f - i;
    const Sample a = Key(i, bone), b = Key(j, bone);
    Sample out;
    for (int k = 0; k < 3; ++k) out.p[k] = static_cast<float>((1 - t) * a.p[k] + t * b.p[k]);
    double d = 0;
    for (int k = 0; k < 4; ++k) d += a.q[k] * b.q[k];
    const double sign = d < 0 ? -1.0 : 1.0;
    d = std::fabs(d);
    double wa = 1 - t, wb = t;
    if (d < 0.9999) {
      const double th = std::acos(std::min(1.0, d));
      wa = std::sin((1 - t) * th) / std::sin(th);
      wb = std::sin(t * th) / std::sin(th);
    }
    double q[4], n = 0;
    for (int k = 0; k < 4; ++k) {
      q[k] = wa * a.q[k] + sign * wb * b.q[k];
      n += q[k] * q[k];
    }
    for (int k = 0; k < 4; ++k) out.q[k] = static_cast<float>(q[k] / std::sqrt(n));
    return out;
  }

 private:
  rapidjson::Document doc_;
  float rate_ = 30;
  int frames_ = 0;
};

TEST(BasicExample, PlaysTheIdleClipForASecond) {
  const std::string root = ANIMCTRL_EXAMPLES_DIR;
  const std::string text = ReadText(root + "basic.json");
  ASSERT_FALSE(text.empty());
  pelm::AnimCtrlManager mgr;
  mgr.SetClientRootPath(root);
  const std::string key = mgr.LoadAnimDefFromBuffer(text.data(), text.size(), nullptr);
  ASSERT_FALSE(key.empty());
  auto* c = dynamic_cast<pelm::AnimCtrl*>(mgr.CreateMachine(key));
  ASSERT_NE(c, nullptr);
  testutil::Recorder rec;
  c->Subscribe(&rec, -1);
  c->Start();
  const int bones = c->GetBoneCount();
  ASSERT_GT(bones, 50);
  EXPECT_EQ(c->GetMaxLOD(), 2);

  IdleClip clip(root + "clips/idle.json");
  const float dt = 1000.0f / 60.0f;
  double t = 0;
  auto pose = testutil::Poisoned(static_cast<size_t>(bones));
  for (int frame = 1; frame <= 60; ++frame) {
    c->Update(dt, true);
    t += dt / 1000.0;
    ASSERT_TRUE(c->GetFinalPose(pose.data())) << frame;
    if (frame % 7 != 0) continue;
    for (int b = 0; b < bones; ++b) {
      const Sample e = clip.At(t, b);
      ASSERT_TRUE(pose[b].valid) << frame << " " << b;
      for (int k = 0; k < 3; ++k) {
        ASSERT_NEAR((&pose[b].position.x)[k], e.p[k], 2e-4f) << "frame " << frame << " bone " << b;
      }
      // q and -q are the same rotation.
      const float* q = &pose[b].rotation.x;
      const float sign = (q[0] * e.q[0] + q[1] * e.q[1] + q[2] * e.q[2] + q[3] * e.q[3]) < 0 ? -1.f : 1.f;
      for (int k = 0; k < 4; ++k) ASSERT_NEAR(q[k], sign * e.q[k], 2e-4f) << frame << " " << b;
    }
  }
  // One start event, no wrap within the first second of a two-second clip.
  EXPECT_EQ(rec.OfType(7).size(), 1u);
  EXPECT_TRUE(rec.OfType(8).empty());
  // The anchor is bone 1 (the hips) in model space: bone 0's transform
  // applied to bone 1's local position.
  pelm::KVec3 anchor;
  ASSERT_TRUE(c->GetAnchorPoint(&anchor));
  const Sample b0 = clip.At(t, 0), b1 = clip.At(t, 1);
  // rot(q, v) = v + 2w(q.xyz x v) + 2 q.xyz x (q.xyz x v)
  const double qx = b0.q[0], qy = b0.q[1], qz = b0.q[2], qw = b0.q[3];
  const double vx = b1.p[0], vy = b1.p[1], vz = b1.p[2];
  const double tx = 2 * (qy * vz - qz * vy), ty = 2 * (qz * vx - qx * vz), tz = 2 * (qx * vy - qy * vx);
  const double rx = vx + qw * tx + (qy * tz - qz * ty) + b0.p[0];
  const double ry = vy + qw * ty + (qz * tx - qx * tz) + b0.p[1];
  const double rz = vz + qw * tz + (qx * ty - qy * tx) + b0.p[2];
  EXPECT_NEAR(anchor.x, rx, 1e-4);
  EXPECT_NEAR(anchor.y, ry, 1e-4);
  EXPECT_NEAR(anchor.z, rz, 1e-4);
  // Another 1.5 s wraps the clip once.
  for (int frame = 0; frame < 90; ++frame) c->Update(dt, true);
  EXPECT_EQ(rec.OfType(8).size(), 1u);
  pelm::HSMManager::DestroyMachine(c);
}

}  // namespace
