// The machine runtime's transitions and the embedded state machine's read
// and test conditions through one core: each row below is played at both
// levels and must fire (or not) alike, with the same findings for what a
// loader skips or defaults.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sm/simple_sm_state.h"
#include "support/sm_util.h"

namespace {

using pelm::AnimCtrl;
using smutil::FloatCond;
using smutil::IntCond;
using smutil::Join;
using smutil::MsgCond;

// The indices are positions in the list Params() builds, so reordering that list means changing
// these too.
constexpr unsigned kP = 0;  // int parameter, set to 1
constexpr unsigned kF = 1;  // float parameter, set to 0.505

// One row drives both machines: conditions and extra build the same transition text for each, and
// only the state IDs at its ends differ.
struct Row {
  const char* what;
  std::vector<std::string> conditions;
  std::string extra;  // further transition members
  bool fires;
  const char* finding;  // text a finding must contain, or null for none expected
};

// Both parameters default to 0, so a condition that needs p to be 1 can hold only after Drive()
// has set it.
std::string Params() {
  return "[" + Join({smutil::IntParam("p", 0), smutil::FloatParam("f", 0.0f)}) + "]";
}

// The parameters and the message go in before the single Update, so that one update has all the
// inputs the conditions test. "go" is posted for every row, which means the "message not held" row
// waits for "stop" while another message is present.
void Drive(AnimCtrl* c) {
  c->SetParameter(kP, 1);
  c->SetParameter(kF, 0.505f);
  c->PostMessage("go");
  c->Update(100.0f, true);
}

// A row's extra text takes the place of the default priority member and is not added to it, so
// rows that set TRANS_Combine pass no priority here.
std::string Transition(uint32_t id, uint32_t from, uint32_t to, const Row& row) {
  return smutil::Trans(id, from, to, "[" + Join(row.conditions) + "]",
                       row.extra.empty() ? "\"TRANS_Priority\": 1" : row.extra);
}

TEST(TransitionCore, BothMachinesReadAndTestConditionsAlike) {
  const std::string T = IntCond(kP, 1, 1);  // holds once p is 1
  // Compares p with 2, so it stays false once Drive() has set p to 1.
  const std::string F = IntCond(kP, 1, 2);
  const std::string unknownKind = "{\"COND_Kind\": 2}";
  // Condition order and operator are picked so that a wrong reading flips the result. {T, F} fires
  // under or but not under and, which exposes the fallback for an unknown combine text. The float
  // rows compare 0.505 with 0.5, a gap of 0.005 that must count as equal. In the mistyped row the
  // text "1" is dropped and the value stays 0, so the inequality 1 != 0 fires; had it been read as
  // 1, the row would not fire.
  const Row rows[] = {
      {"or: one holds", {F, T}, "", true, nullptr},
      {"and: one fails",
       {T, F},
       "\"TRANS_Combine\": \"PELM_CONDITION_BOOLEAN_LOGICAL_AND\"",
       false,
       nullptr},
      {"and: all hold",
       {T, T},
       "\"TRANS_Combine\": \"PELM_CONDITION_BOOLEAN_LOGICAL_AND\"",
       true,
       nullptr},
      {"unknown combine text is or",
       {T, F},
       "\"TRANS_Combine\": \"pelm_condition_boolean_logical_and\"",
       true,
       "unknown combine"},
      {"combine that is not a string is or", {F, T}, "\"TRANS_Combine\": 1", true, "not a string"},
      {"an unknown kind is skipped, also under and",
       {T, unknownKind},
       "\"TRANS_Combine\": \"PELM_CONDITION_BOOLEAN_LOGICAL_AND\"",
       true,
       "is not a condition"},
      {"only unknown kinds: never fires", {unknownKind}, "", false, "is not a condition"},
      {"float equality within the tolerance", {FloatCond(kF, 1, "0.5")}, "", true, nullptr},
      {"float inequality within the tolerance", {FloatCond(kF, 2, "0.5")}, "", false, nullptr},
      {"message held", {MsgCond("go")}, "", true, nullptr},
      {"message not held", {MsgCond("stop")}, "", false, nullptr},
      {"unknown comparison code", {IntCond(kP, 7, 1)}, "", false, "comparison code"},
      {"mistyped value keeps 0",
       {"{\"COND_ParamIndex\": 0, \"COND_Op\": 2, \"COND_Value\": \"1\"}"},
       "",
       true,
       "not a 32-bit integer"},
  };
  testutil::TempDir dir;
  dir.Write("one.json", smutil::TenHzRamp(2, 1));
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // Top level: graph state 1 to graph state 2.
    {
      SCOPED_TRACE("machine runtime");
      // Declared ahead of the rig so that it exists while the definition is loaded and is
      // destroyed after the rig.
      smutil::DiagCollector diag;
      const std::string states =
          "[" +
          testutil::GraphState(
              1, "A",
              testutil::Output(10, 1) + "," +
                  testutil::Node("ANIMATION", 11, "10", "\"ANIM_ClipName\": \"one.json\"")) +
          "," +
          testutil::GraphState(
              2, "B",
              testutil::Output(20, 2) + "," +
                  testutil::Node("ANIMATION", 21, "20", "\"ANIM_ClipName\": \"one.json\"")) +
          "]";
      testutil::Rig rig(
          testutil::Definition(Params(), states, "[" + Transition(7, 1, 2, row) + "]", 2),
          dir.path());
      AnimCtrl* c = rig.Make();
      // A failed ASSERT returns from the whole test body, so the remaining rows are not played,
      // whereas a failed EXPECT lets the loop continue.
      ASSERT_NE(c, nullptr);
      Drive(c);
      ASSERT_NE(c->GetCurrentState(), nullptr);
      EXPECT_EQ(c->GetCurrentState()->GetID(), row.fires ? 2u : 1u);
      if (row.finding != nullptr) {
        EXPECT_TRUE(diag.Mentions(row.finding)) << row.finding;
      }
    }
    // Embedded: state 31 to state 32 of a SimpleSM node.
    {
      SCOPED_TRACE("embedded machine");
      smutil::DiagCollector diag;
      // The top-level transition list is empty here, so graph state 1 stays current and only the
      // machine in node 20 can move.
      const std::string nodes =
          Join({testutil::Output(10, 1),
                smutil::SimpleSM(20, 10, "[31, 32]", "[" + Transition(7, 31, 32, row) + "]"),
                smutil::StateClip(31, "one.json"), smutil::StateClip(32, "one.json")});
      testutil::Rig rig(
          testutil::Definition(Params(), "[" + testutil::GraphState(1, "G", nodes) + "]", "[]", 2),
          dir.path());
      AnimCtrl* c = rig.Make();
      ASSERT_NE(c, nullptr);
      Drive(c);
      auto* sm = smutil::NodeOf<pelm::SimpleSMState>(c, 20);
      ASSERT_NE(sm, nullptr);
      EXPECT_EQ(sm->currentState, row.fires ? 32u : 31u);
      if (row.finding != nullptr) {
        EXPECT_TRUE(diag.Mentions(row.finding)) << row.finding;
      }
    }
  }
}

}  // namespace
