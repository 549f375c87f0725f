// Reading at an offset without moving a shared file position.
#ifndef VORN_LIB_POSIX_IO_H
#define VORN_LIB_POSIX_IO_H

#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>

namespace libvorn {

// Reads exactly `n` bytes at `offset`. False with errno set when the read
// fails, or with errno EIO when the file ends first (it shrank).
inline bool ReadAt(int fd, uint8_t* dst, size_t n, uint64_t offset) {
  while (n > 0) {
    const ssize_t got = pread(fd, dst, n, static_cast<off_t>(offset));
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (got == 0) {
      errno = EIO;
      return false;
    }
    dst += got;
    n -= static_cast<size_t>(got);
    offset += static_cast<uint64_t>(got);
  }
  return true;
}

inline void CloseKeepingErrno(int fd) {
  const int err = errno;
  close(fd);
  errno = err;
}

}  // namespace libvorn

#endif  // VORN_LIB_POSIX_IO_H
