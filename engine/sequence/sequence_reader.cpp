// Reading a sequence archive: its head and tables checked at open, whole
// restores and positioned reads block by block, each block verified.

#include "engine/sequence/sequence.h"


#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <new>
#include <optional>
#include <system_error>
#include <thread>

#include "engine/format/archive.h"
#include "engine/passes/pipeline.h"
#include "engine/io/posix_io.h"
#include "engine/kernels/residue_kernels.h"
#include "engine/format/value_counts.h"
#include "engine/sequence/line_reader.h"
#include "engine/sequence/sequence_bytes.h"

namespace engine {

using namespace sequence_detail;

// Parses an archive's head, maps file offsets to residue numbers, and rebuilds the file's bytes
// from packed codes, exceptions, case runs, line runs and header text. Open must succeed before
// the other calls: it checks the head, lets the opener for the version set up decoder and table
// offsets, then has BuildPieces lay out headers and line runs as sorted pieces. Version 1 holds
// its case and exception runs in memory from then on, while version 2 loads just those near a
// request through its seek table. Reads then go from offset to residues by ResidueAt, decode them,
// apply the runs, and let Scatter weave headers and line ends back in. All input comes through the
// read_ callback, so files and buffers share the same path.
bool HasSequenceMagic(const uint8_t* head) { return std::memcmp(head, kSequenceMagic, 4) == 0; }

// ---- Reading ----

namespace {

// Where the fields of a version 2 head are (the counts from byte 8 on are
// as in version 1).
constexpr size_t kIndexCheckAt = 96;
// A set of 256 bits in 32 bytes, one bit for each byte value that occurs as an exception; it ends
// where kFillAt begins (104 + 32 = 136).
constexpr size_t kExceptionValuesAt = 104;
constexpr size_t kFillAt = 136;  // the value stored in the exceptions' places
constexpr size_t kSeekShiftAt = 137;
// The bytes from here up to kHeadCheckAt must be zero, or ParseHead refuses the head.
constexpr size_t kReservedAt = 138;
// The head's check covers the bytes before this offset, 0 to 151, and so not itself.
constexpr size_t kHeadCheckAt = 152;
// Block sizes are stored as powers of two: a shift of 12 means blocks of 4096 bytes.
constexpr int kSmallestBlockShift = 12;
constexpr int kLargestBlockShift = 24;
// What Open reads first: the head and, for most files, the record index.
constexpr uint64_t kOpenReadBytes = 64 * 1024;
// The longest case run entry: two varints.
constexpr uint64_t kLongestCaseEntry = 20;
// Bytes restored at a time by a long read, in whole blocks.
constexpr uint64_t kStepBytes = 1 << 20;

// The fields of a head of either version.
struct HeadFields {
  uint8_t version = 0;
  uint8_t layout = 0;
  uint8_t flags = 0;
  uint8_t blockShift = 0;
  uint8_t seekShift = 0;
  uint64_t length = 0, residues = 0, records = 0, recordBytes = 0, lineRuns = 0, lineRunBytes = 0,
           headerBytes = 0, caseRuns = 0, caseBytes = 0, exceptions = 0, embeddedSize = 0;
  uint64_t indexCheck = 0;
  uint8_t exceptionValues[32] = {};
  // Stays -1 for version 1, whose head has no such field; ApplyRuns then skips its test of the
  // exceptions' places.
  int fill = -1;  // version 2
};

size_t HeadSizeOf(uint8_t version) { return version == 1 ? kSequenceHeadSizeV1 : kSequenceHeadSize; }

// The head in the first `got` bytes at `p`.
Status ParseHead(const uint8_t* p, size_t got, HeadFields& h) {
  // Too few bytes or a wrong magic means some other kind of file; once the magic matches, every
  // refusal below is kDamaged instead.
  if (got < 4 || !HasSequenceMagic(p)) return Status::kNotArchive;
  if (got < 8) return Status::kDamaged;
  h.version = p[4];
  // The whole head must be present before any later field is read, since the code below indexes up
  // to the head's size without further tests.
  if ((h.version != 1 && h.version != 2) || got < HeadSizeOf(h.version)) return Status::kDamaged;
  // The check is compared before the fields are taken, so a changed byte is reported here and not
  // as an odd count further on.
  if (h.version == 2 && CheckOf(p, kHeadCheckAt) != GetU64(p + kHeadCheckAt)) return Status::kDamaged;
  h.layout = p[5];
  h.flags = p[6];
  h.blockShift = p[7];
  if (h.layout > 1 || (h.flags & ~kKnownFlags) != 0) return Status::kDamaged;
  // Mixed ends exist from version 2 on and exclude the CRLF flag: with mixed ends each length
  // carries its own ending, so a single ending for the file would contradict it.
  if ((h.flags & kFlagMixedEnds) != 0 && (h.version == 1 || (h.flags & kFlagCrlf) != 0)) return Status::kDamaged;
  if (h.version == 1 ? h.blockShift != 0
                     : h.blockShift < kSmallestBlockShift || h.blockShift > kLargestBlockShift) {
    return Status::kDamaged;
  }
  // The order here is the order in the head, eight bytes each from byte 8: records, at index 2, is
  // read from 8 + 16 = 24. The openers read the same offsets directly, so both must change
  // together.
  uint64_t* const fields[] = {&h.length,       &h.residues,    &h.records,  &h.recordBytes,
                              &h.lineRuns,     &h.lineRunBytes, &h.headerBytes, &h.caseRuns,
                              &h.caseBytes,    &h.exceptions,  &h.embeddedSize};
  for (size_t i = 0; i < std::size(fields); ++i) *fields[i] = GetU64(p + 8 + 8 * i);
  if (h.version == 2) {
    h.indexCheck = GetU64(p + kIndexCheckAt);
    std::memcpy(h.exceptionValues, p + kExceptionValuesAt, sizeof h.exceptionValues);
    h.fill = p[kFillAt];
    h.seekShift = p[kSeekShiftAt];
    // A seek shift no smaller than the block shift puts every seek point on a block boundary, as
    // the seek step is then a multiple of the block.
    if (h.seekShift < h.blockShift || h.seekShift > kLargestBlockShift) return Status::kDamaged;
    for (size_t i = kReservedAt; i < kHeadCheckAt; ++i) {
      if (p[i] != 0) return Status::kDamaged;
    }
  }
  // A raw file has no lines or headers, so each of its bytes is a residue and all the line, header
  // and case fields must be zero. Exceptions are still allowed.
  if (h.layout == static_cast<uint8_t>(SequenceLayout::kRaw) &&
      (h.flags != 0 || h.records != 0 || h.recordBytes != 0 || h.lineRuns != 0 || h.lineRunBytes != 0 ||
       h.headerBytes != 0 || h.caseRuns != 0 || h.caseBytes != 0 || h.residues != h.length)) {
    return Status::kDamaged;
  }
  // An entry takes at least two bytes, so no count exceeds its table's bytes.
  if (h.records > h.recordBytes / 2 || h.lineRuns > h.lineRunBytes / 2 || h.caseRuns > h.caseBytes / 2)
    return Status::kDamaged;
  return Status::kOk;
}

// Pieces of 2^shift bytes of a file of `length` (the last may be shorter).
uint64_t PiecesOf(uint64_t length, int shift) {
  // The remainder adds one piece: a length of 300000 with shift 16 gives 4 full pieces and a rest,
  // so 5. A length of zero gives none.
  return (length >> shift) + ((length & ((uint64_t{1} << shift) - 1)) != 0);
}

// The archive's size that the head gives; false when it overflows.
bool SizeFromHead(const HeadFields& h, uint64_t& total) {
  // Sums each part with overflow tests. As Open demands that the result equal the real size, later
  // sums of these same parts cannot overflow or pass the archive's end.
  total = HeadSizeOf(h.version);
  if (!CheckedAdd(total, h.embeddedSize) || !CheckedAdd(total, h.recordBytes) ||
      !CheckedAdd(total, h.lineRunBytes) || !CheckedAdd(total, h.headerBytes) ||
      !CheckedAdd(total, h.caseBytes) || !MulAdd(total, h.exceptions, kExceptionEntryBytes)) {
    return false;
  }
  // Version 1 ends with its exceptions; the seek table, the check table and the tail belong to
  // version 2.
  if (h.version == 1) return true;
  return MulAdd(total, PiecesOf(h.length, h.seekShift), kSeekEntryBytes) &&
         MulAdd(total, PiecesOf(h.length, h.blockShift), kCheckEntryBytes) && CheckedAdd(total, kSequenceTailBytes);
}

// Calls `apply(from, to, index)` for the parts of the runs (sorted, apart)
// that lie in [first, end), in residue coordinates.
template <class Apply>
void ForRunsIn(const std::vector<uint64_t>& starts, const std::vector<uint64_t>& lengths,
               uint64_t first, uint64_t end, Apply apply) {
  // Finds the first run starting after `first`, then steps back one if the run before still
  // reaches into the range. With runs [10, 15) and [20, 23) and the range [12, 21), the search
  // gives index 1, the step back gives 0, and the calls are (12, 15, 0) and (20, 21, 1).
  size_t i = static_cast<size_t>(std::upper_bound(starts.begin(), starts.end(), first) -
                                 starts.begin());
  if (i > 0 && starts[i - 1] + lengths[i - 1] > first) --i;
  for (; i < starts.size() && starts[i] < end; ++i) {
    apply(std::max(starts[i], first), std::min(starts[i] + lengths[i], end), i);
  }
}

// Residues [first, first + n) at `dst`, as stored, given back their
// exceptions and case from `runs`. With a `fill` (0 to 255), the places of
// the exceptions must hold it, as the writer stored them, so that damage
// there is found too: false otherwise.
bool ApplyRuns(const SequenceRuns& runs, uint64_t first, uint8_t* dst, size_t n, int fill = -1) {
  const uint64_t end = first + n;
  bool filled = true;
  // Exceptions go in before the case runs: the other way round, the memset would overwrite letters
  // already lowered where the two overlap.
  ForRunsIn(runs.exceptionStart, runs.exceptionLength, first, end, [&](uint64_t a, uint64_t b, size_t i) {
    uint8_t* p = dst + (a - first);
    const size_t k = static_cast<size_t>(b - a);
    // The test must come before the memset, which destroys the stored fill. A mismatch is
    // remembered while the remaining runs are still applied.
    if (fill >= 0) filled = filled && std::all_of(p, p + k, [fill](uint8_t v) { return v == fill; });
    std::memset(p, runs.exceptionValue[i], k);
  });
  ForRunsIn(runs.caseStart, runs.caseLength, first, end, [&](uint64_t a, uint64_t b, size_t) {
    LowerLetters(dst + (a - first), static_cast<size_t>(b - a));
  });
  return filled;
}

// Reads exception entries at `p` into `runs` (only those that end after
// `first` and start before `end`); false when they are not sorted, apart
// and inside the residues.
bool TakeExceptions(const uint8_t* p, uint64_t count, uint64_t residues, uint64_t first, uint64_t end,
                    SequenceRuns& runs) {
  uint64_t previousEnd = 0;
  for (uint64_t i = 0; i < count; ++i, p += kExceptionEntryBytes) {
    // An entry is the start, the length and, at byte 16, the value that fills the whole run.
    const uint64_t start = GetU64(p), length = GetU64(p + 8);
    // The length is compared with what remains after `start`, so that start + length cannot
    // overflow. Touching runs pass, empty or overlapping ones do not.
    if (start < previousEnd || length == 0 || start > residues || length > residues - start) return false;
    previousEnd = start + length;
    // Entries are sorted, so nothing later can touch the range; entries after this one are not
    // examined.
    if (start >= end) break;
    if (previousEnd <= first) continue;
    runs.exceptionStart.push_back(start);
    runs.exceptionLength.push_back(length);
    runs.exceptionValue.push_back(p[16]);
  }
  return true;
}

}  // namespace

// Works out an archive's full size from its head alone, without reading the rest. `size` has a
// meaning only when kOk is returned.
Status SequenceMemberSize(const uint8_t* head, size_t got, uint64_t& size) {
  HeadFields h;
  const Status status = ParseHead(head, got, h);
  if (status != Status::kOk) return status;
  return SizeFromHead(h, size) ? Status::kOk : Status::kDamaged;
}

// Sets the archive up from nothing, dropping any state of an earlier Open. `read` is kept and used
// by every later read, so whatever it refers to must outlive this archive. After a failure the
// object may be partly filled and should not be read from.
Status SequenceArchive::Open(ArchiveReadAt read, uint64_t size) {
  *this = SequenceArchive();
  read_ = std::move(read);
  archiveSize_ = size;
  if (size < 4) return Status::kNotArchive;
  std::vector<uint8_t> first;
  try {
    first.resize(static_cast<size_t>(std::min(size, kOpenReadBytes)));
  } catch (const std::bad_alloc&) {
    return Status::kNoMemory;
  }
  if (const Status got = read_(first.data(), first.size(), 0); got != Status::kOk) return got;
  HeadFields h;
  const Status status = ParseHead(first.data(), first.size(), h);
  if (status != Status::kOk) return status;
  uint64_t total = 0;
  // The size must match exactly, so both a cut archive and one with bytes after its end are
  // refused. This also bounds the table sizes used for allocation below.
  if (!SizeFromHead(h, total) || total != size) return Status::kDamaged;
  // The fields are set before the openers run, because those use them: ReadRecordIndex needs crlf_
  // and mixedEnds_, and both openers need residues_ and the table sizes.
  version_ = h.version;
  layout_ = static_cast<SequenceLayout>(h.layout);
  crlf_ = (h.flags & kFlagCrlf) != 0;
  mixedEnds_ = (h.flags & kFlagMixedEnds) != 0;
  unterminated_ = (h.flags & kFlagUnterminated) != 0;
  length_ = h.length;
  residues_ = h.residues;
  embeddedSize_ = h.embeddedSize;
  caseRuns_ = h.caseRuns;
  exceptions_ = h.exceptions;
  caseBytes_ = h.caseBytes;
  // All zero for version 1 at this point; OpenVersion1 fills the set from the exceptions it reads.
  std::memcpy(exceptionValues_, h.exceptionValues, sizeof exceptionValues_);
  fill_ = h.fill;
  const Status opened = version_ == 1 ? OpenVersion1(first.data()) : OpenVersion2(first);
  if (opened != Status::kOk) return opened;
  // Needs the records, line runs and header text that the openers have just read.
  const Status built = BuildPieces((h.flags & kFlagHeaderless) != 0, unterminated_);
  if (built != Status::kOk || !checked() || size > kOpenReadBytes) return built;
  // An archive that the first read held whole is checked whole: then any
  // damage is found by every reader, whatever it reads of it.
  return VerifyWhole();
}

// Joins the two halves of the checking: Verify covers the stored tables and the list of block
// checks, and ReadBlocks then restores each block and compares it with that list. The restored
// bytes are thrown away.
Status SequenceArchive::VerifyWhole() const {
  const Status verified = Verify();
  if (verified != Status::kOk) return verified;
  std::unique_ptr<uint8_t[]> block(new (std::nothrow) uint8_t[kStepBytes]);
  if (!block) return Status::kNoMemory;
  for (uint64_t at = 0; at < length_; at += kStepBytes) {
    const Status status = ReadBlocks(at, block.get(), static_cast<size_t>(std::min(kStepBytes, length_ - at)));
    if (status != Status::kOk) return status;
  }
  return Status::kOk;
}

// Parses three tables that lie one after another at `p`: records, line runs, header text. Both
// openers and SeekResidues use it, so crlf_ and mixedEnds_ must be set beforehand. It checks the
// tables' form only; whether the counts fit together is left to BuildPieces.
Status SequenceArchive::ReadRecordIndex(const uint8_t* p, uint64_t records, uint64_t recordBytes,
                                        uint64_t lineRuns, uint64_t lineRunBytes, uint64_t headerBytes) {
  try {
    // Room for every entry is taken here, so that the push_backs below, which are outside the try,
    // need no further memory.
    records_.reserve(SizeOrMost(records));
    lineRuns_.reserve(SizeOrMost(lineRuns));
  } catch (const std::bad_alloc&) {
    return Status::kNoMemory;
  }
  // Each varint table holds exactly its count of pairs, and nothing else.
  const auto pairs = [&p](uint64_t bytes, uint64_t count, const auto& take) {
    const uint8_t* end = p + bytes;
    for (uint64_t i = 0; i < count; ++i) {
      uint64_t a = 0, b = 0;
      if (!GetVarint(p, end, a) || !GetVarint(p, end, b)) return false;
      take(a, b);
    }
    return p == end;
  };
  // Each header's and line run's end: the low bit of its length where the
  // lines end both ways, else the file's.
  const int fileEnding = crlf_ ? 2 : 1;
  // Takes the length by reference because it also strips the flag bit. With mixed ends, a stored
  // 121 is a length of 60 ended by CR LF and 120 is the same length ended by LF; otherwise the
  // number is the length itself.
  const auto ending = [this, fileEnding](uint64_t& length) {
    if (!mixedEnds_) return fileEnding;
    const int e = (length & 1) != 0 ? 2 : 1;
    length >>= 1;
    return e;
  };
  const bool read = pairs(recordBytes, records, [&](uint64_t headerLength, uint64_t runs) {
    SequenceRecord record;
    // The ending is taken first, since that call turns the stored number into the real header
    // length saved on the next line.
    record.headerEnding = ending(headerLength);
    record.headerLength = headerLength;
    record.runs = runs;
    records_.push_back(record);
  }) && pairs(lineRunBytes, lineRuns, [&](uint64_t length, uint64_t count) {
    const int e = ending(length);
    lineRuns_.push_back({length, count, e});
  });
  if (!read) return Status::kDamaged;
  try {
    headerText_.assign(reinterpret_cast<const char*>(p), SizeOrMost(headerBytes));
  } catch (const std::bad_alloc&) {
    return Status::kNoMemory;
  }
  return Status::kOk;
}

// Version 1 keeps the embedded archive right after the head and its tables after that. All the
// tables are loaded here into memory, so later reads fetch nothing but packed codes.
Status SequenceArchive::OpenVersion1(const uint8_t* head) {
  uint64_t recordBytes = 0, lineRunBytes = 0, records = 0, lineRuns = 0;
  records = GetU64(head + 24);
  recordBytes = GetU64(head + 32);
  lineRuns = GetU64(head + 40);
  lineRunBytes = GetU64(head + 48);
  const uint64_t headerBytes = GetU64(head + 56);
  // The embedded archive: a head of the kind vorn writes, restoring to
  // exactly the residues.
  uint8_t embedded[kLongestHead];
  const size_t embeddedHead = static_cast<size_t>(std::min<uint64_t>(embeddedSize_, kLongestHead));
  if (const Status got = read_(embedded, embeddedHead, kSequenceHeadSizeV1); got != Status::kOk) return got;
  if (ReadLayout(embedded, embeddedSize_, embedded_) != Status::kOk) return Status::kDamaged;
  uint64_t codes = 0;
  uint8_t last = 0;
  if (embedded_.codeBytes > 0) {
    // The archive's last byte is handed to RestoredLength along with the layout; with no code
    // bytes there is none to read and `last` stays 0.
    if (const Status got = read_(&last, 1, kSequenceHeadSizeV1 + embeddedSize_ - 1); got != Status::kOk) return got;
  }
  if (RestoredLength(embedded_, last, codes) != Status::kOk || codes != residues_)
    return Status::kDamaged;
  // Turned from an offset in the embedded archive into one in the whole archive, which is what
  // read_ expects.
  codesAt_ = kSequenceHeadSizeV1 + embedded_.codesAt;
  uint16_t symbolOf[256];
  IndexSymbols(embedded_, symbolOf);
  decoder_.emplace(symbolOf, static_cast<int16_t>(embedded_.width));

  // The tables, read at once: together no larger than the archive.
  const uint64_t tableBytes = archiveSize_ - kSequenceHeadSizeV1 - embeddedSize_;
  std::vector<uint8_t> tables;
  try {
    tables.resize(SizeOrMost(tableBytes));
    runs_.caseStart.reserve(SizeOrMost(caseRuns_));
    runs_.caseLength.reserve(SizeOrMost(caseRuns_));
    runs_.exceptionStart.reserve(SizeOrMost(exceptions_));
    runs_.exceptionLength.reserve(SizeOrMost(exceptions_));
    runs_.exceptionValue.reserve(SizeOrMost(exceptions_));
  } catch (const std::bad_alloc&) {
    return Status::kNoMemory;
  }
  if (tableBytes > 0) {
    const Status got = read_(tables.data(), tables.size(), kSequenceHeadSizeV1 + embeddedSize_);
    if (got != Status::kOk) return got;
  }
  const Status status =
      ReadRecordIndex(tables.data(), records, recordBytes, lineRuns, lineRunBytes, headerBytes);
  if (status != Status::kOk) return status;
  // Case entries follow the header text, and after them the rest of the buffer is exactly the
  // exception entries.
  const uint8_t* p = tables.data() + recordBytes + lineRunBytes + headerBytes;
  // Case runs: sorted, apart, each inside the residues.
  const uint8_t* end = p + caseBytes_;
  uint64_t caseEnd = 0;
  for (uint64_t i = 0; i < caseRuns_; ++i) {
    // A run's start is stored as its gap from the end of the run before. The pairs (5, 3) and (2,
    // 4) give the runs [5, 8) and [10, 14).
    uint64_t gap = 0, length = 0;
    if (!GetVarint(p, end, gap) || !GetVarint(p, end, length)) return Status::kDamaged;
    uint64_t start = caseEnd;
    if (!CheckedAdd(start, gap) || length == 0 || start > residues_ || length > residues_ - start)
      return Status::kDamaged;
    runs_.caseStart.push_back(start);
    runs_.caseLength.push_back(length);
    caseEnd = start + length;
  }
  // The entries must use up the case table exactly; this also leaves `p` at the first exception.
  if (p != end) return Status::kDamaged;
  // The range is all the residues, so every entry is both checked and kept.
  if (!TakeExceptions(p, exceptions_, residues_, 0, residues_, runs_)) return Status::kDamaged;
  // Builds the set that version 2 has in its head: the value 78 sets bit 6 of byte 9. AnyException
  // looks here before it looks at the runs.
  for (const uint8_t v : runs_.exceptionValue) exceptionValues_[v / 8] |= static_cast<uint8_t>(1u << (v % 8));
  return Status::kOk;
}

// Version 2 puts the record index straight after the head, then the embedded archive, the case
// runs, the exceptions, the seek table, the check table and the tail. Only the index and the
// embedded head are parsed here; for the rest the offsets are worked out and the tables stay where
// they are until a read needs them.
Status SequenceArchive::OpenVersion2(const std::vector<uint8_t>& firstRead) {
  std::vector<uint8_t> first = firstRead;
  // Valid only until the resize below, which may move the bytes; that is why the later lines go
  // through first.data() again.
  const uint8_t* head = first.data();
  const uint64_t records = GetU64(head + 24), recordBytes = GetU64(head + 32), lineRuns = GetU64(head + 40),
                 lineRunBytes = GetU64(head + 48), headerBytes = GetU64(head + 56);
  const uint64_t indexBytes = recordBytes + lineRunBytes + headerBytes;  // within the archive's size
  const uint64_t embeddedAt = kSequenceHeadSize + indexBytes;
  // The record index and the embedded archive's head, when the first read
  // did not reach them all.
  const uint64_t need = embeddedAt + std::min<uint64_t>(embeddedSize_, kLongestHead);
  if (need > first.size()) {
    const size_t had = first.size();
    try {
      first.resize(SizeOrMost(need));
    } catch (const std::bad_alloc&) {
      return Status::kNoMemory;
    }
    // Fetches just the part the first read did not cover and appends it to what is there.
    if (const Status got = read_(first.data() + had, first.size() - had, had); got != Status::kOk) return got;
  }
  const uint8_t* index = first.data() + kSequenceHeadSize;
  // The index is compared with its check before it is parsed, so the parser meets only bytes that
  // match what the head recorded.
  if (CheckOf(index, static_cast<size_t>(indexBytes)) != GetU64(first.data() + kIndexCheckAt))
    return Status::kDamaged;
  const Status status = ReadRecordIndex(index, records, recordBytes, lineRuns, lineRunBytes, headerBytes);
  if (status != Status::kOk) return status;
  if (ReadLayout(first.data() + embeddedAt, embeddedSize_, embedded_) != Status::kOk ||
      embedded_.codeBytes != PackedBytes(residues_, embedded_.width)) {
    return Status::kDamaged;
  }
  codesAt_ = embeddedAt + embedded_.codesAt;
  uint16_t symbolOf[256];
  IndexSymbols(embedded_, symbolOf);
  decoder_.emplace(symbolOf, static_cast<int16_t>(embedded_.width));
  blockBytes_ = uint64_t{1} << first[7];
  blocks_ = PiecesOf(length_, first[7]);
  seekBytes_ = uint64_t{1} << first[kSeekShiftAt];
  seekPoints_ = PiecesOf(length_, first[kSeekShiftAt]);
  // Each table begins where the one before it ends. These are the same terms that SizeFromHead
  // added up with overflow tests, so plain arithmetic is enough.
  caseAt_ = embeddedAt + embeddedSize_;
  exceptionsAt_ = caseAt_ + caseBytes_;
  seekTableAt_ = exceptionsAt_ + exceptions_ * kExceptionEntryBytes;
  checkTableAt_ = seekTableAt_ + seekPoints_ * kSeekEntryBytes;
  tailAt_ = checkTableAt_ + blocks_ * kCheckEntryBytes;
  return Status::kOk;
}

// Walks the records in file order and gives each header and each line run its offset and first
// residue. The pieces come out sorted, touching and never empty, which PieceAt, ResidueAt and
// Scatter depend on. The totals must agree with the head, or the archive counts as damaged.
Status SequenceArchive::BuildPieces(bool headerless, bool unterminated) {
  if (layout_ == SequenceLayout::kRaw) {
    if (length_ > 0) {
      // A raw file is one line as long as the file, so the code for lines serves it unchanged. An
      // empty file gets no piece at all.
      SequencePiece all;
      all.size = length_;
      all.lineLength = length_;
      all.lines = 1;
      pieces_.push_back(all);
    }
    return Status::kOk;
  }
  // A file that starts without a header must have sequence lines in its first record. With the
  // next check, this ensures that the unterminated case below finds a piece to shorten.
  if (headerless && (records_.empty() || records_[0].runs == 0)) return Status::kDamaged;
  if (unterminated && records_.empty()) return Status::kDamaged;
  uint64_t at = 0, residue = 0, headerAt = 0, run = 0;
  for (size_t r = 0; r < records_.size(); ++r) {
    SequenceRecord& record = records_[r];
    record.hasHeader = !(headerless && r == 0);
    record.at = at;
    record.residueAt = residue;
    if (!record.hasHeader && record.headerLength != 0) return Status::kDamaged;
    if (record.hasHeader) {
      // headerAt never passes the text's size, so the subtraction cannot wrap.
      if (record.headerLength > headerText_.size() - headerAt) return Status::kDamaged;
      record.headerAt = headerAt;
      SequencePiece header;
      header.at = at;
      // The '>' counts as one byte: a header text of 12 bytes ended by CR LF takes 1 + 12 + 2 =
      // 15.
      header.size = 1 + record.headerLength + static_cast<uint64_t>(record.headerEnding);
      header.residueAt = residue;
      header.header = true;
      header.headerAt = headerAt;
      header.ending = record.headerEnding;
      headerAt += record.headerLength;
      if (!CheckedAdd(at, header.size)) return Status::kDamaged;
      pieces_.push_back(header);
    }
    record.sequenceAt = at;
    if (record.runs > lineRuns_.size() - run) return Status::kDamaged;
    record.firstRun = run;
    for (uint64_t i = 0; i < record.runs; ++i, ++run) {
      const LineRun& lines = lineRuns_[run];
      const int ending = lines.ending;
      SequencePiece piece;
      piece.at = at;
      piece.residueAt = residue;
      piece.lineLength = lines.length;
      piece.lines = lines.count;
      piece.ending = ending;
      piece.size = 0;
      // Ten lines of 60 with LF give a piece of 610 bytes and move `residue` on by 600. Lines of
      // length zero are fine, being blank lines, but a count of zero is refused because it would
      // make an empty piece. A wrapped lines.length + ending is caught by the next test, before
      // any result is used.
      if (lines.count == 0 || !MulAdd(piece.size, lines.length + ending, lines.count) ||
          lines.length > UINT64_MAX - ending || !MulAdd(residue, lines.length, lines.count) ||
          !CheckedAdd(at, piece.size)) {
        return Status::kDamaged;
      }
      pieces_.push_back(piece);
    }
    record.residues = residue - record.residueAt;
    record.end = at;
  }
  // Header text, line runs and residues must all be used up; anything left over means that the
  // counts disagree.
  if (headerAt != headerText_.size() || run != lineRuns_.size() || residue != residues_)
    return Status::kDamaged;
  if (unterminated) {
    // The file's last line has no line end: it becomes a piece of its own.
    SequencePiece& last = pieces_.back();
    const int ending = last.ending;
    // The ending belongs to a whole piece, so the one line without it has to be split off. Ten
    // lines of 60 with LF become nine lines in 549 bytes and one line that starts with 61 bytes
    // and is cut to 60, so the file ends at 609 and not 610.
    if (!last.header && last.lines > 1) {
      SequencePiece line = last;
      --last.lines;
      last.size -= last.lineLength + static_cast<uint64_t>(ending);
      line.at = last.at + last.size;
      line.residueAt = last.residueAt + last.lines * last.lineLength;
      line.lines = 1;
      pieces_.push_back(line);
    }
    SequencePiece& end = pieces_.back();
    end.ending = 0;
    end.size -= static_cast<uint64_t>(ending);
    at -= static_cast<uint64_t>(ending);
    records_.back().end = at;
    // A blank last line that loses its ending has no bytes left, and an empty piece would share
    // its offset with the end of the file. A header cannot get here, as its '>' remains.
    if (end.size == 0) pieces_.pop_back();
  }
  return at == length_ ? Status::kOk : Status::kDamaged;
}

// The last piece that starts at or before `offset`: with pieces at 0, 15 and 625, offset 100 gives
// index 1. There must be at least one piece; as the first starts at 0, the subtraction then never
// goes below zero.
size_t SequenceArchive::PieceAt(uint64_t offset) const {
  const auto after = std::upper_bound(pieces_.begin(), pieces_.end(), offset,
                                      [](uint64_t x, const SequencePiece& p) { return x < p.at; });
  return static_cast<size_t>(after - pieces_.begin()) - 1;
}

// Counts the residues that lie before a file offset, and never decreases as the offset grows,
// which RunsOf needs for its searches. An offset inside a header gives the first residue after it.
uint64_t SequenceArchive::ResidueAt(uint64_t offset) const {
  if (offset >= length_) return residues_;
  const SequencePiece& p = pieces_[PieceAt(offset)];
  if (p.header) return p.residueAt;
  const uint64_t stride = p.lineLength + static_cast<uint64_t>(p.ending);
  const uint64_t q = offset - p.at;
  // Whole lines first, then the part of the current one, capped so that a line end adds nothing.
  // With lines of 60 and LF the stride is 61: 130 bytes in gives 2 * 60 + 8 = 128, and 121 bytes
  // in, on the LF, gives 60 + 60 = 120.
  return p.residueAt + q / stride * p.lineLength + std::min(q % stride, p.lineLength);
}

// Gives the residues as the codes hold them, with the fill still in the exceptions' places and no
// case; ApplyRuns has to follow.
Status SequenceArchive::DecodeResidues(uint64_t first, uint8_t* dst, size_t n) const {
  if (n == 0) return Status::kOk;
  return DecodeCodesAt(*decoder_, codesAt_, first, n, dst,
                       [this](uint8_t* packed, size_t bytes, uint64_t offset) {
                         return read_(packed, bytes, offset);
                       });
}

// Reads `count` entries of fixed size from entry `first` of a table. The caller keeps the range
// inside the table; a count of zero reads nothing and leaves `bytes` empty.
Status SequenceArchive::ReadEntries(uint64_t tableAt, uint64_t entryBytes, uint64_t first, uint64_t count,
                                    std::vector<uint8_t>& bytes) const {
  try {
    bytes.resize(static_cast<size_t>(count * entryBytes));
  } catch (const std::bad_alloc&) {
    return Status::kNoMemory;
  }
  return count > 0 ? read_(bytes.data(), bytes.size(), tableAt + first * entryBytes) : Status::kOk;
}

Status SequenceArchive::ReadSeekEntries(uint64_t first, uint64_t count,
                                        std::vector<SeekEntry>& entries) const {
  std::vector<uint8_t> bytes;
  const Status status = ReadEntries(seekTableAt_, kSeekEntryBytes, first, count, bytes);
  if (status != Status::kOk) return status;
  entries.resize(static_cast<size_t>(count));
  for (size_t i = 0; i < entries.size(); ++i) {
    const uint8_t* p = bytes.data() + i * kSeekEntryBytes;
    SeekEntry& e = entries[i];
    // An entry says where to start in the tables: the offset of a case entry, the residue from
    // which that entry's gap counts, and the index of an exception.
    e.caseAt = GetU64(p);
    e.caseEnd = GetU64(p + 8);
    e.exception = GetU64(p + 16);
    // Values equal to the limits are allowed: they mean that no run is left from this seek point
    // on.
    if (e.caseAt > caseBytes_ || e.caseEnd > residues_ || e.exception > exceptions_) return Status::kDamaged;
  }
  return Status::kOk;
}

Status SequenceArchive::ReadChecks(uint64_t first, uint64_t count, std::vector<uint64_t>& checks) const {
  std::vector<uint8_t> bytes;
  const Status status = ReadEntries(checkTableAt_, kCheckEntryBytes, first, count, bytes);
  if (status != Status::kOk) return status;
  checks.resize(static_cast<size_t>(count));
  for (size_t i = 0; i < checks.size(); ++i) checks[i] = GetU64(bytes.data() + i * kCheckEntryBytes);
  return Status::kOk;
}

// Loads the runs that touch residues [first, end). `from` must be a seek point at or before
// `first`, and `to` one at or after `end`, or null to read on to the tables' ends.
Status SequenceArchive::LoadRuns(const SeekEntry& from, const SeekEntry* to, uint64_t first,
                                 uint64_t end, SequenceRuns& runs) const {
  runs = SequenceRuns();
  // The case runs from the first that ends after the first seek point's
  // residue, to the first that does so for the seek point after the last
  // (one entry more: it may start before `end`).
  const uint64_t caseTo = to != nullptr ? std::min(caseBytes_, to->caseAt + kLongestCaseEntry) : caseBytes_;
  const uint64_t exceptionTo = to != nullptr ? std::min(exceptions_, to->exception + 1) : exceptions_;
  if (from.caseAt > caseTo || from.exception > exceptionTo) return Status::kDamaged;
  std::vector<uint8_t> bytes;
  try {
    const uint64_t exceptionBytes = (exceptionTo - from.exception) * kExceptionEntryBytes;
    // One buffer serves both tables in turn, so it takes the larger of the two sizes.
    bytes.resize(static_cast<size_t>(std::max(caseTo - from.caseAt, exceptionBytes)));
  } catch (const std::bad_alloc&) {
    return Status::kNoMemory;
  }
  if (caseTo > from.caseAt) {
    const Status got = read_(bytes.data(), static_cast<size_t>(caseTo - from.caseAt), caseAt_ + from.caseAt);
    if (got != Status::kOk) return got;
    const uint8_t* p = bytes.data();
    const uint8_t* tableEnd = p + (caseTo - from.caseAt);
    // Entries from here on may be cut by the read's end: past `to`'s.
    const uint8_t* cutFrom = to != nullptr ? p + (to->caseAt - from.caseAt) : tableEnd;
    // Gaps count from the end of the run before, which this read does not include, so the seek
    // entry supplies it.
    uint64_t caseEnd = from.caseEnd;
    while (p < tableEnd) {
      const uint8_t* entry = p;
      uint64_t gap = 0, length = 0;
      if (!GetVarint(p, tableEnd, gap) || !GetVarint(p, tableEnd, length)) {
        // An entry that breaks off is accepted only at or beyond the entry of `to`, and only if
        // the read stopped short of the table's end. Elsewhere it means damage.
        if (entry >= cutFrom && caseTo < caseBytes_) break;
        return Status::kDamaged;
      }
      uint64_t start = caseEnd;
      if (!CheckedAdd(start, gap) || length == 0 || start > residues_ || length > residues_ - start)
        return Status::kDamaged;
      if (start >= end) break;
      // Moved on before a run is skipped, since the next gap counts from this run's end whether or
      // not the run is kept.
      caseEnd = start + length;
      if (caseEnd <= first) continue;
      runs.caseStart.push_back(start);
      runs.caseLength.push_back(length);
    }
  }
  if (exceptionTo > from.exception) {
    const uint64_t count = exceptionTo - from.exception;
    const Status got = read_(bytes.data(), static_cast<size_t>(count * kExceptionEntryBytes),
                             exceptionsAt_ + from.exception * kExceptionEntryBytes);
    if (got != Status::kOk) return got;
    // The order is tested among the entries read here, starting afresh at residue 0 for the first.
    if (!TakeExceptions(bytes.data(), count, residues_, first, end, runs)) return Status::kDamaged;
  }
  return Status::kOk;
}

// Finds the seek points around a residue range by binary search, as seek points lie at even file
// offsets while their residues depend on the lines. The range must not be empty, so that at least
// one seek point exists.
Status SequenceArchive::RunsOf(uint64_t first, uint64_t end, SequenceRuns& runs) const {
  // The last seek point at or before residue `first`, and the first at or
  // after `end` (seekPoints_ when none).
  const auto residueOf = [this](uint64_t point) { return ResidueAt(point * seekBytes_); };
  uint64_t lo = 0, hi = seekPoints_;
  // Point 0 is at residue 0, so `lo` holds a point at or before `first` throughout, and `hi` one
  // after it or the count of points.
  while (hi - lo > 1) {
    const uint64_t mid = lo + (hi - lo) / 2;
    (residueOf(mid) <= first ? lo : hi) = mid;
  }
  uint64_t below = lo + 1, top = seekPoints_;
  while (below < top) {
    const uint64_t mid = below + (top - below) / 2;
    if (residueOf(mid) < end) {
      below = mid + 1;
    } else {
      top = mid;
    }
  }
  const uint64_t after = top;
  std::vector<SeekEntry> entries;
  Status status = ReadSeekEntries(lo, 1, entries);
  if (status != Status::kOk) return status;
  // Copied, because the second read reuses `entries`.
  const SeekEntry from = entries[0];
  if (after < seekPoints_) {
    status = ReadSeekEntries(after, 1, entries);
    if (status != Status::kOk) return status;
  }
  return LoadRuns(from, after < seekPoints_ ? &entries[0] : nullptr, first, end, runs);
}

// Tells whether a run with a value that passes `test` touches the n residues from `first`. The set
// of values is tried first, so when no value in it passes, the answer comes without a read.
bool SequenceArchive::AnyException(uint64_t first, uint64_t n,
                                   const std::function<bool(uint8_t)>& test) const {
  bool possible = false;
  for (int v = 0; v < 256 && !possible; ++v) {
    possible = (exceptionValues_[v / 8] >> (v % 8) & 1) != 0 && test(static_cast<uint8_t>(v));
  }
  if (!possible || n == 0) return false;
  SequenceRuns slice;
  const SequenceRuns* runs = &runs_;
  if (checked()) {
    // Unreadable: assumed, so that the caller reads the residues and meets the fault.
    if (RunsOf(first, first + n, slice) != Status::kOk) return true;
    runs = &slice;
  }
  bool any = false;
  ForRunsIn(runs->exceptionStart, runs->exceptionLength, first, first + n,
            [&](uint64_t, uint64_t, size_t i) { any = any || test(runs->exceptionValue[i]); });
  return any;
}

// Restores residues without headers or line ends. Version 1 uses the runs loaded at open, a
// checked archive those around the range. Block checks cover the file's bytes, not residues alone,
// so they are compared in ReadBlocks; here the fill is the test.
Status SequenceArchive::Residues(uint64_t first, uint8_t* dst, size_t n) const {
  // Written as a subtraction so that first + n cannot overflow; asking for nothing at the very end
  // is allowed.
  if (first > residues_ || n > residues_ - first) return Status::kRange;
  SequenceRuns slice;
  const SequenceRuns* runs = &runs_;
  if (checked() && n > 0) {
    const Status status = RunsOf(first, first + n, slice);
    if (status != Status::kOk) return status;
    runs = &slice;
  }
  const Status status = DecodeResidues(first, dst, n);
  if (status != Status::kOk) return status;
  return ApplyRuns(*runs, first, dst, n, fill_) ? Status::kOk : Status::kDamaged;
}

// Writes the n file bytes from `offset`, taking residues in order and adding headers and line ends
// from the pieces. `residues` must start at ResidueAt(offset) and reach ResidueAt(offset + n), and
// n must not be zero, as the first piece is looked up before the loop.
void SequenceArchive::Scatter(uint64_t offset, size_t n, const uint8_t* residues,
                              uint8_t* dst) const {
  size_t i = PieceAt(offset);
  while (n > 0) {
    // Pieces touch, so after the first lookup the next index is the next piece; there `q` is 0.
    const SequencePiece& p = pieces_[i++];
    uint64_t q = offset - p.at;
    size_t take = static_cast<size_t>(std::min<uint64_t>(n, p.size - q));
    offset += take;
    n -= take;
    if (p.header) {
      // '>', the header text, the line end.
      const uint64_t textEnd = 1 + (p.size - 1 - static_cast<uint64_t>(p.ending));
      for (; take > 0; --take, ++q) {
        if (q == 0) {
          *dst++ = '>';
        } else if (q < textEnd) {
          *dst++ = static_cast<uint8_t>(headerText_[p.headerAt + q - 1]);
        } else {
          *dst++ = (p.ending == 2 && q == textEnd) ? '\r' : '\n';
        }
      }
      continue;
    }
    const uint64_t stride = p.lineLength + static_cast<uint64_t>(p.ending);
    while (take > 0) {
      // Lets a read begin or stop anywhere, even between the two bytes of a line end: with lines
      // of 60 and CR LF, column 60 is the CR and column 61 the LF.
      const uint64_t column = q % stride;
      if (column < p.lineLength) {
        const size_t k = static_cast<size_t>(std::min<uint64_t>(p.lineLength - column, take));
        std::memcpy(dst, residues, k);
        residues += k;
        dst += k;
        q += k;
        take -= k;
      } else {
        *dst++ = (p.ending == 2 && column == p.lineLength) ? '\r' : '\n';
        ++q;
        --take;
      }
    }
  }
}

// Each round widens the request to whole blocks, restores them with their headers and line ends,
// compares every block with its check and only then passes on the part asked for. Blocks asked for
// whole are built straight in `dst`, so after an error its content must not be used.
Status SequenceArchive::ReadBlocks(uint64_t offset, uint8_t* dst, size_t n) const {
  const uint64_t stepBlocks = std::min<uint64_t>(kStepBytes / blockBytes_, (n + blockBytes_ - 1) / blockBytes_ + 1);
  const size_t stepBytes = static_cast<size_t>(stepBlocks * blockBytes_);
  std::unique_ptr<uint8_t[]> residues(new (std::nothrow) uint8_t[stepBytes]);
  if (!residues) return Status::kNoMemory;
  std::unique_ptr<uint8_t[]> span;  // for blocks only partly asked for
  std::vector<SeekEntry> seeks;
  std::vector<uint64_t> checks;
  SequenceRuns runs;
  while (n > 0) {
    const uint64_t first = offset / blockBytes_;
    const uint64_t last = (offset + n - 1) / blockBytes_;
    const uint64_t end = std::min(last + 1, first + stepBlocks);
    const uint64_t spanAt = first * blockBytes_;
    // The file's last block may be short, so the span stops at the file's end.
    const uint64_t spanEnd = std::min(end * blockBytes_, length_);
    // The seek points around the span: its first's, and the one after it.
    const uint64_t seekFirst = spanAt / seekBytes_;
    // With a seek step of 1048576, the span [3145728, 3407872) gives seekFirst 3 and seekAfter 4,
    // so entries 3 and 4 are read. When no seek point follows the span, LoadRuns gets null and
    // reads to the end of the tables.
    const uint64_t seekAfter = (spanEnd + seekBytes_ - 1) / seekBytes_;
    const bool more = seekAfter < seekPoints_;
    Status status = ReadSeekEntries(seekFirst, seekAfter - seekFirst + (more ? 1 : 0), seeks);
    if (status == Status::kOk) status = ReadChecks(first, end - first, checks);
    if (status != Status::kOk) return status;
    const uint64_t r0 = ResidueAt(spanAt), r1 = ResidueAt(spanEnd);
    status = LoadRuns(seeks.front(), more ? &seeks.back() : nullptr, r0, r1, runs);
    if (status != Status::kOk) return status;
    const size_t count = static_cast<size_t>(r1 - r0);
    status = DecodeResidues(r0, residues.get(), count);
    if (status != Status::kOk) return status;
    if (!ApplyRuns(runs, r0, residues.get(), count, fill_)) return Status::kDamaged;
    // Whole blocks asked for are restored in place.
    const bool inPlace = offset == spanAt && n >= spanEnd - spanAt;
    if (!inPlace && !span) {
      span.reset(new (std::nothrow) uint8_t[stepBytes]);
      if (!span) return Status::kNoMemory;
    }
    uint8_t* target = inPlace ? dst : span.get();
    Scatter(spanAt, static_cast<size_t>(spanEnd - spanAt), residues.get(), target);
    for (uint64_t j = first; j < end; ++j) {
      const uint64_t at = j * blockBytes_ - spanAt;
      const size_t bytes = static_cast<size_t>(std::min(blockBytes_, length_ - j * blockBytes_));
      // The check is over the restored file bytes, so it also catches faults in headers, line
      // lengths and runs, not just in the codes.
      if (CheckOf(target + at, bytes) != checks[static_cast<size_t>(j - first)]) return Status::kDamaged;
    }
    const size_t take = static_cast<size_t>(std::min<uint64_t>(n, spanEnd - offset));
    // The span may begin before `offset`, so the copy skips that lead.
    if (!inPlace) std::memcpy(dst, span.get() + (offset - spanAt), take);
    offset += take;
    dst += take;
    n -= take;
  }
  return Status::kOk;
}

// Restores n bytes of the original file from `offset`. Checked archives go through ReadBlocks; the
// loop below serves the others, in steps that limit the extra memory.
Status SequenceArchive::Read(uint64_t offset, uint8_t* dst, size_t n) const {
  if (offset > length_ || n > length_ - offset) return Status::kRange;
  if (n == 0) return Status::kOk;
  if (checked()) return ReadBlocks(offset, dst, n);
  // As large as a step is enough, since each residue is one byte of the file and a step of bytes
  // cannot hold more residues than bytes.
  std::unique_ptr<uint8_t[]> residues(new (std::nothrow) uint8_t[std::min(n, kReadStep)]);
  if (!residues) return Status::kNoMemory;
  while (n > 0) {
    const size_t step = std::min(n, kReadStep);
    const uint64_t first = ResidueAt(offset);
    const uint64_t end = ResidueAt(offset + step);
    const Status status = Residues(first, residues.get(), static_cast<size_t>(end - first));
    if (status != Status::kOk) return status;
    Scatter(offset, step, residues.get(), dst);
    offset += step;
    dst += step;
    n -= step;
  }
  return Status::kOk;
}

// Feeds the archive's stored bytes [from, to) into `check`, so that one digest can run over
// several ranges when this is called in turn.
Status SequenceArchive::CheckRange(uint64_t from, uint64_t to, RunningCheck& check) const {
  std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[kReadStep]);
  if (!buffer) return Status::kNoMemory;
  while (from < to) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(kReadStep, to - from));
    if (const Status got = read_(buffer.get(), n, from); got != Status::kOk) return got;
    check.Add(buffer.get(), n);
    from += n;
  }
  return Status::kOk;
}

// Checks all that is stored except the packed codes, which take a restore to check: the tail's
// first value covers the file's length and the check table, its second the remaining bytes. An
// archive without checks returns kOk with nothing read.
Status SequenceArchive::Verify() const {
  if (!checked()) return Status::kOk;
  uint8_t tail[kSequenceTailBytes];
  if (const Status got = read_(tail, sizeof tail, tailAt_); got != Status::kOk) return got;
  // The file's check: of its length, then each block's check.
  RunningCheck file;
  uint8_t length[8];
  // The length goes in as eight bytes, lowest first, whatever the byte order of the machine.
  for (int i = 0; i < 8; ++i) length[i] = static_cast<uint8_t>(length_ >> (8 * i));
  file.Add(length, sizeof length);
  const Status checks = CheckRange(checkTableAt_, tailAt_, file);
  if (checks != Status::kOk) return checks;
  if (file.Digest() != GetU64(tail)) return Status::kDamaged;
  // Every byte but the packed codes.
  RunningCheck described;
  Status status = CheckRange(0, codesAt_, described);
  if (status == Status::kOk) status = CheckRange(caseAt_, tailAt_, described);
  if (status != Status::kOk) return status;
  if (described.Digest() != GetU64(tail + 8)) return Status::kDamaged;
  // The codes end with zero bits.
  const int used = static_cast<int>(residues_ % 8 * static_cast<uint64_t>(embedded_.width) % 8);
  if (embedded_.codeBytes > 0 && used != 0) {
    uint8_t last = 0;
    if (const Status got = read_(&last, 1, codesAt_ + embedded_.codeBytes - 1); got != Status::kOk) return got;
    if ((last & ((1u << (8 - used)) - 1)) != 0) return Status::kDamaged;
  }
  return Status::kOk;
}

// Gives the residue at each seek point for a file described by a plan. It fills a temporary
// archive with just enough to map offsets and runs the reader's own ReadRecordIndex and
// BuildPieces, so the results match what a reader will compute. A plan whose parts do not fit
// together returns kChanged.
Status SequenceArchive::SeekResidues(const SequencePlan& plan, std::vector<uint64_t>& residues) {
  SequenceArchive map;
  map.layout_ = plan.layout;
  map.crlf_ = plan.crlf;
  map.mixedEnds_ = plan.mixedEnds;
  map.unterminated_ = plan.unterminated;
  map.length_ = plan.length;
  map.residues_ = plan.residues;
  if (plan.layout == SequenceLayout::kLines) {
    if (!plan.index) return Status::kChanged;
    const SequenceIndexBytes& index = *plan.index;
    // Joined in the order in which ReadRecordIndex walks them: records, line runs, header text.
    std::vector<uint8_t> bytes(index.records);
    bytes.insert(bytes.end(), index.runs.begin(), index.runs.end());
    bytes.insert(bytes.end(), index.headers.begin(), index.headers.end());
    Status status = map.ReadRecordIndex(bytes.data(), plan.records, index.records.size(), plan.lineRuns,
                                        index.runs.size(), index.headers.size());
    if (status == Status::kOk) status = map.BuildPieces(plan.headerless, plan.unterminated);
    if (status != Status::kOk) return Status::kChanged;
  } else if (map.BuildPieces(false, false) != Status::kOk) {
    return Status::kChanged;
  }
  residues.clear();
  // Starts with offset 0 and goes on below the length, so an empty file has no seek points.
  for (uint64_t at = 0; at < plan.length; at += uint64_t{1} << kSeekShift) residues.push_back(map.ResidueAt(at));
  return Status::kOk;
}

// Makes a reader for an archive that begins at byte `start` of a file; offsets given to it count
// from there. It holds only the descriptor's number, so the descriptor must stay open as long as
// the archive is in use.
ArchiveReadAt FileReadAt(int fd, uint64_t start) {
  return [fd, start](uint8_t* dst, size_t n, uint64_t offset) {
    const int64_t got = ReadUpTo(fd, dst, n, start + offset);
    if (got < 0) return Status::kIo;
    // The file ends before the archive's size at the start: it shrank.
    return static_cast<uint64_t>(got) == n ? Status::kOk : Status::kChanged;
  };
}

// Reads from memory without taking a copy, so the bytes must stay in place and unchanged while the
// archive is in use.
ArchiveReadAt BufferReadAt(const uint8_t* bytes, size_t size) {
  return [bytes, size](uint8_t* dst, size_t n, uint64_t offset) {
    if (offset > size || n > size - offset) return Status::kChanged;
    // An empty buffer may have a null pointer, which memcpy must not be given even for zero bytes.
    if (n > 0) std::memcpy(dst, bytes + offset, n);
    return Status::kOk;
  };
}

// `size` is the archive's own size, not the file's, and must equal the one its head gives.
Status OpenSequenceFile(int fd, uint64_t size, SequenceArchive& archive, uint64_t start) {
  return archive.Open(FileReadAt(fd, start), size);
}

Status OpenSequenceBuffer(const uint8_t* bytes, size_t size, SequenceArchive& archive) {
  return archive.Open(BufferReadAt(bytes, size), size);
}

// Restores the whole file in order into `out`. A fault in a later block is met after earlier ones
// were delivered, so the caller must discard the output unless kOk is returned. A sink that
// returns false ends the restore with kIo.
Status RestoreSequence(const SequenceArchive& archive, const ByteSink& out, size_t block) {
  // The archive's own checks first, so that a damaged one restores nothing;
  // then steps of whole blocks, each verified as it is read.
  const Status verified = archive.Verify();
  if (verified != Status::kOk) return verified;
  if (archive.checked()) {
    block = static_cast<size_t>((block + kCheckBlockBytes - 1) / kCheckBlockBytes * kCheckBlockBytes);
  }
  std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[block]);
  if (!buffer) return Status::kNoMemory;
  for (uint64_t at = 0; at < archive.size();) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(block, archive.size() - at));
    const Status status = archive.Read(at, buffer.get(), n);
    if (status != Status::kOk) return status;
    if (!out(buffer.get(), n)) return Status::kIo;
    at += n;
  }
  return Status::kOk;
}

}  // namespace engine
