// The FASTQ archive ("KOVQ"): a file of four-line FASTQ records kept in
// blocks of whole records, each block's header lines, lengths, bases and
// qualities coded with the field's codecs (engine/fastq/fastq_block.h), with an
// index that finds any record by number, by name, or any byte range of the
// file by reading only the blocks that hold it, and checks as the sequence
// archive has them.
//
// Version 1:
//
//   head (128 bytes) | block table | name index | block data | tail (16 bytes)
//
// The head holds the counts and sizes of every part, the check of the
// block table and of the name index, and its own check. The block table
// has one fixed entry per block: its first record, its records, where its
// restored bytes begin and how many, where its data lies, each stream's
// codec and sizes, the check (XXH3-64) of its data and of its restored
// bytes. The name index maps the high bits of each name's hash (8 more
// than the record count needs) to the blocks that hold a record of that
// name (a look-up compares the decoded names). The tail holds the whole file's check (of the blocks' checks) and
// the check of every byte before it but the block data. Every integer is
// little-endian; docs/formats.md gives the layout field by field.
//
// What the kind takes: LF line ends, or CR LF throughout; each record a
// header line starting with '@', one line of bases (any bytes), a '+' line
// that is empty after the '+' or repeats the header, one line of qualities
// as long as the bases; the file's last line may lack its line end. Any
// other file (records over several lines, a stray or blank line, lengths
// that differ) is not FASTQ for this kind: the census says so and why.
#ifndef VORN_ENGINE_FASTQ_H
#define VORN_ENGINE_FASTQ_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "engine/fastq/fastq_block.h"
#include "engine/fastq/fastq_layout.h"
#include "engine/sequence/sequence.h"
#include "engine/passes/stream.h"
#include "engine/status.h"

namespace engine {

inline constexpr char kFastqMagic[] = "KOVQ";  // four bytes on disk
inline constexpr uint8_t kFastqVersion = 1;
inline constexpr size_t kFastqHeadSize = 128;
inline constexpr uint64_t kFastqEntryBytes = 112;
inline constexpr uint64_t kFastqTailBytes = 16;
// Restored bytes a block takes before it ends at a record's end. 1 MiB,
// measured: fqzcomp's decoder spends about 4.5 ms setting up its models
// for each block, then 17 ns a quality, and a record by number or name
// decodes its whole block. On 200 MB of Illumina reads on 15 threads,
// blocks of 512 KiB, 1, 2 and 4 MiB restore in 0.42-0.67/0.33/0.28/0.28 s
// and fetch a record by name in 9/14/22/39 ms, at 0.223/0.226/0.222/0.219
// of the file; on the small real files the size moves by 1-3 % either way
// between 256 KiB and 2 MiB (fqzcomp's choice of model moves it more than
// the block size does).
inline constexpr uint64_t kFastqBlockBytes = uint64_t{1} << 20;
// No block holds more (a single record over it is not taken): what a
// reader allocates for a block stays under a small multiple of it.
inline constexpr uint64_t kFastqMostBlockBytes = uint64_t{256} << 20;

// Whether the first four bytes at `head` are the FASTQ archive's magic.
bool HasFastqMagic(const uint8_t* head);

// The size of the FASTQ archive whose first `got` bytes (at least
// kFastqHeadSize) are at `head`, from its head: Status::kDamaged for a
// head whose check fails or sizes that overflow, Status::kNotArchive for
// another magic.
Status FastqMemberSize(const uint8_t* head, size_t got, uint64_t& size);

// What the census found: whether the file is FASTQ for this kind (else
// `reason` says why, with the line), and the facts that the writer must
// find again.
struct FastqPlan {
  bool fastq = true;
  std::string reason;
  bool crlf = false;
  bool unterminated = false;
  uint64_t length = 0;
  uint64_t records = 0;
  uint64_t blocks = 0;
  uint64_t blockBytes = kFastqBlockBytes;
};

// Splits FASTQ text into blocks of whole records as it comes: `block` is
// called with each block's text and records (offsets from the text's
// start), whether it ends the file and whether that ends without a line
// end. Memory: one block and the record
// being read.
class FastqSplitter {
 public:
  using BlockFn = std::function<bool(const uint8_t* text, size_t n, std::vector<fastq::ParsedRecord>& records,
                                     bool last, bool unterminated)>;
  FastqSplitter(uint64_t blockBytes, BlockFn block);
  // False once the text is not FASTQ (plan().reason) or `block` refused.
  bool Add(const uint8_t* bytes, size_t n);
  bool Finish();
  const FastqPlan& plan() const { return plan_; }

 private:
  bool Parse(bool final);
  bool Refuse(const std::string& why);
  bool Emit(bool last);

  BlockFn block_;
  FastqPlan plan_;
  std::vector<uint8_t> pending_;  // from the open block's first record on
  size_t parsed_ = 0;              // bytes of pending_ in whole records
  std::vector<fastq::ParsedRecord> records_;
  uint64_t lines_ = 0;             // before pending_, for the reason's line number
  bool modeKnown_ = false;
  bool failed_ = false;
};

// The census of a whole input: bytes in memory, or a descriptor read from
// where it stands to its end (Status::kIo with errno set when a read
// fails). The plan says whether it is FASTQ.
FastqPlan FastqCensusOf(const uint8_t* bytes, size_t n, uint64_t blockBytes = kFastqBlockBytes);
Status FastqCensusInput(int fd, FastqPlan& plan, uint64_t blockBytes = kFastqBlockBytes);

// Writes the archive of FASTQ text to `out`, coding the blocks on up to
// `threads` threads (0 or 1: the caller alone). The archive's data is held
// in memory until its head can be written (about the archive's size).
// From bytes: Status::kNotSequence when they are not FASTQ for this
// kind. From a descriptor (read from where it stands): after the census,
// Status::kChanged when the text is not the one the plan describes, and
// Status::kIo when a read or `out` fails (errno set), or when `going`
// (asked after each read) returns false (errno ECANCELED).
Status CompressFastq(const uint8_t* src, size_t n, std::vector<uint8_t>& archive, unsigned threads = 1,
                          uint64_t blockBytes = kFastqBlockBytes);
Status WriteFastqInput(int fd, const FastqPlan& plan, const ByteSink& out, unsigned threads = 1,
                            const std::function<bool()>& going = {});

// Writes the archive of FASTQ text as it comes, in one pass, for a stream
// that can be read only once: Add the bytes, then Finish. Add returns false
// once the text is not FASTQ for this kind (plan().reason says why) or a
// block could not be coded (plan().fastq still true): nothing is written,
// and the caller takes another kind. Memory: the archive's data, as
// WriteFastqInput holds it, and a round of blocks.
class FastqStreamWriter {
 public:
  explicit FastqStreamWriter(unsigned threads, uint64_t blockBytes = kFastqBlockBytes);
  ~FastqStreamWriter();
  FastqStreamWriter(const FastqStreamWriter&) = delete;
  FastqStreamWriter& operator=(const FastqStreamWriter&) = delete;
  bool Add(const uint8_t* bytes, size_t n);
  // The archive: Status::kNotSequence when the text was refused;
  // Status::kNoMemory.
  Status Finish(std::vector<uint8_t>& archive);
  const FastqPlan& plan() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// A record as a reader gives it: the name (the header up to the first space
// or tab), the comment (the rest after that space or tab), the bases and
// the qualities.
struct FastqRecord {
  std::string name, comment, sequence, quality;
};

// One answer of a look-up of many names: whether a record has the name,
// and then the first such record and its number.
struct FastqFound {
  bool found = false;
  uint64_t number = 0;
  FastqRecord record;
};

// An open FASTQ archive: its head and block table, loaded and checked once;
// records and ranges decode only their blocks, each verified against its
// checks (of its data before it is decoded, of its bytes after). The
// name index is loaded and checked on the first look-up by name. Safe for
// several threads at once after Open (a small cache of decoded blocks sits
// under a lock).
class FastqArchive {
 public:
  FastqArchive();
  ~FastqArchive();
  FastqArchive(const FastqArchive&) = delete;
  FastqArchive& operator=(const FastqArchive&) = delete;

  // Status::kNotArchive: not the magic; Status::kDamaged: a check
  // that fails, or a head or table that does not describe a file (every
  // size is checked before anything is allocated); Status::kIo.
  Status Open(ArchiveReadAt read, uint64_t size);

  uint64_t size() const { return length_; }  // bytes of the restored file
  uint64_t records() const { return records_; }
  uint64_t blocks() const { return entries_.size(); }
  uint64_t archiveSize() const { return archiveSize_; }
  bool crlf() const { return crlf_; }
  bool unterminated() const { return unterminated_; }
  // Bytes of the archive that the name index takes (for the benchmark).
  uint64_t nameIndexBytes() const { return nameCoded_; }
  // The block table as Open read it.
  const std::vector<fastq_layout::Entry>& entries() const { return entries_; }

  // Record `i` (from 0): Status::kRange past the last; DAMAGED, IO.
  Status Record(uint64_t i, FastqRecord& record) const;
  // The first record whose name is `name`: Status::kNoRecord when none
  // is; `number` (may be null) gets its number.
  Status RecordByName(std::string_view name, FastqRecord& record, uint64_t* number = nullptr) const;
  // Many records at once: each block that holds one is decoded once, on up
  // to `threads` threads (a window of twice as many blocks in flight, each
  // dropped once its records are taken), and the answers come in the order
  // asked. By number (any order, repeats allowed): Status::kRange for a
  // number past the last, before any block is read. By name: for each of
  // `names` the first record of that name, or found false. The answers are
  // held until the call returns, so a caller with very many asks them in
  // batches; a block that fails its checks fails the call.
  Status RecordsByNumber(const std::vector<uint64_t>& numbers, unsigned threads,
                              std::vector<FastqRecord>& records) const;
  Status RecordsByName(const std::vector<std::string>& names, unsigned threads,
                            std::vector<FastqFound>& found) const;
  // Every record's name, length and where its parts lie in the file (what
  // samtools' .fai of a FASTQ file holds), from the header lines and
  // lengths of every block: the bases and qualities are not decoded, so
  // this reads every block's data but costs a small part of a restore.
  Status Places(std::vector<fastq::RecordPlace>& places) const;
  // Bytes [offset, offset + n) of the restored file: Status::kRange past
  // the end.
  Status Read(uint64_t offset, uint8_t* dst, size_t n) const;
  // Every check of the archive: the tail's (the file's, and that of the
  // head, table and name index) and each block's data check, without
  // decoding a block.
  Status Verify() const;
  // The whole file to `out`, its blocks decoded on up to `threads` threads,
  // written in order; the tables' checks come first, so that a damaged
  // archive writes nothing when the damage is there, and no block that
  // fails its checks is written.
  Status Restore(const ByteSink& out, unsigned threads = 1) const;

  using Entry = fastq_layout::Entry;
  struct Cache;

 private:
  Status ReadTable(const uint8_t* p);
  Status VerifyTables() const;
  Status LoadBlock(uint64_t b, std::shared_ptr<const fastq::DecodedBlock>& block) const;
  Status DecodeUncached(uint64_t b, fastq::DecodedBlock& block) const;
  // Decodes `blocks` (in that order) on up to `threads` threads and hands
  // each to `take` on the caller's thread, in order; the first failure (of
  // a block or of `take`) ends it.
  using BlockFn = std::function<Status(uint64_t b, const fastq::DecodedBlock& block)>;
  Status DecodeInOrder(const std::vector<uint64_t>& blocks, unsigned threads, const BlockFn& take) const;
  Status ReadData(uint64_t b, std::vector<uint8_t>& data) const;
  Status LoadNameIndex() const;
  uint64_t BlockOfRecord(uint64_t i) const;
  void Fill(const fastq::DecodedBlock& block, size_t r, FastqRecord& record) const;

  ArchiveReadAt read_;
  uint64_t archiveSize_ = 0;
  uint64_t length_ = 0, records_ = 0, largest_ = 0;
  bool crlf_ = false, unterminated_ = false;
  uint8_t nameCodec_ = 0;
  int nameBits_ = 8;
  uint64_t nameEntries_ = 0, nameCoded_ = 0, nameRaw_ = 0;
  uint64_t nameCheck_ = 0;
  uint64_t tableAt_ = 0, nameAt_ = 0, dataAt_ = 0, tailAt_ = 0;
  std::vector<uint8_t> headBytes_;   // head and table, for the tail's check
  std::vector<Entry> entries_;
  // Loaded once by the first look-up by name.
  mutable std::once_flag nameOnce_;
  mutable Status nameStatus_ = Status::kOk;
  mutable std::vector<uint32_t> nameHashes_;
  mutable std::vector<uint32_t> nameBlocks_;
  std::unique_ptr<Cache> cache_;
};

Status OpenFastqBuffer(const uint8_t* bytes, size_t size, FastqArchive& archive);
Status OpenFastqFile(int fd, uint64_t size, FastqArchive& archive, uint64_t start = 0);

// The high 32 bits of the name index's hash of a name.
uint32_t FastqNameHash(std::string_view name);

}  // namespace engine

#endif  // VORN_ENGINE_FASTQ_H
