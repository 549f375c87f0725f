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
#ifndef VORN_BITIO_BITIO_H
#define VORN_BITIO_BITIO_H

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

  // Delivers up to `count` codes into `codes`, stopping early only where
  // StreamIn would stop (end of data or failure; a further StreamIn call
  // then returns that result). Returns the number of codes delivered.
  inline size_t StreamInMany(uint8_t* codes, size_t count, int16_t bitsize);
  // Writes `count` codes as StreamOut would; 0 done, 1 failed.
  inline int16_t StreamOutMany(const uint8_t* codes, size_t count, int16_t bitsize);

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

// Unpacks `groups` groups of 8 codes of B bits (B bytes each), MSB first.
template <int B>
inline void UnpackGroups(const uint8_t* src, size_t groups, uint8_t* dst) {
  constexpr uint64_t mask = (uint64_t{1} << B) - 1;
  for (size_t g = 0; g < groups; ++g, src += B, dst += 8) {
    uint64_t bits = 0;
    for (int k = 0; k < B; ++k) bits = (bits << 8) | src[k];
    for (int k = 0; k < 8; ++k) dst[k] = static_cast<uint8_t>((bits >> (B * (7 - k))) & mask);
  }
}

// Packs `groups` groups of 8 codes into B bytes each, MSB first.
template <int B>
inline void PackGroups(const uint8_t* src, size_t groups, uint8_t* dst) {
  constexpr uint64_t mask = (uint64_t{1} << B) - 1;
  for (size_t g = 0; g < groups; ++g, src += 8, dst += B) {
    uint64_t bits = 0;
    for (int k = 0; k < 8; ++k) bits = (bits << B) | (src[k] & mask);
    for (int k = 0; k < B; ++k) dst[k] = static_cast<uint8_t>(bits >> (8 * (B - 1 - k)));
  }
}

inline void Unpack(int16_t bitsize, const uint8_t* src, size_t groups, uint8_t* dst) {
  switch (bitsize) {
    case 1: UnpackGroups<1>(src, groups, dst); break;
    case 2: UnpackGroups<2>(src, groups, dst); break;
    case 3: UnpackGroups<3>(src, groups, dst); break;
    case 4: UnpackGroups<4>(src, groups, dst); break;
    case 5: UnpackGroups<5>(src, groups, dst); break;
    case 6: UnpackGroups<6>(src, groups, dst); break;
    case 7: UnpackGroups<7>(src, groups, dst); break;
    default: std::memcpy(dst, src, groups * 8); break;
  }
}

inline void Pack(int16_t bitsize, const uint8_t* src, size_t groups, uint8_t* dst) {
  switch (bitsize) {
    case 1: PackGroups<1>(src, groups, dst); break;
    case 2: PackGroups<2>(src, groups, dst); break;
    case 3: PackGroups<3>(src, groups, dst); break;
    case 4: PackGroups<4>(src, groups, dst); break;
    case 5: PackGroups<5>(src, groups, dst); break;
    case 6: PackGroups<6>(src, groups, dst); break;
    case 7: PackGroups<7>(src, groups, dst); break;
    default: std::memcpy(dst, src, groups * 8); break;
  }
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

inline size_t BitIO::StreamInMany(uint8_t* codes, size_t count, int16_t bitsize) {
  size_t done = 0;
  while (done < count) {
    if (Reading && BitCntr == 0 && !EOFFlag && bitsize > 0) {
      // Whole groups that stop short of the last buffered byte: fetching
      // that byte is what triggers a refill, so the slow path keeps it.
      const int64_t room = (BUFFSIZE_R - 1 - BuffCntr) / bitsize;
      const int64_t wanted = static_cast<int64_t>((count - done) / 8);
      const int64_t groups = room < wanted ? room : wanted;
      if (groups > 0) {
        bitio_detail::Unpack(bitsize, Data + BuffCntr, static_cast<size_t>(groups), codes + done);
        BuffCntr = static_cast<int16_t>(BuffCntr + groups * bitsize);
        bRead += groups * bitsize;
        done += static_cast<size_t>(groups) * 8;
        continue;
      }
    }
    if (StreamIn(codes + done, bitsize) != 0) break;
    ++done;
  }
  return done;
}

inline int16_t BitIO::StreamOutMany(const uint8_t* codes, size_t count, int16_t bitsize) {
  size_t done = 0;
  while (done < count) {
    if (Writing && !bError && BitCntr == 0 && bitsize > 0) {
      // Whole groups that leave the buffer's last byte to the slow path,
      // which owns the write-out of a full buffer.
      const int64_t room = (BUFFSIZE - 1 - BuffCntr) / bitsize;
      const int64_t wanted = static_cast<int64_t>((count - done) / 8);
      const int64_t groups = room < wanted ? room : wanted;
      if (groups > 0) {
        bitio_detail::Pack(bitsize, codes + done, static_cast<size_t>(groups), Data + BuffCntr);
        BuffCntr = static_cast<int16_t>(BuffCntr + groups * bitsize);
        bRead += groups * bitsize;
        Data[BuffCntr] = 0;
        done += static_cast<size_t>(groups) * 8;
        continue;
      }
    }
    if (StreamOut(codes[done], bitsize) != 0) return 1;
    ++done;
  }
  return 0;
}

#endif  // VORN_BITIO_BITIO_H
