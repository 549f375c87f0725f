// BitIO: a buffered bit stream over one borrowed stdio stream.
//
// An object is idle, a writer or a reader. A writer packs codes of 0 to 8
// bits, most significant bit first and without gaps, and hands whole blocks
// of BUFFSIZE bytes to the stream; a reader takes the stream in blocks of
// BUFFSIZE bytes and hands out codes in the same order. Start chooses the
// mode; End writes what is left (writer) or puts the stream back to just
// after the last byte taken (reader). The object never opens, closes or
// flushes the stream.
//
// The archive has no length field and its fill bits are zeros, so a reader
// narrower than 8 bits ends by this rule: once the last byte of the data has
// been fetched, a further code is delivered only while at least one whole
// code is pending and the pending whole codes are not all zero bits.
//
// StreamIn/StreamOut are the per-code operations; StreamInMany and
// StreamOutMany move runs of codes with exactly the same results and use a
// fast path for whole groups of 8 codes (8 codes of b bits are b bytes).
// A run may pass its codes through a 256-entry translation table (code to
// byte value, or byte value to code); an entry with kNoEntry set has no
// translation and stops the run before that item.
#ifndef VORN_BITIO_BITIO_H
#define VORN_BITIO_BITIO_H

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define VORN_X86_KERNELS 1
#endif

enum BOOL : int16_t { FALSE = 0, TRUE = 1 };

constexpr int16_t BUFFSIZE = 3200;

class CodeEncoder;
class CodeDecoder;

class BitIO {
 public:
  BitIO() : Writing(FALSE), Reading(FALSE) {}

  int16_t Start(FILE* handl, BOOL op, BOOL dbg);
  inline int16_t StreamOut(int16_t code, int16_t bitsize);
  inline int16_t StreamIn(uint8_t* code, int16_t bitsize);
  int16_t End();
  int64_t GetTrailingBytes();

  static int16_t ShiftToMSB(int16_t code, int16_t size);
  static int8_t ShiftToMSB(int8_t code, int16_t size);

  // Hands the bytes of up to `count` 8-bit reads to consume(bytes, n) in
  // spans, straight from the buffer where it can; stops where StreamIn
  // would stop (a further StreamIn call then returns that result). Returns
  // the number of bytes handed out.
  template <class Consume>
  inline size_t StreamInBytes(size_t count, Consume&& consume);

  // Writes up to `count` bytes as 8-bit codes that produce(dst, n) puts
  // straight into the buffer (n at most what fits before the buffer's last
  // byte; it returns how many it put there, stopping the run when fewer than
  // n). `done` is set to the bytes written. Returns 0, or 1 when a write-out
  // failed.
  template <class Produce>
  inline int16_t StreamOutBytes(size_t count, Produce&& produce, size_t& done);

  // Translation entries with this bit set have no translation.
  static constexpr uint16_t kNoEntry = 0x100;
  // Result of a translated run that met an item without a translation.
  static constexpr int16_t kUntranslatable = 2;

  // Delivers up to `count` codes into `codes`, stopping early only where
  // StreamIn would stop (end of data or failure; a further StreamIn call
  // then returns that result). Returns the number of codes delivered.
  inline size_t StreamInMany(uint8_t* codes, size_t count, int16_t bitsize);
  // Delivers up to `count` codes, each translated by `decoder`, into
  // `values`; `done` is set to the number delivered. Returns 0 when all
  // were delivered, else what stopped the run: -1 end of data, 1 failure,
  // kUntranslatable (that code is consumed, not delivered).
  inline int16_t StreamInMany(uint8_t* values, size_t count, const CodeDecoder& decoder,
                              size_t& done);
  // Writes `count` codes as StreamOut would; 0 done, 1 failed.
  inline int16_t StreamOutMany(const uint8_t* codes, size_t count, int16_t bitsize);
  // Writes the code that `encoder` gives each of `count` values. Returns 0
  // done, 1 failed, or kUntranslatable when a value has no code (the values
  // before it are written, it and those after are not).
  inline int16_t StreamOutMany(const uint8_t* values, size_t count, const CodeEncoder& encoder);

  // Whether the first block read prints "Error reading from input stream"
  // when it finds no byte. The compressor turns this on, the decompressor
  // leaves it off.
  static void ReportEmptyStart(bool on) { reportEmptyStart = on; }

 private:
  void Message(const char* text) const {
    if (Debug) std::printf("%s", text);
  }
  // Reads the next block; raises EOFFlag when it reads nothing, and also
  // bError when the stream reports a read error.
  inline void Refill();
  inline int16_t DeliverPending(uint8_t* code, int16_t bitsize);
  bool PendingIsFill(int16_t bitsize) const;
  int16_t WriteOut(int16_t bytes);
  template <class Decoder>
  inline int16_t ReadRun(uint8_t* out, size_t count, const Decoder& decoder, size_t& done);
  template <class Encoder>
  inline int16_t WriteRun(const uint8_t* in, size_t count, const Encoder& encoder);

  int16_t Code = 0;        // StreamOut: the code being packed, left-aligned in 16 bits
  [[maybe_unused]] int16_t Bitsize = 0;  // unused; kept with the record
  int16_t BuffCntr = 0;    // writer: byte being filled; reader: next byte to fetch
  int16_t BitCntr = 0;     // writer: bits placed in Data[BuffCntr]; reader: bits pending in iData (0..7)
  int16_t Cntr = 0;        // set by Start; not read
  int64_t bRead = 0;       // reader: bytes fetched since Start (writer: bytes completed)
  int64_t iSeekPntr = 0;   // reader: stream position at Start
  uint8_t Data[BUFFSIZE];  // the block buffer
  uint8_t iData = 0;       // reader: pending bits, left-aligned, zeros below them
  BOOL EOFFlag = FALSE;    // reader: a refill found nothing; StreamIn now ends
  BOOL bError = FALSE;     // sticky I/O failure: a writer writes nothing more, a reader fails
  int16_t BUFFSIZE_R = 0;  // reader: valid bytes in Data (count of the last block read)
  BOOL Writing;            // the object is a writer
  BOOL Reading;            // the object is a reader
  BOOL Debug = FALSE;      // messages are printed only while set
  FILE* hStream = nullptr; // the borrowed stream

  static inline bool reportEmptyStart = false;
};

namespace bitio_detail {

// The fast paths move 8 bytes at a time; they stay this far from the end of
// the buffer.
constexpr int kWordBytes = 8;

inline uint64_t LoadBigEndian(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return __builtin_bswap64(v);
}

inline void StoreBigEndian(uint8_t* p, uint64_t v) {
  v = __builtin_bswap64(v);
  std::memcpy(p, &v, sizeof v);
}

// Codes pass unchanged; the plain runs of StreamInMany/StreamOutMany.
struct Identity {
  int16_t width;
  int16_t bitsize() const { return width; }
  uint16_t operator()(uint8_t code) const { return code; }
  uint16_t Unpack(const uint8_t* src, size_t groups, uint8_t* dst) const;
  uint16_t Pack(const uint8_t* src, size_t groups, uint8_t* dst) const;
};

template <int B>
inline void UnpackPlain(const uint8_t* src, size_t groups, uint8_t* dst) {
  constexpr uint64_t mask = (uint64_t{1} << B) - 1;
  for (size_t g = 0; g < groups; ++g, src += B, dst += 8) {
    const uint64_t bits = LoadBigEndian(src);
#pragma GCC unroll 8
    for (int k = 0; k < 8; ++k) dst[k] = static_cast<uint8_t>((bits >> (64 - B * (k + 1))) & mask);
  }
}

template <int B>
inline void PackPlain(const uint8_t* src, size_t groups, uint8_t* dst) {
  constexpr uint64_t mask = (uint64_t{1} << B) - 1;
  for (size_t g = 0; g < groups; ++g, src += 8, dst += B) {
    uint64_t bits = 0;
#pragma GCC unroll 8
    for (int k = 0; k < 8; ++k) bits |= (src[k] & mask) << (64 - B * (k + 1));
    StoreBigEndian(dst, bits);
  }
}

inline uint16_t Identity::Unpack(const uint8_t* src, size_t groups, uint8_t* dst) const {
  switch (width) {
    case 1: UnpackPlain<1>(src, groups, dst); break;
    case 2: UnpackPlain<2>(src, groups, dst); break;
    case 3: UnpackPlain<3>(src, groups, dst); break;
    case 4: UnpackPlain<4>(src, groups, dst); break;
    case 5: UnpackPlain<5>(src, groups, dst); break;
    case 6: UnpackPlain<6>(src, groups, dst); break;
    case 7: UnpackPlain<7>(src, groups, dst); break;
    default: std::memcpy(dst, src, groups * 8); break;
  }
  return 0;
}

inline uint16_t Identity::Pack(const uint8_t* src, size_t groups, uint8_t* dst) const {
  switch (width) {
    case 1: PackPlain<1>(src, groups, dst); break;
    case 2: PackPlain<2>(src, groups, dst); break;
    case 3: PackPlain<3>(src, groups, dst); break;
    case 4: PackPlain<4>(src, groups, dst); break;
    case 5: PackPlain<5>(src, groups, dst); break;
    case 6: PackPlain<6>(src, groups, dst); break;
    case 7: PackPlain<7>(src, groups, dst); break;
    default: std::memcpy(dst, src, groups * 8); break;
  }
  return 0;
}

// Whole groups of `bitsize` bytes that fit in `bytes`, where each group's
// word access may reach kWordBytes - bitsize bytes past the group.
inline int64_t GroupsFitting(int64_t bytes, int16_t bitsize) {
  const int64_t usable = bytes - (kWordBytes - bitsize);
  return usable < bitsize ? 0 : usable / bitsize;
}

template <int B>
inline uint16_t PackPairs(const uint8_t* src, size_t groups, uint8_t* dst, const uint16_t* pairs) {
  constexpr uint64_t mask = (uint64_t{1} << (2 * B)) - 1;
  uint16_t seen = 0;
  for (size_t g = 0; g < groups; ++g, src += 8, dst += B) {
    uint64_t bits = 0;
#pragma GCC unroll 4
    for (int k = 0; k < 4; ++k) {
      const uint16_t pair = pairs[src[2 * k] | (src[2 * k + 1] << 8)];
      seen = static_cast<uint16_t>(seen | pair);
      bits |= (pair & mask) << (64 - 2 * B * (k + 1));
    }
    StoreBigEndian(dst, bits);
  }
  return seen;
}

template <int B>
inline uint32_t UnpackPairs(const uint8_t* src, size_t groups, uint8_t* dst, const uint32_t* pairs) {
  constexpr uint64_t mask = (uint64_t{1} << (2 * B)) - 1;
  uint32_t seen = 0;
  for (size_t g = 0; g < groups; ++g, src += B, dst += 8) {
    const uint64_t bits = LoadBigEndian(src);
#pragma GCC unroll 4
    for (int k = 0; k < 4; ++k) {
      const uint32_t pair = pairs[(bits >> (64 - 2 * B * (k + 1))) & mask];
      seen |= pair;
      dst[2 * k] = static_cast<uint8_t>(pair);
      dst[2 * k + 1] = static_cast<uint8_t>(pair >> 8);
    }
  }
  return seen;
}

// One table lookup per byte, for width 8.
inline uint16_t TranslateBytes(const uint8_t* src, size_t n, uint8_t* dst, const uint16_t* table) {
  uint16_t seen = 0;
  for (size_t i = 0; i < n; ++i) {
    const uint16_t entry = table[src[i]];
    seen = static_cast<uint16_t>(seen | entry);
    dst[i] = static_cast<uint8_t>(entry);
  }
  return seen;
}

#ifdef VORN_X86_KERNELS
// Width 4, 16 packed bytes (4 groups) at a time: each nibble is a code, and
// a 16-entry shuffle looks up its value. Returns the groups done; `bad`
// collects 0xFF for codes without a value.
__attribute__((target("ssse3"))) inline size_t UnpackNibbles(const uint8_t* src, size_t groups,
                                                             uint8_t* dst, const uint8_t* values,
                                                             const uint8_t* invalid, bool& bad) {
  const __m128i lut = _mm_loadu_si128(reinterpret_cast<const __m128i*>(values));
  const __m128i badLut = _mm_loadu_si128(reinterpret_cast<const __m128i*>(invalid));
  const __m128i nibble = _mm_set1_epi8(0x0F);
  __m128i badSeen = _mm_setzero_si128();
  const size_t blocks = groups / 4;
  for (size_t b = 0; b < blocks; ++b, src += 16, dst += 32) {
    const __m128i packed = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src));
    const __m128i high = _mm_and_si128(_mm_srli_epi16(packed, 4), nibble);
    const __m128i low = _mm_and_si128(packed, nibble);
    badSeen = _mm_or_si128(badSeen, _mm_or_si128(_mm_shuffle_epi8(badLut, high),
                                                 _mm_shuffle_epi8(badLut, low)));
    const __m128i first = _mm_shuffle_epi8(lut, high);
    const __m128i second = _mm_shuffle_epi8(lut, low);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), _mm_unpacklo_epi8(first, second));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 16), _mm_unpackhi_epi8(first, second));
  }
  bad = _mm_movemask_epi8(badSeen) != 0;
  return blocks * 4;
}

// Width 4, 16 values (2 groups) at a time, for values whose high nibbles
// fall into at most kMaxNibbleRows rows: each row is a 16-entry shuffle from
// the low nibble to the code plus 1 (0: no code). A value outside a row
// gets a shuffle index with its top bit set, which the shuffle turns into 0.
// Returns the groups done; `bad` is set when a value has no code.
constexpr int kMaxNibbleRows = 4;

template <int Rows>
__attribute__((target("ssse3"))) inline size_t PackNibbleRows(const uint8_t* src, size_t groups,
                                                              uint8_t* dst, const uint8_t* rowHigh,
                                                              const uint8_t (*rowCodes)[16],
                                                              bool& bad) {
  __m128i rowBase[Rows];
  __m128i codes[Rows];
  for (int r = 0; r < Rows; ++r) {
    rowBase[r] = _mm_set1_epi8(static_cast<char>(rowHigh[r] << 4));
    codes[r] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rowCodes[r]));
  }
  const __m128i outside = _mm_set1_epi8(0x70);      // pushes indexes of 16 and up past 0x7F
  const __m128i weights = _mm_set1_epi16(0x0110);  // bytes 16, 1: first code in the high nibble
  const __m128i one = _mm_set1_epi8(1);
  const __m128i zero = _mm_setzero_si128();
  __m128i badSeen = zero;
  const size_t blocks = groups / 2;
  for (size_t b = 0; b < blocks; ++b, src += 16, dst += 8) {
    const __m128i values = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src));
    __m128i codePlusOne = zero;
#pragma GCC unroll 4
    for (int r = 0; r < Rows; ++r) {
      const __m128i index = _mm_adds_epu8(_mm_xor_si128(values, rowBase[r]), outside);
      codePlusOne = _mm_or_si128(codePlusOne, _mm_shuffle_epi8(codes[r], index));
    }
    badSeen = _mm_or_si128(badSeen, _mm_cmpeq_epi8(codePlusOne, zero));
    const __m128i pairs = _mm_maddubs_epi16(_mm_sub_epi8(codePlusOne, one), weights);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(dst), _mm_packus_epi16(pairs, pairs));
  }
  bad = _mm_movemask_epi8(badSeen) != 0;
  return blocks * 2;
}

inline size_t PackNibbles(const uint8_t* src, size_t groups, uint8_t* dst, int rows,
                          const uint8_t* rowHigh, const uint8_t (*rowCodes)[16], bool& bad) {
  switch (rows) {
    case 1: return PackNibbleRows<1>(src, groups, dst, rowHigh, rowCodes, bad);
    case 2: return PackNibbleRows<2>(src, groups, dst, rowHigh, rowCodes, bad);
    case 3: return PackNibbleRows<3>(src, groups, dst, rowHigh, rowCodes, bad);
    default: return PackNibbleRows<4>(src, groups, dst, rowHigh, rowCodes, bad);
  }
}
#endif

}  // namespace bitio_detail

// Byte values to codes for a writer's runs, prepared once for one width.
// Widths 1 to 7 look up two values at a time.
class CodeEncoder {
 public:
  // codeOf[value]: the value's code, or BitIO::kNoEntry.
  CodeEncoder(const uint16_t (&codeOf)[256], int16_t bitsize);
  int16_t bitsize() const { return bitsize_; }
  uint16_t operator()(uint8_t value) const { return codeOf_[value]; }
  // Packs groups of 8 values; the result has kNoEntry set when a value in
  // them has no code (the bytes written are then to be discarded).
  inline uint16_t Pack(const uint8_t* src, size_t groups, uint8_t* dst) const;

 private:
  void PrepareNibbleRows();

  static constexpr uint16_t kPairNoEntry = 0x8000;
  int16_t bitsize_;
  bool identity_ = false;  // width 8 and every value is its own code
  int nibbleRows_ = 0;     // width 4 with byte shuffles: rows of the nibble kernel, else 0
  uint16_t codeOf_[256];
  uint8_t rowHigh_[4] = {};       // the high nibble of each row
  uint8_t rowCodes_[4][16] = {};  // each row's codes plus 1 by low nibble, 0 for none
  // Widths 1 to 7: values v0, v1 at index v0 | v1 << 8 give their two codes,
  // v0's above v1's, or kPairNoEntry. Null if it could not be allocated:
  // every run then takes the per-code path.
  std::unique_ptr<uint16_t[]> pairs_;
};

// Codes to byte values for a reader's runs, prepared once for one width.
// Widths 1 to 7 look up two codes at a time.
class CodeDecoder {
 public:
  // symbolOf[code]: the code's byte value, or BitIO::kNoEntry.
  CodeDecoder(const uint16_t (&symbolOf)[256], int16_t bitsize);
  int16_t bitsize() const { return bitsize_; }
  uint16_t operator()(uint8_t code) const { return symbolOf_[code]; }
  // Unpacks groups of 8 codes; the result has kNoEntry set when a code in
  // them has no value (the values delivered are then to be discarded).
  inline uint16_t Unpack(const uint8_t* src, size_t groups, uint8_t* dst) const;

 private:
  static constexpr uint32_t kPairNoEntry = 0x10000;
  int16_t bitsize_;
  bool identity_ = false;  // width 8 and every code is its own value
  bool nibbleKernel_ = false;  // width 4 on a processor with byte shuffles
  uint16_t symbolOf_[256];
  uint8_t nibbleValues_[16] = {};   // width 4: the value of each code
  uint8_t nibbleInvalid_[16] = {};  // width 4: 0xFF for codes without a value
  // Widths 1 to 7: two codes c0, c1 at index c0 << width | c1 give their
  // values, c0's in the low byte, or kPairNoEntry. Null if it could not be
  // allocated: every run then takes the per-code path.
  std::unique_ptr<uint32_t[]> pairs_;
};

inline uint16_t CodeEncoder::Pack(const uint8_t* src, size_t groups, uint8_t* dst) const {
  using namespace bitio_detail;
  if (identity_) {
    std::memcpy(dst, src, groups * 8);
    return 0;
  }
  if (bitsize_ == 8) return TranslateBytes(src, groups * 8, dst, codeOf_);
  if (!pairs_) return BitIO::kNoEntry;
  const uint16_t* pairs = pairs_.get();
  uint16_t seen = 0;
#ifdef VORN_X86_KERNELS
  if (nibbleRows_ > 0) {
    bool bad = false;
    const size_t done = PackNibbles(src, groups, dst, nibbleRows_, rowHigh_, rowCodes_, bad);
    if (bad) return BitIO::kNoEntry;
    src += done * 8;
    dst += done * 4;
    groups -= done;
  }
#endif
  switch (bitsize_) {
    case 1: seen = PackPairs<1>(src, groups, dst, pairs); break;
    case 2: seen = PackPairs<2>(src, groups, dst, pairs); break;
    case 3: seen = PackPairs<3>(src, groups, dst, pairs); break;
    case 4: seen = PackPairs<4>(src, groups, dst, pairs); break;
    case 5: seen = PackPairs<5>(src, groups, dst, pairs); break;
    case 6: seen = PackPairs<6>(src, groups, dst, pairs); break;
    default: seen = PackPairs<7>(src, groups, dst, pairs); break;
  }
  return (seen & kPairNoEntry) ? BitIO::kNoEntry : 0;
}

inline uint16_t CodeDecoder::Unpack(const uint8_t* src, size_t groups, uint8_t* dst) const {
  using namespace bitio_detail;
  if (identity_) {
    std::memcpy(dst, src, groups * 8);
    return 0;
  }
  if (bitsize_ == 8) return TranslateBytes(src, groups * 8, dst, symbolOf_);
  if (!pairs_) return BitIO::kNoEntry;
  const uint32_t* pairs = pairs_.get();
  uint32_t seen = 0;
#ifdef VORN_X86_KERNELS
  if (nibbleKernel_) {
    bool bad = false;
    const size_t done = UnpackNibbles(src, groups, dst, nibbleValues_, nibbleInvalid_, bad);
    if (bad) return BitIO::kNoEntry;
    src += done * 4;
    dst += done * 8;
    groups -= done;
  }
#endif
  switch (bitsize_) {
    case 1: seen = UnpackPairs<1>(src, groups, dst, pairs); break;
    case 2: seen = UnpackPairs<2>(src, groups, dst, pairs); break;
    case 3: seen = UnpackPairs<3>(src, groups, dst, pairs); break;
    case 4: seen = UnpackPairs<4>(src, groups, dst, pairs); break;
    case 5: seen = UnpackPairs<5>(src, groups, dst, pairs); break;
    case 6: seen = UnpackPairs<6>(src, groups, dst, pairs); break;
    default: seen = UnpackPairs<7>(src, groups, dst, pairs); break;
  }
  return (seen & kPairNoEntry) ? BitIO::kNoEntry : 0;
}


inline int16_t BitIO::StreamOut(int16_t code, int16_t bitsize) {
  if (!Writing) {
    Message("\nCannot Write bit stream, Reading operation active");
    return 1;
  }
  if (bError) return 1;
  Code = ShiftToMSB(code, bitsize);
  const uint16_t a = static_cast<uint16_t>(static_cast<uint16_t>(Code) >> BitCntr);
  const uint16_t w = static_cast<uint16_t>((Data[BuffCntr] << 8) | a);
  BitCntr = static_cast<int16_t>(BitCntr + bitsize);
  Data[BuffCntr] = static_cast<uint8_t>(w >> 8);
  if (BitCntr < 8) return 0;
  BitCntr = static_cast<int16_t>(BitCntr - 8);
  ++bRead;
  ++BuffCntr;
  if (BuffCntr == BUFFSIZE) {
    if (WriteOut(BuffCntr) != 0) return 1;
    BuffCntr = 0;
  }
  Data[BuffCntr] = static_cast<uint8_t>(w & 0xFF);
  return 0;
}

inline void BitIO::Refill() {
  BUFFSIZE_R = static_cast<int16_t>(std::fread(Data, 1, BUFFSIZE, hStream));
  if (BUFFSIZE_R < BUFFSIZE && std::ferror(hStream)) {
    bError = TRUE;
    EOFFlag = TRUE;
    Message("\nError reading from input stream");
  } else if (BUFFSIZE_R == 0) {
    EOFFlag = TRUE;
  }
  BuffCntr = 0;
}

inline int16_t BitIO::DeliverPending(uint8_t* code, int16_t bitsize) {
  uint16_t w = static_cast<uint16_t>(iData << 8);
  w = static_cast<uint16_t>(w >> (8 - bitsize));
  BitCntr = static_cast<int16_t>(BitCntr - bitsize);
  iData = static_cast<uint8_t>(w & 0xFF);
  *code = static_cast<uint8_t>(w >> 8);
  return 0;
}

inline int16_t BitIO::StreamIn(uint8_t* code, int16_t bitsize) {
  if (!Reading) {
    Message("\nCannot read bit stream, Writing operation active");
    return 1;
  }
  if (bitsize == 0) return -1;
  if (EOFFlag) {
    if (bError) return 1;
    if (BitCntr < bitsize || PendingIsFill(bitsize)) return -1;
    return DeliverPending(code, bitsize);
  }
  if (BitCntr >= bitsize) return DeliverPending(code, bitsize);

  uint16_t a = static_cast<uint16_t>(Data[BuffCntr] << 8);
  ++BuffCntr;
  ++bRead;
  if (BuffCntr >= BUFFSIZE_R) Refill();
  uint16_t w = static_cast<uint16_t>((iData >> (8 - bitsize)) << 8);
  a = static_cast<uint16_t>(a >> (8 - bitsize + BitCntr));
  BitCntr = static_cast<int16_t>(8 - bitsize + BitCntr);
  w = static_cast<uint16_t>(w | a);
  iData = static_cast<uint8_t>(w & 0xFF);
  *code = static_cast<uint8_t>(w >> 8);
  return 0;
}

template <class Decoder>
inline int16_t BitIO::ReadRun(uint8_t* out, size_t count, const Decoder& decoder, size_t& done) {
  const int16_t bitsize = decoder.bitsize();
  done = 0;
  size_t slowItems = 0;  // items to take one by one after a group batch met kNoEntry
  while (done < count) {
    if (slowItems == 0 && Reading && BitCntr == 0 && !EOFFlag && bitsize > 0) {
      // Whole groups that stop short of the last buffered byte: fetching
      // that byte is what triggers a refill, so the slow path keeps it.
      const int64_t room =
          std::min<int64_t>((BUFFSIZE_R - 1 - BuffCntr) / bitsize,
                            bitio_detail::GroupsFitting(BUFFSIZE - BuffCntr, bitsize));
      const int64_t groups = std::min<int64_t>(room, static_cast<int64_t>((count - done) / 8));
      if (groups > 0) {
        const uint16_t seen =
            decoder.Unpack(Data + BuffCntr, static_cast<size_t>(groups), out + done);
        if ((seen & kNoEntry) == 0) {
          BuffCntr = static_cast<int16_t>(BuffCntr + groups * bitsize);
          bRead += groups * bitsize;
          done += static_cast<size_t>(groups) * 8;
          continue;
        }
        slowItems = static_cast<size_t>(groups) * 8;  // nothing consumed yet: redo one by one
      }
    }
    uint8_t code;
    const int16_t result = StreamIn(&code, bitsize);
    if (result != 0) return result;
    const uint16_t value = decoder(code);
    if (value & kNoEntry) return kUntranslatable;
    out[done++] = static_cast<uint8_t>(value);
    if (slowItems > 0) --slowItems;
  }
  return 0;
}

template <class Encoder>
inline int16_t BitIO::WriteRun(const uint8_t* in, size_t count, const Encoder& encoder) {
  const int16_t bitsize = encoder.bitsize();
  size_t done = 0;
  size_t slowItems = 0;  // items to take one by one after a group batch met kNoEntry
  while (done < count) {
    if (slowItems == 0 && Writing && !bError && BitCntr == 0 && bitsize > 0) {
      // Whole groups that leave the buffer's last byte to the slow path,
      // which owns the write-out of a full buffer.
      const int64_t room = bitio_detail::GroupsFitting(BUFFSIZE - 1 - BuffCntr, bitsize);
      const int64_t groups = std::min<int64_t>(room, static_cast<int64_t>((count - done) / 8));
      if (groups > 0) {
        const uint16_t seen = encoder.Pack(in + done, static_cast<size_t>(groups), Data + BuffCntr);
        if ((seen & kNoEntry) == 0) {
          BuffCntr = static_cast<int16_t>(BuffCntr + groups * bitsize);
          bRead += groups * bitsize;
          Data[BuffCntr] = 0;  // the next byte to fill starts empty
          done += static_cast<size_t>(groups) * 8;
          continue;
        }
        Data[BuffCntr] = 0;  // undo the batch: the byte being filled held no bits
        slowItems = static_cast<size_t>(groups) * 8;
      }
    }
    const uint16_t code = encoder(in[done]);
    if (code & kNoEntry) return kUntranslatable;
    if (StreamOut(static_cast<int16_t>(code & 0xFF), bitsize) != 0) return 1;
    ++done;
    if (slowItems > 0) --slowItems;
  }
  return 0;
}

template <class Consume>
inline size_t BitIO::StreamInBytes(size_t count, Consume&& consume) {
  size_t done = 0;
  while (done < count) {
    if (Reading && BitCntr == 0 && !EOFFlag) {
      // The bytes before the last buffered one: fetching that one is what
      // triggers a refill, so the per-byte path keeps it.
      const int64_t span = std::min<int64_t>(BUFFSIZE_R - 1 - BuffCntr, static_cast<int64_t>(count - done));
      if (span > 0) {
        const uint8_t* bytes = Data + BuffCntr;
        BuffCntr = static_cast<int16_t>(BuffCntr + span);
        bRead += span;
        done += static_cast<size_t>(span);
        consume(bytes, static_cast<size_t>(span));
        continue;
      }
    }
    uint8_t byte;
    if (StreamIn(&byte, 8) != 0) break;
    ++done;
    consume(&byte, size_t{1});
  }
  return done;
}

template <class Produce>
inline int16_t BitIO::StreamOutBytes(size_t count, Produce&& produce, size_t& done) {
  done = 0;
  while (done < count) {
    size_t room = 1;
    const bool direct = Writing && !bError && BitCntr == 0 && BuffCntr < BUFFSIZE - 1;
    if (direct) room = std::min<size_t>(static_cast<size_t>(BUFFSIZE - 1 - BuffCntr), count - done);
    if (direct) {
      // The bytes before the buffer's last one go straight in; the last one
      // takes the per-code path, which owns the write-out of a full buffer.
      const size_t made = produce(Data + BuffCntr, room);
      BuffCntr = static_cast<int16_t>(BuffCntr + made);
      bRead += static_cast<int64_t>(made);
      Data[BuffCntr] = 0;  // the next byte to fill starts empty
      done += made;
      if (made < room) return 0;
      continue;
    }
    uint8_t byte;
    if (produce(&byte, size_t{1}) != 1) return 0;
    if (StreamOut(byte, 8) != 0) return 1;
    ++done;
  }
  return 0;
}

inline size_t BitIO::StreamInMany(uint8_t* codes, size_t count, int16_t bitsize) {
  size_t done = 0;
  ReadRun(codes, count, bitio_detail::Identity{bitsize}, done);
  return done;
}

inline int16_t BitIO::StreamInMany(uint8_t* values, size_t count, const CodeDecoder& decoder,
                                   size_t& done) {
  return ReadRun(values, count, decoder, done);
}

inline int16_t BitIO::StreamOutMany(const uint8_t* codes, size_t count, int16_t bitsize) {
  return WriteRun(codes, count, bitio_detail::Identity{bitsize});
}

inline int16_t BitIO::StreamOutMany(const uint8_t* values, size_t count,
                                    const CodeEncoder& encoder) {
  return WriteRun(values, count, encoder);
}

#endif  // VORN_BITIO_BITIO_H
