// The file functions: the engine's whole-file jobs, with the programs'
// safety. An output that names the input file is refused before
// anything is written, and the output is written through ReplacingOutput
// (engine/jobs/file_jobs.h), so it is replaced only once it is complete.
#include <fcntl.h>
#include <sys/stat.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <new>

#include "engine/jobs/file_jobs.h"
#include "engine/jobs/job.h"
#include "engine/io/posix_io.h"
#include "lib/file_functions.h"
#include "lib/status.h"
#include "lib/vorn.h"

namespace {

// The input, opened for reading; closed when the object goes.
class Input {
 public:
  explicit Input(const char* path) : fd_(open(path, O_RDONLY | O_CLOEXEC)) {}
  ~Input() {
    if (fd_ >= 0) engine::CloseKeepingErrno(fd_);
  }
  Input(const Input&) = delete;
  Input& operator=(const Input&) = delete;
  int fd() const { return fd_; }

  // True when `path` names this file (links and other spellings count);
  // then errno is EINVAL.
  bool IsAlso(const char* path) const {
    if (!engine::SameFile(fd_, path)) return false;
    errno = EINVAL;
    return true;
  }

 private:
  int fd_;
};

// The input is open and is not the output.
vorn_status CheckInput(const Input& in, const char* output) {
  if (in.fd() < 0) return VORN_ERROR_IO;
  if (in.IsAlso(output)) return VORN_ERROR_IO;
  return VORN_OK;
}

// The file functions' jobs: the threads asked for, the kind to write;
// restores read both kinds.
engine::Control ControlFor(unsigned threads, engine::Kind kind = engine::Kind::kPlain) {
  engine::Control control;
  control.threads = threads;
  control.kind = kind;
  control.sequenceArchives = true;
  return control;
}

}  // namespace

namespace libvorn {

vorn_status CompressFile(const char* input, const char* output,
                         const std::function<void()>& betweenPasses, unsigned threads, engine::Kind kind) {
  Input in(input);
  const vorn_status status = CheckInput(in, output);
  if (status != VORN_OK) return status;
  if (lseek(in.fd(), 0, SEEK_CUR) < 0) return VORN_ERROR_IO;  // two passes need a seekable input
  return Public(engine::CompressToPath(in.fd(), output, ControlFor(threads, kind), betweenPasses));
}

bool KindOf(vorn_kind kind, engine::Kind& engineKind) {
  switch (kind) {
    case VORN_KIND_PLAIN:
      engineKind = engine::Kind::kPlain;
      return true;
    case VORN_KIND_SEQUENCE:
      engineKind = engine::Kind::kSequence;
      return true;
    case VORN_KIND_AUTO:
      engineKind = engine::Kind::kAuto;
      return true;
  }
  return false;
}

}  // namespace libvorn

namespace {

vorn_status DecompressFile(const char* input, const char* output, unsigned threads) {
  Input in(input);
  const vorn_status status = CheckInput(in, output);
  if (status != VORN_OK) return status;
  return libvorn::Public(engine::RestoreToPath(in.fd(), output, ControlFor(threads)));
}

// A write into a pipe whose reader left raises SIGPIPE, and one past the
// file-size limit SIGXFSZ; by default either ends the caller's process.
// While a file function runs both are blocked in the calling thread (and in
// any thread it starts, which inherits the mask), so such a write fails with
// EPIPE or EFBIG; one that the call made pending is consumed before the
// caller's mask comes back. One already pending before the call is the
// caller's and stays.
class WriteSignalsHeld {
 public:
  WriteSignalsHeld() {
    sigset_t held;
    sigset_t pending;
    sigemptyset(&held);
    sigemptyset(&ours_);
    sigpending(&pending);
    for (const int signal : kSignals) {
      sigaddset(&held, signal);
      if (sigismember(&pending, signal) != 1) sigaddset(&ours_, signal);
    }
    pthread_sigmask(SIG_BLOCK, &held, &callerMask_);
  }
  ~WriteSignalsHeld() {
    const int err = errno;
    sigset_t pending;
    sigpending(&pending);
    for (const int signal : kSignals) {
      if (sigismember(&ours_, signal) == 1 && sigismember(&pending, signal) == 1) {
        sigset_t one;
        sigemptyset(&one);
        sigaddset(&one, signal);
        const struct timespec now = {0, 0};
        sigtimedwait(&one, nullptr, &now);
      }
    }
    pthread_sigmask(SIG_SETMASK, &callerMask_, nullptr);
    errno = err;
  }
  WriteSignalsHeld(const WriteSignalsHeld&) = delete;
  WriteSignalsHeld& operator=(const WriteSignalsHeld&) = delete;

 private:
  static constexpr int kSignals[] = {SIGPIPE, SIGXFSZ};
  sigset_t ours_;  // the held signals that were not pending before the call
  sigset_t callerMask_;
};

// Runs a file function: both paths present, the write signals held, and
// exhausted memory, which the output module and the standard library report
// by exceptions, turned into a status (no exception may cross into C).
template <class Run>
vorn_status Guarded(const char* input, const char* output, Run run) {
  if (input == nullptr || output == nullptr) return VORN_ERROR_ARGUMENT;
  const WriteSignalsHeld held;
  try {
    return run();
  } catch (const std::bad_alloc&) {
    return VORN_ERROR_NO_MEMORY;
  } catch (...) {
    errno = EIO;
    return VORN_ERROR_IO;
  }
}

}  // namespace

extern "C" {

vorn_status vorn_compress_file(const char* input, const char* output) {
  return vorn_compress_file_threads(input, output, 0);
}

vorn_status vorn_decompress_file(const char* input, const char* output) {
  return vorn_decompress_file_threads(input, output, 0);
}

vorn_status vorn_compress_file_threads(const char* input, const char* output, unsigned threads) {
  return Guarded(input, output, [&] { return libvorn::CompressFile(input, output, {}, threads); });
}

vorn_status vorn_decompress_file_threads(const char* input, const char* output,
                                         unsigned threads) {
  return Guarded(input, output, [&] { return DecompressFile(input, output, threads); });
}

vorn_status vorn_compress_file_kind(const char* input, const char* output, unsigned threads,
                                    vorn_kind kind) {
  engine::Kind engineKind = engine::Kind::kPlain;
  if (!libvorn::KindOf(kind, engineKind)) return VORN_ERROR_ARGUMENT;
  return Guarded(input, output,
                 [&] { return libvorn::CompressFile(input, output, {}, threads, engineKind); });
}

}  // extern "C"
