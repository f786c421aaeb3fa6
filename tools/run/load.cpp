// Reading definition files and loading them through the library's manager.
#include <rapidjson/error/en.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "host/clip_mgr.h"
#include "host/json.h"
#include "runner.h"

namespace animrun {

// Makes this object the active diagnostics sink and keeps the one it replaces, which the
// destructor puts back. Collectors therefore nest like a stack and must be destroyed in reverse
// order of creation. The vector is borrowed and must outlive the collector.
FindingCollector::FindingCollector(std::vector<Finding>* out) : out_(out) {
  previous_ = DOLPBase::SetThreadDiagnostics(this);
}

FindingCollector::~FindingCollector() { DOLPBase::SetThreadDiagnostics(previous_); }

// A null path is recorded as the document root "/" and a null message as an empty string, because
// building a std::string from a null pointer is undefined.
void FindingCollector::Report(const char* jsonPath, const char* message) {
  out_->push_back(Finding{jsonPath != nullptr ? jsonPath : "/", message != nullptr ? message : ""});
}

// The file type and size are checked before opening, since opening a FIFO could block and a
// directory may open but then fail to read. Text is assigned only on success and error only on
// failure.
bool ReadWholeFile(const std::string& path, std::string* text, std::string* error) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    *error = "cannot read " + path + ": " + std::strerror(errno);
    return false;
  }
  if (S_ISDIR(st.st_mode)) {
    *error = "cannot read " + path + ": it is a directory";
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    *error = "cannot read " + path + ": not a regular file";
    return false;
  }
  // A file of exactly the limit is accepted. The shift by 20 turns bytes into MiB for the message.
  if (st.st_size > pelm::kMaxFileSize) {
    *error = "cannot read " + path + ": larger than " + std::to_string(pelm::kMaxFileSize >> 20) +
             " MiB";
    return false;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *error = "cannot read " + path + ": " + std::strerror(errno);
    return false;
  }
  std::ostringstream buf;
  // For an empty file this insertion sets the fail bit on buf, not on in, so the function still
  // succeeds with empty text and the JSON parser is left to reject it.
  buf << in.rdbuf();
  if (in.bad()) {
    *error = "cannot read " + path + ": read error";
    return false;
  }
  *text = buf.str();
  return true;
}

bool ParseJsonText(const std::string& text, rapidjson::Document* doc, std::string* error) {
  if (pelm::json::Parse(*doc, text.data(), text.size())) return true;
  // A failed parse without a rapidjson error code is taken to mean the depth limit was hit, so
  // there is no offset to report.
  if (!doc->HasParseError()) {
    *error = "nested deeper than " + std::to_string(pelm::json::kMaxDepth) + " levels";
    return false;
  }
  const size_t offset = doc->GetErrorOffset();
  size_t line = 1;
  size_t column = 1;
  for (size_t i = 0; i < offset && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 1;
    } else {
      ++column;
    }
  }
  *error = "not valid JSON at line " + std::to_string(line) + ", column " + std::to_string(column) +
           ": " + rapidjson::GetParseError_En(doc->GetParseError());
  return false;
}

// The slash is kept, so "defs/walk.json" gives "defs/" and "/walk.json" gives "/". A bare file
// name gives "./".
std::string DirectoryOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return "./";
  return path.substr(0, slash + 1);
}

// An empty directory stays empty, because adding a slash would turn it into the filesystem root.
std::string WithTrailingSlash(const std::string& dir) {
  if (dir.empty() || dir.back() == '/') return dir;
  return dir + "/";
}

// Parses the text twice: first into out->doc, which gives syntax errors a line and column, then
// through the library. On failure out stays partly filled with whatever was reached.
bool LoadDefinition(const std::string& file, const std::string& root, LoadedDefinition* out,
                    std::string* error) {
  out->file = file;
  if (!ReadWholeFile(file, &out->text, error)) return false;
  std::string why;
  if (!ParseJsonText(out->text, &out->doc, &why)) {
    *error = file + ": " + why;
    return false;
  }
  // An empty root means the definition's own directory. It has to be passed on explicitly because
  // the load below receives only a buffer, not the file's path.
  out->root = WithTrailingSlash(root.empty() ? DirectoryOf(file) : root);
  out->manager = std::make_unique<pelm::AnimCtrlManager>();
  out->manager->SetClientRootPath(out->root);
  {
    // The inner scope limits the collector to the load itself, so the previous sink is back in
    // place before the lookup below.
    FindingCollector collect(&out->findings);
    out->key =
        out->manager->LoadAnimDefFromBuffer(out->text.data(), out->text.size(), "definition");
  }
  // An empty key and a key the manager cannot find both end as a null def and share one error
  // path.
  out->def = out->key.empty() ? nullptr : out->manager->FindAnimDef(out->key);
  if (out->def == nullptr) {
    *error = file + ": the library could not load the definition";
    // On failure the findings are copied into the error text. On success they are only left in
    // out->findings for the caller to show.
    for (const Finding& f : out->findings) *error += "\n  " + f.path + ": " + f.message;
    return false;
  }
  return true;
}

namespace {

// Splits a JSON pointer into its tokens ("/a/0/b" -> a, 0, b), undoing the
// ~0 and ~1 escapes.
std::vector<std::string> PointerTokens(const std::string& path) {
  std::vector<std::string> tokens;
  size_t i = 0;
  while (i < path.size()) {
    // Only a path that does not start with a slash stops here, since later rounds begin at a
    // slash. The path "/" yields one empty token.
    if (path[i] != '/') break;
    size_t next = path.find('/', i + 1);
    if (next == std::string::npos) next = path.size();
    std::string t = path.substr(i + 1, next - i - 1);
    std::string unescaped;
    for (size_t k = 0; k < t.size(); ++k) {
      // Both escapes are undone in a single left-to-right pass, so "~01" becomes "~1" and not "/".
      // A tilde without 0 or 1 after it is kept.
      if (t[k] == '~' && k + 1 < t.size() && (t[k + 1] == '0' || t[k + 1] == '1')) {
        unescaped += t[k + 1] == '0' ? '~' : '/';
        ++k;
      } else {
        unescaped += t[k];
      }
    }
    tokens.push_back(unescaped);
    i = next;
  }
  return tokens;
}

// The element `token` of array `v` when the token is a decimal index in range.
const rapidjson::Value* Element(const rapidjson::Value* v, const std::string& token) {
  // Nine digits at most, so std::stoul cannot overflow and throw even where unsigned long has 32
  // bits. Null is accepted so that callers can pass a failed array lookup straight in.
  if (v == nullptr || !v->IsArray() || token.empty() || token.size() > 9) return nullptr;
  for (char c : token) {
    if (c < '0' || c > '9') return nullptr;
  }
  const unsigned long index = std::stoul(token);
  if (index >= v->Size()) return nullptr;
  return &(*v)[static_cast<rapidjson::SizeType>(index)];
}

std::string Quoted(const std::string& s) { return "\"" + s + "\""; }

// `kind id "name"`, with whatever of ID and name the object has.
std::string DescribeObject(const char* kind, const rapidjson::Value& obj, const char* idKey,
                           const char* nameKey) {
  std::string out = kind;
  uint32_t id = 0;
  int32_t sid = 0;
  // The signed read is a fallback for an ID that the unsigned read refuses.
  if (pelm::json::GetU32(obj, idKey, &id)) {
    out += " " + std::to_string(id);
  } else if (pelm::json::GetI32(obj, idKey, &sid)) {
    out += " " + std::to_string(sid);
  }
  std::string name;
  if (pelm::json::GetCString(obj, nameKey, &name) && !name.empty()) out += " " + Quoted(name);
  return out;
}

}  // namespace

// Builds the text from the outside in, for example state 7 "Idle", node 3 "Walk". Tokens deeper
// than the known object are ignored, and a path outside the known sections gives an empty string.
std::string DescribeLocation(const rapidjson::Document& doc, const std::string& path) {
  const std::vector<std::string> t = PointerTokens(path);
  std::string out;
  auto add = [&out](const std::string& part) {
    if (part.empty()) return;
    if (!out.empty()) out += ", ";
    out += part;
  };
  if (t.size() >= 2 && t[0] == "HSM_States") {
    const rapidjson::Value* state = Element(pelm::json::FindArray(doc, "HSM_States"), t[1]);
    if (state == nullptr || !state->IsObject()) return out;
    add(DescribeObject("state", *state, "NODE_ID", "NODE_Name"));
    if (t.size() >= 4 && t[2] == "BT_Children") {
      const rapidjson::Value* node = Element(pelm::json::FindArray(*state, "BT_Children"), t[3]);
      // If the child does not exist, the description of its state still stands.
      if (node != nullptr && node->IsObject()) {
        std::string d = DescribeObject("node", *node, "NODE_ID", "NODE_Name");
        std::string builder;
        if (pelm::json::GetCString(*node, "NODE_Builder", &builder)) d += " (" + builder + ")";
        add(d);
        if (t.size() >= 6 && t[4] == "Transitions") {
          const rapidjson::Value* tr = Element(pelm::json::FindArray(*node, "Transitions"), t[5]);
          if (tr != nullptr && tr->IsObject())
            add(DescribeObject("transition", *tr, "NODE_ID", ""));
        }
      }
    }
  } else if (t.size() >= 2 && t[0] == "HSM_Transitions") {
    const rapidjson::Value* tr = Element(pelm::json::FindArray(doc, "HSM_Transitions"), t[1]);
    if (tr != nullptr && tr->IsObject()) {
      std::string d = DescribeObject("transition", *tr, "NODE_ID", "");
      uint32_t from = 0;
      uint32_t to = 0;
      // The endpoints are added only when both can be read; otherwise the transition is described
      // by its ID alone.
      if (pelm::json::GetU32(*tr, "TRANS_Source", &from) &&
          pelm::json::GetU32(*tr, "TRANS_Target", &to)) {
        d += " from state " + std::to_string(from) + " to state " + std::to_string(to);
      }
      add(d);
    }
  } else if (t.size() >= 3 && t[0] == "SKELETON" && t[1] == "SKEL_Bones") {
    const rapidjson::Value* skel = pelm::json::FindObject(doc, "SKELETON");
    const rapidjson::Value* bone =
        skel != nullptr ? Element(pelm::json::FindArray(*skel, "SKEL_Bones"), t[2]) : nullptr;
    if (bone != nullptr && bone->IsObject())
      add(DescribeObject("bone", *bone, "BONE_ID", "BONE_Name"));
  } else if (t.size() >= 2 && t[0] == "HSM_Parameters") {
    const rapidjson::Value* p = Element(pelm::json::FindArray(doc, "HSM_Parameters"), t[1]);
    std::string name;
    if (p != nullptr && pelm::json::GetCString(*p, "PARAM_Name", &name))
      add("parameter " + Quoted(name));
  } else if (t.size() >= 2 && t[0] == "LOD_MaskFiles") {
    // The token is printed as it stands, without checking that the document has such an entry.
    add("level of detail " + t[1]);
  }
  return out;
}

// Scans all states up to the first match on each call. DocumentIndex::State gives the same answer
// from a map and suits many lookups.
std::string StateLocation(const rapidjson::Document& doc, uint32_t stateId) {
  const rapidjson::Value* states = pelm::json::FindArray(doc, "HSM_States");
  if (states == nullptr) return "";
  for (rapidjson::SizeType i = 0; i < states->Size(); ++i) {
    uint32_t id = 0;
    if (pelm::json::GetU32((*states)[i], "NODE_ID", &id) && id == stateId) {
      return "/HSM_States/" + std::to_string(i);
    }
  }
  return "";
}

std::string NodeLocation(const rapidjson::Document& doc, uint32_t stateId, uint32_t nodeId) {
  const std::string state = StateLocation(doc, stateId);
  if (state.empty()) return "";
  const rapidjson::Value* states = pelm::json::FindArray(doc, "HSM_States");
  // The index is cut back out of the location just built: "/HSM_States/4" gives "4".
  const rapidjson::Value* s = Element(states, state.substr(state.rfind('/') + 1));
  const rapidjson::Value* children =
      s != nullptr ? pelm::json::FindArray(*s, "BT_Children") : nullptr;
  if (children == nullptr) return state;
  std::string found = state;
  // There is no early exit, so the last match wins: with child IDs 5, 9, 5, node 5 is found at
  // index 2. Without a match the state's location is returned.
  for (rapidjson::SizeType i = 0; i < children->Size(); ++i) {
    uint32_t id = 0;
    if (pelm::json::GetU32((*children)[i], "NODE_ID", &id) && id == nodeId) {
      found = state + "/BT_Children/" + std::to_string(i);
    }
  }
  return found;
}

}  // namespace animrun
