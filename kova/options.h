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

inline constexpr char kDefaultSuffix[] = ".kova";

struct Options {
  Mode mode = Mode::kCompress;
  bool toStdout = false;       // -c
  std::string output;          // -o PATH ("-", /dev/stdout, /dev/fd/1: standard output)
  bool hasOutput = false;
  bool removeInput = false;    // --rm (-k undoes it)
  bool force = false;          // -f
  bool recursive = false;      // -r: the files in each folder given, and in its folders
  std::string suffix = kDefaultSuffix;  // -S
  int verbosity = 1;           // 0 with -q, 2 with -v
  unsigned threads = 0;        // as -T asked, for the engine's jobs (engine::ThreadsToPlan)
  std::vector<ByteRange> ranges;
  bool plain = false;                 // --plain: vorn's archive
  bool sequence = false;              // --sequence: the sequence kind's lines layout
  std::vector<RegionSource> regions;  // --region, --region-file, in their order
  std::vector<std::string> files;  // empty: standard input
};

// Whether the -o path names standard output: "-", or a name of descriptor 1.
bool NamesStandardOutput(const std::string& path);

enum class Parsed { kRun, kDone, kUsageError };

// Parses argv into `options`. kDone: --help or --version was printed (on
// standard output); kUsageError: the reason and a usage line went to
// standard error.
Parsed ParseOptions(int argc, char** argv, Options& options);

}  // namespace kova

#endif  // VORN_KOVA_OPTIONS_H
