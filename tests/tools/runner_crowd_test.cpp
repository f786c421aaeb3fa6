// animctrl-run crowd: the figures it prints, and the options and files it
// refuses.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/run_tool.h"

namespace {

using runtool::kExamples;
using runtool::kRunner;
using runtool::RunTool;

TEST(RunnerCrowd, PrintsThroughputTimeAndMemoryPerController) {
  // These tests use no fixture, so each one checks for the binary itself before running it.
  ASSERT_EQ(access(kRunner, X_OK), 0) << kRunner;
  const auto r = RunTool({"crowd", kExamples + "character.json", "--controllers", "40", "--threads",
                          "3", "--frames", "20"});
  ASSERT_EQ(r.status, 0) << r.err;
  for (const char* line : {"40 controllers, 3 threads, 20 frames", "updates per second: ",
                           "time per update: ", "memory per controller: "}) {
    EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
  }
  // More threads than controllers: one thread per controller.
  const auto few = RunTool(
      {"crowd", kExamples + "basic.json", "--controllers", "2", "--threads", "8", "--frames", "5"});
  ASSERT_EQ(few.status, 0) << few.err;
  // Eight threads are asked for and two reported, so the figure printed is the number used, not
  // the number requested.
  EXPECT_NE(few.out.find("2 controllers, 2 threads"), std::string::npos) << few.out;
}

TEST(RunnerCrowd, RefusesUnusableOptionsAndFiles) {
  ASSERT_EQ(access(kRunner, X_OK), 0) << kRunner;
  const std::string def = kExamples + "basic.json";
  // Each row has one thing wrong. `nan` gets its own row because number parsers such as strtod
  // accept it and a test like `dt <= 0` is false for it.
  const std::vector<std::vector<std::string>> cases = {
      {"crowd", def, "--controllers", "0"},
      {"crowd", def, "--threads", "-1"},
      {"crowd", def, "--frames", "0"},
      {"crowd", def, "--dt", "nan"},
      {"crowd", kExamples + "no-such-file.json"},
      {"crowd"},
  };
  for (const auto& args : cases) {
    const auto r = RunTool(args);
    // The last argument labels the failure: it is the bad value or file, or just `crowd` in the
    // row that names no definition.
    EXPECT_EQ(r.status, 2) << args.back() << ": " << r.out << r.err;
  }
}

}  // namespace
