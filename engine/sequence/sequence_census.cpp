// The sequence archive's first pass: the census of a file's lines and
// residues, streamed or over a regular file in chunks on threads, and the
// plan it gives (layout, alphabet, the embedded archive's list).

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

Result SequenceCensus::CountFile(int fd, uint64_t from, uint64_t size, const RunPlan& plan,
                                 const PassProgress& progress) {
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
    return Result{Fault::kNoMemory, 0};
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
      return Result{Fault::kNoMemory, ENOMEM};
    }
    return Result{};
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
    return Result{};
  };
  chunkBytes_ = plan.chunkBytes;
  chunkResidues_.clear();
  try {
    chunkResidues_.reserve((size + plan.chunkBytes - 1) / plan.chunkBytes);
  } catch (const std::bad_alloc&) {
    return Result{Fault::kNoMemory, 0};
  }
  const Result outcome = ReadFileInChunks(fd, size, plan, work, take, from);
  if (outcome.fault == Fault::kNoMemory) return Result{Fault::kNoMemory, 0};
  // A file that ended first as engine::ReadAt reports it (EIO).
  if (!outcome.ok()) return Result{Fault::kRead, outcome.fault == Fault::kChanged ? EIO : outcome.error};
  Finish();
  return Result{};
}

Result CountSequenceFile(int fd, uint64_t from, uint64_t size, const RunPlan& plan, SequenceCensus& census,
                         const PassProgress& progress) {
  return census.CountFile(fd, from, size, plan, progress);
}

}  // namespace engine
