// Compressing, restoring and testing one FILE through the engine's jobs,
// which run regular files (and the copy of a stream) on the planned threads
// and everything else through the engine's streams.
#include "kova/run.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>

#include "engine/format/codes.h"
#include "engine/jobs/job.h"
#include "engine/format/listing.h"
#include "engine/io/posix_io.h"
#include "engine/passes/stream.h"
#include "kova/io.h"
#include "kova/messages.h"
#include "kova/sequence.h"
#include "kova/spool.h"

namespace kova {

namespace {

// How the engine's jobs run for `in`: the threads asked for, the block
// size, the kind to write (--plain, --sequence, else the engine's choice),
// and where a stream to compress is kept for the second pass.
engine::Control ControlFor(const Options& options, const Source& in) {
  engine::Control control;
  control.threads = options.threads;
  control.block = in.block();
  control.sequenceArchives = true;
  control.kind = options.plain      ? engine::Kind::kPlain
                 : options.sequence ? engine::Kind::kSequence
                                    : engine::Kind::kAuto;
  control.openSpool = [] { return OpenSpool(); };
  return control;
}

// A job's running total fed into a progress line, which adds what each
// step brought.
engine::StepProgress Feeding(ProgressLine& progress) {
  return [&progress, reported = uint64_t{0}](uint64_t done) mutable {
    progress.Add(done - reported);
    reported = done;
    return true;
  };
}

}  // namespace

bool ReportResult(const engine::Result& result, const Source& in, Destination* out, const char* damaged) {
  if (result.ok()) return true;
  switch (result.fault) {
    case engine::Fault::kShrank:
      Report(in.name(), "changed (shrank) while it was being restored");
      return false;
    case engine::Fault::kNoFastq:
      Report(in.name(), kNoFastq);
      return false;
    case engine::Fault::kSpool:  // reading a stream (Count words the input's copy)
      Report(in.name(), "no copy of the archive in " + engine::SpoolFolder() + ": " + Reason(result.error));
      return false;
    default:
      break;
  }
  if (result.fault == engine::Fault::kWrite && out != nullptr) out->WriteFailed(result.error);
  return ReportStatus(engine::StatusOf(result), in, out, damaged);
}

namespace {

// The first pass, with its progress line.
bool Count(const Options& options, const Source& in, engine::CompressJob& job) {
  const uint64_t size = engine::SpanOf(in.fd()).size;
  ProgressLine progress(options.verbosity > 0, in.name(), "counting", size, size);
  const engine::Result result = job.Count(Feeding(progress));
  progress.Clear();
  if (result.fault == engine::Fault::kSpool) {
    Report(in.name(), "no copy for the second pass in " + engine::SpoolFolder() + ": " + Reason(result.error));
    return false;
  }
  return ReportResult(result, in, nullptr, kDamagedCodes);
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
  // The engine chooses the kind (as --plain and --sequence ask) and keeps
  // a stream's copy for the second pass.
  engine::CompressJob job(in.fd(), ControlFor(options, in));
  if (!Count(options, in, job)) return false;
  const bool sequence = job.kind() != engine::ArchiveKind::kCodes;
  const char* kindName = job.kind() == engine::ArchiveKind::kFastq ? ", FASTQ archive)" : ", sequence archive)";
  const uint64_t length = job.length();
  const uint64_t archive = job.ArchiveSize();
  const int codesFrom = job.codesFrom();
  if (!out.Open(archive)) return false;
  engine::Result result;
  {
    // The plain kind's progress counts input bytes, the sequence kind's
    // archive bytes.
    ProgressLine progress(options.verbosity > 0, in.name(), "compressing", sequence ? archive : length,
                      std::max(length, archive));
    result = job.Encode(codesFrom, out.Descriptor(), Feeding(progress));
  }
  if (result.ok()) result = job.CheckUnchanged(codesFrom);
  const char* damaged = DamagedMessage(job.kind(), kDamagedCodes);
  if (!ReportResult(result, in, &out, damaged) || !out.Commit()) return false;
  return Finish(options, in, out,
                std::to_string(length) + " -> " + std::to_string(archive) + " bytes (" +
                    Percent(archive, length) + (sequence ? kindName : ")"));
}

bool Restore(const Options& options, const std::string& file) {
  Source in;
  if (!in.Open(file, options)) return false;
  Destination out;
  if (!out.Choose(options, in)) return false;
  engine::RestoreJob job(in.fd(), ControlFor(options, in));
  engine::Result result = job.ReadHead();
  const char* damaged = DamagedMessage(job.kind(), kDamagedCodes);
  if (!result.ok()) return ReportResult(result, in, nullptr, DamagedMessage(job.kind(), kDamagedHead));
  const uint64_t total = job.restored();
  if (!out.Open(total)) return false;
  uint64_t restored = 0;
  {
    ProgressLine progress(options.verbosity > 0, in.name(), "restoring", total, total);
    result = job.Restore(out.Descriptor(), [&](uint64_t done) {
      progress.Add(done - restored);
      restored = done;
      return true;
    });
  }
  if (!ReportResult(result, in, &out, damaged) || !out.Commit()) return false;
  return Finish(options, in, out, "restored " + std::to_string(restored) + " bytes");
}

namespace {
bool testedUnchecked = false;  // a -t run met vorn's archive, which has no checks
}  // namespace

bool Test(const Options& options, const std::string& file) {
  Source in;
  if (!in.Open(file, options)) return false;
  engine::RestoreJob job(in.fd(), ControlFor(options, in));
  engine::Result result = job.ReadHead();
  const std::optional<engine::ArchiveKind> kind = job.kind();
  const bool checked = kind == engine::ArchiveKind::kSequence || kind == engine::ArchiveKind::kFastq;
  if (!result.ok()) return ReportResult(result, in, nullptr, DamagedMessage(kind, kDamagedHead));
  uint64_t restored = 0;
  {
    const uint64_t total = job.restored();
    ProgressLine progress(options.verbosity > 0, in.name(), "testing", total, total);
    result = job.Test([&](uint64_t done) {
      progress.Add(done - restored);
      restored = done;
      return true;
    });
    progress.Clear();
  }
  if (!ReportResult(result, in, nullptr, DamagedMessage(kind, kDamagedCodes))) return false;
  if (!checked) testedUnchecked = true;
  if (options.verbosity > 1) {
    Report(in.name(), "ok, " + std::to_string(restored) + " bytes" +
                          (kind == engine::ArchiveKind::kSequence ? " (sequence archive: its length and checks match)"
                           : kind == engine::ArchiveKind::kFastq  ? " (FASTQ archive: its length and checks match)"
                                                                  : ""));
  }
  return true;
}

bool TestedUncheckedArchive() { return testedUnchecked; }

}  // namespace kova
