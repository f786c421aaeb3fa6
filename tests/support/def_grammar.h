// A small seeded grammar of definitions for property tests: one graph state
// whose tree is drawn from the blend, selection, time and state-machine
// nodes over clip leaves, with the parameters those nodes read. Every
// generated definition is sound; a fault can then be injected into one node.
#pragma once

#include <random>
#include <string>
#include <vector>

#include "support/test_util.h"

namespace defgrammar {

constexpr int kBones = 3;
constexpr uint32_t kState = 1;

// Parameters: 0 "w" float (weights, speeds), 1 "i" int (switch selector).
inline std::string Parameters() {
  return R"([{"PARAM_Name": "w", "PARAM_Type": "float", "PARAM_Default": 0.5},)"
         R"( {"PARAM_Name": "i", "PARAM_Type": "int"}])";
}

// One generated definition: its node objects in document order (the JSON
// of each, so a fault can be injected into one) and the clip files it uses.
struct Generated {
  std::vector<std::string> nodes;
  std::vector<std::string> kinds;  // builder of each node
};

class Grammar {
 public:
  explicit Grammar(uint32_t seed) : rng_(seed) {}

  Generated Make() {
    Generated g;
    nextId_ = 10;
    const uint32_t out = nextId_++;
    Add(&g, "OUTPUT", out, std::to_string(kState), R"("BASE_ParentID": 1)");
    Tree(&g, out, 0, 0);
    return g;
  }

  // The definition text of `g`.
  static std::string Text(const Generated& g) {
    std::string children;
    for (size_t i = 0; i < g.nodes.size(); ++i) children += (i ? "," : "") + g.nodes[i];
    return testutil::Definition(
        Parameters(), "[" + testutil::GraphState(kState, "S", children) + "]", "[]", kBones);
  }

  uint32_t Draw(uint32_t n) { return static_cast<uint32_t>(rng_() % n); }

 private:
  void Add(Generated* g, const std::string& builder, uint32_t id, const std::string& parents,
           const std::string& extra) {
    g->nodes.push_back(testutil::Node(builder, id, parents, extra));
    g->kinds.push_back(builder);
  }

  // A subtree below `parent`'s input `slot` (a state of a machine when
  // `parent` is 0: no parent, reached through the machine's state list).
  uint32_t Tree(Generated* g, uint32_t parent, int slot, int depth) {
    const uint32_t id = nextId_++;
    const std::string parents = parent == 0 ? "[]" : std::to_string(parent);
    const std::string at = "\"NODE_ParentIndex\": " + std::to_string(slot);
    const uint32_t kind = depth >= 3 ? 0 : Draw(9);
    switch (kind) {
      case 1:
        Add(g, "BLEND2", id, parents, at + R"(, "BLEND_WeightParam": 0)" + Sync());
        Tree(g, id, 0, depth + 1);
        Tree(g, id, 1, depth + 1);
        break;
      case 2: {
        Add(g, "BLENDN", id, parents, at + R"(, "BLEND_WeightParam": 0)");
        const int n = 1 + static_cast<int>(Draw(3));
        for (int k = 0; k < n; ++k) Tree(g, id, k, depth + 1);
        break;
      }
      case 3: {
        Add(g, "SWITCH", id, parents, at + R"(, "SWITCH_SelectParam": 1)");
        const int n = 1 + static_cast<int>(Draw(3));
        for (int k = 0; k < n; ++k) Tree(g, id, k, depth + 1);
        break;
      }
      case 4: {
        Add(g, "SEQUENCER", id, parents, at + ", \"SEQ_PlayOrder\": " + std::to_string(Draw(3)));
        const int n = 1 + static_cast<int>(Draw(3));
        for (int k = 0; k < n; ++k) Tree(g, id, k, depth + 1);
        break;
      }
      case 5:
        Add(g, "PASSTHROUGH", id, parents, at);
        Tree(g, id, 0, depth + 1);
        break;
      case 6:
        Add(g, "SINGLEFRAME", id, parents,
            at + ", \"SINGLEFRAME_Mode\": " + std::to_string(Draw(2)) +
                ", \"SINGLEFRAME_Value\": 0." + std::to_string(Draw(10)));
        Tree(g, id, 0, depth + 1);
        break;
      case 7:
        Add(g, "MODIFYPLAYBACKSPEED", id, parents, at + R"(, "SPEED_Param": 0)");
        Tree(g, id, 0, depth + 1);
        break;
      case 8: {
        // A machine of two states that switches on the int parameter.
        const size_t self = g->nodes.size();
        Add(g, "SIMPLESM", id, parents, at);
        const uint32_t a = Tree(g, 0, 0, depth + 1);
        const uint32_t b = Tree(g, 0, 0, depth + 1);
        g->nodes[self] = testutil::Node(
            "SIMPLESM", id, parents,
            at + ", \"States\": [" + std::to_string(a) + ", " + std::to_string(b) +
                "], \"SM_InitialState\": " + std::to_string(a) +
                R"(, "Transitions": [{"NODE_ID": 1, "TRANS_Source": )" + std::to_string(a) +
                ", \"TRANS_Target\": " + std::to_string(b) +
                R"(, "TRANS_Duration": 0.2, "TRANS_Conditions": [{"COND_Kind": 0, )"
                R"("COND_ParamType": 0, "COND_ParamIndex": 1, "COND_Op": 1, "COND_Value": 1}]}])");
        break;
      }
      default:
        Add(g, "ANIMATION", id, parents,
            at + ", \"ANIM_ClipName\": \"c" + std::to_string(Draw(2)) +
                ".json\", \"NODE_Loop\": " + (Draw(2) != 0 ? "true" : "false"));
        break;
    }
    return id;
  }

  std::string Sync() { return Draw(2) != 0 ? R"(, "BLEND_Sync": true)" : ""; }

  std::mt19937 rng_;
  uint32_t nextId_ = 10;
};

// Clip files the generated definitions play (1 s and 1.5 s of motion on
// a three-bone skeleton, with markers so synchronised blends have events).
inline void WriteClips(const testutil::TempDir& dir) {
  const std::string markers =
      R"("syncMarkers": [{"id": 1, "time": 0.25}, {"id": 2, "time": 0.75}], )";
  dir.Write("c0.json", testutil::RampClip(kBones, 31, 30.0f, markers));
  dir.Write("c1.json", testutil::RampClip(kBones, 46, 30.0f, markers));
}

}  // namespace defgrammar
