// The motion-capture example (examples/mocap/): the definition loads, both
// clips play on its skeleton, and the blend parameter mixes them.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "anim/anim_ctrl.h"
#include "anim/anim_ctrl_manager.h"
#include "host/clip_mgr.h"
#include "pose/blend.h"

namespace {

const std::string kDir = ANIMCTRL_EXAMPLES_DIR "mocap/";

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

struct Controller {
  pelm::AnimCtrlManager manager;
  pelm::AnimCtrl* ctrl = nullptr;

  explicit Controller(float jump) {
    const std::string text = ReadFile(kDir + "mocap.json");
    manager.SetClientRootPath(kDir.c_str());
    const std::string key = manager.LoadAnimDefFromBuffer(text.data(), text.size(), "mocap");
    if (key.empty()) return;
    ctrl = static_cast<pelm::AnimCtrl*>(manager.CreateMachine(key));
    if (ctrl == nullptr) return;
    ctrl->Start();
    ctrl->SetParameter(static_cast<unsigned>(ctrl->FindParameter("jump")), jump);
  }
  ~Controller() {
    if (ctrl != nullptr) pelm::HSMManager::DestroyMachine(ctrl);
  }

  std::vector<pelm::BoneData> PoseAfter(int frames, float dtMs) {
    std::vector<pelm::BoneData> pose(static_cast<size_t>(ctrl->GetBoneCount()));
    for (int f = 0; f < frames; ++f) ctrl->Update(dtMs, true);
    std::memset(static_cast<void*>(pose.data()), 0xde, sizeof(pelm::BoneData) * pose.size());
    ctrl->GetFinalPose(pose.data());
    return pose;
  }
};

TEST(MocapExample, ClipsFitTheSkeleton) {
  Controller c(0.0f);
  ASSERT_NE(c.ctrl, nullptr);
  EXPECT_EQ(c.ctrl->GetBoneCount(), 39);
  EXPECT_STREQ(c.ctrl->GetBoneName(1), "Hips");
  EXPECT_EQ(c.ctrl->GetParentBoneIndex(1), 0);
  pelm::IClipMgr* mgr = GetClipMgr();
  const std::string oldRoot = mgr->GetRootPath();
  mgr->SetRootPath(kDir);
  for (const char* name : {"clips/stand.json", "clips/jump.json"}) {
    pelm::IClip* clip = nullptr;
    EXPECT_GE(c.ctrl->AcquireClip(name, &clip), 1) << name;
    if (clip != nullptr) c.ctrl->ReleaseClip(clip);
  }
  mgr->SetRootPath(oldRoot);
}

// At "jump" 0 the pose is the standing clip, at 1 the jump, and at 0.5
// every bone lies halfway (positions) between the two.
TEST(MocapExample, JumpParameterBlendsTheClips) {
  const int frames = 27;  // 0.9 s: the jump clip is in the air
  const float dt = 1000.0f / 30.0f;
  Controller stand(0.0f), half(0.5f), jump(1.0f);
  ASSERT_NE(stand.ctrl, nullptr);
  const auto a = stand.PoseAfter(frames, dt);
  const auto m = half.PoseAfter(frames, dt);
  const auto b = jump.PoseAfter(frames, dt);
  ASSERT_EQ(a.size(), 39u);
  for (size_t i = 0; i < a.size(); ++i) {
    ASSERT_TRUE(a[i].valid && m[i].valid && b[i].valid) << "bone " << i;
    const float want[3] = {(a[i].position.x + b[i].position.x) / 2,
                           (a[i].position.y + b[i].position.y) / 2,
                           (a[i].position.z + b[i].position.z) / 2};
    EXPECT_NEAR(m[i].position.x, want[0], 1e-5) << "bone " << i;
    EXPECT_NEAR(m[i].position.y, want[1], 1e-5) << "bone " << i;
    EXPECT_NEAR(m[i].position.z, want[2], 1e-5) << "bone " << i;
  }
  // Standing hips are about a metre up; in the air they are higher.
  EXPECT_GT(a[1].position.y, 0.9);
  EXPECT_LT(a[1].position.y, 1.1);
  EXPECT_GT(b[1].position.y, a[1].position.y + 0.15);
}

}  // namespace
