// Whole files between descriptors, the one way every front end runs them:
// an archive file's facts read once; compressing (census, head, codes, the
// input's identity compared at the end) and restoring, each on the engine's
// threaded pipeline or its streams as the plan says; the thread rule; and
// one classification of what went wrong. Front ends open and name the
// files, print their lines between the steps (or around the whole-file
// calls) and word the failures; nothing here prints, uses stdio or ends the
// process.
//
// Stopping a run. Every step takes a progress hook, called on the caller's
// thread with the bytes done so far after each chunk (threaded) or block
// (streamed); when it returns false the run stops. So does a run whose
// Control::stop flag becomes true, which may be set from any thread or a
// signal handler. The flag is checked before each chunk is read and after
// each block; a threaded run then lets the chunks already read finish and
// joins its workers, so a run ends within about one chunk's time (1 MiB,
// about a millisecond). A stopped run's Result is Fault::kStopped, even when
// its last chunk was done; its output is incomplete and the caller discards
// it.
//
// Archive kinds. A compress writes the kind its Control asks for
// (Control::kind): vorn's codes archive (engine/format/archive.h), or the sequence
// archive (engine/sequence/sequence.h) in the layout the census chooses or in its
// lines layout. An archive's facts say which kind it holds (KindOfHead,
// engine/format/archive.h, reads the magic); RestoreJob restores both for a front
// end that asks (Control::sequenceArchives; vornu reads only vorn's).
#ifndef VORN_ENGINE_JOB_H
#define VORN_ENGINE_JOB_H

#include <atomic>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "engine/format/archive.h"
#include "engine/format/codes.h"
#include "engine/fastq/fastq_kind.h"
#include "engine/io/input_identity.h"
#include "engine/format/listing.h"
#include "engine/jobs/members.h"
#include "engine/passes/pipeline.h"
#include "engine/passes/stream.h"
#include "engine/status.h"

namespace engine {

// ---- An archive file's facts.

class SequenceArchive;

struct ArchiveFacts {
  ArchiveKind kind = ArchiveKind::kCodes;
  Layout layout;          // codeBytes: every packed byte of the archive
  uint64_t size = 0;      // bytes of the archive
  uint64_t restored = 0;  // bytes it restores to (the end rule)
};

// The facts of an archive of `size` bytes whose first min(size,
// kLongestHead) bytes are at `head` and whose last byte is `lastByte`
// (unused when it has no codes). Status::kNotArchive, Status::kDamaged
// (a list cut short, a width-0 archive other than the empty file's).
Status ArchiveFactsFrom(const uint8_t* head, uint64_t size, uint8_t lastByte,
                        ArchiveFacts& facts);

// The facts of the archive of `size` bytes at offset `start` of the file
// open on `fd`, by positioned reads of its head and its last byte (the
// file's offset stays); also Status::kIo with errno, EIO when the file
// ends before `size`.
Status ReadArchiveFacts(int fd, uint64_t size, ArchiveFacts& facts, uint64_t start = 0);

// The restored length of the archive of `size` bytes at offset `start` of
// the file open on `fd` whose head has been read (`head`: its layout), from
// its last byte (a positioned read). Status::kDamaged when `size` can't
// hold the head or the codes don't restore, Status::kIo when the last
// byte can't be read.
Status RestoredLengthOf(int fd, const Layout& head, uint64_t size, uint64_t& restored,
                        uint64_t start = 0);

// ---- Where a file's bytes start.

// A descriptor's bytes begin where it stands, as a filter's standard input
// may stand past a file's start (`{ dd bs=4 count=1 of=/dev/null; kova -d; }
// < f`): for a regular file, its offset and the bytes after it; anything
// else is read as it comes (start 0, size unknown).
struct Span {
  bool regular = false;
  uint64_t start = 0;  // the descriptor's offset
  uint64_t size = 0;   // the file's bytes from there
};
Span SpanOf(int fd);

// ---- Threads.

// What a front end asks for: 0 takes VORN_THREADS (as the programs and
// libvorn's 0 do), kAutomaticThreads what measures best on this machine
// whatever VORN_THREADS says, any other count that many (at most
// kMostThreads are used).
inline constexpr unsigned kThreadsFromEnvironment = 0;
inline constexpr unsigned kAutomaticThreads = UINT_MAX;

// The count to plan with (PlanFor's `requested`) for what a front end asked.
unsigned ThreadsToPlan(unsigned asked);

// ---- Results (engine/status.h).

// The Status that `result` reads as; for Status::kIo (kRead, kWrite, kSpool,
// and kStopped as ECANCELED) errno is set to the system's reason.
Status StatusOf(const Result& result);

// ---- Running.

// Bytes done so far in a step; false stops the run.
using StepProgress = std::function<bool(uint64_t done)>;

// What a compress writes.
enum class Kind {
  kPlain,     // vorn's archive ("KOVA"), byte for byte as vorn writes it
  kSequence,  // the sequence archive in its lines layout (records, regions), which
              // holds any file
  kAuto,      // the FASTQ archive for plain four-line FASTQ where the FASTQ kind is
              // linked (engine/fastq/fastq_kind.h); else the sequence archive, in the layout
              // its census finds smaller (lines or raw; raw holds any file), so that
              // every archive written has the sequence kind's room for its checks
};

// How a job runs, whatever it does.
struct Control {
  unsigned threads = kThreadsFromEnvironment;  // see ThreadsToPlan
  size_t block = kPassBlockBytes;              // bytes per block on the streamed paths (see BlockOf)
  const std::atomic<bool>* stop = nullptr;     // see "Stopping a run" above
  const FileIo* io = nullptr;                  // the threaded runs' reads and writes (tests)
  bool sequenceArchives = false;               // RestoreJob restores the sequence and FASTQ kinds too
  Kind kind = Kind::kPlain;                    // what CompressJob writes
  // A compress of a stream (a pipe) keeps its bytes for the second pass
  // in the file this opens (a nameless one, or -1 with errno set); empty:
  // the front end keeps them itself (Count's `seen`).
  std::function<int()> openSpool;
};

// The block size the streamed paths take for `control`: its block, made a
// multiple of 8 and at least kSmallestPassBlock, as the streams need.
size_t BlockOf(const Control& control);

// The steps the whole-file calls report progress for.
enum class Step { kCounting, kEncoding, kRestoring };
using JobProgress = std::function<bool(Step step, uint64_t done)>;

namespace job_detail {

// The threaded runs' reads, refused with ECANCELED once the run is asked to
// stop, and what a step's hooks share: the stop request.
class Stopping final : public FileIo {
 public:
  explicit Stopping(const Control& control) : control_(control) {}
  bool ReadUpTo(int fd, uint8_t* dst, size_t n, uint64_t offset, size_t& got) const override;
  bool WriteAll(int fd, const uint8_t* src, size_t n) const override;
  bool WriteAt(int fd, const uint8_t* src, size_t n, uint64_t offset) const override;
  uint8_t* NewBuffer(size_t n) const override;

  bool Asked() const {
    return asked_.load(std::memory_order_relaxed) ||
           (control_.stop != nullptr && control_.stop->load(std::memory_order_relaxed));
  }
  void Ask() { asked_.store(true, std::memory_order_relaxed); }
  // `progress` called with `done`; false (and the stop asked) when it or the flag says stop.
  bool Report(const StepProgress& progress, uint64_t done);
  // RunPlan for `work` over `bytes`, reading through this object.
  RunPlan PlanFor(Work work, uint64_t bytes) const;
  const Control& control() const { return control_; }

 private:
  const Control control_;
  std::atomic<bool> asked_{false};
};

}  // namespace job_detail

class SequenceCensus;

// Compressing one input to the kind its Control asks for: Count, then
// Encode to the output, then CheckUnchanged; a front end opens the output
// and prints between them. The input is read from where its descriptor
// stood when the job was made (its Span), in both passes.
class CompressJob {
 public:
  // Records the identity of the file open on `input` (its status) for
  // CheckUnchanged.
  CompressJob(int input, const Control& control);
  ~CompressJob();
  CompressJob(const CompressJob&) = delete;
  CompressJob& operator=(const CompressJob&) = delete;

  // Whether Count runs in chunks on threads: the input is a regular file
  // and the plan over its size (for the kind asked) has more than one
  // thread.
  bool CountsInChunks() const;

  // The first pass: the census of the kind asked (the sequence kind's also
  // gives the plain kind's listing), in chunks on threads or streamed from
  // where the input stands. A streamed census keeps the copy of a stream
  // in Control::openSpool's file (kSpool when it can't), and hands every
  // block to `seen` (may be empty); a `seen` that returns false ends the
  // run as kWrite with errno. kRead when the input's identity could not be
  // recorded.
  Result Count(const StepProgress& progress, const ByteSink& seen = {});

  // The census that a front end's own stream made instead of Count (the
  // listing finished here; the plain kind).
  void Counted(const Listing& listing);
  const Listing& listing() const { return listing_; }

  // After Count: the kind Encode writes, the archive's size, the input's
  // length.
  ArchiveKind kind() const;
  uint64_t ArchiveSize() const;
  uint64_t length() const { return fastq_ ? fastq_->length : listing_.length(); }

  // What the second pass reads: the copy of a stream that Count kept, else
  // the input.
  int codesFrom() const { return spool_ >= 0 ? spool_ : input_; }

  // Whether Encode writes the plain kind's codes in chunks on threads:
  // `codesFrom` is a regular file, `output` takes positioned writes (not
  // opened for appending) and the plan over the census's length has more
  // than one thread. (The sequence kind's second pass runs in chunks on
  // threads whenever `codesFrom` is a regular file that the plan gives
  // several; the caller's thread writes its output in order.)
  bool EncodesInChunks(int codesFrom, int output) const;

  // The second pass: the archive of the bytes of `codesFrom` (the input
  // from its span's start, or a copy of it from offset 0), written at
  // `output`'s offset. kChanged when they are not what the census counted.
  // Progress: input bytes encoded (the sequence kind: archive bytes
  // written).
  Result Encode(int codesFrom, int output, const StepProgress& progress);

  // The plain kind's codes alone, in chunks on threads, after the front
  // end wrote the head itself (EncodesInChunks must be true; a stream of
  // its own flushed).
  Result EncodeCodesInChunks(int codesFrom, int output, const StepProgress& progress);

  // After the second pass, which read `codesFrom`: kChanged when that was
  // the input itself and its status differs from the one recorded (an edit
  // in place can keep the length and every counted value). A copy can't
  // change.
  Result CheckUnchanged(int codesFrom) const;

  // Where the bytes to compress begin in `codesFrom`: the input's offset
  // when the job was made (a regular input is read from there), 0 in a copy.
  uint64_t StartOf(int codesFrom) const { return codesFrom == input_ ? span_.start : 0; }

 private:
  bool WritesSequence() const { return stopping_.control().kind != Kind::kPlain; }
  Result CountSequence(const StepProgress& progress, const ByteSink& seen);
  // A streamed census's sink: the spool's copy, `seen`, the progress.
  struct Streamed {
    uint64_t done = 0;
    int error = 0;             // errno of the copy's or `seen`'s failure
    bool spoolFailed = false;
  };
  ByteSink Streaming(const ByteSink& seen, const StepProgress& progress, Streamed& state);
  Result StreamedResult(Status status, const Streamed& state) const;
  Result EncodeSequence(int codesFrom, int output, const StepProgress& progress);
  // The FASTQ kind's census and archive (in memory) of `fd` from `from`;
  // fastq_ set when the input is FASTQ for it.
  Result CountFastq(int fd, uint64_t from, const StepProgress& progress);
  Result EncodeFastq(int output, const StepProgress& progress);
  // A stream's census, for the FASTQ kind and the sequence kind at once.
  Result CountStream(const StepProgress& progress, const ByteSink& seen);

  int input_;
  Span span_;
  int identityError_ = 0;
  InputIdentity identity_;
  Listing listing_;
  std::unique_ptr<SequenceCensus> census_;  // the sequence kinds' first pass
  std::unique_ptr<FastqWritten> fastq_;     // the FASTQ kind's archive, made by Count
  int spool_ = -1;                          // the copy of a streamed input
  job_detail::Stopping stopping_;
};

// A sequence archive opened from a descriptor for reading by position: a
// regular file in place (the archive from offset `start` to its end), any
// other descriptor copied first into a nameless file in SpoolFolder(): the
// `got` bytes at `head`, which the caller read from it already, then the
// rest of the stream. Failures: kRead (the stream), kSpool (its copy, with
// errno), kNoMemory, kNotArchive, kDamaged.
class SequenceSource {
 public:
  SequenceSource() = default;
  ~SequenceSource();
  SequenceSource(const SequenceSource&) = delete;
  SequenceSource& operator=(const SequenceSource&) = delete;

  // Also lists the archives that follow each other in the file (as `cat
  // a.kova b.kova` makes them; engine/jobs/members.h), of any kind, FASTQ
  // archives among them (kNoFastq where that kind is not linked): bytes
  // after an archive that are not one are kDamaged.
  Result Open(int fd, uint64_t start, const uint8_t* head, size_t got);
  // After a successful Open: the first sequence archive (first() is null
  // when there is none), the file's bytes and those of all.
  const SequenceArchive& archive() const { return *archive_; }
  const SequenceArchive* first() const { return archive_.get(); }
  // The first archive when it is a FASTQ archive, else null.
  const FastqSource* fastq() const { return fastq_.get(); }
  uint64_t size() const { return size_; }
  // The archives in the file, in order (one for most), and the bytes they
  // restore to together.
  const std::vector<Member>& members() const { return members_; }
  uint64_t restored() const { return restored_; }

  // Restores every archive in turn into `out`, each verified as it is
  // read (a FASTQ archive's blocks decoded on up to `threads` threads);
  // Status::kChanged when the file shrank meanwhile.
  Status RestoreAll(const ByteSink& out, size_t block, unsigned threads = 1) const;

  // Member `i` as `take` needs it for a listing: a sequence or a FASTQ
  // archive opened (else both null, and vorn's archive's layout), its bytes
  // and what it restores to. False with errno set when it can't be read
  // again.
  struct MemberView {
    const SequenceArchive* sequence = nullptr;
    const FastqSource* fastq = nullptr;
    Layout layout;
    uint64_t size = 0;
    uint64_t restored = 0;
  };
  bool ForMember(size_t i, const std::function<void(const MemberView&)>& take) const;

 private:
  Result ListAll(uint64_t start);

  std::unique_ptr<SequenceArchive> archive_;
  std::unique_ptr<FastqSource> fastq_;  // the first member when it is a FASTQ archive
  uint64_t size_ = 0;
  int fd_ = -1;     // the file, or spool_
  int spool_ = -1;
  std::vector<Member> members_;
  std::vector<uint64_t> restores_;  // each member's restored bytes
  uint64_t restored_ = 0;
};

// A FASTQ archive opened from a descriptor for reading by position, as
// SequenceSource opens the sequence kind's (a stream copied first);
// kNoFastq where the kind is not linked, kNotArchive, kDamaged, kRead,
// kSpool, kNoMemory.
class FastqOpened {
 public:
  FastqOpened() = default;
  ~FastqOpened();
  FastqOpened(const FastqOpened&) = delete;
  FastqOpened& operator=(const FastqOpened&) = delete;

  Result Open(int fd, uint64_t start, const uint8_t* head, size_t got);
  // After a successful Open: the archive and its bytes.
  const FastqSource& archive() const { return *archive_; }
  uint64_t size() const { return size_; }

 private:
  std::unique_ptr<FastqSource> archive_;
  int spool_ = -1;
  uint64_t size_ = 0;
};

// Restoring one archive: ReadHead (or HeadRead), then Restore.
class RestoreJob {
 public:
  RestoreJob(int archive, const Control& control);
  ~RestoreJob();
  RestoreJob(const RestoreJob&) = delete;
  RestoreJob& operator=(const RestoreJob&) = delete;

  // Reads the head and the list from where the archive stands, and, when
  // the archive is a regular file, its facts from there: size and restored
  // length (offsets relative to that start, as for every reader). A
  // sequence archive, when the control asks for them, is opened with its
  // tables (a stream first kept whole in a nameless file: it is read by
  // position), and its facts are known.
  Result ReadHead();

  // The head read by a front end's own stream instead (`layout`, without
  // codeBytes), the archive starting at offset `start`; the facts as
  // ReadHead gets them.
  void HeadRead(const Layout& layout, uint64_t start = 0);

  // The kind the archive's magic says, also when its head was refused
  // (nullopt: no archive, or a head that could not be read).
  std::optional<ArchiveKind> kind() const { return kind_; }
  // The first sequence archive, opened by ReadHead (null for the plain
  // kind, and for a FASTQ archive without one after it).
  const SequenceArchive* sequence() const { return sequence_ ? sequence_->first() : nullptr; }

  const Layout& layout() const { return head_.layout; }
  // Whether the restored length is known (a regular archive whose facts
  // could be read, or a sequence archive), and then the facts (the kind
  // also after a sequence archive was refused as damaged).
  bool sized() const { return sized_; }
  const ArchiveFacts& facts() const { return facts_; }
  // The restored length, or 0 when it is not known.
  uint64_t restored() const { return sized_ ? facts_.restored : 0; }

  // Whether Restore runs in chunks on threads: the length is known and not
  // 0, the codes have a width, `output` takes positioned writes and the plan
  // has more than one thread.
  bool RestoresInChunks(int output) const;

  // Restores the archive into `output` (at its offset): in chunks on
  // threads, or streamed from where ReadHead left the archive (Restore
  // after HeadRead is only in chunks). Progress: bytes restored.
  Result Restore(int output, const StepProgress& progress);

  // Restores the archive without writing it anywhere (every code and
  // table checked), streamed from where ReadHead left it. Progress: bytes
  // restored.
  Result Test(const StepProgress& progress);

 private:
  void ReadFacts();
  // A sequence or FASTQ archive with the archives that follow it.
  Result OpenMembers(ArchiveKind kind);
  // The streamed restore into `output`, or into nothing for -1.
  Result RestoreStreamed(int output, const StepProgress& progress);

  int archive_;
  std::unique_ptr<SequenceSource> sequence_;  // a sequence or FASTQ archive, opened
  std::optional<ArchiveKind> kind_;
  uint64_t start_ = 0;         // the archive's first byte in its file
  bool headInBuffer_ = false;  // ReadHead read it, with packed bytes after it
  bool sized_ = false;
  ArchiveHead head_;
  ArchiveFacts facts_;
  job_detail::Stopping stopping_;
};

// ---- Whole files.

// Compresses the input open on `input` (read twice from where it stands). After
// the census, `openOutput` gives the descriptor the archive goes to, or -1
// with errno set (the run then fails as kWrite). The caller commits the
// output on success.
Result CompressFile(int input, const Control& control,
                    const std::function<int(const Listing&)>& openOutput,
                    const JobProgress& progress = {});

// The archive of the `n` bytes at `src`, of `kind`, into `archive` (both
// passes over the bytes in memory, the choices CompressJob makes).
// Status::kNotSequence: the lines layout asked of bytes it can't hold;
// Status::kChanged: `src` changed between the passes (another thread
// wrote it); Status::kNoMemory.
Status CompressBuffer(const uint8_t* src, size_t n, Kind kind, std::vector<uint8_t>& archive);

// Restores the archive open on `archive` from where it stands. After its
// head, `openOutput` gets the restored length (0: unknown) and gives the
// output's descriptor, or -1 with errno set.
Result RestoreFile(int archive, const Control& control,
                   const std::function<int(uint64_t restored)>& openOutput,
                   const JobProgress& progress = {});

}  // namespace engine

#endif  // VORN_ENGINE_JOB_H
