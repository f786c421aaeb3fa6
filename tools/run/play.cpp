// `animctrl-run play` and `show`: creates a controller, drives it frame by
// frame (optionally from a script), writes one JSON line per frame, records
// the page and closes with a summary. The steps live in play_frame.cpp and
// play_summary.cpp.
#include "play.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "graph_json.h"
#include "suggest.h"

namespace animrun {
namespace {

using Clock = std::chrono::steady_clock;

// Used when neither the options nor the script give a positive value; at the default frame time,
// 300 frames come to ten seconds.
constexpr int kDefaultFrames = 300;
constexpr double kDefaultDt = 1000.0 / 30.0;
// The timings alone take one double per frame, reserved up front by RunPlay, so a run at this
// limit holds 80 MB of them.
constexpr int kMaxFrames = 10000000;
// Bone positions the page may hold (frames x bones); about 60 MB of text.
constexpr int64_t kMaxPageSamples = 5000000;

// A progress bar on stderr for runs that take a while; only on a terminal.
class Progress {
 public:
  // The clock starts at construction, so the object has to be created right before the loop it
  // measures.
  Progress(bool enabled, int total) : enabled_(enabled), total_(total), start_(Clock::now()) {}
  void Tick(int done) {
    if (!enabled_) return;
    const Clock::time_point now = Clock::now();
    // Runs shorter than 300 ms never draw a bar; after the first drawing, at least 100 ms pass
    // between redraws so that the terminal does not slow the run.
    if (now - start_ < std::chrono::milliseconds(300)) return;
    if (drawn_ && now - last_ < std::chrono::milliseconds(100)) return;
    last_ = now;
    drawn_ = true;
    constexpr int kWidth = 30;
    const double part = total_ > 0 ? static_cast<double>(done) / total_ : 1.0;
    // With 150 of 300 frames done, part is 0.5 and fill is 15: fifteen '=', one '>' and fourteen
    // spaces. At the last frame fill is already 30, so the '>' is left out and the width holds.
    const int fill = static_cast<int>(part * kWidth);
    std::string bar(static_cast<size_t>(fill), '=');
    if (fill < kWidth) bar += '>';
    bar.resize(kWidth, ' ');
    std::fprintf(stderr, "\r  playing [%s] %3d%%  %d/%d frames", bar.c_str(),
                 static_cast<int>(part * 100.0), done, total_);
    std::fflush(stderr);
  }
  void Done() {
    // Returns to column 0 and erases to the end of the line, so the next message starts on an
    // empty one. Nothing is sent if no bar was drawn, which keeps escape codes out of redirected
    // output.
    if (drawn_) std::fprintf(stderr, "\r\033[K");
    drawn_ = false;
  }

 private:
  bool enabled_;
  int total_;
  Clock::time_point start_;
  Clock::time_point last_;
  bool drawn_ = false;
};

// Whether errors are printed as JSON (play --json).
bool g_jsonErrors = false;

void NoteFindings(const LoadedDefinition& ld, bool json) {
  if (ld.findings.empty() || json) return;
  std::fprintf(stderr,
               "animctrl-run: note: loading %s reported %zu finding%s; `animctrl-run check %s` "
               "lists them\n",
               ld.file.c_str(), ld.findings.size(), ld.findings.size() == 1 ? "" : "s",
               ld.file.c_str());
}

// Reads and parses the script, when there is one; "" or the reason.
std::string LoadScript(const PlayOptions& o, pelm::AnimCtrl* ctrl, Script* script) {
  if (o.script.empty()) return "";
  std::string text, error;
  if (!ReadWholeFile(o.script, &text, &error)) return error;
  if (!ParseScript(text, ctrl, script, &error)) return o.script + ":" + error;
  return "";
}

// Subscribes the recorder, seeds the random engine, enters the initial
// state and applies the starting level of detail.
void StartController(const PlayOptions& o, const Script& script, const RunSettings& settings,
                     EventRecorder* recorder, pelm::AnimCtrl* ctrl) {
  // Subscribing comes before Start so that the recorder is in place from the first event on.
  // Whatever it collects here is cleared in RunPlay before the first update and does not reach
  // frame 0.
  ctrl->Subscribe(recorder, -1);
  // The option's seed wins over the script's; with neither, the engine is left as it is. Seeding
  // after Start would be too late for random choices made on entering the initial state.
  if (o.hasSeed) {
    ctrl->SetSeed(o.seed);
  } else if (script.hasSeed) {
    ctrl->SetSeed(script.seed);
  }
  ctrl->Start();
  if (settings.lod >= 0) ctrl->SetLOD(settings.lod);
}

// Flushes and closes the JSON lines and writes the page; the reasons they
// failed go to `errors`.
void FinishOutputs(const PlayOptions& o, const RunSettings& settings, const Recording& rec,
                   FrameOutput* out, std::vector<std::string>* errors) {
  if (out->file != nullptr) {
    // The loop in RunPlay does not look at the result of its writes. The stream's error flag stays
    // set after a failed write, and the flush brings out failures of data still buffered, so this
    // one test covers the whole run.
    if (std::fflush(out->file) != 0 || std::ferror(out->file) != 0) {
      errors->push_back("writing " + o.out + " failed");
    }
    // Stdout is left open because the JSON summary may still be printed to it.
    if (out->owned) std::fclose(out->file);
  }
  std::string error;
  if (settings.page && !WriteHtmlPage(rec, o.html, &error)) errors->push_back(error);
}

}  // namespace

// Relies on RunPlay having set g_jsonErrors; until then messages go to stderr as text. Callers
// return the result directly as the exit status.
int Refuse(const std::string& message) {
  if (g_jsonErrors) {
    PrintErrorJson(stdout, message, kExitBadInput);
  } else {
    std::fprintf(stderr, "animctrl-run: %s\n", message.c_str());
  }
  return kExitBadInput;
}

// Values of zero or less count as not given: with no --frames and a script asking for 120, the run
// has 120 frames. The frame count must be settled first, since the step check and the page limit
// both depend on it.
std::string ResolveRunSettings(const PlayOptions& o, const Script& script, pelm::AnimCtrl* ctrl,
                               const std::string& file, RunSettings* out) {
  out->frames = o.frames > 0 ? o.frames : (script.frames > 0 ? script.frames : kDefaultFrames);
  out->dt = o.dt > 0.0 ? o.dt : (script.dt > 0.0 ? script.dt : kDefaultDt);
  if (out->frames > kMaxFrames) {
    return "at most " + std::to_string(kMaxFrames) + " frames can be played";
  }
  for (const ScriptStep& step : script.steps) {
    // Frames count from 0, so in a run of 300 a step at 299 is accepted and one at 300 is refused.
    if (step.frame >= out->frames) {
      return o.script + ": a step at frame " + std::to_string(step.frame) +
             " lies past the run of " + std::to_string(out->frames) + " frames (0 to " +
             std::to_string(out->frames - 1) + ") and would never be applied";
    }
  }
  const int maxLod = ctrl->GetMaxLOD();
  out->lod = -1;
  // A negative option means not given. With a maximum of 2, --lod 2 passes and --lod 3 is refused;
  // a maximum below 0 refuses even --lod 0.
  if (o.lod >= 0) {
    if (o.lod > maxLod) {
      return "--lod " + std::to_string(o.lod) + ": " + file +
             (maxLod < 0 ? std::string(" has no level of detail")
                         : " has levels 0 to " + std::to_string(maxLod));
    }
    out->lod = o.lod;
  } else if (script.hasLod) {
    out->lod = script.lod;
  }
  const int bones = ctrl->GetBoneCount();
  out->page = !o.html.empty();
  // The product is taken in 64 bits because 10,000,000 frames of 1,000 bones would overflow an
  // int. Counting at least one bone also keeps the division in the message from dividing by zero;
  // for 60 bones it suggests 83,333 frames.
  if (out->page && static_cast<int64_t>(out->frames) * std::max(bones, 1) > kMaxPageSamples) {
    return "the page can hold at most " + std::to_string(kMaxPageSamples) +
           " bone positions: play at most " + std::to_string(kMaxPageSamples / std::max(bones, 1)) +
           " frames of this " + std::to_string(bones) + "-bone skeleton with --html";
  }
  return "";
}

// An empty `o.out` leaves the file null, which is how the frame loop knows to write no lines.
std::string OpenFrameOutput(const PlayOptions& o, FrameOutput* out) {
  if (o.out == "-") {
    out->file = stdout;
  } else if (!o.out.empty()) {
    out->file = std::fopen(o.out.c_str(), "w");
    if (out->file == nullptr) return "cannot write " + o.out + ": " + std::strerror(errno);
    out->owned = true;
  }
  out->human = o.out == "-" ? stderr : stdout;
  return "";
}

// Everything that can refuse the run is checked before the controller starts. From then on
// failures are collected as errors, so the summary is still printed and only the exit status
// changes.
int RunPlay(const PlayOptions& o) {
  g_jsonErrors = o.json;
  LoadedDefinition ld;
  std::string error;
  if (!LoadDefinition(o.definition, o.root, &ld, &error)) return Refuse(error);
  NoteFindings(ld, o.json);
  const std::vector<Finding> clipFindings = ClipFindings(ld);
  if (!o.json) {
    for (const Finding& f : clipFindings) {
      std::fprintf(stderr, "animctrl-run: %s:%s: %s\n", Printable(ld.file).c_str(),
                   Printable(f.path).c_str(), Printable(f.message).c_str());
    }
  }
  if (o.strict && (!ld.findings.empty() || !clipFindings.empty())) {
    const std::string message = "--strict: " + Printable(ld.file) + " has findings; not played";
    if (o.json) {
      PrintErrorJson(stdout, message, kExitFindings);
    } else {
      std::fprintf(stderr, "animctrl-run: %s\n", message.c_str());
    }
    return kExitFindings;
  }
  // Declared after `ld`, so the machine is destroyed before the definition and manager it was
  // created from.
  MachinePtr machine(ld.manager->CreateMachine(ld.key));
  auto* ctrl = dynamic_cast<pelm::AnimCtrl*>(machine.get());
  // The cast gives null both when no machine was created and when it is of another kind.
  if (ctrl == nullptr) return Refuse(ld.file + ": no controller could be created from it");

  Script script;
  error = LoadScript(o, ctrl, &script);
  if (!error.empty()) return Refuse(error);
  RunSettings settings;
  error = ResolveRunSettings(o, script, ctrl, ld.file, &settings);
  if (!error.empty()) return Refuse(error);
  FrameOutput out;
  // Opening with "w" empties an existing file, so this waits until the script and settings are
  // accepted; a refused run leaves the old output untouched.
  error = OpenFrameOutput(o, &out);
  if (!error.empty()) return Refuse(error);

  EventRecorder recorder;
  StartController(o, script, settings, &recorder, ctrl);
  const std::vector<std::string> paramNames = ParameterNames(ctrl);
  Recording rec;
  if (settings.page) {
    BeginRecording(ctrl, ld.file, o.script, settings, paramNames, &rec);
    rec.graph = DescribeGraphJson(ld, ctrl);
  }
  PageTrack track = BindPoseTrack(ctrl);

  RunStats stats;
  stats.updateMicros.reserve(static_cast<size_t>(settings.frames));
  FrameSample sample;
  rapidjson::StringBuffer sb;
  JsonWriter w(sb);
  ScriptPlayer player(script, ctrl);
  Progress progress(!o.quiet && isatty(STDERR_FILENO) != 0, settings.frames);
  const Clock::time_point runStart = Clock::now();

  for (int f = 0; f < settings.frames; ++f) {
    player.Apply(f);
    // Cleared after the script's step and before the update, so the frame's events are those
    // raised by Update alone.
    recorder.Clear();
    const Clock::time_point t0 = Clock::now();
    ctrl->Update(static_cast<float>(settings.dt), true);
    // Only the update lies between the two clock readings; sampling and writing count towards
    // runSeconds but not towards updateMicros.
    const Clock::time_point t1 = Clock::now();
    stats.updateMicros.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());

    SampleFrame(ctrl, f, o.poses || settings.page, &sample);
    TrackFrame(sample, recorder, &stats);
    if (out.file != nullptr) {
      sb.Clear();
      // A JSON writer holds one complete root value; the reset lets it start another while the
      // buffer's memory is reused.
      w.Reset(sb);
      WriteFrameJson(w, sample, ctrl, settings.dt, paramNames, recorder, o.poses);
      std::fwrite(sb.GetString(), 1, sb.GetSize(), out.file);
      std::fputc('\n', out.file);
      ++out.lines;
    }
    if (settings.page) RecordPageFrame(sample, ctrl, recorder, &track, &rec);
    progress.Tick(f + 1);
  }
  progress.Done();
  const double runSeconds = std::chrono::duration<double>(Clock::now() - runStart).count();
  // The recorder is destroyed before the machine, so the controller must let go of its pointer
  // first.
  ctrl->Unsubscribe(&recorder);

  std::vector<std::string> errors;
  FinishOutputs(o, settings, rec, &out, &errors);
  const bool ok = errors.empty();
  if (o.json) {
    // One object on stdout, after the frame lines when they go there too.
    PrintSummaryJson(stdout, ld, clipFindings.size(), settings, runSeconds, stats, out, o, errors);
  } else {
    for (const std::string& e : errors) std::fprintf(stderr, "animctrl-run: %s\n", e.c_str());
    if (!o.quiet) {
      PrintSummary(out.human, ld.file, settings, runSeconds, stats, out, o, settings.page && ok);
      if (!clipFindings.empty()) {
        std::fprintf(out.human,
                     "  %zu clip node%s played nothing: the clip cannot be loaded or does not fit "
                     "the skeleton (listed above)\n",
                     clipFindings.size(), clipFindings.size() == 1 ? "" : "s");
      }
    }
  }
  return ok ? kExitOk : kExitBadInput;
}

}  // namespace animrun
