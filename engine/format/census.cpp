/*
 * Records which byte values have occurred, testing each block against the set so far and marking
 * byte by byte only when the test fails. The set is held twice: as a flag per value, and as bit
 * rows that the vector checks look up with shuffles. Mark updates both forms together, and Add and
 * Merge go through it, so the scalar and vector checks give the same answer. The instruction set
 * is picked at construction and decides which check AllSeen runs.
 */
#include "engine/format/census.h"

#include <algorithm>

#include "engine/kernels/codec.h"

#ifdef VORN_X86_KERNELS
#include <immintrin.h>
#endif

namespace engine {

// The codec says what the processor runs, for both.
bool ByteCensus::Runs(VectorCheck check) {
  switch (check) {
    case VectorCheck::kNone:
      return true;
    case VectorCheck::kSsse3:
      return codec::Runs(codec::Instructions::kSsse3);
    case VectorCheck::kAvx2:
      return codec::Runs(codec::Instructions::kAvx2);
  }
  return false;
}

// The codec's limit on kernels (tests set it to the scalar path) also rules
// this check.
ByteCensus::ByteCensus()
    : ByteCensus(codec::KernelLimit() == codec::Kernels::kScalar ? VectorCheck::kNone
                 : Runs(VectorCheck::kAvx2)                      ? VectorCheck::kAvx2
                                                                 : VectorCheck::kSsse3) {}

ByteCensus::ByteCensus(VectorCheck check) {
  // A check the processor can't run leaves the field at kNone. The default constructor relies on
  // this when it passes kSsse3 without asking first.
  if (Runs(check)) vectorCheck_ = check;
}

void ByteCensus::Add(const uint8_t* bytes, size_t n) {
  // Once distinct_ reaches 256 the remaining bytes are skipped, since they can't change the set. A
  // run of 2500 bytes is otherwise checked as 1024, 1024 and 452.
  while (n > 0 && distinct_ < 256) {
    const size_t len = std::min(n, kBlock);
    if (!AllSeen(bytes, len)) Mark(bytes, len);
    bytes += len;
    n -= len;
  }
}

void ByteCensus::Merge(const ByteCensus& other) {
  for (int value = 0; value < 256 && distinct_ < 256; ++value) {
    if (other.seen_[value] && !seen_[value]) {
      const uint8_t byte = static_cast<uint8_t>(value);
      // Going through Mark keeps the rows, anyHigh_ and distinct_ in step with seen_; setting the
      // flag alone would make the vector checks report this value as missing.
      Mark(&byte, 1);
    }
  }
}

void ByteCensus::Mark(const uint8_t* bytes, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    const uint8_t value = bytes[i];
    if (seen_[value]) continue;
    seen_[value] = 1;
    ++distinct_;
    // The low nibble picks the row and the high nibble, modulo 8, the bit: 0x41 sets bit 4 of
    // lowRows_[1], and 0xC3 sets bit 4 of highRows_[3].
    const uint8_t bit = static_cast<uint8_t>(1u << ((value >> 4) & 7));
    if (value < 0x80) {
      lowRows_[value & 0x0F] |= bit;
    } else {
      highRows_[value & 0x0F] |= bit;
      // From here on AllSeen must use the check that reads both halves, because the low-row one
      // reports every byte of 0x80 or above as missing.
      anyHigh_ = true;
    }
  }
}

#ifdef VORN_X86_KERNELS
namespace {

// Whether every byte is marked in the rows: row[l] bit h for value h << 4 | l
// (h 0 to 7 in lowRows, 8 to 15 in highRows).
bool TailInRows(const uint8_t* bytes, size_t n, const uint8_t* lowRows, const uint8_t* highRows) {
  // Takes the bytes left over after the last whole vector; with none left the answer is true.
  for (size_t i = 0; i < n; ++i) {
    const uint8_t value = bytes[i];
    const uint8_t rows = value < 0x80 ? lowRows[value & 0x0F] : highRows[value & 0x0F];
    if ((rows & (1u << ((value >> 4) & 7))) == 0) return false;
  }
  return true;
}

// Both checks keep the smallest row-and-bit test of each byte position: it
// is 0 where some byte was missing.
__attribute__((target("avx2"))) inline bool NoneMissing(__m256i smallest) {
  return _mm256_movemask_epi8(_mm256_cmpeq_epi8(smallest, _mm256_setzero_si256())) == 0;
}

__attribute__((target("avx2"))) inline __m256i BitOfHighNibble(__m256i block) {
  const __m256i bitOf = _mm256_setr_epi8(1, 2, 4, 8, 16, 32, 64, -128, 1, 2, 4, 8, 16, 32, 64, -128, 1, 2, 4, 8,
                                         16, 32, 64, -128, 1, 2, 4, 8, 16, 32, 64, -128);
  // The shift works on 16-bit lanes and drags in bits of the neighbouring byte, which the mask
  // removes. The table holds its eight bits twice per 16 bytes, so nibbles 4 and 12 both give
  // 0x10.
  return _mm256_shuffle_epi8(bitOf, _mm256_and_si256(_mm256_srli_epi16(block, 4), _mm256_set1_epi8(0x0F)));
}

__attribute__((target("avx2"))) bool AllInRowsAvx2(const uint8_t* bytes, size_t n, const uint8_t* lowRows,
                                                   const uint8_t* highRows) {
  // The AVX2 shuffle looks up within each 128-bit half, so both halves need a copy of the rows.
  // The aligned load depends on the rows' alignas(16).
  const __m256i low = _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(lowRows)));
  const __m256i high = _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(highRows)));
  const __m256i nibble = _mm256_set1_epi8(0x0F);
  // All ones is neutral for the unsigned minimum, so a run shorter than 32 bytes passes straight
  // to the tail test.
  __m256i smallest = _mm256_set1_epi8(-1);
  size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    const __m256i block = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bytes + i));
    const __m256i lo = _mm256_and_si256(block, nibble);
    // Bit 7 of the byte picks the half.
    const __m256i row = _mm256_blendv_epi8(_mm256_shuffle_epi8(low, lo), _mm256_shuffle_epi8(high, lo), block);
    // A row of 0x30 with bit 0x10 gives 0x10, a seen value; with bit 0x40 it gives 0, and the
    // minimum keeps that 0 to the end of the loop.
    smallest = _mm256_min_epu8(smallest, _mm256_and_si256(row, BitOfHighNibble(block)));
  }
  if (!NoneMissing(smallest)) return false;
  return TailInRows(bytes + i, n - i, lowRows, highRows);
}

// The same while no value of 0x80 or above has been seen: the block itself
// indexes the low rows, as a shuffle reads only the low nibble of an index
// below 0x80 and gives 0 (missing) for the others.
__attribute__((target("avx2"))) bool AllInLowRowsAvx2(const uint8_t* bytes, size_t n, const uint8_t* lowRows,
                                                      const uint8_t* highRows) {
  const __m256i low = _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(lowRows)));
  __m256i smallest = _mm256_set1_epi8(-1);
  size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    const __m256i block = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bytes + i));
    // Byte 0x41 picks row 1, while 0xC3 yields 0 and so fails whatever its bit is.
    const __m256i row = _mm256_shuffle_epi8(low, block);
    smallest = _mm256_min_epu8(smallest, _mm256_and_si256(row, BitOfHighNibble(block)));
  }
  if (!NoneMissing(smallest)) return false;
  // The high rows are still all zero here, so a tail byte of 0x80 or above fails too.
  return TailInRows(bytes + i, n - i, lowRows, highRows);
}

__attribute__((target("ssse3"))) bool AllInRows(const uint8_t* bytes, size_t n,
                                                const uint8_t* lowRows, const uint8_t* highRows) {
  const __m128i low = _mm_load_si128(reinterpret_cast<const __m128i*>(lowRows));
  const __m128i high = _mm_load_si128(reinterpret_cast<const __m128i*>(highRows));
  const __m128i bitOf = _mm_setr_epi8(1, 2, 4, 8, 16, 32, 64, -128, 1, 2, 4, 8, 16, 32, 64, -128);
  const __m128i nibble = _mm_set1_epi8(0x0F);
  const __m128i seven = _mm_set1_epi8(7);
  const __m128i zero = _mm_setzero_si128();
  __m128i missing = zero;
  size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + i));
    const __m128i lo = _mm_and_si128(block, nibble);
    const __m128i hi = _mm_and_si128(_mm_srli_epi16(block, 4), nibble);
    // Nibbles are 0 to 15, so the signed compare is exact. The mask then selects between the
    // halves with and/andnot, as the byte blend needs SSE4.1.
    const __m128i upper = _mm_cmpgt_epi8(hi, seven);
    const __m128i row = _mm_or_si128(_mm_andnot_si128(upper, _mm_shuffle_epi8(low, lo)),
                                     _mm_and_si128(upper, _mm_shuffle_epi8(high, lo)));
    const __m128i bit = _mm_shuffle_epi8(bitOf, hi);
    // A missing byte turns its position to 0xFF, and the OR keeps it, so one test after the loop
    // covers all the blocks.
    missing = _mm_or_si128(missing, _mm_cmpeq_epi8(_mm_and_si128(row, bit), zero));
  }
  if (_mm_movemask_epi8(missing) != 0) return false;
  return TailInRows(bytes + i, n - i, lowRows, highRows);
}

}  // namespace
#endif

// A false answer only costs a pass through Mark, but a wrong true would lose a value, because Add
// then skips the block.
bool ByteCensus::AllSeen(const uint8_t* bytes, size_t n) const {
#ifdef VORN_X86_KERNELS
  if (vectorCheck_ == VectorCheck::kAvx2) {
    if (!anyHigh_) return AllInLowRowsAvx2(bytes, n, lowRows_, highRows_);
    return AllInRowsAvx2(bytes, n, lowRows_, highRows_);
  }
  if (vectorCheck_ == VectorCheck::kSsse3) return AllInRows(bytes, n, lowRows_, highRows_);
#endif
  uint8_t all = 1;
  // The flags are 0 or 1, so one unseen byte clears the result for good; the loop runs to the end
  // without branching on the data.
  for (size_t i = 0; i < n; ++i) all &= seen_[bytes[i]];
  return all != 0;
}

}  // namespace engine
