// The sequence archive ("KOVS"): a file as a table of records and lines
// around one embedded archive of the kind vorn writes, which holds the
// residues (the bytes of the sequence lines, concatenated) in codes of the
// width of their common values.
//
// Version 2, written now, checks itself and opens with one small read:
//
//   head (160 bytes) | record index | embedded archive | case runs |
//   exceptions | seek table | check table | tail (16 bytes)
//
// The head holds the counts and sizes of every part, the set of the
// exceptions' values, the check of the record index and its own check; the
// record index (records, line runs, header text) is all a reader loads to
// open. The seek table says, for each 64 KiB of the restored file, where
// the case runs and exceptions of its residues begin, so that a read of a
// range loads only the parts of the tables it needs; the check table has
// the check (XXH3-64) of each 16 KiB block of the restored file, and a
// read verifies each block it restores. The tail holds the whole file's check (of the blocks' checks)
// and the check of every byte before it but the packed codes (which the
// block checks cover). Version 1 (96-byte head, tables after the codes, no
// checks) is still read.
//
// Two layouts. The lines layout reads the file as lines (LF, or CR LF for
// the whole file): a line that starts with '>' is a record's header, kept
// verbatim; the other lines are sequence lines, their lengths kept per
// record as runs of (length, count), their bytes the residues, with a-z
// folded to A-Z and the lowercase stretches kept as runs. The raw layout
// takes the whole file as the residues. In both, the residues outside the
// alphabet (the values whose runs would cost more as exceptions than the
// bits they add to every code) are kept as runs of (start, length, value),
// and their places in the embedded archive hold the alphabet's most common
// value. Every integer is little-endian; docs/formats.md gives the layout field
// by field.
#ifndef VORN_ENGINE_SEQUENCE_H
#define VORN_ENGINE_SEQUENCE_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/checks/checks.h"
#include "engine/format/codes.h"
#include "engine/format/listing.h"
#include "engine/passes/pipeline.h"
#include "engine/passes/stream.h"
#include "engine/status.h"

namespace engine {

inline constexpr char kSequenceMagic[] = "KOVS";  // four bytes on disk
inline constexpr uint8_t kSequenceVersion = 2;  // written; 1 is still read
inline constexpr size_t kSequenceHeadSize = 160;
inline constexpr size_t kSequenceHeadSizeV1 = 96;
// A seek entry, one for each 64 KiB of the restored file: where the case
// runs of its residues begin (the byte in the case table, and the end of
// the run before), then its first exception.
inline constexpr int kSeekShift = 16;
inline constexpr uint64_t kSeekEntryBytes = 24;
inline constexpr uint64_t kCheckEntryBytes = 8;
inline constexpr uint64_t kSequenceTailBytes = 16;
// Bytes of one exception on disk: start, length, value. The other tables
// are pairs of varints.
inline constexpr uint64_t kExceptionEntryBytes = 17;

enum class SequenceLayout : uint8_t { kRaw = 0, kLines = 1 };

// Whether the first four bytes at `head` are the sequence archive's magic.
bool HasSequenceMagic(const uint8_t* head);

// The size of the sequence archive whose first `got` bytes are at `head`
// (at least its head: kSequenceHeadSize, or kSequenceHeadSizeV1 for
// version 1), from the sizes its head gives; Status::kDamaged for a head
// that is not one (a version 2 head's own check fails) or sizes that
// overflow, Status::kNotArchive for another magic. Where one archive
// ends the next may begin.
Status SequenceMemberSize(const uint8_t* head, size_t got, uint64_t& size);

// The record index of the lines layout as the archive keeps it: the record
// table, the line runs (pairs of varints) and the header text.
struct SequenceIndexBytes {
  std::vector<uint8_t> records;
  std::vector<uint8_t> runs;
  std::string headers;
};

// What the first pass decided, and the counts that the second pass must
// find again (else the input changed in between).
struct SequencePlan {
  SequenceLayout layout = SequenceLayout::kRaw;
  bool crlf = false;             // lines end in CR LF (lines layout)
  bool mixedEnds = false;        // lines end both ways: each run's end in the record index
  bool unterminated = false;     // the file's last line has no line end
  bool headerless = false;       // the first record has no header line
  uint64_t length = 0;           // bytes of the file
  uint64_t residues = 0;
  uint64_t records = 0;
  uint64_t recordBytes = 0;   // of the record table
  uint64_t lineRuns = 0;
  uint64_t lineRunBytes = 0;
  uint64_t headerBytes = 0;
  uint64_t caseRuns = 0;
  uint64_t caseBytes = 0;
  uint64_t exceptions = 0;
  uint8_t lastResidue = 0;       // as stored, after folding and the fill
  uint8_t exceptionValues[32] = {};  // bit v % 8 of byte v / 8: v is an exception's value
  // The lines layout's record index, as the first pass found it: written
  // after the head, and what the second pass must find again.
  std::shared_ptr<const SequenceIndexBytes> index;
  bool inAlphabet[256] = {};
  uint8_t fill = 0;              // stored in the places of the exceptions
  uint8_t list[257] = {};        // the embedded archive's byte-value list
  int entries = 1;
  int width = 0;
  uint64_t embeddedSize = 0;
  uint64_t archiveSize = 0;      // the whole sequence archive
  // When the first pass ran in chunks of chunkBytes (CountSequenceFile):
  // the residues before each chunk's first line start, so that a second
  // pass in the same chunks packs each chunk's codes on its worker. Empty
  // otherwise.
  size_t chunkBytes = 0;
  std::vector<uint64_t> chunkResidues;
};

// The first pass: fed the file block by block, it gathers for both layouts
// the counts and runs of every value and the shape of the lines; Finish
// picks the layout and the alphabet that give the smallest archive. Memory
// stays the same whatever the file.
class SequenceCensus {
 public:
  SequenceCensus();
  ~SequenceCensus();
  SequenceCensus(const SequenceCensus&) = delete;
  SequenceCensus& operator=(const SequenceCensus&) = delete;

  void Add(const uint8_t* bytes, size_t n);
  void Finish();
  // Add of a whole file and Finish, in chunks on threads: see
  // CountSequenceFile.
  Result CountFile(int fd, uint64_t from, uint64_t size, const RunPlan& plan, const PassProgress& progress = {});
  // After Finish: the plan and the size of the archive it writes.
  const SequencePlan& plan() const { return plan_; }
  uint64_t ArchiveSize() const { return plan_.archiveSize; }
  // After Finish: takes the lines layout (records and regions), which
  // holds any file, even where the raw layout is smaller.
  void UseLines();
  // After Finish: the census of the plain kind over the same bytes (the
  // values met, the length, the last byte), appended to `listing`, so that
  // one pass serves both kinds.
  void ListValues(Listing& listing) const;

  struct Counts;
  class Lines;
  class ChunkResidues;

 private:
  std::unique_ptr<Counts> raw_;    // the whole file as residues
  std::unique_ptr<Lines> lines_;   // the file as lines
  SequencePlan plan_;
  std::unique_ptr<SequencePlan> linesPlan_;  // the lines layout's, when plan_ is the raw one
  size_t chunkBytes_ = 0;              // CountFile's chunks
  std::vector<uint64_t> chunkResidues_;  // and the residues before each one's first line start
};

// The second pass: writes the archive that `plan` describes to `out`, fed
// the same file block by block. Finish writes the tables;
// Status::kChanged when the bytes were not those of the first pass,
// Status::kIo when `out` fails (errno says why).
class SequenceWriter {
 public:
  SequenceWriter(const SequencePlan& plan, const ByteSink& out);
  ~SequenceWriter();
  SequenceWriter(const SequenceWriter&) = delete;
  SequenceWriter& operator=(const SequenceWriter&) = delete;

  Status Add(const uint8_t* bytes, size_t n);
  // Add of the whole file at `from` of `fd` (a regular file of the plan's
  // length), in chunks on threads: see EncodeSequenceFile.
  Status AddFile(int fd, uint64_t from, const RunPlan& run);
  Status Finish();

  class Builder;

 private:
  std::unique_ptr<Builder> builder_;
};

// Both passes over a descriptor: the census from where `fd` stands (with
// `seen` called on each block, as CountInput), and the writer from where it
// stands then.
Status CountSequenceInput(int fd, SequenceCensus& census, const ByteSink& seen,
                          size_t block = kPassBlockBytes);
// The first pass over the `size` bytes at offset `from` of a regular file,
// in chunks on the threads of `plan` (engine::ReadFileInChunks, its
// positioned reads): the workers count each chunk's bytes and the residues
// of its lines from the first line start in it on; the caller appends the
// counts in chunk order, stitching the runs of values and of lowercase that
// cross a seam, and follows every line itself (the records, line runs and
// line ends, the few residues before a chunk's first line start), so the
// plan is the one Add in order gives. Fault::kRead with the errno when a
// read fails or the file ends first (EIO: it shrank); Fault::kNoMemory.
// `progress` (may be empty) is called with the bytes counted, in order.
Result CountSequenceFile(int fd, uint64_t from, uint64_t size, const RunPlan& plan,
                         SequenceCensus& census, const PassProgress& progress = {});
Status EncodeSequenceInput(int fd, const SequencePlan& plan, const ByteSink& out,
                           size_t block = kPassBlockBytes);

// The second pass over a regular file, from offset `from`, in chunks on
// the threads of `run` (engine::ReadFileInChunks): the workers store
// each chunk's residues (folded, the fill in the exceptions' places), noting
// its case runs and exceptions, from its first line start on (the raw
// layout: all of it); the caller, in chunk order, follows every line, stores
// the few residues before a chunk's first line start, appends the chunk's
// runs (a run across the seam is one), encodes the residues and writes to
// `out` (the caller's thread alone), so the archive is the one
// EncodeSequenceInput writes. Status::kChanged as there, and for a file
// that is now shorter or longer than the plan's length; Status::kIo for
// a failed read or write (errno set).
Status EncodeSequenceFile(int fd, uint64_t from, const SequencePlan& plan, const ByteSink& out,
                          const RunPlan& run);

// Both passes over bytes in memory, into `archive`.
Status CompressSequence(const uint8_t* src, size_t n, std::vector<uint8_t>& archive);

// Reads `n` bytes at `offset` of the archive into `dst`: Status::kOk;
// Status::kIo when the read fails (errno set); Status::kChanged when
// the source ends first (the archive shrank since it was opened). Called
// from several threads at once by a shared SequenceArchive, so it must
// allow that (pread does).
using ArchiveReadAt = std::function<Status(uint8_t* dst, size_t n, uint64_t offset)>;

// The reads of an archive at offset `start` of the file open on `fd`
// (positioned; the descriptor stays the caller's), and of one in memory
// (which must outlive them).
ArchiveReadAt FileReadAt(int fd, uint64_t start);
ArchiveReadAt BufferReadAt(const uint8_t* bytes, size_t size);

// One record of the lines layout, as the tables give it.
struct SequenceRecord {
  bool hasHeader = false;
  uint64_t headerAt = 0;      // offset of the header text in headerText()
  uint64_t headerLength = 0;  // without the '>' and the line end
  int headerEnding = 1;       // bytes of the header line's end: 1 (LF) or 2 (CR LF)
  uint64_t at = 0;            // the record's first byte in the file
  uint64_t sequenceAt = 0;    // its first sequence byte (after the header line)
  uint64_t end = 0;           // one past its last byte
  uint64_t residueAt = 0;     // its first residue
  uint64_t residues = 0;
  uint64_t firstRun = 0;      // its line runs in lineRuns()
  uint64_t runs = 0;
};

struct LineRun {
  uint64_t length = 0;  // bytes of each line, without the line end
  uint64_t count = 0;
  int ending = 1;       // bytes of each line's end: 1 (LF) or 2 (CR LF)
};

// A stretch of the restored file: a header line, or lines of one length.
struct SequencePiece {
  uint64_t at = 0;          // first byte in the file
  uint64_t size = 0;
  uint64_t residueAt = 0;   // residues before it
  bool header = false;
  uint64_t headerAt = 0;    // header: its text in the header text
  uint64_t lineLength = 0;  // lines: bytes of each, without the line end
  uint64_t lines = 0;
  int ending = 0;           // bytes of each line end: 0 (the file's last line), 1, 2
};

// Case runs and exceptions among some residues, sorted and apart: all of
// a version 1 archive's, or those of the blocks a read touches.
struct SequenceRuns {
  std::vector<uint64_t> caseStart, caseLength;
  std::vector<uint64_t> exceptionStart, exceptionLength;
  std::vector<uint8_t> exceptionValue;
};

// An open sequence archive: its record index, loaded and checked once, and
// positioned reads of any range of the file it restores, which read only
// the codes of the residues in the range and (version 2) the parts of the
// tables of its blocks, and verify those blocks. Immutable after Open:
// several threads may read through one at once.
class SequenceArchive {
 public:
  // Opens the archive of `size` bytes that `read` reads: its head and
  // record index (version 2: one read of up to 64 KiB for most files, and
  // an archive that this read holds whole is verified whole; version 1:
  // every table). Status::kNotArchive: not the magic;
  // Status::kDamaged: a check that fails, or any field or table that
  // does not describe a file (every length and offset is checked before
  // anything is allocated; no table is larger than the archive);
  // Status::kIo: a read failed.
  Status Open(ArchiveReadAt read, uint64_t size);

  uint64_t size() const { return length_; }  // bytes of the restored file
  int version() const { return version_; }
  bool checked() const { return version_ >= 2; }
  SequenceLayout layout() const { return layout_; }
  bool crlf() const { return crlf_; }  // every line ends in CR LF
  bool mixedEnds() const { return mixedEnds_; }  // lines end both ways (see LineRun::ending)
  int width() const { return embedded_.width; }
  int entries() const { return embedded_.entries; }
  uint64_t residues() const { return residues_; }
  uint64_t embeddedSize() const { return embeddedSize_; }
  uint64_t codesAt() const { return codesAt_; }  // the first byte of the packed codes
  uint64_t archiveSize() const { return archiveSize_; }
  // Bytes of everything but the embedded archive.
  uint64_t tableBytes() const { return archiveSize_ - embeddedSize_; }
  uint64_t caseRuns() const { return caseRuns_; }
  uint64_t exceptions() const { return exceptions_; }
  const std::vector<SequenceRecord>& records() const { return records_; }
  const std::vector<LineRun>& lineRuns() const { return lineRuns_; }
  const std::string& headerText() const { return headerText_; }
  uint64_t headerBytes() const { return headerText_.size(); }
  bool unterminated() const { return unterminated_; }
  // The embedded archive's byte-value list (entries() values).
  const uint8_t* embeddedList() const { return embedded_.list; }
  // Whether an exception among residues [first, first + n) has a value
  // for which `test` is true (reads no table when no exception's value
  // passes). True when the table can't be read, so that the caller reads
  // the residues and meets the fault.
  bool AnyException(uint64_t first, uint64_t n, const std::function<bool(uint8_t)>& test) const;

  // Restores bytes [offset, offset + n) of the file into `dst`, verifying
  // each block it restores (version 2). Status::kRange past the end,
  // Status::kDamaged for a code without a value, a table that does not
  // describe the block, or a block whose check fails; Status::kIo for a
  // failed read, Status::kNoMemory.
  Status Read(uint64_t offset, uint8_t* dst, size_t n) const;

  // Residues [first, first + n) as the file has them (case and exceptions
  // restored); not verified (Read verifies the bytes it restores).
  Status Residues(uint64_t first, uint8_t* dst, size_t n) const;

  // The checks of the whole archive, apart from its blocks' (which Read
  // verifies): the tail's check of the file (of the block checks) and of
  // every byte but the packed codes, and the last code byte's unused bits
  // (zero). Status::kOk for a version 1 archive, which has none.
  Status Verify() const;

  // The residue at each seek point (every 64 KiB) of the file that `plan`
  // describes (its record index, for the lines layout): for the writer's
  // seek table. Status::kChanged when the index does not describe the
  // plan's file.
  static Status SeekResidues(const SequencePlan& plan, std::vector<uint64_t>& residues);

 private:
  struct SeekEntry {
    uint64_t caseAt = 0;     // byte in the case table of the first run ending after the first residue
    uint64_t caseEnd = 0;    // the end of the run before that one
    uint64_t exception = 0;  // the first exception ending after that residue
  };

  Status OpenVersion1(const uint8_t* head);
  Status OpenVersion2(const std::vector<uint8_t>& first);
  Status ReadRecordIndex(const uint8_t* p, uint64_t records, uint64_t recordBytes,
                         uint64_t lineRuns, uint64_t lineRunBytes, uint64_t headerBytes);
  // Entries [first, first + count) of the table at `tableAt`, as stored.
  Status ReadEntries(uint64_t tableAt, uint64_t entryBytes, uint64_t first, uint64_t count,
                     std::vector<uint8_t>& bytes) const;
  Status ReadSeekEntries(uint64_t first, uint64_t count, std::vector<SeekEntry>& entries) const;
  Status ReadChecks(uint64_t first, uint64_t count, std::vector<uint64_t>& checks) const;
  Status LoadRuns(const SeekEntry& from, const SeekEntry* to, uint64_t firstResidue,
                  uint64_t endResidue, SequenceRuns& runs) const;
  Status RunsOf(uint64_t first, uint64_t end, SequenceRuns& runs) const;
  Status ReadBlocks(uint64_t offset, uint8_t* dst, size_t n) const;
  Status VerifyWhole() const;
  Status CheckRange(uint64_t from, uint64_t to, RunningCheck& check) const;
  Status BuildPieces(bool headerless, bool unterminated);
  size_t PieceAt(uint64_t offset) const;
  uint64_t ResidueAt(uint64_t offset) const;
  Status DecodeResidues(uint64_t first, uint8_t* dst, size_t n) const;
  void Scatter(uint64_t offset, size_t n, const uint8_t* residues, uint8_t* dst) const;

  ArchiveReadAt read_;
  int version_ = 0;
  SequenceLayout layout_ = SequenceLayout::kRaw;
  bool crlf_ = false;
  bool mixedEnds_ = false;  // each header's and run's end in the record index
  bool unterminated_ = false;
  uint64_t length_ = 0;
  uint64_t residues_ = 0;
  uint64_t archiveSize_ = 0;
  uint64_t embeddedSize_ = 0;
  Layout embedded_;
  uint64_t codesAt_ = 0;  // the embedded archive's packed codes in the archive
  std::optional<CodeDecoder> decoder_;
  std::vector<SequenceRecord> records_;
  std::vector<LineRun> lineRuns_;
  std::string headerText_;
  std::vector<SequencePiece> pieces_;
  uint64_t caseRuns_ = 0;
  uint64_t exceptions_ = 0;
  uint8_t exceptionValues_[32] = {};
  int fill_ = -1;  // what the exceptions' places hold (version 2)
  // Version 1: every case run and exception, loaded by Open.
  SequenceRuns runs_;
  // Version 2: where the parts after the embedded archive begin.
  uint64_t blockBytes_ = 0;  // of each check
  uint64_t blocks_ = 0;
  uint64_t seekBytes_ = 0;   // between seek points
  uint64_t seekPoints_ = 0;
  uint64_t caseAt_ = 0, caseBytes_ = 0;
  uint64_t exceptionsAt_ = 0;
  uint64_t seekTableAt_ = 0;
  uint64_t checkTableAt_ = 0;
  uint64_t tailAt_ = 0;
};

// Opens the archive of `size` bytes at offset `start` of the file open at
// `fd` (positioned reads; the descriptor stays the caller's and must stay
// open while the archive is used).
Status OpenSequenceFile(int fd, uint64_t size, SequenceArchive& archive, uint64_t start = 0);

// Opens an archive in memory (which must outlive `archive`).
Status OpenSequenceBuffer(const uint8_t* bytes, size_t size, SequenceArchive& archive);

// Restores the whole file into `out`, a block at a time.
Status RestoreSequence(const SequenceArchive& archive, const ByteSink& out,
                       size_t block = 1 << 20);

}  // namespace engine

#endif  // VORN_ENGINE_SEQUENCE_H
