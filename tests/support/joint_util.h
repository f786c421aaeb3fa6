// Helpers for the joint, trajectory, IK and matching node tests: skeletons
// with explicit parents, a test-side quaternion toolkit written independently
// of the library's, access to node states of a running controller, and a
// diagnostics sink.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "anim/anim_ctrl.h"
#include "graph/base_node.h"
#include "graph/blend_tree_graph_state.h"
#include "host/base_lib.h"
#include "host/types.h"
#include "pose/bone_data.h"
#include "pose/pose_pool.h"
#include "support/test_util.h"

namespace jointutil {

using pelm::BoneData;
using pelm::KQuaternion;
using pelm::KVec3;

// ---- Skeletons ---------------------------------------------------------------

// One bone of a skeleton section: its id and its parent id.
struct BoneLink {
  int id;
  int parent;
};

// The skeleton section of the given bones (identity matrices).
inline std::string SkeletonOf(const std::vector<BoneLink>& bones) {
  std::ostringstream o;
  o << "\"SKELETON\": {\"SKEL_Bones\": [";
  for (size_t i = 0; i < bones.size(); ++i) {
    o << (i ? "," : "") << "{\"BONE_ID\": " << bones[i].id
      << ", \"BONE_Parent\": " << bones[i].parent << ", \"BONE_Name\": \"j" << bones[i].id
      << "\", \"BONE_Matrix\": [1,0,0,0, 0,1,0,0, 0,0,1,0, 0,0,0,1]}";
  }
  o << "]}";
  return o.str();
}

// A definition with one graph state (ID 1, initial) whose nodes are
// `children`, the parameters `params` (a JSON array text) and the skeleton
// section `skeleton`.
inline std::string OneStateDefinition(const std::string& params, const std::string& children,
                                      const std::string& skeleton) {
  return "{\"HSM_Parameters\": " + params + ", \"HSM_States\": [" +
         testutil::GraphState(1, "S", children) +
         "], \"HSM_Transitions\": [], \"HSM_InitialState\": 1, " + skeleton + "}";
}

// A looping Animation node playing `clip`.
inline std::string AnimNode(uint32_t id, uint32_t parent, const std::string& clip) {
  return testutil::Node("ANIMATION", id, std::to_string(parent),
                        "\"ANIM_ClipName\": \"" + clip + "\", \"NODE_Loop\": true");
}

// Output 10 <- two-input blend 20 whose inputs are pass-through nodes 21
// (slot 0) and 22 (slot 1); `shared` is a node that lists both 21 and 22 as
// parents (use kSharedParents), so it is reached twice in every frame. The
// blend's weight is parameter 0; both of its inputs carry the shared node's
// pose, so the weight does not matter.
constexpr const char* kSharedParents = "[21, 22]";
inline std::string TwoParentsOf(const std::string& shared) {
  return testutil::Output(10, 1) + "," +
         testutil::Node("BLEND2", 20, "10", "\"BLEND_WeightParam\": 0") + "," +
         testutil::Node("PASSTHROUGH", 21, "20", "\"NODE_ParentIndex\": 0") + "," +
         testutil::Node("PASSTHROUGH", 22, "20", "\"NODE_ParentIndex\": 1") + "," + shared;
}

// How often `id` appears in `ids`.
inline int CountOf(const std::vector<unsigned int>& ids, unsigned int id) {
  int n = 0;
  for (unsigned int x : ids) n += x == id ? 1 : 0;
  return n;
}

// A clip of two identical frames (30 Hz) holding `keys`, one per bone.
inline std::string StaticClip(const std::vector<testutil::Key>& keys) {
  return testutil::ClipJson({keys, keys}, 30.0f);
}

// ---- Test-side quaternion maths (not the library's) ---------------------------

inline KQuaternion Q(float x, float y, float z, float w) { return KQuaternion{x, y, z, w}; }
inline KVec3 V(float x, float y, float z) { return KVec3{x, y, z}; }

// Rotation by `deg` degrees about the axis (x, y, z) (normalised here).
inline KQuaternion AxisAngleDeg(float x, float y, float z, float deg) {
  const double len = std::sqrt(double(x) * x + double(y) * y + double(z) * z);
  const double h = deg * M_PI / 360.0;
  const double s = std::sin(h) / len;
  return KQuaternion{float(x * s), float(y * s), float(z * s), float(std::cos(h))};
}

// Hamilton product written as scalar and vector parts: (aw bw − a·b, aw b +
// bw a + a × b).
inline KQuaternion Mul(const KQuaternion& a, const KQuaternion& b) {
  const double ax = a.x, ay = a.y, az = a.z, aw = a.w;
  const double bx = b.x, by = b.y, bz = b.z, bw = b.w;
  const double dot = ax * bx + ay * by + az * bz;
  const double cx = ay * bz - az * by, cy = az * bx - ax * bz, cz = ax * by - ay * bx;
  return KQuaternion{float(aw * bx + bw * ax + cx), float(aw * by + bw * ay + cy),
                     float(aw * bz + bw * az + cz), float(aw * bw - dot)};
}

inline KQuaternion Conj(const KQuaternion& q) { return KQuaternion{-q.x, -q.y, -q.z, q.w}; }

inline KQuaternion Unit(const KQuaternion& q) {
  const double n =
      std::sqrt(double(q.x) * q.x + double(q.y) * q.y + double(q.z) * q.z + double(q.w) * q.w);
  return KQuaternion{float(q.x / n), float(q.y / n), float(q.z / n), float(q.w / n)};
}

// `v` rotated by the unit quaternion `q` as the sandwich q · v · q*.
inline KVec3 Rot(const KQuaternion& q, const KVec3& v) {
  const KQuaternion r = Mul(Mul(q, KQuaternion{v.x, v.y, v.z, 0.0f}), Conj(q));
  return KVec3{r.x, r.y, r.z};
}

inline KVec3 Add(const KVec3& a, const KVec3& b) { return KVec3{a.x + b.x, a.y + b.y, a.z + b.z}; }
inline KVec3 Sub(const KVec3& a, const KVec3& b) { return KVec3{a.x - b.x, a.y - b.y, a.z - b.z}; }

// Rotation of Euler angles in degrees: `z` about Z, then composed with `y`
// about Y and `x` about X (qZ ⊗ qY ⊗ qX).
inline KQuaternion EulerDeg(float z, float y, float x) {
  return Mul(Mul(AxisAngleDeg(0, 0, 1, z), AxisAngleDeg(0, 1, 0, y)), AxisAngleDeg(1, 0, 0, x));
}

// Model-space transform of `bone` of a local-space pose on a skeleton given
// by `parents` (parents[i] is the parent of bone i; a bone that is its own
// parent ends the chain). Bone 0 itself gives the identity.
inline std::pair<KVec3, KQuaternion> ModelOf(int bone, const std::vector<BoneData>& pose,
                                             const std::vector<int>& parents) {
  KVec3 p{0, 0, 0};
  KQuaternion q{0, 0, 0, 1};
  if (bone == 0) return {p, q};
  for (int i = bone; i >= 0 && i < static_cast<int>(parents.size());) {
    p = Add(Rot(pose[i].rotation, p), pose[i].position);
    q = Unit(Mul(pose[i].rotation, q));
    if (parents[i] == i) break;
    i = parents[i];
  }
  return {p, q};
}

// A bone key at `p` rotated by `q`.
inline testutil::Key KeyOf(const KVec3& p, const KQuaternion& q) {
  testutil::Key k;
  k.p[0] = p.x;
  k.p[1] = p.y;
  k.p[2] = p.z;
  k.q[0] = q.x;
  k.q[1] = q.y;
  k.q[2] = q.z;
  k.q[3] = q.w;
  return k;
}

// Four bones in a chain (0 its own parent, then 1 -> 0, 2 -> 1, 3 -> 2) in
// which every bone, bone 0 included, is translated and rotated.
inline const std::vector<int>& ChainParents() {
  static const std::vector<int> parents{0, 0, 1, 2};
  return parents;
}
inline std::vector<testutil::Key> ChainKeys() {
  return {KeyOf(V(0.5f, 0.1f, -0.2f), AxisAngleDeg(0, 1, 0, 30)),
          KeyOf(V(1.0f, 2.0f, 3.0f), AxisAngleDeg(1, 1, 0, 50)),
          KeyOf(V(0.3f, -0.2f, 0.7f), AxisAngleDeg(0.2f, 1, -0.4f, 35)),
          KeyOf(V(0.0f, 0.4f, 0.0f), AxisAngleDeg(1, 0, 0, 10))};
}

#define JU_EXPECT_VEC_NEAR(expected, actual, eps) \
  do {                                            \
    const pelm::KVec3 e_ = (expected);            \
    const pelm::KVec3 a_ = (actual);              \
    EXPECT_NEAR(e_.x, a_.x, eps);                 \
    EXPECT_NEAR(e_.y, a_.y, eps);                 \
    EXPECT_NEAR(e_.z, a_.z, eps);                 \
  } while (0)

#define JU_EXPECT_QUAT_NEAR(expected, actual, eps) \
  do {                                             \
    const pelm::KQuaternion e_ = (expected);       \
    const pelm::KQuaternion a_ = (actual);         \
    EXPECT_NEAR(e_.x, a_.x, eps);                  \
    EXPECT_NEAR(e_.y, a_.y, eps);                  \
    EXPECT_NEAR(e_.z, a_.z, eps);                  \
    EXPECT_NEAR(e_.w, a_.w, eps);                  \
  } while (0)

// True when two records hold the same bytes in every field the library uses.
inline bool SameBone(const BoneData& a, const BoneData& b) {
  return a.position.x == b.position.x && a.position.y == b.position.y &&
         a.position.z == b.position.z && a.rotation.x == b.rotation.x &&
         a.rotation.y == b.rotation.y && a.rotation.z == b.rotation.z &&
         a.rotation.w == b.rotation.w && a.scale == b.scale && a.valid == b.valid;
}

// ---- Controller access ----------------------------------------------------------

// The node state `id` of the controller's current graph state, or null.
inline pelm::BRIXBaseNodeState* NodeState(pelm::AnimCtrl* ctrl, uint32_t id) {
  pelm::BlendTreeGraphState* g = ctrl != nullptr ? ctrl->GetCurrentGraphState() : nullptr;
  return g != nullptr ? g->FindNode(id) : nullptr;
}

// The active-node list of the controller's last update.
inline std::vector<unsigned int> ActiveNodes(pelm::AnimCtrl* ctrl) {
  std::vector<unsigned int> ids(static_cast<size_t>(ctrl->GetActiveNodeCount()));
  ctrl->GetActiveNodeList(ids.data());
  return ids;
}

// Pose of node `id` in the last update (poisoned where nothing was copied);
// empty when the controller has none for it.
inline std::vector<BoneData> NodePose(pelm::AnimCtrl* ctrl, uint32_t id) {
  std::vector<BoneData> pose = testutil::Poisoned(static_cast<size_t>(ctrl->GetBoneCount()));
  if (!ctrl->GetPoseByNodeID(id, pose.data(), 0)) pose.clear();
  return pose;
}

// Fills every frame buffer of the controller's pool with 0xde bytes, so that
// whatever a node leaves unwritten in the next update shows.
inline void PoisonPool(pelm::AnimCtrl* ctrl) {
  pelm::PosePool& pool = ctrl->GetPosePool();
  for (uint32_t i = 0; i < pool.GetFrameBufferCount(); ++i) {
    if (BoneData* b = pool.GetPose(static_cast<int>(i))) {
      std::memset(static_cast<void*>(b), 0xde, sizeof(BoneData) * pool.GetBoneCount());
    }
  }
}

// ---- Diagnostics ------------------------------------------------------------------

// Collects what loaders report on this thread while it lives.
class DiagSink : public DOLPBase::IDiagnostics {
 public:
  DiagSink() : previous_(DOLPBase::SetThreadDiagnostics(this)) {}
  ~DiagSink() override { DOLPBase::SetThreadDiagnostics(previous_); }
  DiagSink(const DiagSink&) = delete;
  DiagSink& operator=(const DiagSink&) = delete;
  void Report(const char* jsonPath, const char* message) override {
    reports.push_back(std::string(jsonPath != nullptr ? jsonPath : "") + ": " +
                      (message != nullptr ? message : ""));
  }
  // Every report as one line each.
  std::string All() const {
    std::string s;
    for (const std::string& r : reports) s += r + "\n";
    return s;
  }
  // True when some report contains `text`.
  bool Mentions(const std::string& text) const {
    for (const std::string& r : reports) {
      if (r.find(text) != std::string::npos) return true;
    }
    return false;
  }
  std::vector<std::string> reports;

 private:
  DOLPBase::IDiagnostics* previous_;
};

}  // namespace jointutil
