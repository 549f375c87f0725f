// The reader's C functions: the engine's archive reader
// (engine/jobs/archive_reader.h), its statuses as vorn_status, and a FASTQ
// read copied into the caller's buffer.
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "engine/jobs/archive_reader.h"
#include "lib/status.h"
#include "lib/vorn.h"

// Wraps one engine reader in an opaque C handle, which owns it from a successful vorn_reader_open
// until vorn_reader_close. The calls in between test their pointers, forward to the engine and
// pass its status through libvorn::Public. The two FASTQ calls let the engine fill a local record
// and then share CopyRecord, so their results live in the caller's buffer, while
// vorn_reader_record lends a pointer to a name held on the reader's side.
struct vorn_reader {
  explicit vorn_reader(std::unique_ptr<engine::ArchiveReader> opened) : archive(std::move(opened)) {}
  const std::unique_ptr<engine::ArchiveReader> archive;
};

namespace {

// `record`'s four parts into `dst`, each followed by a NUL, and `out`
// pointing at them, as vorn_reader_fastq_record says.
vorn_status CopyRecord(const engine::FastqRecord& record, void* dst, size_t capacity, size_t* size,
                       vorn_fastq_record* out) {
  const std::string* parts[] = {&record.name, &record.comment, &record.sequence, &record.quality};
  size_t total = 0;
  // The + 1 is each part's NUL. Name "r1", no comment, "ACGT" and "IIII" take 3 + 1 + 5 + 5 = 14
  // bytes.
  for (const std::string* part : parts) total += part->size() + 1;
  // Set before the room is checked, so that a call with too small a buffer still learns the size
  // it needs.
  if (size != nullptr) *size = total;
  // Must come before the NULL test: the total is at least 4, so a size query with capacity 0 and a
  // NULL dst ends here as too small, not as a bad argument.
  if (total > capacity) return VORN_ERROR_DST_TOO_SMALL;
  if (dst == nullptr) return VORN_ERROR_ARGUMENT;
  char* at = static_cast<char*>(dst);
  const char** text[] = {&out->name, &out->comment, &out->sequence, &out->quality};
  size_t* length[] = {&out->name_length, &out->comment_length, &out->sequence_length, &out->quality_length};
  // The three arrays run in the same order, so index i means the same part in each. In the 14-byte
  // example the parts start at 0, 3, 4 and 9.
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

vorn_status vorn_reader_open(const char* path, vorn_reader** reader) {
  if (reader == nullptr) return VORN_ERROR_ARGUMENT;
  *reader = nullptr;
  if (path == nullptr) return VORN_ERROR_ARGUMENT;
  std::unique_ptr<engine::ArchiveReader> archive;
  const engine::Status status = engine::ArchiveReader::Open(path, 0, archive);
  // The handle is still NULL here, as it was set before the path was looked at.
  if (status != engine::Status::kOk) return libvorn::Public(status);
  *reader = new (std::nothrow) vorn_reader(std::move(archive));
  // The nothrow new gives NULL instead of throwing through the C boundary; the engine reader is
  // then freed by its unique_ptr on return.
  return *reader != nullptr ? VORN_OK : VORN_ERROR_NO_MEMORY;
}

uint64_t vorn_reader_size(const vorn_reader* reader) { return reader ? reader->archive->size() : 0; }

vorn_status vorn_reader_read(vorn_reader* reader, uint64_t offset, void* dst, size_t length) {
  // A NULL dst is accepted only for length 0, and such a read still goes to the engine, which
  // decides about the offset.
  if (reader == nullptr || (dst == nullptr && length > 0)) return VORN_ERROR_ARGUMENT;
  return libvorn::Public(reader->archive->Read(offset, static_cast<uint8_t*>(dst), length));
}

vorn_kind vorn_reader_kind(const vorn_reader* reader) {
  return reader != nullptr && reader->archive->sequence() ? VORN_KIND_SEQUENCE : VORN_KIND_PLAIN;
}

vorn_status vorn_reader_records(vorn_reader* reader, size_t* count) {
  if (reader == nullptr || count == nullptr) return VORN_ERROR_ARGUMENT;
  return libvorn::Public(reader->archive->Records(*count));
}

vorn_status vorn_reader_record(vorn_reader* reader, size_t index, const char** name,
                               uint64_t* length) {
  if (reader == nullptr) return VORN_ERROR_ARGUMENT;
  const std::string* found = nullptr;
  uint64_t bases = 0;
  // Filled into locals first, so a failure leaves the caller's name and length untouched.
  const engine::Status status = reader->archive->Record(index, found, bases);
  if (status != engine::Status::kOk) return libvorn::Public(status);
  // Lent, not copied: the caller must not free it.
  if (name != nullptr) *name = found->c_str();
  if (length != nullptr) *length = bases;
  return VORN_OK;
}

vorn_status vorn_reader_fetch(vorn_reader* reader, const char* name, uint64_t begin, uint64_t end,
                              void* dst, size_t capacity, size_t* length) {
  // Zeroed ahead of the argument checks, so a refused call also reports 0 bases.
  if (length != nullptr) *length = 0;
  if (reader == nullptr || name == nullptr) return VORN_ERROR_ARGUMENT;
  return libvorn::Public(reader->archive->Fetch(name, begin, end, dst, capacity, length));
}

vorn_status vorn_reader_fetch_region(vorn_reader* reader, const char* region, void* dst,
                                     size_t capacity, size_t* length) {
  if (length != nullptr) *length = 0;
  if (reader == nullptr || region == nullptr) return VORN_ERROR_ARGUMENT;
  return libvorn::Public(reader->archive->FetchRegion(region, dst, capacity, length));
}

vorn_status vorn_reader_fastq_record(vorn_reader* reader, size_t number, void* dst, size_t capacity,
                                     size_t* size, vorn_fastq_record* record) {
  if (size != nullptr) *size = 0;
  if (reader == nullptr || record == nullptr) return VORN_ERROR_ARGUMENT;
  *record = vorn_fastq_record{};
  engine::FastqRecord got;
  const vorn_status status = libvorn::Public(reader->archive->FastqRecordAt(number, got));
  if (status != VORN_OK) return status;
  // The record was emptied above and CopyRecord fills it only after its own checks, so every
  // failure past the argument test leaves it empty.
  return CopyRecord(got, dst, capacity, size, record);
}

vorn_status vorn_reader_fastq_find(vorn_reader* reader, const char* name, void* dst, size_t capacity,
                                   size_t* size, vorn_fastq_record* record, size_t* number) {
  if (size != nullptr) *size = 0;
  if (reader == nullptr || name == nullptr || record == nullptr) return VORN_ERROR_ARGUMENT;
  *record = vorn_fastq_record{};
  engine::FastqRecord got;
  uint64_t at = 0;
  const vorn_status status = libvorn::Public(reader->archive->FastqFind(name, got, &at));
  if (status != VORN_OK) return status;
  // Stored before the copy, so that a size query ending in VORN_ERROR_DST_TOO_SMALL also learns
  // the read's number.
  if (number != nullptr) *number = static_cast<size_t>(at);
  return CopyRecord(got, dst, capacity, size, record);
}

void vorn_reader_close(vorn_reader* reader) { delete reader; }

}  // extern "C"
