// animctrl-run: checks controller definitions, plays them frame by frame and
// shows a run as an HTML page.
#include <CLI/CLI.hpp>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "cli_json.h"
#include "runner.h"

// The build passes the project version.
#ifndef ANIMCTRL_TOOL_VERSION
#define ANIMCTRL_TOOL_VERSION "unknown"
#endif

namespace {

// Validators with messages in the runner's words ("--frames: must be ...").
CLI::Validator WholeNumber(long long lo, long long hi, const std::string& what) {
  // CLI11 takes an empty string from this function as acceptance and a non-empty one as the error
  // to report. The bounds and the wording are captured by value because the validator lives on in
  // the option long after WholeNumber has returned.
  return CLI::Validator(
      [lo, hi, what](std::string& text) -> std::string {
        char* end = nullptr;
        // strtoll sets errno on overflow but does not clear it on success, so a value left by an
        // earlier call would otherwise reject a good number.
        errno = 0;
        const long long v = std::strtoll(text.c_str(), &end, 10);
        // The end pointer must have reached the terminator, so "12x" stops at the x and "1e3" at
        // the e, and both are refused. Empty text needs its own test, since there the end pointer
        // already sits on the terminator. With a range of 1 to 10000000, "0" parses but fails the
        // lower bound.
        if (text.empty() || *end != '\0' || errno != 0 || v < lo || v > hi) {
          return "must be " + what + " from " + std::to_string(lo) + " to " + std::to_string(hi) +
                 " (got \"" + text + "\")";
        }
        return std::string();
      },
      "", "");
}

// Validates a frame duration as a decimal number. It needs no errno test as WholeNumber does: a
// number too large for a double becomes infinity, and one that underflows to zero fails the lower
// bound.
CLI::Validator Milliseconds() {
  return CLI::Validator(
      [](std::string& text) -> std::string {
        char* end = nullptr;
        const double v = std::strtod(text.c_str(), &end);
        // The isfinite test is what stops "nan", because both range comparisons are false for NaN
        // and would let it through.
        if (text.empty() || *end != '\0' || !std::isfinite(v) || v <= 0.0 || v > 10000.0) {
          return "must be milliseconds per frame, above 0 and at most 10000 (got \"" + text + "\")";
        }
        return std::string();
      },
      "", "");
}

// Registers the options that play and show have in common. CLI11 keeps references to the fields of
// `o` and writes them during parsing, so `o` must outlive the parse. The seed's option object is
// handed back through `seed` because the caller later has to ask whether it was given, which the
// stored number can't tell.
void AddPlayOptions(CLI::App* cmd, animrun::PlayOptions* o, CLI::Option** seed, bool pageRequired) {
  cmd->add_option("definition", o->definition, "Controller definition (JSON)")->required();
  cmd->add_option("--root", o->root,
                  "Client root path: clips and masks are found below it (default: the "
                  "definition's directory)");
  cmd->add_option("--frames", o->frames, "Frames to play (default: the script's, else 300)")
      ->check(WholeNumber(1, 10000000, "a whole number of frames"));
  cmd->add_option("--dt", o->dt, "Milliseconds per frame (default: the script's, else 33.333)")
      ->check(Milliseconds());
  cmd->add_option("--script", o->script,
                  "Script (JSON) that sets parameters, posts messages and changes the level of "
                  "detail and world transform at given frames");
  cmd->add_option("--lod", o->lod, "Level of detail to start at")
      ->check(WholeNumber(0, 1 << 20, "a level of detail"));
  *seed = cmd->add_option("--seed", o->seed, "Seed of the controller's random engine")
              ->check(WholeNumber(0, 4294967295LL, "a seed"));
  cmd->add_option("--out", o->out, "Write one JSON line per frame to this file (- for stdout)");
  cmd->add_flag("--poses", o->poses, "Add the final pose (local space) to each JSON line");
  CLI::Option* html =
      cmd->add_option("--html", o->html, "Write a self-contained HTML page of the run");
  // Only show passes true here; for play the page stays an optional extra.
  if (pageRequired) html->required();
  cmd->add_flag("-q,--quiet", o->quiet, "No progress bar and no summary");
  cmd->add_flag("--strict", o->strict,
                "Refuse to play (exit 1) when loading reports any finding or a clip cannot be "
                "loaded");
}

// One subcommand: how it runs, and whether it prints JSON itself when
// --json is given (otherwise its output is wrapped into one JSON object).
struct Subcommand {
  // Not owned: CLI11's parent app keeps the subcommand alive.
  CLI::App* app = nullptr;
  // Called once, after parsing, and its result becomes the exit status of the process. The
  // functions stored here capture locals of main by reference, so they must not run after main has
  // returned.
  std::function<int()> run;
  // Points at a field of an options struct or at a local of main, and holds a meaningful value
  // only after parsing.
  bool* json = nullptr;     // its --json flag
  bool nativeJson = false;  // it writes JSON on every path itself
};

// Adds --json to `cmd`.
bool* AddJsonFlag(CLI::App* cmd, bool* flag, const char* what) {
  // The flag's address is returned unchanged so that the call can stand directly inside a
  // Subcommand initializer, registering the option and filling the `json` member in one step.
  cmd->add_flag("--json", *flag, what);
  return flag;
}

}  // namespace

// Registers each subcommand with its options, parses once, then runs the one that was chosen.
// Registration only binds variables and stores functions; nothing is loaded or played until the
// dispatch loop at the end.
int main(int argc, char** argv) {
  CLI::App app{
      "Checks animation controller definitions, plays them frame by frame and shows a run as "
      "an HTML page."};
  app.name("animctrl-run");
  app.set_version_flag("--version", std::string("animctrl-run ") + ANIMCTRL_TOOL_VERSION,
                       "Print the version and exit");
  // Makes a missing subcommand a parse error, and a positive count means exactly that many, so the
  // dispatch loop can stop at the first parsed entry.
  app.require_subcommand(1);
  app.footer(
      "Exit status: 0 success (check: nothing found), 1 check found problems, 2 a file cannot "
      "be read or parsed, or an option is unusable.\nWith --json every subcommand prints JSON, "
      "errors included.\nDetails: docs/runner.md");
  // To add a subcommand: add_subcommand and its options, then push_back a
  // Subcommand (with its --json flag) onto this list.
  std::vector<Subcommand> commands;

  // This struct and the ones below are locals of main on purpose: the parser writes into them and
  // the run functions read them by reference, so they have to stay in scope until dispatch.
  animrun::CheckOptions check;
  CLI::App* checkCmd = app.add_subcommand(
      "check",
      "Load a definition and list, with their JSON locations, what the loaders skipped or "
      "defaulted, clips that cannot be played and nodes that never run");
  checkCmd->add_option("definition", check.definition, "Controller definition (JSON)")->required();
  checkCmd->add_option("--root", check.root,
                       "Client root path: clips and masks are found below it (default: the "
                       "definition's directory)");
  bool* checkJson = AddJsonFlag(checkCmd, &check.json, "Print the findings as one JSON object");
  checkCmd->add_flag("-q,--quiet", check.quiet, "Print only the summary line");
  commands.push_back({checkCmd, [&] { return animrun::RunCheck(check); }, checkJson, true});

  animrun::PlayOptions play;
  CLI::Option* playSeed = nullptr;
  CLI::App* playCmd = app.add_subcommand(
      "play", "Run a controller frame by frame, optionally from a script, and summarise the run");
  AddPlayOptions(playCmd, &play, &playSeed, false);
  commands.push_back({playCmd,
                      [&] {
                        // Read here and not at registration, because the count is zero until
                        // parsing is done. The value alone can't decide it, since 0 is a valid
                        // seed: with "--seed 0" the count is 1 and hasSeed becomes true.
                        play.hasSeed = playSeed->count() > 0;
                        return animrun::RunPlay(play);
                      },
                      AddJsonFlag(playCmd, &play.json, "Print the summary (or the error) as JSON"),
                      true});

  // A separate struct from play's, so each subcommand's options bind to their own storage,
  // although both end in RunPlay.
  animrun::PlayOptions show;
  CLI::Option* showSeed = nullptr;
  CLI::App* showCmd = app.add_subcommand(
      "show", "Like play, for the HTML page: draws the skeleton with a timeline of the run");
  AddPlayOptions(showCmd, &show, &showSeed, true);
  commands.push_back({showCmd,
                      [&] {
                        show.hasSeed = showSeed->count() > 0;
                        return animrun::RunPlay(show);
                      },
                      AddJsonFlag(showCmd, &show.json, "Print the summary (or the error) as JSON"),
                      true});

  animrun::LiveOptions live;
  CLI::App* liveCmd = app.add_subcommand(
      "live",
      "Write a page that runs the library itself (WebAssembly) on the definition, with "
      "controls for its parameters and messages and its graph on screen");
  liveCmd->add_option("definition", live.definition, "Controller definition (JSON)")->required();
  liveCmd->add_option("--root", live.root,
                      "Client root path: clips and masks are found below it (default: the "
                      "definition's directory)");
  liveCmd->add_option("--html", live.html, "The page to write")->required();
  liveCmd->add_option("--module", live.module,
                      "The WebAssembly build (animctrl_live.js; default: beside the runner, "
                      "else the one the build made)");
  liveCmd->add_option("--dt", live.dt, "Milliseconds of one single step (default 33.333)")
      ->check(Milliseconds());
  liveCmd->add_flag("-q,--quiet", live.quiet, "No summary");
  // Kept outside LiveOptions because RunLive is not told about JSON; the flag only makes the
  // dispatch loop wrap the run. The crowd subcommand works the same way.
  bool liveJson = false;
  commands.push_back({liveCmd, [&] { return animrun::RunLive(live); },
                      AddJsonFlag(liveCmd, &liveJson, "Print the outcome as one JSON object"),
                      false});

  animrun::CrowdOptions crowd;
  CLI::App* crowdCmd = app.add_subcommand(
      "crowd",
      "Update many controllers of a definition on several threads and print updates "
      "per second, time per update and memory per controller");
  crowdCmd->add_option("definition", crowd.definition, "Controller definition (JSON)")->required();
  crowdCmd->add_option("--root", crowd.root,
                       "Client root path (default: the definition's directory)");
  crowdCmd->add_option("--controllers", crowd.controllers, "Number of controllers (default 1000)")
      ->check(WholeNumber(1, 1000000, "a number of controllers"));
  crowdCmd
      ->add_option("--threads", crowd.threads, "Threads (default 1; 0: one per hardware thread)")
      ->check(WholeNumber(0, 1024, "a number of threads"));
  crowdCmd->add_option("--frames", crowd.frames, "Updates of every controller (default 600)")
      ->check(WholeNumber(1, 10000000, "a whole number of frames"));
  crowdCmd->add_option("--dt", crowd.dt, "Milliseconds per update (default 16.667)")
      ->check(Milliseconds());
  bool crowdJson = false;
  commands.push_back({crowdCmd, [&] { return animrun::RunCrowd(crowd); },
                      AddJsonFlag(crowdCmd, &crowdJson, "Print the outcome as one JSON object"),
                      false});

  std::vector<const CLI::App*> apps;
  for (const Subcommand& c : commands) apps.push_back(c.app);
  // Taken from the raw arguments because a parse that throws may not have set the bound flags, and
  // the error still has to come out in the format the user asked for.
  const bool jsonWanted = animrun::ArgsAskForJson(argc, argv);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // CLI11 also reports --help and --version by throwing, with exit code 0; app.exit then prints
    // the requested text.
    if (e.get_exit_code() == 0) {  // --help, --version
      app.exit(e);
      return animrun::kExitOk;
    }
    // Every other parse failure gets the runner's own explanation and exit status in place of
    // CLI11's, whose codes differ by kind of error.
    animrun::PrintUsageError(animrun::ExplainUsageError(app, apps, argc, argv, e.what()),
                             jsonWanted);
    return animrun::kExitBadInput;
  }

  for (const Subcommand& c : commands) {
    if (!c.app->parsed()) continue;
    // Runs directly when no conversion is needed. "play --json" goes this way because RunPlay
    // writes JSON itself, and "crowd" without the flag because plain text is wanted; only "live
    // --json" and "crowd --json" go on to the wrapper.
    if (c.nativeJson || !*c.json) return c.run();
    return animrun::RunWrappedInJson(c.app->get_name(), c.run);
  }
  // Needed as a defined result should no entry be marked as parsed, for instance when a subcommand
  // is added to the app but not pushed onto `commands`.
  return animrun::kExitBadInput;
}
