// Writing compact clips: per track, choose the cheapest quantisation that
// keeps every key within the requested error, then pack the frame rows.

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "framework/clipmgr/checksum.h"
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

// The largest rotation error the chosen bit width allows: that of a step of
// sqrt(2) / (2^b - 1) in each of the three components (see
// docs/clip-format.md).
double RotationBudgetDeg(const CompactClipOptions& options) {
  const int bits = std::min(16, std::max(8, options.rotationBits));
  const double fullStep = std::sqrt(2.0) / static_cast<double>((1u << bits) - 1u);
  return 4.0 * std::sqrt(3.0) * (fullStep / 2.0) * 180.0 / kPi;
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
  t.validity = n == 0 ? 0 : (n == static_cast<size_t>(clip.FrameCount()) ? 1 : 2);
  if (n == 0) return t;

  // Rotation: one value when every sample lies within half a step of the
  // first (the error quantisation would give), else three slots.
  const int bits = std::min(16, std::max(8, options.rotationBits));
  const double fullStep = std::sqrt(2.0) / static_cast<double>((1u << bits) - 1u);
  const KQuaternion& q0 = samples[0]->rotation;
  bool constant = true;
  for (const BoneData* d : samples) {
    const KQuaternion& q = d->rotation;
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
    t.rotIndex = static_cast<uint8_t>(first.largest);
    t.rotSign = first.negative ? 1 : 0;
    for (const BoneData* d : samples) {
      const SmallestThree s = ToSmallestThree(d->rotation);
      if (s.largest != first.largest) t.rotIndex = 4;
      if (s.negative != first.negative) t.rotSign = 2;
      for (int k = 0; k < 3; ++k) slot[k].push_back(s.c[k]);
      forms.push_back(s);
    }
    // The width's budget: the largest rotation error that a step of
    // fullStep in each component can give (see docs/clip-format.md). Coarser
    // steps are taken while every sample stays within it, since the bound
    // is rarely reached.
    const double budgetDeg = RotationBudgetDeg(options);
    Field chosen[3];
    for (int coarser = 0; coarser <= 4; ++coarser) {
      const double step = fullStep * static_cast<double>(1u << coarser);
      Field f[3];
      for (int k = 0; k < 3; ++k) f[k] = ChooseField(slot[k], step / 2, kMaxQuantBits - 1, false);
      double worst = 0.0;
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

// ---------------------------------------------------------------------------
// Lane groups (file version 2).

// The writer's view of one lane: the group record's fields plus what each
// frame of it needs.
struct LaneSource {
  const CompactTrack* track = nullptr;  // null for lanes past the last bone
  int bone = 0;
  uint8_t flags = 0;  // the lane record's flags byte
  int width[kLaneFields] = {};
  float min[kLaneFields] = {};
  float step[kLaneFields] = {};
};

// The lane form of a track chosen for bone `bone`: a constant rotation becomes
// its smallest three with width 0; index and sign stored per frame are marked
// by the track's own codes (4 and 2).
LaneSource LaneOf(const CompactTrack& t, int bone) {
  LaneSource s;
  s.track = &t;
  s.bone = bone;
  if (t.validity == 0) return s;
  uint32_t index = t.rotIndex;
  uint32_t negative = t.rotSign;
  if (t.rotConst != 0) {
    const SmallestThree r = ToSmallestThree(KQuaternion{t.rot[0], t.rot[1], t.rot[2], t.rot[3]});
    index = r.largest;
    negative = r.negative ? 1 : 0;
    for (int k = 0; k < 3; ++k) s.min[k] = r.c[k];
  } else {
    for (int k = 0; k < 3; ++k) {
      s.width[k] = t.rotBits[k];
      s.min[k] = t.rot[k];
      s.step[k] = t.rotStep[k];
    }
  }
  for (int k = 0; k < 3; ++k) {
    s.width[3 + k] = t.posBits[k];
    s.min[3 + k] = t.posMin[k];
    s.step[3 + k] = t.posStep[k];
  }
  s.width[6] = t.scaleBits;
  s.min[6] = t.scaleMin;
  s.step[6] = t.scaleStep;
  s.flags = static_cast<uint8_t>((t.validity == 1 ? 1u : 0u) | (index < 4 ? index << 1 : 0u) |
                                 (negative == 1 ? 8u : 0u));
  return s;
}

// The flags of a group whose lanes are `lanes`, and the width of each field
// in all of them: the widest lane's (a raw float when any lane has one).
// Lanes of a narrower width keep their range with a finer step.
uint8_t ShapeGroup(LaneSource* lanes, int count, int* width) {
  uint8_t flags = 0;
  for (int i = 0; i < count; ++i) {
    const CompactTrack* t = lanes[i].track;
    if (t == nullptr || t->validity == 0) continue;
    if (t->validity == 2) flags |= kLaneValidityPerFrame;
    if (t->rotConst == 0 && t->rotIndex == 4) flags |= kLaneIndexPerFrame;
    if (t->rotConst == 0 && t->rotSign == 2) flags |= kLaneSignPerFrame;
  }
  for (int j = 0; j < kLaneFields; ++j) {
    width[j] = 0;
    for (int i = 0; i < count; ++i) {
      const int w = lanes[i].width[j];
      width[j] =
          (w == kRawFloatBits || width[j] == kRawFloatBits) ? kRawFloatBits : std::max(width[j], w);
    }
    for (int i = 0; i < count; ++i) {
      LaneSource& s = lanes[i];
      if (s.width[j] == width[j]) continue;
      if (width[j] == kRawFloatBits) {
        s.width[j] = kRawFloatBits;  // every lane stores its floats
        continue;
      }
      const double levels = static_cast<double>((uint32_t{1} << s.width[j]) - 1u);
      s.step[j] = s.width[j] == 0
                      ? 0.0f
                      : static_cast<float>(s.step[j] * levels / ((uint32_t{1} << width[j]) - 1u));
      s.width[j] = width[j];
    }
  }
  // Flags bits the group stores per frame are not part of the lane record.
  const uint8_t perFrame = static_cast<uint8_t>(((flags & kLaneValidityPerFrame) ? 0x01 : 0) |
                                                ((flags & kLaneIndexPerFrame) ? 0x06 : 0) |
                                                ((flags & kLaneSignPerFrame) ? 0x08 : 0));
  for (int i = 0; i < count; ++i) lanes[i].flags &= static_cast<uint8_t>(~perFrame);
  return flags;
}

// The largest rotation error of the lane `s` over the clip's frames with its
// rotation components quantised as `fields` describe.
double LaneRotationErrorDeg(const Clip& clip, const LaneSource& s, const Field* fields) {
  double worst = 0.0;
  for (int f = 0; f < clip.FrameCount(); ++f) {
    const BoneData& d = clip.Frame(f)[s.bone];
    if (!d.valid) continue;
    const SmallestThree r = ToSmallestThree(d.rotation);
    float c[3];
    for (int k = 0; k < 3; ++k) c[k] = fields[k].Value(r.c[k]);
    worst = std::max(worst, AngleDeg(d.rotation, FromSmallestThree(r.largest, r.negative, c)));
  }
  return worst;
}

// A group's rotation widths are those of its widest lanes. Each is narrowed
// a bit at a time, every lane keeping its range with a coarser step, while
// every lane's rotation error stays within `budgetDeg`: the lanes' own steps
// were picked by powers of two, so one bit less often still fits.
void NarrowRotation(const Clip& clip, LaneSource* lanes, int count, int* width, double budgetDeg) {
  for (int j = 0; j < 3; ++j) {
    while (width[j] > 1) {
      const int w = width[j] - 1;
      bool fits = true;
      float steps[kLanes] = {};
      for (int i = 0; i < count && fits; ++i) {
        const LaneSource& s = lanes[i];
        if (s.track == nullptr || s.track->validity == 0 || s.track->rotConst != 0) continue;
        Field fields[3];
        for (int k = 0; k < 3; ++k) {
          fields[k].bits = s.width[k];
          fields[k].min = s.min[k];
          fields[k].step = s.step[k];
        }
        const double range = double{s.step[j]} * ((uint32_t{1} << width[j]) - 1u);
        steps[i] = static_cast<float>(range / ((uint32_t{1} << w) - 1u));
        fields[j].bits = w;
        fields[j].step = steps[i];
        fits = LaneRotationErrorDeg(clip, s, fields) <= budgetDeg;
      }
      if (!fits) break;
      width[j] = w;
      for (int i = 0; i < count; ++i) {
        lanes[i].width[j] = w;
        lanes[i].step[j] = steps[i];
      }
    }
  }
}

// Bit streams of four lanes, word k of lane l at [4 k + l].
class LaneWriter {
 public:
  void Put(int lane, uint32_t value, int width) {
    for (int i = 0; i < width; ++i, ++pos_[lane]) {
      const size_t at = 4 * static_cast<size_t>(pos_[lane] / 32) + static_cast<size_t>(lane);
      if (at >= words_.size()) words_.resize(at - at % 4 + 4, 0);
      if ((value >> i) & 1u) words_[at] |= uint32_t{1} << (pos_[lane] % 32);
    }
  }
  // Pads every lane to `words` words.
  const std::vector<uint32_t>& Words(size_t words) {
    words_.resize(words, 0);
    return words_;
  }

 private:
  std::vector<uint32_t> words_;
  uint64_t pos_[kLanes] = {};
};

// One lane's frame record for sample `d`.
void PutLaneSample(const LaneSource& s, uint8_t groupFlags, const BoneData& d, int lane,
                   LaneWriter* w) {
  const CompactTrack* t = s.track;
  const bool valid = t != nullptr && t->validity != 0 && d.valid;
  SmallestThree r;
  if (valid && t->rotConst == 0) r = ToSmallestThree(d.rotation);
  if (groupFlags & kLaneValidityPerFrame) w->Put(lane, valid ? 1 : 0, 1);
  if (groupFlags & kLaneIndexPerFrame) w->Put(lane, valid ? r.largest : 0, 2);
  if (groupFlags & kLaneSignPerFrame) w->Put(lane, valid && r.negative ? 1 : 0, 1);
  const float p[4] = {d.position.x, d.position.y, d.position.z, d.scale};
  for (int j = 0; j < kLaneFields; ++j) {
    Field f;
    f.bits = s.width[j];
    f.min = s.min[j];
    f.step = s.step[j];
    // A constant rotation and invalid samples store q = 0 (the minimum).
    float v = s.min[j];
    if (valid && j < 3 && t->rotConst == 0) v = r.c[j];
    if (valid && j >= 3) v = p[j - 3];
    w->Put(lane, f.Quantise(v), f.bits);
  }
}

// Appends the group table record and the streams of the four lanes from
// bone `first`.
void WriteGroup(const Clip& clip, const std::vector<CompactTrack>& tracks, int first,
                double budgetDeg, ByteWriter* table, std::vector<uint32_t>* streams,
                uint64_t* rowBits) {
  const int bones = clip.GetBoneCount();
  const int count = std::min(kLanes, bones - first);
  LaneSource lanes[kLanes];
  for (int i = 0; i < count; ++i)
    lanes[i] = LaneOf(tracks[static_cast<size_t>(first + i)], first + i);
  int width[kLaneFields];
  const uint8_t flags = ShapeGroup(lanes, count, width);
  NarrowRotation(clip, lanes, count, width, budgetDeg);
  table->U8(flags);
  for (int j = 0; j < kLaneFields; ++j) table->U8(static_cast<uint32_t>(width[j]));
  for (int i = 0; i < count; ++i) {
    table->U8(lanes[i].flags);
    for (int j = 0; j < kLaneFields; ++j) {
      table->F32(lanes[i].min[j]);
      table->F32(lanes[i].step[j]);
    }
  }
  int frameBits = ((flags & kLaneValidityPerFrame) ? 1 : 0) +
                  ((flags & kLaneIndexPerFrame) ? 2 : 0) + ((flags & kLaneSignPerFrame) ? 1 : 0);
  for (int w : width) frameBits += w;
  *rowBits += static_cast<uint64_t>(frameBits) * kLanes;
  // Lanes past the last bone store zeros.
  for (int i = count; i < kLanes; ++i) {
    for (int j = 0; j < kLaneFields; ++j) lanes[i].width[j] = width[j];
  }
  LaneWriter writer;
  const BoneData none;
  for (int f = 0; f < clip.FrameCount(); ++f) {
    for (int i = 0; i < kLanes; ++i) {
      PutLaneSample(lanes[i], flags, i < count ? clip.Frame(f)[first + i] : none, i, &writer);
    }
  }
  const size_t words =
      (static_cast<size_t>(clip.FrameCount()) * static_cast<size_t>(frameBits) + 31u) / 32u *
      kLanes;
  const std::vector<uint32_t>& w = writer.Words(words);
  streams->insert(streams->end(), w.begin(), w.end());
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

// Errors of the written file `file` against `clip`, decoding every key the
// way the clip manager does.
void MeasureErrors(const Clip& clip, const std::string& file, CompactClipStats* stats) {
  std::string error;
  const std::unique_ptr<ClipBase> read = ReadCompactClip(file.data(), file.size(), "", &error);
  const auto* decoded = dynamic_cast<const DecodedClip*>(read.get());
  if (decoded == nullptr) {
    // Never for a file this writer made; the figures then show it.
    stats->maxRotationErrorDeg = stats->maxPositionError = stats->maxScaleError =
        std::numeric_limits<double>::infinity();
    return;
  }
  std::vector<BoneData> keys(static_cast<size_t>(clip.GetBoneCount()));
  for (int f = 0; f < clip.FrameCount(); ++f) {
    decoded->DecodeFrame(f, 0, clip.GetBoneCount(), keys.data());
    for (int b = 0; b < clip.GetBoneCount(); ++b) {
      const BoneData& src = clip.Frame(f)[b];
      const BoneData& dec = keys[static_cast<size_t>(b)];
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
  for (int b = 0; b < bones; ++b) tracks.push_back(ChooseTrack(clip, b, options));

  std::string payload;
  ByteWriter pw(&payload);
  std::vector<uint32_t> streams;
  uint64_t rowBits = 0;
  for (int first = 0; first < bones; first += kLanes) {
    WriteGroup(clip, tracks, first, RotationBudgetDeg(options), &pw, &streams, &rowBits);
  }
  const size_t trackBytes = payload.size();
  for (uint32_t w : streams) pw.U32(w);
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
  hw.U32(static_cast<uint32_t>(rowBits));
  hw.U32(static_cast<uint32_t>(trackBytes));
  hw.U32(static_cast<uint32_t>(clip.Markers().size()));
  hw.U32(static_cast<uint32_t>(clip.Events().size()));
  hw.U32(static_cast<uint32_t>(eventBytes));
  hw.U32(static_cast<uint32_t>(payload.size()));
  hw.U32(Crc32c(reinterpret_cast<const uint8_t*>(payload.data()), payload.size()));
  hw.U32(0);
  hw.U32(Crc32c(reinterpret_cast<const uint8_t*>(out->data()), out->size()));
  out->append(payload);

  if (stats != nullptr) {
    *stats = CompactClipStats();
    stats->denseBytes =
        static_cast<size_t>(clip.FrameCount()) * static_cast<size_t>(bones) * sizeof(BoneData);
    stats->compactBytes = out->size();
    for (const CompactTrack& t : tracks) {
      if (t.validity == 0) continue;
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
    MeasureErrors(clip, *out, stats);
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
