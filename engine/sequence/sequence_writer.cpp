// The sequence archive's second pass: the residues stored and packed as
// they come (over a regular file, in chunks on threads), the tables kept
// and written after the codes.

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

// The second pass: the residues' codes go out as they come, the tables are
// kept until the end.
namespace {

// Residues as the embedded archive stores them: folded (lines layout),
// the lowercase runs and the exceptions noted (from residue 0 of its own),
// the fill in their places.
class ResidueStore {
 public:
  explicit ResidueStore(const SequencePlan& plan) : plan_(plan) { MakeValueSet(plan.inAlphabet, alphabet_); }

  // Stores the `n` residues at `p` into `dst`: the common ones (of the case
  // of the one before, a lowercase run going on or none beginning, and in
  // the alphabet) by the kernel, each that stops it on its own.
  void Store(const uint8_t* p, size_t n, bool fold, uint8_t* dst) {
    for (size_t i = 0; i < n; ++i) {
      const bool lower = fold && previousLower_;
      const size_t plain = kernels_.storePlainPrefix(p + i, n - i, fold, lower, alphabet_, dst + i);
      if (lower) caseLength_.back() += plain;
      position_ += plain;
      i += plain;
      if (i == n) {
        // The kernel's last value, from the source: dst's byte was just
        // written by a vector store, which a load would wait on.
        last_ = lower ? static_cast<uint8_t>(p[n - 1] - 32) : p[n - 1];
        break;
      }
      dst[i] = last_ = StoreOne(p[i], fold);
    }
  }

  // The residues that `next` stored, from its own residue 0, as if they
  // came next: a lowercase run or a run of one exception's value that goes
  // on across the seam is one run.
  void Append(const ResidueStore& next) {
    if (next.position_ == 0) return;
    const uint64_t at = position_;
    size_t i = 0;
    if (previousLower_ && !next.caseStart_.empty() && next.caseStart_[0] == 0) {
      caseLength_.back() += next.caseLength_[0];
      i = 1;
    }
    for (; i < next.caseStart_.size(); ++i) {
      caseStart_.push_back(at + next.caseStart_[i]);
      caseLength_.push_back(next.caseLength_[i]);
    }
    i = 0;
    if (!exceptionStart_.empty() && !next.exceptionStart_.empty() && next.exceptionStart_[0] == 0 &&
        exceptionStart_.back() + exceptionLength_.back() == at && exceptionValue_.back() == next.exceptionValue_[0]) {
      exceptionLength_.back() += next.exceptionLength_[0];
      i = 1;
    }
    for (; i < next.exceptionStart_.size(); ++i) {
      exceptionStart_.push_back(at + next.exceptionStart_[i]);
      exceptionLength_.push_back(next.exceptionLength_[i]);
      exceptionValue_.push_back(next.exceptionValue_[i]);
    }
    position_ += next.position_;
    last_ = next.last_;
    previousLower_ = next.previousLower_;
  }

  // Moves the case runs but the last (which may still grow) into `table`
  // as the archive keeps them (varints of the gap since the run before and
  // of the length); `caseEnd` is where the last run moved ends, `moved`
  // counts them. `all`: the last too (at the end).
  void MoveCaseRuns(std::vector<uint8_t>& table, uint64_t& caseEnd, uint64_t& moved, bool all) {
    const size_t keep = all || caseStart_.empty() ? 0 : 1;
    const size_t n = caseStart_.size() - keep;
    for (size_t i = 0; i < n; ++i) {
      PutVarint(table, caseStart_[i] - caseEnd);
      PutVarint(table, caseLength_[i]);
      caseEnd = caseStart_[i] + caseLength_[i];
    }
    moved += n;
    caseStart_.erase(caseStart_.begin(), caseStart_.begin() + static_cast<std::ptrdiff_t>(n));
    caseLength_.erase(caseLength_.begin(), caseLength_.begin() + static_cast<std::ptrdiff_t>(n));
  }

  uint64_t position_ = 0;  // residues stored
  uint8_t last_ = 0;
  std::vector<uint64_t> caseStart_, caseLength_;
  std::vector<uint64_t> exceptionStart_, exceptionLength_;
  std::vector<uint8_t> exceptionValue_;

 private:
  // One residue: its case run and its exception noted, the value stored.
  uint8_t StoreOne(uint8_t v, bool fold) {
    if (fold) {
      const bool lower = IsLower(v);
      if (lower) {
        v = static_cast<uint8_t>(v - 32);
        if (previousLower_) {
          ++caseLength_.back();
        } else {
          caseStart_.push_back(position_);
          caseLength_.push_back(1);
        }
      }
      previousLower_ = lower;
    }
    if (!plan_.inAlphabet[v]) {
      if (!exceptionStart_.empty() && exceptionValue_.back() == v &&
          exceptionStart_.back() + exceptionLength_.back() == position_) {
        ++exceptionLength_.back();
      } else {
        exceptionStart_.push_back(position_);
        exceptionLength_.push_back(1);
        exceptionValue_.push_back(v);
      }
      v = plan_.fill;
    }
    ++position_;
    return v;
  }

  const SequencePlan& plan_;
  bool previousLower_ = false;
  ValueSet alphabet_;
  ResidueKernels kernels_ = ResidueKernels::Chosen();
};

// A chunk's residues stored on a worker of EncodeSequenceFile: in the
// lines layout, those of its lines from a line start on.
class ChunkStore {
 public:
  ChunkStore(const SequencePlan& plan, uint8_t* stored) : store(plan), stored_(stored) {}
  // The lines of [0, n) from a line start on: their residues stored, the
  // lines in `segments`.
  void Scan(const uint8_t* p, size_t n, std::vector<LineSegment>& segments) {
    ScanLines(p, n, segments,
              [this](const uint8_t* q, size_t k) { store.Store(q, k, true, stored_ + store.position_); });
  }

  ResidueStore store;

 private:
  uint8_t* stored_;
};

}  // namespace

// A chunk's codes packed on its worker: its stored residues from `lead`
// on, `groups` of them (a multiple of 8), which start at residue
// `first` + `lead` of the file, a group boundary.
struct PackedChunk {
  uint64_t first = 0;  // the file's residue at the chunk's first stored one
  size_t lead = 0;
  size_t groups = 0;
  std::unique_ptr<uint8_t[]> codes;
};

// Packs the whole groups of the `n` residues at `stored`, the first of
// which is residue `first` of the file; false when a value has no code.
bool PackChunk(const CodeEncoder& encoder, const uint8_t* stored, size_t n, uint64_t first, size_t room,
               PackedChunk& packed) {
  packed.first = first;
  packed.lead = std::min<size_t>(n, static_cast<size_t>((8 - first % 8) % 8));
  packed.groups = (n - packed.lead) / 8 * 8;
  if (packed.groups == 0) return true;
  return EncodeSpan(encoder, stored + packed.lead, packed.groups, packed.codes.get(), room);
}

class SequenceWriter::Builder : public LineReader<SequenceWriter::Builder> {
 public:
  Builder(const SequencePlan& plan, const ByteSink& out)
      : plan_(plan), out_(out), encoder_(MakeEncoder(plan)) {}

  Status Add(const uint8_t* bytes, size_t n) {
    if (status_ != Status::kOk) return status_;
    if (!Start()) return status_;
    checker_.Add(bytes, n);
    if (plan_.layout == SequenceLayout::kRaw) {
      length_ += n;
      Store(bytes, n, false);
    } else {
      Split(bytes, n);
    }
    if (status_ == Status::kOk) MoveCaseRuns();
    return status_;
  }

  // The whole file at `from` of `fd`, in chunks on the threads of `run`
  // (see EncodeSequenceFile).
  Status AddFile(int fd, uint64_t from, const RunPlan& run);

  Status Finish() {
    if (status_ != Status::kOk || !Start()) return status_;
    if (plan_.layout == SequenceLayout::kLines) EndSplit();
    if (!Flush(true)) return status_;
    if (!Matches()) return status_ = Status::kChanged;
    if (!MoveCaseRuns(true)) return status_;
    if (caseTable_.size() != plan_.caseBytes) return status_ = Status::kChanged;
    checker_.Finish();
    if (checks_.size() != CheckBlocks(plan_.length)) return status_ = Status::kChanged;
    std::vector<uint8_t> exceptions;
    const ResidueStore& r = residues_;
    for (size_t i = 0; i < r.exceptionStart_.size(); ++i) {
      PutU64(exceptions, r.exceptionStart_[i]);
      PutU64(exceptions, r.exceptionLength_[i]);
      exceptions.push_back(r.exceptionValue_[i]);
    }
    std::vector<uint8_t> seekTable, checkTable;
    if (!SeekTable(seekTable)) return status_;
    for (const uint64_t check : checks_) PutU64(checkTable, check);
    if (!Describe(caseTable_.data(), caseTable_.size()) || !Describe(exceptions.data(), exceptions.size()) ||
        !Describe(seekTable.data(), seekTable.size()) || !Describe(checkTable.data(), checkTable.size())) {
      return status_;
    }
    std::vector<uint8_t> tail;
    PutU64(tail, FileCheck(checks_, plan_.length));
    PutU64(tail, described_.Digest());
    if (!out_(tail.data(), tail.size())) return status_ = Status::kIo;
    return status_;
  }

  void OnHeaderText(const uint8_t* p, size_t n) {
    headerText_.append(reinterpret_cast<const char*>(p), n);
  }
  void OnResidues(const uint8_t* p, size_t n) { Store(p, n, true); }
  void OnRecordDone(uint64_t headerLength, bool cr, uint64_t runs) {
    PutVarint(recordTable_, WithLineEnd(headerLength, cr, plan_.mixedEnds));
    PutVarint(recordTable_, runs);
  }
  void OnRunDone(uint64_t length, bool cr, uint64_t count) {
    PutVarint(runTable_, WithLineEnd(length, cr, plan_.mixedEnds));
    PutVarint(runTable_, count);
  }

 private:
  static CodeEncoder MakeEncoder(const SequencePlan& plan) {
    uint16_t codeOf[256];
    IndexCodes(plan.list, plan.entries, codeOf);
    return CodeEncoder(codeOf, static_cast<int16_t>(plan.width));
  }

  // The head, the record index and the embedded archive's head, before
  // the first codes.
  bool Start() {
    if (started_) return true;
    started_ = true;
    buffer_.reset(new (std::nothrow) uint8_t[kResidueBlock]);
    packed_.reset(new (std::nothrow) uint8_t[kResidueBlock + kCodecSlop]);
    if (!buffer_ || !packed_) {
      status_ = Status::kNoMemory;
      return false;
    }
    static const SequenceIndexBytes kNoIndex;
    const SequenceIndexBytes& index = plan_.index ? *plan_.index : kNoIndex;
    RunningCheck indexCheck;
    indexCheck.Add(index.records.data(), index.records.size());
    indexCheck.Add(index.runs.data(), index.runs.size());
    indexCheck.Add(reinterpret_cast<const uint8_t*>(index.headers.data()), index.headers.size());
    const std::vector<uint8_t> head = Head(indexCheck.Digest());
    uint8_t embedded[kLongestHead];
    const size_t embeddedHead = WriteHead(plan_.list, plan_.entries, embedded);
    return Describe(head.data(), head.size()) && Describe(index.records.data(), index.records.size()) &&
           Describe(index.runs.data(), index.runs.size()) &&
           Describe(reinterpret_cast<const uint8_t*>(index.headers.data()), index.headers.size()) &&
           Describe(embedded, embeddedHead);
  }

  std::vector<uint8_t> Head(uint64_t indexCheck) const {
    std::vector<uint8_t> head(kSequenceMagic, kSequenceMagic + 4);
    head.push_back(kSequenceVersion);
    head.push_back(static_cast<uint8_t>(plan_.layout));
    head.push_back(static_cast<uint8_t>((plan_.crlf ? kFlagCrlf : 0) |
                                        (plan_.unterminated ? kFlagUnterminated : 0) |
                                        (plan_.headerless ? kFlagHeaderless : 0) |
                                        (plan_.mixedEnds ? kFlagMixedEnds : 0)));
    head.push_back(static_cast<uint8_t>(kCheckBlockShift));
    for (const uint64_t v : {plan_.length, plan_.residues, plan_.records, plan_.recordBytes,
                             plan_.lineRuns, plan_.lineRunBytes, plan_.headerBytes,
                             plan_.caseRuns, plan_.caseBytes, plan_.exceptions,
                             plan_.embeddedSize, indexCheck}) {
      PutU64(head, v);
    }
    head.insert(head.end(), std::begin(plan_.exceptionValues), std::end(plan_.exceptionValues));
    head.push_back(plan_.fill);
    head.push_back(static_cast<uint8_t>(kSeekShift));
    head.resize(kSequenceHeadSize - 8, 0);  // reserved
    PutU64(head, CheckOf(head.data(), head.size()));
    return head;
  }

  // Bytes that describe the archive (all but the codes): written, and
  // added to the tail's check of them.
  bool Describe(const uint8_t* p, size_t n) {
    if (n == 0) return true;
    described_.Add(p, n);
    if (out_(p, n)) return true;
    status_ = Status::kIo;
    return false;
  }

  // One entry for each seek point of the file: where the case runs and
  // exceptions that end after its first residue begin.
  bool SeekTable(std::vector<uint8_t>& table) {
    std::vector<uint64_t> firstResidue;
    const Status status = SequenceArchive::SeekResidues(plan_, firstResidue);
    if (status != Status::kOk) {
      status_ = status;
      return false;
    }
    try {
      table.reserve(static_cast<size_t>(firstResidue.size() * kSeekEntryBytes));
    } catch (const std::bad_alloc&) {
      status_ = Status::kNoMemory;
      return false;
    }
    const uint8_t* caseTable = caseTable_.data();
    const uint8_t* caseEnd = caseTable + caseTable_.size();
    const uint8_t* caseRun = caseTable;       // the run at the cursor
    uint64_t runStart = 0, runEnd = 0, endBefore = 0;
    bool haveRun = false;
    const auto nextRun = [&]() {
      uint64_t gap = 0, length = 0;
      const uint8_t* p = caseRun;
      haveRun = p < caseEnd && GetVarint(p, caseEnd, gap) && GetVarint(p, caseEnd, length);
      if (haveRun) {
        runStart = endBefore + gap;
        runEnd = runStart + length;
      }
      return p;
    };
    const uint8_t* afterRun = nextRun();
    const std::vector<uint64_t>& exceptionStart = residues_.exceptionStart_;
    const std::vector<uint64_t>& exceptionLength = residues_.exceptionLength_;
    size_t exception = 0;
    for (size_t j = 0; j < firstResidue.size(); ++j) {
      const uint64_t at = firstResidue[j];
      while (haveRun && runEnd <= at) {
        endBefore = runEnd;
        caseRun = afterRun;
        afterRun = nextRun();
      }
      while (exception < exceptionStart.size() && exceptionStart[exception] + exceptionLength[exception] <= at) {
        ++exception;
      }
      PutU64(table, static_cast<uint64_t>(caseRun - caseTable));
      PutU64(table, endBefore);
      PutU64(table, exception);
    }
    return true;
  }

  // Residues stored into the buffer, its full blocks encoded.
  void Store(const uint8_t* p, size_t n, bool fold) {
    while (n > 0) {
      const size_t take = std::min(n, kResidueBlock - have_);
      residues_.Store(p, take, fold, buffer_.get() + have_);
      have_ += take;
      p += take;
      n -= take;
      if (have_ == kResidueBlock && !Flush(false)) return;
    }
  }

  // Residues that a ResidueStore stored apart (at `stored`), as the next.
  void AppendStored(const ResidueStore& chunk, const uint8_t* stored) {
    residues_.Append(chunk);
    Buffer(stored, static_cast<size_t>(chunk.position_));
  }

  // The same for a chunk whose worker packed its whole groups already
  // (see PackChunk): the residues before them complete a group with those
  // buffered, the groups go out as they are, the residues after them wait.
  void AppendPacked(const ResidueStore& chunk, const uint8_t* stored, const PackedChunk& packed) {
    if (residues_.position_ != packed.first) {  // the lines moved
      status_ = Status::kChanged;
      return;
    }
    residues_.Append(chunk);
    Buffer(stored, packed.lead);
    if (status_ != Status::kOk || !Flush(false)) return;
    if (residues_.position_ > plan_.residues) {  // it grew
      status_ = Status::kChanged;
      return;
    }
    if (packed.groups > 0 &&
        !out_(packed.codes.get(), static_cast<size_t>(PackedBytes(packed.groups, plan_.width)))) {
      status_ = Status::kIo;
      return;
    }
    const size_t after = packed.lead + packed.groups;
    Buffer(stored + after, static_cast<size_t>(chunk.position_) - after);
  }

  // Residues into the buffer, its full blocks encoded.
  void Buffer(const uint8_t* stored, size_t n) {
    while (n > 0) {
      const size_t take = std::min(n, kResidueBlock - have_);
      std::memcpy(buffer_.get() + have_, stored, take);
      have_ += take;
      stored += take;
      n -= take;
      if (have_ == kResidueBlock && !Flush(false)) return;
    }
  }

  // The case runs noted so far, but the last, into the table as written,
  // so that memory holds them as the archive does; false (changed) when
  // they come to more than the first pass counted.
  bool MoveCaseRuns(bool all = false) {
    if (caseTable_.capacity() < plan_.caseBytes) {
      try {
        caseTable_.reserve(plan_.caseBytes);
      } catch (const std::bad_alloc&) {
        status_ = Status::kNoMemory;
        return false;
      }
    }
    residues_.MoveCaseRuns(caseTable_, caseEnd_, caseRunsMoved_, all);
    if (caseTable_.size() <= plan_.caseBytes) return true;
    status_ = Status::kChanged;
    return false;
  }

  // Encodes the whole groups buffered (all of them at the end).
  bool Flush(bool end) {
    const size_t count = end ? have_ : have_ / 8 * 8;
    if (count == 0) return true;
    if (residues_.position_ > plan_.residues) {  // it grew
      status_ = Status::kChanged;
      return false;
    }
    if (!EncodeSpan(encoder_, buffer_.get(), count, packed_.get(), kResidueBlock + kCodecSlop)) {
      status_ = Status::kChanged;
      return false;
    }
    if (!out_(packed_.get(), static_cast<size_t>(PackedBytes(count, plan_.width)))) {
      status_ = Status::kIo;
      return false;
    }
    std::memmove(buffer_.get(), buffer_.get() + count, have_ - count);
    have_ -= count;
    return true;
  }

  bool Matches() const {
    const SequencePlan& p = plan_;
    const ResidueStore& r = residues_;
    if (length_ != p.length || r.position_ != p.residues || caseRunsMoved_ + r.caseStart_.size() != p.caseRuns ||
        r.exceptionStart_.size() != p.exceptions || (p.residues > 0 && r.last_ != p.lastResidue)) {
      return false;
    }
    if (p.layout == SequenceLayout::kRaw) return true;
    // The record index written after the head is the first pass's: this
    // pass must find it again, byte for byte.
    if (!p.index || recordTable_ != p.index->records || runTable_ != p.index->runs ||
        headerText_ != p.index->headers) {
      return false;
    }
    return records_ == p.records && recordTable_.size() == p.recordBytes &&
           lineRuns_ == p.lineRuns && runTable_.size() == p.lineRunBytes &&
           headerText_.size() == p.headerBytes && unterminated_ == p.unterminated &&
           headerless_ == p.headerless && (p.mixedEnds || (p.crlf ? lfEnds_ == 0 : crlfEnds_ == 0));
  }

  const SequencePlan plan_;
  const ByteSink out_;
  const CodeEncoder encoder_;
  Status status_ = Status::kOk;
  bool started_ = false;
  std::unique_ptr<uint8_t[]> buffer_;  // residues waiting to be encoded
  std::unique_ptr<uint8_t[]> packed_;
  size_t have_ = 0;
  ResidueStore residues_{plan_};
  std::vector<uint8_t> recordTable_;  // the tables as written
  std::vector<uint8_t> runTable_;
  std::string headerText_;
  std::vector<uint8_t> caseTable_;  // the case runs moved out of residues_
  uint64_t caseEnd_ = 0;
  uint64_t caseRunsMoved_ = 0;
  std::vector<uint64_t> checks_;     // of the file's blocks so far
  BlockChecker checker_{checks_};    // the bytes since the last whole block, when they come in order
  RunningCheck described_;           // of every byte written but the codes
};

Status SequenceWriter::Builder::AddFile(int fd, uint64_t from, const RunPlan& run) {
  if (status_ != Status::kOk || !Start()) return status_;
  const bool lines = plan_.layout == SequenceLayout::kLines;
  const size_t chunkBytes = run.chunkBytes;
  // The workers pack their chunks' codes where the first pass says where
  // each chunk's residues start (in the raw layout: its first byte); else
  // the caller packs them all.
  const bool packOnWorkers =
      !lines || (plan_.chunkBytes == chunkBytes &&
                 plan_.chunkResidues.size() == (plan_.length + chunkBytes - 1) / chunkBytes);
  const size_t codesRoom = static_cast<size_t>(PackedBytes(chunkBytes, plan_.width)) + kCodecSlop;
  // Per slot (see ReadFileInChunks): the chunk's stored residues, where
  // its first line starts, what the storing noted, and the packed codes.
  struct ChunkCodes {
    std::unique_ptr<uint8_t[]> stored;
    size_t lineStart = 0;
    std::optional<ChunkStore> store;
    std::vector<LineSegment> segments;  // from lineStart on
    PackedChunk packed;
    std::vector<uint64_t> checks;  // of the chunk's blocks, when chunks are whole blocks
  };
  // Chunks of whole blocks are checked on the workers; others by the
  // caller, in order.
  const bool checkOnWorkers = chunkBytes % kCheckBlockBytes == 0;
  std::vector<ChunkCodes> slots;
  try {
    slots.resize(kMostSlots);
  } catch (const std::bad_alloc&) {
    return status_ = Status::kNoMemory;
  }
  const ChunkStep work = [&](uint64_t chunk, const uint8_t* bytes, size_t n, size_t slot) {
    ChunkCodes& c = slots[slot];
    try {
      if (!c.stored) c.stored.reset(new (std::nothrow) uint8_t[chunkBytes]);
      if (packOnWorkers && !c.packed.codes) c.packed.codes.reset(new (std::nothrow) uint8_t[codesRoom]);
      if (!c.stored || (packOnWorkers && !c.packed.codes)) return Result{Fault::kNoMemory, ENOMEM};
      c.store.emplace(plan_, c.stored.get());
      if (checkOnWorkers) {
        c.checks.clear();
        AddBlockChecks(bytes, n, c.checks);
      }
      if (lines) {
        const auto* lf = static_cast<const uint8_t*>(std::memchr(bytes, '\n', n));
        c.lineStart = lf != nullptr ? static_cast<size_t>(lf - bytes) + 1 : n;
        c.store->Scan(bytes + c.lineStart, n - c.lineStart, c.segments);
      } else {
        c.store->store.Store(bytes, n, false, c.stored.get());
      }
      const uint64_t first = lines ? (packOnWorkers ? plan_.chunkResidues[chunk] : 0) : chunk * chunkBytes;
      if (packOnWorkers && !PackChunk(encoder_, c.stored.get(), static_cast<size_t>(c.store->store.position_),
                                      first, codesRoom, c.packed)) {
        return Result{Fault::kChanged, 0};  // a value without a code: not the first pass's bytes
      }
    } catch (const std::bad_alloc&) {
      return Result{Fault::kNoMemory, ENOMEM};
    }
    return Result{};
  };
  // In chunk order, as the census in chunks: the first line split with its
  // residues, then the worker's residues appended and encoded, then the
  // lines from there followed without their residues.
  const ChunkStep take = [&](uint64_t, const uint8_t* bytes, size_t n, size_t slot) {
    ChunkCodes& c = slots[slot];
    if (checkOnWorkers) {
      checks_.insert(checks_.end(), c.checks.begin(), c.checks.end());
    } else {
      checker_.Add(bytes, n);
    }
    if (lines) {
      Split(bytes, c.lineStart);
    } else {
      length_ += n;
    }
    if (status_ == Status::kOk && packOnWorkers) {
      AppendPacked(c.store->store, c.stored.get(), c.packed);
    } else if (status_ == Status::kOk) {
      AppendStored(c.store->store, c.stored.get());
    }
    if (lines && status_ == Status::kOk) FollowSegments(*this, bytes + c.lineStart, c.segments);
    if (status_ == Status::kOk) MoveCaseRuns();
    return status_ == Status::kOk ? Result{} : Result{Fault::kWrite, errno};
  };
  const Result outcome = ReadFileInChunks(fd, plan_.length, run, work, take, from);
  if (status_ != Status::kOk) return status_;  // a failed write, or the input grew
  if (outcome.fault == Fault::kNoMemory) return status_ = Status::kNoMemory;
  if (outcome.fault == Fault::kChanged) return status_ = Status::kChanged;  // it shrank
  if (!outcome.ok()) {
    errno = outcome.error;
    return status_ = Status::kIo;
  }
  // A byte past the first pass's length: the file grew.
  uint8_t beyond = 0;
  const int64_t got = ReadUpTo(fd, &beyond, 1, from + plan_.length);
  if (got < 0) return status_ = Status::kIo;
  if (got > 0) return status_ = Status::kChanged;
  return Status::kOk;
}

SequenceWriter::SequenceWriter(const SequencePlan& plan, const ByteSink& out)
    : builder_(new Builder(plan, out)) {}
SequenceWriter::~SequenceWriter() = default;
Status SequenceWriter::Add(const uint8_t* bytes, size_t n) { return builder_->Add(bytes, n); }
Status SequenceWriter::Finish() { return builder_->Finish(); }
Status SequenceWriter::AddFile(int fd, uint64_t from, const RunPlan& run) {
  return builder_->AddFile(fd, from, run);
}

Status EncodeSequenceFile(int fd, uint64_t from, const SequencePlan& plan, const ByteSink& out,
                          const RunPlan& run) {
  SequenceWriter writer(plan, out);
  const Status status = writer.AddFile(fd, from, run);
  return status != Status::kOk ? status : writer.Finish();
}

Status CountSequenceInput(int fd, SequenceCensus& census, const ByteSink& seen,
                          size_t blockSize) {
  const Status status = ForEachBlock(fd, blockSize, [&](const uint8_t* bytes, size_t got) {
    census.Add(bytes, got);
    return seen && got > 0 && !seen(bytes, got) ? Status::kIo : Status::kOk;
  });
  if (status == Status::kOk) census.Finish();
  return status;
}

Status EncodeSequenceInput(int fd, const SequencePlan& plan, const ByteSink& out,
                           size_t blockSize) {
  SequenceWriter writer(plan, out);
  const Status status =
      ForEachBlock(fd, blockSize, [&writer](const uint8_t* bytes, size_t got) { return writer.Add(bytes, got); });
  return status != Status::kOk ? status : writer.Finish();
}

Status CompressSequence(const uint8_t* src, size_t n, std::vector<uint8_t>& archive) {
  SequenceCensus census;
  census.Add(src, n);
  census.Finish();
  archive.clear();
  const ByteSink out = [&archive](const uint8_t* bytes, size_t size) {
    archive.insert(archive.end(), bytes, bytes + size);
    return true;
  };
  SequenceWriter writer(census.plan(), out);
  const Status status = writer.Add(src, n);
  return status != Status::kOk ? status : writer.Finish();
}

}  // namespace engine
