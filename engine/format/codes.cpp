#include "engine/format/codes.h"

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstring>
#include <iterator>

#include "engine/format/archive.h"
#include "engine/io/posix_io.h"

namespace engine {

namespace {

// Groups handed to a kernel at once, so that a run redone per item after a
// miss stays short.
constexpr uint64_t kChunkGroups = 4096;

unsigned CodeAt(const uint8_t* packed, uint64_t index, int width) {
  const uint64_t bit = index * static_cast<uint64_t>(width);
  const uint64_t byte = bit / 8;
  const unsigned shift = static_cast<unsigned>(bit % 8);
  unsigned word = static_cast<unsigned>(packed[byte]) << 8;
  if (shift + static_cast<unsigned>(width) > 8) word |= packed[byte + 1];
  return (word >> (16 - shift - static_cast<unsigned>(width))) & ((1u << width) - 1);
}

bool DecodeEach(const CodeDecoder& decoder, const uint8_t* packed, uint64_t from, uint64_t to,
                uint8_t* dst) {
  const int width = decoder.bitsize();
  for (uint64_t k = from; k < to; ++k) {
    const uint16_t value = decoder(static_cast<uint8_t>(CodeAt(packed, k, width)));
    if (value & kNoEntry) return false;
    *dst++ = static_cast<uint8_t>(value);
  }
  return true;
}

// Codes from..to-1, `from` a multiple of 8, so that they begin on a fresh
// byte; their bytes are cleared first.
bool EncodeEach(const CodeEncoder& encoder, const uint8_t* src, uint64_t from, uint64_t to,
                uint8_t* dst) {
  const int width = encoder.bitsize();
  const uint64_t firstByte = from / 8 * static_cast<uint64_t>(width);
  std::memset(dst + firstByte, 0, PackedBytes(to, width) - firstByte);
  for (uint64_t k = from; k < to; ++k) {
    const uint16_t code = encoder(src[k]);
    if (code & kNoEntry) return false;
    const uint64_t bit = k * static_cast<uint64_t>(width);
    const unsigned shift = static_cast<unsigned>(bit % 8);
    const unsigned word = static_cast<unsigned>(code)
                          << (16 - shift - static_cast<unsigned>(width));
    dst[bit / 8] = static_cast<uint8_t>(dst[bit / 8] | (word >> 8));
    if (shift + static_cast<unsigned>(width) > 8) dst[bit / 8 + 1] = static_cast<uint8_t>(word);
  }
  return true;
}

// Whole groups that a kernel may take from a span: at most `wanted`, and
// few enough that its reach past them stays inside the packed bytes (on
// the values' side the kernels touch exactly their groups).
uint64_t KernelGroups(uint64_t wanted, uint64_t packedRoom, int width) {
  if (packedRoom < kCodecSlop) return 0;
  return std::min(
      {wanted, (packedRoom - kCodecSlop) / static_cast<uint64_t>(width), kChunkGroups});
}

}  // namespace

bool HasMagic(const uint8_t* head) { return std::memcmp(head, kMagic, kMagicSize) == 0; }

size_t WriteHead(const uint8_t* list, int entries, uint8_t* dst) {
  std::memcpy(dst, kMagic, kMagicSize);
  dst[kMagicSize] = CountByte(entries);
  std::memcpy(dst + kHeaderSize, list, static_cast<size_t>(entries));
  return HeadSize(entries);
}

uint64_t ArchiveSize(int entries, uint64_t length) {
  return HeadSize(entries) + PackedBytes(length, CodeWidth(entries));
}

Status ReadLayout(const uint8_t* head, uint64_t archiveSize, Layout& layout) {
  if (archiveSize < kHeaderSize || !HasMagic(head)) return Status::kNotArchive;
  layout.entries = ListedEntries(head[kMagicSize]);
  layout.codesAt = HeadSize(layout.entries);
  if (archiveSize < layout.codesAt) return Status::kDamaged;
  layout.width = CodeWidth(layout.entries);
  std::memcpy(layout.list, head + kHeaderSize, static_cast<size_t>(layout.entries));
  layout.codeBytes = archiveSize - layout.codesAt;
  return Status::kOk;
}

Status RestoredLength(const Layout& layout, uint8_t lastByte, uint64_t& length) {
  length = 0;
  const int width = layout.width;
  if (width == 0) {
    return WidthZeroRestores(layout.list[0], layout.codeBytes != 0) ? Status::kOk : Status::kDamaged;
  }
  if (layout.codeBytes == 0) return Status::kOk;
  // The first code that reaches into the last byte is the one that starts
  // at or before bit x = 8 * (codeBytes - 1) and ends after it.
  const uint64_t w = static_cast<uint64_t>(width);
  const uint64_t before = layout.codeBytes - 1;
  const uint64_t first = before / w * 8 + before % w * 8 / w;
  const int end =
      width - static_cast<int>(before % w * 8 % w);  // its last bit + 1 in the last byte
  length = first + 1 + static_cast<uint64_t>(CodesAfterInLastByte(width, lastByte, end));
  return Status::kOk;
}

int CodesAfterInLastByte(int width, uint8_t lastByte, int usedBits) {
  if (width <= 0) return 0;
  int codes = 0;
  for (int j = 1; usedBits + j * width <= 8; ++j) {
    if ((lastByte >> (8 - usedBits - j * width)) & ((1 << width) - 1)) codes = j;
  }
  return codes;
}

void IndexCodes(const uint8_t* list, int entries, uint16_t (&codeOf)[256]) {
  std::fill(std::begin(codeOf), std::end(codeOf), kNoEntry);
  for (int i = 0; i < entries; ++i) codeOf[list[i]] = static_cast<uint16_t>(i);
}

void IndexSymbols(const Layout& layout, uint16_t (&symbolOf)[256]) {
  std::fill(std::begin(symbolOf), std::end(symbolOf), kNoEntry);
  for (int i = 0; i < layout.entries; ++i) symbolOf[i] = layout.list[i];
}

uint64_t PackedBytes(uint64_t count, int width) {
  const uint64_t w = static_cast<uint64_t>(width);
  return count / 8 * w + (count % 8 * w + 7) / 8;
}

bool DecodeSpan(const CodeDecoder& decoder, const uint8_t* packed, size_t bytes, uint64_t first,
                size_t count, uint8_t* dst) {
  const int width = decoder.bitsize();
  // Every bit of the span's codes lies in the bytes given.
  assert(count == 0 || (width >= 1 && width <= 8 && PackedBytes(first + count, width) <= bytes));
  const uint64_t end = first + count;
  // The codes before the first group boundary, one by one.
  const uint64_t aligned = std::min(end, (first + 7) / 8 * 8);
  if (!DecodeEach(decoder, packed, first, aligned, dst)) return false;
  dst += aligned - first;
  uint64_t code = aligned;
  while (end - code >= 8) {
    const uint64_t at = code / 8 * static_cast<uint64_t>(width);
    const uint64_t groups = KernelGroups((end - code) / 8, bytes - at, width);
    if (groups == 0) break;
    const size_t n = static_cast<size_t>(groups) * 8;
    if (decoder.Unpack(packed + at, static_cast<size_t>(groups), dst) != CodecResult::kOk &&
        !DecodeEach(decoder, packed, code, code + n, dst)) {
      return false;
    }
    code += n;
    dst += n;
  }
  return DecodeEach(decoder, packed, code, end, dst);
}

size_t DecodeSpanPrefix(const CodeDecoder& decoder, const uint8_t* packed, size_t bytes,
                        uint64_t first, size_t count, uint8_t* dst) {
  if (DecodeSpan(decoder, packed, bytes, first, count, dst)) return count;
  // Halving: the codes before `good` are decoded into dst, the first code
  // without a value lies before `bad`.
  size_t good = 0;
  size_t bad = count;
  while (bad - good > 1) {
    const size_t middle = good + (bad - good) / 2;
    if (DecodeSpan(decoder, packed, bytes, first + good, middle - good, dst + good)) {
      good = middle;
    } else {
      bad = middle;
    }
  }
  return good;
}

bool EncodeSpan(const CodeEncoder& encoder, const uint8_t* src, size_t count, uint8_t* dst) {
  return EncodeSpan(encoder, src, count, dst,
                    static_cast<size_t>(PackedBytes(count, encoder.bitsize())));
}

bool EncodeSpan(const CodeEncoder& encoder, const uint8_t* src, size_t count, uint8_t* dst,
                size_t room) {
  const int width = encoder.bitsize();
  // Room for every packed byte of the span.
  assert(width >= 0 && width <= 8 && room >= PackedBytes(count, width));
  if (width == 0) return count == 0;
  uint64_t code = 0;
  while (count - code >= 8) {
    const uint64_t at = code / 8 * static_cast<uint64_t>(width);
    const uint64_t groups = KernelGroups((count - code) / 8, room - at, width);
    if (groups == 0) break;
    const uint64_t n = groups * 8;
    if (encoder.Pack(src + code, static_cast<size_t>(groups), dst + at) != CodecResult::kOk &&
        !EncodeEach(encoder, src, code, code + n, dst)) {
      return false;
    }
    code += n;
  }
  return EncodeEach(encoder, src, code, count, dst);
}

Status ReadArchiveBytes(int fd, uint8_t* dst, size_t n, uint64_t offset) {
  errno = 0;
  const int64_t got = ReadUpTo(fd, dst, n, offset);
  if (got == static_cast<int64_t>(n)) return Status::kOk;
  return got >= 0 && errno == 0 ? Status::kChanged : Status::kIo;
}

Status DecodeCodesAt(const CodeDecoder& decoder, uint64_t codesAt, uint64_t first, size_t n,
                     uint8_t* dst, const PackedRead& read) {
  // Codes restored per read (a multiple of 8).
  constexpr uint64_t kReadCodes = 16384;
  const int width = decoder.bitsize();
  uint8_t packed[kReadCodes + kCodecSlop];
  uint64_t code = first;
  const uint64_t end = first + n;
  while (code < end) {
    // A chunk starts on the group that holds `code`, so its packed bytes
    // begin on a byte boundary with code `skip` of the chunk.
    const uint64_t groupStart = code / 8 * 8;
    const uint64_t skip = code - groupStart;
    const uint64_t count = std::min(end - code, kReadCodes - skip);
    const uint64_t byteStart = groupStart / 8 * static_cast<uint64_t>(width);
    const size_t bytes = static_cast<size_t>(PackedBytes(code + count, width) - byteStart);
    const Status status = read(packed, bytes, codesAt + byteStart);
    if (status != Status::kOk) return status;
    // Zeros after the bytes read, for the kernels' reach past the groups.
    std::memset(packed + bytes, 0, kCodecSlop);
    if (!DecodeSpan(decoder, packed, bytes + kCodecSlop, skip, static_cast<size_t>(count), dst)) {
      return Status::kDamaged;
    }
    code += count;
    dst += count;
  }
  return Status::kOk;
}

}  // namespace engine
