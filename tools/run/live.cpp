// `animctrl-run live`: writes one page that runs the library itself, built
// to WebAssembly, on a definition and its clips. The page embeds the module,
// the definition text, every clip and mask file it names, and the graph
// description the diagram draws.
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "anim/anim_ctrl.h"
#include "events.h"
#include "graph_json.h"
#include "host/json.h"
#include "live_page.h"
#include "page_shared.h"
#include "runner.h"

namespace animrun {
namespace {

// Lets a unique_ptr hand the machine back through HSMManager instead of calling delete, on the
// early returns of RunLive as well.
struct MachineDeleter {
  void operator()(pelm::HSM* m) const { pelm::HSMManager::DestroyMachine(m); }
};

// Prints the message and returns the exit code, so that a failing step can be written as `return
// Refuse(...)`.
int Refuse(const std::string& message) {
  std::fprintf(stderr, "animctrl-run: %s\n", message.c_str());
  return kExitBadInput;
}

// Turns each group of three bytes into four characters and pads the last group with '='. "Man"
// becomes "TWFu", "Ma" becomes "TWE=" and "M" becomes "TQ=="; empty input gives an empty string.
// The page reverses this with atob.
std::string Base64(const std::string& bytes) {
  static const char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // The exact final length: the byte count is rounded up to whole groups, so 4 bytes reserve (4 +
  // 2) / 3 * 4 = 8 characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  // Written as `i + 2 < size` because `size - 2` would wrap around for inputs shorter than two
  // bytes.
  for (; i + 2 < bytes.size(); i += 3) {
    // The casts matter where char is signed: a byte of 0x80 or more would otherwise be
    // sign-extended and set the bits of its neighbours.
    const uint32_t v = static_cast<uint8_t>(bytes[i]) << 16 |
                       static_cast<uint8_t>(bytes[i + 1]) << 8 | static_cast<uint8_t>(bytes[i + 2]);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // One or two bytes are left over. The missing ones count as zero bits, and '=' stands for each
  // character that would hold nothing but them.
  if (i < bytes.size()) {
    uint32_t v = static_cast<uint8_t>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) v |= static_cast<uint8_t>(bytes[i + 1]) << 8;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += i + 1 < bytes.size() ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// True for names that stay below the root: relative, no ".." segment, no NUL.
bool StaysBelowRoot(const std::string& name) {
  // An empty name would address the root itself, and a NUL would cut the name short wherever it is
  // passed on as a C string, as the JSON key in RunLive is.
  if (name.empty() || name[0] == '/' || name.find('\0') != std::string::npos) return false;
  size_t start = 0;
  // Walks the name segment by segment. The last segment has no slash after it, so `end` becomes
  // the name's length and the following `start` goes past it and ends the loop. "a/../b" and
  // "a/.." are refused, while "a..b" passes because whole segments are compared.
  while (start <= name.size()) {
    size_t end = name.find('/', start);
    if (end == std::string::npos) end = name.size();
    if (name.compare(start, end - start, "..") == 0 && end - start == 2) return false;
    start = end + 1;
  }
  return true;
}

// The clip and mask file names the definition uses, in document order.
std::vector<std::string> FilesNamed(const rapidjson::Document& doc) {
  std::vector<std::string> names;
  std::set<std::string> seen;
  auto add = [&](const std::string& n) {
    // The set answers whether a name is new and the vector keeps the order of first use, so a clip
    // played by several nodes is embedded once.
    if (!n.empty() && seen.insert(n).second) names.push_back(n);
  };
  const rapidjson::Value* states = pelm::json::FindArray(doc, "HSM_States");
  // The null test sits in the loop condition, so a definition without this array just contributes
  // no names. The loops below do the same.
  for (rapidjson::SizeType s = 0; states != nullptr && s < states->Size(); ++s) {
    if (!(*states)[s].IsObject()) continue;
    const rapidjson::Value* nodes = pelm::json::FindArray((*states)[s], "BT_Children");
    for (rapidjson::SizeType k = 0; nodes != nullptr && k < nodes->Size(); ++k) {
      std::string clip;
      if ((*nodes)[k].IsObject() && pelm::json::GetCString((*nodes)[k], "ANIM_ClipName", &clip)) {
        add(clip);
      }
    }
  }
  // Masks go through the same `add`, so a file already named as a clip is not listed again.
  const rapidjson::Value* masks = pelm::json::FindArray(doc, "LOD_MaskFiles");
  for (rapidjson::SizeType k = 0; masks != nullptr && k < masks->Size(); ++k) {
    if ((*masks)[k].IsString()) add((*masks)[k].GetString());
  }
  return names;
}

std::string ExecutableDir() {
  char buf[PATH_MAX];
  // readlink does not terminate the string it writes, so one byte of the buffer is kept back for
  // the NUL added below.
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  // With "" the caller ends up looking for the module by its bare name, in the working directory.
  if (n <= 0) return "";
  buf[n] = '\0';
  return DirectoryOf(buf);
}

// Decides by opening the path for reading, so a file that exists but cannot be read counts as
// absent.
bool IsFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return static_cast<bool>(in);
}

// The module given, else the one beside the runner, else the one the build
// made. "" when there is none.
std::string FindModule(const std::string& given) {
  // A path given by the user is returned unchecked. If it cannot be read, RunLive reports that
  // instead of quietly falling back to another module.
  if (!given.empty()) return given;
  const std::string beside = ExecutableDir() + "animctrl_live.js";
  if (IsFile(beside)) return beside;
#ifdef ANIMCTRL_LIVE_MODULE
  if (IsFile(ANIMCTRL_LIVE_MODULE)) return ANIMCTRL_LIVE_MODULE;
#endif
  return "";
}

// `json` with every '<' written as \u003c: the data can then sit inside a
// script element whatever its strings hold.
std::string ScriptSafe(const char* json, size_t size) {
  std::string out;
  out.reserve(size);
  for (size_t i = 0; i < size; ++i) {
    if (json[i] == '<') {
      out += "\\u003c";
    } else {
      out += json[i];
    }
  }
  return out;
}

}  // namespace

// Gathers everything first (definition, module, controller, JSON data, page text) and opens the
// output file last, so a refusal on the way leaves an existing page untouched. The controller is
// created here just to read its bones and to describe the graph; the page creates its own from the
// embedded definition text.
int RunLive(const LiveOptions& o) {
  LoadedDefinition ld;
  std::string error;
  if (!LoadDefinition(o.definition, o.root, &ld, &error)) return Refuse(error);
  // Findings do not stop the run: they are counted in a note and the page is still written.
  if (!ld.findings.empty()) {
    std::fprintf(stderr,
                 "animctrl-run: note: loading %s reported %zu finding%s; `animctrl-run check %s` "
                 "lists them\n",
                 ld.file.c_str(), ld.findings.size(), ld.findings.size() == 1 ? "" : "s",
                 ld.file.c_str());
  }
  const std::string modulePath = FindModule(o.module);
  if (modulePath.empty()) {
    return Refuse(
        "the live page needs the WebAssembly build of the library (animctrl_live.js), which "
        "was not built: install emscripten (scripts/install-deps.sh --for-tests), build it with "
        "scripts/build-wasm.sh and pass --module build/wasm/animctrl_live.js");
  }
  std::string module;
  if (!ReadWholeFile(modulePath, &module, &error)) return Refuse(error);
  // An HTML parser ends a script element at this text even when it stands inside a JavaScript
  // string. The module is code, so it cannot be escaped the way ScriptSafe escapes the data, and
  // is refused instead.
  if (module.find("</script") != std::string::npos) {
    return Refuse(modulePath + " holds \"</script\" and cannot be embedded in a page");
  }

  // Declared after `ld`, so it is destroyed first, while the manager that made it still exists.
  std::unique_ptr<pelm::HSM, MachineDeleter> machine(ld.manager->CreateMachine(ld.key));
  // `ctrl` is a borrowed view of `machine`. The cast gives null both when no machine was created
  // and when it is of another kind, so one test covers both.
  auto* ctrl = dynamic_cast<pelm::AnimCtrl*>(machine.get());
  if (ctrl == nullptr) return Refuse(ld.file + ": no controller could be created from it");

  rapidjson::StringBuffer sb;
  JsonWriter w(sb);
  w.SetMaxDecimalPlaces(6);
  w.StartObject();
  w.Key("title");
  w.String(CleanUtf8(ld.file).c_str());
  w.Key("dt");
  WriteNumber(w, o.dt);
  w.Key("definition");
  // The explicit length keeps text after an embedded NUL, which a plain C string would lose.
  w.String(ld.text.c_str(), static_cast<rapidjson::SizeType>(ld.text.size()));
  w.Key("files");
  w.StartObject();
  size_t embedded = 0;
  for (const std::string& name : FilesNamed(ld.doc)) {
    std::string bytes;
    std::string why;
    // Names are joined to the root only after the check, which comes first in the condition so
    // that a refused name is not read at all.
    if (!StaysBelowRoot(name) || !ReadWholeFile(ld.root + name, &bytes, &why)) {
      // The library reports these when it loads the definition in the page.
      continue;
    }
    // The key is the name as the definition spells it, without the root. The page writes the file
    // into the module under this name, where the definition's own references have to find it.
    w.Key(name.c_str());
    const std::string encoded = Base64(bytes);
    w.String(encoded.c_str());
    // Counts the raw bytes for the closing message. In the page they take about a third more: 3 MB
    // of clips become 4 MB of Base64.
    embedded += bytes.size();
  }
  w.EndObject();
  w.Key("bones");
  w.StartArray();
  const auto& boneMap = ctrl->GetBoneMap();
  // One entry per ID from 0 up, with a placeholder (empty name, parent -1) for an ID the map
  // lacks. The page pairs bones with pose rows by position, so leaving one out would shift the
  // bones after it.
  for (int b = 0; b < ctrl->GetBoneCount(); ++b) {
    w.StartObject();
    auto it = boneMap.find(b);
    const bool known = it != boneMap.end() && it->second != nullptr;
    w.Key("name");
    w.String(known ? CleanUtf8(std::string(it->second->name)).c_str() : "");
    w.Key("parent");
    w.Int(known ? it->second->parent : -1);
    w.EndObject();
  }
  w.EndArray();
  w.Key("graph");
  const std::string graph = DescribeGraphJson(ld, ctrl);
  // The description is already JSON text, so it is inserted as it is. The writer does not check
  // it; it has to be one complete object or the whole data block fails to parse in the page.
  w.RawValue(graph.c_str(), graph.size(), rapidjson::kObjectType);
  w.EndObject();

  // The order counts. The head part leaves the head element open for the shared style, and the
  // body part closes it after adding rules that may override that style. The data and the module
  // come before the live script because that script parses the data and calls the module's factory
  // as soon as it runs; the skeleton and diagram scripts precede it too, as it uses their
  // AnimSkeleton and AnimGraph.
  std::string page;
  page += kLivePageHead;
  page += kSharedStyle;
  page += kLivePageBody;
  // A script element of this type is not executed; the page reads its text by the id and parses
  // it.
  page += "<script id=\"live-data\" type=\"application/json\">";
  page += ScriptSafe(sb.GetString(), sb.GetSize());
  page += "</script>\n<script>\n";
  page += module;
  page += "\n</script>\n";
  page += kSkeletonScript;
  page += kDiagramScript;
  page += kLivePageScript;

  // `trunc` replaces an earlier page of the same name instead of leaving its tail behind a shorter
  // one.
  std::ofstream out(o.html, std::ios::binary | std::ios::trunc);
  if (!out) return Refuse("cannot write " + o.html);
  out.write(page.data(), static_cast<std::streamsize>(page.size()));
  out.close();
  // Tested after close, because closing flushes the buffer and a full disk may show up only then.
  if (!out) return Refuse("writing " + o.html + " failed");
  if (!o.quiet) {
    std::printf("wrote the live page %s (%.1f MB: module %.1f MB, clips and masks %.1f MB)\n",
                o.html.c_str(), page.size() / 1e6, module.size() / 1e6, embedded / 1e6);
  }
  return kExitOk;
}

}  // namespace animrun
