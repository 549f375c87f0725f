// The sequence archive's small pieces that its census, writer and reader
// share: the head's flags, the step sizes, the little-endian and varint
// fields of its tables and the checked sums of their sizes.
#ifndef VORN_ENGINE_SEQUENCE_BYTES_H
#define VORN_ENGINE_SEQUENCE_BYTES_H

#include <cstddef>
#include <cstdint>
#include <vector>

namespace engine::sequence_detail {

inline constexpr uint8_t kFlagCrlf = 1;          // lines end in CR LF
inline constexpr uint8_t kFlagUnterminated = 2;  // the last line has no line end
inline constexpr uint8_t kFlagHeaderless = 4;    // the first record has no header line
// Version 2: lines end both in LF and in CR LF, each header's and line
// run's end kept in the low bit of its length.
inline constexpr uint8_t kFlagMixedEnds = 8;
inline constexpr uint8_t kKnownFlags = kFlagCrlf | kFlagUnterminated | kFlagHeaderless | kFlagMixedEnds;

// Residues encoded at a time by the writer (a multiple of 8).
inline constexpr size_t kResidueBlock = 64 * 1024;
// Bytes of the file restored per step of a long read.
inline constexpr size_t kReadStep = 1 << 20;

inline void PutU64(std::vector<uint8_t>& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

inline void PutVarint(std::vector<uint8_t>& out, uint64_t v) {
  for (; v >= 0x80; v >>= 7) out.push_back(static_cast<uint8_t>(v | 0x80));
  out.push_back(static_cast<uint8_t>(v));
}

// A header's or a line run's length as the record index keeps it where
// the file's lines end both ways (`mixed`): its line end in the low bit.
inline uint64_t WithLineEnd(uint64_t length, bool cr, bool mixed) { return mixed ? length << 1 | (cr ? 1 : 0) : length; }

inline uint64_t VarintSize(uint64_t v) {
  uint64_t bytes = 1;
  for (; v >= 0x80; v >>= 7) ++bytes;
  return bytes;
}

// Reads a varint of at most 10 bytes that fits in 64 bits from [p, end).
inline bool GetVarint(const uint8_t*& p, const uint8_t* end, uint64_t& v) {
  v = 0;
  for (int shift = 0; shift < 64 && p < end; shift += 7) {
    const uint8_t byte = *p++;
    if (shift == 63 && byte > 1) return false;
    v |= static_cast<uint64_t>(byte & 0x7F) << shift;
    if ((byte & 0x80) == 0) return true;
  }
  return false;
}

inline uint64_t GetU64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = v << 8 | p[i];
  return v;
}

inline bool CheckedAdd(uint64_t& sum, uint64_t v) { return !__builtin_add_overflow(sum, v, &sum); }
inline bool MulAdd(uint64_t& sum, uint64_t a, uint64_t b) {
  uint64_t product = 0;
  return !__builtin_mul_overflow(a, b, &product) && CheckedAdd(sum, product);
}

}  // namespace engine::sequence_detail

#endif  // VORN_ENGINE_SEQUENCE_BYTES_H
