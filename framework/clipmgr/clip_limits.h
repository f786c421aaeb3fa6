// Limits every clip file format is held to, and the one log line through
// which the clip manager reports its failures.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace pelm {
namespace clipmgr {

// Samples are frames times bones; at 36 bytes per sample the cap keeps one
// clip below 40 MB of key poses.
constexpr int kMaxClipBones = 4096;
constexpr int64_t kMaxClipSamples = int64_t{1} << 20;
constexpr double kMaxSampleRate = 1000.0;  // Hz
constexpr double kMaxDuration = 3600.0;    // seconds
constexpr size_t kMaxSyncMarkers = 4096;
constexpr size_t kMaxEvents = 4096;
// A type-11 list length is carried as one byte in event records.
constexpr size_t kMaxEventRecords = 255;

// Logs `message` as a clip manager error.
void LogError(const std::string& message);

}  // namespace clipmgr
}  // namespace pelm
