// Random access to an archive file: byte i of the restored file is code i,
// at bits [i*b, i*b + b) of the packed codes, so a range needs only the
// archive bytes that hold its codes. The reader is immutable after it is
// opened and reads with pread, so threads may share it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include "engine/codes.h"
#include "engine/job.h"
#include "engine/posix_io.h"
#include "lib/reader_at.h"
#include "lib/vorn.h"

namespace {

// Codes restored per pread (a multiple of 8); the packed bytes of a chunk
// live on the caller's stack.
constexpr uint64_t kChunkCodes = 16384;

// Reads exactly `n` archive bytes at `offset`: VORN_ERROR_CHANGED when the
// file now ends before them (cut short since it was opened), VORN_ERROR_IO
// when a read fails.
vorn_status ReadArchiveBytes(int fd, uint8_t* dst, size_t n, uint64_t offset) {
  errno = 0;
  const int64_t got = engine::ReadUpTo(fd, dst, n, offset);
  if (got == static_cast<int64_t>(n)) return VORN_OK;
  return got >= 0 && errno == 0 ? VORN_ERROR_CHANGED : VORN_ERROR_IO;
}

bool IsPlainBytes(const engine::Layout& layout) {
  if (layout.entries != 256) return false;
  for (int i = 0; i < 256; ++i) {
    if (layout.list[i] != i) return false;
  }
  return true;
}

}  // namespace

struct vorn_reader {
  vorn_reader(int descriptor, const engine::Layout& layout, const uint16_t (&symbolOf)[256],
              uint64_t restored)
      : fd(descriptor),
        width(layout.width),
        codesAt(layout.codesAt),
        length(restored),
        plainBytes(IsPlainBytes(layout)),
        decoder(symbolOf, static_cast<int16_t>(layout.width)) {}

  const int fd;
  const int width;
  const uint64_t codesAt;  // offset of the packed codes in the file (past the archive's start)
  const uint64_t length;   // bytes of the restored file
  const bool plainBytes;   // every code is its own value: the codes are the bytes
  const engine::CodeDecoder decoder;
};

namespace {

// Reads the layout and the restored length of the archive at offset
// `start` of the file open at `fd`.
vorn_status ReadArchive(int fd, uint64_t start, engine::Layout& layout, uint64_t& length) {
  struct stat st {};
  if (fstat(fd, &st) != 0) return VORN_ERROR_IO;
  if (S_ISDIR(st.st_mode)) {
    errno = EISDIR;
    return VORN_ERROR_IO;
  }
  if (!S_ISREG(st.st_mode) && !S_ISBLK(st.st_mode)) {
    errno = ESPIPE;  // no random access
    return VORN_ERROR_IO;
  }
  const off_t end = lseek(fd, 0, SEEK_END);
  if (end < 0) return VORN_ERROR_IO;
  const uint64_t size = static_cast<uint64_t>(end) > start ? static_cast<uint64_t>(end) - start : 0;
  engine::ArchiveFacts facts;
  const vorn_status status = engine::ReadArchiveFacts(fd, size, facts, start);
  layout = facts.layout;
  length = facts.restored;
  return status;
}

}  // namespace

namespace libvorn {

vorn_status ReaderOpenAt(const char* path, uint64_t start, vorn_reader** reader) {
  if (reader == nullptr) return VORN_ERROR_ARGUMENT;
  *reader = nullptr;
  if (path == nullptr) return VORN_ERROR_ARGUMENT;
  // Non-blocking, so that a FIFO is refused instead of waiting for a writer.
  const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return VORN_ERROR_IO;
  engine::Layout layout;
  uint64_t length = 0;
  vorn_status status = ReadArchive(fd, start, layout, length);
  layout.codesAt += start;
  if (status == VORN_OK) {
    uint16_t symbolOf[256];
    engine::IndexSymbols(layout, symbolOf);
    *reader = new (std::nothrow) vorn_reader(fd, layout, symbolOf, length);
    if (*reader == nullptr) status = VORN_ERROR_NO_MEMORY;
  }
  if (status != VORN_OK) engine::CloseKeepingErrno(fd);
  return status;
}

}  // namespace libvorn

extern "C" {

vorn_status vorn_reader_open(const char* path, vorn_reader** reader) {
  return libvorn::ReaderOpenAt(path, 0, reader);
}

uint64_t vorn_reader_size(const vorn_reader* reader) { return reader ? reader->length : 0; }

vorn_status vorn_reader_read(vorn_reader* reader, uint64_t offset, void* dst, size_t length) {
  if (reader == nullptr || (dst == nullptr && length > 0)) return VORN_ERROR_ARGUMENT;
  const uint64_t size = vorn_reader_size(reader);
  if (offset > size || length > size - offset) return VORN_ERROR_RANGE;
  if (length == 0) return VORN_OK;
  auto* out = static_cast<uint8_t*>(dst);
  if (reader->plainBytes) return ReadArchiveBytes(reader->fd, out, length, reader->codesAt + offset);
  const int width = reader->width;
  uint8_t packed[kChunkCodes + engine::kCodecSlop];
  uint64_t code = offset;
  const uint64_t end = offset + length;
  while (code < end) {
    // A chunk starts on the group that holds `code`, so its packed bytes
    // begin on a byte boundary with code `first` of the chunk.
    const uint64_t groupStart = code / 8 * 8;
    const uint64_t first = code - groupStart;
    const uint64_t n = std::min(end - code, kChunkCodes - first);
    const uint64_t byteStart = groupStart / 8 * static_cast<uint64_t>(width);
    const size_t bytes = static_cast<size_t>(engine::PackedBytes(code + n, width) - byteStart);
    const vorn_status read = ReadArchiveBytes(reader->fd, packed, bytes, reader->codesAt + byteStart);
    if (read != VORN_OK) return read;
    // Zeros after the bytes read, for the kernels' reach past the groups.
    std::memset(packed + bytes, 0, engine::kCodecSlop);
    if (!engine::DecodeSpan(reader->decoder, packed, bytes + engine::kCodecSlop, first,
                             static_cast<size_t>(n), out)) {
      return VORN_ERROR_DAMAGED;
    }
    code += n;
    out += n;
  }
  return VORN_OK;
}

void vorn_reader_close(vorn_reader* reader) {
  if (reader == nullptr) return;
  close(reader->fd);
  delete reader;
}

}  // extern "C"
