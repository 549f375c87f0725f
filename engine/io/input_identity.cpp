/*
 * Takes one fstat snapshot in Capture, which Unchanged later compares field by field with a fresh
 * one.
 */
#include "engine/io/input_identity.h"

#include <cerrno>

namespace engine {

namespace {

bool SameTime(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// The change time matters because utimensat can set the modification time back.
bool SameFileAndContents(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         SameTime(a.st_mtim, b.st_mtim) && SameTime(a.st_ctim, b.st_ctim);
}

}  // namespace

int InputIdentity::Capture(int fd) {
  // A failed repeat capture also clears the flag, so Unchanged then returns false.
  captured_ = fstat(fd, &status_) == 0;
  return captured_ ? 0 : errno;
}

bool InputIdentity::Unchanged(int fd) const {
  struct stat now {};
  return captured_ && fstat(fd, &now) == 0 && SameFileAndContents(status_, now);
}

}  // namespace engine
