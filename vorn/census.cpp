/*
 * Counts how often each byte value occurs in a stream given in runs. Add cuts a run into chunks
 * and compares each with the short list of values seen so far; a chunk that doesn't fit goes
 * through the counters, after which the list is rebuilt or given up. Comparison adds straight to
 * totals_, but the counters reach it only when folded, so Drain folds before it reads the totals.
 */
#include "vorn/census.h"

#include <algorithm>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#define VORN_CENSUS_SSE2 1  // comparison counting, chosen at run time
#endif

namespace {
// Folding every 2^30 bytes keeps the 32-bit sub-counters from overflowing.
constexpr uint64_t kFoldEvery = uint64_t{1} << 30;
}  // namespace

void ByteCensus::Add(const uint8_t* bytes, size_t n) {
  while (n > 0) {
    const size_t len = std::min(n, kChunk);
    // A refused chunk has left totals_ untouched, so the counters can take the whole of it without
    // counting a byte twice.
    if (few_ == 0 || !AddByComparison(bytes, len)) {
      AddByCounters(bytes, len);
      if (fewPossible_) UpdateFewValues();
    }
    bytes += len;
    n -= len;
  }
}

void ByteCensus::AddByCounters(const uint8_t* bytes, size_t n) {
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t word = 0;
#pragma GCC unroll 8
    for (int k = 0; k < 8; ++k) word |= uint64_t{bytes[i + k]} << (8 * k);
    ++counters_[0][word & 0xFF];
    ++counters_[1][(word >> 8) & 0xFF];
    ++counters_[2][(word >> 16) & 0xFF];
    ++counters_[3][(word >> 24) & 0xFF];
    ++counters_[0][(word >> 32) & 0xFF];
    ++counters_[1][(word >> 40) & 0xFF];
    ++counters_[2][(word >> 48) & 0xFF];
    ++counters_[3][word >> 56];
  }
  for (; i < n; ++i) ++counters_[0][bytes[i]];
  // A call brings at most 8160 bytes, so no counter can pass 2^30 + 8160, well under 2^32.
  sinceFold_ += n;
  if (sinceFold_ >= kFoldEvery) FoldCounters();
}

void ByteCensus::FoldCounters() {
  for (int v = 0; v < 256; ++v) {
    totals_[v] += uint64_t{counters_[0][v]} + counters_[1][v] + counters_[2][v] + counters_[3][v];
  }
  std::memset(counters_, 0, sizeof counters_);
  sinceFold_ = 0;
}

void ByteCensus::UpdateFewValues() {
  // The list is drawn from totals_, so the bytes just counted must be folded in first.
  FoldCounters();
  few_ = 0;
  int seen = 0;
  for (int v = 0; v < 256; ++v) seen += totals_[v] != 0;
#ifdef VORN_CENSUS_SSE2
  if (seen <= kFewValues) {
    for (int v = 0; v < 256; ++v) {
      if (totals_[v] != 0) fewValues_[few_++] = static_cast<uint8_t>(v);
    }
    return;
  }
#endif
  // Nothing sets this back to true: after a 17th value few_ stays 0 and later chunks all go to the
  // counters.
  fewPossible_ = false;
}

#ifdef VORN_CENSUS_SSE2
namespace {

// Counts, for `count` values (at most kBatch) starting at values[0], how
// many of the `blocks` 32-byte blocks' bytes equal each; adds to sums.
template <int kBatch>
__attribute__((target("avx2"))) void CompareBlocks(const uint8_t* bytes, size_t blocks,
                                                   const uint8_t* values, int count,
                                                   uint64_t* sums) {
  __m256i value[kBatch];
  __m256i matches[kBatch];
#pragma GCC unroll 8
  for (int j = 0; j < kBatch; ++j) {
    // Slots past the last value repeat it; their counts are dropped.
    value[j] = _mm256_set1_epi8(static_cast<char>(values[j < count ? j : count - 1]));
    matches[j] = _mm256_setzero_si256();
  }
  for (size_t b = 0; b < blocks; ++b) {
    const __m256i block = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bytes + 32 * b));
#pragma GCC unroll 8
    for (int j = 0; j < kBatch; ++j) {
      // A match is 0xFF, that is -1, so subtracting it adds 1 to the lane.
      matches[j] = _mm256_sub_epi8(matches[j], _mm256_cmpeq_epi8(block, value[j]));
    }
  }
#pragma GCC unroll 8
  for (int j = 0; j < kBatch; ++j) {
    // With 16 values the last pass starts at 12 and has 4; slots 4 and 5 would write past
    // counts[15].
    if (j >= count) break;
    const __m256i lanes = _mm256_sad_epu8(matches[j], _mm256_setzero_si256());
    sums[j] += static_cast<uint64_t>(_mm256_extract_epi64(lanes, 0)) +
               static_cast<uint64_t>(_mm256_extract_epi64(lanes, 1)) +
               static_cast<uint64_t>(_mm256_extract_epi64(lanes, 2)) +
               static_cast<uint64_t>(_mm256_extract_epi64(lanes, 3));
  }
}

const bool kHaveAvx2 = __builtin_cpu_supports("avx2");

}  // namespace

bool ByteCensus::AddByComparison(const uint8_t* bytes, size_t n) {
  if (!kHaveAvx2) return false;
  constexpr int kBatch = 6;  // values compared per pass, all held in registers
  const size_t blocks = n / 32;
  uint64_t counts[kFewValues] = {};
  for (int first = 0; first < few_; first += kBatch) {
    CompareBlocks<kBatch>(bytes, blocks, fewValues_ + first, std::min(kBatch, few_ - first),
                          counts + first);
  }
  for (size_t i = blocks * 32; i < n; ++i) {
    for (int k = 0; k < few_; ++k) counts[k] += bytes[i] == fewValues_[k];
  }
  uint64_t matched = 0;
  for (int k = 0; k < few_; ++k) matched += counts[k];
  // The listed values are distinct, so a byte matches at most one, and the sum reaches n only if
  // every byte matched. One stray byte in 8160 gives 8159, and the local counts are dropped.
  if (matched != n) return false;  // some byte is not one of the few values
  for (int k = 0; k < few_; ++k) totals_[fewValues_[k]] += counts[k];
  return true;
}
#else
bool ByteCensus::AddByComparison(const uint8_t*, size_t) { return false; }
#endif

// The list of few values outlives a drain; a listed value that no longer occurs just adds 0.
void ByteCensus::Drain(uint64_t (&count)[256]) {
  FoldCounters();
  for (int v = 0; v < 256; ++v) count[v] += totals_[v];
  std::memset(totals_, 0, sizeof totals_);
}
