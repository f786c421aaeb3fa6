// Shared pieces of animctrl-run: reading files, loading a definition with the
// loaders' diagnostics captured, and the entry points of the subcommands.
#pragma once

#include <rapidjson/document.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "anim/anim_ctrl_def.h"
#include "anim/anim_ctrl_manager.h"
#include "host/base_lib.h"

namespace animrun {

// Exit statuses shared by the subcommands.
constexpr int kExitOk = 0;
constexpr int kExitFindings = 1;  // check found problems
constexpr int kExitBadInput = 2;  // a file cannot be read or parsed, or an option is unusable

// One thing a loader skipped or defaulted: its JSON location (a JSON pointer
// such as "/HSM_States/0/BT_Children/3/ANIM_ClipName") and what happened.
struct Finding {
  std::string path;
  std::string message;
};

// Collects what the loaders report on the calling thread while it is alive.
class FindingCollector : public DOLPBase::IDiagnostics {
 public:
  explicit FindingCollector(std::vector<Finding>* out);
  ~FindingCollector() override;
  FindingCollector(const FindingCollector&) = delete;
  FindingCollector& operator=(const FindingCollector&) = delete;
  void Report(const char* jsonPath, const char* message) override;

 private:
  std::vector<Finding>* out_;
  DOLPBase::IDiagnostics* previous_;
};

// Reads a whole regular file. On failure returns false and sets `error` to a
// sentence saying why.
bool ReadWholeFile(const std::string& path, std::string* text, std::string* error);

// Parses `text` the way the library does; on failure `error` names the line,
// column and reason.
bool ParseJsonText(const std::string& text, rapidjson::Document* doc, std::string* error);

// The directory part of `path` with a trailing '/', or "./" when it has none.
std::string DirectoryOf(const std::string& path);
// `dir` with exactly one trailing '/' ("" stays "").
std::string WithTrailingSlash(const std::string& dir);

// A definition loaded through the library's manager. The document is parsed
// a second time here only to point findings at the objects they concern.
struct LoadedDefinition {
  std::string file;  // as given on the command line
  std::string root;  // client root path, ending with '/'
  std::string text;
  rapidjson::Document doc;
  std::unique_ptr<pelm::AnimCtrlManager> manager;
  pelm::AnimCtrlDef* def = nullptr;
  std::string key;
  std::vector<Finding> findings;  // what the loaders reported
};

// Reads, parses and loads `file` with `root` as the client root path (empty:
// the file's directory). False with `error` set when the file cannot be read
// or is not JSON; loader findings do not fail the load.
bool LoadDefinition(const std::string& file, const std::string& root, LoadedDefinition* out,
                    std::string* error);

// The clips the definition's Animation nodes play that cannot be loaded, or
// whose bone count differs from the skeleton's: one finding per node, at its
// ANIM_ClipName, saying why (the node then plays nothing).
std::vector<Finding> ClipFindings(const LoadedDefinition& ld);

// A short description of the object a JSON location points into, such as
// `state 1 "Idle", node 11 "IdleClip" (ANIMATION)`; "" when nothing is known.
std::string DescribeLocation(const rapidjson::Document& doc, const std::string& path);

// JSON location of the state object with element ID `stateId` (the first one
// in "HSM_States", as the machine keeps the first), or "".
std::string StateLocation(const rapidjson::Document& doc, uint32_t stateId);
// JSON location of node `nodeId` of that state (the last with that ID, as the
// graph keeps the last), or "".
std::string NodeLocation(const rapidjson::Document& doc, uint32_t stateId, uint32_t nodeId);

// Subcommands.
struct CheckOptions {
  std::string definition;
  std::string root;
  bool json = false;  // findings as JSON on stdout
  bool quiet = false;
};
int RunCheck(const CheckOptions& options);

struct PlayOptions {
  std::string definition;
  std::string root;
  int frames = 0;   // 0: the script's, else 300
  double dt = 0.0;  // milliseconds; 0: the script's, else 1000/30
  std::string script;
  int lod = -1;  // -1: leave the controller's
  bool hasSeed = false;
  uint32_t seed = 0;
  std::string out;  // JSON-lines file; "-" for stdout; "" for none
  bool poses = false;
  std::string html;
  bool quiet = false;   // no progress bar and no summary
  bool strict = false;  // any load finding (clips included) refuses the run, exit 1
  bool json = false;    // the summary, or the error, as one JSON object on stdout
};
int RunPlay(const PlayOptions& options);

struct LiveOptions {
  std::string definition;
  std::string root;
  std::string html;
  std::string module;         // the WebAssembly build's script; "" to look for it
  double dt = 1000.0 / 30.0;  // milliseconds per single step
  bool quiet = false;
};
int RunLive(const LiveOptions& options);

struct CrowdOptions {
  std::string definition;
  std::string root;
  int controllers = 1000;
  int threads = 1;  // 0: one per hardware thread
  int frames = 600;
  double dt = 1000.0 / 60.0;  // milliseconds per update
};
int RunCrowd(const CrowdOptions& options);

}  // namespace animrun
