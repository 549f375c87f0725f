#include "kova/io.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "common/interrupt.h"
#include "common/platform.h"
#include "engine/io/posix_io.h"

namespace kova {

namespace {

bool EndsWith(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// The file name after the last slash.
std::string BaseName(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

[[noreturn]] void EndForClosedPipe() { std::exit(1); }

constexpr char kExists[] = "already exists (-f replaces it)";

// -r takes regular files and folders only, even with -f, as gzip does (in
// its words): a FIFO would hold the run, a device never ends.
constexpr char kNotRecursed[] = "is not a directory or a regular file - ignored";
bool RecursionTakes(const struct stat& st) { return S_ISREG(st.st_mode) || S_ISDIR(st.st_mode); }

// A pipe holds 64 KiB unless asked for more: a wider one lets each read or
// write move a whole block (up to the system's limit; where it can't be
// widened it stays as it is).
void WidenPipe(int fd) {
#ifdef F_SETPIPE_SZ
  (void)fcntl(fd, F_SETPIPE_SZ, static_cast<int>(kBlock));
#else
  (void)fd;
#endif
}

}  // namespace

std::string SeveralArchives(size_t count, const std::string& what) {
  return "holds " + std::to_string(count) + " archives one after another: " + what +
         " a file of one (kova -d restores them all, in order)";
}

std::string Reason(int err) { return std::strerror(err); }

Source::~Source() {
  if (owned_ && fd_ >= 0) close(fd_);
}

bool WritesStandardOutput(const Options& options, bool fromStdin) {
  return options.toStdout || (options.hasOutput && NamesStandardOutput(options.output)) ||
         (fromStdin && !options.hasOutput);
}

bool Source::Open(const std::string& file, const Options& options) {
  const bool archive = options.mode != Mode::kCompress;
  const bool writesFile = options.mode == Mode::kCompress || options.mode == Mode::kRestore;
  // Only a regular file, reached without a link, goes to a file output (without -f).
  const bool regularOnly = writesFile && !options.force && !WritesStandardOutput(options, file == "-");
  if (file == "-") {
    name_ = kStdinName;
    fd_ = STDIN_FILENO;
  } else {
    name_ = path_ = file;
    struct stat target {};
    if (options.recursive && stat(file.c_str(), &target) == 0 && !RecursionTakes(target)) {
      Report(name_, kNotRecursed);  // not even opened: a device's open may act
      return false;
    }
    // Without O_NONBLOCK, opening a FIFO waits for a writer: its type is
    // known before that.
    fd_ = open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | (regularOnly ? O_NOFOLLOW : 0));
    if (fd_ < 0) {
      struct stat link {};
      if (errno == ELOOP && regularOnly && lstat(file.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
        Report(name_, "is a symbolic link, left as it is (-c or -f follows it)");
      } else {
        Report(name_, Reason(errno));
      }
      return false;
    }
    owned_ = true;
  }
  if (fstat(fd_, &st_) != 0) {
    Report(name_, Reason(errno));
    return false;
  }
  if (S_ISDIR(st_.st_mode)) {
    Report(name_, Reason(EISDIR));
    return false;
  }
  if (options.recursive && !isStdin() && !RecursionTakes(st_)) {
    Report(name_, kNotRecursed);
    return false;
  }
  if (regularOnly && !isStdin() && !S_ISREG(st_.st_mode)) {
    Report(name_, "is not a regular file, left as it is (-c or -f reads it anyway)");
    return false;
  }
  if (owned_ && !BlockingAgain()) return false;
  if (archive && !options.force && isatty(fd_)) {
    Report(name_, "an archive is not read from a terminal (-f reads it)");
    return false;
  }
  if (S_ISFIFO(st_.st_mode)) WidenPipe(fd_);
  return true;
}

bool Source::BlockingAgain() {
  // A FIFO opened without waiting reads as ended until a writer has come:
  // its first bytes, or a writer that came and left, are waited for here
  // (opening it again would wait for a writer that may have come already).
  if (S_ISFIFO(st_.st_mode)) {
    pollfd ready = {fd_, POLLIN, 0};
    while (poll(&ready, 1, -1) < 0) {
      if (errno != EINTR) {
        Report(name_, Reason(errno));
        return false;
      }
    }
  }
  const int flags = fcntl(fd_, F_GETFL);
  if (flags >= 0 && fcntl(fd_, F_SETFL, flags & ~O_NONBLOCK) == 0) return true;
  Report(name_, Reason(errno));
  return false;
}

size_t Source::block() const {
  constexpr size_t kSmallest = 64 * 1024;
  if (!isRegular() || static_cast<uint64_t>(st_.st_size) >= kBlock) return kBlock;
  const size_t size = static_cast<size_t>(st_.st_size);
  return std::max(kSmallest, (size + kSmallest - 1) / kSmallest * kSmallest);
}

Destination::~Destination() {
  // Space reserved in standard output that a failed run did not fill goes
  // back: the file is cut where the run's writes end (its offset).
  if (reserved_ && !committed_) {
    const off_t end = lseek(STDOUT_FILENO, 0, SEEK_CUR);
    if (end >= 0) (void)ftruncate(STDOUT_FILENO, end);
  }
  // The temporary file goes before the signal handler forgets it.
  file_.Discard();
  interrupt::RemoveOnSignal(-1, nullptr);
}

bool Destination::Choose(const Options& options, const Source& in) {
  const bool compress = options.mode == Mode::kCompress;
  const std::string& suffix = options.suffix;
  toStdout_ = WritesStandardOutput(options, in.isStdin());
  fromFile_ = !in.isStdin() && (in.isRegular() || S_ISFIFO(in.status().st_mode));
  input_ = in.status();
  if (toStdout_) {
    name_ = kStdoutName;
    if (compress && !options.force && isatty(STDOUT_FILENO)) {
      Report(name_, "an archive is not written to a terminal (-f writes it)");
      return false;
    }
    struct stat st {};
    if (fstat(STDOUT_FILENO, &st) == 0 && S_ISFIFO(st.st_mode)) WidenPipe(STDOUT_FILENO);
    return true;
  }
  if (options.hasOutput) {
    name_ = options.output;
  } else if (compress) {
    if (EndsWith(in.path(), suffix)) {
      Report(in.name(), "already ends in " + suffix + ", left as it is (-c or -o compresses it anyway)");
      return false;
    }
    name_ = in.path() + suffix;
  } else {
    if (!EndsWith(in.path(), suffix) || BaseName(in.path()) == suffix) {
      Report(in.name(), "does not end in " + suffix + ", left as it is (-c or -o restores it anyway)");
      return false;
    }
    name_ = in.path().substr(0, in.path().size() - suffix.size());
  }
  struct stat existing {};
  if (stat(name_.c_str(), &existing) == 0) {
    if (existing.st_dev == in.status().st_dev && existing.st_ino == in.status().st_ino) {
      Report(name_, "is the input file");
      return false;
    }
    if (!options.force) {
      Report(name_, kExists);
      return false;
    }
  } else if (lstat(name_.c_str(), &existing) == 0 && !options.force) {
    Report(name_, "already exists as a link that leads nowhere (-f replaces it)");
    return false;
  }
  existing_ = options.force ? engine::ReplacingOutput::Existing::kReplace
                            : engine::ReplacingOutput::Existing::kKeep;
  return true;
}

// An output that another program made while this run wrote (EEXIST without -f).
std::string Destination::OutputReason(int err) const {
  return err == EEXIST && existing_ == engine::ReplacingOutput::Existing::kKeep ? kExists : Reason(err);
}

bool Destination::Open(uint64_t size) {
  if (toStdout_) {
    // A new empty file on standard output (kova -d < a > f) gets its size
    // reserved as well; the reservation stays within the file's final size.
    struct stat st {};
    if (size > 0 && fstat(STDOUT_FILENO, &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0 &&
        lseek(STDOUT_FILENO, 0, SEEK_CUR) == 0) {
      ReserveSpace(STDOUT_FILENO, static_cast<int64_t>(size));
      reserved_ = true;
    }
    return true;
  }
  int err = 0;
  {
    // The file and its removal on a signal come into being together.
    const interrupt::Deferred deferred;
    // As gzip -f: a link at the output's name is replaced, not written through.
    err = file_.Open(name_.c_str(), engine::ReplacingOutput::Temporary::kUnnamedWherePossible, existing_,
                     engine::ReplacingOutput::Links::kReplace);
    if (err == 0) interrupt::RemoveOnSignal(file_.removableFolder(), file_.removableName());
  }
  if (err != 0) {
    Report(name_, OutputReason(err));
    return false;
  }
  if (TakesInputMetadata()) {
    const int fd = file_.fd();
    // Owner and group first: changing them clears the set-user-ID bits.
    const bool owner = fchown(fd, input_.st_uid, input_.st_gid) == 0;
    const bool group = owner || fchown(fd, static_cast<uid_t>(-1), input_.st_gid) == 0;
    const mode_t mode = input_.st_mode & (group ? 0777 : 0707);
    if (fchmod(fd, mode) != 0) {
      Report(name_, Reason(errno));
      return false;
    }
    file_.KeepCallerMetadata();
  }
  // Only a temporary file, which goes if the run fails, and only the exact size.
  if (size > 0 && file_.writesTemporary()) ReserveSpace(file_.fd(), static_cast<int64_t>(size));
  return true;
}

int Destination::Descriptor() const { return toStdout_ ? STDOUT_FILENO : file_.fd(); }

bool Destination::TakesInputMetadata() const {
  // Not an existing file written in place (a FIFO, a device, a file with
  // several links): it keeps its own.
  return fromFile_ && (file_.writesTemporary() || file_.removableName() != nullptr);
}

bool Destination::Commit() {
  committed_ = true;
  if (toStdout_) return true;
  int err = 0;
  if (TakesInputMetadata()) {
    // After the last write, which would set the modification time again.
    const struct timespec times[2] = {input_.st_atim, input_.st_mtim};
    if (futimens(file_.fd(), times) != 0) err = errno;
  }
  if (err == 0) {
    // Commit names the temporary file for a moment.
    const interrupt::Deferred deferred;
    err = file_.Commit();
    interrupt::RemoveOnSignal(-1, nullptr);
  }
  if (err == 0) return true;
  Report(name_, OutputReason(err));
  return false;
}

namespace {

// A name in the folder open on `folder` that only this process knows, for
// `base` moved there in one step (without replacing anything where the
// file system can tell); 0 or an errno value.
int MoveToHiddenName(int folder, const std::string& base, std::string& hidden) {
  bool shortForm = false;
  for (int attempt = 0; attempt < 100; ++attempt) {
    hidden = engine::HiddenNameFor(base, shortForm);
    if (engine::RenameAt2(folder, base.c_str(), folder, hidden.c_str(), engine::kRenameNoReplace) == 0) return 0;
    if (engine::RenameFlagUnsupported(errno)) {
      // 12 random letters: no file has the name.
      return renameat(folder, base.c_str(), folder, hidden.c_str()) == 0 ? 0 : errno;
    }
    if (errno == ENAMETOOLONG && !shortForm) {
      shortForm = true;
    } else if (errno != EEXIST) {
      return errno;
    }
  }
  return EEXIST;
}

// Gives `hidden` its name `base` back, only where nothing has taken that
// name meanwhile; 0 or an errno value (EEXIST when it was taken).
int PutBack(int folder, const std::string& hidden, const std::string& base) {
  if (engine::RenameAt2(folder, hidden.c_str(), folder, base.c_str(), engine::kRenameNoReplace) == 0) return 0;
  if (!engine::RenameFlagUnsupported(errno)) return errno;
  if (linkat(folder, hidden.c_str(), folder, base.c_str(), 0) != 0) return errno;
  (void)unlinkat(folder, hidden.c_str(), 0);
  return 0;
}

}  // namespace

bool RemoveInput(const Source& in) {
  const std::string& path = in.path();
  const std::string base = BaseName(path);
  const std::string folderPath = path.substr(0, path.size() - base.size());
  const int folder = open(folderPath.empty() ? "." : folderPath.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0 || base.empty()) {
    Report(in.name(), "not removed: " + Reason(folder < 0 ? errno : EISDIR));
    if (folder >= 0) close(folder);
    return false;
  }
  // Checking the name, then removing it, would leave a moment in which
  // another program can put another file there. The name is moved to a
  // hidden one first, in one step; what it leads to there is checked and
  // removed, or given its name back. A signal waits until the name is
  // either gone or back.
  std::string reason;
  {
    const interrupt::Deferred deferred;
    std::string hidden;
    int err = MoveToHiddenName(folder, base, hidden);
    struct stat now {};
    if (err != 0) {
      reason = Reason(err);
    } else if (fstatat(folder, hidden.c_str(), &now, 0) == 0 && now.st_dev == in.status().st_dev &&
               now.st_ino == in.status().st_ino) {
      // The file that was read, or a link to it (a FILE read through -f).
      if (unlinkat(folder, hidden.c_str(), 0) != 0) err = errno;
      if (err != 0) reason = Reason(err);
      if (err != 0 && PutBack(folder, hidden, base) != 0) reason += ", and it is left as " + folderPath + hidden;
    } else {
      reason = "the name now leads to another file";
      err = PutBack(folder, hidden, base);
      if (err != 0) reason += ", which is left as " + folderPath + hidden + " (" + Reason(err) + ")";
    }
  }
  close(folder);
  if (reason.empty()) return true;
  Report(in.name(), "not removed: " + reason);
  return false;
}

bool ReportStatus(engine::Status status, const Source& in, const Destination* out, const char* damaged) {
  const int err = errno;
  switch (status) {
    case engine::Status::kOk:
      return true;
    case engine::Status::kNotArchive:
      Report(in.name(), "not a kova archive");
      break;
    case engine::Status::kDamaged:
      Report(in.name(), damaged);
      break;
    case engine::Status::kChanged:
      Report(in.name(), "changed while it was being compressed");
      break;
    case engine::Status::kNoMemory:
      Report(in.name(), "out of memory");
      break;
    case engine::Status::kIo:
      if (out != nullptr && out->writeError() != 0) {
        if (out->toStdout() && out->writeError() == EPIPE) EndForClosedPipe();
        Report(out->name(), Reason(out->writeError()));
      } else {
        Report(in.name(), Reason(err));
      }
      break;
    default:
      Report(in.name(), engine::StatusText(status));
      break;
  }
  return false;
}

bool WriteStdout(const uint8_t* bytes, size_t n) {
  if (engine::WriteAll(STDOUT_FILENO, bytes, n)) return true;
  if (errno == EPIPE) EndForClosedPipe();
  Report(kStdoutName, Reason(errno));
  return false;
}

}  // namespace kova
