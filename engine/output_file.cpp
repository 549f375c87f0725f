#include "engine/output_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <random>

namespace files {

namespace {

// Enough random letters that the name can't be guessed before the run.
constexpr int kRandomLetters = 12;
// Leaves room for the dot, the suffix and the letters within NAME_MAX.
constexpr size_t kMaxBaseLength = 200;
constexpr int kNameAttempts = 100;

std::string RandomLetters() {
  static constexpr char kAlphabet[] =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::random_device source;
  std::uniform_int_distribution<int> pick(0, static_cast<int>(sizeof kAlphabet) - 2);
  std::string letters;
  for (int i = 0; i < kRandomLetters; ++i) letters += kAlphabet[pick(source)];
  return letters;
}

// A hidden name in the target's folder: ".<name>.<random>".
std::string TemporaryNameFor(const std::string& target) {
  const size_t slash = target.rfind('/');
  const size_t baseAt = slash == std::string::npos ? 0 : slash + 1;
  const std::string folder = target.substr(0, baseAt);
  const std::string base = target.substr(baseAt, kMaxBaseLength);
  return folder + "." + base + "." + RandomLetters();
}

// Whether `path` is a symbolic link, and the file it finally names (empty
// when the link leads nowhere).
bool IsLink(const char* path, std::string& target) {
  struct stat st {};
  if (lstat(path, &st) != 0 || !S_ISLNK(st.st_mode)) return false;
  char* real = realpath(path, nullptr);
  if (real != nullptr) {
    target = real;
    std::free(real);
  }
  return true;
}

// True when the process may open the existing file for writing; else errno
// is what fopen would report. Opening without O_TRUNC changes nothing.
bool MayWrite(const char* path) {
  const int fd = open(path, O_WRONLY | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return false;
  close(fd);
  return true;
}

// Owner and group first: changing them clears set-user-ID bits that the
// mode then restores.
int KeepOwnerAndMode(int fd, const struct stat& old) {
  if (fchown(fd, old.st_uid, old.st_gid) != 0 && fchown(fd, static_cast<uid_t>(-1), old.st_gid) != 0) {
    // Not allowed to give the file away: it keeps this process's owner.
  }
  return fchmod(fd, old.st_mode & 07777) == 0 ? 0 : errno;
}

}  // namespace

int ReplacingOutput::Open(const char* path) {
  Discard();
  std::string target;
  if (!IsLink(path, target)) {
    target = path;
  } else if (target.empty()) {
    return OpenInPlace(path, false);  // a link that leads nowhere: fopen decides
  }
  struct stat st {};
  if (stat(target.c_str(), &st) != 0) {
    if (errno != ENOENT) return OpenInPlace(path, false);  // fopen gives the reason
    if (OpenTemporary(target) == 0) return 0;
    return OpenInPlace(path, true);
  }
  // Nothing to replace: write only, so that a FIFO's open waits for its
  // reader and writing fails once the reader has gone.
  if (!S_ISREG(st.st_mode)) return OpenInPlace(path, false, "wb");
  // Replacing would split the hard links.
  if (st.st_nlink > 1) return OpenInPlace(path, false);
  if (!MayWrite(target.c_str())) return errno;
  old_ = st;
  replacesExisting_ = true;
  if (OpenTemporary(target) == 0) return 0;
  replacesExisting_ = false;
  return OpenInPlace(path, false);
}

int ReplacingOutput::OpenInPlace(const char* path, bool isNew, const char* mode) {
  stream_ = std::fopen(path, mode);
  if (stream_ == nullptr) return errno;
  if (isNew) created_ = path;
  return 0;
}

int ReplacingOutput::OpenTemporary(const std::string& target) {
  int fd = -1;
  std::string name;
  for (int attempt = 0; fd < 0 && attempt < kNameAttempts; ++attempt) {
    name = TemporaryNameFor(target);
    // A new output gets what fopen gives it (0666 less the umask). A file
    // that replaces another stays private to its owner until Commit gives
    // it the old file's mode: the new contents of a file that others may not
    // read must not be readable while they are written.
    const mode_t mode = replacesExisting_ ? 0600 : 0666;
    fd = open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOCTTY | O_CLOEXEC, mode);
    if (fd < 0 && errno != EEXIST) return errno;
  }
  if (fd < 0) return EEXIST;
  stream_ = fdopen(fd, "w+b");
  if (stream_ == nullptr) {
    const int err = errno;
    close(fd);
    unlink(name.c_str());
    return err;
  }
  target_ = target;
  temporary_ = name;
  return 0;
}

int ReplacingOutput::Commit() {
  if (stream_ == nullptr) return EBADF;
  int err = 0;
  if (temporary_.empty()) {
    if (std::fclose(stream_) != 0) err = errno;
    stream_ = nullptr;
    Reset();
    return err;
  }
  // A write that failed earlier, even if its caller went on, means the new
  // contents are incomplete.
  if (std::ferror(stream_)) err = EIO;
  if (err == 0 && std::fflush(stream_) != 0) err = errno;
  if (err == 0 && replacesExisting_) err = KeepOwnerAndMode(fileno(stream_), old_);
  if (std::fclose(stream_) != 0 && err == 0) err = errno;
  stream_ = nullptr;
  if (err == 0 && std::rename(temporary_.c_str(), target_.c_str()) != 0) err = errno;
  if (err != 0) unlink(temporary_.c_str());
  Reset();
  return err;
}

void ReplacingOutput::Discard() {
  const int saved = errno;
  if (stream_ != nullptr) std::fclose(stream_);
  stream_ = nullptr;
  if (!temporary_.empty()) unlink(temporary_.c_str());
  if (!created_.empty()) unlink(created_.c_str());
  Reset();
  errno = saved;
}

void ReplacingOutput::Reset() {
  target_.clear();
  temporary_.clear();
  created_.clear();
  replacesExisting_ = false;
}

}  // namespace files
