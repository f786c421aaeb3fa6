// Reading whole data files, and the spelling rules for names joined to a root.

#include "framework/clipmgr/file_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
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

// Reads `len` bytes from `fd` (closed in every case) into a new[] buffer
// with a NUL after them; false with `why` ("out of memory", "short read").
bool ReadOpenFile(int fd, size_t len, char** buffer, int* size, std::string* why) {
  char* data = new (std::nothrow) char[len + 1];
  if (data == nullptr) {
    close(fd);
    *why = "out of memory";
    return false;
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
    *why = "short read";
    return false;
  }
  data[len] = '\0';
  *buffer = data;
  *size = static_cast<int>(len);
  return true;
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
  std::string why;
  if (!ReadOpenFile(fd, static_cast<size_t>(st.st_size), buffer, size, &why)) {
    LogError(why + " reading " + p);
    return 0;
  }
  return 1;
}

namespace {

// openat2 through syscall: the C library may lack a wrapper. -1 with errno
// ENOSYS where the kernel (or a sandbox) does not offer it.
int OpenBeneath(int dirfd, const char* rel) {
#ifdef SYS_openat2
  struct {
    uint64_t flags;
    uint64_t mode;
    uint64_t resolve;
  } how = {static_cast<uint64_t>(O_RDONLY | O_CLOEXEC | O_NONBLOCK), 0,
           0x08 /* RESOLVE_BENEATH */ | 0x02 /* RESOLVE_NO_MAGICLINKS */};
  return static_cast<int>(syscall(SYS_openat2, dirfd, rel, &how, sizeof how));
#else
  (void)dirfd;
  (void)rel;
  errno = ENOSYS;
  return -1;
#endif
}

// True when `path` is `dir` itself or lies below it, by whole components.
bool IsBelow(const std::string& path, const std::string& dir) {
  if (dir == "/") return !path.empty() && path[0] == '/';
  return path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 &&
         path[dir.size()] == '/';
}

// Where openat2 is missing: resolve both with realpath and compare by
// components, then open the resolved path without following a final link
// and make sure it is still the file that was resolved.
int OpenResolvedBelow(const std::string& dir, const std::string& rel, std::string* why) {
  char* realDir = realpath(dir.c_str(), nullptr);
  if (realDir == nullptr) {
    *why = "the root " + dir + " cannot be resolved: " + std::strerror(errno);
    return -1;
  }
  const std::string rootReal = realDir;
  std::free(realDir);
  char* realFile = realpath((dir + "/" + rel).c_str(), nullptr);
  if (realFile == nullptr) {
    *why = std::strerror(errno);
    return -1;
  }
  const std::string fileReal = realFile;
  std::free(realFile);
  if (!IsBelow(fileReal, rootReal)) {
    *why = "it resolves to " + fileReal + ", outside the root " + rootReal;
    errno = EXDEV;
    return -1;
  }
  struct stat before;
  if (stat(fileReal.c_str(), &before) != 0) {
    *why = std::strerror(errno);
    return -1;
  }
  const int fd = open(fileReal.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
  if (fd < 0) {
    *why = std::strerror(errno);
    return -1;
  }
  struct stat after;
  if (fstat(fd, &after) != 0 || after.st_dev != before.st_dev || after.st_ino != before.st_ino) {
    close(fd);
    *why = "the file changed while it was opened";
    return -1;
  }
  return fd;
}

}  // namespace

}  // namespace clipmgr

int ReadFileBeneath(const std::string& root, const std::string& name, char** buffer, int* size,
                    std::string* why) {
  std::string ignored;
  if (why == nullptr) why = &ignored;
  if (buffer == nullptr || size == nullptr) {
    *why = "no buffer to read into";
    return 0;
  }
  if (name.empty()) {
    *why = "the name is empty";
    return 0;
  }
  if (!IsSafeRelativeName(name, root) || (!name.empty() && name[0] == '/')) {
    *why = "the name leaves the root (\"..\", NUL or absolute)";
    return 0;
  }
  // The path is root + name joined as written; the directory that confines
  // it is the root up to its last '/', and the rest is resolved below it.
  const std::string joined = root + name;
  const size_t slash = root.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : root.substr(0, slash + 1);
  const std::string rel = joined.substr(slash == std::string::npos ? 0 : slash + 1);
  // Only a handle to resolve below (where the system has them): cheaper to
  // open than a readable directory, and never read.
#ifdef O_PATH
  const int dirfd = open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
#else
  const int dirfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
#endif
  if (dirfd < 0) {
    *why = "the root " + dir + " cannot be opened: " + std::strerror(errno);
    return 0;
  }
  int fd = clipmgr::OpenBeneath(dirfd, rel.c_str());
  if (fd < 0 && (errno == ENOSYS || errno == EPERM)) {
    fd = clipmgr::OpenResolvedBelow(dir, rel, why);
  } else if (fd < 0) {
    *why = errno == EXDEV ? "it leaves the root through a symbolic link or \"..\""
                          : std::string(std::strerror(errno));
  }
  close(dirfd);
  if (fd < 0) return 0;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    *why = "not a regular file";
    return 0;
  }
  if (st.st_size > kMaxFileSize) {
    close(fd);
    *why = "larger than " + std::to_string(kMaxFileSize) + " bytes";
    return 0;
  }
  return clipmgr::ReadOpenFile(fd, static_cast<size_t>(st.st_size), buffer, size, why) ? 1 : 0;
}

bool IsSafeRelativeName(const std::string& name, const std::string& root) {
  if (name.find('\0') != std::string::npos) return false;
  if (clipmgr::HasDotDotSegment(name.data(), name.size())) return false;
  if (root.empty() && !name.empty() && name[0] == '/') return false;
  return true;
}

}  // namespace pelm
