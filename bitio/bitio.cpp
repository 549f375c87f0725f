#include "bitio/bitio.h"

#include <sys/types.h>

#include <cerrno>

#include "engine/io/posix_io.h"

void SetStreamBuffer(FILE* stream, StreamRole role) {
  // The C library ignores the size unless it is also given the buffer.
  alignas(4096) static char buffers[2][kStreamBufferSize];
  std::setvbuf(stream, buffers[role == StreamRole::kInput ? 0 : 1], _IOFBF, kStreamBufferSize);
}

int16_t BitIO::Start(FILE* handl, BOOL op, BOOL dbg) {
  if (Reading || Writing) return kFailed;
  Debug = dbg;
  Data[0] = 0;  // the byte a writer fills first; every other byte is written before it is read
  if (handl == nullptr) {
    Message("\nHandle invalid");
    return kFailed;
  }
  hStream = handl;
  BitCntr = 0;
  BuffCntr = 0;
  Cntr = 0;
  bError = FALSE;
  if (op) {
    Writing = TRUE;
    StartWriterBlocks(ftello(hStream));
    return kOk;
  }
  EOFFlag = FALSE;
  Reading = TRUE;
  bRead = 0;
  iSeekPntr = ftello(hStream);
  if (iSeekPntr == -1) {
    Message("\nCannot seek file pntr");
    return kFailed;
  }
  // The first block ends where a block of the file does, so that the later
  // ones are read whole and aligned.
  iFilePos = iSeekPntr;
  BUFFSIZE_R = ReadBlock(BUFFSIZE - static_cast<int32_t>(iSeekPntr % BUFFSIZE));
  iData = 0;
  if (bError) {
    EOFFlag = TRUE;
    Message("\nError reading from input stream");
    return kFailed;
  }
  if (BUFFSIZE_R == 0) {
    // Nothing to read from here on: the reader delivers nothing at all.
    if (reportEmptyStart) Message("\nError reading from input stream");
    EOFFlag = TRUE;
  }
  return kOk;
}

namespace {

// A pipe or FIFO can't be repositioned: a reader's End leaves such a
// stream where its reads left it.
bool CannotSeek() { return errno == ESPIPE; }

// The stream's descriptor for positioned reads and writes, or -1 with errno
// ESPIPE for a stream of the program's own, which has none.
int PositionedDescriptor(FILE* stream) {
  const int fd = fileno(stream);
  if (fd < 0) errno = ESPIPE;
  return fd;
}

// The engine's positioned reads and writes on the stream's descriptor: the
// bytes moved (a read fewer only at the end of the file), or -1 when the
// first call fails, errno telling why (ESPIPE: no positions on it).
int64_t ReadStreamAt(FILE* stream, uint8_t* dst, size_t n, int64_t offset) {
  const int fd = PositionedDescriptor(stream);
  return fd < 0 ? -1 : engine::ReadUpTo(fd, dst, n, static_cast<uint64_t>(offset));
}

int64_t WriteStreamAt(FILE* stream, const uint8_t* src, size_t n, int64_t offset) {
  const int fd = PositionedDescriptor(stream);
  return fd < 0 ? -1 : engine::WriteAt(fd, src, n, static_cast<uint64_t>(offset));
}

}  // namespace

int16_t BitIO::End() {
  if (Writing) {
    if (bError) return kFailed;
    if (BitCntr != 0) ++BuffCntr;  // the partial byte goes out with zero fill
    if (WriteRest() != kOk) return kFailed;
  }
  if (Reading) {
    if (fseeko(hStream, static_cast<off_t>(iSeekPntr + bRead), SEEK_SET) != 0 && !CannotSeek()) {
      Message("\nError setting file pointer");
      return kFailed;
    }
  }
  Writing = FALSE;
  Reading = FALSE;
  return kOk;
}

// Blocks. Where the stream can be positioned, a block moves between the
// file and the object's own buffer with one positioned read or write on
// the stream's descriptor (no copy through the stream's buffer), and the
// stream is then set to the position just after the block, so its position
// (and whatever it buffers of its own, such as a header written before the
// writer started) stays in step with the blocks. Setting it also writes out
// the stream's own buffered bytes before the block's. A stream that can't
// be positioned goes through stdio throughout.
//
// When output reaches the device is part of what a run shows (a full device
// fails either in a block write, with BitIO's message, or when the file is
// closed), and it stays that of a writer that hands the stream blocks of
// kWriterPiece bytes into its 64 KiB buffer: the writer's first block ends
// at the first multiple of kWriterPiece that overflows the stream's buffer
// together with what the stream held at Start, and a smaller output goes
// out through the stream, in pieces, so that the stream writes it when its
// buffer fills or the file is closed. The later blocks end where blocks of
// BUFFSIZE bytes of the file end.
void BitIO::StartWriterBlocks(int64_t position) {
  iFilePos = position;
  iBlockEnd = BUFFSIZE;
  if (position >= 0) {
    const int32_t room = static_cast<int32_t>(kStreamBufferSize - static_cast<size_t>(position) % kStreamBufferSize);
    iBlockEnd = (room / kWriterPiece + 1) * kWriterPiece;
  }
}

int16_t BitIO::WriteOut(int32_t bytes) {
  assert(bytes == iBlockEnd);
  if (iFilePos >= 0) {
    const int64_t put = WriteStreamAt(hStream, Data, static_cast<size_t>(bytes), iFilePos);
    if (put == bytes) {
      iFilePos += bytes;
      if (fseeko(hStream, static_cast<off_t>(iFilePos), SEEK_SET) != 0) return FailWrite();
      iBlockEnd = BUFFSIZE - static_cast<int32_t>(iFilePos % BUFFSIZE);
      return kOk;
    }
    if (!(put < 0 && errno == ESPIPE)) return FailWrite();
    iFilePos = -1;  // not positionable after all: stdio from here on
  }
  iBlockEnd = BUFFSIZE;
  return WriteThroughStream(bytes);
}

// The last, partial block goes through the stream.
int16_t BitIO::WriteRest() { return WriteThroughStream(BuffCntr); }

// In pieces of kWriterPiece bytes, so that the stream takes them into its
// buffer and writes when that is full, whatever their total (a single large
// fwrite would go straight to the device).
int16_t BitIO::WriteThroughStream(int32_t bytes) {
  for (int32_t at = 0; at < bytes; at += kWriterPiece) {
    const size_t piece = static_cast<size_t>(std::min(kWriterPiece, bytes - at));
    if (std::fwrite(Data + at, 1, piece, hStream) != piece) return FailWrite();
  }
  return kOk;
}

int16_t BitIO::FailWrite() {
  Message("\nError performing FileIO");
  bError = TRUE;
  return kFailed;
}

// Reads a block of the file itself (fresh data, whatever the stream holds
// in its buffer). A stream that can't be read that way, or a read that
// fails, goes through stdio from here on, so that the stream itself records
// a failure as it would have (its error flag, errno). Sets bError on a read
// error.
int32_t BitIO::ReadBlock(int32_t bytes) {
  if (iFilePos >= 0) {
    const int64_t got = ReadStreamAt(hStream, Data, static_cast<size_t>(bytes), iFilePos);
    if (got >= 0) {
      iFilePos += got;
      if (fseeko(hStream, static_cast<off_t>(iFilePos), SEEK_SET) != 0) bError = TRUE;
      return static_cast<int32_t>(got);
    }
    iFilePos = -1;
  }
  const size_t got = std::fread(Data, 1, static_cast<size_t>(bytes), hStream);
  if (got < static_cast<size_t>(bytes) && std::ferror(hStream)) bError = TRUE;
  return static_cast<int32_t>(got);
}

// At the end of the data the pending bits are the last byte's unread ones,
// right after the code that fetched it (or those after it): the end rule
// tells whether a code is among them.
bool BitIO::PendingCodeFollows(int16_t bitsize) const {
  const int used = 8 - BitCntr;
  const uint8_t lastByteBits = static_cast<uint8_t>(iData >> used);
  return engine::CodesAfterInLastByte(bitsize, lastByteBits, used) > 0;
}

int64_t BitIO::GetTrailingBytes() {
  const off_t fp = ftello(hStream);
  fseeko(hStream, 0, SEEK_END);
  const off_t ep = ftello(hStream);
  fseeko(hStream, fp, SEEK_SET);
  return static_cast<int64_t>(ep - fp);
}

int16_t BitIO::ShiftToMSB(int16_t code, int16_t size) {
  const uint32_t bits = static_cast<uint16_t>(code);
  return static_cast<int16_t>(static_cast<uint16_t>(bits << (16 - size)));
}

int8_t BitIO::ShiftToMSB(int8_t code, int16_t size) {
  const uint32_t bits = static_cast<uint8_t>(code);
  return static_cast<int8_t>(static_cast<uint8_t>(bits << (8 - size)));
}

