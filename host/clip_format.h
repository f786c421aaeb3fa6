// Compact clip files: writing them from JSON clip text. The clip manager
// reads both formats (it tells them apart by the file's first bytes); the
// layout is described in docs/clip-format.md.
#pragma once

#include <cstddef>
#include <string>

#include "host/export.h"

namespace pelm {

// How a compact clip is quantised. The defaults keep every key and every
// interpolated time within 0.01 degrees and 0.05 mm (model units taken as
// metres) of the JSON clip.
struct CompactClipOptions {
  // Bits per smallest-three rotation component over its full range
  // [-1/sqrt(2), 1/sqrt(2)], 8 to 16. A track whose components span less
  // uses fewer bits for the same step.
  int rotationBits = 15;
  // Largest position error per component, in model units (above 0).
  float positionTolerance = 4e-5f;
  // Largest scale error (above 0).
  float scaleTolerance = 1e-5f;
};

// What an encoding achieved, measured by decoding every key.
struct CompactClipStats {
  size_t denseBytes = 0;    // the clip's key poses as 36-byte records
  size_t compactBytes = 0;  // the compact file
  double maxRotationErrorDeg = 0.0;
  double maxPositionError = 0.0;  // model units
  double maxScaleError = 0.0;
  int constantTracks = 0;  // rotation, position and scale tracks stored once
  int animatedTracks = 0;
};

// Reads the JSON clip `json[0..len)` with the same rules as the clip manager
// and writes its compact form into *out. On failure returns false with
// *error naming the JSON location and rule (prefixed by `source`). `stats`
// may be null.
PELM_FW_EXPORT bool EncodeCompactClip(const char* json, size_t len, const std::string& source,
                                      const CompactClipOptions& options, std::string* out,
                                      std::string* error, CompactClipStats* stats);

}  // namespace pelm
