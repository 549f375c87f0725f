#include "engine/sequence/region.h"

#include <algorithm>
#include <limits>
#include <memory>
#include <new>

namespace engine {

namespace {

// The C locale's classes, which samtools uses.
bool IsGraph(uint8_t c) { return c > 0x20 && c < 0x7F; }
bool IsSpace(uint8_t c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Bytes of a record's residues read at a time to count graphic bytes.
constexpr size_t kCountStep = 1 << 16;

// The name samtools takes from a header line: the first word, leading
// spaces skipped, and only up to a NUL byte (samtools keeps names as C
// strings; no command line could name the rest).
std::string NameOf(std::string_view header) {
  size_t from = 0;
  while (from < header.size() && IsSpace(static_cast<uint8_t>(header[from]))) ++from;
  size_t to = from;
  while (to < header.size() && header[to] != '\0' && !IsSpace(static_cast<uint8_t>(header[to]))) ++to;
  return std::string(header.substr(from, to - from));
}

// Whether every value of the embedded archive's list is graphic (then only
// the exceptions can hold a byte that is not).
bool ListIsGraphic(const uint8_t* list, int entries) {
  for (int i = 0; i < entries; ++i) {
    if (!IsGraph(list[i])) return false;
  }
  return true;
}

// Graphic bytes among residues [first, first + n).
Status CountGraphic(const SequenceArchive& archive, uint64_t first, uint64_t n,
                    uint64_t& graphic) {
  std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[kCountStep]);
  if (!buffer) return Status::kNoMemory;
  graphic = 0;
  while (n > 0) {
    const size_t step = static_cast<size_t>(std::min<uint64_t>(n, kCountStep));
    const Status status = archive.Residues(first, buffer.get(), step);
    if (status != Status::kOk) return status;
    for (size_t i = 0; i < step; ++i) graphic += IsGraph(buffer[i]);
    first += step;
    n -= step;
  }
  return Status::kOk;
}

}  // namespace

// The same states as samtools' index builder, walked over the record
// table's lines instead of the file's bytes: outside a record (after a
// blank line or a short line), or in a record's sequence.
Status BuildFaiIndex(const SequenceArchive& archive, FaiIndex& index, std::string& reason) {
  index = FaiIndex();
  if (archive.layout() != SequenceLayout::kLines || archive.records().empty()) {
    reason = "no FASTA records";
    return Status::kRange;
  }
  const bool graphicList = ListIsGraphic(archive.embeddedList(), archive.entries());
  const auto notGraphic = [](uint8_t c) { return !IsGraph(c); };
  const auto& records = archive.records();
  bool lastHadSequence = false;
  for (size_t r = 0; r < records.size(); ++r) {
    const SequenceRecord& record = records[r];
    const bool lastRecord = r + 1 == records.size();
    FaiEntry entry;
    if (record.hasHeader) {
      entry.name = NameOf(std::string_view(archive.headerText())
                              .substr(static_cast<size_t>(record.headerAt),
                                      static_cast<size_t>(record.headerLength)));
    }
    entry.offset = record.sequenceAt;
    bool inSequence = record.hasHeader;  // else outside a record, as at the file's start
    bool hadSequence = false;
    // Lines whose residues are all graphic have as many bases as bytes;
    // others are counted.
    const bool plainResidues =
        graphicList && !archive.AnyException(record.residueAt, record.residues, notGraphic);
    uint64_t residue = record.residueAt;
    for (uint64_t k = 0; k < record.runs; ++k) {
      const LineRun& run = archive.lineRuns()[record.firstRun + k];
      for (uint64_t line = 0; line < run.count; ++line) {
        const bool fileLastLine = lastRecord && k + 1 == record.runs && line + 1 == run.count;
        const bool terminated = !(fileLastLine && archive.unterminated());
        const uint64_t ending = static_cast<uint64_t>(run.ending);
        const uint64_t bytes = run.length + (terminated ? ending : 1);  // samtools counts a newline
        const bool blank = run.length == 0 && terminated && (ending == 1 || !inSequence);
        uint64_t bases = run.length;
        if (!plainResidues) {
          const Status status = CountGraphic(archive, residue, run.length, bases);
          if (status != Status::kOk) return status;
        }
        residue += run.length;
        if (!inSequence) {
          if (blank) continue;
          reason = "a sequence line outside a record";
          return Status::kRange;
        }
        if (blank) {
          inSequence = false;
          continue;
        }
        hadSequence = true;
        entry.length += bases;
        if (entry.lineWidth == 0) {
          entry.lineWidth = bytes;
          entry.lineBases = bases;
        } else if (entry.lineWidth > bytes) {
          inSequence = false;  // a short line ends the record's sequence
        } else if (entry.lineWidth < bytes) {
          reason = "different line length in sequence '" + entry.name + "'";
          return Status::kRange;
        }
        // After a run's second line the same line again changes nothing but
        // the bases (outside a record it was blank, inside it has the
        // record's width): the lines up to the run's last are taken at once.
        if (line == 1 && run.count > 3) {
          const uint64_t skipped = run.count - 3;
          if (inSequence) {
            uint64_t more = skipped * run.length;
            if (!plainResidues) {
              const Status status = CountGraphic(archive, residue, skipped * run.length, more);
              if (status != Status::kOk) return status;
            }
            entry.length += more;
          }
          residue += skipped * run.length;
          line += skipped;
        }
      }
    }
    entry.end = record.end;
    lastHadSequence = hadSequence;
    if (!hadSequence) continue;  // samtools indexes only records with a sequence line
    if (index.byName.count(entry.name) != 0) {
      index.duplicates.push_back(entry.name);
      continue;
    }
    index.byName.emplace(entry.name, index.entries.size());
    index.entries.push_back(std::move(entry));
  }
  if (!lastHadSequence) {
    reason = "the last record has no sequence";
    return Status::kRange;
  }
  return Status::kOk;
}

std::string FormatFai(const FaiIndex& index) {
  std::string out;
  for (const FaiEntry& e : index.entries) {
    out += e.name + '\t' + std::to_string(e.length) + '\t' + std::to_string(e.offset) + '\t' +
           std::to_string(e.lineBases) + '\t' + std::to_string(e.lineWidth) + '\n';
  }
  return out;
}

int64_t ParseRegionNumber(std::string_view text, size_t& used) {
  size_t i = 0;
  while (i < text.size() && IsSpace(static_cast<uint8_t>(text[i]))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  constexpr int64_t kMost = std::numeric_limits<int64_t>::max() / 10 - 10;
  int64_t n = 0;
  int digits = 0, decimals = 0;
  const auto push = [&n](char c) { n = n > kMost ? n : n * 10 + (c - '0'); };
  while (i < text.size() && (IsDigit(text[i]) || text[i] == ',')) {
    if (text[i] != ',') {
      ++digits;
      push(text[i]);
    }
    ++i;
  }
  if (i < text.size() && text[i] == '.') {
    ++i;
    while (i < text.size() && IsDigit(text[i])) {
      ++decimals;
      ++digits;
      push(text[i++]);
    }
  }
  int64_t e = 0;
  if (i < text.size()) {
    switch (text[i]) {
      case 'e':
      case 'E': {
        ++i;
        bool negativeE = false;
        if (i < text.size() && (text[i] == '+' || text[i] == '-')) negativeE = text[i++] == '-';
        while (i < text.size() && IsDigit(text[i])) {
          e = e > 1000 ? e : e * 10 + (text[i] - '0');
          ++i;
        }
        if (negativeE) e = -e;
        break;
      }
      case 'k': case 'K': e += 3; ++i; break;
      case 'm': case 'M': e += 6; ++i; break;
      case 'g': case 'G': e += 9; ++i; break;
      default: break;
    }
  }
  e -= decimals;
  for (; e > 0; --e) n = n > kMost ? n : n * 10;
  for (; e < 0; ++e) n /= 10;
  used = digits > 0 ? i : 0;
  return negative ? -n : n;
}

// As samtools reads a region: a name alone, or the longest name before a
// colon with the coordinates after it, or a name in braces.
Status ParseRegion(std::string_view text, const FaiIndex& index, RegionSpan& span, std::string& reason) {
  constexpr int64_t kToTheEnd = std::numeric_limits<int64_t>::max();
  const auto find = [&index](std::string_view name, size_t& entry) {
    const auto it = index.byName.find(std::string(name));
    if (it == index.byName.end()) return false;
    entry = it->second;
    return true;
  };
  span = RegionSpan();
  std::string_view name = text;
  size_t colon = std::string_view::npos;
  bool quoted = false;
  if (!text.empty() && text[0] == '{') {
    const size_t close = text.find('}');
    if (close == std::string_view::npos) {
      reason = "unmatched brace";
      return Status::kRegion;
    }
    quoted = true;
    // Without a colon after it, the brace is taken to end the text.
    if (close + 1 < text.size() && text[close + 1] == ':') {
      colon = close + 1;
      name = text.substr(1, close - 1);
    } else {
      name = text.substr(1, text.size() - 2);
    }
  } else {
    colon = text.rfind(':');
  }
  if (colon == std::string_view::npos) {
    span.begin = 0;
    span.end = kToTheEnd;
    if (!find(name, span.entry)) {
      reason = "no sequence of that name";
      return Status::kNoRecord;
    }
    return Status::kOk;
  }
  if (!quoted) {
    size_t entry = 0;
    if (find(text, entry)) {
      size_t other = 0;
      if (find(text.substr(0, colon), other)) {
        reason = "ambiguous: write {" + std::string(text) + "} or {" +
                 std::string(text.substr(0, colon)) + "}" + std::string(text.substr(colon));
        return Status::kRegion;
      }
      span.entry = entry;
      span.begin = 0;
      span.end = kToTheEnd;
      return Status::kOk;
    }
    name = text.substr(0, colon);
  }
  if (!find(name, span.entry)) {
    reason = "no sequence of that name";
    return Status::kNoRecord;
  }
  const std::string_view coordinates = text.substr(colon + 1);
  size_t used = 0;
  int64_t begin = ParseRegionNumber(coordinates, used) - 1;
  std::string_view rest = coordinates.substr(used);
  int64_t end = kToTheEnd;
  const auto unexpected = [&](std::string_view what) {
    reason = "unexpected \"" + std::string(what) + "\" after the region";
    return Status::kRegion;
  };
  if (begin < 0) {
    if (begin != -1 && !rest.empty() && rest[0] == '-' && !coordinates.empty()) {
      reason = "coordinates must be above 0";
      return Status::kRegion;
    }
    if (rest.empty() || IsDigit(rest[0]) || rest[0] == ',') {
      // NAME:-END reads as NAME:1-END.
      span.end = begin == -1 ? kToTheEnd : -(begin + 1);
      span.begin = 0;
      return Status::kOk;
    }
    if (begin < -1) return unexpected(rest);
  }
  if (!rest.empty()) {
    if (rest[0] != '-') return unexpected(rest);
    end = ParseRegionNumber(rest.substr(1), used);
    rest = rest.substr(1 + used);
    if (!rest.empty() && rest[0] != ',') return unexpected(rest);
  }
  if (end == 0) end = kToTheEnd;  // NAME:BEG- reads to the end
  if (begin >= end) {
    reason = "the region ends before it begins";
    return Status::kNoRecord;
  }
  span.begin = begin;
  span.end = end;
  return Status::kOk;
}

Status FetchRegion(const SequenceArchive& archive, const FaiIndex& index,
                   const RegionSpan& span,
                   const std::function<bool(const uint8_t*, size_t)>& sequence,
                   bool& truncated) {
  const FaiEntry& entry = index.entries[span.entry];
  const int64_t length = static_cast<int64_t>(entry.length);
  truncated = span.end != std::numeric_limits<int64_t>::max() && span.end > length;
  int64_t begin = std::min(span.begin, length);
  const int64_t end = std::min(span.end, length);
  if (begin > end) begin = end;
  if (begin < 0 || begin == end || entry.lineBases == 0) return Status::kOk;
  // From the entry's offset by its line layout, graphic bytes until enough.
  const uint64_t b = static_cast<uint64_t>(begin);
  uint64_t at = entry.offset + b / entry.lineBases * entry.lineWidth + b % entry.lineBases;
  uint64_t wanted = static_cast<uint64_t>(end - begin);
  constexpr size_t kStep = 1 << 20;
  std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[kStep]);
  if (!buffer) return Status::kNoMemory;
  // Not past the record (samtools would read on into the next one only in
  // a record whose lines hold bytes that are not bases).
  while (wanted > 0 && at < entry.end) {
    const uint64_t lineSpan = wanted / entry.lineBases * entry.lineWidth + entry.lineWidth;
    const size_t step = static_cast<size_t>(std::min<uint64_t>({lineSpan, kStep, entry.end - at}));
    const Status status = archive.Read(at, buffer.get(), step);
    if (status != Status::kOk) return status;
    at += step;
    // Keep the graphic bytes, in place.
    size_t kept = 0;
    for (size_t i = 0; i < step && kept < wanted; ++i) {
      if (IsGraph(buffer[i])) buffer[kept++] = buffer[i];
    }
    wanted -= kept;
    if (kept > 0 && !sequence(buffer.get(), kept)) return Status::kIo;
  }
  return Status::kOk;
}

void FastaLines::Add(const uint8_t* bases, size_t n) {
  while (n > 0) {
    const size_t take = std::min(n, width_ - column_);
    out_.append(reinterpret_cast<const char*>(bases), take);
    bases += take;
    n -= take;
    column_ += take;
    if (column_ == width_) {
      out_ += '\n';
      column_ = 0;
    }
  }
}

void FastaLines::End() {
  if (column_ > 0) out_ += '\n';
  column_ = 0;
}

}  // namespace engine
