// The steps of `animctrl-run play` and `show`: settling the run's settings,
// driving the controller a frame at a time, writing the frame's JSON line,
// recording the page and summarising the run. RunPlay (play.cpp) calls them
// in order; other subcommands that drive a controller can reuse them.
#pragma once

#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "anim/anim_ctrl.h"
#include "events.h"
#include "html.h"
#include "runner.h"
#include "script.h"

namespace animrun {

struct MachineDeleter {
  void operator()(pelm::HSM* m) const { pelm::HSMManager::DestroyMachine(m); }
};
using MachinePtr = std::unique_ptr<pelm::HSM, MachineDeleter>;

// Fails with a message on stderr; returns the bad-input status.
int Refuse(const std::string& message);

// Frames, frame time and level of detail of a run, from the options, then
// the script, then the defaults.
struct RunSettings {
  int frames = 0;
  double dt = 0.0;  // milliseconds
  int lod = -1;     // -1: leave the controller's
  bool page = false;
};

// Settles the settings; "" or the reason the run cannot go ahead.
std::string ResolveRunSettings(const PlayOptions& o, const Script& script, pelm::AnimCtrl* ctrl,
                               const std::string& file, RunSettings* out);

// Where the JSON lines go: nowhere, stdout or a file of our own.
struct FrameOutput {
  FILE* file = nullptr;
  bool owned = false;    // opened here: closed when the run ends
  FILE* human = stdout;  // the summary goes where the frames do not
  size_t lines = 0;
};

// Opens `o.out`; "" or the reason it cannot be written.
std::string OpenFrameOutput(const PlayOptions& o, FrameOutput* out);

// One state's share of the run, for the summary.
struct StateVisit {
  uint32_t id = 0;
  std::string name;
  int frames = 0;
  int entries = 0;
};

struct StateSwitch {
  int frame;
  std::string from;
  std::string to;
};

// What the summary reports, gathered frame by frame.
struct RunStats {
  std::vector<double> updateMicros;
  std::vector<StateVisit> visits;
  std::vector<StateSwitch> switches;
  std::map<int, size_t> eventsByType;
  uint32_t lastState = 0;
  bool hadState = false;
  std::string lastStateLabel;
};

// The state of the controller after one update, as the outputs read it.
struct FrameSample {
  int frame = 0;
  pelm::SMState* state = nullptr;
  uint32_t stateId = 0;
  std::vector<unsigned> active;
  pelm::KVec3 dPos;
  pelm::KQuaternion dRot;
  std::vector<pelm::BoneData> pose;
  bool havePose = false;
};

// `id "name"` of a state, or "(none)".
std::string StateLabel(pelm::SMState* s);

// Display names of the controller's parameters ("#i" for unnamed ones).
std::vector<std::string> ParameterNames(pelm::AnimCtrl* ctrl);

// Counts the frame's state, switch and events into `stats`.
void TrackFrame(const FrameSample& s, const EventRecorder& recorder, RunStats* stats);

// Reads the active nodes, the root-motion delta and (when `wantPose`) the
// final pose after an update.
void SampleFrame(pelm::AnimCtrl* ctrl, int frame, bool wantPose, FrameSample* s);

// One JSON object of the frame (the --out line, without its newline).
void WriteFrameJson(JsonWriter& w, const FrameSample& s, pelm::AnimCtrl* ctrl, double dt,
                    const std::vector<std::string>& paramNames, const EventRecorder& recorder,
                    bool poses);

// Fills the page's header: title, bones, parameters; reserves the frames.
void BeginRecording(pelm::AnimCtrl* ctrl, const std::string& title, const std::string& script,
                    const RunSettings& settings, const std::vector<std::string>& paramNames,
                    Recording* rec);

// The page's per-frame data; `model` holds the last model-space positions
// (the bind pose until a frame has a pose) and `heading`/`travelled` the
// root motion summed so far.
struct PageTrack {
  std::vector<float> model;
  std::vector<float> rotation;  // model-space x, y, z, w per bone; identity until a pose
  pelm::KVec3 travelled;
  pelm::KQuaternion heading;
};

// Starts the page track at the skeleton's bind pose.
PageTrack BindPoseTrack(pelm::AnimCtrl* ctrl);

// Appends the frame to the page.
void RecordPageFrame(const FrameSample& s, pelm::AnimCtrl* ctrl, const EventRecorder& recorder,
                     PageTrack* track, Recording* rec);

// {"error": message, "status": status} as one line on `out`.
void PrintErrorJson(FILE* out, const std::string& message, int status);

// The summary as one JSON object on `out` (play --json): the run, the states
// visited and switches, events by type, time per update, the files written
// and the errors; "ok" is true when there are none.
void PrintSummaryJson(FILE* out, const LoadedDefinition& ld, size_t clipFindings,
                      const RunSettings& settings, double runSeconds, const RunStats& stats,
                      const FrameOutput& frames, const PlayOptions& o,
                      const std::vector<std::string>& errors);

// The closing summary on `human`.
void PrintSummary(FILE* human, const std::string& file, const RunSettings& settings,
                  double runSeconds, const RunStats& stats, const FrameOutput& out,
                  const PlayOptions& o, bool pageWritten);

}  // namespace animrun
