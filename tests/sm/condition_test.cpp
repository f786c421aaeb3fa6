// Transition conditions evaluated against a SimpleSM state inside a running
// controller: parameter comparisons (signed ints, float tolerance, NaN),
// parameters the machine cannot supply, messages and node fractions.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>

#include "graph/blend_tree.h"
#include "host/json.h"
#include "nodes/animation.h"
#include "sm/conditions.h"
#include "sm/simple_sm_state.h"
#include "support/sm_util.h"

namespace {

using pelm::AnimCtrl;
using pelm::SimpleSMState;

// Parameter indices of the fixture's machine.
constexpr unsigned kInt = 0;
constexpr unsigned kFloat = 1;
constexpr unsigned kVec = 2;

// Parses `text` as JSON and initialises a condition definition of type T from it. The checks are
// EXPECT rather than ASSERT because gtest's ASSERT macros need a function returning void; after a
// failure the definition is still returned, so the test goes on with whatever Init left.
template <class T>
std::unique_ptr<T> Make(const std::string& text) {
  rapidjson::Document doc;
  auto c = std::make_unique<T>();
  EXPECT_TRUE(pelm::json::Parse(doc, text.data(), text.size())) << text;
  EXPECT_EQ(c->Init(doc), 1);
  return c;
}

// Each test gets a running controller whose only graph holds a SimpleSM, and evaluates conditions
// by hand against that machine's state instead of through transitions.
class ConditionEval : public ::testing::Test {
 protected:
  void SetUp() override {
    dir.Write("one.json", smutil::TenHzRamp(2, 1));  // 1.0 s
    // The order of this array fixes kInt, kFloat and kVec: "p" is 0, "f" is 1 and "v" is 2.
    const std::string params =
        "[" +
        smutil::Join({smutil::IntParam("p", 0), smutil::FloatParam("f", 0.0f),
                      "{\"PARAM_Name\": \"v\", \"PARAM_Type\": \"vec3\"}"}) +
        "]";
    // The machine has the single state 31 and no transitions, so nothing the tests set or post can
    // move it off that clip.
    const std::string nodes =
        smutil::Join({testutil::Output(10, 1), smutil::SimpleSM(20, 10, "[31]", "[]"),
                      smutil::StateClip(31, "one.json", false)});
    rig = std::make_unique<testutil::Rig>(
        testutil::Definition(params, "[" + testutil::GraphState(1, "G", nodes) + "]", "[]", 2),
        dir.path());
    c = rig->Make();
    ASSERT_NE(c, nullptr);
    // Leaves the clip at 0.1 s; the fraction test counts its updates from here.
    c->Update(100.0f, true);
    sm = smutil::NodeOf<SimpleSMState>(c, 20);
    // A fatal failure in SetUp keeps gtest from running the test body, so the tests use `c` and
    // `sm` unchecked.
    ASSERT_NE(sm, nullptr);
  }
  // Members are destroyed in reverse order, so the rig goes before the directory its clips were
  // written to. `c` and `sm` are plain pointers that the fixture does not free.
  testutil::TempDir dir;
  std::unique_ptr<testutil::Rig> rig;
  AnimCtrl* c = nullptr;
  SimpleSMState* sm = nullptr;
};

TEST_F(ConditionEval, IntComparisonsAreSigned) {
  // Rows read "x op k": 1 is equal, 2 unequal, 3 greater, 4 greater or equal, 5 less, 6 less or
  // equal, and other codes never hold. In {3, -1, 0}, 0 > -1 holds only as signed, since -1 as
  // unsigned is 4294967295. The last row would overflow if the comparison were done by
  // subtracting.
  struct Case {
    unsigned op;
    int k;
    int x;
    bool holds;
  } cases[] = {
      {1, 4, 4, true},
      {1, 4, 5, false},
      {2, 4, 5, true},
      {2, 4, 4, false},
      {3, -1, 0, true},
      {3, 0, 0, false},
      {3, 0, -1, false},
      {4, 0, 0, true},
      {4, 1, 0, false},
      {5, 0, -1, true},
      {5, -1, -1, false},
      {6, -1, -1, true},
      {6, -2, -1, false},
      {7, 0, 0, false},
      {0, 0, 0, false},
      {0xFFFFFFFFu, 0, 0, false},
      {3, -2147483647 - 1, 2147483647, true},
  };
  for (const Case& cs : cases) {
    SCOPED_TRACE("op " + std::to_string(cs.op) + " k " + std::to_string(cs.k) + " x " +
                 std::to_string(cs.x));
    // No update is needed before Evaluate: the condition sees the new value at once.
    ASSERT_TRUE(c->SetParameter(kInt, cs.x));
    auto cond = Make<pelm::IntConditionDef>(smutil::IntCond(kInt, cs.op, cs.k));
    EXPECT_EQ(cond->Evaluate(sm), cs.holds);
  }
}

TEST_F(ConditionEval, FloatToleranceIsStrictAndNaNIsUnequal) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Equality means an absolute difference below 0.01: 0.505 against 0.5 differs by 0.005 and
  // matches, 0.52 differs by 0.02 and does not. NaN satisfies only op 2, so that op has to be the
  // negation of op 1; testing for a difference of at least 0.01 would be false for NaN.
  struct Case {
    unsigned op;
    // Kept as text so that it enters the JSON as written, "2" as an integer and "0.5" as a
    // fraction.
    const char* k;
    float x;
    bool holds;
  } cases[] = {
      {1, "0.5", 0.505f, true},
      {1, "0.5", 0.52f, false},
      {2, "0.5", 0.52f, true},
      {2, "0.5", 0.505f, false},
      // A difference of exactly the float tolerance counts as a difference.
      {1, "0", 0.01f, false},
      {2, "0", 0.01f, true},
      {1, "0", -0.0099f, true},
      {1, "0.5", nan, false},
      {2, "0.5", nan, true},
      {3, "0.5", nan, false},
      {4, "0.5", nan, false},
      {5, "0.5", nan, false},
      {6, "0.5", nan, false},
      {3, "0.5", 0.51f, true},
      {3, "0.5", 0.5f, false},
      {4, "0.5", 0.5f, true},
      {5, "0.5", 0.49f, true},
      {6, "0.5", 0.5f, true},
      {6, "0.5", 0.51f, false},
      {7, "0.5", 0.5f, false},
      {1, "2", 2.0f, true},  // an integer constant is a number too
  };
  for (const Case& cs : cases) {
    SCOPED_TRACE("op " + std::to_string(cs.op) + " k " + cs.k + " x " + std::to_string(cs.x));
    ASSERT_TRUE(c->SetParameter(kFloat, cs.x));
    auto cond = Make<pelm::FloatConditionDef>(smutil::FloatCond(kFloat, cs.op, cs.k));
    EXPECT_EQ(cond->Evaluate(sm), cs.holds);
  }
}

TEST_F(ConditionEval, ParameterTheMachineCannotSupplyComparesAsZero) {
  // Nonzero values make a wrong read visible: a float 5 converted to int, or a fallback to
  // parameter 0, would not compare as 0.
  ASSERT_TRUE(c->SetParameter(kInt, 3));
  ASSERT_TRUE(c->SetParameter(kFloat, 5.0f));
  ASSERT_TRUE(c->SetParameter(kVec, 7.0f, 7.0f, 7.0f));
  // No such parameter, or one that has no int value: x is 0.
  for (unsigned index : {99u, kFloat, kVec}) {
    SCOPED_TRACE(index);
    EXPECT_TRUE(Make<pelm::IntConditionDef>(smutil::IntCond(index, 1, 0))->Evaluate(sm));
    EXPECT_TRUE(Make<pelm::IntConditionDef>(smutil::IntCond(index, 3, -1))->Evaluate(sm));
    EXPECT_FALSE(Make<pelm::IntConditionDef>(smutil::IntCond(index, 1, 3))->Evaluate(sm));
  }
  // kFloat is left out here because it does have a float value.
  for (unsigned index : {99u, kVec}) {
    SCOPED_TRACE(index);
    EXPECT_TRUE(Make<pelm::FloatConditionDef>(smutil::FloatCond(index, 1, "0"))->Evaluate(sm));
  }
  // An int parameter reads as a float.
  EXPECT_TRUE(Make<pelm::FloatConditionDef>(smutil::FloatCond(kInt, 1, "3"))->Evaluate(sm));

  // Without a state (or a graph) there is no machine: still 0, never a crash.
  SimpleSMState loose;
  EXPECT_TRUE(Make<pelm::IntConditionDef>(smutil::IntCond(kInt, 1, 0))->Evaluate(&loose));
  EXPECT_TRUE(Make<pelm::FloatConditionDef>(smutil::FloatCond(kFloat, 6, "0"))->Evaluate(&loose));
  EXPECT_TRUE(Make<pelm::IntConditionDef>(smutil::IntCond(kInt, 1, 0))->Evaluate(nullptr));
  EXPECT_FALSE(Make<pelm::MessageConditionDef>(smutil::MsgCond("go"))->Evaluate(&loose));
  // Any fraction from 0 up would meet a threshold of 0, so false here means a missing source is
  // not treated as fraction 0.
  EXPECT_FALSE(Make<pelm::FractionSourceConditionDef>(smutil::FracCond(31, "0"))->Evaluate(&loose));
}

TEST_F(ConditionEval, MessageIsExactAndLastsOneUpdateWhenCleared) {
  auto go = Make<pelm::MessageConditionDef>(smutil::MsgCond("go"));
  // Init accepts a definition without a message; it must stay false even while "go" is pending.
  auto empty = Make<pelm::MessageConditionDef>("{}");
  EXPECT_FALSE(go->Evaluate(sm));
  c->PostMessage("Go");
  c->PostMessage("go ");
  c->Update(100.0f, true);
  EXPECT_FALSE(go->Evaluate(sm)) << "names are compared exactly";
  c->PostMessage("go");
  c->Update(100.0f, true);
  EXPECT_TRUE(go->Evaluate(sm));
  EXPECT_FALSE(empty->Evaluate(sm));
  c->Update(100.0f, true);
  EXPECT_FALSE(go->Evaluate(sm)) << "the machine dropped it and the node forgot it";
}

TEST_F(ConditionEval, FractionOfANodeOfTheGraph) {
  auto atEnd = Make<pelm::FractionSourceConditionDef>(smutil::FracCond(31, "1.0"));
  auto half = Make<pelm::FractionSourceConditionDef>(smutil::FracCond(31, "0.5"));
  auto* clip = smutil::NodeOf<pelm::AnimationState>(c, 31);
  ASSERT_NE(clip, nullptr);
  // 100 ms into the 1 s clip.
  EXPECT_FALSE(half->Evaluate(sm));
  // Four more updates make 500 ms of the 1 s clip.
  for (int i = 0; i < 4; ++i) c->Update(100.0f, true);
  EXPECT_FLOAT_EQ(clip->GetFraction(), 0.5f);
  EXPECT_TRUE(half->Evaluate(sm)) << "at or above the threshold";
  EXPECT_FALSE(atEnd->Evaluate(sm));
  // Now 1100 ms have passed. The clip does not loop, so its fraction stops at exactly 1.0, which
  // the "1.0" threshold needs.
  for (int i = 0; i < 6; ++i) c->Update(100.0f, true);
  ASSERT_EQ(clip->GetFraction(), 1.0f);
  EXPECT_TRUE(atEnd->Evaluate(sm));

  // Unregistered sources are false and the lookup registers nothing.
  const size_t registered = c->GetCurrentGraphState()->GetBT()->registry.size();
  for (const char* text : {"{\"COND_Kind\": 1, \"COND_SourceID\": 999}", "{\"COND_Kind\": 1}"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(Make<pelm::FractionSourceConditionDef>(text)->Evaluate(sm));
  }
  EXPECT_EQ(c->GetCurrentGraphState()->GetBT()->registry.size(), registered);
}

}  // namespace
