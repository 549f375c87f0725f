// The codec's common part: what the processor runs, the limit that tests
// set, the tables each object prepares, and the one place where an object
// chooses its kernel family (the kernels are in codec_scalar.cpp and
// codec_avx2.cpp).
#include "engine/kernels/codec.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <iterator>

#include "engine/kernels/codec_kernels.h"

// glibc's header is C (its _Bool is an extension GCC's C++ takes and
// clang's does not): clang builds ask the processor through the builtins.
#if defined(VORN_X86_KERNELS) && !defined(__clang__) && __has_include(<sys/platform/x86.h>)
#include <sys/platform/x86.h>
#define VORN_FEATURES_FROM_LIBC 1
#endif

namespace engine::codec {

bool Runs(Instructions set) {
  struct Offered {
    bool ssse3 = false;
    bool avx2 = false;
  };
  static const Offered offered = [] {
    Offered o;
#if defined(VORN_FEATURES_FROM_LIBC)
    // What the C library found at start-up (usable, the system saving the
    // registers): no second round of cpuid, which leaves a virtual machine
    // each time, and no compiler's record that would run its own at every
    // start of every program.
    o.ssse3 = CPU_FEATURE_ACTIVE(SSSE3);
    o.avx2 = CPU_FEATURE_ACTIVE(AVX2);
#elif defined(VORN_X86_KERNELS)
    __builtin_cpu_init();
    o.ssse3 = __builtin_cpu_supports("ssse3");
    o.avx2 = __builtin_cpu_supports("avx2");
#endif
    return o;
  }();
  switch (set) {
    case Instructions::kSsse3:
      return offered.ssse3;
    case Instructions::kAvx2:
      return offered.avx2;
  }
  return false;
}

Kernels Available() { return Runs(Instructions::kAvx2) ? Kernels::kAvx2 : Kernels::kScalar; }

namespace {

std::atomic<Kernels> limit{Kernels::kAvx2};

// The family that an object constructed now uses.
Kernels Chosen() {
  const Kernels most = limit.load(std::memory_order_relaxed);
  const Kernels have = Available();
  return static_cast<int>(have) < static_cast<int>(most) ? have : most;
}

}  // namespace

Kernels LimitKernels(Kernels most) { return limit.exchange(most); }

Kernels KernelLimit() { return limit.load(std::memory_order_relaxed); }

}  // namespace engine::codec

namespace engine {

using codec::DecoderTables;
using codec::EncoderTables;
using codec::Kernels;

CodeEncoder::CodeEncoder(const uint16_t (&codeOf)[256], int16_t bitsize) {
  EncoderTables& t = tables_;
  t.bitsize = bitsize;
  std::memcpy(t.entry, codeOf, sizeof t.entry);
  const int width = bitsize < 0 ? 0 : bitsize > 8 ? 8 : bitsize;
  const uint16_t mask = static_cast<uint16_t>((1u << width) - 1);
  t.complete = true;
  bool identity = width == 8;
  for (int v = 0; v < 256; ++v) {
    const bool has = !(t.entry[v] & kNoEntry);
    t.complete = t.complete && has;
    t.code[v] = has ? static_cast<uint8_t>(t.entry[v] & mask) : 0;
    identity = identity && has && (t.entry[v] & 0xFF) == v;
    // Width 8 looks up the code itself (its validBits tell which exist),
    // narrower widths the code or 0xFF for none.
    t.byHigh[v >> 4][v & 15] = has ? t.code[v] : width == 8 ? 0 : 0xFF;
    if (has) t.validBits[v >> 7][v & 15] = static_cast<uint8_t>(t.validBits[v >> 7][v & 15] | (1u << ((v >> 4) & 7)));
  }
  std::fill(std::begin(t.rowHigh), std::end(t.rowHigh), uint8_t{0xFF});
  for (int high = 0; high < 16; ++high) {
    bool used = false;
    for (int low = 0; low < 16; ++low) used = used || !(t.entry[high << 4 | low] & kNoEntry);
    if (!used) continue;
    t.rowHigh[t.rows] = static_cast<uint8_t>(high);
    std::memcpy(t.rowCodes[t.rows], t.byHigh[high], 16);
    ++t.rows;
  }

  pack_ = codec::ScalarPacker(t, identity);
  if (codec::Chosen() == Kernels::kAvx2) {
#ifdef VORN_X86_KERNELS
    if (const codec::PackFn avx2 = codec::Avx2Packer(t, identity)) {
      pack_ = avx2;
      kernels_ = Kernels::kAvx2;
    }
#endif
  }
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
      prefix = prefix && valid == c;
      ++valid;
      t.validBits[c >> 7][c & 15] = static_cast<uint8_t>(t.validBits[c >> 7][c & 15] | (1u << ((c >> 4) & 7)));
    }
    t.rowValues[c >> 4][c & 15] = t.value[c];
  }
  t.validCodes = valid;
  t.valid = valid == codes ? DecoderTables::Valid::kAll
            : prefix       ? DecoderTables::Valid::kPrefix
                           : DecoderTables::Valid::kScattered;

  unpack_ = codec::ScalarUnpacker(t, identity);
  if (codec::Chosen() == Kernels::kAvx2) {
#ifdef VORN_X86_KERNELS
    if (const codec::UnpackFn avx2 = codec::Avx2Unpacker(t, identity)) {
      unpack_ = avx2;
      kernels_ = Kernels::kAvx2;
    }
#endif
  }
}

}  // namespace engine
