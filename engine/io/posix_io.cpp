/*
 * Wraps system calls so that callers get whole transfers and an errno they can act on. The
 * positioned loops keep their progress in a local count and leave the descriptor's own offset
 * alone; the sequential writer moves it. Exact reads are built on the partial ones, telling a
 * failed read from an early end of file by errno. Nothing is stored between calls.
 */
#include "engine/io/posix_io.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace engine {

int64_t ReadUpTo(int fd, void* dst, size_t n, uint64_t offset) {
  size_t done = 0;
  while (done < n) {
    const ssize_t got = pread(fd, static_cast<char*>(dst) + done, n - done,
                              static_cast<off_t>(offset + done));
    // A signal arrived before any byte moved, so `done` is unchanged and the same range is asked
    // for again.
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return done > 0 ? static_cast<int64_t>(done) : -1;
    if (got == 0) break;
    done += static_cast<size_t>(got);
  }
  return static_cast<int64_t>(done);
}

bool ReadAt(int fd, uint8_t* dst, size_t n, uint64_t offset) {
  const int before = errno;
  // ReadUpTo leaves errno alone at the end of the file, so after a short read a zero here can only
  // mean that the file ended. Success puts the caller's errno back.
  errno = 0;
  const int64_t got = ReadUpTo(fd, dst, n, offset);
  if (got == static_cast<int64_t>(n)) {
    errno = before;
    return true;
  }
  if (errno == 0) errno = EIO;  // the file ended first
  return false;
}

int64_t WriteAt(int fd, const void* src, size_t n, uint64_t offset) {
  size_t done = 0;
  while (done < n) {
    const ssize_t put = pwrite(fd, static_cast<const char*>(src) + done, n - done,
                               static_cast<off_t>(offset + done));
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return done > 0 ? static_cast<int64_t>(done) : -1;
    done += static_cast<size_t>(put);
  }
  return static_cast<int64_t>(done);
}

bool WriteAll(int fd, const uint8_t* src, size_t n) {
  while (n > 0) {
    const ssize_t put = write(fd, src, n);
    if (put < 0 && errno == EINTR) continue;
    if (put < 0) return false;
    src += put;
    n -= static_cast<size_t>(put);
  }
  return true;
}

bool SameFile(int fd, const char* path) {
  struct stat open_st {}, path_st {};
  if (fstat(fd, &open_st) != 0 || stat(path, &path_st) != 0) return false;
  return open_st.st_dev == path_st.st_dev && open_st.st_ino == path_st.st_ino;
}

std::string SpoolFolder() {
  const char* folder = std::getenv("TMPDIR");
  return folder != nullptr && *folder != '\0' ? folder : "/tmp";
}

int OpenSpool(const std::string& folder, const char* prefix) {
#ifdef O_TMPFILE
  const int nameless = open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (nameless >= 0) return nameless;
  // Another reason than a file system without nameless files: report it.
  if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return -1;
#endif
  // mkostemp overwrites the six X in this buffer, so unlink below gets the name really created.
  std::string name = folder + "/" + prefix + "XXXXXX";
  const int fd = mkostemp(name.data(), O_CLOEXEC);
  if (fd >= 0) unlink(name.c_str());
  return fd;
}

void CloseKeepingErrno(int fd) {
  const int err = errno;
  close(fd);
  errno = err;
}

int RenameAt2(int fromFolder, const char* from, int toFolder, const char* to, unsigned flags) {
#ifdef SYS_renameat2
  return static_cast<int>(syscall(SYS_renameat2, fromFolder, from, toFolder, to, flags));
#else
  (void)fromFolder, (void)from, (void)toFolder, (void)to, (void)flags;
  // RenameFlagUnsupported accepts this value, so a build without the call looks like a kernel
  // without it.
  errno = ENOSYS;
  return -1;
#endif
}

}  // namespace engine
