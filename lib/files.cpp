// The file functions: streaming over the input in blocks, with the
// programs' safety. An output that names the input file is refused before
// anything is written, and the output is written through ReplacingOutput,
// so it is replaced only once it is complete.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <new>

#include "engine/output_file.h"
#include "engine/codes.h"
#include "engine/input_identity.h"
#include "lib/file_functions.h"
#include "engine/listing.h"
#include "engine/posix_io.h"
#include "lib/vorn.h"

namespace {

using libvorn::kKernelSlop;

// Input bytes per block (a multiple of 8, so that every block but the
// last packs into whole bytes); the restored bytes are written in blocks of
// the same size.
constexpr size_t kBlock = 64 * 1024;

// Reads up to `n` bytes, stopping early only at the end of the file.
bool ReadBlock(int fd, uint8_t* dst, size_t n, size_t& got) {
  got = 0;
  while (got < n) {
    const ssize_t r = read(fd, dst + got, n - got);
    if (r < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  return true;
}

bool Write(FILE* out, const uint8_t* bytes, size_t n) {
  return n == 0 || std::fwrite(bytes, 1, n, out) == n;
}

// The input, opened for reading; closed when the object goes.
class Input {
 public:
  explicit Input(const char* path) : fd_(open(path, O_RDONLY | O_CLOEXEC)) {}
  ~Input() {
    if (fd_ >= 0) libvorn::CloseKeepingErrno(fd_);
  }
  Input(const Input&) = delete;
  Input& operator=(const Input&) = delete;
  int fd() const { return fd_; }

  // True when `path` names this file (links and other spellings count);
  // then errno is EINVAL.
  bool IsAlso(const char* path) const {
    if (!libvorn::SameFile(fd_, path)) return false;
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

vorn_status OpenOutput(files::ReplacingOutput& out, const char* output) {
  const int err = out.Open(output);
  if (err == 0) return VORN_OK;
  errno = err;
  return VORN_ERROR_IO;
}

vorn_status Commit(files::ReplacingOutput& out) {
  const int err = out.Commit();
  if (err == 0) return VORN_OK;
  errno = err;
  return VORN_ERROR_IO;
}

}  // namespace

namespace libvorn {

vorn_status CompressFile(const char* input, const char* output,
                         const std::function<void()>& betweenPasses) {
  Input in(input);
  vorn_status status = CheckInput(in, output);
  if (status != VORN_OK) return status;
  if (lseek(in.fd(), 0, SEEK_CUR) < 0) return VORN_ERROR_IO;  // two passes need a seekable input
  std::unique_ptr<uint8_t[]> block(new (std::nothrow) uint8_t[kBlock]);
  std::unique_ptr<uint8_t[]> packed(new (std::nothrow) uint8_t[kBlock]);
  if (!block || !packed) return VORN_ERROR_NO_MEMORY;
  InputIdentity identity;
  if (identity.Capture(in.fd()) != 0) return VORN_ERROR_IO;

  // First pass: the census.
  Listing listing;
  for (size_t got = kBlock; got == kBlock;) {
    if (!ReadBlock(in.fd(), block.get(), kBlock, got)) return VORN_ERROR_IO;
    listing.Add(block.get(), got);
  }
  listing.Finish();
  if (betweenPasses) betweenPasses();

  files::ReplacingOutput out;
  status = OpenOutput(out, output);
  if (status != VORN_OK) return status;
  uint8_t head[kLongestHead];
  if (!Write(out.stream(), head, listing.WriteHead(head))) return VORN_ERROR_IO;

  // Second pass: the codes, from the file as it is now.
  if (lseek(in.fd(), 0, SEEK_SET) != 0) return VORN_ERROR_IO;
  const Encoder encoder = listing.MakeEncoder();
  uint64_t encoded = 0;
  uint8_t last = 0;
  for (size_t got = kBlock; got == kBlock;) {
    if (!ReadBlock(in.fd(), block.get(), kBlock, got)) return VORN_ERROR_IO;
    if (got == 0) break;
    if (got > listing.length() - encoded) return VORN_ERROR_CHANGED;  // it grew
    if (!EncodeSpan(encoder, block.get(), got, packed.get())) return VORN_ERROR_CHANGED;
    const size_t bytes = static_cast<size_t>(PackedBytes(got, listing.width()));
    if (!Write(out.stream(), packed.get(), bytes)) return VORN_ERROR_IO;
    encoded += got;
    last = block[got - 1];
  }
  if (!listing.Matches(encoded, last)) return VORN_ERROR_CHANGED;
  // An edit in place that kept the length and the counted values.
  if (!identity.Unchanged(in.fd())) return VORN_ERROR_CHANGED;
  return Commit(out);
}

}  // namespace libvorn

namespace {

// Restores the packed codes that follow the list, window by window: a
// window starts on a group of 8 codes, and all of its codes but those that
// may reach into the file's last byte are restored before the next bytes
// are read; at the end of the file the last window ends by the end rule.
class CodeStream {
 public:
  CodeStream(int fd, FILE* out, const libvorn::Layout& layout, const uint16_t (&symbolOf)[256])
      : fd_(fd),
        out_(out),
        layout_(layout),
        decoder_(symbolOf, static_cast<int16_t>(layout.width)) {}

  vorn_status Run(const uint8_t* first, size_t firstBytes) {
    // Zeros, so that the kernels' reach past the last groups reads no stale bytes.
    std::unique_ptr<uint8_t[]> window(new (std::nothrow) uint8_t[kBlock + kKernelSlop]());
    std::unique_ptr<uint8_t[]> restored(new (std::nothrow) uint8_t[kBlock]);
    if (!window || !restored) return VORN_ERROR_NO_MEMORY;
    window_ = window.get();
    restored_ = restored.get();
    std::memcpy(window_, first, firstBytes);
    size_t have = firstBytes;
    const size_t groupBytes = static_cast<size_t>(layout_.width);
    for (;;) {
      size_t got = 0;
      if (!ReadBlock(fd_, window_ + have, kBlock - have, got)) return VORN_ERROR_IO;
      have += got;
      if (have < kBlock) return Finish(have);
      // The groups before the window's last byte end before the file's last byte.
      const size_t groups = (have - 1) / groupBytes;
      const vorn_status status = Restore(groups * 8);
      if (status != VORN_OK) return status;
      have -= groups * groupBytes;
      std::memmove(window_, window_ + groups * groupBytes, have);
    }
  }

 private:
  // The window holds the file's last `have` packed bytes.
  vorn_status Finish(size_t have) {
    if (have == 0) return VORN_OK;
    libvorn::Layout last = layout_;
    last.codeBytes = have;
    uint64_t codes = 0;
    libvorn::RestoredLength(last, window_[have - 1], codes);
    std::memset(window_ + have, 0, kKernelSlop);
    return Restore(static_cast<size_t>(codes));
  }

  // Restores the window's first `codes` codes, a block at a time.
  vorn_status Restore(size_t codes) {
    const size_t windowBytes = kBlock + kKernelSlop;
    for (size_t done = 0; done < codes;) {
      const size_t n = std::min(codes - done, kBlock);
      if (!libvorn::DecodeSpan(decoder_, window_, windowBytes, done, n, restored_)) {
        return VORN_ERROR_DAMAGED;
      }
      if (!Write(out_, restored_, n)) return VORN_ERROR_IO;
      done += n;
    }
    return VORN_OK;
  }

  const int fd_;
  FILE* const out_;
  const libvorn::Layout& layout_;
  const libvorn::Decoder decoder_;
  uint8_t* window_ = nullptr;
  uint8_t* restored_ = nullptr;
};

vorn_status DecompressFile(const char* input, const char* output) {
  Input in(input);
  vorn_status status = CheckInput(in, output);
  if (status != VORN_OK) return status;

  // The header and the list, and what follows them in the same read.
  uint8_t head[libvorn::kLongestHead + 1];
  size_t got = 0;
  if (!ReadBlock(in.fd(), head, sizeof head, got)) return VORN_ERROR_IO;
  libvorn::Layout layout;
  status = libvorn::ReadLayout(head, got, layout);
  if (status != VORN_OK) return status;
  const size_t after = got - static_cast<size_t>(layout.codesAt);
  if (layout.width == 0) {
    // Only the empty file's archive has width 0: nothing may follow its list.
    libvorn::Layout empty = layout;
    empty.codeBytes = after;
    uint64_t none = 0;
    status = libvorn::RestoredLength(empty, 0, none);
    if (status != VORN_OK) return status;
  }

  files::ReplacingOutput out;
  status = OpenOutput(out, output);
  if (status != VORN_OK) return status;
  if (layout.width > 0) {
    uint16_t symbolOf[256];
    libvorn::IndexSymbols(layout, symbolOf);
    CodeStream codes(in.fd(), out.stream(), layout, symbolOf);
    status = codes.Run(head + layout.codesAt, after);
    if (status != VORN_OK) return status;
  }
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
  return Guarded(input, output, [&] { return libvorn::CompressFile(input, output, {}); });
}

vorn_status vorn_decompress_file(const char* input, const char* output) {
  return Guarded(input, output, [&] { return DecompressFile(input, output); });
}

// The thread count is not used yet: both run on the calling thread.
vorn_status vorn_compress_file_threads(const char* input, const char* output, unsigned threads) {
  (void)threads;
  return vorn_compress_file(input, output);
}

vorn_status vorn_decompress_file_threads(const char* input, const char* output,
                                         unsigned threads) {
  (void)threads;
  return vorn_decompress_file(input, output);
}

}  // extern "C"
