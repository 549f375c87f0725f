#include "engine/passes/stream.h"

#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>

namespace engine {

namespace {

// The block sizes that every pass takes (kPassBlockBytes).
[[maybe_unused]] bool FitsThePasses(size_t block) {
  return block >= kSmallestPassBlock && block % 8 == 0;
}

}  // namespace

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

Status ForEachBlock(int fd, size_t blockSize, const BlockStep& take) {
  std::unique_ptr<uint8_t[]> block(new (std::nothrow) uint8_t[blockSize]);
  if (!block) return Status::kNoMemory;
  for (size_t got = blockSize; got == blockSize;) {
    if (!ReadBlock(fd, block.get(), blockSize, got)) return Status::kIo;
    const Status status = take(block.get(), got);
    if (status != Status::kOk) return status;
  }
  return Status::kOk;
}

Status CountInput(int fd, Listing& listing, const ByteSink& seen, size_t blockSize) {
  assert(FitsThePasses(blockSize));
  const Status status = ForEachBlock(fd, blockSize, [&](const uint8_t* bytes, size_t got) {
    listing.Add(bytes, got);
    return seen && got > 0 && !seen(bytes, got) ? Status::kIo : Status::kOk;
  });
  if (status == Status::kOk) listing.Finish();
  return status;
}

Status EncodeInput(int fd, const Listing& listing, const ByteSink& out, size_t blockSize) {
  assert(FitsThePasses(blockSize));
  std::unique_ptr<uint8_t[]> block(new (std::nothrow) uint8_t[blockSize]);
  std::unique_ptr<uint8_t[]> packed(new (std::nothrow) uint8_t[blockSize]);
  if (!block || !packed) return Status::kNoMemory;
  uint8_t head[kLongestHead];
  if (!out(head, listing.WriteHead(head))) return Status::kIo;

  const CodeEncoder encoder = listing.MakeEncoder();
  uint64_t encoded = 0;
  uint8_t last = 0;
  for (size_t got = blockSize; got == blockSize;) {
    if (!ReadBlock(fd, block.get(), blockSize, got)) return Status::kIo;
    if (got == 0) break;
    if (got > listing.length() - encoded) return Status::kChanged;  // it grew
    if (!EncodeSpan(encoder, block.get(), got, packed.get())) return Status::kChanged;
    const size_t bytes = static_cast<size_t>(PackedBytes(got, listing.width()));
    if (!out(packed.get(), bytes)) return Status::kIo;
    encoded += got;
    last = block[got - 1];
  }
  return listing.Matches(encoded, last) ? Status::kOk : Status::kChanged;
}

Status ReadArchiveHead(int fd, ArchiveHead& head) {
  // The magic first: a stream that is no archive is refused once its first
  // bytes have come, not after a whole head from a writer that may stall.
  constexpr size_t kMagicBytes = static_cast<size_t>(kMagicSize);
  if (!ReadBlock(fd, head.bytes, kMagicBytes, head.got)) return Status::kIo;
  if (head.got == kMagicBytes && KindOfHead(head.bytes, head.got) != ArchiveKind::kCodes) {
    return Status::kNotArchive;
  }
  size_t rest = 0;
  if (head.got == kMagicBytes && !ReadBlock(fd, head.bytes + kMagicBytes, sizeof head.bytes - kMagicBytes, rest)) {
    return Status::kIo;
  }
  head.got += rest;
  const Status status = ReadLayout(head.bytes, head.got, head.layout);
  if (status != Status::kOk || head.layout.width > 0) return status;
  // Only the empty file's archive has width 0: nothing may follow its list.
  Layout empty = head.layout;
  empty.codeBytes = head.packedBytes();
  uint64_t none = 0;
  return RestoredLength(empty, 0, none);
}

namespace {

// Restores the packed codes that follow the list, window by window: a
// window starts on a group of 8 codes, and all of its codes but those that
// may reach into the file's last byte are restored before the next bytes
// are read; at the end of the file the last window ends by the end rule.
class CodeStream {
 public:
  CodeStream(int fd, const ByteSink& out, const Layout& layout, const uint16_t (&symbolOf)[256],
             size_t block)
      : fd_(fd),
        out_(out),
        layout_(layout),
        decoder_(symbolOf, static_cast<int16_t>(layout.width)),
        block_(block) {}

  Status Run(const uint8_t* first, size_t firstBytes) {
    // Zeros, so that the kernels' reach past the last groups reads no stale bytes.
    std::unique_ptr<uint8_t[]> window(new (std::nothrow) uint8_t[block_ + kCodecSlop]());
    std::unique_ptr<uint8_t[]> restored(new (std::nothrow) uint8_t[block_]);
    if (!window || !restored) return Status::kNoMemory;
    window_ = window.get();
    restored_ = restored.get();
    std::memcpy(window_, first, firstBytes);
    size_t have = firstBytes;
    const size_t groupBytes = static_cast<size_t>(layout_.width);
    for (;;) {
      size_t got = 0;
      if (!ReadBlock(fd_, window_ + have, block_ - have, got)) return Status::kIo;
      have += got;
      if (have < block_) return Finish(have);
      // The groups before the window's last byte end before the file's last byte.
      const size_t groups = (have - 1) / groupBytes;
      const Status status = Restore(groups * 8);
      if (status != Status::kOk) return status;
      have -= groups * groupBytes;
      std::memmove(window_, window_ + groups * groupBytes, have);
    }
  }

 private:
  // The window holds the file's last `have` packed bytes.
  Status Finish(size_t have) {
    if (have == 0) return Status::kOk;
    Layout last = layout_;
    last.codeBytes = have;
    uint64_t codes = 0;
    RestoredLength(last, window_[have - 1], codes);
    std::memset(window_ + have, 0, kCodecSlop);
    return Restore(static_cast<size_t>(codes));
  }

  // Restores the window's first `codes` codes, a block at a time.
  Status Restore(size_t codes) {
    const size_t windowBytes = block_ + kCodecSlop;
    for (size_t done = 0; done < codes;) {
      const size_t n = std::min(codes - done, block_);
      if (!DecodeSpan(decoder_, window_, windowBytes, done, n, restored_)) {
        // The bytes before the damage, as every thread count writes them.
        const size_t good = DecodeSpanPrefix(decoder_, window_, windowBytes, done, n, restored_);
        if (good > 0 && !out_(restored_, good)) return Status::kIo;
        return Status::kDamaged;
      }
      if (!out_(restored_, n)) return Status::kIo;
      done += n;
    }
    return Status::kOk;
  }

  const int fd_;
  const ByteSink& out_;
  const Layout& layout_;
  const CodeDecoder decoder_;
  const size_t block_;
  uint8_t* window_ = nullptr;
  uint8_t* restored_ = nullptr;
};

}  // namespace

Status RestoreCodes(int fd, const ArchiveHead& head, const ByteSink& out, size_t block) {
  assert(FitsThePasses(block));
  if (head.layout.width == 0) return Status::kOk;
  uint16_t symbolOf[256];
  IndexSymbols(head.layout, symbolOf);
  CodeStream codes(fd, out, head.layout, symbolOf, block);
  return codes.Run(head.packed(), head.packedBytes());
}

}  // namespace engine
