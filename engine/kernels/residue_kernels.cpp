#include "engine/kernels/residue_kernels.h"

#include <cstring>

namespace engine {

void MakeValueSet(const bool (&members)[256], ValueSet& set) {
  set = ValueSet{};
  bool all = true, anyHigh = false;
  for (int v = 0; v < 256; ++v) {
    set.member[v] = members[v];
    all = all && members[v];
    if (!members[v]) continue;
    anyHigh = anyHigh || v >= 0x80;
    uint8_t& row = v < 0x80 ? set.lowRows[v & 0x0F] : set.highRows[v & 0x0F];
    row = static_cast<uint8_t>(row | (1u << ((v >> 4) & 7)));
  }
  set.shape = all ? ValueSet::Shape::kAll : anyHigh ? ValueSet::Shape::kAny : ValueSet::Shape::kLow;
}

const ResidueKernels& ResidueKernels::Of(codec::Kernels family) {
#ifdef VORN_X86_KERNELS
  if (family == codec::Kernels::kAvx2 && codec::Runs(codec::Instructions::kAvx2)) {
    return residue_families::kAvx2;
  }
#endif
  (void)family;
  return residue_families::kScalar;
}

const ResidueKernels& ResidueKernels::Chosen() { return Of(codec::KernelLimit()); }

void LowerLetters(uint8_t* p, size_t n) {
  constexpr uint64_t kHigh = 0x8080808080808080u, kLow7 = 0x7F7F7F7F7F7F7F7Fu;
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t x;
    std::memcpy(&x, p + i, 8);
    // Per byte, without carries between them (each sum stays below 0x100):
    // its low 7 bits reach 'A' (0x41 + 0x3F = 0x80), pass 'Z' (0x5B + 0x25),
    // and its own top bit is clear.
    const uint64_t low = x & kLow7;
    const uint64_t atLeastA = (low + 0x3F3F3F3F3F3F3F3Fu) & kHigh;
    const uint64_t pastZ = (low + 0x2525252525252525u) & kHigh;
    const uint64_t upper = atLeastA & ~pastZ & ~x;
    x |= upper >> 2;  // 0x80 >> 2: the case bit
    std::memcpy(p + i, &x, 8);
  }
  for (; i < n; ++i) {
    if (static_cast<uint8_t>(p[i] - 'A') < 26) p[i] = static_cast<uint8_t>(p[i] + 32);
  }
}

}  // namespace engine
