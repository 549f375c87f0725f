// Kernels for the sequence archive's residues: how far a span stays in one
// case (the census's case runs), and storing the plain residues at the head
// of a span, those of the case of the residue before them whose values are
// in the alphabet, folded a-z to A-Z. Each family (portable, AVX2) gives the
// same prefixes and stored values; an object picks one once, when it is
// made, with ResidueKernels::Chosen(), which the codec's limit caps (tests
// run both).
#ifndef VORN_ENGINE_RESIDUE_KERNELS_H
#define VORN_ENGINE_RESIDUE_KERNELS_H

#include <cstddef>
#include <cstdint>

#include "engine/kernels/codec.h"

namespace engine {

// Lowercase, for case runs and folding: 'a' to 'z' only.
constexpr bool IsLower(uint8_t b) { return static_cast<uint8_t>(b - 'a') < 26; }

// A set of byte values, prepared once for the membership tests.
struct ValueSet {
  // Which membership test a span needs: none (every value is in), the low
  // half's rows only (no value of 0x80 or above is in), or both halves.
  enum class Shape : uint8_t { kAll, kLow, kAny };

  bool member[256] = {};
  Shape shape = Shape::kLow;
  // For the vector test: bit h & 7 of lowRows[l] is set when value
  // h << 4 | l is in (h 0 to 7), of highRows[l] likewise for h 8 to 15.
  alignas(16) uint8_t lowRows[16] = {};
  alignas(16) uint8_t highRows[16] = {};
};

void MakeValueSet(const bool (&members)[256], ValueSet& set);

// The length of the longest prefix of p[0, n) whose bytes are all
// lowercase (`lower`) or all not.
using SameCasePrefixFn = size_t (*)(const uint8_t* p, size_t n, bool lower);

// The length k of the longest prefix of p[0, n) of plain residues, stored
// into dst[0, k). With `fold`: bytes all lowercase (`lower`) or all not,
// stored folded a-z to A-Z, whose folded values are all in `set`. Without:
// bytes whose values are in `set`, stored as they are (`lower` unused).
// dst[k, n) may be written too (the caller stores those bytes next);
// nothing is read past p + n nor written past dst + n.
using StorePlainPrefixFn = size_t (*)(const uint8_t* p, size_t n, bool fold, bool lower, const ValueSet& set,
                                      uint8_t* dst);

// The readers' case restore: A-Z among the `n` bytes at `p` made a-z, the
// other values left, 8 bytes at a time in a 64-bit word (portable: no
// processor is asked).
void LowerLetters(uint8_t* p, size_t n);

struct ResidueKernels {
  SameCasePrefixFn sameCasePrefix;
  StorePlainPrefixFn storePlainPrefix;
  codec::Kernels family;

  // The best family this processor runs, up to codec::KernelLimit().
  static const ResidueKernels& Chosen();
  // The kernels of `family`, or the portable ones where this processor
  // does not run it (tests and the benchmark).
  static const ResidueKernels& Of(codec::Kernels family);
};

// The families, for ResidueKernels::Of: residue_kernels_scalar.cpp and
// residue_kernels_avx2.cpp.
namespace residue_families {
extern const ResidueKernels kScalar;
#ifdef VORN_X86_KERNELS
extern const ResidueKernels kAvx2;
#endif
}  // namespace residue_families

}  // namespace engine

#endif  // VORN_ENGINE_RESIDUE_KERNELS_H
