// Compressing, restoring and testing one FILE: regular files (and the copy
// of a stream) through the engine's pipeline on the planned threads, when
// the plan has more than one; everything else through the engine's streams.
#include "kova/run.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>

#include "engine/codes.h"
#include "engine/input_identity.h"
#include "engine/listing.h"
#include "engine/pipeline.h"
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

// The first pass, keeping a copy of an input that can't be read twice,
// and the sequence kind's first pass too unless `sequence` is null.
// Returns the descriptor the second pass reads from its start, or -1.
int CountAndKeep(const Options& options, const Source& in, engine::Listing& listing, OwnedFd& spool,
                 engine::SequenceCensus* sequence) {
  int spoolError = 0;
  const uint64_t size = in.isRegular() ? static_cast<uint64_t>(in.status().st_size) : 0;
  Progress progress(options.verbosity > 0, in.name(), "counting", size, size);
  const engine::ByteSink seen = [&](const uint8_t* bytes, size_t n) {
    progress.Add(n);
    if (sequence != nullptr) sequence->Add(bytes, n);
    if (spool.get() < 0 || engine::WriteAll(spool.get(), bytes, n)) return true;
    spoolError = errno;
    return false;
  };
  const vorn_status status = engine::CountInput(in.fd(), listing, seen, in.block());
  progress.Clear();
  if (spoolError != 0) {
    Report(in.name(), "no copy for the second pass in " + engine::SpoolFolder() + ": " + Reason(spoolError));
    return -1;
  }
  if (status != VORN_OK) {
    ReportStatus(status, in, nullptr, kDamagedCodes);
    return -1;
  }
  if (sequence != nullptr) sequence->Finish();
  const int again = spool.get() >= 0 ? spool.get() : in.fd();
  if (lseek(again, 0, SEEK_SET) != 0) {
    Report(in.name(), Reason(errno));
    return -1;
  }
  return again;
}

// The restored size of a regular archive, for the progress line (0 when
// it can't be told).
uint64_t RestoredSize(const Source& in, const engine::ArchiveHead& head) {
  if (!in.isRegular()) return 0;
  engine::Layout layout = head.layout;
  layout.codeBytes = static_cast<uint64_t>(in.status().st_size) - layout.codesAt;
  uint8_t last = 0;
  if (layout.codeBytes > 0 &&
      !engine::ReadAt(in.fd(), &last, 1, static_cast<uint64_t>(in.status().st_size) - 1)) {
    return 0;
  }
  uint64_t length = 0;
  return engine::RestoredLength(layout, last, length) == VORN_OK ? length : 0;
}

std::string Percent(uint64_t part, uint64_t whole) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f%%", whole == 0 ? 0.0 : 100.0 * static_cast<double>(part) / static_cast<double>(whole));
  return text;
}

// The pipeline's running total fed into a progress line, which adds what
// each step brought.
engine::Progress Feeding(Progress& progress) {
  return [&progress, reported = uint64_t{0}](uint64_t done) mutable {
    progress.Add(done - reported);
    reported = done;
  };
}

// Whether `fd` is a regular file, which the pipeline reads with positioned reads.
bool IsRegularFile(int fd) {
  struct stat st {};
  return fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

// Reports a failed pipeline run as the stream path reports the same failure
// and returns false.
bool ReportOutcome(const engine::Outcome& outcome, engine::Work work, const Source& in, Destination* out) {
  vorn_status status = VORN_ERROR_IO;
  switch (outcome.failure) {
    case engine::Failure::kNone:
      return true;
    case engine::Failure::kRead:
      errno = outcome.error;
      break;
    case engine::Failure::kWrite:
      if (out != nullptr) out->WriteFailed(outcome.error);
      errno = outcome.error;
      break;
    case engine::Failure::kChanged:
      status = VORN_ERROR_CHANGED;
      break;
    case engine::Failure::kUntranslatable:
      // Compressing, a value without a code is a byte that changed since the census.
      status = work == engine::Work::kCompress ? VORN_ERROR_CHANGED : VORN_ERROR_DAMAGED;
      break;
    case engine::Failure::kNoMemory:
      status = VORN_ERROR_NO_MEMORY;
      break;
  }
  return ReportStatus(status, in, out, kDamagedCodes);
}

// The census of a regular file in chunks on the plan's threads.
bool CountInChunks(const Options& options, const Source& in, const engine::Plan& plan,
                   engine::Listing& listing) {
  const uint64_t size = static_cast<uint64_t>(in.status().st_size);
  Progress progress(options.verbosity > 0, in.name(), "counting", size, size);
  const engine::Outcome outcome = engine::CensusFile(in.fd(), size, plan, Feeding(progress), listing);
  progress.Clear();
  if (!outcome.ok()) return ReportOutcome(outcome, engine::Work::kCompress, in, nullptr);
  listing.Finish();
  return true;
}

// The head through the output's sink, then the codes of the regular file
// open on `codesFrom` in chunks on the plan's threads.
bool EncodeInChunks(const Options& options, const Source& in, int codesFrom, const engine::Listing& listing,
                    Destination& out, const engine::Plan& plan) {
  uint8_t head[engine::kLongestHead];
  if (!out.Sink(nullptr)(head, listing.WriteHead(head))) {
    return ReportStatus(VORN_ERROR_IO, in, &out, kDamagedCodes);
  }
  const int fd = out.Descriptor();
  if (fd < 0) return ReportStatus(VORN_ERROR_IO, in, &out, kDamagedCodes);
  Progress progress(options.verbosity > 0, in.name(), "compressing", listing.length(),
                    std::max(listing.length(), listing.ArchiveSize()));
  const engine::Outcome outcome = engine::EncodeFile(codesFrom, listing.length(), listing.lastByte(),
                                                     listing.MakeEncoder(), fd, plan, Feeding(progress));
  progress.Clear();
  return ReportOutcome(outcome, engine::Work::kCompress, in, &out);
}

// The second pass through the engine's stream, from where `codesFrom` stands.
bool EncodeStreaming(const Options& options, const Source& in, int codesFrom, const engine::Listing& listing,
                     Destination& out) {
  Progress progress(options.verbosity > 0, in.name(), "compressing", listing.ArchiveSize(),
                    std::max(listing.length(), listing.ArchiveSize()));
  const vorn_status status = engine::EncodeInput(codesFrom, listing, out.Sink(&progress), in.block());
  progress.Clear();
  return ReportStatus(status, in, &out, kDamagedCodes);
}

// The `total` restored bytes of a regular archive in chunks on the plan's threads.
bool RestoreInChunks(const Options& options, const Source& in, const engine::ArchiveHead& head, uint64_t total,
                     Destination& out, const engine::Plan& plan) {
  const int fd = out.Descriptor();
  if (fd < 0) return ReportStatus(VORN_ERROR_IO, in, &out, kDamagedCodes);
  uint16_t symbolOf[256];
  engine::IndexSymbols(head.layout, symbolOf);
  const engine::CodeDecoder decoder(symbolOf, static_cast<int16_t>(head.layout.width));
  Progress progress(options.verbosity > 0, in.name(), "restoring", total, total);
  const engine::Outcome outcome =
      engine::DecodeFile(in.fd(), head.layout.codesAt, total, decoder, fd, plan, Feeding(progress));
  progress.Clear();
  return ReportOutcome(outcome, engine::Work::kRestore, in, &out);
}

}  // namespace

bool Finish(const Options& options, const Source& in, const Destination& out, const std::string& line) {
  if (options.verbosity > 1) Report(in.name(), line + ", " + out.name());
  if (!options.removeInput || in.isStdin() || out.toStdout()) return true;
  if (unlink(in.path().c_str()) == 0) return true;
  Report(in.name(), "not removed: " + Reason(errno));
  return false;
}

bool Compress(const Options& options, const std::string& file) {
  Source in;
  if (!in.Open(file, false, options.force)) return false;
  Destination out;
  if (!out.Choose(options, in)) return false;
  OwnedFd spool(in.isRegular() ? -1 : OpenSpool());
  if (!in.isRegular() && spool.get() < 0) {
    Report(in.name(), "no copy for the second pass in " + engine::SpoolFolder() + ": " + Reason(errno));
    return false;
  }
  // A file is read twice: an edit in place between the reads that keeps
  // its length and values shows only in its status.
  engine::InputIdentity identity;
  const int unknown = in.isRegular() ? identity.Capture(in.fd()) : 0;
  if (unknown != 0) {
    Report(in.name(), Reason(unknown));
    return false;
  }
  engine::Listing listing;
  const engine::Plan censusPlan =
      in.isRegular() ? engine::PlanFor(engine::Work::kCompress, static_cast<uint64_t>(in.status().st_size),
                                       options.threads)
                     : engine::Plan{};
  // The sequence kind's first pass beside the census, unless --plain; the
  // smaller archive is written.
  engine::SequenceCensus sequenceCensus;
  engine::SequenceCensus* sequence = options.plain ? nullptr : &sequenceCensus;
  int codesFrom = in.fd();
  if (censusPlan.threads > 1) {
    std::unique_ptr<SequenceCensusBeside> beside;
    if (sequence != nullptr) {
      beside = std::make_unique<SequenceCensusBeside>(in.fd(), static_cast<uint64_t>(in.status().st_size),
                                                      *sequence);
    }
    if (!CountInChunks(options, in, censusPlan, listing)) return false;
    if (beside && !beside->Join(in)) return false;
  } else {
    codesFrom = CountAndKeep(options, in, listing, spool, sequence);
  }
  if (codesFrom < 0) return false;
  if (sequence != nullptr && sequence->ArchiveSize() < listing.ArchiveSize()) {
    return CompressToSequence(options, in, codesFrom, sequence->plan(), identity, out);
  }
  if (!out.Open(listing.ArchiveSize())) return false;
  // The input or its copy is a regular file by now, unless the copy failed.
  const engine::Plan encodePlan = IsRegularFile(codesFrom) && out.TakesPipeline()
                                      ? engine::PlanFor(engine::Work::kCompress, listing.length(), options.threads)
                                      : engine::Plan{};
  if (encodePlan.threads > 1) {
    if (!EncodeInChunks(options, in, codesFrom, listing, out, encodePlan)) return false;
  } else {
    // After a census in chunks the stream reads from the file's start.
    if (censusPlan.threads > 1 && lseek(codesFrom, 0, SEEK_SET) != 0) {
      Report(in.name(), Reason(errno));
      return false;
    }
    if (!EncodeStreaming(options, in, codesFrom, listing, out)) return false;
  }
  if (in.isRegular() && !identity.Unchanged(in.fd())) {
    return ReportStatus(VORN_ERROR_CHANGED, in, &out, kDamagedCodes);
  }
  if (!out.Commit()) return false;
  const uint64_t archive = listing.ArchiveSize();
  return Finish(options, in, out,
                std::to_string(listing.length()) + " -> " + std::to_string(archive) + " bytes (" +
                    Percent(archive, listing.length()) + ")");
}

bool Restore(const Options& options, const std::string& file) {
  Source in;
  if (!in.Open(file, true, options.force)) return false;
  Destination out;
  if (!out.Choose(options, in)) return false;
  engine::ArchiveHead head;
  vorn_status status = engine::ReadArchiveHead(in.fd(), head);
  if (status == VORN_ERROR_NOT_ARCHIVE && head.got >= 4 && engine::HasSequenceMagic(head.bytes)) {
    return RestoreSequenceArchive(options, in, head.bytes, head.got, &out);
  }
  if (status != VORN_OK) return ReportStatus(status, in, nullptr, kDamagedHead);
  const uint64_t total = RestoredSize(in, head);
  if (!out.Open(total)) return false;
  const engine::Plan plan = head.layout.width > 0 && total > 0 && out.TakesPipeline()
                                ? engine::PlanFor(engine::Work::kRestore, total, options.threads)
                                : engine::Plan{};
  if (plan.threads > 1) {
    if (!RestoreInChunks(options, in, head, total, out, plan) || !out.Commit()) return false;
    return Finish(options, in, out, "restored " + std::to_string(total) + " bytes");
  }
  uint64_t restored = 0;
  {
    Progress progress(options.verbosity > 0, in.name(), "restoring", total, total);
    engine::ByteSink sink = out.Sink(&progress);
    const engine::ByteSink counted = [&](const uint8_t* bytes, size_t n) {
      restored += n;
      return sink(bytes, n);
    };
    status = engine::RestoreCodes(in.fd(), head, counted, in.block());
    progress.Clear();
    if (status != VORN_OK) return ReportStatus(status, in, &out, kDamagedCodes);
  }
  if (!out.Commit()) return false;
  return Finish(options, in, out, "restored " + std::to_string(restored) + " bytes");
}

bool Test(const Options& options, const std::string& file) {
  Source in;
  if (!in.Open(file, true, options.force)) return false;
  engine::ArchiveHead head;
  vorn_status status = engine::ReadArchiveHead(in.fd(), head);
  if (status == VORN_ERROR_NOT_ARCHIVE && head.got >= 4 && engine::HasSequenceMagic(head.bytes)) {
    return RestoreSequenceArchive(options, in, head.bytes, head.got, nullptr);
  }
  if (status != VORN_OK) return ReportStatus(status, in, nullptr, kDamagedHead);
  uint64_t restored = 0;
  {
    const uint64_t total = RestoredSize(in, head);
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
  if (options.verbosity > 0) Report(in.name(), "ok, " + std::to_string(restored) + " bytes");
  return true;
}

}  // namespace kova
