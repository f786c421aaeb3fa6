// Builds the graph view's description from the definition document (names,
// types, attributes, conditions) and the loaded graphs (the inputs as the
// loader wired them).
#include "graph_json.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <vector>

#include "events.h"
#include "graph/blend_tree.h"
#include "graph/blend_tree_graph_def.h"
#include "host/condition_core.h"
#include "host/json.h"

namespace animrun {
namespace {

using rapidjson::Value;

// Values that suggest a range for a parameter.
struct RangeHints {
  std::vector<float> values;  // compared against by conditions
  bool haveSpan = false;      // a blend reads it over [lo, hi]
  float lo = 0.0f;
  float hi = 0.0f;
  // Widens the span to cover [a, b], whichever end is larger; a non-finite end discards the whole
  // call. The first span replaces the zero defaults instead of merging with them: Span(2, 3) gives
  // 2 to 3, and a following Span(1, 0) widens that to 0 to 3.
  void Span(float a, float b) {
    if (!std::isfinite(a) || !std::isfinite(b)) return;
    if (a > b) std::swap(a, b);
    lo = haveSpan ? std::min(lo, a) : a;
    hi = haveSpan ? std::max(hi, b) : b;
    haveSpan = true;
  }
};

// Walks the document and the loaded graphs once and writes the description. Writing has side
// effects: formatting a condition or a node also records range hints and message names, which the
// params and messages sections then read. Run() is therefore meant to be called once per object,
// as a second call would add to the hints already gathered. The definition and the controller are
// borrowed and must outlive the object.
class Describer {
 public:
  Describer(const LoadedDefinition& ld, pelm::AnimCtrl* ctrl) : ld_(ld), ctrl_(ctrl) {
    for (size_t i = 0; i < ctrl_->GetParameterCount(); ++i) {
      const char* n = ctrl_->GetParameterName(static_cast<unsigned>(i));
      // One name is pushed for every index, so positions in paramNames_ and hints_ match the
      // controller's parameter indices; a nameless parameter 3 becomes "#3".
      paramNames_.push_back(n != nullptr && *n != '\0' ? CleanUtf8(n) : "#" + std::to_string(i));
    }
    hints_.resize(paramNames_.size());
  }

  std::string Run() {
    rapidjson::StringBuffer sb;
    JsonWriter w(sb);
    w.SetMaxDecimalPlaces(6);
    w.StartObject();
    // States first: reading them gathers the parameter hints and messages.
    rapidjson::StringBuffer states;
    {
      JsonWriter sw(states);
      sw.SetMaxDecimalPlaces(6);
      WriteStates(sw);
    }
    // The machine's own transitions add hints and messages too, so they must also be finished
    // before the parameters are written. A buffer of their own lets them still appear last in the
    // output.
    rapidjson::StringBuffer transitions;
    {
      JsonWriter tw(transitions);
      tw.SetMaxDecimalPlaces(6);
      tw.StartArray();
      const Value* list = pelm::json::FindArray(ld_.doc, "HSM_Transitions");
      for (rapidjson::SizeType i = 0; list != nullptr && i < list->Size(); ++i) {
        // The null name map marks a transition of the controller's machine, as opposed to one
        // embedded in a graph.
        if ((*list)[i].IsObject()) WriteTransition(tw, (*list)[i], nullptr);
      }
      tw.EndArray();
    }
    WriteParams(w);
    w.Key("messages");
    w.StartArray();
    for (const std::string& m : messages_) w.String(m.c_str());
    w.EndArray();
    w.Key("initial");
    uint32_t initial = 0;
    // Without an initial state in the document, the first entry of the definition's elements is
    // reported, or 0 if there is none.
    if (!pelm::json::GetU32(ld_.doc, "HSM_InitialState", &initial) &&
        !ctrl_->GetDef()->GetElements().empty()) {
      initial = ctrl_->GetDef()->GetElements().begin()->first;
    }
    w.Uint(initial);
    w.Key("states");
    // Both buffers hold a complete array by now, since their writers have finished, so they can be
    // inserted verbatim.
    w.RawValue(states.GetString(), states.GetSize(), rapidjson::kArrayType);
    w.Key("transitions");
    w.RawValue(transitions.GetString(), transitions.GetSize(), rapidjson::kArrayType);
    w.EndObject();
    return std::string(sb.GetString(), sb.GetSize());
  }

 private:
  // Accepts any index, because conditions and attributes take theirs straight from the document;
  // one past the end is shown as its number.
  std::string ParamName(uint32_t index) const {
    return index < paramNames_.size() ? paramNames_[index] : "#" + std::to_string(index);
  }

  void WriteParams(JsonWriter& w) {
    w.Key("params");
    w.StartArray();
    for (size_t i = 0; i < paramNames_.size(); ++i) {
      const pelm::ParameterInst* p = ctrl_->GetParameterInst(static_cast<unsigned>(i));
      w.StartObject();
      w.Key("name");
      w.String(paramNames_[i].c_str());
      w.Key("type");
      // A missing instance is treated as a float with value 0. This is also what makes the
      // unchecked p->f in the vector branch valid: a vector type can only come from a non-null p.
      const pelm::ParamType t = p != nullptr ? p->type : pelm::ParamType::Float;
      w.String(t == pelm::ParamType::Int    ? "int"
               : t == pelm::ParamType::Vec3 ? "vec3"
               : t == pelm::ParamType::Vec4 ? "vec4"
                                            : "float");
      w.Key("value");
      if (t == pelm::ParamType::Int) {
        w.Int(p != nullptr ? p->i : 0);
      } else if (t == pelm::ParamType::Float) {
        WriteNumber(w, p != nullptr ? p->f[0] : 0.0f);
      } else {
        w.StartArray();
        for (int k = 0; k < (t == pelm::ParamType::Vec3 ? 3 : 4); ++k) WriteNumber(w, p->f[k]);
        w.EndArray();
      }
      if (t == pelm::ParamType::Int || t == pelm::ParamType::Float) {
        float lo = 0.0f;
        float hi = 0.0f;
        Range(hints_[i], t == pelm::ParamType::Int,
              t == pelm::ParamType::Int ? static_cast<float>(p != nullptr ? p->i : 0)
                                        : (p != nullptr ? p->f[0] : 0.0f),
              &lo, &hi);
        w.Key("min");
        WriteNumber(w, lo);
        w.Key("max");
        WriteNumber(w, hi);
      }
      w.EndObject();
    }
    w.EndArray();
  }

  // The range offered for a parameter: the spans of the blends that read it
  // together with the values conditions compare it with and its default. A
  // float range made of compared values alone gets a margin on both sides so
  // that each comparison can be made to hold and to fail; an empty range
  // becomes value - 1 to value + 1.
  static void Range(const RangeHints& h, bool isInt, float value, float* lo, float* hi) {
    // Starting from the default value means the offered range includes it, even when no blend or
    // condition comes near it.
    float a = std::isfinite(value) ? value : 0.0f;
    float b = a;
    if (h.haveSpan) {
      a = std::min(a, h.lo);
      b = std::max(b, h.hi);
    }
    for (float v : h.values) {
      if (!std::isfinite(v)) continue;
      a = std::min(a, v);
      b = std::max(b, v);
    }
    // A float with default 0 that is only compared with 0.5 spans 0 to 0.5; the margin is
    // max(0.05, 0.5) = 0.5, so the range becomes -0.5 to 1. With a blend span of 0 to 1 and a
    // comparison with 3 there is no margin, and the range is 0 to 3.
    if (!h.haveSpan && !h.values.empty() && !isInt) {
      const float margin = std::max(0.1f * (b - a), 0.5f);
      a -= margin;
      b += margin;
    }
    // Reached by a parameter nothing reads, or by an integer whose hints all equal its default: 0
    // becomes -1 to 1. The float case above already has a width of at least 1.
    if (b - a < 1e-6f) {
      a -= 1.0f;
      b += 1.0f;
    }
    *lo = isInt ? std::floor(a) : a;
    *hi = isInt ? std::ceil(b) : b;
  }

  static const char* OpText(uint32_t op) {
    switch (op) {
      case 1:
        return "==";
      case 2:
        return "!=";
      case 3:
        return ">";
      case 4:
        return ">=";
      case 5:
        return "<";
      case 6:
        return "<=";
      default:
        return "(never)";
    }
  }

  // %g keeps six significant digits and drops trailing zeros: 0.25 stays "0.25", while 1234567
  // becomes "1.23457e+06". The longest result fits the buffer easily.
  static std::string Number(double v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%g", v);
    return buf;
  }

  // A condition as text, read through the library's condition core so that
  // it says what the machine tests; notes the parameters and messages it
  // reads. "" for an object the machine skips.
  std::string ConditionText(const Value& c, const std::map<uint32_t, std::string>* nodeNames) {
    switch (pelm::ReadConditionClass(c)) {
      case pelm::ConditionClass::Fraction: {
        // The machine of the controller skips these: they need a graph node.
        if (nodeNames == nullptr) return "";
        uint32_t source = 0;
        float threshold = 0.0f;
        pelm::json::GetU32(c, "COND_SourceID", &source);
        pelm::json::GetFloat(c, "COND_Threshold", &threshold);
        std::string who = "node " + std::to_string(source);
        if (nodeNames != nullptr) {
          auto it = nodeNames->find(source);
          if (it != nodeNames->end()) who = it->second;
        }
        return "fraction of " + who + " >= " + Number(threshold);
      }
      case pelm::ConditionClass::Message: {
        std::string message;
        pelm::ReadMessageCondition(c, &message);
        message = CleanUtf8(message);
        // Each message is listed once, in the order first met. The comparison is made on cleaned
        // text, so it matches what is written out.
        if (std::find(messages_.begin(), messages_.end(), message) == messages_.end()) {
          messages_.push_back(message);
        }
        return "message \"" + message + "\"";
      }
      case pelm::ConditionClass::Int: {
        uint32_t index = 0;
        int32_t value = 0;
        uint32_t op = 0;
        pelm::ReadIntCondition(c, &index, &value, &op);
        // An index from the document may lie outside the controller's parameters; then the text is
        // still produced but no hint is stored.
        if (index < hints_.size()) hints_[index].values.push_back(static_cast<float>(value));
        return ParamName(index) + " " + OpText(op) + " " + std::to_string(value);
      }
      case pelm::ConditionClass::Float: {
        uint32_t index = 0;
        float value = 0.0f;
        uint32_t op = 0;
        pelm::ReadFloatCondition(c, &index, &value, &op);
        if (index < hints_.size()) hints_[index].values.push_back(value);
        return ParamName(index) + " " + OpText(op) + " " + Number(value);
      }
      case pelm::ConditionClass::None:
        break;
    }
    return "";
  }

  void WriteTransition(JsonWriter& w, const Value& t,
                       const std::map<uint32_t, std::string>* nodeNames) {
    // These initial values are what gets written for absent keys, which relies on the getters
    // leaving their output alone when they fail.
    uint32_t id = 0;
    uint32_t from = 0;
    uint32_t to = 0;
    float duration = 0.0f;
    int32_t priority = 5;
    pelm::json::GetU32(t, "NODE_ID", &id);
    pelm::json::GetU32(t, "TRANS_Source", &from);
    pelm::json::GetU32(t, "TRANS_Target", &to);
    pelm::json::GetFloat(t, "TRANS_Duration", &duration);
    pelm::json::GetI32(t, "TRANS_Priority", &priority);
    std::string combine;
    // Anything but the exact "and" text, including a missing key, joins the conditions with "or".
    const bool all =
        pelm::json::GetCString(t, "TRANS_Combine", &combine) && combine == pelm::kCombineAndText;
    std::string cond;
    const Value* conds = pelm::json::FindArray(t, "TRANS_Conditions");
    for (rapidjson::SizeType i = 0; conds != nullptr && i < conds->Size(); ++i) {
      if (!(*conds)[i].IsObject()) continue;
      const std::string text = ConditionText((*conds)[i], nodeNames);
      // Skipped conditions must not leave a joiner behind. With "and" and three conditions of
      // which the second yields no text, the result is "A and C".
      if (text.empty()) continue;
      if (!cond.empty()) cond += all ? " and " : " or ";
      cond += text;
    }
    if (cond.empty()) cond = "(no condition)";
    w.StartObject();
    w.Key("id");
    w.Uint(id);
    w.Key("from");
    w.Uint(from);
    w.Key("to");
    w.Uint(to);
    w.Key("duration");
    WriteNumber(w, duration);
    w.Key("priority");
    w.Int(priority);
    w.Key("cond");
    w.String(cond.c_str());
    // How it switches, only where a document asks for more than a cross-fade.
    std::string mode;
    if (pelm::json::GetCString(t, "TRANS_BlendMode", &mode) && mode == "inertial") {
      w.Key("blend");
      w.String("inertial");
    }
    const Value* wait = pelm::json::Find(t, "TRANS_WaitForMarker");
    // An array counts as a request to wait whatever it contains; a boolean counts only when true.
    if (wait != nullptr && (wait->IsArray() || (wait->IsBool() && wait->GetBool()))) {
      w.Key("wait");
      w.Bool(true);
    }
    w.EndObject();
  }

  // Attribute text of one member value.
  std::string ValueText(const std::string& key, const Value& v) const {
    if (v.IsString()) return CleanUtf8(std::string(v.GetString(), v.GetStringLength()));
    if (v.IsBool()) return v.GetBool() ? "true" : "false";
    if (v.IsNumber()) {
      const std::string n = Number(v.GetDouble());
      // A key with at least one character before the suffix "Param" is taken to hold a parameter
      // index, so 3 under BLEND_WeightParam reads like "Speed (#3)". Negative or fractional
      // numbers stay plain.
      const bool param = key.size() > 5 && key.compare(key.size() - 5, 5, "Param") == 0;
      if (param && v.IsUint()) return ParamName(v.GetUint()) + " (#" + n + ")";
      return n;
    }
    if (v.IsArray()) {
      if (v.Size() <= 4) {
        std::string s = "[";
        for (rapidjson::SizeType i = 0; i < v.Size(); ++i) {
          if (i > 0) s += ", ";
          // Elements are passed on without a key, so numbers in nested arrays are not mistaken for
          // parameter indices.
          s += v[i].IsNumber() ? Number(v[i].GetDouble()) : ValueText("", v[i]);
        }
        return s + "]";
      }
      return "[" + std::to_string(v.Size()) + " values]";
    }
    if (v.IsObject()) return "{" + std::to_string(v.MemberCount()) + " members}";
    return "null";
  }

  // Notes the blends and selectors that read a parameter.
  void NoteReaders(const std::string& type, const Value& node, size_t inputs) {
    uint32_t param = 0;
    if (type == "BLENDN" && pelm::json::GetU32(node, "BLEND_WeightParam", &param)) {
      float lo = 0.0f;
      float hi = 0.0f;
      pelm::json::GetFloat(node, "BLENDN_RangeMin", &lo);
      pelm::json::GetFloat(node, "BLENDN_RangeMax", &hi);
      if (param < hints_.size()) hints_[param].Span(lo, hi);
    } else if ((type == "BLEND2" || type == "FEATHERBLEND2") &&
               pelm::json::GetU32(node, "BLEND_WeightParam", &param)) {
      if (param < hints_.size()) hints_[param].Span(0.0f, 1.0f);
    } else if (type == "SWITCH" && pelm::json::GetU32(node, "SWITCH_SelectParam", &param)) {
      if (param < hints_.size()) {
        // The selector is an index into the inputs: three inputs give 0 to 2. The test for zero
        // keeps the unsigned subtraction from wrapping.
        hints_[param].Span(0.0f, static_cast<float>(inputs > 0 ? inputs - 1 : 0));
      }
    } else if (type == "MODIFYPLAYBACKSPEED" && pelm::json::GetU32(node, "SPEED_Param", &param)) {
      if (param < hints_.size()) hints_[param].Span(0.0f, 2.0f);
    }
  }

  void WriteStates(JsonWriter& w) {
    // Keys left out of the attribute lists. The ID, name, builder and the embedded machine's
    // members are written under keys of their own.
    static const std::set<std::string> kCommon = {
        "NODE_ID",       "NODE_ParentIDs", "NODE_ParentIndex", "NODE_Name",       "NODE_Builder",
        "BASE_ParentID", "States",         "Transitions",      "SM_InitialState", "NODE_OwnerID"};
    w.StartArray();
    const Value* states = pelm::json::FindArray(ld_.doc, "HSM_States");
    std::set<uint32_t> done;
    for (rapidjson::SizeType si = 0; states != nullptr && si < states->Size(); ++si) {
      const Value& s = (*states)[si];
      uint32_t id = 0;
      // The order of the tests matters: the ID must have been read before it is inserted. For a
      // repeated ID the first object wins, unlike the tree nodes below, where the last one does.
      if (!s.IsObject() || !pelm::json::GetU32(s, "NODE_ID", &id) || !done.insert(id).second) {
        continue;
      }
      pelm::BaseDef* element = ctrl_->GetDef()->FindElement(id);
      // A state the loaded definition does not contain is left out entirely.
      if (element == nullptr) continue;
      std::string name;
      std::string type;
      pelm::json::GetCString(s, "NODE_Name", &name);
      pelm::json::GetCString(s, "NODE_Builder", &type);
      w.StartObject();
      w.Key("id");
      w.Uint(id);
      w.Key("name");
      w.String(CleanUtf8(name).c_str());
      w.Key("type");
      w.String(CleanUtf8(type).c_str());
      const Value* children = pelm::json::FindArray(s, "RANDOM_Children");
      if (children != nullptr) {
        w.Key("children");
        w.StartArray();
        for (rapidjson::SizeType k = 0; k < children->Size(); ++k) {
          if ((*children)[k].IsUint()) w.Uint((*children)[k].GetUint());
        }
        w.EndArray();
      }
      // A state that is not a blend tree gives a null graph here; it is still listed, with top 0
      // and an empty node array.
      auto* graph = dynamic_cast<pelm::BlendTreeGraphDef*>(element);
      const pelm::BlendTreeDef* root = graph != nullptr ? graph->GetRoot() : nullptr;
      w.Key("top");
      w.Uint(root != nullptr && !root->inputs.empty() ? root->inputs[0] : 0);
      w.Key("nodes");
      w.StartArray();
      if (root != nullptr) {
        // The names are collected in a pass of their own because an embedded machine's condition
        // may refer to a node that is written later.
        std::map<uint32_t, std::string> nodeNames;
        for (const auto& e : root->registry) {
          if (e.second != nullptr) nodeNames[e.first] = CleanUtf8(e.second->name);
        }
        const Value* kids = pelm::json::FindArray(s, "BT_Children");
        // The loaded registry decides which nodes are listed and how they are wired; the
        // document's objects only supply the type, the attributes and the embedded machine. A node
        // without an object still appears, with an empty type and no attributes.
        for (const auto& e : root->registry) {
          const pelm::BRIXBaseNodeDef* d = e.second;
          if (d == nullptr) continue;
          // The node's object: the last one with its ID, as the graph keeps it.
          const Value* obj = nullptr;
          for (rapidjson::SizeType k = 0; kids != nullptr && k < kids->Size(); ++k) {
            uint32_t nid = 0;
            if ((*kids)[k].IsObject() && pelm::json::GetU32((*kids)[k], "NODE_ID", &nid) &&
                nid == e.first) {
              obj = &(*kids)[k];
            }
          }
          std::string nodeType;
          if (obj != nullptr) pelm::json::GetCString(*obj, "NODE_Builder", &nodeType);
          w.StartObject();
          w.Key("id");
          w.Uint(e.first);
          w.Key("name");
          // The lookup cannot add an entry, as the pass above stored a name for every non-null
          // node.
          w.String(nodeNames[e.first].c_str());
          w.Key("type");
          w.String(CleanUtf8(nodeType).c_str());
          w.Key("in");
          w.StartArray();
          for (uint32_t in : d->inputs) w.Uint(in);
          w.EndArray();
          w.Key("attrs");
          w.StartArray();
          if (obj != nullptr) {
            for (auto m = obj->MemberBegin(); m != obj->MemberEnd(); ++m) {
              const std::string key(m->name.GetString(), m->name.GetStringLength());
              if (kCommon.count(key) != 0) continue;
              w.StartArray();
              w.String(CleanUtf8(key).c_str());
              w.String(ValueText(key, m->value).c_str());
              w.EndArray();
            }
            // Uses the wired input count, so a SWITCH gets its range from the graph as loaded.
            NoteReaders(nodeType, *obj, d->inputs.size());
          }
          w.EndArray();
          if (obj != nullptr && nodeType == "SIMPLESM") WriteMachine(w, *obj, nodeNames);
          w.EndObject();
        }
      }
      w.EndArray();
      w.EndObject();
    }
    w.EndArray();
  }

  // Writes the machine embedded in a SIMPLESM node. Passing the tree's names to WriteTransition is
  // what enables the fraction conditions, which are dropped for the controller's machine.
  void WriteMachine(JsonWriter& w, const Value& obj, const std::map<uint32_t, std::string>& names) {
    w.Key("sm");
    w.StartObject();
    uint32_t initial = 0;
    pelm::json::GetU32(obj, "SM_InitialState", &initial);
    w.Key("initial");
    w.Uint(initial);
    w.Key("states");
    w.StartArray();
    const Value* states = pelm::json::FindArray(obj, "States");
    for (rapidjson::SizeType k = 0; states != nullptr && k < states->Size(); ++k) {
      if ((*states)[k].IsUint()) w.Uint((*states)[k].GetUint());
    }
    w.EndArray();
    w.Key("transitions");
    w.StartArray();
    const Value* list = pelm::json::FindArray(obj, "Transitions");
    for (rapidjson::SizeType k = 0; list != nullptr && k < list->Size(); ++k) {
      if ((*list)[k].IsObject()) WriteTransition(w, (*list)[k], &names);
    }
    w.EndArray();
    w.EndObject();
  }

  const LoadedDefinition& ld_;
  pelm::AnimCtrl* ctrl_;
  std::vector<std::string> paramNames_;
  // Parallel to paramNames_; filled while states and transitions are written, read by WriteParams.
  std::vector<RangeHints> hints_;
  std::vector<std::string> messages_;
};

}  // namespace

// Returns the JSON literal null when there is nothing to describe, so the result can be embedded
// as it is. The check also protects the member functions, which dereference the definition without
// testing it.
std::string DescribeGraphJson(const LoadedDefinition& ld, pelm::AnimCtrl* ctrl) {
  if (ctrl == nullptr || ctrl->GetDef() == nullptr) return "null";
  return Describer(ld, ctrl).Run();
}

}  // namespace animrun
