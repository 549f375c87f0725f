// Streaming an archive through descriptors, block by block, on one thread:
// the compressor's two passes (the census, then the head and the codes) and
// the restore of the codes that follow the list, which holds back the bytes
// that may end the file until the input ends (the end rule needs the last
// byte). The output goes to a sink, so that a file, standard output or
// nothing (a test of the archive) can take it. Prints nothing.
#ifndef VORN_ENGINE_STREAM_H
#define VORN_ENGINE_STREAM_H

#include <cstddef>
#include <cstdint>
#include <functional>

#include "engine/format/codes.h"
#include "engine/format/listing.h"
#include "engine/status.h"

namespace engine {

// Input bytes per block unless the caller gives another size (a multiple of
// 8, so that every block but the last packs into whole bytes, and at least
// kSmallestPassBlock); the restored bytes are written in blocks of the same
// size. Each call holds two blocks.
inline constexpr size_t kPassBlockBytes = 64 * 1024;
// A restore's first window takes the packed bytes that came with the head
// (ArchiveHead: up to 255 with codes), and holds a group before the bytes
// it holds back.
inline constexpr size_t kSmallestPassBlock = 256;

// Takes `n` bytes; false when they can't be written (errno says why).
using ByteSink = std::function<bool(const uint8_t* bytes, size_t n)>;

// Reads up to `n` bytes, stopping early only at the end of the input.
// False with errno set when a read fails.
bool ReadBlock(int fd, uint8_t* dst, size_t n, size_t& got);

// Reads `fd` from where it stands to its end in blocks of `block` bytes,
// handing each to `take` (the last shorter, empty when the input ends on a
// block's end); the first status other than Status::kOk that `take` returns
// ends the loop and is returned. Status::kNoMemory without a buffer,
// Status::kIo (errno set) when a read fails.
using BlockStep = std::function<Status(const uint8_t* bytes, size_t n)>;
Status ForEachBlock(int fd, size_t block, const BlockStep& take);

// The first pass: reads `fd` to its end into the census and hands every
// block to `seen` as well (may be empty), which can keep a copy of a stream
// or show progress. Status::kIo when a read or `seen` fails. The listing
// is finished at the end.
Status CountInput(int fd, Listing& listing, const ByteSink& seen, size_t block = kPassBlockBytes);

// The second pass: writes the head, then the codes of the bytes read from
// `fd` (from where it stands) to `out`. Status::kChanged when those bytes
// are not those that the census counted (another length, a value without
// a code, another last byte); Status::kIo when a read or `out` fails.
Status EncodeInput(int fd, const Listing& listing, const ByteSink& out,
                   size_t block = kPassBlockBytes);

// What an archive's first read holds: its header and list, and the packed
// bytes that came with them.
struct ArchiveHead {
  uint8_t bytes[kLongestHead + 1] = {};
  size_t got = 0;  // bytes read
  Layout layout;   // codeBytes: those in `bytes` only

  const uint8_t* packed() const { return bytes + layout.codesAt; }
  size_t packedBytes() const { return got - static_cast<size_t>(layout.codesAt); }
};

// Reads the header and the list from `fd`: Status::kNotArchive,
// Status::kDamaged (a list cut short, or bytes after a width-0 list,
// which only the empty file's archive has), Status::kIo.
Status ReadArchiveHead(int fd, ArchiveHead& head);

// Restores the codes that follow the head, reading `fd` to its end, into
// `out`. Status::kDamaged when a code has no listed value (every byte
// before it has then been written, and none after), Status::kIo when a read or `out`
// fails, Status::kNoMemory.
Status RestoreCodes(int fd, const ArchiveHead& head, const ByteSink& out,
                    size_t block = kPassBlockBytes);

}  // namespace engine

#endif  // VORN_ENGINE_STREAM_H
