// Tests of the clip manager: loading and caching clips, keys, references,
// refused names and files, key-pose sampling, annotation events and markers.

#include "host/clip_mgr.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host/base_lib.h"
#include "host/json.h"
#include "pose/bone_data.h"

namespace pelm {
namespace {

// The log sink is a plain function with no context argument, so the lines it collects have to live
// at namespace scope. The mutex guards them because one test drives the manager from several
// threads.
std::mutex gLogMutex;
std::vector<std::string> gLogLines;

// Copies the message into a string, so the caller's buffer need not outlive the call. The level is
// ignored: tests search the text only.
void CaptureLog(int, const char* message) {
  std::lock_guard<std::mutex> lock(gLogMutex);
  gLogLines.emplace_back(message);
}

// A clip of `bones` bones and `frames` frames; bone b of frame f sits at
// (f, 10 b, 0) with the identity rotation. `extra` is spliced in as further
// top-level members (with a leading comma).
std::string ClipJson(int bones, int frames, double rate, const std::string& extra = "") {
  // std::to_string prints a double with six decimals, so a rate of 10.0 becomes "10.000000", and a
  // rate below about 5e-7 would turn into zero.
  std::string s = "{\"boneCount\": " + std::to_string(bones) +
                  ", \"sampleRate\": " + std::to_string(rate) + ", \"frames\": [";
  for (int f = 0; f < frames; ++f) {
    // The comma goes before every frame except the first, since JSON allows no trailing comma.
    // With 1 bone and 2 frames the array reads [[[0,0,0, 0,0,0,1]],[[1,0,0, 0,0,0,1]]].
    s += f ? ",[" : "[";
    for (int b = 0; b < bones; ++b) {
      s += b ? "," : "";
      s += "[" + std::to_string(f) + "," + std::to_string(10 * b) + ",0, 0,0,0,1]";
    }
    s += "]";
  }
  // The extra members land after the bracket that closes "frames" and before the final brace,
  // which is why they must bring their own leading comma.
  return s + "]" + extra + "}";
}

// Gives every test its own temporary root directory, an empty cache and a
// captured log; restores the manager's root path afterwards.
class ClipMgrTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X characters in place, so the template must be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/clipmgr_test_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    mgr_ = GetClipMgr();
    ASSERT_NE(mgr_, nullptr);
    // The old root has to be read before the next line replaces it; TearDown puts it back.
    oldRoot_ = mgr_->GetRootPath();
    // The manager joins root and name as they are, so the slash belongs to the root here.
    mgr_->SetRootPath(dir_ + "/");
    // Drops unreferenced clips left by earlier tests, so that the counts later returned by Flush
    // concern this test's clips. Flush does not drop clips that are still referenced, which is why
    // tests release what they load.
    mgr_->Flush();
    oldLevel_ = DOLPBaseLib::GetLogLevel();
    DOLPBaseLib::SetLogLevel(10);
    DOLPBaseLib::SetLogSink(&CaptureLog);
    // The lock is taken only after the last call into the library. CaptureLog locks the same
    // non-recursive mutex, so a message logged while it was held here would deadlock.
    std::lock_guard<std::mutex> lock(gLogMutex);
    gLogLines.clear();
  }

  void TearDown() override {
    mgr_->Flush();
    mgr_->SetRootPath(oldRoot_);
    DOLPBaseLib::SetLogSink(nullptr);
    DOLPBaseLib::SetLogLevel(oldLevel_);
    // The overload with an error code reports a failed removal through ec instead of throwing out
    // of TearDown.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // Binary mode keeps the bytes as given, including NUL bytes. A failed ASSERT_TRUE returns from
  // this helper only; the calling test carries on with its failure recorded.
  void Write(const std::string& name, const std::string& content) {
    std::ofstream f(dir_ + "/" + name, std::ios::binary);
    f << content;
    ASSERT_TRUE(f.good()) << name;
  }

  // Loads `name` and expects success.
  IClip* Load(const std::string& name) {
    // Starts as null because a failed load leaves the output untouched, so callers can detect
    // failure by testing the result for null. On success the caller holds one more reference and
    // owes one ReleaseClip.
    IClip* clip = nullptr;
    EXPECT_GE(mgr_->LoadClip(name.c_str(), &clip, nullptr), 1) << name;
    return clip;
  }

  // Joins the lines into a copy made under the lock, so callers can search the text without
  // holding the mutex.
  static std::string AllLog() {
    std::lock_guard<std::mutex> lock(gLogMutex);
    std::string all;
    for (const std::string& l : gLogLines) all += l + "\n";
    return all;
  }

  IClipMgr* mgr_ = nullptr;
  // Has no trailing slash; users add "/" themselves when they build a path or a root.
  std::string dir_;
  std::string oldRoot_;
  int oldLevel_ = 0;
};

// Poison value for output pointers that must stay untouched on failure.
IClip* const kPoisonClip = reinterpret_cast<IClip*>(uintptr_t{0xdeadbeef});

// ---------------------------------------------------------------------------
// Loading, keys and references.

TEST_F(ClipMgrTest, LoadsClipUnderKeyOfRootAndName) {
  Write("a.json", ClipJson(2, 3, 10.0));
  IClip* clip = nullptr;
  std::string key;
  ASSERT_EQ(mgr_->LoadClip("a.json", &clip, &key), 1);
  ASSERT_NE(clip, nullptr);
  EXPECT_EQ(key, dir_ + "/a.json");
  EXPECT_EQ(clip->GetBoneCount(), 2);
  EXPECT_NEAR(clip->GetDuration(), 0.2f, 1e-6f);  // (3 - 1) frames at 10 Hz

  std::string made;
  mgr_->MakeClipKey("a.json", &made);
  EXPECT_EQ(made, key);
  EXPECT_EQ(mgr_->GetClip(key), clip);
  EXPECT_EQ(mgr_->GetClip("a.json"), clip);  // resolved against the root
  EXPECT_EQ(mgr_->GetClip("b.json"), nullptr);

  // A key keeps its clip when the root moves on; names then resolve anew.
  mgr_->SetRootPath(dir_ + "/other/");
  EXPECT_EQ(mgr_->GetRootPath(), dir_ + "/other/");
  EXPECT_EQ(mgr_->GetClip(key), clip);
  // The name now resolves to a key below "/other/", under which nothing is cached, although the
  // clip itself is still there under its old key.
  EXPECT_EQ(mgr_->GetClip("a.json"), nullptr);
  mgr_->SetRootPath(dir_ + "/");
  mgr_->ReleaseClip(clip);
}

TEST_F(ClipMgrTest, RootIsJoinedWithoutSeparator) {
  Write("pre_a.json", ClipJson(1, 1, 30.0));
  // The root ends in the middle of a file name: "pre_" followed by "a.json" must give
  // "pre_a.json". Inserting a slash would look for "pre_/a.json" and the load would fail.
  mgr_->SetRootPath(dir_ + "/pre_");
  std::string key;
  IClip* clip = nullptr;
  ASSERT_EQ(mgr_->LoadClip("a.json", &clip, &key), 1);
  EXPECT_EQ(key, dir_ + "/pre_a.json");
  mgr_->ReleaseClip(clip);
}

TEST_F(ClipMgrTest, ReferencesKeepClipsThroughFlush) {
  Write("a.json", ClipJson(1, 2, 30.0));
  Write("b.json", ClipJson(1, 2, 30.0));
  // Two loads of the same name give the clip two references, so it takes two releases before Flush
  // may drop it.
  IClip* a1 = Load("a.json");
  IClip* a2 = Load("a.json");
  IClip* b = Load("b.json");
  ASSERT_NE(a1, nullptr);
  EXPECT_EQ(a1, a2);  // cached: one object per key
  EXPECT_NE(a1, b);

  mgr_->ReleaseClip(b);
  EXPECT_EQ(mgr_->Flush(), 1);  // only b had no reference left
  EXPECT_EQ(mgr_->GetClip("b.json"), nullptr);
  // A lookup with GetClip takes no reference. It is not paired with a release here, and the clip
  // can still be flushed at the end of the test.
  EXPECT_EQ(mgr_->GetClip("a.json"), a1);

  mgr_->ReleaseClip(a1);
  EXPECT_EQ(mgr_->Flush(), 0);  // one reference still held
  mgr_->ReleaseClip(a1);
  mgr_->ReleaseClip(a1);  // one release too many: the count stays at 0
  // The address of an int stands for a pointer the manager never handed out. Release has to
  // recognise it by address alone, since using it as a clip object would be undefined behaviour.
  int dummy = 0;
  mgr_->ReleaseClip(reinterpret_cast<IClip*>(&dummy));  // unknown: ignored
  mgr_->ReleaseClip(nullptr);

  // A fresh reference after the surplus release must protect the clip.
  EXPECT_EQ(Load("a.json"), a1);
  // If the surplus release had driven the count to -1, the new load would only have raised it to 0
  // and this Flush would return 1, leaving a1 dangling.
  EXPECT_EQ(mgr_->Flush(), 0);
  mgr_->ReleaseClip(a1);
  EXPECT_EQ(mgr_->Flush(), 1);
  EXPECT_EQ(mgr_->GetClip("a.json"), nullptr);
  EXPECT_EQ(mgr_->Flush(), 0);
}

TEST_F(ClipMgrTest, NullArgumentsFail) {
  Write("a.json", ClipJson(1, 1, 30.0));
  IClip* clip = kPoisonClip;
  EXPECT_LE(mgr_->LoadClip(nullptr, &clip, nullptr), 0);
  EXPECT_LE(mgr_->LoadClip("", &clip, nullptr), 0);
  EXPECT_EQ(clip, kPoisonClip);
  EXPECT_LE(mgr_->LoadClip("a.json", nullptr, nullptr), 0);
  EXPECT_EQ(mgr_->Flush(), 0);  // the failed call took no reference
  mgr_->MakeClipKey("a.json", nullptr);
  std::string key = "old";
  // A null name counts as an empty one: the key becomes the bare root, and the old content of the
  // string is replaced, not appended to.
  mgr_->MakeClipKey(nullptr, &key);
  EXPECT_EQ(key, dir_ + "/");
  EXPECT_NE(mgr_->GetFileReader(), nullptr);
}

// Uses plain TEST because the check works on the two strings alone and needs neither the manager
// nor a directory.
TEST(ClipSafeNameTest, Table) {
  // The names are std::string and not const char* so that a case can contain a NUL byte.
  struct Case {
    std::string name;
    std::string root;
    bool safe;
  };
  // A name is split at both slash and backslash, and it is refused when a whole segment equals
  // "..". So "a\\.." fails while "a..b" and "..." pass. An absolute name is refused only under an
  // empty root: with root "/data", "/abs/x.json" simply becomes "/data/abs/x.json". The NUL cases
  // pass an explicit length, because the constructor without one would stop at the NUL and test a
  // shorter, different name.
  const Case cases[] = {
      {"clips/idle.json", "/data/", true},
      {"..", "/data/", false},
      {"../x.json", "/data/", false},
      {"a/../x.json", "/data/", false},
      {"a/..", "/data/", false},
      {"a\\..\\x.json", "/data/", false},
      {"..\\x.json", "/data/", false},
      {"a\\..", "/data/", false},
      {"a..b/x.json", "/data/", true},  // ".." inside a segment is harmless
      {"..a/x.json", "/data/", true},
      {"a/.../x.json", "/data/", true},
      {"./x.json", "/data/", true},
      {"/abs/x.json", "", false},  // absolute with no root to stay below
      {"/abs/x.json", "/data", true},
      {"x.json", "", true},
      {std::string("a\0b", 3), "/data/", false},
      {std::string("\0", 1), "", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsSafeRelativeName(c.name, c.root), c.safe)
        << "'" << c.name << "' under '" << c.root << "'";
  }
}

TEST_F(ClipMgrTest, RefusesUnsafeNamesEvenWhenTheFileExists) {
  // The clip exists one level above the root, so only the refusal stops it.
  Write("outside.json", ClipJson(1, 1, 30.0));
  // The subdirectory must really exist, or "../outside.json" below it would fail to open for that
  // reason and prove nothing about the refusal.
  ASSERT_EQ(mkdir((dir_ + "/sub").c_str(), 0700), 0);
  mgr_->SetRootPath(dir_ + "/sub/");
  for (const char* name : {"../outside.json", "x/../../outside.json", "..\\outside.json"}) {
    IClip* clip = kPoisonClip;
    EXPECT_LE(mgr_->LoadClip(name, &clip, nullptr), 0) << name;
    EXPECT_EQ(clip, kPoisonClip) << name;
  }
  // A missing file also gives a result of 0 or less, so the logged reason is what tells a refused
  // name from a failed open.
  EXPECT_NE(AllLog().find("unsafe"), std::string::npos) << AllLog();

  // An absolute name under an empty root is refused; under a root it is a
  // plain suffix.
  mgr_->SetRootPath("");
  // With an empty root the joined path is exactly this existing file, so without the refusal the
  // load would succeed.
  const std::string abs = dir_ + "/outside.json";
  IClip* clip = kPoisonClip;
  EXPECT_LE(mgr_->LoadClip(abs.c_str(), &clip, nullptr), 0);
  EXPECT_EQ(clip, kPoisonClip);

  // A root with a NUL byte cannot name a file.
  std::string nulRoot = dir_ + "/";
  // The NUL is appended with push_back because it would end a C string literal. Passed on as a C
  // string, the joined path would stop at the NUL and name the directory, not the file.
  nulRoot.push_back('\0');
  mgr_->SetRootPath(nulRoot);
  EXPECT_LE(mgr_->LoadClip("outside.json", &clip, nullptr), 0);
  EXPECT_EQ(clip, kPoisonClip);
}

// ---------------------------------------------------------------------------
// File reader.

TEST_F(ClipMgrTest, FileReaderReadsWholeFileWithTrailingNul) {
  IFileReader* reader = mgr_->GetFileReader();
  ASSERT_NE(reader, nullptr);
  // The explicit length keeps the bytes after the embedded NUL; without it the string would hold
  // just "ab".
  const std::string content("ab\0cd", 5);
  Write("data.bin", content);
  char* buf = nullptr;
  int size = -1;
  // The buffer is allocated with new[] and passes to the caller, who frees it with delete[]. The
  // reported size leaves out the added terminator, so a 5-byte file has its NUL at index 5.
  ASSERT_EQ(reader->ReadFile((dir_ + "/data.bin").c_str(), &buf, &size), 1);
  ASSERT_NE(buf, nullptr);
  EXPECT_EQ(size, 5);
  EXPECT_EQ(std::string(buf, 5), content);
  EXPECT_EQ(buf[5], '\0');
  delete[] buf;

  // An empty file is a success, not a failure: the size is 0 and the buffer still holds the
  // terminator, so it can be used as an empty C string and must be freed like any other.
  Write("empty.bin", "");
  buf = nullptr;
  ASSERT_EQ(reader->ReadFile((dir_ + "/empty.bin").c_str(), &buf, &size), 1);
  EXPECT_EQ(size, 0);
  ASSERT_NE(buf, nullptr);
  EXPECT_EQ(buf[0], '\0');
  delete[] buf;
}

TEST_F(ClipMgrTest, FileReaderRefusesBadPathsAndFiles) {
  IFileReader* reader = mgr_->GetFileReader();
  Write("ok.bin", "x");
  ASSERT_EQ(mkdir((dir_ + "/dir.json").c_str(), 0700), 0);
  // Nobody writes to this pipe, so a plain blocking open for reading would wait forever. A reader
  // without a check for this would hang the test instead of failing it.
  ASSERT_EQ(mkfifo((dir_ + "/fifo.json").c_str(), 0600), 0);
  {
    // Sparse: one byte over the cap without writing 64 MiB.
    const int fd = open((dir_ + "/big.json").c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    // The cast comes first so that the addition is done in off_t, whatever type the constant has.
    ASSERT_EQ(ftruncate(fd, static_cast<off_t>(kMaxFileSize) + 1), 0);
    close(fd);
  }
  const std::string ok = dir_ + "/ok.bin";
  const std::string viaDotDot = dir_ + "/sub/../ok.bin";
  const std::string cases[] = {dir_ + "/dir.json",     dir_ + "/fifo.json", dir_ + "/big.json",
                               dir_ + "/missing.json", viaDotDot,           ""};
  for (const std::string& path : cases) {
    // Both outputs start with values that a successful read would not leave behind, so any write
    // to them on a failing path shows up below.
    char* buf = reinterpret_cast<char*>(uintptr_t{0xdeadbeef});
    int size = -7;
    EXPECT_LE(reader->ReadFile(path.c_str(), &buf, &size), 0) << path;
    EXPECT_EQ(buf, reinterpret_cast<char*>(uintptr_t{0xdeadbeef})) << path;
    EXPECT_EQ(size, -7) << path;
  }
  char* buf = nullptr;
  int size = 0;
  // The path is valid in the two calls after this one, so only the single null argument can
  // account for their failure.
  EXPECT_LE(reader->ReadFile(nullptr, &buf, &size), 0);
  EXPECT_LE(reader->ReadFile(ok.c_str(), nullptr, &size), 0);
  EXPECT_LE(reader->ReadFile(ok.c_str(), &buf, nullptr), 0);
  EXPECT_EQ(buf, nullptr);

  // The same refusals reach LoadClip.
  for (const char* name : {"dir.json", "fifo.json", "big.json", "missing.json"}) {
    IClip* clip = kPoisonClip;
    EXPECT_LE(mgr_->LoadClip(name, &clip, nullptr), 0) << name;
    EXPECT_EQ(clip, kPoisonClip) << name;
  }
}

// ---------------------------------------------------------------------------
// Invalid clip files.

TEST_F(ClipMgrTest, InvalidClipFilesFailWithMessage) {
  const std::string ok = ClipJson(2, 2, 30.0);
  const std::string bone = "[0,0,0, 0,0,0,1]";
  // Leaves the object open after a comma: each case that uses it appends the remaining members and
  // the closing brace.
  const std::string head = "{\"boneCount\": 1, \"sampleRate\": 30, ";
  const std::string oneFrame = "\"frames\": [[" + bone + "]]";
  // The single frame alone would give a duration of 0 s, and then any later event time would be an
  // error of its own. The explicit duration of 1 s admits times from 0 to 1, so a case fails for
  // the fault it is named after; the late event uses 1.01.
  auto withEvent = [&](const std::string& ev) {
    return head + oneFrame + ", \"duration\": 1, \"events\": [" + ev + "]}";
  };
  // The explicit 1 s serves the same purpose as for events: a marker at 0.5 lies inside the clip,
  // while those at 1.5 and -0.1 lie outside.
  auto withMarker = [&](const std::string& m) {
    return head + oneFrame + ", \"duration\": 1, \"syncMarkers\": [" + m + "]}";
  };
  // 257 times 4096 is 1,052,672 samples. The frames are left empty, so the expected "limit"
  // message also requires the cap to be checked before the contents of any frame; otherwise the
  // report would be about the size of frames[0].
  std::string manyFrames;  // 257 frames of 4096 bones: over the sample cap
  for (int i = 0; i < 257; ++i) manyFrames += i ? ",[]" : "[]";
  std::string bytes45;  // one byte value more than a 44-byte record holds
  for (int i = 0; i < 45; ++i) bytes45 += i ? ",1" : "1";
  // The brackets are balanced, so the text is well-formed JSON and only its depth can make the
  // parse fail.
  std::string deep(300, '[');
  deep += std::string(300, ']');

  struct Case {
    const char* label;
    std::string content;
    // Just a fragment, matched anywhere in the log, so the wording around it may change without
    // breaking the test.
    const char* logged;  // expected in the log
  };
  // Fragments with indices give the path to the faulty element: "frames[0][0][1]" is frame 0, bone
  // 0, second number. The value 1e39 fits a double but exceeds the largest float, about 3.4e38, so
  // it is caught as not finite once narrowed. Bones take 7 or 8 numbers, hence the cases with 6
  // and 9. Event types run from 10 to 14, hence 9 and 15. Five frames at 0.001 Hz last (5 - 1) /
  // 0.001 = 4000 s, which is too long. 4294967296 is one more than 32 unsigned bits can hold.
  const Case cases[] = {
      {"empty file", "", "JSON"},
      {"not json", "{boneCount: 1}", "JSON"},
      {"truncated", ok.substr(0, ok.size() / 2), "JSON"},
      {"too deep", deep, "JSON"},
      {"array root", "[]", "object"},
      {"unknown member", head + oneFrame + ", \"frame\": []}", "\"frame\""},
      {"bad version", head + oneFrame + ", \"version\": 2}", "version"},
      {"no bone count", "{\"sampleRate\": 30, " + oneFrame + "}", "boneCount"},
      {"zero bones", "{\"boneCount\": 0, \"sampleRate\": 30, \"frames\": [[]]}", "boneCount"},
      {"negative bones", "{\"boneCount\": -1, \"sampleRate\": 30, " + oneFrame + "}", "boneCount"},
      {"huge bones", "{\"boneCount\": 1e9, \"sampleRate\": 30, " + oneFrame + "}", "boneCount"},
      {"too many bones", "{\"boneCount\": 5000, \"sampleRate\": 30, " + oneFrame + "}",
       "boneCount"},
      {"bone count string", "{\"boneCount\": \"1\", \"sampleRate\": 30, " + oneFrame + "}",
       "boneCount"},
      {"fractional bones", "{\"boneCount\": 1.5, \"sampleRate\": 30, " + oneFrame + "}",
       "boneCount"},
      {"no rate", "{\"boneCount\": 1, " + oneFrame + "}", "sampleRate"},
      {"zero rate", "{\"boneCount\": 1, \"sampleRate\": 0, " + oneFrame + "}", "sampleRate"},
      {"negative rate", "{\"boneCount\": 1, \"sampleRate\": -30, " + oneFrame + "}", "sampleRate"},
      {"huge rate", "{\"boneCount\": 1, \"sampleRate\": 1e7, " + oneFrame + "}", "sampleRate"},
      {"rate string", "{\"boneCount\": 1, \"sampleRate\": \"30\", " + oneFrame + "}", "sampleRate"},
      {"no frames", head + "\"duration\": 1}", "frames"},
      {"empty frames", head + "\"frames\": []}", "frames"},
      {"frames object", head + "\"frames\": {}}", "frames"},
      {"over sample cap",
       "{\"boneCount\": 4096, \"sampleRate\": 30, \"frames\": [" + manyFrames + "]}", "limit"},
      {"too long",
       "{\"boneCount\": 1, \"sampleRate\": 0.001, \"frames\": [[null],[null],[null],"
       "[null],[null]]}",
       "longer"},
      {"short frame", "{\"boneCount\": 2, \"sampleRate\": 30, \"frames\": [[" + bone + "]]}",
       "frames[0]"},
      {"long frame", head + "\"frames\": [[" + bone + "," + bone + "]]}", "frames[0]"},
      {"second frame bad", head + "\"frames\": [[" + bone + "], 7]}", "frames[1]"},
      {"six numbers", head + "\"frames\": [[[0,0,0,0,0,1]]]}", "frames[0][0]"},
      {"nine numbers", head + "\"frames\": [[[0,0,0,0,0,0,1,1,1]]]}", "frames[0][0]"},
      {"bone string", head + "\"frames\": [[\"bone\"]]}", "frames[0][0]"},
      {"string in bone", head + "\"frames\": [[[0,\"0\",0,0,0,0,1]]]}", "frames[0][0][1]"},
      {"float overflow", head + "\"frames\": [[[1e39,0,0,0,0,0,1]]]}", "finite"},
      {"scale overflow", head + "\"frames\": [[[0,0,0,0,0,0,1,-1e39]]]}", "finite"},
      {"zero rotation", head + "\"frames\": [[[0,0,0,0,0,0,0]]]}", "rotation"},
      {"negative duration", head + oneFrame + ", \"duration\": -1}", "duration"},
      {"huge duration", head + oneFrame + ", \"duration\": 1e6}", "duration"},
      {"duration string", head + oneFrame + ", \"duration\": \"1\"}", "duration"},
      {"markers object", head + oneFrame + ", \"syncMarkers\": {}}", "syncMarkers"},
      {"marker no id", withMarker("{\"time\": 0.5}"), "syncMarkers[0].id"},
      {"marker negative id", withMarker("{\"id\": -1, \"time\": 0.5}"), "syncMarkers[0].id"},
      {"marker late", withMarker("{\"id\": 1, \"time\": 1.5}"), "syncMarkers[0].time"},
      {"marker early", withMarker("{\"id\": 1, \"time\": -0.1}"), "syncMarkers[0].time"},
      {"marker number", withMarker("3"), "syncMarkers[0]"},
      {"events object", head + oneFrame + ", \"events\": {}}", "events"},
      {"event type 9", withEvent("{\"type\": 9, \"time\": 0}"), "type"},
      {"event type 15", withEvent("{\"type\": 15, \"time\": 0}"), "type"},
      {"event no type", withEvent("{\"time\": 0}"), "type"},
      {"event no time", withEvent("{\"type\": 12, \"value\": 1}"), "events[0].time"},
      {"event late", withEvent("{\"type\": 12, \"time\": 1.01, \"value\": 1}"), "events[0].time"},
      {"event typo", withEvent("{\"type\": 12, \"time\": 0, \"valeu\": 1}"), "\"valeu\""},
      {"tag no name", withEvent("{\"type\": 10, \"time\": 0}"), "name"},
      {"tag name number", withEvent("{\"type\": 10, \"time\": 0, \"name\": 3}"), "name"},
      {"tag flag 256",
       withEvent("{\"type\": 10, \"time\": 0, \"name\": \"a\", \"flags\": [256,0,0]}"), "flags[0]"},
      {"tag two flags", withEvent("{\"type\": 10, \"time\": 0, \"name\": \"a\", \"flags\": [1,0]}"),
       "flags"},
      {"tag three values",
       withEvent("{\"type\": 10, \"time\": 0, \"name\": \"a\", \"values\": [1,2,3]}"), "values"},
      {"tag value overflow",
       withEvent("{\"type\": 10, \"time\": 0, \"name\": \"a\", \"values\": [1,2,3,1e39]}"),
       "values"},
      {"record too long",
       withEvent("{\"type\": 11, \"time\": 0, \"recordsB\": [\"" + std::string(45, 'x') + "\"]}"),
       "recordsB[0]"},
      {"record bytes too many",
       withEvent("{\"type\": 11, \"time\": 0, \"recordsB\": [[" + bytes45 + "]]}"), "recordsB[0]"},
      {"record byte 300", withEvent("{\"type\": 11, \"time\": 0, \"recordsA\": [[1, 300]]}"),
       "recordsA[0][1]"},
      {"record number", withEvent("{\"type\": 11, \"time\": 0, \"recordsA\": [7]}"), "recordsA[0]"},
      {"u16 too big", withEvent("{\"type\": 12, \"time\": 0, \"value\": 70000}"),
       "events[0].value"},
      {"u16 missing", withEvent("{\"type\": 12, \"time\": 0}"), "events[0].value"},
      {"u32 negative", withEvent("{\"type\": 13, \"time\": 0, \"value\": -1}"), "events[0].value"},
      {"u32 too big", withEvent("{\"type\": 13, \"time\": 0, \"value\": 4294967296}"),
       "events[0].value"},
      {"text missing", withEvent("{\"type\": 14, \"time\": 0}"), "text"},
      {"text number", withEvent("{\"type\": 14, \"time\": 0, \"text\": 5}"), "text"},
  };
  int index = 0;
  for (const Case& c : cases) {
    // A separate file name per case gives each its own cache key, and lets the log check below
    // prove that the message names the file at fault.
    const std::string name = "bad" + std::to_string(index++) + ".json";
    Write(name, c.content);
    {
      // The inner scope must end before LoadClip runs, because the messages it logs go through
      // CaptureLog, which takes the same mutex. Clearing the lines keeps an earlier case's message
      // from satisfying this one.
      std::lock_guard<std::mutex> lock(gLogMutex);
      gLogLines.clear();
    }
    IClip* clip = kPoisonClip;
    EXPECT_LE(mgr_->LoadClip(name.c_str(), &clip, nullptr), 0) << c.label;
    EXPECT_EQ(clip, kPoisonClip) << c.label;
    const std::string log = AllLog();
    EXPECT_NE(log.find(name), std::string::npos) << c.label << ": " << log;
    EXPECT_NE(log.find(c.logged), std::string::npos) << c.label << ": " << log;
  }
  EXPECT_EQ(mgr_->Flush(), 0);  // nothing was cached
}

TEST_F(ClipMgrTest, RecordListOverByteCountFails) {
  std::string records;
  // 256 records are one more than a count stored in a single byte can express. Each record is
  // short and valid, so the length of the list is the only thing to refuse.
  for (int i = 0; i < 256; ++i) records += i ? ",\"r\"" : "\"r\"";
  Write("a.json",
        ClipJson(1, 31, 30.0,
                 ", \"events\": [{\"type\": 11, \"time\": 0, \"recordsA\": [" + records + "]}]"));
  IClip* clip = kPoisonClip;
  EXPECT_LE(mgr_->LoadClip("a.json", &clip, nullptr), 0);
  EXPECT_EQ(clip, kPoisonClip);
}

// ---------------------------------------------------------------------------
// Key poses.

TEST_F(ClipMgrTest, KeyPosesBracketTimeAndClamp) {
  // 3 frames at 10 Hz: 0.2 s. Bone 0 of frame f sits at x = f.
  Write("a.json", ClipJson(2, 3, 10.0));
  IClip* clip = Load("a.json");
  ASSERT_NE(clip, nullptr);
  struct Case {
    float seconds;
    int frameA;
    int frameB;
    float fraction;
  };
  // The frame position is seconds times rate: 0.15 s at 10 Hz is 1.5, so frames 1 and 2 with
  // fraction 0.5. On or past the last frame both poses are that frame and the fraction is 0.
  // Negative times and NaN act like 0, and infinity acts like the end. NaN needs care in any
  // change, since every ordered comparison with it is false and a simple clamp may let it through.
  const Case cases[] = {
      {0.0f, 0, 1, 0.0f},
      {0.05f, 0, 1, 0.5f},
      {0.1f, 1, 2, 0.0f},
      {0.15f, 1, 2, 0.5f},
      {0.2f, 2, 2, 0.0f},
      {0.5f, 2, 2, 0.0f},  // past the end
      {-1.0f, 0, 1, 0.0f},
      {std::numeric_limits<float>::quiet_NaN(), 0, 1, 0.0f},
      {std::numeric_limits<float>::infinity(), 2, 2, 0.0f},
  };
  for (const Case& c : cases) {
    const BoneData* a = nullptr;
    const BoneData* b = nullptr;
    int count = -1;
    float fraction = -1.0f;
    ASSERT_EQ(clip->GetKeyPoses(c.seconds, &a, &b, &count, &fraction), 1) << c.seconds;
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(count, 2);
    // ClipJson stores the frame number in x, so the position tells which frame the pointer refers
    // to.
    EXPECT_FLOAT_EQ(a[0].position.x, static_cast<float>(c.frameA)) << c.seconds;
    EXPECT_FLOAT_EQ(b[0].position.x, static_cast<float>(c.frameB)) << c.seconds;
    EXPECT_FLOAT_EQ(a[1].position.y, 10.0f);
    EXPECT_TRUE(a[1].valid);
    EXPECT_NEAR(fraction, c.fraction, 1e-5f) << c.seconds;
    // The tolerance above would accept a fraction slightly below 0 or above 1; these two checks
    // hold it strictly to the range a blend needs.
    EXPECT_GE(fraction, 0.0f);
    EXPECT_LE(fraction, 1.0f);
  }

  // A null output leaves the others untouched.
  const BoneData* a = nullptr;
  int count = -1;
  float fraction = -1.0f;
  // The time is valid and only the second pose pointer is null. The checks that follow show that
  // the arguments are tested before anything is written.
  EXPECT_EQ(clip->GetKeyPoses(0.1f, &a, nullptr, &count, &fraction), 0);
  EXPECT_EQ(a, nullptr);
  EXPECT_EQ(count, -1);
  EXPECT_EQ(fraction, -1.0f);
  mgr_->ReleaseClip(clip);
}

TEST_F(ClipMgrTest, SingleFrameAndExplicitDuration) {
  Write("one.json", ClipJson(1, 1, 30.0));
  // The three frames alone would last (3 - 1) / 10 = 0.2 s; the explicit duration overrides that.
  Write("long.json", ClipJson(1, 3, 10.0, ", \"duration\": 1.0"));
  IClip* one = Load("one.json");
  IClip* longer = Load("long.json");
  ASSERT_NE(one, nullptr);
  ASSERT_NE(longer, nullptr);

  // One frame spans (1 - 1) / 30 = 0 s, so there is no second key to blend towards and both
  // outputs must point to the same pose.
  EXPECT_EQ(one->GetDuration(), 0.0f);
  for (float t : {0.0f, 0.5f}) {
    const BoneData* a = nullptr;
    const BoneData* b = nullptr;
    int count = 0;
    float fraction = -1.0f;
    ASSERT_EQ(one->GetKeyPoses(t, &a, &b, &count, &fraction), 1);
    EXPECT_EQ(a, b);
    EXPECT_EQ(fraction, 0.0f);
  }

  // The duration outlasts the frames: the last frame holds.
  EXPECT_FLOAT_EQ(longer->GetDuration(), 1.0f);
  const BoneData* a = nullptr;
  const BoneData* b = nullptr;
  int count = 0;
  float fraction = -1.0f;
  // 0.7 s at 10 Hz is position 7, far beyond the last frame, 2, but still within the duration.
  ASSERT_EQ(longer->GetKeyPoses(0.7f, &a, &b, &count, &fraction), 1);
  EXPECT_FLOAT_EQ(a[0].position.x, 2.0f);
  EXPECT_EQ(a, b);
  EXPECT_EQ(fraction, 0.0f);
  mgr_->ReleaseClip(one);
  mgr_->ReleaseClip(longer);
}

TEST_F(ClipMgrTest, BoneSamplesCarryScaleValidityAndUnitRotation) {
  // A bone lists the position x, y, z, the rotation x, y, z, w and an optional scale. The second
  // rotation (0, 3, 0, 4) has length 5 and so must come out as (0, 0.6, 0, 0.8). The third bone is
  // null, which is allowed.
  Write("a.json",
        "{\"boneCount\": 3, \"sampleRate\": 30, \"frames\": [[[1,2,3, 0,0,0,2], "
        "[0,0,0, 0,3,0,4, 2.5], null]]}");
  IClip* clip = Load("a.json");
  ASSERT_NE(clip, nullptr);
  const BoneData* a = nullptr;
  const BoneData* b = nullptr;
  int count = 0;
  float fraction = 0.0f;
  ASSERT_EQ(clip->GetKeyPoses(0.0f, &a, &b, &count, &fraction), 1);
  ASSERT_EQ(count, 3);
  EXPECT_FLOAT_EQ(a[0].position.x, 1.0f);
  EXPECT_FLOAT_EQ(a[0].position.y, 2.0f);
  EXPECT_FLOAT_EQ(a[0].position.z, 3.0f);
  EXPECT_FLOAT_EQ(a[0].rotation.w, 1.0f);  // normalised from length 2
  EXPECT_FLOAT_EQ(a[0].scale, 1.0f);       // default scale
  EXPECT_TRUE(a[0].valid);
  EXPECT_FLOAT_EQ(a[1].rotation.y, 0.6f);
  EXPECT_FLOAT_EQ(a[1].rotation.w, 0.8f);
  EXPECT_FLOAT_EQ(a[1].scale, 2.5f);
  EXPECT_FALSE(a[2].valid);  // null: no data, identity
  EXPECT_FLOAT_EQ(a[2].rotation.w, 1.0f);
  EXPECT_FLOAT_EQ(a[2].position.x, 0.0f);
  mgr_->ReleaseClip(clip);
}

// ---------------------------------------------------------------------------
// Annotation events and sync markers.

// A 1 s clip whose events are listed out of time order: type 12 at 0 s,
// 10 at 0.25 s, 13 then 14 at 0.5 s, 11 at 1 s.
const char* const kEventList =
    ", \"events\": ["
    "{\"type\": 13, \"time\": 0.5, \"value\": 4294967295},"
    "{\"type\": 11, \"time\": 1.0, \"recordsA\": [\"abc\", [1, 2, 255], \"\", \"\", \"\", \"\", "
    "\"last\"], \"recordsB\": [[9], \"b\"]},"
    "{\"type\": 10, \"time\": 0.25, \"name\": \"footstep_l\", \"flags\": [1, 2, 3], "
    "\"values\": [0.5, -1, 2, 3.25], \"_note\": \"ignored\"},"
    "{\"type\": 14, \"time\": 0.5, \"text\": \"hello world\"},"
    "{\"type\": 12, \"time\": 0, \"value\": 65535}"
    "]";

// A null entry maps to -1, which is no event type, so the placeholder that the window test puts in
// front stays visible in the comparison.
std::vector<int> Types(const std::vector<const IClipEvent*>& events) {
  std::vector<int> types;
  for (const IClipEvent* e : events) types.push_back(e ? e->GetType() : -1);
  return types;
}

TEST_F(ClipMgrTest, EventWindowsIncludingWrap) {
  // 31 frames at 30 Hz last exactly 1 s, so the clip ends at 1000 ms. Event times in the file are
  // seconds, while the windows are given in milliseconds.
  Write("a.json", ClipJson(1, 31, 30.0, kEventList));
  IClip* clip = Load("a.json");
  ASSERT_NE(clip, nullptr);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    float fromMs;
    float toMs;
    std::vector<int> types;
  };
  // A window holds its start but not its end, so the event at 1000 ms needs an end of 1000.5. When
  // the start lies after the end, the window wraps: from 750 to 300 it takes 750 up to and
  // including the end of the clip, then 0 up to 300, giving 11, 12, 10. From 1200 the first part
  // is empty. A NaN or infinite bound yields no events, yet the call still reports success.
  const std::vector<Case> cases = {
      {0.0f, 250.0f, {12}},  // from is inside, to is not
      {250.0f, 500.0f, {10}},
      {0.0f, 1000.0f, {12, 10, 13, 14}},  // equal times keep file order
      {0.0f, 1000.5f, {12, 10, 13, 14, 11}},
      {500.0f, 500.0f, {}},            // empty window
      {750.0f, 300.0f, {11, 12, 10}},  // wrap: rest of the pass, then the start
      {1000.0f, 0.0f, {11}},
      {1200.0f, 100.0f, {12}},
      {-50.0f, 10.0f, {12}},
      {nan, 100.0f, {}},
      {0.0f, inf, {}},
      {-inf, 100.0f, {}},
  };
  for (const Case& c : cases) {
    std::vector<const IClipEvent*> out = {nullptr};  // appended to, not cleared
    EXPECT_EQ(clip->GetEvents(c.fromMs, c.toMs, &out), kClipEventsOk);
    // The placeholder must still be first, followed by the events found.
    std::vector<int> want = {-1};
    want.insert(want.end(), c.types.begin(), c.types.end());
    EXPECT_EQ(Types(out), want) << "[" << c.fromMs << ", " << c.toMs << ")";
  }
  EXPECT_EQ(clip->GetEvents(0.0f, 1000.0f, nullptr), 0);
  EXPECT_TRUE(clip->HasEvents());
  mgr_->ReleaseClip(clip);

  // A clip without events says so, and its windows stay empty.
  Write("none.json", ClipJson(1, 31, 30.0));
  IClip* none = Load("none.json");
  ASSERT_NE(none, nullptr);
  EXPECT_FALSE(none->HasEvents());
  std::vector<const IClipEvent*> out;
  EXPECT_EQ(none->GetEvents(0.0f, 1000.5f, &out), kClipEventsOk);
  EXPECT_TRUE(out.empty());
  mgr_->ReleaseClip(none);
}

TEST_F(ClipMgrTest, EventFieldsByType) {
  Write("a.json", ClipJson(1, 31, 30.0, kEventList));
  IClip* clip = Load("a.json");
  ASSERT_NE(clip, nullptr);
  std::vector<const IClipEvent*> ev;
  // The window reaches past the end of the clip, so it includes the event at 1 s. The indices used
  // below follow this time order, not the order in the file.
  ASSERT_EQ(clip->GetEvents(0.0f, 2000.0f, &ev), kClipEventsOk);
  ASSERT_EQ(Types(ev), (std::vector<int>{12, 10, 13, 14, 11}));

  EXPECT_EQ(ev[0]->GetU16(), 65535);
  EXPECT_EQ(ev[0]->GetTime(), 0.0f);

  const IClipEvent* tag = ev[1];
  EXPECT_FLOAT_EQ(tag->GetTime(), 0.25f);
  EXPECT_EQ(tag->GetName(), "footstep_l");
  EXPECT_EQ(tag->GetFlag(0), 1);
  EXPECT_EQ(tag->GetFlag(1), 2);
  EXPECT_EQ(tag->GetFlag(2), 3);
  EXPECT_EQ(tag->GetFlag(3), 0);
  EXPECT_EQ(tag->GetFlag(-1), 0);
  const float values[] = {0.5f, -1.0f, 2.0f, 3.25f};
  // Exact comparison is fine here because 0.5, -1, 2 and 3.25 have exact binary forms.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(tag->GetValue(i), values[i]) << i;
  EXPECT_EQ(tag->GetValue(4), 0.0f);
  EXPECT_EQ(tag->GetValue(-1), 0.0f);

  EXPECT_EQ(ev[2]->GetU32(), 4294967295u);
  EXPECT_EQ(ev[3]->GetText(), "hello world");

  const IClipEvent* rec = ev[4];
  EXPECT_EQ(rec->GetRecordCountA(), 7u);  // the full list, more than five
  EXPECT_EQ(rec->GetRecordCountB(), 2u);
  // The elements not listed are zero, and comparing sizeof(want) bytes covers the whole record, so
  // leftover bytes after "abc" would be noticed.
  uint8_t want[kClipEventRecordASize] = {'a', 'b', 'c'};
  ASSERT_NE(rec->GetRecordA(0), nullptr);
  EXPECT_EQ(std::memcmp(rec->GetRecordA(0), want, sizeof(want)), 0);  // zero-filled
  const uint8_t bytes[] = {1, 2, 255, 0, 0};
  EXPECT_EQ(std::memcmp(rec->GetRecordA(1), bytes, sizeof(bytes)), 0);
  EXPECT_EQ(rec->GetRecordA(1)[kClipEventRecordASize - 1], 0);
  // Five bytes take in the four letters and the zero after them.
  EXPECT_EQ(std::memcmp(rec->GetRecordA(6), "last", 5), 0);
  // An index equal to the count is already out of range and gives null.
  EXPECT_EQ(rec->GetRecordA(7), nullptr);
  EXPECT_EQ(rec->GetRecordB(0)[0], 9);
  EXPECT_EQ(rec->GetRecordB(1)[0], 'b');
  EXPECT_EQ(rec->GetRecordB(1)[kClipEventRecordBSize - 1], 0);
  EXPECT_EQ(rec->GetRecordB(2), nullptr);

  // Accessors of other types give their defaults.
  EXPECT_EQ(ev[0]->GetName(), "");
  EXPECT_EQ(ev[0]->GetText(), "");
  EXPECT_EQ(ev[0]->GetFlag(0), 0);
  EXPECT_EQ(ev[0]->GetRecordCountA(), 0u);
  EXPECT_EQ(ev[0]->GetRecordA(0), nullptr);
  EXPECT_EQ(tag->GetU16(), 0);
  EXPECT_EQ(tag->GetU32(), 0u);
  EXPECT_EQ(rec->GetText(), "");
  mgr_->ReleaseClip(clip);
}

TEST_F(ClipMgrTest, SyncMarkersInFileOrder) {
  Write("a.json", ClipJson(1, 31, 30.0,
                           ", \"syncMarkers\": [{\"id\": 2, \"time\": 0.75}, "
                           "{\"id\": 4294967295, \"time\": 0.25}, {\"id\": 0, \"time\": 1.0}]"));
  Write("none.json", ClipJson(1, 31, 30.0));
  IClip* clip = Load("a.json");
  IClip* none = Load("none.json");
  ASSERT_NE(clip, nullptr);
  ASSERT_NE(none, nullptr);
  // One marker is already in the vector, so the three from the file take indices 1 to 3 and the
  // size becomes 4. Their times, 0.75, 0.25 and 1.0, are not sorted, unlike those of events. A
  // marker exactly at the end of the clip is accepted.
  std::vector<SyncMarker> markers(1);  // appended to, not cleared
  clip->GetSyncMarkers(&markers);
  ASSERT_EQ(markers.size(), 4u);
  EXPECT_EQ(markers[1].id, 2u);
  EXPECT_FLOAT_EQ(markers[1].time, 0.75f);
  EXPECT_EQ(markers[2].id, 4294967295u);
  EXPECT_FLOAT_EQ(markers[2].time, 0.25f);
  EXPECT_EQ(markers[3].id, 0u);
  EXPECT_FLOAT_EQ(markers[3].time, 1.0f);
  none->GetSyncMarkers(&markers);
  EXPECT_EQ(markers.size(), 4u);
  clip->GetSyncMarkers(nullptr);
  mgr_->ReleaseClip(clip);
  mgr_->ReleaseClip(none);
}

// ---------------------------------------------------------------------------
// Threads.

TEST_F(ClipMgrTest, ConcurrentLoadsShareOneClip) {
  Write("a.json", ClipJson(20, 60, 30.0));
  Write("b.json", ClipJson(3, 10, 30.0));
  constexpr int kThreads = 8;
  constexpr int kRounds = 20;
  // Each thread writes only its own element, so the vectors need no lock. That holds for int
  // elements; std::vector<bool> packs several into one byte and would race.
  std::vector<IClip*> first(kThreads, nullptr);
  std::vector<int> failures(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The index is captured by value because the loop changes it while the threads run. The other
    // captures are references, which is valid since all threads are joined before those locals go
    // away.
    threads.emplace_back([&, t] {
      for (int r = 0; r < kRounds; ++r) {
        IClip* clip = nullptr;
        if (mgr_->LoadClip("a.json", &clip, nullptr) < 1 || clip == nullptr) ++failures[t];
        // The first round records this thread's clip, and later rounds must get the same pointer.
        // Comparing between threads waits until after the join.
        if (r == 0) first[t] = clip;
        if (clip != first[t]) ++failures[t];
        // Another clip loaded and released, keys made and looked up meanwhile.
        IClip* other = nullptr;
        if (mgr_->LoadClip("b.json", &other, nullptr) < 1) ++failures[t];
        // If the load failed, the pointer is still null, and releasing null does nothing.
        mgr_->ReleaseClip(other);
        std::string key;
        mgr_->MakeClipKey("a.json", &key);
        // This thread still holds its reference at this point, so the lookup must find the clip
        // whatever the other threads release.
        if (mgr_->GetClip(key) != clip) ++failures[t];
        // Each thread makes 20 loads and 19 releases of this clip, so 8 references remain after
        // the join. A lost or doubled count update would show in the Flush results below.
        if (r > 0) mgr_->ReleaseClip(clip);  // keep one reference per thread
      }
    });
  }
  for (std::thread& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(failures[t], 0) << t;
    EXPECT_EQ(first[t], first[0]) << t;
  }
  EXPECT_EQ(mgr_->Flush(), 1);  // b only: a still holds one reference per thread
  for (int t = 0; t < kThreads; ++t) mgr_->ReleaseClip(first[t]);
  EXPECT_EQ(mgr_->Flush(), 1);
}

// ---------------------------------------------------------------------------
// Bundled examples.

#ifdef ANIMCTRL_EXAMPLES_DIR
// Reads a JSON file through the clip manager's file reader.
bool ReadJson(const std::string& path, rapidjson::Document* doc) {
  char* buf = nullptr;
  int size = 0;
  // Nothing has to be freed on this path, because a failed read leaves the buffer pointer as it
  // was.
  if (GetClipMgr()->GetFileReader()->ReadFile(path.c_str(), &buf, &size) <= 0) return false;
  const bool ok = json::Parse(*doc, buf, static_cast<size_t>(size));
  // The document is used after this point, so it must not keep pointers into the buffer. Parsing
  // in place would break the callers.
  delete[] buf;
  return ok;
}

// The bundled clips load, match the bundled skeleton and masks bone for bone,
// keep bone 0 at the origin and carry each bone at its bind offset from the
// parent (the hips may move).
TEST_F(ClipMgrTest, BundledExamplesAreConsistent) {
  // The path has to end in a slash, since file names are appended directly here and it also serves
  // as the manager's root further down.
  const std::string examples = ANIMCTRL_EXAMPLES_DIR;
  rapidjson::Document def;
  ASSERT_TRUE(ReadJson(examples + "basic.json", &def));
  const Value* skel = json::FindObject(def, "SKELETON");
  ASSERT_NE(skel, nullptr);
  const Value* list = json::FindArray(*skel, "SKEL_Bones");
  ASSERT_NE(list, nullptr);
  const int boneCount = static_cast<int>(list->Size());
  EXPECT_GE(boneCount, 50);
  std::vector<int> parents(boneCount, -1);
  std::vector<KVec3> bind(boneCount);
  std::string hips;
  for (int i = 0; i < boneCount; ++i) {
    const Value& b = (*list)[static_cast<rapidjson::SizeType>(i)];
    int32_t id = -1;
    int32_t parent = -1;
    ASSERT_TRUE(json::GetI32(b, "BONE_ID", &id));
    ASSERT_EQ(id, i);
    ASSERT_TRUE(json::GetI32(b, "BONE_Parent", &parent));
    // Bone 0 is its own parent, and any other bone's parent comes before it. This ordering also
    // keeps the later lookup of the parent's bind position within bounds.
    ASSERT_TRUE(i == 0 ? parent == 0 : (parent >= 0 && parent < i)) << i;
    parents[i] = parent;
    float m[16];
    const Value* mv = json::Find(b, "BONE_Matrix");
    ASSERT_TRUE(mv != nullptr && json::GetFloatArray(*mv, m, 16)) << i;
    // Elements 12 to 14 of the 16 hold the translation of the bind matrix.
    bind[i] = KVec3{m[12], m[13], m[14]};
  }

  for (const char* mask : {"masks/lod1.json", "masks/lod2.json"}) {
    rapidjson::Document doc;
    ASSERT_TRUE(ReadJson(examples + mask, &doc)) << mask;
    const Value* data = json::FindArray(doc, "maskData");
    ASSERT_NE(data, nullptr) << mask;
    EXPECT_EQ(static_cast<int>(data->Size()), boneCount) << mask;
  }

  // From here on, "clips/idle.json" resolves below the examples directory. TearDown restores the
  // previous root.
  mgr_->SetRootPath(examples);
  for (const char* name : {"clips/idle.json", "clips/walk.json", "clips/run.json"}) {
    IClip* clip = Load(name);
    ASSERT_NE(clip, nullptr) << name << AllLog();
    EXPECT_EQ(clip->GetBoneCount(), boneCount) << name;
    EXPECT_GT(clip->GetDuration(), 0.5f) << name;
    std::vector<SyncMarker> markers;
    clip->GetSyncMarkers(&markers);
    EXPECT_FALSE(markers.empty()) << name;
    std::vector<const IClipEvent*> events;
    // The duration is in seconds and the window in milliseconds. The extra millisecond brings in
    // an event exactly at the end, which the open end of the window would otherwise leave out.
    EXPECT_EQ(clip->GetEvents(0.0f, clip->GetDuration() * 1000.0f + 1.0f, &events), kClipEventsOk);
    EXPECT_FALSE(events.empty()) << name;
    // Only the earlier of the two poses is examined at each step, since the offsets must hold on
    // the stored keys themselves and no blending is needed.
    for (float t = 0.0f; t <= clip->GetDuration(); t += 1.0f / 30.0f) {
      const BoneData* a = nullptr;
      const BoneData* b = nullptr;
      int count = 0;
      float fraction = 0.0f;
      ASSERT_EQ(clip->GetKeyPoses(t, &a, &b, &count, &fraction), 1);
      EXPECT_EQ(a[0].position.x, 0.0f) << name;
      EXPECT_EQ(a[0].position.y, 0.0f) << name;
      EXPECT_EQ(a[0].position.z, 0.0f) << name;
      for (int i = 1; i < count; ++i) {
        const BoneData& bone = a[i];
        ASSERT_TRUE(bone.valid) << name << " bone " << i;
        const KQuaternion& q = bone.rotation;
        // The squared length is 1 for a unit quaternion, so no square root is needed.
        EXPECT_NEAR(q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w, 1.0f, 1e-5f);
        if (parents[i] == 0) continue;  // the hips carry the body's bob and sway
        const KVec3& p = bind[parents[i]];
        // Bind positions share one space, while clip positions are relative to the parent, hence
        // the subtraction. With the parent at y = 90 and the bone at y = 100, the clip must hold
        // 10. The plain difference is the local offset as long as the parent's bind rotation is
        // the identity.
        EXPECT_NEAR(bone.position.x, bind[i].x - p.x, 1e-4f) << name << " bone " << i;
        EXPECT_NEAR(bone.position.y, bind[i].y - p.y, 1e-4f) << name << " bone " << i;
        EXPECT_NEAR(bone.position.z, bind[i].z - p.z, 1e-4f) << name << " bone " << i;
      }
    }
    mgr_->ReleaseClip(clip);
  }
}
#endif

}  // namespace
}  // namespace pelm
