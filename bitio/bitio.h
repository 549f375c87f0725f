// BitIO: a buffered bit stream over one borrowed stdio stream.
//
// An object is idle, a writer or a reader. A writer packs codes of 0 to 8
// bits, most significant bit first and without gaps, and writes them out in
// blocks of up to BUFFSIZE bytes; a reader reads the stream in such blocks
// and hands out codes in the same order. Start chooses the mode; End writes
// what is left (writer) or puts the stream back to just after the last byte
// taken (reader). The object never opens or closes the stream. Blocks move
// with positioned reads and writes on the stream's descriptor where the
// stream can be positioned, the stream's position kept in step with them
// (see bitio.cpp).
//
// The archive has no length field and its fill bits are zeros, so a reader
// narrower than 8 bits ends by the archive's end rule (the engine's,
// engine/format/codes.h): once the last byte of the data has been fetched, a
// further code is delivered only while at least one whole code is pending
// and the pending whole codes are not all zero bits.
//
// StreamIn/StreamOut are the per-code operations; StreamInMany and
// StreamOutMany move runs of values through a CodeDecoder/CodeEncoder
// (engine/kernels/codec.h) with exactly the per-code results, handing whole groups
// of 8 codes (8 codes of b bits are b bytes) to the engine's span
// functions, which drive the codec's kernels.
#ifndef VORN_BITIO_BITIO_H
#define VORN_BITIO_BITIO_H

#include <algorithm>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "engine/kernels/codec.h"
#include "engine/format/codes.h"

enum BOOL : int16_t { FALSE = 0, TRUE = 1 };

// The buffer, and the size of a block read or written (the first block of
// a use may be shorter, so that the others line up with the file's blocks).
constexpr int32_t BUFFSIZE = 128 * 1024;
// The unit in which a writer's output goes through the stream (bitio.cpp).
constexpr int32_t kWriterPiece = 3200;

// Which of a program's two files a stream is.
enum class StreamRole { kInput, kOutput };

// The size of the buffer that SetStreamBuffer gives a stream, which a
// writer's first block follows.
inline constexpr size_t kStreamBufferSize = 64 * 1024;

// Gives a freshly opened stream a large buffer of its own (one per role,
// static, so it outlives the stream), so that block reads and writes cost
// few system calls.
void SetStreamBuffer(FILE* stream, StreamRole role);

class BitIO {
 public:
  // Results of the operations.
  static constexpr int16_t kOk = 0;
  static constexpr int16_t kEndOfData = -1;      // StreamIn: no more codes, nothing stored
  static constexpr int16_t kFailed = 1;          // wrong mode, or the stream failed
  static constexpr int16_t kUntranslatable = 2;  // a run met an item without a table entry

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
  // n). `done` is set to the bytes written. Returns kOk, or kFailed when a
  // write-out failed.
  template <class Produce>
  inline int16_t StreamOutBytes(size_t count, Produce&& produce, size_t& done);

  // Delivers up to `count` codes, each translated by `decoder` (of the
  // reader's width), into `values`; `done` is set to the number delivered.
  // Returns kOk when all were delivered, else what stopped the run:
  // kEndOfData, kFailed, or kUntranslatable (that code is consumed, not
  // delivered). A further StreamIn then returns kEndOfData or kFailed alike.
  inline int16_t StreamInMany(uint8_t* values, size_t count, const engine::CodeDecoder& decoder,
                              size_t& done);
  // Writes the code that `encoder` gives each of `count` values. Returns
  // kOk, kFailed, or kUntranslatable when a value has no code (the values
  // before it are written, it and those after are not).
  inline int16_t StreamOutMany(const uint8_t* values, size_t count, const engine::CodeEncoder& encoder);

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
  bool PendingCodeFollows(int16_t bitsize) const;
  int32_t ReadBlock(int32_t bytes);
  void StartWriterBlocks(int64_t position);
  int16_t WriteOut(int32_t bytes);
  int16_t WriteRest();
  int16_t WriteThroughStream(int32_t bytes);
  int16_t FailWrite();
  // The invariants below, checked where the sanitizer build runs asserts.
  void CheckWriter() const {
    assert(BitCntr >= 0 && BitCntr <= 7);
    assert(BuffCntr >= 0 && BuffCntr < iBlockEnd && iBlockEnd <= BUFFSIZE);
    assert((Data[BuffCntr] & (0xFF >> BitCntr)) == 0);
  }
  void CheckReader() const {
    assert(BitCntr >= 0 && BitCntr <= 7);
    assert((iData & (0xFF >> BitCntr)) == 0);
    assert(BuffCntr >= 0 && (EOFFlag || BuffCntr < BUFFSIZE_R));
  }

  // State and its invariants, between calls:
  // - At most one of Writing and Reading is set.
  // - Writer: BuffCntr is 0..iBlockEnd-1 and BitCntr 0..7. Data[0] to
  //   Data[BuffCntr-1] are completed bytes not yet written out; the byte
  //   being filled, Data[BuffCntr], holds BitCntr bits at its top and zeros
  //   below them (StreamOut ORs the next bits in). Once a write-out fails,
  //   bError stays set and nothing more is written.
  // - Reader: BitCntr is 0..7 pending bits held left-aligned in iData, whose
  //   other bits are 0. Data[BuffCntr] to Data[BUFFSIZE_R-1] are read but
  //   not yet fetched, and BuffCntr < BUFFSIZE_R unless EOFFlag is raised
  //   (the fetch of a block's last byte refills at once). iSeekPntr + bRead
  //   is the stream position of the next byte to fetch.
  // - The fast paths (whole groups handed to the codec, byte spans) start
  //   only on a byte boundary (BitCntr 0) and stop one byte short of the end
  //   of the valid data (reader) or of the buffer (writer): fetching a
  //   block's last byte is what refills the reader and raises the end flag,
  //   and completing the buffer's last byte is what writes it out, so those
  //   steps stay with the per-code path, which owns them. They also leave
  //   the kernels' reach past the groups inside the buffer (the span
  //   functions are given the buffer's room).
  int16_t Code = 0;        // StreamOut: the code being packed, left-aligned in 16 bits
  [[maybe_unused]] int16_t Bitsize = 0;  // unused; kept with the record
  int32_t BuffCntr = 0;    // writer: byte being filled; reader: next byte to fetch
  int16_t BitCntr = 0;     // writer: bits placed in Data[BuffCntr]; reader: bits pending in iData
  int16_t Cntr = 0;        // set by Start; not read
  int64_t bRead = 0;       // reader: bytes fetched since Start (writer: bytes completed)
  int64_t iSeekPntr = 0;   // reader: stream position at Start
  alignas(4096) uint8_t Data[BUFFSIZE];  // the block buffer
  uint8_t iData = 0;       // reader: pending bits, left-aligned, zeros below them
  BOOL EOFFlag = FALSE;    // reader: a refill found nothing; StreamIn now ends
  BOOL bError = FALSE;     // sticky I/O failure: a writer writes nothing more, a reader fails
  int32_t BUFFSIZE_R = 0;  // reader: valid bytes in Data (count of the last block read)
  int32_t iBlockEnd = BUFFSIZE;  // writer: the fill at which the buffer is written out
  int64_t iFilePos = -1;   // file offset of the next block read or written, -1: through stdio
  BOOL Writing;            // the object is a writer
  BOOL Reading;            // the object is a reader
  BOOL Debug = FALSE;      // messages are printed only while set
  FILE* hStream = nullptr; // the borrowed stream

  static inline bool reportEmptyStart = false;
};

inline int16_t BitIO::StreamOut(int16_t code, int16_t bitsize) {
  if (!Writing) {
    Message("\nCannot Write bit stream, Reading operation active");
    return kFailed;
  }
  if (bError) return kFailed;
  assert(bitsize >= 0 && bitsize <= 8);
  CheckWriter();
  Code = ShiftToMSB(code, bitsize);
  const uint16_t a = static_cast<uint16_t>(static_cast<uint16_t>(Code) >> BitCntr);
  const uint16_t w = static_cast<uint16_t>((Data[BuffCntr] << 8) | a);
  BitCntr = static_cast<int16_t>(BitCntr + bitsize);
  Data[BuffCntr] = static_cast<uint8_t>(w >> 8);
  if (BitCntr < 8) return kOk;
  BitCntr = static_cast<int16_t>(BitCntr - 8);
  ++bRead;
  ++BuffCntr;
  if (BuffCntr == iBlockEnd) {
    if (WriteOut(BuffCntr) != kOk) return kFailed;
    BuffCntr = 0;
  }
  Data[BuffCntr] = static_cast<uint8_t>(w & 0xFF);
  return kOk;
}

inline void BitIO::Refill() {
  BUFFSIZE_R = ReadBlock(BUFFSIZE);
  if (bError) {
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
  return kOk;
}

inline int16_t BitIO::StreamIn(uint8_t* code, int16_t bitsize) {
  if (!Reading) {
    Message("\nCannot read bit stream, Writing operation active");
    return kFailed;
  }
  assert(bitsize >= 0 && bitsize <= 8);
  CheckReader();
  if (bitsize == 0) return kEndOfData;
  if (EOFFlag) {
    if (bError) return kFailed;
    if (!PendingCodeFollows(bitsize)) return kEndOfData;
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
  return kOk;
}

inline int16_t BitIO::StreamInMany(uint8_t* out, size_t count, const engine::CodeDecoder& decoder,
                                   size_t& done) {
  const int16_t bitsize = decoder.bitsize();
  done = 0;
  size_t slowItems = 0;  // items to take one by one after a group batch met kNoEntry
  while (done < count) {
    if (slowItems == 0 && Reading && BitCntr == 0 && !EOFFlag && bitsize > 0) {
      // Whole groups that stop short of the last buffered byte.
      const int64_t groups = std::min<int64_t>((BUFFSIZE_R - 1 - BuffCntr) / bitsize,
                                               static_cast<int64_t>((count - done) / 8));
      if (groups > 0) {
        const size_t room = static_cast<size_t>(BUFFSIZE - BuffCntr);
        if (engine::DecodeSpan(decoder, Data + BuffCntr, room, 0, static_cast<size_t>(groups) * 8,
                                out + done)) {
          BuffCntr = static_cast<int32_t>(BuffCntr + groups * bitsize);
          bRead += groups * bitsize;
          done += static_cast<size_t>(groups) * 8;
          CheckReader();
          continue;
        }
        slowItems = static_cast<size_t>(groups) * 8;  // nothing consumed yet: redo one by one
      }
    }
    uint8_t code;
    const int16_t result = StreamIn(&code, bitsize);
    if (result != kOk) return result;
    const uint16_t value = decoder(code);
    if (value & engine::kNoEntry) return kUntranslatable;
    out[done++] = static_cast<uint8_t>(value);
    if (slowItems > 0) --slowItems;
  }
  return kOk;
}

inline int16_t BitIO::StreamOutMany(const uint8_t* in, size_t count, const engine::CodeEncoder& encoder) {
  const int16_t bitsize = encoder.bitsize();
  size_t done = 0;
  size_t slowItems = 0;  // items to take one by one after a group batch met kNoEntry
  while (done < count) {
    if (slowItems == 0 && Writing && !bError && BitCntr == 0 && bitsize > 0) {
      // Whole groups that leave the buffer's last byte to the per-code path.
      const int64_t groups = std::min<int64_t>((iBlockEnd - 1 - BuffCntr) / bitsize,
                                               static_cast<int64_t>((count - done) / 8));
      if (groups > 0) {
        const size_t room = static_cast<size_t>(BUFFSIZE - BuffCntr);
        if (engine::EncodeSpan(encoder, in + done, static_cast<size_t>(groups) * 8,
                                Data + BuffCntr, room)) {
          BuffCntr = static_cast<int32_t>(BuffCntr + groups * bitsize);
          bRead += groups * bitsize;
          Data[BuffCntr] = 0;  // the next byte to fill starts empty
          done += static_cast<size_t>(groups) * 8;
          CheckWriter();
          continue;
        }
        Data[BuffCntr] = 0;  // undo the batch: the byte being filled held no bits
        slowItems = static_cast<size_t>(groups) * 8;
      }
    }
    const uint16_t code = encoder(in[done]);
    if (code & engine::kNoEntry) return kUntranslatable;
    if (StreamOut(static_cast<int16_t>(code & 0xFF), bitsize) != kOk) return kFailed;
    ++done;
    if (slowItems > 0) --slowItems;
  }
  return kOk;
}

template <class Consume>
inline size_t BitIO::StreamInBytes(size_t count, Consume&& consume) {
  size_t done = 0;
  while (done < count) {
    if (Reading && BitCntr == 0 && !EOFFlag) {
      // The bytes before the last buffered one.
      const int64_t span =
          std::min<int64_t>(BUFFSIZE_R - 1 - BuffCntr, static_cast<int64_t>(count - done));
      if (span > 0) {
        const uint8_t* bytes = Data + BuffCntr;
        BuffCntr = static_cast<int32_t>(BuffCntr + span);
        bRead += span;
        done += static_cast<size_t>(span);
        consume(bytes, static_cast<size_t>(span));
        continue;
      }
    }
    uint8_t byte;
    if (StreamIn(&byte, 8) != kOk) break;
    ++done;
    consume(&byte, size_t{1});
  }
  return done;
}

template <class Produce>
inline int16_t BitIO::StreamOutBytes(size_t count, Produce&& produce, size_t& done) {
  done = 0;
  while (done < count) {
    if (Writing && !bError && BitCntr == 0 && BuffCntr < iBlockEnd - 1) {
      // The bytes before the buffer's last one go straight in.
      const size_t room = std::min<size_t>(static_cast<size_t>(iBlockEnd - 1 - BuffCntr), count - done);
      const size_t made = produce(Data + BuffCntr, room);
      assert(made <= room);
      BuffCntr = static_cast<int32_t>(BuffCntr + made);
      bRead += static_cast<int64_t>(made);
      Data[BuffCntr] = 0;  // the next byte to fill starts empty
      done += made;
      if (made < room) return kOk;
      continue;
    }
    uint8_t byte;
    if (produce(&byte, size_t{1}) != 1) return kOk;
    if (StreamOut(byte, 8) != kOk) return kFailed;
    ++done;
  }
  return kOk;
}

#endif  // VORN_BITIO_BITIO_H
