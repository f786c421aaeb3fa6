// Tests of compact clips: the error against the JSON clip at every key and at
// random times, markers and events carried unchanged, the rotation bit width,
// and files that are cut short, corrupted or inconsistent failing with a
// reason.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "host/base_lib.h"
#include "host/clip_format.h"
#include "host/clip_mgr.h"
#include "pose/bone_data.h"
#include "pose/clip_sampling.h"
#include "support/rotation_util.h"
#include "support/test_util.h"

namespace pelm {
namespace {

using testutil::AngleDeg;
using testutil::Key;

// Builds synthetic clips as JSON, encodes them to the compact binary form and loads them through
// the clip manager, so that the compact clip can be compared with the JSON clip it came from. The
// frames come from one generator with a fixed role for the low bone numbers, so the bone and frame
// counts passed in decide which cases a test covers. The manager outlives a test: the fixture
// points it at a temporary directory, then flushes it and restores its root path. The damage test
// edits bytes of a good file at fixed offsets and matches the logged reason.
constexpr double kPi = 3.14159265358979323846;

// A clip that exercises every kind of track: bone 0 travels 60 units (a
// wide position range), bone 1 never moves (constant tracks), bone 2 turns
// through more than a full circle (the largest component and its sign
// change), bone 3 has no data in every third frame, bone 4 none at all,
// bone 5 scales; the rest sway and turn by different amounts.
std::vector<std::vector<Key>> MixedFrames(int bones, int frames) {
  std::vector<std::vector<Key>> out(static_cast<size_t>(frames));
  for (int f = 0; f < frames; ++f) {
    const double t = f / 30.0;
    for (int b = 0; b < bones; ++b) {
      Key k;
      const double phase = t * 3.0 + b * 0.7;
      // Bone 2 turns at 4.5 radians per second: w goes negative past pi, near frame 21, and the
      // circle closes near frame 42. A 61-frame clip reaches 9 radians, while a 31-frame clip
      // stops at 4.5.
      const double angle = b == 2 ? t * 4.5 : (0.3 + 0.1 * b) * std::sin(phase);
      // The fixed 0.4 keeps the axis length at 0.4 or more, so the division by n is defined for
      // every bone number.
      double ax[3] = {std::sin(b * 1.3), std::cos(b * 0.9), 0.4};
      const double n = std::sqrt(ax[0] * ax[0] + ax[1] * ax[1] + ax[2] * ax[2]);
      const double s = std::sin(angle / 2);
      k.q[0] = static_cast<float>(ax[0] / n * s);
      k.q[1] = static_cast<float>(ax[1] / n * s);
      k.q[2] = static_cast<float>(ax[2] / n * s);
      k.q[3] = static_cast<float>(std::cos(angle / 2));
      k.p[0] = static_cast<float>(0.05 * std::sin(phase));
      k.p[1] = 1.0f;
      k.p[2] = static_cast<float>(0.02 * std::cos(phase));
      // This reduces to 60 * f / frames, so the last key of a 61-frame clip lies at 60 * 60 / 61,
      // about 59.02.
      if (b == 0) k.p[0] = static_cast<float>(60.0 * t / (frames / 30.0));
      if (b == 1) {
        // The constant rotation is already of unit length, 0.36 + 0.64 = 1. Together with the
        // zeroed x and z and the fixed y, every key of this bone is identical.
        k.q[0] = 0.0f;
        k.q[1] = 0.6f;
        k.q[2] = 0.0f;
        k.q[3] = 0.8f;
        k.p[0] = k.p[2] = 0.0f;
      }
      // Frames 0, 3, 6 and so on are the invalid ones, so the very first key has no data for this
      // bone, and each valid key has an invalid one on one side.
      if (b == 3) k.valid = f % 3 != 0;
      if (b == 4) k.valid = false;
      if (b == 5) k.s = static_cast<float>(1.0 + 0.5 * std::sin(phase));
      out[static_cast<size_t>(f)].push_back(k);
    }
  }
  return out;
}

// A fragment to be spliced into the clip's JSON object, hence the trailing comma. Markers and
// events are deliberately listed out of time order, and the values include 65535, the largest
// 16-bit number, and 4000000000, which does not fit a signed 32-bit integer.
const char* const kAnnotations =
    "\"syncMarkers\": [{\"id\": 7, \"time\": 0.5}, {\"id\": 3, \"time\": 0.1}],"
    " \"events\": ["
    "{\"type\": 10, \"time\": 0.2, \"name\": \"step\", \"flags\": [1, 2, 3], \"values\": [1, 2, 3, "
    "4.5]},"
    "{\"type\": 11, \"time\": 0.3, \"recordsA\": [\"abc\"], \"recordsB\": [[1, 2, 255]]},"
    "{\"type\": 12, \"time\": 0.0, \"value\": 65535},"
    "{\"type\": 13, \"time\": 0.4, \"value\": 4000000000},"
    "{\"type\": 14, \"time\": 0.6, \"text\": \"done\"}], ";

// Returns the encoded bytes and reports a failure without stopping the test, because the fatal
// gtest checks cannot be used in a function that returns a value. Callers find out about an
// unusable result when they load it.
std::string Encode(const std::string& json, const CompactClipOptions& options = {},
                   CompactClipStats* stats = nullptr) {
  std::string out;
  std::string error;
  EXPECT_TRUE(EncodeCompactClip(json.data(), json.size(), "clip", options, &out, &error, stats))
      << error;
  return out;
}

// Gives each test its own directory as the root of the shared clip manager. The old root is kept
// in oldRoot_ and put back afterwards; the flush comes first, so clips loaded from the temporary
// directory do not carry over into the next test.
class CompactClipTest : public ::testing::Test {
 protected:
  void SetUp() override {
    mgr_ = GetClipMgr();
    oldRoot_ = mgr_->GetRootPath();
    mgr_->SetRootPath(dir_.path());
  }
  void TearDown() override {
    mgr_->Flush();
    mgr_->SetRootPath(oldRoot_);
  }
  // Writes the content under the name and loads it, returning null when LoadClip gives a result
  // below 1. The reference is released at once, yet tests go on using the pointer: they rely on
  // the manager keeping the clip until Flush. Never use the result after a flush, and give clips
  // that must coexist different names.
  IClip* Load(const std::string& name, const std::string& content) {
    dir_.Write(name, content);
    IClip* clip = nullptr;
    if (mgr_->LoadClip(name.c_str(), &clip, nullptr) < 1) return nullptr;
    mgr_->ReleaseClip(clip);
    return clip;
  }

  testutil::TempDir dir_;
  IClipMgr* mgr_ = nullptr;
  std::string oldRoot_;
};

// Samples both clips through the library's clip sampling at `t` and checks
// the compact one against the JSON one.
void ExpectClose(const IClip& dense, const IClip& compact, float t, double maxDeg, double maxPos) {
  const int bones = dense.GetBoneCount();
  const std::vector<bool> all(static_cast<size_t>(bones), true);
  std::vector<BoneData> a = testutil::Poisoned(static_cast<size_t>(bones));
  std::vector<BoneData> b = testutil::Poisoned(static_cast<size_t>(bones));
  SampleClip(dense, t, all, bones, a.data());
  SampleClip(compact, t, all, bones, b.data());
  for (int i = 0; i < bones; ++i) {
    const BoneData& x = a[static_cast<size_t>(i)];
    const BoneData& y = b[static_cast<size_t>(i)];
    ASSERT_EQ(x.valid, y.valid) << "bone " << i << " at " << t;
    EXPECT_LE(AngleDeg(x.rotation, y.rotation), maxDeg) << "bone " << i << " at " << t;
    EXPECT_LE(std::fabs(x.position.x - y.position.x), maxPos) << "bone " << i << " at " << t;
    EXPECT_LE(std::fabs(x.position.y - y.position.y), maxPos) << "bone " << i << " at " << t;
    EXPECT_LE(std::fabs(x.position.z - y.position.z), maxPos) << "bone " << i << " at " << t;
    EXPECT_LE(std::fabs(x.scale - y.scale), 1e-5) << "bone " << i << " at " << t;
  }
}

TEST_F(CompactClipTest, KeysAndRandomTimesStayWithinTheErrorTargets) {
  const int bones = 40;  // more than one 32-bone decode group
  const std::string json = testutil::ClipJson(MixedFrames(bones, 61), 30.0f, kAnnotations);
  CompactClipStats stats;
  const IClip* dense = Load("c.json", json);
  const IClip* compact = Load("c.ancl", Encode(json, {}, &stats));
  ASSERT_NE(dense, nullptr);
  ASSERT_NE(compact, nullptr);
  EXPECT_FALSE(compact->HasStoredKeyPoses());
  EXPECT_EQ(compact->GetBoneCount(), bones);
  EXPECT_EQ(compact->GetDuration(), dense->GetDuration());
  EXPECT_LE(stats.maxRotationErrorDeg, 0.01);
  EXPECT_LE(stats.maxPositionError, 5e-5);
  // Bone 1 never moves, so at least some tracks must have been stored as constant.
  EXPECT_GT(stats.constantTracks, 0);

  for (int f = 0; f < 61; ++f) ExpectClose(*dense, *compact, f / 30.0f, 0.01, 5e-5);
  // The fixed seed makes the 200 times repeatable, so a failure can be reproduced.
  std::mt19937 rng(5489u);
  std::uniform_real_distribution<float> time(0.0f, dense->GetDuration());
  for (int i = 0; i < 200; ++i) ExpectClose(*dense, *compact, time(rng), 0.01, 5e-5);
  // Outside the clip both hold their ends.
  ExpectClose(*dense, *compact, -1.0f, 0.01, 5e-5);
  ExpectClose(*dense, *compact, 99.0f, 0.01, 5e-5);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Files of the first version (bit-packed frame rows), as stored in the
// repository, still load and match the JSON clips they were made from, as
// do the current version's files of the same clips.
TEST_F(CompactClipTest, FilesOfBothVersionsMatchTheirJsonClips) {
  const std::string dir = std::string(ANIMCTRL_SOURCE_DIR) + "/fuzz/corpus/clip/";
  for (const std::string name : {"full", "walk", "scale-null", "single"}) {
    const std::string json = ReadFile(dir + name + ".json");
    const std::string v1 = ReadFile(dir + name + ".ancl");
    ASSERT_GT(v1.size(), 10u) << name;
    ASSERT_EQ(v1[8], 1) << name << ": the stored file is of version 1";
    const std::string v2 = Encode(json);
    ASSERT_EQ(v2[8], 2) << name;
    const IClip* dense = Load(name + ".json", json);
    ASSERT_NE(dense, nullptr) << name;
    for (const std::string& file : {v1, v2}) {
      const std::string as = name + "-v" + std::to_string(int{file[8]}) + ".ancl";
      const IClip* compact = Load(as, file);
      ASSERT_NE(compact, nullptr) << as;
      ASSERT_EQ(compact->GetDuration(), dense->GetDuration()) << as;
      for (int k = 0; k <= 32; ++k) {
        ExpectClose(*dense, *compact, dense->GetDuration() * static_cast<float>(k) / 32.0f, 0.01,
                    5e-5);
      }
      std::vector<SyncMarker> ma;
      std::vector<SyncMarker> mb;
      dense->GetSyncMarkers(&ma);
      compact->GetSyncMarkers(&mb);
      EXPECT_EQ(ma.size(), mb.size()) << as;
    }
  }
}

// Bones share a width per field in groups of four: a bone whose position
// needs raw floats, one whose position is constant, one that is invalid in
// some frames and one whose rotation is constant sit in one group.
TEST_F(CompactClipTest, GroupsMixingRawConstantAndQuantisedFieldsDecodeEachBone) {
  std::vector<std::vector<Key>> frames(21, std::vector<Key>(6));
  for (int f = 0; f < 21; ++f) {
    for (int b = 0; b < 6; ++b) {
      Key& k = frames[static_cast<size_t>(f)][static_cast<size_t>(b)];
      const double a = 0.4 * std::sin(f * 0.3 + b);
      k.q[1] = static_cast<float>(std::sin(a / 2));
      k.q[3] = static_cast<float>(std::cos(a / 2));
      k.p[0] = 0.01f * static_cast<float>(f);
    }
    std::vector<Key>& row = frames[static_cast<size_t>(f)];
    row[0].p[0] = 1000.0f * static_cast<float>(f * f);  // beyond 24 bits at the tolerance
    row[1].p[0] = 0.035f;                               // constant
    row[1].p[2] = 0.012f;
    row[2].valid = f % 4 != 1;
    row[3].q[1] = 0.0f;  // constant rotation
    row[3].q[3] = 1.0f;
  }
  const std::string json = testutil::ClipJson(frames, 30.0f);
  CompactClipStats stats;
  const IClip* dense = Load("g.json", json);
  const IClip* compact = Load("g.ancl", Encode(json, {}, &stats));
  ASSERT_NE(dense, nullptr);
  ASSERT_NE(compact, nullptr);
  EXPECT_LE(stats.maxPositionError, 5e-5);
  EXPECT_LE(stats.maxRotationErrorDeg, 0.01);
  for (int f = 0; f < 21; ++f) ExpectClose(*dense, *compact, f / 30.0f, 0.01, 5e-5);
  std::mt19937 rng(3u);
  std::uniform_real_distribution<float> time(0.0f, dense->GetDuration());
  for (int i = 0; i < 50; ++i) ExpectClose(*dense, *compact, time(rng), 0.01, 5e-5);
}

// Compares the whole-pose accessor with the copying one for the same time. The pointers from
// GetKeyPoses are read after the CopyKeyPoses call, so they must remain valid across it.
TEST_F(CompactClipTest, KeyPoseAccessorsAgreeWithEachOther) {
  const std::string json = testutil::ClipJson(MixedFrames(40, 13), 30.0f);
  const IClip* compact = Load("c.ancl", Encode(json));
  ASSERT_NE(compact, nullptr);
  const BoneData* a = nullptr;
  const BoneData* b = nullptr;
  int count = 0;
  float fraction = -1.0f;
  // At 30 keys per second, 0.21 s is position 6.3: between keys 6 and 7, with a fraction of about
  // 0.3.
  ASSERT_EQ(compact->GetKeyPoses(0.21f, &a, &b, &count, &fraction), 1);
  ASSERT_EQ(count, 40);
  std::vector<BoneData> ca = testutil::Poisoned(8);
  std::vector<BoneData> cb = testutil::Poisoned(8);
  float cf = -1.0f;
  // Bones 30 to 37 straddle the 32-bone group boundary, so a copy that starts inside one group and
  // ends in the next is covered. The poses must match byte for byte, not just within a tolerance.
  ASSERT_EQ(compact->CopyKeyPoses(0.21f, 30, 8, ca.data(), cb.data(), &cf), 1);
  EXPECT_EQ(cf, fraction);
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(std::memcmp(&ca[static_cast<size_t>(i)], &a[30 + i], sizeof(BoneData)), 0) << i;
    EXPECT_EQ(std::memcmp(&cb[static_cast<size_t>(i)], &b[30 + i], sizeof(BoneData)), 0) << i;
  }
  // Ranges beyond the clip's bones and null outputs are refused untouched.
  float untouched = -2.0f;
  // Bones 35 to 42 would run past the clip's 40, the next call starts below zero and the last has
  // no first output. The fraction must keep its -2 in all three.
  EXPECT_EQ(compact->CopyKeyPoses(0.0f, 35, 8, ca.data(), cb.data(), &untouched), 0);
  EXPECT_EQ(compact->CopyKeyPoses(0.0f, -1, 2, ca.data(), cb.data(), &untouched), 0);
  EXPECT_EQ(compact->CopyKeyPoses(0.0f, 0, 2, nullptr, cb.data(), &untouched), 0);
  EXPECT_EQ(untouched, -2.0f);
}

// Key frames by number, and a player's cache of the last two: for dense and
// compact clips alike the cache hands out exactly the key poses and fraction
// GetKeyPoses gives, reads each frame once while playing forward, and reads
// again only what a jump leaves it without.
TEST_F(CompactClipTest, CachedKeyPosesAreTheClipsKeyPosesReadOncePerFrame) {
  const int bones = 40;
  const int frames = 13;
  const std::string json = testutil::ClipJson(MixedFrames(bones, frames), 30.0f);
  const IClip* dense = Load("d.json", json);
  const IClip* compact = Load("c.ancl", Encode(json));
  const IClip* single = Load("s.ancl", Encode(testutil::ClipJson(MixedFrames(bones, 1), 30.0f)));
  ASSERT_NE(dense, nullptr);
  ASSERT_NE(compact, nullptr);
  ASSERT_NE(single, nullptr);
  for (const IClip* clip : {dense, compact, single}) {
    SCOPED_TRACE(clip == dense ? "dense" : (clip == compact ? "compact" : "single frame"));
    const int last = clip == single ? 0 : frames - 1;
    // Frame numbers and single frames, against GetKeyPoses.
    int fa = -1;
    int fb = -1;
    float fraction = -1.0f;
    ASSERT_EQ(clip->GetKeyFrames(0.21f, &fa, &fb, &fraction), 1);
    EXPECT_EQ(fa, std::min(6, last));
    EXPECT_EQ(fb, std::min(7, last));
    const BoneData* a = nullptr;
    const BoneData* b = nullptr;
    int count = 0;
    float keyFraction = -2.0f;
    ASSERT_EQ(clip->GetKeyPoses(0.21f, &a, &b, &count, &keyFraction), 1);
    EXPECT_EQ(fraction, keyFraction);
    std::vector<BoneData> one = testutil::Poisoned(8);
    ASSERT_EQ(clip->CopyKeyFrame(fb, 30, 8, one.data()), 1);
    EXPECT_EQ(std::memcmp(one.data(), b + 30, 8 * sizeof(BoneData)), 0);
    // Frames and ranges outside the clip, and null outputs, are refused.
    const std::vector<BoneData> before = one;
    EXPECT_EQ(clip->CopyKeyFrame(-1, 0, 8, one.data()), 0);
    EXPECT_EQ(clip->CopyKeyFrame(last + 1, 0, 8, one.data()), 0);
    EXPECT_EQ(clip->CopyKeyFrame(0, 33, 8, one.data()), 0);
    EXPECT_EQ(clip->CopyKeyFrame(0, -1, 2, one.data()), 0);
    EXPECT_EQ(clip->CopyKeyFrame(0, 0, 1, nullptr), 0);
    EXPECT_EQ(clip->GetKeyFrames(0.0f, nullptr, &fb, &fraction), 0);
    EXPECT_EQ(std::memcmp(one.data(), before.data(), 8 * sizeof(BoneData)), 0);

    KeyPoseCache cache;
    KeySample sample;
    EXPECT_FALSE(cache.Sample(*clip, 0.0f, &sample)) << "no room reserved";
    ASSERT_TRUE(cache.Reserve(bones - 1));
    EXPECT_FALSE(cache.Sample(*clip, 0.0f, &sample)) << "room for fewer bones than the clip's";
    ASSERT_TRUE(cache.Reserve(bones));
    const auto expectKeys = [&](float t) {
      KeySample got;
      ASSERT_TRUE(cache.Sample(*clip, t, &got)) << t;
      const BoneData* ka = nullptr;
      const BoneData* kb = nullptr;
      int n = 0;
      float f = -1.0f;
      ASSERT_EQ(clip->GetKeyPoses(t, &ka, &kb, &n, &f), 1);
      ASSERT_EQ(got.keys, n) << t;
      EXPECT_EQ(got.fraction, f) << t;
      EXPECT_EQ(std::memcmp(got.keyA, ka, sizeof(BoneData) * n), 0) << t;
      EXPECT_EQ(std::memcmp(got.keyB, kb, sizeof(BoneData) * n), 0) << t;
    };
    // Forward at 60 updates a second, through the end and held there.
    for (int i = 0; i <= 2 * frames + 4; ++i) expectKeys(static_cast<float>(i) / 60.0f);
    EXPECT_EQ(cache.FramesRead(), static_cast<uint64_t>(last + 1));
    // Back to the start (both keys read again), then within one interval.
    const uint64_t read = cache.FramesRead();
    expectKeys(0.01f);
    expectKeys(0.02f);
    EXPECT_EQ(cache.FramesRead(), read + (clip == single ? 0u : 2u));
    // Anywhere, in any order, including the ends and outside the clip.
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> anywhere(-0.1f, 0.5f);
    for (int i = 0; i < 50; ++i) expectKeys(anywhere(rng));
    expectKeys(-1.0f);
    expectKeys(1e9f);
    // Another clip of as many bones: nothing of the first one is reused.
    if (clip != dense) {
      const uint64_t now = cache.FramesRead();
      KeySample got;
      ASSERT_TRUE(cache.Sample(*dense, 1e9f, &got));
      EXPECT_EQ(cache.FramesRead(), now + 1);
    }
  }
}

TEST_F(CompactClipTest, MarkersAndEventsAreCarriedUnchanged) {
  const std::string json = testutil::ClipJson(MixedFrames(6, 31), 30.0f, kAnnotations);
  const IClip* dense = Load("c.json", json);
  const IClip* compact = Load("c.ancl", Encode(json));
  ASSERT_NE(dense, nullptr);
  ASSERT_NE(compact, nullptr);
  std::vector<SyncMarker> ma;
  std::vector<SyncMarker> mb;
  dense->GetSyncMarkers(&ma);
  compact->GetSyncMarkers(&mb);
  ASSERT_EQ(ma.size(), mb.size());
  for (size_t i = 0; i < ma.size(); ++i) {
    EXPECT_EQ(ma[i].id, mb[i].id);
    EXPECT_EQ(ma[i].time, mb[i].time);
  }
  // The second window starts after it ends and the third has equal ends. The test does not state
  // which events belong in them, only that both clips return the same ones in the same order.
  const float windows[][2] = {{0.0f, 1001.0f}, {350.0f, 250.0f}, {200.0f, 200.0f}};
  for (const auto& w : windows) {
    std::vector<const IClipEvent*> ea;
    std::vector<const IClipEvent*> eb;
    ASSERT_EQ(dense->GetEvents(w[0], w[1], &ea), kClipEventsOk);
    ASSERT_EQ(compact->GetEvents(w[0], w[1], &eb), kClipEventsOk);
    ASSERT_EQ(ea.size(), eb.size()) << w[0] << ".." << w[1];
    for (size_t i = 0; i < ea.size(); ++i) {
      const IClipEvent& x = *ea[i];
      const IClipEvent& y = *eb[i];
      EXPECT_EQ(x.GetType(), y.GetType());
      EXPECT_EQ(x.GetTime(), y.GetTime());
      EXPECT_EQ(x.GetName(), y.GetName());
      EXPECT_EQ(x.GetText(), y.GetText());
      EXPECT_EQ(x.GetU16(), y.GetU16());
      EXPECT_EQ(x.GetU32(), y.GetU32());
      // Flags and values are read on every event, including types that were given none, so the
      // defaults have to agree as well.
      for (int k = 0; k < 3; ++k) EXPECT_EQ(x.GetFlag(k), y.GetFlag(k));
      for (int k = 0; k < 4; ++k) EXPECT_EQ(x.GetValue(k), y.GetValue(k));
      // The counts are asserted before the loops because the record index runs over the JSON
      // event's count and is used on both.
      ASSERT_EQ(x.GetRecordCountA(), y.GetRecordCountA());
      ASSERT_EQ(x.GetRecordCountB(), y.GetRecordCountB());
      for (size_t r = 0; r < x.GetRecordCountA(); ++r) {
        EXPECT_EQ(std::memcmp(x.GetRecordA(r), y.GetRecordA(r), kClipEventRecordASize), 0);
      }
      for (size_t r = 0; r < x.GetRecordCountB(); ++r) {
        EXPECT_EQ(std::memcmp(x.GetRecordB(r), y.GetRecordB(r), kClipEventRecordBSize), 0);
      }
    }
  }
}

// The rotation error of a width b is at most that of one step
// sqrt(2) / (2^b - 1) in each of the three stored components.
TEST_F(CompactClipTest, RotationErrorFollowsTheChosenBitWidth) {
  const std::string json = testutil::ClipJson(MixedFrames(12, 31), 30.0f);
  // Starts far above any possible angle so the first width passes; after that each wider setting
  // must give a strictly smaller error.
  double previous = 1e9;
  for (int bits : {8, 10, 12, 14, 16}) {
    CompactClipOptions options;
    options.rotationBits = bits;
    CompactClipStats stats;
    const std::string file = Encode(json, options, &stats);
    const double step = std::sqrt(2.0) / ((1 << bits) - 1);
    // Rounding is off by at most half a step in each of three components, so by sqrt(3) * step / 2
    // together. Rebuilding the omitted largest component, which is at least 1/2, can at most
    // double that, and a rotation angle is twice the quaternion distance: hence the 4. The bound
    // is about 1.10 degrees for 8 bits and 0.0043 for 16.
    const double boundDeg = 4.0 * std::sqrt(3.0) * (step / 2.0) * 180.0 / kPi;
    EXPECT_LE(stats.maxRotationErrorDeg, boundDeg) << bits;
    EXPECT_LT(stats.maxRotationErrorDeg, previous) << bits;
    previous = stats.maxRotationErrorDeg;
    const IClip* clip = Load("b" + std::to_string(bits) + ".ancl", file);
    ASSERT_NE(clip, nullptr) << bits;
  }
  CompactClipOptions bad;
  bad.rotationBits = 17;
  std::string out;
  std::string error;
  EXPECT_FALSE(EncodeCompactClip(json.data(), json.size(), "x", bad, &out, &error, nullptr));
  EXPECT_NE(error.find("rotation bits"), std::string::npos) << error;
  // A JSON clip the manager refuses is refused with the same reason.
  const std::string broken = "{\"boneCount\": 0, \"sampleRate\": 30, \"frames\": [[]]}";
  EXPECT_FALSE(EncodeCompactClip(broken.data(), broken.size(), "x", {}, &out, &error, nullptr));
  EXPECT_NE(error.find("boneCount"), std::string::npos) << error;
}

TEST_F(CompactClipTest, MaskedAndMissingBonesAreRestAndInvalid) {
  const std::string json = testutil::ClipJson(MixedFrames(40, 7), 30.0f);
  const IClip* dense = Load("c.json", json);
  const IClip* compact = Load("c.ancl", Encode(json));
  ASSERT_NE(compact, nullptr);
  // With 36 mask entries, 40 clip bones and 44 output bones, the indices below cover each way to
  // have no data: 2 and 33 are masked off, 36 and 39 lie past the mask, 40 and 43 past the clip.
  // Bone 35 is the last one the mask lets through.
  std::vector<bool> mask(36, true);  // shorter than the pose
  mask[2] = mask[33] = false;
  for (const IClip* clip : {dense, compact}) {
    std::vector<BoneData> out = testutil::Poisoned(44);  // more bones than the clip
    SampleClip(*clip, 0.1f, mask, 44, out.data());
    for (int i : {2, 33, 36, 39, 40, 43}) {
      const BoneData& d = out[static_cast<size_t>(i)];
      EXPECT_FALSE(d.valid) << i;
      EXPECT_EQ(d.rotation.w, 1.0f) << i;
      EXPECT_EQ(d.position.x, 0.0f) << i;
      EXPECT_EQ(d.scale, 1.0f) << i;
    }
    EXPECT_TRUE(out[5].valid);
    EXPECT_TRUE(out[35].valid);
  }
}

// ---------------------------------------------------------------------------
// Damaged files.

// Bit by bit: CRC-32 for version-1 files, CRC-32C for version 2.
uint32_t Crc(const std::string& s, size_t from, size_t len) {
  const uint32_t poly = s[8] == 1 ? 0xEDB88320u : 0x82F63B78u;
  uint32_t crc = 0xFFFFFFFFu;
  for (size_t i = from; i < from + len; ++i) {
    crc ^= static_cast<uint8_t>(s[i]);
    for (int k = 0; k < 8; ++k) crc = (crc & 1u) ? poly ^ (crc >> 1) : crc >> 1;
  }
  return crc ^ 0xFFFFFFFFu;
}

// Stores the value low byte first, overwriting four existing bytes: 5000 is 0x1388 and becomes 88
// 13 00 00. The string must already reach at + 4.
void PutU32(std::string* s, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) (*s)[at + i] = static_cast<char>((v >> (8 * i)) & 0xFFu);
}

// Recomputes both checksums, so that a change reaches the field checks.
void Reseal(std::string* s) {
  // The order matters. The payload checksum at offset 52 lies inside the first 60 bytes that the
  // header checksum covers, so it has to be written before the header is summed.
  PutU32(s, 52, Crc(*s, 64, s->size() - 64));
  PutU32(s, 60, Crc(*s, 0, 60));
}

TEST_F(CompactClipTest, DamagedFilesFailWithAReason) {
  const std::string json = testutil::ClipJson(MixedFrames(6, 31), 30.0f, kAnnotations);
  const std::string good = Encode(json);
  ASSERT_NE(Load("good.ancl", good), nullptr);

  struct Case {
    const char* name;
    std::string (*change)(std::string);
    const char* reason;
  };
  const Case cases[] = {
      {"version",
       [](std::string s) {
         s[8] = 3;
         Reseal(&s);
         return s;
       },
       "version 3"},
      {"header bit",
       [](std::string s) {
         s[13] ^= 1;
         return s;
       },
       "header checksum"},
      {"payload bit",
       [](std::string s) {
         s[s.size() - 3] ^= 0x40;
         return s;
       },
       "payload checksum"},
      {"no bones",
       [](std::string s) {
         PutU32(&s, 12, 0);
         Reseal(&s);
         return s;
       },
       "bone count"},
      {"too many bones",
       [](std::string s) {
         PutU32(&s, 12, 5000);
         Reseal(&s);
         return s;
       },
       "bone count"},
      {"no frames",
       [](std::string s) {
         PutU32(&s, 16, 0);
         Reseal(&s);
         return s;
       },
       "frame count"},
      {"more frames",
       [](std::string s) {
         PutU32(&s, 16, 10);
         Reseal(&s);
         return s;
       },
       ""},
      {"rate NaN",
       [](std::string s) {
         PutU32(&s, 20, 0x7FC00000u);
         Reseal(&s);
         return s;
       },
       "sample rate"},
      {"row bits",
       [](std::string s) {
         PutU32(&s, 28, 3);
         Reseal(&s);
         return s;
       },
       "row size"},
      {"track bytes",
       [](std::string s) {
         PutU32(&s, 32, 1u << 30);
         Reseal(&s);
         return s;
       },
       "track table"},
      {"track flags",
       [](std::string s) {
         s[64] = static_cast<char>(0xFF);
         Reseal(&s);
         return s;
       },
       "flags out of range"},
      {"marker count",
       [](std::string s) {
         PutU32(&s, 36, 4097);
         Reseal(&s);
         return s;
       },
       "sync markers"},
      {"event bytes",
       [](std::string s) {
         PutU32(&s, 44, 3);
         Reseal(&s);
         return s;
       },
       "event table"},
      {"trailing byte",
       [](std::string s) {
         s.push_back('x');
         Reseal(&s);
         return s;
       },
       "payload size"},
      {"reserved",
       [](std::string s) {
         PutU32(&s, 56, 1);
         Reseal(&s);
         return s;
       },
       "reserved"},
      // The first group's record: flags at 64, seven widths, then per lane a
      // flags byte and seven minimum / step pairs.
      {"rotation width",
       [](std::string s) {
         s[65] = 24;
         Reseal(&s);
         return s;
       },
       "bit width out of range"},
      {"position width",
       [](std::string s) {
         s[68] = 25;
         Reseal(&s);
         return s;
       },
       "bit width out of range"},
      {"lane flags",
       [](std::string s) {
         s[72] = static_cast<char>(s[72] | 0x10);
         Reseal(&s);
         return s;
       },
       "track 0: flags out of range"},
      {"negative step",
       [](std::string s) {
         PutU32(&s, 72 + 1 + 3 * 8 + 4, 0xBF800000u);  // position x step -1
         Reseal(&s);
         return s;
       },
       "quantisation range"},
      {"rotation range",
       [](std::string s) {
         PutU32(&s, 72 + 1, 0x40000000u);  // first rotation minimum 2
         Reseal(&s);
         return s;
       },
       "beyond [-1, 1]"},
      {"infinite minimum",
       [](std::string s) {
         PutU32(&s, 72 + 1 + 6 * 8, 0x7F800000u);  // scale minimum
         Reseal(&s);
         return s;
       },
       "not finite"},
  };
  std::vector<std::string> lines;
  const int oldLevel = DOLPBaseLib::GetLogLevel();
  DOLPBaseLib::SetLogLevel(10);
  static std::vector<std::string>* sink = nullptr;
  sink = &lines;
  DOLPBaseLib::SetLogSink([](int, const char* m) { sink->push_back(m); });
  for (const Case& c : cases) {
    lines.clear();
    EXPECT_EQ(Load(std::string("bad-") + c.name + ".ancl", c.change(good)), nullptr) << c.name;
    std::string all;
    for (const std::string& l : lines) all += l + "\n";
    EXPECT_NE(all.find(c.reason), std::string::npos) << c.name << ": " << all;
  }
  // Every prefix of the file fails cleanly.
  for (size_t n = 0; n < good.size(); n += 7) {
    EXPECT_EQ(Load("cut.ancl", good.substr(0, n)), nullptr) << n;
    mgr_->Flush();
  }
  DOLPBaseLib::SetLogSink(nullptr);
  DOLPBaseLib::SetLogLevel(oldLevel);
  sink = nullptr;
}

}  // namespace
}  // namespace pelm
