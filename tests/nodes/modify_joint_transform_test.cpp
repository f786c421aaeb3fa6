// The joint-editing node: every cell of the position and rotation tables in
// local, model and world space, the normalisation-only modes, bones outside
// the skeleton, unreadable parameters, once-per-frame evaluation, updates
// that are not full, root motion and loading.
#include "nodes/modify_joint_transform.h"

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "anim/anim_ctrl.h"
#include "graph/node_factory.h"
#include "support/joint_util.h"
#include "support/test_util.h"

using jointutil::Add;
using jointutil::AxisAngleDeg;
using jointutil::BoneLink;
using jointutil::Conj;
using jointutil::EulerDeg;
using jointutil::Mul;
using jointutil::Q;
using jointutil::Rot;
using jointutil::Sub;
using jointutil::Unit;
using jointutil::V;
using pelm::AnimCtrl;
using pelm::BoneData;
using pelm::KQuaternion;
using pelm::KVec3;

namespace {

constexpr float kEps = 2e-5f;

// Parameter 0: position (vec3), 1: angles in degrees (vec3), 2: an int.
const char* kParams =
    "[{\"PARAM_Name\": \"pos\", \"PARAM_Type\": \"vec3\", \"PARAM_Default\": [0.4, -1.1, 2.5]},"
    " {\"PARAM_Name\": \"rot\", \"PARAM_Type\": \"vec3\", \"PARAM_Default\": [40, -25, 70]},"
    " {\"PARAM_Name\": \"i\", \"PARAM_Type\": \"int\", \"PARAM_Default\": 3}]";
const KVec3 kT{0.4f, -1.1f, 2.5f};
const KQuaternion kR = EulerDeg(40, -25, 70);

// The controller's placement in the world for every test here.
const KVec3 kWorldPos{10.0f, -3.0f, 5.0f};
const KQuaternion kWorldRot = AxisAngleDeg(1, 2, 3, 75);

std::string JointAttrs(int space, int mode, int channels, int bone, int posParam = 0,
                       int rotParam = 1) {
  return "\"JOINT_Space\": " + std::to_string(space) +
         ", \"JOINT_ApplyMode\": " + std::to_string(mode) +
         ", \"JOINT_Channels\": " + std::to_string(channels) +
         ", \"JOINT_Bone\": " + std::to_string(bone) +
         ", \"JOINT_PositionParam\": " + std::to_string(posParam) +
         ", \"JOINT_RotationParam\": " + std::to_string(rotParam);
}

// Output 10 <- joint node 11 <- clip 12, on `skeleton` playing `keys`.
class JointRig {
 public:
  JointRig(const std::string& attrs, const std::vector<testutil::Key>& keys,
           const std::string& skeleton = "") {
    dir_.Write("c.json", jointutil::StaticClip(keys));
    const std::string children = testutil::Output(10, 1) + "," +
                                 testutil::Node("MODIFYJOINTTRANSFORM", 11, "10", attrs) + "," +
                                 jointutil::AnimNode(12, 11, "c.json");
    rig_ = std::make_unique<testutil::Rig>(
        jointutil::OneStateDefinition(
            kParams, children,
            skeleton.empty() ? testutil::ChainSkeleton(static_cast<int>(keys.size())) : skeleton),
        dir_.path());
    ctrl = rig_->Make();
    if (ctrl != nullptr) ctrl->SetWorldTransform(kWorldPos, kWorldRot);
  }
  // One full update; returns the clip's pose and the node's pose.
  void Run(std::vector<BoneData>* in, std::vector<BoneData>* out) {
    ctrl->Update(16.0f, true);
    *in = jointutil::NodePose(ctrl, 12);
    *out = testutil::Poisoned(in->size());
    ASSERT_TRUE(ctrl->GetFinalPose(out->data()));
  }
  AnimCtrl* ctrl = nullptr;

 private:
  testutil::TempDir dir_;
  std::unique_ptr<testutil::Rig> rig_;
};

// What the edited bone should hold, worked out from the input bone (v, r),
// the parent's model transform (pm, qm), the world placement (pw, qw), the
// position T and the rotation R of the parameters.
struct Inputs {
  KVec3 v;
  KQuaternion r;
  KVec3 pm;
  KQuaternion qm;
};

struct Cell {
  const char* name;
  int space, mode, channels, bone;
  std::function<KVec3(const Inputs&)> position;        // null: position unchanged
  std::function<KQuaternion(const Inputs&)> rotation;  // null: rotation unchanged
};

// The parent's transform in the world: world rotation applied after the
// model rotation (Qm ⊗ Qw), and the model position carried by the world.
KQuaternion Qg(const Inputs& i) { return Mul(i.qm, kWorldRot); }
KVec3 Pg(const Inputs& i) { return Add(Rot(kWorldRot, i.pm), kWorldPos); }

const std::vector<Cell>& Cells() {
  static const std::vector<Cell> cells = {
      {"PosSetLocal", 0, 0, 1, 2, [](const Inputs&) { return kT; }, nullptr},
      {"PosSetModel", 1, 0, 1, 2, [](const Inputs& i) { return Rot(Conj(i.qm), Sub(kT, i.pm)); },
       nullptr},
      {"PosSetWorld", 2, 0, 1, 2, [](const Inputs& i) { return Rot(Qg(i), Sub(kT, Pg(i))); },
       nullptr},
      {"PosAddLocal", 0, 1, 1, 2, [](const Inputs& i) { return Add(i.v, kT); }, nullptr},
      // Into model space, offset, and back: the offset turned into the parent's frame.
      {"PosAddModel", 1, 1, 1, 2, [](const Inputs& i) { return Add(i.v, Rot(Conj(i.qm), kT)); },
       nullptr},
      {"PosAddWorld", 2, 1, 1, 2,
       [](const Inputs& i) { return Rot(Qg(i), Add(Rot(Qg(i), i.v), kT)); }, nullptr},
      {"RotSetLocal", 0, 0, 2, 2, nullptr, [](const Inputs&) { return kR; }},
      {"RotSetModel", 1, 0, 2, 2, nullptr, [](const Inputs& i) { return Mul(kR, Conj(i.qm)); }},
      {"RotSetWorld", 2, 0, 2, 2, nullptr, [](const Inputs& i) { return Mul(kR, Qg(i)); }},
      {"RotAddLocal", 0, 1, 2, 2, nullptr, [](const Inputs& i) { return Mul(kR, i.r); }},
      {"RotAddModel", 1, 1, 2, 2, nullptr,
       [](const Inputs& i) { return Mul(Mul(i.r, Mul(i.qm, kR)), Conj(i.qm)); }},
      {"RotAddWorld", 2, 1, 2, 2, nullptr,
       [](const Inputs& i) { return Mul(Mul(i.r, Mul(Qg(i), kR)), Qg(i)); }},
      // Both channels read the copied input bone, position first.
      {"BothAddWorld", 2, 1, 3, 2,
       [](const Inputs& i) { return Rot(Qg(i), Add(Rot(Qg(i), i.v), kT)); },
       [](const Inputs& i) { return Mul(Mul(i.r, Mul(Qg(i), kR)), Qg(i)); }},
      {"BothSetModel", 1, 0, 3, 2, [](const Inputs& i) { return Rot(Conj(i.qm), Sub(kT, i.pm)); },
       [](const Inputs& i) { return Mul(kR, Conj(i.qm)); }},
      // Any other space value is the parent's space.
      {"UnknownSpaceIsLocal", 7, 1, 3, 2, [](const Inputs& i) { return Add(i.v, kT); },
       [](const Inputs& i) { return Mul(kR, i.r); }},
      // Bone 1's parent is bone 0, whose model transform is the identity
      // whatever its pose: model space behaves as local, except that an added
      // rotation lands on the other side.
      {"ParentBone0PosSetModel", 1, 0, 1, 1, [](const Inputs&) { return kT; }, nullptr},
      {"ParentBone0RotAddModel", 1, 1, 2, 1, nullptr, [](const Inputs& i) { return Mul(i.r, kR); }},
  };
  return cells;
}

TEST(ModifyJointCells, EachCellOfThePositionAndRotationTables) {
  for (const Cell& c : Cells()) {
    SCOPED_TRACE(c.name);
    JointRig rig(JointAttrs(c.space, c.mode, c.channels, c.bone), jointutil::ChainKeys());
    ASSERT_NE(rig.ctrl, nullptr);
    std::vector<BoneData> in, out;
    rig.Run(&in, &out);
    ASSERT_EQ(in.size(), 4u);
    const int parent = jointutil::ChainParents()[c.bone];
    const auto model = jointutil::ModelOf(parent, in, jointutil::ChainParents());
    const Inputs inputs{in[c.bone].position, in[c.bone].rotation, model.first, model.second};
    if (c.bone == 1) {
      // Guard the premise of the bone-1 rows.
      JU_EXPECT_QUAT_NEAR(Q(0, 0, 0, 1), inputs.qm, 0.0f);
    }
    for (int b = 0; b < 4; ++b) {
      SCOPED_TRACE("bone " + std::to_string(b));
      if (b != c.bone) {
        EXPECT_TRUE(jointutil::SameBone(in[b], out[b]));
        continue;
      }
      if (c.position) {
        JU_EXPECT_VEC_NEAR(c.position(inputs), out[b].position, kEps);
      } else {
        JU_EXPECT_VEC_NEAR(in[b].position, out[b].position, 0.0f);
      }
      if (c.rotation) {
        JU_EXPECT_QUAT_NEAR(Unit(c.rotation(inputs)), out[b].rotation, kEps);
      } else {
        JU_EXPECT_QUAT_NEAR(in[b].rotation, out[b].rotation, 0.0f);
      }
      EXPECT_EQ(in[b].scale, out[b].scale);
      EXPECT_EQ(in[b].valid, out[b].valid);
    }
  }
}

TEST(ModifyJointCells, CellsWorkedOutByHand) {
  // Bone 2 sits at (0, 2, 0) turned a quarter about X, under bone 1 at
  // (1, 0, 0) turned a quarter about Z, under bone 0 at the origin; the
  // controller stands at (10, 0, 0) turned a quarter about Z. So the parent's
  // model transform is Qm = Z90 at Pm = (1, 0, 0), and in the world
  // Qg = Qm * Qw = Z180 at Pg = Z90 (1, 0, 0) + (10, 0, 0) = (10, 1, 0).
  // T = (1, 2, 3) and E = (90, 0, 0) degrees, so R = Z90. With s = sqrt(1/2):
  const float s = std::sqrt(0.5f);
  const KQuaternion z90 = Q(0, 0, s, s);
  const KQuaternion x90 = Q(s, 0, 0, s);
  struct HandCell {
    const char* name;
    int space, mode, channels;
    KVec3 position;        // used when channels has the position bit
    KQuaternion rotation;  // used when channels has the rotation bit
  } cells[] = {
      {"PosSetLocal", 0, 0, 1, V(1, 2, 3), {}},
      // Z-90 (T - Pm) = Z-90 (0, 2, 3)
      {"PosSetModel", 1, 0, 1, V(2, 0, 3), {}},
      // Z180 (T - Pg) = Z180 (-9, 1, 3), turned by Qg itself as the table has it
      {"PosSetWorld", 2, 0, 1, V(9, -1, 3), {}},
      {"PosAddLocal", 0, 1, 1, V(1, 4, 3), {}},
      // Z-90 ((Z90 (0, 2, 0) + Pm + T) - Pm) = Z-90 (-1, 2, 3)
      {"PosAddModel", 1, 1, 1, V(2, 1, 3), {}},
      // Z180 ((Z180 (0, 2, 0) + Pg + T) - Pg) = Z180 (1, 0, 3)
      {"PosAddWorld", 2, 1, 1, V(-1, 0, 3), {}},
      {"RotSetLocal", 0, 0, 2, {}, z90},
      // Z90 * Z-90
      {"RotSetModel", 1, 0, 2, {}, Q(0, 0, 0, 1)},
      // Z90 * Z180 = Z270
      {"RotSetWorld", 2, 0, 2, {}, Q(0, 0, s, -s)},
      // Z90 * X90
      {"RotAddLocal", 0, 1, 2, {}, Q(0.5f, 0.5f, 0.5f, 0.5f)},
      // (X90 * (Z90 * Z90)) * Z-90 = X90 * Z90
      {"RotAddModel", 1, 1, 2, {}, Q(0.5f, -0.5f, 0.5f, 0.5f)},
      // (X90 * (Z180 * Z90)) * Z180 = X90 * Z450 = X90 * -Z90
      {"RotAddWorld", 2, 1, 2, {}, Q(-0.5f, 0.5f, -0.5f, -0.5f)},
      {"BothAddModel", 1, 1, 3, V(2, 1, 3), Q(0.5f, -0.5f, 0.5f, 0.5f)},
  };
  const std::vector<testutil::Key> keys = {
      jointutil::KeyOf(V(0, 0, 0), Q(0, 0, 0, 1)), jointutil::KeyOf(V(1, 0, 0), z90),
      jointutil::KeyOf(V(0, 2, 0), x90), jointutil::KeyOf(V(0, 1, 0), Q(0, 0, 0, 1))};
  for (const HandCell& c : cells) {
    SCOPED_TRACE(c.name);
    JointRig rig(JointAttrs(c.space, c.mode, c.channels, 2), keys);
    ASSERT_NE(rig.ctrl, nullptr);
    rig.ctrl->SetWorldTransform(V(10, 0, 0), z90);
    rig.ctrl->SetParameter(0u, 1.0f, 2.0f, 3.0f);
    rig.ctrl->SetParameter(1u, 90.0f, 0.0f, 0.0f);
    std::vector<BoneData> in, out;
    rig.Run(&in, &out);
    ASSERT_EQ(out.size(), 4u);
    JU_EXPECT_VEC_NEAR((c.channels & 1) ? c.position : V(0, 2, 0), out[2].position, kEps);
    JU_EXPECT_QUAT_NEAR((c.channels & 2) ? c.rotation : x90, out[2].rotation, kEps);
  }
}

TEST(ModifyJointCells, ParametersAreReadOnEveryFullUpdate) {
  JointRig rig(JointAttrs(0, 0, 3, 2), jointutil::ChainKeys());
  ASSERT_NE(rig.ctrl, nullptr);
  std::vector<BoneData> in, out;
  rig.Run(&in, &out);
  JU_EXPECT_VEC_NEAR(kT, out[2].position, kEps);
  ASSERT_TRUE(rig.ctrl->SetParameter(0, -7.0f, 8.0f, 0.25f));
  ASSERT_TRUE(rig.ctrl->SetParameter(1, 0.0f, 0.0f, 90.0f));
  rig.Run(&in, &out);
  JU_EXPECT_VEC_NEAR(V(-7.0f, 8.0f, 0.25f), out[2].position, kEps);
  JU_EXPECT_QUAT_NEAR(AxisAngleDeg(1, 0, 0, 90), out[2].rotation, kEps);
}

TEST(ModifyJointCells, UnreadableParametersCountAsZero) {
  struct Row {
    const char* name;
    int posParam, rotParam;
  };
  // Parameter 2 is an int (no three-float value); 99 does not exist.
  for (const Row& row : {Row{"IntParameters", 2, 2}, Row{"MissingParameters", 99, 99}}) {
    SCOPED_TRACE(row.name);
    JointRig rig(JointAttrs(0, 0, 3, 2, row.posParam, row.rotParam), jointutil::ChainKeys());
    ASSERT_NE(rig.ctrl, nullptr);
    std::vector<BoneData> in, out;
    rig.Run(&in, &out);
    JU_EXPECT_VEC_NEAR(V(0, 0, 0), out[2].position, 0.0f);
    JU_EXPECT_QUAT_NEAR(Q(0, 0, 0, 1), out[2].rotation, 0.0f);
  }
}

// Modes that change no value still normalise the rotation when the rotation
// channel is on, and leave it alone when it is off. Clips and blends only
// ever hand out unit rotations, so the clip's pose is overwritten in place
// after the frame's update and the node is then evaluated once more.
TEST(ModifyJointModes, NormalisationOnlyModes) {
  struct Row {
    const char* name;
    int space, mode, channels;
    KQuaternion inputRot;
    KQuaternion expectedRot;
    bool positionIsT;
  };
  const Row rows[] = {
      {"BothChannelsMode2", 0, 2, 3, Q(0, 0, 0, 2), Q(0, 0, 0, 1), false},
      {"BothChannelsMode2ModelSpace", 1, 2, 3, Q(0, 3, 0, 4), Q(0, 0.6f, 0, 0.8f), false},
      {"ZeroRotationBecomesIdentity", 2, 2, 3, Q(0, 0, 0, 0), Q(0, 0, 0, 1), false},
      {"RotationChannelUnknownMode", 0, -4, 2, Q(0, 0, 3, 4), Q(0, 0, 0.6f, 0.8f), false},
      {"PositionChannelOnlyKeepsRotation", 0, 0, 1, Q(0, 0, 0, 2), Q(0, 0, 0, 2), true},
      {"NoChannelChangesNothing", 0, 0, 0, Q(0, 0, 0, 2), Q(0, 0, 0, 2), false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    JointRig rig(JointAttrs(row.space, row.mode, row.channels, 2), jointutil::ChainKeys());
    ASSERT_NE(rig.ctrl, nullptr);
    rig.ctrl->Update(16.0f, true);
    pelm::BRIXBaseNodeState* clip = jointutil::NodeState(rig.ctrl, 12);
    pelm::BRIXBaseNodeState* node = jointutil::NodeState(rig.ctrl, 11);
    ASSERT_NE(clip, nullptr);
    ASSERT_NE(node, nullptr);
    BoneData* input = rig.ctrl->GetPosePool().GetPose(clip->poseIndex);
    ASSERT_NE(input, nullptr);
    input[2].rotation = row.inputRot;
    input[1].rotation = Q(0, 0, 0, 3);  // another bone: must stay as it is
    std::vector<BoneData> before(input, input + 4);

    node->lastUpdateFrame = rig.ctrl->GetCurrentFrame() - 1;  // let the guard pass once more
    node->Update(16.0f, true);
    const BoneData* out = rig.ctrl->GetPosePool().GetPose(node->poseIndex);
    ASSERT_NE(out, nullptr);
    ASSERT_NE(out, input);
    JU_EXPECT_QUAT_NEAR(row.expectedRot, out[2].rotation, 1e-6f);
    JU_EXPECT_VEC_NEAR(row.positionIsT ? kT : before[2].position, out[2].position, 0.0f);
    for (int b : {0, 1, 3}) EXPECT_TRUE(jointutil::SameBone(before[b], out[b])) << "bone " << b;
  }
}

TEST(ModifyJointBones, BoneOutsideTheSkeletonLeavesThePoseAsCopied) {
  struct Row {
    const char* name;
    int bone;
    std::vector<BoneLink> skeleton;
  };
  const std::vector<BoneLink> chain{{0, 0}, {1, 0}, {2, 1}, {3, 2}};
  const Row rows[] = {
      {"AtTheBoneCount", 4, chain},
      {"FarAbove", 1000000, chain},
      {"Negative", -1, chain},
      // Ids 0, 1 and 3 make four bones; id 2 has no record.
      {"GapInTheIds", 2, {{0, 0}, {1, 0}, {3, 1}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    for (int space : {0, 1, 2}) {
      SCOPED_TRACE("space " + std::to_string(space));
      JointRig rig(JointAttrs(space, 1, 3, row.bone), jointutil::ChainKeys(),
                   jointutil::SkeletonOf(row.skeleton));
      ASSERT_NE(rig.ctrl, nullptr);
      ASSERT_EQ(rig.ctrl->GetBoneCount(), 4);
      std::vector<BoneData> in, out;
      rig.Run(&in, &out);
      ASSERT_EQ(in.size(), 4u);
      for (int b = 0; b < 4; ++b) EXPECT_TRUE(jointutil::SameBone(in[b], out[b])) << "bone " << b;
    }
  }
}

TEST(ModifyJointBones, ParentOutsideTheSkeletonActsAsTheModelOrigin) {
  // Bone 3 names parent 42, which is no bone: its parent space is the model.
  JointRig rig(JointAttrs(1, 0, 3, 3), jointutil::ChainKeys(),
               jointutil::SkeletonOf({{0, 0}, {1, 0}, {2, 1}, {3, 42}}));
  ASSERT_NE(rig.ctrl, nullptr);
  std::vector<BoneData> in, out;
  rig.Run(&in, &out);
  JU_EXPECT_VEC_NEAR(kT, out[3].position, kEps);
  JU_EXPECT_QUAT_NEAR(kR, out[3].rotation, kEps);
}

TEST(ModifyJointFrames, ReachedTwiceInOneFrameEditsOnce) {
  JointRig rig(JointAttrs(0, 1, 3, 2), jointutil::ChainKeys());
  ASSERT_NE(rig.ctrl, nullptr);
  std::vector<BoneData> in, out;
  rig.Run(&in, &out);
  pelm::BRIXBaseNodeState* node = jointutil::NodeState(rig.ctrl, 11);
  ASSERT_NE(node, nullptr);
  const int pose = node->poseIndex;
  const int next = rig.ctrl->GetPosePool().GetNextPose();
  const std::vector<unsigned int> active = jointutil::ActiveNodes(rig.ctrl);

  // A second parent reaching the node in the same frame, with a parameter
  // changed in between.
  ASSERT_TRUE(rig.ctrl->SetParameter(0, 100.0f, 100.0f, 100.0f));
  node->Update(16.0f, true);
  EXPECT_EQ(pose, node->poseIndex);
  EXPECT_EQ(next, rig.ctrl->GetPosePool().GetNextPose());
  EXPECT_EQ(active, jointutil::ActiveNodes(rig.ctrl));
  const std::vector<BoneData> again = jointutil::NodePose(rig.ctrl, 11);
  ASSERT_EQ(again.size(), 4u);
  JU_EXPECT_VEC_NEAR(Add(in[2].position, kT), again[2].position, kEps);
}

TEST(ModifyJointFrames, TwoParentsInTheGraphShareOneEdit) {
  testutil::TempDir dir;
  dir.Write("c.json", jointutil::StaticClip(jointutil::ChainKeys()));
  const std::string children =
      jointutil::TwoParentsOf(testutil::Node("MODIFYJOINTTRANSFORM", 30, jointutil::kSharedParents,
                                             JointAttrs(0, 1, 3, 2))) +
      "," + jointutil::AnimNode(31, 30, "c.json");
  testutil::Rig rig(jointutil::OneStateDefinition(kParams, children, testutil::ChainSkeleton(4)),
                    dir.path());
  AnimCtrl* ctrl = rig.Make();
  ASSERT_NE(ctrl, nullptr);
  ctrl->Update(16.0f, true);
  EXPECT_EQ(1, jointutil::CountOf(jointutil::ActiveNodes(ctrl), 30));
  const int shared = jointutil::NodeState(ctrl, 30)->poseIndex;
  EXPECT_EQ(shared, jointutil::NodeState(ctrl, 21)->poseIndex);
  EXPECT_EQ(shared, jointutil::NodeState(ctrl, 22)->poseIndex);
  const std::vector<BoneData> in = jointutil::NodePose(ctrl, 31);
  std::vector<BoneData> out = testutil::Poisoned(4);
  ASSERT_TRUE(ctrl->GetFinalPose(out.data()));
  ASSERT_EQ(in.size(), 4u);
  JU_EXPECT_VEC_NEAR(Add(in[2].position, kT), out[2].position, kEps);
  JU_EXPECT_QUAT_NEAR(Unit(Mul(kR, in[2].rotation)), out[2].rotation, kEps);
}

TEST(ModifyJointFrames, UpdateThatIsNotFullKeepsTheLastPose) {
  JointRig rig(JointAttrs(0, 0, 1, 2), jointutil::ChainKeys());
  ASSERT_NE(rig.ctrl, nullptr);
  std::vector<BoneData> in, out;
  rig.Run(&in, &out);
  pelm::BRIXBaseNodeState* node = jointutil::NodeState(rig.ctrl, 11);
  ASSERT_NE(node, nullptr);
  const int pose = node->poseIndex;
  ASSERT_GE(pose, 0);
  jointutil::PoisonPool(rig.ctrl);
  const int handedOut = rig.ctrl->GetPosePool().GetNextPose();
  rig.ctrl->Update(16.0f, false);
  EXPECT_EQ(pose, node->poseIndex);
  // Indices of an update without poses continue after the last full one's.
  EXPECT_EQ(handedOut, rig.ctrl->GetPosePool().GetNextPose())
      << "no pose work without a full update";
  const std::vector<unsigned int> active = jointutil::ActiveNodes(rig.ctrl);
  EXPECT_NE(std::find(active.begin(), active.end(), 11u), active.end());
}

TEST(ModifyJointFrames, RootMotionIsTheInputsInEveryUpdate) {
  // Output 10 <- joint node 11 <- fixed root motion 13 <- clip 12.
  testutil::TempDir dir;
  dir.Write("c.json", jointutil::StaticClip(jointutil::ChainKeys()));
  const std::string children =
      testutil::Output(10, 1) + "," +
      testutil::Node("MODIFYJOINTTRANSFORM", 11, "10", JointAttrs(1, 1, 3, 2)) + "," +
      testutil::Node("ADDTRAJECTORY", 13, "11",
                     "\"TRAJ_Translation\": [0.5, 0, -2], \"TRAJ_Rotation\": [0, 90, 0]") +
      "," + jointutil::AnimNode(12, 13, "c.json");
  testutil::Rig rig(jointutil::OneStateDefinition(kParams, children, testutil::ChainSkeleton(4)),
                    dir.path());
  AnimCtrl* ctrl = rig.Make();
  ASSERT_NE(ctrl, nullptr);
  for (bool full : {true, false, true}) {
    SCOPED_TRACE(full ? "full" : "not full");
    ctrl->Update(16.0f, full);
    KVec3 p;
    KQuaternion q;
    ASSERT_TRUE(ctrl->GetTrajectoryDelta(1.0f, &p, &q));
    JU_EXPECT_VEC_NEAR(V(0.5f, 0, -2), p, kEps);
    JU_EXPECT_QUAT_NEAR(AxisAngleDeg(0, 1, 0, 90), q, kEps);
  }
}

TEST(ModifyJointFrames, WithoutAnInputThereIsNoPoseAndNoRootMotion) {
  testutil::TempDir dir;
  const std::string children =
      testutil::Output(10, 1) + "," +
      testutil::Node("MODIFYJOINTTRANSFORM", 11, "10", JointAttrs(0, 1, 3, 2));
  testutil::Rig rig(jointutil::OneStateDefinition(kParams, children, testutil::ChainSkeleton(4)),
                    dir.path());
  AnimCtrl* ctrl = rig.Make();
  ASSERT_NE(ctrl, nullptr);
  for (bool full : {true, false, true}) {
    ctrl->Update(16.0f, full);
    pelm::BRIXBaseNodeState* node = jointutil::NodeState(ctrl, 11);
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(-1, node->poseIndex);
    EXPECT_EQ(0, ctrl->GetPosePool().GetNextPose());
    std::vector<BoneData> out = testutil::Poisoned(4);
    EXPECT_FALSE(ctrl->GetFinalPose(out.data()));
    KVec3 p{9, 9, 9};
    KQuaternion q{9, 9, 9, 9};
    ASSERT_TRUE(ctrl->GetTrajectoryDelta(1.0f, &p, &q));
    JU_EXPECT_VEC_NEAR(V(0, 0, 0), p, 0.0f);
    JU_EXPECT_QUAT_NEAR(Q(0, 0, 0, 1), q, 0.0f);
  }
}

// ---- Loading ------------------------------------------------------------------

pelm::BRIXBaseNodeDef* Load(const std::string& text) {
  rapidjson::Document doc;
  doc.Parse(text.c_str());
  EXPECT_FALSE(doc.HasParseError()) << text;
  return pelm::CreateModifyJointTransformDef(doc, DOLPBase::GetDefaultAlloc());
}

TEST(ModifyJointLoad, ReadsTheSixAttributes) {
  pelm::BRIXBaseNodeDef* made = Load(testutil::Node(
      "MODIFYJOINTTRANSFORM", 5, "1",
      "\"JOINT_Space\": 2, \"JOINT_ApplyMode\": 1, \"JOINT_Channels\": 3, \"JOINT_Bone\": 7, "
      "\"JOINT_PositionParam\": 4, \"JOINT_RotationParam\": 4000000000"));
  auto* d = dynamic_cast<pelm::ModifyJointTransformDef*>(made);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(2, d->space);
  EXPECT_EQ(1, d->applyMode);
  EXPECT_EQ(3, d->channels);
  EXPECT_EQ(7, d->bone);
  EXPECT_EQ(4u, d->positionParam);
  EXPECT_EQ(4000000000u, d->rotationParam);
  d->Release();
}

TEST(ModifyJointLoad, EachAttributeIsRequiredAndTyped) {
  const char* keys[] = {"JOINT_Space", "JOINT_ApplyMode",     "JOINT_Channels",
                        "JOINT_Bone",  "JOINT_PositionParam", "JOINT_RotationParam"};
  for (const char* missing : keys) {
    for (const char* bad : {"", "\"2\"", "1.5", "-1", "4294967296"}) {
      const std::string key = missing;
      const bool isParam = key.find("Param") != std::string::npos;
      // A negative value is a valid mode or bone, but no parameter index.
      if (std::string(bad) == "-1" && !isParam) continue;
      std::string attrs;
      for (const char* k : keys) {
        if (!attrs.empty()) attrs += ", ";
        if (key == k) {
          if (*bad == '\0') {
            attrs += "\"unrelated\": 0";
          } else {
            attrs += "\"" + key + "\": " + bad;
          }
        } else {
          attrs += "\"" + std::string(k) + "\": 1";
        }
      }
      SCOPED_TRACE(key + " = " + (*bad ? bad : "(missing)"));
      jointutil::DiagSink sink;
      pelm::BRIXBaseNodeDef* d = Load(testutil::Node("MODIFYJOINTTRANSFORM", 5, "1", attrs));
      EXPECT_EQ(d, nullptr);
      if (d != nullptr) d->Release();
      EXPECT_TRUE(sink.Mentions(key)) << sink.All();
    }
  }
}

}  // namespace
