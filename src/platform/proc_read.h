// Reads a /proc file whole: such files report a size of 0, so they are read
// until the end rather than by their size.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <string>

namespace vorna::platform {

// 0 or the errno. Stops after `cap` bytes: no file read this way is longer
// unless something is badly wrong, and a reader must not grow without end.
inline int readProcFile(const std::string& path, std::string& out, size_t cap) {
  out.clear();
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  char buf[65536];
  while (out.size() <= cap) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return err;
    }
    if (n == 0) break;
    out.append(buf, size_t(n));
  }
  ::close(fd);
  return 0;
}

}  // namespace vorna::platform
