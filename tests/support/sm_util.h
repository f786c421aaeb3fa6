// Helpers for the embedded state machine and cross-fade tests: constant and
// ramp clips, node, transition and condition objects, node lookups and a
// diagnostics collector.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "anim/anim_ctrl.h"
#include "graph/blend_tree_graph_state.h"
#include "host/base_lib.h"
#include "support/test_util.h"

namespace smutil {

// A 2-frame clip of `bones` bones in which every bone b sits at (x, b, 0)
// with rotation `angle` radians about Z.
inline std::string ConstClip(int bones, float x, float angle = 0.0f) {
  std::vector<std::vector<testutil::Key>> frames(2, std::vector<testutil::Key>(bones));
  for (auto& frame : frames) {
    for (int b = 0; b < bones; ++b) {
      frame[b].p[0] = x;
      frame[b].p[1] = static_cast<float>(b);
      frame[b].q[2] = std::sin(angle / 2.0f);
      frame[b].q[3] = std::cos(angle / 2.0f);
    }
  }
  return testutil::ClipJson(frames, 10.0f);
}

// A ramp clip at 10 Hz lasting `seconds`: bone positions have x = clock in
// tenths of a second (x = 10 * t), so a pose tells the clock it was sampled at.
inline std::string TenHzRamp(int bones, int seconds, const std::string& markers = "") {
  const std::string extra = markers.empty() ? "" : "\"syncMarkers\": " + markers + ", ";
  return testutil::RampClip(bones, seconds * 10 + 1, 10.0f, extra);
}

// An Animation node that no node takes as an input (a SimpleSM state),
// named "n<id>" unless `name` is given.
inline std::string StateClip(uint32_t id, const std::string& clip, bool loop = true,
                             const char* name = nullptr) {
  return "{\"NODE_Builder\": \"ANIMATION\", \"NODE_ID\": " + std::to_string(id) +
         ", \"NODE_ParentIDs\": [], \"NODE_Name\": \"" +
         (name == nullptr ? "n" + std::to_string(id) : std::string(name)) +
         "\", \"ANIM_ClipName\": \"" + clip + "\", \"NODE_Loop\": " + (loop ? "true" : "false") +
         "}";
}

// A SimpleSM node under `parent`: "States" and "Transitions" are JSON texts.
inline std::string SimpleSM(uint32_t id, uint32_t parent, const std::string& states,
                            const std::string& transitions, const std::string& extra = "") {
  return testutil::Node("SIMPLESM", id, std::to_string(parent),
                        "\"States\": " + states + ", \"Transitions\": " + transitions +
                            (extra.empty() ? "" : ", " + extra));
}

// One element of "Transitions"; `conditions` is the JSON array text.
inline std::string Trans(uint32_t id, uint32_t source, uint32_t target,
                         const std::string& conditions, const std::string& extra = "") {
  return "{\"NODE_ID\": " + std::to_string(id) + ", \"TRANS_Source\": " + std::to_string(source) +
         ", \"TRANS_Target\": " + std::to_string(target) + ", \"TRANS_Conditions\": " + conditions +
         (extra.empty() ? "" : ", " + extra) + "}";
}

// Condition objects.
inline std::string IntCond(unsigned index, unsigned op, int value) {
  return "{\"COND_Kind\": 0, \"COND_ParamType\": 0, \"COND_ParamIndex\": " + std::to_string(index) +
         ", \"COND_Op\": " + std::to_string(op) + ", \"COND_Value\": " + std::to_string(value) +
         "}";
}
inline std::string FloatCond(unsigned index, unsigned op, const std::string& value) {
  return "{\"COND_Kind\": 0, \"COND_ParamType\": 1, \"COND_ParamIndex\": " + std::to_string(index) +
         ", \"COND_Op\": " + std::to_string(op) + ", \"COND_Value\": " + value + "}";
}
inline std::string MsgCond(const std::string& name) {
  return "{\"COND_Kind\": 0, \"COND_ParamType\": 2, \"COND_Value\": \"" + name + "\"}";
}
inline std::string FracCond(uint32_t source, const std::string& threshold) {
  return "{\"COND_Kind\": 1, \"COND_SourceID\": " + std::to_string(source) +
         ", \"COND_Threshold\": " + threshold + "}";
}

inline std::string IntParam(const std::string& name, int value) {
  return "{\"PARAM_Name\": \"" + name +
         "\", \"PARAM_Type\": \"int\", \"PARAM_Default\": " + std::to_string(value) + "}";
}
inline std::string FloatParam(const std::string& name, float value) {
  return "{\"PARAM_Name\": \"" + name +
         "\", \"PARAM_Type\": \"float\", \"PARAM_Default\": " + std::to_string(value) + "}";
}

// Joins JSON texts with commas.
inline std::string Join(const std::vector<std::string>& parts) {
  std::string s;
  for (size_t i = 0; i < parts.size(); ++i) s += (i ? "," : "") + parts[i];
  return s;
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
  if (!list.empty()) c->GetActiveNodeList(list.data());
  return std::find(list.begin(), list.end(), id) != list.end();
}

// The controller's final pose (poisoned first, so bones it did not write show).
inline std::vector<pelm::BoneData> FinalPose(pelm::AnimCtrl* c) {
  auto pose = testutil::Poisoned(static_cast<size_t>(c->GetBoneCount()));
  c->GetFinalPose(pose.data());
  return pose;
}

// Collects loader diagnostics on the calling thread while alive.
class DiagCollector : public DOLPBase::IDiagnostics {
 public:
  DiagCollector() : previous_(DOLPBase::SetThreadDiagnostics(this)) {}
  ~DiagCollector() override { DOLPBase::SetThreadDiagnostics(previous_); }
  DiagCollector(const DiagCollector&) = delete;
  DiagCollector& operator=(const DiagCollector&) = delete;
  void Report(const char* jsonPath, const char* message) override {
    entries.push_back(std::string(jsonPath != nullptr ? jsonPath : "") + ": " + message);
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

}  // namespace smutil
