/*
 * Answers questions about time, files and streams with calls that move no data, and adds two
 * helpers that do act: a read-only stream wrapped around another, and a space reservation. The
 * wrapper keeps its state in a heap record that its read, seek and close callbacks share; closing
 * the wrapper frees it. The two length queries report failure as -1.
 */
#include "common/platform.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

int64_t ReadClock() {
  using Clock = std::chrono::steady_clock;
  static const Clock::time_point epoch = Clock::now();
  // One second gives 1e9 * 91 / 5e9 = 18.2, cut to 18; multiplying first keeps the fraction until
  // the one division.
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - epoch).count();
  // 18.2 ticks per second: ticks = ns * 91 / 5e9.
  return static_cast<int64_t>(ns) * 91 / 5000000000;
}

int64_t FileLength(const char* path) {
  // stat, not open: nothing to wait for on a FIFO, and one call.
  struct stat st {};
  if (stat(path, &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  return static_cast<int64_t>(st.st_size);
}

int64_t OpenFileLength(FILE* stream) {
  const int fd = fileno(stream);
  struct stat st {};
  if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  return static_cast<int64_t>(st.st_size);
}

bool IsStandardOutput(const char* path) {
  struct stat path_st {};
  return stat(path, &path_st) == 0 && IsStandardOutput(path_st);
}

bool IsStandardOutput(const struct stat& path_st) {
  struct stat out_st {};
  if (fstat(STDOUT_FILENO, &out_st) != 0) return false;
  const bool terminal = isatty(STDOUT_FILENO) != 0;
  // Compares device numbers, not inodes, since two device nodes can name the same terminal.
  if (terminal && S_ISCHR(path_st.st_mode) && path_st.st_rdev == out_st.st_rdev) return true;
  // /dev/tty is the controlling terminal, which standard output may be.
  const bool controllingTerminal = S_ISCHR(path_st.st_mode) && major(path_st.st_rdev) == 5 &&
                                   minor(path_st.st_rdev) == 0;
  // tcgetpgrp fails unless the descriptor is the caller's controlling terminal, which is how
  // /dev/tty, with a device number of its own, is matched to standard output.
  if (terminal && controllingTerminal && tcgetpgrp(STDOUT_FILENO) != -1) return true;
  if (out_st.st_dev != path_st.st_dev || out_st.st_ino != path_st.st_ino) return false;
  return S_ISREG(out_st.st_mode) || S_ISFIFO(out_st.st_mode) || S_ISSOCK(out_st.st_mode) || terminal;
}

bool CanSeek(FILE* stream) {
  const int fd = fileno(stream);
  // Only ESPIPE counts as unable to seek; a stream without a descriptor counts as seekable.
  return fd < 0 || lseek(fd, 0, SEEK_CUR) >= 0 || errno != ESPIPE;
}

namespace {

struct CountedSource {
  FILE* stream;
  int64_t bytes;
};

ssize_t CountedRead(void* cookie, char* buffer, size_t size) {
  auto* source = static_cast<CountedSource*>(cookie);
  ssize_t got;
  do {
    // Reads the descriptor directly, past the buffer of `stream`, so nothing may have been read
    // through `stream` before.
    got = read(fileno(source->stream), buffer, size);
  } while (got < 0 && errno == EINTR);
  if (got > 0) source->bytes += got;
  return got;
}

int CountedSeek(void* cookie, off64_t* offset, int whence) {
  const auto* source = static_cast<const CountedSource*>(cookie);
  // ftello arrives here as SEEK_CUR with offset 0. After 4096 bytes, SEEK_SET to 4096 succeeds and
  // to 0 fails.
  if ((whence == SEEK_CUR && *offset == 0) || (whence == SEEK_SET && *offset == source->bytes)) {
    *offset = source->bytes;
    return 0;
  }
  errno = ESPIPE;
  return -1;
}

int CountedClose(void* cookie) {
  auto* source = static_cast<CountedSource*>(cookie);
  const int rc = std::fclose(source->stream);
  delete source;
  return rc;
}

}  // namespace

FILE* CountingStream(FILE* stream) {
  auto* source = new CountedSource{stream, 0};
  const cookie_io_functions_t functions = {CountedRead, nullptr, CountedSeek, CountedClose};
  FILE* counted = fopencookie(source, "rb", functions);
  // On failure only the record is freed: the caller still owns `stream`.
  if (counted == nullptr) delete source;
  return counted;
}

void ReserveSpace(int fd, int64_t bytes) {
  const int err = errno;
  struct stat st {};
  if (bytes > 0 && fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
      fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(bytes)) != 0) {
    // A reservation cut short (no space for all of it) may have kept some
    // blocks: setting the size it has frees those past its end.
    (void)ftruncate(fd, st.st_size);
  }
  errno = err;
}
