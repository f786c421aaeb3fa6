// Getting started with animctrl (docs/getting-started.md): load a controller
// definition, for example one written by animctrl-import, play it for two
// seconds at 60 frames per second, and print the last bone's model-space
// position and the tag events the clips raise.
//
//   animctrl-import arm.gltf --out character
//   ./getting_started character/skeleton.json
//
// Clip names inside the definition ("clips/wave.json") are looked up below
// the definition's own directory.
#include <animctrl/anim/anim_ctrl.h>
#include <animctrl/anim/anim_ctrl_manager.h>
#include <animctrl/anim/event_view.h>
#include <animctrl/version.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Prints the tag events (clip event type 10) the controller broadcasts.
class TagPrinter : public pelm::IBroadcastListener {
 public:
  explicit TagPrinter(std::FILE* out) : out_(out) {}

  int OnBroadcast(int eventType, const pelm::GenericEvent* event) override {
    // DecodeEvent gives the record's fields by name; a tag has a name, three
    // flags and four values.
    const animctrl::EventView e = animctrl::DecodeEvent(eventType, event);
    if (e.kind == animctrl::EventKind::ClipTag) {
      std::fprintf(out_, "  event: tag \"%.*s\" from node %u\n",
                   static_cast<int>(e.tag.name.size()), e.tag.name.data(), e.source);
      ++tags;
    }
    return 1;
  }

  int tags = 0;

 private:
  std::FILE* out_;
};

// Plays `definitionPath` for `frames` updates of 1/60 s; returns 0 on
// success, 1 when the definition cannot be used.
int PlayCharacter(const std::string& definitionPath, int frames, std::FILE* out) {
  std::ifstream file(definitionPath, std::ios::binary);
  if (!file) {
    std::fprintf(stderr, "cannot read %s\n", definitionPath.c_str());
    return 1;
  }
  std::stringstream text;
  text << file.rdbuf();
  const std::string json = text.str();
  const size_t slash = definitionPath.find_last_of('/');
  const std::string root = slash == std::string::npos ? "" : definitionPath.substr(0, slash + 1);

  // The manager parses definitions and keeps them; controllers are made
  // from a definition's key.
  pelm::AnimCtrlManager manager;
  manager.SetClientRootPath(root.c_str());
  const std::string key = manager.LoadAnimDefFromBuffer(json.data(), json.size(), "character");
  if (key.empty()) {
    std::fprintf(stderr, "%s is not valid JSON\n", definitionPath.c_str());
    return 1;
  }
  auto* ctrl = static_cast<pelm::AnimCtrl*>(manager.CreateMachine(key));
  if (ctrl == nullptr) {
    std::fprintf(stderr, "%s gives no controller\n", definitionPath.c_str());
    return 1;
  }
  TagPrinter tags(out);
  ctrl->Subscribe(&tags, -1);
  ctrl->Start();

  const int bones = ctrl->GetBoneCount();
  std::fprintf(out, "animctrl %s: %d bones\n", AnimCtrlVersion(), bones);
  std::vector<pelm::BoneData> pose(static_cast<size_t>(bones));
  const int tip = bones - 1;
  for (int frame = 1; frame <= frames; ++frame) {
    ctrl->Update(1000.0f / 60.0f, true);  // milliseconds; full update (poses too)
    ctrl->GetFinalPose(pose.data());      // local space: each bone relative to its parent
    if (frame % 30 == 0) {
      pelm::KVec3 p;
      pelm::KQuaternion q;
      pelm::GetJointModelTransform(tip, pose.data(), ctrl, &p, &q);
      std::fprintf(out, "t=%.2f s  %s at (%.3f, %.3f, %.3f)\n", frame / 60.0,
                   ctrl->GetBoneName(tip), p.x, p.y, p.z);
    }
  }
  std::fprintf(out, "%d tag events\n", tags.tags);
  pelm::HSMManager::DestroyMachine(ctrl);
  return 0;
}

}  // namespace

#ifndef ANIMCTRL_EXAMPLE_AS_TEST

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s DEFINITION.json\n", argv[0]);
    return 2;
  }
  return PlayCharacter(argv[1], 120, stdout);
}

#else  // Built into the test suite: play the guide's glTF file.

#include <gtest/gtest.h>

#include "eco_util.h"

TEST(GettingStarted, ImportedGltfPlaysInAController) {
  ECO_REQUIRE_IMPORTER();
  ecotest::TempDir dir;
  const auto r = ecotest::Run(ecotest::ImportTool(),
                              {ANIMCTRL_SOURCE_DIR "/tests/ecosystem/data/arm.gltf", "--out",
                               dir / "character", "--no-add-root"},
                              dir.path());
  ASSERT_EQ(r.status, 0) << r.err;

  const std::string log = dir / "play.txt";
  std::FILE* out = std::fopen(log.c_str(), "w");
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(PlayCharacter(dir / "character/skeleton.json", 120, out), 0);
  std::fclose(out);
  const std::string text = ecotest::ReadText(log);
  EXPECT_NE(text.find("3 bones"), std::string::npos) << text;
  // The wave peaks at 0.5 s and 1.5 s: two tags in two seconds.
  EXPECT_NE(text.find("tag \"wave_peak\""), std::string::npos) << text;
  EXPECT_NE(text.find("2 tag events"), std::string::npos) << text;
  // The hand moves: the four reported positions are not all the same.
  std::vector<std::string> positions;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    const size_t at = line.find(" at (");
    if (at != std::string::npos) positions.push_back(line.substr(at));
  }
  ASSERT_EQ(positions.size(), 4u) << text;
  EXPECT_NE(positions[0], positions[1]) << text;
}

// The guide shows this file's program (everything above, without the
// #ifndef line around main) as its first C++ block.
TEST(GettingStarted, GuideShowsThisProgram) {
  const std::string source =
      ecotest::ReadText(ANIMCTRL_SOURCE_DIR "/tests/ecosystem/getting_started_example.cpp");
  std::string program = source.substr(0, source.find("#else  // Built into the test suite"));
  const std::string guard = "#ifndef ANIMCTRL_EXAMPLE_AS_TEST\n\n";
  program.erase(program.find(guard), guard.size());
  while (!program.empty() && program.back() == '\n') program.pop_back();
  const std::string guide = ecotest::ReadText(ANIMCTRL_SOURCE_DIR "/docs/getting-started.md");
  const size_t begin = guide.find("```cpp\n");
  ASSERT_NE(begin, std::string::npos);
  const size_t end = guide.find("\n```", begin + 7);
  ASSERT_NE(end, std::string::npos);
  EXPECT_EQ(guide.substr(begin + 7, end - begin - 7), program)
      << "docs/getting-started.md and getting_started_example.cpp differ";
}

#endif
