// Loader of JSON clip files (format: docs/clip-format.md). Every check names
// the JSON location it failed at.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "framework/clipmgr/clip.h"
#include "host/json.h"

namespace pelm {
namespace clipmgr {

// The "version" a JSON clip file may state.
constexpr int kJsonFormatVersion = 1;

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
  // The frame list and the header values the later steps depend on.
  struct Header {
    int32_t bones = 0;
    float rate = 0.0f;              // frames per second
    const Value* frames = nullptr;  // the non-empty "frames" array
    int64_t frameCount = 0;
  };

  // The steps of Load, in order; each fails with its location.
  bool ParseDocument(const char* buf, size_t len, rapidjson::Document* doc);
  bool ReadVersion(const Value& doc);
  bool ReadBoneCount(const Value& doc, Header* header);
  bool ReadSampleRate(const Value& doc, Header* header);
  bool ReadFrameList(const Value& doc, Header* header);
  bool ReadDuration(const Value& doc, const Header& header);
  bool ReadPoses(const Header& header, std::vector<BoneData>* poses);

  bool CheckMembers(const Value& obj, std::initializer_list<const char*> allowed,
                    const std::string& where);
  bool ReadFrame(const Value& frame, const std::string& where, BoneData* bones);
  bool ReadBone(const Value& bone, const std::string& where, BoneData* out);
  bool ReadMarkers(const Value& root, std::vector<SyncMarker>* out);
  bool ReadEvents(const Value& root, std::vector<std::unique_ptr<ClipEventBase>>* out);
  bool ReadEvent(const Value& ev, const std::string& where, std::unique_ptr<ClipEventBase>* out);
  bool ReadTagEvent(const Value& ev, const std::string& where, std::unique_ptr<ClipEventBase>* out);
  bool ReadRecordEvent(const Value& ev, const std::string& where,
                       std::unique_ptr<ClipEventBase>* out);
  bool ReadU16Event(const Value& ev, const std::string& where, std::unique_ptr<ClipEventBase>* out);
  bool ReadU32Event(const Value& ev, const std::string& where, std::unique_ptr<ClipEventBase>* out);
  bool ReadTextEvent(const Value& ev, const std::string& where,
                     std::unique_ptr<ClipEventBase>* out);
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

}  // namespace clipmgr
}  // namespace pelm
