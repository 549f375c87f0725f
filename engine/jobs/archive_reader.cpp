// The archive reader (archive_reader.h): opened by the magic at its start,
// read with positioned reads, its records' index built once.
#include "engine/jobs/archive_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <string_view>

#include "engine/format/archive.h"
#include "engine/io/posix_io.h"
#include "engine/jobs/job.h"

namespace engine {

namespace {

// True when the 256 entries map each code to itself (entry 65 is 65, and so on). The stored codes
// are then the restored bytes, and Read can copy them without the decoder.
bool IsPlainBytes(const Layout& layout) {
  if (layout.entries != 256) return false;
  for (int i = 0; i < 256; ++i) {
    if (layout.list[i] != i) return false;
  }
  return true;
}

// The largest position a span holds; a larger one reads to the record's end.
constexpr uint64_t kMostPosition = static_cast<uint64_t>(INT64_MAX);

// Reads the layout and the restored length of the archive at offset
// `start` of the file open at `fd`, or opens a sequence archive there into
// `sequence`, a FASTQ archive into `fastq`.
Status ReadArchive(int fd, uint64_t start, Layout& layout, uint64_t& length,
                   std::unique_ptr<SequenceArchive>& sequence, std::unique_ptr<FastqSource>& fastq) {
  struct stat st {};
  if (fstat(fd, &st) != 0) return Status::kIo;
  if (S_ISDIR(st.st_mode)) {
    errno = EISDIR;
    return Status::kIo;
  }
  if (!S_ISREG(st.st_mode) && !S_ISBLK(st.st_mode)) {
    errno = ESPIPE;  // no random access
    return Status::kIo;
  }
  // The size comes from seeking rather than from st_size, which does not give the capacity of a
  // block device. Moving the offset does no harm, as the reads here are positioned.
  const off_t end = lseek(fd, 0, SEEK_END);
  if (end < 0) return Status::kIo;
  // Counts only what follows `start`, without wrapping below zero: an end of 100 gives 60 for
  // start 40, and 0 for start 120.
  const uint64_t size = static_cast<uint64_t>(end) > start ? static_cast<uint64_t>(end) - start : 0;
  uint8_t magic[kMagicSize];
  // Asking for no more than the file has keeps ReadAt from failing with EIO on a file shorter than
  // the magic; KindOfHead is told how many bytes are real.
  const size_t got = static_cast<size_t>(std::min<uint64_t>(size, sizeof magic));
  const bool read = ReadAt(fd, magic, got, start);
  if (read && KindOfHead(magic, got) == ArchiveKind::kFastq) {
    // Support for this kind may be absent from the program, which shows as a null pointer; the
    // file is then reported as no archive.
    const FastqKind* kind = LinkedFastqKind();
    return kind != nullptr ? kind->openFile(fd, size, start, fastq) : Status::kNotArchive;
  }
  if (read && KindOfHead(magic, got) == ArchiveKind::kSequence) {
    sequence.reset(new (std::nothrow) SequenceArchive);
    if (!sequence) return Status::kNoMemory;
    return OpenSequenceFile(fd, size, *sequence, start);
  }
  ArchiveFacts facts;
  // Whatever was not recognised above, a failed magic read included, ends up here, and this call's
  // status decides. The two outputs are filled even on failure, so they count only with kOk.
  const Status status = ReadArchiveFacts(fd, size, facts, start);
  layout = facts.layout;
  length = facts.restored;
  return status;
}

// The bases [begin, end) of `sequence`, both cut at its length (a negative
// begin, of a region whose numbers samtools reads so, gives none).
std::string_view Slice(const std::string& sequence, int64_t begin, int64_t end) {
  if (begin < 0) return {};
  const int64_t size = static_cast<int64_t>(sequence.size());
  const int64_t from = std::min(begin, size);
  // Taking the maximum with `from` turns a reversed span into an empty one. With 10 bases, [4, 20)
  // gives 6 bases, [15, 20) gives none, and [8, 3) gives none.
  const int64_t to = std::max(std::min(end, size), from);
  return std::string_view(sequence).substr(static_cast<size_t>(from), static_cast<size_t>(to - from));
}

// A read's bases [begin, end), cut at its length.
std::string_view SliceOfRead(const FastqRecord& record, uint64_t begin, uint64_t end) {
  // The positions are capped before the cast, since a value above INT64_MAX would turn negative
  // and Slice would return nothing instead of reading to the end.
  return Slice(record.sequence, static_cast<int64_t>(std::min(begin, kMostPosition)),
               static_cast<int64_t>(std::min(end, kMostPosition)));
}

// `bases` into `dst`, as Fetch says.
Status CopyBases(std::string_view bases, void* dst, size_t capacity, size_t* length) {
  // Set before the capacity check, so that a caller refused with kDstTooSmall learns the size it
  // needs.
  if (length != nullptr) *length = bases.size();
  if (bases.size() > capacity) return Status::kDstTooSmall;
  if (!bases.empty() && dst == nullptr) return Status::kArgument;
  if (!bases.empty()) std::memcpy(dst, bases.data(), bases.size());
  return Status::kOk;
}

}  // namespace

// For an archive of packed codes: the only constructor that fills decoder_, leaving sequence_ and
// fastq_ null, which is how Read and Indexed tell the kinds apart. `layout.codesAt` must already
// be an absolute file offset.
ArchiveReader::ArchiveReader(int fd, const Layout& layout, const uint16_t (&symbolOf)[256],
                             uint64_t restored)
    : fd_(fd),
      codesAt_(layout.codesAt),
      length_(restored),
      plainBytes_(IsPlainBytes(layout)),
      decoder_(std::in_place, symbolOf, static_cast<int16_t>(layout.width)) {}

// Members are initialised in the order the class declares them, so length_ has to be declared
// before sequence_: the move leaves `archive` null. The same holds for fastq_ below.
ArchiveReader::ArchiveReader(int fd, std::unique_ptr<SequenceArchive> archive)
    : fd_(fd), length_(archive->size()), sequence_(std::move(archive)) {}

ArchiveReader::ArchiveReader(int fd, std::unique_ptr<FastqSource> archive)
    : fd_(fd), length_(archive->size()), fastq_(std::move(archive)) {}

// A constructed reader owns the descriptor; until then Open is responsible for closing it.
ArchiveReader::~ArchiveReader() { close(fd_); }

// Lets ReadArchive find the kind, then builds the reader with the matching constructor. `reader`
// is emptied first, so it stays null on every failure.
Status ArchiveReader::Open(const char* path, uint64_t start, std::unique_ptr<ArchiveReader>& reader) {
  reader.reset();
  // Non-blocking, so that a FIFO is refused instead of waiting for a writer.
  const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return Status::kIo;
  Layout layout;
  uint64_t length = 0;
  std::unique_ptr<SequenceArchive> sequence;
  std::unique_ptr<FastqSource> fastq;
  Status status = ReadArchive(fd, start, layout, length, sequence, fastq);
  // The layout counts from the archive's own start, while later reads use file offsets: codes at
  // 64 in an archive starting at 1000 are read from 1064.
  layout.codesAt += start;
  if (status == Status::kOk && fastq) {
    reader.reset(new (std::nothrow) ArchiveReader(fd, std::move(fastq)));
  } else if (status == Status::kOk && sequence) {
    reader.reset(new (std::nothrow) ArchiveReader(fd, std::move(sequence)));
  } else if (status == Status::kOk) {
    uint16_t symbolOf[256];
    IndexSymbols(layout, symbolOf);
    reader.reset(new (std::nothrow) ArchiveReader(fd, layout, symbolOf, length));
  }
  // With kOk, a null reader can only mean that the allocation failed. No reader then owns the
  // descriptor, so the next line closes it, keeping the errno that explains a kIo.
  if (status == Status::kOk && !reader) status = Status::kNoMemory;
  if (status != Status::kOk) CloseKeepingErrno(fd);
  return status;
}

Status ArchiveReader::Read(uint64_t offset, uint8_t* dst, size_t length) const {
  // Compares with what is left instead of adding, as `offset + length` could overflow. With 100
  // bytes restored, offset 90 and length 20 fail because 20 exceeds 10; offset 100 with length 0
  // passes.
  if (offset > length_ || length > length_ - offset) return Status::kRange;
  if (length == 0) return Status::kOk;
  if (sequence_) return sequence_->Read(offset, dst, length);
  if (fastq_) return fastq_->Read(offset, dst, length);
  // One stored byte per restored byte, so the offset needs no scaling.
  if (plainBytes_) return ReadArchiveBytes(fd_, dst, length, codesAt_ + offset);
  // The decoder works out which packed bytes cover the range and fetches them through the
  // callback, whose `at` is used as a file offset unchanged.
  return DecodeCodesAt(*decoder_, codesAt_, offset, length, dst,
                       [this](uint8_t* packed, size_t bytes, uint64_t at) {
                         return ReadArchiveBytes(fd_, packed, bytes, at);
                       });
}

// The index, built by the first caller; kNotSequence when there is none.
Status ArchiveReader::Indexed() {
  if (!sequence_ && !fastq_) return Status::kNotSequence;
  // Threads that arrive during the build wait for it, and afterwards index_ is only read. The
  // status is stored with it, so a build that returned a failure is not tried again: later callers
  // get the same answer.
  std::call_once(indexed_, [this] {
    if (fastq_) {
      indexStatus_ = IndexFastqReads(*fastq_, index_);
      return;
    }
    std::string reason;
    const Status status = BuildFaiIndex(*sequence_, index_, reason);
    // Elsewhere in this class kRange speaks of positions the caller passed, so an archive that
    // can't be indexed gets another status.
    indexStatus_ = status == Status::kRange ? Status::kNotSequence : status;
  });
  return indexStatus_;
}

Status ArchiveReader::Records(size_t& count) {
  count = 0;
  const Status status = Indexed();
  if (status == Status::kOk) count = index_.entries.size();
  return status;
}

Status ArchiveReader::Record(size_t index, const std::string*& name, uint64_t& length) {
  const Status status = Indexed();
  if (status != Status::kOk) return status;
  if (index >= index_.entries.size()) return Status::kRange;
  const FaiEntry& entry = index_.entries[index];
  // Points into index_ without copying, so the name is valid only as long as this reader.
  name = &entry.name;
  length = entry.length;
  return Status::kOk;
}

// The span [begin, end) of the record `name` (the index read first).
Status ArchiveReader::SpanOfName(const char* name, uint64_t begin, uint64_t end, RegionSpan& span) {
  if (name == nullptr) return Status::kArgument;
  const Status status = Indexed();
  if (status != Status::kOk) return status;
  const auto found = index_.byName.find(name);
  if (found == index_.byName.end()) return Status::kNoRecord;
  // Checked after the lookup, so an unknown name is reported as kNoRecord even with a reversed
  // range. Equal ends pass and give an empty span.
  if (begin > end) return Status::kRange;
  span.entry = found->second;
  // An `end` of UINT64_MAX becomes INT64_MAX rather than -1, and is cut to the record's length
  // later.
  span.begin = static_cast<int64_t>(std::min(begin, kMostPosition));
  span.end = static_cast<int64_t>(std::min(end, kMostPosition));
  return Status::kOk;
}

// The first FASTQ record called `name`, found by the archive's name index
// (no index of every name is built), then `begin` and `end` checked as
// SpanOfName checks them.
Status ArchiveReader::FastqOfName(const char* name, uint64_t begin, uint64_t end, FastqRecord& record) const {
  // fastq_ must be set; both callers test it first.
  const Status status = fastq_->RecordByName(name, record, nullptr);
  if (status != Status::kOk) return status;
  return begin > end ? Status::kRange : Status::kOk;
}

// The bases of `span` of a sequence archive or a FASTQ archive's read
// into `dst`, as Fetch says.
Status ArchiveReader::FetchSpan(RegionSpan span, void* dst, size_t capacity, size_t* length) const {
  if (fastq_) {
    FastqRecord record;
    // The whole read is decoded into `record`, then the span is cut from it.
    const Status status = fastq_->Record(span.entry, record);
    if (status != Status::kOk) return status;
    return CopyBases(Slice(record.sequence, span.begin, span.end), dst, capacity, length);
  }
  const FaiEntry& entry = index_.entries[span.entry];
  const int64_t size = static_cast<int64_t>(entry.length);
  // The same cutting as in Slice, done on the length alone before any base is read: for a record
  // of 50, [40, 70) becomes [40, 50) and `count` is 10.
  const int64_t begin = std::min(std::max<int64_t>(span.begin, 0), size);
  const int64_t end = std::max(std::min(span.end, size), begin);
  // A negative begin selects nothing, although the line above raised it to 0.
  const size_t count = span.begin < 0 ? 0 : static_cast<size_t>(end - begin);
  if (length != nullptr) *length = count;
  if (count > capacity) return Status::kDstTooSmall;
  if (count > 0 && dst == nullptr) return Status::kArgument;
  auto* out = static_cast<uint8_t*>(dst);
  size_t written = 0;
  bool truncated = false;
  // The qualifier is needed: the member function of the same name hides the free one here.
  const Status status = engine::FetchRegion(
      *sequence_, index_, span,
      [&](const uint8_t* bases, size_t n) {
        // Caps each piece at the room left under `count`, which was checked against the capacity,
        // so `dst` can't be overrun however the pieces are sized.
        n = std::min(n, count - written);
        std::memcpy(out + written, bases, n);
        written += n;
        return true;
      },
      truncated);
  // Replaces the expected count by what really arrived, which is less when the fetch failed
  // midway.
  if (length != nullptr) *length = written;
  return status;
}

Status ArchiveReader::Fetch(const char* name, uint64_t begin, uint64_t end, void* dst, size_t capacity,
                            size_t* length) {
  if (length != nullptr) *length = 0;
  // A null name skips this branch and gets kArgument from SpanOfName. A FASTQ lookup by name
  // avoids building the index of all reads.
  if (name != nullptr && fastq_) {
    FastqRecord record;
    const Status status = FastqOfName(name, begin, end, record);
    if (status != Status::kOk) return status;
    return CopyBases(SliceOfRead(record, begin, end), dst, capacity, length);
  }
  RegionSpan span;
  const Status status = SpanOfName(name, begin, end, span);
  if (status != Status::kOk) return status;
  return FetchSpan(span, dst, capacity, length);
}

Status ArchiveReader::FetchRegion(const char* region, void* dst, size_t capacity, size_t* length) {
  if (length != nullptr) *length = 0;
  // ParseRegion resolves names against index_, so the index has to exist first, for a FASTQ
  // archive too.
  const Status status = Indexed();
  if (status != Status::kOk) return status;
  RegionSpan span;
  std::string reason;
  const Status parsed = ParseRegion(region, index_, span, reason);
  return parsed == Status::kOk ? FetchSpan(span, dst, capacity, length) : parsed;
}

// Like Fetch, but hands the bases to `take` piece by piece, so no capacity applies. In the FASTQ
// branch, a false from `take` stops the loop and is returned as kIo.
Status ArchiveReader::FetchTo(const char* name, uint64_t begin, uint64_t end,
                              const std::function<bool(const uint8_t*, size_t)>& take) {
  if (name != nullptr && fastq_) {
    FastqRecord record;
    const Status status = FastqOfName(name, begin, end, record);
    if (status != Status::kOk) return status;
    std::string_view bases = SliceOfRead(record, begin, end);
    // A read of 2,500,000 bases goes out as two pieces of 1,048,576 and one of 402,848. They point
    // into the local `record`, so `take` must not keep the pointer after it returns.
    constexpr size_t kPiece = size_t{1} << 20;
    while (!bases.empty()) {
      const size_t n = std::min(bases.size(), kPiece);
      if (!take(reinterpret_cast<const uint8_t*>(bases.data()), n)) return Status::kIo;
      bases.remove_prefix(n);
    }
    return Status::kOk;
  }
  RegionSpan span;
  const Status status = SpanOfName(name, begin, end, span);
  if (status != Status::kOk) return status;
  bool truncated = false;
  // sequence_ can't be null here: a FASTQ archive with a name returned above, and SpanOfName
  // refused a null name or an archive without records.
  return engine::FetchRegion(*sequence_, index_, span, take, truncated);
}

// Goes straight to the archive by number, without building the index. A sequence archive gets
// kNotSequence too, since only FASTQ reads fit a FastqRecord.
Status ArchiveReader::FastqRecordAt(size_t number, FastqRecord& record) const {
  if (!fastq_) return Status::kNotSequence;
  return fastq_->Record(number, record);
}

Status ArchiveReader::FastqFind(const char* name, FastqRecord& record, uint64_t* number) const {
  if (!fastq_) return Status::kNotSequence;
  return fastq_->RecordByName(name, record, number);
}

}  // namespace engine
