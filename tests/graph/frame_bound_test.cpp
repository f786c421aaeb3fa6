// The frame bound of a graph: what one update can take from the pool and
// the active-node list, counted along the wiring, and that a controller
// running the graph never needs more than the bound says.
#include "graph/frame_bound.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "anim/anim_ctrl.h"
#include "graph/blend_tree_graph_def.h"
#include "graph/blend_tree_graph_state.h"
#include "pose/pose_pool.h"
#include "support/joint_util.h"
#include "support/test_util.h"

namespace {

using testutil::Node;
using testutil::Output;

std::string Clip(uint32_t id, const std::string& parent, int slot = 0) {
  return Node("ANIMATION", id, parent,
              "\"NODE_ParentIndex\": " + std::to_string(slot) +
                  ", \"ANIM_ClipName\": \"a.json\", \"NODE_Loop\": true");
}

struct BoundCase {
  const char* name;
  std::string children;
  pelm::FrameBound expected;  // posesFull, posesOther, deltas, active
  // Buffers of an update without poses by the controller's node states,
  // which know that their clips loaded.
  uint32_t statePosesOther;
};

TEST(FrameBound, CountsEachNodeOncePerCallAlongTheWiring) {
  const std::string blend = Node("BLEND2", 20, "10", "\"BLEND_WeightParam\": 0");
  const std::vector<BoundCase> cases = {
      // Root, output, blend and two clips: the clips take a buffer on every
      // update (without their clip they still hand out one), the blend on
      // full ones; each takes up to three root-motion records.
      {"blend2",
       Output(10, 1) + "," + blend + "," + Clip(21, "20", 0) + "," + Clip(22, "20", 1),
       {3, 2, 15, 5},
       0},
      // A node reached through two pass-throughs runs once per frame...
      {"shared clip",
       jointutil::TwoParentsOf(Clip(30, jointutil::kSharedParents)),
       {2, 1, 18, 6},
       0},
      // ... one that runs on every call is counted once per call.
      {"shared rest-pose node",
       jointutil::TwoParentsOf(Node("MMNODE", 30, jointutil::kSharedParents)),
       {3, 2, 21, 7},
       2},
      // A blend of many inputs plays a pair: counted down the graph, the
      // bound is the blend and its two costliest inputs, not all five.
      {"blend of five",
       Output(10, 1) + "," +
           Node("BLENDN", 20, "10",
                "\"BLEND_WeightParam\": 0, \"BLENDN_RangeMin\": 0.0, \"BLENDN_RangeMax\": 1.0") +
           "," + Clip(21, "20", 0) + "," + Clip(22, "20", 1) + "," + Clip(23, "20", 2) + "," +
           Clip(24, "20", 3) + "," + Clip(25, "20", 4),
       {3, 2, 15, 5},
       0},
      // Unreached nodes cost nothing.
      {"unreached clip",
       Output(10, 1) + "," + Clip(21, "10") + "," + Clip(40, "[]"),
       {1, 1, 9, 3},
       0},
  };
  testutil::TempDir dir;
  dir.Write("a.json", testutil::RampClip(3, 31, 30.0f));
  for (const BoundCase& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::Rig rig(
        testutil::Definition("[{\"PARAM_Name\": \"w\", \"PARAM_Type\": \"float\"}]",
                             "[" + testutil::GraphState(1, "G", c.children) + "]", "[]", 3),
        dir.path());
    auto* g = dynamic_cast<pelm::BlendTreeGraphDef*>(rig.def()->FindElement(1));
    ASSERT_NE(g, nullptr);
    const pelm::FrameBound& b = g->GetFrameBound();
    EXPECT_EQ(b.posesFull, c.expected.posesFull);
    EXPECT_EQ(b.posesOther, c.expected.posesOther);
    EXPECT_EQ(b.deltas, c.expected.deltas);
    EXPECT_EQ(b.active, c.expected.active);
    // Running it, full updates and others, never needs more.
    pelm::AnimCtrl* ctrl = rig.Make();
    ASSERT_NE(ctrl, nullptr);
    ASSERT_NE(ctrl->GetCurrentGraphState(), nullptr);
    const pelm::FrameBound& s = ctrl->GetCurrentGraphState()->GetFrameBound();
    EXPECT_EQ(s.posesFull, b.posesFull);
    EXPECT_EQ(s.posesOther, c.statePosesOther);
    EXPECT_EQ(s.active, b.active);
    for (int f = 0; f < 20; ++f) {
      ctrl->SetParameter(0, static_cast<float>(f % 5) / 4.0f);
      ctrl->Update(16.7f, f % 3 != 0);
      EXPECT_LE(ctrl->GetActiveNodeCount(), static_cast<int>(b.active));
      EXPECT_LE(ctrl->GetPosePool().GetFrameBufferCount(), s.posesFull + s.posesOther);
    }
  }
}

}  // namespace
