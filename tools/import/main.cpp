// animctrl-import: turns glTF, BVH, FBX or Collada animation into a
// controller definition (the skeleton and a state playing the first clip)
// and one clip file per animation, sampled at a fixed rate.
#include <CLI/CLI.hpp>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "import.h"

// The build passes the project version.
#ifndef ANIMCTRL_TOOL_VERSION
#define ANIMCTRL_TOOL_VERSION "unknown"
#endif

namespace {

// These values are repeated in the help footer in main, so a change here must be made there too.
constexpr int kExitOk = 0;
constexpr int kExitBadInput = 1;
constexpr int kExitBadOption = 2;

// Builds a range check for a numeric option; both ends are allowed, and `what` only words the
// error message. CLI11 takes an empty returned string as a pass and other text as the error.
CLI::Validator Seconds(const char* what, double lo, double hi) {
  return CLI::Validator(
      [what, lo, hi](std::string& text) -> std::string {
        char* end = nullptr;
        const double v = std::strtod(text.c_str(), &end);
        // strtod stops at the first character it cannot use, so "10x" leaves `end` on the x and is
        // refused. An empty text would leave `end` on the terminator, hence its own test, and
        // isfinite refuses "nan" and "inf".
        if (text.empty() || *end != '\0' || !std::isfinite(v) || v < lo || v > hi) {
          char buf[200];
          // A very long argument is cut to fit the buffer, not written past it.
          std::snprintf(buf, sizeof buf, "must be %s from %g to %g (got \"%s\")", what, lo, hi,
                        text.c_str());
          return buf;
        }
        return std::string();
      },
      "", "");
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{
      "Imports skeletal animation (glTF, GLB, BVH, FBX, Collada) as a controller definition "
      "and clip files."};
  app.name("animctrl-import");
  app.set_version_flag("--version", std::string("animctrl-import ") + ANIMCTRL_TOOL_VERSION,
                       "Print the version and exit");
  app.footer(
      "Writes DIR/skeleton.json (skeleton plus a state playing the first clip) and "
      "DIR/clips/<animation>.ancl (.json with --clip-format json).\nExit status: 0 imported, 1 a "
      "file cannot be imported (the "
      "message names the animation, accessor or node), 2 an option is unusable.\n"
      "Details: docs/import.md");

  // The options below are bound to these variables by reference, so they hold the user's values
  // only after app.parse has returned.
  std::vector<std::string> files;
  bool forceRoot = false;
  std::string out, sidecar;
  animimport::Options options;
  app.add_option("files", files,
                 "Source files; a second and later file must have the same skeleton and only "
                 "add animations")
      ->required();
  app.add_option("--out", out, "Output directory")->required();
  app.add_option("--rate", options.rate, "Sample rate of the clips in Hz (default 30)")
      ->check(Seconds("a rate in Hz", 1, 1000));
  app.add_option("--sidecar", sidecar,
                 "JSON file with sync markers and events per animation (see docs/import.md)");
  // The default of 0 in Options means the file's own unit. The range starts above 0, so a user
  // cannot pass that marker value.
  app.add_option("--scale", options.scale,
                 "Multiply positions by this factor instead of the file's own unit (glTF: "
                 "metres; FBX: its unit scale; BVH and Collada: as stored)")
      ->check(Seconds("a factor", 1e-9, 1e9));
  app.add_option("--skin", options.skin, "glTF: the skin whose joints become the bones")
      ->check(CLI::Range(0, 1 << 20));
  app.add_flag("--add-root", forceRoot,
               "Always insert a fixed bone 0 \"root\" at the origin above the skeleton's roots "
               "(default: when the first joint is away from the origin, turned or moving)");
  // Two flags stand for three settings; excludes() turns giving both into a parse error.
  bool noRoot = false;
  app.add_flag("--no-add-root", noRoot, "Never insert a root bone")->excludes("--add-root");
  app.add_flag("--force", options.force,
               "Replace an earlier import in the output directory (its clips that this import "
               "does not write again are removed)");
  // The option pointers are kept because count() later tells whether the user gave the option.
  CLI::Option* from =
      app.add_option("--from", options.from, "Start every clip at this source time (seconds)")
          ->check(Seconds("seconds", 0, 1e7));
  CLI::Option* to =
      app.add_option("--to", options.to, "End every clip at this source time (seconds)")
          ->check(Seconds("seconds", 0, 1e7));
  std::string clipFormat = "compact";
  app.add_option("--clip-format", clipFormat,
                 "compact (default: clips/<animation>.ancl, quantised) or json")
      ->check(CLI::IsMember({"compact", "json"}));
  app.add_flag("-q,--quiet", options.quiet, "Print errors only");

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // exit() prints the help, version or error text. It returns 0 for --help and --version;
    // CLI11's various error codes all become 2.
    const int rc = app.exit(e);
    return rc == 0 ? kExitOk : kExitBadOption;
  }
  options.compactClips = clipFormat == "compact";
  // -1 leaves the choice to the importer, when neither flag was given.
  options.addRoot = forceRoot ? 1 : noRoot ? 0 : -1;
  // The value alone cannot tell an explicit "--from 0" from the default of 0.
  options.hasFrom = from->count() > 0;
  options.hasTo = to->count() > 0;
  // Equal times are refused too: "--from 2 --to 2" would leave a clip no length.
  if (options.hasFrom && options.hasTo && options.to <= options.from) {
    std::fprintf(stderr, "animctrl-import: --to must come after --from\n");
    return kExitBadOption;
  }

  animimport::Report report;
  // Clearing the list keeps a second call from printing the same warnings again; with --quiet they
  // are dropped.
  auto flushWarnings = [&]() {
    if (!options.quiet) {
      for (const std::string& w : report.warnings) {
        std::fprintf(stderr, "animctrl-import: warning: %s\n", w.c_str());
      }
    }
    report.warnings.clear();
  };
  // Warnings go out first, so the error is the last line on stderr.
  auto fail = [&](const std::string& message) {
    flushWarnings();
    std::fprintf(stderr, "animctrl-import: %s\n", message.c_str());
    return kExitBadInput;
  };

  animimport::BakedSkeleton skeleton;
  std::vector<animimport::BakedClip> clips;
  std::string error;
  if (!animimport::ImportFiles(files, sidecar, out, options, &report, &skeleton, &clips, &error)) {
    return fail(error);
  }
  flushWarnings();
  if (!options.quiet) {
    using animimport::Count;
    std::printf("%s/skeleton.json: %s, %s at %g Hz\n", out.c_str(),
                Count(skeleton.names.size(), "bone").c_str(), Count(clips.size(), "clip").c_str(),
                options.rate);
    for (const animimport::BakedClip& clip : clips) {
      // N frames span N - 1 intervals: 31 frames at 30 Hz last 1.000 s.
      std::printf("  clips/%s: %s (%.3f s), %s, %s\n", clip.fileName.c_str(),
                  Count(clip.frames.size(), "frame").c_str(),
                  static_cast<double>(clip.frames.size() - 1) / clip.rate,
                  Count(clip.markers.size(), "sync marker").c_str(),
                  Count(clip.events.size(), "event").c_str());
    }
    // The definition declares this parameter only when there are several clips; with 3 clips the
    // range printed is 0 to 2.
    if (clips.size() > 1) {
      std::printf("  the int parameter \"clip\" chooses the clip that plays (0 to %zu)\n",
                  clips.size() - 1);
    }
    for (const std::string& note : report.notes) std::printf("  note: %s\n", note.c_str());
  }
  return kExitOk;
}
