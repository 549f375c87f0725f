// The portable family of the residue kernels (residue_kernels.h): 64-bit
// words of 8 bytes where they all pass, then byte by byte.
#include <cstring>

#include "engine/kernels/residue_kernels.h"

namespace engine {

namespace {

// Whether the 8 bytes at `p` are all lowercase letters (`lower`) or all
// not: bytes 0x61-0x7A, tested in one word.
inline bool AllOfCase(const uint8_t* p, bool lower) {
  uint64_t w;
  std::memcpy(&w, p, 8);
  constexpr uint64_t kOnes = 0x0101010101010101u, kHigh = 0x8080808080808080u;
  // High bit of each byte: set when the byte is >= 'a' (below 0x80), and
  // when it is > 'z'; a byte of 0x80 or more counts as not lowercase.
  const uint64_t low7 = w & ~kHigh;
  const uint64_t atLeastA = (low7 + kOnes * (0x80 - 'a')) & kHigh;
  const uint64_t aboveZ = (low7 + kOnes * (0x7F - 'z')) & kHigh;
  const uint64_t isLower = atLeastA & ~aboveZ & ~w;
  return lower ? isLower == kHigh : isLower == 0;
}

// The portable family: eight bytes at a time while all pass, then byte by
// byte to the first that does not.
size_t SameCasePrefixScalar(const uint8_t* p, size_t n, bool lower) {
  size_t i = 0;
  while (i + 8 <= n && AllOfCase(p + i, lower)) i += 8;
  while (i < n && IsLower(p[i]) == lower) ++i;
  return i;
}

size_t StorePlainPrefixScalar(const uint8_t* p, size_t n, bool fold, bool lower, const ValueSet& set,
                              uint8_t* dst) {
  const bool folding = fold && lower;
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    if (fold && !AllOfCase(p + i, lower)) break;
    uint64_t w;
    std::memcpy(&w, p + i, 8);
    if (folding) w &= ~uint64_t{0x2020202020202020};  // a-z to A-Z
    uint8_t folded[8];
    std::memcpy(folded, &w, 8);
    bool all = true;
    for (const uint8_t v : folded) all &= set.member[v];
    if (!all) break;
    std::memcpy(dst + i, folded, 8);
  }
  for (; i < n; ++i) {
    const uint8_t b = p[i];
    if (fold && IsLower(b) != lower) break;
    const uint8_t v = folding ? static_cast<uint8_t>(b - 32) : b;
    if (!set.member[v]) break;
    dst[i] = v;
  }
  return i;
}

}  // namespace

constinit const ResidueKernels residue_families::kScalar{SameCasePrefixScalar, StorePlainPrefixScalar,
                                                        codec::Kernels::kScalar};

}  // namespace engine
