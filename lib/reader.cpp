// Random access to an archive file: byte i of the restored file is code i,
// at bits [i*b, i*b + b) of the packed codes, so a range needs only the
// archive bytes that hold its codes; a sequence archive's tables say which
// residues a range holds. The reader is immutable after it is opened (but
// for its records' index, built once) and reads with pread, so threads may
// share it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/format/codes.h"
#include "engine/fastq/fastq_kind.h"
#include "engine/jobs/job.h"
#include "engine/io/posix_io.h"
#include "engine/sequence/region.h"
#include "engine/sequence/sequence.h"
#include "lib/reader_at.h"
#include "lib/status.h"
#include "lib/vorn.h"

namespace {

bool IsPlainBytes(const engine::Layout& layout) {
  if (layout.entries != 256) return false;
  for (int i = 0; i < 256; ++i) {
    if (layout.list[i] != i) return false;
  }
  return true;
}

}  // namespace

struct vorn_reader {
  // A plain archive.
  vorn_reader(int descriptor, const engine::Layout& layout, const uint16_t (&symbolOf)[256],
              uint64_t restored)
      : fd(descriptor),
        width(layout.width),
        codesAt(layout.codesAt),
        length(restored),
        plainBytes(IsPlainBytes(layout)),
        decoder(std::in_place, symbolOf, static_cast<int16_t>(layout.width)) {}
  // A sequence archive, its tables loaded.
  vorn_reader(int descriptor, std::unique_ptr<engine::SequenceArchive> archive)
      : fd(descriptor), length(archive->size()), sequence(std::move(archive)) {}
  // A FASTQ archive, its block table loaded.
  vorn_reader(int descriptor, std::unique_ptr<engine::FastqSource> archive)
      : fd(descriptor), length(archive->size()), fastq(std::move(archive)) {}

  const int fd;
  const int width = 0;
  const uint64_t codesAt = 0;  // offset of the packed codes in the file (past the archive's start)
  const uint64_t length;       // bytes of the restored file
  const bool plainBytes = false;  // every code is its own value: the codes are the bytes
  const std::optional<engine::CodeDecoder> decoder;
  const std::unique_ptr<engine::SequenceArchive> sequence;  // null for a plain archive
  const std::unique_ptr<engine::FastqSource> fastq;          // null but for a FASTQ archive
  // The records as samtools faidx indexes them, built by the first call
  // that asks (once, whichever thread comes first); read-only afterwards.
  std::once_flag indexed;
  vorn_status indexStatus = VORN_OK;
  engine::FaiIndex index;
};

namespace {

// Reads the layout and the restored length of the archive at offset
// `start` of the file open at `fd`, or opens a sequence archive there into
// `sequence`.
vorn_status ReadArchive(int fd, uint64_t start, engine::Layout& layout, uint64_t& length,
                        std::unique_ptr<engine::SequenceArchive>& sequence,
                        std::unique_ptr<engine::FastqSource>& fastq) {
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
  uint8_t magic[engine::kMagicSize];
  const size_t got = static_cast<size_t>(std::min<uint64_t>(size, sizeof magic));
  const bool read = engine::ReadAt(fd, magic, got, start);
  if (read && engine::KindOfHead(magic, got) == engine::ArchiveKind::kFastq) {
    const engine::FastqKind* kind = engine::LinkedFastqKind();
    return kind != nullptr ? libvorn::Public(kind->openFile(fd, size, start, fastq)) : VORN_ERROR_NOT_ARCHIVE;
  }
  if (read && engine::KindOfHead(magic, got) == engine::ArchiveKind::kSequence) {
    sequence.reset(new (std::nothrow) engine::SequenceArchive);
    if (!sequence) return VORN_ERROR_NO_MEMORY;
    return libvorn::Public(engine::OpenSequenceFile(fd, size, *sequence, start));
  }
  engine::ArchiveFacts facts;
  const vorn_status status = libvorn::Public(engine::ReadArchiveFacts(fd, size, facts, start));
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
  std::unique_ptr<engine::SequenceArchive> sequence;
  std::unique_ptr<engine::FastqSource> fastq;
  vorn_status status = ReadArchive(fd, start, layout, length, sequence, fastq);
  layout.codesAt += start;
  if (status == VORN_OK && fastq) {
    *reader = new (std::nothrow) vorn_reader(fd, std::move(fastq));
    if (*reader == nullptr) status = VORN_ERROR_NO_MEMORY;
  } else if (status == VORN_OK && sequence) {
    *reader = new (std::nothrow) vorn_reader(fd, std::move(sequence));
    if (*reader == nullptr) status = VORN_ERROR_NO_MEMORY;
  } else if (status == VORN_OK) {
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
  if (reader->sequence) return libvorn::Public(reader->sequence->Read(offset, out, length));
  if (reader->fastq) return libvorn::Public(reader->fastq->Read(offset, out, length));
  if (reader->plainBytes) return libvorn::Public(engine::ReadArchiveBytes(reader->fd, out, length, reader->codesAt + offset));
  return libvorn::Public(engine::DecodeCodesAt(*reader->decoder, reader->codesAt, offset, length, out,
                               [reader](uint8_t* packed, size_t bytes, uint64_t at) {
                                 return engine::ReadArchiveBytes(reader->fd, packed, bytes, at);
                               }));
}

vorn_kind vorn_reader_kind(const vorn_reader* reader) {
  return reader != nullptr && reader->sequence ? VORN_KIND_SEQUENCE : VORN_KIND_PLAIN;
}

namespace {

// The largest position a span holds; a larger one reads to the record's end.
constexpr uint64_t kMostPosition = static_cast<uint64_t>(INT64_MAX);

// The reader's index, built by the first caller; VORN_ERROR_NOT_SEQUENCE
// when there is none.
vorn_status Indexed(vorn_reader* reader) {
  if (!reader->sequence && !reader->fastq) return VORN_ERROR_NOT_SEQUENCE;
  std::call_once(reader->indexed, [reader] {
    if (reader->fastq) {
      reader->indexStatus = libvorn::Public(engine::IndexFastqReads(*reader->fastq, reader->index));
      return;
    }
    std::string reason;
    const vorn_status status = libvorn::Public(engine::BuildFaiIndex(*reader->sequence, reader->index, reason));
    reader->indexStatus = status == VORN_ERROR_RANGE ? VORN_ERROR_NOT_SEQUENCE : status;
  });
  return reader->indexStatus;
}

// The span [begin, end) of the record `name` (the index read first).
vorn_status SpanOfName(vorn_reader* reader, const char* name, uint64_t begin, uint64_t end,
                       engine::RegionSpan& span) {
  if (reader == nullptr || name == nullptr) return VORN_ERROR_ARGUMENT;
  const vorn_status status = Indexed(reader);
  if (status != VORN_OK) return status;
  const auto found = reader->index.byName.find(name);
  if (found == reader->index.byName.end()) return VORN_ERROR_NO_RECORD;
  if (begin > end) return VORN_ERROR_RANGE;
  span.entry = found->second;
  span.begin = static_cast<int64_t>(std::min(begin, kMostPosition));
  span.end = static_cast<int64_t>(std::min(end, kMostPosition));
  return VORN_OK;
}

// The bases [begin, end) of `sequence`, both cut at its length (a negative
// begin, of a region whose numbers samtools reads so, gives none).
std::string_view Slice(const std::string& sequence, int64_t begin, int64_t end) {
  if (begin < 0) return {};
  const int64_t size = static_cast<int64_t>(sequence.size());
  const int64_t from = std::min(begin, size);
  const int64_t to = std::max(std::min(end, size), from);
  return std::string_view(sequence).substr(static_cast<size_t>(from), static_cast<size_t>(to - from));
}

// `bases` into `dst`, as vorn_reader_fetch says.
vorn_status CopyBases(std::string_view bases, void* dst, size_t capacity, size_t* length) {
  if (length != nullptr) *length = bases.size();
  if (bases.size() > capacity) return VORN_ERROR_DST_TOO_SMALL;
  if (!bases.empty() && dst == nullptr) return VORN_ERROR_ARGUMENT;
  if (!bases.empty()) std::memcpy(dst, bases.data(), bases.size());
  return VORN_OK;
}

// The first FASTQ record called `name`, found by the archive's name index
// (no index of every name is built), then `begin` and `end` checked as
// SpanOfName checks them.
vorn_status FastqOfName(vorn_reader* reader, const char* name, uint64_t begin, uint64_t end,
                        engine::FastqRecord& record) {
  const vorn_status status = libvorn::Public(reader->fastq->RecordByName(name, record, nullptr));
  if (status != VORN_OK) return status;
  return begin > end ? VORN_ERROR_RANGE : VORN_OK;
}

// The bases of `span` into `dst`, as vorn_reader_fetch says.
vorn_status Fetch(vorn_reader* reader, engine::RegionSpan span, void* dst, size_t capacity,
                  size_t* length) {
  if (reader->fastq) {
    engine::FastqRecord record;
    const vorn_status status = libvorn::Public(reader->fastq->Record(span.entry, record));
    if (status != VORN_OK) return status;
    return CopyBases(Slice(record.sequence, span.begin, span.end), dst, capacity, length);
  }
  const engine::FaiEntry& entry = reader->index.entries[span.entry];
  const int64_t size = static_cast<int64_t>(entry.length);
  const int64_t begin = std::min(std::max<int64_t>(span.begin, 0), size);
  const int64_t end = std::max(std::min(span.end, size), begin);
  const size_t count = span.begin < 0 ? 0 : static_cast<size_t>(end - begin);
  if (length != nullptr) *length = count;
  if (count > capacity) return VORN_ERROR_DST_TOO_SMALL;
  if (count > 0 && dst == nullptr) return VORN_ERROR_ARGUMENT;
  auto* out = static_cast<uint8_t*>(dst);
  size_t written = 0;
  bool truncated = false;
  const vorn_status status = libvorn::Public(engine::FetchRegion(
      *reader->sequence, reader->index, span,
      [&](const uint8_t* bases, size_t n) {
        n = std::min(n, count - written);
        std::memcpy(out + written, bases, n);
        written += n;
        return true;
      },
      truncated));
  if (length != nullptr) *length = written;
  return status;
}

}  // namespace

vorn_status vorn_reader_records(vorn_reader* reader, size_t* count) {
  if (reader == nullptr || count == nullptr) return VORN_ERROR_ARGUMENT;
  *count = 0;
  const vorn_status status = Indexed(reader);
  if (status == VORN_OK) *count = reader->index.entries.size();
  return status;
}

vorn_status vorn_reader_record(vorn_reader* reader, size_t index, const char** name,
                               uint64_t* length) {
  if (reader == nullptr) return VORN_ERROR_ARGUMENT;
  const vorn_status status = Indexed(reader);
  if (status != VORN_OK) return status;
  if (index >= reader->index.entries.size()) return VORN_ERROR_RANGE;
  const engine::FaiEntry& entry = reader->index.entries[index];
  if (name != nullptr) *name = entry.name.c_str();
  if (length != nullptr) *length = entry.length;
  return VORN_OK;
}

vorn_status vorn_reader_fetch(vorn_reader* reader, const char* name, uint64_t begin, uint64_t end,
                              void* dst, size_t capacity, size_t* length) {
  if (length != nullptr) *length = 0;
  if (reader != nullptr && name != nullptr && reader->fastq) {
    engine::FastqRecord record;
    const vorn_status status = FastqOfName(reader, name, begin, end, record);
    if (status != VORN_OK) return status;
    const int64_t from = static_cast<int64_t>(std::min(begin, kMostPosition));
    const int64_t to = static_cast<int64_t>(std::min(end, kMostPosition));
    return CopyBases(Slice(record.sequence, from, to), dst, capacity, length);
  }
  engine::RegionSpan span;
  const vorn_status status = SpanOfName(reader, name, begin, end, span);
  if (status != VORN_OK) return status;
  return Fetch(reader, span, dst, capacity, length);
}

vorn_status vorn_reader_fetch_region(vorn_reader* reader, const char* region, void* dst,
                                     size_t capacity, size_t* length) {
  if (length != nullptr) *length = 0;
  if (reader == nullptr || region == nullptr) return VORN_ERROR_ARGUMENT;
  const vorn_status status = Indexed(reader);
  if (status != VORN_OK) return status;
  engine::RegionSpan span;
  std::string reason;
  const vorn_status parsed = libvorn::Public(engine::ParseRegion(region, reader->index, span, reason));
  return parsed == VORN_OK ? Fetch(reader, span, dst, capacity, length) : parsed;
}

}  // extern "C"

namespace libvorn {

bool ReaderIsFastq(const vorn_reader* reader) { return reader != nullptr && reader->fastq != nullptr; }

vorn_status ReaderFetchTo(vorn_reader* reader, const char* name, uint64_t begin, uint64_t end,
                          const std::function<bool(const uint8_t*, size_t)>& take) {
  if (reader != nullptr && name != nullptr && reader->fastq) {
    engine::FastqRecord record;
    const vorn_status status = FastqOfName(reader, name, begin, end, record);
    if (status != VORN_OK) return status;
    const int64_t from = static_cast<int64_t>(std::min(begin, kMostPosition));
    const int64_t to = static_cast<int64_t>(std::min(end, kMostPosition));
    std::string_view bases = Slice(record.sequence, from, to);
    constexpr size_t kPiece = size_t{1} << 20;
    while (!bases.empty()) {
      const size_t n = std::min(bases.size(), kPiece);
      if (!take(reinterpret_cast<const uint8_t*>(bases.data()), n)) return VORN_ERROR_IO;
      bases.remove_prefix(n);
    }
    return VORN_OK;
  }
  engine::RegionSpan span;
  const vorn_status status = SpanOfName(reader, name, begin, end, span);
  if (status != VORN_OK) return status;
  bool truncated = false;
  return libvorn::Public(engine::FetchRegion(*reader->sequence, reader->index, span, take, truncated));
}

}  // namespace libvorn

namespace {

// `record`'s four parts into `dst`, each followed by a NUL, and `out`
// pointing at them, as vorn_reader_fastq_record says.
vorn_status CopyRecord(const engine::FastqRecord& record, void* dst, size_t capacity, size_t* size,
                       vorn_fastq_record* out) {
  const std::string* parts[] = {&record.name, &record.comment, &record.sequence, &record.quality};
  size_t total = 0;
  for (const std::string* part : parts) total += part->size() + 1;
  if (size != nullptr) *size = total;
  if (total > capacity) return VORN_ERROR_DST_TOO_SMALL;
  if (dst == nullptr) return VORN_ERROR_ARGUMENT;
  char* at = static_cast<char*>(dst);
  const char** text[] = {&out->name, &out->comment, &out->sequence, &out->quality};
  size_t* length[] = {&out->name_length, &out->comment_length, &out->sequence_length, &out->quality_length};
  for (size_t i = 0; i < 4; ++i) {
    std::memcpy(at, parts[i]->data(), parts[i]->size());
    at[parts[i]->size()] = '\0';
    *text[i] = at;
    *length[i] = parts[i]->size();
    at += parts[i]->size() + 1;
  }
  return VORN_OK;
}

}  // namespace

extern "C" {

vorn_status vorn_reader_fastq_record(vorn_reader* reader, size_t number, void* dst, size_t capacity,
                                     size_t* size, vorn_fastq_record* record) {
  if (size != nullptr) *size = 0;
  if (reader == nullptr || record == nullptr) return VORN_ERROR_ARGUMENT;
  *record = vorn_fastq_record{};
  if (!reader->fastq) return VORN_ERROR_NOT_SEQUENCE;
  engine::FastqRecord got;
  const vorn_status status = libvorn::Public(reader->fastq->Record(number, got));
  if (status != VORN_OK) return status;
  return CopyRecord(got, dst, capacity, size, record);
}

vorn_status vorn_reader_fastq_find(vorn_reader* reader, const char* name, void* dst, size_t capacity,
                                   size_t* size, vorn_fastq_record* record, size_t* number) {
  if (size != nullptr) *size = 0;
  if (reader == nullptr || name == nullptr || record == nullptr) return VORN_ERROR_ARGUMENT;
  *record = vorn_fastq_record{};
  if (!reader->fastq) return VORN_ERROR_NOT_SEQUENCE;
  engine::FastqRecord got;
  uint64_t at = 0;
  const vorn_status status = libvorn::Public(reader->fastq->RecordByName(name, got, &at));
  if (status != VORN_OK) return status;
  if (number != nullptr) *number = static_cast<size_t>(at);
  return CopyRecord(got, dst, capacity, size, record);
}

void vorn_reader_close(vorn_reader* reader) {
  if (reader == nullptr) return;
  close(reader->fd);
  delete reader;
}

}  // extern "C"
