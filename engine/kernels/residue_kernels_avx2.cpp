// The AVX2 family of the residue kernels (residue_kernels.h): 32 bytes a
// block, its functions alone compiled for AVX2 (their target attribute), run
// only where ResidueKernels::Of found the processor runs it.
#include "engine/kernels/residue_kernels.h"

#ifdef VORN_X86_KERNELS
#include <immintrin.h>

#include <cstring>

namespace engine {

namespace {

// What a block's test needs, set up once per call.
struct Avx2Tests {
  __m256i notLower;  // all ones when the span is of bytes not lowercase
  __m256i fold;      // 0xDF in each byte when folding a-z to A-Z, else 0xFF
  __m256i lowRows, highRows;
};

enum class CaseTest { kNone, kSame };

// The 32 bytes of `block` that pass, a bit each (byte 0 in bit 0), with the
// values to store in `value`: of the span's case and, unless the set holds
// every value, folded values in the set.
template <CaseTest kCase, ValueSet::Shape kShape>
__attribute__((target("avx2"))) inline uint32_t PassingAvx2(const Avx2Tests& t, __m256i block, __m256i& value) {
  __m256i pass = _mm256_set1_epi8(-1);
  value = block;
  if constexpr (kCase == CaseTest::kSame) {
    // A byte is lowercase when byte - 'a', unsigned, is at most 25.
    const __m256i offset = _mm256_sub_epi8(block, _mm256_set1_epi8('a'));
    const __m256i isLower = _mm256_cmpeq_epi8(_mm256_min_epu8(offset, _mm256_set1_epi8(25)), offset);
    pass = _mm256_xor_si256(isLower, t.notLower);
    value = _mm256_and_si256(block, t.fold);
  }
  if constexpr (kShape != ValueSet::Shape::kAll) {
    const __m256i nibble = _mm256_set1_epi8(0x0F);
    const __m256i bitOf = _mm256_setr_epi8(1, 2, 4, 8, 16, 32, 64, -128, 1, 2, 4, 8, 16, 32, 64, -128, 1, 2, 4, 8,
                                           16, 32, 64, -128, 1, 2, 4, 8, 16, 32, 64, -128);
    __m256i row;
    if constexpr (kShape == ValueSet::Shape::kLow) {
      // A shuffle reads the low nibble of an index below 0x80 and gives 0
      // (not in) for the others.
      row = _mm256_shuffle_epi8(t.lowRows, value);
    } else {
      const __m256i low = _mm256_and_si256(value, nibble);
      // Bit 7 of the value picks the half.
      row = _mm256_blendv_epi8(_mm256_shuffle_epi8(t.lowRows, low), _mm256_shuffle_epi8(t.highRows, low), value);
    }
    const __m256i bit = _mm256_shuffle_epi8(bitOf, _mm256_and_si256(_mm256_srli_epi16(value, 4), nibble));
    const __m256i out = _mm256_cmpeq_epi8(_mm256_and_si256(row, bit), _mm256_setzero_si256());
    pass = _mm256_andnot_si256(out, pass);
  }
  return static_cast<uint32_t>(_mm256_movemask_epi8(pass));
}

// The index of the first byte that fails in a block of `bytes` (at most
// 32) whose passing bytes are `pass`, or `bytes` when none does.
inline size_t FirstFailing(uint32_t pass, size_t bytes) {
  const uint32_t failing = ~pass;
  return failing == 0 ? bytes : static_cast<size_t>(__builtin_ctz(failing));
}

// One pass over the span: 32 bytes at a time, the last 32 overlapping those
// before them (which passed); a span under 32 bytes as two overlapping
// halves of 16 or 8 bytes, and under 8 byte by byte. The values are stored
// block by block before the test's answer is known: where a byte fails, the
// bytes from it on are the caller's to store again.
template <CaseTest kCase, ValueSet::Shape kShape, bool kStore>
__attribute__((target("avx2"))) inline size_t PrefixAvx2(const uint8_t* p, size_t n, bool lower,
                                                         const Avx2Tests& t, const ValueSet* set, uint8_t* dst) {
  __m256i value;
  if (n >= 32) {
    size_t i = 0;
    for (; i + 32 <= n; i += 32) {
      const __m256i block = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i));
      const uint32_t pass = PassingAvx2<kCase, kShape>(t, block, value);
      if constexpr (kStore) _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + i), value);
      if (pass != UINT32_MAX) return i + FirstFailing(pass, 32);
    }
    if (i == n) return n;
    const size_t at = n - 32;
    const __m256i block = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + at));
    const uint32_t pass = PassingAvx2<kCase, kShape>(t, block, value);
    if constexpr (kStore) _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + at), value);
    return at + FirstFailing(pass, 32);
  }
  if (n >= 16) {
    const size_t at = n - 16;
    const __m128i head = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i tail = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + at));
    const uint32_t pass = PassingAvx2<kCase, kShape>(t, _mm256_set_m128i(tail, head), value);
    if constexpr (kStore) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), _mm256_castsi256_si128(value));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + at), _mm256_extracti128_si256(value, 1));
    }
    const size_t first = FirstFailing(pass | 0xFFFF0000u, 16);
    return first < 16 ? first : at + FirstFailing(pass >> 16 | 0xFFFF0000u, 16);
  }
  if (n >= 8) {
    const size_t at = n - 8;
    uint64_t head, tail;
    std::memcpy(&head, p, 8);
    std::memcpy(&tail, p + at, 8);
    const __m128i both = _mm_set_epi64x(static_cast<long long>(tail), static_cast<long long>(head));
    const uint32_t pass = PassingAvx2<kCase, kShape>(t, _mm256_set_m128i(_mm_setzero_si128(), both), value);
    if constexpr (kStore) {
      const __m128i stored = _mm256_castsi256_si128(value);
      const uint64_t first8 = static_cast<uint64_t>(_mm_cvtsi128_si64(stored));
      const uint64_t last8 = static_cast<uint64_t>(_mm_extract_epi64(stored, 1));
      std::memcpy(dst, &first8, 8);
      std::memcpy(dst + at, &last8, 8);
    }
    const size_t first = FirstFailing(pass | 0xFFFFFF00u, 8);
    return first < 8 ? first : at + FirstFailing(pass >> 8 | 0xFFFFFF00u, 8);
  }
  // Under 8 bytes: the scalar test of each.
  for (size_t i = 0; i < n; ++i) {
    const uint8_t b = p[i];
    uint8_t v = b;
    if constexpr (kCase == CaseTest::kSame) {
      if (IsLower(b) != lower) return i;
      if (lower) v = static_cast<uint8_t>(b - 32);
    }
    if constexpr (kShape != ValueSet::Shape::kAll) {
      if (!set->member[v]) return i;
    }
    if constexpr (kStore) dst[i] = v;
  }
  return n;
}

__attribute__((target("avx2"))) inline Avx2Tests TestsOf(bool lower, bool folding, const ValueSet* set) {
  Avx2Tests t;
  t.notLower = _mm256_set1_epi8(lower ? 0 : -1);
  t.fold = _mm256_set1_epi8(folding ? static_cast<char>(0xDF) : -1);
  if (set != nullptr) {
    t.lowRows = _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(set->lowRows)));
    t.highRows = _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(set->highRows)));
  } else {
    t.lowRows = t.highRows = _mm256_setzero_si256();
  }
  return t;
}

__attribute__((target("avx2"))) size_t SameCasePrefixAvx2(const uint8_t* p, size_t n, bool lower) {
  const Avx2Tests t = TestsOf(lower, false, nullptr);
  return PrefixAvx2<CaseTest::kSame, ValueSet::Shape::kAll, false>(p, n, lower, t, nullptr, nullptr);
}

template <CaseTest kCase>
__attribute__((target("avx2"))) inline size_t StoreOfShapeAvx2(const uint8_t* p, size_t n, bool lower,
                                                               const Avx2Tests& t, const ValueSet& set,
                                                               uint8_t* dst) {
  switch (set.shape) {
    case ValueSet::Shape::kAll:
      return PrefixAvx2<kCase, ValueSet::Shape::kAll, true>(p, n, lower, t, &set, dst);
    case ValueSet::Shape::kLow:
      return PrefixAvx2<kCase, ValueSet::Shape::kLow, true>(p, n, lower, t, &set, dst);
    case ValueSet::Shape::kAny:
      break;
  }
  return PrefixAvx2<kCase, ValueSet::Shape::kAny, true>(p, n, lower, t, &set, dst);
}

__attribute__((target("avx2"))) size_t StorePlainPrefixAvx2(const uint8_t* p, size_t n, bool fold, bool lower,
                                                            const ValueSet& set, uint8_t* dst) {
  if (!fold) return StoreOfShapeAvx2<CaseTest::kNone>(p, n, false, TestsOf(false, false, &set), set, dst);
  return StoreOfShapeAvx2<CaseTest::kSame>(p, n, lower, TestsOf(lower, lower, &set), set, dst);
}

}  // namespace

constinit const ResidueKernels residue_families::kAvx2{SameCasePrefixAvx2, StorePlainPrefixAvx2, codec::Kernels::kAvx2};

}  // namespace engine

#endif  // VORN_X86_KERNELS
