// The four-lane decoder of compact clips against its scalar reference: random
// group shapes (every combination of per-frame validity, index and sign, raw
// and quantised fields of every width) and random stream bits, with outputs
// poisoned so that unwritten and overwritten records show. Also the
// checksums' table and instruction forms against a bit-by-bit reference.

#include "framework/clipmgr/lane_decode.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "framework/clipmgr/checksum.h"
#include "support/test_util.h"

namespace pelm {
namespace clipmgr {
namespace {

// Four words, 16-byte aligned as the clip keeps its streams.
struct alignas(16) WordVector {
  uint32_t w[kLanes];
};

LaneGroup RandomGroup(std::mt19937* rng, uint32_t firstWord) {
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
