// The process-wide clip manager: a reference-counted cache of animation clips
// read from clip files below a root path (format: docs/clip-format.md).

#include "host/clip_mgr.h"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "framework/clipmgr/clip.h"
#include "framework/clipmgr/clip_limits.h"
#include "framework/clipmgr/compact_clip.h"
#include "framework/clipmgr/file_reader.h"
#include "framework/clipmgr/json_clip_loader.h"
#include "host/base_lib.h"

namespace pelm {

IClipMgr::~IClipMgr() = default;

namespace clipmgr {

// Log level of every failure the clip manager reports.
constexpr int kLogError = 1;

void LogError(const std::string& message) {
  const std::string line = "clipmgr: " + message;
  DOLPBaseLib::Log(kLogError, line.c_str());
}

}  // namespace clipmgr

namespace {

using clipmgr::ClipBase;
using clipmgr::ClipLoader;
using clipmgr::FileReader;
using clipmgr::LogError;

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
    std::unique_ptr<ClipBase> clip;
    int64_t refs = 0;
  };
  // Reads clip `name` below `root`; null (logged) when it cannot be read or parsed.
  std::unique_ptr<ClipBase> ReadClip(const std::string& root, const std::string& name);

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

// Compact files are told apart from JSON ones by their first bytes.
std::unique_ptr<ClipBase> ClipMgr::ReadClip(const std::string& root, const std::string& name) {
  const std::string path = root + name;
  char* buf = nullptr;
  int size = 0;
  std::string why;
  if (ReadFileBeneath(root, name, &buf, &size, &why) <= 0) {
    LogError("cannot load clip " + path + ": " + why);
    return nullptr;
  }
  const size_t len = static_cast<size_t>(size);
  std::unique_ptr<ClipBase> clip;
  std::string error;
  if (clipmgr::IsCompactClip(buf, len)) {
    clip = clipmgr::ReadCompactClip(buf, len, path, &error);
  } else {
    ClipLoader loader(path);
    clip = loader.Load(buf, len);
    error = loader.Error();
  }
  delete[] buf;
  if (clip == nullptr) {
    LogError("cannot load clip " + (error.empty() ? path + ": out of memory" : error));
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
  std::unique_ptr<ClipBase> loaded = ReadClip(root, clipName);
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
}  // namespace pelm

pelm::IClipMgr* GetClipMgr() {
  // Never destroyed: controllers may still release clips during static
  // destruction at process exit.
  static pelm::ClipMgr* const mgr = new pelm::ClipMgr();
  return mgr;
}
