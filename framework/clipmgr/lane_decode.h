// Decoding key poses of lane-grouped compact clips (file version 2). Bones
// sit in groups of four lanes; every field of a group has one bit width in
// all four lanes, and each lane's frames form one bit stream of 32-bit words
// stored lane by lane (word k of lane l at [4 k + l]), so a field of four
// bones is read with one pair of 16-byte loads and uniform shifts. The SSE2
// decoder handles a group's four bones at once; the scalar one is the
// reference it is tested against and gives bit-identical records.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "host/bone_data.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace pelm {
namespace clipmgr {

constexpr int kLanes = 4;
// Fields of a lane's frame record, in order: the three smallest rotation
// components, position x, y, z, scale.
constexpr int kLaneFields = 7;
// Group flags: the per-frame bits a lane's frame record starts with (in this
// order: validity 1 bit, largest component 2 bits, its sign 1 bit).
constexpr uint8_t kLaneValidityPerFrame = 1;
constexpr uint8_t kLaneIndexPerFrame = 2;
constexpr uint8_t kLaneSignPerFrame = 4;
// Field width of a raw float.
constexpr int kLaneRawBits = 32;

// One group of four bones as decoding needs it (256 bytes). Lanes past the
// clip's bones (in the last group) are never valid and never written out.
struct alignas(16) LaneGroup {
  float min[kLaneFields][kLanes] = {};   // a field's value at q = 0, per lane
  float step[kLaneFields][kLanes] = {};  // its increment per step of q
  uint32_t firstWord = 0;  // of the group's stream in the clip's words (a multiple of 4)
  // Per lane, where the group does not store them per frame:
  uint8_t valid[kLanes] = {};        // 0xFF valid, 0 not
  uint8_t index[kLanes] = {};        // largest rotation component 0..3
  uint8_t sign[kLanes] = {};         // 1 when it is negative
  uint8_t width[kLaneFields] = {};   // 0 (the value is `min`), 1 to 24, or kLaneRawBits
  uint8_t offset[kLaneFields] = {};  // of each field within a lane's frame record, in bits
  uint8_t frameBits = 0;             // bits of a lane's frame record (at most 201)
  uint8_t flags = 0;                 // kLane*PerFrame

  // Bit offsets of the per-frame validity, index and sign within a record.
  int ValidityOffset() const { return 0; }
  int IndexOffset() const { return (flags & kLaneValidityPerFrame) ? 1 : 0; }
  int SignOffset() const { return IndexOffset() + ((flags & kLaneIndexPerFrame) ? 2 : 0); }
  // Every lane's largest rotation component is w, positive, in every frame
  // (the common case: rotations within a half turn of the identity).
  bool LargestIsPositiveW() const {
    uint32_t i;
    uint32_t s;
    std::memcpy(&i, index, sizeof i);
    std::memcpy(&s, sign, sizeof s);
    return (flags & (kLaneIndexPerFrame | kLaneSignPerFrame)) == 0 && i == 0x03030303u && s == 0;
  }
  // Some lane is not valid in every frame.
  bool MaybeInvalid() const {
    uint32_t all;
    std::memcpy(&all, valid, sizeof all);
    return (flags & kLaneValidityPerFrame) != 0 || all != 0xFFFFFFFFu;
  }
};
static_assert(sizeof(LaneGroup) == 256, "a lane group descriptor is 256 bytes");

// `width` (0 to 32) bits of lane `lane` at bit `pos` of its stream. The word
// after the one holding `pos` must be readable (the clip pads its words).
inline uint32_t LaneBits(const uint32_t* words, int lane, uint64_t pos, int width) {
  const uint64_t k = pos >> 5;
  const uint64_t pair = uint64_t{words[4 * k + static_cast<uint64_t>(lane)]} |
                        (uint64_t{words[4 * (k + 1) + static_cast<uint64_t>(lane)]} << 32);
  return static_cast<uint32_t>((pair >> (pos & 31u)) & ((uint64_t{1} << width) - 1u));
}

// The value of field `j` of lane `lane` in the frame record at bit `base`.
inline float LaneField(const LaneGroup& g, const uint32_t* words, int lane, uint64_t base, int j) {
  const int w = g.width[j];
  if (w == 0) return g.min[j][lane];
  const uint32_t q = LaneBits(words, lane, base + g.offset[j], w);
  if (w == kLaneRawBits) {
    float f;
    std::memcpy(&f, &q, sizeof f);
    return f;
  }
  return g.min[j][lane] + static_cast<float>(q) * g.step[j][lane];
}

// Lane `lane` of group `g` in frame `frame` into *out (the scalar reference).
// `words` are the clip's words. The rotation is rebuilt as FromSmallestThree
// does: largest component sqrt(1 - sum of squares), or 0 with the other three
// scaled to unit length when they reach it.
inline void DecodeLaneScalar(const LaneGroup& g, const uint32_t* words, uint32_t frame, int lane,
                             BoneData* out) {
  const uint32_t* w = words + g.firstWord;
  const uint64_t base = uint64_t{frame} * g.frameBits;
  bool valid = g.valid[lane] != 0;
  uint32_t index = g.index[lane];
  bool negative = g.sign[lane] != 0;
  if (g.flags & kLaneValidityPerFrame) {
    valid = LaneBits(w, lane, base + static_cast<uint64_t>(g.ValidityOffset()), 1) != 0;
  }
  if (g.flags & kLaneIndexPerFrame) {
    index = LaneBits(w, lane, base + static_cast<uint64_t>(g.IndexOffset()), 2);
  }
  if (g.flags & kLaneSignPerFrame) {
    negative = LaneBits(w, lane, base + static_cast<uint64_t>(g.SignOffset()), 1) != 0;
  }
  if (!valid) {
    *out = BoneData();
    return;
  }
  float v[kLaneFields];
  for (int j = 0; j < kLaneFields; ++j) v[j] = LaneField(g, w, lane, base, j);
  const float sum = v[0] * v[0] + v[1] * v[1] + v[2] * v[2];
  float big = 0.0f;
  if (sum < 1.0f) {
    big = std::sqrt(1.0f - sum);
  } else {
    const float inv = 1.0f / std::sqrt(sum);
    for (int k = 0; k < 3; ++k) v[k] *= inv;
  }
  float q[4];
  int c = 0;
  for (uint32_t i = 0; i < 4; ++i) q[i] = i == index ? big : v[c++];
  if (negative) {
    for (float& x : q) x = -x;
  }
  out->position = KVec3{v[3], v[4], v[5]};
  out->rotation = KQuaternion{q[0], q[1], q[2], q[3]};
  out->scale = v[6];
  out->valid = true;
  out->reserved[0] = out->reserved[1] = out->reserved[2] = 0;
}

#if defined(__SSE2__)

namespace lanes {

// The low `width` bits set in each lane, by width (0 to 32).
struct alignas(16) LaneMasks {
  uint32_t m[33][kLanes];
  constexpr LaneMasks() : m() {
    for (int w = 0; w <= 32; ++w) {
      for (int l = 0; l < kLanes; ++l) m[w][l] = w >= 32 ? ~0u : (1u << w) - 1u;
    }
  }
};
inline constexpr LaneMasks kLaneMasks{};

// Bits [pos, pos + width) of all four lanes (width 1 to 32).
inline __m128i Bits(const uint32_t* w, uint64_t pos, int width) {
  const __m128i* p = reinterpret_cast<const __m128i*>(w + 4 * (pos >> 5));
  const int s = static_cast<int>(pos & 31u);
  const __m128i lo = _mm_srl_epi32(_mm_load_si128(p), _mm_cvtsi32_si128(s));
  // A shift by 32 (s = 0) clears every bit, as wanted.
  const __m128i hi = _mm_sll_epi32(_mm_load_si128(p + 1), _mm_cvtsi32_si128(32 - s));
  const __m128i mask = _mm_load_si128(reinterpret_cast<const __m128i*>(kLaneMasks.m[width]));
  return _mm_and_si128(_mm_or_si128(lo, hi), mask);
}

// Four lane bytes widened to 32-bit lanes (zero-extended).
inline __m128i Widen(const uint8_t* bytes) {
  int32_t packed;
  std::memcpy(&packed, bytes, sizeof packed);
  const __m128i zero = _mm_setzero_si128();
  return _mm_unpacklo_epi16(_mm_unpacklo_epi8(_mm_cvtsi32_si128(packed), zero), zero);
}

// Field `j` of all four lanes in the frame record at bit `base`.
inline __m128 Field(const LaneGroup& g, const uint32_t* w, uint64_t base, int j) {
  const int width = g.width[j];
  const __m128 min = _mm_load_ps(g.min[j]);
  if (width == 0) return min;
  const __m128i q = Bits(w, base + g.offset[j], width);
  if (width == kLaneRawBits) return _mm_castsi128_ps(q);
  return _mm_add_ps(min, _mm_mul_ps(_mm_cvtepi32_ps(q), _mm_load_ps(g.step[j])));
}

inline __m128 Select(__m128 mask, __m128 a, __m128 b) {
  return _mm_or_ps(_mm_and_ps(mask, a), _mm_andnot_ps(mask, b));
}

}  // namespace lanes

// Lanes [from, to) of group `g` in frame `frame` into out[0 .. to - from),
// bit-identical to DecodeLaneScalar. Only those records are written.
inline void DecodeGroupSse2(const LaneGroup& g, const uint32_t* words, uint32_t frame, int from,
                            int to, BoneData* out) {
  const uint32_t* w = words + g.firstWord;
  const uint64_t base = uint64_t{frame} * g.frameBits;
  __m128 c0 = lanes::Field(g, w, base, 0);
  __m128 c1 = lanes::Field(g, w, base, 1);
  __m128 c2 = lanes::Field(g, w, base, 2);
  __m128 px = lanes::Field(g, w, base, 3);
  __m128 py = lanes::Field(g, w, base, 4);
  __m128 pz = lanes::Field(g, w, base, 5);
  __m128 scale = lanes::Field(g, w, base, 6);
  const __m128 one = _mm_set1_ps(1.0f);
  const __m128 sum =
      _mm_add_ps(_mm_add_ps(_mm_mul_ps(c0, c0), _mm_mul_ps(c1, c1)), _mm_mul_ps(c2, c2));
  const __m128 inside = _mm_cmplt_ps(sum, one);
  const __m128 big = _mm_and_ps(inside, _mm_sqrt_ps(_mm_sub_ps(one, sum)));
  if (_mm_movemask_ps(inside) != 0xF) {
    const __m128 inv = _mm_div_ps(one, _mm_sqrt_ps(sum));
    c0 = lanes::Select(inside, c0, _mm_mul_ps(c0, inv));
    c1 = lanes::Select(inside, c1, _mm_mul_ps(c1, inv));
    c2 = lanes::Select(inside, c2, _mm_mul_ps(c2, inv));
  }
  __m128 qx = c0;
  __m128 qy = c1;
  __m128 qz = c2;
  __m128 qw = big;
  if (!g.LargestIsPositiveW()) {
    const __m128i index = (g.flags & kLaneIndexPerFrame)
                              ? lanes::Bits(w, base + static_cast<uint64_t>(g.IndexOffset()), 2)
                              : lanes::Widen(g.index);
    const __m128 e0 = _mm_castsi128_ps(_mm_cmpeq_epi32(index, _mm_setzero_si128()));
    const __m128 e1 = _mm_castsi128_ps(_mm_cmpeq_epi32(index, _mm_set1_epi32(1)));
    const __m128 e2 = _mm_castsi128_ps(_mm_cmpeq_epi32(index, _mm_set1_epi32(2)));
    const __m128 e3 = _mm_castsi128_ps(_mm_cmpeq_epi32(index, _mm_set1_epi32(3)));
    const __m128 sign = _mm_castsi128_ps(
        _mm_slli_epi32((g.flags & kLaneSignPerFrame)
                           ? lanes::Bits(w, base + static_cast<uint64_t>(g.SignOffset()), 1)
                           : lanes::Widen(g.sign),
                       31));
    qx = _mm_xor_ps(sign, lanes::Select(e0, big, c0));
    qy = _mm_xor_ps(sign, lanes::Select(e0, c0, lanes::Select(e1, big, c1)));
    qz = _mm_xor_ps(sign, lanes::Select(_mm_or_ps(e0, e1), c1, lanes::Select(e2, big, c2)));
    qw = _mm_xor_ps(sign, lanes::Select(e3, big, c2));
  }
  __m128i validWord = _mm_set1_epi32(1);
  if (g.MaybeInvalid()) {
    // Invalid lanes become the default record: origin, identity, scale 1.
    const __m128i valid = _mm_sub_epi32(
        _mm_setzero_si128(), (g.flags & kLaneValidityPerFrame)
                                 ? lanes::Bits(w, base, 1)
                                 : _mm_and_si128(lanes::Widen(g.valid), _mm_set1_epi32(1)));
    const __m128 m = _mm_castsi128_ps(valid);
    px = _mm_and_ps(m, px);
    py = _mm_and_ps(m, py);
    pz = _mm_and_ps(m, pz);
    qx = _mm_and_ps(m, qx);
    qy = _mm_and_ps(m, qy);
    qz = _mm_and_ps(m, qz);
    qw = lanes::Select(m, qw, one);
    scale = lanes::Select(m, scale, one);
    validWord = _mm_and_si128(valid, validWord);
  }
  // Rows of each record: [px py pz qx] [qy qz qw scale] [valid, reserved].
  _MM_TRANSPOSE4_PS(px, py, pz, qx);
  _MM_TRANSPOSE4_PS(qy, qz, qw, scale);
  if (from == 0 && to == kLanes) {
    // A whole group, straight from the registers.
    char* dst = reinterpret_cast<char*>(out);
    const auto put = [&dst](__m128 a, __m128 b, __m128i tail) {
      _mm_storeu_ps(reinterpret_cast<float*>(dst), a);
      _mm_storeu_ps(reinterpret_cast<float*>(dst + 16), b);
      const int32_t t = _mm_cvtsi128_si32(tail);
      std::memcpy(dst + 32, &t, sizeof t);
      dst += sizeof(BoneData);
    };
    put(px, qy, validWord);
    put(py, qz, _mm_shuffle_epi32(validWord, 1));
    put(pz, qw, _mm_shuffle_epi32(validWord, 2));
    put(qx, scale, _mm_shuffle_epi32(validWord, 3));
    return;
  }
  const __m128 first[kLanes] = {px, py, pz, qx};
  const __m128 second[kLanes] = {qy, qz, qw, scale};
  alignas(16) uint32_t tail[kLanes];
  _mm_store_si128(reinterpret_cast<__m128i*>(tail), validWord);
  for (int l = from; l < to; ++l) {
    char* dst = reinterpret_cast<char*>(out + (l - from));
    _mm_storeu_ps(reinterpret_cast<float*>(dst), first[l]);
    _mm_storeu_ps(reinterpret_cast<float*>(dst + 16), second[l]);
    std::memcpy(dst + 32, &tail[l], sizeof tail[l]);
  }
}

#endif  // __SSE2__

// Lanes [from, to) of group `g` in frame `frame` into out[0 .. to - from):
// four at once where SSE2 is there, else one by one.
inline void DecodeGroup(const LaneGroup& g, const uint32_t* words, uint32_t frame, int from, int to,
                        BoneData* out) {
#if defined(__SSE2__)
  DecodeGroupSse2(g, words, frame, from, to, out);
#else
  for (int l = from; l < to; ++l) DecodeLaneScalar(g, words, frame, l, out + (l - from));
#endif
}

// Bones [first, first + count) of frame `frame` of the clip whose groups are
// `groups` into out[0 .. count), a group at a time through DecodeGroup.
inline void DecodeFrameByGroup(const LaneGroup* groups, const uint32_t* words, uint32_t frame,
                               int first, int count, BoneData* out) {
  const int end = first + count;
  for (int g = first / kLanes; g * kLanes < end; ++g) {
    const int from = std::max(first - g * kLanes, 0);
    const int to = std::min(end - g * kLanes, kLanes);
    DecodeGroup(groups[g], words, frame, from, to, out + (g * kLanes + from - first));
  }
}

// The same range of frames `a` and `b` into outA and outB, both frames of a
// group one after the other (its descriptor read once into the cache).
inline void DecodeFramesByGroup(const LaneGroup* groups, const uint32_t* words, uint32_t a,
                                uint32_t b, int first, int count, BoneData* outA, BoneData* outB) {
  const int end = first + count;
  for (int g = first / kLanes; g * kLanes < end; ++g) {
    const int from = std::max(first - g * kLanes, 0);
    const int to = std::min(end - g * kLanes, kLanes);
    const int at = g * kLanes + from - first;
    DecodeGroup(groups[g], words, a, from, to, outA + at);
    DecodeGroup(groups[g], words, b, from, to, outB + at);
  }
}

// The eight-lane AVX2 decoder (lane_decode_avx2.cpp), built with GCC's
// target pragma on x86-64; elsewhere its entry points decode four lanes at a
// time as DecodeGroup does.
#if defined(__SSE2__) && defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define PELM_LANE_AVX2 1
#else
#define PELM_LANE_AVX2 0
#endif

// Whether this build has the AVX2 decoder and the processor (and operating
// system) can run it. Checked once. The functions below must only run when
// it is true.
bool LaneAvx2Supported();

// Two group decodes at once, one in each 128-bit half: lanes [from0, to0)
// of group g0 in frame f0 into out0[0 .. to0 - from0), and lanes [from1,
// to1) of g1 in frame f1 into out1[0 .. to1 - from1). Bit-identical to
// DecodeLaneScalar; only those records are written. g0 and g1 may be one
// group (two frames of it) or two (of one frame or two); two groups whose
// fields are not of one kind each (width 0, quantised, raw) are decoded
// one after the other with SSE2. The outputs must not overlap.
void DecodeGroupPairAvx2(const uint32_t* words, const LaneGroup& g0, uint32_t f0, int from0,
                         int to0, BoneData* out0, const LaneGroup& g1, uint32_t f1, int from1,
                         int to1, BoneData* out1);

// Bones [first, first + count) of frame `frame` of the clip whose groups are
// `groups` into out[0 .. count): neighbouring groups whose fields are of one
// kind each two at a time, the others four lanes at a time.
void DecodeFrameAvx2(const LaneGroup* groups, const uint32_t* words, uint32_t frame, int first,
                     int count, BoneData* out);

// The same range of frames `a` and `b` into outA and outB: both frames of a
// group at a time, sharing its descriptor.
void DecodeFramesAvx2(const LaneGroup* groups, const uint32_t* words, uint32_t a, uint32_t b,
                      int first, int count, BoneData* outA, BoneData* outB);

}  // namespace clipmgr
}  // namespace pelm
