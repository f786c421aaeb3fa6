// Runs the built animctrl-run as a user would: check on the bundled examples
// and on a definition broken on purpose, bad input, and the JSON lines and
// page that play and show write.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/run_tool.h"
#include "support/test_util.h"

namespace {

using namespace runtool;  // NOLINT: the runner helpers read as part of this file

// Fixture with no shared state. A fatal failure in SetUp keeps the test body from running, so a
// missing or non-executable runner shows up as one clear message per test rather than a string of
// odd exit codes.
class RunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(access(kRunner, X_OK), 0) << "build the animctrl-run target first: " << kRunner;
  }
};

// Every definition shipped in examples/ (scripts are not definitions).
std::vector<std::string> ExampleDefinitions() {
  // Names come back in directory order, unsorted, and without their path. An empty result means
  // that the directory could not be opened or held no definition; the caller has to treat that as
  // a failure.
  std::vector<std::string> names;
  DIR* d = opendir(kExamples.c_str());
  if (d == nullptr) return names;
  while (dirent* e = readdir(d)) {
    // Copied at once, because the entry that readdir returns may be overwritten by the next call.
    const std::string n = e->d_name;
    const std::string ext = ".json";
    const std::string script = "_script.json";
    // Both size tests must come before their compare: on a shorter name the subtraction would wrap
    // round and compare would throw. "character.json" passes; "character_script.json" ends in
    // ".json" too but is dropped by the second half.
    if (n.size() > ext.size() && n.compare(n.size() - ext.size(), ext.size(), ext) == 0 &&
        !(n.size() > script.size() &&
          n.compare(n.size() - script.size(), script.size(), script) == 0)) {
      names.push_back(n);
    }
  }
  closedir(d);
  return names;
}

TEST_F(RunnerTest, EveryExampleChecksClean) {
  const std::vector<std::string> names = ExampleDefinitions();
  // Without this, an unreadable examples directory would give a loop with no rounds and a test
  // that passes having checked nothing.
  ASSERT_FALSE(names.empty());
  // Guards the listing itself: the suffix filter could lose a definition without any check
  // failing, so one known name must turn up.
  bool sawCharacter = false;
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    sawCharacter = sawCharacter || name == "character.json";
    const Result r = RunTool({"check", kExamples + name, "--root", kExamples});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    // Exit status and wording are checked separately; status 0 alone would not show that the
    // summary line was printed.
    EXPECT_NE(r.out.find(": clean ("), std::string::npos) << r.out;
  }
  EXPECT_TRUE(sawCharacter);
}

// One definition with a break of each kind the loaders and the clip check
// report. Clips and masks are written beside it; the root is its directory.
const char* const kBroken = R"({
  "HSM_Parameters": [{"PARAM_Name": "w", "PARAM_Type": "float"}],
  "HSM_States": [{
    "NODE_Name": "S", "NODE_ID": 1, "NODE_Builder": "BLENDTREE",
    "BT_Children": [
      {"NODE_ID": 10, "NODE_ParentIDs": 1, "BASE_ParentID": 1, "NODE_Name": "Out",
       "NODE_Builder": "OUTPUT"},
      {"NODE_ID": 11, "NODE_ParentIDs": 10, "NODE_Name": "Mix", "NODE_Builder": "BLEND2",
       "BLEND_WeightParam": 0},
      {"NODE_ID": 12, "NODE_ParentIDs": 11, "NODE_Name": "Short", "NODE_Builder": "ANIMATION",
       "ANIM_ClipName": "clips/two_bones.json", "NODE_Loop": true},
      {"NODE_ID": 13, "NODE_ParentIDs": 11, "NODE_ParentIndex": 1, "NODE_Name": "Typo",
       "NODE_Builder": "BLENDX"},
      {"NODE_ID": 21, "NODE_ParentIDs": 99, "NODE_Name": "Orphan", "NODE_Builder": "ANIMATION",
       "ANIM_ClipName": "clips/missing.json"},
      {"NODE_ID": 30, "NODE_ParentIDs": 31, "NODE_Name": "P1", "NODE_Builder": "PASSTHROUGH"},
      {"NODE_ID": 31, "NODE_ParentIDs": 30, "NODE_Name": "P2", "NODE_Builder": "PASSTHROUGH"},
      {"NODE_ID": 40, "NODE_ParentIDs": 10, "NODE_ParentIndex": 0, "NODE_Name": "Gestures",
       "NODE_Builder": "SIMPLESM", "States": [41, 88],
       "Transitions": [{"NODE_ID": 1, "TRANS_Source": 77, "TRANS_Target": 41,
                        "TRANS_Conditions": [{"COND_Kind": 0, "COND_ParamType": 2,
                                              "COND_Value": "go"}]}]},
      {"NODE_ID": 41, "NODE_ParentIDs": [], "NODE_Name": "Fine", "NODE_Builder": "ANIMATION",
       "ANIM_ClipName": "clips/five_bones.json"}
    ]}],
  "HSM_Transitions": [{"NODE_ID": 5, "TRANS_Source": 1, "TRANS_Target": 1, "TRANS_Conditions": [
    {"COND_Kind": 0, "COND_ParamType": 1, "COND_ParamIndex": 4, "COND_Op": 3, "COND_Value": 1},
    "not a condition",
    {"COND_Kind": 0, "COND_ParamType": 0, "COND_ParamIndex": 0, "COND_Op": 1, "COND_Value": 1}]}],
  "SKELETON": {"SKEL_Bones": [
    {"BONE_ID": 0, "BONE_Parent": 0, "BONE_Name": "root",
     "BONE_Matrix": [1,0,0,0, 0,1,0,0, 0,0,1,0, 0,0,0,1]},
    {"BONE_ID": 1, "BONE_Parent": 7, "BONE_Name": "stray",
     "BONE_Matrix": [1,0,0,0, 0,1,0,0, 0,0,1,0, 0,1,0,1]},
    {"BONE_ID": 2, "BONE_Parent": 0, "BONE_Name": "fifteen",
     "BONE_Matrix": [1,0,0,0, 0,1,0,0, 0,0,1,0, 0,1,0]},
    {"BONE_ID": 3, "BONE_Parent": 4, "BONE_Name": "loop_a",
     "BONE_Matrix": [1,0,0,0, 0,1,0,0, 0,0,1,0, 0,2,0,1]},
    {"BONE_ID": 4, "BONE_Parent": 3, "BONE_Name": "loop_b",
     "BONE_Matrix": [1,0,0,0, 0,1,0,0, 0,0,1,0, 0,3,0,1]}
  ]},
  "LOD_MaskFiles": ["", "masks/missing.json", "masks/short.json"]
})";

// Runs check once for text and once with --json on the same file. The text run is matched row by
// row against the table; the JSON run is checked for shape, count and the clean flag only.
TEST_F(RunnerTest, CheckListsEachBreakWithItsLocation) {
  testutil::TempDir dir;
  dir.Write("broken.json", kBroken);
  // The skeleton in the definition has five bones, so the clip made for 2 is the mismatch and the
  // one made for 5 is the control that must stay unreported.
  dir.Write("clips/two_bones.json", testutil::RampClip(2, 3, 30.0f));
  dir.Write("clips/five_bones.json", testutil::RampClip(5, 3, 30.0f));
  // Two entries against five bones makes this mask too short, while the other mask the definition
  // names is left unwritten so that it is missing.
  dir.Write("masks/short.json", "{\"maskData\": [true, false]}");
  const std::string file = dir.path() + "broken.json";
  const Result r = RunTool({"check", file});
  // Status 1 means that the definition was read and has findings. Status 0 is a clean check, and 2
  // is kept for input that cannot be used at all.
  EXPECT_EQ(r.status, 1) << r.out << r.err;

  struct Expected {
    const char* what;
    const char* location;  // JSON pointer the finding must carry
    const char* words;     // and a phrase of its message
  };
  // The pointers count from zero, so reordering BT_Children, bones or conditions in the definition
  // shifts them. For example, node 13 is the fourth child and gives /BT_Children/3. Nodes 11 and
  // 40 both claim input 0 of node 10, the first by leaving NODE_ParentIndex out; that finding sits
  // on node 11 at index 1 and names node 40.
  const Expected expected[] = {
      {"unknown builder", "/HSM_States/0/BT_Children/3/NODE_Builder", "BLENDX"},
      {"unknown parent ID", "/HSM_States/0/BT_Children", "parent 99"},
      {"Blend2 with one input", "/HSM_States/0/BT_Children/1", "node 11 (Mix)"},
      {"cycle", "/HSM_States/0/BT_Children", "cycle"},
      {"node the output never reaches", "/HSM_States/0/BT_Children/6", "never evaluated"},
      {"missing clip", "/HSM_States/0/BT_Children/4/ANIM_ClipName", "clips/missing.json"},
      {"clip with the wrong bone count", "/HSM_States/0/BT_Children/2/ANIM_ClipName", "2 bones"},
      {"SimpleSM transition from an undeclared state",
       "/HSM_States/0/BT_Children/7/Transitions/0/TRANS_Source", "no declared state"},
      {"embedded machine state that names no node", "/HSM_States/0/BT_Children/7", "node 88"},
      {"condition on a parameter the machine lacks",
       "/HSM_Transitions/0/TRANS_Conditions/0/COND_ParamIndex", "parameter 4 does not exist"},
      {"int condition on a float parameter", "/HSM_Transitions/0/TRANS_Conditions/2/COND_ParamType",
       "\"w\", which is not an int"},
      {"missing mask file", "/LOD_MaskFiles/1", "masks/missing.json"},
      {"mask of the wrong length", "/LOD_MaskFiles/2", "2 entries"},
      {"bone with a 15-element matrix", "/SKELETON/SKEL_Bones/2/BONE_Matrix", "16"},
      {"parent outside the skeleton", "/SKELETON", "parent 7"},
      {"parent loop", "/SKELETON", "bone 3 form a loop"},
      {"input slot taken by two nodes", "/HSM_States/0/BT_Children/1", "node 40 has it"},
  };
  const std::vector<std::string> lines = Lines(r.out);
  for (const Expected& e : expected) {
    SCOPED_TRACE(e.what);
    // The colon and space after the pointer make the match exact. A row for
    // /HSM_States/0/BT_Children is not satisfied by a line for
    // /HSM_States/0/BT_Children/3/NODE_Builder, although one pointer begins with the other.
    const std::string prefix = file + ":" + e.location + ": ";
    bool found = false;
    for (const std::string& line : lines) {
      // Comparing from position 0 is fine for lines shorter than the prefix: compare clamps the
      // length and reports a difference. The phrase may stand anywhere in the line, so message
      // wording can change around it.
      if (line.compare(0, prefix.size(), prefix) == 0 && line.find(e.words) != std::string::npos) {
        found = true;
      }
    }
    EXPECT_TRUE(found) << "no line starts with \"" << prefix << "\" and mentions \"" << e.words
                       << "\" in:\n"
                       << r.out;
  }
  // Findings name the object they point into.
  EXPECT_NE(r.out.find("in state 1 \"S\", node 13 \"Typo\" (BLENDX)"), std::string::npos) << r.out;
  // The clean clip of the embedded machine's state is not reported.
  EXPECT_EQ(r.out.find("five_bones"), std::string::npos) << r.out;
  // The leading space and the bracket tie this to the closing count, not to a finding that happens
  // to use the word.
  EXPECT_NE(r.out.find(" findings ("), std::string::npos) << r.out;

  // The same findings as JSON.
  const Result j = RunTool({"check", file, "--json"});
  EXPECT_EQ(j.status, 1);
  rapidjson::Document doc;
  doc.Parse(j.out.c_str());
  ASSERT_FALSE(doc.HasParseError()) << j.out;
  // rapidjson requires an object for FindMember, so this has to stop the test before the lookups
  // below.
  ASSERT_TRUE(doc.IsObject());
  auto findings = doc.FindMember("findings");
  ASSERT_NE(findings, doc.MemberEnd());
  ASSERT_TRUE(findings->value.IsArray());
  // A lower bound, since one break may be reported in more than one way. The table has 17 rows,
  // and the string placed among the transition's conditions has no row of its own.
  EXPECT_GE(findings->value.Size(), std::size(expected));
  auto clean = doc.FindMember("clean");
  ASSERT_NE(clean, doc.MemberEnd());
  EXPECT_TRUE(clean->value.IsFalse());
}

// Runs five unusable inputs through three commands, 15 runs in all. Each must end with status 2
// and an error that names both the reason and the path, whichever command was used.
TEST_F(RunnerTest, UnreadableOrInvalidDefinitionExitsTwo) {
  testutil::TempDir dir;
  dir.Write("truncated.json", "{\"HSM_States\": [");
  dir.Write("empty.json", "");
  // The brackets balance, so this is well-formed JSON and only its depth of 300 can be the reason
  // for refusing it.
  dir.Write("deep.json", std::string(300, '[') + std::string(300, ']'));
  // The file is only there to bring the directory "sub" into being, which is then passed where a
  // definition is expected.
  dir.Write("sub/keep", "");
  struct Case {
    const char* name;
    std::string path;
    const char* words;  // what stderr must say
  };
  const Case cases[] = {
      {"missing file", dir.path() + "nope.json", "No such file"},
      {"directory", dir.path() + "sub", "directory"},
      {"truncated JSON", dir.path() + "truncated.json", "line 1"},
      {"empty file", dir.path() + "empty.json", "not valid JSON"},
      {"nested too deep", dir.path() + "deep.json", "deeper"},
  };
  for (const Case& c : cases) {
    for (const char* cmd : {"check", "play", "show"}) {
      SCOPED_TRACE(std::string(c.name) + " / " + cmd);
      std::vector<std::string> args = {cmd, c.path};
      // show refuses to run without --html and also exits with 2. Leaving the option out would
      // test that refusal and not the broken definition.
      if (std::string(cmd) == "show") {
        args.push_back("--html");
        args.push_back(dir.path() + "page.html");
      }
      const Result r = RunTool(args);
      EXPECT_EQ(r.status, 2) << r.out << r.err;
      EXPECT_NE(r.err.find(c.words), std::string::npos) << r.err;
      EXPECT_NE(r.err.find(c.path), std::string::npos) << r.err;
    }
  }
}

// Each row adds one bad script or option to an otherwise valid play command on character.json, so
// the message on stderr can only come from that row's change. Script errors are expected to carry
// a JSON pointer into the script, option errors the option's name.
TEST_F(RunnerTest, BadOptionsAndScriptsExitTwoWithTheReason) {
  testutil::TempDir dir;
  const std::string def = kExamples + "character.json";
  struct Case {
    const char* name;
    const char* script;  // null: no script
    // Appended last to the command line, after the frame count and the script.
    std::vector<std::string> extra;
    const char* words;
  };
  const Case cases[] = {
      {"unknown parameter",
       R"({"steps": [{"frame": 3, "set": {"spede": 1}}]})",
       {},
       "/steps/0/set/spede: the definition has no parameter \"spede\" (it has speed, mode)"},
      {"fraction for an int parameter",
       R"({"steps": [{"frame": 0, "set": {"mode": 1.5}}]})",
       {},
       "/steps/0/set/mode: parameter \"mode\" is an int"},
      {"unknown step key",
       R"({"steps": [{"frame": 0, "sett": {"mode": 1}}]})",
       {},
       "/steps/0/sett: unknown key"},
      {"negative frame", R"({"steps": [{"frame": -1, "message": "wave"}]})", {}, "/steps/0/frame"},
      {"level of detail out of range",
       R"({"steps": [{"frame": 0, "lod": 3}]})",
       {},
       "/steps/0/lod: must be a level from 0 to 2"},
      {"ramp without frames",
       R"({"steps": [{"frame": 0, "ramp": {"speed": {"to": 1}}}]})",
       {},
       "/steps/0/ramp/speed/frames"},
      {"script not JSON", "{\"steps\": [", {}, "not valid JSON"},
      {"--lod out of range", nullptr, {"--lod", "7"}, "has levels 0 to 2"},
      {"--frames not a number", nullptr, {"--frames", "many"}, "--frames: must be a whole number"},
      {"--frames zero", nullptr, {"--frames", "0"}, "--frames: must be a whole number"},
      {"--dt zero", nullptr, {"--dt", "0"}, "--dt: must be milliseconds"},
      {"--seed negative", nullptr, {"--seed", "-4"}, "--seed: must be a seed"},
      {"unwritable --out",
       nullptr,
       {"--out", dir.path() + "no/such/dir/out.jsonl"},
       "cannot write"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"play", def};
    // The two rows that test --frames bring their own value. All the others get 5, so the option
    // appears exactly once in every command.
    if (std::find(c.extra.begin(), c.extra.end(), "--frames") == c.extra.end()) {
      args.push_back("--frames");
      args.push_back("5");
    }
    if (c.script != nullptr) {
      // Every row with a script reuses the same file name, which works because each run has ended
      // before the next row writes.
      dir.Write("script.json", c.script);
      args.push_back("--script");
      args.push_back(dir.path() + "script.json");
    }
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    const Result r = RunTool(args);
    EXPECT_EQ(r.status, 2) << r.out << r.err;
    EXPECT_NE(r.err.find(c.words), std::string::npos) << r.err;
  }
  // show needs its page.
  const Result r = RunTool({"show", def});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("--html"), std::string::npos) << r.err;
}

// Parses every line of a JSON-lines file as an object.
std::vector<rapidjson::Document> ParseLines(const std::string& text) {
  std::vector<rapidjson::Document> docs;
  for (const std::string& line : Lines(text)) {
    docs.emplace_back();
    docs.back().Parse(line.c_str(), line.size());
    EXPECT_FALSE(docs.back().HasParseError()) << line;
    EXPECT_TRUE(docs.back().IsObject()) << line;
  }
  return docs;
}

// Returns a pointer into the document, or null if the key is absent or the value is not an object.
// The pointer is valid only while the document lives and is unchanged.
const rapidjson::Value* Member(const rapidjson::Value& v, const char* key) {
  // FindMember on anything but an object trips rapidjson's own assertion, which would abort the
  // whole test program instead of failing one test.
  if (!v.IsObject()) return nullptr;
  auto it = v.FindMember(key);
  return it == v.MemberEnd() ? nullptr : &it->value;
}

TEST_F(RunnerTest, PlayWritesOneValidLinePerFrame) {
  testutil::TempDir dir;
  const std::string out = dir.path() + "frames.jsonl";
  const Result r = RunTool(
      {"play", kExamples + "basic.json", "--frames", "25", "--dt", "40", "--out", out, "--poses"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const std::vector<rapidjson::Document> lines = ParseLines(ReadFile(out));
  // The per-frame checks below compare against the loop index, so a wrong line count has to stop
  // the test first.
  ASSERT_EQ(lines.size(), 25u);
  bool sawClipStart = false;
  for (size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(i);
    const rapidjson::Value& l = lines[i];
    const rapidjson::Value* frame = Member(l, "frame");
    ASSERT_TRUE(frame != nullptr && frame->IsInt());
    EXPECT_EQ(frame->GetInt(), static_cast<int>(i));
    const rapidjson::Value* time = Member(l, "time_ms");
    ASSERT_TRUE(time != nullptr && time->IsNumber());
    // Time is counted after the update, while frame numbers start at 0: frame 0 stands at 40 ms
    // and frame 24 at 1000 ms.
    EXPECT_NEAR(time->GetDouble(), 40.0 * (i + 1), 1e-3);
    const rapidjson::Value* state = Member(l, "state");
    ASSERT_TRUE(state != nullptr && state->IsObject());
    const rapidjson::Value* name = Member(*state, "name");
    ASSERT_TRUE(name != nullptr && name->IsString());
    EXPECT_STREQ(name->GetString(), "Idle");
    const rapidjson::Value* active = Member(l, "active");
    ASSERT_TRUE(active != nullptr && active->IsArray());
    EXPECT_FALSE(active->Empty());
    const rapidjson::Value* motion = Member(l, "root_motion");
    ASSERT_TRUE(motion != nullptr && Member(*motion, "rotation") != nullptr);
    EXPECT_EQ((*Member(*motion, "rotation")).Size(), 4u);
    const rapidjson::Value* pose = Member(l, "pose");
    ASSERT_TRUE(pose != nullptr && pose->IsArray());
    // One entry per bone. The same count, 61, is expected of the bones array in the pages built
    // from the bundled examples.
    EXPECT_EQ(pose->Size(), 61u);
    ASSERT_TRUE((*pose)[1].IsArray());
    EXPECT_EQ((*pose)[1].Size(), 8u);
    const rapidjson::Value* events = Member(l, "events");
    ASSERT_TRUE(events != nullptr && events->IsArray());
    for (const rapidjson::Value& e : events->GetArray()) {
      const rapidjson::Value* kind = Member(e, "kind");
      ASSERT_TRUE(kind != nullptr && kind->IsString());
      if (std::string(kind->GetString()) == "clip_start") {
        // Events may be empty on a given frame, so the checks on the clip name could be skipped
        // throughout. The flag makes sure that they ran at least once.
        sawClipStart = true;
        const rapidjson::Value* clip = Member(e, "clip");
        ASSERT_TRUE(clip != nullptr && clip->IsString());
        EXPECT_STREQ(clip->GetString(), "clips/idle.json");
      }
    }
  }
  EXPECT_TRUE(sawClipStart);
  // The summary closes the run.
  EXPECT_NE(r.out.find("25 frames of 40.000 ms"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("time per update"), std::string::npos) << r.out;
}

// The character's script drives what the definition promises: a wave by
// message, a walk and run by speed, a crouch by mode and back.
TEST_F(RunnerTest, CharacterScriptReachesEveryState) {
  testutil::TempDir dir;
  const std::string out = dir.path() + "character.jsonl";
  // No --frames is given, so the length of the run has to come from the script.
  const Result r = RunTool({"play", kExamples + "character.json", "--script",
                            kExamples + "character_script.json", "--out", out, "-q"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(r.out.empty()) << r.out;  // -q: no summary
  const std::vector<rapidjson::Document> lines = ParseLines(ReadFile(out));
  ASSERT_EQ(lines.size(), 720u);  // the script's frame count
  std::vector<std::string> states;
  std::vector<std::string> inner;
  double topSpeed = 0.0;
  int lodsSeen = 0;
  for (const rapidjson::Document& l : lines) {
    const rapidjson::Value* state = Member(l, "state");
    ASSERT_TRUE(state != nullptr && Member(*state, "name") != nullptr);
    const std::string name = Member(*state, "name")->GetString();
    // Records a state only when it differs from the one before, turning 720 frames into the order
    // of visits. Stand, Stand, Crouch, Crouch, Stand becomes Stand, Crouch, Stand.
    if (states.empty() || states.back() != name) states.push_back(name);
    const rapidjson::Value* speed = Member(*Member(l, "params"), "speed");
    ASSERT_TRUE(speed != nullptr && speed->IsNumber());
    topSpeed = std::max(topSpeed, speed->GetDouble());
    // One bit per level of detail: levels 0, 1 and 2 set 1, 2 and 4, which add up to the 0x7
    // expected at the end. A level never used, or one above 2, changes the total.
    lodsSeen |= 1 << Member(l, "lod")->GetInt();
    for (const rapidjson::Value& e : Member(l, "events")->GetArray()) {
      // Changes inside the embedded machine arrive as events and not in the frame's state, so they
      // are gathered from here. Each event counts, with no merging of repeats.
      if (std::string(Member(e, "kind")->GetString()) == "sm_transition") {
        inner.push_back(Member(e, "to_name")->GetString());
      }
    }
  }
  EXPECT_EQ(states, (std::vector<std::string>{"Stand", "Crouch", "Stand"}));
  EXPECT_EQ(inner, (std::vector<std::string>{"Wave", "Locomotion", "Wave", "Locomotion"}));
  // Checks both directions: the ramp has to reach 2.0 and no frame may go past it.
  EXPECT_NEAR(topSpeed, 2.0, 1e-6);
  EXPECT_EQ(lodsSeen, 0x7);
}

// The page embeds the run as JSON that survives names which look like markup.
TEST_F(RunnerTest, ShowEmbedsTheRunInOnePage) {
  testutil::TempDir dir;
  std::string text = ReadFile(kExamples + "basic.json");
  const std::string from = "\"NODE_Name\": \"Idle\"";
  const size_t at = text.find(from);
  // replace would throw if the text were not found, so a change to the example's name or spacing
  // fails here with a plain message.
  ASSERT_NE(at, std::string::npos);
  // Placed raw inside a script element, this name would close the element early. It is valid
  // inside a JSON string as it stands, so the definition still loads.
  text.replace(at, from.size(), "\"NODE_Name\": \"</script><!--x\"");
  dir.Write("odd.json", text);
  const std::string page = dir.path() + "page.html";
  // The changed definition sits in the temporary directory, but its clip paths are relative to the
  // examples, hence the explicit --root.
  const Result r = RunTool(
      {"show", dir.path() + "odd.json", "--root", kExamples, "--frames", "12", "--html", page});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const std::string html = ReadFile(page);
  // Nothing is fetched from elsewhere.
  for (const char* fetch : {"<link", " src=", "url(", "@import", "fetch(", "XMLHttpRequest"}) {
    EXPECT_EQ(html.find(fetch), std::string::npos) << fetch;
  }
  const std::string open = "<script id=\"run-data\" type=\"application/json\">";
  const size_t begin = html.find(open);
  ASSERT_NE(begin, std::string::npos);
  // Takes the first closing tag after the opening one, as a browser would. If the state name had
  // been written unescaped, the cut would fall in the middle of the data and the parse below would
  // fail.
  const size_t end = html.find("</script>", begin);
  ASSERT_NE(end, std::string::npos);
  const std::string data = html.substr(begin + open.size(), end - begin - open.size());
  rapidjson::Document doc;
  doc.Parse(data.c_str(), data.size());
  ASSERT_FALSE(doc.HasParseError());
  const rapidjson::Value* bones = Member(doc, "bones");
  ASSERT_TRUE(bones != nullptr && bones->IsArray());
  EXPECT_EQ(bones->Size(), 61u);
  const rapidjson::Value* positions = Member(doc, "positions");
  ASSERT_TRUE(positions != nullptr && positions->IsArray());
  ASSERT_EQ(positions->Size(), 12u);
  // Each frame is one flat array, three numbers per bone: 61 times 3 is 183.
  EXPECT_EQ((*positions)[0].Size(), 61u * 3u);
  // Model space: the head end stands well above the root.
  EXPECT_GT((*positions)[0][8 * 3 + 1].GetDouble(), 1.5);
  const rapidjson::Value* names = Member(doc, "stateNames");
  ASSERT_TRUE(names != nullptr && Member(*names, "1") != nullptr);
  // After parsing, the escapes are gone and the name must match the original character for
  // character.
  EXPECT_STREQ(Member(*names, "1")->GetString(), "</script><!--x");
}

// The live page's data block, parsed; the page is made with a stand-in for
// the WebAssembly module (this test does not need emscripten).
rapidjson::Document LiveData(const std::string& page) {
  rapidjson::Document doc;
  const std::string html = ReadFile(page);
  const std::string open = "<script id=\"live-data\" type=\"application/json\">";
  const size_t begin = html.find(open);
  const size_t end = html.find("</script>", begin);
  // Covers both tags. When the opening tag is missing, the search for the closing one starts at
  // npos and finds nothing either.
  if (begin == std::string::npos || end == std::string::npos) return doc;
  doc.Parse(html.c_str() + begin + open.size(), end - begin - open.size());
  return doc;
}

// Finds the element of array `list` whose member `key` is the unsigned `id`.
const rapidjson::Value* WithId(const rapidjson::Value* list, const char* key, unsigned id) {
  if (list == nullptr || !list->IsArray()) return nullptr;
  for (const rapidjson::Value& v : list->GetArray()) {
    const rapidjson::Value* m = Member(v, key);
    if (m != nullptr && m->IsUint() && m->GetUint() == id) return &v;
  }
  return nullptr;
}

// The live page carries the definition, every clip and mask it names, and
// the graph description: parameters with the ranges their readers suggest,
// the messages conditions test, conditions as text, the wired node tree.
TEST_F(RunnerTest, LivePageEmbedsTheDefinitionItsFilesAndItsGraph) {
  testutil::TempDir dir;
  dir.Write("module.js", "var createAnimctrlLive = function () {};\n");
  const std::string page = dir.path() + "live.html";
  const Result r = RunTool({"live", kExamples + "character.json", "--html", page, "--module",
                            dir.path() + "module.js", "-q"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // The module's source has to be in the page itself, not merely referred to by name.
  EXPECT_NE(ReadFile(page).find("var createAnimctrlLive"), std::string::npos);
  const rapidjson::Document doc = LiveData(page);
  ASSERT_TRUE(doc.IsObject());
  // The definition travels as a string holding the file's text, not as nested JSON, so it must
  // equal the file exactly.
  EXPECT_EQ(std::string(Member(doc, "definition")->GetString()),
            ReadFile(kExamples + "character.json"));
  const rapidjson::Value* files = Member(doc, "files");
  ASSERT_TRUE(files != nullptr && files->IsObject());
  for (const char* name :
       {"clips/idle.json", "clips/walk.json", "clips/run.json", "clips/wave.json",
        "clips/crouch.json", "masks/lod1.json", "masks/lod2.json"}) {
    EXPECT_NE(Member(*files, name), nullptr) << name;
  }
  // Together with the seven names above, this count rules out any extra file.
  EXPECT_EQ(files->MemberCount(), 7u);
  EXPECT_EQ(Member(doc, "bones")->Size(), 61u);

  const rapidjson::Value& graph = *Member(doc, "graph");
  struct Expected {
    const char* name;
    const char* type;
    double min;
    double max;
  };
  // speed: the BlendN's range; mode: the values the conditions compare.
  const Expected params[] = {{"speed", "float", 0.0, 2.0}, {"mode", "int", 0.0, 1.0}};
  ASSERT_EQ(Member(graph, "params")->Size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    // rapidjson indexes arrays with its own SizeType, which is narrower than size_t on 64-bit
    // builds, hence the cast.
    const rapidjson::Value& p = (*Member(graph, "params"))[static_cast<rapidjson::SizeType>(i)];
    EXPECT_STREQ(Member(p, "name")->GetString(), params[i].name);
    EXPECT_STREQ(Member(p, "type")->GetString(), params[i].type);
    EXPECT_DOUBLE_EQ(Member(p, "min")->GetDouble(), params[i].min) << params[i].name;
    EXPECT_DOUBLE_EQ(Member(p, "max")->GetDouble(), params[i].max) << params[i].name;
  }
  ASSERT_EQ(Member(graph, "messages")->Size(), 1u);
  EXPECT_STREQ((*Member(graph, "messages"))[0].GetString(), "wave");
  // IDs are looked up within one list. Transition 1 here is the outer change to state 2, while
  // transition 1 of the embedded machine further down is a different one, triggered by a message.
  const rapidjson::Value* crouch = WithId(Member(graph, "transitions"), "id", 1);
  ASSERT_NE(crouch, nullptr);
  EXPECT_STREQ(Member(*crouch, "cond")->GetString(), "mode == 1");
  EXPECT_EQ(Member(*crouch, "to")->GetUint(), 2u);

  const rapidjson::Value* stand = WithId(Member(graph, "states"), "id", 1);
  ASSERT_NE(stand, nullptr);
  // The ID of the node at the top of the state's tree; the other nodes are reached from it through
  // their inputs.
  EXPECT_EQ(Member(*stand, "top")->GetUint(), 10u);
  const rapidjson::Value* blend = WithId(Member(*stand, "nodes"), "id", 20);
  ASSERT_NE(blend, nullptr);
  EXPECT_STREQ(Member(*blend, "type")->GetString(), "BLENDN");
  const rapidjson::Value& in = *Member(*blend, "in");
  ASSERT_EQ(in.Size(), 3u);
  // The order counts, not just the set: position in the array is the input slot of the blend.
  EXPECT_EQ(in[0].GetUint(), 21u);
  EXPECT_EQ(in[1].GetUint(), 22u);
  EXPECT_EQ(in[2].GetUint(), 23u);
  const rapidjson::Value* machine = WithId(Member(*stand, "nodes"), "id", 11);
  ASSERT_NE(machine, nullptr);
  const rapidjson::Value* sm = Member(*machine, "sm");
  ASSERT_NE(sm, nullptr);
  EXPECT_EQ(Member(*sm, "states")->Size(), 2u);
  EXPECT_STREQ(Member(*WithId(Member(*sm, "transitions"), "id", 1), "cond")->GetString(),
               "message \"wave\"");
  EXPECT_STREQ(Member(*WithId(Member(*sm, "transitions"), "id", 2), "cond")->GetString(),
               "fraction of Wave >= 0.82");
}

// Files are only taken from below the root; a module that cannot be read
// stops the runner with the bad-input status.
TEST_F(RunnerTest, LivePageKeepsToTheRootAndNeedsItsModule) {
  testutil::TempDir dir;
  dir.Write("module.js", "var createAnimctrlLive = function () {};\n");
  std::string text = ReadFile(kExamples + "basic.json");
  const std::string from = "\"clips/idle.json\"";
  const size_t at = text.find(from);
  ASSERT_NE(at, std::string::npos);
  // The new path climbs out of the root and comes back into the examples, so its text leaves the
  // root although it leads to a clip that is shipped there.
  text.replace(at, from.size(), "\"../examples/clips/idle.json\"");
  dir.Write("escape.json", text);
  const std::string page = dir.path() + "live.html";
  Result r = RunTool({"live", dir.path() + "escape.json", "--root", kExamples, "--html", page,
                      "--module", dir.path() + "module.js", "-q"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const rapidjson::Document doc = LiveData(page);
  ASSERT_TRUE(doc.IsObject());
  // Looked up under the path exactly as the definition spells it, which is how the page keys its
  // files.
  EXPECT_EQ(Member(*Member(doc, "files"), "../examples/clips/idle.json"), nullptr);

  // The definition is the unchanged example this time, so the module is the only thing that can
  // stop the run.
  r = RunTool(
      {"live", kExamples + "basic.json", "--html", page, "--module", dir.path() + "missing.js"});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("missing.js"), std::string::npos) << r.err;
}

}  // namespace
