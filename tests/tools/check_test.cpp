// `animctrl-run check` on one sound definition and on copies of it with one
// fault each: the sound one is clean, and each fault gives a finding at its
// JSON location with the line and column it starts at.
#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <string>
#include <utility>
#include <vector>

#include "support/run_tool.h"
#include "support/test_util.h"

namespace {

using runtool::Result;
using runtool::RunTool;

// Output <- SimpleSM (states: clip 11 and Blend2 13 of clips 14, 15), one
// top-level transition, a two-bone skeleton and an anchor. Every key below
// is read by a loader and every value is usable.
const char* const kSound = R"({
  "HSM_Parameters": [{"PARAM_Name": "w", "PARAM_Type": "float"},
                     {"PARAM_Name": "i", "PARAM_Type": "int"},
                     {"PARAM_Name": "v", "PARAM_Type": "vec3"}],
  "HSM_InitialState": 1,
  "HSM_States": [{"NODE_Name": "S", "NODE_ID": 1, "NODE_Builder": "BLENDTREE", "BT_Children": [
    {"NODE_ID": 10, "NODE_ParentIDs": 1, "BASE_ParentID": 1, "NODE_Name": "Out",
     "NODE_Builder": "OUTPUT"},
    {"NODE_ID": 12, "NODE_ParentIDs": 10, "NODE_Name": "Machine", "NODE_Builder": "SIMPLESM",
     "States": [11, 13], "SM_InitialState": 11,
     "Transitions": [{"NODE_ID": 1, "TRANS_Source": 11, "TRANS_Target": 13,
                      "TRANS_Conditions": [
                        {"COND_Kind": 0, "COND_ParamType": 0, "COND_ParamIndex": 1,
                         "COND_Op": 1, "COND_Value": 1},
                        {"COND_Kind": 1, "COND_SourceID": 11, "COND_Threshold": 0.9}]}]},
    {"NODE_ID": 11, "NODE_ParentIDs": [], "NODE_Name": "Idle", "NODE_Builder": "ANIMATION",
     "ANIM_ClipName": "clip.json", "NODE_Loop": true, "ANIM_LoopCount": 3},
    {"NODE_ID": 13, "NODE_ParentIDs": [], "NODE_Name": "Mix", "NODE_Builder": "BLEND2",
     "BLEND_WeightParam": 0},
    {"NODE_ID": 14, "NODE_ParentIDs": 13, "NODE_Name": "A", "NODE_Builder": "ANIMATION",
     "ANIM_ClipName": "clip.json"},
    {"NODE_ID": 15, "NODE_ParentIDs": 13, "NODE_ParentIndex": 1, "NODE_Name": "B",
     "NODE_Builder": "ANIMATION", "ANIM_ClipName": "clip.json"}
  ]}],
  "HSM_Transitions": [{"NODE_ID": 5, "TRANS_Source": 1, "TRANS_Target": 1,
                       "TRANS_Duration": 0.2, "TRANS_AltStartTime": 0.1, "TRANS_Conditions": [
    {"COND_Kind": 0, "COND_ParamType": 1, "COND_ParamIndex": 0, "COND_Op": 3,
     "COND_Value": 0.5}]}],
  "SKELETON": {"SKEL_Bones": [
    {"BONE_ID": 0, "BONE_Parent": 0, "BONE_Name": "root",
     "BONE_Matrix": [1,0,0,0, 0,1,0,0, 0,0,1,0, 0,0,0,1]},
    {"BONE_ID": 1, "BONE_Parent": 0, "BONE_Name": "tip",
     "BONE_Matrix": [1,0,0,0, 0,1,0,0, 0,0,1,0, 0,1,0,1]}]},
  "ANCHOR": {"ANCHOR_Offset": [0, 0, 0], "ANCHOR_Bone": 1}
})";

// `text` with each (from, to) replaced once; fails the test when `from` is
// not in the text, so a case cannot silently test the sound definition.
std::string Edited(std::string text,
                   const std::vector<std::pair<std::string, std::string>>& edits) {
  // Edits run in order on the text the previous ones left, and each changes the first match from
  // the start of the text. A search string that occurs twice therefore has to include enough of
  // its neighbours to pick the right place: the float-on-vec3 case searches for COND_ParamIndex
  // together with the COND_Op that follows it.
  for (const auto& e : edits) {
    const size_t at = text.find(e.first);
    EXPECT_NE(at, std::string::npos) << "no \"" << e.first << "\" in the definition";
    // The check above doesn't stop the test, and std::string::replace throws std::out_of_range
    // when given npos. The guard lets the remaining edits run, and the test is already marked as
    // failed.
    if (at != std::string::npos) text.replace(at, e.first.size(), e.second);
  }
  return text;
}

// The end of the output node, the first entry of BT_Children. Searching for this text and
// replacing it with itself plus a new node object puts that node at BT_Children/1 and moves the
// machine from 1 to 2, clip 11 from 2 to 3, and so on. The trailing comma belongs to the anchor,
// so each inserted object must end with a comma of its own.
const char* const kExtraNode = R"("NODE_Builder": "OUTPUT"},)";

// One row of the fault table: the edits that turn the sound definition into a faulty one, and the
// finding they must produce. Most rows need a single edit.
struct FaultCase {
  // Names the case in the trace of a failing check; it is not compared with the tool's output.
  const char* what;
  std::vector<std::pair<std::string, std::string>> edits;
  // Indices count positions in the edited text. A state inserted at the front of HSM_States is
  // /HSM_States/0, and the original state S is then /HSM_States/1.
  const char* location;  // JSON pointer the finding carries
  // Matched as a case-sensitive substring of the line that carries the location, so rewording a
  // message in the tool can break a row here.
  const char* words;     // a phrase of its message
};

// Gives each test a directory of its own, holding the clip and the definition under test, and runs
// the tool on it. GoogleTest builds a new fixture object per test, so files written by one test
// are not seen by another.
class CheckTest : public ::testing::Test {
 protected:
  // The clip has two bones to match the two-bone skeleton of kSound, and it bears the name that
  // the three animation nodes there refer to. Changing the bone count on one side alone would add
  // findings to every case.
  void SetUp() override { dir_.Write("clip.json", testutil::RampClip(2, 3, 30.0f)); }
  // Writes the text as def.json, replacing the one from an earlier call, and runs `check` on it.
  // The stream inside Write is closed when Write returns, so the tool reads a complete file. With
  // `json` set, the result's output is a JSON document instead of lines of text.
  Result Check(const std::string& text, bool json = false) {
    dir_.Write("def.json", text);
    std::vector<std::string> args = {"check", dir_.path() + "def.json"};
    if (json) args.push_back("--json");
    return RunTool(args);
  }
  testutil::TempDir dir_;
};

TEST_F(CheckTest, SoundDefinitionIsClean) {
  // The baseline for the other tests: if the unedited definition had a finding of its own, exit
  // status 1 would no longer show that an injected fault was noticed.
  const Result r = Check(kSound);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find(": clean ("), std::string::npos) << r.out;
}

// Each row is applied to a new copy of kSound, so faults don't add up from case to case. A row
// passes when the tool exits 1 and one output line carries both the location and the phrase;
// further findings at other places are allowed here, since a fault can have consequences.
TEST_F(CheckTest, EachFaultIsLocated) {
  // A std::string copy, because the rows below join it to raw string literals with +, which
  // doesn't work on two character pointers.
  const std::string extra = kExtraNode;
  const FaultCase cases[] = {
      // Conditions of the embedded machine.
      {"condition on a parameter the machine lacks",
       {{R"("COND_ParamIndex": 1,)", R"("COND_ParamIndex": 7,)"}},
       "/HSM_States/0/BT_Children/1/Transitions/0/TRANS_Conditions/0/COND_ParamIndex",
       "parameter 7 does not exist"},
      {"int condition on a float parameter",
       {{R"("COND_ParamIndex": 1,)", R"("COND_ParamIndex": 0,)"}},
       "/HSM_States/0/BT_Children/1/Transitions/0/TRANS_Conditions/0/COND_ParamType",
       "not an int"},
      {"fraction of a node the graph lacks",
       {{R"("COND_SourceID": 11)", R"("COND_SourceID": 99)"}},
       "/HSM_States/0/BT_Children/1/Transitions/0/TRANS_Conditions/1/COND_SourceID",
       "node 99"},
      {"fraction threshold above 1",
       {{R"("COND_Threshold": 0.9)", R"("COND_Threshold": 1.5)"}},
       "/HSM_States/0/BT_Children/1/Transitions/0/TRANS_Conditions/1/COND_Threshold",
       "outside [0, 1]"},
      {"fraction threshold below 0",
       {{R"("COND_Threshold": 0.9)", R"("COND_Threshold": -0.5)"}},
       "/HSM_States/0/BT_Children/1/Transitions/0/TRANS_Conditions/1/COND_Threshold",
       "outside [0, 1]"},
      // Members present but unusable.
      {"loop flag that is a string",
       {{R"("NODE_Loop": true)", R"("NODE_Loop": "yes")"}},
       "/HSM_States/0/BT_Children/2/NODE_Loop",
       "true or false"},
      {"fractional loop count",
       {{R"("ANIM_LoopCount": 3)", R"("ANIM_LoopCount": 2.5)"}},
       "/HSM_States/0/BT_Children/2/ANIM_LoopCount",
       "2.5"},
      {"huge loop count",
       {{R"("ANIM_LoopCount": 3)", R"("ANIM_LoopCount": 1e39)"}},
       "/HSM_States/0/BT_Children/2/ANIM_LoopCount",
       "32-bit integer"},
      {"cross-fade time as a string",
       {{R"("TRANS_Duration": 0.2)", R"("TRANS_Duration": "0.2")"}},
       "/HSM_Transitions/0/TRANS_Duration",
       "a string"},
      {"cross-fade time beyond float",
       {{R"("TRANS_Duration": 0.2)", R"("TRANS_Duration": 1e39)"}},
       "/HSM_Transitions/0/TRANS_Duration",
       "finite as a float"},
      {"alternative start beyond float",
       {{R"("TRANS_AltStartTime": 0.1)", R"("TRANS_AltStartTime": 1e39)"}},
       "/HSM_Transitions/0/TRANS_AltStartTime",
       "finite as a float"},
      {"initial state as a string",
       {{R"("HSM_InitialState": 1)", R"("HSM_InitialState": "2")"}},
       "/HSM_InitialState",
       "a string"},
      {"condition value as a string",
       {{R"("COND_Value": 0.5)", R"("COND_Value": "1")"}},
       "/HSM_Transitions/0/TRANS_Conditions/0/COND_Value",
       "finite"},
      {"condition value beyond float",
       {{R"("COND_Value": 0.5)", R"("COND_Value": 1e39)"}},
       "/HSM_Transitions/0/TRANS_Conditions/0/COND_Value",
       "finite"},
      {"float condition on a vec3",
       {{R"("COND_ParamIndex": 0, "COND_Op": 3)", R"("COND_ParamIndex": 2, "COND_Op": 3)"}},
       "/HSM_Transitions/0/TRANS_Conditions/0/COND_ParamType",
       "vec3"},
      {"anchor bone naming no bone",
       {{R"("ANCHOR_Bone": 1)", R"("ANCHOR_Bone": 7)"}},
       "/ANCHOR/ANCHOR_Bone",
       "bone 7"},
      {"blend weight naming a vec3",
       {{R"("BLEND_WeightParam": 0)", R"("BLEND_WeightParam": 2)"}},
       "/HSM_States/0/BT_Children/3/BLEND_WeightParam",
       "vec3"},
      {"blend weight naming no parameter",
       {{R"("BLEND_WeightParam": 0)", R"("BLEND_WeightParam": 3)"}},
       "/HSM_States/0/BT_Children/3/BLEND_WeightParam",
       "parameter 3 does not exist"},
      {"parameter type that is a number",
       {{R"("PARAM_Type": "int")", R"("PARAM_Type": 3)"}},
       "/HSM_Parameters/1/PARAM_Type",
       "the number 3"},
      {"top-level conditions that are not a list",
       {{R"("TRANS_AltStartTime": 0.1, "TRANS_Conditions": [)",
         R"("TRANS_AltStartTime": 0.1, "TRANS_Conditions": {}, "Unused": [)"}},
       "/HSM_Transitions/0/TRANS_Conditions",
       "not an array"},
      {"transition source that is a string",
       {{R"("TRANS_Source": 1, "TRANS_Target": 1)", R"("TRANS_Source": "1", "TRANS_Target": 1)"}},
       "/HSM_Transitions/0/TRANS_Source",
       "source and target"},
      // Joint nodes: a bone the skeleton lacks, channels and modes that do
      // nothing.
      {"joint edit of a bone the skeleton lacks",
       {{extra, extra + R"({"NODE_ID": 30, "NODE_ParentIDs": 13, "NODE_ParentIndex": 2,
            "NODE_Name": "J", "NODE_Builder": "MODIFYJOINTTRANSFORM", "JOINT_Space": 0,
            "JOINT_Bone": 2, "JOINT_Channels": 1, "JOINT_ApplyMode": 0,
            "JOINT_PositionParam": 2, "JOINT_RotationParam": 2},)"}},
       "/HSM_States/0/BT_Children/1/JOINT_Bone",
       "bone 2 is not a bone"},
      {"joint read of a bone the skeleton lacks",
       {{extra, extra + R"({"NODE_ID": 30, "NODE_ParentIDs": 13, "NODE_ParentIndex": 2,
            "NODE_Name": "J", "NODE_Builder": "EXTRACTJOINTINFO", "JOINT_Bone": -1,
            "JOINT_PositionParam": 2, "JOINT_RotationParam": 2},)"}},
       "/HSM_States/0/BT_Children/1/JOINT_Bone",
       "bone -1 is not a bone"},
      {"joint channels that change nothing",
       {{extra, extra + R"({"NODE_ID": 30, "NODE_ParentIDs": 13, "NODE_ParentIndex": 2,
            "NODE_Name": "J", "NODE_Builder": "MODIFYJOINTTRANSFORM", "JOINT_Space": 0,
            "JOINT_Bone": 1, "JOINT_Channels": 4, "JOINT_ApplyMode": 0,
            "JOINT_PositionParam": 2, "JOINT_RotationParam": 2},)"}},
       "/HSM_States/0/BT_Children/1/JOINT_Channels",
       "unknown channels"},
      {"joint apply mode that changes nothing",
       {{extra, extra + R"({"NODE_ID": 30, "NODE_ParentIDs": 13, "NODE_ParentIndex": 2,
            "NODE_Name": "J", "NODE_Builder": "MODIFYJOINTTRANSFORM", "JOINT_Space": 0,
            "JOINT_Bone": 1, "JOINT_Channels": 3, "JOINT_ApplyMode": 2,
            "JOINT_PositionParam": 2, "JOINT_RotationParam": 2},)"}},
       "/HSM_States/0/BT_Children/1/JOINT_ApplyMode",
       "unknown apply mode"},
      // Per-bone lists that do not fit the skeleton.
      {"filter mask of another length",
       {{extra, extra + R"({"NODE_ID": 30, "NODE_ParentIDs": 13, "NODE_ParentIndex": 2,
            "NODE_Name": "F", "NODE_Builder": "FILTER", "FILTER_BoneMask": [true]},)"}},
       "/HSM_States/0/BT_Children/1/FILTER_BoneMask",
       "the skeleton has 2 bones"},
      {"feather values past the last bone",
       {{R"("NODE_Builder": "BLEND2")",
         R"("NODE_Builder": "FEATHERBLEND2", "FEATHER_Values": [1, 1, 0.5])"}},
       "/HSM_States/0/BT_Children/3/FEATHER_Values",
       "never used"},
      // Nodes that need an input and have none.
      {"two-input blend with one input",
       {{R"("NODE_ParentIDs": 13, "NODE_ParentIndex": 1)",
         R"("NODE_ParentIDs": [], "NODE_ParentIndex": 1)"}},
       "/HSM_States/0/BT_Children/3",
       "not well-formed once wired"},
      {"output with nothing under it",
       {{R"("NODE_ParentIDs": 10, "NODE_Name": "Machine")",
         R"("NODE_ParentIDs": [], "NODE_Name": "Machine")"}},
       "/HSM_States/0/BT_Children/0",
       "no input"},
      {"pass-through with no input",
       {{extra, extra + R"({"NODE_ID": 30, "NODE_ParentIDs": 10, "NODE_Name": "P",
                            "NODE_Builder": "PASSTHROUGH"},)"}},
       "/HSM_States/0/BT_Children/1",
       "no input"},
      {"machine without states",
       {{R"("States": [11, 13], "SM_InitialState": 11)", R"("States": [])"}},
       "/HSM_States/0/BT_Children/1",
       "no states"},
      // Random states that play nothing.
      {"random state without children",
       {{R"("HSM_States": [)", R"("HSM_States": [{"NODE_ID": 2, "NODE_Name": "R",
          "NODE_Builder": "RANDOM", "RANDOM_Children": []},)"}},
       "/HSM_States/0/RANDOM_Children",
       "no children"},
      {"random state naming no state",
       {{R"("HSM_States": [)", R"("HSM_States": [{"NODE_ID": 2, "NODE_Name": "R",
          "NODE_Builder": "RANDOM", "RANDOM_Children": [1, 9]},)"}},
       "/HSM_States/0/RANDOM_Children",
       "child 9 is not a state"},
      {"random state naming only random states",
       {{R"("HSM_States": [)", R"("HSM_States": [{"NODE_ID": 2, "NODE_Name": "R",
          "NODE_Builder": "RANDOM", "RANDOM_Children": [3]}, {"NODE_ID": 3, "NODE_Name": "R2",
          "NODE_Builder": "RANDOM", "RANDOM_Children": [1]},)"}},
       "/HSM_States/0/RANDOM_Children",
       "child 3 is a random state"},
      {"random state children that are not a list",
       {{R"("HSM_States": [)", R"("HSM_States": [{"NODE_ID": 2, "NODE_Name": "R",
          "NODE_Builder": "RANDOM", "RANDOM_Children": 1},)"}},
       "/HSM_States/0/RANDOM_Children",
       "an array"},
      {"state name that is a number",
       {{R"("NODE_Name": "S", "NODE_ID": 1)", R"("NODE_Name": 7, "NODE_ID": 1)"}},
       "/HSM_States/0/NODE_Name",
       "a string"},
      // Skeletons.
      {"skeleton without bones",
       {{R"("SKEL_Bones": [)", R"("SKEL_Bones": [], "Unused": [)"}},
       "/SKELETON",
       "no bones"},
      {"bone count above the limit",
       {{R"("SKEL_Bones": [)", R"("SKEL_BoneCount": 5000, "SKEL_Bones": [)"}},
       "/SKELETON/SKEL_BoneCount",
       "above the limit"},
      // Misspellings.
      {"misspelt builder",
       {{R"("NODE_Builder": "BLEND2")", R"("NODE_Builder": "BLEND3")"}},
       "/HSM_States/0/BT_Children/3/NODE_Builder",
       "did you mean BLEND2?"},
      {"misspelt key",
       {{R"("NODE_Loop": true)", R"("NODE_Lop": true)"}},
       "/HSM_States/0/BT_Children/2/NODE_Lop",
       "did you mean \"NODE_Loop\"?"},
      // Nodes wired where their parent never looks.
      {"second input of an output",
       {{extra, extra + R"({"NODE_ID": 40, "NODE_ParentIDs": 10, "NODE_ParentIndex": 1,
                            "NODE_Name": "Extra", "NODE_Builder": "ANIMATION",
                            "ANIM_ClipName": "clip.json"},)"}},
       "/HSM_States/0/BT_Children/1",
       "never reads that input"},
      {"input of a clip node",
       {{extra, extra + R"({"NODE_ID": 40, "NODE_ParentIDs": 14, "NODE_Name": "Extra",
                            "NODE_Builder": "ANIMATION", "ANIM_ClipName": "clip.json"},)"}},
       "/HSM_States/0/BT_Children/1",
       "never reads that input"},
  };
  for (const FaultCase& c : cases) {
    // Adds the case's name to each failure message in this pass of the loop; without it, a failure
    // would show just the shared line of code.
    SCOPED_TRACE(c.what);
    const std::string text = Edited(kSound, c.edits);
    const Result r = Check(text);
    // Status 1 means that the definition was read and has findings. A file that can't be read or
    // parsed gives 2, so an edit that broke the JSON syntax would fail here and not count as a
    // detected fault.
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    // The closing ": " makes the location match exactly. For the blend with one input,
    // "/HSM_States/0/BT_Children/3: " is wanted, and a finding at
    // "/HSM_States/0/BT_Children/3/BLEND_WeightParam: " does not satisfy it.
    const std::string prefix = dir_.path() + "def.json:" + c.location + ": ";
    const std::vector<std::string> lines = runtool::Lines(r.out);
    bool found = false;
    // A finding takes two lines, so the search stops one short of the end to keep lines[i + 1] in
    // range. Writing the bound as i + 1 < size also copes with empty output, where size() - 1
    // would wrap around to a huge unsigned value.
    for (size_t i = 0; i + 1 < lines.size() && !found; ++i) {
      // Location and phrase must be on the same line. Another finding at the same location with a
      // different message is passed over and the search goes on.
      if (lines[i].compare(0, prefix.size(), prefix) != 0 ||
          lines[i].find(c.words) == std::string::npos) {
        continue;
      }
      found = true;
      // The next line gives the line and column.
      EXPECT_NE(lines[i + 1].find("    at " + dir_.path() + "def.json:"), std::string::npos)
          << lines[i + 1];
    }
    EXPECT_TRUE(found) << "no finding at " << c.location << " mentioning \"" << c.words
                       << "\" in:\n"
                       << r.out;
  }
}

// The JSON form carries the line and column of the key a finding names.
TEST_F(CheckTest, JsonFindingsGiveLineAndColumn) {
  const std::string text = Edited(kSound, {{R"("NODE_Loop": true)", R"("NODE_Loop": "yes")"}});
  const Result r = Check(text, true);
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  rapidjson::Document doc;
  doc.Parse(r.out.c_str());
  // Fatal, unlike the status check, because the code below indexes into the document and RapidJSON
  // asserts when that is done on a value that isn't an object.
  ASSERT_FALSE(doc.HasParseError()) << r.out;
  // The expected position is computed from the edited text, so reformatting kSound doesn't break
  // the test. The key occurs once in it, and the search string includes the opening quote, which
  // is where the column must point.
  const size_t offset = text.find(R"("NODE_Loop")");
  size_t line = 1;
  size_t lineStart = 0;
  for (size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++line;
      lineStart = i + 1;
    }
  }
  // Without this flag the test would pass when no finding had the expected path, as the
  // comparisons in the loop would then not run.
  bool found = false;
  for (const auto& f : doc["findings"].GetArray()) {
    if (std::string(f["path"].GetString()) != "/HSM_States/0/BT_Children/2/NODE_Loop") continue;
    found = true;
    EXPECT_EQ(f["line"].GetUint64(), line);
    // Columns count from 1, hence the + 1: a key at the very start of a line has offset equal to
    // lineStart and column 1.
    EXPECT_EQ(f["column"].GetUint64(), offset - lineStart + 1);
  }
  EXPECT_TRUE(found) << r.out;
}

// A node that fails to load takes its dependants with it: the one fault is
// one finding, and what it breaks follows from it.
TEST_F(CheckTest, FollowOnFindingsPointAtTheirCause) {
  const std::string text =
      Edited(kSound, {{R"("NODE_Builder": "SIMPLESM")", R"("NODE_Builder": "SIMPLESN")"}});
  const Result r = Check(text, true);
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  rapidjson::Document doc;
  doc.Parse(r.out.c_str());
  ASSERT_FALSE(doc.HasParseError()) << r.out;
  // The location of the builder name itself, not of the node. Followers must name exactly this
  // string in "follows".
  const std::string cause = "/HSM_States/0/BT_Children/1/NODE_Builder";
  std::vector<std::string> roots;
  size_t followers = 0;
  size_t rootFollowers = 0;
  // Splits the findings into two kinds. One with a "follows" member is a consequence and names its
  // cause; one without is a root and carries in "follow_on" the number of findings that depend on
  // it.
  for (const auto& f : doc["findings"].GetArray()) {
    if (f.HasMember("follows")) {
      EXPECT_EQ(std::string(f["follows"].GetString()), cause) << f["message"].GetString();
      ++followers;
    } else {
      roots.push_back(f["path"].GetString());
      // Keeps the count of the last root seen. That is enough because the check on `roots` below
      // demands exactly one.
      rootFollowers = f["follow_on"].GetUint64();
    }
  }
  // The number the root announces must agree with the followers actually listed, so a consequence
  // can be neither dropped from the list nor counted twice.
  EXPECT_EQ(rootFollowers, followers);
  // The output with nothing under it and the states nobody plays any more
  // all follow from the misspelt builder.
  EXPECT_EQ(roots, std::vector<std::string>{cause}) << r.out;
  // Guards against the checks above passing with nothing to compare: with zero followers, the loop
  // would test no "follows" value and 0 would equal 0.
  EXPECT_GE(followers, 1u) << r.out;

  // A state that fails to load: the transitions to it follow from it.
  const std::string states = Edited(
      kSound, {{R"("HSM_Transitions": [{"NODE_ID": 5, "TRANS_Source": 1, "TRANS_Target": 1,)",
                R"("HSM_Transitions": [{"NODE_ID": 5, "TRANS_Source": 1, "TRANS_Target": 3,)"},
               {R"("HSM_States": [)", R"("HSM_States": [{"NODE_ID": 3, "NODE_Name": "T",
                  "NODE_Builder": "BLENDTRE", "BT_Children": []},)"}});
  // The broken state 3 is inserted first, so its builder is at /HSM_States/0/NODE_Builder, and the
  // one top-level transition now targets it.
  const Result s = Check(states, true);
  rapidjson::Document sdoc;
  sdoc.Parse(s.out.c_str());
  ASSERT_FALSE(sdoc.HasParseError()) << s.out;
  // Starts false, so the test also fails when the transition gets no finding at all, not just when
  // its finding names no cause or a different one.
  bool transitionFollows = false;
  for (const auto& f : sdoc["findings"].GetArray()) {
    if (std::string(f["path"].GetString()) == "/HSM_Transitions/0") {
      // HasMember comes first because RapidJSON's operator[] asserts on a member that is absent,
      // and root findings have no "follows".
      transitionFollows = f.HasMember("follows") &&
                          std::string(f["follows"].GetString()) == "/HSM_States/0/NODE_Builder";
    }
  }
  EXPECT_TRUE(transitionFollows) << s.out;

  // A skeleton without bones: no clip fits and the anchor names no bone,
  // which all follows from the skeleton.
  const Result bones =
      Check(Edited(kSound, {{R"("SKEL_Bones": [)", R"("SKEL_Bones": [], "Unused": [)"}}), true);
  // The edit closes an empty bone list and leaves the original bones under the key "Unused", which
  // keeps the text valid JSON. The tool therefore gets as far as checking the skeleton.
  rapidjson::Document bdoc;
  bdoc.Parse(bones.out.c_str());
  ASSERT_FALSE(bdoc.HasParseError()) << bones.out;
  std::vector<std::string> boneRoots;
  size_t boneFollowers = 0;
  for (const auto& f : bdoc["findings"].GetArray()) {
    if (f.HasMember("follows")) {
      EXPECT_EQ(std::string(f["follows"].GetString()), "/SKELETON") << f["message"].GetString();
      ++boneFollowers;
    } else {
      boneRoots.push_back(f["path"].GetString());
    }
  }
  // Exactly one root is accepted, so a separate root finding for a clip, for the anchor or for the
  // added "Unused" key would fail here.
  EXPECT_EQ(boneRoots, std::vector<std::string>{"/SKELETON"}) << bones.out;
  EXPECT_GE(boneFollowers, 4u) << bones.out;  // three clip nodes and the anchor

  // Back to the misspelt SIMPLESM text, this time in the plain form; Check writes it out again
  // because def.json now holds the skeleton case. The summary must say 1 finding although the JSON
  // form listed followers too, so consequences are left out of that count.
  const Result text2 = Check(text);
  EXPECT_NE(text2.out.find("did you mean SIMPLESM?"), std::string::npos) << text2.out;
  EXPECT_NE(text2.out.find(": 1 finding ("), std::string::npos) << text2.out;
}

// A definition path (and so a root) holding ".." is the caller's choice:
// the bundled character checks clean through it, with and without --root.
TEST_F(CheckTest, PathsWithDotDotLoadTheirClips) {
  // Goes up from the examples directory and back into it, so the path names the same files but
  // contains "..". This relies on kExamples ending with a slash.
  const std::string viaDotDot = runtool::kExamples + "../examples/";
  for (const bool withRoot : {false, true}) {
    SCOPED_TRACE(withRoot ? "--root" : "the definition's directory");
    std::vector<std::string> args = {"check", viaDotDot + "character.json"};
    // In the first pass, without the option, the clips are looked up relative to the definition's
    // own directory, which here holds ".." as well. The second pass hands over the same path
    // explicitly, so both ways of choosing the root are covered.
    if (withRoot) args.insert(args.end(), {"--root", viaDotDot});
    const Result r = RunTool(args);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find(": clean ("), std::string::npos) << r.out;
  }
}

// A crafted name cannot drive the terminal or fake a line, and --json is
// valid JSON (valid UTF-8 too) whatever the names hold, and also when the
// definition cannot be read or parsed.
TEST_F(CheckTest, OutputIsSafeForTerminalsAndValidJson) {
  // The unreached node's name goes into its finding: ESC sequences that set
  // the title and clear the screen, a newline with a fake clean line, a C1
  // control and a byte that is not UTF-8.
  const std::string name =
      std::string(R"(x\u001b]0;title\u0007\u001b[2J\nfake.json: clean (0 states)\u009b)") + "\xff";
  const std::string text = Edited(
      kSound,
      {{kExtraNode, std::string(kExtraNode) + R"({"NODE_ID": 50, "NODE_ParentIDs": [], )" +
                        "\"NODE_Name\": \"" + name + R"(", "NODE_Builder": "PASSTHROUGH"},)"}});
  const Result r = Check(text);
  EXPECT_EQ(r.status, 1) << r.out;
  // Shows that the finding for the unreached node was printed. The checks below look for things
  // that must be absent and would also pass on empty output.
  EXPECT_NE(r.out.find("never evaluated"), std::string::npos) << r.out;
  // ESC starts a terminal control sequence and BEL ends the one that sets the title. Neither byte
  // may appear anywhere in the output, not just in the line with the name.
  for (const char c : {'\x1b', '\x07'}) EXPECT_EQ(r.out.find(c), std::string::npos);
  // U+009B is the one-character form of ESC [ and is encoded in UTF-8 as the bytes C2 9B. Both
  // bytes are searched for, since 9B alone can be a legitimate part of another character.
  EXPECT_EQ(r.out.find("\xc2\x9b"), std::string::npos);
  // If the newline in the name were printed raw, the rest of the name would start a line that
  // looks like a clean result for another file. The text may occur inside a line; it must not
  // begin one. The 10 is the length of "fake.json:".
  for (const std::string& line : runtool::Lines(r.out)) {
    EXPECT_NE(line.compare(0, 10, "fake.json:"), 0) << line;
  }

  // Accepts a JSON object whose "clean" member is the boolean false, which holds for a definition
  // with findings as well as for one that can't be read.
  auto validJson = [](const std::string& out) {
    rapidjson::Document doc;
    // RapidJSON doesn't check the encoding of strings by default. With this flag a stray 0xff in
    // the output is a parse error, which is what makes this a test of valid UTF-8 too.
    doc.Parse<rapidjson::kParseValidateEncodingFlag>(out.c_str());
    return !doc.HasParseError() && doc.IsObject() && doc.HasMember("clean") &&
           doc["clean"].IsFalse();
  };
  const Result j = Check(text, true);
  EXPECT_EQ(j.status, 1);
  EXPECT_TRUE(validJson(j.out)) << j.out;

  struct Broken {
    const char* what;
    std::string file;
    std::string text;  // written unless empty
  };
  // The first text ends inside a string, right after a byte that isn't UTF-8, so it can't be
  // parsed. The second has no text, so its file is not created and opening it must fail.
  const Broken broken[] = {
      {"syntax error", "bad.json", "{\"HSM_States\": [\"\xff"},
      {"missing file", "none.json", ""},
  };
  for (const Broken& b : broken) {
    SCOPED_TRACE(b.what);
    if (!b.text.empty()) dir_.Write(b.file, b.text);
    // Calls the tool directly because Check writes def.json on every call and so can't produce a
    // missing file.
    const Result e = RunTool({"check", dir_.path() + b.file, "--json"});
    // Status 2 sets "no answer" apart from 1, "the definition has findings", so a script can tell
    // a bad path from a bad definition. The output must still be a JSON object, now with an
    // "error" member.
    EXPECT_EQ(e.status, 2);
    EXPECT_TRUE(validJson(e.out)) << e.out;
    EXPECT_NE(e.out.find("\"error\""), std::string::npos) << e.out;
  }
}

}  // namespace
