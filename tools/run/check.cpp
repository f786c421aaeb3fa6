// `animctrl-run check`: loads a definition with the loaders' diagnostics
// captured, asks the clip manager for every clip the graphs play, walks the
// wired graphs for nodes that can never run or lack what they need, and lists
// what it found, each at its JSON location and its line and column.
//
// Every lookup of a location goes through indexes built once per run, so the
// check stays linear in the size of the definition.
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "events.h"
#include "graph/blend_tree.h"
#include "graph/blend_tree_graph_def.h"
#include "host/clip_mgr.h"
#include "host/json.h"
#include "locate.h"
#include "nodes/animation.h"
#include "runner.h"
#include "sm/simple_sm_def.h"
#include "suggest.h"

namespace animrun {
namespace {

// Captures what the clip manager logs while one clip loads.
std::string* gClipLog = nullptr;

// Appends each message on its own line to the string gClipLog points to, so several messages of
// one load stay separable by '\n'. While gClipLog is null, or when the message is null, nothing is
// recorded.
void CaptureClipLog(int /*level*/, const char* message) {
  if (gClipLog != nullptr && message != nullptr) {
    if (!gClipLog->empty()) *gClipLog += '\n';
    *gClipLog += message;
  }
}

// Loads clip `name` through the clip manager (the loader the Animation node
// uses); on failure `why` says what the clip manager reported.
pelm::IClip* LoadClipExplained(const std::string& name, std::string* why) {
  // The log is a local string, so gClipLog may point to it only while LoadClip runs and must be
  // null again before any return; otherwise a later message would be appended to a dead string.
  // The log level is saved and put back, whereas the sink is set to null afterwards, whatever was
  // installed before.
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
  // Both the return code and the pointer must say success. The caller then holds the clip and has
  // to give it back with ReleaseClip, and `why` is left untouched; on failure `why` is always set
  // to a non-empty text.
  if (rc >= 1 && clip != nullptr) return clip;
  // The first line is the most specific (a missing file is logged by the
  // reader, then again by the loader).
  log = log.substr(0, log.find('\n'));
  // The finding already says that a clip failed, so the manager's own tag is cut off: "clipmgr:
  // cannot open x" becomes "cannot open x". When the log is shorter than the prefix the comparison
  // is simply unequal and nothing is erased.
  const std::string prefix = "clipmgr: ";
  if (log.compare(0, prefix.size(), prefix) == 0) log.erase(0, prefix.size());
  *why = log.empty() ? "the clip manager refused it" : log;
  return nullptr;
}

// What a clip name gave when it was loaded: its bone count, or why it failed.
struct ClipResult {
  // `bones` means something only when `loaded` is true: after a failure it stays 0, which is also
  // a count an empty skeleton can have.
  bool loaded = false;
  int bones = 0;
  std::string why;
};

// Takes the bone count and releases the clip at once, so a stored ClipResult holds no clip and can
// be cached and copied freely.
ClipResult LoadClipResult(const std::string& name) {
  ClipResult r;
  if (pelm::IClip* clip = LoadClipExplained(name, &r.why)) {
    r.loaded = true;
    r.bones = clip->GetBoneCount();
    GetClipMgr()->ReleaseClip(clip);
  }
  return r;
}

// What is wrong with playing clip `name` (loaded as `r`) on a skeleton of
// `bones` bones, in a finding's words; false when nothing is.
bool ClipProblem(const std::string& name, const ClipResult& r, int bones, std::string* message) {
  // The load failure has to be tested before the bone counts. A failed result carries 0 bones, so
  // on a skeleton of 0 bones the comparison below would find both equal and report nothing.
  if (!r.loaded) {
    *message = "clip \"" + name + "\" cannot be loaded (" + r.why + "); the node plays nothing";
    return true;
  }
  // The counts must be equal; a clip with more bones is refused just like one with fewer. A clip
  // of 48 bones on a skeleton of 50 gives a finding, as does one of 52.
  if (r.bones != bones) {
    *message = "clip \"" + name + "\" has " + std::to_string(r.bones) +
               " bones but the skeleton has " + std::to_string(bones) +
               "; the controller refuses it and the node plays nothing";
    return true;
  }
  return false;
}

// One finding with the finding it follows from (-1: none).
struct Entry {
  Finding finding;
  // An index into the same vector of entries. Entries are therefore only appended, never sorted or
  // erased; PrintOrder works out the printed order separately.
  long follows = -1;
};

// Which input slots a node type evaluates.
enum class Reads { kNone, kFirst, kFirstTwo, kAll };

// `reads` decides which inputs the walk in CheckGraphs follows and which count as input at all;
// `needsInput` decides whether a reached node without such an input gets a finding.
struct NodeRule {
  Reads reads;
  bool needsInput;  // without any input the node outputs no pose
};

// Looks the builder up in a table made on the first call. A builder that is not listed, including
// the empty name of a node without a JSON object, is taken to read every slot and to need none.
// That errs towards silence: its inputs count as reached and no missing input is claimed.
NodeRule RuleFor(const std::string& builder) {
  static const std::unordered_map<std::string, NodeRule> rules = {
      {"ANIMATION", {Reads::kNone, false}},
      {"MMNODE", {Reads::kNone, false}},
      {"SIMPLESM", {Reads::kNone, false}},
      {"BLEND2", {Reads::kFirstTwo, false}},  // reported by the loader
      {"FEATHERBLEND2", {Reads::kFirstTwo, false}},
      {"BLENDN", {Reads::kAll, true}},
      {"SWITCH", {Reads::kAll, true}},
      {"SEQUENCER", {Reads::kAll, true}},
      {"OUTPUT", {Reads::kFirst, true}},
      {"PASSTHROUGH", {Reads::kFirst, true}},
      {"BLENDTREE", {Reads::kFirst, true}},
      {"FILTER", {Reads::kFirst, true}},
      {"SINGLEFRAME", {Reads::kFirst, true}},
      {"MODIFYPLAYBACKSPEED", {Reads::kFirst, true}},
      {"MODIFYJOINTTRANSFORM", {Reads::kFirst, true}},
      {"EXTRACTJOINTINFO", {Reads::kFirst, true}},
      {"ADDTRAJECTORY", {Reads::kFirst, true}},
      {"LOOKATIK", {Reads::kFirst, true}},
      {"SETEFFECTORIK", {Reads::kFirst, true}},
      {"SOLVERIK", {Reads::kFirst, true}},
  };
  auto it = rules.find(builder);
  return it == rules.end() ? NodeRule{Reads::kAll, false} : it->second;
}

// Slots count from 0, so kFirstTwo accepts 0 and 1 and refuses 2. The return after the switch
// covers a value outside the enum and treats it like kAll.
bool ReadsSlot(Reads r, size_t slot) {
  switch (r) {
    case Reads::kNone:
      return false;
    case Reads::kFirst:
      return slot == 0;
    case Reads::kFirstTwo:
      return slot < 2;
    case Reads::kAll:
      return true;
  }
  return true;
}

// How a node uses a parameter index it names.
enum class Use { kInt, kFloat, kVec3, kVec4, kIntWrite };

// One row ties one key of one builder to the way the node uses the parameter it names. With
// `zeroIsNone` an index of 0 is passed over; in the other rows 0 is the first parameter and is
// checked like the rest.
struct ParamUse {
  const char* builder;
  const char* key;
  Use use;
  bool zeroIsNone;  // index 0 means "no parameter"
};

// A builder may have several rows, as SEQUENCER does, so CheckParameters goes through the whole
// table and does not stop at the first match. A new node type that names a parameter by index
// needs its row here, or its index goes unchecked.
constexpr ParamUse kParamUses[] = {
    {"BLEND2", "BLEND_WeightParam", Use::kFloat, false},
    {"FEATHERBLEND2", "BLEND_WeightParam", Use::kFloat, false},
    {"BLENDN", "BLEND_WeightParam", Use::kFloat, false},
    {"SWITCH", "SWITCH_SelectParam", Use::kInt, false},
    {"MODIFYPLAYBACKSPEED", "SPEED_Param", Use::kFloat, false},
    {"MODIFYJOINTTRANSFORM", "JOINT_PositionParam", Use::kVec3, false},
    {"MODIFYJOINTTRANSFORM", "JOINT_RotationParam", Use::kVec3, false},
    {"EXTRACTJOINTINFO", "JOINT_PositionParam", Use::kVec3, false},
    {"EXTRACTJOINTINFO", "JOINT_RotationParam", Use::kVec4, false},
    {"SEQUENCER", "SEQ_EntryParam", Use::kIntWrite, true},
    {"SEQUENCER", "SEQ_DoneParam", Use::kIntWrite, true},
};

const char* TypeName(pelm::ParamType t) {
  switch (t) {
    case pelm::ParamType::Int:
      return "int";
    case pelm::ParamType::Float:
      return "float";
    case pelm::ParamType::Vec3:
      return "vec3";
    case pelm::ParamType::Vec4:
      return "vec4";
  }
  return "unknown";
}

// Accepts the exact type and the wider matches the node can still use: an int where a float is
// read, a vec4 where a vec3 is read. The reverse does not fit, so a float parameter fails kInt and
// a vec3 fails kVec4. CheckCondition uses the kFloat case for float comparisons too.
bool Fits(Use use, pelm::ParamType t) {
  switch (use) {
    case Use::kInt:
      return t == pelm::ParamType::Int;
    case Use::kFloat:
      return t == pelm::ParamType::Int || t == pelm::ParamType::Float;
    case Use::kVec3:
      return t == pelm::ParamType::Vec3 || t == pelm::ParamType::Vec4;
    case Use::kVec4:
      return t == pelm::ParamType::Vec4;
    case Use::kIntWrite:
      return t == pelm::ParamType::Int || t == pelm::ParamType::Float;
  }
  return false;
}

const char* UseName(Use use) {
  switch (use) {
    case Use::kInt:
      return "an int";
    case Use::kFloat:
      return "a float (or int)";
    case Use::kVec3:
      return "a vec3 (or vec4)";
    case Use::kVec4:
      return "a vec4";
    case Use::kIntWrite:
      return "an int (or float) to write";
  }
  return "";
}

// Parent IDs as the node object lists them (one or an array).
std::vector<uint32_t> JsonParents(const rapidjson::Value& node) {
  // A missing key gives an empty list and a single number a list of one. In an array, items that
  // are not readable as an unsigned number are passed over while the others are kept in their
  // order.
  std::vector<uint32_t> out;
  const rapidjson::Value* p = pelm::json::Find(node, "NODE_ParentIDs");
  uint32_t id = 0;
  if (p == nullptr) return out;
  if (pelm::json::AsU32(*p, &id)) {
    out.push_back(id);
  } else if (p->IsArray()) {
    for (rapidjson::SizeType i = 0; i < p->Size(); ++i) {
      if (pelm::json::AsU32((*p)[i], &id)) out.push_back(id);
    }
  }
  return out;
}

// A null node gives the empty string, which matches no row of the rule or parameter tables, so
// callers may pass the result of a failed lookup straight in.
std::string Builder(const rapidjson::Value* node) {
  std::string b;
  if (node != nullptr) pelm::json::GetCString(*node, "NODE_Builder", &b);
  return b;
}

// Collects all findings about one loaded definition. The loaders' findings go in first, Run adds
// its own and links effects to causes, and Entries hands out the result. Run is meant for one call
// per object: a second would add the findings again and count states and nodes twice. The
// definition is held by reference and must outlive the checker.
class Checker {
 public:
  // The loaders' findings go through Add as well, so their paths are known to `spoken_` and later
  // checks can stay silent where a loader already reported something. They start out as root
  // findings; the links are made in Run.
  explicit Checker(LoadedDefinition& ld) : ld_(ld), index_(ld.doc) {
    for (const Finding& f : ld.findings) Add(f.path, f.message);
  }

  // The order of the steps matters. Skipped nodes come first because the graph checks look up
  // causes there, and because their links are matched on paths that CheckGraphs may rewrite.
  // CheckKeys comes last: a finding about a misspelled key below a node would otherwise silence
  // the report that the node is unreached.
  void Run() {
    // Without bones no clip fits and no joint exists: those findings follow
    // from the skeleton's.
    for (size_t i = 0; i < entries_.size() && noBones_ < 0; ++i) {
      const Finding& f = entries_[i].finding;
      // The cause is recognised by its path and by words in the loader's message. If that wording
      // changes, the links disappear without any error, and each dependent finding is listed as a
      // root.
      if (f.path.compare(0, 9, "/SKELETON") == 0 &&
          f.message.find("no bones") != std::string::npos) {
        noBones_ = static_cast<long>(i);
      }
    }
    for (Entry& e : entries_) {
      if (noBones_ >= 0 &&
          e.finding.message.find("is not a bone of the skeleton") != std::string::npos) {
        e.follows = noBones_;
      }
    }
    CheckSkippedNodes();
    // The wiring reports a blend left with the wrong number of inputs at the
    // graph's node list; the finding belongs to the node.
    for (size_t i = 0; i < entries_.size(); ++i) {
      const Finding& f = entries_[i].finding;
      uint32_t id = 0;
      // The node's ID is read back out of the message: "node 12 (..." yields 12. The entry is
      // remembered by index, under its present path, so that CheckGraphs can move it to the node
      // later.
      if (f.message.find("not well-formed once wired") != std::string::npos &&
          std::sscanf(f.message.c_str(), "node %u (", &id) == 1) {
        malformed_[f.path].push_back({i, id});
      }
    }
    CheckGraphs();
    CheckMachineTransitions();
    CheckRandomStates();
    CheckKeys(ld_.doc, "");
  }

  std::vector<Entry>& Entries() { return entries_; }
  size_t states = 0;
  size_t nodes = 0;
  std::set<std::string> clips;

 private:
  // Every finding must enter through here, so that `entries_` and `spoken_` agree. `follows` is -1
  // or the index of an entry that already exists. The vector may grow, so no reference to an entry
  // may be held across a call.
  size_t Add(const std::string& path, const std::string& message, long follows = -1) {
    entries_.push_back({{path, message}, follows});
    spoken_.Add(path);
    return entries_.size() - 1;
  }

  // The first finding at or below `path`, or -1.
  long FirstUnder(const std::string& path) const {
    // Answers from `firstAt_`, which CheckSkippedNodes fills from the loaders' findings alone;
    // findings added afterwards are not seen. Whole path prefixes are the keys, so a finding below
    // ".../12" is not taken for one below ".../1".
    auto it = firstAt_.find(path);
    return it == firstAt_.end() ? -1 : static_cast<long>(it->second);
  }

  // Nodes of the document that the graph does not hold (the loader skipped
  // them): their faults come first, and what their absence breaks follows.
  void CheckSkippedNodes() {
    for (size_t i = 0; i < entries_.size(); ++i) {
      const std::string& p = entries_[i].finding.path;
      // Registers the entry under every prefix of its path. "/HSM_States/2/BT_Children/5" is
      // entered as "/HSM_States", "/HSM_States/2", "/HSM_States/2/BT_Children" and in full, where
      // the search returns npos and ends the loop. emplace keeps an existing key, so the earliest
      // finding wins.
      for (size_t end = 0; end != std::string::npos;) {
        end = p.find('/', end + 1);
        firstAt_.emplace(p.substr(0, end), i);
      }
    }
    CheckSkippedStates();
    for (const auto& element : ld_.def->GetElements()) {
      auto* graph = dynamic_cast<pelm::BlendTreeGraphDef*>(element.second);
      if (graph == nullptr || graph->GetRoot() == nullptr) continue;
      const std::string state = index_.State(element.first);
      if (state.empty()) continue;
      const rapidjson::Value* s = nullptr;
      {
        const rapidjson::Value* list = pelm::json::FindArray(ld_.doc, "HSM_States");
        // "/HSM_States/" is 12 characters long, so the rest of the path is the state's position in
        // the list: "/HSM_States/7" gives 7. This relies on index_.State returning exactly that
        // form for a state it knows.
        s = &(*list)[static_cast<rapidjson::SizeType>(std::stoul(state.substr(12)))];
      }
      const rapidjson::Value* children = pelm::json::FindArray(*s, "BT_Children");
      if (children == nullptr) continue;
      const auto& registry = graph->GetRoot()->registry;
      Skipped& sk = skipped_[element.first];
      for (rapidjson::SizeType c = 0; c < children->Size(); ++c) {
        const rapidjson::Value& node = (*children)[c];
        uint32_t id = 0;
        // ID 0 cannot be followed, since 0 in an input list stands for an unwired slot. A node the
        // registry holds was not skipped, and one without a finding of its own offers no cause to
        // point to, so both are passed over.
        if (!pelm::json::GetU32(node, "NODE_ID", &id) || id == 0) continue;
        if (registry.count(id) != 0) continue;
        const long cause = FirstUnder(state + "/BT_Children/" + std::to_string(c));
        if (cause < 0) continue;
        // The cause is stored before the links to the parents. CauseOfMissingInput relies on it:
        // every child listed in `intoParent` has an entry in `cause`, so its at() cannot throw.
        sk.cause[id] = cause;
        uint32_t slot = 0;
        pelm::json::GetU32(node, "NODE_ParentIndex", &slot);
        for (uint32_t parent : JsonParents(node)) sk.intoParent[parent].push_back({id, slot});
        // The states a skipped embedded machine would have played.
        if (const rapidjson::Value* played = pelm::json::FindArray(node, "States")) {
          for (rapidjson::SizeType k = 0; k < played->Size(); ++k) {
            uint32_t state = 0;
            if (pelm::json::AsU32((*played)[k], &state)) sk.playedBy.emplace(state, cause);
          }
        }
      }
      // The loaders' wiring findings that a skipped node caused.
      const std::string where = state + "/BT_Children";
      for (Entry& e : entries_) {
        if (e.finding.path != where || e.follows >= 0) continue;
        const std::string& m = e.finding.message;
        uint32_t a = 0;
        uint32_t b = 0;
        char tail[2] = {0, 0};
        // The last conversion, %1[,], matches only a comma directly after the second number, so a
        // count of 3 proves this exact sentence shape. "node 5 names parent 9, ..." gives a = 5
        // and b = 9, and the finding follows from that of node 9 if 9 was skipped. `tail` has room
        // for the comma and the terminating zero.
        if (std::sscanf(m.c_str(), "node %u names parent %u%1[,]", &a, &b, tail) == 3) {
          auto it = sk.cause.find(b);
          if (it != sk.cause.end()) e.follows = it->second;
        } else if (std::sscanf(m.c_str(), "node %u (", &a) == 1 &&
                   m.find("not well-formed") != std::string::npos) {
          // The message does not say which input is missing, so any skipped child of the node
          // counts as the cause. The result is -1 when there is none, and the finding then remains
          // a root.
          e.follows = sk.CauseOfMissingInput(a, SIZE_MAX);
        }
      }
    }
  }

  // States of the document that the machine does not hold (the loader
  // skipped them): transitions from or to them follow from that finding.
  void CheckSkippedStates() {
    const auto& elements = ld_.def->GetElements();
    std::unordered_map<uint32_t, long> cause;
    if (const rapidjson::Value* states = pelm::json::FindArray(ld_.doc, "HSM_States")) {
      for (rapidjson::SizeType i = 0; i < states->Size(); ++i) {
        uint32_t id = 0;
        // A state counts as skipped when its ID is readable but the machine has no element of that
        // ID. It can be a cause only if a loader finding lies at or below it.
        if (!pelm::json::GetU32((*states)[i], "NODE_ID", &id) || elements.count(id) != 0) continue;
        const long c = FirstUnder("/HSM_States/" + std::to_string(i));
        if (c >= 0) cause.emplace(id, c);
      }
    }
    const rapidjson::Value* list = pelm::json::FindArray(ld_.doc, "HSM_Transitions");
    if (cause.empty() || list == nullptr) return;
    for (Entry& e : entries_) {
      const std::string prefix = "/HSM_Transitions/";
      if (e.follows >= 0 || e.finding.path.compare(0, prefix.size(), prefix) != 0 ||
          e.finding.message.find("not a declared state") == std::string::npos) {
        continue;
      }
      const std::string index = e.finding.path.substr(prefix.size());
      // Only a path that ends in the plain list position is accepted. The tests run in this order
      // because stoul throws on an empty string, and at most 9 digits always fit the conversion
      // and the cast. "/HSM_Transitions/3" passes with 3 if the list has at least 4 items; a
      // deeper path contains a '/' and is left alone.
      if (index.empty() || index.find_first_not_of("0123456789") != std::string::npos ||
          index.size() > 9 || std::stoul(index) >= list->Size()) {
        continue;
      }
      const rapidjson::Value& t = (*list)[static_cast<rapidjson::SizeType>(std::stoul(index))];
      // The source is tried before the target, so when both states were skipped the finding
      // follows from that of the source.
      for (const char* key : {"TRANS_Source", "TRANS_Target"}) {
        uint32_t id = 0;
        auto it = pelm::json::GetU32(t, key, &id) ? cause.find(id) : cause.end();
        if (it != cause.end()) {
          e.follows = it->second;
          break;
        }
      }
    }
  }

  // What is known about the skipped nodes of one state's graph. The pairs in `intoParent` hold the
  // skipped child's ID and the input slot it asked for. All longs are indexes into `entries_`.
  struct Skipped {
    std::unordered_map<uint32_t, long> cause;  // skipped node -> its finding
    std::unordered_map<uint32_t, std::vector<std::pair<uint32_t, uint32_t>>> intoParent;
    std::unordered_map<uint32_t, long> playedBy;  // node -> finding of the skipped machine
    // The finding of a skipped node that would have filled input `slot`
    // (SIZE_MAX: any input) of node `parent`, or -1.
    long CauseOfMissingInput(uint32_t parent, size_t slot) const {
      auto it = intoParent.find(parent);
      if (it == intoParent.end()) return -1;
      // The first child that fits wins, in document order. If skipped node 6 asked for slot 1 of
      // the parent, a query for slot 1 or for SIZE_MAX finds it, and one for slot 0 gives -1.
      for (const auto& child : it->second) {
        if (slot == SIZE_MAX || child.second == slot) return cause.at(child.first);
      }
      return -1;
    }
    // The finding of a skipped parent of node `id` with these parents (or of
    // a skipped machine that played it), or -1.
    long CauseOfOrphan(uint32_t id, const std::vector<uint32_t>& parents) const {
      // Having been played by a skipped machine takes precedence over having a skipped parent;
      // among the parents, the first in the given order decides.
      auto played = playedBy.find(id);
      if (played != playedBy.end()) return played->second;
      for (uint32_t p : parents) {
        auto it = cause.find(p);
        if (it != cause.end()) return it->second;
      }
      return -1;
    }
  };

  // Loads each clip name once per run, failures included, so a missing clip used by many nodes
  // costs one attempt. The returned reference stays valid when more clips are added, because an
  // unordered_map does not move its elements on a rehash.
  const ClipResult& Clip(const std::string& name) {
    auto it = clipResults_.find(name);
    if (it != clipResults_.end()) return it->second;
    return clipResults_.emplace(name, LoadClipResult(name)).first->second;
  }

  void CheckParameters(const rapidjson::Value& node, const std::string& builder,
                       const std::string& where) {
    const std::vector<pelm::ParameterDef>& params = ld_.def->GetParameterDefs();
    for (const ParamUse& u : kParamUses) {
      if (builder != u.builder) continue;
      uint32_t index = 0;
      if (!pelm::json::GetU32(node, u.key, &index)) continue;  // the loader spoke
      // This test must come before the range check: on a machine without parameters, index 0 of a
      // sequencer would otherwise be reported as nonexistent although it means that none is used.
      if (u.zeroIsNone && index == 0) continue;
      const std::string at = where + "/" + u.key;
      // Indexes run from 0 to the size less one, so with 3 parameters index 3 is the first that
      // does not exist. The type is looked at only after this test, since it reads params[index].
      if (index >= params.size()) {
        Add(at, "parameter " + std::to_string(index) + " does not exist (the machine has " +
                    std::to_string(params.size()) + "); the node reads 0 and writes nothing");
      } else if (!Fits(u.use, params[index].initial.type)) {
        Add(at, "parameter " + std::to_string(index) + " \"" + params[index].name + "\" is " +
                    TypeName(params[index].initial.type) + ", but the node uses it as " +
                    UseName(u.use) + "; it reads 0 and writes nothing");
      }
    }
  }

  // The joint nodes change or read one bone; one that is not a bone of the
  // skeleton leaves the pose as it is (or publishes the identity).
  void CheckJointBone(const rapidjson::Value& node, const std::string& builder,
                      const std::string& where) {
    if (builder != "MODIFYJOINTTRANSFORM" && builder != "EXTRACTJOINTINFO") return;
    int32_t bone = 0;
    if (!pelm::json::GetI32(node, "JOINT_Bone", &bone)) return;  // the loader spoke
    // The lookup goes by the bone number the node gives, not by a position below the bone count.
    // When the map is empty the finding is hung on the one about the skeleton, and with `noBones_`
    // at -1 it simply stays a root.
    if (ld_.def->boneMap.count(bone) != 0) return;
    Add(where + "/JOINT_Bone",
        "bone " + std::to_string(bone) + " is not a bone of the skeleton; the node " +
            (builder == "EXTRACTJOINTINFO" ? "publishes the identity instead of a joint"
                                           : "changes no bone"),
        ld_.def->boneMap.empty() ? noBones_ : -1);
  }

  // Per-bone lists that do not fit the skeleton: a Filter mask of another
  // length changes nothing; feather values past the last bone are never used
  // (a shorter list is the documented way to give the remaining bones 0).
  void CheckPerBoneLists(const rapidjson::Value& node, const std::string& builder,
                         const std::string& where) {
    const size_t bones = ld_.def->GetBoneCount();
    const long follows = bones == 0 ? noBones_ : -1;
    if (builder == "FILTER") {
      const rapidjson::Value* mask = pelm::json::FindArray(node, "FILTER_BoneMask");
      // The mask has to match in both directions, while feather values may be fewer. With 50
      // bones, a mask of 48 or 52 entries is reported, but of the feather lists only the one with
      // 52.
      if (mask != nullptr && mask->Size() != bones) {
        Add(where + "/FILTER_BoneMask",
            "has " + std::to_string(mask->Size()) + " entries but the skeleton has " +
                std::to_string(bones) + " bones; the node leaves every bone's validity as it is",
            follows);
      }
    } else if (builder == "FEATHERBLEND2") {
      const rapidjson::Value* values = pelm::json::FindArray(node, "FEATHER_Values");
      if (values != nullptr && values->Size() > bones) {
        Add(where + "/FEATHER_Values",
            "has " + std::to_string(values->Size()) + " values but the skeleton has " +
                std::to_string(bones) + " bones; the values past the last bone are never used",
            follows);
      }
    }
  }

  // Checks one condition object: the parameter it reads (or, for a fraction
  // condition, its source node and threshold). `registry` is the graph of an
  // embedded machine (null for the top-level machine, which has no fraction
  // conditions); `checkOp` asks for the operator to be checked here.
  void CheckCondition(const rapidjson::Value& c, const std::string& at,
                      const std::map<uint32_t, pelm::BRIXBaseNodeDef*>* registry, bool checkOp) {
    const std::vector<pelm::ParameterDef>& params = ld_.def->GetParameterDefs();
    // Absent keys count as 0, which here means a parameter comparison, of type int, of parameter
    // 0. A key that is present but unreadable ends the check without a finding.
    int32_t kind = 0;
    int32_t paramType = 0;
    if (pelm::json::Find(c, "COND_Kind") != nullptr && !pelm::json::GetI32(c, "COND_Kind", &kind))
      return;
    // Kind 1, the fraction condition, is looked at only when a registry is given. For the
    // top-level machine it falls through to the kind test further down and returns there.
    if (registry != nullptr && kind == 1) {
      uint32_t source = 0;
      if (pelm::json::GetU32(c, "COND_SourceID", &source) && source != 0 &&
          registry->count(source) == 0) {
        Add(at + "/COND_SourceID", "names node " + std::to_string(source) +
                                       ", which is not in this graph; the condition never holds");
      }
      float threshold = 0.0f;
      // Both ends of the range are accepted. A threshold of 1.2 is reported as never holding and
      // one of -0.1 as holding from the first update.
      if (pelm::json::GetFloat(c, "COND_Threshold", &threshold) &&
          (threshold < 0.0f || threshold > 1.0f)) {
        Add(at + "/COND_Threshold",
            "fraction " + std::to_string(threshold) + " is outside [0, 1]; the condition " +
                (threshold > 1.0f ? "never holds" : "holds from the first update"));
      }
      return;
    }
    if (pelm::json::Find(c, "COND_ParamType") != nullptr &&
        !pelm::json::GetI32(c, "COND_ParamType", &paramType)) {
      return;
    }
    if (kind != 0 || paramType < 0 || paramType > 1) return;  // reported on load
    uint32_t op = 0;
    const bool opReadable =
        pelm::json::Find(c, "COND_Op") == nullptr || pelm::json::GetU32(c, "COND_Op", &op);
    if (checkOp && opReadable && (op < 1 || op > 6)) {
      Add(at + "/COND_Op", "operator " + std::to_string(op) +
                               " is not a comparison (1 to 6); the condition never holds");
    }
    uint32_t index = 0;
    if (pelm::json::Find(c, "COND_ParamIndex") != nullptr &&
        !pelm::json::GetU32(c, "COND_ParamIndex", &index)) {
      return;
    }
    // An index past the list must be dealt with first, because the type tests read params[index].
    // They differ in strictness: an int comparison demands an int parameter, whereas a float
    // comparison takes an int or a float.
    if (index >= params.size()) {
      Add(at + "/COND_ParamIndex",
          "parameter " + std::to_string(index) + " does not exist (the machine has " +
              std::to_string(params.size()) + "); the condition compares 0");
    } else if (paramType == 0 && params[index].initial.type != pelm::ParamType::Int) {
      Add(at + "/COND_ParamType", "an int comparison of parameter \"" + params[index].name +
                                      "\", which is not an int; the condition compares 0");
    } else if (paramType == 1 && !Fits(Use::kFloat, params[index].initial.type)) {
      Add(at + "/COND_ParamType", "a float comparison of parameter \"" + params[index].name +
                                      "\", which is " + TypeName(params[index].initial.type) +
                                      "; the condition compares 0");
    }
  }

  void CheckEmbeddedMachine(const pelm::SimpleSMDef& sm, const rapidjson::Value* node,
                            const std::string& where,
                            const std::map<uint32_t, pelm::BRIXBaseNodeDef*>& registry) {
    // The empty list is reported only if nothing was said at or below it yet; a finding there
    // already explains why no state is left.
    if (sm.states.empty() && !spoken_.HasUnder(where + "/States")) {
      Add(where, "the state machine has no states; it outputs no pose");
    }
    const rapidjson::Value* list =
        node != nullptr ? pelm::json::FindArray(*node, "Transitions") : nullptr;
    // A null list, from a missing node object or a missing key, ends the loop at once. The graph's
    // registry is passed along so that fraction conditions can look up their source node.
    for (rapidjson::SizeType t = 0; list != nullptr && t < list->Size(); ++t) {
      const rapidjson::Value* conds = pelm::json::FindArray((*list)[t], "TRANS_Conditions");
      for (rapidjson::SizeType k = 0; conds != nullptr && k < conds->Size(); ++k) {
        if (!(*conds)[k].IsObject()) continue;
        CheckCondition(
            (*conds)[k],
            where + "/Transitions/" + std::to_string(t) + "/TRANS_Conditions/" + std::to_string(k),
            &registry, false);
      }
    }
  }

  // Findings the loaders cannot make on their own: clips that cannot be
  // played, nodes that lack an input or parameter they need, and nodes that
  // the wired tree never reaches.
  void CheckGraphs() {
    // Works graph by graph in three steps: walk from the output to find the reached nodes, check
    // every node, then report the unreached ones. The last step depends on the second, as it
    // leaves out nodes that already have a finding.
    const int bones = static_cast<int>(ld_.def->GetBoneCount());
    for (const auto& element : ld_.def->GetElements()) {
      auto* graph = dynamic_cast<pelm::BlendTreeGraphDef*>(element.second);
      if (graph == nullptr || graph->GetRoot() == nullptr) continue;
      // Only states with a wired blend tree are counted, so random states are missing from the
      // number of states in the summary.
      ++states;
      const uint32_t stateId = element.first;
      const auto& registry = graph->GetRoot()->registry;
      nodes += registry.size();
      // operator[] makes an empty record for a graph without skipped nodes, so every lookup below
      // works and gives -1.
      const Skipped& sk = skipped_[stateId];
      auto malformed = malformed_.find(index_.State(stateId) + "/BT_Children");
      if (malformed != malformed_.end()) {
        for (const auto& m : malformed->second) {
          const std::string at = index_.Node(stateId, m.second);
          if (at.find("/BT_Children/") == std::string::npos) continue;
          // The path is changed in place and the entry keeps its index, so links to and from it
          // stay right. If the index has no position for the node in the child list, the finding
          // remains at the list.
          entries_[m.first].finding.path = at;
          spoken_.Add(at);
        }
      }

      // What each node reads, then which nodes the output reaches through it.
      std::unordered_map<uint32_t, NodeRule> rule;
      for (const auto& entry : registry) {
        rule[entry.first] = RuleFor(Builder(index_.NodeObject(stateId, entry.first)));
      }
      // A depth-first walk from the root's input 0. insert() refuses an ID it has seen, which ends
      // cycles and keeps shared nodes from being walked twice. Only slots the node reads are
      // followed: a FILTER with inputs {3, 4} leads to 3, and 4 stays unreached unless another
      // path gets there.
      std::unordered_set<uint32_t> reached;
      {
        std::vector<uint32_t> stack;
        const std::vector<uint32_t>& top = graph->GetRoot()->inputs;
        if (!top.empty() && top[0] != 0) stack.push_back(top[0]);
        std::vector<uint32_t> links;
        while (!stack.empty()) {
          const uint32_t id = stack.back();
          stack.pop_back();
          if (!reached.insert(id).second) continue;
          auto it = registry.find(id);
          if (it == registry.end()) continue;
          const pelm::BRIXBaseNodeDef* d = it->second;
          const Reads reads = rule[id].reads;
          for (size_t slot = 0; slot < d->inputs.size(); ++slot) {
            if (d->inputs[slot] != 0 && ReadsSlot(reads, slot)) stack.push_back(d->inputs[slot]);
          }
          // Links are followed whatever the input rule says. A node that reads no input slots can
          // still play other nodes as states, and those would otherwise all look unreached.
          if (auto* l = dynamic_cast<const pelm::INodeLinks*>(d)) {
            l->GetLinks(&links);
            stack.insert(stack.end(), links.begin(), links.end());
          }
        }
      }

      // The registry is ordered by ID, so the findings of a graph come out in ascending node order
      // on every run.
      for (const auto& entry : registry) {
        const pelm::BRIXBaseNodeDef* d = entry.second;
        const std::string where = index_.Node(stateId, entry.first);
        const rapidjson::Value* node = index_.NodeObject(stateId, entry.first);
        const std::string builder = Builder(node);
        if (auto* anim = dynamic_cast<const pelm::AnimationDef*>(d)) {
          const std::string clipWhere = where + "/ANIM_ClipName";
          // When a loader already spoke about the clip name, the clip is neither loaded nor
          // entered in `clips`, so the clip count in the summary covers just the names that were
          // tried, each once.
          if (!spoken_.HasUnder(clipWhere)) {
            clips.insert(anim->clipName);
            std::string message;
            if (ClipProblem(anim->clipName, Clip(anim->clipName), bones, &message)) {
              Add(clipWhere, message, bones == 0 ? noBones_ : -1);
            }
          }
        }
        // Two nodes naming the same input slot of one parent: the wiring
        // keeps the higher ID without a word.
        for (uint32_t p : d->parentIDs) {
          auto parent = registry.find(p);
          if (parent == registry.end() || parent->second == nullptr) continue;
          const std::vector<uint32_t>& in = parent->second->inputs;
          const size_t slot = d->parentIndex;
          // A slot of 0 means nobody got it, and the node's own ID means it won; neither is a
          // conflict. If nodes 4 and 9 both ask for input 0 of node 2 and the slot holds 9, the
          // finding is placed on node 4, whose link was dropped.
          if (slot >= in.size() || in[slot] == 0 || in[slot] == d->id) continue;
          Add(where, "node " + std::to_string(d->id) + " and node " + std::to_string(in[slot]) +
                         " both take input " + std::to_string(slot) + " of node " +
                         std::to_string(p) + "; node " + std::to_string(in[slot]) +
                         " has it, so this link is not wired");
        }
        // States of an embedded machine (and the like) that name no node.
        if (auto* links = dynamic_cast<const pelm::INodeLinks*>(d)) {
          std::vector<uint32_t> list;
          links->GetLinks(&list);
          for (uint32_t l : list) {
            if (registry.find(l) != registry.end()) continue;
            Add(where, "plays node " + std::to_string(l) +
                           " as a state, but the graph has no such node; that state outputs no "
                           "pose");
          }
        }
        if (auto* sm = dynamic_cast<const pelm::SimpleSMDef*>(d)) {
          CheckEmbeddedMachine(*sm, node, where, registry);
        }
        // Every empty slot is reported, also one the node type does not read: inputs {0, 7} give a
        // finding for slot 0. A node with no slots at all passes here and is left to the next
        // test.
        for (size_t slot = 0; slot < d->inputs.size(); ++slot) {
          if (d->inputs[slot] != 0) continue;
          Add(where,
              "input " + std::to_string(slot) +
                  " is never wired: no node takes that slot (NODE_ParentIndex " +
                  std::to_string(slot) + " with this node among its parents)",
              sk.CauseOfMissingInput(entry.first, slot));
        }
        // Only slots the node reads count as input, so a FILTER with inputs {0, 7} still has none.
        // Nodes that are not reached are left out, because they are never evaluated and are
        // reported as such below.
        const NodeRule& r = rule[entry.first];
        bool hasInput = false;
        for (size_t slot = 0; slot < d->inputs.size(); ++slot) {
          hasInput = hasInput || (d->inputs[slot] != 0 && ReadsSlot(r.reads, slot));
        }
        if (r.needsInput && !hasInput && reached.count(entry.first) != 0) {
          Add(where,
              "node " + std::to_string(entry.first) + " (" + builder +
                  ") has no input to work on, so it outputs no pose; wire a node into input 0 "
                  "(NODE_ParentIDs naming this node)",
              sk.CauseOfMissingInput(entry.first, SIZE_MAX));
        }
        if (node != nullptr) CheckParameters(*node, builder, where);
        if (node != nullptr) CheckJointBone(*node, builder, where);
        if (node != nullptr) CheckPerBoneLists(*node, builder, where);
      }

      // Nodes the output never reaches are never evaluated. Report the top
      // of each unreached part only, and nothing where a finding already is.
      std::unordered_set<uint32_t> fedByUnreached;
      for (const auto& entry : registry) {
        if (reached.count(entry.first) != 0) continue;
        for (uint32_t in : entry.second->inputs) {
          if (in != 0) fedByUnreached.insert(in);
        }
        if (auto* l = dynamic_cast<const pelm::INodeLinks*>(entry.second)) {
          std::vector<uint32_t> links;
          l->GetLinks(&links);
          fedByUnreached.insert(links.begin(), links.end());
        }
      }
      // With nothing wired into the root's input 0 the walk reached no node, and reporting them
      // all as unreached would add nothing. The per-node checks above have already run for this
      // graph.
      if (graph->GetRoot()->inputs.empty() || graph->GetRoot()->inputs[0] == 0) continue;
      for (const auto& entry : registry) {
        if (reached.count(entry.first) != 0 || fedByUnreached.count(entry.first) != 0) continue;
        const std::string where = index_.Node(stateId, entry.first);
        if (spoken_.HasUnder(where)) continue;
        const pelm::BRIXBaseNodeDef* d = entry.second;
        // Wired into a slot that a reached parent never reads?
        std::string unread;
        for (uint32_t p : d->parentIDs) {
          auto parent = registry.find(p);
          if (parent == registry.end() || reached.count(p) == 0) continue;
          const std::vector<uint32_t>& in = parent->second->inputs;
          // The parent is reached and holds this node in the slot, yet the walk did not arrive
          // here, so the parent's type does not read that slot. Node 8 in input 1 of a FILTER is
          // such a case. The first parent of this kind is named.
          if (d->parentIndex < in.size() && in[d->parentIndex] == d->id) {
            unread = "node " + std::to_string(entry.first) + " \"" + d->name +
                     "\" is wired into input " + std::to_string(d->parentIndex) + " of node " +
                     std::to_string(p) + " (" + Builder(index_.NodeObject(stateId, p)) +
                     "), which never reads that input, so it is never evaluated";
            break;
          }
        }
        if (!unread.empty()) {
          Add(where, unread);
          continue;
        }
        const rapidjson::Value* node = index_.NodeObject(stateId, entry.first);
        Add(where,
            "node " + std::to_string(entry.first) + " \"" + d->name +
                "\" is not connected to the state's output (no chain of parents leads to a node "
                "whose BASE_ParentID is the state), so it is never evaluated",
            node != nullptr ? sk.CauseOfOrphan(entry.first, JsonParents(*node)) : -1);
      }
    }
  }

  // Conditions of the machine's transitions that read parameters it does not
  // have, or compare with an operator that never holds.
  void CheckMachineTransitions() {
    const rapidjson::Value* list = pelm::json::FindArray(ld_.doc, "HSM_Transitions");
    for (rapidjson::SizeType i = 0; list != nullptr && i < list->Size(); ++i) {
      const rapidjson::Value& t = (*list)[i];
      uint32_t from = 0;
      uint32_t to = 0;
      // Without both state IDs the transition is not in the machine, so faults in its conditions
      // would have no effect and are not listed.
      if (!pelm::json::GetU32(t, "TRANS_Source", &from) ||
          !pelm::json::GetU32(t, "TRANS_Target", &to)) {
        continue;  // skipped, and reported, by the loader
      }
      const rapidjson::Value* conds = pelm::json::FindArray(t, "TRANS_Conditions");
      for (rapidjson::SizeType k = 0; conds != nullptr && k < conds->Size(); ++k) {
        if (!(*conds)[k].IsObject()) continue;
        CheckCondition(
            (*conds)[k],
            "/HSM_Transitions/" + std::to_string(i) + "/TRANS_Conditions/" + std::to_string(k),
            nullptr, false);
      }
    }
  }

  // Random states that can be entered and then play nothing.
  void CheckRandomStates() {
    const auto& elements = ld_.def->GetElements();
    for (const auto& element : elements) {
      auto* random = dynamic_cast<const pelm::RandomStateDef*>(element.second);
      if (random == nullptr) continue;
      const std::string where = index_.State(element.first);
      const std::vector<uint32_t>& kids = random->GetChildren();
      // An empty list may be the result of a loader finding, hence the test of `spoken_` before
      // reporting. The loop over the children below is then skipped.
      if (kids.empty()) {
        if (!spoken_.HasUnder(where + "/RANDOM_Children")) {
          Add(where + "/RANDOM_Children",
              "the random state has no children; entering it leaves the controller without a "
              "pose");
        }
        continue;
      }
      // Each child must be an existing state of another type than random. The findings are placed
      // on the list as a whole and name the child's ID in the message, so a bad child that is
      // listed twice gives two findings.
      for (size_t k = 0; k < kids.size(); ++k) {
        auto it = elements.find(kids[k]);
        const std::string at = where + "/RANDOM_Children";
        if (it == elements.end()) {
          Add(at, "child " + std::to_string(kids[k]) +
                      " is not a state; when it is drawn the controller has no pose");
        } else if (it->second->GetType() == pelm::kElementTypeRandom) {
          Add(at, "child " + std::to_string(kids[k]) +
                      " is a random state, which a random state never plays; when it is drawn "
                      "the controller has no pose");
        }
      }
    }
  }

  // Keys that are one or two edits away from a key the loaders read are
  // misspellings: the loader never sees them and uses its default instead.
  void CheckKeys(const rapidjson::Value& v, const std::string& path) {
    // Walks the whole document and builds each value's JSON pointer on the way down: array
    // positions as numbers, member names as escaped tokens.
    if (v.IsArray()) {
      for (rapidjson::SizeType i = 0; i < v.Size(); ++i) {
        CheckKeys(v[i], path + "/" + std::to_string(i));
      }
      return;
    }
    if (!v.IsObject()) return;
    const std::vector<std::string>& known = KnownKeys();
    for (auto m = v.MemberBegin(); m != v.MemberEnd(); ++m) {
      const std::string key(m->name.GetString(), m->name.GetStringLength());
      std::string token;
      // JSON pointers write '~' as "~0" and '/' as "~1", so the key "a/b~c" becomes "a~1b~0c".
      // Going character by character keeps a '~' just written from being escaped again. Without
      // this, a key containing '/' would read as two levels.
      for (char c : key) token += c == '~' ? "~0" : c == '/' ? "~1" : std::string(1, c);
      const std::string at = path + "/" + token;
      // binary_search needs KnownKeys to be sorted by plain string order. Keys below 5 characters
      // are not judged, since two edits turn a short word into almost any other. An unknown key
      // with no close neighbour is left without a finding.
      if (key.size() >= 5 && !std::binary_search(known.begin(), known.end(), key)) {
        const std::string near = ClosestName(key, known, 2);
        if (!near.empty()) {
          Add(at, "\"" + key +
                      "\" is not a key the library reads, so it is ignored; did you mean \"" +
                      near + "\"?");
        }
      }
      if (key == "NODE_Builder" && m->value.IsString()) {
        const std::string builder = m->value.GetString();
        if (DOLPBaseLib::GetBuilderIndex(builder.c_str()) == DOLPBaseLib::BUILDER_NONE) {
          const std::string near = ClosestName(builder, KnownBuilders(), 3);
          if (!near.empty()) {
            // The suggestion is added to the finding that already stands at this builder, so the
            // fault is listed once. Only the first entry there without a suggestion gets it, and
            // if no finding is there nothing is added.
            for (Entry& e : entries_) {
              if (e.finding.path == at &&
                  e.finding.message.find("did you mean") == std::string::npos) {
                e.finding.message += "; did you mean " + near + "?";
                break;
              }
            }
          }
        }
      }
      CheckKeys(m->value, at);
    }
  }

  LoadedDefinition& ld_;
  DocumentIndex index_;
  // Append-only during a run: `follows`, `firstAt_`, `skipped_` and `malformed_` all hold
  // positions in it.
  std::vector<Entry> entries_;
  // Every path that has a finding. HasUnder on it is how the checks avoid a second report about
  // the same place.
  PathSet spoken_;
  std::unordered_map<std::string, size_t> firstAt_;
  std::unordered_map<uint32_t, Skipped> skipped_;
  std::unordered_map<std::string, ClipResult> clipResults_;
  long noBones_ = -1;  // the finding that the skeleton has no bones
  // Findings of blends wired with the wrong number of inputs, by the path of
  // their graph's node list: (finding, node).
  std::unordered_map<std::string, std::vector<std::pair<size_t, uint32_t>>> malformed_;
};

// Follow-on findings listed right after the finding they follow from.
std::vector<size_t> PrintOrder(const std::vector<Entry>& entries,
                               std::vector<size_t>* followCount) {
  followCount->assign(entries.size(), 0);
  std::vector<std::vector<size_t>> children(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    long root = entries[i].follows;
    // A cause that itself follows from another counts for that one.
    for (size_t guard = 0;
         root >= 0 && entries[static_cast<size_t>(root)].follows >= 0 && guard < entries.size();
         ++guard) {
      root = entries[static_cast<size_t>(root)].follows;
    }
    if (root >= 0 && static_cast<size_t>(root) != i) {
      children[static_cast<size_t>(root)].push_back(i);
      ++(*followCount)[static_cast<size_t>(root)];
    }
  }
  std::vector<size_t> order;
  for (size_t i = 0; i < entries.size(); ++i) {
    // With six entries where 2 follows 0 and 5 follows 2, both hang under 0, so the order is 0, 2,
    // 5, 1, 3, 4 and the follow count of 0 is 2. An entry whose cause is itself is treated as a
    // root, as in the loop above.
    if (entries[i].follows >= 0 && static_cast<size_t>(entries[i].follows) != i) continue;
    order.push_back(i);
    order.insert(order.end(), children[i].begin(), children[i].end());
  }
  return order;
}

// Only 1 takes the singular; 0 gives "0 findings".
std::string Plural(size_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

// The text is run through CleanUtf8 first because paths, clip names and messages can carry bytes
// from the definition. The length is passed along, so a zero byte inside does not cut the string.
void WriteString(rapidjson::Writer<rapidjson::StringBuffer>& w, const std::string& s) {
  const std::string valid = CleanUtf8(s);
  w.String(valid.c_str(), static_cast<rapidjson::SizeType>(valid.size()));
}

void PrintJson(const LoadedDefinition& ld, const std::vector<Entry>& entries,
               const std::vector<TextPosition>& at, const Checker& c) {
  std::vector<size_t> followCount;
  const std::vector<size_t> order = PrintOrder(entries, &followCount);
  rapidjson::StringBuffer sb;
  rapidjson::Writer<rapidjson::StringBuffer> w(sb);
  w.StartObject();
  w.Key("file");
  WriteString(w, ld.file);
  w.Key("clean");
  w.Bool(entries.empty());
  w.Key("findings");
  w.StartArray();
  // The loop runs over entry indexes, not print positions: `at` and `followCount` are parallel to
  // `entries` and must be read with the same i.
  for (size_t i : order) {
    const Entry& e = entries[i];
    w.StartObject();
    w.Key("path");
    WriteString(w, e.finding.path);
    w.Key("line");
    w.Uint64(at[i].line);
    w.Key("column");
    w.Uint64(at[i].column);
    w.Key("message");
    WriteString(w, e.finding.message);
    w.Key("context");
    WriteString(w, DescribeLocation(ld.doc, e.finding.path));
    // "follows" names the direct cause, while "follow_on" on a root also counts the indirect ones.
    // If 5 follows 2 and 2 follows 0, entry 5 gives the path of 2, and entry 0 reports 2
    // follow-ons.
    if (e.follows >= 0) {
      w.Key("follows");
      WriteString(w, entries[static_cast<size_t>(e.follows)].finding.path);
    } else {
      w.Key("follow_on");
      w.Uint64(followCount[i]);
    }
    w.EndObject();
  }
  w.EndArray();
  w.Key("states");
  w.Uint64(c.states);
  w.Key("nodes");
  w.Uint64(c.nodes);
  w.Key("clips");
  w.Uint64(c.clips.size());
  w.Key("bones");
  w.Uint(ld.def->GetBoneCount());
  w.Key("levels_of_detail");
  w.Uint64(ld.def->lodMasks.size());
  w.EndObject();
  std::printf("%s\n", sb.GetString());
}

// Gives "file", "clean" and an empty "findings" array as PrintJson does, plus "error", so a reader
// of the output can tell a definition that did not load from one without findings.
void PrintCheckFailureJson(const std::string& file, const std::string& error) {
  rapidjson::StringBuffer sb;
  rapidjson::Writer<rapidjson::StringBuffer> w(sb);
  w.StartObject();
  w.Key("file");
  WriteString(w, file);
  w.Key("clean");
  w.Bool(false);
  w.Key("error");
  WriteString(w, error);
  w.Key("findings");
  w.StartArray();
  w.EndArray();
  w.EndObject();
  std::printf("%s\n", sb.GetString());
}

}  // namespace

// Runs the clip check alone, without a Checker: no links between findings and no regard to what
// the loaders already said. Empty clip names are skipped. The cache lives for one call, so a clip
// that two nodes play is loaded once but can give a finding at each of them.
std::vector<Finding> ClipFindings(const LoadedDefinition& ld) {
  std::vector<Finding> out;
  std::unordered_map<std::string, ClipResult> cache;
  const DocumentIndex index(ld.doc);
  const int bones = static_cast<int>(ld.def->GetBoneCount());
  for (const auto& element : ld.def->GetElements()) {
    auto* graph = dynamic_cast<pelm::BlendTreeGraphDef*>(element.second);
    if (graph == nullptr || graph->GetRoot() == nullptr) continue;
    for (const auto& entry : graph->GetRoot()->registry) {
      auto* anim = dynamic_cast<const pelm::AnimationDef*>(entry.second);
      if (anim == nullptr || anim->clipName.empty()) continue;
      auto it = cache.find(anim->clipName);
      if (it == cache.end())
        it = cache.emplace(anim->clipName, LoadClipResult(anim->clipName)).first;
      std::string message;
      if (ClipProblem(anim->clipName, it->second, bones, &message)) {
        out.push_back({index.Node(element.first, entry.first) + "/ANIM_ClipName", message});
      }
    }
  }
  return out;
}

int RunCheck(const CheckOptions& options) {
  LoadedDefinition ld;
  std::string error;
  // The error goes to stderr in either mode, and with the JSON option an error object is printed
  // to stdout as well, so that stdout still holds one valid document.
  if (!LoadDefinition(options.definition, options.root, &ld, &error)) {
    std::fprintf(stderr, "animctrl-run check: %s\n", Printable(error).c_str());
    if (options.json) PrintCheckFailureJson(options.definition, error);
    return kExitBadInput;
  }
  Checker checker(ld);
  // Run has to finish before the paths are gathered, since it both adds entries and moves some to
  // other paths.
  checker.Run();
  const std::vector<Entry>& entries = checker.Entries();
  std::vector<std::string> paths;
  paths.reserve(entries.size());
  for (const Entry& e : entries) paths.push_back(e.finding.path);
  // All pointers are located in one call, and position i of the result belongs to entry i.
  const std::vector<TextPosition> at = LocatePointers(ld.text, paths);

  if (options.json) {
    PrintJson(ld, entries, at, checker);
    return entries.empty() ? kExitOk : kExitFindings;
  }
  std::vector<size_t> followCount;
  const std::vector<size_t> order = PrintOrder(entries, &followCount);
  const std::string file = Printable(ld.file);
  size_t roots = 0;
  for (size_t i : order) {
    const Entry& e = entries[i];
    // Roots are counted before the quiet test, because the closing line needs the number even when
    // the findings themselves are not printed.
    if (e.follows < 0) ++roots;
    if (options.quiet) continue;
    std::string message = Printable(e.finding.message);
    if (e.follows >= 0) {
      message += " (follows from the finding at " +
                 Printable(entries[static_cast<size_t>(e.follows)].finding.path) + ")";
    } else if (followCount[i] > 0) {
      message +=
          " (" + Plural(followCount[i], "follow-on finding", "follow-on findings") + " below)";
    }
    std::printf("%s:%s: %s\n", file.c_str(), Printable(e.finding.path).c_str(), message.c_str());
    const std::string context = Printable(DescribeLocation(ld.doc, e.finding.path));
    std::printf("    at %s:%zu:%zu%s%s\n", file.c_str(), at[i].line, at[i].column,
                context.empty() ? "" : ", in ", context.c_str());
  }
  const std::string summary =
      Plural(checker.states, "state", "states") + ", " + Plural(checker.nodes, "node", "nodes") +
      ", " + Plural(checker.clips.size(), "clip", "clips") + ", " +
      Plural(ld.def->GetBoneCount(), "bone", "bones") + ", " +
      Plural(ld.def->lodMasks.size(), "level of detail", "levels of detail") + ", " +
      Plural(ld.def->GetParameterDefs().size(), "parameter", "parameters");
  if (entries.empty()) {
    std::printf("%s: clean (%s)\n", file.c_str(), summary.c_str());
    return kExitOk;
  }
  // Whatever is not a root is a follow-on: 6 entries with 4 roots print "4 findings (2 follow-on
  // findings; ...". The temporary string behind c_str() in the call below lives until printf
  // returns, so it must be built inside the call.
  const size_t followOns = entries.size() - roots;
  std::printf("%s: %s (%s%s)\n", file.c_str(), Plural(roots, "finding", "findings").c_str(),
              followOns == 0
                  ? ""
                  : (Plural(followOns, "follow-on finding", "follow-on findings") + "; ").c_str(),
              summary.c_str());
  return kExitFindings;
}

}  // namespace animrun
