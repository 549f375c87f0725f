// A run's input and output: opening a FILE or standard input with the
// refusals that apply to it, choosing and writing the output (standard
// output, or a file replaced only once its run is complete), and the
// reasons for failed engine calls, as "kova: NAME: reason".
#ifndef VORN_KOVA_IO_H
#define VORN_KOVA_IO_H

#include <sys/stat.h>

#include <cstdint>
#include <string>

#include "engine/io/output_file.h"
#include "engine/passes/stream.h"
#include "kova/messages.h"
#include "kova/options.h"
#include "engine/status.h"

namespace kova {

// Bytes moved per read and write (the engine's streams, pipes, ranges). A
// system call costs about as much as moving 20 KiB here, so 1 MiB blocks
// keep their share small: with the engine's 64 KiB a run took half as long
// again.
inline constexpr size_t kBlock = size_t{1} << 20;

// The input of one FILE ("-": standard input).
class Source {
 public:
  Source() = default;
  ~Source();
  Source(const Source&) = delete;
  Source& operator=(const Source&) = delete;

  // Opens `file` for the run that `options` describe. An archive (what
  // every mode but compressing reads) is not read from a terminal without
  // -f; a FILE whose output is a file, not standard output, is left as it
  // is, without -f, when it is a symbolic link or not a regular file (a
  // FIFO without a writer would hold the run, a device has no end, and
  // --rm would remove the name, not the file). With -r, a FILE that is not
  // a regular file or folder (links followed) is skipped even with -f, as
  // gzip skips it, without being opened. Reports why not and returns false.
  bool Open(const std::string& file, const Options& options);

  bool isStdin() const { return path_.empty(); }
  bool isRegular() const { return S_ISREG(st_.st_mode); }
  const std::string& name() const { return name_; }  // for messages
  const std::string& path() const { return path_; }  // empty for standard input
  int fd() const { return fd_; }
  const struct stat& status() const { return st_; }
  // The block size for this input: kBlock, or less for a smaller file, so
  // that a small file's run does not set up (and clear) a whole block.
  size_t block() const;

 private:
  // Clears O_NONBLOCK, which the open used, once a FIFO has a writer.
  bool BlockingAgain();

  std::string name_;
  std::string path_;
  int fd_ = -1;
  bool owned_ = false;
  struct stat st_ {};
};

// Where a compressed or restored file goes.
class Destination {
 public:
  Destination() = default;
  ~Destination();
  Destination(const Destination&) = delete;
  Destination& operator=(const Destination&) = delete;

  // Chooses the output for `in` from the options (standard output with
  // -c, for standard input, or with -o naming it; the -o path; else the
  // FILE's name with the suffix added or removed) and refuses what must not be written:
  // an archive to a terminal, a name that already has (or lacks) the
  // suffix, the input itself, an existing file without -f (checked again
  // when the output is put in place: one made meanwhile is kept and the run
  // fails). Reports why and returns false.
  bool Choose(const Options& options, const Source& in);

  // Opens a file output (its temporary file, removed if a signal ends the
  // run); nothing for standard output. A new file (not one written in
  // place) takes the owner and group of a FILE that is a regular file or a
  // FIFO where the process may give them, and its permission bits before
  // any data is written (the group's left off where the group could not be
  // given), so that it is never readable by more than its input. `size`: the output's exact size when
  // known (else 0), reserved in a temporary file so that the writes find
  // their blocks (cheaper than reserving them page by page), or in a new
  // empty file on standard output (given back if the run fails).
  bool Open(uint64_t size);
  // The descriptor the engine's job writes at (standard output's, or the
  // open file's).
  int Descriptor() const;
  // Records a write failure that the engine's job met (its errno).
  void WriteFailed(int err) { writeError_ = err; }
  // Puts a file output in place, with that FILE's access and modification
  // times (on a new file); reports a failure.
  bool Commit();

  bool toStdout() const { return toStdout_; }
  const std::string& name() const { return name_; }
  int writeError() const { return writeError_; }

 private:
  bool TakesInputMetadata() const;
  std::string OutputReason(int err) const;

  bool toStdout_ = false;
  std::string name_;  // the path, or "standard output"
  bool fromFile_ = false;  // the input is a FILE whose metadata the output takes
  struct stat input_ {};
  engine::ReplacingOutput file_;
  engine::ReplacingOutput::Existing existing_ = engine::ReplacingOutput::Existing::kReplace;
  bool reserved_ = false;   // space reserved in standard output (a new empty file)
  bool committed_ = false;  // the run completed
  int writeError_ = 0;  // errno of the write that failed
};

// Whether the run that `options` describe writes to standard output, for
// an input that is standard input (`fromStdin`) or a FILE.
bool WritesStandardOutput(const Options& options, bool fromStdin);

// --rm, once the output is in place: removes the input's name, but only
// while it still names the file that was read (the same device and inode);
// else, or when removing fails, reports why and returns false.
bool RemoveInput(const Source& in);

// Reports a failed engine call on `in` (and `out`, which may be null) and
// returns false. `damaged` says what a Status::kDamaged means here. A
// write to standard output that its reader has closed (EPIPE, when the
// signal is ignored) ends the process at once, status 1, without a word.
bool ReportStatus(engine::Status status, const Source& in, const Destination* out, const char* damaged);

// Writes to standard output; the same end for EPIPE, else reports.
bool WriteStdout(const uint8_t* bytes, size_t n);

// The system's text for an errno value.
std::string Reason(int err);
// Why a file of `count` archives one after another is refused by `what`
// ("--range reads": the modes that read one archive's ranges or records).
std::string SeveralArchives(size_t count, const std::string& what);

}  // namespace kova

#endif  // VORN_KOVA_IO_H
