// The library's view of an archive: the header and list, the restored
// length by the end rule, and spans of codes packed or unpacked with the
// codec kernels, never touching a byte outside the spans given.
#ifndef VORN_LIB_CODES_H
#define VORN_LIB_CODES_H

#include <cstddef>
#include <cstdint>

#include "engine/codec_link.h"
#include "lib/vorn.h"

namespace libvorn {

inline constexpr size_t kHeaderSize = 5;         // magic and count byte
inline constexpr size_t kLongestHead = 5 + 256;  // header and the longest list

// What the header and the byte-value list of an archive say.
struct Layout {
  int entries = 0;         // listed values, 1 to 256
  int width = 0;           // code width, 0 to 8
  uint8_t list[256] = {};  // code i stands for list[i]
  uint64_t codesAt = 0;    // offset of the packed codes
  uint64_t codeBytes = 0;  // bytes of packed codes
};

// Reads the layout of an archive of `archiveSize` bytes whose first
// min(archiveSize, kLongestHead) bytes are at `head`. VORN_ERROR_NOT_ARCHIVE
// for fewer than five bytes or another magic, VORN_ERROR_DAMAGED for a list
// cut short.
vorn_status ReadLayout(const uint8_t* head, uint64_t archiveSize, Layout& layout);

// The number of codes the archive holds, given the last packed byte (unused
// when there is none): every code up to the first one that reaches into the
// last byte, then the codes after it in that byte up to the last one that
// is not zero. A width-0 archive holds none and restores only as the empty
// file's (the one value 0x00, no bytes after the list): otherwise
// VORN_ERROR_DAMAGED.
vorn_status RestoredLength(const Layout& layout, uint8_t lastByte, uint64_t& length);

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
bool DecodeSpan(const Decoder& decoder, const uint8_t* packed, size_t bytes, uint64_t first,
                size_t count, uint8_t* dst);

// Packs `count` values (a multiple of 8 unless it is the last span of a run)
// as codes from bit 0 of `dst`, which has room for PackedBytes(count) bytes
// and is written nowhere else; the last byte's unused bits are zero.
// Returns false when a value has no code.
bool EncodeSpan(const Encoder& encoder, const uint8_t* src, size_t count, uint8_t* dst);

}  // namespace libvorn

#endif  // VORN_LIB_CODES_H
