// The four-lane decoder of compact clips against its scalar reference: random
// group shapes (every combination of per-frame validity, index and sign, raw
// and quantised fields of every width) and random stream bits, with outputs
// poisoned so that unwritten and overwritten records show. Also the
// checksums' table and instruction forms against a bit-by-bit reference.

#include "framework/clipmgr/lane_decode.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "framework/clipmgr/checksum.h"
#include "support/test_util.h"

namespace pelm {
namespace clipmgr {
namespace {

constexpr int kMaxWidth = 24;  // widest quantised field

// Four words, 16-byte aligned as the clip keeps its streams.
struct alignas(16) WordVector {
  uint32_t w[kLanes];
};

// A group with random widths (see the body), flags and lanes. With
// `everyWidth` each field's width is drawn evenly from 0 to 24 and raw.
LaneGroup RandomGroup(std::mt19937* rng, uint32_t firstWord, bool everyWidth = false) {
  std::uniform_int_distribution<int> any(0, 1 << 20);
  std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
  LaneGroup g;
  g.firstWord = firstWord;
  // One group in three is the common kind: w the largest component and
  // positive in every lane and frame, every lane valid.
  const bool common = any(*rng) % 3 == 0;
  g.flags = static_cast<uint8_t>(any(*rng) & (common ? kLaneValidityPerFrame : 7));
  int bit = g.SignOffset() + ((g.flags & kLaneSignPerFrame) ? 1 : 0);
  for (int j = 0; j < kLaneFields; ++j) {
    // Mostly quantised widths; 0, the widest and raw floats often enough.
    const int pick = any(*rng) % 10;
    int w = pick == 0 ? 0 : (pick == 1 ? (j < 3 ? 23 : 24) : 1 + any(*rng) % 22);
    if (j >= 3 && pick == 2) w = kLaneRawBits;
    if (everyWidth) {
      w = any(*rng) % (kMaxWidth + 2);
      if (w > kMaxWidth) w = kLaneRawBits;
    }
    g.width[j] = static_cast<uint8_t>(w);
    g.offset[j] = static_cast<uint8_t>(bit);
    bit += w;
    for (int l = 0; l < kLanes; ++l) {
      // Rotation ranges reach past unit length now and then, so that the
      // rescaling branch is taken too.
      const double levels = w == 0 || w == kLaneRawBits ? 1.0 : double((1u << w) - 1u);
      g.min[j][l] = j < 3 ? unit(*rng) * 0.8f : unit(*rng) * 50.0f;
      g.step[j][l] = static_cast<float>((j < 3 ? 0.9 : 40.0) * (unit(*rng) + 1.0f) / levels);
    }
  }
  g.frameBits = static_cast<uint8_t>(bit);
  for (int l = 0; l < kLanes; ++l) {
    g.valid[l] = (any(*rng) % 4 == 0 && !common) ? 0 : 0xFF;
    g.index[l] = common ? 3 : static_cast<uint8_t>(any(*rng) % 4);
    g.sign[l] = common ? 0 : static_cast<uint8_t>(any(*rng) % 2);
  }
  return g;
}

#if defined(__SSE2__)
TEST(LaneDecode, FourLanesMatchTheScalarReferenceBitForBit) {
  std::mt19937 rng(20261224u);
  constexpr uint32_t kFrames = 9;
  int compared = 0;
  for (int trial = 0; trial < 3000; ++trial) {
    // The group's stream starts past some other group's words, as in a clip.
    const uint32_t firstWord = 4u * static_cast<uint32_t>(rng() % 3);
    const LaneGroup g = RandomGroup(&rng, firstWord);
    const size_t words = firstWord + (kFrames * g.frameBits + 31u) / 32u * kLanes + kLanes;
    std::vector<WordVector> storage((words + 3) / 4);
    uint32_t* w = reinterpret_cast<uint32_t*>(storage.data());
    for (size_t i = 0; i < words; ++i) w[i] = static_cast<uint32_t>(rng());
    for (uint32_t f = 0; f < kFrames; ++f) {
      const int from = static_cast<int>(rng() % kLanes);
      const int to = from + 1 + static_cast<int>(rng() % (kLanes - from));
      std::vector<BoneData> fast = testutil::Poisoned(kLanes + 1);
      std::vector<BoneData> ref = testutil::Poisoned(kLanes + 1);
      DecodeGroupSse2(g, w, f, from, to, fast.data());
      for (int l = from; l < to; ++l) DecodeLaneScalar(g, w, f, l, &ref[l - from]);
      for (int i = 0; i <= kLanes; ++i) {
        ASSERT_EQ(std::memcmp(&fast[i], &ref[i], sizeof(BoneData)), 0)
            << "trial " << trial << ", frame " << f << ", lanes " << from << ".." << to
            << ", record " << i;
      }
      ++compared;
    }
  }
  EXPECT_EQ(compared, 3000 * static_cast<int>(kFrames));
}
#endif

// Lanes [from, to) of a random group, or a whole group now and then.
void RandomLanes(std::mt19937* rng, int* from, int* to) {
  if ((*rng)() % 3 == 0) {
    *from = 0;
    *to = kLanes;
    return;
  }
  *from = static_cast<int>((*rng)() % kLanes);
  *to = *from + 1 + static_cast<int>((*rng)() % static_cast<uint32_t>(kLanes - *from));
}

// Groups laid out as a clip lays them out: each stream after the one
// before, one padding word per lane after the last, and random bits.
struct RandomClip {
  std::vector<LaneGroup> groups;
  std::vector<WordVector> storage;
  const uint32_t* words() const { return reinterpret_cast<const uint32_t*>(storage.data()); }
};

// What a group takes over from the one before it.
enum class Share {
  kShape,  // widths, offsets, record bits and flags
  kKind,   // which fields have width 0, are quantised or are raw
};

// Each group after the first takes `share` from the one before with
// probability `shared` (0 to 1), as neighbouring bones of like motion do;
// its ranges and lane bytes stay its own.
RandomClip MakeClip(std::mt19937* rng, int groupCount, uint32_t frames, double shared,
                    Share share = Share::kShape) {
  RandomClip clip;
  uint32_t next = 0;
  for (int i = 0; i < groupCount; ++i) {
    LaneGroup g = RandomGroup(rng, next, true);
    if (i > 0 && std::uniform_real_distribution<double>(0.0, 1.0)(*rng) < shared) {
      const LaneGroup& before = clip.groups.back();
      if (share == Share::kShape) {
        g.flags = before.flags;
        std::memcpy(g.width, before.width, sizeof g.width);
      } else {
        for (int j = 0; j < kLaneFields; ++j) {
          const int w = before.width[j];
          g.width[j] = static_cast<uint8_t>(
              w == 0 || w == kLaneRawBits ? w : 1 + static_cast<int>((*rng)() % kMaxWidth));
        }
      }
      // Offsets (and record bits) follow from the flags and widths.
      int bit = g.SignOffset() + ((g.flags & kLaneSignPerFrame) ? 1 : 0);
      for (int j = 0; j < kLaneFields; ++j) {
        g.offset[j] = static_cast<uint8_t>(bit);
        bit += g.width[j];
      }
      g.frameBits = static_cast<uint8_t>(bit);
    }
    clip.groups.push_back(g);
    next += (frames * g.frameBits + 31u) / 32u * kLanes;
  }
  clip.storage.resize(next / kLanes + 1);
  for (WordVector& v : clip.storage) {
    for (uint32_t& w : v.w) w = static_cast<uint32_t>((*rng)());
  }
  return clip;
}

void ExpectScalarRecords(const LaneGroup& g, const uint32_t* words, uint32_t frame, int from,
                         int to, const std::vector<BoneData>& got, size_t at, const char* what) {
  for (int l = from; l < to; ++l) {
    BoneData want;
    DecodeLaneScalar(g, words, frame, l, &want);
    const BoneData& d = got[at + static_cast<size_t>(l - from)];
    ASSERT_EQ(std::memcmp(&d, &want, sizeof d), 0)
        << what << ": frame " << frame << ", lanes " << from << ".." << to << ", lane " << l;
  }
}

void ExpectPoisoned(const std::vector<BoneData>& got, size_t from, size_t to, const char* what) {
  const std::vector<BoneData> poison = testutil::Poisoned(1);
  for (size_t i = from; i < to; ++i) {
    ASSERT_EQ(std::memcmp(&got[i], &poison[0], sizeof(BoneData)), 0)
        << what << ": record " << i << " written";
  }
}

// The pair decoder, one decode in each half: one group in two frames (also
// the same frame twice), two groups of one shape in one frame, two groups
// whose fields are of one kind (widths differ) in one frame or two, and
// pairs it hands to the four-lane decoder (groups of unlike fields), over
// streams long enough for far-apart frames.
TEST(LaneDecode, PairDecoderMatchesTheScalarReferenceBitForBit) {
  if (!LaneAvx2Supported()) GTEST_SKIP() << "no AVX2 on this processor";
  struct Case {
    const char* name;
    bool oneGroup;    // else the next group of the clip
    bool oneFrame;    // both halves decode the same frame
    double shared;    // chance a group has the shape of the one before
    uint32_t frames;  // in the clip
    Share share = Share::kShape;
  };
  const Case cases[] = {
      {"one group, two frames, short clip", true, false, 0.0, 3},
      {"one group, two frames", true, false, 0.0, 400},
      {"one group, one frame", true, true, 0.0, 9},
      {"one shape, one frame", false, true, 1.0, 9},
      {"one shape, one frame, long clip", false, true, 1.0, 400},
      {"two shapes, one frame", false, true, 0.0, 400},
      {"one shape, two frames", false, false, 1.0, 400},
      {"one kind, one frame", false, true, 1.0, 400, Share::kKind},
      {"one kind, two frames", false, false, 1.0, 400, Share::kKind},
      {"one kind, short clip", false, false, 1.0, 3, Share::kKind},
  };
  std::mt19937 rng(20270104u);
  for (const Case& c : cases) {
    for (int trial = 0; trial < 1500; ++trial) {
      const RandomClip clip = MakeClip(&rng, 3, c.frames, c.shared, c.share);
      const uint32_t* w = clip.words();
      const size_t i0 = rng() % 3;
      const LaneGroup& g0 = clip.groups[i0];
      const LaneGroup& g1 = c.oneGroup ? g0 : clip.groups[(i0 + 1 + rng() % 2) % 3];
      // The first and last frames often, where the stream starts and ends.
      const auto frame = [&]() -> uint32_t {
        const uint32_t r = rng() % 8;
        return r == 0 ? 0u : (r == 1 ? c.frames - 1 : static_cast<uint32_t>(rng() % c.frames));
      };
      const uint32_t f0 = frame();
      const uint32_t f1 = c.oneFrame ? f0 : frame();
      int from0, to0, from1, to1;
      RandomLanes(&rng, &from0, &to0);
      RandomLanes(&rng, &from1, &to1);
      // Both halves' records in one buffer, a poisoned record after each.
      std::vector<BoneData> out = testutil::Poisoned(2 * kLanes + 2);
      BoneData* out1 = out.data() + kLanes + 1;
      DecodeGroupPairAvx2(w, g0, f0, from0, to0, out.data(), g1, f1, from1, to1, out1);
      const std::string what = std::string(c.name) + ", trial " + std::to_string(trial);
      ExpectScalarRecords(g0, w, f0, from0, to0, out, 0, (what + ", low half").c_str());
      ExpectScalarRecords(g1, w, f1, from1, to1, out, kLanes + 1, (what + ", high half").c_str());
      ExpectPoisoned(out, static_cast<size_t>(to0 - from0), kLanes + 1, what.c_str());
      ExpectPoisoned(out, kLanes + 1 + static_cast<size_t>(to1 - from1), out.size(), what.c_str());
      if (HasFatalFailure()) return;
    }
  }
}

// The clip's loops over the pair decoder: any bone range (partial groups at
// either end, an odd or even number of groups, a single bone), one frame or
// two (the same, neighbours or far apart), with a poisoned record on each
// side of the range.
TEST(LaneDecode, Avx2FrameDecodesMatchTheScalarReference) {
  if (!LaneAvx2Supported()) GTEST_SKIP() << "no AVX2 on this processor";
  std::mt19937 rng(4711u);
  constexpr uint32_t kFrames = 300;
  for (int trial = 0; trial < 400; ++trial) {
    const int groupCount = 1 + static_cast<int>(rng() % 9);
    const RandomClip clip =
        MakeClip(&rng, groupCount, kFrames, 0.5 * static_cast<double>(rng() % 3),
                 rng() % 2 ? Share::kShape : Share::kKind);
    const uint32_t* w = clip.words();
    const int bones = groupCount * kLanes;
    const int first = static_cast<int>(rng() % static_cast<uint32_t>(bones));
    const int count = 1 + static_cast<int>(rng() % static_cast<uint32_t>(bones - first));
    const uint32_t a = static_cast<uint32_t>(rng() % kFrames);
    const uint32_t pick = rng() % 3;
    const uint32_t b = pick == 0 ? a : (pick == 1 ? std::min(a + 1, kFrames - 1) : rng() % kFrames);
    const size_t n = static_cast<size_t>(count);
    std::vector<BoneData> one = testutil::Poisoned(n + 2);
    std::vector<BoneData> outA = testutil::Poisoned(n + 2);
    std::vector<BoneData> outB = testutil::Poisoned(n + 2);
    DecodeFrameAvx2(clip.groups.data(), w, a, first, count, one.data() + 1);
    DecodeFramesAvx2(clip.groups.data(), w, a, b, first, count, outA.data() + 1, outB.data() + 1);
    const std::string what = "trial " + std::to_string(trial) + ", bones " + std::to_string(first) +
                             "+" + std::to_string(count);
    for (const auto& [got, frame] :
         {std::pair<const std::vector<BoneData>*, uint32_t>{&one, a}, {&outA, a}, {&outB, b}}) {
      ExpectPoisoned(*got, 0, 1, what.c_str());
      ExpectPoisoned(*got, n + 1, n + 2, what.c_str());
      for (int i = first; i < first + count; ++i) {
        const LaneGroup& g = clip.groups[static_cast<size_t>(i / kLanes)];
        ExpectScalarRecords(g, w, frame, i % kLanes, i % kLanes + 1, *got,
                            static_cast<size_t>(i - first) + 1, what.c_str());
      }
    }
    if (HasFatalFailure()) return;
  }
}

// The decoded record of a valid lane is a unit rotation whatever the bits.
TEST(LaneDecode, RotationsAreUnitLengthAndInvalidLanesAreTheDefaultRecord) {
  std::mt19937 rng(7u);
  for (int trial = 0; trial < 500; ++trial) {
    const LaneGroup g = RandomGroup(&rng, 0);
    std::vector<WordVector> storage(64);
    uint32_t* w = reinterpret_cast<uint32_t*>(storage.data());
    for (size_t i = 0; i < storage.size() * 4; ++i) w[i] = static_cast<uint32_t>(rng());
    std::vector<BoneData> out = testutil::Poisoned(kLanes);
    DecodeGroup(g, w, 0, 0, kLanes, out.data());
    for (int l = 0; l < kLanes; ++l) {
      const BoneData& d = out[static_cast<size_t>(l)];
      if (!d.valid) {
        const BoneData none;
        EXPECT_EQ(std::memcmp(&d, &none, sizeof d), 0) << trial;
        continue;
      }
      const KQuaternion& q = d.rotation;
      EXPECT_NEAR(q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w, 1.0f, 1e-5f) << trial;
    }
  }
}

uint32_t CrcBitByBit(uint32_t poly, const uint8_t* data, size_t len) {
  uint32_t crc = 0xFFFFFFFFu;
  for (size_t i = 0; i < len; ++i) {
    crc ^= data[i];
    for (int k = 0; k < 8; ++k) crc = (crc & 1u) ? poly ^ (crc >> 1) : crc >> 1;
  }
  return crc ^ 0xFFFFFFFFu;
}

TEST(Checksum, TablesAndInstructionMatchTheBitByBitRule) {
  std::mt19937 rng(99u);
  std::vector<uint8_t> buf(4096 + 16);
  for (uint8_t& b : buf) b = static_cast<uint8_t>(rng());
  // The check values of both polynomials.
  const uint8_t digits[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
  EXPECT_EQ(CrcByTables<kCrc32Poly>(digits, 9), 0xCBF43926u);
  EXPECT_EQ(Crc32c(digits, 9), 0xE3069283u);
  for (int trial = 0; trial < 400; ++trial) {
    const size_t at = rng() % 16;  // every alignment
    const size_t len = trial < 40 ? static_cast<size_t>(trial) : rng() % 4096;
    const uint8_t* p = buf.data() + at;
    EXPECT_EQ(CrcByTables<kCrc32Poly>(p, len), CrcBitByBit(kCrc32Poly, p, len)) << len;
    const uint32_t want = CrcBitByBit(kCrc32cPoly, p, len);
    EXPECT_EQ(CrcByTables<kCrc32cPoly>(p, len), want) << len;
    EXPECT_EQ(Crc32c(p, len), want) << len;
#if defined(PELM_CRC32C_HARDWARE)
    if (HasCrc32cInstruction()) {
      EXPECT_EQ(Crc32cByInstruction(p, len), want) << len;
    }
#endif
  }
}

}  // namespace
}  // namespace clipmgr
}  // namespace pelm
