// kova's command line: the options of a gzip-style filter, parsed into one
// record, with the combinations that make no sense refused as usage errors.
#ifndef VORN_KOVA_OPTIONS_H
#define VORN_KOVA_OPTIONS_H

#include <cstdint>
#include <string>
#include <vector>

namespace kova {

// What each FILE is for. Compress and restore write outputs; the others
// only read archives.
enum class Mode { kCompress, kRestore, kTest, kList, kRange, kRegion, kFaidx };

struct ByteRange {
  uint64_t offset = 0;
  uint64_t length = 0;
  std::string text;  // as given, for messages
};

// A --region, or a --region-file whose lines are regions.
struct RegionSource {
  bool fromFile = false;
  std::string text;  // the region, or the file's path
};

struct Options {
  Mode mode = Mode::kCompress;
  bool toStdout = false;       // -c
  std::string output;          // -o PATH ("-": standard output)
  bool hasOutput = false;
  bool removeInput = false;    // --rm (-k undoes it)
  bool force = false;          // -f
  int verbosity = 1;           // 0 with -q, 2 with -v
  unsigned threads = 0;        // as -T asked, for the engine's jobs (engine::ThreadsToPlan)
  std::vector<ByteRange> ranges;
  bool plain = false;                 // --plain: always the plain kind
  std::vector<RegionSource> regions;  // --region, --region-file, in their order
  std::vector<std::string> files;  // empty: standard input
};

enum class Parsed { kRun, kDone, kUsageError };

// Parses argv into `options`. kDone: --help or --version was printed (on
// standard output); kUsageError: the reason and a usage line went to
// standard error.
Parsed ParseOptions(int argc, char** argv, Options& options);

}  // namespace kova

#endif  // VORN_KOVA_OPTIONS_H
