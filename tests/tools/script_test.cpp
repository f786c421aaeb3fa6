// `animctrl-run play` with scripts at the edges of float range, steps past
// the run, and definitions whose clips cannot be loaded.
#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <cmath>
#include <string>
#include <vector>

#include "support/run_tool.h"
#include "support/test_util.h"

namespace {

using runtool::Result;
using runtool::RunTool;

class PlayScriptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.Write("clip.json", testutil::RampClip(2, 3, 30.0f));
    Definition("clip.json");
  }
  void Definition(const std::string& clip) {
    dir_.Write("def.json", testutil::Definition(
                               R"([{"PARAM_Name": "w", "PARAM_Type": "float"}])",
                               "[" +
                                   testutil::GraphState(
                                       1, "S",
                                       testutil::Output(10, 1) + "," +
                                           testutil::Node("ANIMATION", 11, "10",
                                                          R"("ANIM_ClipName": ")" + clip + "\"")) +
                                   "]",
                               "[]", 2));
  }
  Result Play(const std::string& script, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"play", dir_.path() + "def.json", "--out", "-", "-q"};
    if (!script.empty()) {
      dir_.Write("script.json", script);
      args.insert(args.end(), {"--script", dir_.path() + "script.json"});
    }
    args.insert(args.end(), extra.begin(), extra.end());
    return RunTool(args);
  }
  testutil::TempDir dir_;
};

// A ramp between large finite floats stays finite on every frame.
TEST_F(PlayScriptTest, RampBetweenLargeFloatsStaysFinite) {
  const Result r = Play(R"({"frames": 12, "steps": [
      {"frame": 0, "set": {"w": -3e38}},
      {"frame": 1, "ramp": {"w": {"to": 3e38, "frames": 10}}}]})");
  ASSERT_EQ(r.status, 0) << r.err;
  const std::vector<std::string> lines = runtool::Lines(r.out);
  ASSERT_EQ(lines.size(), 12u) << r.out;
  double previous = -HUGE_VAL;
  for (const std::string& line : lines) {
    rapidjson::Document doc;
    doc.Parse(line.c_str());
    ASSERT_FALSE(doc.HasParseError()) << line;
    const rapidjson::Value& w = doc["params"]["w"];
    ASSERT_TRUE(w.IsNumber()) << line;
    EXPECT_TRUE(std::isfinite(w.GetDouble())) << line;
    EXPECT_GE(w.GetDouble(), previous) << line;  // rises steadily
    previous = w.GetDouble();
  }
  EXPECT_FLOAT_EQ(static_cast<float>(previous), 3e38f);
}

// Rotations: large components are normalised in double (they used to
// overflow to a zero quaternion); zero or vanishing ones are refused.
TEST_F(PlayScriptTest, WorldRotationsAreNormalisedOrRefused) {
  struct Case {
    const char* rotation;
    int status;
  };
  const Case cases[] = {
      {"[1e30, 1e30, 1e30, 1e30]", 0},
      {"[0, 0, 0, 2]", 0},
      {"[0, 0, 0, 0]", 2},
      {"[1e-30, 0, 0, 1e-30]", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rotation);
    const Result r =
        Play(std::string(R"({"frames": 3, "steps": [{"frame": 1, "world": {"rotation": )") +
             c.rotation + "}}]}");
    EXPECT_EQ(r.status, c.status) << r.err;
    if (c.status == 2) {
      EXPECT_NE(r.err.find("quaternion"), std::string::npos) << r.err;
    }
  }
}

// A step the run never reaches is an error, not a silent no-op.
TEST_F(PlayScriptTest, StepPastTheRunIsRefused) {
  const std::string script = R"({"frames": 10, "steps": [{"frame": 10, "set": {"w": 1}}]})";
  const Result r = Play(script);
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("frame 10 lies past the run of 10 frames"), std::string::npos) << r.err;
  // The same step inside a longer run is fine.
  EXPECT_EQ(Play(script, {"--frames", "11"}).status, 0);
}

// A definition whose clip cannot be loaded plays, says so, and --strict
// refuses it.
TEST_F(PlayScriptTest, UnloadableClipsAreNamedAndStrictRefuses) {
  Definition("missing.json");
  const Result r = RunTool({"play", dir_.path() + "def.json", "--frames", "3"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("missing.json"), std::string::npos) << r.err;
  EXPECT_NE(r.out.find("played nothing"), std::string::npos) << r.out;
  const Result strict = RunTool({"play", dir_.path() + "def.json", "--frames", "3", "--strict"});
  EXPECT_EQ(strict.status, 1) << strict.err;
  EXPECT_NE(strict.err.find("--strict"), std::string::npos) << strict.err;

  Definition("clip.json");
  EXPECT_EQ(RunTool({"play", dir_.path() + "def.json", "--frames", "3", "--strict"}).status, 0);
}

}  // namespace
