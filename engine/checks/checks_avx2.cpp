// XXH3-64 with xxHash's AVX2 code, for processors that have it (checks.cpp
// asks). The functions of this file alone are compiled for AVX2 (the
// pragma); it includes nothing but the xxHash header, all of it static to
// this file, so no AVX2 code reaches functions that other files share.
#include <cstddef>
#include <cstdint>

#if defined(__x86_64__) || defined(__i386__)
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2"))), apply_to = function)
#else
#pragma GCC target("avx2")
#endif
#include <immintrin.h>

#define XXH_INLINE_ALL
#define XXH_VECTOR XXH_AVX2
#include <xxhash.h>

namespace engine::checks_detail {

uint64_t CheckOfAvx2(const uint8_t* p, size_t n) { return XXH3_64bits(p, n); }

}  // namespace engine::checks_detail

#if defined(__clang__)
#pragma clang attribute pop
#endif
#endif
