// The code tables of one code width, and the kernels that move whole groups
// of 8 codes between byte values and packed bits on plain memory.
//
// A group is 8 codes of `bitsize` bits: `bitsize` packed bytes, most
// significant bit first, the first code at the top of the first byte.
// CodeEncoder turns byte values into packed groups, CodeDecoder packed
// groups into byte values. Each object picks the kernel for its width, its
// table's shape and the processor once, when it is constructed, and is
// immutable afterwards: one object may be used by several threads at once.
//
// Slop: Pack may write up to kCodecSlop bytes past the groups' end at dst
// (garbage, to be overwritten or ignored); Unpack may read up to kCodecSlop
// bytes past the groups' end at src (their values never affect the result).
// Pack reads exactly its groups and Unpack writes exactly its groups.
#ifndef VORN_ENGINE_CODEC_H
#define VORN_ENGINE_CODEC_H

#include <cstddef>
#include <cstdint>

// The build has the engine's x86 vector code: the codec's AVX2 kernels and
// the census's checks (codec::Runs says which of them this processor runs).
#if defined(__x86_64__) || defined(__i386__)
#define VORN_X86_KERNELS 1
#endif

namespace engine {

// A table entry with this bit set has no translation.
inline constexpr uint16_t kNoEntry = 0x100;

// Bytes that Pack and Unpack may touch past either end of their buffers.
inline constexpr size_t kCodecSlop = 32;

enum class CodecResult {
  kOk,              // every group moved
  kUntranslatable,  // some item had no entry; the bytes written are to be discarded
};

namespace codec {

// Kernel families, slowest first. A machine runs the best one it has, up to
// the limit set for tests.
enum class Kernels { kScalar, kAvx2 };

// The instruction sets that the engine's vector code is written for: the
// codec's AVX2 kernels, the census's SSSE3 and AVX2 checks.
enum class Instructions { kSsse3, kAvx2 };

// Whether this build has the vector code for `set` (x86 only) and this
// processor runs it: the one place that asks the processor, for the codec
// and the census alike.
bool Runs(Instructions set);

// The best family this processor runs.
Kernels Available();

// Limits the family that objects constructed from now on may use (tests run
// every family this way). Returns the previous limit.
Kernels LimitKernels(Kernels most);
// The limit set.
Kernels KernelLimit();

struct EncoderTables;
struct DecoderTables;
using PackFn = CodecResult (*)(const EncoderTables&, const uint8_t*, size_t, uint8_t*);
using UnpackFn = CodecResult (*)(const DecoderTables&, const uint8_t*, size_t, uint8_t*);

// Everything a kernel needs, prepared by the constructor.
struct EncoderTables {
  int bitsize = 0;
  uint8_t code[256] = {};     // the value's code, masked to the width; 0 without one
  bool complete = false;      // every value has a code
  uint16_t entry[256] = {};   // the caller's table as given
  // Vector kernels: the codes by value in rows of 16 by high nibble (none:
  // 0xFF below width 8, 0 at width 8), the used rows alone with their high
  // nibbles in ascending order (0xFF after the last), and which values have
  // a code (bit h & 7 of validBits[h >> 3][low nibble] for high nibble h).
  alignas(16) uint8_t byHigh[16][16] = {};
  int rows = 0;
  uint8_t rowHigh[16] = {};
  alignas(16) uint8_t rowCodes[16][16] = {};
  alignas(16) uint8_t validBits[2][16] = {};
  // Ranged rows (widths 1 to 7), where they describe the table: the values
  // with a code in row h are those with low nibbles rangeFirst[h] to
  // rangeLast[h] (first 0xFF, last 0 for a row without any), and the code
  // of value h << 4 | l is rangeBase[h] + l, but for up to kMaxExceptions
  // values (in their rows' ranges) given with their codes.
  static constexpr int kMaxExceptions = 2;
  bool ranged = false;
  int exceptions = 0;
  alignas(16) uint8_t rangeBase[16] = {};
  alignas(16) uint8_t rangeFirst[16] = {};
  alignas(16) uint8_t rangeLast[16] = {};
  uint8_t exceptionValue[kMaxExceptions] = {};
  uint8_t exceptionCode[kMaxExceptions] = {};
};

struct DecoderTables {
  int bitsize = 0;
  uint8_t value[256] = {};    // the code's value; 0 without one
  uint16_t entry[256] = {};   // the caller's table as given
  // Which codes of the width have a value: all, the first `validCodes`
  // only, or a scattered set (then bit h & 7 of validBits[h >> 3][low
  // nibble] for high nibble h).
  enum class Valid { kAll, kPrefix, kScattered } valid = Valid::kAll;
  int validCodes = 0;
  alignas(16) uint8_t validBits[2][16] = {};
  // Vector kernels: the values by code, 16 codes per row.
  alignas(16) uint8_t rowValues[16][16] = {};
};

}  // namespace codec

// Byte values to codes, prepared once for one width (0 to 8).
class CodeEncoder {
 public:
  // codeOf[value]: the value's code, or kNoEntry. Bits of a code above the
  // width are dropped, as a per-code write drops them.
  CodeEncoder(const uint16_t (&codeOf)[256], int16_t bitsize);
  int16_t bitsize() const { return static_cast<int16_t>(tables_.bitsize); }
  uint16_t operator()(uint8_t value) const { return tables_.entry[value]; }
  // Packs `groups` groups of 8 values from src into groups * bitsize bytes
  // at dst.
  CodecResult Pack(const uint8_t* src, size_t groups, uint8_t* dst) const {
    return pack_(tables_, src, groups, dst);
  }
  // The kernel family chosen (for tests and the benchmark).
  codec::Kernels kernels() const { return kernels_; }

 private:
  codec::EncoderTables tables_;
  codec::PackFn pack_;
  codec::Kernels kernels_ = codec::Kernels::kScalar;
};

// Codes to byte values, prepared once for one width (0 to 8).
class CodeDecoder {
 public:
  // symbolOf[code]: the code's byte value (low 8 bits), or kNoEntry.
  CodeDecoder(const uint16_t (&symbolOf)[256], int16_t bitsize);
  int16_t bitsize() const { return static_cast<int16_t>(tables_.bitsize); }
  uint16_t operator()(uint8_t code) const { return tables_.entry[code]; }
  // Unpacks `groups` groups (groups * bitsize bytes at src) into
  // groups * 8 values at dst.
  CodecResult Unpack(const uint8_t* src, size_t groups, uint8_t* dst) const {
    return unpack_(tables_, src, groups, dst);
  }
  codec::Kernels kernels() const { return kernels_; }

 private:
  codec::DecoderTables tables_;
  codec::UnpackFn unpack_;
  codec::Kernels kernels_ = codec::Kernels::kScalar;
};

}  // namespace engine

#endif  // VORN_ENGINE_CODEC_H
