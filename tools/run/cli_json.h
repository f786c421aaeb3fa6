// The command line's shared behaviour: "did you mean" for a mistyped
// subcommand or option, errors as JSON when --json is given, and JSON for
// subcommands that do not write it themselves.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace CLI {
class App;
}

namespace animrun {

// True when any argument is --json.
bool ArgsAskForJson(int argc, char** argv);

// What was wrong with the command line, in the runner's words.
struct UsageError {
  std::string message;
  std::string suggestion;  // the subcommand or option probably meant, or ""
};

// Explains a failed parse of `argv` by `app` (whose subcommands are
// `commands`); `parserMessage` is the parser's own message, used when the
// mistake is not an unknown name.
UsageError ExplainUsageError(const CLI::App& app, const std::vector<const CLI::App*>& commands,
                             int argc, char** argv, const std::string& parserMessage);

// Prints `e`: as text on stderr, or as one JSON object on stdout.
void PrintUsageError(const UsageError& e, bool json);

// Runs `run` with its standard output and error captured, then prints one
// JSON object: the subcommand, its exit status, what it printed. Returns the
// status.
int RunWrappedInJson(const std::string& subcommand, const std::function<int()>& run);

}  // namespace animrun
