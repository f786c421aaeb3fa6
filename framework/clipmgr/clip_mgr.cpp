// The process-wide clip manager: a reference-counted cache of animation clips
// read from JSON clip files below a root path (format: docs/clip-format.md),
// the immutable clip and clip-event objects, and the file reader through which
// clip, mask and other data files are read.

#include "host/clip_mgr.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "host/base_lib.h"
#include "host/json.h"
#include "pose/bone_data.h"

namespace pelm {

// ---------------------------------------------------------------------------
// Interface defaults.

namespace {
const std::string& EmptyString() {
  static const std::string empty;
  return empty;
}
}  // namespace

IClipEvent::~IClipEvent() = default;
uint8_t IClipEvent::GetFlag(int) const { return 0; }
const std::string& IClipEvent::GetName() const { return EmptyString(); }
float IClipEvent::GetValue(int) const { return 0.0f; }
size_t IClipEvent::GetRecordCountA() const { return 0; }
const uint8_t* IClipEvent::GetRecordA(size_t) const { return nullptr; }
size_t IClipEvent::GetRecordCountB() const { return 0; }
const uint8_t* IClipEvent::GetRecordB(size_t) const { return nullptr; }
uint16_t IClipEvent::GetU16() const { return 0; }
uint32_t IClipEvent::GetU32() const { return 0; }
const std::string& IClipEvent::GetText() const { return EmptyString(); }

IClip::~IClip() = default;
IFileReader::~IFileReader() = default;
IClipMgr::~IClipMgr() = default;

namespace {

// Log level of every failure the clip manager reports.
constexpr int kLogError = 1;

void LogError(const std::string& message) {
  const std::string line = "clipmgr: " + message;
  DOLPBaseLib::Log(kLogError, line.c_str());
}

// Limits of a clip file. Samples are frames times bones; at 36 bytes per
// sample the cap keeps one clip below 40 MB of key poses.
constexpr int kMaxClipBones = 4096;
constexpr int64_t kMaxClipSamples = int64_t{1} << 20;
constexpr double kMaxSampleRate = 1000.0;  // Hz
constexpr double kMaxDuration = 3600.0;    // seconds
constexpr size_t kMaxSyncMarkers = 4096;
constexpr size_t kMaxEvents = 4096;
// A type-11 list length is carried as one byte in event records.
constexpr size_t kMaxEventRecords = 255;
constexpr int kFormatVersion = 1;

// True when `s[0..n)` has a ".." segment: between '/' or '\\' separators or
// at either end of the string.
bool HasDotDotSegment(const char* s, size_t n) {
  size_t start = 0;
  for (size_t i = 0; i <= n; ++i) {
    if (i == n || s[i] == '/' || s[i] == '\\') {
      if (i - start == 2 && s[start] == '.' && s[start + 1] == '.') return true;
      start = i + 1;
    }
  }
  return false;
}

// ---------------------------------------------------------------------------
// Clip events, one class per payload type.

class ClipEventBase : public IClipEvent {
 public:
  ClipEventBase(int type, float time) : type_(type), time_(time) {}
  int GetType() const override { return type_; }
  float GetTime() const override { return time_; }

 private:
  int type_;
  float time_;  // seconds
};

// Type 10: a tag with three flags, a name and four values.
class TagEvent final : public ClipEventBase {
 public:
  TagEvent(float time, const std::array<uint8_t, 3>& flags, std::string name,
           const std::array<float, 4>& values)
      : ClipEventBase(10, time), flags_(flags), name_(std::move(name)), values_(values) {}
  uint8_t GetFlag(int i) const override {
    return (i >= 0 && i < 3) ? flags_[static_cast<size_t>(i)] : 0;
  }
  const std::string& GetName() const override { return name_; }
  float GetValue(int i) const override {
    return (i >= 0 && i < 4) ? values_[static_cast<size_t>(i)] : 0.0f;
  }

 private:
  std::array<uint8_t, 3> flags_;
  std::string name_;
  std::array<float, 4> values_;
};

using RecordA = std::array<uint8_t, kClipEventRecordASize>;
using RecordB = std::array<uint8_t, kClipEventRecordBSize>;

// Type 11: two lists of opaque fixed-size records.
class RecordEvent final : public ClipEventBase {
 public:
  RecordEvent(float time, std::vector<RecordA> a, std::vector<RecordB> b)
      : ClipEventBase(11, time), a_(std::move(a)), b_(std::move(b)) {}
  size_t GetRecordCountA() const override { return a_.size(); }
  const uint8_t* GetRecordA(size_t i) const override {
    return i < a_.size() ? a_[i].data() : nullptr;
  }
  size_t GetRecordCountB() const override { return b_.size(); }
  const uint8_t* GetRecordB(size_t i) const override {
    return i < b_.size() ? b_[i].data() : nullptr;
  }

 private:
  std::vector<RecordA> a_;
  std::vector<RecordB> b_;
};

// Type 12: one 16-bit value.
class U16Event final : public ClipEventBase {
 public:
  U16Event(float time, uint16_t v) : ClipEventBase(12, time), value_(v) {}
  uint16_t GetU16() const override { return value_; }

 private:
  uint16_t value_;
};

// Type 13: one 32-bit value.
class U32Event final : public ClipEventBase {
 public:
  U32Event(float time, uint32_t v) : ClipEventBase(13, time), value_(v) {}
  uint32_t GetU32() const override { return value_; }

 private:
  uint32_t value_;
};

// Type 14: a text.
class TextEvent final : public ClipEventBase {
 public:
  TextEvent(float time, std::string text) : ClipEventBase(14, time), text_(std::move(text)) {}
  const std::string& GetText() const override { return text_; }

 private:
  std::string text_;
};

// ---------------------------------------------------------------------------
// Clip.

class Clip final : public IClip {
 public:
  Clip(int boneCount, int frameCount, double rate, float duration, std::vector<BoneData> poses,
       std::vector<SyncMarker> markers, std::vector<std::unique_ptr<ClipEventBase>> events)
      : boneCount_(boneCount),
        frameCount_(frameCount),
        rate_(rate),
        duration_(duration),
        poses_(std::move(poses)),
        markers_(std::move(markers)),
        events_(std::move(events)) {
    // Events are kept in time order (file order among equal times) so that
    // a window is two binary searches.
    std::stable_sort(
        events_.begin(), events_.end(),
        [](const std::unique_ptr<ClipEventBase>& a, const std::unique_ptr<ClipEventBase>& b) {
          return a->GetTime() < b->GetTime();
        });
    eventMs_.reserve(events_.size());
    for (const auto& e : events_) eventMs_.push_back(e->GetTime() * 1000.0f);
  }

  int GetKeyPoses(float seconds, const BoneData** keyA, const BoneData** keyB, int* boneCount,
                  float* fraction) const override {
    if (keyA == nullptr || keyB == nullptr || boneCount == nullptr || fraction == nullptr) {
      return 0;
    }
    double t = seconds;
    if (!(t > 0.0)) t = 0.0;  // negative times and NaN play the first frame
    if (t > duration_) t = duration_;
    const double framePos = t * rate_;
    const int last = frameCount_ - 1;
    int a = last;
    double frac = 0.0;
    if (framePos < static_cast<double>(last)) {
      a = static_cast<int>(std::floor(framePos));
      frac = framePos - a;
    }
    const int b = std::min(a + 1, last);
    frac = std::min(1.0, std::max(0.0, frac));
    *keyA = &poses_[static_cast<size_t>(a) * static_cast<size_t>(boneCount_)];
    *keyB = &poses_[static_cast<size_t>(b) * static_cast<size_t>(boneCount_)];
    *boneCount = boneCount_;
    *fraction = static_cast<float>(frac);
    return 1;
  }

  int GetEvents(float fromMs, float toMs, std::vector<const IClipEvent*>* out) const override {
    if (out == nullptr) return 0;
    if (!std::isfinite(fromMs) || !std::isfinite(toMs)) return kClipEventsOk;
    const auto begin = eventMs_.begin();
    const auto end = eventMs_.end();
    const auto append = [&](std::vector<float>::const_iterator lo,
                            std::vector<float>::const_iterator hi) {
      for (auto it = lo; it < hi; ++it) {
        out->push_back(events_[static_cast<size_t>(it - begin)].get());
      }
    };
    if (toMs >= fromMs) {
      append(std::lower_bound(begin, end, fromMs), std::lower_bound(begin, end, toMs));
    } else {
      // Wrapped window: the rest of this pass, then the start of the next.
      append(std::lower_bound(begin, end, fromMs), end);
      append(begin, std::lower_bound(begin, end, toMs));
    }
    return kClipEventsOk;
  }

  float GetDuration() const override { return duration_; }
  int GetBoneCount() const override { return boneCount_; }

  void GetSyncMarkers(std::vector<SyncMarker>* out) const override {
    if (out == nullptr) return;
    out->insert(out->end(), markers_.begin(), markers_.end());
  }

 private:
  int boneCount_;
  int frameCount_;
  double rate_;                  // frames per second
  float duration_;               // seconds
  std::vector<BoneData> poses_;  // frameCount_ rows of boneCount_ bones
  std::vector<SyncMarker> markers_;
  std::vector<std::unique_ptr<ClipEventBase>> events_;
  std::vector<float> eventMs_;  // event times in milliseconds, ascending
};

// ---------------------------------------------------------------------------
// Clip file loader. Every check names the JSON location it failed at.

class ClipLoader {
 public:
  explicit ClipLoader(std::string source) : source_(std::move(source)) {}

  // The clip described by `len` bytes at `buf`, or null (then Error() says why).
  std::unique_ptr<Clip> Load(const char* buf, size_t len);
  const std::string& Error() const { return error_; }

 private:
  bool Fail(const std::string& where, const std::string& what) {
    error_ = source_ + ": " + (where.empty() ? std::string() : where + ": ") + what;
    return false;
  }
  bool CheckMembers(const Value& obj, std::initializer_list<const char*> allowed,
                    const std::string& where);
  bool ReadFrame(const Value& frame, const std::string& where, BoneData* bones);
  bool ReadBone(const Value& bone, const std::string& where, BoneData* out);
  bool ReadMarkers(const Value& root, std::vector<SyncMarker>* out);
  bool ReadEvents(const Value& root, std::vector<std::unique_ptr<ClipEventBase>>* out);
  bool ReadEvent(const Value& ev, const std::string& where, std::unique_ptr<ClipEventBase>* out);
  bool ReadTime(const Value& obj, const std::string& where, float* out);
  template <size_t N>
  bool ReadRecords(const Value& obj, const char* key, const std::string& where,
                   std::vector<std::array<uint8_t, N>>* out);

  std::string source_;
  std::string error_;
  // Seconds, known once the header is read; held at float precision so that
  // a marker or event placed at the very end compares equal to it.
  double duration_ = 0.0;
};

// Member names starting with '_' are notes and are skipped; any other name not
// in `allowed` is an error, so that a misspelt key does not go unnoticed.
bool ClipLoader::CheckMembers(const Value& obj, std::initializer_list<const char*> allowed,
                              const std::string& where) {
  for (auto m = obj.MemberBegin(); m != obj.MemberEnd(); ++m) {
    const std::string name(m->name.GetString(), m->name.GetStringLength());
    if (!name.empty() && name[0] == '_') continue;
    bool known = false;
    for (const char* a : allowed) known = known || name == a;
    if (!known) return Fail(where, "unknown member \"" + name + "\"");
  }
  return true;
}

std::unique_ptr<Clip> ClipLoader::Load(const char* buf, size_t len) {
  rapidjson::Document doc;
  if (!json::Parse(doc, buf, len)) {
    Fail("", "not valid JSON (or nested deeper than " + std::to_string(json::kMaxDepth) + ")");
    return nullptr;
  }
  if (!doc.IsObject()) {
    Fail("", "the document must be an object");
    return nullptr;
  }
  if (!CheckMembers(
          doc,
          {"version", "boneCount", "sampleRate", "duration", "frames", "syncMarkers", "events"},
          "")) {
    return nullptr;
  }

  if (const Value* v = json::Find(doc, "version")) {
    int32_t version = 0;
    if (!json::AsI32(*v, &version) || version != kFormatVersion) {
      Fail("version", "must be the integer " + std::to_string(kFormatVersion));
      return nullptr;
    }
  }

  int32_t bones = 0;
  const Value* boneValue = json::Find(doc, "boneCount");
  if (boneValue == nullptr || !json::AsI32(*boneValue, &bones) || bones < 1 ||
      bones > kMaxClipBones) {
    Fail("boneCount", "required integer from 1 to " + std::to_string(kMaxClipBones));
    return nullptr;
  }

  float rate = 0.0f;
  const Value* rateValue = json::Find(doc, "sampleRate");
  if (rateValue == nullptr || !json::AsFloat(*rateValue, &rate) || !(rate > 0.0f) ||
      rate > kMaxSampleRate) {
    Fail("sampleRate", "required number of frames per second, above 0 and at most " +
                           std::to_string(static_cast<int>(kMaxSampleRate)));
    return nullptr;
  }

  const Value* frames = json::FindArray(doc, "frames");
  if (frames == nullptr || frames->Empty()) {
    Fail("frames", "required non-empty array of frames");
    return nullptr;
  }
  const int64_t frameCount = frames->Size();
  if (frameCount * bones > kMaxClipSamples) {
    Fail("frames", std::to_string(frameCount) + " frames of " + std::to_string(bones) +
                       " bones exceed the limit of " + std::to_string(kMaxClipSamples) +
                       " bone samples");
    return nullptr;
  }

  if (const Value* v = json::Find(doc, "duration")) {
    float d = 0.0f;
    if (!json::AsFloat(*v, &d) || d < 0.0f || d > kMaxDuration) {
      Fail("duration", "must be a number of seconds from 0 to " +
                           std::to_string(static_cast<int>(kMaxDuration)));
      return nullptr;
    }
    duration_ = d;
  } else {
    duration_ = static_cast<float>(static_cast<double>(frameCount - 1) / rate);
    if (duration_ > kMaxDuration) {
      Fail("frames", "the clip would last longer than " +
                         std::to_string(static_cast<int>(kMaxDuration)) + " seconds");
      return nullptr;
    }
  }

  std::vector<BoneData> poses(static_cast<size_t>(frameCount) * static_cast<size_t>(bones));
  for (rapidjson::SizeType f = 0; f < frames->Size(); ++f) {
    const std::string where = "frames[" + std::to_string(f) + "]";
    const Value& frame = (*frames)[f];
    if (!frame.IsArray() || frame.Size() != static_cast<rapidjson::SizeType>(bones)) {
      Fail(where, "must be an array of exactly " + std::to_string(bones) + " bones");
      return nullptr;
    }
    if (!ReadFrame(frame, where, &poses[static_cast<size_t>(f) * static_cast<size_t>(bones)])) {
      return nullptr;
    }
  }

  std::vector<SyncMarker> markers;
  if (!ReadMarkers(doc, &markers)) return nullptr;
  std::vector<std::unique_ptr<ClipEventBase>> events;
  if (!ReadEvents(doc, &events)) return nullptr;

  return std::unique_ptr<Clip>(new (std::nothrow) Clip(
      bones, static_cast<int>(frameCount), rate, static_cast<float>(duration_), std::move(poses),
      std::move(markers), std::move(events)));
}

bool ClipLoader::ReadFrame(const Value& frame, const std::string& where, BoneData* bones) {
  for (rapidjson::SizeType b = 0; b < frame.Size(); ++b) {
    if (!ReadBone(frame[b], where + "[" + std::to_string(b) + "]", &bones[b])) return false;
  }
  return true;
}

// A bone is null (no data: identity, not valid) or [px,py,pz,qx,qy,qz,qw]
// with an optional scale as the eighth number. Rotations are normalised.
bool ClipLoader::ReadBone(const Value& bone, const std::string& where, BoneData* out) {
  *out = BoneData();
  if (bone.IsNull()) return true;
  if (!bone.IsArray() || (bone.Size() != 7 && bone.Size() != 8)) {
    return Fail(where, "a bone must be null or an array of 7 or 8 numbers");
  }
  float n[8] = {0, 0, 0, 0, 0, 0, 1, 1};
  for (rapidjson::SizeType i = 0; i < bone.Size(); ++i) {
    if (!json::AsFloat(bone[i], &n[i])) {
      return Fail(where + "[" + std::to_string(i) + "]", "must be a finite number");
    }
  }
  const double len2 =
      double{n[3]} * n[3] + double{n[4]} * n[4] + double{n[5]} * n[5] + double{n[6]} * n[6];
  if (len2 < 1e-8) return Fail(where, "the rotation quaternion has (almost) zero length");
  const double inv = 1.0 / std::sqrt(len2);
  out->position = KVec3{n[0], n[1], n[2]};
  out->rotation = KQuaternion{static_cast<float>(n[3] * inv), static_cast<float>(n[4] * inv),
                              static_cast<float>(n[5] * inv), static_cast<float>(n[6] * inv)};
  out->scale = n[7];
  out->valid = true;
  return true;
}

bool ClipLoader::ReadTime(const Value& obj, const std::string& where, float* out) {
  const Value* v = json::Find(obj, "time");
  float t = 0.0f;
  if (v == nullptr || !json::AsFloat(*v, &t) || t < 0.0f || t > duration_) {
    return Fail(where + ".time", "required number of seconds within the clip (0 to " +
                                     std::to_string(duration_) + ")");
  }
  *out = t;
  return true;
}

bool ClipLoader::ReadMarkers(const Value& root, std::vector<SyncMarker>* out) {
  const Value* list = json::Find(root, "syncMarkers");
  if (list == nullptr) return true;
  if (!list->IsArray()) return Fail("syncMarkers", "must be an array");
  if (list->Size() > kMaxSyncMarkers) {
    return Fail("syncMarkers", "more than " + std::to_string(kMaxSyncMarkers) + " markers");
  }
  for (rapidjson::SizeType i = 0; i < list->Size(); ++i) {
    const std::string where = "syncMarkers[" + std::to_string(i) + "]";
    const Value& m = (*list)[i];
    if (!m.IsObject()) return Fail(where, "must be an object {\"id\": ..., \"time\": ...}");
    if (!CheckMembers(m, {"id", "time"}, where)) return false;
    SyncMarker marker;
    if (!json::GetU32(m, "id", &marker.id)) {
      return Fail(where + ".id", "required unsigned 32-bit integer");
    }
    if (!ReadTime(m, where, &marker.time)) return false;
    out->push_back(marker);
  }
  return true;
}

bool ClipLoader::ReadEvents(const Value& root, std::vector<std::unique_ptr<ClipEventBase>>* out) {
  const Value* list = json::Find(root, "events");
  if (list == nullptr) return true;
  if (!list->IsArray()) return Fail("events", "must be an array");
  if (list->Size() > kMaxEvents) {
    return Fail("events", "more than " + std::to_string(kMaxEvents) + " events");
  }
  for (rapidjson::SizeType i = 0; i < list->Size(); ++i) {
    std::unique_ptr<ClipEventBase> ev;
    if (!ReadEvent((*list)[i], "events[" + std::to_string(i) + "]", &ev)) return false;
    if (ev == nullptr) return Fail("events", "out of memory");
    out->push_back(std::move(ev));
  }
  return true;
}

// Records are given as a string (its bytes, zero-filled to the record size) or
// as an array of byte values 0..255 (zero-filled likewise).
template <size_t N>
bool ClipLoader::ReadRecords(const Value& obj, const char* key, const std::string& where,
                             std::vector<std::array<uint8_t, N>>* out) {
  const Value* list = json::Find(obj, key);
  if (list == nullptr) return true;
  const std::string at = where + "." + key;
  if (!list->IsArray()) return Fail(at, "must be an array of records");
  if (list->Size() > kMaxEventRecords) {
    return Fail(at, "more than " + std::to_string(kMaxEventRecords) + " records");
  }
  for (rapidjson::SizeType i = 0; i < list->Size(); ++i) {
    const std::string rat = at + "[" + std::to_string(i) + "]";
    const Value& r = (*list)[i];
    std::array<uint8_t, N> rec{};
    if (r.IsString()) {
      if (r.GetStringLength() > N) {
        return Fail(rat, "a record string may hold at most " + std::to_string(N) + " bytes");
      }
      std::memcpy(rec.data(), r.GetString(), r.GetStringLength());
    } else if (r.IsArray()) {
      if (r.Size() > N) {
        return Fail(rat, "a record may hold at most " + std::to_string(N) + " bytes");
      }
      for (rapidjson::SizeType j = 0; j < r.Size(); ++j) {
        int32_t byte = 0;
        if (!json::AsI32(r[j], &byte) || byte < 0 || byte > 255) {
          return Fail(rat + "[" + std::to_string(j) + "]", "must be an integer from 0 to 255");
        }
        rec[j] = static_cast<uint8_t>(byte);
      }
    } else {
      return Fail(rat, "a record must be a string or an array of byte values");
    }
    out->push_back(rec);
  }
  return true;
}

bool ClipLoader::ReadEvent(const Value& ev, const std::string& where,
                           std::unique_ptr<ClipEventBase>* out) {
  if (!ev.IsObject()) return Fail(where, "must be an object");
  int32_t type = 0;
  if (!json::GetI32(ev, "type", &type) || type < 10 || type > 14) {
    return Fail(where + ".type", "required integer from 10 to 14");
  }
  float time = 0.0f;
  switch (type) {
    case 10: {
      if (!CheckMembers(ev, {"type", "time", "name", "flags", "values"}, where)) return false;
      if (!ReadTime(ev, where, &time)) return false;
      std::string name;
      if (!json::GetString(ev, "name", &name)) return Fail(where + ".name", "required string");
      std::array<uint8_t, 3> flags{};
      if (const Value* f = json::Find(ev, "flags")) {
        if (!f->IsArray() || f->Size() != 3) {
          return Fail(where + ".flags", "must be an array of 3 integers from 0 to 255");
        }
        for (rapidjson::SizeType i = 0; i < 3; ++i) {
          int32_t v = 0;
          if (!json::AsI32((*f)[i], &v) || v < 0 || v > 255) {
            return Fail(where + ".flags[" + std::to_string(i) + "]",
                        "must be an integer from 0 to 255");
          }
          flags[i] = static_cast<uint8_t>(v);
        }
      }
      std::array<float, 4> values{};
      if (const Value* v = json::Find(ev, "values")) {
        if (!json::GetFloatArray(*v, values.data(), values.size())) {
          return Fail(where + ".values", "must be an array of 4 finite numbers");
        }
      }
      out->reset(new (std::nothrow) TagEvent(time, flags, std::move(name), values));
      return true;
    }
    case 11: {
      if (!CheckMembers(ev, {"type", "time", "recordsA", "recordsB"}, where)) return false;
      if (!ReadTime(ev, where, &time)) return false;
      std::vector<RecordA> a;
      std::vector<RecordB> b;
      if (!ReadRecords(ev, "recordsA", where, &a)) return false;
      if (!ReadRecords(ev, "recordsB", where, &b)) return false;
      out->reset(new (std::nothrow) RecordEvent(time, std::move(a), std::move(b)));
      return true;
    }
    case 12: {
      if (!CheckMembers(ev, {"type", "time", "value"}, where)) return false;
      if (!ReadTime(ev, where, &time)) return false;
      uint32_t v = 0;
      if (!json::GetU32(ev, "value", &v) || v > 0xFFFFu) {
        return Fail(where + ".value", "required integer from 0 to 65535");
      }
      out->reset(new (std::nothrow) U16Event(time, static_cast<uint16_t>(v)));
      return true;
    }
    case 13: {
      if (!CheckMembers(ev, {"type", "time", "value"}, where)) return false;
      if (!ReadTime(ev, where, &time)) return false;
      uint32_t v = 0;
      if (!json::GetU32(ev, "value", &v)) {
        return Fail(where + ".value", "required integer from 0 to 4294967295");
      }
      out->reset(new (std::nothrow) U32Event(time, v));
      return true;
    }
    default: {  // 14
      if (!CheckMembers(ev, {"type", "time", "text"}, where)) return false;
      if (!ReadTime(ev, where, &time)) return false;
      std::string text;
      if (!json::GetString(ev, "text", &text)) return Fail(where + ".text", "required string");
      out->reset(new (std::nothrow) TextEvent(time, std::move(text)));
      return true;
    }
  }
}

// ---------------------------------------------------------------------------
// File reader.

class FileReader final : public IFileReader {
 public:
  int ReadFile(const char* path, char** buffer, int* size) override;
};

int FileReader::ReadFile(const char* path, char** buffer, int* size) {
  if (path == nullptr || buffer == nullptr || size == nullptr) return 0;
  const std::string p(path);
  if (p.empty()) {
    LogError("cannot read a file with an empty path");
    return 0;
  }
  if (HasDotDotSegment(p.data(), p.size())) {
    LogError("refused path with a \"..\" segment: " + p);
    return 0;
  }
  // stat first so that FIFOs and devices are never opened at all.
  struct stat st;
  if (stat(path, &st) != 0) {
    LogError("cannot find " + p + ": " + std::strerror(errno));
    return 0;
  }
  if (!S_ISREG(st.st_mode)) {
    LogError("not a regular file: " + p);
    return 0;
  }
  if (st.st_size > kMaxFileSize) {
    LogError("file larger than " + std::to_string(kMaxFileSize) + " bytes: " + p);
    return 0;
  }
  // O_NONBLOCK keeps open() from waiting should the path have been swapped
  // for a FIFO since the stat; the fstat below then refuses it.
  const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    LogError("cannot open " + p + ": " + std::strerror(errno));
    return 0;
  }
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kMaxFileSize) {
    close(fd);
    LogError("file changed while opening: " + p);
    return 0;
  }
  const size_t len = static_cast<size_t>(st.st_size);
  char* data = new (std::nothrow) char[len + 1];
  if (data == nullptr) {
    close(fd);
    LogError("out of memory reading " + p);
    return 0;
  }
  size_t got = 0;
  while (got < len) {
    const ssize_t n = read(fd, data + got, len - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  close(fd);
  if (got != len) {
    delete[] data;
    LogError("short read of " + p);
    return 0;
  }
  data[len] = '\0';
  *buffer = data;
  *size = static_cast<int>(len);
  return 1;
}

// ---------------------------------------------------------------------------
// Manager.

class ClipMgr final : public IClipMgr {
 public:
  IClip* GetClip(const std::string& key) override;
  int LoadClip(const char* name, IClip** out, std::string* key) override;
  int LoadClipFrom(const std::string& root, const char* name, IClip** out,
                   std::string* key) override;
  void ReleaseClip(IClip* clip) override;
  int Flush() override;
  void MakeClipKey(const char* name, std::string* out) override;
  IFileReader* GetFileReader() override { return &reader_; }
  void SetRootPath(std::string path) override;
  std::string GetRootPath() override;

 private:
  struct Entry {
    std::unique_ptr<Clip> clip;
    int64_t refs = 0;
  };
  std::unique_ptr<Clip> ReadClip(const std::string& path);

  std::mutex mutex_;  // guards root_ and clips_
  std::string root_;
  std::map<std::string, Entry> clips_;  // by key: root path + name
  FileReader reader_;
};

IClip* ClipMgr::GetClip(const std::string& key) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = clips_.find(key);
  if (it == clips_.end()) it = clips_.find(root_ + key);
  return it == clips_.end() ? nullptr : it->second.clip.get();
}

std::unique_ptr<Clip> ClipMgr::ReadClip(const std::string& path) {
  char* buf = nullptr;
  int size = 0;
  if (reader_.ReadFile(path.c_str(), &buf, &size) <= 0) {
    LogError("cannot load clip " + path + ": the file cannot be read");
    return nullptr;
  }
  ClipLoader loader(path);
  std::unique_ptr<Clip> clip = loader.Load(buf, static_cast<size_t>(size));
  delete[] buf;
  if (clip == nullptr) {
    LogError("cannot load clip " +
             (loader.Error().empty() ? path + ": out of memory" : loader.Error()));
  }
  return clip;
}

int ClipMgr::LoadClip(const char* name, IClip** out, std::string* key) {
  std::string root;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    root = root_;
  }
  return LoadClipFrom(root, name, out, key);
}

int ClipMgr::LoadClipFrom(const std::string& root, const char* name, IClip** out,
                          std::string* key) {
  if (name == nullptr || out == nullptr) return 0;
  const std::string clipName(name);
  if (clipName.empty()) {
    LogError("cannot load a clip with an empty name");
    return 0;
  }
  std::string clipKey;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!IsSafeRelativeName(clipName, root)) {
      LogError("refused unsafe clip name \"" + clipName + "\" (root \"" + root + "\")");
      return 0;
    }
    clipKey = root + clipName;
    auto it = clips_.find(clipKey);
    if (it != clips_.end()) {
      ++it->second.refs;
      *out = it->second.clip.get();
      if (key != nullptr) *key = clipKey;
      return 1;
    }
  }
  if (clipKey.find('\0') != std::string::npos) {
    LogError("refused clip path with a NUL byte");
    return 0;
  }

  // Read and parse without the lock so that loads of other clips can go on;
  // should another thread have stored the same clip meanwhile, its copy wins.
  std::unique_ptr<Clip> loaded = ReadClip(clipKey);
  if (loaded == nullptr) return 0;

  std::lock_guard<std::mutex> lock(mutex_);
  Entry& entry = clips_[clipKey];
  if (entry.clip == nullptr) entry.clip = std::move(loaded);
  ++entry.refs;
  *out = entry.clip.get();
  if (key != nullptr) *key = clipKey;
  return 1;
}

void ClipMgr::ReleaseClip(IClip* clip) {
  if (clip == nullptr) return;
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto& kv : clips_) {
    if (kv.second.clip.get() == clip) {
      if (kv.second.refs > 0) --kv.second.refs;
      return;
    }
  }
}

int ClipMgr::Flush() {
  std::lock_guard<std::mutex> lock(mutex_);
  int dropped = 0;
  for (auto it = clips_.begin(); it != clips_.end();) {
    if (it->second.refs <= 0) {
      it = clips_.erase(it);
      ++dropped;
    } else {
      ++it;
    }
  }
  return dropped;
}

void ClipMgr::MakeClipKey(const char* name, std::string* out) {
  if (out == nullptr) return;
  std::lock_guard<std::mutex> lock(mutex_);
  *out = root_ + (name != nullptr ? name : "");
}

void ClipMgr::SetRootPath(std::string path) {
  std::lock_guard<std::mutex> lock(mutex_);
  root_ = std::move(path);
}

std::string ClipMgr::GetRootPath() {
  std::lock_guard<std::mutex> lock(mutex_);
  return root_;
}

}  // namespace

bool IsSafeRelativeName(const std::string& name, const std::string& root) {
  if (name.find('\0') != std::string::npos) return false;
  if (HasDotDotSegment(name.data(), name.size())) return false;
  if (root.empty() && !name.empty() && name[0] == '/') return false;
  return true;
}

}  // namespace pelm

pelm::IClipMgr* GetClipMgr() {
  // Never destroyed: controllers may still release clips during static
  // destruction at process exit.
  static pelm::ClipMgr* const mgr = new pelm::ClipMgr();
  return mgr;
}
