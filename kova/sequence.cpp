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
#include "engine/passes/pipeline.h"
#include "engine/passes/stream.h"
#include "engine/sequence/region.h"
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
  const engine::FastqSource* fastq = nullptr;  // the FASTQ archive opened
  bool isFastq = false;
  engine::FaiIndex index;
  std::vector<engine::fastq::RecordPlace> places;
  std::vector<uint64_t> records;
};

// The opened FASTQ archive's index from its records' places.
bool IndexFastq(const Source& in, Indexed& indexed) {
  std::vector<engine::fastq::RecordPlace> places;
  if (!ReportStatus(indexed.fastq->Places(places), in, nullptr, kDamagedFastq)) return false;
  const uint64_t lineEnd = indexed.fastq->crlf() ? 2 : 1;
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
// and --faidx (a FASTQ archive's only when `fastqIndex`: its regions look
// their names up in the archive's own name index); reports why not.
bool OpenIndexed(const Options& options, const std::string& file, Source& in, Indexed& indexed,
                 bool fastqIndex = true) {
  engine::SequenceSource& opened = indexed.opened;
  engine::FaiIndex& index = indexed.index;
  if (!in.Open(file, options)) return false;
  uint8_t head[engine::kMagicSize] = {};
  size_t got = 0;
  if (!ReadMagic(in, head, got)) return false;
  const std::optional<engine::ArchiveKind> kind = engine::KindOfHead(head, got);
  if (kind != engine::ArchiveKind::kSequence && kind != engine::ArchiveKind::kFastq) {
    Report(in.name(), kind == engine::ArchiveKind::kCodes ? kPlainNotSequence : "not a kova archive");
    return false;
  }
  indexed.isFastq = kind == engine::ArchiveKind::kFastq;
  // A file's magic was read in place; a stream's bytes go along.
  const engine::Span span = engine::SpanOf(in.fd());
  if (!ReportResult(opened.Open(in.fd(), span.start, head, in.isRegular() ? 0 : got), in, nullptr,
                    indexed.isFastq ? kDamagedFastq : kDamagedSequence)) {
    return false;
  }
  if (opened.members().size() > 1) {
    Report(in.name(), SeveralArchives(opened.members().size(), "--region and --faidx read"));
    return false;
  }
  if (indexed.isFastq) {
    indexed.fastq = opened.fastq();
    return !fastqIndex || IndexFastq(in, indexed);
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
// the bases of the span in lines of 60, "+", its qualities in lines of 60;
// `index` holds the names that were found, each entry the place of its
// record in `records`.
bool PrintFastqRegion(const Source& in, const engine::FaiIndex& index,
                      const std::vector<const engine::FastqRecord*>& records, const std::string& text) {
  engine::RegionSpan span;
  std::string reason;
  std::string out = "@" + text + "\n";
  if (engine::ParseRegion(text, index, span, reason) != engine::Status::kOk) {
    // samtools prints the header of a region it can't fetch, and nothing else.
    if (!WriteStdout(reinterpret_cast<const uint8_t*>(out.data()), out.size())) return false;
    Report(in.name(), "region '" + text + "': " + reason);
    return false;
  }
  const engine::FastqRecord& record = *records[span.entry];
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

// The names that ParseRegion may look `text` up by: the text, and the text
// before its last colon; of a braced name, what the braces hold.
void NamesOfRegion(const std::string& text, std::vector<std::string>& names) {
  if (!text.empty() && text[0] == '{') {
    const size_t close = text.find('}');
    if (close == std::string::npos) return;
    const bool colon = close + 1 < text.size() && text[close + 1] == ':';
    names.push_back(colon ? text.substr(1, close - 1) : text.substr(1, text.size() - 2));
    return;
  }
  names.push_back(text);
  const size_t colon = text.rfind(':');
  if (colon != std::string::npos) names.push_back(text.substr(0, colon));
}

// Regions looked up together: the answers of a batch are held until it is
// printed (a few MB for reads of some hundred bases).
constexpr size_t kRegionBatch = 16384;

// The regions of a FASTQ archive, a batch at a time: every name they may
// mean looked up at once (each block that may hold one decoded once, on
// the run's threads), then each region printed in the order given.
bool FastqRegions(const Options& options, const Source& in, const engine::FastqSource& archive) {
  const unsigned threads =
      engine::PlanFor(engine::Work::kFastq, archive.size(), engine::ThreadsToPlan(options.threads)).threads;
  bool all = true;
  for (size_t from = 0; from < options.regions.size(); from += kRegionBatch) {
    const size_t to = std::min(options.regions.size(), from + kRegionBatch);
    std::vector<std::string> names;
    for (size_t k = from; k < to; ++k) NamesOfRegion(options.regions[k].text, names);
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    std::vector<engine::FastqFound> found;
    if (!ReportStatus(archive.RecordsByName(names, threads, found), in, nullptr, kDamagedFastq)) return false;
    engine::FaiIndex index;
    std::vector<const engine::FastqRecord*> records;
    for (size_t i = 0; i < names.size(); ++i) {
      if (!found[i].found) continue;
      index.byName.emplace(names[i], records.size());
      records.push_back(&found[i].record);
    }
    for (size_t k = from; k < to; ++k) {
      if (!PrintFastqRegion(in, index, records, options.regions[k].text)) all = false;
    }
  }
  return all;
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

namespace {

// The -l lines of one FASTQ archive: its sizes, then its records and blocks.
void ListOneFastq(const engine::FastqSource& a, uint64_t size, const std::string& name) {
  const std::string ratio = a.size() > 0 ? Percent(size, a.size()) : "-";
  std::printf("%6s %5s %15" PRIu64 " %15" PRIu64 " %8s  %s\n", "-", "-", size, a.size(), ratio.c_str(),
              name.c_str());
  std::printf("  FASTQ archive, %s: records %" PRIu64 ", blocks %" PRIu64 "\n", a.crlf() ? "CR LF" : "LF",
              a.records(), a.blocks());
}

// The -l line (or lines) of one archive in a file.
void ListMember(const engine::SequenceSource::MemberView& view, const std::string& name) {
  if (view.sequence != nullptr) {
    ListOneSequence(*view.sequence, name);
  } else if (view.fastq != nullptr) {
    ListOneFastq(*view.fastq, view.size, name);
  } else {
    const std::string ratio = view.restored > 0 ? Percent(view.size, view.restored) : "-";
    std::printf("%6d %5d %15" PRIu64 " %15" PRIu64 " %8s  %s\n", view.layout.entries, view.layout.width, view.size,
                view.restored, ratio.c_str(), name.c_str());
  }
}

}  // namespace

bool ListArchives(const Source& in, const uint8_t* head, size_t got, bool fastq) {
  engine::SequenceSource opened;
  const engine::Span span = engine::SpanOf(in.fd());
  if (!ReportResult(opened.Open(in.fd(), span.start, head, in.isRegular() ? 0 : got), in, nullptr,
                    fastq ? kDamagedFastq : kDamagedSequence)) {
    return false;
  }
  const std::vector<engine::Member>& members = opened.members();
  // Archives one after another: a line (or two) for each, named by its
  // place (one alone by the file), then their sum.
  for (size_t i = 0; i < members.size(); ++i) {
    const std::string name = members.size() == 1 ? in.name()
                                                 : in.name() + " (archive " + std::to_string(i + 1) + " of " +
                                                       std::to_string(members.size()) + ")";
    if (!opened.ForMember(i, [&](const engine::SequenceSource::MemberView& view) { ListMember(view, name); })) {
      Report(in.name(), Reason(errno));
      return false;
    }
  }
  if (members.size() == 1) return true;
  const std::string ratio = opened.restored() > 0 ? Percent(opened.size(), opened.restored()) : "-";
  std::printf("%6s %5s %15" PRIu64 " %15" PRIu64 " %8s  %s\n", "-", "-", opened.size(), opened.restored(),
              ratio.c_str(), in.name().c_str());
  return true;
}

bool Regions(const Options& options, const std::string& file) {
  Source in;
  Indexed indexed;
  if (!OpenIndexed(options, file, in, indexed, false)) return false;
  if (indexed.isFastq) return FastqRegions(options, in, *indexed.fastq);
  bool all = true;
  for (const RegionSource& region : options.regions) {
    if (!PrintRegion(in, indexed.opened.archive(), indexed.index, region.text)) all = false;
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
