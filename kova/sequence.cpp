#include "kova/sequence.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "engine/codes.h"
#include "engine/posix_io.h"
#include "engine/region.h"
#include "engine/stream.h"
#include "kova/messages.h"
#include "kova/run.h"
#include "kova/spool.h"

namespace kova {

namespace {

constexpr char kPlainNotSequence[] =
    "a plain kova archive: regions and --faidx need the sequence kind, which kova writes for a "
    "FASTA file (unless --plain)";

std::string Percent(uint64_t part, uint64_t whole) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f%%",
                whole == 0 ? 0.0 : 100.0 * static_cast<double>(part) / static_cast<double>(whole));
  return text;
}

// A sequence archive opened from a FILE: a regular file in place, any other
// input copied first into a nameless file (its reads are positioned).
class OpenedSequence {
 public:
  OpenedSequence() = default;
  ~OpenedSequence() {
    if (spool_ >= 0) close(spool_);
  }
  OpenedSequence(const OpenedSequence&) = delete;
  OpenedSequence& operator=(const OpenedSequence&) = delete;

  // `head`: the first `got` bytes, read already (from a file, where its
  // descriptor now stands past them). Reports why not and returns false.
  bool Open(const Source& in, const uint8_t* head, size_t got) {
    int fd = in.fd();
    // A file from where its descriptor stood when the run began.
    const engine::Span span = engine::SpanOf(in.fd());
    uint64_t size = span.size + got;
    uint64_t start = span.start >= got ? span.start - got : 0;
    if (!in.isRegular()) {
      start = 0;
      spool_ = OpenSpool();
      if (spool_ < 0) {
        Report(in.name(), "no copy of the archive in " + engine::SpoolFolder() + ": " + Reason(errno));
        return false;
      }
      if (!Copy(in, head, got, size)) return false;
      fd = spool_;
    }
    return ReportStatus(engine::OpenSequenceFile(fd, size, archive, start), in, nullptr, kDamagedSequence);
  }

  engine::SequenceArchive archive;

 private:
  bool Copy(const Source& in, const uint8_t* head, size_t got, uint64_t& size) {
    std::unique_ptr<uint8_t[]> block(new uint8_t[kBlock]);
    size = got;
    if (!engine::WriteAll(spool_, head, got)) return CopyFailed(in, errno);
    for (size_t n = kBlock; n == kBlock; size += n) {
      if (!engine::ReadBlock(in.fd(), block.get(), kBlock, n)) {
        Report(in.name(), Reason(errno));
        return false;
      }
      if (!engine::WriteAll(spool_, block.get(), n)) return CopyFailed(in, errno);
    }
    return true;
  }

  bool CopyFailed(const Source& in, int err) {
    Report(in.name(), "no copy of the archive in " + engine::SpoolFolder() + ": " + Reason(err));
    return false;
  }

  int spool_ = -1;
};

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

// Opens `file` as a sequence archive with its index for --region and
// --faidx; reports why not.
bool OpenIndexed(const Options& options, const std::string& file, Source& in, OpenedSequence& opened,
                 engine::FaiIndex& index) {
  if (!in.Open(file, options)) return false;
  uint8_t head[engine::kMagicSize] = {};
  size_t got = 0;
  if (!ReadMagic(in, head, got)) return false;
  if (got < engine::kMagicSize || !engine::HasSequenceMagic(head)) {
    Report(in.name(), got == engine::kMagicSize && engine::HasMagic(head) ? kPlainNotSequence
                                                                          : "not a kova archive");
    return false;
  }
  // A file's magic was read in place; a stream's bytes go along.
  if (!opened.Open(in, head, in.isRegular() ? 0 : got)) return false;
  std::string reason;
  const vorn_status status = engine::BuildFaiIndex(opened.archive, index, reason);
  if (status == VORN_ERROR_RANGE) {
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
  if (engine::ParseRegion(text, index, span, reason) != engine::RegionResult::kOk) {
    // samtools prints the header of a region it can't fetch, and nothing else.
    if (!WriteStdout(reinterpret_cast<const uint8_t*>(out.data()), out.size())) return false;
    Report(in.name(), "region '" + text + "': " + reason);
    return false;
  }
  engine::FastaLines lines(out);
  bool written = true;
  bool truncated = false;
  const vorn_status status = engine::FetchRegion(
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
  if (status != VORN_OK) return ReportStatus(status, in, nullptr, kDamagedSequence);
  lines.End();
  return WriteStdout(reinterpret_cast<const uint8_t*>(out.data()), out.size());
}

// Writes to `out`'s descriptor, adding to `progress`; a failed write is
// recorded as the output's (errno kept).
engine::ByteSink SinkOf(Destination& out, Progress& progress) {
  return [&out, &progress](const uint8_t* bytes, size_t n) {
    if (!engine::WriteAll(out.Descriptor(), bytes, n)) {
      out.WriteFailed(errno);
      return false;
    }
    progress.Add(n);
    return true;
  };
}

}  // namespace

bool CompressToSequence(const Options& options, const Source& in, int codesFrom,
                        const engine::SequencePlan& plan, const engine::CompressJob& job,
                        Destination& out) {
  // From where the input stood (a copy from its start), as the census read it.
  const uint64_t from = job.StartOf(codesFrom);
  if (lseek(codesFrom, static_cast<off_t>(from), SEEK_SET) != static_cast<off_t>(from)) {
    Report(in.name(), Reason(errno));
    return false;
  }
  if (!out.Open(plan.archiveSize)) return false;
  {
    Progress progress(options.verbosity > 0, in.name(), "compressing", plan.archiveSize,
                      std::max(plan.length, plan.archiveSize));
    // A regular file large enough for threads (the input, or the copy of a
    // stream) is encoded in chunks on them; any other from its start.
    struct stat st {};
    const engine::Plan threads = engine::PlanFor(engine::Work::kSequence, plan.length, engine::ThreadsToPlan(options.threads));
    const bool chunks = fstat(codesFrom, &st) == 0 && S_ISREG(st.st_mode) && threads.threads > 1;
    const vorn_status status =
        chunks ? engine::EncodeSequenceFile(codesFrom, from, plan, SinkOf(out, progress), threads)
               : engine::EncodeSequenceInput(codesFrom, plan, SinkOf(out, progress), in.block());
    progress.Clear();
    if (status != VORN_OK) return ReportStatus(status, in, &out, kDamagedSequence);
  }
  const engine::Result unchanged = job.CheckUnchanged(codesFrom);
  if (!unchanged.ok()) return ReportStatus(engine::StatusOf(unchanged), in, &out, kDamagedSequence);
  if (!out.Commit()) return false;
  return Finish(options, in, out,
                std::to_string(plan.length) + " -> " + std::to_string(plan.archiveSize) +
                    " bytes (" + Percent(plan.archiveSize, plan.length) + ", sequence archive)");
}

bool TestSequenceArchive(const Options& options, const Source& in, const uint8_t* head, size_t got) {
  OpenedSequence opened;
  if (!opened.Open(in, head, got)) return false;
  const uint64_t total = opened.archive.size();
  {
    Progress progress(options.verbosity > 0, in.name(), "testing", total, total);
    const engine::ByteSink counted = [&progress](const uint8_t*, size_t n) {
      progress.Add(n);
      return true;
    };
    const vorn_status status = engine::RestoreSequence(opened.archive, counted, kBlock);
    progress.Clear();
    if (status != VORN_OK) return ReportStatus(status, in, nullptr, kDamagedSequence);
  }
  if (options.verbosity > 1) Report(in.name(), "ok, " + std::to_string(total) + " bytes (sequence archive)");
  return true;
}

bool ListSequenceArchive(const Source& in, const uint8_t* head, size_t got) {
  OpenedSequence opened;
  if (!opened.Open(in, head, in.isRegular() ? 0 : got)) return false;
  const engine::SequenceArchive& a = opened.archive;
  const uint64_t size = a.archiveSize(), restored = a.size();
  const std::string ratio = restored > 0 ? Percent(size, restored) : "-";
  std::printf("%6d %5d %15" PRIu64 " %15" PRIu64 " %8s  %s\n", a.entries(), a.width(), size, restored,
              ratio.c_str(), in.name().c_str());
  const bool lines = a.layout() == engine::SequenceLayout::kLines;
  std::printf("  sequence archive, %s: records %zu, line runs %zu, header bytes %" PRIu64
              ", case runs %" PRIu64 ", exceptions %" PRIu64 "; tables %" PRIu64 " bytes; residues %" PRIu64
              " in %" PRIu64 " bytes\n",
              lines ? (a.crlf() ? "lines (CR LF)" : "lines (LF)") : "raw", a.records().size(),
              a.lineRuns().size(), a.headerBytes(), a.caseRuns(), a.exceptions(),
              size - engine::kSequenceHeadSize - a.embeddedSize(), a.residues(), a.embeddedSize());
  return true;
}

bool Regions(const Options& options, const std::string& file) {
  Source in;
  OpenedSequence opened;
  engine::FaiIndex index;
  if (!OpenIndexed(options, file, in, opened, index)) return false;
  bool all = true;
  for (const RegionSource& region : options.regions) {
    if (!PrintRegion(in, opened.archive, index, region.text)) all = false;
  }
  return all;
}

bool Faidx(const Options& options, const std::string& file) {
  Source in;
  OpenedSequence opened;
  engine::FaiIndex index;
  if (!OpenIndexed(options, file, in, opened, index)) return false;
  if (options.verbosity > 0) {
    for (const std::string& name : index.duplicates)
      Report(in.name(), "sequence name '" + name + "' appears again: that record is left out, as samtools faidx does");
  }
  const std::string fai = engine::FormatFai(index);
  return WriteStdout(reinterpret_cast<const uint8_t*>(fai.data()), fai.size());
}

}  // namespace kova
