#include "engine/jobs/job.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <new>

#include "engine/io/posix_io.h"
#include "engine/sequence/sequence.h"

namespace engine {

// ---- An archive file's facts.

Status ArchiveFactsFrom(const uint8_t* head, uint64_t size, uint8_t lastByte,
                        ArchiveFacts& facts) {
  facts = ArchiveFacts{};
  facts.size = size;
  const Status status = ReadLayout(head, size, facts.layout);
  if (status != Status::kOk) return status;
  return RestoredLength(facts.layout, lastByte, facts.restored);
}

Status ReadArchiveFacts(int fd, uint64_t size, ArchiveFacts& facts, uint64_t start) {
  facts = ArchiveFacts{};
  facts.size = size;
  uint8_t head[kLongestHead];
  const size_t headSize = static_cast<size_t>(std::min<uint64_t>(size, sizeof head));
  if (!ReadAt(fd, head, headSize, start)) return Status::kIo;
  const Status status = ReadLayout(head, size, facts.layout);
  if (status != Status::kOk) return status;
  return RestoredLengthOf(fd, facts.layout, size, facts.restored, start);
}

Status RestoredLengthOf(int fd, const Layout& head, uint64_t size, uint64_t& restored,
                        uint64_t start) {
  if (size < head.codesAt) return Status::kDamaged;
  Layout layout = head;
  layout.codeBytes = size - head.codesAt;
  uint8_t last = 0;
  if (layout.codeBytes > 0 && !ReadAt(fd, &last, 1, start + size - 1)) return Status::kIo;
  return RestoredLength(layout, last, restored);
}

// ---- Where a file's bytes start.

Span SpanOf(int fd) {
  Span span;
  struct stat st {};
  if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return span;
  const off_t at = lseek(fd, 0, SEEK_CUR);
  if (at < 0) return span;
  span.regular = true;
  span.start = static_cast<uint64_t>(at);
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  span.size = size > span.start ? size - span.start : 0;
  return span;
}

// ---- Threads and results.

size_t BlockOf(const Control& control) {
  static_assert(kSmallestPassBlock % 8 == 0);
  return std::max(control.block / 8 * 8, kSmallestPassBlock);
}

unsigned ThreadsToPlan(unsigned asked) {
  if (asked == kAutomaticThreads) return 0;
  return asked != kThreadsFromEnvironment ? asked : ThreadsFromEnvironment();
}

Status StatusOf(const Result& result) {
  switch (result.fault) {
    case Fault::kNone:
      return Status::kOk;
    case Fault::kRead:
    case Fault::kWrite:
      errno = result.error;
      return Status::kIo;
    case Fault::kStopped:
      errno = ECANCELED;
      return Status::kIo;
    case Fault::kSpool:
      errno = result.error;
      return Status::kIo;
    case Fault::kNotArchive:
    case Fault::kNoFastq:
      return Status::kNotArchive;
    case Fault::kDamaged:
      return Status::kDamaged;
    case Fault::kChanged:
    case Fault::kShrank:
      return Status::kChanged;
    case Fault::kNoMemory:
      break;
  }
  return Status::kNoMemory;
}

namespace {

bool IsRegularFile(int fd) {
  struct stat st {};
  return fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

// Whether the pipeline may write `fd`: positioned writes to a regular file
// opened for appending would not land in place.
bool TakesPositionedWrites(int fd) {
  const int flags = fcntl(fd, F_GETFL);
  return flags >= 0 && (flags & O_APPEND) == 0;
}

// The one reading of a stream's status; a failed I/O is the output's when
// the job's writer met it (`writeError`), else the input's.
Result FromStatus(Status status, int writeError) {
  switch (status) {
    case Status::kOk:
      return {};
    case Status::kIo:
      if (writeError != 0) return {Fault::kWrite, writeError};
      return {Fault::kRead, errno};
    case Status::kNotArchive:
      return {Fault::kNotArchive, 0};
    case Status::kDamaged:
      return {Fault::kDamaged, 0};
    case Status::kChanged:
      return {Fault::kChanged, 0};
    default:
      break;
  }
  return {Fault::kNoMemory, 0};
}

// A stopped run's result wins over what the stop made the run meet.
Result Ended(const job_detail::Stopping& stopping, const Result& result) {
  if (stopping.Asked()) return {Fault::kStopped, ECANCELED};
  return result;
}

// Writes to `fd` (-1: nowhere), keeping the errno of a failed write.
class Writer {
 public:
  explicit Writer(int fd) : fd_(fd) {}
  bool Write(const uint8_t* bytes, size_t n) {
    if (n > 0 && fd_ >= 0 && !engine::WriteAll(fd_, bytes, n)) {
      error_ = errno;
      return false;
    }
    return true;
  }
  int error() const { return error_; }

 private:
  int fd_;
  int error_ = 0;
};

// The streamed paths' output: written to `writer`, counted in `done`,
// reported to `progress` through `stopping` (false stops the run).
ByteSink WrittenAndReported(Writer& writer, uint64_t& done, job_detail::Stopping& stopping,
                            const StepProgress& progress) {
  return [&writer, &done, &stopping, &progress](const uint8_t* bytes, size_t n) {
    if (!writer.Write(bytes, n)) return false;
    done += n;
    return stopping.Report(progress, done);
  };
}

}  // namespace

namespace job_detail {

bool Stopping::ReadUpTo(int fd, uint8_t* dst, size_t n, uint64_t offset, size_t& got) const {
  if (Asked()) {
    errno = ECANCELED;
    return false;
  }
  return control_.io != nullptr ? control_.io->ReadUpTo(fd, dst, n, offset, got)
                                : FileIo::ReadUpTo(fd, dst, n, offset, got);
}

bool Stopping::WriteAll(int fd, const uint8_t* src, size_t n) const {
  return control_.io != nullptr ? control_.io->WriteAll(fd, src, n) : FileIo::WriteAll(fd, src, n);
}

uint8_t* Stopping::NewBuffer(size_t n) const {
  return control_.io != nullptr ? control_.io->NewBuffer(n) : FileIo::NewBuffer(n);
}

bool Stopping::WriteAt(int fd, const uint8_t* src, size_t n, uint64_t offset) const {
  return control_.io != nullptr ? control_.io->WriteAt(fd, src, n, offset)
                                : FileIo::WriteAt(fd, src, n, offset);
}

bool Stopping::Report(const StepProgress& progress, uint64_t done) {
  if (progress && !progress(done)) Ask();
  return !Asked();
}

RunPlan Stopping::PlanFor(Work work, uint64_t bytes) const {
  RunPlan plan = engine::PlanFor(work, bytes, ThreadsToPlan(control_.threads));
  plan.io = this;
  return plan;
}

}  // namespace job_detail

namespace {

// The pipeline's progress: reported, and the stop asked when the hook says so.
PassProgress Reporting(job_detail::Stopping& stopping, const StepProgress& progress) {
  return [&stopping, &progress](uint64_t done) { stopping.Report(progress, done); };
}

}  // namespace

// ---- Compressing.

CompressJob::CompressJob(int input, const Control& control) : input_(input), stopping_(control) {
  // The identity first: a file cut between the two then differs from it
  // at the end, where a span taken first would be longer than the file
  // whose identity was kept, and the cut would pass for a failed read.
  identityError_ = identity_.Capture(input);
  span_ = SpanOf(input);
}

CompressJob::~CompressJob() {
  if (spool_ >= 0) close(spool_);
}

// The FASTQ kind is tried for `auto` where it is linked: first, on a
// regular input (a file that isn't FASTQ says so in its first lines, and
// the sequence census then reads it from its start); after the sequence
// census on its copy, for a stream.
Result CompressJob::CountFastq(int fd, uint64_t from, const StepProgress& progress) {
  const FastqKind* kind = LinkedFastqKind();
  if (lseek(fd, static_cast<off_t>(from), SEEK_SET) != static_cast<off_t>(from)) return {Fault::kRead, errno};
  auto written = std::make_unique<FastqWritten>();
  const unsigned threads = stopping_.PlanFor(Work::kFastq, span_.size).threads;
  errno = 0;
  const Status status = kind->compressInput(
      fd, threads, [this, &progress](uint64_t done) { return stopping_.Report(progress, done); }, *written);
  const Result result = Ended(stopping_, FromStatus(status, 0));
  if (!result.ok()) return result;
  if (written->fastq) {
    census_.reset();
    fastq_ = std::move(written);
    return {};
  }
  if (lseek(fd, static_cast<off_t>(from), SEEK_SET) != static_cast<off_t>(from)) return {Fault::kRead, errno};
  return {};
}

// A stream read once: each block goes to the copy and the sequence census
// (for another kind, should the text not be FASTQ) and to the FASTQ kind's
// one-pass writer, which codes its blocks on the threads asked for (the
// stream's size is not known: as for a large file). Where that writer
// can't be had, the FASTQ kind reads the copy afterwards.
Result CompressJob::CountStream(const StepProgress& progress, const ByteSink& seen) {
  const FastqKind* kind = LinkedFastqKind();
  std::unique_ptr<FastqStream> stream;
  try {
    stream = kind->openStream(stopping_.PlanFor(Work::kFastq, uint64_t{1} << 40).threads);
  } catch (const std::bad_alloc&) {
  }
  bool taking = stream != nullptr;
  const ByteSink fed = [&](const uint8_t* bytes, size_t n) {
    if (taking && !stream->Add(bytes, n)) taking = false;
    return !seen || seen(bytes, n);
  };
  const Result result = CountSequence(progress, fed);
  if (!result.ok()) return result;
  if (!stream) return spool_ >= 0 ? CountFastq(spool_, 0, {}) : result;
  if (!taking) return result;
  auto written = std::make_unique<FastqWritten>();
  errno = 0;
  const Result finished = FromStatus(stream->Finish(*written), 0);
  if (!finished.ok()) return finished;
  if (written->fastq) {
    census_.reset();
    fastq_ = std::move(written);
  }
  return {};
}

bool CompressJob::CountsInChunks() const {
  const Work work = WritesSequence() ? Work::kSequence : Work::kCompress;
  return span_.regular && stopping_.PlanFor(work, span_.size).threads > 1;
}

Result CompressJob::Count(const StepProgress& progress, const ByteSink& seen) {
  if (identityError_ != 0 && IsRegularFile(input_)) return {Fault::kRead, identityError_};
  listing_ = Listing{};
  census_.reset();
  fastq_.reset();
  if (spool_ >= 0) close(spool_);
  spool_ = -1;
  if (!span_.regular && stopping_.control().openSpool) {
    spool_ = stopping_.control().openSpool();
    if (spool_ < 0) return {Fault::kSpool, errno};
  }
  if (WritesSequence()) {
    const bool fastq = stopping_.control().kind == Kind::kAuto && LinkedFastqKind() != nullptr;
    if (fastq && span_.regular) {
      const Result result = CountFastq(input_, span_.start, progress);
      if (!result.ok() || fastq_) return result;
    }
    if (fastq && !span_.regular) return CountStream(progress, seen);
    return CountSequence(progress, seen);
  }
  if (CountsInChunks()) {
    const RunPlan plan = stopping_.PlanFor(Work::kCompress, span_.size);
    const Result outcome = CensusFile(input_, span_.size, plan, Reporting(stopping_, progress), listing_,
                                      span_.start);
    if (outcome.ok()) listing_.Finish();
    return Ended(stopping_, outcome);
  }
  Streamed streamed;
  const Status status =
      CountInput(input_, listing_, Streaming(seen, progress, streamed), BlockOf(stopping_.control()));
  return StreamedResult(status, streamed);
}

ByteSink CompressJob::Streaming(const ByteSink& seen, const StepProgress& progress, Streamed& state) {
  return [this, &seen, &progress, &state](const uint8_t* bytes, size_t n) {
    if (spool_ >= 0 && !WriteAll(spool_, bytes, n)) {
      state.error = errno;
      state.spoolFailed = true;
      return false;
    }
    if (seen && !seen(bytes, n)) {
      state.error = errno != 0 ? errno : EIO;
      return false;
    }
    state.done += n;
    return stopping_.Report(progress, state.done);
  };
}

Result CompressJob::StreamedResult(Status status, const Streamed& state) const {
  if (state.spoolFailed) return Ended(stopping_, {Fault::kSpool, state.error});
  return Ended(stopping_, FromStatus(status, state.error));
}

// The sequence kinds' first pass: in chunks on threads, or streamed (the
// copy of a stream kept as the plain kind keeps it); then the layout the
// kind asks for, and the plain kind's listing from the same counts.
Result CompressJob::CountSequence(const StepProgress& progress, const ByteSink& seen) {
  census_ = std::make_unique<SequenceCensus>();
  errno = 0;
  Result result;
  if (CountsInChunks()) {
    const RunPlan plan = stopping_.PlanFor(Work::kSequence, span_.size);
    result = CountSequenceFile(input_, span_.start, span_.size, plan, *census_, Reporting(stopping_, progress));
    // The sequence census reports a file that ended before its size as a
    // failed read (EIO); one whose status moved meanwhile was cut, as the
    // plain census says.
    if (result.fault == Fault::kRead && !identity_.Unchanged(input_)) result = {Fault::kChanged, 0};
    result = Ended(stopping_, result);
  } else {
    Streamed streamed;
    const Status status =
        CountSequenceInput(input_, *census_, Streaming(seen, progress, streamed), BlockOf(stopping_.control()));
    result = StreamedResult(status, streamed);
  }
  if (!result.ok()) return result;
  if (stopping_.control().kind == Kind::kSequence) census_->UseLines();
  census_->ListValues(listing_);
  listing_.Finish();
  return {};
}

void CompressJob::Counted(const Listing& listing) {
  census_.reset();
  listing_ = listing;
  listing_.Finish();
}

ArchiveKind CompressJob::kind() const {
  if (fastq_) return ArchiveKind::kFastq;
  return census_ ? ArchiveKind::kSequence : ArchiveKind::kCodes;
}

uint64_t CompressJob::ArchiveSize() const {
  if (fastq_) return fastq_->archive.size();
  return census_ ? census_->ArchiveSize() : listing_.ArchiveSize();
}

bool CompressJob::EncodesInChunks(int codesFrom, int output) const {
  return !fastq_ && IsRegularFile(codesFrom) && TakesPositionedWrites(output) &&
         stopping_.PlanFor(Work::kCompress, listing_.length()).threads > 1;
}

Result CompressJob::Encode(int codesFrom, int output, const StepProgress& progress) {
  if (fastq_) return EncodeFastq(output, progress);
  if (census_) return EncodeSequence(codesFrom, output, progress);
  Writer writer(output);
  if (EncodesInChunks(codesFrom, output)) {
    uint8_t head[kLongestHead];
    if (!writer.Write(head, listing_.WriteHead(head))) return {Fault::kWrite, writer.error()};
    return EncodeCodesInChunks(codesFrom, output, progress);
  }
  const uint64_t start = StartOf(codesFrom);
  if (lseek(codesFrom, static_cast<off_t>(start), SEEK_SET) != static_cast<off_t>(start)) {
    return {Fault::kRead, errno};
  }
  // Every block but the last brings `block` input bytes: the progress in
  // input bytes, as the threaded path reports it.
  const size_t block = BlockOf(stopping_.control());
  const uint64_t length = listing_.length();
  bool headDone = false;
  uint64_t done = 0;
  const ByteSink out = [&](const uint8_t* bytes, size_t n) {
    if (!writer.Write(bytes, n)) return false;
    if (!headDone) {
      headDone = true;
      return !stopping_.Asked();
    }
    done += std::min<uint64_t>(block, length - std::min(done, length));
    return stopping_.Report(progress, done);
  };
  const Status status = EncodeInput(codesFrom, listing_, out, block);
  return Ended(stopping_, FromStatus(status, writer.error()));
}

// The sequence kind's second pass: in chunks on the job's threads (its
// reads through the job's hook, so the stop flag ends them) from a regular
// file, else streamed; the archive written in order on this thread.
Result CompressJob::EncodeSequence(int codesFrom, int output, const StepProgress& progress) {
  const uint64_t from = StartOf(codesFrom);
  if (lseek(codesFrom, static_cast<off_t>(from), SEEK_SET) != static_cast<off_t>(from)) {
    return {Fault::kRead, errno};
  }
  Writer writer(output);
  uint64_t done = 0;
  const ByteSink out = WrittenAndReported(writer, done, stopping_, progress);
  const SequencePlan& plan = census_->plan();
  const RunPlan run = stopping_.PlanFor(Work::kSequence, plan.length);
  errno = 0;
  const Status status = IsRegularFile(codesFrom) && run.threads > 1
                            ? EncodeSequenceFile(codesFrom, from, plan, out, run)
                            : EncodeSequenceInput(codesFrom, plan, out, BlockOf(stopping_.control()));
  return Ended(stopping_, FromStatus(status, writer.error()));
}

// The FASTQ archive that Count made, written in pieces (progress: archive
// bytes written, as for the sequence kind).
Result CompressJob::EncodeFastq(int output, const StepProgress& progress) {
  Writer writer(output);
  uint64_t done = 0;
  const ByteSink out = WrittenAndReported(writer, done, stopping_, progress);
  const std::vector<uint8_t>& archive = fastq_->archive;
  for (size_t at = 0; at < archive.size();) {
    const size_t n = std::min(archive.size() - at, kPassBlockBytes);
    if (!out(archive.data() + at, n)) return Ended(stopping_, {Fault::kWrite, writer.error()});
    at += n;
  }
  return Ended(stopping_, {});
}

Result CompressJob::EncodeCodesInChunks(int codesFrom, int output, const StepProgress& progress) {
  assert(EncodesInChunks(codesFrom, output));
  const RunPlan plan = stopping_.PlanFor(Work::kCompress, listing_.length());
  const Result outcome =
      EncodeFile(codesFrom, listing_.length(), listing_.lastByte(), listing_.MakeEncoder(), output,
                 plan, Reporting(stopping_, progress), StartOf(codesFrom));
  return Ended(stopping_, outcome);
}

Result CompressJob::CheckUnchanged(int codesFrom) const {
  if (codesFrom == input_ && !identity_.Unchanged(input_)) return {Fault::kChanged, 0};
  return {};
}

// ---- Restoring.

RestoreJob::RestoreJob(int archive, const Control& control)
    : archive_(archive), stopping_(control) {}

RestoreJob::~RestoreJob() = default;

namespace {
Result Positioned(int& fd, uint64_t& start, const uint8_t* head, size_t got, int& spool, uint64_t& size);
}  // namespace

FastqOpened::~FastqOpened() {
  if (spool_ >= 0) close(spool_);
}

Result FastqOpened::Open(int fd, uint64_t start, const uint8_t* head, size_t got) {
  const FastqKind* kind = LinkedFastqKind();
  if (kind == nullptr) return {Fault::kNoFastq, 0};
  if (spool_ >= 0) close(spool_);
  spool_ = -1;
  archive_.reset();
  const Result result = Positioned(fd, start, head, got, spool_, size_);
  if (!result.ok()) return result;
  errno = 0;
  return FromStatus(kind->openFile(fd, size_, start, archive_), 0);
}

SequenceSource::~SequenceSource() {
  if (spool_ >= 0) close(spool_);
}

namespace {

// An archive to read by position: a regular file from `start` to its end
// (`size`), else the stream copied into a nameless file (`spool`, read from
// 0): the `got` bytes at `head` that were read from it already, then the
// rest. `fd` becomes the descriptor to read.
Result Positioned(int& fd, uint64_t& start, const uint8_t* head, size_t got, int& spool, uint64_t& size) {
  struct stat st {};
  if (fstat(fd, &st) != 0) return {Fault::kRead, errno};
  if (S_ISREG(st.st_mode)) {
    const uint64_t end = static_cast<uint64_t>(st.st_size);
    size = end > start ? end - start : 0;
    return {};
  }
  start = 0;
  spool = OpenSpool(SpoolFolder(), "kova-archive-");
  if (spool < 0) return {Fault::kSpool, errno};
  Writer copy(spool);
  if (!copy.Write(head, got)) return {Fault::kSpool, copy.error()};
  size = got;
  std::unique_ptr<uint8_t[]> block(new (std::nothrow) uint8_t[kPassBlockBytes]);
  if (!block) return {Fault::kNoMemory, 0};
  for (size_t n = kPassBlockBytes; n == kPassBlockBytes; size += n) {
    if (!ReadBlock(fd, block.get(), kPassBlockBytes, n)) return {Fault::kRead, errno};
    if (!copy.Write(block.get(), n)) return {Fault::kSpool, copy.error()};
  }
  fd = spool;
  return {};
}

}  // namespace

namespace {

// A FASTQ member of a file opened: kNoFastq where that kind is not linked.
Result OpenFastqMember(int fd, const Member& member, std::unique_ptr<FastqSource>& fastq) {
  const FastqKind* kind = LinkedFastqKind();
  if (kind == nullptr) return {Fault::kNoFastq, 0};
  errno = 0;
  return FromStatus(kind->openFile(fd, member.size, member.start, fastq), 0);
}

}  // namespace

Result SequenceSource::Open(int fd, uint64_t start, const uint8_t* head, size_t got) {
  if (spool_ >= 0) close(spool_);
  spool_ = -1;
  archive_.reset();
  fastq_.reset();
  const Result result = Positioned(fd, start, head, got, spool_, size_);
  if (!result.ok()) return result;
  fd_ = fd;
  return ListAll(start);
}

Result SequenceSource::ListAll(uint64_t start) {
  errno = 0;
  Status status = ListMembers(fd_, start, size_, members_);
  if (status != Status::kOk) return FromStatus(status, 0);
  restores_.clear();
  restored_ = 0;
  for (const Member& member : members_) {
    uint64_t restored = 0;
    if (member.fastq) {
      std::unique_ptr<FastqSource> fastq;
      const Result opened = OpenFastqMember(fd_, member, fastq);
      if (!opened.ok()) return opened;
      restored = fastq->size();
      if (&member == &members_.front()) fastq_ = std::move(fastq);
    } else if (member.sequence) {
      auto archive = std::make_unique<SequenceArchive>();
      status = OpenSequenceFile(fd_, member.size, *archive, member.start);
      if (status != Status::kOk) return FromStatus(status, 0);
      restored = archive->size();
      if (!archive_) archive_ = std::move(archive);
    } else {
      // vorn's archive, the last: its length from its head and last byte.
      uint8_t head[kLongestHead];
      const size_t got = static_cast<size_t>(std::min<uint64_t>(member.size, sizeof head));
      if (!ReadAt(fd_, head, got, member.start)) return {Fault::kRead, errno};
      Layout layout;
      status = ReadLayout(head, member.size, layout);
      if (status == Status::kOk) status = RestoredLengthOf(fd_, layout, member.size, restored, member.start);
      if (status != Status::kOk) return FromStatus(status, 0);
    }
    restores_.push_back(restored);
    restored_ += restored;
  }
  return {};
}

bool SequenceSource::ForMember(size_t i, const std::function<void(const MemberView&)>& take) const {
  const Member& member = members_[i];
  MemberView view;
  view.size = member.size;
  view.restored = restores_[i];
  if (member.fastq) {
    std::unique_ptr<FastqSource> later;
    if (i > 0 && !OpenFastqMember(fd_, member, later).ok()) return false;
    view.fastq = i == 0 ? fastq_.get() : later.get();
    take(view);
    return true;
  }
  if (!member.sequence) {
    uint8_t head[kLongestHead];
    const size_t got = static_cast<size_t>(std::min<uint64_t>(member.size, sizeof head));
    if (!ReadAt(fd_, head, got, member.start) || ReadLayout(head, member.size, view.layout) != Status::kOk) return false;
    take(view);
    return true;
  }
  if (i == 0) {
    view.sequence = archive_.get();
    take(view);
    return true;
  }
  SequenceArchive archive;
  if (OpenSequenceFile(fd_, member.size, archive, member.start) != Status::kOk) return false;
  view.sequence = &archive;
  take(view);
  return true;
}

Status SequenceSource::RestoreAll(const ByteSink& out, size_t block, unsigned threads) const {
  for (size_t i = 0; i < members_.size(); ++i) {
    const Member& member = members_[i];
    uint64_t done = 0;
    const ByteSink counted = [&](const uint8_t* bytes, size_t n) {
      done += n;
      return out(bytes, n);
    };
    Status status = Status::kOk;
    if (member.fastq) {
      std::unique_ptr<FastqSource> later;
      if (i > 0) {
        const Result opened = OpenFastqMember(fd_, member, later);
        if (!opened.ok()) return StatusOf(opened);
      }
      status = (i == 0 ? *fastq_ : *later).Restore(counted, threads);
    } else if (member.sequence) {
      SequenceArchive later;
      const SequenceArchive* archive = archive_.get();
      if (i > 0) {
        status = OpenSequenceFile(fd_, member.size, later, member.start);
        archive = &later;
      }
      if (status == Status::kOk) status = RestoreSequence(*archive, counted, block);
    } else {
      ArchiveHead head;
      if (lseek(fd_, static_cast<off_t>(member.start), SEEK_SET) != static_cast<off_t>(member.start))
        return Status::kIo;
      status = ReadArchiveHead(fd_, head);
      if (status == Status::kOk) status = RestoreCodes(fd_, head, counted, block);
    }
    if (status != Status::kOk) return status;
    if (done != restores_[i]) return Status::kChanged;  // the file ended first
  }
  return Status::kOk;
}

Result RestoreJob::OpenMembers(ArchiveKind kind) {
  facts_ = ArchiveFacts{};
  facts_.kind = kind;  // also when it turns out damaged
  // ReadHead's read moved a file's offset: the archive begins at start_.
  auto sequence = std::make_unique<SequenceSource>();
  const Result result = sequence->Open(archive_, start_, head_.bytes, head_.got);
  if (!result.ok()) return result;
  facts_.size = sequence->size();
  facts_.restored = sequence->restored();
  sized_ = true;
  sequence_ = std::move(sequence);
  return {};
}

void RestoreJob::ReadFacts() {
  struct stat st {};
  sized_ = false;
  if (fstat(archive_, &st) != 0 || !S_ISREG(st.st_mode)) return;
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  facts_ = ArchiveFacts{};
  facts_.layout = head_.layout;
  facts_.size = size > start_ ? size - start_ : 0;
  sized_ = RestoredLengthOf(archive_, head_.layout, facts_.size, facts_.restored, start_) == Status::kOk;
  if (sized_) facts_.layout.codeBytes = facts_.size - facts_.layout.codesAt;
}

Result RestoreJob::ReadHead() {
  start_ = SpanOf(archive_).start;
  const Status status = ReadArchiveHead(archive_, head_);
  kind_ = KindOfHead(head_.bytes, head_.got);
  if ((kind_ == ArchiveKind::kSequence || kind_ == ArchiveKind::kFastq) && stopping_.control().sequenceArchives) {
    return OpenMembers(*kind_);
  }
  if (status != Status::kOk) return FromStatus(status, 0);
  headInBuffer_ = true;
  ReadFacts();
  return {};
}

void RestoreJob::HeadRead(const Layout& layout, uint64_t start) {
  start_ = start;
  head_ = ArchiveHead{};
  head_.layout = layout;
  headInBuffer_ = false;
  ReadFacts();
}

bool RestoreJob::RestoresInChunks(int output) const {
  return !sequence_ && sized_ && facts_.restored > 0 && head_.layout.width > 0 &&
         TakesPositionedWrites(output) &&
         stopping_.PlanFor(Work::kRestore, facts_.restored).threads > 1;
}

Result RestoreJob::Restore(int output, const StepProgress& progress) {
  if (RestoresInChunks(output)) {
    uint16_t symbolOf[256];
    IndexSymbols(head_.layout, symbolOf);
    const CodeDecoder decoder(symbolOf, static_cast<int16_t>(head_.layout.width));
    const RunPlan plan = stopping_.PlanFor(Work::kRestore, facts_.restored);
    const Result outcome = DecodeFile(archive_, start_ + head_.layout.codesAt, facts_.restored, decoder,
                                      output, plan, Reporting(stopping_, progress));
    return Ended(stopping_, outcome);
  }
  return RestoreStreamed(output, progress);
}

Result RestoreJob::Test(const StepProgress& progress) { return RestoreStreamed(-1, progress); }

Result RestoreJob::RestoreStreamed(int output, const StepProgress& progress) {
  Writer writer(output);
  uint64_t done = 0;
  const ByteSink out = WrittenAndReported(writer, done, stopping_, progress);
  if (sequence_) {
    errno = 0;
    const Status status = sequence_->RestoreAll(out, BlockOf(stopping_.control()),
                                                stopping_.PlanFor(Work::kFastq, facts_.restored).threads);
    // The archive ended before its size at the start: it was cut meanwhile.
    if (status == Status::kChanged) return Ended(stopping_, {Fault::kShrank, 0});
    return Ended(stopping_, FromStatus(status, writer.error()));
  }
  // Only ReadHead leaves the archive where its codes continue.
  assert(headInBuffer_);
  if (!headInBuffer_) return {Fault::kRead, ESPIPE};
  const Status status = RestoreCodes(archive_, head_, out, BlockOf(stopping_.control()));
  // A regular archive that ended before the size it had at ReadHead was cut
  // short while it was read: its codes restore fewer bytes than its facts say.
  if (status == Status::kOk && sized_ && done < facts_.restored) {
    return Ended(stopping_, {Fault::kShrank, 0});
  }
  return Ended(stopping_, FromStatus(status, writer.error()));
}

// ---- Whole files.

namespace {

StepProgress Stepping(const JobProgress& progress, Step step) {
  if (!progress) return {};
  return [&progress, step](uint64_t done) { return progress(step, done); };
}

}  // namespace

Result CompressFile(int input, const Control& control,
                    const std::function<int(const Listing&)>& openOutput,
                    const JobProgress& progress) {
  CompressJob job(input, control);
  Result result = job.Count(Stepping(progress, Step::kCounting));
  if (!result.ok()) return result;
  const int output = openOutput(job.listing());
  if (output < 0) return {Fault::kWrite, errno};
  result = job.Encode(input, output, Stepping(progress, Step::kEncoding));
  if (!result.ok()) return result;
  return job.CheckUnchanged(input);
}

Status CompressBuffer(const uint8_t* src, size_t n, Kind kind, std::vector<uint8_t>& archive) {
  archive.clear();
  const ByteSink append = [&archive](const uint8_t* bytes, size_t size) {
    archive.insert(archive.end(), bytes, bytes + size);
    return true;
  };
  try {
    if (kind == Kind::kPlain) {
      Listing listing;
      listing.Add(src, n);
      listing.Finish();
      archive.resize(static_cast<size_t>(listing.ArchiveSize()));
      const size_t headSize = listing.WriteHead(archive.data());
      if (!EncodeSpan(listing.MakeEncoder(), src, n, archive.data() + headSize)) return Status::kChanged;
      return listing.Matches(n, n > 0 ? src[n - 1] : 0) ? Status::kOk : Status::kChanged;
    }
    const FastqKind* fastq = kind == Kind::kAuto ? LinkedFastqKind() : nullptr;
    if (fastq != nullptr) {
      FastqWritten written;
      const Status status = fastq->compressBuffer(
          src, n, PlanFor(Work::kFastq, n, ThreadsToPlan(kThreadsFromEnvironment)).threads, written);
      if (status != Status::kOk) return status;
      if (written.fastq) {
        archive = std::move(written.archive);
        return Status::kOk;
      }
    }
    SequenceCensus census;
    census.Add(src, n);
    census.Finish();
    if (kind == Kind::kSequence) census.UseLines();
    archive.reserve(static_cast<size_t>(census.ArchiveSize()));
    SequenceWriter writer(census.plan(), append);
    const Status status = writer.Add(src, n);
    return status != Status::kOk ? status : writer.Finish();
  } catch (const std::bad_alloc&) {
    archive.clear();
    return Status::kNoMemory;
  }
}

Result RestoreFile(int archive, const Control& control,
                   const std::function<int(uint64_t restored)>& openOutput,
                   const JobProgress& progress) {
  RestoreJob job(archive, control);
  const Result result = job.ReadHead();
  if (!result.ok()) return result;
  const int output = openOutput(job.restored());
  if (output < 0) return {Fault::kWrite, errno};
  return job.Restore(output, Stepping(progress, Step::kRestoring));
}

}  // namespace engine
