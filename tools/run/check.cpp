// `animctrl-run check`: loads a definition with the loaders' diagnostics
// captured, asks the clip manager for every clip the graphs play, walks the
// wired graphs for nodes that can never run, and lists what it found.
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "graph/blend_tree.h"
#include "graph/blend_tree_graph_def.h"
#include "host/clip_mgr.h"
#include "host/json.h"
#include "nodes/animation.h"
#include "runner.h"

namespace animrun {
namespace {

// Captures what the clip manager logs while one clip loads.
std::string* gClipLog = nullptr;

void CaptureClipLog(int /*level*/, const char* message) {
  if (gClipLog != nullptr && message != nullptr) {
    if (!gClipLog->empty()) *gClipLog += '\n';
    *gClipLog += message;
  }
}

// Loads clip `name` through the clip manager (the loader the Animation node
// uses); on failure `why` says what the clip manager reported.
pelm::IClip* LoadClipExplained(const std::string& name, std::string* why) {
  std::string log;
  gClipLog = &log;
  const int level = DOLPBaseLib::GetLogLevel();
  DOLPBaseLib::SetLogSink(&CaptureClipLog);
  DOLPBaseLib::SetLogLevel(1);
  pelm::IClip* clip = nullptr;
  std::string key;
  const int rc = GetClipMgr()->LoadClip(name.c_str(), &clip, &key);
  DOLPBaseLib::SetLogLevel(level);
  DOLPBaseLib::SetLogSink(nullptr);
  gClipLog = nullptr;
  if (rc >= 1 && clip != nullptr) return clip;
  // The first line is the most specific (a missing file is logged by the
  // reader, then again by the loader).
  log = log.substr(0, log.find('\n'));
  const std::string prefix = "clipmgr: ";
  if (log.compare(0, prefix.size(), prefix) == 0) log.erase(0, prefix.size());
  *why = log.empty() ? "the clip manager refused it" : log;
  return nullptr;
}

bool HasFindingUnder(const std::vector<Finding>& findings, const std::string& location) {
  for (const Finding& f : findings) {
    if (f.path == location || f.path.compare(0, location.size() + 1, location + "/") == 0) {
      return true;
    }
  }
  return false;
}

// The nodes that `d` updates: its inputs and its other
// links (the states of an embedded state machine).
std::vector<uint32_t> Successors(const pelm::BRIXBaseNodeDef* d) {
  std::vector<uint32_t> out;
  for (uint32_t in : d->inputs) {
    if (in != 0) out.push_back(in);
  }
  if (auto* links = dynamic_cast<const pelm::INodeLinks*>(d)) {
    std::vector<uint32_t> extra;
    links->GetLinks(&extra);
    out.insert(out.end(), extra.begin(), extra.end());
  }
  return out;
}

struct GraphStats {
  size_t states = 0;
  size_t nodes = 0;
  std::set<std::string> clips;
};

// Findings the loaders cannot make on their own: clips that cannot be played
// and nodes that the wired tree never reaches.
void CheckGraphs(LoadedDefinition& ld, std::vector<Finding>* out, GraphStats* stats) {
  // Where a loader (or an earlier check here) already spoke, the "never
  // evaluated" finding would only repeat it.
  std::vector<Finding> spoken = ld.findings;
  const int bones = static_cast<int>(ld.def->GetBoneCount());
  for (const auto& element : ld.def->GetElements()) {
    auto* graph = dynamic_cast<pelm::BlendTreeGraphDef*>(element.second);
    if (graph == nullptr || graph->GetRoot() == nullptr) continue;
    ++stats->states;
    const uint32_t stateId = element.first;
    const auto& registry = graph->GetRoot()->registry;
    stats->nodes += registry.size();

    for (const auto& entry : registry) {
      const std::string where = NodeLocation(ld.doc, stateId, entry.first);
      auto* anim = dynamic_cast<pelm::AnimationDef*>(entry.second);
      if (anim != nullptr) {
        const std::string clipWhere = where + "/ANIM_ClipName";
        if (HasFindingUnder(spoken, clipWhere)) continue;
        stats->clips.insert(anim->clipName);
        std::string why;
        pelm::IClip* clip = LoadClipExplained(anim->clipName, &why);
        if (clip == nullptr) {
          out->push_back({clipWhere, "clip \"" + anim->clipName + "\" cannot be loaded (" + why +
                                         "); the node plays nothing"});
          continue;
        }
        const int clipBones = clip->GetBoneCount();
        GetClipMgr()->ReleaseClip(clip);
        if (clipBones != bones) {
          out->push_back({clipWhere, "clip \"" + anim->clipName + "\" has " +
                                         std::to_string(clipBones) +
                                         " bones but the skeleton has " + std::to_string(bones) +
                                         "; the controller refuses it and the node plays nothing"});
        }
      }
      const pelm::BRIXBaseNodeDef* d = entry.second;
      // Two nodes naming the same input slot of one parent: the wiring keeps
      // the higher ID without a word.
      for (uint32_t p : d->parentIDs) {
        auto parent = registry.find(p);
        if (parent == registry.end() || parent->second == nullptr) continue;
        const std::vector<uint32_t>& in = parent->second->inputs;
        const size_t slot = d->parentIndex;
        if (slot >= in.size() || in[slot] == 0 || in[slot] == d->id) continue;
        out->push_back({where, "node " + std::to_string(d->id) + " and node " +
                                   std::to_string(in[slot]) + " both take input " +
                                   std::to_string(slot) + " of node " + std::to_string(p) +
                                   "; node " + std::to_string(in[slot]) +
                                   " has it, so this link is not wired"});
        spoken.push_back(out->back());
      }
      // States of an embedded machine (and the like) that name no node.
      if (auto* links = dynamic_cast<const pelm::INodeLinks*>(d)) {
        std::vector<uint32_t> list;
        links->GetLinks(&list);
        for (uint32_t l : list) {
          if (registry.find(l) != registry.end()) continue;
          out->push_back({where, "plays node " + std::to_string(l) +
                                     " as a state, but the graph has no such node; that state "
                                     "outputs no pose"});
        }
      }
      for (size_t slot = 0; slot < d->inputs.size(); ++slot) {
        if (d->inputs[slot] != 0) continue;
        out->push_back({where, "input " + std::to_string(slot) +
                                   " is never wired: no node takes that slot (NODE_ParentIndex " +
                                   std::to_string(slot) + " with this node among its parents)"});
      }
    }

    // Nodes the output never reaches are never evaluated. Report the top of
    // each unreached part only, and nothing where a loader already spoke.
    std::set<uint32_t> reached;
    std::vector<uint32_t> stack;
    for (uint32_t top : graph->GetRoot()->inputs) {
      if (top != 0) stack.push_back(top);
    }
    while (!stack.empty()) {
      const uint32_t id = stack.back();
      stack.pop_back();
      if (!reached.insert(id).second) continue;
      auto it = registry.find(id);
      if (it == registry.end()) continue;
      for (uint32_t next : Successors(it->second)) stack.push_back(next);
    }
    std::set<uint32_t> fedByUnreached;
    for (const auto& entry : registry) {
      if (reached.count(entry.first) != 0) continue;
      for (uint32_t next : Successors(entry.second)) fedByUnreached.insert(next);
    }
    for (const auto& entry : registry) {
      if (reached.count(entry.first) != 0 || fedByUnreached.count(entry.first) != 0) continue;
      const std::string where = NodeLocation(ld.doc, stateId, entry.first);
      if (HasFindingUnder(spoken, where)) continue;
      out->push_back({where, "node " + std::to_string(entry.first) + " \"" + entry.second->name +
                                 "\" is not connected to the state's output (no chain of parents "
                                 "leads to a node whose BASE_ParentID is the state), so it is "
                                 "never evaluated"});
    }
  }
}

// JSON location of the document's transition that `t` was read from (the
// machine keeps the readable ones, so indices can differ), or "".
std::string TransitionLocation(const rapidjson::Document& doc, const pelm::TransitionDef& t,
                               size_t nth) {
  const rapidjson::Value* list = pelm::json::FindArray(doc, "HSM_Transitions");
  if (list == nullptr) return "";
  size_t seen = 0;
  for (rapidjson::SizeType i = 0; i < list->Size(); ++i) {
    const rapidjson::Value& e = (*list)[i];
    uint32_t id = 0;
    uint32_t from = 0;
    uint32_t to = 0;
    pelm::json::GetU32(e, "NODE_ID", &id);
    if (!pelm::json::GetU32(e, "TRANS_Source", &from) ||
        !pelm::json::GetU32(e, "TRANS_Target", &to)) {
      continue;
    }
    if (id == t.id && from == t.sourceID && to == t.targetID && seen++ == nth) {
      return "/HSM_Transitions/" + std::to_string(i);
    }
  }
  return "";
}

// The document index of the `k`-th condition the machine kept (it skips
// elements that are not objects).
std::string ConditionLocation(const rapidjson::Document& doc, const std::string& transition,
                              size_t k) {
  const rapidjson::Value* list = pelm::json::FindArray(doc, "HSM_Transitions");
  const size_t index = std::stoul(transition.substr(transition.rfind('/') + 1));
  const rapidjson::Value* conds =
      pelm::json::FindArray((*list)[static_cast<rapidjson::SizeType>(index)], "TRANS_Conditions");
  size_t objects = 0;
  for (rapidjson::SizeType i = 0; conds != nullptr && i < conds->Size(); ++i) {
    if (!(*conds)[i].IsObject()) continue;
    if (objects++ == k) return transition + "/TRANS_Conditions/" + std::to_string(i);
  }
  return transition + "/TRANS_Conditions";
}

// Conditions of the machine's transitions that read parameters it does not
// have, or compare with an operator that never holds.
void CheckMachineTransitions(const LoadedDefinition& ld, std::vector<Finding>* out) {
  const std::vector<pelm::ParameterDef>& params = ld.def->GetParameterDefs();
  std::map<std::string, size_t> repeats;
  for (const pelm::TransitionDef& t : ld.def->GetTransitions()) {
    const std::string key =
        std::to_string(t.id) + "/" + std::to_string(t.sourceID) + "/" + std::to_string(t.targetID);
    const std::string where = TransitionLocation(ld.doc, t, repeats[key]++);
    if (where.empty()) continue;
    for (size_t k = 0; k < t.conditions.size(); ++k) {
      const pelm::TransitionConditionDef& c = t.conditions[k];
      if (c.kind != 0 || c.paramType < 0 || c.paramType > 2) continue;  // reported on load
      const std::string at = ConditionLocation(ld.doc, where, k);
      if (c.paramType == 2) continue;
      if (c.op < 1 || c.op > 6) {
        out->push_back({at + "/COND_Op", "operator " + std::to_string(c.op) +
                                             " is not a comparison (1 to 6); the condition never "
                                             "holds"});
      }
      if (c.paramIndex >= params.size()) {
        out->push_back({at + "/COND_ParamIndex", "parameter " + std::to_string(c.paramIndex) +
                                                     " does not exist (the machine has " +
                                                     std::to_string(params.size()) +
                                                     "); the condition compares 0"});
      } else if (c.paramType == 0 && params[c.paramIndex].initial.type != pelm::ParamType::Int) {
        out->push_back({at + "/COND_ParamType",
                        "an int comparison of parameter \"" + params[c.paramIndex].name +
                            "\", which is not an int; the condition compares 0"});
      }
    }
  }
}

void PrintJson(const LoadedDefinition& ld, const std::vector<Finding>& findings,
               const GraphStats& stats) {
  rapidjson::StringBuffer sb;
  rapidjson::Writer<rapidjson::StringBuffer> w(sb);
  w.StartObject();
  w.Key("file");
  w.String(ld.file.c_str());
  w.Key("clean");
  w.Bool(findings.empty());
  w.Key("findings");
  w.StartArray();
  for (const Finding& f : findings) {
    w.StartObject();
    w.Key("path");
    w.String(f.path.c_str());
    w.Key("message");
    w.String(f.message.c_str());
    w.Key("context");
    w.String(DescribeLocation(ld.doc, f.path).c_str());
    w.EndObject();
  }
  w.EndArray();
  w.Key("states");
  w.Uint64(stats.states);
  w.Key("nodes");
  w.Uint64(stats.nodes);
  w.Key("clips");
  w.Uint64(stats.clips.size());
  w.Key("bones");
  w.Uint(ld.def->GetBoneCount());
  w.Key("levels_of_detail");
  w.Uint64(ld.def->lodMasks.size());
  w.EndObject();
  std::printf("%s\n", sb.GetString());
}

std::string Plural(size_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

}  // namespace

int RunCheck(const CheckOptions& options) {
  LoadedDefinition ld;
  std::string error;
  if (!LoadDefinition(options.definition, options.root, &ld, &error)) {
    std::fprintf(stderr, "animctrl-run check: %s\n", error.c_str());
    return kExitBadInput;
  }
  std::vector<Finding> findings = ld.findings;
  GraphStats stats;
  CheckGraphs(ld, &findings, &stats);
  CheckMachineTransitions(ld, &findings);

  if (options.json) {
    PrintJson(ld, findings, stats);
    return findings.empty() ? kExitOk : kExitFindings;
  }
  if (!options.quiet) {
    for (const Finding& f : findings) {
      std::printf("%s:%s: %s\n", ld.file.c_str(), f.path.c_str(), f.message.c_str());
      const std::string context = DescribeLocation(ld.doc, f.path);
      if (!context.empty()) std::printf("    in %s\n", context.c_str());
    }
  }
  const std::string summary =
      Plural(stats.states, "state", "states") + ", " + Plural(stats.nodes, "node", "nodes") + ", " +
      Plural(stats.clips.size(), "clip", "clips") + ", " +
      Plural(ld.def->GetBoneCount(), "bone", "bones") + ", " +
      Plural(ld.def->lodMasks.size(), "level of detail", "levels of detail") + ", " +
      Plural(ld.def->GetParameterDefs().size(), "parameter", "parameters");
  if (findings.empty()) {
    std::printf("%s: clean (%s)\n", ld.file.c_str(), summary.c_str());
    return kExitOk;
  }
  std::printf("%s: %s (%s)\n", ld.file.c_str(),
              Plural(findings.size(), "finding", "findings").c_str(), summary.c_str());
  return kExitFindings;
}

}  // namespace animrun
