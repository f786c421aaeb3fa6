// Two four-lane decodes at once with AVX2, one in each 128-bit half of the
// registers. Everything after the target pragma is compiled for AVX2 and
// runs only where LaneAvx2Supported() is true, so every header with inline
// code of its own is included above the pragma (default instruction set).
// AVX2 alone, without FMA: no multiply-add is fused, so every product and
// sum rounds as in DecodeLaneScalar and the records are bit-identical.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "framework/clipmgr/lane_decode.h"

#if PELM_LANE_AVX2

#include <immintrin.h>

namespace pelm {
namespace clipmgr {

bool LaneAvx2Supported() {
  static const bool supported = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return supported;
}

}  // namespace clipmgr
}  // namespace pelm

#pragma GCC push_options
#pragma GCC target("avx2")

namespace pelm {
namespace clipmgr {
namespace {

#define PELM_LANE_INLINE inline __attribute__((always_inline))

// What one half decodes: a group, its stream and the bit its frame record
// starts at.
struct Half {
  const LaneGroup* g;
  const uint32_t* w;
  uint64_t base;
};

PELM_LANE_INLINE Half MakeHalf(const LaneGroup& g, const uint32_t* words, uint32_t frame) {
  return Half{&g, words + g.firstWord, uint64_t{frame} * g.frameBits};
}

PELM_LANE_INLINE __m128i Load(const uint32_t* p) {
  return _mm_load_si128(reinterpret_cast<const __m128i*>(p));
}

PELM_LANE_INLINE __m256i Join(__m128i lo, __m128i hi) {
  return _mm256_inserti128_si256(_mm256_castsi128_si256(lo), hi, 1);
}

PELM_LANE_INLINE __m256 JoinPs(__m128 lo, __m128 hi) {
  return _mm256_insertf128_ps(_mm256_castps128_ps256(lo), hi, 1);
}

// What the two halves share. kOneGroup: one group in two frames (the two
// records start at different bits). kOneShape: two groups of one shape
// (LaneGroup::width to flags) in one frame, so that every field starts at
// the same bit of both streams. kOneKind: two groups whose fields are of
// one kind each (width 0, quantised or raw), in any frames; widths, flags
// and so bit positions differ. Only kOneGroup shares the rows of minima and
// steps and the lane bytes.
enum class Pair { kOneGroup, kOneShape, kOneKind };

// True when two groups' widths, offsets, record bits and flags (the last 16
// bytes of the descriptor) are the same.
static_assert(offsetof(LaneGroup, flags) - offsetof(LaneGroup, width) == 15,
              "width to flags are 16 bytes");
PELM_LANE_INLINE bool SameShape(const LaneGroup& a, const LaneGroup& b) {
  const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a.width));
  const __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b.width));
  return _mm_movemask_epi8(_mm_cmpeq_epi8(x, y)) == 0xFFFF;
}

// True when each field is of one kind in both groups (width 0, 1 to 24, or
// raw), so that one branch per field serves both halves.
PELM_LANE_INLINE bool SameKind(const LaneGroup& a, const LaneGroup& b) {
  const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a.width));
  const __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b.width));
  const __m128i zero = _mm_setzero_si128();
  const __m128i raw = _mm_set1_epi8(kLaneRawBits);
  const int differ =
      (_mm_movemask_epi8(_mm_cmpeq_epi8(x, zero)) ^ _mm_movemask_epi8(_mm_cmpeq_epi8(y, zero))) |
      (_mm_movemask_epi8(_mm_cmpeq_epi8(x, raw)) ^ _mm_movemask_epi8(_mm_cmpeq_epi8(y, raw)));
  return (differ & ((1 << kLaneFields) - 1)) == 0;
}

// Four floats of a descriptor row in both halves.
template <Pair kPair>
PELM_LANE_INLINE __m256 Row(const float* r0, const float* r1) {
  if (kPair == Pair::kOneGroup) return _mm256_broadcast_ps(reinterpret_cast<const __m128*>(r0));
  return JoinPs(_mm_load_ps(r0), _mm_load_ps(r1));
}

// Bits [pos, pos + width) of field `j` of all eight lanes (widths 1 to 32).
template <Pair kPair>
PELM_LANE_INLINE __m256i FieldBits(const Half& h0, const Half& h1, int j) {
  const LaneGroup& g = *h0.g;
  const LaneGroup& g1 = kPair == Pair::kOneKind ? *h1.g : g;
  const __m256i mask =
      kPair == Pair::kOneKind
          ? Join(Load(lanes::kLaneMasks.m[g.width[j]]), Load(lanes::kLaneMasks.m[g1.width[j]]))
          : _mm256_broadcastsi128_si256(Load(lanes::kLaneMasks.m[g.width[j]]));
  const uint64_t p0 = h0.base + g.offset[j];
  const uint32_t* a0 = h0.w + 4 * (p0 >> 5);
  if (kPair == Pair::kOneShape) {
    // One bit position in both streams: uniform shifts, as in lanes::Bits.
    const uint32_t* a1 = h1.w + 4 * (p0 >> 5);
    const int s = static_cast<int>(p0 & 31u);
    const __m256i lo = Join(Load(a0), Load(a1));
    const __m256i hi = Join(Load(a0 + 4), Load(a1 + 4));
    // A shift by 32 (s = 0) clears every bit, as wanted.
    const __m256i bits = _mm256_or_si256(_mm256_srl_epi32(lo, _mm_cvtsi32_si128(s)),
                                         _mm256_sll_epi32(hi, _mm_cvtsi32_si128(32 - s)));
    return _mm256_and_si256(bits, mask);
  }
  const uint64_t p1 = h1.base + g1.offset[j];
  const uint32_t* a1 = h1.w + 4 * (p1 >> 5);
  const __m256i lo = Join(Load(a0), Load(a1));
  const __m256i hi = Join(Load(a0 + 4), Load(a1 + 4));
  // Shift counts (p0 & 31) in the low half, (p1 & 31) in the high one.
  const uint64_t both = (p0 & 31u) | ((p1 & 31u) << 32);
  const __m256i count = _mm256_permutevar8x32_epi32(
      _mm256_castsi128_si256(_mm_cvtsi64_si128(static_cast<long long>(both))),
      _mm256_setr_epi32(0, 0, 0, 0, 1, 1, 1, 1));
  // A shift by 32 (a count of 0) clears every bit, as wanted.
  const __m256i bits =
      _mm256_or_si256(_mm256_srlv_epi32(lo, count),
                      _mm256_sllv_epi32(hi, _mm256_sub_epi32(_mm256_set1_epi32(32), count)));
  return _mm256_and_si256(bits, mask);
}

// Field `j` of all eight lanes.
template <Pair kPair>
PELM_LANE_INLINE __m256 Field(const Half& h0, const Half& h1, int j) {
  const int width = h0.g->width[j];
  const __m256 min = Row<kPair>(h0.g->min[j], h1.g->min[j]);
  if (width == 0) return min;
  const __m256i q = FieldBits<kPair>(h0, h1, j);
  if (width == kLaneRawBits) return _mm256_castsi256_ps(q);
  const __m256 step = Row<kPair>(h0.g->step[j], h1.g->step[j]);
  return _mm256_add_ps(min, _mm256_mul_ps(_mm256_cvtepi32_ps(q), step));
}

// The per-frame validity, index or sign of one half's four lanes (bits at
// `at` of the record), or the group's constant bytes.
PELM_LANE_INLINE __m128i PerLane(const Half& h, bool perFrame, int at, int width,
                                 const uint8_t* bytes) {
  return perFrame ? lanes::Bits(h.w, h.base + static_cast<uint64_t>(at), width)
                  : lanes::Widen(bytes);
}

// The record tails (valid flag and reserved bytes) of the lanes.
alignas(32) constexpr uint32_t kAllValid[2 * kLanes] = {1, 1, 1, 1, 1, 1, 1, 1};

// Records from lanes [from, to) of one half into out[0 .. to - from): `first`
// and `second` hold bytes 0..15 and 16..31 of lane l's record in element l,
// `tail` its last four bytes.
PELM_LANE_INLINE void Store(const __m128* first, const __m128* second, const uint32_t* tail,
                            int from, int to, BoneData* out) {
  for (int l = from; l < to; ++l) {
    char* dst = reinterpret_cast<char*>(out + (l - from));
    _mm_storeu_ps(reinterpret_cast<float*>(dst), first[l]);
    _mm_storeu_ps(reinterpret_cast<float*>(dst + 16), second[l]);
    std::memcpy(dst + 32, &tail[l], sizeof tail[l]);
  }
}

// Lanes [from0, to0) of h0 into out0[0 .. to0 - from0) and lanes [from1,
// to1) of h1 into out1[0 .. to1 - from1), the halves sharing what kPair
// says. The steps of DecodeGroupSse2, eight lanes wide.
template <Pair kPair>
PELM_LANE_INLINE void DecodePair(const Half& h0, int from0, int to0, BoneData* out0, const Half& h1,
                                 int from1, int to1, BoneData* out1) {
  const LaneGroup& g0 = *h0.g;
  const LaneGroup& g1 = *h1.g;
  // Each half reads its per-frame bits by its own group's flags; the lane
  // bytes are shared only within one group.
  constexpr bool kOneGroup = kPair == Pair::kOneGroup;
  __m256 c0 = Field<kPair>(h0, h1, 0);
  __m256 c1 = Field<kPair>(h0, h1, 1);
  __m256 c2 = Field<kPair>(h0, h1, 2);
  __m256 px = Field<kPair>(h0, h1, 3);
  __m256 py = Field<kPair>(h0, h1, 4);
  __m256 pz = Field<kPair>(h0, h1, 5);
  __m256 scale = Field<kPair>(h0, h1, 6);
  const __m256 one = _mm256_set1_ps(1.0f);
  const __m256 sum = _mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(c0, c0), _mm256_mul_ps(c1, c1)),
                                   _mm256_mul_ps(c2, c2));
  const __m256 inside = _mm256_cmp_ps(sum, one, _CMP_LT_OQ);
  const __m256 big = _mm256_and_ps(inside, _mm256_sqrt_ps(_mm256_sub_ps(one, sum)));
  if (_mm256_movemask_ps(inside) != 0xFF) {
    const __m256 inv = _mm256_div_ps(one, _mm256_sqrt_ps(sum));
    c0 = _mm256_blendv_ps(_mm256_mul_ps(c0, inv), c0, inside);
    c1 = _mm256_blendv_ps(_mm256_mul_ps(c1, inv), c1, inside);
    c2 = _mm256_blendv_ps(_mm256_mul_ps(c2, inv), c2, inside);
  }
  __m256 qx = c0;
  __m256 qy = c1;
  __m256 qz = c2;
  __m256 qw = big;
  // A group whose largest component is a positive w everywhere comes out
  // the same through the selection below, so one such half needs no care.
  if (!g0.LargestIsPositiveW() || (!kOneGroup && !g1.LargestIsPositiveW())) {
    const __m256i index =
        Join(PerLane(h0, (g0.flags & kLaneIndexPerFrame) != 0, g0.IndexOffset(), 2, g0.index),
             PerLane(h1, (g1.flags & kLaneIndexPerFrame) != 0, g1.IndexOffset(), 2, g1.index));
    const __m256 e0 = _mm256_castsi256_ps(_mm256_cmpeq_epi32(index, _mm256_setzero_si256()));
    const __m256 e1 = _mm256_castsi256_ps(_mm256_cmpeq_epi32(index, _mm256_set1_epi32(1)));
    const __m256 e2 = _mm256_castsi256_ps(_mm256_cmpeq_epi32(index, _mm256_set1_epi32(2)));
    const __m256 e3 = _mm256_castsi256_ps(_mm256_cmpeq_epi32(index, _mm256_set1_epi32(3)));
    const __m256 sign = _mm256_castsi256_ps(_mm256_slli_epi32(
        Join(PerLane(h0, (g0.flags & kLaneSignPerFrame) != 0, g0.SignOffset(), 1, g0.sign),
             PerLane(h1, (g1.flags & kLaneSignPerFrame) != 0, g1.SignOffset(), 1, g1.sign)),
        31));
    qx = _mm256_xor_ps(sign, _mm256_blendv_ps(c0, big, e0));
    qy = _mm256_xor_ps(sign, _mm256_blendv_ps(_mm256_blendv_ps(c1, big, e1), c0, e0));
    qz = _mm256_xor_ps(sign,
                       _mm256_blendv_ps(_mm256_blendv_ps(c2, big, e2), c1, _mm256_or_ps(e0, e1)));
    qw = _mm256_xor_ps(sign, _mm256_blendv_ps(c2, big, e3));
  }
  const bool maybeInvalid = g0.MaybeInvalid() || (!kOneGroup && g1.MaybeInvalid());
  __m256i validWord = _mm256_load_si256(reinterpret_cast<const __m256i*>(kAllValid));
  if (maybeInvalid) {
    // Invalid lanes become the default record: origin, identity, scale 1.
    const __m128i ones = _mm_set1_epi32(1);
    const __m256i bit =
        Join((g0.flags & kLaneValidityPerFrame) ? lanes::Bits(h0.w, h0.base, 1)
                                                : _mm_and_si128(lanes::Widen(g0.valid), ones),
             (g1.flags & kLaneValidityPerFrame) ? lanes::Bits(h1.w, h1.base, 1)
                                                : _mm_and_si128(lanes::Widen(g1.valid), ones));
    const __m256i valid = _mm256_sub_epi32(_mm256_setzero_si256(), bit);
    const __m256 m = _mm256_castsi256_ps(valid);
    px = _mm256_and_ps(m, px);
    py = _mm256_and_ps(m, py);
    pz = _mm256_and_ps(m, pz);
    qx = _mm256_and_ps(m, qx);
    qy = _mm256_and_ps(m, qy);
    qz = _mm256_and_ps(m, qz);
    qw = _mm256_blendv_ps(one, qw, m);
    scale = _mm256_blendv_ps(one, scale, m);
    validWord = _mm256_and_si256(valid, validWord);
  }
  // A 4 x 4 transpose in each half: rows [px py pz qx] and [qy qz qw scale]
  // of each lane's record.
  const auto transpose = [](__m256& r0, __m256& r1, __m256& r2, __m256& r3) {
    const __m256 t0 = _mm256_unpacklo_ps(r0, r1);
    const __m256 t1 = _mm256_unpackhi_ps(r0, r1);
    const __m256 t2 = _mm256_unpacklo_ps(r2, r3);
    const __m256 t3 = _mm256_unpackhi_ps(r2, r3);
    r0 = _mm256_castpd_ps(_mm256_unpacklo_pd(_mm256_castps_pd(t0), _mm256_castps_pd(t2)));
    r1 = _mm256_castpd_ps(_mm256_unpackhi_pd(_mm256_castps_pd(t0), _mm256_castps_pd(t2)));
    r2 = _mm256_castpd_ps(_mm256_unpacklo_pd(_mm256_castps_pd(t1), _mm256_castps_pd(t3)));
    r3 = _mm256_castpd_ps(_mm256_unpackhi_pd(_mm256_castps_pd(t1), _mm256_castps_pd(t3)));
  };
  transpose(px, py, pz, qx);
  transpose(qy, qz, qw, scale);
  const __m256 firstRows[kLanes] = {px, py, pz, qx};
  const __m256 secondRows[kLanes] = {qy, qz, qw, scale};
  if (from0 == 0 && to0 == kLanes && from1 == 0 && to1 == kLanes && !maybeInvalid) {
    // Two whole groups of valid lanes: each record's first 32 bytes in one
    // store, its tail the constant of a valid record.
    char* d0 = reinterpret_cast<char*>(out0);
    char* d1 = reinterpret_cast<char*>(out1);
    const uint32_t tail = 1;
    for (int l = 0; l < kLanes; ++l) {
      _mm256_storeu_ps(reinterpret_cast<float*>(d0),
                       _mm256_permute2f128_ps(firstRows[l], secondRows[l], 0x20));
      _mm256_storeu_ps(reinterpret_cast<float*>(d1),
                       _mm256_permute2f128_ps(firstRows[l], secondRows[l], 0x31));
      std::memcpy(d0 + 32, &tail, sizeof tail);
      std::memcpy(d1 + 32, &tail, sizeof tail);
      d0 += sizeof(BoneData);
      d1 += sizeof(BoneData);
    }
    return;
  }
  alignas(32) uint32_t tails[2 * kLanes];
  _mm256_store_si256(reinterpret_cast<__m256i*>(tails), validWord);
  __m128 lo[2][kLanes];
  __m128 hi[2][kLanes];
  for (int l = 0; l < kLanes; ++l) {
    lo[0][l] = _mm256_castps256_ps128(firstRows[l]);
    lo[1][l] = _mm256_extractf128_ps(firstRows[l], 1);
    hi[0][l] = _mm256_castps256_ps128(secondRows[l]);
    hi[1][l] = _mm256_extractf128_ps(secondRows[l], 1);
  }
  Store(lo[0], hi[0], tails, from0, to0, out0);
  Store(lo[1], hi[1], tails + kLanes, from1, to1, out1);
}

#undef PELM_LANE_INLINE

}  // namespace

void DecodeGroupPairAvx2(const uint32_t* words, const LaneGroup& g0, uint32_t f0, int from0,
                         int to0, BoneData* out0, const LaneGroup& g1, uint32_t f1, int from1,
                         int to1, BoneData* out1) {
  const Half h0 = MakeHalf(g0, words, f0);
  const Half h1 = MakeHalf(g1, words, f1);
  if (&g0 == &g1) {
    DecodePair<Pair::kOneGroup>(h0, from0, to0, out0, h1, from1, to1, out1);
  } else if (f0 == f1 && SameShape(g0, g1)) {
    DecodePair<Pair::kOneShape>(h0, from0, to0, out0, h1, from1, to1, out1);
  } else if (SameKind(g0, g1)) {
    DecodePair<Pair::kOneKind>(h0, from0, to0, out0, h1, from1, to1, out1);
  } else {
    DecodeGroupSse2(g0, words, f0, from0, to0, out0);
    DecodeGroupSse2(g1, words, f1, from1, to1, out1);
  }
}

void DecodeFrameAvx2(const LaneGroup* groups, const uint32_t* words, uint32_t frame, int first,
                     int count, BoneData* out) {
  const int end = first + count;
  int g = first / kLanes;
  // Neighbouring groups two at a time, one per half, where their fields are
  // of one kind; the others (and a last one alone) four lanes at a time.
  while (g * kLanes < end) {
    const int from = std::max(first - g * kLanes, 0);
    BoneData* at = out + (g * kLanes + from - first);
    if ((g + 1) * kLanes < end) {
      const Half h0 = MakeHalf(groups[g], words, frame);
      const Half h1 = MakeHalf(groups[g + 1], words, frame);
      const int to1 = std::min(end - (g + 1) * kLanes, kLanes);
      BoneData* at1 = out + ((g + 1) * kLanes - first);
      if (SameShape(groups[g], groups[g + 1])) {
        DecodePair<Pair::kOneShape>(h0, from, kLanes, at, h1, 0, to1, at1);
        g += 2;
        continue;
      }
      if (SameKind(groups[g], groups[g + 1])) {
        DecodePair<Pair::kOneKind>(h0, from, kLanes, at, h1, 0, to1, at1);
        g += 2;
        continue;
      }
    }
    DecodeGroupSse2(groups[g], words, frame, from, std::min(end - g * kLanes, kLanes), at);
    ++g;
  }
}

void DecodeFramesAvx2(const LaneGroup* groups, const uint32_t* words, uint32_t a, uint32_t b,
                      int first, int count, BoneData* outA, BoneData* outB) {
  const int end = first + count;
  for (int g = first / kLanes; g * kLanes < end; ++g) {
    const int from = std::max(first - g * kLanes, 0);
    const int to = std::min(end - g * kLanes, kLanes);
    const int at = g * kLanes + from - first;
    DecodePair<Pair::kOneGroup>(MakeHalf(groups[g], words, a), from, to, outA + at,
                                MakeHalf(groups[g], words, b), from, to, outB + at);
  }
}

}  // namespace clipmgr
}  // namespace pelm

#pragma GCC pop_options

#else  // no AVX2 decoder in this build: LaneAvx2Supported() is false

namespace pelm {
namespace clipmgr {

bool LaneAvx2Supported() { return false; }

void DecodeGroupPairAvx2(const uint32_t* words, const LaneGroup& g0, uint32_t f0, int from0,
                         int to0, BoneData* out0, const LaneGroup& g1, uint32_t f1, int from1,
                         int to1, BoneData* out1) {
  DecodeGroup(g0, words, f0, from0, to0, out0);
  DecodeGroup(g1, words, f1, from1, to1, out1);
}

void DecodeFrameAvx2(const LaneGroup* groups, const uint32_t* words, uint32_t frame, int first,
                     int count, BoneData* out) {
  DecodeFrameByGroup(groups, words, frame, first, count, out);
}

void DecodeFramesAvx2(const LaneGroup* groups, const uint32_t* words, uint32_t a, uint32_t b,
                      int first, int count, BoneData* outA, BoneData* outB) {
  DecodeFramesByGroup(groups, words, a, b, first, count, outA, outB);
}

}  // namespace clipmgr
}  // namespace pelm

#endif
