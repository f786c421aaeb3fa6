// The runner's command line: a mistyped subcommand or option gets a
// suggestion, and with --json every subcommand prints JSON on every path,
// errors included.
#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/run_tool.h"
#include "support/test_util.h"

namespace {

using runtool::kExamples;
using runtool::RunTool;

// The last non-empty line of `text` parsed as JSON (the summary follows any
// frame lines).
bool LastJsonLine(const std::string& text, rapidjson::Document* doc) {
  const std::vector<std::string> lines = runtool::Lines(text);
  // Walks from the end and judges only the first non-empty line it meets. If that line is not a
  // JSON object the result is false, and earlier lines are not tried, so a broken summary cannot
  // be hidden by a good frame line above it.
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    if (it->empty()) continue;
    doc->Parse(it->c_str());
    // Arrays and bare values count as failure too, because the callers go on to look members up by
    // name, which rapidjson allows only on an object.
    return !doc->HasParseError() && doc->IsObject();
  }
  return false;
}

class RunnerCli : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp makes gtest skip the test body, so a missing binary gives this one
    // message and not a string of odd exit codes.
    ASSERT_EQ(access(runtool::kRunner, X_OK), 0) << "build animctrl-run first";
  }
};

TEST_F(RunnerCli, MistypedNamesGetASuggestion) {
  const struct {
    std::vector<std::string> args;
    const char* suggestion;  // nullptr: none is close enough
  } cases[] = {
      {{"chek", kExamples + "basic.json"}, "check"},
      {{"paly", kExamples + "basic.json"}, "play"},
      {{"play", kExamples + "basic.json", "--frams", "3"}, "--frames"},
      {{"show", kExamples + "basic.json", "--htlm", "x.html"}, "--html"},
      {{"check", kExamples + "basic.json", "--jsno"}, "--json"},
      {{"zzzzzz", kExamples + "basic.json"}, nullptr},
  };
  for (const auto& c : cases) {
    // The first run is made without an added --json and looks for the hint in stderr; the second
    // looks for the same hint in stdout.
    const runtool::Result r = RunTool(c.args);
    EXPECT_EQ(r.status, 2) << c.args[0] << " " << r.err;
    if (c.suggestion != nullptr) {
      EXPECT_NE(r.err.find(std::string("did you mean `") + c.suggestion + "`?"), std::string::npos)
          << r.err;
    } else {
      EXPECT_EQ(r.err.find("did you mean"), std::string::npos) << r.err;
    }
    // The same mistake with --json: one JSON object on stdout that says it.
    std::vector<std::string> json = c.args;
    // The option goes last, after the mistake. The `--jsno` row therefore carries both the typo
    // and the correct spelling, and must still fail with 2 and answer in JSON.
    json.push_back("--json");
    const runtool::Result j = RunTool(json);
    EXPECT_EQ(j.status, 2);
    rapidjson::Document doc;
    ASSERT_TRUE(LastJsonLine(j.out, &doc)) << j.out << j.err;
    ASSERT_TRUE(doc.HasMember("error") && doc["error"].IsString());
    if (c.suggestion != nullptr) {
      ASSERT_TRUE(doc["suggestion"].IsString()) << j.out;
      EXPECT_STREQ(doc["suggestion"].GetString(), c.suggestion);
    } else {
      // With no close name the member is an explicit null, so a reader of the JSON can tell
      // "nothing to suggest" from a suggestion.
      EXPECT_TRUE(doc["suggestion"].IsNull()) << j.out;
    }
  }
}

TEST_F(RunnerCli, JsonOnEveryPathOfPlayAndShow) {
  testutil::TempDir dir;
  const std::string page = dir.path() + "page.html";
  const struct {
    std::vector<std::string> args;
    int status;
    bool ok;
  } cases[] = {
      {{"play", kExamples + "basic.json", "--frames", "5", "--json"}, 0, true},
      {{"play", kExamples + "basic.json", "--frames", "5", "--out", "-", "--json"}, 0, true},
      {{"show", kExamples + "basic.json", "--frames", "5", "--html", page, "--json"}, 0, true},
      {{"play", dir.path() + "missing.json", "--json"}, 2, false},
      {{"play", kExamples + "basic.json", "--lod", "9", "--json"}, 2, false},
      {{"play", kExamples + "basic.json", "--frames", "2", "--out", dir.path() + "no/such/dir/x",
        "--json"},
       2,
       false},
  };
  for (const auto& c : cases) {
    const runtool::Result r = RunTool(c.args);
    EXPECT_EQ(r.status, c.status) << c.args[1] << " " << r.err;
    rapidjson::Document doc;
    // The row with `--out -` is why the last line is taken and not the whole output: frame lines
    // may come before the summary on stdout.
    ASSERT_TRUE(LastJsonLine(r.out, &doc)) << r.out << r.err;
    if (c.ok) {
      ASSERT_TRUE(doc.HasMember("ok") && doc["ok"].IsBool());
      EXPECT_TRUE(doc["ok"].GetBool());
      ASSERT_TRUE(doc.HasMember("frames") && doc["frames"].IsInt());
      // The 5 is fixed here, so each row that expects success has to pass `--frames 5`.
      EXPECT_EQ(doc["frames"].GetInt(), 5);
      EXPECT_TRUE(doc.HasMember("states") && doc["states"].IsArray());
    } else {
      ASSERT_TRUE(doc.HasMember("error") && doc["error"].IsString()) << r.out;
      // The object repeats the exit status, so the failing rows check it both in the process
      // result and in the JSON.
      EXPECT_EQ(doc["status"].GetInt(), 2);
    }
  }
}

TEST_F(RunnerCli, SubcommandsWithoutTheirOwnJsonAreWrapped) {
  // live writes text of its own; with --json its outcome, failure included,
  // comes as one object.
  testutil::TempDir dir;
  const runtool::Result r =
      RunTool({"live", dir.path() + "missing.json", "--html", dir.path() + "p.html", "--json"});
  EXPECT_EQ(r.status, 2);
  rapidjson::Document doc;
  ASSERT_TRUE(LastJsonLine(r.out, &doc)) << r.out << r.err;
  EXPECT_STREQ(doc["command"].GetString(), "live");
  EXPECT_EQ(doc["status"].GetInt(), 2);
  EXPECT_FALSE(doc["ok"].GetBool());
  ASSERT_TRUE(doc["messages"].IsArray());
  ASSERT_FALSE(doc["messages"].Empty());
  // The first message must name the file that could not be opened, so wrapping the text in JSON
  // does not lose the reason.
  EXPECT_NE(std::string(doc["messages"][0].GetString()).find("missing.json"), std::string::npos);
}

}  // namespace
