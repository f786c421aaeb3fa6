// Reading whole data files, and the spelling rules for names joined to a root.

#include "framework/clipmgr/file_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <string>

#include "framework/clipmgr/clip_limits.h"

namespace pelm {

IFileReader::~IFileReader() = default;

namespace clipmgr {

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

}  // namespace clipmgr

bool IsSafeRelativeName(const std::string& name, const std::string& root) {
  if (name.find('\0') != std::string::npos) return false;
  if (clipmgr::HasDotDotSegment(name.data(), name.size())) return false;
  if (root.empty() && !name.empty() && name[0] == '/') return false;
  return true;
}

}  // namespace pelm
