// What the engine's calls report: done, or which failure. Every layer of the
// engine returns this type; each front end turns it into its own words once
// (libvorn into vorn_status in lib/status.h, kova into its messages). The
// values are numbered as libvorn's vorn_status, which lib/status.h checks
// value by value.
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

}  // namespace engine

#endif  // VORN_ENGINE_STATUS_H
