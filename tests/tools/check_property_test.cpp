// Property test over generated definitions (tests/support/def_grammar.h):
// a sound definition checks clean and plays a finite, normalised final pose
// on every frame while its parameters change; the same definition with one
// fault injected into one node gets a finding located at that node.
#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <cmath>
#include <string>
#include <vector>

#include "support/def_grammar.h"
#include "support/run_tool.h"
#include "support/test_util.h"

namespace {

using defgrammar::Generated;
using defgrammar::Grammar;

// Replaces the first `from` in `s` with `to`; false when there is none.
bool ReplaceOnce(std::string* s, const std::string& from, const std::string& to) {
  const size_t at = s->find(from);
  if (at == std::string::npos) return false;
  s->replace(at, from.size(), to);
  return true;
}

// Injects one fault into node `k` of `g`; returns the JSON location the
// finding must be at or below.
std::string InjectFault(Grammar* grammar, Generated* g, size_t k) {
  std::string& node = g->nodes[k];
  const std::string where = "/HSM_States/0/BT_Children/" + std::to_string(k);
  const std::string& kind = g->kinds[k];
  switch (grammar->Draw(3)) {
    case 0:  // a misspelt builder
      ReplaceOnce(&node, "\"NODE_Builder\": \"" + kind + "\"",
                  "\"NODE_Builder\": \"" + kind + "Q\"");
      return where + "/NODE_Builder";
    case 1:  // an input slot that is not a number
      if (ReplaceOnce(&node, "\"NODE_ParentIndex\": ", "\"NODE_ParentIndex\": \"x\", \"_was\": ")) {
        return where + "/NODE_ParentIndex";
      }
      break;
    default:
      break;
  }
  // A fault of the node's own kind.
  if (ReplaceOnce(&node, "\"ANIM_ClipName\": \"c", "\"ANIM_ClipName\": \"gone")) {
    return where + "/ANIM_ClipName";
  }
  if (ReplaceOnce(&node, "\"BLEND_WeightParam\": 0", "\"BLEND_WeightParam\": 7")) {
    return where + "/BLEND_WeightParam";
  }
  if (ReplaceOnce(&node, "\"SWITCH_SelectParam\": 1", "\"SWITCH_SelectParam\": 0")) {
    return where + "/SWITCH_SelectParam";
  }
  if (ReplaceOnce(&node, "\"SPEED_Param\": 0", "\"SPEED_Param\": 9")) {
    return where + "/SPEED_Param";
  }
  if (ReplaceOnce(&node, "\"SEQ_PlayOrder\": ", "\"SEQ_PlayOrder\": -")) {
    return where + "/SEQ_PlayOrder";
  }
  if (ReplaceOnce(&node, "\"SINGLEFRAME_Mode\": ", "\"SINGLEFRAME_Mode\": 1e39, \"_was\": ")) {
    return where + "/SINGLEFRAME_Mode";
  }
  ReplaceOnce(&node, "\"NODE_Builder\": \"" + kind + "\"", "\"NODE_Builder\": \"" + kind + "Q\"");
  return where + "/NODE_Builder";
}

// Plays `text` for 60 frames, changing the parameters on the way; every
// frame's final pose must exist, be finite and have unit rotations.
void ExpectSoundPoses(const std::string& text, const std::string& root) {
  testutil::Rig rig(text, root);
  pelm::AnimCtrl* c = rig.Make();
  ASSERT_NE(c, nullptr);
  for (int frame = 0; frame < 60; ++frame) {
    c->SetParameter(0u, static_cast<float>((frame * 7) % 11) / 10.0f);
    c->SetParameter(1u, (frame / 15) % 3);
    c->Update(33.3f, true);
    std::vector<pelm::BoneData> pose = testutil::Poisoned(defgrammar::kBones);
    ASSERT_TRUE(c->GetFinalPose(pose.data())) << "frame " << frame;
    for (const pelm::BoneData& b : pose) {
      const pelm::KQuaternion& q = b.rotation;
      ASSERT_TRUE(std::isfinite(b.position.x) && std::isfinite(b.position.y) &&
                  std::isfinite(b.position.z))
          << "frame " << frame;
      ASSERT_NEAR(std::sqrt(q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w), 1.0f, 1e-3f)
          << "frame " << frame;
    }
  }
}

TEST(CheckProperty, SoundDefinitionsPlayAndFaultsAreLocated) {
  testutil::TempDir dir;
  defgrammar::WriteClips(dir);
  Grammar grammar(2026);
  for (int round = 0; round < 200; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    Generated g = grammar.Make();
    const bool faulty = round % 2 == 1 && g.nodes.size() > 1;
    std::string location;
    if (faulty) {
      const size_t k = 1 + grammar.Draw(static_cast<uint32_t>(g.nodes.size() - 1));
      location = InjectFault(&grammar, &g, k);
    }
    const std::string text = Grammar::Text(g);
    dir.Write("def.json", text);
    const runtool::Result r = runtool::RunTool({"check", dir.path() + "def.json", "--json"});
    rapidjson::Document doc;
    doc.Parse(r.out.c_str());
    ASSERT_FALSE(doc.HasParseError()) << r.out << r.err;
    if (!faulty) {
      ASSERT_EQ(r.status, 0) << text << "\n" << r.out;
      ExpectSoundPoses(text, dir.path());
      continue;
    }
    EXPECT_EQ(r.status, 1) << text << "\n" << r.out;
    bool located = false;
    for (const auto& f : doc["findings"].GetArray()) {
      const std::string path = f["path"].GetString();
      located = located || path == location;
    }
    EXPECT_TRUE(located) << "no finding at " << location << " for\n" << text << "\n" << r.out;
  }
}

}  // namespace
