#include "engine/format/value_counts.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

#include "engine/kernels/codec.h"

#ifdef VORN_X86_KERNELS
#include <immintrin.h>
#endif

namespace engine {

namespace {

constexpr unsigned kNoValue = 256;

constexpr bool IsLower(unsigned b) { return b - 'a' < 26; }
constexpr unsigned Folded(unsigned b) { return IsLower(b) ? b - 32 : b; }

// The value each byte counts as, without and with folding.
struct ValueTables {
  uint8_t same[256];
  uint8_t folded[256];
  constexpr ValueTables() : same(), folded() {
    for (unsigned b = 0; b < 256; ++b) {
      same[b] = static_cast<uint8_t>(b);
      folded[b] = static_cast<uint8_t>(Folded(b));
    }
  }
};
constexpr ValueTables kValues;

// One counter per value, the plain loop: for short spans, and for the
// bytes that the vector kernel leaves to it. Four bytes a round, so that
// each has its own instructions: a processor that has seen one of them
// wait on the store before it (equal neighbours) makes only that one wait.
void CountEach(const uint8_t* p, size_t n, const uint8_t (&value)[256], unsigned& last, uint64_t* count,
               uint64_t* runStarts) {
  unsigned previous = last;
  size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    const unsigned a = value[p[i]], b = value[p[i + 1]], c = value[p[i + 2]], d = value[p[i + 3]];
    ++count[a];
    ++count[b];
    ++count[c];
    ++count[d];
    runStarts[a] += a != previous;
    runStarts[b] += b != a;
    runStarts[c] += c != b;
    runStarts[d] += d != c;
    previous = d;
  }
  for (; i < n; ++i) {
    const unsigned v = value[p[i]];
    ++count[v];
    runStarts[v] += v != previous;
    previous = v;
  }
  last = previous;
}

// Spans from this length on are counted into four tables, by position
// modulo 4, so that neighbouring bytes of one value don't wait on the same
// counter and no branch depends on the data. Below it, clearing and adding
// up the extra tables costs more than it saves.
constexpr size_t kFourTablesFrom = 4096;

// The caller's tables are the first of the four; the other three are local
// and added in at the end (32-bit counters, so at most this many bytes a
// round).
constexpr size_t kFourTablesRound = size_t{1} << 30;

void CountInFourTables(const uint8_t* p, size_t n, const uint8_t (&value)[256], unsigned& last, uint64_t* count,
                       uint64_t* runStarts) {
  uint32_t counts[3][256] = {};
  uint32_t starts[3][256] = {};
  unsigned previous = last;
  size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    const unsigned a = value[p[i]], b = value[p[i + 1]], c = value[p[i + 2]], d = value[p[i + 3]];
    ++count[a];
    ++counts[0][b];
    ++counts[1][c];
    ++counts[2][d];
    runStarts[a] += a != previous;
    starts[0][b] += b != a;
    starts[1][c] += c != b;
    starts[2][d] += d != c;
    previous = d;
  }
  for (int v = 0; v < 256; ++v) {
    count[v] += uint64_t{counts[0][v]} + counts[1][v] + counts[2][v];
    runStarts[v] += uint64_t{starts[0][v]} + starts[1][v] + starts[2][v];
  }
  CountEach(p + i, n - i, value, previous, count, runStarts);
  last = previous;
}

void CountScalar(const uint8_t* p, size_t n, bool fold, unsigned& last, uint64_t* count, uint64_t* runStarts) {
  const uint8_t(&value)[256] = fold ? kValues.folded : kValues.same;
  if (n < kFourTablesFrom) {
    CountEach(p, n, value, last, count, runStarts);
    return;
  }
  for (size_t at = 0; at < n; at += kFourTablesRound) {
    CountInFourTables(p + at, std::min(kFourTablesRound, n - at), value, last, count, runStarts);
  }
}

#ifdef VORN_X86_KERNELS

// The vector kernel keeps a small set of values (genome text has about a
// dozen): the bases from the start, then the values met in the call. For
// each, byte counters of its bytes and of its run starts, 32 bytes at a
// time: a compare per value, the run starts where the byte differs from
// the one before. Blocks whose values are all in the set run in a loop
// made for the set's size, which keeps the counters in registers; a block
// with a new value leaves it, and the value joins the set. A block with a
// value that does not fit in the full set is counted by the plain loop,
// and a stretch of bytes after it too, and the set starts anew after them.
// The stretch doubles while the set keeps overflowing soon after each
// restart (random bytes then cost the plain loop and now and then a wasted
// block). Spans of at most 64 bytes (a line of residues) count from the
// bits of their compares instead (CountShortSpan).
constexpr int kSlots = 16;
// The set starts with the bases: added as met, one after the other, each
// waiting on the one before, they would cost a short span more than its
// bytes.
constexpr uint8_t kFirstValues[] = {'A', 'C', 'G', 'T'};
constexpr size_t kFirstStretch = 256;
constexpr size_t kLongestStretch = size_t{1} << 16;
// A set that overflows within this many blocks of its start doubles the
// next stretch.
constexpr size_t kQuickOverflow = 64;
// Byte counters take one per block at most: added to the tables before
// they wrap.
constexpr size_t kBlocksPerFlush = 255;

struct Slots {
  int used = 0;
  uint8_t value[kSlots];
  __m256i want[kSlots];      // the value in every byte
  __m256i count[kSlots];     // per byte position, bytes of the value
  __m256i runStart[kSlots];  // per byte position, run starts of the value
  __m256i previous;          // byte 31: the value before the next block

  __attribute__((target("avx2"))) void Start() {
    used = static_cast<int>(sizeof kFirstValues);
#pragma GCC unroll 4
    for (int i = 0; i < used; ++i) {
      value[i] = kFirstValues[i];
      want[i] = _mm256_set1_epi8(static_cast<char>(value[i]));
      count[i] = _mm256_setzero_si256();
      runStart[i] = _mm256_setzero_si256();
    }
  }
};

template <bool kFold>
__attribute__((target("avx2"))) inline __m256i FoldBlock(__m256i x) {
  if constexpr (!kFold) {
    return x;
  } else {
    // x + 31 takes 'a'..'z' to -128..-103 as signed bytes, and no other byte there.
    const __m256i lower = _mm256_cmpgt_epi8(_mm256_set1_epi8(-128 + 26), _mm256_add_epi8(x, _mm256_set1_epi8(31)));
    return _mm256_sub_epi8(x, _mm256_and_si256(lower, _mm256_set1_epi8(0x20)));
  }
}

template <bool kFold>
__attribute__((target("avx2"))) inline __m256i LoadBlock(const uint8_t* p) {
  return FoldBlock<kFold>(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)));
}

// The values one back from each byte of `block`: the last byte of
// `previous`, then the block's own.
__attribute__((target("avx2"))) inline __m256i OneBack(__m256i block, __m256i previous) {
  return _mm256_alignr_epi8(block, _mm256_permute2x128_si256(previous, block, 0x21), 15);
}

// Adds the set's byte counters to the tables and clears them.
__attribute__((target("avx2"))) void Flush(Slots& s, uint64_t* count, uint64_t* runStarts) {
  const __m256i zero = _mm256_setzero_si256();
  for (int i = 0; i < s.used; ++i) {
    // Four sums of 8 counters each, the counts in the low half of each
    // 64-bit lane and the run starts in the high half; then the lanes added.
    const __m256i sums = _mm256_add_epi64(_mm256_sad_epu8(s.count[i], zero),
                                          _mm256_slli_epi64(_mm256_sad_epu8(s.runStart[i], zero), 32));
    __m128i two = _mm_add_epi64(_mm256_castsi256_si128(sums), _mm256_extracti128_si256(sums, 1));
    two = _mm_add_epi64(two, _mm_unpackhi_epi64(two, two));
    const uint64_t both = static_cast<uint64_t>(_mm_cvtsi128_si64(two));
    count[s.value[i]] += both & 0xFFFFFFFF;
    runStarts[s.value[i]] += both >> 32;
    s.count[i] = zero;
    s.runStart[i] = zero;
  }
}

// Counts blocks from p on, at most `blocks`, while each holds only the K
// values of the set. Returns the blocks counted.
template <int K, bool kFold>
__attribute__((target("avx2"))) size_t CountKnownBlocks(Slots& s, const uint8_t* p, size_t blocks) {
  if constexpr (K == 0) {
    return 0;
  } else {
    __m256i want[K], count[K], runStart[K];
#pragma GCC unroll 16
    for (int i = 0; i < K; ++i) {
      want[i] = s.want[i];
      count[i] = s.count[i];
      runStart[i] = s.runStart[i];
    }
    __m256i last = s.previous;
    size_t b = 0;
    for (; b < blocks; ++b) {
      const __m256i block = LoadBlock<kFold>(p + 32 * b);
      __m256i equal[K];
      __m256i covered = _mm256_setzero_si256();
#pragma GCC unroll 16
      for (int i = 0; i < K; ++i) {
        equal[i] = _mm256_cmpeq_epi8(block, want[i]);
        covered = _mm256_or_si256(covered, equal[i]);
      }
      if (_mm256_movemask_epi8(covered) != -1) break;
      const __m256i same = _mm256_cmpeq_epi8(block, OneBack(block, last));
#pragma GCC unroll 16
      for (int i = 0; i < K; ++i) {
        count[i] = _mm256_sub_epi8(count[i], equal[i]);
        runStart[i] = _mm256_sub_epi8(runStart[i], _mm256_andnot_si256(same, equal[i]));
      }
      last = block;
    }
#pragma GCC unroll 16
    for (int i = 0; i < K; ++i) {
      s.count[i] = count[i];
      s.runStart[i] = runStart[i];
    }
    s.previous = last;
    return b;
  }
}

using KnownBlocksFn = size_t (*)(Slots&, const uint8_t*, size_t);

template <bool kFold, int... K>
constexpr auto KnownBlocksBySize(std::integer_sequence<int, K...>) {
  return std::array<KnownBlocksFn, sizeof...(K)>{&CountKnownBlocks<K, kFold>...};
}

// Counts the bytes of `block` where `valid` is set (every byte unless
// kPartial); `before` holds the value before each byte. Values not in the
// set join it while there is room; returns false, counting nothing, when
// one does not fit.
template <bool kPartial>
__attribute__((target("avx2"))) inline bool CountBlock(Slots& s, __m256i block, __m256i before, __m256i valid) {
  __m256i equal[kSlots];
  __m256i covered = kPartial ? _mm256_andnot_si256(valid, _mm256_set1_epi8(-1)) : _mm256_setzero_si256();
  for (int i = 0; i < s.used; ++i) {
    equal[i] = _mm256_cmpeq_epi8(block, s.want[i]);
    covered = _mm256_or_si256(covered, equal[i]);
  }
  uint32_t missing = ~static_cast<uint32_t>(_mm256_movemask_epi8(covered));
  if (missing != 0) {
    alignas(32) uint8_t bytes[32];
    _mm256_store_si256(reinterpret_cast<__m256i*>(bytes), block);
    // Up to four new values a round, the first missing byte of each
    // quarter of the block, so that each round's compares wait on the
    // round before rather than on each other.
    do {
      uint8_t join[4];
      int joining = 0;
      for (int quarter = 0; quarter < 4; ++quarter) {
        const uint32_t bits = (missing >> (8 * quarter)) & 0xFF;
        if (bits == 0) continue;
        const uint8_t v = bytes[8 * quarter + __builtin_ctz(bits)];
        if (std::find(join, join + joining, v) == join + joining) join[joining++] = v;
      }
      if (s.used + joining > kSlots) return false;
      for (int j = 0; j < joining; ++j) {
        const int i = s.used++;
        s.value[i] = join[j];
        s.want[i] = _mm256_set1_epi8(static_cast<char>(join[j]));
        s.count[i] = _mm256_setzero_si256();
        s.runStart[i] = _mm256_setzero_si256();
        equal[i] = _mm256_cmpeq_epi8(block, s.want[i]);
        missing &= ~static_cast<uint32_t>(_mm256_movemask_epi8(equal[i]));
      }
    } while (missing != 0);
  }
  const __m256i same = _mm256_cmpeq_epi8(block, before);
  for (int i = 0; i < s.used; ++i) {
    const __m256i e = kPartial ? _mm256_and_si256(equal[i], valid) : equal[i];
    s.count[i] = _mm256_sub_epi8(s.count[i], e);
    s.runStart[i] = _mm256_sub_epi8(s.runStart[i], _mm256_andnot_si256(same, e));
  }
  return true;
}

// 32 set bytes, then 32 clear: a load at 32 - r has the first r bytes set.
alignas(64) constexpr uint8_t kFirstBytes[64] = {
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

__attribute__((target("avx2"))) inline __m256i FirstBytes(size_t r) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(kFirstBytes + 32 - r));
}

// Spans up to this long take a path of their own: the per-call work of the
// set (filling it, adding up its counters) would cost more than the bytes.
constexpr size_t kShortSpan = 64;
// Values a short span compares whole beyond the bases; its bytes of any
// further values are counted one by one.
constexpr int kShortSpanValues = 4;

// The bytes of a short span equal to `v`, one bit each: bit k < 32 for the
// byte k of `low`, bit 32 + k for the byte k of `high`, within `valid`.
__attribute__((target("avx2"))) inline uint64_t EqualBits(__m256i low, __m256i high, uint64_t valid,
                                                         uint8_t v) {
  const __m256i want = _mm256_set1_epi8(static_cast<char>(v));
  const uint64_t lowBits = static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(low, want)));
  const uint64_t highBits = static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(high, want)));
  return (lowBits | highBits << 32) & valid;
}

// 0 < n <= kShortSpan. Bits stand for bytes as EqualBits says: `low` holds
// the first 32 bytes (or all, zero padded, of a span below 32), `high` the
// last 32 (those it shares with `low` left out of the valid bits). The
// bases are counted from the bits of their compares, then the values of
// the first bytes still missing, then the rest byte by byte.
template <bool kFold>
__attribute__((target("avx2"))) void CountShortSpan(const uint8_t* p, size_t n, unsigned carry, uint64_t* count,
                                                    uint64_t* runStarts) {
  const uint8_t(&value)[256] = kFold ? kValues.folded : kValues.same;
  __m256i low, lowBefore, high, highBefore;
  uint64_t valid;
  if (n >= 32) {
    low = LoadBlock<kFold>(p);
    lowBefore = OneBack(low, _mm256_set1_epi8(static_cast<char>(carry)));
    if (n > 32) {
      high = LoadBlock<kFold>(p + n - 32);
      highBefore = LoadBlock<kFold>(p + n - 33);
    } else {
      high = highBefore = low;
    }
    // Byte k of `high` is byte n - 32 + k of the span, new from k = 64 - n on.
    valid = n > 32 ? uint64_t{0xFFFFFFFF} | ~uint64_t{0} << (96 - n) : uint64_t{0xFFFFFFFF};
  } else {
    alignas(32) uint8_t bytes[64] = {};
    bytes[31] = static_cast<uint8_t>(carry);
    std::memcpy(bytes + 32, p, n);
    low = LoadBlock<kFold>(bytes + 32);
    lowBefore = LoadBlock<kFold>(bytes + 31);
    high = highBefore = low;
    valid = (uint64_t{1} << n) - 1;
  }
  // Where in the span the byte of bit k is.
  const auto indexOf = [n](int k) { return k < 32 ? static_cast<size_t>(k) : n - kShortSpan + static_cast<size_t>(k); };
  const uint64_t same = static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(low, lowBefore))) |
                        uint64_t{static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(high, highBefore)))}
                            << 32;
  const uint64_t starts = ~same;
  uint64_t missing = valid;
  uint8_t values[sizeof kFirstValues + kShortSpanValues];
  uint64_t bitsOf[sizeof kFirstValues + kShortSpanValues];
  int taken = 0;
  // The compares stay in this function's body: a lambda is not compiled
  // for AVX2, so it may not take vectors.
  const auto take = [&](uint8_t v, uint64_t bits) {
    values[taken] = v;
    bitsOf[taken++] = bits;
    missing &= ~bits;
  };
  for (const uint8_t v : kFirstValues) take(v, EqualBits(low, high, valid, v));
  for (int joined = 0; missing != 0 && joined < kShortSpanValues; ++joined) {
    // A value of a single byte among many missing: bytes of many values,
    // as random ones are, which the plain loop counts faster.
    const uint8_t v = value[p[indexOf(__builtin_ctzll(missing))]];
    const uint64_t bits = EqualBits(low, high, valid, v);
    take(v, bits);
    if ((bits & (bits - 1)) == 0 && __builtin_popcountll(missing) > 8) {
      CountEach(p, n, value, carry, count, runStarts);
      return;
    }
  }
  for (int i = 0; i < taken; ++i) {
    count[values[i]] += static_cast<uint64_t>(__builtin_popcountll(bitsOf[i]));
    runStarts[values[i]] += static_cast<uint64_t>(__builtin_popcountll(bitsOf[i] & starts));
  }
  for (; missing != 0; missing &= missing - 1) {
    const size_t i = indexOf(__builtin_ctzll(missing));
    const unsigned v = value[p[i]];
    ++count[v];
    const unsigned before = i == 0 ? carry : value[p[i - 1]];
    runStarts[v] += v != before;
  }
}

// n > 0; `last` is folded where the bytes are, and kNoValue only before
// the stream's first byte.
template <bool kFold>
__attribute__((target("avx2"))) void CountAvx2(const uint8_t* p, size_t n, unsigned last, uint64_t* count,
                                               uint64_t* runStarts) {
  static constexpr auto knownBlocks = KnownBlocksBySize<kFold>(std::make_integer_sequence<int, kSlots + 1>());
  const uint8_t(&value)[256] = kFold ? kValues.folded : kValues.same;
  // Before the first byte, a value that differs from it starts a run there.
  const unsigned carry = last == kNoValue ? value[p[0]] ^ 1u : last;
  if (n <= kShortSpan) {
    CountShortSpan<kFold>(p, n, carry, count, runStarts);
    return;
  }
  const __m256i all = _mm256_set1_epi8(-1);
  Slots s;
  s.Start();
  s.previous = _mm256_set1_epi8(static_cast<char>(carry));
  size_t flushIn = kBlocksPerFlush;  // blocks the counters take until they are flushed
  size_t setStart = 0;               // where the set began
  size_t stretch = kFirstStretch;
  size_t i = 0;
  const auto flushIfFull = [&] {
    if (flushIn == 0) {
      Flush(s, count, runStarts);
      flushIn = kBlocksPerFlush;
    }
  };
  // Counts [i, end) with the plain loop and starts the set anew.
  const auto countStretch = [&](size_t end) {
    if (flushIn != kBlocksPerFlush) Flush(s, count, runStarts);
    flushIn = kBlocksPerFlush;
    unsigned before = i == 0 ? last : value[p[i - 1]];
    CountScalar(p + i, end - i, kFold, before, count, runStarts);
    stretch = i - setStart < 32 * kQuickOverflow ? std::min(2 * stretch, kLongestStretch) : kFirstStretch;
    i = end;
    setStart = end;
    if (end < n) s.Start();
    return before;
  };
  while (i + 32 <= n) {
    flushIfFull();
    const size_t known = knownBlocks[static_cast<size_t>(s.used)](s, p + i, std::min((n - i) / 32, flushIn));
    i += 32 * known;
    flushIn -= known;
    if (i + 32 > n || flushIn == 0) continue;
    // A block with a value outside the set.
    const __m256i block = LoadBlock<kFold>(p + i);
    if (!CountBlock<false>(s, block, OneBack(block, s.previous), all)) {
      s.previous = _mm256_set1_epi8(static_cast<char>(countStretch(std::min(n, i + stretch))));
      continue;
    }
    s.previous = block;
    i += 32;
    --flushIn;
  }
  if (i < n) {
    flushIfFull();
    // The last 32 bytes, of which the first 32 - rest are counted already
    // (the span is longer than 64).
    const size_t rest = n - i;
    const __m256i block = LoadBlock<kFold>(p + n - 32);
    const __m256i before = LoadBlock<kFold>(p + n - 33);
    const bool counted = CountBlock<true>(s, block, before, _mm256_andnot_si256(FirstBytes(32 - rest), all));
    if (counted) {
      --flushIn;
    } else {
      countStretch(n);
    }
  }
  if (flushIn != kBlocksPerFlush) Flush(s, count, runStarts);
}

bool UseAvx2() {
  return codec::KernelLimit() != codec::Kernels::kScalar && codec::Runs(codec::Instructions::kAvx2);
}

#endif  // VORN_X86_KERNELS

}  // namespace

void AddValueCounts(const uint8_t* p, size_t n, bool fold, unsigned& last, uint64_t count[256],
                    uint64_t runStarts[256]) {
  if (n == 0) return;
  if (fold && last != kNoValue) last = Folded(last);
#ifdef VORN_X86_KERNELS
  if (UseAvx2()) {
    if (fold) {
      CountAvx2<true>(p, n, last, count, runStarts);
      last = Folded(p[n - 1]);
    } else {
      CountAvx2<false>(p, n, last, count, runStarts);
      last = p[n - 1];
    }
    return;
  }
#endif
  CountScalar(p, n, fold, last, count, runStarts);
}

}  // namespace engine
