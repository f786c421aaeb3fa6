// Compact clips: key poses quantised per track (rotations as the three
// smallest quaternion components, positions and scales against per-track
// ranges, tracks that do not change stored once), decoded on request. The
// file layout is described in docs/clip-format.md; this header holds the
// in-memory forms of both file versions (1: bit-packed frame rows, read
// only; 2: lane groups, written and read), the reader and the writer.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "framework/clipmgr/clip.h"
#include "framework/clipmgr/lane_decode.h"
#include "host/clip_format.h"

namespace pelm {
namespace clipmgr {

// First bytes of every compact clip file.
constexpr uint8_t kCompactMagic[8] = {0x89, 'A', 'N', 'C', 'L', 0x0D, 0x0A, 0x1A};
// The version the writer writes; the reader also reads kCompactVersionRows.
constexpr uint16_t kCompactVersion = 2;
constexpr uint16_t kCompactVersionRows = 1;
constexpr size_t kCompactHeaderBytes = 64;
// Widest quantised field; kRawFloatBits marks a field stored as the float.
constexpr int kMaxQuantBits = 24;
constexpr int kRawFloatBits = 32;

// True when `len` bytes at `buf` start like a compact clip file.
inline bool IsCompactClip(const char* buf, size_t len) {
  return len >= sizeof kCompactMagic && std::memcmp(buf, kCompactMagic, sizeof kCompactMagic) == 0;
}

// How one bone's samples sit in a frame row (bit fields from `bitOffset`:
// validity bit, largest-component index, sign bit, three rotation slots,
// three position components, scale; each present only when it varies).
struct CompactTrack {
  uint32_t bitOffset = 0;  // of this bone within a frame row
  uint8_t validity = 1;    // 0 never valid, 1 always valid, 2 one bit per frame
  uint8_t rotIndex = 3;    // largest component 0..3, or 4: two bits per frame
  uint8_t rotSign = 0;     // of the largest component: 0 +, 1 -, 2 one bit per frame
  uint8_t rotConst = 1;    // 1: `rot` is the rotation of every frame
  uint8_t rotBits[3] = {0, 0, 0};
  uint8_t posBits[3] = {0, 0, 0};
  uint8_t scaleBits = 0;
  uint8_t simple = 0;           // set by IsSimpleTrack: decoded without data-dependent branches
  float rot[4] = {0, 0, 0, 1};  // constant quaternion, or the slot minima (3)
  float rotStep[3] = {0, 0, 0};
  float posMin[3] = {0, 0, 0};
  float posStep[3] = {0, 0, 0};
  float scaleMin = 1.0f;
  float scaleStep = 0.0f;
};

// The value of a quantised field: `q` steps above `min`. Writer and reader
// both use this one expression, so the writer's error checks see exactly
// what decoding yields.
inline float Dequantise(float min, float step, uint32_t q) {
  return min + static_cast<float>(q) * step;
}

// The rotation whose largest component (by magnitude) is `largest`, of sign
// `negative`, and whose other three components are `c` with that sign taken
// out; unit length (the largest is 0 when `c` reaches unit length itself).
inline KQuaternion FromSmallestThree(uint32_t largest, bool negative, float c[3]) {
  const float sum = c[0] * c[0] + c[1] * c[1] + c[2] * c[2];
  float big = 0.0f;
  if (sum < 1.0f) {
    big = std::sqrt(1.0f - sum);
  } else {
    const float inv = 1.0f / std::sqrt(sum);
    for (int k = 0; k < 3; ++k) c[k] *= inv;
  }
  float q[4];
  int j = 0;
  for (uint32_t i = 0; i < 4; ++i) q[i] = i == largest ? big : c[j++];
  if (negative) {
    for (float& v : q) v = -v;
  }
  return KQuaternion{q[0], q[1], q[2], q[3]};
}

// `width` (0 to 32) bits at bit `pos` of `data`, least significant first.
// `data` must hold at least 8 bytes from byte pos / 8.
inline uint32_t ReadBits(const uint8_t* data, uint64_t pos, int width) {
  uint64_t word;
  std::memcpy(&word, data + (pos >> 3), sizeof word);
  word >>= (pos & 7u);
  return static_cast<uint32_t>(word & ((uint64_t{1} << width) - 1u));
}

// True when `t` is always valid, has a quantised rotation whose largest
// component and sign never change, and stores no raw float.
bool IsSimpleTrack(const CompactTrack& t);

// One bone of the frame row starting at bit `rowBit` of `rows`.
void DecodeBone(const CompactTrack& track, const uint8_t* rows, uint64_t rowBit, BoneData* out);

// What both compact versions share: key poses decoded on request, a frame
// range of bones at a time.
class DecodedClip : public ClipBase {
 public:
  using ClipBase::ClipBase;

  int GetKeyPoses(float seconds, const BoneData** keyA, const BoneData** keyB, int* boneCount,
                  float* fraction) const override;
  bool HasStoredKeyPoses() const override { return false; }
  int CopyKeyPoses(float seconds, int first, int count, BoneData* keyA, BoneData* keyB,
                   float* fraction) const override;
  int CopyKeyFrame(int frame, int first, int count, BoneData* out) const override;

  // Bones [first, first + count) of frame `frame` into out[0..count); the
  // range lies within the clip's bones and frames.
  virtual void DecodeFrame(int frame, int first, int count, BoneData* out) const = 0;
  // The same range of frames `a` and `b` into outA and outB.
  virtual void DecodeFrames(int a, int b, int first, int count, BoneData* outA,
                            BoneData* outB) const {
    DecodeFrame(a, first, count, outA);
    DecodeFrame(b, first, count, outB);
  }
};

// A version-1 clip: bit-packed frame rows.
class CompactClip final : public DecodedClip {
 public:
  CompactClip(int boneCount, int frameCount, double rate, float duration,
              std::vector<CompactTrack> tracks, uint32_t rowBits, std::vector<uint8_t> rows,
              std::vector<SyncMarker> markers, std::vector<std::unique_ptr<ClipEventBase>> events)
      : DecodedClip(boneCount, frameCount, rate, duration, std::move(markers), std::move(events)),
        tracks_(std::move(tracks)),
        rowBits_(rowBits),
        rows_(std::move(rows)) {}

  void DecodeFrame(int frame, int first, int count, BoneData* out) const override;

 private:
  std::vector<CompactTrack> tracks_;  // one per bone
  uint32_t rowBits_;                  // bits per frame row
  std::vector<uint8_t> rows_;         // frame rows, then 8 bytes of padding
};

// A version-2 clip: lane groups of four bones (see lane_decode.h), their
// descriptors and streams in one block.
class LaneClip final : public DecodedClip {
 public:
  // `block` holds `groupCount` LaneGroup records from `groups`, and the
  // words from `words` (16-byte aligned, one padding word per lane after
  // the last stream).
  LaneClip(int boneCount, int frameCount, double rate, float duration,
           std::unique_ptr<uint8_t[]> block, const LaneGroup* groups, const uint32_t* words,
           std::vector<SyncMarker> markers, std::vector<std::unique_ptr<ClipEventBase>> events)
      : DecodedClip(boneCount, frameCount, rate, duration, std::move(markers), std::move(events)),
        block_(std::move(block)),
        groups_(groups),
        words_(words) {}

  void DecodeFrame(int frame, int first, int count, BoneData* out) const override;
  // Group by group, both frames in turn (the group's descriptor is read while
  // it is at hand).
  void DecodeFrames(int a, int b, int first, int count, BoneData* outA,
                    BoneData* outB) const override;

 private:
  std::unique_ptr<uint8_t[]> block_;
  const LaneGroup* groups_;  // (bones + 3) / 4, in block_
  const uint32_t* words_;    // in block_
};

// Reads a compact clip file of either version. Every field is bounds- and
// range-checked; on failure returns null with *error saying what is wrong
// (after `source`).
std::unique_ptr<ClipBase> ReadCompactClip(const char* buf, size_t len, const std::string& source,
                                          std::string* error);

// The compact file of `clip` (version kCompactVersion).
void WriteCompactClip(const Clip& clip, const CompactClipOptions& options, std::string* out,
                      CompactClipStats* stats);

// CRC-32 (the common reflected polynomial 0xEDB88320) of `len` bytes: the
// checksum of version-1 files (version 2 uses Crc32c, checksum.h).
uint32_t Crc32(const uint8_t* data, size_t len);

}  // namespace clipmgr
}  // namespace pelm
