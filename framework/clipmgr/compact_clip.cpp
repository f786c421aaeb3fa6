// Compact clips: decoding key poses, and reading the file with every field
// checked before it is used.

#include "framework/clipmgr/compact_clip.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <new>
#include <utility>

#include "framework/clipmgr/checksum.h"
#include "framework/clipmgr/clip_limits.h"

namespace pelm {
namespace clipmgr {

uint32_t Crc32(const uint8_t* data, size_t len) { return CrcByTables<kCrc32Poly>(data, len); }

namespace {

// Reads one field and moves *pos past it. A zero width takes no bits from the row, a raw width is
// the float's own bit pattern, and other widths are steps above `min`. Callers must therefore read
// the fields in file order.
float FieldValue(float min, float step, int bits, const uint8_t* rows, uint64_t* pos) {
  if (bits == 0) return min;
  const uint32_t q = ReadBits(rows, *pos, bits);
  *pos += static_cast<uint64_t>(bits);
  if (bits == kRawFloatBits) {
    float f;
    std::memcpy(&f, &q, sizeof f);
    return f;
  }
  return Dequantise(min, step, q);
}

}  // namespace

namespace {

// The common track: always valid, a quantised rotation with a fixed largest
// component and sign, no raw floats. Every field is read (a 0-bit field reads
// as 0, giving its minimum), so no branch depends on the data; everything is
// computed in locals before `out` is written, as `rows` may alias anything.
inline void DecodeSimple(const CompactTrack& t, const uint8_t* rows, uint64_t pos, BoneData* out) {
  uint32_t q[7];
  // The order is the file's: three rotation components, three position components, scale. It must
  // agree with DecodeBone and with the bit count in ReadTracks, or every later field would be read
  // from the wrong place.
  const uint8_t widths[7] = {t.rotBits[0], t.rotBits[1], t.rotBits[2], t.posBits[0],
                             t.posBits[1], t.posBits[2], t.scaleBits};
  for (int k = 0; k < 7; ++k) {
    q[k] = ReadBits(rows, pos, widths[k]);
    pos += widths[k];
  }
  float c[3] = {Dequantise(t.rot[0], t.rotStep[0], q[0]), Dequantise(t.rot[1], t.rotStep[1], q[1]),
                Dequantise(t.rot[2], t.rotStep[2], q[2])};
  // A simple track has rotIndex below 4 and rotSign 0 or 1, so both come from the track and take
  // no bits in the row.
  const KQuaternion r = FromSmallestThree(t.rotIndex, t.rotSign == 1, c);
  const KVec3 p{Dequantise(t.posMin[0], t.posStep[0], q[3]),
                Dequantise(t.posMin[1], t.posStep[1], q[4]),
                Dequantise(t.posMin[2], t.posStep[2], q[5])};
  const float scale = Dequantise(t.scaleMin, t.scaleStep, q[6]);
  out->position = p;
  out->rotation = r;
  out->scale = scale;
  out->valid = true;
  out->reserved[0] = out->reserved[1] = out->reserved[2] = 0;
}

}  // namespace

// Rotation widths need no test here, since ReadTrack does not admit the raw width for them.
// ReadTracks stores the result in `simple`, so DecodeBone branches once per bone and does not
// repeat these tests for each frame.
bool IsSimpleTrack(const CompactTrack& t) {
  bool simple = t.validity == 1 && t.rotConst == 0 && t.rotIndex < 4 && t.rotSign < 2 &&
                t.scaleBits != kRawFloatBits;
  for (uint8_t w : t.posBits) simple = simple && w != kRawFloatBits;
  return simple;
}

// A row is a packed run of bits in the order validity, largest component, sign, rotation,
// position, scale, where the first three are present only if they vary per frame. The track must
// have passed ReadTrack, as nothing is checked here.
void DecodeBone(const CompactTrack& t, const uint8_t* rows, uint64_t rowBit, BoneData* out) {
  uint64_t pos = rowBit + t.bitOffset;
  if (t.simple != 0) {
    DecodeSimple(t, rows, pos, out);
    return;
  }
  // Validity 0 means absent in every frame, 1 present in every frame, and 2 one bit per frame.
  // When that bit is 0 the remaining fields still occupy the row, but the next track has its own
  // bitOffset, so they need not be skipped.
  if (t.validity != 1) {
    if (t.validity == 0 || ReadBits(rows, pos, 1) == 0) {
      *out = BoneData();
      return;
    }
    pos += 1;
  }
  if (t.rotConst != 0) {
    out->rotation = KQuaternion{t.rot[0], t.rot[1], t.rot[2], t.rot[3]};
  } else {
    // Values 0 to 3 name the largest component for the whole track; 4 means that each frame stores
    // it in two bits.
    uint32_t largest = t.rotIndex;
    if (largest > 3) {
      largest = ReadBits(rows, pos, 2);
      pos += 2;
    }
    bool negative = t.rotSign == 1;
    // A rotSign of 2 means one sign bit per frame; 0 and 1 fix the sign for the track.
    if (t.rotSign == 2) {
      negative = ReadBits(rows, pos, 1) != 0;
      pos += 1;
    }
    float c[3];
    for (int k = 0; k < 3; ++k) c[k] = FieldValue(t.rot[k], t.rotStep[k], t.rotBits[k], rows, &pos);
    out->rotation = FromSmallestThree(largest, negative, c);
  }
  out->position.x = FieldValue(t.posMin[0], t.posStep[0], t.posBits[0], rows, &pos);
  out->position.y = FieldValue(t.posMin[1], t.posStep[1], t.posBits[1], rows, &pos);
  out->position.z = FieldValue(t.posMin[2], t.posStep[2], t.posBits[2], rows, &pos);
  out->scale = FieldValue(t.scaleMin, t.scaleStep, t.scaleBits, rows, &pos);
  out->valid = true;
  out->reserved[0] = out->reserved[1] = out->reserved[2] = 0;
}

void CompactClip::DecodeFrame(int frame, int first, int count, BoneData* out) const {
  // Rows are not padded to bytes: with 100 bits a row, frame 3 starts at bit 300, which is bit 4
  // of byte 37. The product is formed in 64 bits so that large clips do not wrap. Frame and bone
  // range must have been checked by the caller.
  const uint64_t rowBit = static_cast<uint64_t>(frame) * rowBits_;
  const uint8_t* rows = rows_.data();
  const CompactTrack* track = tracks_.data() + first;
  for (int i = 0; i < count; ++i) DecodeBone(track[i], rows, rowBit, out + i);
}

void LaneClip::DecodeFrame(int frame, int first, int count, BoneData* out) const {
  const uint32_t f = static_cast<uint32_t>(frame);
  // Chosen at run time, so one build also works on processors without AVX2.
  if (LaneAvx2Supported()) {
    DecodeFrameAvx2(groups_, words_, f, first, count, out);
  } else {
    DecodeFrameByGroup(groups_, words_, f, first, count, out);
  }
}

// Decodes both key frames of a sample in one pass over the lane groups, which spares a second walk
// over the same descriptors.
void LaneClip::DecodeFrames(int a, int b, int first, int count, BoneData* outA,
                            BoneData* outB) const {
  const uint32_t fa = static_cast<uint32_t>(a);
  const uint32_t fb = static_cast<uint32_t>(b);
  if (LaneAvx2Supported()) {
    DecodeFramesAvx2(groups_, words_, fa, fb, first, count, outA, outB);
  } else {
    DecodeFramesByGroup(groups_, words_, fa, fb, first, count, outA, outB);
  }
}

int DecodedClip::GetKeyPoses(float seconds, const BoneData** keyA, const BoneData** keyB,
                             int* boneCount, float* fraction) const {
  if (keyA == nullptr || keyB == nullptr || boneCount == nullptr || fraction == nullptr) {
    return 0;
  }
  // Decoded into buffers of the calling thread; the next call on this thread
  // overwrites them (see IClip::GetKeyPoses).
  thread_local std::vector<BoneData> bufferA;
  thread_local std::vector<BoneData> bufferB;
  const size_t bones = static_cast<size_t>(GetBoneCount());
  if (bufferA.size() < bones) bufferA.resize(bones);
  if (bufferB.size() < bones) bufferB.resize(bones);
  int a = 0;
  int b = 0;
  FindKeys(seconds, &a, &b, fraction);
  DecodeFrames(a, b, 0, GetBoneCount(), bufferA.data(), bufferB.data());
  *keyA = bufferA.data();
  *keyB = bufferB.data();
  *boneCount = GetBoneCount();
  return 1;
}

// Replaces the default, which would decode every bone into the thread buffers and then copy. Here
// the requested bones are decoded straight into the caller's arrays, so earlier GetKeyPoses
// results stay intact.
int DecodedClip::CopyKeyPoses(float seconds, int first, int count, BoneData* keyA, BoneData* keyB,
                              float* fraction) const {
  if (keyA == nullptr || keyB == nullptr || fraction == nullptr || first < 0 || count < 0 ||
      count > GetBoneCount() - first) {
    return 0;
  }
  int a = 0;
  int b = 0;
  FindKeys(seconds, &a, &b, fraction);
  DecodeFrames(a, b, first, count, keyA, keyB);
  return 1;
}

int DecodedClip::CopyKeyFrame(int frame, int first, int count, BoneData* out) const {
  if (out == nullptr || !IsFrameRange(frame, first, count)) return 0;
  DecodeFrame(frame, first, count, out);
  return 1;
}

// ---------------------------------------------------------------------------
// Reading.

namespace {

// Little-endian fields from a byte range; every read checks what is left.
class Cursor {
 public:
  // Borrows the bytes, so the buffer must outlive the cursor.
  Cursor(const uint8_t* p, size_t n) : p_(p), left_(n) {}
  size_t Left() const { return left_; }
  bool Bytes(void* dst, size_t n) {
    // Tested before anything changes: a refused read leaves the position, the count and `dst` as
    // they were, and left_ cannot wrap below zero.
    if (n > left_) return false;
    // An empty destination may have a null data pointer, which memcpy does not accept even for
    // zero bytes.
    if (n > 0) std::memcpy(dst, p_, n);
    p_ += n;
    left_ -= n;
    return true;
  }
  // Moves past bytes without copying them, under the same bound as Bytes.
  bool Skip(size_t n) {
    if (n > left_) return false;
    p_ += n;
    left_ -= n;
    return true;
  }
  const uint8_t* Here() const { return p_; }
  bool U8(uint8_t* v) { return Bytes(v, 1); }
  // Built from single bytes so that the host's byte order does not matter: the bytes 02 01 give
  // 0x0102, or 258.
  bool U16(uint16_t* v) {
    uint8_t b[2];
    if (!Bytes(b, 2)) return false;
    *v = static_cast<uint16_t>(b[0] | (b[1] << 8));
    return true;
  }
  bool U32(uint32_t* v) {
    uint8_t b[4];
    if (!Bytes(b, 4)) return false;
    *v = uint32_t{b[0]} | (uint32_t{b[1]} << 8) | (uint32_t{b[2]} << 16) | (uint32_t{b[3]} << 24);
    return true;
  }
  // A finite float.
  bool F32(float* v) {
    uint32_t u = 0;
    if (!U32(&u)) return false;
    std::memcpy(v, &u, sizeof *v);
    // False here means that four bytes were consumed and *v holds an infinity or NaN, so callers
    // must drop the value and stop.
    return std::isfinite(*v);
  }

 private:
  const uint8_t* p_;
  size_t left_;
};

struct Header {
  uint16_t version = 0;
  uint32_t bones = 0;
  uint32_t frames = 0;
  float rate = 0.0f;
  float duration = 0.0f;
  uint32_t rowBits = 0;
  uint32_t trackBytes = 0;
  uint32_t markerCount = 0;
  uint32_t eventCount = 0;
  uint32_t eventBytes = 0;
  uint32_t payloadBytes = 0;
  uint32_t payloadCrc = 0;
};

// Reads one file: Read checks the header, then goes to ReadRows or ReadLanes by version. Both take
// the payload in the order track table, frame data, markers, events with a single cursor, so the
// steps cannot be swapped. The buffer, the source string and the error string are borrowed and
// must outlive the reader.
class CompactReader {
 public:
  CompactReader(const uint8_t* buf, size_t len, const std::string& source, std::string* error)
      : buf_(buf), len_(len), source_(source), error_(error) {}

  std::unique_ptr<ClipBase> Read();

 private:
  // Always returns false, so a check can end with `return Fail(...)`. Methods that return a
  // pointer call it and then return null themselves.
  bool Fail(const std::string& what) {
    if (error_ != nullptr) *error_ = source_ + ": " + what;
    return false;
  }
  bool ReadHeader();
  bool ReadTracks(Cursor* c, std::vector<CompactTrack>* tracks);
  bool ReadTrack(Cursor* c, uint32_t bone, CompactTrack* t);
  bool ReadField(Cursor* c, int maxBits, uint8_t* bits, float* min, float* step,
                 const std::string& what);
  bool CheckRawFields(const std::vector<CompactTrack>& tracks, const std::vector<uint8_t>& rows);
  bool ReadMarkers(Cursor* c, std::vector<SyncMarker>* markers);
  bool ReadEvents(Cursor* c, std::vector<std::unique_ptr<ClipEventBase>>* events);
  bool ReadEvent(Cursor* c, size_t index, std::unique_ptr<ClipEventBase>* out);
  // Messages are built only on failure: `kind` and `index` name the entry.
  bool ReadTime(Cursor* c, const char* kind, size_t index, float* t);
  std::unique_ptr<ClipBase> ReadRows();
  std::unique_ptr<ClipBase> ReadLanes();
  bool ReadGroupShape(Cursor* c, uint32_t group, LaneGroup* g);
  bool ReadLane(Cursor* c, uint32_t group, int lane, LaneGroup* g);
  bool CheckRawLanes(const LaneGroup* groups, uint32_t groupCount, const uint32_t* words);

  const uint8_t* buf_;
  size_t len_;
  const std::string& source_;
  std::string* error_;
  Header h_;
};

bool CompactReader::ReadHeader() {
  // Comes first because the header cursor assumes this many bytes, and the payload size test
  // further down subtracts them from len_.
  if (len_ < kCompactHeaderBytes) return Fail("compact clip shorter than its header");
  Cursor c(buf_, kCompactHeaderBytes);
  uint16_t& version = h_.version;
  uint16_t headerBytes = 0;
  uint32_t reserved = 0;
  uint32_t headerCrc = 0;
  // The magic was already compared by IsCompactClip in ReadCompactClip.
  c.Skip(sizeof kCompactMagic);
  // The order of the calls is the layout of the header. The chain stops at the first failed read.
  const bool read = c.U16(&version) && c.U16(&headerBytes) && c.U32(&h_.bones) &&
                    c.U32(&h_.frames) && c.Bytes(&h_.rate, 4) && c.Bytes(&h_.duration, 4) &&
                    c.U32(&h_.rowBits) && c.U32(&h_.trackBytes) && c.U32(&h_.markerCount) &&
                    c.U32(&h_.eventCount) && c.U32(&h_.eventBytes) && c.U32(&h_.payloadBytes) &&
                    c.U32(&h_.payloadCrc) && c.U32(&reserved) && c.U32(&headerCrc);
  if (!read) return Fail("compact clip header cannot be read");
  // The version must be settled before any checksum is computed, as it selects the algorithm.
  if (version != kCompactVersion && version != kCompactVersionRows) {
    return Fail("compact clip version " + std::to_string(version) + " (this library reads " +
                std::to_string(kCompactVersionRows) + " and " + std::to_string(kCompactVersion) +
                ")");
  }
  if (headerBytes != kCompactHeaderBytes) return Fail("compact clip header size is wrong");
  // Version 1 files carry CRC-32, version 2 files CRC-32C.
  const auto checksum = [&](const uint8_t* p, size_t n) {
    return version == kCompactVersionRows ? Crc32(p, n) : Crc32c(p, n);
  };
  // The last four header bytes hold the checksum itself and are left out of the sum.
  if (checksum(buf_, kCompactHeaderBytes - 4) != headerCrc) {
    return Fail("compact clip header checksum does not match");
  }
  if (h_.bones < 1 || h_.bones > static_cast<uint32_t>(kMaxClipBones)) {
    return Fail("bone count must be from 1 to " + std::to_string(kMaxClipBones));
  }
  // The product is taken in 64 bits, where it cannot overflow. The cap of 1048576 samples allows
  // 10485 frames for 100 bones. Later sizes and loops rely on this bound.
  if (h_.frames < 1 || int64_t{h_.frames} * h_.bones > kMaxClipSamples) {
    return Fail("frame count must be at least 1 and frames x bones at most " +
                std::to_string(kMaxClipSamples));
  }
  // Written as !(rate > 0) so that zero and negative rates both fail; ClipBase::FindKeys expects a
  // positive rate.
  if (!std::isfinite(h_.rate) || !(h_.rate > 0.0f) || h_.rate > kMaxSampleRate) {
    return Fail("sample rate must be above 0 and at most " +
                std::to_string(static_cast<int>(kMaxSampleRate)));
  }
  if (!std::isfinite(h_.duration) || h_.duration < 0.0f || h_.duration > kMaxDuration) {
    return Fail("duration must be from 0 to " + std::to_string(static_cast<int>(kMaxDuration)) +
                " seconds");
  }
  if (h_.markerCount > kMaxSyncMarkers) return Fail("too many sync markers");
  if (h_.eventCount > kMaxEvents) return Fail("too many events");
  if (reserved != 0) return Fail("reserved header field is not 0");
  // Equality rules out both a truncated file and trailing bytes, and it must hold before the
  // payload checksum reads payloadBytes bytes.
  if (h_.payloadBytes != len_ - kCompactHeaderBytes) {
    return Fail("payload size in the header does not match the file size");
  }
  if (checksum(buf_ + kCompactHeaderBytes, h_.payloadBytes) != h_.payloadCrc) {
    return Fail("compact clip payload checksum does not match");
  }
  return true;
}

// Reads a width byte, then minimum and step. All nine bytes are present whatever the width, so a
// raw or zero-width field takes the same space in the table.
bool CompactReader::ReadField(Cursor* c, int maxBits, uint8_t* bits, float* min, float* step,
                              const std::string& what) {
  if (!c->U8(bits) || !c->F32(min) || !c->F32(step)) {
    return Fail(what + ": field cannot be read or is not finite");
  }
  // The raw width is accepted only when the caller passes the full kMaxQuantBits, as position and
  // scale do. Rotation passes one less and so cannot be raw.
  const bool raw = maxBits == kMaxQuantBits && *bits == kRawFloatBits;
  if (*bits > maxBits && !raw) return Fail(what + ": bit width out of range");
  if (*bits > 0 && !raw) {
    // Every value the field can take must be finite.
    const double top = static_cast<double>(*min) +
                       static_cast<double>(*step) * static_cast<double>((1u << *bits) - 1u);
    // With a step that is not negative, the minimum and `top` bound every value. For 4 bits,
    // minimum 1 and step 0.5, the top is 1 + 0.5 * 15 = 8.5. It is worked out in double so that a
    // range beyond float shows up as too large.
    if (!(*step >= 0.0f) || !(std::fabs(top) <= std::numeric_limits<float>::max())) {
      return Fail(what + ": quantisation range is not finite");
    }
  }
  return true;
}

bool CompactReader::ReadTrack(Cursor* c, uint32_t bone, CompactTrack* t) {
  const std::string at = "track " + std::to_string(bone);
  uint8_t flags = 0;
  if (!c->U8(&flags)) return Fail(at + ": cannot be read");
  // Bits 0-1 hold validity, bit 2 the constant rotation, bits 3-5 the largest component and bits
  // 6-7 the sign. The byte 0x61 gives validity 1, a varying rotation, index 4 (stored per frame)
  // and sign 1 (negative).
  t->validity = flags & 3u;
  t->rotConst = (flags >> 2) & 1u;
  t->rotIndex = (flags >> 3) & 7u;
  t->rotSign = (flags >> 6) & 3u;
  if (t->validity > 2 || t->rotIndex > 4 || t->rotSign > 2) {
    return Fail(at + ": flags out of range");
  }
  // An absent track consists of its flag byte alone; its widths keep their defaults.
  if (t->validity == 0) return true;
  if (t->rotConst != 0) {
    for (float& v : t->rot) {
      if (!c->F32(&v)) return Fail(at + ": rotation cannot be read or is not finite");
    }
    const double len2 = double{t->rot[0]} * t->rot[0] + double{t->rot[1]} * t->rot[1] +
                        double{t->rot[2]} * t->rot[2] + double{t->rot[3]} * t->rot[3];
    // The limit applies to the squared length: a quaternion of length 1.0001 has 1.0002 and is
    // refused.
    if (std::fabs(len2 - 1.0) > 1e-4) return Fail(at + ": rotation is not unit length");
  } else {
    for (int k = 0; k < 3; ++k) {
      if (!ReadField(c, kMaxQuantBits - 1, &t->rotBits[k], &t->rot[k], &t->rotStep[k],
                     at + " rotation")) {
        return false;
      }
      // Smallest-three components lie within [-1/sqrt(2), 1/sqrt(2)].
      const double top = t->rot[k] + double{t->rotStep[k]} * ((1u << t->rotBits[k]) - 1u);
      if (std::fabs(t->rot[k]) > 1.0 || std::fabs(top) > 1.0) {
        return Fail(at + " rotation: component range beyond [-1, 1]");
      }
    }
  }
  for (int k = 0; k < 3; ++k) {
    if (!ReadField(c, kMaxQuantBits, &t->posBits[k], &t->posMin[k], &t->posStep[k],
                   at + " position")) {
      return false;
    }
  }
  return ReadField(c, kMaxQuantBits, &t->scaleBits, &t->scaleMin, &t->scaleStep, at + " scale");
}

// Parses the descriptors and gives each track its bit offset within a row. The sum must equal the
// header's rowBits, which is what keeps DecodeBone inside its row later.
bool CompactReader::ReadTracks(Cursor* c, std::vector<CompactTrack>* tracks) {
  if (h_.trackBytes > c->Left()) return Fail("track table runs past the end of the file");
  // The table gets a cursor of its own, so a bad descriptor cannot read on into the frame rows,
  // while the main cursor moves past the whole table.
  Cursor table(c->Here(), h_.trackBytes);
  c->Skip(h_.trackBytes);
  tracks->resize(h_.bones);
  uint64_t bits = 0;
  for (uint32_t b = 0; b < h_.bones; ++b) {
    CompactTrack& t = (*tracks)[b];
    if (!ReadTrack(&table, b, &t)) return false;
    // A running sum of the tracks before this one: if the first is always valid with rotation
    // widths 10, 10, 10, position widths 12, 12, 12 and scale width 0, the second starts at bit
    // 66. At most 4096 tracks of seven 8-bit widths and three flag bits fit easily in 32 bits.
    t.bitOffset = static_cast<uint32_t>(bits);
    t.simple = IsSimpleTrack(t) ? 1 : 0;
    if (t.validity == 0) continue;
    // These additions mirror the reads in DecodeBone; a change to one needs the same change in the
    // other.
    bits += t.validity == 2 ? 1 : 0;
    if (t.rotConst == 0) {
      bits += (t.rotIndex == 4 ? 2 : 0) + (t.rotSign == 2 ? 1 : 0);
      for (uint8_t w : t.rotBits) bits += w;
    }
    for (uint8_t w : t.posBits) bits += w;
    bits += t.scaleBits;
  }
  if (table.Left() != 0) return Fail("track table size does not match its tracks");
  if (bits != h_.rowBits) return Fail("frame row size does not match the tracks");
  return true;
}

// Fields stored as raw floats must hold finite numbers in every frame.
bool CompactReader::CheckRawFields(const std::vector<CompactTrack>& tracks,
                                   const std::vector<uint8_t>& rows) {
  for (uint32_t b = 0; b < h_.bones; ++b) {
    const CompactTrack& t = tracks[b];
    // Quantised ranges were proved finite in ReadField, so only tracks with a raw position or
    // scale need their frames decoded. This keeps loading cheap for the common track.
    bool raw = t.scaleBits == kRawFloatBits;
    for (uint8_t w : t.posBits) raw = raw || w == kRawFloatBits;
    if (!raw || t.validity == 0) continue;
    for (uint32_t f = 0; f < h_.frames; ++f) {
      BoneData d;
      DecodeBone(t, rows.data(), uint64_t{f} * h_.rowBits, &d);
      if (!std::isfinite(d.position.x) || !std::isfinite(d.position.y) ||
          !std::isfinite(d.position.z) || !std::isfinite(d.scale)) {
        return Fail("track " + std::to_string(b) + ", frame " + std::to_string(f) +
                    ": value is not finite");
      }
    }
  }
  return true;
}

bool CompactReader::ReadTime(Cursor* c, const char* kind, size_t index, float* t) {
  // F32 has already refused NaN, so the two comparisons are enough. A time equal to the duration
  // is accepted.
  if (!c->F32(t) || *t < 0.0f || *t > h_.duration) {
    return Fail(kind + std::to_string(index) +
                ": time must be a number of seconds within the clip");
  }
  return true;
}

bool CompactReader::ReadMarkers(Cursor* c, std::vector<SyncMarker>* markers) {
  // The header check capped the count at kMaxSyncMarkers, so a damaged file cannot ask for a huge
  // vector here.
  markers->resize(h_.markerCount);
  for (uint32_t i = 0; i < h_.markerCount; ++i) {
    if (!c->U32(&(*markers)[i].id))
      return Fail("sync marker " + std::to_string(i) + ": cannot be read");
    if (!ReadTime(c, "sync marker ", i, &(*markers)[i].time)) return false;
  }
  return true;
}

// Each event is a type byte, a time and a payload that depends on the type. No payload length is
// stored, so an unknown type could not be skipped and is refused.
bool CompactReader::ReadEvent(Cursor* c, size_t index, std::unique_ptr<ClipEventBase>* out) {
  const auto at = [index] { return "event " + std::to_string(index); };
  uint8_t type = 0;
  float time = 0.0f;
  if (!c->U8(&type)) return Fail(at() + ": cannot be read");
  if (type < 10 || type > 14) return Fail(at() + ": type must be from 10 to 14");
  if (!ReadTime(c, "event ", index, &time)) return false;
  const auto text = [&](std::string* s) {
    uint32_t n = 0;
    // The length is compared with the bytes left before the string is assigned, so a damaged
    // length fails here without a large allocation.
    if (!c->U32(&n) || n > c->Left()) return false;
    s->assign(reinterpret_cast<const char*>(c->Here()), n);
    return c->Skip(n);
  };
  switch (type) {
    case 10: {
      std::array<uint8_t, 3> flags{};
      std::array<float, 4> values{};
      std::string name;
      bool ok = c->Bytes(flags.data(), flags.size());
      // Once `ok` is false the && stops further reads, so one test after the loop covers flags and
      // values.
      for (float& v : values) ok = ok && c->F32(&v);
      if (!ok || !text(&name)) return Fail(at() + ": tag cannot be read");
      out->reset(new (std::nothrow) TagEvent(time, flags, std::move(name), values));
      break;
    }
    case 11: {
      uint32_t na = 0;
      uint32_t nb = 0;
      // The counts are limited before the vectors are sized from them.
      if (!c->U32(&na) || !c->U32(&nb) || na > kMaxEventRecords || nb > kMaxEventRecords) {
        return Fail(at() + ": record counts cannot be read or exceed " +
                    std::to_string(kMaxEventRecords));
      }
      std::vector<RecordA> a(na);
      std::vector<RecordB> b(nb);
      bool ok = true;
      for (RecordA& r : a) ok = ok && c->Bytes(r.data(), r.size());
      for (RecordB& r : b) ok = ok && c->Bytes(r.data(), r.size());
      if (!ok) return Fail(at() + ": records run past the end of the file");
      out->reset(new (std::nothrow) RecordEvent(time, std::move(a), std::move(b)));
      break;
    }
    case 12: {
      uint16_t v = 0;
      if (!c->U16(&v)) return Fail(at() + ": value cannot be read");
      out->reset(new (std::nothrow) U16Event(time, v));
      break;
    }
    case 13: {
      uint32_t v = 0;
      if (!c->U32(&v)) return Fail(at() + ": value cannot be read");
      out->reset(new (std::nothrow) U32Event(time, v));
      break;
    }
    // The range test above leaves type 14 as the only one that reaches this case.
    default: {
      std::string s;
      if (!text(&s)) return Fail(at() + ": text cannot be read");
      out->reset(new (std::nothrow) TextEvent(time, std::move(s)));
      break;
    }
  }
  // The event objects are allocated with nothrow, so a failed allocation arrives here as null and
  // becomes an ordinary load error.
  if (*out == nullptr) return Fail("out of memory");
  return true;
}

bool CompactReader::ReadEvents(Cursor* c, std::vector<std::unique_ptr<ClipEventBase>>* events) {
  // Events are the last part of the payload, so their table must fill exactly what remains. A
  // mismatch shows before any event is parsed.
  if (h_.eventBytes != c->Left()) return Fail("event table size does not match the file");
  for (uint32_t i = 0; i < h_.eventCount; ++i) {
    std::unique_ptr<ClipEventBase> ev;
    if (!ReadEvent(c, i, &ev)) return false;
    events->push_back(std::move(ev));
  }
  if (c->Left() != 0) return Fail("bytes left after the last event");
  return true;
}

// ---------------------------------------------------------------------------
// Version 2: lane groups.

namespace {

std::string GroupName(uint32_t group) { return "track group " + std::to_string(group); }

// Indexed by lane field number: 0 to 2 rotation, 3 to 5 position, 6 scale.
const char* const kLaneFieldNames[kLaneFields] = {
    "rotation", "rotation", "rotation", "position x", "position y", "position z", "scale"};

// Words of a group's stream: every lane's frames, rounded up to whole words.
uint64_t GroupWords(const LaneGroup& g, uint32_t frames) {
  // Each lane is rounded up by itself: 10 frames of 67 bits are 670 bits, which take 21 words, and
  // the group needs kLanes times that. ReadLanes uses this sum both to size the block and to place
  // each stream.
  return (uint64_t{frames} * g.frameBits + 31u) / 32u * kLanes;
}

}  // namespace

// Reads the flags and widths that all lanes of a group share. ReadLanes runs it twice over the
// same bytes, so it must depend on nothing but the cursor.
bool CompactReader::ReadGroupShape(Cursor* c, uint32_t group, LaneGroup* g) {
  uint8_t flags = 0;
  if (!c->U8(&flags)) return Fail(GroupName(group) + ": cannot be read");
  if (flags > (kLaneValidityPerFrame | kLaneIndexPerFrame | kLaneSignPerFrame)) {
    return Fail(GroupName(group) + ": flags out of range");
  }
  g->flags = flags;
  // Per-frame flag bits come first in a lane's frame, and the fields follow without gaps. If the
  // first field starts at bit 4 and the widths begin 10, 9, 8, the offsets are 4, 14, 23 and the
  // next field starts at 31.
  uint32_t bit = static_cast<uint32_t>(g->SignOffset()) + ((flags & kLaneSignPerFrame) ? 1 : 0);
  for (int j = 0; j < kLaneFields; ++j) {
    uint8_t w = 0;
    if (!c->U8(&w)) return Fail(GroupName(group) + ": cannot be read");
    const bool ok = j < 3 ? w <= kMaxQuantBits - 1 : (w <= kMaxQuantBits || w == kLaneRawBits);
    if (!ok) return Fail(GroupName(group) + " " + kLaneFieldNames[j] + ": bit width out of range");
    g->width[j] = w;
    g->offset[j] = static_cast<uint8_t>(bit);
    bit += w;
  }
  g->frameBits = static_cast<uint8_t>(bit);  // at most 4 + 3 * 23 + 4 * 32
  return true;
}

// Reads the constants of one track into column `lane` of the group: flags, then minimum and step
// of each field. The widths in `g` must already be set by ReadGroupShape.
bool CompactReader::ReadLane(Cursor* c, uint32_t group, int lane, LaneGroup* g) {
  const auto at = [&] { return "track " + std::to_string(group * kLanes + lane); };
  uint8_t flags = 0;
  if (!c->U8(&flags)) return Fail(at() + ": cannot be read");
  // Bits 0 valid, 1-2 largest component, 3 its sign; each 0 when the group
  // stores it per frame.
  uint8_t perFrame = 0;
  if (g->flags & kLaneValidityPerFrame) perFrame |= 0x01;
  if (g->flags & kLaneIndexPerFrame) perFrame |= 0x06;
  if (g->flags & kLaneSignPerFrame) perFrame |= 0x08;
  // A bit the group stores per frame must be 0 here, so that no file gives two answers for the
  // same property.
  if ((flags & 0xF0u) != 0 || (flags & perFrame) != 0) return Fail(at() + ": flags out of range");
  // Stored as a full byte of ones or zeros, so that it can serve as a mask.
  g->valid[lane] = (flags & 1u) ? 0xFF : 0;
  g->index[lane] = static_cast<uint8_t>((flags >> 1) & 3u);
  g->sign[lane] = (flags >> 3) & 1u;
  for (int j = 0; j < kLaneFields; ++j) {
    float& min = g->min[j][lane];
    float& step = g->step[j][lane];
    if (!c->F32(&min) || !c->F32(&step)) {
      return Fail(at() + " " + kLaneFieldNames[j] + ": field cannot be read or is not finite");
    }
    const int w = g->width[j];
    // Skips the range test, which has no meaning for raw floats and would shift by the full width
    // of the integer. CheckRawLanes tests the stored values instead.
    if (w == kLaneRawBits) continue;
    // Every value the field can take must be finite, and rotation
    // components lie within [-1, 1].
    const double top = double{min} + double{step} * static_cast<double>((1u << w) - 1u);
    if (!(step >= 0.0f) || !(std::fabs(top) <= std::numeric_limits<float>::max())) {
      return Fail(at() + " " + kLaneFieldNames[j] + ": quantisation range is not finite");
    }
    if (j < 3 && (std::fabs(min) > 1.0f || std::fabs(top) > 1.0)) {
      return Fail(at() + " rotation: component range beyond [-1, 1]");
    }
  }
  return true;
}

// Fields stored as raw floats must hold finite numbers in every frame.
bool CompactReader::CheckRawLanes(const LaneGroup* groups, uint32_t groupCount,
                                  const uint32_t* words) {
  for (uint32_t n = 0; n < groupCount; ++n) {
    const LaneGroup& g = groups[n];
    // The last group may be partly filled: 10 bones in groups of four leave 2 lanes in the third.
    // Unused lanes have no descriptor in the file and are not tested.
    const int lanes = static_cast<int>(std::min<uint32_t>(kLanes, h_.bones - n * kLanes));
    // Starts at 3 because ReadGroupShape does not allow the raw width for rotation fields.
    for (int j = 3; j < kLaneFields; ++j) {
      if (g.width[j] != kLaneRawBits) continue;
      for (uint32_t f = 0; f < h_.frames; ++f) {
        for (int l = 0; l < lanes; ++l) {
          if (!std::isfinite(LaneField(g, words + g.firstWord, l, uint64_t{f} * g.frameBits, j))) {
            return Fail("track " + std::to_string(n * kLanes + l) + ", frame " + std::to_string(f) +
                        ": value is not finite");
          }
        }
      }
    }
  }
  return true;
}

// The group table is read twice: once for the sizes of the streams, so that
// descriptors and streams take one allocation, then for the lanes.
std::unique_ptr<ClipBase> CompactReader::ReadLanes() {
  Cursor c(buf_ + kCompactHeaderBytes, h_.payloadBytes);
  if (h_.trackBytes > c.Left()) {
    Fail("track table runs past the end of the file");
    return nullptr;
  }
  // Rounds up, so that a partly filled last group is counted.
  const uint32_t groupCount = (h_.bones + kLanes - 1) / kLanes;
  uint64_t words = 0;
  uint64_t rowBits = 0;
  {
    // Works on a separate cursor, so `c` still stands at the start of the table for the second
    // pass.
    Cursor table(c.Here(), h_.trackBytes);
    for (uint32_t n = 0; n < groupCount; ++n) {
      LaneGroup shape;
      if (!ReadGroupShape(&table, n, &shape)) return nullptr;
      const size_t lanes = std::min<uint32_t>(kLanes, h_.bones - n * kLanes);
      // One flag byte, then a 4-byte minimum and a 4-byte step for each field.
      if (!table.Skip(lanes * (1 + 8 * kLaneFields))) {
        Fail(GroupName(n) + ": cannot be read");
        return nullptr;
      }
      words += GroupWords(shape, h_.frames);
      // Counts all lanes of the group, also unused ones in the last group, since their streams
      // take space as well.
      rowBits += uint64_t{shape.frameBits} * kLanes;
    }
    if (table.Left() != 0) {
      Fail("track table size does not match its tracks");
      return nullptr;
    }
  }
  if (rowBits != h_.rowBits) {
    Fail("frame row size does not match the tracks");
    return nullptr;
  }
  const uint64_t streamBytes = words * 4u;
  // The table was shown to fit above, so the subtraction cannot wrap. This test also limits the
  // allocation below to about the size of the file.
  if (streamBytes > c.Left() - h_.trackBytes) {
    Fail("frame rows run past the end of the file");
    return nullptr;
  }
  // Descriptors, then the words and one padding word per lane (a field read
  // loads the word after its own), 16-byte aligned.
  const size_t groupBytes = size_t{groupCount} * sizeof(LaneGroup);
  const size_t blockBytes = groupBytes + static_cast<size_t>(streamBytes) + 16u;
  // The allocator's blocks are 16-byte aligned on the common platforms;
  // elsewhere the block takes the slack to align itself.
  std::unique_ptr<uint8_t[]> block(new (std::nothrow) uint8_t[blockBytes]);
  // The replacement has 15 spare bytes, enough to move the start to the next multiple of 16
  // wherever it lands.
  if (block != nullptr && reinterpret_cast<uintptr_t>(block.get()) % 16u != 0) {
    block.reset(new (std::nothrow) uint8_t[blockBytes + 15u]);
  }
  if (block == nullptr) {
    Fail("out of memory");
    return nullptr;
  }
  // An address 8 past a multiple of 16 is advanced by 8; an aligned one by 0, which is what the
  // outer remainder is for.
  uint8_t* base = block.get() + ((16u - reinterpret_cast<uintptr_t>(block.get()) % 16u) % 16u);
  LaneGroup* groups = reinterpret_cast<LaneGroup*>(base);
  uint32_t* wordData = reinterpret_cast<uint32_t*>(base + groupBytes);
  uint64_t firstWord = 0;
  for (uint32_t n = 0; n < groupCount; ++n) {
    // The descriptors are built in place inside the byte block. The block is later freed as plain
    // bytes and no LaneGroup destructor runs, so that type must not come to own anything.
    LaneGroup* g = new (groups + n) LaneGroup();
    if (!ReadGroupShape(&c, n, g)) return nullptr;
    const int lanes = static_cast<int>(std::min<uint32_t>(kLanes, h_.bones - n * kLanes));
    for (int l = 0; l < lanes; ++l) {
      if (!ReadLane(&c, n, l, g)) return nullptr;
    }
    // Fits in 32 bits, because the streams were shown to lie within a payload whose size is itself
    // a 32-bit number.
    g->firstWord = static_cast<uint32_t>(firstWord);
    firstWord += GroupWords(*g, h_.frames);
  }
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  // The result needs no test: the first pass proved that the table ends exactly here and that
  // streamBytes bytes follow it.
  c.Bytes(wordData, static_cast<size_t>(streamBytes));
#else
  for (uint64_t i = 0; i < words; ++i) c.U32(&wordData[i]);
#endif
  // Clears the padding, so that a read of the last field never loads uninitialised memory.
  std::memset(wordData + words, 0, 16u);
  // Must follow the copy and the padding, since it reads the stream through LaneField just as
  // decoding does.
  if (!CheckRawLanes(groups, groupCount, wordData)) return nullptr;
  std::vector<SyncMarker> markers;
  if (!ReadMarkers(&c, &markers)) return nullptr;
  std::vector<std::unique_ptr<ClipEventBase>> events;
  if (!ReadEvents(&c, &events)) return nullptr;
  // Moving `block` hands over ownership without moving the memory, so `groups` and `wordData` stay
  // valid inside the clip. If this allocation fails the result is null with no error text, which
  // ClipMgr::ReadClip logs as out of memory.
  return std::unique_ptr<ClipBase>(new (std::nothrow) LaneClip(
      static_cast<int>(h_.bones), static_cast<int>(h_.frames), h_.rate, h_.duration,
      std::move(block), groups, wordData, std::move(markers), std::move(events)));
}

std::unique_ptr<ClipBase> CompactReader::Read() {
  if (!ReadHeader()) return nullptr;
  return h_.version == kCompactVersionRows ? ReadRows() : ReadLanes();
}

std::unique_ptr<ClipBase> CompactReader::ReadRows() {
  Cursor c(buf_ + kCompactHeaderBytes, h_.payloadBytes);
  std::vector<CompactTrack> tracks;
  if (!ReadTracks(&c, &tracks)) return nullptr;
  // Rounded up to whole bytes once for all rows: 3 frames of 100 bits are 300 bits, or 38 bytes.
  const uint64_t rowBytes = (uint64_t{h_.frames} * h_.rowBits + 7u) / 8u;
  if (rowBytes > c.Left()) {
    Fail("frame rows run past the end of the file");
    return nullptr;
  }
  // Eight bytes of padding let every field be read as one 64-bit load.
  std::vector<uint8_t> rows(static_cast<size_t>(rowBytes) + 8u, 0);
  c.Bytes(rows.data(), static_cast<size_t>(rowBytes));
  // Needs the padded copy, because it decodes through DecodeBone, and the bit offsets that
  // ReadTracks has set.
  if (!CheckRawFields(tracks, rows)) return nullptr;
  std::vector<SyncMarker> markers;
  if (!ReadMarkers(&c, &markers)) return nullptr;
  std::vector<std::unique_ptr<ClipEventBase>> events;
  if (!ReadEvents(&c, &events)) return nullptr;
  return std::unique_ptr<ClipBase>(new (std::nothrow) CompactClip(
      static_cast<int>(h_.bones), static_cast<int>(h_.frames), h_.rate, h_.duration,
      std::move(tracks), h_.rowBits, std::move(rows), std::move(markers), std::move(events)));
}

}  // namespace

// Returns null on failure, with `error` naming the source if the caller passed a string; on
// success `error` is left alone. The clip holds its own copy of the data, so `buf` may be freed
// afterwards.
std::unique_ptr<ClipBase> ReadCompactClip(const char* buf, size_t len, const std::string& source,
                                          std::string* error) {
  // ReadHeader skips the magic without looking at it, so it has to be tested here.
  if (!IsCompactClip(buf, len)) {
    if (error != nullptr) *error = source + ": not a compact clip file";
    return nullptr;
  }
  CompactReader reader(reinterpret_cast<const uint8_t*>(buf), len, source, error);
  return reader.Read();
}

}  // namespace clipmgr
}  // namespace pelm
