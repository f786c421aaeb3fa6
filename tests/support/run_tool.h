// Runs the built animctrl-run as a user would, with its output captured.
#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/test_util.h"

namespace runtool {

#ifdef ANIMCTRL_RUN_PATH
inline const char* const kRunner = ANIMCTRL_RUN_PATH;
#else
inline const char* const kRunner = ANIMCTRL_BINARY_DIR "/tools/animctrl-run";
#endif
inline const std::string kExamples = ANIMCTRL_EXAMPLES_DIR;

struct Result {
  int status = -1;  // exit status, or -1 when the runner did not exit normally
  std::string out;
  std::string err;
};

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Runs the runner with `args`; stdout and stderr go through files so that
// neither pipe can fill up and stall the child.
inline Result RunTool(const std::vector<std::string>& args) {
  testutil::TempDir dir;
  const std::string outPath = dir.path() + "stdout";
  const std::string errPath = dir.path() + "stderr";
  Result r;
  const pid_t pid = fork();
  if (pid == 0) {
    const int o = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int e = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int in = open("/dev/null", O_RDONLY);
    if (o < 0 || e < 0 || in < 0) _exit(126);
    dup2(in, 0);
    dup2(o, 1);
    dup2(e, 2);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(kRunner));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(kRunner, argv.data());
    _exit(127);
  }
  if (pid < 0) return r;
  int wstatus = 0;
  if (waitpid(pid, &wstatus, 0) == pid && WIFEXITED(wstatus)) r.status = WEXITSTATUS(wstatus);
  r.out = ReadFile(outPath);
  r.err = ReadFile(errPath);
  return r;
}

inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

}  // namespace runtool
