// Node states run over a hand-built frame context and pose pool: no JSON
// document, no controller, no graph state. A root blend tree owns the node
// definitions and states as in a real graph; the context supplies the pool,
// the frame number, the full-update flag and a plain machine for parameters
// and events.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "graph/base_node.h"
#include "graph/blend_tree.h"
#include "graph/frame_context.h"
#include "host/base_lib.h"
#include "host/event_layout.h"
#include "host/hsm.h"
#include "nodes/animation.h"
#include "nodes/blend2.h"
#include "pose/pose_pool.h"

namespace {

using pelm::BlendTreeDef;
using pelm::BlendTreeState;
using pelm::BoneData;
using pelm::BRIXBaseNodeDef;
using pelm::BRIXBaseNodeState;
using pelm::FrameContext;
using pelm::KQuaternion;
using pelm::KVec3;
using pelm::PosePool;
using pelm::TrajectoryDelta;

// A source node: hands out a fixed pose and root motion on each update.
class FixedPoseState;
class FixedPoseDef : public BRIXBaseNodeDef {
 public:
  int Release() override { return pelm::ReleaseNodeDef(this); }
  BRIXBaseNodeState* CreateState() override;
  std::vector<BoneData> pose;
  KVec3 motion;
};

class FixedPoseState : public BRIXBaseNodeState {
 public:
  void Update(float /*time*/, bool /*isDelta*/) override {
    if (!BeginFrame()) return;
    PushActive();
    const auto* d = static_cast<const FixedPoseDef*>(def);
    if (IsFullUpdate()) {
      poseIndex = Pool()->AcquirePose();
      std::memcpy(PoseAt(poseIndex), d->pose.data(), sizeof(BoneData) * d->pose.size());
    }
    TrajectoryDelta* delta = nullptr;
    Pool()->AcquireTrajectoryDelta(poseIndex, &delta);
    delta->position = d->motion;
    ++updates;
  }
  int updates = 0;
};

BRIXBaseNodeState* FixedPoseDef::CreateState() { return pelm::NewFromAlloc<FixedPoseState>(alloc); }

BoneData Bone(KVec3 p, KQuaternion q, float scale, bool valid) {
  BoneData b;
  b.position = p;
  b.rotation = q;
  b.scale = scale;
  b.valid = valid;
  return b;
}

// A root blend tree that owns the definitions added to it and, once bound,
// one state per definition, every state bound to `ctx` and the root.
class HandBuiltTree {
 public:
  HandBuiltTree() {
    rapidjson::Value null;
    rootDef_ = static_cast<BlendTreeDef*>(pelm::CreateBlendTreeDef(null, alloc_));
  }
  ~HandBuiltTree() {
    if (root_ != nullptr) rootDef_->DestroyState(root_);
    rootDef_->Release();
  }

  template <class D>
  D* Add(uint32_t id, std::vector<uint32_t> inputs) {
    D* d = pelm::NewFromAlloc<D>(alloc_);
    d->alloc = alloc_;
    d->id = id;
    d->inputs = std::move(inputs);
    rootDef_->registry[id] = d;
    return d;
  }

  void Bind(FrameContext* ctx) {
    root_ = static_cast<BlendTreeState*>(rootDef_->CreateState());
    Prepare(root_, ctx);
    root_->Init(rootDef_, nullptr);
    for (auto& entry : rootDef_->registry) {
      BRIXBaseNodeState* s = entry.second->CreateState();
      root_->registry[entry.first] = s;
      Prepare(s, ctx);
      s->Init(entry.second, nullptr);
    }
    root_->ResolveInputs();
    for (auto& entry : root_->registry) entry.second->ResolveInputs();
  }

  template <class S>
  S* State(uint32_t id) const {
    return dynamic_cast<S*>(root_->Find(id));
  }
  BlendTreeState* root() const { return root_; }

 private:
  void Prepare(BRIXBaseNodeState* s, FrameContext* ctx) {
    s->root = root_;
    s->context = ctx;
  }

  DOLPBase::IHSMAlloc* alloc_ = DOLPBase::GetDefaultAlloc();
  BlendTreeDef* rootDef_ = nullptr;
  BlendTreeState* root_ = nullptr;
};

// Counts the broadcasts of one event type.
struct Counter : pelm::IBroadcastListener {
  int OnBroadcast(int type, const pelm::GenericEvent* /*event*/) override {
    if (type == wanted) ++count;
    return 1;
  }
  int wanted = 0;
  int count = 0;
};

class NodeOverContext : public ::testing::Test {
 protected:
  static constexpr int kBones = 3;

  void SetUp() override {
    pool_.SetBoneCount(kBones);
    ctx_.pool = &pool_;
    ctx_.boneCount = kBones;
    ctx_.machine = &machine_;
    ctx_.random = &machine_.GetRandomEngine();
    pelm::ParameterInst weight;
    weight.type = pelm::ParamType::Float;
    weight.f[0] = 0.25f;
    machine_.CreateParameter("weight", 0, &weight);
  }

  // Starts frame `frame`: the pool hands out indices from 0 again, as the
  // controller's update does.
  void BeginFrame(uint32_t frame, bool full) {
    pool_.ResetFrame();
    ctx_.frame = frame;
    ctx_.fullUpdate = full;
  }

  // Fills every frame buffer the pool has with 0xde bytes, so a bone the
  // node under test does not write shows.
  void PoisonPool(int buffers) {
    pool_.ResetFrame();
    for (int i = 0; i < buffers; ++i) {
      BoneData* p = pool_.GetPose(pool_.AcquirePose());
      std::memset(static_cast<void*>(p), 0xde, sizeof(BoneData) * kBones);
    }
  }

  PosePool pool_;
  pelm::HSM machine_;
  FrameContext ctx_;
  HandBuiltTree tree_;
};

TEST_F(NodeOverContext, Blend2MixesItsInputsByTheMachineParameter) {
  const float s45 = 0.70710678f;
  auto* a = tree_.Add<FixedPoseDef>(1, {});
  a->pose = {Bone({0, 0, 0}, {0, 0, 0, 1}, 2.0f, true), Bone({1, 2, 3}, {0, 0, 0, 1}, 1.5f, true),
             Bone({0, 0, 0}, {0, 0, 0, 1}, 1.0f, false)};
  a->motion = {0, 0, 0};
  auto* b = tree_.Add<FixedPoseDef>(2, {});
  b->pose = {Bone({4, 8, -2}, {0, 0, s45, s45}, 3.0f, true),
             Bone({9, 9, 9}, {0, 0, 0, 1}, 1.0f, false),
             Bone({0, 0, 0}, {0, 0, 0, 1}, 1.0f, false)};
  b->motion = {8, 0, -4};
  auto* blendDef = tree_.Add<pelm::Blend2Def>(3, {1, 2});
  blendDef->weightParam = 0;
  tree_.Bind(&ctx_);
  auto* blend = tree_.State<pelm::Blend2State>(3);
  ASSERT_NE(blend, nullptr);

  PoisonPool(3);
  BeginFrame(1, true);
  blend->Update(16.0f, true);
  ASSERT_GE(blend->poseIndex, 0);
  const BoneData* out = pool_.GetPose(blend->poseIndex);
  ASSERT_NE(out, nullptr);
  // Bone 0, valid in both: position a + 0.25 (b - a); the rotation a quarter
  // of the way from the identity to 90 degrees about z, that is 22.5 degrees:
  // (0, 0, sin 11.25, cos 11.25); the scale is a's.
  EXPECT_NEAR(out[0].position.x, 1.0f, 1e-6f);
  EXPECT_NEAR(out[0].position.y, 2.0f, 1e-6f);
  EXPECT_NEAR(out[0].position.z, -0.5f, 1e-6f);
  EXPECT_NEAR(out[0].rotation.x, 0.0f, 1e-6f);
  EXPECT_NEAR(out[0].rotation.y, 0.0f, 1e-6f);
  EXPECT_NEAR(out[0].rotation.z, 0.19509032f, 1e-5f);
  EXPECT_NEAR(out[0].rotation.w, 0.98078528f, 1e-5f);
  EXPECT_EQ(out[0].scale, 2.0f);
  EXPECT_TRUE(out[0].valid);
  // Bone 1, valid only in a: a's bone unchanged.
  EXPECT_EQ(out[1].position.x, 1.0f);
  EXPECT_EQ(out[1].position.z, 3.0f);
  EXPECT_EQ(out[1].scale, 1.5f);
  EXPECT_TRUE(out[1].valid);
  // Bone 2, valid in neither: the invalid identity bone.
  EXPECT_EQ(out[2].position.x, 0.0f);
  EXPECT_EQ(out[2].rotation.w, 1.0f);
  EXPECT_EQ(out[2].scale, 1.0f);
  EXPECT_FALSE(out[2].valid);
  // Root motion is blended by the same weight: 0.25 of (8, 0, -4).
  const TrajectoryDelta* d = pool_.FindTrajectoryDelta(blend->poseIndex);
  ASSERT_NE(d, nullptr);
  EXPECT_NEAR(d->position.x, 2.0f, 1e-6f);
  EXPECT_NEAR(d->position.z, -1.0f, 1e-6f);
  EXPECT_EQ(tree_.root()->activeNodes, (std::vector<uint32_t>{3, 1, 2}));

  // A second call in the same frame does nothing: no pose, no input update.
  const int index = blend->poseIndex;
  const int handedOut = pool_.GetNextPose();
  blend->Update(16.0f, true);
  EXPECT_EQ(blend->poseIndex, index);
  EXPECT_EQ(pool_.GetNextPose(), handedOut);
  EXPECT_EQ(tree_.State<FixedPoseState>(1)->updates, 1);

  // A new weight read through the context in the next frame; without a full
  // update no pose is taken and the pose index of the last full one stays.
  machine_.SetParameter(0, 1.0f);
  BeginFrame(2, false);
  blend->Update(16.0f, true);
  EXPECT_EQ(blend->poseIndex, index);
  EXPECT_EQ(pool_.GetNextPose(), 0);
  EXPECT_EQ(blend->weight, 1.0f);
  EXPECT_EQ(tree_.State<FixedPoseState>(2)->updates, 2);
}

TEST_F(NodeOverContext, ClipNodeRestartsAfterASkippedFrameOrWhenMarked) {
  tree_.Add<pelm::AnimationDef>(1, {});
  tree_.Bind(&ctx_);
  auto* anim = tree_.State<pelm::AnimationState>(1);
  ASSERT_NE(anim, nullptr);
  EXPECT_EQ(anim->clip, nullptr) << "the context has no clip source";
  Counter starts;
  starts.wanted = pelm::HSM_EVENT_CLIP_START;
  machine_.Subscribe(&starts, -1);

  PoisonPool(1);
  struct Step {
    uint32_t frame;
    bool mark;    // marked for restart in the frame before
    int starts;   // clip-start events broadcast so far
    float clock;  // milliseconds after the update
  } steps[] = {
      // clang-format off
      {1, false, 1, 16.0f},  // first update: a start
      {2, false, 1, 32.0f},  // the next frame: carries on
      {3, false, 1, 48.0f},
      {5, false, 2, 16.0f},  // frame 4 skipped: starts over
      {6, false, 2, 32.0f},
      {7, true,  3, 16.0f},  // ran in frame 6, but marked: starts over
      {8, false, 3, 32.0f},
      {0xFFFFFFFEu, false, 4, 16.0f},  // a gap: starts over
      {0xFFFFFFFFu, false, 4, 32.0f},
      {0, false, 4, 48.0f},  // the counter wraps: still the next frame
      // clang-format on
  };
  for (const Step& s : steps) {
    SCOPED_TRACE("frame " + std::to_string(s.frame));
    if (s.mark) anim->MarkForRestart(s.frame - 1u);
    BeginFrame(s.frame, true);
    anim->Update(16.0f, true);
    EXPECT_EQ(starts.count, s.starts);
    EXPECT_EQ(anim->clock, s.clock);
    // Without a clip a full update still hands out a defined pose: the
    // invalid rest pose of the context's bone count.
    const BoneData* out = pool_.GetPose(anim->poseIndex);
    ASSERT_NE(out, nullptr);
    for (int i = 0; i < kBones; ++i) {
      EXPECT_FALSE(out[i].valid);
      EXPECT_EQ(out[i].rotation.w, 1.0f);
      EXPECT_EQ(out[i].scale, 1.0f);
    }
  }
  machine_.Unsubscribe(&starts);
}

}  // namespace
