// Graph states take their frame context from the machine that owns them:
// a controller's graphs see its frame number and full-update flag, and a
// machine that gives no context gets no graph state at all.
#include "graph/frame_context.h"

#include <gtest/gtest.h>

#include <string>

#include "anim/anim_ctrl.h"
#include "graph/blend_tree_graph_state.h"
#include "host/hsm.h"
#include "support/test_util.h"

namespace {

std::string PassThroughGraph() {
  return testutil::Definition(
      "[]",
      "[" +
          testutil::GraphState(
              1, "G", testutil::Output(5, 1) + "," + testutil::Node("PASSTHROUGH", 7, "5")) +
          "]",
      "[]", 3);
}

TEST(FrameContext, GraphUpdatesStampTheFrameAndTheFullUpdateFlag) {
  testutil::Rig rig(PassThroughGraph());
  pelm::AnimCtrl* c = rig.Make();
  ASSERT_NE(c, nullptr);
  const pelm::FrameContext* ctx = c->GetFrameContext();
  ASSERT_NE(ctx, nullptr);
  EXPECT_EQ(ctx->boneCount, 3);
  for (bool full : {true, false, false, true}) {
    SCOPED_TRACE(full ? "full" : "without poses");
    c->Update(16.0f, full);
    EXPECT_EQ(ctx->frame, c->GetCurrentFrame());
    EXPECT_EQ(ctx->fullUpdate, full);
    EXPECT_EQ(c->GetCurrentGraphState()->IsFullUpdate(), full);
  }
}

TEST(FrameContext, AMachineWithoutAContextGetsNoGraphState) {
  testutil::Rig rig(PassThroughGraph());
  ASSERT_NE(rig.def(), nullptr);
  pelm::AnimCtrl* c = rig.Make();
  ASSERT_NE(c, nullptr);
  EXPECT_NE(c->FindState(1), nullptr) << "the controller has its graph state";

  // A plain machine bound to the same definition: the graph state's Init
  // finds no frame context, so the state is not created.
  pelm::HSM plain;
  plain.SetDef(rig.def());
  plain.SetAlloc(rig.def()->GetAlloc());
  EXPECT_EQ(plain.Init(), 1);
  EXPECT_EQ(plain.FindState(1), nullptr);
  plain.Update(16.0f, true);  // nothing to run, nothing to crash on
  EXPECT_EQ(plain.Uninit(), 1);
}

}  // namespace
