// Clip manager interface: animation clips, their key poses, sync markers and
// annotation events, and the reading of data files below a root path.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "host/export.h"

namespace pelm {

struct BoneData;

// One sync marker of a clip: an identifier and its time in seconds.
struct SyncMarker {
  uint32_t id = 0;
  float time = 0.0f;
};
static_assert(sizeof(SyncMarker) == 8, "SyncMarker is an 8-byte record");

// Sizes of the two record kinds that a type-11 clip event carries.
constexpr size_t kClipEventRecordASize = 492;
constexpr size_t kClipEventRecordBSize = 44;

// A clip annotation event (types 10 to 14), owned by its clip. Each type
// fills the accessors of its own payload; the rest return their defaults.
class PELM_FW_EXPORT IClipEvent {
 public:
  virtual ~IClipEvent();
  virtual int GetType() const = 0;
  // Clip time of the event, in seconds.
  virtual float GetTime() const = 0;
  // Type 10: three flags, a name and four values.
  virtual uint8_t GetFlag(int i) const;
  virtual const std::string& GetName() const;
  virtual float GetValue(int i) const;
  // Type 11: two lists of fixed-size opaque records.
  virtual size_t GetRecordCountA() const;
  virtual const uint8_t* GetRecordA(size_t i) const;  // kClipEventRecordASize bytes
  virtual size_t GetRecordCountB() const;
  virtual const uint8_t* GetRecordB(size_t i) const;  // kClipEventRecordBSize bytes
  // Type 12 and 13: one integer value.
  virtual uint16_t GetU16() const;
  virtual uint32_t GetU32() const;
  // Type 14: a text.
  virtual const std::string& GetText() const;
};

// Result of IClip::GetEvents when the appended entries are valid.
constexpr int kClipEventsOk = 2;

// An animation clip (owned by the clip manager, immutable once loaded).
class PELM_FW_EXPORT IClip {
 public:
  virtual ~IClip();
  // The two key poses bracketing `seconds` (clamped to [0, duration]), the
  // number of bones in each, and the interpolation fraction in [0, 1].
  // Returns 1; 0 (outputs untouched) when an output pointer is null. A
  // compact clip decodes the two poses into buffers of the calling thread:
  // they stay valid until that thread's next GetKeyPoses call on any
  // compact clip.
  virtual int GetKeyPoses(float seconds, const BoneData** keyA, const BoneData** keyB,
                          int* boneCount, float* fraction) const = 0;
  // Appends the annotation events whose time t (in ms) lies in [fromMs, toMs);
  // when toMs < fromMs the window wraps: [fromMs, end] and [0, toMs).
  // Returns kClipEventsOk, or 0 when `out` is null.
  virtual int GetEvents(float fromMs, float toMs, std::vector<const IClipEvent*>* out) const = 0;
  // Clip length in seconds.
  virtual float GetDuration() const = 0;
  virtual int GetBoneCount() const = 0;
  // Appends one record per sync marker, in the clip's order.
  virtual void GetSyncMarkers(std::vector<SyncMarker>* out) const = 0;

  // True when GetKeyPoses hands out key poses the clip stores as they are
  // (JSON clips). Compact clips return false: they decode key poses on
  // request, and CopyKeyPoses is then the way to read them.
  virtual bool HasStoredKeyPoses() const;
  // False when the clip has no annotation events at all, so that a player
  // can skip asking GetEvents every update. The default says true (ask).
  virtual bool HasEvents() const;
  // Writes bones [first, first + count) of the two key poses bracketing
  // `seconds` (the same keys and fraction as GetKeyPoses) into keyA[0..count)
  // and keyB[0..count), and the fraction into *fraction. Returns 1; 0 (outputs
  // untouched) when a pointer is null or the range is not within the clip's
  // bones. keyA and keyB must not overlap each other or the clip.
  virtual int CopyKeyPoses(float seconds, int first, int count, BoneData* keyA, BoneData* keyB,
                           float* fraction) const;
  // The numbers of the two key frames bracketing `seconds` (the frames
  // GetKeyPoses returns, counted from 0) and the fraction between them.
  // Returns 1; 0 (outputs untouched) when a pointer is null or the clip does
  // not number its frames (the default). With CopyKeyFrame, a player that
  // keeps the key poses it last used needs to read only the frames it does
  // not hold yet.
  virtual int GetKeyFrames(float seconds, int* frameA, int* frameB, float* fraction) const;
  // Writes bones [first, first + count) of key frame `frame` into
  // out[0..count). Returns 1; 0 (nothing written) when `out` is null, the
  // frame or the range is not within the clip, or the clip does not number
  // its frames (the default). `out` must not overlap the clip.
  virtual int CopyKeyFrame(int frame, int first, int count, BoneData* out) const;
};

// Reads whole files. Paths with a ".." segment are refused, only regular files
// are read, and files above the size cap fail.
class PELM_FW_EXPORT IFileReader {
 public:
  virtual ~IFileReader();
  // On success (> 0) *buffer holds the whole file (allocated with new[]; the
  // caller releases it with delete[]) and *size its length in bytes.
  virtual int ReadFile(const char* path, char** buffer, int* size) = 0;
};

// The process-wide clip manager; all operations are thread-safe.
class PELM_FW_EXPORT IClipMgr {
 public:
  virtual ~IClipMgr();
  // The clip loaded under `key` (a key from MakeClipKey, or a clip name
  // resolved against the current root path), or null. Adds no reference.
  virtual IClip* GetClip(const std::string& key) = 0;
  // Loads (or finds) the clip `name` below the root path and adds a reference.
  // >= 1 on success: *out is the clip and *key (when not null) its key.
  virtual int LoadClip(const char* name, IClip** out, std::string* key) = 0;
  // The same below `root` instead of the current root path (definitions with
  // different roots can then be loaded and played side by side).
  virtual int LoadClipFrom(const std::string& root, const char* name, IClip** out,
                           std::string* key) = 0;
  // Gives back one reference obtained through LoadClip.
  virtual void ReleaseClip(IClip* clip) = 0;
  // Drops every clip that has no reference left. Returns the number dropped.
  virtual int Flush() = 0;
  // Writes the key of clip `name` under the current root path into *out.
  virtual void MakeClipKey(const char* name, std::string* out) = 0;
  virtual IFileReader* GetFileReader() = 0;
  virtual void SetRootPath(std::string path) = 0;
  virtual std::string GetRootPath() = 0;
};

// Size cap of files the file reader hands out (64 MiB).
constexpr int kMaxFileSize = 64 * 1024 * 1024;

// True when `name` may be joined to `root`: no NUL byte, no ".." segment, and
// not absolute when the root is empty.
PELM_FW_EXPORT bool IsSafeRelativeName(const std::string& name, const std::string& root);

// Reads the whole regular file that `root` + `name` names (joined as written)
// into a new[] buffer the caller deletes, confined by resolution: the name
// must not be absolute or hold "..", and no symbolic link on the way may lead
// outside the directory of the root (links that stay inside are followed).
// The root itself is the caller's choice and may hold ".." or links. 1 on
// success; 0 with `why` (when not null) saying why the file cannot be read.
PELM_FW_EXPORT int ReadFileBeneath(const std::string& root, const std::string& name, char** buffer,
                                   int* size, std::string* why);

}  // namespace pelm

// The process-wide clip manager (never null).
extern "C" PELM_FW_EXPORT pelm::IClipMgr* GetClipMgr();
