// Loading of the embedded state machine's definition: states, the initial
// state, transition keys, the priority order, the condition factory and the
// links the graph follows when it looks for cycles.
#include "sm/simple_sm_def.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "graph/node_factory.h"
#include "host/json.h"
#include "sm/conditions.h"
#include "support/sm_util.h"

namespace {

using pelm::SimpleSMDef;
using pelm::SimpleTransitionDef;
using smutil::Trans;

// Ends a definition through Release() rather than delete, so a DefPtr also gives it up when a
// failed ASSERT leaves the test early.
struct Releaser {
  void operator()(pelm::BRIXBaseNodeDef* d) const {
    if (d != nullptr) d->Release();
  }
};
using DefPtr = std::unique_ptr<SimpleSMDef, Releaser>;

// A SimpleSM definition made by the node factory from `members` (the text
// inside the node object after the common attributes), or null.
DefPtr Load(const std::string& members) {
  // With empty `members` the joining comma has to go too, or the object would end in a trailing
  // comma, which is not JSON.
  const std::string text = "{\"NODE_ID\": 20, \"NODE_ParentIDs\": 10, \"NODE_Name\": \"sm\"" +
                           (members.empty() ? std::string() : ", " + members) + "}";
  rapidjson::Document doc;
  if (!pelm::json::Parse(doc, text.data(), text.size())) return DefPtr();
  pelm::BRIXBaseNodeDef* d = pelm::CreateSimpleSMDef(doc, DOLPBase::GetDefaultAlloc());
  // The factory returns the base class. For a node of another class the cast gives null and DefPtr
  // would own nothing, so the base pointer is released by hand.
  auto* sm = dynamic_cast<SimpleSMDef*>(d);
  if (sm == nullptr && d != nullptr) d->Release();
  return DefPtr(sm);
}

// An unknown state and a state without transitions both come back as an empty list, so a test that
// must tell them apart also asks FindState.
std::vector<uint32_t> ListOf(const SimpleSMDef& d, uint32_t state) {
  const pelm::SimpleStateDef* s = d.FindState(state);
  return s != nullptr ? s->transitions : std::vector<uint32_t>{};
}

// A list of one condition, parameter 0 equal to 0. These tests run no machine, so it matters only
// as a condition list that loads with one entry.
const std::string kTrue = "[" + smutil::IntCond(0, 1, 0) + "]";

// Without a numeric SM_InitialState the smallest declared id is taken: 5 from [12, 5, 9], although
// 12 comes first. The string "9" is no number, so that case gives 5 as well; with no usable States
// the result is 0.
TEST(SimpleSMDef, InitialState) {
  struct Case {
    const char* members;
    uint32_t initial;
    // Counts the distinct ids that were accepted. Of [7, "x", -3, 7] the string and the negative
    // number are skipped and the second 7 adds nothing, which leaves 1.
    size_t states;
  } cases[] = {
      {"\"States\": [12, 5, 9]", 5, 3},
      {"\"States\": [12, 5, 9], \"SM_InitialState\": 9", 9, 3},
      // A node that is not a declared state may still be named.
      {"\"States\": [12, 5], \"SM_InitialState\": 40", 40, 2},
      {"\"States\": [12, 5], \"SM_InitialState\": \"9\"", 5, 2},
      {"", 0, 0},
      {"\"States\": 5", 0, 0},
      {"\"States\": [7, \"x\", -3, 7]", 7, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.members);
    DefPtr d = Load(c.members);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->initialState, c.initial);
    EXPECT_EQ(d->states.size(), c.states);
  }
}

TEST(SimpleSMDef, CommonAttributesAreRequired) {
  // Built by hand because Load always adds NODE_Name, the common attribute left out here. A valid
  // States list does not make up for it.
  const std::string text = "{\"NODE_ID\": 20, \"NODE_ParentIDs\": 10, \"States\": [1]}";
  rapidjson::Document doc;
  ASSERT_TRUE(pelm::json::Parse(doc, text.data(), text.size()));
  EXPECT_EQ(pelm::CreateSimpleSMDef(doc, DOLPBase::GetDefaultAlloc()), nullptr);
  EXPECT_EQ(pelm::CreateSimpleSMDef(doc, nullptr), nullptr);
}

TEST(SimpleSMDef, TransitionsAreTriedByPriorityTiesInDocumentOrder) {
  // A smaller number is tried earlier, and it may be negative. From state 5 the ids 1 to 6 have
  // priorities 3, 5 (the default), 1, 3, -2 and 5, so the order is 5, 3, 1, 4, 2, 6. Ids 1 and 4
  // tie, as do 2 and 6, so the ordering has to be stable.
  const std::string t = smutil::Join({
      Trans(1, 5, 9, kTrue, "\"TRANS_Priority\": 3"),
      Trans(2, 5, 9, kTrue),  // priority 5
      Trans(3, 5, 9, kTrue, "\"TRANS_Priority\": 1"),
      Trans(4, 5, 9, kTrue, "\"TRANS_Priority\": 3"),
      Trans(5, 5, 9, kTrue, "\"TRANS_Priority\": -2"),
      Trans(6, 5, 9, kTrue, "\"TRANS_Priority\": 5"),
      Trans(7, 9, 5, kTrue, "\"TRANS_Priority\": 9"),
      Trans(8, 9, 5, kTrue, "\"TRANS_Priority\": 8"),
  });
  DefPtr d = Load("\"States\": [5, 9], \"Transitions\": [" + t + "]");
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(ListOf(*d, 5), (std::vector<uint32_t>{5, 3, 1, 4, 2, 6}));
  EXPECT_EQ(ListOf(*d, 9), (std::vector<uint32_t>{8, 7}));
}

TEST(SimpleSMDef, TransitionKeys) {
  // Each optional value differs from its default, so a key that was not read cannot pass
  // unnoticed.
  const std::string t = Trans(4, 5, 9, kTrue,
                              "\"TRANS_Duration\": 0.25, \"TRANS_Priority\": -7, "
                              "\"TRANS_StartMode\": 2, \"TRANS_StartOffset\": 1.5");
  DefPtr d = Load("\"States\": [5, 9], \"Transitions\": [" + t + "]");
  ASSERT_NE(d, nullptr);
  const SimpleTransitionDef* tr = d->FindTransition(4);
  ASSERT_NE(tr, nullptr);
  EXPECT_EQ(tr->id, 4u);
  EXPECT_EQ(tr->source, 5u);
  EXPECT_EQ(tr->target, 9u);
  EXPECT_FLOAT_EQ(tr->duration, 0.25f);
  EXPECT_EQ(tr->priority, -7);
  EXPECT_TRUE(tr->startTarget);
  EXPECT_FALSE(tr->syncTarget);
  EXPECT_FLOAT_EQ(tr->startOffset, 1.5f);
  EXPECT_EQ(tr->combine, 0u);
  EXPECT_EQ(tr->conditions.size(), 1u);
  EXPECT_EQ(d->FindTransition(5), nullptr);

  // An integer duration is a number too; absent keys give the defaults.
  DefPtr d2 = Load("\"States\": [5], \"Transitions\": [" +
                   Trans(1, 5, 5, kTrue, "\"TRANS_Duration\": 2") + ", {}]");
  ASSERT_NE(d2, nullptr);
  EXPECT_FLOAT_EQ(d2->FindTransition(1)->duration, 2.0f);
  // The empty object names no id, so it is stored as transition 0 with the defaults checked below.
  const SimpleTransitionDef* empty = d2->FindTransition(0);
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(empty->priority, 5);
  EXPECT_FLOAT_EQ(empty->duration, 0.0f);
  EXPECT_TRUE(empty->conditions.empty());
}

TEST(SimpleSMDef, StartModes) {
  // Mode 1 sets both flags, mode 2 only startTarget, and 0, 3 or -1 set neither, the same as
  // leaving the key out.
  struct Case {
    const char* extra;
    bool startTarget;
    bool syncTarget;
    float offset;
  } cases[] = {
      {"", false, false, 0.0f},
      {"\"TRANS_StartMode\": 0, \"TRANS_StartOffset\": 0.5", false, false, 0.0f},
      {"\"TRANS_StartMode\": 1, \"TRANS_StartOffset\": 0.5", true, true, 0.0f},
      {"\"TRANS_StartMode\": 2, \"TRANS_StartOffset\": 0.5", true, false, 0.5f},
      {"\"TRANS_StartMode\": 2", true, false, 0.0f},
      {"\"TRANS_StartMode\": 3, \"TRANS_StartOffset\": 0.5", false, false, 0.0f},
      {"\"TRANS_StartMode\": -1", false, false, 0.0f},
      // The offset is read only with mode 2.
      {"\"TRANS_StartOffset\": 0.5", false, false, 0.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.extra);
    DefPtr d = Load("\"States\": [5], \"Transitions\": [" + Trans(1, 5, 5, kTrue, c.extra) + "]");
    ASSERT_NE(d, nullptr);
    const SimpleTransitionDef* t = d->FindTransition(1);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->startTarget, c.startTarget);
    EXPECT_EQ(t->syncTarget, c.syncTarget);
    EXPECT_FLOAT_EQ(t->startOffset, c.offset);
  }
}

TEST(SimpleSMDef, CombineStrings) {
  // The match is exact: lower case, a trailing space or the number 1 all end as 0, which is also
  // the value for OR. An unknown text therefore does not drop the transition.
  struct Case {
    const char* value;
    uint32_t combine;
  } cases[] = {
      {"\"PELM_CONDITION_BOOLEAN_LOGICAL_AND\"", 1},
      {"\"PELM_CONDITION_BOOLEAN_LOGICAL_OR\"", 0},
      {"\"pelm_condition_boolean_logical_and\"", 0},
      {"\"PELM_CONDITION_BOOLEAN_LOGICAL_AND \"", 0},
      {"1", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    DefPtr d = Load("\"States\": [5], \"Transitions\": [" +
                    Trans(1, 5, 5, kTrue, std::string("\"TRANS_Combine\": ") + c.value) + "]");
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->FindTransition(1)->combine, c.combine);
  }
}

TEST(SimpleSMDef, ConditionFactoryChoosesTheClass) {
  // kNone stands for a condition the factory refuses: the entry vanishes from the list while the
  // transition itself still loads.
  enum Kind { kNone, kInt, kFloat, kMessage, kFraction };
  // Both keys default to 0, so {} makes an int condition. The parameter type picks the class only
  // for kind 0; kind 1 makes a fraction condition even with type 7.
  struct Case {
    const char* cond;
    Kind kind;
  } cases[] = {
      {"{\"COND_Kind\": 0, \"COND_ParamType\": 0}", kInt},
      {"{}", kInt},
      {"{\"COND_Kind\": 0, \"COND_ParamType\": 1}", kFloat},
      {"{\"COND_ParamType\": 2}", kMessage},
      {"{\"COND_Kind\": 1, \"COND_ParamType\": 7}", kFraction},
      {"{\"COND_Kind\": 2}", kNone},
      {"{\"COND_Kind\": 0, \"COND_ParamType\": 3}", kNone},
      {"{\"COND_Kind\": -1}", kNone},
      {"5", kNone},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cond);
    DefPtr d = Load("\"States\": [5], \"Transitions\": [" +
                    Trans(1, 5, 5, std::string("[") + c.cond + "]") + "]");
    ASSERT_NE(d, nullptr);
    const auto& conds = d->FindTransition(1)->conditions;
    if (c.kind == kNone) {
      EXPECT_TRUE(conds.empty());
      continue;
    }
    ASSERT_EQ(conds.size(), 1u);
    const pelm::SimpleConditionDef* made = conds[0].get();
    EXPECT_EQ(dynamic_cast<const pelm::IntConditionDef*>(made) != nullptr, c.kind == kInt);
    EXPECT_EQ(dynamic_cast<const pelm::FloatConditionDef*>(made) != nullptr, c.kind == kFloat);
    EXPECT_EQ(dynamic_cast<const pelm::MessageConditionDef*>(made) != nullptr, c.kind == kMessage);
    EXPECT_EQ(dynamic_cast<const pelm::FractionSourceConditionDef*>(made) != nullptr,
              c.kind == kFraction);
  }
}

TEST(SimpleSMDef, ConditionKeysAreReadInDocumentOrder) {
  // Five entries go in and four come out. The refused one leaves no gap, so the float condition,
  // at index 2 in the document, is at index 1 in the list.
  const std::string conds =
      "[" +
      smutil::Join({"{\"COND_ParamIndex\": 3, \"COND_Op\": 5, \"COND_Value\": -4}",
                    "{\"COND_Kind\": 2}",  // makes nothing
                    smutil::FloatCond(2, 1, "1"),
                    "{\"COND_ParamType\": 2, \"COND_Value\": \"a\\u0000b\"}",
                    smutil::FracCond(31, "0.75")}) +
      "]";
  DefPtr d = Load("\"States\": [5], \"Transitions\": [" + Trans(1, 5, 5, conds) + "]");
  ASSERT_NE(d, nullptr);
  const auto& c = d->FindTransition(1)->conditions;
  ASSERT_EQ(c.size(), 4u);
  const auto* i = dynamic_cast<const pelm::IntConditionDef*>(c[0].get());
  ASSERT_NE(i, nullptr);
  EXPECT_EQ(i->paramIndex, 3u);
  EXPECT_EQ(i->op, 5u);
  EXPECT_EQ(i->value, -4);
  const auto* f = dynamic_cast<const pelm::FloatConditionDef*>(c[1].get());
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->paramIndex, 2u);
  EXPECT_FLOAT_EQ(f->value, 1.0f);
  const auto* m = dynamic_cast<const pelm::MessageConditionDef*>(c[2].get());
  ASSERT_NE(m, nullptr);
  // The JSON escape puts a NUL between a and b. The stored message ends before it and is one
  // character long, not three.
  EXPECT_EQ(m->message, "a");
  const auto* fr = dynamic_cast<const pelm::FractionSourceConditionDef*>(c[3].get());
  ASSERT_NE(fr, nullptr);
  EXPECT_EQ(fr->sourceID, 31u);
  EXPECT_FLOAT_EQ(fr->threshold, 0.75f);
}

TEST(SimpleSMDef, ClearMessages) {
  // Leaving the key out gives true, but once it is present only a JSON true counts: 0 and 1 are
  // numbers, and both read as false.
  struct Case {
    const char* members;
    bool clear;
  } cases[] = {
      {"\"States\": [5]", true},
      {"\"SM_ClearMessages\": true", true},
      {"\"SM_ClearMessages\": false", false},
      {"\"SM_ClearMessages\": 0", false},
      {"\"SM_ClearMessages\": 1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.members);
    DefPtr d = Load(c.members);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->clearMessages, c.clear);
  }
}

TEST(SimpleSMDef, RepeatedTransitionIdReplacesTheRecordEverywhere) {
  // Neither transition has an ID, so both are transition 0.
  const std::string t =
      "{\"TRANS_Source\": 5, \"TRANS_Target\": 9, \"TRANS_Conditions\": " + kTrue +
      "}, {\"TRANS_Source\": 9, \"TRANS_Target\": 12, \"TRANS_Duration\": 1, "
      "\"TRANS_Conditions\": " +
      kTrue + "}";
  DefPtr d = Load("\"States\": [5, 9, 12], \"Transitions\": [" + t + "]");
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->transitions.size(), 1u);
  // Records are stored by id while states list ids, so the second record overwrites the first but
  // both states keep the id 0. Looking it up from state 5 now yields the record with target 12,
  // not the transition to 9 written for that state.
  EXPECT_EQ(ListOf(*d, 5), std::vector<uint32_t>{0});
  EXPECT_EQ(ListOf(*d, 9), std::vector<uint32_t>{0});
  const SimpleTransitionDef* t0 = d->FindTransition(0);
  ASSERT_NE(t0, nullptr);
  EXPECT_EQ(t0->target, 12u);
  EXPECT_FLOAT_EQ(t0->duration, 1.0f);
}

TEST(SimpleSMDef, TransitionFromUndeclaredStateIsKeptButNeverListed) {
  // Set up before Load, because the messages come while the definition is being loaded.
  smutil::DiagCollector diag;
  DefPtr d = Load("\"States\": [5, 9], \"Transitions\": [" + Trans(3, 7, 9, kTrue) + ", " +
                  Trans(4, 5, 9, kTrue) + "]");
  ASSERT_NE(d, nullptr);
  // The record can be found by id, yet no state lists it, so a search through the states' lists
  // does not reach it.
  EXPECT_NE(d->FindTransition(3), nullptr);
  EXPECT_EQ(d->FindState(7), nullptr) << "no state is made for the undeclared source";
  EXPECT_EQ(ListOf(*d, 5), std::vector<uint32_t>{4});
  EXPECT_TRUE(ListOf(*d, 9).empty());
  EXPECT_TRUE(diag.Mentions("TRANS_Source: names no declared state")) << diag.entries.size();
}

TEST(SimpleSMDef, ReportsWhatItSkipsOrDefaults) {
  smutil::DiagCollector diag;
  const std::string t = Trans(1, 5, 5, "[{\"COND_Kind\": 4}, 3]",
                              "\"TRANS_Priority\": \"high\", \"TRANS_StartMode\": 6, "
                              "\"TRANS_Combine\": \"AND\"");
  DefPtr d = Load("\"States\": [5, \"six\"], \"SM_ClearMessages\": \"no\", \"Transitions\": [" + t +
                  ", 7]");
  ASSERT_NE(d, nullptr);
  // Each text is a fragment to be found among the messages. Paths count from 0, so /States/1 is
  // "six" and /Transitions/1 is the stray 7.
  for (const char* text :
       {"/States/1", "TRANS_Priority", "unknown start mode 6", "unknown combine \"AND\"",
        "TRANS_Conditions/0", "TRANS_Conditions/1", "/Transitions/1", "SM_ClearMessages"}) {
    EXPECT_TRUE(diag.Mentions(text)) << text;
  }
  // The two fallbacks differ: a priority of the wrong type takes the default 5, while
  // SM_ClearMessages of the wrong type reads as false although its default is true.
  EXPECT_EQ(d->FindTransition(1)->priority, 5);
  EXPECT_FALSE(d->clearMessages);
}

TEST(SimpleSMDef, LinksNameEveryNodeTheMachineMayPlayUntilCut) {
  // State 77 is not declared, so transition 2 is not listed anywhere and its target 41 is no link.
  // Target 40 and initial state 30 are not declared either, but the machine can enter them, so
  // they count.
  const std::string t = Trans(1, 5, 40, kTrue) + ", " + Trans(2, 77, 41, kTrue);
  DefPtr d = Load("\"States\": [9, 5], \"SM_InitialState\": 30, \"Transitions\": [" + t + "]");
  ASSERT_NE(d, nullptr);
  std::vector<uint32_t> links;
  d->GetLinks(&links);
  // 41 is the target of a transition that is never tried.
  EXPECT_EQ(links, (std::vector<uint32_t>{5, 9, 30, 40}));
  d->CutLink(9);
  d->CutLink(40);
  d->CutLink(9);
  EXPECT_TRUE(d->IsCut(9));
  EXPECT_TRUE(d->IsCut(40));
  EXPECT_FALSE(d->IsCut(5));
  // The same vector is passed again with four entries still in it, so GetLinks must replace its
  // content and not append to it.
  d->GetLinks(&links);
  EXPECT_EQ(links, (std::vector<uint32_t>{5, 30}));
  EXPECT_NE(d->FindState(9), nullptr) << "a cut state stays a state";
}

}  // namespace
