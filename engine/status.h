// What the engine's calls report: done, or which failure. The format's and
// the kinds' calls return a Status; the passes over whole files and the
// jobs a Result, which also says which step failed (reading or writing, a
// stop, the spool) and the system's errno, for the messages that name it.
// StatusOf (engine/jobs/job.h) reads a Result as a Status. Each front end
// turns them into its own words once (libvorn into vorn_status in
// lib/status.h, kova into its messages, the Python module into its
// exceptions). Status is numbered as libvorn's vorn_status, which
// lib/status.h checks value by value.
#ifndef VORN_ENGINE_STATUS_H
#define VORN_ENGINE_STATUS_H

namespace engine {

enum class Status : int {
  kOk = 0,
  kNotArchive,   // shorter than a head, or not a magic the engine knows
  kDamaged,      // an archive whose bytes break its rules or fail its checks
  kDstTooSmall,  // the caller's buffer can't hold the result
  kRange,        // an offset or length past the restored size
  kIo,           // the system refused: errno tells why
  kChanged,      // the input changed while it was read (an archive cut short)
  kNoMemory,
  kArgument,     // a value the call does not take
  kNotSequence,  // records asked of an archive or a file that has none
  kNoRecord,     // no record of that name, or a region that ends before it begins
  kRegion,       // text that is not a region
};

enum class Fault {
  kNone,
  kRead,        // reading the input failed; error holds errno
  kWrite,       // writing the output failed (or a front end's hook); error holds errno
  kNotArchive,  // not an archive
  kDamaged,     // an archive's list cut short, or a code without a listed value
  kChanged,     // the input is not what its census counted (a value without a code, another length)
  kShrank,      // an archive ends before its codes: cut short while it was restored
  kNoMemory,
  kStopped,     // the progress hook or the stop flag ended the run
  kSpool,       // no copy of a stream could be kept (its nameless file); error holds errno
  kNoFastq,     // a FASTQ archive, in a program linked without the FASTQ kind
};

// What a Status says, in libvorn's words (vorn_status_text gives these
// too): "unknown status" for a number that is none of them.
const char* StatusText(Status status);

struct Result {
  Fault fault = Fault::kNone;
  int error = 0;  // errno for kRead, kWrite and kSpool
  bool ok() const { return fault == Fault::kNone; }
};

}  // namespace engine

#endif  // VORN_ENGINE_STATUS_H
