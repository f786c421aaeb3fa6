// What animctrl-import writes and says: a root bone where the skeleton needs
// one, every clip reachable from the definition, earlier output refused or
// replaced, glTF 1.0 named, counts in words that agree with them, and names
// of any bytes written as valid JSON.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "anim/anim_ctrl.h"
#include "anim/anim_ctrl_manager.h"
#include "eco_util.h"

namespace {

const std::string kArm = ANIMCTRL_SOURCE_DIR "/tests/ecosystem/data/arm.gltf";

ecotest::RunResult Import(const ecotest::TempDir& dir, std::vector<std::string> args) {
  return ecotest::Run(ecotest::ImportTool(), args, dir.path());
}

// arm.gltf with every occurrence of `from` replaced by `to`.
std::string ArmWith(const ecotest::TempDir& dir, const std::string& from, const std::string& to) {
  std::string text = ecotest::ReadText(kArm);
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  const std::string path = dir / "arm_changed.gltf";
  ecotest::WriteText(path, text);
  return path;
}

TEST(ImportRoot, AddedWhereTheFirstJointIsAwayFromTheOriginAndOnlyThere) {
  ECO_REQUIRE_IMPORTER();
  ecotest::TempDir dir;
  // The arm's shoulder sits above the origin: by default a fixed bone 0
  // "root" goes above it, and the output says so.
  auto r = Import(dir, {kArm, "--out", dir / "auto"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto bones = ecotest::ReadBones(dir / "auto/skeleton.json");
  ASSERT_EQ(bones.size(), 4u);
  EXPECT_EQ(bones[0].name, "root");
  EXPECT_EQ(bones[0].parent, 0);
  EXPECT_EQ(bones[1].name, "shoulder");
  EXPECT_EQ(bones[1].parent, 0);
  for (int k : {12, 13, 14}) EXPECT_EQ(bones[0].matrix[k], 0.0);
  EXPECT_NE(r.out.find("note: bone 0 \"root\" was added"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("--no-add-root"), std::string::npos) << r.out;

  // --no-add-root keeps the file's joints only.
  r = Import(dir, {kArm, "--out", dir / "none", "--no-add-root"});
  ASSERT_EQ(r.status, 0) << r.err;
  bones = ecotest::ReadBones(dir / "none/skeleton.json");
  ASSERT_EQ(bones.size(), 3u);
  EXPECT_EQ(bones[0].name, "shoulder");
  EXPECT_EQ(r.out.find("note:"), std::string::npos) << r.out;

  // The added root sits at the origin unturned: every joint stays where it
  // was in model space, so hosts see the same character.
  pelm::AnimCtrlManager mgr;
  auto hand = [&](const std::string& out) {
    mgr.SetClientRootPath(out + "/");
    const std::string json = ecotest::ReadText(out + "/skeleton.json");
    const std::string key = mgr.LoadAnimDefFromBuffer(json.data(), json.size(), out.c_str());
    auto* c = dynamic_cast<pelm::AnimCtrl*>(mgr.CreateMachine(key));
    pelm::KVec3 p{-1e9f, -1e9f, -1e9f};
    if (c == nullptr) return p;
    c->Start();
    c->Update(250.0f, true);
    std::vector<pelm::BoneData> pose(static_cast<size_t>(c->GetBoneCount()));
    c->GetFinalPose(pose.data());
    pelm::KQuaternion q;
    pelm::GetJointModelTransform(c->GetBoneCount() - 1, pose.data(), c, &p, &q);
    pelm::HSMManager::DestroyMachine(c);
    return p;
  };
  const pelm::KVec3 withRoot = hand(dir / "auto"), without = hand(dir / "none");
  EXPECT_NEAR(withRoot.x, without.x, 1e-5);
  EXPECT_NEAR(withRoot.y, without.y, 1e-5);
  EXPECT_NEAR(withRoot.z, without.z, 1e-5);
  EXPECT_GT(withRoot.y, 1.0f) << "the hand is above the shoulder's height";
}

TEST(ImportClips, EveryClipIsReachableThroughTheClipParameter) {
  ECO_REQUIRE_IMPORTER();
  ecotest::TempDir dir;
  const auto r = Import(dir, {kArm, "--out", dir / "out", "-q"});
  ASSERT_EQ(r.status, 0) << r.err;
  pelm::AnimCtrlManager mgr;
  mgr.SetClientRootPath(dir / "out/");
  const std::string json = ecotest::ReadText(dir / "out/skeleton.json");
  const std::string key = mgr.LoadAnimDefFromBuffer(json.data(), json.size(), "arm");
  auto* c = dynamic_cast<pelm::AnimCtrl*>(mgr.CreateMachine(key));
  ASSERT_NE(c, nullptr);
  c->Start();
  const int clip = c->FindParameter("clip");
  ASSERT_GE(clip, 0);
  // Clip i is played by Animation node 11 + i (the first clip's node keeps
  // the ID a single-clip import gives it).
  for (int i : {0, 1, 0}) {
    c->SetParameter(clip, i);
    c->Update(10.0f, true);
    std::vector<unsigned> active(static_cast<size_t>(c->GetActiveNodeCount()));
    c->GetActiveNodeList(active.data());
    EXPECT_NE(std::find(active.begin(), active.end(), 11u + i), active.end()) << "clip " << i;
    EXPECT_EQ(std::find(active.begin(), active.end(), 12u - i), active.end()) << "clip " << i;
  }
  pelm::HSMManager::DestroyMachine(c);
}

TEST(ImportOutput, EarlierOutputIsRefusedOrReplacedWithoutStaleClips) {
  ECO_REQUIRE_IMPORTER();
  ecotest::TempDir dir;
  ASSERT_EQ(Import(dir, {kArm, "--out", dir / "out", "-q"}).status, 0);
  const std::string before = ecotest::ReadText(dir / "out/skeleton.json");
  // A second import into the same directory: refused, nothing touched.
  const std::string renamed = ArmWith(dir, "\"wave\"", "\"hello\"");
  auto r = Import(dir, {renamed, "--out", dir / "out", "-q"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("already holds an import"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("--force"), std::string::npos) << r.err;
  EXPECT_EQ(ecotest::ReadText(dir / "out/skeleton.json"), before);
  // With --force it replaces the import, and the clip it does not write
  // again (wave) is gone; the one it rewrites (idle) and the new one stay.
  r = Import(dir, {renamed, "--out", dir / "out", "-q", "--force"});
  ASSERT_EQ(r.status, 0) << r.err;
  namespace fs = std::filesystem;
  EXPECT_FALSE(fs::exists(dir / "out/clips/wave.ancl"));
  EXPECT_TRUE(fs::exists(dir / "out/clips/hello.ancl"));
  EXPECT_TRUE(fs::exists(dir / "out/clips/idle.ancl"));
  // Files the importer did not write stay whatever their names.
  ecotest::WriteText(dir / "out/clips/mine.json", "{}");
  ASSERT_EQ(Import(dir, {kArm, "--out", dir / "out", "-q", "--force"}).status, 0);
  EXPECT_TRUE(fs::exists(dir / "out/clips/mine.json"));
}

TEST(ImportOutput, GltfOneIsNamed) {
  ECO_REQUIRE_IMPORTER();
  ecotest::TempDir dir;
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"versioned.gltf", R"({"asset": {"version": "1.0"}, "nodes": {}, "scenes": {}})"},
      {"dictionaries.gltf", R"({"nodes": {"a": {}}, "meshes": {}})"},
      {"binary.glb", std::string("glTF\x01\0\0\0\x14\0\0\0\0\0\0\0\0\0\0\0", 20)},
  };
  for (const auto& c : cases) {
    ecotest::WriteText(dir / c.name, c.text);
    const auto r = Import(dir, {dir / c.name, "--out", dir / "out"});
    EXPECT_EQ(r.status, 1) << c.name;
    EXPECT_NE(r.err.find("glTF 1.0 is not supported (convert to glTF 2.0)"), std::string::npos)
        << c.name << ": " << r.err;
  }
}

TEST(ImportOutput, CountsAgreeWithTheirNouns) {
  ECO_REQUIRE_IMPORTER();
  ecotest::TempDir dir;
  // The sidecar gives idle one marker and one event: "1 sync marker, 1 event".
  ecotest::WriteText(dir / "side.json",
                     R"({"animations": {"idle": {"syncMarkers": [{"id": 1, "time": 0.5}],
                         "events": [{"type": 12, "time": 0.25, "value": 3}]}}})");
  const auto r = Import(dir, {kArm, "--out", dir / "out", "--sidecar", dir / "side.json"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("1 sync marker, 1 event\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("2 sync markers, 2 events\n"), std::string::npos) << r.out;
  const std::regex pluralAfterOne("(^|[^0-9.])1 (bone|clip|frame|sync marker|event)s\\b");
  EXPECT_FALSE(std::regex_search(r.out, pluralAfterOne)) << r.out;
}

TEST(ImportOutput, NamesOfAnyBytesAreWrittenAsValidJson) {
  ECO_REQUIRE_IMPORTER();
  ecotest::TempDir dir;
  // A quote, a backslash, a control character and non-ASCII text in an
  // animation name survive into the definition and the clip.
  const std::string name = "wa\"ve\\ \x01 \xc3\xa9t\xc3\xa9";
  const std::string file = ArmWith(dir, "\"wave\"", R"("wa\"ve\\ \u0001 été")");
  const auto r = Import(dir, {file, "--out", dir / "out", "-q", "--clip-format", "json"});
  ASSERT_EQ(r.status, 0) << r.err;
  rapidjson::Document def;
  ASSERT_TRUE(ecotest::ParseFile(dir / "out/skeleton.json", &def));
  bool found = false;
  for (const auto& n : def["HSM_States"][0]["BT_Children"].GetArray()) {
    found = found || (n.HasMember("NODE_Name") && n["NODE_Name"].GetString() == name);
  }
  EXPECT_TRUE(found) << ecotest::ReadText(dir / "out/skeleton.json");
  for (const auto& entry : std::filesystem::directory_iterator(dir / "out/clips")) {
    rapidjson::Document clip;
    EXPECT_TRUE(ecotest::ParseFile(entry.path().string(), &clip)) << entry.path();
  }
}

}  // namespace
