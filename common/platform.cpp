#include "common/platform.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

int64_t ReadClock() {
  using Clock = std::chrono::steady_clock;
  static const Clock::time_point epoch = Clock::now();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - epoch).count();
  // 18.2 ticks per second: ticks = ns * 91 / 5e9.
  return static_cast<int64_t>(ns) * 91 / 5000000000;
}

int64_t FileLength(const char* path) {
  const int handle = open(path, O_RDONLY);
  if (handle < 0) return -1;
  struct stat st {};
  const int rc = fstat(handle, &st);
  close(handle);
  if (rc != 0 || !S_ISREG(st.st_mode)) return -1;
  return static_cast<int64_t>(st.st_size);
}

bool SameFile(FILE* stream, const char* path) {
  struct stat open_st {}, path_st {};
  if (fstat(fileno(stream), &open_st) != 0) return false;
  if (stat(path, &path_st) != 0) return false;
  return open_st.st_dev == path_st.st_dev && open_st.st_ino == path_st.st_ino;
}

void SetStreamBuffer(FILE* stream, StreamRole role) {
  // The C library ignores the size unless it is also given the buffer.
  alignas(4096) static char buffers[2][kStreamBufferSize];
  std::setvbuf(stream, buffers[role == StreamRole::kInput ? 0 : 1], _IOFBF, kStreamBufferSize);
}

int64_t ReadAt(FILE* stream, void* buffer, size_t n, int64_t offset) {
  const int fd = fileno(stream);
  size_t done = 0;
  while (done < n) {
    const ssize_t got = pread(fd, static_cast<char*>(buffer) + done, n - done,
                              static_cast<off_t>(offset + static_cast<int64_t>(done)));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return done > 0 ? static_cast<int64_t>(done) : -1;
    if (got == 0) break;
    done += static_cast<size_t>(got);
  }
  return static_cast<int64_t>(done);
}

int64_t WriteAt(FILE* stream, const void* buffer, size_t n, int64_t offset) {
  const int fd = fileno(stream);
  size_t done = 0;
  while (done < n) {
    const ssize_t put = pwrite(fd, static_cast<const char*>(buffer) + done, n - done,
                               static_cast<off_t>(offset + static_cast<int64_t>(done)));
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return done > 0 ? static_cast<int64_t>(done) : -1;
    done += static_cast<size_t>(put);
  }
  return static_cast<int64_t>(done);
}
