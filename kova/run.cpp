// Compressing, restoring and testing one FILE through the engine's jobs,
// which run regular files (and the copy of a stream) on the planned threads
// and everything else through the engine's streams.
#include "kova/run.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>

#include "engine/codes.h"
#include "engine/job.h"
#include "engine/listing.h"
#include "engine/posix_io.h"
#include "engine/stream.h"
#include "kova/io.h"
#include "kova/messages.h"
#include "kova/sequence.h"
#include "kova/spool.h"

namespace kova {

namespace {

constexpr char kDamagedHead[] = "damaged archive: its value list is cut short or bytes follow an empty file's list";
constexpr char kDamagedCodes[] = "damaged archive: a code has no listed value";

// A descriptor closed when the object goes.
class OwnedFd {
 public:
  explicit OwnedFd(int fd) : fd_(fd) {}
  ~OwnedFd() {
    if (fd_ >= 0) close(fd_);
  }
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// How the engine's jobs run for `in`: the threads asked for, the block size.
engine::Control ControlFor(const Options& options, const Source& in) {
  engine::Control control;
  control.threads = options.threads;
  control.block = in.block();
  control.sequenceArchives = true;
  return control;
}

// A job's running total fed into a progress line, which adds what each
// step brought.
engine::StepProgress Feeding(Progress& progress) {
  return [&progress, reported = uint64_t{0}](uint64_t done) mutable {
    progress.Add(done - reported);
    reported = done;
    return true;
  };
}

// Reports a failed job (a write failure as the output's) and returns false.
bool ReportResult(const engine::Result& result, const Source& in, Destination* out, const char* damaged) {
  if (result.ok()) return true;
  if (result.fault == engine::Fault::kShrank) {
    Report(in.name(), "changed (shrank) while it was being restored");
    return false;
  }
  if (result.fault == engine::Fault::kWrite && out != nullptr) out->WriteFailed(result.error);
  return ReportStatus(engine::StatusOf(result), in, out, damaged);
}

// The first pass, keeping a copy of an input that can't be read twice in
// `spool` (when it is open), and the sequence kind's first pass too unless
// `sequence` is null: from the same blocks, or in chunks on threads, which
// gives both kinds' counts.
bool CountAndKeep(const Options& options, const Source& in, engine::CompressJob& job, const OwnedFd& spool,
                  engine::SequenceCensus* sequence) {
  int spoolError = 0;
  const uint64_t size = engine::SpanOf(in.fd()).size;
  Progress progress(options.verbosity > 0, in.name(), "counting", size, size);
  if (sequence != nullptr && job.CountsInChunks()) {
    const engine::Result result = job.CountBothKinds(*sequence, Feeding(progress));
    progress.Clear();
    return ReportResult(result, in, nullptr, kDamagedCodes);
  }
  const engine::ByteSink keep = [&](const uint8_t* bytes, size_t n) {
    if (sequence != nullptr) sequence->Add(bytes, n);
    if (spool.get() < 0 || engine::WriteAll(spool.get(), bytes, n)) return true;
    spoolError = errno;
    return false;
  };
  const engine::Result result = job.Count(Feeding(progress), keep);
  progress.Clear();
  if (sequence != nullptr && result.ok()) sequence->Finish();
  if (spoolError != 0) {
    Report(in.name(), "no copy for the second pass in " + engine::SpoolFolder() + ": " + Reason(spoolError));
    return false;
  }
  return ReportResult(result, in, nullptr, kDamagedCodes);
}

// The restored size of a regular archive, for the progress line (0 when
// it can't be told).
// `span`: where the archive started, before its head was read.
uint64_t RestoredSize(const engine::Span& span, int fd, const engine::ArchiveHead& head) {
  uint64_t length = 0;
  if (!span.regular || engine::RestoredLengthOf(fd, head.layout, span.size, length, span.start) != VORN_OK) {
    return 0;
  }
  return length;
}

std::string Percent(uint64_t part, uint64_t whole) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f%%", whole == 0 ? 0.0 : 100.0 * static_cast<double>(part) / static_cast<double>(whole));
  return text;
}

}  // namespace

bool Finish(const Options& options, const Source& in, const Destination& out, const std::string& line) {
  if (options.verbosity > 1) Report(in.name(), line + ", " + out.name());
  if (!options.removeInput || in.isStdin() || out.toStdout()) return true;
  return RemoveInput(in);
}

bool Compress(const Options& options, const std::string& file) {
  Source in;
  if (!in.Open(file, options)) return false;
  Destination out;
  if (!out.Choose(options, in)) return false;
  OwnedFd spool(in.isRegular() ? -1 : OpenSpool());
  if (!in.isRegular() && spool.get() < 0) {
    Report(in.name(), "no copy for the second pass in " + engine::SpoolFolder() + ": " + Reason(errno));
    return false;
  }
  engine::CompressJob job(in.fd(), ControlFor(options, in));
  // The smaller kind is written: the first pass counts for both, unless
  // --plain.
  engine::SequenceCensus sequenceCensus;
  engine::SequenceCensus* sequence = options.plain ? nullptr : &sequenceCensus;
  if (!CountAndKeep(options, in, job, spool, sequence)) return false;
  const engine::Listing& listing = job.listing();
  const int codesFrom = spool.get() >= 0 ? spool.get() : in.fd();
  if (sequence != nullptr && sequence->ArchiveSize() < listing.ArchiveSize()) {
    return CompressToSequence(options, in, codesFrom, sequence->plan(), job, out);
  }
  if (!out.Open(listing.ArchiveSize())) return false;
  engine::Result result;
  {
    Progress progress(options.verbosity > 0, in.name(), "compressing", listing.length(),
                      std::max(listing.length(), listing.ArchiveSize()));
    result = job.Encode(codesFrom, out.Descriptor(), Feeding(progress));
  }
  if (result.ok()) result = job.CheckUnchanged(codesFrom);
  if (!ReportResult(result, in, &out, kDamagedCodes) || !out.Commit()) return false;
  const uint64_t archive = listing.ArchiveSize();
  return Finish(options, in, out,
                std::to_string(listing.length()) + " -> " + std::to_string(archive) + " bytes (" +
                    Percent(archive, listing.length()) + ")");
}

bool Restore(const Options& options, const std::string& file) {
  Source in;
  if (!in.Open(file, options)) return false;
  Destination out;
  if (!out.Choose(options, in)) return false;
  engine::RestoreJob job(in.fd(), ControlFor(options, in));
  engine::Result result = job.ReadHead();
  const bool sequence = job.facts().kind == engine::ArchiveKind::kSequence;
  if (!result.ok()) return ReportResult(result, in, nullptr, sequence ? kDamagedSequence : kDamagedHead);
  const uint64_t total = job.restored();
  if (!out.Open(total)) return false;
  uint64_t restored = 0;
  {
    Progress progress(options.verbosity > 0, in.name(), "restoring", total, total);
    result = job.Restore(out.Descriptor(), [&](uint64_t done) {
      progress.Add(done - restored);
      restored = done;
      return true;
    });
  }
  if (!ReportResult(result, in, &out, sequence ? kDamagedSequence : kDamagedCodes) || !out.Commit()) return false;
  return Finish(options, in, out, "restored " + std::to_string(restored) + " bytes");
}

bool Test(const Options& options, const std::string& file) {
  Source in;
  if (!in.Open(file, options)) return false;
  const engine::Span span = engine::SpanOf(in.fd());
  engine::ArchiveHead head;
  vorn_status status = engine::ReadArchiveHead(in.fd(), head);
  if (status == VORN_ERROR_NOT_ARCHIVE && head.got >= engine::kMagicSize && engine::HasSequenceMagic(head.bytes)) {
    return TestSequenceArchive(options, in, head.bytes, head.got);
  }
  if (status != VORN_OK) return ReportStatus(status, in, nullptr, kDamagedHead);
  uint64_t restored = 0;
  {
    const uint64_t total = RestoredSize(span, in.fd(), head);
    Progress progress(options.verbosity > 0, in.name(), "testing", total, total);
    const engine::ByteSink count = [&](const uint8_t*, size_t n) {
      restored += n;
      progress.Add(n);
      return true;
    };
    status = engine::RestoreCodes(in.fd(), head, count, in.block());
    progress.Clear();
    if (status != VORN_OK) return ReportStatus(status, in, nullptr, kDamagedCodes);
  }
  if (options.verbosity > 1) Report(in.name(), "ok, " + std::to_string(restored) + " bytes");
  return true;
}

}  // namespace kova
