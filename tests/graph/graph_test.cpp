// Building graphs from documents (factories, wiring by IDs, cycles) and
// evaluating them through a controller (active nodes, poses, alt start).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "anim/anim_ctrl.h"
#include "graph/blend_tree.h"
#include "graph/blend_tree_graph_def.h"
#include "graph/blend_tree_graph_state.h"
#include "graph/node_factory.h"
#include "graph/output_node.h"
#include "nodes/animation.h"
#include "support/test_util.h"

using pelm::AnimCtrl;
using pelm::BlendTreeDef;
using pelm::BlendTreeGraphDef;
using pelm::BlendTreeGraphState;
using testutil::Node;
using testutil::Output;

namespace {

// Null covers two cases: no element has that ID, or the element is not a graph. The dynamic_cast
// passes a null pointer through, so callers check the result once before they use it.
BlendTreeDef* RootOf(testutil::Rig& rig, uint32_t state) {
  auto* g = dynamic_cast<BlendTreeGraphDef*>(rig.def()->FindElement(state));
  return g != nullptr ? g->GetRoot() : nullptr;
}

// The graph state has ID 1, so the output node in `children` must name 1 as its parent, as in
// Output(5, 1).
std::string OneGraph(const std::string& children, int bones = 3) {
  return testutil::Definition("[]", "[" + testutil::GraphState(1, "G", children) + "]", "[]",
                              bones);
}

// Keeps each finding as one "path: message" line. It does not install itself: a test sets it for
// the thread before building a rig and takes it off again while it is still alive.
struct DiagCollector : DOLPBase::IDiagnostics {
  void Report(const char* path, const char* message) override {
    lines.push_back(std::string(path) + ": " + message);
  }
  // Searches for a substring, so a needle may match in the path as well as in the message.
  bool Has(const std::string& needle) const {
    for (const auto& l : lines)
      if (l.find(needle) != std::string::npos) return true;
    return false;
  }
  std::vector<std::string> lines;
};

TEST(GraphWiring, ParentListsSlotsAndOverwrites) {
  const std::string children =
      Output(5, 1) + "," + Node("PASSTHROUGH", 10, "5") + "," +
      // 11 and 12 both claim slot 0 of 10: the higher ID wins.
      Node("PASSTHROUGH", 12, "10") + "," + Node("PASSTHROUGH", 11, "10") + "," +
      // 13 takes slot 2 of 20 while nothing takes slots 0 and 1.
      Node("PASSTHROUGH", 20, "[]") + "," + Node("PASSTHROUGH", 13, "20", "\"NODE_ParentIndex\": 2") +
      "," +
      // Parent lists: an array with junk, a single value, a string.
      Node("PASSTHROUGH", 30, "[]") + "," + Node("PASSTHROUGH", 31, "[]") + "," +
      Node("PASSTHROUGH", 14, "[30, -1, \"x\", 31]") + "," + Node("PASSTHROUGH", 15, "\"30\"") +
      "," +
      // Unknown builder: skipped, and nobody is wired to it.
      Node("NOSUCH", 40, "[]") + "," + Node("PASSTHROUGH", 16, "40") + "," +
      // A slot at or above the number of children is not wired.
      Node("PASSTHROUGH", 17, "20", "\"NODE_ParentIndex\": 4000000000");
  testutil::Rig rig(OneGraph(children));
  BlendTreeDef* root = RootOf(rig, 1);
  ASSERT_NE(root, nullptr);
  // The output node 5 names the state's own ID as its parent, which makes it the input of the
  // tree's root.
  EXPECT_EQ(root->inputs, (std::vector<uint32_t>{5}));
  EXPECT_EQ(root->registry.at(5)->inputs, (std::vector<uint32_t>{10}));
  // 12 stands before 11 in the document, so wiring in document order would leave 11 here.
  // Ascending ID order writes 11 first and 12 over it.
  EXPECT_EQ(root->registry.at(10)->inputs, (std::vector<uint32_t>{12}));
  // Taking slot 2 grows the list to three entries, and 0 marks a slot nobody took. Node 17's huge
  // slot leaves no trace; honouring it would ask for a list of four billion entries.
  EXPECT_EQ(root->registry.at(20)->inputs, (std::vector<uint32_t>{0, 0, 13}));
  // The entries -1 and "x" are dropped one by one; the valid IDs around them stay, in their order.
  EXPECT_EQ(root->registry.at(14)->parentIDs, (std::vector<uint32_t>{30, 31}));
  EXPECT_EQ(root->registry.at(30)->inputs, (std::vector<uint32_t>{15 > 14 ? 14u : 14u}));
  EXPECT_EQ(root->registry.at(31)->inputs, (std::vector<uint32_t>{14}));
  // A parent given as a string counts as no parent. Had "30" been read as a number, 15 would have
  // replaced 14 in slot 0 of node 30.
  EXPECT_TRUE(root->registry.at(15)->parentIDs.empty());
  EXPECT_EQ(root->registry.count(40), 0u);
  EXPECT_EQ(root->name, "G");
}

TEST(GraphWiring, CyclesAreLeftUnwiredWithADiagnostic) {
  DiagCollector diag;
  // Wiring happens while the rig is being built, so the collector has to be in place before that
  // and is removed straight after.
  DOLPBase::SetThreadDiagnostics(&diag);
  // 10 -> 11 -> 12 -> 10 and a node that is its own parent.
  const std::string children = Output(5, 1) + "," + Node("PASSTHROUGH", 10, "[5, 12]") + "," +
                               Node("PASSTHROUGH", 11, "10") + "," + Node("PASSTHROUGH", 12, "11") +
                               "," + Node("PASSTHROUGH", 13, "13");
  testutil::Rig rig(OneGraph(children));
  DOLPBase::SetThreadDiagnostics(nullptr);
  BlendTreeDef* root = RootOf(rig, 1);
  ASSERT_NE(root, nullptr);
  // Node 13 names only itself, so refusing that link leaves it without inputs, though it stays in
  // the registry.
  EXPECT_TRUE(root->registry.at(13)->inputs.empty());
  // Wiring runs in ascending ID order: 10 into 5 and 12, 11 into 10, then
  // 12 into 11 would close the loop.
  EXPECT_EQ(root->registry.at(12)->inputs, (std::vector<uint32_t>{10}));
  EXPECT_EQ(root->registry.at(10)->inputs, (std::vector<uint32_t>{11}));
  EXPECT_TRUE(root->registry.at(11)->inputs.empty());
  EXPECT_TRUE(diag.Has("cycle"));
  // Evaluation terminates.
  AnimCtrl* c = rig.Make();
  for (int i = 0; i < 3; ++i) c->Update(16.0f, true);
  // From output 5 the walk reaches 10 and then 11, where the refused link from 12 ends it. The
  // output node itself is not counted.
  EXPECT_GE(c->GetActiveNodeCount(), 2);
}

TEST(GraphWiring, DeepChainsAreCut) {
  std::string children = Output(1000, 1);
  // Builds one chain of 400 nodes: 2000 hangs under the output 1000, 2001 under 2000, and so on
  // down to 2399.
  for (uint32_t i = 0; i < 400; ++i) {
    children += "," + Node("PASSTHROUGH", 2000 + i, std::to_string(i == 0 ? 1000 : 2000 + i - 1));
  }
  testutil::Rig rig(OneGraph(children));
  AnimCtrl* c = rig.Make();
  c->Update(16.0f, true);
  EXPECT_LE(c->GetActiveNodeCount(), BlendTreeGraphDef::kMaxGraphDepth);
  // The lower bound catches a cut that drops far more of the chain than the limit asks for.
  EXPECT_GT(c->GetActiveNodeCount(), 200);
}

TEST(GraphWiring, FactoryTableIsSharedAndReferenceCounted) {
  // The count is shared by the whole process, so each expectation is relative to what was held on
  // entry.
  const int before = pelm::NodeFactoryTableRefCount();
  {
    testutil::Rig a(OneGraph(Output(5, 1)));
    EXPECT_EQ(pelm::NodeFactoryTableRefCount(), before + 1);
    {
      testutil::Rig b(testutil::Definition(
          "[]",
          "[" + testutil::GraphState(1, "A", Output(5, 1)) + "," +
              testutil::GraphState(2, "B", Output(6, 2)) + "]",
          "[]", 2));
      // The references are counted per graph state, not per definition: one from `a` and two from
      // `b` make three.
      EXPECT_EQ(pelm::NodeFactoryTableRefCount(), before + 3);
    }
    EXPECT_EQ(pelm::NodeFactoryTableRefCount(), before + 1);
  }
  EXPECT_EQ(pelm::NodeFactoryTableRefCount(), before);
  // The table can be expected to be gone only if nobody held it before this test began.
  if (before == 0) {
    EXPECT_FALSE(pelm::NodeFactoryTableExists());
  }
  // A state whose own Init fails (no ID) takes no reference.
  testutil::Rig c("{\"HSM_States\": [{\"NODE_Builder\": \"BLENDTREE\", \"BT_Children\": []}]}");
  EXPECT_EQ(pelm::NodeFactoryTableRefCount(), before);
}

TEST(NodeBase, CommonAttributes) {
  // `parents` and `slot` matter only where `ok` is true. A parent list must be present, but it may
  // turn out empty: the string "7" passes with no parents, while a missing member fails the node.
  // 4294967296 is one more than 32 bits can hold and is dropped. A node's own ID stays in its
  // list, since self-links are refused only later, by the wiring.
  struct Case {
    const char* json;
    bool ok;
    std::vector<uint32_t> parents;
    uint32_t slot;
  } cases[] = {
      {"{\"NODE_ID\": 3, \"NODE_ParentIDs\": 7, \"NODE_Name\": \"a\"}", true, {7}, 0},
      {"{\"NODE_ID\": 3, \"NODE_ParentIDs\": [3, -1, \"s\", 9, 4294967296], \"NODE_Name\": \"a\"}",
       true, {3, 9}, 0},
      {"{\"NODE_ID\": 3, \"NODE_ParentIDs\": \"7\", \"NODE_Name\": \"a\", \"NODE_ParentIndex\": 2}",
       true, {}, 2},
      {"{\"NODE_ID\": 3, \"NODE_ParentIDs\": 7}", false, {}, 0},
      {"{\"NODE_ID\": -3, \"NODE_ParentIDs\": 7, \"NODE_Name\": \"a\"}", false, {}, 0},
      {"{\"NODE_ParentIDs\": 7, \"NODE_Name\": \"a\"}", false, {}, 0},
      {"{\"NODE_ID\": 3, \"NODE_Name\": \"a\"}", false, {}, 0},
      {"[]", false, {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    rapidjson::Document doc;
    ASSERT_TRUE(pelm::json::Parse(doc, c.json, std::strlen(c.json)));
    pelm::BRIXBaseNodeDef* d = pelm::CreatePassThroughDef(doc, DOLPBase::GetDefaultAlloc());
    ASSERT_EQ(d != nullptr, c.ok);
    if (d == nullptr) continue;
    EXPECT_EQ(d->parentIDs, c.parents);
    EXPECT_EQ(d->parentIndex, c.slot);
    // The higher slot goes first to show that the list grows with zeros and that a later, lower
    // slot does not shrink it: {0, 0, 9} and then {4, 0, 9}.
    d->SetInput(2, 9);
    d->SetInput(0, 4);
    EXPECT_EQ(d->inputs, (std::vector<uint32_t>{4, 0, 9}));
    // The definition was created directly and belongs to no tree, so the test has to release it.
    d->Release();
  }
  rapidjson::Document doc;
  doc.SetObject();
  EXPECT_EQ(pelm::CreatePassThroughDef(doc, nullptr), nullptr);
}

// ---- Evaluation

class GraphEval : public ::testing::Test {
 protected:
  void SetUp() override {
    // At 30 frames a second 100 ms are three frames, and the tests below expect position.x to
    // equal the frame number.
    dir.Write("ramp.json", testutil::RampClip(3, 31, 30.0f));
  }
  testutil::TempDir dir;
};

TEST_F(GraphEval, ActiveListOrderPosesAndFullFlag) {
  const std::string children =
      Output(5, 1) + "," + Node("PASSTHROUGH", 7, "5") + "," +
      Node("ANIMATION", 9, "7", "\"ANIM_ClipName\": \"ramp.json\", \"NODE_Loop\": true");
  testutil::Rig rig(OneGraph(children), dir.path());
  AnimCtrl* c = rig.Make();
  auto* g = c->GetCurrentGraphState();
  ASSERT_NE(g, nullptr);
  // The buffer starts with a known fill, so a bone that was never written can be told from one
  // that was.
  auto pose = testutil::Poisoned(3);
  EXPECT_FALSE(g->GetFinalPose(pose.data(), 0)) << "before the first update";
  c->Update(100.0f, true);
  ASSERT_EQ(c->GetActiveNodeCount(), 2);
  unsigned int ids[2] = {0, 0};
  EXPECT_TRUE(c->GetActiveNodeList(ids));
  // A node is listed ahead of its input: the pass-through 7 first, then the clip node 9 that feeds
  // it.
  EXPECT_EQ(ids[0], 7u);
  EXPECT_EQ(ids[1], 9u);
  // A pass-through hands on its input's pose, so the index that arrives at the top is the one of
  // node 9.
  EXPECT_EQ(g->GetFinalIndex(), g->FindNode(9)->poseIndex);
  EXPECT_FALSE(c->GetPoseByNodeID(5, pose.data(), 0)) << "the output node is never listed";
  EXPECT_TRUE(c->GetPoseByNodeID(9, pose.data(), 0));
  EXPECT_NEAR(pose[2].position.x, 3.0f, 1e-4f) << "frame 3 of the ramp at 100 ms";
  EXPECT_TRUE(pose[2].valid);

  // Zero and negative counts mean all bones, and a count above the skeleton's is held to it, so 5
  // copies 3. Smaller counts copy just that many bones.
  struct CountCase {
    int count;
    int copied;
  } counts[] = {{0, 3}, {-1, 3}, {5, 3}, {2, 2}, {1, 1}};
  for (const CountCase& cc : counts) {
    auto out = testutil::Poisoned(3);
    ASSERT_TRUE(g->GetFinalPose(out.data(), cc.count));
    for (int b = 0; b < 3; ++b) {
      const auto* bytes = reinterpret_cast<const unsigned char*>(&out[b]);
      // A bone counts as untouched only if both sampled bytes still hold the 0xde fill. With a
      // count of 2, bones 0 and 1 are overwritten and bone 2 must keep it.
      const bool untouched = bytes[0] == 0xde && bytes[35] == 0xde;
      EXPECT_EQ(untouched, b >= cc.copied) << "count " << cc.count << " bone " << b;
    }
  }

  // Without the full-update flag the output node hands out no pose.
  c->Update(100.0f, false);
  EXPECT_EQ(g->GetBT()->poseIndex, -1);
  EXPECT_FALSE(c->GetFinalPose(pose.data()));
  EXPECT_FALSE(g->GetFinalPose(pose.data(), 0));
  // The controller's own buffer kept the last full pose.
  EXPECT_NEAR(c->GetFinalPoseBuffer()[2].position.x, 3.0f, 1e-4f);
}

TEST_F(GraphEval, PassThroughReachedTwiceUpdatesOnce) {
  // 20 feeds both inputs of a Blend2-free diamond: 10 <- 11 <- 20 and 10's
  // second input 20 directly.
  const std::string children =
      Output(5, 1) + "," + Node("PASSTHROUGH", 10, "5") + "," + Node("PASSTHROUGH", 11, "10") +
      "," + Node("PASSTHROUGH", 20, "[11, 10]", "\"NODE_ParentIndex\": 0") + "," +
      Node("ANIMATION", 30, "20", "\"ANIM_ClipName\": \"ramp.json\"");
  testutil::Rig rig(OneGraph(children), dir.path());
  AnimCtrl* c = rig.Make();
  c->Update(16.0f, true);
  // 10's slot 0 is taken by 11 and then by 20 (higher ID); 11 still lists 20.
  std::vector<unsigned int> ids(static_cast<size_t>(c->GetActiveNodeCount()));
  c->GetActiveNodeList(ids.data());
  int seen20 = 0;
  // Adds one for each listing of 20, so a second visit within the same update would give 2.
  for (unsigned int id : ids) seen20 += (id == 20);
  EXPECT_EQ(seen20, 1);
}

TEST_F(GraphEval, CopiesOfAGraphStateOwnNothing) {
  // A copy answers for the same tree; taking it down must leave the
  // original's node states alive: the original keeps evaluating its clip.
  const std::string children =
      Output(5, 1) + "," +
      Node("ANIMATION", 6, "5", "\"ANIM_ClipName\": \"ramp.json\", \"NODE_Loop\": true");
  testutil::Rig rig(OneGraph(children), dir.path());
  AnimCtrl* c = rig.Make();
  c->Update(100.0f, true);
  BlendTreeGraphState* g = c->GetCurrentGraphState();
  ASSERT_NE(g, nullptr);
  {
    // The block makes the copy's destructor run as well, after its Uninit and before the original
    // is updated again.
    BlendTreeGraphState copy(*g);
    EXPECT_EQ(copy.GetActiveNodeCount(), 1);
    EXPECT_NE(copy.FindNode(6), nullptr);
    copy.Uninit();  // must not destroy the original's node states
  }
  c->Update(100.0f, true);
  EXPECT_EQ(c->GetActiveNodeCount(), 1);
  std::vector<pelm::BoneData> pose = testutil::Poisoned(static_cast<size_t>(c->GetBoneCount()));
  ASSERT_TRUE(c->GetFinalPose(pose.data()));
  EXPECT_TRUE(pose[0].valid);
  // Two updates of 100 ms at 30 frames a second arrive at frame 6. A clip node that had been
  // destroyed or restarted would not give this value.
  EXPECT_NEAR(pose[0].position.x, 6.0f, 1e-4f) << "the clip played on through the copy's end";
}

TEST_F(GraphEval, EmptyTreeReportsPoseZero) {
  testutil::Rig rig(OneGraph(""), dir.path());
  AnimCtrl* c = rig.Make();
  c->Update(16.0f, true);
  // Without an output node the root reports index 0, not the -1 it has after an update without
  // poses.
  EXPECT_EQ(c->GetCurrentGraphState()->GetBT()->poseIndex, 0);
  EXPECT_EQ(c->GetActiveNodeCount(), 0);
}

TEST_F(GraphEval, AltStartLivesIntoTheSecondUpdate) {
  testutil::Rig rig(OneGraph(Output(5, 1)), dir.path());
  AnimCtrl* c = rig.Make();
  c->Update(16.0f, true);
  BlendTreeGraphState* g = c->GetCurrentGraphState();
  // Read before the start is set, because the lifetime is counted in frames: set at f, it still
  // holds at f + 1 and is gone at f + 2.
  const int f = g->GetCurrentFrame();
  g->SetAltStart(0.5f, true);
  EXPECT_TRUE(g->UseAltStart());
  c->Update(16.0f, true);  // counter f + 1
  EXPECT_EQ(g->GetCurrentFrame(), f + 1);
  EXPECT_TRUE(g->UseAltStart());
  c->Update(16.0f, true);  // counter f + 2
  EXPECT_FALSE(g->UseAltStart());
  // The first start has already run out, so a fresh one is set for Exit to drop.
  g->SetAltStart(1.0f, false);
  g->Exit();
  EXPECT_FALSE(g->UseAltStart()) << "leaving the state drops its alternative start";
  // The test called Exit itself and not through the controller, so it enters the state again
  // before the rig goes away.
  g->Enter();
}

TEST_F(GraphEval, LodMaskLevelsAndEmptyMaskList) {
  dir.Write("m.json", "{\"maskData\": [true, false, true]}");
  testutil::Rig rig(testutil::Definition("[]", "[" + testutil::GraphState(1, "G", Output(5, 1)) + "]",
                                         "[]", 3, "\"LOD_MaskFiles\": [\"\", \"m.json\"]"),
                    dir.path());
  AnimCtrl* c = rig.Make();
  BlendTreeGraphState* g = c->GetCurrentGraphState();
  EXPECT_EQ(g->GetCurrentLODMask().size(), 3u);
  // The graph state asks for the mask of the controller's current level, so changing the level
  // here changes what `g` returns without another update.
  c->SetLOD(1);
  EXPECT_EQ(g->GetCurrentLODMask(), (std::vector<bool>{true, false, true}));
  testutil::Rig none(testutil::Definition("[]", "[" + testutil::GraphState(1, "G", Output(5, 1)) + "]",
                                          "[]", 3, "\"LOD_MaskFiles\": []"));
  AnimCtrl* n = none.Make();
  EXPECT_TRUE(n->GetCurrentGraphState()->GetCurrentLODMask().empty());
  // With no mask there is no highest level, which is given as -1. Level 0 can still be set, and
  // the mask for it is simply empty.
  EXPECT_EQ(n->GetMaxLOD(), -1);
  n->SetLOD(0);
  EXPECT_EQ(n->GetLOD(), 0);
}

}  // namespace
