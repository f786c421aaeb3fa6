// The file reader through which clip, mask and other data files are read:
// whole regular files up to the size cap, never a path with a ".." segment.
#pragma once

#include <cstddef>

#include "host/clip_mgr.h"

namespace pelm {
namespace clipmgr {

class FileReader final : public IFileReader {
 public:
  int ReadFile(const char* path, char** buffer, int* size) override;
};

// True when `s[0..n)` has a ".." segment: between '/' or '\\' separators or
// at either end of the string.
bool HasDotDotSegment(const char* s, size_t n);

}  // namespace clipmgr
}  // namespace pelm
