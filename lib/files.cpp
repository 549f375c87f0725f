// The file functions: streaming over the input in blocks, with the
// programs' safety. An output that names the input file is refused before
// anything is written, and the output is written through ReplacingOutput,
// so it is replaced only once it is complete.
#include <fcntl.h>
#include <sys/stat.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <functional>
#include <new>

#include "engine/output_file.h"
#include "engine/codes.h"
#include "engine/input_identity.h"
#include "lib/file_functions.h"
#include "engine/listing.h"
#include "engine/pipeline.h"
#include "engine/posix_io.h"
#include "engine/stream.h"
#include "lib/vorn.h"

namespace {

bool Write(FILE* out, const uint8_t* bytes, size_t n) {
  return n == 0 || std::fwrite(bytes, 1, n, out) == n;
}

engine::ByteSink WriterTo(FILE* out) {
  return [out](const uint8_t* bytes, size_t n) { return Write(out, bytes, n); };
}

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

vorn_status OpenOutput(engine::ReplacingOutput& out, const char* output) {
  const int err = out.Open(output);
  if (err == 0) return VORN_OK;
  errno = err;
  return VORN_ERROR_IO;
}

vorn_status Commit(engine::ReplacingOutput& out) {
  const int err = out.Commit();
  if (err == 0) return VORN_OK;
  errno = err;
  return VORN_ERROR_IO;
}

// The status of a failed pipeline run.
vorn_status StatusOf(const engine::Outcome& outcome) {
  switch (outcome.failure) {
    case engine::Failure::kNone:
      return VORN_OK;
    case engine::Failure::kRead:
    case engine::Failure::kWrite:
      errno = outcome.error;
      return VORN_ERROR_IO;
    case engine::Failure::kNoMemory:
      return VORN_ERROR_NO_MEMORY;
    case engine::Failure::kChanged:
    case engine::Failure::kShrank:
      return VORN_ERROR_CHANGED;
    case engine::Failure::kUntranslatable:
      break;
  }
  return VORN_ERROR_DAMAGED;  // a code without a value; the compressor maps its own
}

// The engine's plan for `bytes` of a regular file open on `fd` (threads 1:
// the block path). `threads` as the caller gave it: 0 takes VORN_THREADS.
engine::Plan PlanForFile(int fd, engine::Work work, uint64_t bytes, unsigned threads) {
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return engine::Plan{};
  return engine::PlanFor(work, bytes, threads != 0 ? threads : engine::ThreadsFromEnvironment());
}

uint64_t FileSize(int fd) {
  struct stat st {};
  return fstat(fd, &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

// Both passes in chunks on several threads.
vorn_status CompressInChunks(const Input& in, const char* output, const engine::Plan& plan,
                             const std::function<void()>& betweenPasses) {
  engine::InputIdentity identity;
  if (identity.Capture(in.fd()) != 0) return VORN_ERROR_IO;
  engine::Listing listing;
  engine::Outcome outcome = engine::CensusFile(in.fd(), FileSize(in.fd()), plan, {}, listing);
  if (!outcome.ok()) return StatusOf(outcome);
  listing.Finish();
  if (betweenPasses) betweenPasses();

  engine::ReplacingOutput out;
  vorn_status status = OpenOutput(out, output);
  if (status != VORN_OK) return status;
  uint8_t head[engine::kLongestHead];
  if (!Write(out.stream(), head, listing.WriteHead(head)) || std::fflush(out.stream()) != 0) {
    return VORN_ERROR_IO;
  }
  outcome = engine::EncodeFile(in.fd(), listing.length(), listing.lastByte(), listing.MakeEncoder(),
                               fileno(out.stream()), plan, {});
  // A value without a code is a byte that changed since the census.
  if (outcome.failure == engine::Failure::kUntranslatable) return VORN_ERROR_CHANGED;
  if (!outcome.ok()) return StatusOf(outcome);
  // An edit in place that kept the length and the counted values.
  if (!identity.Unchanged(in.fd())) return VORN_ERROR_CHANGED;
  return Commit(out);
}

}  // namespace

namespace libvorn {

vorn_status CompressFile(const char* input, const char* output,
                         const std::function<void()>& betweenPasses, unsigned threads) {
  Input in(input);
  vorn_status status = CheckInput(in, output);
  if (status != VORN_OK) return status;
  if (lseek(in.fd(), 0, SEEK_CUR) < 0) return VORN_ERROR_IO;  // two passes need a seekable input
  const engine::Plan plan =
      PlanForFile(in.fd(), engine::Work::kCompress, FileSize(in.fd()), threads);
  if (plan.threads > 1) return CompressInChunks(in, output, plan, betweenPasses);
  engine::InputIdentity identity;
  if (identity.Capture(in.fd()) != 0) return VORN_ERROR_IO;

  // First pass: the census.
  engine::Listing listing;
  status = engine::CountInput(in.fd(), listing, {});
  if (status != VORN_OK) return status;
  if (betweenPasses) betweenPasses();

  // Second pass: the head and the codes, from the file as it is now.
  engine::ReplacingOutput out;
  status = OpenOutput(out, output);
  if (status != VORN_OK) return status;
  if (lseek(in.fd(), 0, SEEK_SET) != 0) return VORN_ERROR_IO;
  status = engine::EncodeInput(in.fd(), listing, WriterTo(out.stream()));
  if (status != VORN_OK) return status;
  // An edit in place that kept the length and the counted values.
  if (!identity.Unchanged(in.fd())) return VORN_ERROR_CHANGED;
  return Commit(out);
}

}  // namespace libvorn

namespace {

// The number of codes the archive open on `fd` holds, from its size and last
// byte; false when that can't be read or the archive can't hold codes.
bool CodesInArchive(int fd, const engine::Layout& head, uint64_t& codes) {
  engine::Layout layout = head;
  const uint64_t size = FileSize(fd);
  if (size < layout.codesAt) return false;
  layout.codeBytes = size - layout.codesAt;
  uint8_t last = 0;
  if (layout.codeBytes > 0 && !engine::ReadAt(fd, &last, 1, size - 1)) return false;
  return engine::RestoredLength(layout, last, codes) == VORN_OK;
}

vorn_status DecompressFile(const char* input, const char* output, unsigned threads) {
  Input in(input);
  vorn_status status = CheckInput(in, output);
  if (status != VORN_OK) return status;

  engine::ArchiveHead head;
  status = engine::ReadArchiveHead(in.fd(), head);
  if (status != VORN_OK) return status;

  const engine::Layout& layout = head.layout;
  uint64_t restoredBytes = 0;
  if (layout.width > 0 && CodesInArchive(in.fd(), layout, restoredBytes)) {
    const engine::Plan plan = PlanForFile(in.fd(), engine::Work::kRestore, restoredBytes, threads);
    if (plan.threads > 1) {
      engine::ReplacingOutput out;
      status = OpenOutput(out, output);
      if (status != VORN_OK) return status;
      uint16_t symbolOf[256];
      engine::IndexSymbols(layout, symbolOf);
      const engine::CodeDecoder decoder(symbolOf, static_cast<int16_t>(layout.width));
      const engine::Outcome outcome = engine::DecodeFile(
          in.fd(), layout.codesAt, restoredBytes, decoder, fileno(out.stream()), plan, {});
      if (!outcome.ok()) return StatusOf(outcome);
      return Commit(out);
    }
  }

  engine::ReplacingOutput out;
  status = OpenOutput(out, output);
  if (status != VORN_OK) return status;
  status = engine::RestoreCodes(in.fd(), head, WriterTo(out.stream()));
  if (status != VORN_OK) return status;
  return Commit(out);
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

}  // extern "C"
