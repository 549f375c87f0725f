// The FASTQ archive's census and writer: the text split into blocks of
// whole records, the blocks coded on threads, and the head, block table,
// name index and tail around them.
#include "engine/fastq/fastq.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>

#include "engine/checks/checks.h"
#include "engine/fastq/fastq_layout.h"

extern "C" {
#include <htscodecs/rANS_static4x16.h>
}

namespace engine {

using fastq::ParsedRecord;

// Compares four bytes and leaves out the literal's closing NUL. The caller must have four readable
// bytes at `head`, which FastqMemberSize ensures by testing `got` first.
bool HasFastqMagic(const uint8_t* head) { return std::memcmp(head, kFastqMagic, 4) == 0; }

// Keeps the upper half of the 64-bit check. ArchiveBuilder::Finish cuts this further to its top
// bits, so a look-up has to start from the same seed and the same half to meet the stored hashes.
uint32_t FastqNameHash(std::string_view name) {
  return static_cast<uint32_t>(CheckOf(reinterpret_cast<const uint8_t*>(name.data()), name.size(),
                                       fastq_layout::kNameSeed) >> 32);
}

// The magic is settled before the length: three bytes, or another magic, give kNotArchive, while
// the right magic on a head cut short gives kDamaged. `size` is set on kOk alone.
Status FastqMemberSize(const uint8_t* head, size_t got, uint64_t& size) {
  if (got < 4 || !HasFastqMagic(head)) return Status::kNotArchive;
  fastq_layout::Head h;
  if (got < kFastqHeadSize || !fastq_layout::ReadHead(head, h)) return Status::kDamaged;
  size = h.archiveSize;
  return Status::kOk;
}

// ---- The splitter -------------------------------------------------------

FastqSplitter::FastqSplitter(uint64_t blockBytes, BlockFn block) : block_(std::move(block)) {
  // A block size of 0 becomes 1, which makes every record a block of its own. The clamped value
  // stays in the plan, and the writers take it from there, so both passes cut blocks alike.
  plan_.blockBytes = std::clamp<uint64_t>(blockBytes, 1, kFastqMostBlockBytes);
}

// Returns false so that Parse can return the refusal directly. `failed_` makes it final: later
// calls to Add and Finish do nothing, and the plan's counts stay where the text was refused.
bool FastqSplitter::Refuse(const std::string& why) {
  plan_.fastq = false;
  plan_.reason = why;
  failed_ = true;
  return false;
}

bool FastqSplitter::Add(const uint8_t* bytes, size_t n) {
  if (failed_) return false;
  plan_.length += n;
  // This may reallocate the buffer, which is why records hold offsets and not pointers.
  pending_.insert(pending_.end(), bytes, bytes + n);
  return Parse(false);
}

bool FastqSplitter::Finish() {
  if (failed_) return false;
  if (!Parse(true)) return false;
  if (parsed_ != pending_.size()) return Refuse("the file ends inside a record");
  // A text that ends just as Add closed a full block has no records left here, so that block went
  // out with `last` false. Nothing is lost: a block closed from Add ends in a line end, so
  // `unterminated` is false too. An empty text passes as zero records and zero blocks.
  if (!records_.empty() || plan_.records == 0) return Emit(true);
  return true;
}

bool FastqSplitter::Emit(bool last) {
  if (records_.empty()) return true;
  ++plan_.blocks;
  plan_.records += records_.size();
  // The plan already counts this block and knows the line ends when the callback runs;
  // FastqStreamWriter builds its ArchiveBuilder from that plan inside the first call.
  if (!block_(pending_.data(), parsed_, records_, last, last && plan_.unterminated)) {
    failed_ = true;
    return false;
  }
  lines_ += 4 * records_.size();
  // Moves the text after the block to the front, so the next block's offsets begin at 0 again.
  // `parsed_` must go back to 0 with it.
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(parsed_));
  parsed_ = 0;
  records_.clear();
  return true;
}

// Parses whole records from parsed_ on. With `final`, the text has ended:
// a last line without its line end closes the last record.
bool FastqSplitter::Parse(bool final) {
  while (parsed_ < pending_.size()) {
    // Emit moves the text left, so each record takes the buffer anew.
    const uint8_t* base = pending_.data();
    const size_t size = pending_.size();
    size_t at = parsed_;
    size_t starts[4], lengths[4];
    bool ended = true;  // the fourth line has its line end
    for (int line = 0; line < 4; ++line) {
      const void* lf = at < size ? std::memchr(base + at, '\n', size - at) : nullptr;
      if (lf == nullptr) {
        // `parsed_` still points at this record's first byte, so the next Add scans the record
        // again from its header once more bytes are there.
        if (!final) return true;  // more text to come
        // Just the fourth line may lack its line end. It may also be empty: "@a", an empty line
        // and "+", each with its LF, then the end of the text, make a record of no bases whose
        // quality line is unterminated.
        if (line < 3 || at > size) return Refuse("the file ends inside a record");
        starts[line] = at;
        lengths[line] = size - at;
        ended = false;
        at = size;
        break;
      }
      const size_t end = static_cast<size_t>(static_cast<const uint8_t*>(lf) - base);
      starts[line] = at;
      lengths[line] = end - at;
      at = end + 1;
      // A first line that does not start a record is refused at once (a
      // FASTA file of two lines, say), not as a record cut short.
      if (line == 0 && (lengths[0] == 0 || base[starts[0]] != '@')) {
        return Refuse("line " + std::to_string(lines_ + 4 * records_.size() + 1) +
                      " does not start a record with '@'");
      }
    }
    const uint64_t lineNumber = lines_ + 4 * records_.size() + 1;
    // The file's first line decides for the whole file, and must do so before the loop below takes
    // the CR off its length.
    if (!modeKnown_) {
      plan_.crlf = lengths[0] > 0 && base[starts[0] + lengths[0] - 1] == '\r';
      modeKnown_ = true;
    }
    // In CR LF text the CR is cut from each ended line, so "ACGT\r" counts 4 bases. In LF text a
    // CR is kept as an ordinary byte of its line.
    for (int line = 0; line < 4; ++line) {
      const bool hasEnd = line < 3 || ended;
      const bool cr = lengths[line] > 0 && base[starts[line] + lengths[line] - 1] == '\r';
      if (plan_.crlf && hasEnd) {
        if (!cr) return Refuse("line " + std::to_string(lineNumber + line) + " ends in LF, the first in CR LF");
        --lengths[line];
      } else if (plan_.crlf && cr) {
        return Refuse("the last line ends in CR without LF");
      }
    }
    const uint8_t* header = base + starts[0];
    if (lengths[0] == 0 || header[0] != '@') {
      return Refuse("line " + std::to_string(lineNumber) + " does not start a record with '@'");
    }
    const uint8_t* plus = base + starts[2];
    if (lengths[2] == 0 || plus[0] != '+') {
      return Refuse("line " + std::to_string(lineNumber + 2) + " is not a '+' line");
    }
    const bool repeats = lengths[2] > 1;
    // The lengths are compared first, which keeps memcmp inside both lines. It skips the first
    // byte of each, as "@r1" and "+r1" differ there and need to agree in "r1" alone.
    if (repeats && (lengths[2] != lengths[0] || std::memcmp(plus + 1, header + 1, lengths[0] - 1) != 0)) {
      return Refuse("line " + std::to_string(lineNumber + 2) + ": the '+' line neither is empty nor repeats the header");
    }
    if (lengths[1] != lengths[3]) {
      return Refuse("record at line " + std::to_string(lineNumber) + ": " + std::to_string(lengths[1]) +
                    " bases but " + std::to_string(lengths[3]) + " qualities");
    }
    // Offsets count from the start of the open block. For "@r1", "ACGT", "+", "IIII" with LF ends
    // at the block's start: headerAt 1, headerLength 2, sequenceAt 4, length 4, qualityAt 11, end
    // 16. `at` to `end` takes in the markers and line ends.
    ParsedRecord record;
    record.at = parsed_;
    record.headerAt = starts[0] + 1;
    record.headerLength = lengths[0] - 1;
    record.sequenceAt = starts[1];
    record.length = lengths[1];
    record.qualityAt = starts[3];
    record.plusRepeats = repeats;
    record.end = at;
    if (record.end - record.at > kFastqMostBlockBytes) {
      return Refuse("record at line " + std::to_string(lineNumber) + " is over 256 MiB");
    }
    records_.push_back(record);
    parsed_ = at;
    if (!ended) plan_.unterminated = true;
    // A block closes at the first record end at or past blockBytes: with 20 and records of 16
    // bytes, after the second, at 32. A record that ends the text in the final parse is left to
    // Finish, which marks the block as last and so passes on `unterminated`. Where blocks end does
    // not depend on how Add's calls cut the text.
    if (parsed_ >= plan_.blockBytes && !(final && parsed_ == size)) {
      if (!Emit(false)) return false;
    }
  }
  return true;
}

// ---- The census ---------------------------------------------------------

namespace {

// Bytes in memory go to the splitter a MiB at a time, so that what it
// holds stays one block and a record whatever the input's size.
bool AddInPieces(FastqSplitter& splitter, const uint8_t* bytes, size_t n) {
  constexpr size_t kPiece = size_t{1} << 20;
  for (size_t at = 0; at < n; at += kPiece) {
    if (!splitter.Add(bytes + at, std::min(kPiece, n - at))) return false;
  }
  return true;
}

}  // namespace

// The callback accepts each block and drops it; what counts is the plan the splitter fills on the
// way. After a refusal Finish is skipped, and the plan carries the reason.
FastqPlan FastqCensusOf(const uint8_t* bytes, size_t n, uint64_t blockBytes) {
  FastqSplitter splitter(blockBytes, [](const uint8_t*, size_t, std::vector<ParsedRecord>&, bool, bool) { return true; });
  if (AddInPieces(splitter, bytes, n)) splitter.Finish();
  return splitter.plan();
}

namespace {

constexpr size_t kReadBytes = size_t{1} << 20;

// Reads `fd` to its end into `take`; false with errno set when a read fails.
bool ReadAll(int fd, const std::function<bool(const uint8_t*, size_t)>& take, bool& refused) {
  std::vector<uint8_t> buffer(kReadBytes);
  refused = false;
  for (;;) {
    const ssize_t got = ::read(fd, buffer.data(), buffer.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (got == 0) return true;
    // A refusal returns true with `refused` set, because the callers turn false into kIo and rely
    // on errno, which a refusal does not set.
    if (!take(buffer.data(), static_cast<size_t>(got))) {
      refused = true;
      return true;
    }
  }
}

}  // namespace

// Text that is not FASTQ still gives kOk, with the verdict in `plan`. When a read fails, `plan` is
// left as it was.
Status FastqCensusInput(int fd, FastqPlan& plan, uint64_t blockBytes) {
  FastqSplitter splitter(blockBytes, [](const uint8_t*, size_t, std::vector<ParsedRecord>&, bool, bool) { return true; });
  bool refused = false;
  if (!ReadAll(fd, [&](const uint8_t* p, size_t n) { return splitter.Add(p, n); }, refused)) return Status::kIo;
  if (!refused) splitter.Finish();
  plan = splitter.plan();
  return Status::kOk;
}

// ---- The writer ---------------------------------------------------------

namespace {

// Runs `work(i)` for i in [0, count) on up to `threads` threads, the
// caller's among them; each i on one thread. Threads that can't be started
// leave their share to the others.
void RunOnThreads(size_t count, unsigned threads, const std::function<void(size_t)>& work) {
  std::atomic<size_t> next{0};
  const auto loop = [&] {
    // The atomic increment hands each index to one thread; a thread stops when it draws an index
    // past the end. `work` must not throw, since an exception leaving a std::thread ends the
    // program; Flush catches inside its lambda.
    for (size_t i = next++; i < count; i = next++) work(i);
  };
  std::vector<std::thread> workers;
  // The caller takes a share, so 8 threads and 3 items start 2 more, and no items start none.
  const size_t extra = std::min<size_t>(threads > 1 ? threads - 1 : 0, count > 0 ? count - 1 : 0);
  for (size_t t = 0; t < extra; ++t) {
    try {
      workers.emplace_back(loop);
    } catch (...) {
      break;
    }
  }
  loop();
  for (std::thread& worker : workers) worker.join();
}

// The blocks of one file as the writer codes them. Ownership: a round's
// jobs belong to the caller, except that while RunOnThreads runs, job i's
// `encoded`, `hashes` and `ok` are written by the one thread that took i
// (its text and records only read); the caller reads them after the join.
struct BlockJob {
  std::vector<uint8_t> text;
  std::vector<ParsedRecord> records;
  bool last = false;
  fastq::EncodedBlock encoded;
  std::vector<uint32_t> hashes;
  bool ok = false;
};

// Gathers blocks into rounds, codes a round in parallel and appends the results in file order.
// Call Flush after the last Take and before Finish, which sees flushed blocks alone. Finish cuts
// the hashes in `names_` in place, so it may run once. After Flush returns false the builder must
// be dropped, as part of the round may already be appended.
class ArchiveBuilder {
 public:
  ArchiveBuilder(unsigned threads, bool crlf, uint64_t blockBytes)
      : threads_(std::max(1u, threads)), crlf_(crlf), blockBytes_(blockBytes) {}

  // Take, as a splitter hands its blocks on.
  FastqSplitter::BlockFn Taker() {
    return [this](const uint8_t* text, size_t n, std::vector<ParsedRecord>& records, bool last, bool unterminated) {
      return Take(text, n, records, last, unterminated);
    };
  }

  bool Take(const uint8_t* text, size_t n, std::vector<ParsedRecord>& records, bool last, bool unterminated) {
    if (last) unterminated_ = unterminated;
    BlockJob& job = round_.emplace_back();
    // Copied, because the splitter erases this text from its buffer as soon as the call returns,
    // while the job waits for its round.
    job.text.assign(text, text + n);
    job.records = std::move(records);
    job.last = last;
    // With 4 threads a round is 8 blocks, about 8 MiB of text at the default block size. A shorter
    // last round waits for the caller's own Flush.
    if (round_.size() >= 2 * threads_) return Flush();
    return true;
  }

  bool Flush() {
    RunOnThreads(round_.size(), threads_, [&](size_t i) {
      BlockJob& job = round_[i];
      try {
        fastq::BlockShape shape{crlf_, job.last && unterminated_};
        job.ok = fastq::EncodeBlock(job.text.data(), job.text.size(), job.records.data(), job.records.size(),
                                    shape, job.encoded);
        job.hashes.reserve(job.records.size());
        for (const ParsedRecord& r : job.records) {
          const std::string_view header(reinterpret_cast<const char*>(job.text.data()) + r.headerAt, r.headerLength);
          job.hashes.push_back(FastqNameHash(fastq::NameOf(header)));
        }
      } catch (...) {
        job.ok = false;
      }
    });
    // Runs after the join, in file order whatever order the threads finished in, because the
    // entries hold running totals: blocks of 100, 80 and 50 records get firstRecord 0, 100 and
    // 180. `dataAt` counts from the start of the block data, as the size of what precedes it is
    // not known until Finish.
    for (BlockJob& job : round_) {
      if (!job.ok) return false;
      fastq_layout::Entry entry;
      entry.firstRecord = records_;
      entry.records = job.records.size();
      entry.restoredAt = restored_;
      entry.restoredBytes = job.text.size();
      entry.dataAt = data_.size();
      entry.dataBytes = job.encoded.data.size();
      entry.dataCheck = job.encoded.dataCheck;
      entry.restoredCheck = job.encoded.restoredCheck;
      for (int s = 0; s < fastq::kStreams; ++s) {
        entry.codecs[s] = static_cast<uint8_t>(job.encoded.codecs[s]);
        entry.coded[s] = job.encoded.coded[s];
        entry.raw[s] = job.encoded.raw[s];
      }
      const uint32_t block = static_cast<uint32_t>(entries_.size());
      for (const uint32_t hash : job.hashes) names_.emplace_back(hash, block);
      entries_.push_back(entry);
      data_.insert(data_.end(), job.encoded.data.begin(), job.encoded.data.end());
      records_ += entry.records;
      restored_ += entry.restoredBytes;
      largest_ = std::max(largest_, entry.restoredBytes);
    }
    round_.clear();
    return true;
  }

  // The whole archive but the block data, which follows `prefix`, then the
  // tail.
  void Finish(std::vector<uint8_t>& prefix, std::vector<uint8_t>& tail) {
    const int bits = fastq_layout::NameBits(records_);
    // Keeps the top `bits` bits: with 18, the shift is 14. This must come before the sort and the
    // erase, so that names of one block whose cut hashes agree fall together into one entry.
    // `bits` must lie in 1 to 32, or the shift is undefined.
    for (auto& name : names_) name.first >>= 32 - bits;
    std::sort(names_.begin(), names_.end());
    names_.erase(std::unique(names_.begin(), names_.end()), names_.end());
    // The gaps between the sorted hashes, then the blocks: apart, so that
    // rANS sees each stream's own statistics.
    std::vector<uint8_t> raw;
    uint32_t previous = 0;
    // Sorted hashes make every gap zero or more. The pairs (5,0), (5,2), (9,1) give the gaps 5, 0,
    // 4, then the blocks 0, 2, 1; a gap of 0 means one more block for the same hash.
    for (const auto& [hash, block] : names_) {
      fastq_layout::PutVarint(raw, hash - previous);
      previous = hash;
    }
    for (const auto& [hash, block] : names_) fastq_layout::PutVarint(raw, block);
    std::vector<uint8_t> coded = raw;
    uint8_t codec = 0;
    // `coded` starts as the raw bytes and is replaced by a strictly smaller result, so the
    // smallest of raw, order 0 and order 1 stays, and codec 0 means raw. The coder allocates its
    // output with malloc, hence the free.
    for (const int order : {0, 1}) {
      if (raw.empty()) break;
      unsigned int got = 0;
      uint8_t* packed = rans_compress_4x16(raw.data(), static_cast<unsigned int>(raw.size()), &got, order);
      if (packed != nullptr && got < coded.size()) {
        coded.assign(packed, packed + got);
        codec = 1;
      }
      std::free(packed);
    }
    fastq_layout::Head head;
    head.crlf = crlf_;
    head.unterminated = unterminated_;
    head.nameCodec = codec;
    head.nameBits = static_cast<uint8_t>(bits);
    head.length = restored_;
    head.records = records_;
    head.blocks = entries_.size();
    head.blockBytes = blockBytes_;
    head.largest = largest_;
    head.nameEntries = names_.size();
    head.nameCoded = coded.size();
    head.nameRaw = raw.size();
    head.dataBytes = data_.size();
    std::vector<uint8_t> table;
    for (const fastq_layout::Entry& entry : entries_) fastq_layout::PutEntry(table, entry);
    head.tableCheck = CheckOf(table.data(), table.size());
    head.nameCheck = CheckOf(coded.data(), coded.size());
    // Leaves room for the head at the front, dropping whatever `prefix` held, and fills it once
    // both checks above are known.
    prefix.assign(kFastqHeadSize, 0);
    fastq_layout::WriteHead(head, prefix.data());
    prefix.insert(prefix.end(), table.begin(), table.end());
    prefix.insert(prefix.end(), coded.begin(), coded.end());
    std::vector<uint64_t> checks;
    for (const fastq_layout::Entry& entry : entries_) checks.push_back(entry.restoredCheck);
    tail.clear();
    fastq_layout::Put64(tail, FileCheck(checks, restored_));
    // Must come after the table and names are in `prefix`. The block data is left out, but each
    // block's data check sits in the table and is covered through it.
    fastq_layout::Put64(tail, CheckOf(prefix.data(), prefix.size()));
  }

  // The whole archive, in memory.
  void FinishInto(std::vector<uint8_t>& archive) {
    std::vector<uint8_t> tail;
    Finish(archive, tail);
    // `data_` is copied, so for a while the block data is in memory twice. WriteFastqInput avoids
    // this by handing the parts to its sink.
    archive.insert(archive.end(), data_.begin(), data_.end());
    archive.insert(archive.end(), tail.begin(), tail.end());
  }

  const std::vector<uint8_t>& data() const { return data_; }
  uint64_t records() const { return records_; }
  uint64_t blocks() const { return entries_.size(); }

 private:
  unsigned threads_;
  bool crlf_;
  bool unterminated_ = false;
  uint64_t blockBytes_;
  std::vector<BlockJob> round_;
  std::vector<fastq_layout::Entry> entries_;
  // Full 32-bit hashes until Finish cuts them.
  std::vector<std::pair<uint32_t, uint32_t>> names_;  // (hash, block)
  std::vector<uint8_t> data_;
  uint64_t records_ = 0, restored_ = 0, largest_ = 0;
};

}  // namespace

Status CompressFastq(const uint8_t* src, size_t n, std::vector<uint8_t>& archive, unsigned threads,
                          uint64_t blockBytes) {
  // The census is a pass of its own because the builder needs `crlf` before the first block is
  // coded.
  const FastqPlan plan = FastqCensusOf(src, n, blockBytes);
  if (!plan.fastq) return Status::kNotSequence;
  try {
    ArchiveBuilder builder(threads, plan.crlf, plan.blockBytes);
    FastqSplitter splitter(plan.blockBytes, builder.Taker());
    // The builder is declared before the splitter and so outlives the callable in it. Finish may
    // add a last block, which the Flush below then codes.
    if (!AddInPieces(splitter, src, n) || !splitter.Finish()) {
      return Status::kChanged;
    }
    if (!builder.Flush()) return Status::kChanged;
    builder.FinishInto(archive);
  } catch (const std::bad_alloc&) {
    return Status::kNoMemory;
  }
  return Status::kOk;
}

Status WriteFastqInput(int fd, const FastqPlan& plan, const ByteSink& out, unsigned threads,
                            const std::function<bool()>& going) {
  if (!plan.fastq) return Status::kChanged;
  try {
    ArchiveBuilder builder(threads, plan.crlf, plan.blockBytes);
    FastqSplitter splitter(plan.blockBytes, builder.Taker());
    bool refused = false, stopped = false;
    const auto take = [&](const uint8_t* p, size_t n) {
      // Sets `stopped` and returns false in one expression. ReadAll sees an ordinary refusal, so
      // `stopped` has to be tested before `refused` to report ECANCELED and not kChanged.
      if (going && !going()) return !(stopped = true);
      return splitter.Add(p, n);
    };
    if (!ReadAll(fd, take, refused)) return Status::kIo;
    if (stopped) {
      errno = ECANCELED;
      return Status::kIo;
    }
    if (!refused && !splitter.Finish()) refused = true;
    if (refused) return Status::kChanged;
    if (!builder.Flush()) return Status::kChanged;
    const FastqPlan& now = splitter.plan();
    // The blocks were coded with the census's `crlf`, so a text with other line ends must not get
    // out. Nothing has reached `out` by this point.
    if (now.length != plan.length || now.records != plan.records || now.blocks != plan.blocks ||
        now.crlf != plan.crlf || now.unterminated != plan.unterminated) {
      return Status::kChanged;
    }
    std::vector<uint8_t> prefix, tail;
    builder.Finish(prefix, tail);
    if (!out(prefix.data(), prefix.size()) || !out(builder.data().data(), builder.data().size()) ||
        !out(tail.data(), tail.size())) {
      return Status::kIo;
    }
  } catch (const std::bad_alloc&) {
    return Status::kNoMemory;
  }
  return Status::kOk;
}

// The builder comes into being with the first block, when the splitter
// knows the line ends.
struct FastqStreamWriter::State {
  State(unsigned count, uint64_t blockBytes)
      : threads(count),
        splitter(blockBytes, [this](const uint8_t* text, size_t size, std::vector<ParsedRecord>& records, bool last,
                                    bool unterminated) {
          if (!builder) {
            builder = std::make_unique<ArchiveBuilder>(this->threads, splitter.plan().crlf, splitter.plan().blockBytes);
          }
          // Remembers the result as well as returning it: the splitter stops on false but leaves
          // plan().fastq true, which tells a coding failure from text that is not FASTQ.
          return coded = builder->Take(text, size, records, last, unterminated);
        }) {}
  unsigned threads;
  std::unique_ptr<ArchiveBuilder> builder;
  FastqSplitter splitter;
  bool coded = true;     // every block so far was coded
  bool refused = false;  // Add returned false
};

FastqStreamWriter::FastqStreamWriter(unsigned threads, uint64_t blockBytes)
    : state_(std::make_unique<State>(threads, blockBytes)) {}
FastqStreamWriter::~FastqStreamWriter() = default;

const FastqPlan& FastqStreamWriter::plan() const { return state_->splitter.plan(); }

bool FastqStreamWriter::Add(const uint8_t* bytes, size_t n) {
  if (state_->refused) return false;
  try {
    if (AddInPieces(state_->splitter, bytes, n)) return true;
  } catch (const std::bad_alloc&) {
    state_->coded = false;
  }
  // Latched, as the splitter may have stopped partway through these bytes and cannot go on.
  state_->refused = true;
  return false;
}

Status FastqStreamWriter::Finish(std::vector<uint8_t>& archive) {
  archive.clear();
  State& s = *state_;
  try {
    // The order matters: the splitter's Finish may deliver the first block and so create the
    // builder, which is tested after it. An empty stream has no block and no builder, and gives
    // kNotSequence.
    if (s.refused || !s.splitter.Finish() || !s.coded || !s.builder || !s.builder->Flush()) {
      s.refused = true;
      return Status::kNotSequence;
    }
    s.builder->FinishInto(archive);
  } catch (const std::bad_alloc&) {
    // FinishInto may have run out of memory with the archive half filled.
    archive.clear();
    return Status::kNoMemory;
  }
  return Status::kOk;
}

}  // namespace engine
