// Following a FASTA file's lines for the lines layout: the block by block
// reader that the census and the writer derive from, the chunk scan that
// their workers run and the caller follows, and the case-change walk.
#ifndef VORN_ENGINE_SEQUENCE_LINE_READER_H
#define VORN_ENGINE_SEQUENCE_LINE_READER_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "engine/kernels/residue_kernels.h"

namespace engine::sequence_detail {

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
inline constexpr size_t kGatherBytes = 16 * 1024;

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
inline constexpr FoldTable kFold;

}  // namespace engine::sequence_detail

#endif  // VORN_ENGINE_SEQUENCE_LINE_READER_H
