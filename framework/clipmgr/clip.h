// The immutable clip objects the clip manager hands out: dense key poses,
// sync markers and annotation events (one class per payload type). Loaders of
// each file format build them; nothing changes them afterwards.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "host/bone_data.h"
#include "host/clip_mgr.h"

namespace pelm {
namespace clipmgr {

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
// Clips.

// What every clip format shares: length, bone count, frame timing, sync
// markers and events.
class ClipBase : public IClip {
 public:
  ClipBase(int boneCount, int frameCount, double rate, float duration,
           std::vector<SyncMarker> markers, std::vector<std::unique_ptr<ClipEventBase>> events);

  int GetEvents(float fromMs, float toMs, std::vector<const IClipEvent*>* out) const override;
  bool HasEvents() const override { return !events_.empty(); }
  float GetDuration() const override { return duration_; }
  int GetBoneCount() const override { return boneCount_; }
  void GetSyncMarkers(std::vector<SyncMarker>* out) const override {
    if (out == nullptr) return;
    out->insert(out->end(), markers_.begin(), markers_.end());
  }

  int GetKeyFrames(float seconds, int* frameA, int* frameB, float* fraction) const override;

  int FrameCount() const { return frameCount_; }
  double SampleRate() const { return rate_; }
  const std::vector<SyncMarker>& Markers() const { return markers_; }
  // In time order (file order among equal times).
  const std::vector<std::unique_ptr<ClipEventBase>>& Events() const { return events_; }

 protected:
  // The key frames bracketing `seconds` (clamped to [0, duration]) and the
  // fraction between them in [0, 1].
  void FindKeys(float seconds, int* a, int* b, float* fraction) const;
  // True when `frame` is one of the clip's frames and [first, first + count)
  // lies within its bones.
  bool IsFrameRange(int frame, int first, int count) const;

 private:
  int boneCount_;
  int frameCount_;
  double rate_;     // frames per second
  float duration_;  // seconds
  std::vector<SyncMarker> markers_;
  std::vector<std::unique_ptr<ClipEventBase>> events_;
  std::vector<float> eventMs_;  // event times in milliseconds, ascending
};

// A clip of dense key poses: one 36-byte record per bone and frame.
class Clip final : public ClipBase {
 public:
  Clip(int boneCount, int frameCount, double rate, float duration, std::vector<BoneData> poses,
       std::vector<SyncMarker> markers, std::vector<std::unique_ptr<ClipEventBase>> events)
      : ClipBase(boneCount, frameCount, rate, duration, std::move(markers), std::move(events)),
        poses_(std::move(poses)) {}

  int GetKeyPoses(float seconds, const BoneData** keyA, const BoneData** keyB, int* boneCount,
                  float* fraction) const override;
  int CopyKeyFrame(int frame, int first, int count, BoneData* out) const override;
  // Frame `f`: GetBoneCount() records.
  const BoneData* Frame(int f) const {
    return &poses_[static_cast<size_t>(f) * static_cast<size_t>(GetBoneCount())];
  }

 private:
  std::vector<BoneData> poses_;  // FrameCount() rows of GetBoneCount() bones
};

}  // namespace clipmgr
}  // namespace pelm
