/*
 * Generates the clips and the JSON definitions that the benchmark cases run on, and wraps the
 * manager that turns a definition into started controllers. Clip keys come from formulas, so a
 * clip index and bone count give the same motion in every run. A case builds a definition string,
 * hands it to a ControllerSet, and calls Make; constructing the set asks for the clip root, which
 * writes all clip files on first use. Node IDs in the definitions are fixed, because the cases
 * list them again to check that the nodes were built.
 */
#include "bench/bench_support.h"

#include <cmath>
#include <string>
#include <vector>

#include "graph/blend_tree_graph_state.h"
#include "host/clip_format.h"
#include "support/test_util.h"

namespace animbench {

namespace {

// Bone counts the cases run at; clips are written for each.
constexpr int kBoneCounts[] = {8, 16, 32, 64, 128, 256};

// Returns keys as frames[f][b]. The scale of each key is left at its default.
std::vector<std::vector<testutil::Key>> ClipKeys(int index, int bones) {
  std::vector<std::vector<testutil::Key>> frames(kClipFrames, std::vector<testutil::Key>(bones));
  // Dividing by kClipFrames - 1 makes frame 60 land on a phase of 2 pi, the same pose as frame 0.
  const float twoPi = 6.2831853f;
  for (int f = 0; f < kClipFrames; ++f) {
    // One cycle over the clip's 2 s, so the loop is seamless.
    const float phase = twoPi * static_cast<float>(f) / static_cast<float>(kClipFrames - 1);
    for (int b = 0; b < bones; ++b) {
      testutil::Key& k = frames[f][b];
      // Phase offset that separates bones and clips: bone 2 of clip 1 gets 0.74 + 1.3 = 2.04 rad.
      const float off = 0.37f * static_cast<float>(b) + 1.3f * static_cast<float>(index);
      k.p[0] = 0.05f * std::sin(phase + off);
      k.p[1] = 1.0f;
      k.p[2] = 0.05f * std::cos(phase + off);
      // Axis differs per bone and clip; angle sways within +-0.6 rad.
      float ax = std::sin(off);
      float ay = std::cos(1.7f * off);
      float az = 0.5f;
      // The fixed 0.5 in az keeps the length at 0.5 or more, so the divisions below cannot hit
      // zero.
      const float len = std::sqrt(ax * ax + ay * ay + az * az);
      ax /= len;
      ay /= len;
      az /= len;
      // The sway is centred on 0.2 rad times the clip index: clip 0 moves between -0.6 and 0.6,
      // clip 4 between 0.2 and 1.4.
      const float angle = 0.6f * std::sin(phase + off) + 0.2f * static_cast<float>(index);
      // Axis and angle to quaternion (x, y, z, w) by the half angle; the unit axis makes the
      // result unit length.
      const float s = std::sin(angle / 2.0f);
      k.q[0] = ax * s;
      k.q[1] = ay * s;
      k.q[2] = az * s;
      k.q[3] = std::cos(angle / 2.0f);
    }
  }
  return frames;
}

// Writes every clip on construction; the directory goes with the process.
struct ClipDir {
  // Writes 6 bone counts times 5 clips, 30 JSON files. A compact file is added only where encoding
  // succeeds, so a failure shows up later as a clip that does not load.
  ClipDir() {
    for (int bones : kBoneCounts) {
      for (int i = 0; i < kClipCount; ++i) {
        const std::string json = testutil::ClipJson(ClipKeys(i, bones), kClipRate);
        dir.Write(ClipName(i, bones), json);
        std::string compact;
        std::string error;
        if (pelm::EncodeCompactClip(json.data(), json.size(), ClipName(i, bones), {}, &compact,
                                    &error, nullptr)) {
          dir.Write(CompactClipName(i, bones), compact);
        }
      }
    }
  }
  testutil::TempDir dir;
};

// `slot` is the input position at the parent. The clip name goes into the JSON unescaped, so it
// must hold no quotes or backslashes.
std::string Anim(uint32_t id, uint32_t parent, int slot, const std::string& clip) {
  return testutil::Node("ANIMATION", id, std::to_string(parent),
                        "\"NODE_ParentIndex\": " + std::to_string(slot) +
                            ", \"ANIM_ClipName\": \"" + clip + "\", \"NODE_Loop\": true");
}

// An Animation node no node takes as input (a state of a SimpleSM).
std::string StateAnim(uint32_t id, const std::string& clip) {
  return testutil::Node("ANIMATION", id, "[]",
                        "\"ANIM_ClipName\": \"" + clip + "\", \"NODE_Loop\": true");
}

std::string FloatParam(const char* name, float value) {
  return std::string("{\"PARAM_Name\": \"") + name +
         "\", \"PARAM_Type\": \"float\", \"PARAM_Default\": " + std::to_string(value) + "}";
}

std::string IntParam(const char* name, int value) {
  return std::string("{\"PARAM_Name\": \"") + name +
         "\", \"PARAM_Type\": \"int\", \"PARAM_Default\": " + std::to_string(value) + "}";
}

// "int parameter `index` == `value`" as a condition list.
std::string IntIs(unsigned index, int value) {
  return "[{\"COND_Kind\": 0, \"COND_ParamType\": 0, \"COND_ParamIndex\": " +
         std::to_string(index) + ", \"COND_Op\": 1, \"COND_Value\": " + std::to_string(value) +
         "}]";
}

// `conditions` must already be a JSON array, as IntIs returns it.
std::string Trans(uint32_t id, uint32_t from, uint32_t to, float seconds,
                  const std::string& conditions) {
  return "{\"NODE_ID\": " + std::to_string(id) + ", \"TRANS_Source\": " + std::to_string(from) +
         ", \"TRANS_Target\": " + std::to_string(to) +
         ", \"TRANS_Duration\": " + std::to_string(seconds) +
         ", \"TRANS_Conditions\": " + conditions + "}";
}

// `children` is a comma-separated node list without a leading comma, and its top node must name
// 10, the output node, as its parent.
std::string OneGraph(const std::string& params, const std::string& children, int bones) {
  return testutil::Definition(
      params, "[" + testutil::GraphState(1, "G", testutil::Output(10, 1) + "," + children) + "]",
      "[]", bones);
}

}  // namespace

// Converts the very keys that ClipDir writes to the files, so the poses match the JSON clips
// without reading them back.
std::vector<std::vector<pelm::BoneData>> ClipFrames(int index, int bones) {
  const auto keys = ClipKeys(index, bones);
  std::vector<std::vector<pelm::BoneData>> out(keys.size(), std::vector<pelm::BoneData>(bones));
  for (size_t f = 0; f < keys.size(); ++f) {
    for (int b = 0; b < bones; ++b) {
      const testutil::Key& k = keys[f][b];
      pelm::BoneData& d = out[f][b];
      d.position = pelm::KVec3{k.p[0], k.p[1], k.p[2]};
      d.rotation = pelm::KQuaternion{k.q[0], k.q[1], k.q[2], k.q[3]};
      d.scale = k.s;
      d.valid = true;
    }
  }
  return out;
}

// The first call writes every clip and is slow; later calls only return the path. Initialization
// of the local static is thread-safe.
const std::string& ClipRoot() {
  static const ClipDir clips;  // removed at exit
  return clips.dir.path();
}

std::string ClipName(int index, int bones) {
  return "clips/c" + std::to_string(index) + "_" + std::to_string(bones) + ".json";
}

// Swaps the five characters of ".json" for ".ancl": "clips/c0_64.json" becomes "clips/c0_64.ancl".
std::string CompactClipName(int index, int bones) {
  std::string name = ClipName(index, bones);
  return name.replace(name.size() - 5, 5, ".ancl");
}

std::string OneClipDef(int bones) {
  return OneGraph("[]", Anim(20, 10, 0, ClipName(0, bones)), bones);
}

std::string Blend2Def(int bones) {
  return OneGraph("[" + FloatParam("w", 0.35f) + "]",
                  testutil::Node("BLEND2", 20, "10", "\"BLEND_WeightParam\": 0") + "," +
                      Anim(21, 20, 0, ClipName(0, bones)) + "," +
                      Anim(22, 20, 1, ClipName(1, bones)),
                  bones);
}

// The blend node is 20 and its inputs are 21 to 25 in slots 0 to 4, one for each generated clip.
std::string BlendNDef(int bones) {
  std::string children = testutil::Node(
      "BLENDN", 20, "10",
      "\"BLEND_WeightParam\": 0, \"BLENDN_RangeMin\": 0.0, \"BLENDN_RangeMax\": 1.0");
  for (int i = 0; i < kClipCount; ++i) {
    children += "," + Anim(21 + static_cast<uint32_t>(i), 20, i, ClipName(i, bones));
  }
  return OneGraph("[" + FloatParam("p", 0.0f) + "]", children, bones);
}

std::string SimpleSMDef(int bones) {
  // Both transitions hold whenever they are tried (p stays 0), and a running
  // cross-fade is never interrupted: each one runs its 10 s and the next one
  // starts in the update after.
  const std::string transitions =
      "[" + Trans(1, 31, 32, 10.0f, IntIs(0, 0)) + "," + Trans(2, 32, 31, 10.0f, IntIs(0, 0)) + "]";
  // The two clip states are listed by ID in the machine node and carry no parent of their own.
  const std::string sm = testutil::Node(
      "SIMPLESM", 20, "10",
      "\"States\": [31, 32], \"Transitions\": " + transitions + ", \"SM_InitialState\": 31");
  return OneGraph(
      "[" + IntParam("p", 0) + "]",
      sm + "," + StateAnim(31, ClipName(0, bones)) + "," + StateAnim(32, ClipName(1, bones)),
      bones);
}

// The parameter defaults to 0, so the controller stays in state 1 until a caller sets it to 1.
std::string StateFadeDef(int bones) {
  const std::string states =
      "[" +
      testutil::GraphState(1, "A",
                           testutil::Output(10, 1) + "," + Anim(11, 10, 0, ClipName(0, bones))) +
      "," +
      testutil::GraphState(2, "B",
                           testutil::Output(20, 2) + "," + Anim(21, 20, 0, ClipName(1, bones))) +
      "]";
  const std::string transitions =
      "[" + Trans(1, 1, 2, 0.25f, IntIs(0, 1)) + "," + Trans(2, 2, 1, 0.25f, IntIs(0, 0)) + "]";
  return testutil::Definition("[" + IntParam("p", 0) + "]", states, transitions, bones,
                              "\"HSM_InitialState\": 1");
}

// `nodeIds` must not be null; it is cleared and receives the tree nodes but not the output. With
// nodeCount 6 the tree has 5 nodes: 1 and 2 blend, 3 to 5 are leaves. An even nodeCount gives
// every Blend2 both inputs.
std::string LargeDef(int bones, int nodeCount, std::vector<uint32_t>* nodeIds) {
  // Heap numbering: tree node h (1-based) takes inputs 2h and 2h + 1; the
  // `nodeCount - 1` tree nodes below the output are Blend2 nodes where they
  // have inputs and Animation leaves otherwise. Node h has ID 100 + h.
  const int tree = nodeCount - 1;
  std::string children = testutil::Output(10, 1);
  nodeIds->clear();
  for (int h = 1; h <= tree; ++h) {
    const uint32_t id = 100 + static_cast<uint32_t>(h);
    const uint32_t parent = h == 1 ? 10 : 100 + static_cast<uint32_t>(h / 2);
    // Node 2h goes to slot 0 and 2h + 1 to slot 1 of node h. The same parity picks the leaf's
    // clip, so sibling leaves play different clips.
    const int slot = h == 1 ? 0 : h % 2;
    nodeIds->push_back(id);
    children += ",";
    if (2 * h <= tree) {
      children += testutil::Node(
          "BLEND2", id, std::to_string(parent),
          "\"NODE_ParentIndex\": " + std::to_string(slot) + ", \"BLEND_WeightParam\": 0");
    } else {
      children += Anim(id, parent, slot, ClipName(h % 2, bones));
    }
  }
  return testutil::Definition("[" + FloatParam("w", 0.35f) + "]",
                              "[" + testutil::GraphState(1, "Big", children) + "]", "[]", bones);
}

// The root path is set before loading because the clip names in the definition are relative to it.
// An empty key marks a failed load, which Loaded and Make test.
ControllerSet::ControllerSet(const std::string& json, DOLPBase::IHSMAlloc* alloc) : mgr_(alloc) {
  mgr_.SetClientRootPath(ClipRoot());
  key_ = mgr_.LoadAnimDefFromBuffer(json.data(), json.size(), "bench");
}

ControllerSet::~ControllerSet() = default;

// The caller hands the result back through Destroy. A machine of another type is destroyed here,
// so nothing is left over when null is returned.
pelm::AnimCtrl* ControllerSet::Make() {
  if (key_.empty()) return nullptr;
  pelm::HSM* m = mgr_.CreateMachine(key_);
  auto* c = dynamic_cast<pelm::AnimCtrl*>(m);
  if (c == nullptr) {
    if (m != nullptr) pelm::HSMManager::DestroyMachine(m);
    return nullptr;
  }
  c->Start();
  return c;
}

// Null is accepted, so a case can pass on the result of a failed Make.
void ControllerSet::Destroy(pelm::AnimCtrl* c) {
  if (c != nullptr) pelm::HSMManager::DestroyMachine(c);
}

// Searches the current graph state only, so nodes of another top-level state would be reported as
// missing. An empty list still requires a current graph.
std::string CheckNodes(pelm::AnimCtrl* c, const std::vector<uint32_t>& ids) {
  pelm::BlendTreeGraphState* g = c != nullptr ? c->GetCurrentGraphState() : nullptr;
  if (g == nullptr) return "the controller has no current graph";
  for (uint32_t id : ids) {
    if (g->FindNode(id) == nullptr) return "node " + std::to_string(id) + " was not built";
  }
  return std::string();
}

// With 1000 updates of 64 bones per iteration, t_update is the time divided by 1000 times the
// iterations, and t_bone by 64000 times the iterations.
void SetRateCounters(benchmark::State& state, double updates, int bones) {
  // A rate of (v * iterations / seconds), inverted: seconds per v.
  const auto flags = benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert;
  state.counters["t_update"] = benchmark::Counter(updates, flags);
  state.counters["t_bone"] = benchmark::Counter(updates * bones, flags);
}

}  // namespace animbench
