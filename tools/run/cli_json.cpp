/*
 * Explains command lines that failed to parse and gives a subcommand's run a JSON form.
 * ExplainUsageError walks the raw arguments again, looking first for an unknown subcommand, then
 * for an unknown option, and falls back to the parser's message; PrintUsageError renders the
 * resulting UsageError. RunWrappedInJson works apart from these: it points descriptors 1 and 2 at
 * temporary files while the callback runs, restores them, then prints the report on the real
 * stdout. That redirection holds for the whole process, so output from other threads is captured
 * too.
 */
#include "cli_json.h"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "events.h"
#include "suggest.h"

namespace animrun {
namespace {

// Names this close are suggested: two edits, or a third of a long name.
size_t SuggestLimit(const std::string& name) { return std::max<size_t>(2, name.size() / 3); }

std::string Join(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& n : names) out += (out.empty() ? "" : ", ") + n;
  return out;
}

// The long options of `cmd` as typed ("--frames"); --help last, so that a
// tie goes to the subcommand's own option.
std::vector<std::string> LongOptions(const CLI::App& cmd) {
  std::vector<std::string> out;
  for (const CLI::Option* opt : cmd.get_options()) {
    for (const std::string& n : opt->get_lnames()) {
      if (n != "help") out.push_back("--" + n);
    }
  }
  out.push_back("--help");
  return out;
}

bool IsOptionOf(const CLI::App& cmd, const std::string& token) {
  if (token == "--") return true;
  for (const CLI::Option* opt : cmd.get_options()) {
    if (opt->check_name(token)) return true;
  }
  return false;
}

// The length is passed explicitly, so a zero byte in the text does not cut the string short.
void WriteString(JsonWriter& w, const std::string& s) {
  const std::string clean = CleanUtf8(s);
  w.String(clean.c_str(), static_cast<rapidjson::SizeType>(clean.size()));
}

// Everything `fd` received since `file` was attached to it.
std::string ReadBack(FILE* file) {
  std::string out;
  std::fflush(file);
  // Writes through the redirected descriptor moved the file offset that `file` shares with it, so
  // reading has to go back to the start.
  std::rewind(file);
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, file)) > 0) out.append(buf, n);
  return out;
}

}  // namespace

// Reads argv directly, so it needs no successful parse. The match is exact: "--json=1" does not
// count.
bool ArgsAskForJson(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (argv[i] != nullptr && std::strcmp(argv[i], "--json") == 0) return true;
  }
  return false;
}

UsageError ExplainUsageError(const CLI::App& app, const std::vector<const CLI::App*>& commands,
                             int argc, char** argv, const std::string& parserMessage) {
  std::vector<std::string> names;
  for (const CLI::App* c : commands) names.push_back(c->get_name());
  UsageError e;
  // Options ahead of the subcommand are skipped. An empty argument stops the loop and is then
  // reported as an unknown subcommand.
  int first = 1;
  while (first < argc && argv[first][0] == '-') ++first;
  if (first >= argc) {
    e.message = "a subcommand is required (" + Join(names) + ")";
    return e;
  }
  const std::string word = argv[first];
  const CLI::App* cmd = nullptr;
  for (const CLI::App* c : commands) {
    if (c->get_name() == word) cmd = c;
  }
  if (cmd == nullptr) {
    e.message = "\"" + Printable(word) + "\" is not a subcommand (" + Join(names) + ")";
    // A 4-letter word gets a limit of 2, a 12-letter one a limit of 4.
    e.suggestion = ClosestName(word, names, SuggestLimit(word));
    return e;
  }
  for (int i = first + 1; i < argc; ++i) {
    std::string token = argv[i];
    // Values such as "-4" follow their options; only names are checked.
    if (token.size() < 2 || token[0] != '-' || std::isdigit(static_cast<unsigned char>(token[1])) ||
        token[1] == '.') {
      continue;
    }
    if (token == "--") break;
    // Only the name is looked up: "--frmes=10" is cut at index 7 to "--frmes".
    const size_t eq = token.find('=');
    if (eq != std::string::npos) token.resize(eq);
    if (IsOptionOf(*cmd, token) || IsOptionOf(app, token)) continue;
    e.message = word + ": " + Printable(token) + " is not an option";
    // The dashes stay on both sides of the comparison and count towards the limit. Short options
    // get no suggestion.
    if (token.compare(0, 2, "--") == 0) {
      e.suggestion = ClosestName(token, LongOptions(*cmd), SuggestLimit(token));
    }
    return e;
  }
  // Every name checked was known, so the parser's own message describes the mistake.
  e.message = parserMessage;
  return e;
}

void PrintUsageError(const UsageError& e, bool json) {
  if (json) {
    rapidjson::StringBuffer sb;
    JsonWriter w(sb);
    w.StartObject();
    w.Key("error");
    WriteString(w, e.message);
    w.Key("suggestion");
    // The key is written even without a suggestion, as null, so the object keeps the same shape.
    if (e.suggestion.empty()) {
      w.Null();
    } else {
      WriteString(w, e.suggestion);
    }
    w.Key("status");
    w.Int(2);
    w.EndObject();
    std::printf("%s\n", sb.GetString());
    return;
  }
  std::fprintf(stderr, "animctrl-run: %s", e.message.c_str());
  if (!e.suggestion.empty()) std::fprintf(stderr, "; did you mean `%s`?", e.suggestion.c_str());
  std::fprintf(stderr, "\nRun with --help for more information.\n");
}

int RunWrappedInJson(const std::string& subcommand, const std::function<int()>& run) {
  // Text still buffered from before the run would otherwise end up in the capture files.
  std::fflush(stdout);
  std::fflush(stderr);
  FILE* out = std::tmpfile();
  FILE* err = std::tmpfile();
  const int savedOut = dup(STDOUT_FILENO);
  const int savedErr = dup(STDERR_FILENO);
  // If a step fails, the rest are skipped but `run` is still called; the report then has empty
  // output and messages.
  const bool captured = out != nullptr && err != nullptr && savedOut >= 0 && savedErr >= 0 &&
                        dup2(fileno(out), STDOUT_FILENO) >= 0 &&
                        dup2(fileno(err), STDERR_FILENO) >= 0;
  const int status = run();
  // Must come before the descriptors are restored, or buffered text from the run would go to the
  // real streams.
  std::fflush(stdout);
  std::fflush(stderr);
  if (savedOut >= 0) dup2(savedOut, STDOUT_FILENO);
  if (savedErr >= 0) dup2(savedErr, STDERR_FILENO);
  const std::string printed = captured ? ReadBack(out) : std::string();
  const std::string messages = captured ? ReadBack(err) : std::string();
  for (FILE* f : {out, err}) {
    if (f != nullptr) std::fclose(f);
  }
  for (int fd : {savedOut, savedErr}) {
    if (fd >= 0) close(fd);
  }

  rapidjson::StringBuffer sb;
  JsonWriter w(sb);
  w.StartObject();
  w.Key("command");
  WriteString(w, subcommand);
  w.Key("status");
  w.Int(status);
  w.Key("ok");
  w.Bool(status == 0);
  w.Key("output");
  WriteString(w, printed);
  w.Key("messages");
  w.StartArray();
  // Splits into lines and drops empty ones: "a\n\nb" gives "a" and "b". After the last piece
  // `from` is 5, past the size of 4, which ends the loop.
  size_t from = 0;
  while (from < messages.size()) {
    size_t end = messages.find('\n', from);
    if (end == std::string::npos) end = messages.size();
    if (end > from) WriteString(w, messages.substr(from, end - from));
    from = end + 1;
  }
  w.EndArray();
  w.EndObject();
  std::printf("%s\n", sb.GetString());
  return status;
}

}  // namespace animrun
