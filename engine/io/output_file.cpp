#include "engine/io/output_file.h"

#include <fcntl.h>
#include <limits.h>
#include <linux/magic.h>
#include <sys/random.h>
#include <sys/statfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <random>

#include "engine/io/posix_io.h"

namespace engine {

namespace {

// Enough random letters that the name can't be guessed before the run.
constexpr int kRandomLetters = 12;
// Leaves room for the dot, the suffix and the letters within NAME_MAX.
constexpr size_t kMaxBaseLength = 200;
constexpr int kNameAttempts = 100;
// As the kernel: more links than this in a row is a loop.
constexpr int kMaxLinkHops = 40;

// From getrandom, one system call (std::random_device first asks the
// processor what it offers, which leaves a virtual machine); random_device
// only if the system has no getrandom.
std::string RandomLetters() {
  static constexpr char kAlphabet[] =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  constexpr unsigned kLetters = sizeof kAlphabet - 1;
  constexpr unsigned kUnbiased = 256 - 256 % kLetters;  // bytes below it map evenly
  std::string letters;
  uint8_t bytes[64];
  while (letters.size() < static_cast<size_t>(kRandomLetters)) {
    const ssize_t got = getrandom(bytes, sizeof bytes, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    for (ssize_t i = 0; i < got && letters.size() < static_cast<size_t>(kRandomLetters); ++i) {
      if (bytes[i] < kUnbiased) letters += kAlphabet[bytes[i] % kLetters];
    }
  }
  if (letters.size() < static_cast<size_t>(kRandomLetters)) {
    std::random_device source;
    std::uniform_int_distribution<unsigned> pick(0, kLetters - 1);
    while (letters.size() < static_cast<size_t>(kRandomLetters)) letters += kAlphabet[pick(source)];
  }
  return letters;
}

}  // namespace

std::string HiddenNameFor(const std::string& base, bool shortForm) {
  // Appended piece by piece: GCC 12 warns (-Wrestrict) of the chained sum.
  std::string name = ".";
  name += shortForm ? std::string("vorn") : base.substr(0, kMaxBaseLength);
  name += '.';
  name += RandomLetters();
  return name;
}

namespace {

// The folder part of a path ("" for a bare name), with its slash.
std::string FolderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// The name that writing to `path` would create, where `path` (which does
// not exist) is a chain of symbolic links that leads nowhere: the last
// link's target. `path` itself when it is not a link.
int NameThatWouldBeCreated(const char* path, std::string& target) {
  std::string current = path;
  for (int hop = 0; hop < kMaxLinkHops; ++hop) {
    char link[PATH_MAX];
    const ssize_t length = readlink(current.c_str(), link, sizeof link);
    if (length < 0) {
      if (errno != EINVAL && errno != ENOENT) return errno;
      target = current;  // not a link, or nothing there: the name to create
      return 0;
    }
    if (static_cast<size_t>(length) == sizeof link) return ENAMETOOLONG;
    const std::string next(link, static_cast<size_t>(length));
    current = next[0] == '/' ? next : FolderOf(current) + next;
  }
  return ELOOP;
}

// True when the process may open the existing file for writing; else errno
// is what open would report. Opening without O_TRUNC changes nothing.
bool MayWrite(const std::string& path) {
  const int fd = open(path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return false;
  close(fd);
  return true;
}

// A folder with the sticky bit lets only the file's owner, the folder's
// owner or a privileged process rename over the file.
bool StickyForbidsReplacing(int folder, const struct stat& file) {
  struct stat st {};
  if (fstat(folder, &st) != 0 || (st.st_mode & S_ISVTX) == 0) return false;
  const uid_t me = geteuid();
  return me != 0 && file.st_uid != me && st.st_uid != me;
}

// Whether `path` is in /proc, whose links (/dev/fd/N, /proc/self/fd/N)
// name descriptors: nothing can be made beside them.
bool InProc(const char* path) {
  const std::string folder = FolderOf(path);
  struct statfs fs {};
  return statfs(folder.empty() ? "." : folder.c_str(), &fs) == 0 && fs.f_type == PROC_SUPER_MAGIC;
}

// Whether an unnamed file can be linked in later, through /proc.
std::string ProcPathOf(int fd) { return "/proc/self/fd/" + std::to_string(fd); }
bool CanLinkLater(int fd) { return access(ProcPathOf(fd).c_str(), F_OK) == 0; }

// O_TMPFILE refused because the kernel or file system does not have it.
bool UnnamedUnsupported(int err) { return err == EOPNOTSUPP || err == EISDIR || err == EINVAL; }

// Owner and group first: changing them clears set-user-ID bits and file
// capabilities, which the attributes and mode then restore.
void KeepOwner(int fd, const struct stat& old) {
  if (fchown(fd, old.st_uid, old.st_gid) != 0 && fchown(fd, static_cast<uid_t>(-1), old.st_gid) != 0) {
    // Not allowed to give the file away: it keeps this process's owner.
  }
}

// Copies every extended attribute of the file at `from` (a POSIX ACL is
// one) to `to`. A file system without them has none to copy.
int CopyAttributes(const std::string& from, int to) {
  ssize_t size = listxattr(from.c_str(), nullptr, 0);
  if (size < 0) return errno == ENOTSUP ? 0 : errno;
  if (size == 0) return 0;  // none
  std::string names(static_cast<size_t>(size), '\0');
  size = listxattr(from.c_str(), names.data(), names.size());
  if (size < 0) return errno;
  names.resize(static_cast<size_t>(size));
  std::string value;
  for (size_t at = 0; at < names.size(); at = names.find('\0', at) + 1) {
    const char* name = names.c_str() + at;
    ssize_t length = getxattr(from.c_str(), name, nullptr, 0);
    if (length < 0) return errno;
    value.resize(static_cast<size_t>(length));
    length = getxattr(from.c_str(), name, value.data(), value.size());
    if (length < 0) return errno;
    if (fsetxattr(to, name, value.data(), static_cast<size_t>(length), 0) != 0) return errno;
  }
  return 0;
}

}  // namespace

int ReplacingOutput::Open(const char* path, Temporary temporary, Existing existing, Links links) {
  struct stat st {};
  const bool looked = path != nullptr && *path != '\0' && existing == Existing::kReplace;
  const int got = !looked ? 0 : links == Links::kReplace ? lstat(path, &st) : stat(path, &st);
  return Open(path, st, got != 0 ? errno : 0, temporary, existing, links);
}

int ReplacingOutput::Open(const char* path, const struct stat& st, int statError, Temporary temporary,
                          Existing existing, Links links) {
  Discard();
  unnamedAllowed_ = temporary == Temporary::kUnnamedWherePossible;
  keepExisting_ = existing == Existing::kKeep;
  replaceLinks_ = links == Links::kReplace;
  if (path == nullptr) return EINVAL;
  if (*path == '\0') return ENOENT;
  if (keepExisting_) {
    struct stat link {};
    if (lstat(path, &link) == 0) return EEXIST;
    if (errno != ENOENT) return errno;
    return OpenTarget(path, false, link);
  }
  if (replaceLinks_ && statError == 0 && S_ISLNK(st.st_mode) && InProc(path)) {
    // A descriptor's name, not a link that can be replaced: followed.
    struct stat followed {};
    const int err = stat(path, &followed) != 0 ? errno : 0;
    return Open(path, followed, err, temporary, existing, Links::kFollow);
  }
  if (replaceLinks_) {
    // The name itself: no link followed, nothing resolved.
    if (statError != 0 && statError != ENOENT) return statError;
    const bool exists = statError == 0;
    // What is not a regular file is written, as without kReplace; so is a
    // link to one (a FIFO, a device, a pipe as /dev/fd/N), which holds no
    // file's contents.
    struct stat target {};
    const bool linkToStream = exists && S_ISLNK(st.st_mode) && stat(path, &target) == 0 && !S_ISREG(target.st_mode);
    if (exists && ((!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) || linkToStream)) {
      return OpenInPlace(path, O_WRONLY | O_TRUNC);
    }
    return OpenTarget(path, exists, st);
  }
  if (statError == 0) {
    // Nothing to replace: write only, so that a FIFO's or pipe's open waits
    // for its reader and writing fails once the reader has gone.
    if (!S_ISREG(st.st_mode)) return OpenInPlace(path, O_WRONLY | O_TRUNC);
    char* real = realpath(path, nullptr);
    const std::string target = real != nullptr ? real : path;
    std::free(real);
    return OpenTarget(target, true, st);
  }
  if (statError != ENOENT) return statError;
  std::string target;
  const int err = NameThatWouldBeCreated(path, target);
  if (err != 0) return err;
  return OpenTarget(target, false, st);
}

int ReplacingOutput::OpenTarget(const std::string& target, bool exists, const struct stat& st) {
  int err = OpenFolder(target);
  if (err != 0) return err;
  // Only the name is replaced (Links::kReplace): a link, or a file whose
  // other hard links would see contents written in place.
  const bool nameOnly = exists && (S_ISLNK(st.st_mode) || (replaceLinks_ && st.st_nlink > 1));
  if (exists) {
    // Replacing would split the hard links, or fail at the end of the run.
    const bool sticky = StickyForbidsReplacing(folder_, st);
    if (nameOnly && sticky) {
      Reset();
      return EPERM;  // as removing the name would fail
    }
    if ((st.st_nlink > 1 && !replaceLinks_) || sticky) return OpenInPlace(target, O_RDWR | O_TRUNC);
    // A link's target is not this output's: the folder says whether it may go.
    if (!S_ISLNK(st.st_mode) && !MayWrite(target)) {
      err = errno;
      Reset();
      return err;
    }
    old_ = st;
    replacesExisting_ = true;
    replacesLink_ = S_ISLNK(st.st_mode);
  }
  err = OpenTemporary();
  if (!nameOnly && (err == EACCES || err == EPERM || err == EROFS)) {
    replacesExisting_ = false;
    return OpenInPlace(target, exists ? O_RDWR | O_TRUNC : O_RDWR | O_CREAT | O_EXCL);
  }
  if (err != 0) Reset();
  return err;
}

int ReplacingOutput::OpenFolder(const std::string& target) {
  const std::string folder = FolderOf(target);
  base_ = target.substr(folder.size());
  if (base_.empty()) return EISDIR;
  folder_ = open(folder.empty() ? "." : folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (folder_ < 0) return errno;
  target_ = target;
  return 0;
}

int ReplacingOutput::OpenInPlace(const std::string& path, int flags) {
  const int fd = open(path.c_str(), flags | O_NOCTTY | O_CLOEXEC, 0666);
  if (fd < 0) {
    const int err = errno;
    Reset();
    return err;
  }
  if ((flags & O_CREAT) != 0) removable_ = base_;
  return Attach(fd);
}

int ReplacingOutput::OpenTemporary() {
  // A new output gets what open gives it (0666 less the umask). A file that
  // replaces another stays private to its owner until Commit gives it the
  // old file's mode: the new contents of a file that others may not read
  // must not be readable while they are written.
  const mode_t mode = replacesExisting_ && !replacesLink_ ? 0600 : 0666;
  if (!unnamedAllowed_) return OpenNamedTemporary(mode);
  const int fd = openat(folder_, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, mode);
  if (fd >= 0 && CanLinkLater(fd)) {
    temporary_ = true;
    return Attach(fd);
  }
  if (fd >= 0) {
    close(fd);
  } else if (!UnnamedUnsupported(errno)) {
    return errno;
  }
  return OpenNamedTemporary(mode);
}

int ReplacingOutput::OpenNamedTemporary(mode_t mode) {
  bool shortForm = false;
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    const std::string name = HiddenNameFor(base_, shortForm);
    const int fd = openat(folder_, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOCTTY | O_CLOEXEC, mode);
    if (fd >= 0) {
      temporary_ = true;
      named_ = true;
      removable_ = name;
      return Attach(fd);
    }
    if (errno == ENAMETOOLONG && !shortForm) {
      shortForm = true;
    } else if (errno != EEXIST) {
      return errno;
    }
  }
  return EEXIST;
}

int ReplacingOutput::Attach(int fd) {
  fd_ = fd;
  return 0;
}

// Gives the unnamed temporary file a hidden name beside the target.
int ReplacingOutput::NameTemporary(std::string& name) {
  const std::string source = ProcPathOf(fd_);
  bool shortForm = false;
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    name = HiddenNameFor(base_, shortForm);
    if (linkat(AT_FDCWD, source.c_str(), folder_, name.c_str(), AT_SYMLINK_FOLLOW) == 0) return 0;
    if (errno == ENAMETOOLONG && !shortForm) {
      shortForm = true;
    } else if (errno != EEXIST) {
      return errno;
    }
  }
  return EEXIST;
}

// Swaps the named temporary file with the old file, so that the path
// names a complete file at every instant, then removes the old one. Where
// swapping is not supported (or there is nothing to swap with), renames.
int ReplacingOutput::PutInPlace() {
  const char* name = removable_.c_str();
  if (replacesExisting_) {
    if (RenameAt2(folder_, name, folder_, base_.c_str(), kRenameExchange) == 0) {
      if (unlinkat(folder_, name, 0) != 0) {
        // What was swapped out is no plain file (a folder put there during
        // the run): it goes back, and the new file is removed.
        const int err = errno;
        RenameAt2(folder_, name, folder_, base_.c_str(), kRenameExchange);
        return err;
      }
      removable_.clear();
      return 0;
    }
    if (!RenameFlagUnsupported(errno) && errno != ENOENT) return errno;
  }
  if (renameat(folder_, name, folder_, base_.c_str()) != 0) return errno;
  removable_.clear();
  return 0;
}

// Gives the finished file the target's name only where nothing has it
// (EEXIST otherwise): an unnamed file is linked straight in; a named one is
// renamed without replacing, or, where the file system can't, linked in
// (its temporary name then goes with Discard).
int ReplacingOutput::LinkInWhereNothingIs() {
  if (!named_) {
    const std::string source = ProcPathOf(fd_);
    return linkat(AT_FDCWD, source.c_str(), folder_, base_.c_str(), AT_SYMLINK_FOLLOW) == 0 ? 0 : errno;
  }
  if (RenameAt2(folder_, removable_.c_str(), folder_, base_.c_str(), kRenameNoReplace) == 0) {
    removable_.clear();
    return 0;
  }
  if (!RenameFlagUnsupported(errno)) return errno;
  return linkat(folder_, removable_.c_str(), folder_, base_.c_str(), 0) == 0 ? 0 : errno;
}

int ReplacingOutput::Commit() {
  if (fd_ < 0) return EBADF;
  int err = 0;
  if (!temporary_) {
    if (close(fd_) != 0) err = errno;
    fd_ = -1;
    removable_.clear();
    Reset();
    return err;
  }
  const int fd = fd_;
  if (replacesExisting_ && !replacesLink_ && !callerMetadata_) {
    KeepOwner(fd, old_);
    err = CopyAttributes(target_, fd);
    if (err == 0 && fchmod(fd, old_.st_mode & 07777) != 0) err = errno;
  }
  // Linked in only where nothing has the name: a kept output always (else
  // EEXIST fails the run), and a new unnamed one first, so that it needs no
  // hidden name; if something took that name meanwhile, the file gets a
  // hidden name and is swapped or renamed in as an existing output is.
  bool linkedIn = false;
  if (err == 0 && (keepExisting_ || (!named_ && !replacesExisting_))) {
    err = LinkInWhereNothingIs();
    linkedIn = err == 0;
    if (err == EEXIST && !keepExisting_) err = 0;
  }
  if (err == 0 && !named_ && !linkedIn) {
    std::string name;
    err = NameTemporary(name);
    if (err == 0) removable_ = name;
  }
  if (close(fd_) != 0 && err == 0) {
    err = errno;
    if (linkedIn) unlinkat(folder_, base_.c_str(), 0);  // the name just given, ours
  }
  fd_ = -1;
  if (err == 0 && !linkedIn) err = PutInPlace();
  Discard();  // removes the temporary file's name when it was not put in place
  return err;
}

void ReplacingOutput::Discard() {
  const int saved = errno;
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
  if (!removable_.empty()) unlinkat(folder_, removable_.c_str(), 0);
  Reset();
  errno = saved;
}

void ReplacingOutput::Reset() {
  if (folder_ >= 0) close(folder_);
  folder_ = -1;
  base_.clear();
  target_.clear();
  removable_.clear();
  temporary_ = false;
  named_ = false;
  replacesExisting_ = false;
  callerMetadata_ = false;
  replacesLink_ = false;
}

}  // namespace engine
