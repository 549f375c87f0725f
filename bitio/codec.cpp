/*
 * Packs byte values into codes of 0 to 8 bits and unpacks them again, 8 codes (one group) at a
 * time. The CodeEncoder and CodeDecoder constructors do the deciding: they copy the caller's
 * 256-entry table, derive from it the forms the kernels need, and store a pointer to one kernel
 * picked by width, table shape and processor. A kernel ORs the no-entry marks it meets into one
 * accumulator and tests that after its loop, so a run reported as untranslatable may already have
 * written output, which the caller has to discard. The kernel families are interchangeable in
 * result; the processor's features and a process-wide limit, read at construction, choose between
 * them.
 */
#include "bitio/codec.h"

#include <atomic>
#include <cstring>
#include <utility>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define VORN_X86_KERNELS 1
#endif

namespace codec {

// The function-local static runs the probe on the first call, and the language makes that
// initialization happen once even when threads race; later calls return the same object.
const CpuFeatures& Cpu() {
  static const CpuFeatures features = [] {
    CpuFeatures f;
#ifdef VORN_X86_KERNELS
    __builtin_cpu_init();
    f.ssse3 = __builtin_cpu_supports("ssse3");
    f.avx2 = __builtin_cpu_supports("avx2");
    f.bmi2 = __builtin_cpu_supports("bmi2");
#endif
    return f;
  }();
  return features;
}

// Tests the widest family first, so a processor with both AVX2 and BMI2 reports kAvx2.
Kernels Available() {
  const CpuFeatures& f = Cpu();
  if (f.avx2) return Kernels::kAvx2;
  if (f.bmi2) return Kernels::kBmi2;
  return Kernels::kScalar;
}

namespace {

// Read only while an encoder or decoder is being constructed. The starting value is the top
// family, which means no restriction. Relaxed order is enough because the value stands alone and
// publishes no other data.
std::atomic<Kernels> limit{Kernels::kAvx2};

// The family that an object constructed now uses.
Kernels Chosen() {
  const Kernels most = limit.load(std::memory_order_relaxed);
  const Kernels have = Available();
  // Takes the lower of the two by numeric value, so the enumerators of Kernels must stay ordered
  // from least to most demanding. With a limit of kScalar on an AVX2 machine, kScalar wins.
  return static_cast<int>(have) < static_cast<int>(most) ? have : most;
}

// ---------------------------------------------------------------- scalar
// Portable: any processor, either byte order. The word loads and stores
// assemble big-endian words byte by byte (compilers turn them into one
// load or store and a swap where that is right).

inline uint64_t LoadBigEndian64(const uint8_t* p) {
  // The first stream byte ends up in the top 8 bits, so the first code of a group sits at the top
  // of the word, matching the stream's most-significant-bit-first order.
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
  return v;
}

inline void StoreBigEndian64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (56 - 8 * i));
}

// The mark survives ORing, so one test after a loop covers every entry it looked up and the loops
// need no branch per item. It tells that some item failed, not which one; BitIO finds that by
// redoing the batch code by code.
CodecResult Result(uint16_t seen) {
  return (seen & kNoEntry) ? CodecResult::kUntranslatable : CodecResult::kOk;
}

// Each group: 8 lookups, shifted into one word, stored as 8 bytes of which
// the first B count (8 - B bytes of slop).
template <int B>
CodecResult PackScalar(const EncoderTables& t, const uint8_t* src, size_t groups, uint8_t* dst) {
  // Also strips the no-entry mark, which lies above the code bits, so a missing entry cannot spill
  // into its neighbours' bits.
  constexpr uint64_t mask = (uint64_t{1} << B) - 1;
  uint16_t seen = 0;
  for (size_t g = 0; g < groups; ++g, src += 8, dst += B) {
    uint64_t bits = 0;
    for (int k = 0; k < 8; ++k) {
      const uint16_t e = t.entry[src[k]];
      seen = static_cast<uint16_t>(seen | e);
      // With B = 3 the shifts are 61, 58, ... 40. Codes 1 2 3 4 5 6 7 0 give 001 010 011 100 101
      // 110 111 000, stored as 29 CB B8 (hex) and five zero bytes. The next group starts at dst +
      // 3 and overwrites those zeros; after the last group they remain, so the destination needs 8
      // - B spare bytes.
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
    // Reads 8 bytes although the group has only B, so 8 - B bytes past the last group must be
    // readable. Their bits lie below those the shifts pick out and do not affect the result.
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
CodecResult Translate(const uint16_t* entry, const uint8_t* src, size_t n, uint8_t* dst) {
  uint16_t seen = 0;
  for (size_t i = 0; i < n; ++i) {
    const uint16_t e = entry[src[i]];
    seen = static_cast<uint16_t>(seen | e);
    dst[i] = static_cast<uint8_t>(e);
  }
  return Result(seen);
}

CodecResult PackBytes(const EncoderTables& t, const uint8_t* src, size_t groups, uint8_t* dst) {
  return Translate(t.entry, src, groups * 8, dst);
}

CodecResult UnpackBytes(const DecoderTables& t, const uint8_t* src, size_t groups, uint8_t* dst) {
  return Translate(t.entry, src, groups * 8, dst);
}

// Width 8, every item its own translation.
CodecResult PackCopy(const EncoderTables&, const uint8_t* src, size_t groups, uint8_t* dst) {
  // No table check is needed: the constructor picks this kernel only after finding that each of
  // the 256 values has a code equal to itself.
  std::memcpy(dst, src, groups * 8);
  return CodecResult::kOk;
}

CodecResult UnpackCopy(const DecoderTables&, const uint8_t* src, size_t groups, uint8_t* dst) {
  std::memcpy(dst, src, groups * 8);
  return CodecResult::kOk;
}

// Width 0: no bits; every value must have a code, every code is 0.
CodecResult PackNothing(const EncoderTables& t, const uint8_t* src, size_t groups, uint8_t*) {
  uint16_t seen = 0;
  for (size_t i = 0; i < groups * 8; ++i) seen = static_cast<uint16_t>(seen | t.entry[src[i]]);
  return Result(seen);
}

// With no bits to read, each code is 0, so entry 0 alone decides both the fill value and the
// result. Zero groups succeed even when entry 0 is missing, since nothing was looked up.
CodecResult UnpackZeros(const DecoderTables& t, const uint8_t*, size_t groups, uint8_t* dst) {
  std::memset(dst, static_cast<uint8_t>(t.entry[0]), groups * 8);
  return groups > 0 ? Result(t.entry[0]) : CodecResult::kOk;
}

// Expands the indices 0 to 6 into a table of the kernels for widths 1 to 7. The index is not
// checked: the constructors settle width 0 and width 8 before they call this.
template <size_t... I>
PackFn ScalarPack(int bitsize, std::index_sequence<I...>) {
  static constexpr PackFn fns[] = {&PackScalar<static_cast<int>(I) + 1>...};
  return fns[bitsize - 1];
}

template <size_t... I>
UnpackFn ScalarUnpack(int bitsize, std::index_sequence<I...>) {
  static constexpr UnpackFn fns[] = {&UnpackScalar<static_cast<int>(I) + 1>...};
  return fns[bitsize - 1];
}

#ifdef VORN_X86_KERNELS
// ---------------------------------------------------------------- BMI2
// pext gathers the low B bits of each of 8 code bytes into 8B contiguous
// bits (and pdep spreads them back), in place of 8 shifts and masks.

inline uint64_t RepeatedMask(int b) { return 0x0101010101010101ull * ((1u << b) - 1); }

// The target attribute lets this function alone use BMI2 instructions, so the rest of the file
// still runs on processors lacking them. It must therefore be reached only through the family
// choice in the constructors.
template <int B>
__attribute__((target("bmi2"))) CodecResult PackBmi2(const EncoderTables& t, const uint8_t* src,
                                                     size_t groups, uint8_t* dst) {
  const uint64_t spread = RepeatedMask(B);
  uint16_t seen = 0;
  for (size_t g = 0; g < groups; ++g, src += 8, dst += B) {
    uint64_t codes = 0;  // code k in byte 7 - k
    for (int k = 0; k < 8; ++k) {
      const uint16_t e = t.entry[src[k]];
      seen = static_cast<uint16_t>(seen | e);
      codes |= static_cast<uint64_t>(e & 0xFF) << (56 - 8 * k);
    }
    // For B = 3 the mask is 07 in each byte; pext leaves 24 bits at the bottom of the word, and
    // the shift by 40 brings them to the top. The 8 bytes stored, slop included, equal those of
    // PackScalar.
    StoreBigEndian64(dst, _pext_u64(codes, spread) << (64 - 8 * B));
  }
  return Result(seen);
}

template <int B>
__attribute__((target("bmi2"))) CodecResult UnpackBmi2(const DecoderTables& t, const uint8_t* src,
                                                       size_t groups, uint8_t* dst) {
  const uint64_t spread = RepeatedMask(B);
  uint16_t seen = 0;
  for (size_t g = 0; g < groups; ++g, src += B, dst += 8) {
    // Moves the group's 8B bits down to the bottom, then pdep deals them out B at a time to the
    // low end of each byte. The first code lands in the top byte, which is why the loop below
    // shifts by 56 first.
    const uint64_t codes = _pdep_u64(LoadBigEndian64(src) >> (64 - 8 * B), spread);
    for (int k = 0; k < 8; ++k) {
      const uint16_t e = t.entry[(codes >> (56 - 8 * k)) & 0xFF];
      seen = static_cast<uint16_t>(seen | e);
      dst[k] = static_cast<uint8_t>(e);
    }
  }
  return Result(seen);
}

template <size_t... I>
PackFn Bmi2Pack(int bitsize, std::index_sequence<I...>) {
  static constexpr PackFn fns[] = {&PackBmi2<static_cast<int>(I) + 1>...};
  return fns[bitsize - 1];
}

template <size_t... I>
UnpackFn Bmi2Unpack(int bitsize, std::index_sequence<I...>) {
  static constexpr UnpackFn fns[] = {&UnpackBmi2<static_cast<int>(I) + 1>...};
  return fns[bitsize - 1];
}

// ---------------------------------------------------------------- AVX2
// 32 codes (4 groups, 4B bytes) per step. Within each 64-bit lane the 8
// codes of a group are merged in three halving steps (bytes to 16-bit
// pairs, pairs to 32-bit quads, quads to the 8B-bit group), and a byte
// shuffle puts each group's B bytes in stream order; unpacking runs the
// same steps backwards. Byte values and codes are looked up 16 at a time
// with byte shuffles, one shuffle per row of 16 table entries.

// Within each 128-bit half: the B bytes of its first group, then those of
// its second, big-endian; the other bytes 0.
template <int B>
__attribute__((target("avx2"))) inline __m256i GroupBytesToStream() {
  alignas(32) int8_t idx[32];
  for (int half = 0; half < 2; ++half) {
    for (int j = 0; j < 16; ++j) {
      // A negative index makes the byte shuffle write 0. For B = 3 each half becomes 2 1 0 10 9 8
      // and then ten zeros: the lanes hold their groups with the last byte lowest, so each group
      // is read backwards.
      int8_t from = -128;
      if (j < B) from = static_cast<int8_t>(B - 1 - j);
      else if (j < 2 * B) from = static_cast<int8_t>(8 + 2 * B - 1 - j);
      idx[16 * half + j] = from;
    }
  }
  return _mm256_load_si256(reinterpret_cast<const __m256i*>(idx));
}

// The inverse: each 64-bit lane gets its group's B bytes, the last in its
// lowest byte, zeros above.
template <int B>
__attribute__((target("avx2"))) inline __m256i StreamToGroupBytes() {
  alignas(32) int8_t idx[32];
  for (int half = 0; half < 2; ++half) {
    for (int lane = 0; lane < 2; ++lane) {
      for (int i = 0; i < 8; ++i) {
        // For B = 3 the first lane takes bytes 2 1 0 and the second 5 4 3, counted from the start
        // of the half. This relies on the caller loading each half from the first byte of its own
        // pair of groups.
        idx[16 * half + 8 * lane + i] = i < B ? static_cast<int8_t>(lane * B + B - 1 - i) : -128;
      }
    }
  }
  return _mm256_load_si256(reinterpret_cast<const __m256i*>(idx));
}

template <int B>
__attribute__((target("avx2"))) inline __m256i MergeCodes(__m256i codes, __m256i toStream) {
  __m256i pairs;  // first code above the second, in 16 bits
  // maddubs treats its multipliers as signed bytes. 1 << B fits up to B = 6 (64), but 128 for B =
  // 7 would be taken as -128, so that width uses shifts. For B = 3, codes 1 and 2 give 1 * 8 + 2 =
  // 10.
  if constexpr (B <= 6) {
    pairs = _mm256_maddubs_epi16(codes, _mm256_set1_epi16(static_cast<int16_t>((1 << 8) | (1 << B))));
  } else {
    pairs = _mm256_or_si256(_mm256_slli_epi16(_mm256_and_si256(codes, _mm256_set1_epi16(0xFF)), B),
                            _mm256_srli_epi16(codes, 8));
  }
  // The same step on 16-bit halves: for B = 3, pairs 10 (codes 1 2) and 28 (codes 3 4) give 10 *
  // 64 + 28 = 668. At B = 7 the multiplier is 1 << 14, which still fits a signed 16-bit value.
  const __m256i quads = _mm256_madd_epi16(pairs, _mm256_set1_epi32((1 << 16) | (1 << (2 * B))));
  // The first quad is in the lane's low 32 bits but belongs on top, so it is moved to bit 4B,
  // directly above the second quad. The left shift by 32 first pushes the second quad out of the
  // way.
  const __m256i groups = _mm256_or_si256(_mm256_srli_epi64(_mm256_slli_epi64(quads, 32), 32 - 4 * B),
                                         _mm256_srli_epi64(quads, 32));
  return _mm256_shuffle_epi8(groups, toStream);
}

template <int B>
__attribute__((target("avx2"))) inline __m256i SplitCodes(__m256i stream, __m256i toGroups) {
  const __m256i groups = _mm256_shuffle_epi8(stream, toGroups);
  // The earlier half of the codes goes to the lower position, since lower bytes are earlier in
  // memory. For B = 3 the group 29CBB8 (hex) splits into 29C low and BB8 high; the next two steps
  // do likewise with 2B and B bits.
  const __m256i quads = _mm256_or_si256(
      _mm256_srli_epi64(groups, 4 * B),
      _mm256_slli_epi64(_mm256_and_si256(groups, _mm256_set1_epi64x((int64_t{1} << (4 * B)) - 1)), 32));
  const __m256i pairs = _mm256_or_si256(
      _mm256_srli_epi32(quads, 2 * B),
      _mm256_slli_epi32(_mm256_and_si256(quads, _mm256_set1_epi32((1 << (2 * B)) - 1)), 16));
  return _mm256_or_si256(_mm256_srli_epi16(pairs, B),
                         _mm256_slli_epi16(_mm256_and_si256(pairs, _mm256_set1_epi16((1 << B) - 1)), 8));
}

// The AVX2 byte shuffle looks up within each 128-bit half separately, so both halves need a copy
// of the 16 entries. The load is an aligned one: row16 must lie on a 16-byte boundary.
__attribute__((target("avx2"))) inline __m256i Row(const uint8_t* row16) {
  return _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(row16)));
}

// The byte of row r's table for each byte x whose high nibble is r, else 0:
// x ^ (r << 4) is below 16 exactly then, and adding 0x70 with saturation
// keeps its low nibble with bit 7 clear; any other x ends at 0x80 or more,
// which the shuffle turns into 0.
__attribute__((target("avx2"))) inline __m256i RowLookup(__m256i x, __m256i rowBase, __m256i table) {
  // For row 4, x = 4B (hex) gives 0B, then 7B, and picks entry 11; x = 5B gives 1B, then 8B, and
  // yields 0. Without saturation a large difference such as FB would wrap to 6B and pick an entry
  // wrongly.
  const __m256i index = _mm256_adds_epu8(_mm256_xor_si256(x, rowBase), _mm256_set1_epi8(0x70));
  return _mm256_shuffle_epi8(table, index);
}

template <int B, int Rows>
__attribute__((target("avx2"))) CodecResult PackAvx2(const EncoderTables& t, const uint8_t* src,
                                                     size_t groups, uint8_t* dst) {
  __m256i rowBase[Rows];
  __m256i rowCodes[Rows];
  for (int r = 0; r < Rows; ++r) {
    rowBase[r] = _mm256_set1_epi8(static_cast<char>(t.rowHigh[r] << 4));
    rowCodes[r] = Row(t.rowCodes[r]);
  }
  const __m256i toStream = GroupBytesToStream<B>();
  const __m256i zero = _mm256_setzero_si256();
  const __m256i one = _mm256_set1_epi8(1);
  __m256i missing = zero;
  const size_t blocks = groups / 4;
  for (size_t i = 0; i < blocks; ++i, src += 32, dst += 4 * B) {
    const __m256i values = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src));
    __m256i codePlusOne = zero;
    for (int r = 0; r < Rows; ++r) {
      // The rows in use have distinct high nibbles, so at most one lookup per byte is nonzero and
      // OR combines them. Row codes are stored plus one, so a 0 left here means the value has no
      // code.
      codePlusOne = _mm256_or_si256(codePlusOne, RowLookup(values, rowBase[r], rowCodes[r]));
    }
    missing = _mm256_or_si256(missing, _mm256_cmpeq_epi8(codePlusOne, zero));
    const __m256i packed = MergeCodes<B>(_mm256_sub_epi8(codePlusOne, one), toStream);
    // Each store writes 16 bytes of which 2B count, so the order matters: the second must
    // overwrite the zeros the first put there. The last step writes 16 - 2B bytes beyond its 4B
    // bytes of output, 10 for B = 3.
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), _mm256_castsi256_si128(packed));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 2 * B), _mm256_extracti128_si256(packed, 1));
  }
  if (_mm256_movemask_epi8(missing) != 0) return CodecResult::kUntranslatable;
  // The 0 to 3 groups left over go to the scalar kernel, src and dst having advanced past the full
  // blocks; its own result covers their missing entries.
  return PackScalar<B>(t, src, groups - blocks * 4, dst);
}

template <int B, DecoderTables::Valid Check>
__attribute__((target("avx2"))) CodecResult UnpackAvx2(const DecoderTables& t, const uint8_t* src,
                                                       size_t groups, uint8_t* dst) {
  // One row for each 16 of the 2^B codes: 1 up to B = 4, then 2, 4 and 8 for B = 5, 6 and 7.
  constexpr int kRows = B <= 4 ? 1 : 1 << (B - 4);
  __m256i rowValues[kRows];
  __m256i rowBase[kRows];
  for (int r = 0; r < kRows; ++r) {
    rowValues[r] = Row(t.rowValues[r]);
    rowBase[r] = _mm256_set1_epi8(static_cast<char>(r << 4));
  }
  const __m256i toGroups = StreamToGroupBytes<B>();
  // When no code is valid this is -1, and the signed comparison below then rejects every code, so
  // an empty table needs no kernel of its own.
  const __m256i lastValid = _mm256_set1_epi8(static_cast<char>(t.validCodes - 1));
  const __m256i validBits = Row(t.validBits);
  // Maps a code's high nibble r (0 to 7) to the bit 1 << r. Code 35 (hex) is valid when
  // validBits[5] has bit 3 set, the layout the decoder's constructor builds.
  const __m256i bitOfRow = _mm256_setr_epi8(1, 2, 4, 8, 16, 32, 64, -128, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2,
                                            4, 8, 16, 32, 64, -128, 0, 0, 0, 0, 0, 0, 0, 0);
  const __m256i nibble = _mm256_set1_epi8(0x0F);
  const __m256i zero = _mm256_setzero_si256();
  __m256i bad = zero;
  const size_t blocks = groups / 4;
  for (size_t i = 0; i < blocks; ++i, src += 4 * B, dst += 32) {
    // Each half gets two groups, 2B bytes, but loads 16, so a step reads up to src + 2B + 16 and
    // the source must be readable that far.
    const __m256i stream = _mm256_inserti128_si256(
        _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(src))),
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 2 * B)), 1);
    const __m256i codes = SplitCodes<B>(stream, toGroups);
    __m256i values;
    if constexpr (kRows == 1) {
      values = _mm256_shuffle_epi8(rowValues[0], codes);  // codes below 16
    } else {
      values = zero;
      for (int r = 0; r < kRows; ++r) {
        values = _mm256_or_si256(values, RowLookup(codes, rowBase[r], rowValues[r]));
      }
    }
    if constexpr (Check == DecoderTables::Valid::kPrefix) {
      bad = _mm256_or_si256(bad, _mm256_cmpgt_epi8(codes, lastValid));  // codes below 128
    } else if constexpr (Check == DecoderTables::Valid::kScattered) {
      // There is no byte-wise shift, so the 16-bit shift drags bits of the neighbouring byte into
      // the upper nibble; the mask removes them.
      const __m256i rowBit =
          _mm256_shuffle_epi8(bitOfRow, _mm256_and_si256(_mm256_srli_epi16(codes, 4), nibble));
      const __m256i valid = _mm256_and_si256(_mm256_shuffle_epi8(validBits, codes), rowBit);
      bad = _mm256_or_si256(bad, _mm256_cmpeq_epi8(valid, zero));
    }
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst), values);
  }
  if (_mm256_movemask_epi8(bad) != 0) return CodecResult::kUntranslatable;
  return UnpackScalar<B>(t, src, groups - blocks * 4, dst);
}

// Rows 1 to 8 each get their own kernel; more rows use all 16 (the unused
// ones are all zeros and find nothing).
template <int B>
PackFn Avx2PackFor(int rows) {
  switch (rows) {
    case 1: return &PackAvx2<B, 1>;
    case 2: return &PackAvx2<B, 2>;
    case 3: return &PackAvx2<B, 3>;
    case 4: return &PackAvx2<B, 4>;
    case 5: return &PackAvx2<B, 5>;
    case 6: return &PackAvx2<B, 6>;
    case 7: return &PackAvx2<B, 7>;
    case 8: return &PackAvx2<B, 8>;
    default: return &PackAvx2<B, 16>;
  }
}

template <size_t... I>
PackFn Avx2Pack(int bitsize, int rows, std::index_sequence<I...>) {
  // Width and row count are template parameters, so the choice takes two stages: this table by
  // width, then the switch by rows.
  static constexpr PackFn (*pick[])(int) = {&Avx2PackFor<static_cast<int>(I) + 1>...};
  return pick[bitsize - 1](rows);
}

template <int B>
UnpackFn Avx2UnpackFor(DecoderTables::Valid valid) {
  switch (valid) {
    case DecoderTables::Valid::kAll: return &UnpackAvx2<B, DecoderTables::Valid::kAll>;
    case DecoderTables::Valid::kPrefix: return &UnpackAvx2<B, DecoderTables::Valid::kPrefix>;
    default: return &UnpackAvx2<B, DecoderTables::Valid::kScattered>;
  }
}

template <size_t... I>
UnpackFn Avx2Unpack(int bitsize, DecoderTables::Valid valid, std::index_sequence<I...>) {
  static constexpr UnpackFn (*pick[])(DecoderTables::Valid) = {&Avx2UnpackFor<static_cast<int>(I) + 1>...};
  return pick[bitsize - 1](valid);
}
#endif  // VORN_X86_KERNELS

constexpr std::make_index_sequence<7> kWidths1To7{};

}  // namespace

// Returns the previous limit so that a caller can put it back. Encoders and decoders already
// constructed keep the kernels they have.
Kernels LimitKernels(Kernels most) { return limit.exchange(most); }

}  // namespace codec

using codec::DecoderTables;
using codec::EncoderTables;
using codec::Kernels;

CodeEncoder::CodeEncoder(const uint16_t (&codeOf)[256], int16_t bitsize) {
  EncoderTables& t = tables_;
  t.bitsize = bitsize;
  std::memcpy(t.entry, codeOf, sizeof t.entry);
  // Clamped so that the shifts below stay within the tables' range whatever width is passed;
  // t.bitsize keeps the value as given.
  const int width = bitsize < 0 ? 0 : bitsize > 8 ? 8 : bitsize;
  const uint16_t mask = static_cast<uint16_t>((1u << width) - 1);
  t.complete = true;
  bool identity = width == 8;
  for (int v = 0; v < 256; ++v) {
    const bool has = !(t.entry[v] & kNoEntry);
    t.complete = t.complete && has;
    t.code[v] = has ? static_cast<uint8_t>(t.entry[v] & mask) : 0;
    identity = identity && has && (t.entry[v] & 0xFF) == v;
  }
  // Keeps only the rows of 16 values in which some value has a code, because the AVX2 kernel does
  // one lookup per row. A table with codes only for the values 30 to 39 (hex) needs a single row.
  for (int high = 0; high < 16; ++high) {
    bool used = false;
    for (int low = 0; low < 16; ++low) used = used || !(t.entry[high << 4 | low] & kNoEntry);
    if (!used) continue;
    t.rowHigh[t.rows] = static_cast<uint8_t>(high);
    for (int low = 0; low < 16; ++low) {
      const int v = high << 4 | low;
      // The plus one leaves 0 free to mean no code. Up to width 7 the sum is at most 128 and fits;
      // at width 8 code 255 would wrap to 0, but the width 8 kernels do not read these rows.
      t.rowCodes[t.rows][low] = (t.entry[v] & kNoEntry) ? 0 : static_cast<uint8_t>(t.code[v] + 1);
    }
    ++t.rows;
  }

  const Kernels family = codec::Chosen();
  if (bitsize < 1 || bitsize > 8) {
    pack_ = &codec::PackNothing;  // width 0 (other widths are never given)
    return;
  }
  if (bitsize == 8) {
    pack_ = identity ? &codec::PackCopy : &codec::PackBytes;
    return;
  }
  // The scalar kernel is the fallback, replaced below when a faster family is allowed.
  pack_ = codec::ScalarPack(bitsize, codec::kWidths1To7);
#ifdef VORN_X86_KERNELS
  if (family == Kernels::kAvx2 && t.rows > 0) {
    pack_ = codec::Avx2Pack(bitsize, t.rows, codec::kWidths1To7);
    kernels_ = Kernels::kAvx2;
  } else if (family >= Kernels::kBmi2) {
    pack_ = codec::Bmi2Pack(bitsize, codec::kWidths1To7);
    kernels_ = Kernels::kBmi2;
  }
#else
  (void)family;
#endif
}

CodeDecoder::CodeDecoder(const uint16_t (&symbolOf)[256], int16_t bitsize) {
  DecoderTables& t = tables_;
  t.bitsize = bitsize;
  std::memcpy(t.entry, symbolOf, sizeof t.entry);
  const int width = bitsize < 0 ? 0 : bitsize > 8 ? 8 : bitsize;
  const int codes = 1 << width;
  bool identity = width == 8;
  bool prefix = true;  // the valid codes so far are 0 .. validCodes - 1
  int valid = 0;
  for (int c = 0; c < codes; ++c) {
    const bool has = !(t.entry[c] & kNoEntry);
    t.value[c] = static_cast<uint8_t>(t.entry[c]);
    identity = identity && has && t.value[c] == c;
    if (has) {
      // valid counts the valid codes before c, so it equals c only while there has been no gap.
      // With codes 0, 1 and 3 valid, c = 3 meets a count of 2 and prefix turns false for good.
      prefix = prefix && valid == c;
      ++valid;
      // One byte per low nibble, one bit per high nibble. Codes from 128 up would share bits with
      // lower ones, but they occur only at width 8, whose kernels use neither validBits nor
      // rowValues.
      t.validBits[c & 15] = static_cast<uint8_t>(t.validBits[c & 15] | (1u << ((c >> 4) & 7)));
    }
    if (c < 128) t.rowValues[c >> 4][c & 15] = t.value[c];
  }
  t.validCodes = valid;
  // kAll must be tested first, since a full table also counts as a prefix. It lets the AVX2 kernel
  // drop the validity check, while a prefix costs one comparison and a scattered set two lookups.
  t.valid = valid == codes ? DecoderTables::Valid::kAll
            : prefix       ? DecoderTables::Valid::kPrefix
                           : DecoderTables::Valid::kScattered;

  const Kernels family = codec::Chosen();
  if (bitsize < 1 || bitsize > 8) {
    unpack_ = &codec::UnpackZeros;
    return;
  }
  if (bitsize == 8) {
    unpack_ = identity ? &codec::UnpackCopy : &codec::UnpackBytes;
    return;
  }
  unpack_ = codec::ScalarUnpack(bitsize, codec::kWidths1To7);
#ifdef VORN_X86_KERNELS
  // Unlike the encoder, no row count is needed: the number of rows follows from the width alone.
  if (family == Kernels::kAvx2) {
    unpack_ = codec::Avx2Unpack(bitsize, t.valid, codec::kWidths1To7);
    kernels_ = Kernels::kAvx2;
  } else if (family >= Kernels::kBmi2) {
    unpack_ = codec::Bmi2Unpack(bitsize, codec::kWidths1To7);
    kernels_ = Kernels::kBmi2;
  }
#else
  (void)family;
#endif
}
