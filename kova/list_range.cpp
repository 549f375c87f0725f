// --list and --range: what an archive holds, from its header and length,
// and pieces of its file read through the engine's archive reader, which
// reads only the archive bytes that hold them.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <memory>
#include <vector>

#include "engine/format/archive.h"
#include "engine/format/codes.h"
#include "engine/jobs/archive_reader.h"
#include "engine/jobs/job.h"
#include "engine/jobs/members.h"
#include "engine/io/posix_io.h"
#include "engine/passes/stream.h"
#include "kova/io.h"
#include "kova/messages.h"
#include "kova/run.h"
#include "kova/sequence.h"

namespace kova {

namespace {

constexpr char kRangeNeedsPlace[] = "--range needs an archive that can be positioned, not a pipe";

// The archive's facts: positioned reads on a file, from where its
// descriptor stands; otherwise the whole stream read for its first bytes
// (up to the longest head), its length and its last byte, its magic
// checked as soon as it has come (a device without end, or a writer that
// stalls, must not hold a stream that is no archive).
// A sequence archive's stream is left to the caller once its magic has
// come, with the bytes read so far in `seen`.
engine::Status ReadFacts(const Source& in, engine::ArchiveFacts& facts, bool& sequence, bool& fastq,
                         std::vector<uint8_t>& seen) {
  sequence = false;
  fastq = false;
  const engine::Span span = engine::SpanOf(in.fd());
  if (span.regular) {
    uint8_t magic[engine::kMagicSize];
    const size_t got = static_cast<size_t>(std::min<uint64_t>(span.size, sizeof magic));
    const bool read = engine::ReadAt(in.fd(), magic, got, span.start);
    sequence = read && engine::KindOfHead(magic, got) == engine::ArchiveKind::kSequence;
    fastq = read && engine::KindOfHead(magic, got) == engine::ArchiveKind::kFastq;
    if (fastq) return engine::Status::kOk;
    return engine::ReadArchiveFacts(in.fd(), span.size, facts, span.start);
  }
  uint8_t head[engine::kLongestHead] = {};
  uint64_t size = 0;
  uint8_t last = 0;
  std::unique_ptr<uint8_t[]> block(new uint8_t[kBlock]);
  bool magicChecked = false;
  for (;;) {
    const ssize_t got = read(in.fd(), block.get(), kBlock);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return engine::Status::kIo;
    if (got == 0) break;
    const size_t n = static_cast<size_t>(got);
    if (!magicChecked) seen.insert(seen.end(), block.get(), block.get() + n);
    for (size_t i = 0; size + i < sizeof head && i < n; ++i) head[size + i] = block[i];
    last = block[n - 1];
    size += n;
    if (!magicChecked && size >= engine::kMagicSize) {
      const std::optional<engine::ArchiveKind> kind = engine::KindOfHead(head, engine::kMagicSize);
      sequence = kind == engine::ArchiveKind::kSequence;
      fastq = kind == engine::ArchiveKind::kFastq;
      if (sequence || fastq) return engine::Status::kOk;
      if (!kind) return engine::Status::kNotArchive;
      magicChecked = true;
    }
  }
  return engine::ArchiveFactsFrom(head, size, last, facts);
}

bool ReportReader(engine::Status status, const std::string& name) {
  switch (status) {
    case engine::Status::kNotArchive:
      Report(name, "not a kova archive");
      break;
    case engine::Status::kDamaged:
      Report(name, kDamagedHead);
      break;
    case engine::Status::kIo:
      Report(name, errno == ESPIPE ? kRangeNeedsPlace : Reason(errno));
      break;
    default:
      Report(name, engine::StatusText(status));
      break;
  }
  return false;
}

// Prints one range of the reader's file.
bool PrintRange(const engine::ArchiveReader& reader, const ByteRange& range, const std::string& name,
                uint8_t* buffer) {
  const uint64_t size = reader.size();
  if (range.offset > size || range.length > size - range.offset) {
    Report(name, "range " + range.text + " is past the end: the restored size is " + std::to_string(size) +
                     " bytes");
    return false;
  }
  for (uint64_t done = 0; done < range.length;) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(range.length - done, kBlock));
    const engine::Status status = reader.Read(range.offset + done, buffer, n);
    if (status == engine::Status::kDamaged) {
      Report(name, "damaged archive: a code in range " + range.text + " has no listed value");
      return false;
    }
    if (status != engine::Status::kOk) return ReportReader(status, name);
    if (!WriteStdout(buffer, n)) return false;
    done += n;
  }
  return true;
}

}  // namespace

void ListHeader() {
  std::printf("%6s %5s %15s %15s %8s  %s\n", "values", "width", "archive", "restored", "ratio", "name");
}

bool List(const Options& options, const std::string& file) {
  Source in;
  if (!in.Open(file, options)) return false;
  engine::ArchiveFacts facts;
  bool sequence = false, fastq = false;
  std::vector<uint8_t> read;
  const engine::Status status = ReadFacts(in, facts, sequence, fastq, read);
  if (sequence || fastq) return ListArchives(in, read.data(), read.size(), fastq);
  if (status != engine::Status::kOk) return ReportStatus(status, in, nullptr, kDamagedHead);
  const uint64_t size = facts.size;
  const uint64_t restored = facts.restored;
  const engine::Layout& layout = facts.layout;
  char ratio[32] = "-";
  if (restored > 0) {
    std::snprintf(ratio, sizeof ratio, "%.2f%%", 100.0 * static_cast<double>(size) / static_cast<double>(restored));
  }
  std::printf("%6d %5d %15" PRIu64 " %15" PRIu64 " %8s  %s\n", layout.entries, layout.width, size, restored,
              ratio, in.name().c_str());
  return true;
}

bool Ranges(const Options& options, const std::string& file) {
  Source in;
  if (!in.Open(file, options)) return false;
  if (!in.isRegular() && !S_ISBLK(in.status().st_mode)) {
    Report(in.name(), kRangeNeedsPlace);
    return false;
  }
  // A file of several archives one after another: the reader reads one.
  std::vector<engine::Member> members;
  const engine::Span span = engine::SpanOf(in.fd());
  if (engine::ListMembers(in.fd(), span.start, span.size, members) == engine::Status::kOk && members.size() > 1) {
    Report(in.name(), SeveralArchives(members.size(), "--range reads"));
    return false;
  }
  // The reader opens the archive by path: standard input through its
  // descriptor's name, from where that descriptor stands.
  const std::string path = in.isStdin() ? "/dev/stdin" : in.path();
  std::unique_ptr<engine::ArchiveReader> reader;
  const engine::Status status = engine::ArchiveReader::Open(path.c_str(), engine::SpanOf(in.fd()).start, reader);
  if (status != engine::Status::kOk) return ReportReader(status, in.name());
  std::unique_ptr<uint8_t[]> buffer(new uint8_t[kBlock]);
  bool all = true;
  for (const ByteRange& range : options.ranges) {
    std::fflush(stdout);
    if (!PrintRange(*reader, range, in.name(), buffer.get())) all = false;
  }
  return all;
}

}  // namespace kova
