// Helpers for the timing and selection node tests: tagged clips, parameter
// lists, node lookups, the active-node list and a diagnostics collector.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "anim/anim_ctrl.h"
#include "graph/base_node.h"
#include "graph/blend_tree_graph_state.h"
#include "host/base_lib.h"
#include "support/test_util.h"

namespace timingutil {

// A clip of `bones` bones and `frameCount` frames at `rate` Hz in which bone
// b of frame f sits at position (f, b, tag): the z coordinate tells clips
// apart in a final pose, the x coordinate gives the sampled frame.
inline std::string TaggedClip(int bones, int frameCount, float rate, float tag) {
  std::vector<std::vector<testutil::Key>> frames(frameCount, std::vector<testutil::Key>(bones));
  for (int f = 0; f < frameCount; ++f) {
    for (int b = 0; b < bones; ++b) {
      frames[f][b].p[0] = static_cast<float>(f);
      frames[f][b].p[1] = static_cast<float>(b);
      frames[f][b].p[2] = tag;
    }
  }
  return testutil::ClipJson(frames, rate);
}

// One entry of "HSM_Parameters".
inline std::string IntParam(const std::string& name, int value) {
  return "{\"PARAM_Name\": \"" + name +
         "\", \"PARAM_Type\": \"int\", \"PARAM_Default\": " + std::to_string(value) + "}";
}
inline std::string FloatParam(const std::string& name, float value) {
  return "{\"PARAM_Name\": \"" + name +
         "\", \"PARAM_Type\": \"float\", \"PARAM_Default\": " + std::to_string(value) + "}";
}

// An Animation node in input slot `slot` of `parent`.
inline std::string ClipNode(uint32_t id, uint32_t parent, int slot, const std::string& clip,
                            bool loop = false) {
  return testutil::Node("ANIMATION", id, std::to_string(parent),
                        "\"NODE_ParentIndex\": " + std::to_string(slot) +
                            ", \"ANIM_ClipName\": \"" + clip +
                            "\", \"NODE_Loop\": " + (loop ? "true" : "false"));
}

// A one-state definition (state 1, output node 2) with `bones` chain bones.
inline std::string OneGraph(const std::vector<std::string>& params,
                            const std::vector<std::string>& nodes, int bones) {
  std::string p = "[";
  for (size_t i = 0; i < params.size(); ++i) p += (i ? "," : "") + params[i];
  p += "]";
  std::string children = testutil::Output(2, 1);
  for (const std::string& n : nodes) children += "," + n;
  return testutil::Definition(p, "[" + testutil::GraphState(1, "g", children) + "]", "[]", bones,
                              "\"HSM_InitialState\": 1");
}

// The state of node `id` in the controller's current graph, viewed as T.
template <class T>
T* NodeOf(pelm::AnimCtrl* c, uint32_t id) {
  if (c == nullptr || c->GetCurrentGraphState() == nullptr) return nullptr;
  return dynamic_cast<T*>(c->GetCurrentGraphState()->FindNode(id));
}

// True when node `id` was evaluated in the last update.
inline bool WasActive(pelm::AnimCtrl* c, uint32_t id) {
  std::vector<unsigned int> list(static_cast<size_t>(std::max(0, c->GetActiveNodeCount())));
  if (!list.empty() && !c->GetActiveNodeList(list.data())) return false;
  return std::find(list.begin(), list.end(), id) != list.end();
}

inline int IntParamOf(pelm::AnimCtrl* c, unsigned int index) {
  int v = -1000;
  c->GetParameter(index, v);
  return v;
}

// Collects loader diagnostics on the calling thread while alive.
class DiagCollector : public DOLPBase::IDiagnostics {
 public:
  DiagCollector() : previous_(DOLPBase::SetThreadDiagnostics(this)) {}
  ~DiagCollector() override { DOLPBase::SetThreadDiagnostics(previous_); }
  void Report(const char* jsonPath, const char* message) override {
    entries.push_back(std::string(jsonPath) + ": " + message);
  }
  bool Mentions(const std::string& text) const {
    for (const std::string& e : entries) {
      if (e.find(text) != std::string::npos) return true;
    }
    return false;
  }
  std::vector<std::string> entries;

 private:
  DOLPBase::IDiagnostics* previous_;
};

}  // namespace timingutil
