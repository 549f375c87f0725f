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

enum BOOL : int16_t { FALSE = 0, TRUE = 1 };

constexpr int16_t BUFFSIZE = 3200;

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

  // Translation entries with this bit set have no translation.
  static constexpr uint16_t kNoEntry = 0x100;
  // Result of a translated run that met an item without a translation.
  static constexpr int16_t kUntranslatable = 2;

  // Delivers up to `count` codes into `codes`, stopping early only where
  // StreamIn would stop (end of data or failure; a further StreamIn call
  // then returns that result). Returns the number of codes delivered.
  inline size_t StreamInMany(uint8_t* codes, size_t count, int16_t bitsize);
  // Delivers up to `count` codes, each as translate[code], into `values`;
  // `done` is set to the number delivered. Returns 0 when all were
  // delivered, else what stopped the run: -1 end of data, 1 failure,
  // kUntranslatable (that code is consumed, not delivered).
  inline int16_t StreamInMany(uint8_t* values, size_t count, int16_t bitsize,
                              const uint16_t (&translate)[256], size_t& done);
  // Writes `count` codes as StreamOut would; 0 done, 1 failed.
  inline int16_t StreamOutMany(const uint8_t* codes, size_t count, int16_t bitsize);
  // Writes translate[value] as the code of each of `count` values. Returns
  // 0 done, 1 failed, or kUntranslatable when a value has no translation
  // (the values before it are written, it and those after are not).
  inline int16_t StreamOutMany(const uint8_t* values, size_t count, int16_t bitsize,
                               const uint16_t (&translate)[256]);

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
  template <class Translate>
  inline int16_t ReadRun(uint8_t* out, size_t count, int16_t bitsize, Translate translate,
                         size_t& done);
  template <class Translate>
  inline int16_t WriteRun(const uint8_t* in, size_t count, int16_t bitsize, Translate translate);

  int16_t Code = 0;        // StreamOut: the code being packed, left-aligned in 16 bits
  int16_t Bitsize = 0;     // unused; kept with the record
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

// Codes pass unchanged.
struct Identity {
  static constexpr bool kIsIdentity = true;
  uint16_t operator()(uint8_t code) const { return code; }
};

// Codes pass through a 256-entry table.
struct Table {
  static constexpr bool kIsIdentity = false;
  const uint16_t* entries;
  uint16_t operator()(uint8_t code) const { return entries[code]; }
};

// Unpacks `groups` groups of 8 codes of B bits (B bytes each), MSB first,
// into translated values. Reads 8 bytes per group, of which the first B
// are the group. Returns the OR of all translated values.
template <int B, class Translate>
inline uint16_t UnpackGroups(const uint8_t* src, size_t groups, uint8_t* dst, Translate translate) {
  if constexpr (B == 8 && Translate::kIsIdentity) {
    std::memcpy(dst, src, groups * 8);
    return 0;
  } else {
    constexpr uint64_t mask = (uint64_t{1} << B) - 1;
    uint16_t seen = 0;
    for (size_t g = 0; g < groups; ++g, src += B, dst += 8) {
      const uint64_t bits = LoadBigEndian(src);
      uint64_t values = 0;
#pragma GCC unroll 8
      for (int k = 0; k < 8; ++k) {
        const uint16_t value = translate(static_cast<uint8_t>((bits >> (64 - B * (k + 1))) & mask));
        seen = static_cast<uint16_t>(seen | value);
        values |= uint64_t{static_cast<uint8_t>(value)} << (8 * k);
      }
      std::memcpy(dst, &values, sizeof values);
    }
    return seen;
  }
}

// Packs `groups` groups of 8 translated values into B bytes each, MSB
// first. Writes 8 bytes per group: the B packed bytes, then zeros. Returns
// the OR of all translated values.
template <int B, class Translate>
inline uint16_t PackGroups(const uint8_t* src, size_t groups, uint8_t* dst, Translate translate) {
  if constexpr (B == 8 && Translate::kIsIdentity) {
    std::memcpy(dst, src, groups * 8);
    return 0;
  } else {
    constexpr uint64_t mask = (uint64_t{1} << B) - 1;
    uint16_t seen = 0;
    for (size_t g = 0; g < groups; ++g, src += 8, dst += B) {
      uint64_t bits = 0;
#pragma GCC unroll 8
      for (int k = 0; k < 8; ++k) {
        const uint16_t code = translate(src[k]);
        seen = static_cast<uint16_t>(seen | code);
        bits |= (code & mask) << (64 - B * (k + 1));
      }
      StoreBigEndian(dst, bits);
    }
    return seen;
  }
}

template <class Translate>
inline uint16_t Unpack(int16_t bitsize, const uint8_t* src, size_t groups, uint8_t* dst,
                       Translate translate) {
  switch (bitsize) {
    case 1: return UnpackGroups<1>(src, groups, dst, translate);
    case 2: return UnpackGroups<2>(src, groups, dst, translate);
    case 3: return UnpackGroups<3>(src, groups, dst, translate);
    case 4: return UnpackGroups<4>(src, groups, dst, translate);
    case 5: return UnpackGroups<5>(src, groups, dst, translate);
    case 6: return UnpackGroups<6>(src, groups, dst, translate);
    case 7: return UnpackGroups<7>(src, groups, dst, translate);
    default: return UnpackGroups<8>(src, groups, dst, translate);
  }
}

template <class Translate>
inline uint16_t Pack(int16_t bitsize, const uint8_t* src, size_t groups, uint8_t* dst,
                     Translate translate) {
  switch (bitsize) {
    case 1: return PackGroups<1>(src, groups, dst, translate);
    case 2: return PackGroups<2>(src, groups, dst, translate);
    case 3: return PackGroups<3>(src, groups, dst, translate);
    case 4: return PackGroups<4>(src, groups, dst, translate);
    case 5: return PackGroups<5>(src, groups, dst, translate);
    case 6: return PackGroups<6>(src, groups, dst, translate);
    case 7: return PackGroups<7>(src, groups, dst, translate);
    default: return PackGroups<8>(src, groups, dst, translate);
  }
}

// Whole groups of `bitsize` bytes that fit in `bytes`, where each group's
// word access may reach kWordBytes - bitsize bytes past the group.
inline int64_t GroupsFitting(int64_t bytes, int16_t bitsize) {
  const int64_t usable = bytes - (kWordBytes - bitsize);
  return usable < bitsize ? 0 : usable / bitsize;
}

}  // namespace bitio_detail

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

template <class Translate>
inline int16_t BitIO::ReadRun(uint8_t* out, size_t count, int16_t bitsize, Translate translate,
                              size_t& done) {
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
        const uint16_t seen = bitio_detail::Unpack(bitsize, Data + BuffCntr,
                                                   static_cast<size_t>(groups), out + done, translate);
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
    const uint16_t value = translate(code);
    if (value & kNoEntry) return kUntranslatable;
    out[done++] = static_cast<uint8_t>(value);
    if (slowItems > 0) --slowItems;
  }
  return 0;
}

template <class Translate>
inline int16_t BitIO::WriteRun(const uint8_t* in, size_t count, int16_t bitsize,
                               Translate translate) {
  size_t done = 0;
  size_t slowItems = 0;  // items to take one by one after a group batch met kNoEntry
  while (done < count) {
    if (slowItems == 0 && Writing && !bError && BitCntr == 0 && bitsize > 0) {
      // Whole groups that leave the buffer's last byte to the slow path,
      // which owns the write-out of a full buffer.
      const int64_t room = bitio_detail::GroupsFitting(BUFFSIZE - 1 - BuffCntr, bitsize);
      const int64_t groups = std::min<int64_t>(room, static_cast<int64_t>((count - done) / 8));
      if (groups > 0) {
        const uint16_t seen = bitio_detail::Pack(bitsize, in + done, static_cast<size_t>(groups),
                                                 Data + BuffCntr, translate);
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
    const uint16_t code = translate(in[done]);
    if (code & kNoEntry) return kUntranslatable;
    if (StreamOut(static_cast<int16_t>(code & 0xFF), bitsize) != 0) return 1;
    ++done;
    if (slowItems > 0) --slowItems;
  }
  return 0;
}

inline size_t BitIO::StreamInMany(uint8_t* codes, size_t count, int16_t bitsize) {
  size_t done = 0;
  ReadRun(codes, count, bitsize, bitio_detail::Identity{}, done);
  return done;
}

inline int16_t BitIO::StreamInMany(uint8_t* values, size_t count, int16_t bitsize,
                                   const uint16_t (&translate)[256], size_t& done) {
  return ReadRun(values, count, bitsize, bitio_detail::Table{translate}, done);
}

inline int16_t BitIO::StreamOutMany(const uint8_t* codes, size_t count, int16_t bitsize) {
  return WriteRun(codes, count, bitsize, bitio_detail::Identity{});
}

inline int16_t BitIO::StreamOutMany(const uint8_t* values, size_t count, int16_t bitsize,
                                    const uint16_t (&translate)[256]) {
  return WriteRun(values, count, bitsize, bitio_detail::Table{translate});
}

#endif  // VORN_BITIO_BITIO_H
