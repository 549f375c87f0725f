// The archive's layout rules, for the programs and the library alike: the
// head (magic, count byte, list), the archive's size, the restored length
// by the end rule, the width-0 rule, the code indexes, and spans of codes
// packed or unpacked with the codec kernels, never touching a byte outside
// the spans given (the one driver of the kernels).
#ifndef VORN_ENGINE_CODES_H
#define VORN_ENGINE_CODES_H

#include <cstddef>
#include <cstdint>
#include <functional>

#include "engine/kernels/codec.h"
#include "engine/status.h"

namespace engine {

inline constexpr size_t kHeaderSize = 5;         // magic and count byte
inline constexpr size_t kLongestHead = kHeaderSize + 256;  // header and the longest list

// What the header and the byte-value list of an archive say.
struct Layout {
  int entries = 0;         // listed values, 1 to 256
  int width = 0;           // code width, 0 to 8
  uint8_t list[256] = {};  // code i stands for list[i]
  uint64_t codesAt = 0;    // offset of the packed codes
  uint64_t codeBytes = 0;  // bytes of packed codes
};

// Whether the first kMagicSize bytes at `head` are the archive's magic.
bool HasMagic(const uint8_t* head);

// The number of listed values that a count byte announces.
inline int ListedEntries(uint8_t countByte) { return countByte + 1; }

// The count byte that announces `entries` listed values (1 to 256).
inline uint8_t CountByte(int entries) { return static_cast<uint8_t>(entries - 1); }

// Bytes of the magic, the count byte and a list of `entries` values.
inline size_t HeadSize(int entries) { return kHeaderSize + static_cast<size_t>(entries); }

// Writes the magic, the count byte and the list; returns HeadSize(entries).
size_t WriteHead(const uint8_t* list, int entries, uint8_t* dst);

// The size of the archive of `length` bytes whose list has `entries`
// values: the head, then the codes of the code width packed into bytes.
uint64_t ArchiveSize(int entries, uint64_t length);

// Reads the layout of an archive of `archiveSize` bytes whose first
// min(archiveSize, kLongestHead) bytes are at `head`. Status::kNotArchive
// for fewer than five bytes or another magic, Status::kDamaged for a list
// cut short.
Status ReadLayout(const uint8_t* head, uint64_t archiveSize, Layout& layout);

// The number of codes the archive holds, given the last packed byte (unused
// when there is none): every code up to the first one that reaches into the
// last byte, then the codes after it in that byte up to the last one that
// is not zero. A width-0 archive holds none and restores only as the empty
// file's (the one value 0x00, no bytes after the list): otherwise
// Status::kDamaged.
Status RestoredLength(const Layout& layout, uint8_t lastByte, uint64_t& length);

// The end rule inside the last packed byte: of the codes of `width` bits
// that follow its first `usedBits` bits (where a code ends), the number up
// to the last one that is not zero; the zero bits after that are fill.
int CodesAfterInLastByte(int width, uint8_t lastByte, int usedBits);

// The width-0 rule: a width-0 archive holds no codes, so only the empty
// file's archive (the one value 0x00, nothing after the list) restores;
// any other would be a one-value file whose length was never stored.
inline bool WidthZeroRestores(uint8_t firstListed, bool bytesAfterList) {
  return firstListed == 0 && !bytesAfterList;
}

// codeOf / symbolOf tables for the codec: the writer's code of each value
// (a value listed twice takes its later code) and the value of each code.
void IndexCodes(const uint8_t* list, int entries, uint16_t (&codeOf)[256]);
void IndexSymbols(const Layout& layout, uint16_t (&symbolOf)[256]);

// `size` as a size_t, or the largest size_t when it does not fit.
inline size_t SizeOrMost(uint64_t size) {
  return size > SIZE_MAX ? SIZE_MAX : static_cast<size_t>(size);
}

// Packed bytes of `count` codes of `width` bits.
uint64_t PackedBytes(uint64_t count, int width);

// Decodes the codes first .. first + count - 1 of the run of codes that
// begins at bit 0 of `packed`, into `dst`. Every bit of them lies in the
// `bytes` bytes at `packed`, and nothing outside those is read. Returns false
// when a code has no value (dst then holds a part of the span).
bool DecodeSpan(const CodeDecoder& decoder, const uint8_t* packed, size_t bytes, uint64_t first,
                size_t count, uint8_t* dst);

// Reads exactly `n` archive bytes at `offset` into `dst`: Status::kOk;
// Status::kChanged when the archive now ends before them (it was cut
// short since it was opened); Status::kIo with errno when a read fails.
// Called by readers that several threads share, so it must allow that.
using PackedRead = std::function<Status(uint8_t* dst, size_t n, uint64_t offset)>;

// PackedRead over the file open on `fd` (positioned reads).
Status ReadArchiveBytes(int fd, uint8_t* dst, size_t n, uint64_t offset);

// Restores codes first .. first + n - 1 of the codes that begin at archive
// offset `codesAt` into `dst`, reading through `read` only the packed bytes
// that hold them, a bounded chunk at a time (the chunk's bytes on the
// stack). The failures of `read` as it gives them; Status::kDamaged for a
// code without a value.
Status DecodeCodesAt(const CodeDecoder& decoder, uint64_t codesAt, uint64_t first, size_t n,
                     uint8_t* dst, const PackedRead& read);

// As DecodeSpan, for a span that may hold a code without a value: decodes
// the codes before the first such code into `dst` and returns how many
// those are (`count` when every code has a value). For the failure paths,
// which write what comes before the damage and no more.
size_t DecodeSpanPrefix(const CodeDecoder& decoder, const uint8_t* packed, size_t bytes,
                        uint64_t first, size_t count, uint8_t* dst);

// Packs `count` values (a multiple of 8 unless it is the last span of a run)
// as codes from bit 0 of `dst`, which has room for PackedBytes(count) bytes
// and is written nowhere else; the last byte's unused bits are zero.
// Returns false when a value has no code.
bool EncodeSpan(const CodeEncoder& encoder, const uint8_t* src, size_t count, uint8_t* dst);

// The same into a `dst` of `room` >= PackedBytes(count) writable bytes: the
// kernels may then leave garbage in the bytes after the span's, which lets
// them take the span's last groups too.
bool EncodeSpan(const CodeEncoder& encoder, const uint8_t* src, size_t count, uint8_t* dst,
                size_t room);

}  // namespace engine

#endif  // VORN_ENGINE_CODES_H
