// Helpers for the blend-node tests: constant clips whose bones sit at a known
// x offset, small one-state definitions, and direct access to node states.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "anim/anim_ctrl.h"
#include "graph/base_node.h"
#include "graph/blend_tree_graph_state.h"
#include "host/hsm.h"
#include "nodes/animation.h"
#include "pose/bone_data.h"
#include "pose/pose_pool.h"
#include "support/test_util.h"

namespace blendutil {

// A clip of `bones` bones, `frames` frames at 10 Hz, in which bone b sits at
// (x, b, 0) with identity rotation in every frame. `extra` is spliced into
// the top-level object. (Sampling marks every bone inside the level-of-detail
// mask valid, so bones without data are made with a Filter node instead.)
inline std::string ConstClip(int bones, int frames, float x, const std::string& extra = "") {
  std::vector<std::vector<testutil::Key>> keys(frames, std::vector<testutil::Key>(bones));
  for (auto& frame : keys) {
    for (int b = 0; b < bones; ++b) {
      frame[b].p[0] = x;
      frame[b].p[1] = static_cast<float>(b);
    }
  }
  return testutil::ClipJson(keys, 10.0f, extra);
}

// Parameter list text with one float parameter per name, all defaulting to 0.
inline std::string FloatParams(const std::vector<std::string>& names) {
  std::string s = "[";
  for (size_t i = 0; i < names.size(); ++i) {
    s += (i ? "," : "") + std::string("{\"PARAM_Name\": \"") + names[i] +
         "\", \"PARAM_Type\": \"float\", \"PARAM_Default\": 0.0}";
  }
  return s + "]";
}

// A looping Animation node playing `clip`, in input slot `slot` of `parent`.
inline std::string Anim(uint32_t id, uint32_t parent, int slot, const std::string& clip) {
  return testutil::Node("ANIMATION", id, std::to_string(parent),
                        "\"NODE_ParentIndex\": " + std::to_string(slot) +
                            ", \"ANIM_ClipName\": \"" + clip + "\", \"NODE_Loop\": true");
}

// A definition with one graph state (ID 1) whose output node (ID 10) is fed
// by the node of ID 20; `children` are the other node objects.
inline std::string OneGraph(const std::string& params, const std::string& children, int bones) {
  return testutil::Definition(
      params, "[" + testutil::GraphState(1, "G", testutil::Output(10, 1) + "," + children) + "]",
      "[]", bones);
}

// The state of node `id` in the controller's current graph, cast to T.
template <class T>
T* NodeOf(pelm::AnimCtrl* c, uint32_t id) {
  pelm::BlendTreeGraphState* g = c != nullptr ? c->GetCurrentGraphState() : nullptr;
  return g != nullptr ? dynamic_cast<T*>(g->FindNode(id)) : nullptr;
}

// The final pose of the last update, read into a poisoned buffer.
inline std::vector<pelm::BoneData> FinalPose(pelm::AnimCtrl* c) {
  std::vector<pelm::BoneData> pose = testutil::Poisoned(static_cast<size_t>(c->GetBoneCount()));
  EXPECT_TRUE(c->GetFinalPose(pose.data()));
  return pose;
}

// The pose node `id` produced in the last update, read into a poisoned
// buffer; empty when the node has none.
inline std::vector<pelm::BoneData> NodePose(pelm::AnimCtrl* c, uint32_t id) {
  std::vector<pelm::BoneData> pose = testutil::Poisoned(static_cast<size_t>(c->GetBoneCount()));
  if (!c->GetPoseByNodeID(id, pose.data(), 0)) pose.clear();
  return pose;
}

// A Filter node in slot `slot` of `parent` with mask text `mask`.
inline std::string Filter(uint32_t id, uint32_t parent, int slot, const std::string& mask) {
  return testutil::Node("FILTER", id, std::to_string(parent),
                        "\"NODE_ParentIndex\": " + std::to_string(slot) +
                            (mask.empty() ? "" : ", \"FILTER_BoneMask\": " + mask));
}

// True when node `id` was evaluated in the last update.
inline bool WasActive(pelm::AnimCtrl* c, uint32_t id) {
  std::vector<unsigned int> ids(static_cast<size_t>(c->GetActiveNodeCount()));
  if (!ids.empty()) c->GetActiveNodeList(ids.data());
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// Files `delta` as the root motion of pose `key` in the current frame.
inline void FileDelta(pelm::AnimCtrl* c, int key, const pelm::TrajectoryDelta& delta) {
  pelm::TrajectoryDelta* d = nullptr;
  c->GetPosePool().AcquireTrajectoryDelta(key, &d);
  ASSERT_NE(d, nullptr);
  *d = delta;
}

inline pelm::TrajectoryDelta Delta(float px, float py, float pz, pelm::KQuaternion q) {
  pelm::TrajectoryDelta d;
  d.position = pelm::KVec3{px, py, pz};
  d.rotation = q;
  return d;
}

// Clip name stored in a clip event record (start, wrap and end events).
inline std::string EventClipName(const pelm::GenericEvent& e) {
  const char* field = reinterpret_cast<const char*>(&e) + 160;
  return std::string(field, strnlen(field, 255));
}

}  // namespace blendutil
