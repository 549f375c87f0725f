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

// ReadUpTo's offset for reading at the descriptor's own offset (read(), so
// that pipes can be read too).
inline constexpr uint64_t kAtCurrentOffset = UINT64_MAX;

// Reads up to `n` bytes at `offset` (pread), fewer only where the file ends;
// `got` is set to the bytes read. False with errno set when a read fails.
inline bool ReadUpTo(int fd, uint8_t* dst, size_t n, uint64_t offset, size_t& got) {
  got = 0;
  while (got < n) {
    const ssize_t r = offset == kAtCurrentOffset
                          ? read(fd, dst + got, n - got)
                          : pread(fd, dst + got, n - got, static_cast<off_t>(offset + got));
    if (r < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  return true;
}

// Writes all `n` bytes at the descriptor's offset. False with errno set
// when a write fails.
inline bool WriteAll(int fd, const uint8_t* src, size_t n) {
  while (n > 0) {
    const ssize_t put = write(fd, src, n);
    if (put < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    src += put;
    n -= static_cast<size_t>(put);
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
