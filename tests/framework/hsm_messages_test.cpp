// Messages of the state machine: names the definition's transitions test are
// reserved when the machine is made and always held; other names are held up
// to the documented limit per update, and a refusal is reported.
#include <gtest/gtest.h>

#include <string>

#include "support/test_util.h"

namespace {

// Two states; 1 -> 2 on message "wave", 2 -> 1 on message "rest".
std::string WaveDefinition() {
  const auto state = [](uint32_t id, const char* name) {
    return testutil::GraphState(id, name, testutil::Output(id * 10, id));
  };
  const auto onMessage = [](uint32_t id, uint32_t from, uint32_t to, const char* message) {
    return "{\"NODE_ID\": " + std::to_string(id) + ", \"TRANS_Source\": " + std::to_string(from) +
           ", \"TRANS_Target\": " + std::to_string(to) +
           ", \"TRANS_Conditions\": [{\"COND_Kind\": 0, \"COND_ParamType\": 2, "
           "\"COND_Value\": \"" +
           message + "\"}]}";
  };
  return testutil::Definition(
      "[]", "[" + state(1, "A") + "," + state(2, "B") + "]",
      "[" + onMessage(5, 1, 2, "wave") + "," + onMessage(6, 2, 1, "rest") + "]", 2,
      "\"HSM_InitialState\": 1");
}

TEST(MachineMessages, ManyNamesInOneUpdateAreHeldToTheLimitAndReservedNamesAlways) {
  testutil::Rig rig(WaveDefinition());
  pelm::AnimCtrl* c = rig.Make();
  ASSERT_NE(c, nullptr);
  c->Update(16.7f, true);
  ASSERT_EQ(c->GetCurrentState()->GetID(), 1u);
  // 256 names no transition tests are held; the next distinct one is refused.
  for (int i = 0; i < 256; ++i) {
    EXPECT_TRUE(c->PostMessage(("m" + std::to_string(i)).c_str())) << i;
  }
  EXPECT_FALSE(c->PostMessage("one too many"));
  EXPECT_TRUE(c->PostMessage("m17"));  // already held
  EXPECT_FALSE(c->PostMessage(nullptr));
  // A name a transition tests is never refused, and its transition fires.
  EXPECT_TRUE(c->PostMessage("wave"));
  c->Update(16.7f, true);
  EXPECT_EQ(c->GetCurrentState()->GetID(), 2u);
  // The update let the messages go: new names make room by forgetting them.
  for (int i = 0; i < 256; ++i) {
    EXPECT_TRUE(c->PostMessage(("n" + std::to_string(i)).c_str())) << i;
  }
  EXPECT_TRUE(c->PostMessage("rest"));
  c->Update(16.7f, true);
  EXPECT_EQ(c->GetCurrentState()->GetID(), 1u);
}

}  // namespace
