// The AVX2 family, on processors that have it (codec.cpp asks).
#include "engine/kernels/codec_kernels.h"

#ifdef VORN_X86_KERNELS

#include <immintrin.h>

#include <algorithm>
#include <iterator>

namespace engine::codec {

namespace {

// 32 codes (4 groups, 4B bytes) per step. Within each 64-bit lane the 8
// codes of a group are merged in three halving steps (bytes to 16-bit
// pairs, pairs to 32-bit quads, quads to the 8B-bit group), and a byte
// shuffle puts each group's B bytes in stream order; unpacking runs the
// same steps backwards. Byte values and codes are looked up 16 at a time
// with byte shuffles, one shuffle per row of 16 table entries.

// How many codes each unit of MergeCodes' last step holds: 2 (a pair in 16
// bits) at width 4, 4 (a quad in 32 bits) at widths 2 and 6, 8 (a group in
// 64 bits) otherwise. Widths 2, 4 and 6 stop early because their pairs or
// quads already fill whole bytes.
template <int B>
constexpr int CodesPerMergedUnit() {
  return B == 4 ? 2 : (B == 2 || B == 6) ? 4 : 8;
}

// Within each 128-bit half: the B bytes of its first group, then those of
// its second, in stream order; the other bytes 0. The merged units are
// CodesPerMergedUnit<B>() codes each, big-endian within a unit of 16, 32
// or 64 bits whose bits are all codes (B * units bits, whole bytes).
template <int B>
__attribute__((target("avx2"))) inline __m256i GroupBytesToStream() {
  constexpr int kCodes = CodesPerMergedUnit<B>();
  constexpr int kUnitBytes = kCodes == 2 ? 2 : kCodes == 4 ? 4 : 8;  // a unit's size in the vector
  constexpr int kBytesPerUnit = kCodes * B / 8;                     // the stream bytes it holds
  alignas(32) int8_t idx[32];
  for (int half = 0; half < 2; ++half) {
    for (int j = 0; j < 16; ++j) {
      int8_t from = -128;
      if (j < 2 * B) {
        const int unit = j / kBytesPerUnit;
        const int byte = j % kBytesPerUnit;
        from = static_cast<int8_t>(unit * kUnitBytes + kBytesPerUnit - 1 - byte);
      }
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
        idx[16 * half + 8 * lane + i] = i < B ? static_cast<int8_t>(lane * B + B - 1 - i) : -128;
      }
    }
  }
  return _mm256_load_si256(reinterpret_cast<const __m256i*>(idx));
}

template <int B>
__attribute__((target("avx2"))) inline __m256i MergeCodes(__m256i codes, __m256i toStream) {
  __m256i pairs;  // first code above the second, in 16 bits
  if constexpr (B <= 6) {
    pairs = _mm256_maddubs_epi16(codes, _mm256_set1_epi16(static_cast<int16_t>((1 << 8) | (1 << B))));
  } else {
    // 1 << 7 is no signed byte: the first code times 64, twice.
    pairs = _mm256_add_epi16(_mm256_maddubs_epi16(codes, _mm256_set1_epi16((1 << 8) | (1 << 6))),
                             _mm256_maddubs_epi16(codes, _mm256_set1_epi16(1 << 6)));
  }
  if constexpr (CodesPerMergedUnit<B>() == 2) return _mm256_shuffle_epi8(pairs, toStream);
  const __m256i quads = _mm256_madd_epi16(pairs, _mm256_set1_epi32((1 << 16) | (1 << (2 * B))));
  if constexpr (CodesPerMergedUnit<B>() == 4) return _mm256_shuffle_epi8(quads, toStream);
  const __m256i groups = _mm256_or_si256(_mm256_srli_epi64(_mm256_slli_epi64(quads, 32), 32 - 4 * B),
                                         _mm256_srli_epi64(quads, 32));
  return _mm256_shuffle_epi8(groups, toStream);
}

template <int B>
__attribute__((target("avx2"))) inline __m256i SplitCodes(__m256i stream, __m256i toGroups) {
  const __m256i groups = _mm256_shuffle_epi8(stream, toGroups);
  const __m256i quads = _mm256_or_si256(
      _mm256_srli_epi64(groups, 4 * B),
      _mm256_slli_epi64(_mm256_and_si256(groups, _mm256_set1_epi64x((int64_t{1} << (4 * B)) - 1)), 32));
  const __m256i pairs = _mm256_or_si256(
      _mm256_srli_epi32(quads, 2 * B),
      _mm256_slli_epi32(_mm256_and_si256(quads, _mm256_set1_epi32((1 << (2 * B)) - 1)), 16));
  return _mm256_or_si256(_mm256_srli_epi16(pairs, B),
                         _mm256_slli_epi16(_mm256_and_si256(pairs, _mm256_set1_epi16((1 << B) - 1)), 8));
}

__attribute__((target("avx2"))) inline __m256i Row(const uint8_t* row16) {
  return _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(row16)));
}

// Byte lookups, 32 at a time. A table of 256 bytes is 16 rows of 16, one
// per high nibble; a shuffle looks up the low nibble in a row.

__attribute__((target("avx2"))) inline __m256i LowNibbles(__m256i x) {
  return _mm256_and_si256(x, _mm256_set1_epi8(0x0F));
}

__attribute__((target("avx2"))) inline __m256i HighNibbles(__m256i x) {
  return _mm256_and_si256(_mm256_srli_epi16(x, 4), _mm256_set1_epi8(0x0F));
}

// The entry of x in 2^Levels rows (x's high nibble below 2^Levels): each
// half of the rows is looked up, and the two results chosen between by the
// top bit of the row number (a blend takes bit 7 of its selector, which a
// shift brings there). Depth first, so that few results are live at once.
template <int Levels>
__attribute__((target("avx2"))) inline __m256i LookupTreeOf(__m256i x, __m256i low, const __m256i* rows) {
  if constexpr (Levels == 0) {
    return _mm256_shuffle_epi8(_mm256_load_si256(rows), low);
  } else {
    const __m256i first = LookupTreeOf<Levels - 1>(x, low, rows);
    const __m256i second = LookupTreeOf<Levels - 1>(x, low, rows + (1 << (Levels - 1)));
    return _mm256_blendv_epi8(first, second, _mm256_slli_epi16(x, 4 - Levels));
  }
}

template <int Levels>
__attribute__((target("avx2"))) inline __m256i LookupTree(__m256i x, const __m256i* rows) {
  return LookupTreeOf<Levels>(x, LowNibbles(x), rows);
}

// The entry of x in the listed rows (high[r]: the row's high nibble times
// 16), 0xFF for an x whose row is not listed: one shuffle, compare and
// blend per row.
template <int Rows>
__attribute__((target("avx2"))) inline __m256i LookupListed(__m256i x, const __m256i* high,
                                                            const __m256i* rows) {
  const __m256i low = LowNibbles(x);
  const __m256i h = _mm256_and_si256(x, _mm256_set1_epi8(static_cast<char>(0xF0)));
  __m256i found = _mm256_set1_epi8(-1);
  for (int r = 0; r < Rows; ++r) {
    found = _mm256_blendv_epi8(found, _mm256_shuffle_epi8(rows[r], low), _mm256_cmpeq_epi8(h, high[r]));
  }
  return found;
}

// The entry of x in rows 0 to 7, x itself (bit 7 set) for x of 0x80 and
// above: the shuffles take x as it is, since a shuffle reads only the low
// nibble of an index below 0x80 (and gives 0 for the others).
__attribute__((target("avx2"))) inline __m256i LookupLowRows(__m256i x, const __m256i* rows) {
  return _mm256_blendv_epi8(LookupTreeOf<3>(x, x, rows), x, x);
}

// 0xFF for each x whose bit is clear in `valid` (bit h & 7 of
// valid[h >> 3][low nibble], for x's high nibble h).
__attribute__((target("avx2"))) inline __m256i Invalid(__m256i x, __m256i valid0, __m256i valid1) {
  const __m256i bitOf = _mm256_setr_epi8(1, 2, 4, 8, 16, 32, 64, -128, 1, 2, 4, 8, 16, 32, 64, -128, 1, 2, 4,
                                         8, 16, 32, 64, -128, 1, 2, 4, 8, 16, 32, 64, -128);
  const __m256i low = LowNibbles(x);
  const __m256i bits =
      _mm256_blendv_epi8(_mm256_shuffle_epi8(valid0, low), _mm256_shuffle_epi8(valid1, low), x);
  const __m256i bit = _mm256_shuffle_epi8(bitOf, HighNibbles(x));
  return _mm256_cmpeq_epi8(_mm256_and_si256(bits, bit), _mm256_setzero_si256());
}

template <int N>
__attribute__((target("avx2"))) inline void LoadRows(const uint8_t (*rows)[16], __m256i* out) {
  for (int r = 0; r < N; ++r) out[r] = Row(rows[r]);
}

// How a vector encoder of widths 1 to 7 finds codes: in the used rows one
// by one, by a tree over rows 0 to 7 where those hold every code, or by a
// tree over all 16 rows. Its tables hold the code, 0xFF for a value without
// one, so that bit 7 of an entry found marks an untranslatable value.
enum class Lookup { kListed, kLowTree, kTree };

// Up to this many used rows are looked up one by one, more by a tree; a
// tree over rows 0 to 7 already costs less than 6 listed rows.
constexpr int kMaxListedRows = 10;
constexpr int kMaxListedLowRows = 5;

template <int B, Lookup L, int Rows>
__attribute__((target("avx2"))) CodecResult PackAvx2(const EncoderTables& t, const uint8_t* src,
                                                     size_t groups, uint8_t* dst) {
  constexpr int kLoaded = L == Lookup::kListed ? Rows : L == Lookup::kLowTree ? 8 : 16;
  __m256i rowHigh[kLoaded];
  __m256i rowCodes[kLoaded];
  if constexpr (L == Lookup::kListed) {
    for (int r = 0; r < Rows; ++r) rowHigh[r] = _mm256_set1_epi8(static_cast<char>(t.rowHigh[r] << 4));
    LoadRows<Rows>(t.rowCodes, rowCodes);
  } else {
    LoadRows<kLoaded>(t.byHigh, rowCodes);
  }
  const __m256i toStream = GroupBytesToStream<B>();
  __m256i missing = _mm256_setzero_si256();
  const size_t blocks = groups / 4;
  for (size_t i = 0; i < blocks; ++i, src += 32, dst += 4 * B) {
    const __m256i values = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src));
    __m256i codes;
    if constexpr (L == Lookup::kListed) {
      codes = LookupListed<Rows>(values, rowHigh, rowCodes);
    } else if constexpr (L == Lookup::kLowTree) {
      codes = LookupLowRows(values, rowCodes);
    } else {
      codes = LookupTree<4>(values, rowCodes);
    }
    missing = _mm256_or_si256(missing, codes);
    const __m256i packed = MergeCodes<B>(codes, toStream);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), _mm256_castsi256_si128(packed));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 2 * B), _mm256_extracti128_si256(packed, 1));
  }
  if (_mm256_movemask_epi8(missing) != 0) return CodecResult::kUntranslatable;
  return PackScalar<B>(t, src, groups - blocks * 4, dst);
}

// Widths 1 to 7 where each row's values form one range of low nibbles
// whose codes count up with them (as in a table of ranks over runs of
// values such as digits and letters): the code is the row's base plus the
// low nibble, and the range is checked by saturating subtractions that are
// 0 inside it; a few values with other codes are put in by compare and
// blend.
template <int B, int Exceptions>
__attribute__((target("avx2"))) CodecResult PackAvx2Ranged(const EncoderTables& t, const uint8_t* src,
                                                           size_t groups, uint8_t* dst) {
  const __m256i base = Row(t.rangeBase);
  const __m256i first = Row(t.rangeFirst);
  const __m256i last = Row(t.rangeLast);
  __m256i exceptionValue[Exceptions > 0 ? Exceptions : 1];
  __m256i exceptionCode[Exceptions > 0 ? Exceptions : 1];
  for (int e = 0; e < Exceptions; ++e) {
    exceptionValue[e] = _mm256_set1_epi8(static_cast<char>(t.exceptionValue[e]));
    exceptionCode[e] = _mm256_set1_epi8(static_cast<char>(t.exceptionCode[e]));
  }
  const __m256i toStream = GroupBytesToStream<B>();
  __m256i outside = _mm256_setzero_si256();
  const size_t blocks = groups / 4;
  for (size_t i = 0; i < blocks; ++i, src += 32, dst += 4 * B) {
    const __m256i values = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src));
    const __m256i low = LowNibbles(values);
    const __m256i high = HighNibbles(values);
    __m256i codes = _mm256_add_epi8(_mm256_shuffle_epi8(base, high), low);
    outside = _mm256_or_si256(outside, _mm256_or_si256(_mm256_subs_epu8(_mm256_shuffle_epi8(first, high), low),
                                                       _mm256_subs_epu8(low, _mm256_shuffle_epi8(last, high))));
    for (int e = 0; e < Exceptions; ++e) {
      codes = _mm256_blendv_epi8(codes, exceptionCode[e], _mm256_cmpeq_epi8(values, exceptionValue[e]));
    }
    const __m256i packed = MergeCodes<B>(codes, toStream);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), _mm256_castsi256_si128(packed));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 2 * B), _mm256_extracti128_si256(packed, 1));
  }
  if (!_mm256_testz_si256(outside, outside)) return CodecResult::kUntranslatable;
  return PackScalar<B>(t, src, groups - blocks * 4, dst);
}

// Width 8, both ways: a byte lookup in 16 rows, with the valid entries
// checked when some are missing.
template <bool Check>
__attribute__((target("avx2"))) CodecResult TranslateAvx2(const uint16_t* entry, const uint8_t (*rows)[16],
                                                          const uint8_t (*valid)[16], const uint8_t* src,
                                                          size_t n, uint8_t* dst) {
  __m256i table[16];
  LoadRows<16>(rows, table);
  const __m256i valid0 = Row(valid[0]);
  const __m256i valid1 = Row(valid[1]);
  __m256i bad = _mm256_setzero_si256();
  const size_t blocks = n / 32;
  for (size_t i = 0; i < blocks; ++i, src += 32, dst += 32) {
    const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst), LookupTree<4>(x, table));
    if constexpr (Check) bad = _mm256_or_si256(bad, Invalid(x, valid0, valid1));
  }
  if (_mm256_movemask_epi8(bad) != 0) return CodecResult::kUntranslatable;
  return Translate(entry, src, n - blocks * 32, dst);
}

template <bool Check>
CodecResult PackBytesAvx2(const EncoderTables& t, const uint8_t* src, size_t groups, uint8_t* dst) {
  return TranslateAvx2<Check>(t.entry, t.byHigh, t.validBits, src, groups * 8, dst);
}

template <bool Check>
CodecResult UnpackBytesAvx2(const DecoderTables& t, const uint8_t* src, size_t groups, uint8_t* dst) {
  return TranslateAvx2<Check>(t.entry, t.rowValues, t.validBits, src, groups * 8, dst);
}

template <int B, DecoderTables::Valid Check>
__attribute__((target("avx2"))) CodecResult UnpackAvx2(const DecoderTables& t, const uint8_t* src,
                                                       size_t groups, uint8_t* dst) {
  constexpr int kLevels = B <= 4 ? 0 : B - 4;
  __m256i rowValues[1 << kLevels];
  LoadRows<1 << kLevels>(t.rowValues, rowValues);
  const __m256i toGroups = StreamToGroupBytes<B>();
  const __m256i lastValid = _mm256_set1_epi8(static_cast<char>(t.validCodes - 1));
  const __m256i valid0 = Row(t.validBits[0]);
  const __m256i zero = _mm256_setzero_si256();
  __m256i bad = zero;
  const size_t blocks = groups / 4;
  for (size_t i = 0; i < blocks; ++i, src += 4 * B, dst += 32) {
    const __m256i stream = _mm256_inserti128_si256(
        _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(src))),
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 2 * B)), 1);
    const __m256i codes = SplitCodes<B>(stream, toGroups);  // below 2^B: bit 7 clear
    __m256i values;
    if constexpr (kLevels == 0) {
      values = _mm256_shuffle_epi8(rowValues[0], codes);
    } else {
      values = LookupTree<kLevels>(codes, rowValues);
    }
    if constexpr (Check == DecoderTables::Valid::kPrefix) {
      bad = _mm256_or_si256(bad, _mm256_cmpgt_epi8(codes, lastValid));
    } else if constexpr (Check == DecoderTables::Valid::kScattered) {
      bad = _mm256_or_si256(bad, Invalid(codes, valid0, zero));
    }
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst), values);
  }
  if (_mm256_movemask_epi8(bad) != 0) return CodecResult::kUntranslatable;
  return UnpackScalar<B>(t, src, groups - blocks * 4, dst);
}

// Rows 1 to kMaxListedRows listed each get their own kernel; more rows, or
// more than kMaxListedLowRows all below row 8, take a tree.
template <int B>
PackFn Avx2PackFor(int rows, bool lowRowsOnly) {
  if (lowRowsOnly && rows > kMaxListedLowRows) return &PackAvx2<B, Lookup::kLowTree, 8>;
  switch (rows) {
    case 1: return &PackAvx2<B, Lookup::kListed, 1>;
    case 2: return &PackAvx2<B, Lookup::kListed, 2>;
    case 3: return &PackAvx2<B, Lookup::kListed, 3>;
    case 4: return &PackAvx2<B, Lookup::kListed, 4>;
    case 5: return &PackAvx2<B, Lookup::kListed, 5>;
    case 6: return &PackAvx2<B, Lookup::kListed, 6>;
    case 7: return &PackAvx2<B, Lookup::kListed, 7>;
    case 8: return &PackAvx2<B, Lookup::kListed, 8>;
    case 9: return &PackAvx2<B, Lookup::kListed, 9>;
    case 10: return &PackAvx2<B, Lookup::kListed, 10>;
    default: return &PackAvx2<B, Lookup::kTree, 16>;
  }
}
static_assert(kMaxListedRows == 10, "Avx2PackFor lists a kernel per row count");

template <size_t... I>
PackFn Avx2Pack(int bitsize, int rows, bool lowRowsOnly, std::index_sequence<I...>) {
  static constexpr PackFn (*pick[])(int, bool) = {&Avx2PackFor<static_cast<int>(I) + 1>...};
  return pick[bitsize - 1](rows, lowRowsOnly);
}

template <int B>
PackFn Avx2RangedFor(int exceptions) {
  static_assert(EncoderTables::kMaxExceptions == 2, "a kernel per count of exceptions");
  switch (exceptions) {
    case 0: return &PackAvx2Ranged<B, 0>;
    case 1: return &PackAvx2Ranged<B, 1>;
    default: return &PackAvx2Ranged<B, 2>;
  }
}

template <size_t... I>
PackFn Avx2Ranged(int bitsize, int exceptions, std::index_sequence<I...>) {
  static constexpr PackFn (*pick[])(int) = {&Avx2RangedFor<static_cast<int>(I) + 1>...};
  return pick[bitsize - 1](exceptions);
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

// Fills the ranged description of the table (widths 1 to 7) where it fits:
// in each row the values with a code are one range of low nibbles, and
// the codes are the row's base plus the low nibble but for at most
// kMaxExceptions values. The base is that of the row's last value.
bool DescribeRanges(EncoderTables& t) {
  std::fill(std::begin(t.rangeFirst), std::end(t.rangeFirst), uint8_t{0xFF});
  t.exceptions = 0;
  for (int high = 0; high < 16; ++high) {
    int first = -1;
    int last = -1;
    for (int low = 0; low < 16; ++low) {
      if (t.entry[high << 4 | low] & kNoEntry) continue;
      if (first < 0) first = low;
      if (last >= 0 && last != low - 1) return false;  // a gap inside the row
      last = low;
    }
    if (first < 0) continue;
    const uint8_t base = static_cast<uint8_t>(t.code[high << 4 | last] - last);
    t.rangeFirst[high] = static_cast<uint8_t>(first);
    t.rangeLast[high] = static_cast<uint8_t>(last);
    t.rangeBase[high] = base;
    for (int low = first; low < last; ++low) {
      const int value = high << 4 | low;
      if (t.code[value] == static_cast<uint8_t>(base + low)) continue;
      if (t.exceptions == EncoderTables::kMaxExceptions) return false;
      t.exceptionValue[t.exceptions] = static_cast<uint8_t>(value);
      t.exceptionCode[t.exceptions] = t.code[value];
      ++t.exceptions;
    }
  }
  return true;
}

}  // namespace

PackFn Avx2Packer(EncoderTables& t, bool identity) {
  if (t.bitsize < 1 || t.bitsize > 8) return nullptr;
  if (t.bitsize == 8) {
    if (identity) return nullptr;  // a copy already
    return t.complete ? &PackBytesAvx2<false> : &PackBytesAvx2<true>;
  }
  if (t.rows == 0) return nullptr;
  t.ranged = DescribeRanges(t);
  if (t.ranged) return Avx2Ranged(t.bitsize, t.exceptions, kWidths1To7);
  const bool lowRowsOnly = t.rowHigh[t.rows - 1] < 8;
  return Avx2Pack(t.bitsize, t.rows, lowRowsOnly, kWidths1To7);
}

UnpackFn Avx2Unpacker(const DecoderTables& t, bool identity) {
  if (t.bitsize < 1 || t.bitsize > 8) return nullptr;
  if (t.bitsize == 8) {
    if (identity) return nullptr;
    return t.valid == DecoderTables::Valid::kAll ? &UnpackBytesAvx2<false> : &UnpackBytesAvx2<true>;
  }
  return Avx2Unpack(t.bitsize, t.valid, kWidths1To7);
}

}  // namespace engine::codec

#endif  // VORN_X86_KERNELS
