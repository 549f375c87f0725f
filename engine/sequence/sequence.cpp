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

namespace engine {

namespace {

constexpr uint8_t kFlagCrlf = 1;          // lines end in CR LF
constexpr uint8_t kFlagUnterminated = 2;  // the last line has no line end
constexpr uint8_t kFlagHeaderless = 4;    // the first record has no header line
// Version 2: lines end both in LF and in CR LF, each header's and line
// run's end kept in the low bit of its length.
constexpr uint8_t kFlagMixedEnds = 8;
constexpr uint8_t kKnownFlags = kFlagCrlf | kFlagUnterminated | kFlagHeaderless | kFlagMixedEnds;

// Residues encoded at a time by the writer (a multiple of 8).
constexpr size_t kResidueBlock = 64 * 1024;
// Bytes of the file restored per step of a long read.
constexpr size_t kReadStep = 1 << 20;


void PutU64(std::vector<uint8_t>& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

void PutVarint(std::vector<uint8_t>& out, uint64_t v) {
  for (; v >= 0x80; v >>= 7) out.push_back(static_cast<uint8_t>(v | 0x80));
  out.push_back(static_cast<uint8_t>(v));
}

// A header's or a line run's length as the record index keeps it where
// the file's lines end both ways (`mixed`): its line end in the low bit.
uint64_t WithLineEnd(uint64_t length, bool cr, bool mixed) { return mixed ? length << 1 | (cr ? 1 : 0) : length; }

uint64_t VarintSize(uint64_t v) {
  uint64_t bytes = 1;
  for (; v >= 0x80; v >>= 7) ++bytes;
  return bytes;
}

// Reads a varint of at most 10 bytes that fits in 64 bits from [p, end).
bool GetVarint(const uint8_t*& p, const uint8_t* end, uint64_t& v) {
  v = 0;
  for (int shift = 0; shift < 64 && p < end; shift += 7) {
    const uint8_t byte = *p++;
    if (shift == 63 && byte > 1) return false;
    v |= static_cast<uint64_t>(byte & 0x7F) << shift;
    if ((byte & 0x80) == 0) return true;
  }
  return false;
}

uint64_t GetU64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = v << 8 | p[i];
  return v;
}

bool CheckedAdd(uint64_t& sum, uint64_t v) { return !__builtin_add_overflow(sum, v, &sum); }
bool MulAdd(uint64_t& sum, uint64_t a, uint64_t b) {
  uint64_t product = 0;
  return !__builtin_mul_overflow(a, b, &product) && CheckedAdd(sum, product);
}

// Splits a file into lines, block by block, for the lines layout: calls
// the derived class's OnHeaderText(p, n) and OnResidues(p, n) as the bytes
// come, OnRunDone(length, cr, count) for each run of sequence lines of one
// length and line end (cr: CR LF) and OnRecordDone(headerLength, cr, runs)
// for each record (cr: its header line's end) once they
// are complete, and keeps the counts that describe the lines. A CR right before an LF belongs to the
// line end; one at the end of a block waits for the next byte.
template <class Derived>
class LineReader {
 public:
  void Split(const uint8_t* p, size_t n) {
    length_ += n;
    while (n > 0) {
      if (state_ == State::kLineStart) {
        StartLine(*p == '>');
        if (state_ == State::kHeader) {
          ++p;
          --n;
          continue;
        }
      }
      const auto* lf = static_cast<const uint8_t*>(std::memchr(p, '\n', n));
      const size_t len = lf ? static_cast<size_t>(lf - p) : n;
      if (lf == nullptr) {
        // A part of a line: a CR at its end may be the line end's.
        TakePendingCr();
        const bool cr = p[len - 1] == '\r';
        Content(p, len - cr);
        pendingCr_ = cr;
        return;
      }
      bool cr = false;
      if (len > 0) {
        TakePendingCr();
        cr = p[len - 1] == '\r';
        Content(p, len - cr);
      } else {
        cr = pendingCr_;
        pendingCr_ = false;
      }
      EndLine(true, cr);
      p += len + 1;
      n -= len + 1;
    }
  }

  // As Split of `count` sequence lines of `length` residues each, ended by
  // LF (CR LF with `cr`), with residues off; at a line start, after the
  // first line of the file.
  void SkipLines(uint64_t length, bool cr, uint64_t count) {
    length_ += count * (length + (cr ? 2 : 1));
    (cr ? crlfEnds_ : lfEnds_) += count;
    if (runOpen_ && length == runLength_ && cr == runCr_) {
      runCount_ += count;
    } else {
      CloseRun();
      runOpen_ = true;
      runLength_ = length;
      runCr_ = cr;
      runCount_ = count;
      ++recordRuns_;
      ++lineRuns_;
    }
  }

  // At the end of the file: a line begun is its last, without a line end.
  void EndSplit() {
    if (state_ != State::kLineStart) {
      TakePendingCr();
      EndLine(false, false);
    }
    CloseRecord();
  }

  uint64_t length_ = 0;  // bytes split
  // Off: the lines are followed but OnResidues is not called (another
  // reader counts those residues; see CountSequenceFile).
  bool residuesOn_ = true;
  uint64_t records_ = 0;
  uint64_t headerBytes_ = 0;
  uint64_t lineRuns_ = 0;
  uint64_t lfEnds_ = 0;    // lines ended by LF alone
  uint64_t crlfEnds_ = 0;  // lines ended by CR LF
  bool unterminated_ = false;
  bool headerless_ = false;

 private:
  enum class State { kLineStart, kHeader, kSequence };

  Derived& self() { return static_cast<Derived&>(*this); }

  void StartLine(bool header) {
    state_ = header ? State::kHeader : State::kSequence;
    lineLength_ = 0;
    if (header || records_ == 0) {
      CloseRecord();
      if (records_ == 0) headerless_ = !header;
      ++records_;
      recordOpen_ = true;
      recordHeader_ = 0;
      recordHeaderCr_ = false;
      recordRuns_ = 0;
    }
  }

  void CloseRun() {
    if (!runOpen_) return;
    runOpen_ = false;
    self().OnRunDone(runLength_, runCr_, runCount_);
  }

  void CloseRecord() {
    CloseRun();
    if (!recordOpen_) return;
    recordOpen_ = false;
    self().OnRecordDone(recordHeader_, recordHeaderCr_, recordRuns_);
  }

  void TakePendingCr() {
    if (!pendingCr_) return;
    pendingCr_ = false;
    static constexpr uint8_t kCr = '\r';
    Content(&kCr, 1);
  }

  void Content(const uint8_t* p, size_t n) {
    if (n == 0) return;
    if (state_ == State::kHeader) {
      headerBytes_ += n;
      recordHeader_ += n;
      self().OnHeaderText(p, n);
    } else {
      lineLength_ += n;
      if (residuesOn_) self().OnResidues(p, n);
    }
  }

  void EndLine(bool terminated, bool cr) {
    if (!terminated) {
      unterminated_ = true;
    } else if (cr) {
      ++crlfEnds_;
    } else {
      ++lfEnds_;
    }
    if (state_ == State::kHeader) recordHeaderCr_ = cr;
    if (state_ == State::kSequence) {
      // The file's last line, without an end, goes with the run before it
      // whatever that run's end (the reader drops the last line's end).
      if (!terminated && runOpen_) cr = runCr_;
      if (runOpen_ && lineLength_ == runLength_ && cr == runCr_) {
        ++runCount_;
      } else {
        CloseRun();
        runOpen_ = true;
        runLength_ = lineLength_;
        runCr_ = cr;
        runCount_ = 1;
        ++recordRuns_;
        ++lineRuns_;
      }
    }
    state_ = State::kLineStart;
  }

  State state_ = State::kLineStart;
  bool pendingCr_ = false;
  uint64_t lineLength_ = 0;
  bool recordOpen_ = false;
  uint64_t recordHeader_ = 0;  // the open record's header bytes
  bool recordHeaderCr_ = false;  // its header line ends in CR LF
  uint64_t recordRuns_ = 0;    // and line runs
  bool runOpen_ = false;
  uint64_t runLength_ = 0;
  bool runCr_ = false;         // the open run's lines end in CR LF
  uint64_t runCount_ = 0;
};

// The lines of a chunk as a worker found them, from a line start on, for
// the caller to follow in chunk order without splitting them again: runs
// of sequence lines of one length and line end, and the bytes of anything
// else (header lines, the unfinished last line), which the caller splits.
struct LineSegment {
  bool lines = false;  // a run of sequence lines, else bytes to split
  bool cr = false;     // those lines end in CR LF
  uint64_t at = 0;     // bytes: where in the chunk, and how many
  uint64_t size = 0;
  uint64_t length = 0;  // lines: residues of each, and how many
  uint64_t count = 0;
};

// Residues of short lines gathered into one span, so that the kernels
// that take them run on long spans rather than once a line; a line of
// kGatherBytes / 4 or more goes on its own.
constexpr size_t kGatherBytes = 16 * 1024;

template <class Residues>
class GatheredResidues {
 public:
  explicit GatheredResidues(Residues& residues) : residues_(residues) {}
  ~GatheredResidues() { Flush(); }
  void Add(const uint8_t* p, size_t n) {
    if (have_ + n > kGatherBytes || n >= kGatherBytes / 4) Flush();
    if (n >= kGatherBytes / 4) {
      residues_(p, n);
      return;
    }
    std::memcpy(bytes_ + have_, p, n);
    have_ += n;
  }
  void Flush() {
    if (have_ > 0) residues_(bytes_, have_);
    have_ = 0;
  }

 private:
  Residues& residues_;
  size_t have_ = 0;
  uint8_t bytes_[kGatherBytes];
};

// Splits the bytes [0, n) of a chunk from a line start on: `residues(p, k)`
// gets the contents of the sequence lines, in order (as LineReader passes
// them: without a CR before the LF, nor one at the very end, which may be a
// line end's; several lines' at once), `segments` the lines for
// FollowSegments.
template <class Residues>
void ScanLines(const uint8_t* p, size_t n, std::vector<LineSegment>& segments, Residues residues) {
  segments.clear();
  GatheredResidues<Residues> gathered(residues);
  const auto bytes = [&segments](size_t at, size_t size) {
    if (!segments.empty() && !segments.back().lines && segments.back().at + segments.back().size == at) {
      segments.back().size += size;
    } else {
      LineSegment s;
      s.at = at;
      s.size = size;
      segments.push_back(s);
    }
  };
  size_t at = 0;
  while (at < n) {
    const auto* lf = static_cast<const uint8_t*>(std::memchr(p + at, '\n', n - at));
    const size_t end = lf != nullptr ? static_cast<size_t>(lf - p) : n;
    const bool header = p[at] == '>';
    const bool cr = end > at && p[end - 1] == '\r';
    if (!header && end - cr > at) gathered.Add(p + at, end - cr - at);
    if (header || lf == nullptr) {
      bytes(at, (lf != nullptr ? end + 1 : n) - at);
    } else {
      const uint64_t length = end - cr - at;
      if (!segments.empty() && segments.back().lines && segments.back().length == length &&
          segments.back().cr == cr) {
        ++segments.back().count;
      } else {
        LineSegment s;
        s.lines = true;
        s.cr = cr;
        s.length = length;
        s.count = 1;
        segments.push_back(s);
      }
    }
    at = lf != nullptr ? end + 1 : n;
  }
}

// Follows a chunk's lines as ScanLines found them, residues off.
template <class Reader>
void FollowSegments(Reader& reader, const uint8_t* chunk, const std::vector<LineSegment>& segments) {
  reader.residuesOn_ = false;
  for (const LineSegment& s : segments) {
    if (s.lines) {
      reader.SkipLines(s.length, s.cr, s.count);
    } else {
      reader.Split(chunk + s.at, s.size);
    }
  }
  reader.residuesOn_ = true;
}

// Calls `change(i, lower)` for each i in [0, n) where the case of p[i]
// differs from the byte's before it (`lower`: whether that one was
// lowercase, updated), skipping the runs of one case with the kernel.
template <class Change>
inline void ForCaseChanges(const ResidueKernels& kernels, const uint8_t* p, size_t n, bool& lower, Change change) {
  for (size_t i = kernels.sameCasePrefix(p, n, lower); i < n; i += kernels.sameCasePrefix(p + i, n - i, lower)) {
    lower = !lower;
    change(i, lower);
  }
}

// The stored value of each byte in the lines layout: a-z folded to A-Z.
struct FoldTable {
  uint8_t value[256];
  constexpr FoldTable() : value() {
    for (int b = 0; b < 256; ++b) value[b] = static_cast<uint8_t>(IsLower(static_cast<uint8_t>(b)) ? b - 32 : b);
  }
};
constexpr FoldTable kFold;

}  // namespace

// Counts and runs of each value in a stream of residues.
struct SequenceCensus::Counts {
  int previous = -1;  // the last value, -1 before the first
  int first = -1;     // the first value, -1 before it
  uint64_t total = 0;
  // The count and the maximal runs of each value.
  uint64_t count[256] = {};
  uint64_t runs[256] = {};

  // `store` is kIdentity or kFold, the latter folding a-z to A-Z.
  void Add(const uint8_t* p, size_t n, const uint8_t (&store)[256]) {
    if (n == 0) return;
    if (first < 0) first = store[p[0]];
    unsigned last = previous < 0 ? 256u : static_cast<unsigned>(previous);
    AddValueCounts(p, n, store[static_cast<uint8_t>('a')] == 'A', last, count, runs);
    previous = static_cast<int>(last);
    total += n;
  }

  // The counts of the values that follow these (counted from their own
  // start): a run that goes on across the seam starts once.
  void Append(const Counts& next) {
    if (next.total == 0) return;
    for (int v = 0; v < 256; ++v) {
      count[v] += next.count[v];
      runs[v] += next.runs[v];
    }
    if (previous >= 0 && previous == next.first) --runs[previous];
    if (first < 0) first = next.first;
    previous = next.previous;
    total += next.total;
  }
};

class SequenceCensus::Lines : public LineReader<SequenceCensus::Lines> {
 public:
  // The record index is kept as the archive will hold it, so that the
  // writer can put it before the codes: with each header's and run's line
  // end (the low bit of its length), which Finish drops where the file's
  // lines all end alike.
  void OnHeaderText(const uint8_t* p, size_t n) { index->headers.append(reinterpret_cast<const char*>(p), n); }
  void OnRecordDone(uint64_t headerLength, bool cr, uint64_t runs) {
    PutVarint(index->records, WithLineEnd(headerLength, cr, true));
    PutVarint(index->records, runs);
  }
  void OnRunDone(uint64_t length, bool cr, uint64_t count) {
    PutVarint(index->runs, WithLineEnd(length, cr, true));
    PutVarint(index->runs, count);
  }
  void OnResidues(const uint8_t* p, size_t n) {
    const uint64_t at = residues.total;
    residues.Add(p, n, kFold.value);
    ForCaseChanges(kernels_, p, n, previousLower, [this, at](size_t i, bool lower) { CaseChange(at + i, lower); });
  }
  // At the end of the residues.
  void Finish() {
    EndSplit();
    if (previousLower) CloseCaseRun(residues.total);
  }

  // The residues that a ChunkResidues counted, as if they came next.
  void AppendResidues(const ChunkResidues& next);

  // At residue `at` a lowercase run begins (`lower`) or ends.
  void CaseChange(uint64_t at, bool lower) {
    if (lower) {
      caseStart = at;
    } else {
      CloseCaseRun(at);
    }
  }

  Counts residues;
  std::shared_ptr<SequenceIndexBytes> index = std::make_shared<SequenceIndexBytes>();
  uint64_t caseRuns = 0;
  uint64_t caseBytes = 0;
  bool previousLower = false;  // the last residue was lowercase

 private:
  void CloseCaseRun(uint64_t end) {
    caseBytes += VarintSize(caseStart - caseEnd) + VarintSize(end - caseStart);
    caseEnd = end;
    ++caseRuns;
  }

  uint64_t caseStart = 0;  // of the open run
  uint64_t caseEnd = 0;    // of the last run closed
  ResidueKernels kernels_ = ResidueKernels::Chosen();
};

namespace {

struct Identity {
  uint8_t value[256];
  constexpr Identity() : value() {
    for (int b = 0; b < 256; ++b) value[b] = static_cast<uint8_t>(b);
  }
};
constexpr Identity kIdentity;

// The alphabet for residues with these counts: for each code width, the
// values whose runs would cost the most as exceptions, and the width whose
// embedded archive plus the exceptions of the rest is smallest.
void ChooseAlphabet(const SequenceCensus::Counts& c, SequencePlan& plan) {
  int order[256];
  int distinct = 0;
  for (int v = 0; v < 256; ++v) {
    if (c.count[v] != 0) order[distinct++] = v;
  }
  std::sort(order, order + distinct, [&](int a, int b) {
    if (c.runs[a] != c.runs[b]) return c.runs[a] > c.runs[b];
    if (c.count[a] != c.count[b]) return c.count[a] > c.count[b];
    return a < b;
  });
  uint64_t bestCost = UINT64_MAX;
  int previousK = -1;
  for (int bits = 0; bits <= 8; ++bits) {
    const int k = std::min(1 << bits, distinct);
    if (k == previousK) continue;
    previousK = k;
    SequencePlan candidate;
    uint64_t exceptions = 0;
    for (int i = k; i < distinct; ++i) exceptions += c.runs[order[i]];
    int fill = k > 0 ? order[0] : 0;
    for (int i = 0; i < k; ++i) {
      candidate.inAlphabet[order[i]] = true;
      if (c.count[order[i]] > c.count[fill]) fill = order[i];
    }
    candidate.fill = static_cast<uint8_t>(fill);
    const int last = c.previous < 0 ? 0 : c.previous;
    candidate.lastResidue =
        candidate.inAlphabet[last] ? static_cast<uint8_t>(last) : candidate.fill;
    uint64_t present[256] = {};
    for (int i = 0; i < k; ++i) present[order[i]] = 1;
    candidate.entries = ListArchiveValues(present, c.total, candidate.lastResidue, candidate.list);
    candidate.width = CodeWidth(candidate.entries);
    candidate.embeddedSize = ArchiveSize(candidate.entries, c.total);
    const uint64_t cost = candidate.embeddedSize + exceptions * kExceptionEntryBytes;
    if (cost < bestCost) {
      bestCost = cost;
      std::copy(std::begin(candidate.inAlphabet), std::end(candidate.inAlphabet),
                std::begin(plan.inAlphabet));
      plan.fill = candidate.fill;
      plan.lastResidue = candidate.lastResidue;
      std::copy(std::begin(candidate.list), std::end(candidate.list), std::begin(plan.list));
      plan.entries = candidate.entries;
      plan.width = candidate.width;
      plan.embeddedSize = candidate.embeddedSize;
      plan.exceptions = exceptions;
    }
  }
  plan.residues = c.total;
  for (int v = 0; v < 256; ++v) {
    if (c.count[v] != 0 && !plan.inAlphabet[v]) plan.exceptionValues[v / 8] |= static_cast<uint8_t>(1u << (v % 8));
  }
}

// The bytes of a version 2 archive of a file of `length` bytes that do not
// depend on its contents: the head, the seek and check tables, the tail.
uint64_t FixedBytes(uint64_t length) {
  const uint64_t seekPoints = (length + (uint64_t{1} << kSeekShift) - 1) >> kSeekShift;
  return kSequenceHeadSize + seekPoints * kSeekEntryBytes + CheckBlocks(length) * kCheckEntryBytes +
         kSequenceTailBytes;
}

}  // namespace

// The residues of a chunk's lines from a line start on, counted on a
// worker of CountSequenceFile: their counts, and where their case changes,
// the first residue counted as a change (to firstLower), the later ones
// alternating.
class SequenceCensus::ChunkResidues {
 public:
  void OnResidues(const uint8_t* p, size_t n) {
    const uint64_t at = residues.total;
    if (at == 0) {
      firstLower = IsLower(p[0]);
      lower_ = !firstLower;
    }
    residues.Add(p, n, kFold.value);
    ForCaseChanges(kernels_, p, n, lower_, [this, at](size_t i, bool) {
      changes.push_back(static_cast<uint32_t>(at + i));  // below the chunk's size
    });
  }

  Counts residues;
  std::vector<uint32_t> changes;
  bool firstLower = false;

 private:
  bool lower_ = false;
  ResidueKernels kernels_ = ResidueKernels::Chosen();
};

void SequenceCensus::Lines::AppendResidues(const ChunkResidues& next) {
  const uint64_t at = residues.total;
  bool lower = next.firstLower;
  for (const uint32_t i : next.changes) {
    if (lower != previousLower) CaseChange(at + i, lower);
    previousLower = lower;
    lower = !lower;
  }
  residues.Append(next.residues);
}

SequenceCensus::SequenceCensus() : raw_(new Counts), lines_(new Lines) {}
SequenceCensus::~SequenceCensus() = default;

void SequenceCensus::Add(const uint8_t* bytes, size_t n) {
  if (n == 0) return;
  raw_->Add(bytes, n, kIdentity.value);
  lines_->Split(bytes, n);
}

namespace {

// The record index without the line end in each length's low bit.
std::shared_ptr<const SequenceIndexBytes> WithoutLineEnds(const SequenceIndexBytes& with) {
  auto without = std::make_shared<SequenceIndexBytes>();
  const auto shift = [](const std::vector<uint8_t>& from, std::vector<uint8_t>& to) {
    const uint8_t* p = from.data();
    const uint8_t* end = p + from.size();
    uint64_t length = 0, count = 0;
    while (p < end && GetVarint(p, end, length) && GetVarint(p, end, count)) {
      PutVarint(to, length >> 1);
      PutVarint(to, count);
    }
  };
  shift(with.records, without->records);
  shift(with.runs, without->runs);
  without->headers = with.headers;
  return without;
}

}  // namespace

void SequenceCensus::Finish() {
  lines_->Finish();
  SequencePlan raw;
  raw.layout = SequenceLayout::kRaw;
  raw.length = raw_->total;
  ChooseAlphabet(*raw_, raw);
  raw.archiveSize = FixedBytes(raw.length) + raw.embeddedSize + raw.exceptions * kExceptionEntryBytes;
  plan_ = raw;
  linesPlan_.reset();

  const Lines& l = *lines_;
  // Lines that end both in LF and in CR LF keep each run's and header's
  // end in the record index; else one flag says it for the file.
  const bool mixed = l.lfEnds_ > 0 && l.crlfEnds_ > 0;
  auto lines = std::make_unique<SequencePlan>();
  lines->layout = SequenceLayout::kLines;
  lines->length = l.length_;
  lines->crlf = !mixed && l.crlfEnds_ > 0;
  lines->mixedEnds = mixed;
  lines->unterminated = l.unterminated_;
  lines->headerless = l.headerless_;
  lines->records = l.records_;
  lines->lineRuns = l.lineRuns_;
  lines->headerBytes = l.headerBytes_;
  lines->caseRuns = l.caseRuns;
  lines->caseBytes = l.caseBytes;
  ChooseAlphabet(l.residues, *lines);
  lines->index = mixed ? l.index : WithoutLineEnds(*l.index);
  lines->recordBytes = lines->index->records.size();
  lines->lineRunBytes = lines->index->runs.size();
  lines->archiveSize = FixedBytes(lines->length) + lines->embeddedSize + lines->recordBytes +
                       lines->lineRunBytes + lines->headerBytes + lines->caseBytes +
                       lines->exceptions * kExceptionEntryBytes;
  lines->chunkBytes = chunkBytes_;
  lines->chunkResidues = std::move(chunkResidues_);
  linesPlan_ = std::move(lines);
  // A FASTA file (one that begins with a header line, as samtools faidx
  // reads it) keeps its records, whatever they cost, so that its regions
  // can be read by name; so does one with header lines further on unless
  // that costs more than a sixteenth, or 256 bytes on a small file.
  const uint64_t slack = raw.archiveSize / 16 + 256;
  const bool fasta = !l.headerless_ && l.records_ > 0;
  const bool records = l.records_ > (l.headerless_ ? 1u : 0u);
  const uint64_t linesSize = linesPlan_->archiveSize;
  if (linesSize < raw.archiveSize || fasta || (records && linesSize <= raw.archiveSize + slack)) UseLines();
}

void SequenceCensus::UseLines() {
  if (plan_.layout == SequenceLayout::kLines || !linesPlan_) return;
  plan_ = std::move(*linesPlan_);
  linesPlan_.reset();
}

void SequenceCensus::ListValues(Listing& listing) const {
  const Counts& raw = *raw_;
  if (raw.total == 0) return;
  ByteCensus values;
  for (int v = 0; v < 256; ++v) {
    const uint8_t value = static_cast<uint8_t>(v);
    if (raw.count[v] != 0) values.Add(&value, 1);
  }
  listing.Append(values, raw.total, static_cast<uint8_t>(raw.previous));
}

vorn_status SequenceCensus::CountFile(int fd, uint64_t from, uint64_t size, const Plan& plan,
                                      const Progress& progress) {
  // Per slot (see ReadFileInChunks): the chunk's raw counts, where its
  // first line starts, and the residues of its lines from there on.
  struct ChunkCensus {
    Counts raw;
    size_t lineStart = 0;
    std::unique_ptr<ChunkResidues> lines;
    std::vector<LineSegment> segments;  // from lineStart on
  };
  std::vector<ChunkCensus> slots;
  try {
    slots.resize(kMostSlots);
  } catch (const std::bad_alloc&) {
    return VORN_ERROR_NO_MEMORY;
  }
  const ChunkStep work = [&slots](uint64_t, const uint8_t* bytes, size_t n, size_t slot) {
    ChunkCensus& c = slots[slot];
    try {
      c.raw = Counts();
      c.raw.Add(bytes, n, kIdentity.value);
      const auto* lf = static_cast<const uint8_t*>(std::memchr(bytes, '\n', n));
      c.lineStart = lf != nullptr ? static_cast<size_t>(lf - bytes) + 1 : n;
      c.lines = std::make_unique<ChunkResidues>();
      ChunkResidues& residues = *c.lines;
      ScanLines(bytes + c.lineStart, n - c.lineStart, c.segments,
                [&residues](const uint8_t* p, size_t k) { residues.OnResidues(p, k); });
    } catch (const std::bad_alloc&) {
      return Outcome{Failure::kNoMemory, ENOMEM};
    }
    return Outcome{};
  };
  // In chunk order: the raw counts appended; the chunk's first line, which
  // goes on from the chunk before, split with its residues; the lines from
  // there followed as the worker found them, without their residues, which
  // it counted (it began at a line start, as this reader is there).
  uint64_t counted = 0;
  const ChunkStep take = [this, &slots, &progress, &counted](uint64_t, const uint8_t* bytes, size_t n, size_t slot) {
    ChunkCensus& c = slots[slot];

    raw_->Append(c.raw);
    Lines& lines = *lines_;
    lines.Split(bytes, c.lineStart);
    chunkResidues_.push_back(lines.residues.total);
    lines.AppendResidues(*c.lines);
    FollowSegments(lines, bytes + c.lineStart, c.segments);
    counted += n;
    if (progress) progress(counted);
    return Outcome{};
  };
  chunkBytes_ = plan.chunkBytes;
  chunkResidues_.clear();
  try {
    chunkResidues_.reserve((size + plan.chunkBytes - 1) / plan.chunkBytes);
  } catch (const std::bad_alloc&) {
    return VORN_ERROR_NO_MEMORY;
  }
  const Outcome outcome = ReadFileInChunks(fd, size, plan, work, take, from);
  if (outcome.failure == Failure::kNoMemory) return VORN_ERROR_NO_MEMORY;
  if (!outcome.ok()) {
    // A file that ended first as engine::ReadAt reports it (EIO).
    errno = outcome.failure == Failure::kChanged ? EIO : outcome.error;
    return VORN_ERROR_IO;
  }
  Finish();
  return VORN_OK;
}

vorn_status CountSequenceFile(int fd, uint64_t from, uint64_t size, const Plan& plan, SequenceCensus& census,
                              const Progress& progress) {
  return census.CountFile(fd, from, size, plan, progress);
}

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

  vorn_status Add(const uint8_t* bytes, size_t n) {
    if (status_ != VORN_OK) return status_;
    if (!Start()) return status_;
    checker_.Add(bytes, n);
    if (plan_.layout == SequenceLayout::kRaw) {
      length_ += n;
      Store(bytes, n, false);
    } else {
      Split(bytes, n);
    }
    if (status_ == VORN_OK) MoveCaseRuns();
    return status_;
  }

  // The whole file at `from` of `fd`, in chunks on the threads of
  // `threads` (see EncodeSequenceFile).
  vorn_status AddFile(int fd, uint64_t from, const Plan& threads);

  vorn_status Finish() {
    if (status_ != VORN_OK || !Start()) return status_;
    if (plan_.layout == SequenceLayout::kLines) EndSplit();
    if (!Flush(true)) return status_;
    if (!Matches()) return status_ = VORN_ERROR_CHANGED;
    if (!MoveCaseRuns(true)) return status_;
    if (caseTable_.size() != plan_.caseBytes) return status_ = VORN_ERROR_CHANGED;
    checker_.Finish();
    if (checks_.size() != CheckBlocks(plan_.length)) return status_ = VORN_ERROR_CHANGED;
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
    if (!out_(tail.data(), tail.size())) return status_ = VORN_ERROR_IO;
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
      status_ = VORN_ERROR_NO_MEMORY;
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
    status_ = VORN_ERROR_IO;
    return false;
  }

  // One entry for each seek point of the file: where the case runs and
  // exceptions that end after its first residue begin.
  bool SeekTable(std::vector<uint8_t>& table) {
    std::vector<uint64_t> firstResidue;
    const vorn_status status = SequenceArchive::SeekResidues(plan_, firstResidue);
    if (status != VORN_OK) {
      status_ = status;
      return false;
    }
    try {
      table.reserve(static_cast<size_t>(firstResidue.size() * kSeekEntryBytes));
    } catch (const std::bad_alloc&) {
      status_ = VORN_ERROR_NO_MEMORY;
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
      status_ = VORN_ERROR_CHANGED;
      return;
    }
    residues_.Append(chunk);
    Buffer(stored, packed.lead);
    if (status_ != VORN_OK || !Flush(false)) return;
    if (residues_.position_ > plan_.residues) {  // it grew
      status_ = VORN_ERROR_CHANGED;
      return;
    }
    if (packed.groups > 0 &&
        !out_(packed.codes.get(), static_cast<size_t>(PackedBytes(packed.groups, plan_.width)))) {
      status_ = VORN_ERROR_IO;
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
        status_ = VORN_ERROR_NO_MEMORY;
        return false;
      }
    }
    residues_.MoveCaseRuns(caseTable_, caseEnd_, caseRunsMoved_, all);
    if (caseTable_.size() <= plan_.caseBytes) return true;
    status_ = VORN_ERROR_CHANGED;
    return false;
  }

  // Encodes the whole groups buffered (all of them at the end).
  bool Flush(bool end) {
    const size_t count = end ? have_ : have_ / 8 * 8;
    if (count == 0) return true;
    if (residues_.position_ > plan_.residues) {  // it grew
      status_ = VORN_ERROR_CHANGED;
      return false;
    }
    if (!EncodeSpan(encoder_, buffer_.get(), count, packed_.get(), kResidueBlock + kCodecSlop)) {
      status_ = VORN_ERROR_CHANGED;
      return false;
    }
    if (!out_(packed_.get(), static_cast<size_t>(PackedBytes(count, plan_.width)))) {
      status_ = VORN_ERROR_IO;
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
  vorn_status status_ = VORN_OK;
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

vorn_status SequenceWriter::Builder::AddFile(int fd, uint64_t from, const Plan& threads) {
  if (status_ != VORN_OK || !Start()) return status_;
  const bool lines = plan_.layout == SequenceLayout::kLines;
  const size_t chunkBytes = threads.chunkBytes;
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
    return status_ = VORN_ERROR_NO_MEMORY;
  }
  const ChunkStep work = [&](uint64_t chunk, const uint8_t* bytes, size_t n, size_t slot) {
    ChunkCodes& c = slots[slot];
    try {
      if (!c.stored) c.stored.reset(new (std::nothrow) uint8_t[chunkBytes]);
      if (packOnWorkers && !c.packed.codes) c.packed.codes.reset(new (std::nothrow) uint8_t[codesRoom]);
      if (!c.stored || (packOnWorkers && !c.packed.codes)) return Outcome{Failure::kNoMemory, ENOMEM};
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
        return Outcome{Failure::kChanged, 0};  // a value without a code: not the first pass's bytes
      }
    } catch (const std::bad_alloc&) {
      return Outcome{Failure::kNoMemory, ENOMEM};
    }
    return Outcome{};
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
    if (status_ == VORN_OK && packOnWorkers) {
      AppendPacked(c.store->store, c.stored.get(), c.packed);
    } else if (status_ == VORN_OK) {
      AppendStored(c.store->store, c.stored.get());
    }
    if (lines && status_ == VORN_OK) FollowSegments(*this, bytes + c.lineStart, c.segments);
    if (status_ == VORN_OK) MoveCaseRuns();
    return status_ == VORN_OK ? Outcome{} : Outcome{Failure::kWrite, errno};
  };
  const Outcome outcome = ReadFileInChunks(fd, plan_.length, threads, work, take, from);
  if (status_ != VORN_OK) return status_;  // a failed write, or the input grew
  if (outcome.failure == Failure::kNoMemory) return status_ = VORN_ERROR_NO_MEMORY;
  if (outcome.failure == Failure::kChanged) return status_ = VORN_ERROR_CHANGED;  // it shrank
  if (!outcome.ok()) {
    errno = outcome.error;
    return status_ = VORN_ERROR_IO;
  }
  // A byte past the first pass's length: the file grew.
  uint8_t beyond = 0;
  const int64_t got = ReadUpTo(fd, &beyond, 1, from + plan_.length);
  if (got < 0) return status_ = VORN_ERROR_IO;
  if (got > 0) return status_ = VORN_ERROR_CHANGED;
  return VORN_OK;
}

SequenceWriter::SequenceWriter(const SequencePlan& plan, const ByteSink& out)
    : builder_(new Builder(plan, out)) {}
SequenceWriter::~SequenceWriter() = default;
vorn_status SequenceWriter::Add(const uint8_t* bytes, size_t n) { return builder_->Add(bytes, n); }
vorn_status SequenceWriter::Finish() { return builder_->Finish(); }
vorn_status SequenceWriter::AddFile(int fd, uint64_t from, const Plan& threads) {
  return builder_->AddFile(fd, from, threads);
}

vorn_status EncodeSequenceFile(int fd, uint64_t from, const SequencePlan& plan, const ByteSink& out,
                               const Plan& threads) {
  SequenceWriter writer(plan, out);
  const vorn_status status = writer.AddFile(fd, from, threads);
  return status != VORN_OK ? status : writer.Finish();
}

vorn_status CountSequenceInput(int fd, SequenceCensus& census, const ByteSink& seen,
                               size_t blockSize) {
  const vorn_status status = ForEachBlock(fd, blockSize, [&](const uint8_t* bytes, size_t got) {
    census.Add(bytes, got);
    return seen && got > 0 && !seen(bytes, got) ? VORN_ERROR_IO : VORN_OK;
  });
  if (status == VORN_OK) census.Finish();
  return status;
}

vorn_status EncodeSequenceInput(int fd, const SequencePlan& plan, const ByteSink& out,
                                size_t blockSize) {
  SequenceWriter writer(plan, out);
  const vorn_status status =
      ForEachBlock(fd, blockSize, [&writer](const uint8_t* bytes, size_t got) { return writer.Add(bytes, got); });
  return status != VORN_OK ? status : writer.Finish();
}

vorn_status CompressSequence(const uint8_t* src, size_t n, std::vector<uint8_t>& archive) {
  SequenceCensus census;
  census.Add(src, n);
  census.Finish();
  archive.clear();
  const ByteSink out = [&archive](const uint8_t* bytes, size_t size) {
    archive.insert(archive.end(), bytes, bytes + size);
    return true;
  };
  SequenceWriter writer(census.plan(), out);
  const vorn_status status = writer.Add(src, n);
  return status != VORN_OK ? status : writer.Finish();
}

bool HasSequenceMagic(const uint8_t* head) { return std::memcmp(head, kSequenceMagic, 4) == 0; }

// ---- Reading ----

namespace {

// Where the fields of a version 2 head are (the counts from byte 8 on are
// as in version 1).
constexpr size_t kIndexCheckAt = 96;
constexpr size_t kExceptionValuesAt = 104;
constexpr size_t kFillAt = 136;  // the value stored in the exceptions' places
constexpr size_t kSeekShiftAt = 137;
constexpr size_t kReservedAt = 138;
constexpr size_t kHeadCheckAt = 152;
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
  int fill = -1;  // version 2
};

size_t HeadSizeOf(uint8_t version) { return version == 1 ? kSequenceHeadSizeV1 : kSequenceHeadSize; }

// The head in the first `got` bytes at `p`.
vorn_status ParseHead(const uint8_t* p, size_t got, HeadFields& h) {
  if (got < 4 || !HasSequenceMagic(p)) return VORN_ERROR_NOT_ARCHIVE;
  if (got < 8) return VORN_ERROR_DAMAGED;
  h.version = p[4];
  if ((h.version != 1 && h.version != 2) || got < HeadSizeOf(h.version)) return VORN_ERROR_DAMAGED;
  if (h.version == 2 && CheckOf(p, kHeadCheckAt) != GetU64(p + kHeadCheckAt)) return VORN_ERROR_DAMAGED;
  h.layout = p[5];
  h.flags = p[6];
  h.blockShift = p[7];
  if (h.layout > 1 || (h.flags & ~kKnownFlags) != 0) return VORN_ERROR_DAMAGED;
  if ((h.flags & kFlagMixedEnds) != 0 && (h.version == 1 || (h.flags & kFlagCrlf) != 0)) return VORN_ERROR_DAMAGED;
  if (h.version == 1 ? h.blockShift != 0
                     : h.blockShift < kSmallestBlockShift || h.blockShift > kLargestBlockShift) {
    return VORN_ERROR_DAMAGED;
  }
  uint64_t* const fields[] = {&h.length,       &h.residues,    &h.records,  &h.recordBytes,
                              &h.lineRuns,     &h.lineRunBytes, &h.headerBytes, &h.caseRuns,
                              &h.caseBytes,    &h.exceptions,  &h.embeddedSize};
  for (size_t i = 0; i < std::size(fields); ++i) *fields[i] = GetU64(p + 8 + 8 * i);
  if (h.version == 2) {
    h.indexCheck = GetU64(p + kIndexCheckAt);
    std::memcpy(h.exceptionValues, p + kExceptionValuesAt, sizeof h.exceptionValues);
    h.fill = p[kFillAt];
    h.seekShift = p[kSeekShiftAt];
    if (h.seekShift < h.blockShift || h.seekShift > kLargestBlockShift) return VORN_ERROR_DAMAGED;
    for (size_t i = kReservedAt; i < kHeadCheckAt; ++i) {
      if (p[i] != 0) return VORN_ERROR_DAMAGED;
    }
  }
  if (h.layout == static_cast<uint8_t>(SequenceLayout::kRaw) &&
      (h.flags != 0 || h.records != 0 || h.recordBytes != 0 || h.lineRuns != 0 || h.lineRunBytes != 0 ||
       h.headerBytes != 0 || h.caseRuns != 0 || h.caseBytes != 0 || h.residues != h.length)) {
    return VORN_ERROR_DAMAGED;
  }
  // An entry takes at least two bytes, so no count exceeds its table's bytes.
  if (h.records > h.recordBytes / 2 || h.lineRuns > h.lineRunBytes / 2 || h.caseRuns > h.caseBytes / 2)
    return VORN_ERROR_DAMAGED;
  return VORN_OK;
}

// Pieces of 2^shift bytes of a file of `length` (the last may be shorter).
uint64_t PiecesOf(uint64_t length, int shift) {
  return (length >> shift) + ((length & ((uint64_t{1} << shift) - 1)) != 0);
}

// The archive's size that the head gives; false when it overflows.
bool SizeFromHead(const HeadFields& h, uint64_t& total) {
  total = HeadSizeOf(h.version);
  if (!CheckedAdd(total, h.embeddedSize) || !CheckedAdd(total, h.recordBytes) ||
      !CheckedAdd(total, h.lineRunBytes) || !CheckedAdd(total, h.headerBytes) ||
      !CheckedAdd(total, h.caseBytes) || !MulAdd(total, h.exceptions, kExceptionEntryBytes)) {
    return false;
  }
  if (h.version == 1) return true;
  return MulAdd(total, PiecesOf(h.length, h.seekShift), kSeekEntryBytes) &&
         MulAdd(total, PiecesOf(h.length, h.blockShift), kCheckEntryBytes) && CheckedAdd(total, kSequenceTailBytes);
}

// Calls `apply(from, to, index)` for the parts of the runs (sorted, apart)
// that lie in [first, end), in residue coordinates.
template <class Apply>
void ForRunsIn(const std::vector<uint64_t>& starts, const std::vector<uint64_t>& lengths,
               uint64_t first, uint64_t end, Apply apply) {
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
  ForRunsIn(runs.exceptionStart, runs.exceptionLength, first, end, [&](uint64_t a, uint64_t b, size_t i) {
    uint8_t* p = dst + (a - first);
    const size_t k = static_cast<size_t>(b - a);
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
    const uint64_t start = GetU64(p), length = GetU64(p + 8);
    if (start < previousEnd || length == 0 || start > residues || length > residues - start) return false;
    previousEnd = start + length;
    if (start >= end) break;
    if (previousEnd <= first) continue;
    runs.exceptionStart.push_back(start);
    runs.exceptionLength.push_back(length);
    runs.exceptionValue.push_back(p[16]);
  }
  return true;
}

}  // namespace

vorn_status SequenceMemberSize(const uint8_t* head, size_t got, uint64_t& size) {
  HeadFields h;
  const vorn_status status = ParseHead(head, got, h);
  if (status != VORN_OK) return status;
  return SizeFromHead(h, size) ? VORN_OK : VORN_ERROR_DAMAGED;
}

vorn_status SequenceArchive::Open(ArchiveReadAt read, uint64_t size) {
  *this = SequenceArchive();
  read_ = std::move(read);
  archiveSize_ = size;
  if (size < 4) return VORN_ERROR_NOT_ARCHIVE;
  std::vector<uint8_t> first;
  try {
    first.resize(static_cast<size_t>(std::min(size, kOpenReadBytes)));
  } catch (const std::bad_alloc&) {
    return VORN_ERROR_NO_MEMORY;
  }
  if (const vorn_status got = read_(first.data(), first.size(), 0); got != VORN_OK) return got;
  HeadFields h;
  const vorn_status status = ParseHead(first.data(), first.size(), h);
  if (status != VORN_OK) return status;
  uint64_t total = 0;
  if (!SizeFromHead(h, total) || total != size) return VORN_ERROR_DAMAGED;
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
  std::memcpy(exceptionValues_, h.exceptionValues, sizeof exceptionValues_);
  fill_ = h.fill;
  const vorn_status opened = version_ == 1 ? OpenVersion1(first.data()) : OpenVersion2(first);
  if (opened != VORN_OK) return opened;
  const vorn_status built = BuildPieces((h.flags & kFlagHeaderless) != 0, unterminated_);
  if (built != VORN_OK || !checked() || size > kOpenReadBytes) return built;
  // An archive that the first read held whole is checked whole: then any
  // damage is found by every reader, whatever it reads of it.
  return VerifyWhole();
}

vorn_status SequenceArchive::VerifyWhole() const {
  const vorn_status verified = Verify();
  if (verified != VORN_OK) return verified;
  std::unique_ptr<uint8_t[]> block(new (std::nothrow) uint8_t[kStepBytes]);
  if (!block) return VORN_ERROR_NO_MEMORY;
  for (uint64_t at = 0; at < length_; at += kStepBytes) {
    const vorn_status status = ReadBlocks(at, block.get(), static_cast<size_t>(std::min(kStepBytes, length_ - at)));
    if (status != VORN_OK) return status;
  }
  return VORN_OK;
}

vorn_status SequenceArchive::ReadRecordIndex(const uint8_t* p, uint64_t records, uint64_t recordBytes,
                                             uint64_t lineRuns, uint64_t lineRunBytes, uint64_t headerBytes) {
  try {
    records_.reserve(SizeOrMost(records));
    lineRuns_.reserve(SizeOrMost(lineRuns));
  } catch (const std::bad_alloc&) {
    return VORN_ERROR_NO_MEMORY;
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
  const auto ending = [this, fileEnding](uint64_t& length) {
    if (!mixedEnds_) return fileEnding;
    const int e = (length & 1) != 0 ? 2 : 1;
    length >>= 1;
    return e;
  };
  const bool read = pairs(recordBytes, records, [&](uint64_t headerLength, uint64_t runs) {
    SequenceRecord record;
    record.headerEnding = ending(headerLength);
    record.headerLength = headerLength;
    record.runs = runs;
    records_.push_back(record);
  }) && pairs(lineRunBytes, lineRuns, [&](uint64_t length, uint64_t count) {
    const int e = ending(length);
    lineRuns_.push_back({length, count, e});
  });
  if (!read) return VORN_ERROR_DAMAGED;
  try {
    headerText_.assign(reinterpret_cast<const char*>(p), SizeOrMost(headerBytes));
  } catch (const std::bad_alloc&) {
    return VORN_ERROR_NO_MEMORY;
  }
  return VORN_OK;
}

vorn_status SequenceArchive::OpenVersion1(const uint8_t* head) {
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
  if (const vorn_status got = read_(embedded, embeddedHead, kSequenceHeadSizeV1); got != VORN_OK) return got;
  if (ReadLayout(embedded, embeddedSize_, embedded_) != VORN_OK) return VORN_ERROR_DAMAGED;
  uint64_t codes = 0;
  uint8_t last = 0;
  if (embedded_.codeBytes > 0) {
    if (const vorn_status got = read_(&last, 1, kSequenceHeadSizeV1 + embeddedSize_ - 1); got != VORN_OK) return got;
  }
  if (RestoredLength(embedded_, last, codes) != VORN_OK || codes != residues_)
    return VORN_ERROR_DAMAGED;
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
    return VORN_ERROR_NO_MEMORY;
  }
  if (tableBytes > 0) {
    const vorn_status got = read_(tables.data(), tables.size(), kSequenceHeadSizeV1 + embeddedSize_);
    if (got != VORN_OK) return got;
  }
  const vorn_status status =
      ReadRecordIndex(tables.data(), records, recordBytes, lineRuns, lineRunBytes, headerBytes);
  if (status != VORN_OK) return status;
  const uint8_t* p = tables.data() + recordBytes + lineRunBytes + headerBytes;
  // Case runs: sorted, apart, each inside the residues.
  const uint8_t* end = p + caseBytes_;
  uint64_t caseEnd = 0;
  for (uint64_t i = 0; i < caseRuns_; ++i) {
    uint64_t gap = 0, length = 0;
    if (!GetVarint(p, end, gap) || !GetVarint(p, end, length)) return VORN_ERROR_DAMAGED;
    uint64_t start = caseEnd;
    if (!CheckedAdd(start, gap) || length == 0 || start > residues_ || length > residues_ - start)
      return VORN_ERROR_DAMAGED;
    runs_.caseStart.push_back(start);
    runs_.caseLength.push_back(length);
    caseEnd = start + length;
  }
  if (p != end) return VORN_ERROR_DAMAGED;
  if (!TakeExceptions(p, exceptions_, residues_, 0, residues_, runs_)) return VORN_ERROR_DAMAGED;
  for (const uint8_t v : runs_.exceptionValue) exceptionValues_[v / 8] |= static_cast<uint8_t>(1u << (v % 8));
  return VORN_OK;
}

vorn_status SequenceArchive::OpenVersion2(const std::vector<uint8_t>& firstRead) {
  std::vector<uint8_t> first = firstRead;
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
      return VORN_ERROR_NO_MEMORY;
    }
    if (const vorn_status got = read_(first.data() + had, first.size() - had, had); got != VORN_OK) return got;
  }
  const uint8_t* index = first.data() + kSequenceHeadSize;
  if (CheckOf(index, static_cast<size_t>(indexBytes)) != GetU64(first.data() + kIndexCheckAt))
    return VORN_ERROR_DAMAGED;
  const vorn_status status = ReadRecordIndex(index, records, recordBytes, lineRuns, lineRunBytes, headerBytes);
  if (status != VORN_OK) return status;
  if (ReadLayout(first.data() + embeddedAt, embeddedSize_, embedded_) != VORN_OK ||
      embedded_.codeBytes != PackedBytes(residues_, embedded_.width)) {
    return VORN_ERROR_DAMAGED;
  }
  codesAt_ = embeddedAt + embedded_.codesAt;
  uint16_t symbolOf[256];
  IndexSymbols(embedded_, symbolOf);
  decoder_.emplace(symbolOf, static_cast<int16_t>(embedded_.width));
  blockBytes_ = uint64_t{1} << first[7];
  blocks_ = PiecesOf(length_, first[7]);
  seekBytes_ = uint64_t{1} << first[kSeekShiftAt];
  seekPoints_ = PiecesOf(length_, first[kSeekShiftAt]);
  caseAt_ = embeddedAt + embeddedSize_;
  exceptionsAt_ = caseAt_ + caseBytes_;
  seekTableAt_ = exceptionsAt_ + exceptions_ * kExceptionEntryBytes;
  checkTableAt_ = seekTableAt_ + seekPoints_ * kSeekEntryBytes;
  tailAt_ = checkTableAt_ + blocks_ * kCheckEntryBytes;
  return VORN_OK;
}

vorn_status SequenceArchive::BuildPieces(bool headerless, bool unterminated) {
  if (layout_ == SequenceLayout::kRaw) {
    if (length_ > 0) {
      SequencePiece all;
      all.size = length_;
      all.lineLength = length_;
      all.lines = 1;
      pieces_.push_back(all);
    }
    return VORN_OK;
  }
  if (headerless && (records_.empty() || records_[0].runs == 0)) return VORN_ERROR_DAMAGED;
  if (unterminated && records_.empty()) return VORN_ERROR_DAMAGED;
  uint64_t at = 0, residue = 0, headerAt = 0, run = 0;
  for (size_t r = 0; r < records_.size(); ++r) {
    SequenceRecord& record = records_[r];
    record.hasHeader = !(headerless && r == 0);
    record.at = at;
    record.residueAt = residue;
    if (!record.hasHeader && record.headerLength != 0) return VORN_ERROR_DAMAGED;
    if (record.hasHeader) {
      if (record.headerLength > headerText_.size() - headerAt) return VORN_ERROR_DAMAGED;
      record.headerAt = headerAt;
      SequencePiece header;
      header.at = at;
      header.size = 1 + record.headerLength + static_cast<uint64_t>(record.headerEnding);
      header.residueAt = residue;
      header.header = true;
      header.headerAt = headerAt;
      header.ending = record.headerEnding;
      headerAt += record.headerLength;
      if (!CheckedAdd(at, header.size)) return VORN_ERROR_DAMAGED;
      pieces_.push_back(header);
    }
    record.sequenceAt = at;
    if (record.runs > lineRuns_.size() - run) return VORN_ERROR_DAMAGED;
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
      if (lines.count == 0 || !MulAdd(piece.size, lines.length + ending, lines.count) ||
          lines.length > UINT64_MAX - ending || !MulAdd(residue, lines.length, lines.count) ||
          !CheckedAdd(at, piece.size)) {
        return VORN_ERROR_DAMAGED;
      }
      pieces_.push_back(piece);
    }
    record.residues = residue - record.residueAt;
    record.end = at;
  }
  if (headerAt != headerText_.size() || run != lineRuns_.size() || residue != residues_)
    return VORN_ERROR_DAMAGED;
  if (unterminated) {
    // The file's last line has no line end: it becomes a piece of its own.
    SequencePiece& last = pieces_.back();
    const int ending = last.ending;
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
    if (end.size == 0) pieces_.pop_back();
  }
  return at == length_ ? VORN_OK : VORN_ERROR_DAMAGED;
}

size_t SequenceArchive::PieceAt(uint64_t offset) const {
  const auto after = std::upper_bound(pieces_.begin(), pieces_.end(), offset,
                                      [](uint64_t x, const SequencePiece& p) { return x < p.at; });
  return static_cast<size_t>(after - pieces_.begin()) - 1;
}

uint64_t SequenceArchive::ResidueAt(uint64_t offset) const {
  if (offset >= length_) return residues_;
  const SequencePiece& p = pieces_[PieceAt(offset)];
  if (p.header) return p.residueAt;
  const uint64_t stride = p.lineLength + static_cast<uint64_t>(p.ending);
  const uint64_t q = offset - p.at;
  return p.residueAt + q / stride * p.lineLength + std::min(q % stride, p.lineLength);
}

vorn_status SequenceArchive::DecodeResidues(uint64_t first, uint8_t* dst, size_t n) const {
  if (n == 0) return VORN_OK;
  return DecodeCodesAt(*decoder_, codesAt_, first, n, dst,
                       [this](uint8_t* packed, size_t bytes, uint64_t offset) {
                         return read_(packed, bytes, offset);
                       });
}

vorn_status SequenceArchive::ReadEntries(uint64_t tableAt, uint64_t entryBytes, uint64_t first, uint64_t count,
                                         std::vector<uint8_t>& bytes) const {
  try {
    bytes.resize(static_cast<size_t>(count * entryBytes));
  } catch (const std::bad_alloc&) {
    return VORN_ERROR_NO_MEMORY;
  }
  return count > 0 ? read_(bytes.data(), bytes.size(), tableAt + first * entryBytes) : VORN_OK;
}

vorn_status SequenceArchive::ReadSeekEntries(uint64_t first, uint64_t count,
                                             std::vector<SeekEntry>& entries) const {
  std::vector<uint8_t> bytes;
  const vorn_status status = ReadEntries(seekTableAt_, kSeekEntryBytes, first, count, bytes);
  if (status != VORN_OK) return status;
  entries.resize(static_cast<size_t>(count));
  for (size_t i = 0; i < entries.size(); ++i) {
    const uint8_t* p = bytes.data() + i * kSeekEntryBytes;
    SeekEntry& e = entries[i];
    e.caseAt = GetU64(p);
    e.caseEnd = GetU64(p + 8);
    e.exception = GetU64(p + 16);
    if (e.caseAt > caseBytes_ || e.caseEnd > residues_ || e.exception > exceptions_) return VORN_ERROR_DAMAGED;
  }
  return VORN_OK;
}

vorn_status SequenceArchive::ReadChecks(uint64_t first, uint64_t count, std::vector<uint64_t>& checks) const {
  std::vector<uint8_t> bytes;
  const vorn_status status = ReadEntries(checkTableAt_, kCheckEntryBytes, first, count, bytes);
  if (status != VORN_OK) return status;
  checks.resize(static_cast<size_t>(count));
  for (size_t i = 0; i < checks.size(); ++i) checks[i] = GetU64(bytes.data() + i * kCheckEntryBytes);
  return VORN_OK;
}

vorn_status SequenceArchive::LoadRuns(const SeekEntry& from, const SeekEntry* to, uint64_t first,
                                      uint64_t end, SequenceRuns& runs) const {
  runs = SequenceRuns();
  // The case runs from the first that ends after the first seek point's
  // residue, to the first that does so for the seek point after the last
  // (one entry more: it may start before `end`).
  const uint64_t caseTo = to != nullptr ? std::min(caseBytes_, to->caseAt + kLongestCaseEntry) : caseBytes_;
  const uint64_t exceptionTo = to != nullptr ? std::min(exceptions_, to->exception + 1) : exceptions_;
  if (from.caseAt > caseTo || from.exception > exceptionTo) return VORN_ERROR_DAMAGED;
  std::vector<uint8_t> bytes;
  try {
    const uint64_t exceptionBytes = (exceptionTo - from.exception) * kExceptionEntryBytes;
    bytes.resize(static_cast<size_t>(std::max(caseTo - from.caseAt, exceptionBytes)));
  } catch (const std::bad_alloc&) {
    return VORN_ERROR_NO_MEMORY;
  }
  if (caseTo > from.caseAt) {
    const vorn_status got = read_(bytes.data(), static_cast<size_t>(caseTo - from.caseAt), caseAt_ + from.caseAt);
    if (got != VORN_OK) return got;
    const uint8_t* p = bytes.data();
    const uint8_t* tableEnd = p + (caseTo - from.caseAt);
    // Entries from here on may be cut by the read's end: past `to`'s.
    const uint8_t* cutFrom = to != nullptr ? p + (to->caseAt - from.caseAt) : tableEnd;
    uint64_t caseEnd = from.caseEnd;
    while (p < tableEnd) {
      const uint8_t* entry = p;
      uint64_t gap = 0, length = 0;
      if (!GetVarint(p, tableEnd, gap) || !GetVarint(p, tableEnd, length)) {
        if (entry >= cutFrom && caseTo < caseBytes_) break;
        return VORN_ERROR_DAMAGED;
      }
      uint64_t start = caseEnd;
      if (!CheckedAdd(start, gap) || length == 0 || start > residues_ || length > residues_ - start)
        return VORN_ERROR_DAMAGED;
      if (start >= end) break;
      caseEnd = start + length;
      if (caseEnd <= first) continue;
      runs.caseStart.push_back(start);
      runs.caseLength.push_back(length);
    }
  }
  if (exceptionTo > from.exception) {
    const uint64_t count = exceptionTo - from.exception;
    const vorn_status got = read_(bytes.data(), static_cast<size_t>(count * kExceptionEntryBytes),
                                  exceptionsAt_ + from.exception * kExceptionEntryBytes);
    if (got != VORN_OK) return got;
    if (!TakeExceptions(bytes.data(), count, residues_, first, end, runs)) return VORN_ERROR_DAMAGED;
  }
  return VORN_OK;
}

vorn_status SequenceArchive::RunsOf(uint64_t first, uint64_t end, SequenceRuns& runs) const {
  // The last seek point at or before residue `first`, and the first at or
  // after `end` (seekPoints_ when none).
  const auto residueOf = [this](uint64_t point) { return ResidueAt(point * seekBytes_); };
  uint64_t lo = 0, hi = seekPoints_;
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
  vorn_status status = ReadSeekEntries(lo, 1, entries);
  if (status != VORN_OK) return status;
  const SeekEntry from = entries[0];
  if (after < seekPoints_) {
    status = ReadSeekEntries(after, 1, entries);
    if (status != VORN_OK) return status;
  }
  return LoadRuns(from, after < seekPoints_ ? &entries[0] : nullptr, first, end, runs);
}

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
    if (RunsOf(first, first + n, slice) != VORN_OK) return true;
    runs = &slice;
  }
  bool any = false;
  ForRunsIn(runs->exceptionStart, runs->exceptionLength, first, first + n,
            [&](uint64_t, uint64_t, size_t i) { any = any || test(runs->exceptionValue[i]); });
  return any;
}

vorn_status SequenceArchive::Residues(uint64_t first, uint8_t* dst, size_t n) const {
  if (first > residues_ || n > residues_ - first) return VORN_ERROR_RANGE;
  SequenceRuns slice;
  const SequenceRuns* runs = &runs_;
  if (checked() && n > 0) {
    const vorn_status status = RunsOf(first, first + n, slice);
    if (status != VORN_OK) return status;
    runs = &slice;
  }
  const vorn_status status = DecodeResidues(first, dst, n);
  if (status != VORN_OK) return status;
  return ApplyRuns(*runs, first, dst, n, fill_) ? VORN_OK : VORN_ERROR_DAMAGED;
}

void SequenceArchive::Scatter(uint64_t offset, size_t n, const uint8_t* residues,
                              uint8_t* dst) const {
  size_t i = PieceAt(offset);
  while (n > 0) {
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

vorn_status SequenceArchive::ReadBlocks(uint64_t offset, uint8_t* dst, size_t n) const {
  const uint64_t stepBlocks = std::min<uint64_t>(kStepBytes / blockBytes_, (n + blockBytes_ - 1) / blockBytes_ + 1);
  const size_t stepBytes = static_cast<size_t>(stepBlocks * blockBytes_);
  std::unique_ptr<uint8_t[]> residues(new (std::nothrow) uint8_t[stepBytes]);
  if (!residues) return VORN_ERROR_NO_MEMORY;
  std::unique_ptr<uint8_t[]> span;  // for blocks only partly asked for
  std::vector<SeekEntry> seeks;
  std::vector<uint64_t> checks;
  SequenceRuns runs;
  while (n > 0) {
    const uint64_t first = offset / blockBytes_;
    const uint64_t last = (offset + n - 1) / blockBytes_;
    const uint64_t end = std::min(last + 1, first + stepBlocks);
    const uint64_t spanAt = first * blockBytes_;
    const uint64_t spanEnd = std::min(end * blockBytes_, length_);
    // The seek points around the span: its first's, and the one after it.
    const uint64_t seekFirst = spanAt / seekBytes_;
    const uint64_t seekAfter = (spanEnd + seekBytes_ - 1) / seekBytes_;
    const bool more = seekAfter < seekPoints_;
    vorn_status status = ReadSeekEntries(seekFirst, seekAfter - seekFirst + (more ? 1 : 0), seeks);
    if (status == VORN_OK) status = ReadChecks(first, end - first, checks);
    if (status != VORN_OK) return status;
    const uint64_t r0 = ResidueAt(spanAt), r1 = ResidueAt(spanEnd);
    status = LoadRuns(seeks.front(), more ? &seeks.back() : nullptr, r0, r1, runs);
    if (status != VORN_OK) return status;
    const size_t count = static_cast<size_t>(r1 - r0);
    status = DecodeResidues(r0, residues.get(), count);
    if (status != VORN_OK) return status;
    if (!ApplyRuns(runs, r0, residues.get(), count, fill_)) return VORN_ERROR_DAMAGED;
    // Whole blocks asked for are restored in place.
    const bool inPlace = offset == spanAt && n >= spanEnd - spanAt;
    if (!inPlace && !span) {
      span.reset(new (std::nothrow) uint8_t[stepBytes]);
      if (!span) return VORN_ERROR_NO_MEMORY;
    }
    uint8_t* target = inPlace ? dst : span.get();
    Scatter(spanAt, static_cast<size_t>(spanEnd - spanAt), residues.get(), target);
    for (uint64_t j = first; j < end; ++j) {
      const uint64_t at = j * blockBytes_ - spanAt;
      const size_t bytes = static_cast<size_t>(std::min(blockBytes_, length_ - j * blockBytes_));
      if (CheckOf(target + at, bytes) != checks[static_cast<size_t>(j - first)]) return VORN_ERROR_DAMAGED;
    }
    const size_t take = static_cast<size_t>(std::min<uint64_t>(n, spanEnd - offset));
    if (!inPlace) std::memcpy(dst, span.get() + (offset - spanAt), take);
    offset += take;
    dst += take;
    n -= take;
  }
  return VORN_OK;
}

vorn_status SequenceArchive::Read(uint64_t offset, uint8_t* dst, size_t n) const {
  if (offset > length_ || n > length_ - offset) return VORN_ERROR_RANGE;
  if (n == 0) return VORN_OK;
  if (checked()) return ReadBlocks(offset, dst, n);
  std::unique_ptr<uint8_t[]> residues(new (std::nothrow) uint8_t[std::min(n, kReadStep)]);
  if (!residues) return VORN_ERROR_NO_MEMORY;
  while (n > 0) {
    const size_t step = std::min(n, kReadStep);
    const uint64_t first = ResidueAt(offset);
    const uint64_t end = ResidueAt(offset + step);
    const vorn_status status = Residues(first, residues.get(), static_cast<size_t>(end - first));
    if (status != VORN_OK) return status;
    Scatter(offset, step, residues.get(), dst);
    offset += step;
    dst += step;
    n -= step;
  }
  return VORN_OK;
}

vorn_status SequenceArchive::CheckRange(uint64_t from, uint64_t to, RunningCheck& check) const {
  std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[kReadStep]);
  if (!buffer) return VORN_ERROR_NO_MEMORY;
  while (from < to) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(kReadStep, to - from));
    if (const vorn_status got = read_(buffer.get(), n, from); got != VORN_OK) return got;
    check.Add(buffer.get(), n);
    from += n;
  }
  return VORN_OK;
}

vorn_status SequenceArchive::Verify() const {
  if (!checked()) return VORN_OK;
  uint8_t tail[kSequenceTailBytes];
  if (const vorn_status got = read_(tail, sizeof tail, tailAt_); got != VORN_OK) return got;
  // The file's check: of its length, then each block's check.
  RunningCheck file;
  uint8_t length[8];
  for (int i = 0; i < 8; ++i) length[i] = static_cast<uint8_t>(length_ >> (8 * i));
  file.Add(length, sizeof length);
  const vorn_status checks = CheckRange(checkTableAt_, tailAt_, file);
  if (checks != VORN_OK) return checks;
  if (file.Digest() != GetU64(tail)) return VORN_ERROR_DAMAGED;
  // Every byte but the packed codes.
  RunningCheck described;
  vorn_status status = CheckRange(0, codesAt_, described);
  if (status == VORN_OK) status = CheckRange(caseAt_, tailAt_, described);
  if (status != VORN_OK) return status;
  if (described.Digest() != GetU64(tail + 8)) return VORN_ERROR_DAMAGED;
  // The codes end with zero bits.
  const int used = static_cast<int>(residues_ % 8 * static_cast<uint64_t>(embedded_.width) % 8);
  if (embedded_.codeBytes > 0 && used != 0) {
    uint8_t last = 0;
    if (const vorn_status got = read_(&last, 1, codesAt_ + embedded_.codeBytes - 1); got != VORN_OK) return got;
    if ((last & ((1u << (8 - used)) - 1)) != 0) return VORN_ERROR_DAMAGED;
  }
  return VORN_OK;
}

vorn_status SequenceArchive::SeekResidues(const SequencePlan& plan, std::vector<uint64_t>& residues) {
  SequenceArchive map;
  map.layout_ = plan.layout;
  map.crlf_ = plan.crlf;
  map.mixedEnds_ = plan.mixedEnds;
  map.unterminated_ = plan.unterminated;
  map.length_ = plan.length;
  map.residues_ = plan.residues;
  if (plan.layout == SequenceLayout::kLines) {
    if (!plan.index) return VORN_ERROR_CHANGED;
    const SequenceIndexBytes& index = *plan.index;
    std::vector<uint8_t> bytes(index.records);
    bytes.insert(bytes.end(), index.runs.begin(), index.runs.end());
    bytes.insert(bytes.end(), index.headers.begin(), index.headers.end());
    vorn_status status = map.ReadRecordIndex(bytes.data(), plan.records, index.records.size(), plan.lineRuns,
                                             index.runs.size(), index.headers.size());
    if (status == VORN_OK) status = map.BuildPieces(plan.headerless, plan.unterminated);
    if (status != VORN_OK) return VORN_ERROR_CHANGED;
  } else if (map.BuildPieces(false, false) != VORN_OK) {
    return VORN_ERROR_CHANGED;
  }
  residues.clear();
  for (uint64_t at = 0; at < plan.length; at += uint64_t{1} << kSeekShift) residues.push_back(map.ResidueAt(at));
  return VORN_OK;
}

ArchiveReadAt FileReadAt(int fd, uint64_t start) {
  return [fd, start](uint8_t* dst, size_t n, uint64_t offset) {
    const int64_t got = ReadUpTo(fd, dst, n, start + offset);
    if (got < 0) return VORN_ERROR_IO;
    // The file ends before the archive's size at the start: it shrank.
    return static_cast<uint64_t>(got) == n ? VORN_OK : VORN_ERROR_CHANGED;
  };
}

ArchiveReadAt BufferReadAt(const uint8_t* bytes, size_t size) {
  return [bytes, size](uint8_t* dst, size_t n, uint64_t offset) {
    if (offset > size || n > size - offset) return VORN_ERROR_CHANGED;
    if (n > 0) std::memcpy(dst, bytes + offset, n);
    return VORN_OK;
  };
}

vorn_status OpenSequenceFile(int fd, uint64_t size, SequenceArchive& archive, uint64_t start) {
  return archive.Open(FileReadAt(fd, start), size);
}

vorn_status OpenSequenceBuffer(const uint8_t* bytes, size_t size, SequenceArchive& archive) {
  return archive.Open(BufferReadAt(bytes, size), size);
}

vorn_status RestoreSequence(const SequenceArchive& archive, const ByteSink& out, size_t block) {
  // The archive's own checks first, so that a damaged one restores nothing;
  // then steps of whole blocks, each verified as it is read.
  const vorn_status verified = archive.Verify();
  if (verified != VORN_OK) return verified;
  if (archive.checked()) {
    block = static_cast<size_t>((block + kCheckBlockBytes - 1) / kCheckBlockBytes * kCheckBlockBytes);
  }
  std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[block]);
  if (!buffer) return VORN_ERROR_NO_MEMORY;
  for (uint64_t at = 0; at < archive.size();) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(block, archive.size() - at));
    const vorn_status status = archive.Read(at, buffer.get(), n);
    if (status != VORN_OK) return status;
    if (!out(buffer.get(), n)) return VORN_ERROR_IO;
    at += n;
  }
  return VORN_OK;
}

}  // namespace engine
