// The closing summary of a run: states visited, switches, events by type and
// the time per update.
#include <algorithm>
#include <cstdio>
#include <vector>

#include "play.h"

namespace animrun {
namespace {

// Nearest-rank percentile with no averaging of neighbours. The vector is taken by value so that
// sorting leaves the caller's frame order alone. For 20 samples, q = 0.95 gives 0.95 * 19 + 0.5 =
// 18.55, so index 18, the second largest; q = 0.5 gives index 10, the upper of the two middle
// values.
double Percentile(std::vector<double> v, double q) {
  // Must come before the index is computed: size() - 1 is unsigned and would wrap round on an
  // empty vector.
  if (v.empty()) return 0.0;
  std::sort(v.begin(), v.end());
  const size_t i = static_cast<size_t>(q * static_cast<double>(v.size() - 1) + 0.5);
  // For q from 0 to 1 the index is already in range; the clamp matters for a larger q.
  return v[std::min(i, v.size() - 1)];
}

void PrintStates(FILE* human, const RunStats& stats) {
  std::fprintf(human, "states visited:\n");
  if (stats.visits.empty()) std::fprintf(human, "  (none: the machine has no current state)\n");
  for (const StateVisit& v : stats.visits) {
    std::fprintf(human, "  %-28s %6d frames, entered %d time%s\n", v.name.c_str(), v.frames,
                 v.entries, v.entries == 1 ? "" : "s");
  }
  // A run without switches prints no switch section at all, not even a zero count.
  if (stats.switches.empty()) return;
  std::fprintf(human, "state switches: %zu\n", stats.switches.size());
  // Caps the list at 12 lines; 15 switches print 12 and then "... 3 more". The explicit size_t is
  // needed because the two arguments have different types.
  const size_t shown = std::min<size_t>(stats.switches.size(), 12);
  for (size_t i = 0; i < shown; ++i) {
    const StateSwitch& s = stats.switches[i];
    std::fprintf(human, "  frame %-6d %s -> %s\n", s.frame, s.from.c_str(), s.to.c_str());
  }
  if (shown < stats.switches.size()) {
    std::fprintf(human, "  ... %zu more\n", stats.switches.size() - shown);
  }
}

void PrintEvents(FILE* human, const RunStats& stats) {
  size_t total = 0;
  // Summed in a pass of its own because the total is printed above the breakdown.
  for (const auto& e : stats.eventsByType) total += e.second;
  std::fprintf(human, "events: %zu\n", total);
  for (const auto& e : stats.eventsByType) {
    std::fprintf(human, "  %3d %-20s %zu\n", e.first, EventKindName(e.first), e.second);
  }
}

void PrintUpdateTimes(FILE* human, const std::vector<double>& micros) {
  // Protects both the division by the sample count and the dereference of max_element, which
  // returns end() for an empty range.
  if (micros.empty()) return;
  double sum = 0.0;
  for (double us : micros) sum += us;
  std::fprintf(human,
               "time per update: mean %.1f us, median %.1f us, 95th percentile %.1f us, max "
               "%.1f us\n",
               sum / static_cast<double>(micros.size()), Percentile(micros, 0.5),
               Percentile(micros, 0.95), *std::max_element(micros.begin(), micros.end()));
}

// The cleaned text stays in a named local so that the pointer and the length describe the same
// live buffer. Passing the length keeps any embedded NUL, which the writer then escapes.
void Str(JsonWriter& w, const char* key, const std::string& v) {
  w.Key(key);
  const std::string clean = CleanUtf8(v);
  w.String(clean.c_str(), static_cast<rapidjson::SizeType>(clean.size()));
}

}  // namespace

void PrintErrorJson(FILE* out, const std::string& message, int status) {
  rapidjson::StringBuffer sb;
  JsonWriter w(sb);
  w.StartObject();
  Str(w, "error", message);
  w.Key("status");
  w.Int(status);
  w.EndObject();
  std::fprintf(out, "%s\n", sb.GetString());
}

// Builds the whole object in memory and prints it once it is closed. "ok" depends on `errors`
// alone: load findings and unplayable clips are reported as counts and do not turn it false.
void PrintSummaryJson(FILE* out, const LoadedDefinition& ld, size_t clipFindings,
                      const RunSettings& settings, double runSeconds, const RunStats& stats,
                      const FrameOutput& frames, const PlayOptions& o,
                      const std::vector<std::string>& errors) {
  rapidjson::StringBuffer sb;
  JsonWriter w(sb);
  // Limits the decimals of doubles the writer formats, by cutting and not rounding: 0.0666666
  // becomes 0.066666.
  w.SetMaxDecimalPlaces(6);
  w.StartObject();
  w.Key("ok");
  w.Bool(errors.empty());
  Str(w, "definition", ld.file);
  w.Key("findings");
  w.Uint(static_cast<unsigned>(ld.findings.size()));
  w.Key("clips_not_played");
  w.Uint(static_cast<unsigned>(clipFindings));
  w.Key("frames");
  w.Int(settings.frames);
  w.Key("dt_ms");
  WriteNumber(w, settings.dt);
  w.Key("run_seconds");
  WriteNumber(w, runSeconds);
  w.Key("states");
  w.StartArray();
  for (const StateVisit& v : stats.visits) {
    w.StartObject();
    w.Key("id");
    w.Uint(v.id);
    Str(w, "label", v.name);
    w.Key("frames");
    w.Int(v.frames);
    w.Key("entries");
    w.Int(v.entries);
    w.EndObject();
  }
  w.EndArray();
  w.Key("switches");
  w.StartArray();
  for (const StateSwitch& s : stats.switches) {
    w.StartObject();
    w.Key("frame");
    w.Int(s.frame);
    Str(w, "from", s.from);
    Str(w, "to", s.to);
    w.EndObject();
  }
  w.EndArray();
  w.Key("events");
  w.StartObject();
  for (const auto& e : stats.eventsByType) {
    w.Key(EventKindName(e.first));
    w.Uint(static_cast<unsigned>(e.second));
  }
  w.EndObject();
  w.Key("update_us");
  w.StartObject();
  // The "update_us" object is written even without samples, as {}, so a consumer must expect its
  // four members to be absent.
  if (!stats.updateMicros.empty()) {
    double sum = 0.0;
    for (double us : stats.updateMicros) sum += us;
    w.Key("mean");
    WriteNumber(w, sum / static_cast<double>(stats.updateMicros.size()));
    w.Key("median");
    WriteNumber(w, Percentile(stats.updateMicros, 0.5));
    w.Key("p95");
    WriteNumber(w, Percentile(stats.updateMicros, 0.95));
    w.Key("max");
    WriteNumber(w, *std::max_element(stats.updateMicros.begin(), stats.updateMicros.end()));
  }
  w.EndObject();
  w.Key("lines_written");
  w.Uint(static_cast<unsigned>(frames.lines));
  // "out" and "page" are optional keys. "page" also needs an empty error list, so its presence
  // means that the run recorded no error.
  if (!o.out.empty()) Str(w, "out", o.out);
  if (settings.page && errors.empty()) Str(w, "page", o.html);
  w.Key("errors");
  w.StartArray();
  for (const std::string& e : errors) {
    const std::string clean = CleanUtf8(e);
    w.String(clean.c_str(), static_cast<rapidjson::SizeType>(clean.size()));
  }
  w.EndArray();
  w.EndObject();
  std::fprintf(out, "%s\n", sb.GetString());
}

// The text counterpart of PrintSummaryJson. It is told through `pageWritten` whether to name the
// page, where the JSON form works that out from the settings and errors.
void PrintSummary(FILE* human, const std::string& file, const RunSettings& settings,
                  double runSeconds, const RunStats& stats, const FrameOutput& out,
                  const PlayOptions& o, bool pageWritten) {
  // dt is in milliseconds, hence the division by 1000: 300 frames of 33.333 ms are 10.00 s of
  // animation. The second time is the measured `runSeconds`.
  std::fprintf(human, "%s: %d frames of %.3f ms (%.2f s of animation) in %.2f s\n", file.c_str(),
               settings.frames, settings.dt, settings.frames * settings.dt / 1000.0, runSeconds);
  PrintStates(human, stats);
  PrintEvents(human, stats);
  PrintUpdateTimes(human, stats.updateMicros);
  // The line count is reported just for a file that is open and marked as owned by the frame
  // output.
  if (out.file != nullptr && out.owned) {
    std::fprintf(human, "wrote %zu lines to %s\n", out.lines, o.out.c_str());
  }
  if (pageWritten) std::fprintf(human, "wrote the page %s\n", o.html.c_str());
}

}  // namespace animrun
