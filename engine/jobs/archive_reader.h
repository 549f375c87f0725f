// Random access to an archive file of any kind: byte i of the restored
// file is code i of a plain archive, at bits [i*b, i*b + b) of the packed
// codes, so a range needs only the archive bytes that hold its codes; a
// sequence archive's tables say which residues a range holds, a FASTQ
// archive's block table which blocks. The reader is immutable after it is
// opened (but for its records' index, built once) and reads with pread,
// so threads may share it. libvorn's vorn_reader wraps it; kova's --range
// and the Python records read through it.
#ifndef VORN_ENGINE_JOBS_ARCHIVE_READER_H
#define VORN_ENGINE_JOBS_ARCHIVE_READER_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "engine/fastq/fastq_kind.h"
#include "engine/format/codes.h"
#include "engine/kernels/codec.h"
#include "engine/sequence/region.h"
#include "engine/sequence/sequence.h"
#include "engine/status.h"

namespace engine {

class ArchiveReader {
 public:
  // Opens the archive at offset `start` of the file at `path` (offsets,
  // sizes and the last byte relative to it), of whichever kind its magic
  // says. A FIFO is refused (kIo, ESPIPE) instead of waited on; kIo leaves
  // errno saying why.
  static Status Open(const char* path, uint64_t start, std::unique_ptr<ArchiveReader>& reader);

  ~ArchiveReader();
  ArchiveReader(const ArchiveReader&) = delete;
  ArchiveReader& operator=(const ArchiveReader&) = delete;

  uint64_t size() const { return length_; }  // bytes of the restored file
  bool sequence() const { return sequence_ != nullptr; }
  bool fastq() const { return fastq_ != nullptr; }  // its records are reads

  // Bytes [offset, offset + length) of the restored file: kRange past its
  // end.
  Status Read(uint64_t offset, uint8_t* dst, size_t length) const;

  // The records as samtools faidx indexes them (a FASTQ archive's reads),
  // the index built by the first call that asks: kNotSequence for a plain
  // archive or a file samtools would not index.
  Status Records(size_t& count);
  // Record `index`'s name and length (kRange past the last).
  Status Record(size_t index, const std::string*& name, uint64_t& length);

  // The bases [begin, end) of record `name`, cut at its length, into `dst`
  // (`capacity` bytes); `length` (unless null) says how many there are,
  // also with kDstTooSmall. kNoRecord for no record of that name, kRange
  // for begin past end.
  Status Fetch(const char* name, uint64_t begin, uint64_t end, void* dst, size_t capacity,
               size_t* length);
  // As Fetch, for a region as samtools faidx reads one (kRegion for text
  // that is not one).
  Status FetchRegion(const char* region, void* dst, size_t capacity, size_t* length);
  // As Fetch, the bases handed to `take` as they are read (at most 1 MiB a
  // call, on the calling thread), so that a caller may grow its buffer or
  // stop on the way: a false from `take` ends the fetch with kIo.
  Status FetchTo(const char* name, uint64_t begin, uint64_t end,
                 const std::function<bool(const uint8_t*, size_t)>& take);

  // A FASTQ archive's read `number` (kRange past the last), or its first
  // read called `name` and its number unless null (kNoRecord for none);
  // kNotSequence for another kind.
  Status FastqRecordAt(size_t number, FastqRecord& record) const;
  Status FastqFind(const char* name, FastqRecord& record, uint64_t* number) const;

 private:
  // A plain archive.
  ArchiveReader(int fd, const Layout& layout, const uint16_t (&symbolOf)[256], uint64_t restored);
  // A sequence archive, its tables loaded.
  ArchiveReader(int fd, std::unique_ptr<SequenceArchive> archive);
  // A FASTQ archive, its block table loaded.
  ArchiveReader(int fd, std::unique_ptr<FastqSource> archive);

  Status Indexed();
  Status SpanOfName(const char* name, uint64_t begin, uint64_t end, RegionSpan& span);
  Status FastqOfName(const char* name, uint64_t begin, uint64_t end, FastqRecord& record) const;
  Status FetchSpan(RegionSpan span, void* dst, size_t capacity, size_t* length) const;

  const int fd_;
  const uint64_t codesAt_ = 0;  // offset of the packed codes in the file (past the archive's start)
  const uint64_t length_;       // bytes of the restored file
  const bool plainBytes_ = false;  // every code is its own value: the codes are the bytes
  const std::optional<CodeDecoder> decoder_;
  const std::unique_ptr<SequenceArchive> sequence_;  // null but for a sequence archive
  const std::unique_ptr<FastqSource> fastq_;          // null but for a FASTQ archive
  // The records as samtools faidx indexes them, built by the first call
  // that asks (once, whichever thread comes first); read-only afterwards.
  std::once_flag indexed_;
  Status indexStatus_ = Status::kOk;
  FaiIndex index_;
};

}  // namespace engine

#endif  // VORN_ENGINE_JOBS_ARCHIVE_READER_H
