// Writing compact clips: per track, choose the cheapest quantisation that
// keeps every key within the requested error, then pack the frame rows.

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "framework/clipmgr/compact_clip.h"
#include "framework/clipmgr/json_clip_loader.h"

namespace pelm {
namespace clipmgr {

namespace {

// Encodes a clip in memory as a compact file. ChooseTrack settles a CompactTrack per bone from its
// valid samples, WriteCompactClip lays the bones side by side in a frame row, and PutSample packs
// the samples in that same layout. The track table, rows, markers and events form a payload, which
// the checksummed header precedes. Field ties choice to packing: widths are picked by testing the
// values the reader's Dequantise will return. EncodeCompactClip is the entry point from JSON; it
// checks the options and loads the clip first.
constexpr double kPi = 3.14159265358979323846;

// Little-endian fields appended to a byte string.
class ByteWriter {
 public:
  // Keeps the pointer without owning the string, which must outlive the writer. Output goes after
  // whatever the string already holds.
  explicit ByteWriter(std::string* out) : out_(out) {}
  void U8(uint32_t v) { out_->push_back(static_cast<char>(v & 0xFFu)); }
  void U16(uint32_t v) {
    U8(v);
    U8(v >> 8);
  }
  void U32(uint32_t v) {
    U16(v & 0xFFFFu);
    U16(v >> 16);
  }
  // Copies the bit pattern, so the float read back is identical, negative zero included.
  void F32(float f) {
    uint32_t u;
    std::memcpy(&u, &f, sizeof u);
    U32(u);
  }
  void Bytes(const void* p, size_t n) { out_->append(static_cast<const char*>(p), n); }

 private:
  std::string* out_;
};

// Bits appended least significant first.
class BitWriter {
 public:
  // Bits above `width` are ignored. A byte is added as soon as its first bit is reached, even when
  // that bit is 0, so trailing zeros still count towards the length. Putting 5 in 3 bits and then
  // 1 in 1 bit gives the byte 0x0D.
  void Put(uint32_t value, int width) {
    for (int i = 0; i < width; ++i, ++pos_) {
      if (pos_ / 8 >= bytes_.size()) bytes_.push_back(0);
      if ((value >> i) & 1u) bytes_[pos_ / 8] |= static_cast<uint8_t>(1u << (pos_ % 8));
    }
  }
  const std::vector<uint8_t>& Bytes() const { return bytes_; }

 private:
  std::vector<uint8_t> bytes_;
  uint64_t pos_ = 0;
};

// A quantised field: `bits` steps of `step` above `min` (0 bits: the value is
// `min`; kRawFloatBits: the float itself).
struct Field {
  int bits = 0;
  float min = 0.0f;
  float step = 0.0f;

  // Rounds to the nearest step and clamps to the field's range. With 2 bits, min 1.0 and step
  // 0.1667, the value 1.3 lies 1.8 steps up and is stored as 2, which decodes to about 1.333.
  uint32_t Quantise(float v) const {
    if (bits == 0) return 0;
    if (bits == kRawFloatBits) {
      uint32_t u;
      std::memcpy(&u, &v, sizeof u);
      return u;
    }
    const double top = static_cast<double>((uint32_t{1} << bits) - 1u);
    // A step that is zero as a float would divide by zero here; such a field stores 0 and decodes
    // to `min`.
    const double q = step > 0.0f ? std::nearbyint((double{v} - min) / step) : 0.0;
    return static_cast<uint32_t>(std::min(top, std::max(0.0, q)));
  }
  // The value a reader gets back for `v`, rounding in float included. ChooseField and the rotation
  // search judge candidates by this, not by the theoretical half step.
  float Value(float v) const {
    if (bits == kRawFloatBits) return v;
    return bits == 0 ? min : Dequantise(min, step, Quantise(v));
  }
};

// The narrowest field holding every value of `values` within `tolerance`,
// no wider than `maxBits` (a raw float beyond that when `rawAllowed`).
Field ChooseField(const std::vector<float>& values, double tolerance, int maxBits,
                  bool rawAllowed) {
  Field f;
  if (values.empty()) return f;
  const auto mm = std::minmax_element(values.begin(), values.end());
  const double lo = *mm.first;
  const double hi = *mm.second;
  const auto fits = [&](const Field& c) {
    for (float v : values) {
      // Written as a negated <= so that a NaN difference counts as not fitting.
      if (!(std::fabs(double{c.Value(v)} - v) <= tolerance)) return false;
    }
    return true;
  };
  f.min = static_cast<float>(lo);
  // All values are equal, so `min` holds them exactly in 0 bits.
  if (hi == lo) return f;
  // The midpoint halves the worst distance, so a range of up to about twice the tolerance still
  // costs no bits per frame.
  f.min = static_cast<float>((lo + hi) / 2.0);
  if (fits(f)) return f;
  const double range = hi - lo;
  // Smallest width whose half step is within the tolerance. Values from 1.0 to 1.5 with tolerance
  // 0.1 give log2(0.5 / 0.2 + 1) = 1.81, so 2 bits: the step is 0.5 / 3 = 0.167 and the error at
  // most 0.083. This is only a starting point, as float rounding can make a width fail `fits` and
  // push the loop on to the next one.
  int bits = static_cast<int>(std::ceil(std::log2(range / (2.0 * tolerance) + 1.0)));
  for (bits = std::max(1, bits); bits <= maxBits; ++bits) {
    Field c;
    c.bits = bits;
    c.min = static_cast<float>(lo);
    c.step = static_cast<float>(range / static_cast<double>((uint32_t{1} << bits) - 1u));
    if (fits(c)) return c;
  }
  // No width met the tolerance, or the estimate was already above `maxBits`. A raw field keeps min
  // and step at 0, since the float itself goes into the row; without raw floats the widest field
  // is returned even though it may miss the tolerance.
  Field c;
  if (rawAllowed) {
    c.bits = kRawFloatBits;
  } else {
    c.bits = maxBits;
    c.min = static_cast<float>(lo);
    c.step = static_cast<float>(range / static_cast<double>((uint32_t{1} << maxBits) - 1u));
  }
  return c;
}

// The smallest-three form of a unit quaternion: the index of its largest
// component (by magnitude), that component's sign and the other three
// (with the sign taken out, so the largest is positive).
struct SmallestThree {
  uint32_t largest = 3;
  bool negative = false;
  float c[3] = {0, 0, 0};
};

// Expects a unit quaternion, because the dropped component is rebuilt from the length of the other
// three. The comparison is strict and starts at w, so w wins a tie with any other component. For
// (0, 0, -0.8, 0.6) the largest is index 2, negative, and the third slot holds -0.6;
// FromSmallestThree gets 0.8 from sqrt(1 - 0.36) and negates all four to restore the input.
SmallestThree ToSmallestThree(const KQuaternion& q) {
  const float v[4] = {q.x, q.y, q.z, q.w};
  SmallestThree s;
  for (uint32_t i = 0; i < 4; ++i) {
    if (std::fabs(v[i]) > std::fabs(v[s.largest])) s.largest = i;
  }
  s.negative = v[s.largest] < 0.0f;
  int j = 0;
  for (uint32_t i = 0; i < 4; ++i) {
    if (i != s.largest) s.c[j++] = s.negative ? -v[i] : v[i];
  }
  return s;
}

// Rotation angle in degrees between two unit quaternions (either sign).
double AngleDeg(const KQuaternion& a, const KQuaternion& b) {
  // q and -q are the same rotation, so `b` is flipped onto the side of `a` before measuring.
  const double dot = double{a.x} * b.x + double{a.y} * b.y + double{a.z} * b.z + double{a.w} * b.w;
  const double s = dot < 0.0 ? -1.0 : 1.0;
  const double dx = a.x - s * b.x, dy = a.y - s * b.y, dz = a.z - s * b.z, dw = a.w - s * b.w;
  const double chord = std::sqrt(dx * dx + dy * dy + dz * dz + dw * dw);
  // Unit quaternions of rotations `t` apart are 2 sin(t / 4) apart in a straight line, hence the
  // factor 4: a 90 degree difference gives a chord of 0.765 and asin(0.383) = 22.5 degrees. Unlike
  // the arccosine of the dot product, this stays accurate for the tiny angles compared here. The
  // min keeps rounding from leaving the domain of asin.
  return 4.0 * std::asin(std::min(1.0, chord / 2.0)) * 180.0 / kPi;
}

// Chooses the quantisation of bone `bone` from its valid samples.
CompactTrack ChooseTrack(const Clip& clip, int bone, const CompactClipOptions& options) {
  CompactTrack t;
  std::vector<const BoneData*> samples;
  for (int f = 0; f < clip.FrameCount(); ++f) {
    const BoneData& d = clip.Frame(f)[bone];
    if (d.valid) samples.push_back(&d);
  }
  const size_t n = samples.size();
  // A bone that is never valid keeps the default fields and takes no bits in the row.
  t.validity = n == 0 ? 0 : (n == static_cast<size_t>(clip.FrameCount()) ? 1 : 2);
  if (n == 0) return t;

  // Rotation: one value when every sample lies within half a step of the
  // first (the error quantisation would give), else three slots.
  const int bits = std::min(16, std::max(8, options.rotationBits));
  // Beside the largest component of a unit quaternion, no other can exceed 1/sqrt(2) in magnitude,
  // so a slot spans at most sqrt(2). This is the step when `bits` bits cover that whole span,
  // about 0.0055 for 8 bits.
  const double fullStep = std::sqrt(2.0) / static_cast<double>((1u << bits) - 1u);
  const KQuaternion& q0 = samples[0]->rotation;
  bool constant = true;
  for (const BoneData* d : samples) {
    const KQuaternion& q = d->rotation;
    // Compares component by component, so a track that flips between q and -q is not constant; it
    // gets a sign bit per frame instead.
    constant = constant && std::fabs(q.x - q0.x) <= fullStep / 2 &&
               std::fabs(q.y - q0.y) <= fullStep / 2 && std::fabs(q.z - q0.z) <= fullStep / 2 &&
               std::fabs(q.w - q0.w) <= fullStep / 2;
  }
  if (constant) {
    t.rotConst = 1;
    t.rot[0] = q0.x;
    t.rot[1] = q0.y;
    t.rot[2] = q0.z;
    t.rot[3] = q0.w;
  } else {
    t.rotConst = 0;
    std::vector<float> slot[3];
    std::vector<SmallestThree> forms;
    const SmallestThree first = ToSmallestThree(q0);
    // The first sample sets the fixed index and sign. One sample that differs switches the track
    // to storing them per frame, and nothing switches it back.
    t.rotIndex = static_cast<uint8_t>(first.largest);
    t.rotSign = first.negative ? 1 : 0;
    for (const BoneData* d : samples) {
      const SmallestThree s = ToSmallestThree(d->rotation);
      if (s.largest != first.largest) t.rotIndex = 4;
      if (s.negative != first.negative) t.rotSign = 2;
      // When the largest index varies, a slot holds different components in different frames, and
      // its range has to cover them all.
      for (int k = 0; k < 3; ++k) slot[k].push_back(s.c[k]);
      forms.push_back(s);
    }
    // The width's budget: the largest rotation error that a step of
    // fullStep in each component can give (see docs/clip-format.md). Coarser
    // steps are taken while every sample stays within it, since the bound
    // is rarely reached.
    const double budgetDeg = 4.0 * std::sqrt(3.0) * (fullStep / 2.0) * 180.0 / kPi;
    Field chosen[3];
    // Tries steps of 1, 2, 4, 8 and 16 times fullStep, up to four bits less per slot. The first
    // pass is always accepted, so `chosen` is filled even if it exceeds the budget; later passes
    // replace it only while the budget holds.
    for (int coarser = 0; coarser <= 4; ++coarser) {
      const double step = fullStep * static_cast<double>(1u << coarser);
      Field f[3];
      for (int k = 0; k < 3; ++k) f[k] = ChooseField(slot[k], step / 2, kMaxQuantBits - 1, false);
      double worst = 0.0;
      // Stops at the first sample over the budget, since one is enough to reject the step.
      for (size_t i = 0; i < samples.size() && worst <= budgetDeg; ++i) {
        float c[3];
        for (int k = 0; k < 3; ++k) c[k] = f[k].Value(forms[i].c[k]);
        worst =
            std::max(worst, AngleDeg(samples[i]->rotation,
                                     FromSmallestThree(forms[i].largest, forms[i].negative, c)));
      }
      if (coarser > 0 && worst > budgetDeg) break;
      for (int k = 0; k < 3; ++k) chosen[k] = f[k];
    }
    for (int k = 0; k < 3; ++k) {
      t.rotBits[k] = static_cast<uint8_t>(chosen[k].bits);
      t.rot[k] = chosen[k].min;
      t.rotStep[k] = chosen[k].step;
    }
    t.rot[3] = 0.0f;
  }

  std::vector<float> values;
  for (int k = 0; k < 3; ++k) {
    values.clear();
    for (const BoneData* d : samples) {
      values.push_back(k == 0 ? d->position.x : (k == 1 ? d->position.y : d->position.z));
    }
    const Field f = ChooseField(values, options.positionTolerance, kMaxQuantBits, true);
    t.posBits[k] = static_cast<uint8_t>(f.bits);
    t.posMin[k] = f.min;
    t.posStep[k] = f.step;
  }
  values.clear();
  for (const BoneData* d : samples) values.push_back(d->scale);
  const Field f = ChooseField(values, options.scaleTolerance, kMaxQuantBits, true);
  t.scaleBits = static_cast<uint8_t>(f.bits);
  t.scaleMin = f.min;
  t.scaleStep = f.step;
  return t;
}

// Must count exactly the bits PutSample writes for this track. These sums become the bone offsets
// and the row length, so a mismatch would shift every later bone and frame. A track with a
// validity bit, three 10-bit slots and constant position and scale takes 31 bits.
uint32_t TrackBits(const CompactTrack& t) {
  if (t.validity == 0) return 0;
  uint32_t bits = t.validity == 2 ? 1 : 0;
  if (t.rotConst == 0) {
    bits += (t.rotIndex == 4 ? 2 : 0) + (t.rotSign == 2 ? 1 : 0);
    for (uint8_t w : t.rotBits) bits += w;
  }
  for (uint8_t w : t.posBits) bits += w;
  return bits + t.scaleBits;
}

// Rebuilds the Field from the track's stored values, so packing quantises just as the choice of
// widths did.
void PutField(BitWriter* w, int bits, float min, float step, float v) {
  Field f;
  f.bits = bits;
  f.min = min;
  f.step = step;
  w->Put(f.Quantise(v), bits);
}

// Appends the fields of one sample to a frame row.
void PutSample(const CompactTrack& t, const BoneData& d, BitWriter* w) {
  if (t.validity == 0) return;
  if (t.validity == 2) w->Put(d.valid ? 1 : 0, 1);
  if (t.rotConst == 0) {
    const SmallestThree s = ToSmallestThree(d.rotation);
    if (t.rotIndex == 4) w->Put(s.largest, 2);
    if (t.rotSign == 2) w->Put(s.negative ? 1 : 0, 1);
    // Slots keep their meaning by position only when the index is fixed; an
    // invalid sample writes zeros (its fields are never read).
    for (int k = 0; k < 3; ++k) {
      // An invalid sample passes the slot minimum, which quantises to 0. The full width is still
      // written, because every row must have the same length.
      PutField(w, t.rotBits[k], t.rot[k], t.rotStep[k], d.valid ? s.c[k] : t.rot[k]);
    }
  }
  const float p[3] = {d.position.x, d.position.y, d.position.z};
  for (int k = 0; k < 3; ++k) {
    PutField(w, t.posBits[k], t.posMin[k], t.posStep[k], d.valid ? p[k] : t.posMin[k]);
  }
  PutField(w, t.scaleBits, t.scaleMin, t.scaleStep, d.valid ? d.scale : t.scaleMin);
}

// `bitOffset` and `simple` are not stored, as both follow from the other fields.
void WriteTrack(const CompactTrack& t, ByteWriter* w) {
  // Validity takes bits 0 and 1, the constant flag bit 2, the index bits 3 to 5 and the sign bits
  // 6 and 7. An always valid track with a varying rotation, index 2 and positive sign gives 1 + 16
  // = 17.
  w->U8(t.validity | (t.rotConst << 2) | (t.rotIndex << 3) | (t.rotSign << 6));
  if (t.validity == 0) return;
  if (t.rotConst != 0) {
    for (float v : t.rot) w->F32(v);
  } else {
    for (int k = 0; k < 3; ++k) {
      w->U8(t.rotBits[k]);
      w->F32(t.rot[k]);
      w->F32(t.rotStep[k]);
    }
  }
  for (int k = 0; k < 3; ++k) {
    w->U8(t.posBits[k]);
    w->F32(t.posMin[k]);
    w->F32(t.posStep[k]);
  }
  w->U8(t.scaleBits);
  w->F32(t.scaleMin);
  w->F32(t.scaleStep);
}

// The leading type byte decides the layout of what follows the time. No event length is stored, so
// a reader must know each type to find the next event.
void WriteEvent(const ClipEventBase& e, ByteWriter* w) {
  w->U8(static_cast<uint32_t>(e.GetType()));
  w->F32(e.GetTime());
  switch (e.GetType()) {
    case 10:
      for (int i = 0; i < 3; ++i) w->U8(e.GetFlag(i));
      for (int i = 0; i < 4; ++i) w->F32(e.GetValue(i));
      w->U32(static_cast<uint32_t>(e.GetName().size()));
      w->Bytes(e.GetName().data(), e.GetName().size());
      break;
    case 11:
      // Both counts come before either group of records.
      w->U32(static_cast<uint32_t>(e.GetRecordCountA()));
      w->U32(static_cast<uint32_t>(e.GetRecordCountB()));
      for (size_t i = 0; i < e.GetRecordCountA(); ++i) {
        w->Bytes(e.GetRecordA(i), kClipEventRecordASize);
      }
      for (size_t i = 0; i < e.GetRecordCountB(); ++i) {
        w->Bytes(e.GetRecordB(i), kClipEventRecordBSize);
      }
      break;
    case 12:
      w->U16(e.GetU16());
      break;
    case 13:
      w->U32(e.GetU32());
      break;
    default:
      w->U32(static_cast<uint32_t>(e.GetText().size()));
      w->Bytes(e.GetText().data(), e.GetText().size());
      break;
  }
}

void MeasureErrors(const Clip& clip, const std::vector<CompactTrack>& tracks,
                   const std::vector<uint8_t>& rows, uint32_t rowBits, CompactClipStats* stats) {
  for (int f = 0; f < clip.FrameCount(); ++f) {
    for (int b = 0; b < clip.GetBoneCount(); ++b) {
      const BoneData& src = clip.Frame(f)[b];
      BoneData dec;
      // Uses the reader's decoder on the packed rows, so the figures cover offsets and packing as
      // well as quantisation. Rows follow one another without byte alignment: frame `f` starts at
      // bit f * rowBits. `rows` must already have its 8 bytes of padding, since ReadBits loads 8
      // bytes at a time.
      DecodeBone(tracks[static_cast<size_t>(b)], rows.data(), uint64_t(f) * rowBits, &dec);
      if (!src.valid) continue;
      stats->maxRotationErrorDeg =
          std::max(stats->maxRotationErrorDeg, AngleDeg(src.rotation, dec.rotation));
      const double dp = std::max({std::fabs(double{src.position.x} - dec.position.x),
                                  std::fabs(double{src.position.y} - dec.position.y),
                                  std::fabs(double{src.position.z} - dec.position.z)});
      stats->maxPositionError = std::max(stats->maxPositionError, dp);
      stats->maxScaleError =
          std::max(stats->maxScaleError, std::fabs(double{src.scale} - dec.scale));
    }
  }
}

}  // namespace

void WriteCompactClip(const Clip& clip, const CompactClipOptions& options, std::string* out,
                      CompactClipStats* stats) {
  const int bones = clip.GetBoneCount();
  std::vector<CompactTrack> tracks;
  uint32_t rowBits = 0;
  for (int b = 0; b < bones; ++b) {
    tracks.push_back(ChooseTrack(clip, b, options));
    // The offset is the total width of the bones before this one, so it is taken before this
    // track's bits are added.
    tracks.back().bitOffset = rowBits;
    tracks.back().simple = clipmgr::IsSimpleTrack(tracks.back()) ? 1 : 0;
    rowBits += TrackBits(tracks.back());
  }
  BitWriter rowWriter;
  // Frame by frame, then bone by bone: the order that `bitOffset` and `rowBits` assume.
  for (int f = 0; f < clip.FrameCount(); ++f) {
    for (int b = 0; b < bones; ++b)
      PutSample(tracks[static_cast<size_t>(b)], clip.Frame(f)[b], &rowWriter);
  }
  std::vector<uint8_t> rows = rowWriter.Bytes();
  const size_t rowBytes = (uint64_t(clip.FrameCount()) * rowBits + 7u) / 8u;
  rows.resize(rowBytes, 0);

  // Built before the header, which records the payload's section sizes and checksum.
  std::string payload;
  ByteWriter pw(&payload);
  for (const CompactTrack& t : tracks) WriteTrack(t, &pw);
  const size_t trackBytes = payload.size();
  pw.Bytes(rows.data(), rows.size());
  for (const SyncMarker& m : clip.Markers()) {
    pw.U32(m.id);
    pw.F32(m.time);
  }
  const size_t eventStart = payload.size();
  for (const auto& e : clip.Events()) WriteEvent(*e, &pw);
  const size_t eventBytes = payload.size() - eventStart;

  out->clear();
  ByteWriter hw(out);
  hw.Bytes(kCompactMagic, sizeof kCompactMagic);
  hw.U16(kCompactVersion);
  hw.U16(kCompactHeaderBytes);
  hw.U32(static_cast<uint32_t>(bones));
  hw.U32(static_cast<uint32_t>(clip.FrameCount()));
  hw.F32(static_cast<float>(clip.SampleRate()));
  hw.F32(clip.GetDuration());
  hw.U32(rowBits);
  hw.U32(static_cast<uint32_t>(trackBytes));
  hw.U32(static_cast<uint32_t>(clip.Markers().size()));
  hw.U32(static_cast<uint32_t>(clip.Events().size()));
  hw.U32(static_cast<uint32_t>(eventBytes));
  hw.U32(static_cast<uint32_t>(payload.size()));
  hw.U32(Crc32(reinterpret_cast<const uint8_t*>(payload.data()), payload.size()));
  hw.U32(0);
  // The checksum is computed before it is appended, so it covers the 60 header bytes so far and
  // brings the header to kCompactHeaderBytes.
  hw.U32(Crc32(reinterpret_cast<const uint8_t*>(out->data()), out->size()));
  out->append(payload);

  if (stats != nullptr) {
    *stats = CompactClipStats();
    stats->denseBytes =
        static_cast<size_t>(clip.FrameCount()) * static_cast<size_t>(bones) * sizeof(BoneData);
    stats->compactBytes = out->size();
    for (const CompactTrack& t : tracks) {
      if (t.validity == 0) continue;
      // Each bone that is ever valid counts as three tracks: rotation, position and scale.
      // Position is animated if any of its axes has bits. A bone that only rotates adds 1 animated
      // and 2 constant.
      int animated = t.rotConst == 0 ? 1 : 0;
      int constant = 1 - animated;
      const bool posAnimated = t.posBits[0] + t.posBits[1] + t.posBits[2] > 0;
      animated += posAnimated ? 1 : 0;
      constant += posAnimated ? 0 : 1;
      animated += t.scaleBits > 0 ? 1 : 0;
      constant += t.scaleBits > 0 ? 0 : 1;
      stats->animatedTracks += animated;
      stats->constantTracks += constant;
    }
    // Padding for the decoder, added after the payload was built, so it does not reach the file.
    rows.resize(rows.size() + 8u, 0);
    MeasureErrors(clip, tracks, rows, rowBits, stats);
  }
}

}  // namespace clipmgr

bool EncodeCompactClip(const char* json, size_t len, const std::string& source,
                       const CompactClipOptions& options, std::string* out, std::string* error,
                       CompactClipStats* stats) {
  // The one failure that leaves `error` unset.
  if (json == nullptr || out == nullptr) return false;
  // The negated comparisons also reject NaN tolerances.
  if (!(options.positionTolerance > 0.0f) || !(options.scaleTolerance > 0.0f) ||
      options.rotationBits < 8 || options.rotationBits > 16) {
    if (error != nullptr) {
      *error = source + ": rotation bits must be 8 to 16 and tolerances above 0";
    }
    return false;
  }
  clipmgr::ClipLoader loader(source);
  std::unique_ptr<clipmgr::Clip> clip = loader.Load(json, len);
  if (clip == nullptr) {
    // A null clip with no loader message is reported as running out of memory. `out` and `stats`
    // are untouched on every failure path, since only WriteCompactClip changes them.
    if (error != nullptr)
      *error = loader.Error().empty() ? source + ": out of memory" : loader.Error();
    return false;
  }
  clipmgr::WriteCompactClip(*clip, options, out, stats);
  return true;
}

}  // namespace pelm
