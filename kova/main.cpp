// kova: the archive format as a Unix filter. Parses the options, then runs
// every FILE (standard input when there is none), each on its own: one
// that fails is reported and the others still run.
#include <malloc.h>
#include <signal.h>

#include <cstdio>
#include <new>

#include "common/interrupt.h"
#include "kova/messages.h"
#include "kova/options.h"
#include "kova/run.h"

namespace {

bool RunOne(const kova::Options& options, const std::string& file) {
  switch (options.mode) {
    case kova::Mode::kCompress:
      return kova::Compress(options, file);
    case kova::Mode::kRestore:
      return kova::Restore(options, file);
    case kova::Mode::kTest:
      return kova::Test(options, file);
    case kova::Mode::kList:
      return kova::List(options, file);
    case kova::Mode::kRange:
      return kova::Ranges(options, file);
    case kova::Mode::kRegion:
      return kova::Regions(options, file);
    case kova::Mode::kFaidx:
      return kova::Faidx(options, file);
  }
  return false;
}

int Main(int argc, char** argv) {
  // The streams' blocks (a few MiB) stay in the heap between passes and
  // files instead of being mapped and faulted in again for each one.
#ifdef M_MMAP_THRESHOLD
  mallopt(M_MMAP_THRESHOLD, 64 << 20);
  mallopt(M_TRIM_THRESHOLD, 64 << 20);
#endif
  kova::Options options;
  switch (kova::ParseOptions(argc, argv, options)) {
    case kova::Parsed::kDone:
      return std::fflush(stdout) == 0 ? 0 : 1;
    case kova::Parsed::kUsageError:
      return 1;
    case kova::Parsed::kRun:
      break;
  }
  // A signal removes the output being written and ends the run as the
  // signal would: SIGPIPE too, so that a reader that leaves ends a filter
  // at once and without a message, as other compressors end.
  interrupt::InstallHandlers(interrupt::BrokenPipe::kEndsTheRun);
  if (options.files.empty()) options.files.push_back("-");
  if (options.mode == kova::Mode::kList) kova::ListHeader();
  bool all = true;
  bool any = false;
  for (const std::string& file : options.files) {
    if (RunOne(options, file)) {
      any = true;
    } else {
      all = false;
    }
    // --list lines in the order of the files, before any later message.
    std::fflush(stdout);
  }
  if (options.mode == kova::Mode::kTest && any && options.verbosity > 0) kova::Say(kova::kTestLimits);
  if (std::fflush(stdout) != 0) {
    kova::Report(kova::kStdoutName, "write error");
    return 1;
  }
  return all ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  // Memory runs out only by exceptions from the standard library; the
  // outputs being written go as the stack unwinds.
  try {
    return Main(argc, argv);
  } catch (const std::bad_alloc&) {
    kova::Say("out of memory");
  }
  return 1;
}
