// The codec's kernels by family, for the constructors in codec.cpp, which
// make the one runtime choice between them: the scalar family
// (codec_scalar.cpp) has a kernel for every table, the AVX2 family
// (codec_avx2.cpp) for most. The scalar group kernels are here, since the
// vector kernels finish their last groups with them.
#ifndef VORN_ENGINE_CODEC_KERNELS_H
#define VORN_ENGINE_CODEC_KERNELS_H

#include <cstddef>
#include <cstdint>
#include <utility>

#include "engine/kernels/codec.h"

namespace engine::codec {

// Portable: any processor, either byte order. The word loads and stores
// assemble big-endian words byte by byte (compilers turn them into one
// load or store and a swap where that is right).

inline uint64_t LoadBigEndian64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
  return v;
}

inline void StoreBigEndian64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (56 - 8 * i));
}

inline CodecResult Result(uint16_t seen) {
  return (seen & kNoEntry) ? CodecResult::kUntranslatable : CodecResult::kOk;
}

// Each group: 8 lookups, shifted into one word, stored as 8 bytes of which
// the first B count (8 - B bytes of slop).
template <int B>
CodecResult PackScalar(const EncoderTables& t, const uint8_t* src, size_t groups, uint8_t* dst) {
  constexpr uint64_t mask = (uint64_t{1} << B) - 1;
  uint16_t seen = 0;
  for (size_t g = 0; g < groups; ++g, src += 8, dst += B) {
    uint64_t bits = 0;
    for (int k = 0; k < 8; ++k) {
      const uint16_t e = t.entry[src[k]];
      seen = static_cast<uint16_t>(seen | e);
      bits |= (e & mask) << (64 - B * (k + 1));
    }
    StoreBigEndian64(dst, bits);
  }
  return Result(seen);
}

template <int B>
CodecResult UnpackScalar(const DecoderTables& t, const uint8_t* src, size_t groups, uint8_t* dst) {
  constexpr uint64_t mask = (uint64_t{1} << B) - 1;
  uint16_t seen = 0;
  for (size_t g = 0; g < groups; ++g, src += B, dst += 8) {
    const uint64_t bits = LoadBigEndian64(src);
    for (int k = 0; k < 8; ++k) {
      const uint16_t e = t.entry[(bits >> (64 - B * (k + 1))) & mask];
      seen = static_cast<uint16_t>(seen | e);
      dst[k] = static_cast<uint8_t>(e);
    }
  }
  return Result(seen);
}

// Width 8: one lookup a byte; both directions.
inline CodecResult Translate(const uint16_t* entry, const uint8_t* src, size_t n, uint8_t* dst) {
  uint16_t seen = 0;
  for (size_t i = 0; i < n; ++i) {
    const uint16_t e = entry[src[i]];
    seen = static_cast<uint16_t>(seen | e);
    dst[i] = static_cast<uint8_t>(e);
  }
  return Result(seen);
}

constexpr std::make_index_sequence<7> kWidths1To7{};

// The scalar kernel for a prepared table; `identity`: width 8 and every
// value its own code.
PackFn ScalarPacker(const EncoderTables& t, bool identity);
UnpackFn ScalarUnpacker(const DecoderTables& t, bool identity);

#ifdef VORN_X86_KERNELS
// The AVX2 kernel for a prepared table, or null where the family has none
// (width 0, the identity, a table without codes): the scalar kernel then
// serves. The encoder's may fill the table's ranged description.
PackFn Avx2Packer(EncoderTables& t, bool identity);
UnpackFn Avx2Unpacker(const DecoderTables& t, bool identity);
#endif

}  // namespace engine::codec

#endif  // VORN_ENGINE_CODEC_KERNELS_H
