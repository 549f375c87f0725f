// The scalar family: a kernel for every width and table, on any processor.
#include <cstring>

#include "engine/kernels/codec_kernels.h"

namespace engine::codec {

namespace {

// At width 8 a group is 8 bytes on both sides, so 3 groups translate exactly 24 bytes, with no
// slop written past the last group.
CodecResult PackBytes(const EncoderTables& t, const uint8_t* src, size_t groups, uint8_t* dst) {
  return Translate(t.entry, src, groups * 8, dst);
}

CodecResult UnpackBytes(const DecoderTables& t, const uint8_t* src, size_t groups, uint8_t* dst) {
  return Translate(t.entry, src, groups * 8, dst);
}

// Width 8, every item its own translation.
CodecResult PackCopy(const EncoderTables&, const uint8_t* src, size_t groups, uint8_t* dst) {
  // The test keeps memcpy from being called with null pointers for an empty span, which is
  // undefined even for a size of 0.
  if (groups > 0) std::memcpy(dst, src, groups * 8);
  return CodecResult::kOk;
}

CodecResult UnpackCopy(const DecoderTables&, const uint8_t* src, size_t groups, uint8_t* dst) {
  if (groups > 0) std::memcpy(dst, src, groups * 8);
  return CodecResult::kOk;
}

// Width 0: no bits; every value must have a code, every code is 0.
CodecResult PackNothing(const EncoderTables& t, const uint8_t* src, size_t groups, uint8_t*) {
  uint16_t seen = 0;
  // The entries are ORed together and tested once at the end, so a value without a code doesn't
  // stop the loop.
  for (size_t i = 0; i < groups * 8; ++i) seen = static_cast<uint16_t>(seen | t.entry[src[i]]);
  return Result(seen);
}

// No input is read: each output byte is the value of code 0, the only code at this width, which
// need not be zero.
CodecResult UnpackZeros(const DecoderTables& t, const uint8_t*, size_t groups, uint8_t* dst) {
  // Without output, a missing entry for code 0 is no failure.
  if (groups == 0) return CodecResult::kOk;
  std::memset(dst, static_cast<uint8_t>(t.entry[0]), groups * 8);
  return Result(t.entry[0]);
}

template <size_t... I>
PackFn ScalarPack(int bitsize, std::index_sequence<I...>) {
  // Widths start at 1, so width 5 is at index 4; widths 0 and 8 must be handled before this
  // lookup.
  static constexpr PackFn fns[] = {&PackScalar<static_cast<int>(I) + 1>...};
  return fns[bitsize - 1];
}

template <size_t... I>
UnpackFn ScalarUnpack(int bitsize, std::index_sequence<I...>) {
  static constexpr UnpackFn fns[] = {&UnpackScalar<static_cast<int>(I) + 1>...};
  return fns[bitsize - 1];
}

}  // namespace

PackFn ScalarPacker(const EncoderTables& t, bool identity) {
  if (t.bitsize < 1 || t.bitsize > 8) return &PackNothing;  // width 0 (other widths are never given)
  if (t.bitsize == 8) return identity ? &PackCopy : &PackBytes;
  return ScalarPack(t.bitsize, kWidths1To7);
}

UnpackFn ScalarUnpacker(const DecoderTables& t, bool identity) {
  // This test comes first because width 0 would index the table at -1.
  if (t.bitsize < 1 || t.bitsize > 8) return &UnpackZeros;
  if (t.bitsize == 8) return identity ? &UnpackCopy : &UnpackBytes;
  return ScalarUnpack(t.bitsize, kWidths1To7);
}

}  // namespace engine::codec
