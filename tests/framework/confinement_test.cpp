// Files read by name stay below the root by where they resolve, not by how
// they are spelled: symbolic links (to files, or directories on the way)
// that stay inside the root work, those that lead outside are refused, for
// clips and for level-of-detail masks. A root holding ".." is the caller's
// choice and works.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "host/clip_mgr.h"
#include "support/test_util.h"

namespace {

class ConfinementTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string clip = testutil::RampClip(2, 3, 30.0f);
    dir_.Write("root/clips/in.json", clip);
    dir_.Write("root/masks/in.json", R"({"maskData": [true, false]})");
    dir_.Write("outside/secret.json", clip);
    dir_.Write("outside/mask.json", R"({"maskData": [true, false]})");
    dir_.Write("root/sub/keep", "");
    root_ = dir_.path() + "root/";
    Link("in.json", "clips/link_in.json");                            // file inside
    Link("../../outside/secret.json", "clips/link_out.json");         // file outside
    Link(dir_.path() + "outside/secret.json", "clips/abs_out.json");  // absolute
    Link("clips", "dir_in");                                          // directory inside
    Link("../outside", "dir_out");                                    // directory outside
    Link("in.json", "masks/link_in.json");
    Link("../../outside/mask.json", "masks/link_out.json");
  }
  // Makes `name` below the root a symbolic link to `target`.
  void Link(const std::string& target, const std::string& name) {
    ASSERT_EQ(symlink(target.c_str(), (root_ + name).c_str()), 0) << name;
  }
  testutil::TempDir dir_;
  std::string root_;
};

struct NameCase {
  const char* name;
  bool readable;
};

TEST_F(ConfinementTest, ClipsResolveInsideTheRootOnly) {
  const NameCase cases[] = {
      {"clips/in.json", true},         {"clips/link_in.json", true},
      {"dir_in/in.json", true},        {"dir_in/link_in.json", true},
      {"clips/link_out.json", false},  {"clips/abs_out.json", false},
      {"dir_out/secret.json", false},  {"../outside/secret.json", false},
      {"sub/../clips/in.json", false},  // ".." is refused however it resolves
  };
  for (const NameCase& c : cases) {
    SCOPED_TRACE(c.name);
    pelm::IClip* clip = nullptr;
    std::string key;
    const int rc = GetClipMgr()->LoadClipFrom(root_, c.name, &clip, &key);
    EXPECT_EQ(rc >= 1, c.readable);
    if (rc >= 1) GetClipMgr()->ReleaseClip(clip);

    char* buffer = nullptr;
    int size = 0;
    std::string why;
    EXPECT_EQ(pelm::ReadFileBeneath(root_, c.name, &buffer, &size, &why) == 1, c.readable);
    if (c.readable) {
      EXPECT_GT(size, 0);
    } else {
      EXPECT_FALSE(why.empty());  // the reason travels with the refusal
      EXPECT_EQ(buffer, nullptr);
    }
    delete[] buffer;
  }
}

// The root is the caller's: ".." and links in it are fine, and a root
// without a trailing '/' still runs straight into the name.
TEST_F(ConfinementTest, TheRootMayHoldDotDot) {
  const std::string roots[] = {root_ + "sub/../", dir_.path() + "root/sub/../clips/i"};
  const char* names[] = {"clips/in.json", "n.json"};
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(roots[i]);
    pelm::IClip* clip = nullptr;
    std::string key;
    ASSERT_GE(GetClipMgr()->LoadClipFrom(roots[i], names[i], &clip, &key), 1);
    EXPECT_EQ(clip->GetBoneCount(), 2);
    GetClipMgr()->ReleaseClip(clip);
  }
}

// Masks: a readable mask has the file's two entries; a refused one is the
// all-true default of the skeleton's bone count, with a finding that says why.
TEST_F(ConfinementTest, MasksResolveInsideTheRootOnly) {
  std::vector<std::string> findings;
  class Sink : public DOLPBase::IDiagnostics {
   public:
    explicit Sink(std::vector<std::string>* out) : out_(out) {
      previous_ = DOLPBase::SetThreadDiagnostics(this);
    }
    ~Sink() override { DOLPBase::SetThreadDiagnostics(previous_); }
    void Report(const char* path, const char* message) override {
      out_->push_back(std::string(path) + ": " + message);
    }

   private:
    std::vector<std::string>* out_;
    DOLPBase::IDiagnostics* previous_;
  } sink(&findings);
  const std::string json = testutil::Definition(
      "[]",
      "[" +
          testutil::GraphState(
              1, "S",
              testutil::Output(10, 1) + "," +
                  testutil::Node("ANIMATION", 11, "10", R"("ANIM_ClipName": "clips/in.json")")) +
          "]",
      "[]", 4,
      R"("LOD_MaskFiles": ["masks/in.json", "masks/link_in.json", "masks/link_out.json",
                           "dir_out/mask.json", "masks/missing.json"])");
  testutil::Rig rig(json, root_ + "sub/../");
  ASSERT_NE(rig.def(), nullptr);
  const std::vector<std::vector<bool>>& masks = rig.def()->lodMasks;
  ASSERT_EQ(masks.size(), 5u);
  EXPECT_EQ(masks[0], (std::vector<bool>{true, false}));
  EXPECT_EQ(masks[1], (std::vector<bool>{true, false}));
  for (size_t level = 2; level < 5; ++level) {
    SCOPED_TRACE(level);
    EXPECT_EQ(masks[level], std::vector<bool>(4, true));
    bool reported = false;
    for (const std::string& f : findings) {
      if (f.compare(0, 16, "/LOD_MaskFiles/" + std::to_string(level)) == 0 &&
          f.find("cannot be read (") != std::string::npos) {
        reported = true;
      }
    }
    EXPECT_TRUE(reported);
  }
}

}  // namespace
