// A small seeded grammar of definitions for property tests.
//
// A definition has one to three blend-tree states, sometimes a random state
// over them, top-level transitions with int, float and message conditions,
// and sometimes an anchor and a second level of detail. Each state's tree is drawn from every node
// type the loaders know (leaves, one-input nodes, two- and many-input blends, embedded machines
// with parameter, fraction and message conditions), with the parameters those nodes read and write.
// Every generated definition is sound.
//
// A definition is held as a tree of JSON values (`J`), so one fault can then
// be injected anywhere in it (`InjectFault`): a member of the wrong type or
// out of range, a parameter index naming no parameter or one of the wrong
// type, a node without the input it needs, a node wired into an input slot its
// parent never reads, a random state that can play nothing, a broken
// condition, a misspelt key or builder, a clip or mask that cannot be read,
// a joint that names no bone, a skeleton without bones. The fault says where its
// finding must be (a JSON pointer; the finding may be at it or below it).
#pragma once

#include <algorithm>
#include <initializer_list>
#include <random>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "support/test_util.h"

namespace defgrammar {

constexpr int kBones = 3;

// Parameter indices.
enum Param : int {
  kWeight = 0,  // float: weights, speeds, float conditions
  kSelect,      // int: switch selector, int conditions
  kVector,      // vec3: joint positions, IK and matching vectors
  kAngles,      // vec3: joint rotations (degrees)
  kJointPos,    // vec3: written by ExtractJointInfo
  kJointRot,    // vec4: written by ExtractJointInfo
  kEntry,       // int: written by Sequencer
  kDone,        // int: written by Sequencer
};

inline const char* const kMessage = "go";

// A JSON value under construction: a literal, an object with its members in
// order, or an array.
struct J {
  enum class Kind { kRaw, kObject, kArray };
  Kind kind = Kind::kRaw;
  std::string raw;
  std::vector<std::pair<std::string, J>> members;
  std::vector<J> items;

  static J Raw(std::string text) {
    J j;
    j.raw = std::move(text);
    return j;
  }
  static J Str(const std::string& s) { return Raw("\"" + s + "\""); }
  static J Num(long n) { return Raw(std::to_string(n)); }
  static J Object() {
    J j;
    j.kind = Kind::kObject;
    return j;
  }
  static J Array() {
    J j;
    j.kind = Kind::kArray;
    return j;
  }

  J& Set(const std::string& key, J v) {
    for (auto& m : members) {
      if (m.first == key) return m.second = std::move(v);
    }
    members.emplace_back(key, std::move(v));
    return members.back().second;
  }
  J* Get(const std::string& key) {
    for (auto& m : members) {
      if (m.first == key) return &m.second;
    }
    return nullptr;
  }
  const J* Get(const std::string& key) const { return const_cast<J*>(this)->Get(key); }
  bool Has(const std::string& key) const { return Get(key) != nullptr; }
  J& Push(J v) {
    items.push_back(std::move(v));
    return items.back();
  }

  std::string Text() const {
    switch (kind) {
      case Kind::kRaw:
        return raw;
      case Kind::kObject: {
        std::string s = "{";
        for (size_t i = 0; i < members.size(); ++i) {
          s += (i ? ", \"" : "\"") + members[i].first + "\": " + members[i].second.Text();
        }
        return s + "}";
      }
      case Kind::kArray: {
        std::string s = "[";
        for (size_t i = 0; i < items.size(); ++i) s += (i ? ", " : "") + items[i].Text();
        return s + "]";
      }
    }
    return "";
  }
};

inline J Node(const std::string& builder, uint32_t id, const std::string& parents, uint32_t slot) {
  J n = J::Object();
  n.Set("NODE_Builder", J::Str(builder));
  n.Set("NODE_ID", J::Num(id));
  n.Set("NODE_ParentIDs", J::Raw(parents));
  n.Set("NODE_Name", J::Str("n" + std::to_string(id)));
  n.Set("NODE_ParentIndex", J::Num(slot));
  return n;
}

inline std::string Str(const J* j) {
  return j != nullptr && j->raw.size() >= 2 ? j->raw.substr(1, j->raw.size() - 2) : "";
}
inline long Int(const J* j) { return j != nullptr ? std::stol(j->raw) : -1; }

// A parameter-reading condition, a message condition or (inside a graph) a
// fraction condition on node `source`.
inline J Condition(uint32_t draw, uint32_t source, long intValue) {
  J c = J::Object();
  if (draw == 0 || (draw == 3 && source == 0)) {
    c.Set("COND_Kind", J::Num(0));
    c.Set("COND_ParamType", J::Num(0));
    c.Set("COND_ParamIndex", J::Num(kSelect));
    c.Set("COND_Op", J::Num(1));
    c.Set("COND_Value", J::Num(intValue));
  } else if (draw == 1) {
    c.Set("COND_Kind", J::Num(0));
    c.Set("COND_ParamType", J::Num(1));
    c.Set("COND_ParamIndex", J::Num(kWeight));
    c.Set("COND_Op", J::Num(3));
    c.Set("COND_Value", J::Raw("0.5"));
  } else if (draw == 2) {
    c.Set("COND_Kind", J::Num(0));
    c.Set("COND_ParamType", J::Num(2));
    c.Set("COND_Value", J::Str(kMessage));
  } else {
    c.Set("COND_Kind", J::Num(1));
    c.Set("COND_SourceID", J::Num(source));
    c.Set("COND_Threshold", J::Raw("0.5"));
  }
  return c;
}

class Grammar {
 public:
  explicit Grammar(uint32_t seed) : rng_(seed) {}

  uint32_t Draw(uint32_t n) { return static_cast<uint32_t>(rng_() % n); }

  // A sound definition.
  J Make() {
    J def = J::Object();
    def.Set("HSM_Parameters", Parameters());
    J& states = def.Set("HSM_States", J::Array());
    const uint32_t graphs = 1 + Draw(3);
    for (uint32_t s = 1; s <= graphs; ++s) states.Push(GraphState(s));
    const bool random = Draw(3) == 0;
    std::vector<uint32_t> ids;
    for (uint32_t s = 1; s <= graphs; ++s) ids.push_back(s);
    if (random) {
      J r = J::Object();
      r.Set("NODE_Name", J::Str("Pick"));
      r.Set("NODE_ID", J::Num(kRandomState));
      r.Set("NODE_Builder", J::Str("RANDOM"));
      J kids = J::Array();
      for (uint32_t s = 1; s <= graphs; ++s) {
        if (s == 1 || Draw(2) != 0) kids.Push(J::Num(s));
      }
      r.Set("RANDOM_Children", std::move(kids));
      states.Push(std::move(r));
      ids.push_back(kRandomState);
    }
    J& transitions = def.Set("HSM_Transitions", J::Array());
    for (uint32_t t = 0; t < ids.size() + Draw(2); ++t) {
      J tr = J::Object();
      tr.Set("NODE_ID", J::Num(t + 1));
      tr.Set("TRANS_Source", J::Num(ids[Draw(static_cast<uint32_t>(ids.size()))]));
      tr.Set("TRANS_Target", J::Num(ids[Draw(static_cast<uint32_t>(ids.size()))]));
      tr.Set("TRANS_Duration", J::Raw(Draw(2) != 0 ? "0.2" : "0"));
      if (Draw(3) == 0) tr.Set("TRANS_Priority", J::Num(Draw(9)));
      if (Draw(3) == 0) tr.Set("TRANS_BlendMode", J::Str(Draw(2) ? "inertial" : "crossfade"));
      if (Draw(4) == 0) {
        tr.Set("TRANS_AltStart", J::Raw("true"));
        if (Draw(2) != 0) {
          tr.Set("TRANS_UseSourcePosition", J::Raw("true"));
        } else {
          tr.Set("TRANS_AltStartTime", J::Raw("0.25"));
        }
      }
      if (Draw(4) == 0) tr.Set("TRANS_WaitForMarker", J::Raw(Draw(2) ? "true" : "[1]"));
      if (Draw(3) == 0) tr.Set("TRANS_Combine", J::Str("PELM_CONDITION_BOOLEAN_LOGICAL_AND"));
      J conds = J::Array();
      const uint32_t n = 1 + Draw(2);
      for (uint32_t k = 0; k < n; ++k) conds.Push(Condition(Draw(3), 0, Draw(3)));
      tr.Set("TRANS_Conditions", std::move(conds));
      transitions.Push(std::move(tr));
    }
    if (Draw(2) != 0)
      def.Set("HSM_InitialState", J::Num(ids[Draw(static_cast<uint32_t>(ids.size()))]));
    def.Set("SKELETON", J::Raw(testutil::ChainSkeleton(kBones).substr(12)));
    if (Draw(3) == 0) def.Set("LOD_MaskFiles", J::Raw(R"(["", "m.json"])"));
    if (Draw(3) == 0) {
      def.Set("ANCHOR", J::Raw(R"({"ANCHOR_Offset": [0, 0.1, 0], "ANCHOR_Bone": )" +
                               std::to_string(Draw(kBones)) + "}"));
    }
    return def;
  }

  static constexpr uint32_t kRandomState = 9;

 private:
  static J Parameters() {
    return J::Raw(R"([{"PARAM_Name": "w", "PARAM_Type": "float", "PARAM_Default": 0.5},)"
                  R"( {"PARAM_Name": "i", "PARAM_Type": "int"},)"
                  R"( {"PARAM_Name": "v", "PARAM_Type": "vec3", "PARAM_Default": [0.1, 0.2, 0.3]},)"
                  R"( {"PARAM_Name": "e", "PARAM_Type": "vec3", "PARAM_Default": [10, 20, 30]},)"
                  R"( {"PARAM_Name": "jp", "PARAM_Type": "vec3"},)"
                  R"( {"PARAM_Name": "jr", "PARAM_Type": "vec4", "PARAM_Default": [0, 0, 0, 1]},)"
                  R"( {"PARAM_Name": "se", "PARAM_Type": "int"},)"
                  R"( {"PARAM_Name": "sd", "PARAM_Type": "int"}])");
  }

  J GraphState(uint32_t id) {
    J s = J::Object();
    s.Set("NODE_Name", J::Str("S" + std::to_string(id)));
    s.Set("NODE_ID", J::Num(id));
    s.Set("NODE_Builder", J::Str("BLENDTREE"));
    J& children = s.Set("BT_Children", J::Array());
    nextId_ = 10;
    shared_.clear();
    const uint32_t out = nextId_++;
    J o = Node("OUTPUT", out, std::to_string(id), 0);
    o.Set("BASE_ParentID", J::Num(id));
    children.Push(std::move(o));
    Tree(&children, out, 0, 0);
    return s;
  }

  void Sync(J* n) {
    if (Draw(2) != 0) n->Set("BLEND_Sync", J::Raw("true"));
  }

  // A subtree below `parent`'s input `slot` (a state of a machine when
  // `parent` is 0: no parent, reached through the machine's state list).
  uint32_t Tree(J* children, uint32_t parent, uint32_t slot, int depth) {
    const uint32_t id = nextId_++;
    const std::string parents = parent == 0 ? "[]" : std::to_string(parent);
    // Leaves are likelier deeper down; the tree stops at depth 3.
    const uint32_t kind = depth >= 3 ? Draw(2) : Draw(depth == 0 ? 20 : 26);
    const size_t self = children->items.size();
    auto add = [&](const std::string& builder) -> J& {
      children->Push(Node(builder, id, parents, slot));
      return children->items.back();
    };
    auto inputs = [&](uint32_t n) {
      for (uint32_t k = 0; k < n; ++k) {
        // Sometimes a clip leaf already in slot 0 of another node is shared
        // as this node's slot 0 too, so a node can be reached twice a frame.
        if (k == 0 && !shared_.empty() && Draw(6) == 0) {
          J& leaf = children->items[shared_[Draw(static_cast<uint32_t>(shared_.size()))]];
          std::string list = leaf.Get("NODE_ParentIDs")->raw;
          if (list[0] != '[') list = "[" + list + "]";
          list.insert(list.size() - 1, ", " + std::to_string(id));
          leaf.Set("NODE_ParentIDs", J::Raw(list));
          continue;
        }
        Tree(children, id, k, depth + 1);
      }
    };
    switch (kind) {
      case 1: {
        J& n = add("MMNODE");
        if (Draw(2) != 0) {
          n.Set("MM_Scale", J::Raw("1.5"));
          n.Set("MM_Option", J::Num(2));
          n.Set("MM_VectorParam", J::Num(kVector));
        }
        break;
      }
      case 2: {
        J& n = add("BLEND2");
        n.Set("BLEND_WeightParam", J::Num(kWeight));
        Sync(&n);
        inputs(2);
        break;
      }
      case 3: {
        J& n = add("FEATHERBLEND2");
        n.Set("BLEND_WeightParam", J::Num(kWeight));
        n.Set("FEATHER_Values", J::Raw("[0.25, 0.5, 1]"));
        Sync(&n);
        inputs(2);
        break;
      }
      case 4: {
        J& n = add("BLENDN");
        n.Set("BLEND_WeightParam", J::Num(kWeight));
        if (Draw(2) != 0) {
          n.Set("BLENDN_RangeMin", J::Raw("0"));
          n.Set("BLENDN_RangeMax", J::Raw("1"));
        }
        Sync(&n);
        inputs(1 + Draw(3));
        break;
      }
      case 5:
        add("SWITCH").Set("SWITCH_SelectParam", J::Num(kSelect));
        inputs(1 + Draw(3));
        break;
      case 6: {
        J& n = add("SEQUENCER");
        n.Set("SEQ_PlayOrder", J::Num(Draw(3)));
        if (Draw(2) != 0) {
          n.Set("SEQ_EntryParam", J::Num(kEntry));
          n.Set("SEQ_DoneParam", J::Num(kDone));
        }
        inputs(1 + Draw(3));
        break;
      }
      case 7:
        add(Draw(2) != 0 ? "PASSTHROUGH" : "BLENDTREE");
        inputs(1);
        break;
      case 8: {
        J& n = add("SINGLEFRAME");
        n.Set("SINGLEFRAME_Mode", J::Num(Draw(2)));
        n.Set("SINGLEFRAME_Value", J::Raw("0." + std::to_string(Draw(10))));
        inputs(1);
        break;
      }
      case 9:
        add("MODIFYPLAYBACKSPEED").Set("SPEED_Param", J::Num(kWeight));
        inputs(1);
        break;
      case 10: {
        J& n = add("FILTER");
        n.Set("FILTER_BoneMask", J::Raw(Draw(2) ? "[true, true, true]" : "[true, false, true]"));
        inputs(1);
        break;
      }
      case 11: {
        J& n = add("MODIFYJOINTTRANSFORM");
        n.Set("JOINT_Space", J::Num(Draw(3)));
        n.Set("JOINT_Bone", J::Num(Draw(kBones)));
        n.Set("JOINT_Channels", J::Num(1 + Draw(3)));
        n.Set("JOINT_ApplyMode", J::Num(Draw(2)));
        n.Set("JOINT_PositionParam", J::Num(kVector));
        n.Set("JOINT_RotationParam", J::Num(kAngles));
        inputs(1);
        break;
      }
      case 12: {
        J& n = add("EXTRACTJOINTINFO");
        n.Set("JOINT_Bone", J::Num(Draw(kBones)));
        n.Set("JOINT_PositionParam", J::Num(kJointPos));
        n.Set("JOINT_RotationParam", J::Num(kJointRot));
        inputs(1);
        break;
      }
      case 13: {
        J& n = add("ADDTRAJECTORY");
        n.Set("TRAJ_Translation", J::Raw("[0, 0, 0.1]"));
        n.Set("TRAJ_Rotation", J::Raw("[0, 5, 0]"));
        inputs(1);
        break;
      }
      case 14: {
        const bool effector = Draw(2) != 0;
        J& n = add(effector ? "SETEFFECTORIK" : "LOOKATIK");
        n.Set("IK_FloatParam", J::Num(kWeight));
        n.Set("IK_VectorParam", J::Num(kVector));
        n.Set("IK_AuxValue", J::Num(1));
        if (effector) n.Set("IK_AuxValue2", J::Num(2));
        inputs(1);
        break;
      }
      case 15:
        add("SOLVERIK");
        inputs(1);
        break;
      case 16:
      case 17: {
        // A machine of two or three states, each a subtree without parents.
        add("SIMPLESM");
        const uint32_t count = 2 + Draw(2);
        std::vector<uint32_t> states;
        for (uint32_t k = 0; k < count; ++k) states.push_back(Tree(children, 0, 0, depth + 1));
        J& sm = children->items[self];
        J list = J::Array();
        for (uint32_t s : states) list.Push(J::Num(s));
        sm.Set("States", std::move(list));
        sm.Set("SM_InitialState", J::Num(states[Draw(count)]));
        if (Draw(3) == 0) sm.Set("SM_ClearMessages", J::Raw(Draw(2) ? "true" : "false"));
        J transitions = J::Array();
        for (uint32_t t = 0; t < count; ++t) {
          J tr = J::Object();
          const uint32_t from = states[t];
          tr.Set("NODE_ID", J::Num(t + 1));
          tr.Set("TRANS_Source", J::Num(from));
          tr.Set("TRANS_Target", J::Num(states[(t + 1) % count]));
          tr.Set("TRANS_Duration", J::Raw("0.2"));
          if (Draw(3) == 0) tr.Set("TRANS_Priority", J::Num(Draw(9)));
          if (Draw(3) == 0) {
            const uint32_t mode = Draw(3);
            tr.Set("TRANS_StartMode", J::Num(mode));
            if (mode == 2) tr.Set("TRANS_StartOffset", J::Raw("0.1"));
          }
          if (Draw(4) == 0) tr.Set("TRANS_BlendMode", J::Str("inertial"));
          if (Draw(4) == 0) tr.Set("TRANS_WaitForMarker", J::Raw("[]"));
          J conds = J::Array();
          conds.Push(Condition(Draw(4), from, Draw(3)));
          tr.Set("TRANS_Conditions", std::move(conds));
          transitions.Push(std::move(tr));
        }
        sm.Set("Transitions", std::move(transitions));
        break;
      }
      default: {
        if (parent != 0 && slot == 0) shared_.push_back(self);
        J& n = add("ANIMATION");
        n.Set("ANIM_ClipName", J::Str("c" + std::to_string(Draw(2)) + ".json"));
        n.Set("NODE_Loop", J::Raw(Draw(2) != 0 ? "true" : "false"));
        if (Draw(4) == 0) n.Set("ANIM_LoopCount", J::Num(1 + Draw(3)));
        if (Draw(4) == 0) n.Set("ANIM_Label", J::Str("walk"));
        break;
      }
    }
    return id;
  }

  std::mt19937 rng_;
  uint32_t nextId_ = 10;
  std::vector<size_t> shared_;  // clip leaves in slot 0 of a node, by position
};

// Where a fault's finding must be: a JSON pointer, or a node of a state by
// ID (its index in the state's node list is known only once every edit is
// made) with a pointer below it.
struct Fault {
  std::string what;
  std::string pointer;
  size_t state = 0;
  uint32_t node = 0;  // 0: `pointer` is the whole location
  std::string below;

  std::string Location(const J& def) const {
    if (node == 0) return pointer;
    const J& children = *def.Get("HSM_States")->items[state].Get("BT_Children");
    for (size_t k = 0; k < children.items.size(); ++k) {
      if (Int(children.items[k].Get("NODE_ID")) == node) {
        return "/HSM_States/" + std::to_string(state) + "/BT_Children/" + std::to_string(k) + below;
      }
    }
    return "(node " + std::to_string(node) + " is gone)";
  }
};

namespace detail {

// The IDs a node's NODE_ParentIDs names (one, or a list).
inline std::vector<uint32_t> Parents(const J& n) {
  std::vector<uint32_t> out;
  const J* p = n.Get("NODE_ParentIDs");
  if (p == nullptr || p->kind != J::Kind::kRaw) return out;
  long v = 0;
  bool in = false;
  for (char c : p->raw) {
    if (c >= '0' && c <= '9') {
      v = v * 10 + (c - '0');
      in = true;
    } else if (in) {
      out.push_back(static_cast<uint32_t>(v));
      v = 0;
      in = false;
    }
  }
  if (in) out.push_back(static_cast<uint32_t>(v));
  return out;
}

inline bool HasParent(const J& n, uint32_t id) {
  const std::vector<uint32_t> p = Parents(n);
  return std::find(p.begin(), p.end(), id) != p.end();
}

// A node of the definition, with its state.
struct NodeRef {
  size_t state;
  J* node;
  std::string builder;
  uint32_t id;
};

inline std::vector<NodeRef> Nodes(J* def) {
  std::vector<NodeRef> out;
  J& states = *def->Get("HSM_States");
  for (size_t s = 0; s < states.items.size(); ++s) {
    J* children = states.items[s].Get("BT_Children");
    if (children == nullptr) continue;
    for (J& n : children->items) {
      out.push_back(
          {s, &n, Str(n.Get("NODE_Builder")), static_cast<uint32_t>(Int(n.Get("NODE_ID")))});
    }
  }
  return out;
}

inline bool OneOf(const std::string& b, std::initializer_list<const char*> list) {
  for (const char* x : list) {
    if (b == x) return true;
  }
  return false;
}

inline bool ReadsOne(const std::string& b) {
  return OneOf(b, {"OUTPUT", "PASSTHROUGH", "BLENDTREE", "FILTER", "SINGLEFRAME",
                   "MODIFYPLAYBACKSPEED", "MODIFYJOINTTRANSFORM", "EXTRACTJOINTINFO",
                   "ADDTRAJECTORY", "LOOKATIK", "SETEFFECTORIK", "SOLVERIK"});
}

// Every member of `j` and below, with its JSON pointer and the object that
// holds it.
struct MemberRef {
  std::string pointer;
  J* owner;
  std::string key;
};

inline void Members(J* j, const std::string& at, std::vector<MemberRef>* out) {
  if (j->kind == J::Kind::kArray) {
    for (size_t i = 0; i < j->items.size(); ++i)
      Members(&j->items[i], at + "/" + std::to_string(i), out);
  } else if (j->kind == J::Kind::kObject) {
    for (auto& m : j->members) {
      out->push_back({at + "/" + m.first, j, m.first});
      Members(&m.second, at + "/" + m.first, out);
    }
  }
}

// Removes node `id` of `children` and every node below it (its inputs, and
// the states of a machine).
inline void RemoveSubtree(J* children, uint32_t id) {
  std::vector<uint32_t> gone{id};
  for (size_t g = 0; g < gone.size(); ++g) {
    for (J& n : children->items) {
      if (HasParent(n, gone[g])) {
        gone.push_back(static_cast<uint32_t>(Int(n.Get("NODE_ID"))));
      }
      if (Int(n.Get("NODE_ID")) == gone[g]) {
        if (const J* states = n.Get("States")) {
          for (const J& s : states->items) gone.push_back(static_cast<uint32_t>(Int(&s)));
        }
      }
    }
  }
  auto& items = children->items;
  items.erase(std::remove_if(items.begin(), items.end(),
                             [&](const J& n) {
                               return std::find(gone.begin(), gone.end(), Int(n.Get("NODE_ID"))) !=
                                      gone.end();
                             }),
              items.end());
}

// The nodes wired into `id`'s input `slot`.
inline std::vector<uint32_t> InputsAt(const J& children, uint32_t id, long slot) {
  std::vector<uint32_t> out;
  for (const J& n : children.items) {
    if (HasParent(n, id) && (slot < 0 || Int(n.Get("NODE_ParentIndex")) == slot)) {
      out.push_back(static_cast<uint32_t>(Int(n.Get("NODE_ID"))));
    }
  }
  return out;
}

}  // namespace detail

// Classes of injected faults.
enum class FaultClass {
  kBadValue,      // a member of the wrong JSON type, not finite, or out of range
  kParamIndex,    // a parameter index naming no parameter or one of the wrong type
  kMissingInput,  // a node without the input it needs
  kUnreadSlot,    // a node wired into a slot its parent never reads
  kRandomState,   // a random state that can play nothing
  kCondition,     // a condition that reads what the machine does not have
  kMisspeltKey,   // a key one letter away from the one the loader reads
  kMisspeltBuilder,
  kMissingClip,
  kNoSuchBone,  // a joint node or the anchor naming no bone
  kSkeleton,    // no bones, or more than the limit
  kCount
};

// Injects one fault of a class drawn by `g` into `def` and says which class
// in `drawn`; false (and `def` unchanged) when the class drawn has nowhere to
// go in this definition: draw again.
inline bool InjectFault(Grammar* g, J* def, Fault* fault, int* drawn) {
  using detail::NodeRef;
  using detail::Nodes;
  std::vector<NodeRef> nodes = Nodes(def);
  auto pick = [&](const std::vector<NodeRef>& from) {
    return from[g->Draw(static_cast<uint32_t>(from.size()))];
  };
  auto nodeFault = [&](const NodeRef& n, const std::string& what, const std::string& below) {
    fault->what = what;
    fault->state = n.state;
    fault->node = n.id;
    fault->below = below;
  };
  auto children = [&](const NodeRef& n) {
    return def->Get("HSM_States")->items[n.state].Get("BT_Children");
  };
  const auto cls = static_cast<FaultClass>(g->Draw(static_cast<uint32_t>(FaultClass::kCount)));
  *drawn = static_cast<int>(cls);
  switch (cls) {
    case FaultClass::kBadValue: {
      // Key, bad value: wrong JSON types, numbers that are no float, values
      // outside what the key takes.
      static const std::vector<std::pair<const char*, const char*>> kBad = {
          {"NODE_Loop", "\"yes\""},
          {"ANIM_LoopCount", "2.5"},
          {"ANIM_LoopCount", "1e39"},
          {"ANIM_ClipName", "7"},
          {"ANIM_Label", "[]"},
          {"BLEND_WeightParam", "\"0\""},
          {"BLEND_WeightParam", "-1"},
          {"BLEND_Sync", "1"},
          {"BLENDN_RangeMin", "\"x\""},
          {"BLENDN_RangeMax", "1e39"},
          {"FEATHER_Values", "[0.5, \"x\", 1]"},
          {"FEATHER_Values", "7"},
          {"FILTER_BoneMask", "[true, 1, true]"},
          {"FILTER_BoneMask", "{}"},
          {"SEQ_PlayOrder", "7"},
          {"SEQ_PlayOrder", "-1"},
          {"SEQ_EntryParam", "-2"},
          {"SWITCH_SelectParam", "1.5"},
          {"SINGLEFRAME_Mode", "1e39"},
          {"SINGLEFRAME_Mode", "3"},
          {"SINGLEFRAME_Value", "\"x\""},
          {"SINGLEFRAME_Value", "1e39"},
          {"SPEED_Param", "\"0\""},
          {"JOINT_Space", "\"1\""},
          {"JOINT_Bone", "1e39"},
          {"JOINT_Channels", "\"3\""},
          {"JOINT_ApplyMode", "0.5"},
          {"JOINT_PositionParam", "-1"},
          {"JOINT_Channels", "4"},
          {"JOINT_ApplyMode", "2"},
          {"JOINT_RotationParam", "true"},
          {"TRAJ_Translation", "[0, 1]"},
          {"TRAJ_Translation", "[0, 1e39, 0]"},
          {"TRAJ_Rotation", "\"x\""},
          {"IK_FloatParam", "-1"},
          {"IK_AuxValue", "\"1\""},
          {"IK_AuxValue2", "1.5"},
          {"MM_Scale", "1e39"},
          {"MM_Option", "-1"},
          {"MM_VectorParam", "\"x\""},
          {"SM_InitialState", "\"x\""},
          {"SM_ClearMessages", "1"},
          {"States", "7"},
          {"TRANS_Duration", "\"0.2\""},
          {"TRANS_Duration", "1e39"},
          {"TRANS_Priority", "2.5"},
          {"TRANS_StartMode", "9"},
          {"TRANS_StartOffset", "1e39"},
          {"TRANS_AltStartTime", "1e39"},
          {"TRANS_AltStart", "1"},
          {"TRANS_UseSourcePosition", "\"yes\""},
          {"TRANS_BlendMode", "\"blend\""},
          {"TRANS_BlendMode", "3"},
          {"TRANS_WaitForMarker", "\"x\""},
          {"TRANS_WaitForMarker", "[-1]"},
          {"TRANS_Source", "\"1\""},
          {"TRANS_Conditions", "{}"},
          {"COND_Op", "9"},
          {"COND_ParamIndex", "\"1\""},
          {"COND_Threshold", "\"x\""},
          {"COND_SourceID", "\"x\""},
          {"COND_Kind", "7"},
          {"NODE_ParentIndex", "\"x\""},
          {"NODE_ParentIDs", "\"x\""},
          {"NODE_OwnerID", "\"x\""},
          {"PARAM_Type", "3"},
          {"PARAM_Type", "\"quat\""},
          {"PARAM_Default", "\"x\""},
          {"HSM_InitialState", "\"2\""},
          {"HSM_InitialState", "99"},
          {"ANCHOR", "[]"},
          {"RANDOM_Children", "{}"},
          {"FILTER_BoneMask", "[true, true]"},
          {"FEATHER_Values", "[1, 1, 1, 0.5]"},
          {"NODE_ID", "\"7\""},
          {"NODE_ID", "-3"},
          {"NODE_Name", "7"},
          {"NODE_Builder", "[]"},
          {"BT_Children", "{}"},
          {"HSM_Parameters", "{}"},
          {"HSM_States", "7"},
          {"HSM_Transitions", "{}"},
          {"LOD_MaskFiles", "[7]"},
          {"LOD_MaskFiles", "[\"gone.json\"]"},
          {"LOD_MaskFiles", "\"m.json\""},
      };
      std::vector<detail::MemberRef> members;
      detail::Members(def, "", &members);
      const auto& bad = kBad[g->Draw(static_cast<uint32_t>(kBad.size()))];
      std::vector<detail::MemberRef> at;
      for (const auto& m : members) {
        if (m.key != bad.first) continue;
        // A message condition's value is its name; a condition value is a
        // fault only where a number is compared.
        if (m.key == "COND_Value" && m.owner->Get("COND_ParamType") != nullptr &&
            m.owner->Get("COND_ParamType")->raw == "2") {
          continue;
        }
        at.push_back(m);
      }
      if (std::string(bad.first).compare(0, 6, "PARAM_") == 0) {
        // Parameters are one text; rewrite one of them.
        J& p = *def->Get("HSM_Parameters");
        const std::string key = std::string("\"") + bad.first + "\": ";
        const size_t index = g->Draw(8);
        size_t from = 0;
        for (size_t k = 0; k <= index; ++k) from = p.raw.find("{", from + 1);
        const size_t end = p.raw.find("}", from);
        const size_t pos = p.raw.find(key, from);
        const std::string where = "/HSM_Parameters/" + std::to_string(index) + "/" + bad.first;
        if (pos != std::string::npos && pos < end) {
          const size_t v = pos + key.size();
          size_t e = v;
          int depth = 0;
          for (; e < p.raw.size(); ++e) {
            const char c = p.raw[e];
            if (c == '[') ++depth;
            if (c == ']') --depth;
            if (depth == 0 && (c == ',' || c == '}')) break;
          }
          p.raw.replace(v, e - v, bad.second);
        } else {
          p.raw.insert(end, std::string(", ") + key + bad.second);
        }
        fault->what = std::string(bad.first) + " " + bad.second;
        fault->pointer = where;
        return true;
      }
      if (at.empty()) return false;
      const detail::MemberRef& m = at[g->Draw(static_cast<uint32_t>(at.size()))];
      *m.owner->Get(m.key) = J::Raw(bad.second);
      fault->what = m.key + " " + bad.second;
      // A condition's kind decides what the rest of it means: an unknown one
      // is a fault of the whole condition.
      fault->pointer =
          m.key == "COND_Kind" ? m.pointer.substr(0, m.pointer.size() - 10) : m.pointer;
      return true;
    }
    case FaultClass::kParamIndex: {
      // Key, index: 99 names no parameter, the others one of the wrong type.
      static const std::vector<std::tuple<const char*, const char*, long>> kBad = {
          {"", "BLEND_WeightParam", 99},
          {"", "BLEND_WeightParam", kVector},
          {"", "SWITCH_SelectParam", kWeight},
          {"", "SWITCH_SelectParam", 99},
          {"", "SPEED_Param", kJointRot},
          {"", "SPEED_Param", 99},
          {"MODIFYJOINTTRANSFORM", "JOINT_PositionParam", kWeight},
          {"MODIFYJOINTTRANSFORM", "JOINT_RotationParam", 99},
          {"EXTRACTJOINTINFO", "JOINT_PositionParam", kSelect},
          {"EXTRACTJOINTINFO", "JOINT_RotationParam", kVector},
          {"", "SEQ_EntryParam", kVector},
          {"", "SEQ_DoneParam", 99},
      };
      const auto& bad = kBad[g->Draw(static_cast<uint32_t>(kBad.size()))];
      std::vector<NodeRef> at;
      for (const NodeRef& n : nodes) {
        if (n.node->Has(std::get<1>(bad)) &&
            (*std::get<0>(bad) == 0 || n.builder == std::get<0>(bad))) {
          at.push_back(n);
        }
      }
      if (at.empty()) return false;
      const NodeRef n = pick(at);
      n.node->Set(std::get<1>(bad), J::Num(std::get<2>(bad)));
      nodeFault(n, std::string(std::get<1>(bad)) + " " + std::to_string(std::get<2>(bad)),
                std::string("/") + std::get<1>(bad));
      return true;
    }
    case FaultClass::kMissingInput: {
      std::vector<NodeRef> at;
      for (const NodeRef& n : nodes) {
        if (detail::ReadsOne(n.builder) ||
            detail::OneOf(n.builder, {"BLEND2", "FEATHERBLEND2", "BLENDN", "SWITCH", "SEQUENCER",
                                      "SIMPLESM"})) {
          at.push_back(n);
        }
      }
      if (at.empty()) return false;
      const NodeRef n = pick(at);
      J* list = children(n);
      if (n.builder == "SIMPLESM") {
        std::vector<uint32_t> states;
        for (const J& s : n.node->Get("States")->items)
          states.push_back(static_cast<uint32_t>(Int(&s)));
        n.node->Set("States", J::Array());
        n.node->Set("Transitions", J::Array());
        J* sm = n.node;
        sm->members.erase(std::remove_if(sm->members.begin(), sm->members.end(),
                                         [](const std::pair<std::string, J>& m) {
                                           return m.first == "SM_InitialState";
                                         }),
                          sm->members.end());
        for (uint32_t s : states) detail::RemoveSubtree(list, s);
      } else {
        const bool two = detail::OneOf(n.builder, {"BLEND2", "FEATHERBLEND2"});
        for (uint32_t in :
             detail::InputsAt(*list, n.id, two ? static_cast<long>(g->Draw(2)) : -1)) {
          detail::RemoveSubtree(list, in);
        }
      }
      nodeFault(n, "no input for " + n.builder, "");
      return true;
    }
    case FaultClass::kUnreadSlot: {
      // A clip leaf wired into a slot `n` never reads.
      const NodeRef n = pick(nodes);
      uint32_t slot = 0;
      if (detail::ReadsOne(n.builder)) {
        slot = 1;
      } else if (detail::OneOf(n.builder, {"BLEND2", "FEATHERBLEND2"})) {
        slot = 2;
      } else if (!detail::OneOf(n.builder, {"ANIMATION", "MMNODE", "SIMPLESM"})) {
        return false;  // reads every slot
      }
      J* list = children(n);
      uint32_t id = 0;
      for (const J& k : list->items)
        id = std::max(id, static_cast<uint32_t>(Int(k.Get("NODE_ID"))));
      J leaf = Node("ANIMATION", id + 1, std::to_string(n.id), slot);
      leaf.Set("ANIM_ClipName", J::Str("c0.json"));
      list->Push(std::move(leaf));
      fault->what = "node wired into unread slot " + std::to_string(slot) + " of " + n.builder;
      fault->state = n.state;
      fault->node = id + 1;
      return true;
    }
    case FaultClass::kRandomState: {
      J& states = *def->Get("HSM_States");
      for (size_t s = 0; s < states.items.size(); ++s) {
        if (Str(states.items[s].Get("NODE_Builder")) != "RANDOM") continue;
        static const char* const kBad[] = {"[]", "[99]", "[9]", "[1, 9]"};
        const char* bad = kBad[g->Draw(4)];
        states.items[s].Set("RANDOM_Children", J::Raw(bad));
        fault->what = std::string("RANDOM_Children ") + bad;
        fault->pointer = "/HSM_States/" + std::to_string(s) + "/RANDOM_Children";
        return true;
      }
      return false;
    }
    case FaultClass::kCondition: {
      std::vector<detail::MemberRef> members;
      detail::Members(def, "", &members);
      std::vector<std::string> conds;
      std::vector<J*> owners;
      for (const auto& m : members) {
        if (m.key == "COND_Kind") {
          conds.push_back(m.pointer.substr(0, m.pointer.size() - 10));
          owners.push_back(m.owner);
        }
      }
      if (conds.empty()) return false;
      const uint32_t k = g->Draw(static_cast<uint32_t>(conds.size()));
      J& c = *owners[k];
      const std::string& at = conds[k];
      if (c.Get("COND_Kind")->raw == "1") {
        if (g->Draw(2) != 0) {
          c.Set("COND_SourceID", J::Num(999));
          fault->pointer = at + "/COND_SourceID";
        } else {
          c.Set("COND_Threshold", J::Raw(g->Draw(2) ? "1.5" : "-0.25"));
          fault->pointer = at + "/COND_Threshold";
        }
      } else if (c.Get("COND_ParamType")->raw == "2") {
        c.Set("COND_Value", J::Raw(g->Draw(2) ? "7" : "[]"));
        fault->pointer = at + "/COND_Value";
      } else if (g->Draw(2) != 0) {
        c.Set("COND_ParamIndex", J::Num(99));
        fault->pointer = at + "/COND_ParamIndex";
      } else if (c.Get("COND_ParamType")->raw == "0") {
        c.Set("COND_ParamIndex", J::Num(kWeight));  // an int compare of a float
        fault->pointer = at + "/COND_ParamType";
      } else {
        c.Set("COND_ParamIndex", J::Num(kVector));  // a float compare of a vec3
        fault->pointer = at + "/COND_ParamType";
      }
      fault->what = "condition";
      return true;
    }
    case FaultClass::kMisspeltKey: {
      std::vector<detail::MemberRef> members;
      detail::Members(def, "", &members);
      std::vector<detail::MemberRef> at;
      for (const auto& m : members) {
        if (m.key.size() >= 6 && m.pointer.find("/SKELETON") != 0) at.push_back(m);
      }
      const detail::MemberRef& m = at[g->Draw(static_cast<uint32_t>(at.size()))];
      // Drop one letter after the prefix.
      const size_t from = m.key.find('_') == std::string::npos ? 1 : m.key.find('_') + 1;
      if (from >= m.key.size() - 1) return false;
      const size_t cut = from + g->Draw(static_cast<uint32_t>(m.key.size() - from));
      std::string key = m.key;
      key.erase(cut, 1);
      if (m.owner->Has(key)) return false;
      for (auto& member : m.owner->members) {
        if (member.first == m.key) member.first = key;
      }
      fault->what = "key " + m.key + " spelt " + key;
      fault->pointer = m.pointer.substr(0, m.pointer.size() - m.key.size()) + key;
      return true;
    }
    case FaultClass::kMisspeltBuilder: {
      const NodeRef n = pick(nodes);
      if (n.builder == "OUTPUT") return false;  // the graph's output is then missing
      n.node->Set("NODE_Builder", J::Str(n.builder + "Q"));
      nodeFault(n, "builder " + n.builder + "Q", "/NODE_Builder");
      return true;
    }
    case FaultClass::kMissingClip: {
      std::vector<NodeRef> at;
      for (const NodeRef& n : nodes) {
        if (n.builder == "ANIMATION") at.push_back(n);
      }
      if (at.empty()) return false;
      const NodeRef n = pick(at);
      n.node->Set("ANIM_ClipName", J::Str(g->Draw(2) ? "gone.json" : "../c0.json"));
      nodeFault(n, "clip " + n.node->Get("ANIM_ClipName")->raw, "/ANIM_ClipName");
      return true;
    }
    case FaultClass::kNoSuchBone: {
      std::vector<NodeRef> at;
      for (const NodeRef& n : nodes) {
        if (n.node->Has("JOINT_Bone")) at.push_back(n);
      }
      const long bone = g->Draw(2) ? kBones : -1;
      if (at.empty() || g->Draw(4) == 0) {
        // The anchor's -1 means "no bone".
        def->Set("ANCHOR", J::Raw(R"({"ANCHOR_Offset": [0, 0, 0], "ANCHOR_Bone": )" +
                                  std::to_string(bone < 0 ? 40 : bone) + "}"));
        fault->what = "anchor bone";
        fault->pointer = "/ANCHOR/ANCHOR_Bone";
        return true;
      }
      const NodeRef n = pick(at);
      n.node->Set("JOINT_Bone", J::Num(bone));
      nodeFault(n, n.builder + " bone " + std::to_string(bone), "/JOINT_Bone");
      return true;
    }
    case FaultClass::kSkeleton: {
      if (g->Draw(2) != 0) {
        def->Set("SKELETON", J::Raw(R"({"SKEL_Bones": []})"));
        fault->what = "no bones";
        fault->pointer = "/SKELETON";
      } else {
        J skeleton = J::Raw(def->Get("SKELETON")->raw);
        skeleton.raw.insert(skeleton.raw.size() - 1, R"(, "SKEL_BoneCount": 5000)");
        def->Set("SKELETON", std::move(skeleton));
        fault->what = "bone count above the limit";
        fault->pointer = "/SKELETON/SKEL_BoneCount";
      }
      return true;
    }
    case FaultClass::kCount:
      break;
  }
  return false;
}

// Clip files the generated definitions play (1 s and 1.5 s of motion on
// a three-bone skeleton, with markers so synchronised blends have events)
// and the mask of their second level of detail.
inline void WriteClips(const testutil::TempDir& dir) {
  dir.Write("m.json", R"({"maskData": [true, true, true]})");
  const std::string markers =
      R"("syncMarkers": [{"id": 1, "time": 0.25}, {"id": 2, "time": 0.75}], )";
  dir.Write("c0.json", testutil::RampClip(kBones, 31, 30.0f, markers));
  dir.Write("c1.json", testutil::RampClip(kBones, 46, 30.0f, markers));
}

}  // namespace defgrammar
