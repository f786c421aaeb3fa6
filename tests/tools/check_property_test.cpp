// Property test over generated definitions (tests/support/def_grammar.h):
// a sound definition checks clean and plays a finite, normalised final pose
// on every frame while its parameters change and messages arrive; the same
// kind of definition with one fault injected gets a finding located at the
// fault, and `check` exits 1.
#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <cmath>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "support/def_grammar.h"
#include "support/run_tool.h"
#include "support/test_util.h"

namespace {

using defgrammar::Fault;
using defgrammar::FaultClass;
using defgrammar::Grammar;
using defgrammar::J;

// Plays `text` for 90 frames while the host does what it may: parameters
// set inside and far outside the ranges the nodes use, frame times from 0 to
// hours, the conditions' message posted, the level of detail switched. Every
// frame's final pose must exist, be finite and have unit rotations.
void ExpectSoundPoses(const std::string& text, const std::string& root) {
  testutil::Rig rig(text, root);
  pelm::AnimCtrl* c = rig.Make();
  ASSERT_NE(c, nullptr);
  static const float kW[] = {-5.0f, 0.0f, 0.3f, 0.5f, 1.0f, 7.0f, 1e30f, -1e30f};
  static const int kS[] = {-1, 0, 1, 2, 5, 1 << 30};
  static const float kV[] = {0.0f, 1.0f, -3.0f, 1e3f, 1e20f, -1e30f};
  static const float kDt[] = {0.0f, 1.0f, 16.6f, 33.3f, 250.0f, 5000.0f, 1e7f};
  for (int frame = 0; frame < 90; ++frame) {
    c->SetParameter(static_cast<unsigned>(defgrammar::kWeight), kW[(frame * 7) % 8]);
    c->SetParameter(static_cast<unsigned>(defgrammar::kSelect), kS[(frame / 5) % 6]);
    c->SetParameter(static_cast<unsigned>(defgrammar::kVector), kV[frame % 6], kV[(frame + 1) % 6],
                    kV[(frame + 2) % 6]);
    c->SetParameter(static_cast<unsigned>(defgrammar::kAngles), kV[(frame + 3) % 6],
                    kV[(frame + 4) % 6], kV[frame % 6]);
    if (frame % 20 == 10) c->PostMessage(defgrammar::kMessage);
    if (frame % 30 == 0) c->SetLOD(frame / 30 % 2);
    c->Update(kDt[(frame * 5) % 7], true);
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

// The seed and the number of rounds: fixed for CI; DEFGRAMMAR_SEED and
// DEFGRAMMAR_ROUNDS explore further by hand.
unsigned FromEnvironment(const char* name, unsigned fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != 0 ? static_cast<unsigned>(std::strtoul(v, nullptr, 10)) : fallback;
}

TEST(CheckProperty, SoundDefinitionsPlayAndFaultsAreLocated) {
  testutil::TempDir dir;
  defgrammar::WriteClips(dir);
  const unsigned seed = FromEnvironment("DEFGRAMMAR_SEED", 2026);
  const int rounds = static_cast<int>(FromEnvironment("DEFGRAMMAR_ROUNDS", 400));
  Grammar grammar(seed);
  std::set<std::string> builders;
  std::set<int> classes;
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE("seed " + std::to_string(seed) + ", round " + std::to_string(round));
    J def = grammar.Make();
    for (const auto& n : defgrammar::detail::Nodes(&def)) builders.insert(n.builder);
    const bool faulty = round % 2 == 1;
    Fault fault;
    if (faulty) {
      int cls = -1;
      while (!defgrammar::InjectFault(&grammar, &def, &fault, &cls)) {
      }
      classes.insert(cls);
    }
    const std::string text = def.Text();
    dir.Write("def.json", text);
    const runtool::Result r = runtool::RunTool({"check", dir.path() + "def.json", "--json"});
    rapidjson::Document doc;
    doc.Parse(r.out.c_str());
    ASSERT_FALSE(doc.HasParseError()) << r.out << r.err;
    if (!faulty) {
      EXPECT_EQ(r.status, 0) << text << "\n" << r.out;
      ExpectSoundPoses(text, dir.path());
      continue;
    }
    // Clean is a promise to play, whatever was injected.
    if (r.status == 0) ExpectSoundPoses(text, dir.path());
    const std::string location = fault.Location(def);
    EXPECT_EQ(r.status, 1) << fault.what << "\n" << text << "\n" << r.out;
    bool located = false;
    for (const auto& f : doc["findings"].GetArray()) {
      const std::string path = f["path"].GetString();
      located =
          located || path == location || path.compare(0, location.size() + 1, location + "/") == 0;
    }
    EXPECT_TRUE(located) << fault.what << ": no finding at " << location << " for\n"
                         << text << "\n"
                         << r.out;
  }
  // The grammar reaches every node type and every class of fault.
  EXPECT_EQ(builders.size(), 20u);
  EXPECT_EQ(classes.size(), static_cast<size_t>(FaultClass::kCount));
}

}  // namespace
