// The bundled definition that uses every node type: it loads from the
// examples folder without a node skipped, and a controller driven through
// all of its modes for a few hundred frames gives finite, normalised poses
// and evaluates every node at some point.
#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <cmath>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "anim/anim_ctrl.h"
#include "anim/anim_ctrl_def.h"
#include "anim/anim_ctrl_manager.h"
#include "graph/blend_tree.h"
#include "graph/blend_tree_graph_def.h"
#include "host/base_lib.h"
#include "support/joint_util.h"
#include "support/test_util.h"

namespace {

// Binary mode keeps the bytes as they are on disk. A file that cannot be opened gives an empty
// string, which the test asserts against.
std::string ReadText(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Node IDs and builder names of the file's only graph state.
struct Listed {
  std::set<uint32_t> ids;
  std::set<std::string> builders;
  // Counts the children themselves, so it exceeds ids.size() when an ID repeats or is absent.
  size_t count = 0;
};

// Reads the JSON without the library's own loader, which gives the test an independent list to
// hold against what was built. If the text does not parse, or does not hold exactly one state, the
// result stays empty and the comparison of builder names fails.
Listed ListChildren(const std::string& text) {
  Listed out;
  rapidjson::Document doc;
  doc.Parse(text.c_str(), text.size());
  if (doc.HasParseError() || !doc.IsObject()) return out;
  const auto states = doc.FindMember("HSM_States");
  if (states == doc.MemberEnd() || !states->value.IsArray() || states->value.Size() != 1) {
    return out;
  }
  const auto children = states->value[0].FindMember("BT_Children");
  if (children == states->value[0].MemberEnd() || !children->value.IsArray()) return out;
  for (const auto& c : children->value.GetArray()) {
    const auto id = c.FindMember("NODE_ID");
    const auto builder = c.FindMember("NODE_Builder");
    if (id != c.MemberEnd() && id->value.IsUint()) out.ids.insert(id->value.GetUint());
    if (builder != c.MemberEnd() && builder->value.IsString()) {
      out.builders.insert(builder->value.GetString());
    }
    ++out.count;
  }
  return out;
}

TEST(AllNodesExample, EveryNodeTypeLoadsPlaysAndIsEvaluated) {
  // The file name is appended directly, so the configured folder has to end with a separator.
  const std::string root = ANIMCTRL_EXAMPLES_DIR;
  const std::string text = ReadText(root + "all_nodes.json");
  ASSERT_FALSE(text.empty());
  const Listed listed = ListChildren(text);
  // The sets are compared for equality: a type missing from the example fails, and so does a
  // builder name that is not listed here. A node type added to the example must be added to this
  // list too.
  const std::set<std::string> allTypes = {"BLEND2",
                                          "BLENDN",
                                          "FEATHERBLEND2",
                                          "LOOKATIK",
                                          "SWITCH",
                                          "BLENDTREE",
                                          "OUTPUT",
                                          "ANIMATION",
                                          "FILTER",
                                          "PASSTHROUGH",
                                          "MODIFYJOINTTRANSFORM",
                                          "ADDTRAJECTORY",
                                          "SETEFFECTORIK",
                                          "SOLVERIK",
                                          "MMNODE",
                                          "EXTRACTJOINTINFO",
                                          "SEQUENCER",
                                          "SINGLEFRAME",
                                          "MODIFYPLAYBACKSPEED",
                                          "SIMPLESM"};
  EXPECT_EQ(allTypes, listed.builders);
  EXPECT_EQ(listed.count, listed.ids.size()) << "node IDs repeat";

  pelm::AnimCtrlManager mgr;
  // The definition is loaded from memory and brings no folder with it, so the root path is set
  // before the load.
  mgr.SetClientRootPath(root);
  std::string key;
  {
    // The inner scope limits the sink to the load, so reports made while the controller runs do
    // not count against it.
    jointutil::DiagSink sink;
    key = mgr.LoadAnimDefFromBuffer(text.data(), text.size(), "all_nodes");
    EXPECT_TRUE(sink.reports.empty()) << sink.All();
  }
  ASSERT_FALSE(key.empty());
  pelm::AnimCtrlDef* def = mgr.FindAnimDef(key);
  ASSERT_NE(def, nullptr);
  auto* graph = dynamic_cast<pelm::BlendTreeGraphDef*>(def->FindElement(1));
  ASSERT_NE(graph, nullptr);
  ASSERT_NE(graph->GetRoot(), nullptr);
  std::set<uint32_t> built;
  for (const auto& entry : graph->GetRoot()->registry) built.insert(entry.first);
  EXPECT_EQ(listed.ids, built) << "a node definition was not built";

  // The machine is handed back through HSMManager::DestroyMachine at the end of the test.
  auto* c = dynamic_cast<pelm::AnimCtrl*>(mgr.CreateMachine(key));
  ASSERT_NE(c, nullptr);
  c->Start();
  const int bones = c->GetBoneCount();
  ASSERT_EQ(bones, 61);
  const int speed = c->FindParameter("speed");
  const int direction = c->FindParameter("direction");
  const int mode = c->FindParameter("mode");
  const int layer = c->FindParameter("upperLayer");
  const int look = c->FindParameter("lookWeight");
  const int target = c->FindParameter("lookTarget");
  const int head = c->FindParameter("headAngles");
  const int hand = c->FindParameter("handPosition");
  const int rate = c->FindParameter("playRate");
  const int stance = c->FindParameter("stance");
  // A parameter that is not found shows as a negative index. Stopping here keeps a renamed
  // parameter from leaving a part of the graph undriven without notice.
  for (int p : {speed, direction, mode, layer, look, target, head, hand, rate, stance}) {
    ASSERT_GE(p, 0);
  }

  // Collects the union over all frames, because the modes take turns and one frame need not reach
  // each node.
  std::set<uint32_t> seen;
  std::vector<pelm::BoneData> pose = testutil::Poisoned(static_cast<size_t>(bones));
  const float dt = 1000.0f / 60.0f;
  int posesChecked = 0;
  // 600 frames of 16.67 ms make ten seconds. The integer division below steps the mode through 0,
  // 1, 2 and 3, with 150 frames each.
  for (int frame = 0; frame < 600; ++frame) {
    const float t = frame * dt / 1000.0f;
    // Each locomotion mode for 2.5 seconds; within it the blend parameters
    // sweep their ranges.
    c->SetParameter(mode, frame / 150);
    // The offsets keep the sweeps in range: speed and layer stay within 0 to 1, direction swings
    // between -1.2 and 1.2, and the playback rate stays between 0.25 and 1.75, so it does not
    // reach zero.
    c->SetParameter(speed, 0.5f + 0.5f * std::sin(t * 3.0f));
    c->SetParameter(direction, 1.2f * std::sin(t * 2.1f));
    c->SetParameter(layer, 0.5f + 0.5f * std::cos(t * 1.3f));
    c->SetParameter(look, 0.5f);
    c->SetParameter(target, std::sin(t), 1.6f, 1.0f);
    c->SetParameter(head, 20.0f * std::sin(t * 4.0f), 10.0f, -5.0f);
    c->SetParameter(rate, 1.0f + 0.75f * std::sin(t * 0.7f));
    // In the embedded machine's mode: idle, then the walk-run sequence long
    // enough to reach the run, cut short once by a message, then idle.
    c->SetParameter(stance, frame >= 320 && frame < 430 ? 1 : 0);
    if (frame == 410) c->PostMessage("toIdle");
    // The level changes at frames 160, 320 and 480, which are 10, 20 and 30 frames into a mode.
    // Each switch of level thus happens while a mode is already playing, and not together with a
    // mode change.
    c->SetLOD((frame / 160) % 3);
    const bool full = frame % 5 != 4;
    c->Update(dt, full);

    const std::vector<unsigned int> active = jointutil::ActiveNodes(c);
    seen.insert(active.begin(), active.end());
    // The active nodes were collected above, so partial updates still count towards coverage. Only
    // the checks on the pose and the values read back are left out.
    if (!full) continue;
    ASSERT_TRUE(c->GetFinalPose(pose.data())) << "frame " << frame;
    ++posesChecked;
    for (int b = 0; b < bones; ++b) {
      const pelm::BoneData& d = pose[b];
      const float* v[] = {&d.position.x, &d.position.y, &d.position.z, &d.rotation.x,
                          &d.rotation.y, &d.rotation.z, &d.rotation.w, &d.scale};
      for (const float* x : v) ASSERT_TRUE(std::isfinite(*x)) << "frame " << frame << " bone " << b;
      const float len = std::sqrt(d.rotation.x * d.rotation.x + d.rotation.y * d.rotation.y +
                                  d.rotation.z * d.rotation.z + d.rotation.w * d.rotation.w);
      ASSERT_NEAR(1.0f, len, 1e-4f) << "frame " << frame << " bone " << b;
    }
    pelm::KVec3 p;
    pelm::KQuaternion q;
    ASSERT_TRUE(c->GetTrajectoryDelta(1.0f, &p, &q));
    for (float x : {p.x, p.y, p.z, q.x, q.y, q.z, q.w}) ASSERT_TRUE(std::isfinite(x)) << frame;
    // The loop reads this parameter but does not set it. Starting from NAN makes the check fail if
    // GetParameter returns true without writing all three values.
    float hx = NAN, hy = NAN, hz = NAN;
    ASSERT_TRUE(c->GetParameter(hand, hx, hy, hz));
    ASSERT_TRUE(std::isfinite(hx) && std::isfinite(hy) && std::isfinite(hz)) << frame;
  }
  // One update in five is partial, so 480 of the 600 frames are checked. The bound catches a loop
  // that skipped its checks.
  EXPECT_GT(posesChecked, 400);
  // The output node never lists itself; every other node was evaluated.
  std::set<uint32_t> expected = listed.ids;
  expected.erase(100);
  // Equality works both ways: a node that was not evaluated fails, and so does an active ID that
  // the file does not list.
  EXPECT_EQ(expected, seen);
  pelm::HSMManager::DestroyMachine(c);
}

}  // namespace
