#include "kova/sequence.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "engine/format/codes.h"
#include "engine/io/posix_io.h"
#include "engine/sequence/region.h"
#include "engine/passes/stream.h"
#include "kova/messages.h"
#include "kova/run.h"

namespace kova {

namespace {

constexpr char kPlainNotSequence[] =
    "a plain kova archive: regions and --faidx need the sequence kind's lines layout, which kova "
    "--sequence writes";
constexpr char kRawNotLines[] =
    "a sequence archive in the raw layout: regions and --faidx need the lines layout, which kova "
    "--sequence writes";
// A FASTA file is written in the lines layout but where its lines end both
// in LF and in CR LF, which that layout can't hold.
constexpr char kRawMixedLineEnds[] =
    "a sequence archive in the raw layout, of a file whose lines end both in LF and in CR LF: regions "
    "and --faidx need the lines layout, which holds one line end";

// A sequence archive opened from a FILE through the engine, which keeps a
// stream's copy: `head` holds the first `got` bytes, read already from a
// stream (a file's are read in place). Reports why not and returns false.
bool OpenSequence(const Source& in, const uint8_t* head, size_t got, engine::SequenceSource& opened) {
  const engine::Span span = engine::SpanOf(in.fd());
  return ReportResult(opened.Open(in.fd(), span.start, head, got), in, nullptr, kDamagedSequence);
}

// The first bytes of an archive: positioned on a file, read from a stream.
bool ReadMagic(const Source& in, uint8_t (&head)[engine::kMagicSize], size_t& got) {
  got = 0;
  if (in.isRegular()) {
    const engine::Span span = engine::SpanOf(in.fd());
    got = static_cast<size_t>(std::min<uint64_t>(span.size, sizeof head));
    if (engine::ReadAt(in.fd(), head, got, span.start)) return true;
    got = 0;
  } else if (engine::ReadBlock(in.fd(), head, sizeof head, got)) {
    return true;
  }
  Report(in.name(), Reason(errno));
  return false;
}

// An archive opened for --region and --faidx: a sequence archive, or a
// FASTQ archive whose records' places make the index (one entry for each
// name's first record, as samtools fqidx indexes them, `records` holding
// its number and `places` its place).
struct Indexed {
  engine::SequenceSource opened;
  engine::FastqOpened fastq;
  bool isFastq = false;
  engine::FaiIndex index;
  std::vector<engine::fastq::RecordPlace> places;
  std::vector<uint64_t> records;
};

// The opened FASTQ archive's index from its records' places.
bool IndexFastq(const Source& in, Indexed& indexed) {
  std::vector<engine::fastq::RecordPlace> places;
  if (!ReportStatus(indexed.fastq.archive().Places(places), in, nullptr, kDamagedFastq)) return false;
  const uint64_t lineEnd = indexed.fastq.archive().crlf() ? 2 : 1;
  for (uint64_t i = 0; i < places.size(); ++i) {
    engine::fastq::RecordPlace& place = places[i];
    if (!indexed.index.byName.emplace(place.name, indexed.index.entries.size()).second) {
      indexed.index.duplicates.push_back(place.name);
      continue;
    }
    engine::FaiEntry entry;
    entry.name = place.name;
    entry.length = place.length;
    entry.offset = place.sequenceAt;
    entry.lineBases = place.length;
    entry.lineWidth = place.length + lineEnd;
    entry.end = place.qualityAt + place.length + lineEnd;
    indexed.index.entries.push_back(std::move(entry));
    indexed.records.push_back(i);
    indexed.places.push_back(std::move(place));
  }
  return true;
}

// Opens `file` as a sequence or FASTQ archive with its index for --region
// and --faidx; reports why not.
bool OpenIndexed(const Options& options, const std::string& file, Source& in, Indexed& indexed) {
  engine::SequenceSource& opened = indexed.opened;
  engine::FaiIndex& index = indexed.index;
  if (!in.Open(file, options)) return false;
  uint8_t head[engine::kMagicSize] = {};
  size_t got = 0;
  if (!ReadMagic(in, head, got)) return false;
  const std::optional<engine::ArchiveKind> kind = engine::KindOfHead(head, got);
  if (kind == engine::ArchiveKind::kFastq) {
    indexed.isFastq = true;
    // A file's magic was read in place; a stream's bytes go along.
    const engine::Result result = indexed.fastq.Open(in.fd(), engine::SpanOf(in.fd()).start, head,
                                                     in.isRegular() ? 0 : got);
    return ReportResult(result, in, nullptr, kDamagedFastq) && IndexFastq(in, indexed);
  }
  if (kind != engine::ArchiveKind::kSequence) {
    Report(in.name(), kind == engine::ArchiveKind::kCodes ? kPlainNotSequence : "not a kova archive");
    return false;
  }
  // A file's magic was read in place; a stream's bytes go along.
  if (!OpenSequence(in, head, in.isRegular() ? 0 : got, opened)) return false;
  if (opened.members().size() > 1) {
    Report(in.name(), SeveralArchives(opened.members().size(), "--region and --faidx read"));
    return false;
  }
  if (opened.archive().layout() != engine::SequenceLayout::kLines) {
    uint8_t first = 0;
    const engine::SequenceArchive& a = opened.archive();
    const bool fasta = a.size() > 0 && a.Read(0, &first, 1) == engine::Status::kOk && first == '>';
    Report(in.name(), fasta ? kRawMixedLineEnds : kRawNotLines);
    return false;
  }
  std::string reason;
  const engine::Status status = engine::BuildFaiIndex(opened.archive(), index, reason);
  if (status == engine::Status::kRange) {
    Report(in.name(), "no records as samtools faidx indexes them: " + reason);
    return false;
  }
  return ReportStatus(status, in, nullptr, kDamagedSequence);
}

// The lines of a region file: a CR before the LF is dropped; a blank line
// is a region of the empty name, which fails as samtools faidx -r has it
// (a final line end ends the last line and makes none).
bool ReadRegionLines(std::FILE* file, std::vector<RegionSource>& regions) {
  std::string line;
  for (int c; (c = std::fgetc(file)) != EOF || !line.empty();) {
    if (c != EOF && c != '\n') {
      line += static_cast<char>(c);
      continue;
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    regions.push_back({false, line});
    line.clear();
    if (c == EOF) break;
  }
  return std::ferror(file) == 0;
}

}  // namespace

bool LoadRegionFiles(Options& options) {
  bool all = true;
  std::vector<RegionSource> regions;
  for (const RegionSource& source : options.regions) {
    if (!source.fromFile) {
      regions.push_back(source);
      continue;
    }
    const bool standardInput = source.text == "-";
    std::FILE* file = standardInput ? stdin : std::fopen(source.text.c_str(), "re");
    if (file == nullptr || !ReadRegionLines(file, regions)) {
      Report(standardInput ? std::string(kStdinName) : source.text, Reason(errno));
      all = false;
    }
    if (file != nullptr && !standardInput) std::fclose(file);
  }
  options.regions = std::move(regions);
  return all;
}

namespace {

// One region as samtools faidx prints it: ">REGION", then its bases in
// lines of 60, to standard output a block at a time.
bool PrintRegion(const Source& in, const engine::SequenceArchive& archive, const engine::FaiIndex& index,
                 const std::string& text) {
  engine::RegionSpan span;
  std::string reason;
  std::string out = ">" + text + "\n";
  if (engine::ParseRegion(text, index, span, reason) != engine::Status::kOk) {
    // samtools prints the header of a region it can't fetch, and nothing else.
    if (!WriteStdout(reinterpret_cast<const uint8_t*>(out.data()), out.size())) return false;
    Report(in.name(), "region '" + text + "': " + reason);
    return false;
  }
  engine::FastaLines lines(out);
  bool written = true;
  bool truncated = false;
  const engine::Status status = engine::FetchRegion(
      archive, index, span,
      [&](const uint8_t* bases, size_t n) {
        lines.Add(bases, n);
        if (out.size() < kBlock) return true;
        written = WriteStdout(reinterpret_cast<const uint8_t*>(out.data()), out.size());
        out.clear();
        return written;
      },
      truncated);
  if (!written) return false;
  if (status != engine::Status::kOk) return ReportStatus(status, in, nullptr, kDamagedSequence);
  lines.End();
  return WriteStdout(reinterpret_cast<const uint8_t*>(out.data()), out.size());
}

// One region of a FASTQ archive as samtools fqidx prints it: "@REGION",
// the bases of the span in lines of 60, "+", its qualities in lines of 60.
bool PrintFastqRegion(const Source& in, const Indexed& indexed, const std::string& text) {
  engine::RegionSpan span;
  std::string reason;
  std::string out = "@" + text + "\n";
  if (engine::ParseRegion(text, indexed.index, span, reason) != engine::Status::kOk) {
    // samtools prints the header of a region it can't fetch, and nothing else.
    if (!WriteStdout(reinterpret_cast<const uint8_t*>(out.data()), out.size())) return false;
    Report(in.name(), "region '" + text + "': " + reason);
    return false;
  }
  engine::FastqRecord record;
  const engine::Status status = indexed.fastq.archive().Record(indexed.records[span.entry], record);
  if (status != engine::Status::kOk) return ReportStatus(status, in, nullptr, kDamagedFastq);
  const int64_t size = static_cast<int64_t>(record.sequence.size());
  const int64_t begin = std::min(std::max<int64_t>(span.begin, 0), size);
  const size_t count = span.begin < 0 ? 0 : static_cast<size_t>(std::max(std::min(span.end, size), begin) - begin);
  const auto part = [&](const std::string& whole) {
    engine::FastaLines lines(out);
    lines.Add(reinterpret_cast<const uint8_t*>(whole.data()) + begin, count);
    lines.End();
  };
  part(record.sequence);
  out += "+\n";
  part(record.quality);
  return WriteStdout(reinterpret_cast<const uint8_t*>(out.data()), out.size());
}

// The .fai of a FASTQ file as samtools fqidx writes it: six columns, the
// last where the qualities begin.
std::string FastqFai(const Indexed& indexed) {
  std::string fai;
  for (size_t i = 0; i < indexed.index.entries.size(); ++i) {
    const engine::FaiEntry& e = indexed.index.entries[i];
    fai += e.name + "\t" + std::to_string(e.length) + "\t" + std::to_string(e.offset) + "\t" +
           std::to_string(e.lineBases) + "\t" + std::to_string(e.lineWidth) + "\t" +
           std::to_string(indexed.places[i].qualityAt) + "\n";
  }
  return fai;
}

}  // namespace

namespace {

// The -l lines of one sequence archive: its sizes, then its tables.
void ListOneSequence(const engine::SequenceArchive& a, const std::string& name) {
  const uint64_t size = a.archiveSize(), restored = a.size();
  const std::string ratio = restored > 0 ? Percent(size, restored) : "-";
  std::printf("%6d %5d %15" PRIu64 " %15" PRIu64 " %8s  %s\n", a.entries(), a.width(), size, restored,
              ratio.c_str(), name.c_str());
  const bool lines = a.layout() == engine::SequenceLayout::kLines;
  std::printf("  sequence archive, %s: records %zu, line runs %zu, header bytes %" PRIu64
              ", case runs %" PRIu64 ", exceptions %" PRIu64 "; tables %" PRIu64 " bytes; residues %" PRIu64
              " in %" PRIu64 " bytes\n",
              lines ? (a.mixedEnds() ? "lines (LF and CR LF)" : a.crlf() ? "lines (CR LF)" : "lines (LF)") : "raw", a.records().size(),
              a.lineRuns().size(), a.headerBytes(), a.caseRuns(), a.exceptions(),
              a.tableBytes() - engine::kSequenceHeadSize, a.residues(), a.embeddedSize());
}

}  // namespace

const char* DamagedMessage(std::optional<engine::ArchiveKind> kind, const char* codes) {
  if (kind == engine::ArchiveKind::kSequence) return kDamagedSequence;
  if (kind == engine::ArchiveKind::kFastq) return kDamagedFastq;
  return codes;
}

bool ListFastqArchive(const Source& in, const uint8_t* head, size_t got) {
  engine::FastqOpened opened;
  const engine::Span span = engine::SpanOf(in.fd());
  if (!ReportResult(opened.Open(in.fd(), span.start, head, got), in, nullptr, kDamagedFastq)) return false;
  const engine::FastqSource& a = opened.archive();
  const std::string ratio = a.size() > 0 ? Percent(opened.size(), a.size()) : "-";
  std::printf("%6s %5s %15" PRIu64 " %15" PRIu64 " %8s  %s\n", "-", "-", opened.size(), a.size(), ratio.c_str(),
              in.name().c_str());
  std::printf("  FASTQ archive, %s: records %" PRIu64 ", blocks %" PRIu64 "\n", a.crlf() ? "CR LF" : "LF",
              a.records(), a.blocks());
  return true;
}

bool ListSequenceArchive(const Source& in, const uint8_t* head, size_t got) {
  engine::SequenceSource opened;
  if (!OpenSequence(in, head, in.isRegular() ? 0 : got, opened)) return false;
  const std::vector<engine::Member>& members = opened.members();
  if (members.size() == 1) {
    ListOneSequence(opened.archive(), in.name());
    return true;
  }
  // Archives one after another: a line (or two) for each, named by its
  // place, then their sum.
  for (size_t i = 0; i < members.size(); ++i) {
    const std::string name = in.name() + " (archive " + std::to_string(i + 1) + " of " +
                             std::to_string(members.size()) + ")";
    if (!opened.ForMember(i, [&](const engine::SequenceArchive* sequence, const engine::Layout& layout,
                                   uint64_t size, uint64_t restored) {
          if (sequence != nullptr) {
            ListOneSequence(*sequence, name);
            return;
          }
          const std::string ratio = restored > 0 ? Percent(size, restored) : "-";
          std::printf("%6d %5d %15" PRIu64 " %15" PRIu64 " %8s  %s\n", layout.entries, layout.width, size,
                      restored, ratio.c_str(), name.c_str());
        })) {
      Report(in.name(), Reason(errno));
      return false;
    }
  }
  const std::string ratio = opened.restored() > 0 ? Percent(opened.size(), opened.restored()) : "-";
  std::printf("%6s %5s %15" PRIu64 " %15" PRIu64 " %8s  %s\n", "-", "-", opened.size(), opened.restored(),
              ratio.c_str(), in.name().c_str());
  return true;
}

bool Regions(const Options& options, const std::string& file) {
  Source in;
  Indexed indexed;
  if (!OpenIndexed(options, file, in, indexed)) return false;
  bool all = true;
  for (const RegionSource& region : options.regions) {
    const bool printed = indexed.isFastq ? PrintFastqRegion(in, indexed, region.text)
                                         : PrintRegion(in, indexed.opened.archive(), indexed.index, region.text);
    if (!printed) all = false;
  }
  return all;
}

bool Faidx(const Options& options, const std::string& file) {
  Source in;
  Indexed indexed;
  if (!OpenIndexed(options, file, in, indexed)) return false;
  const engine::FaiIndex& index = indexed.index;
  if (options.verbosity > 0) {
    for (const std::string& name : index.duplicates)
      Report(in.name(), "sequence name '" + name + "' appears again: that record is left out, as samtools faidx does");
  }
  const std::string fai = indexed.isFastq ? FastqFai(indexed) : engine::FormatFai(index);
  return WriteStdout(reinterpret_cast<const uint8_t*>(fai.data()), fai.size());
}

}  // namespace kova
