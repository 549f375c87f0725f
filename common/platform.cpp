#include "common/platform.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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
  constexpr size_t kStreamBufferSize = 64 * 1024;
  alignas(4096) static char buffers[2][kStreamBufferSize];
  std::setvbuf(stream, buffers[role == StreamRole::kInput ? 0 : 1], _IOFBF, kStreamBufferSize);
}
