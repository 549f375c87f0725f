/*
 * Turns the argument list into one Options record, or stops with help, version or a usage error.
 * ParseOptions walks the arguments from left to right, tells files from options, finds each
 * option's value and hands name and value to a Parser, which writes into the caller's record.
 * Refusals that need the whole command line wait for Parser::Check after the walk. An option has
 * to be listed in Known and handled in Apply, and one with a value listed in TakesValue too;
 * nothing but these lists ties the three together.
 */
#include "kova/options.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>

#include "engine/jobs/job.h"
#include "kova/messages.h"

namespace kova {

namespace {

// The most threads that -T accepts (more than any machine has cores).
constexpr uint64_t kMostThreads = 1024;

// A whole decimal number, nothing else.
std::optional<uint64_t> Number(const std::string& text) {
  // The largest uint64_t has 20 digits, so longer text is refused, even if only leading zeros make
  // it long. Refusing empty text is what makes ParseRange turn down "5:" and ":5".
  if (text.empty() || text.size() > 20) return std::nullopt;
  uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    // Tested before the multiplication, since unsigned overflow wraps silently. After
    // 1844674407370955161, a digit 5 passes and gives the maximum, 18446744073709551615; for a 6
    // the bound drops to 1844674407370955160 and the number is refused.
    if (value > (std::numeric_limits<uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::optional<ByteRange> ParseRange(const std::string& text) {
  // The first colon splits the text; a second one ends up in the length, where Number fails on it,
  // so "1:2:3" is no range. Only the syntax is judged here: a length of 0 passes.
  const size_t colon = text.find(':');
  if (colon == std::string::npos) return std::nullopt;
  const auto offset = Number(text.substr(0, colon));
  const auto length = Number(text.substr(colon + 1));
  if (!offset || !length) return std::nullopt;
  return ByteRange{*offset, *length, text};
}

// Returns true so that Apply can set a flag and report success in one expression.
bool Set(bool& flag, bool value) {
  flag = value;
  return true;
}

// Keeps the action (-z, -d) apart from the reading mode (-t, -l, -b, --region, --faidx): a later
// action replaces an earlier one, while two different reading modes clash. It holds a reference,
// so the Options must outlive it.
class Parser {
 public:
  explicit Parser(Options& options) : o_(options) {}

  // Applies option `name` (a short letter as "-x" or a long "--name"), with
  // `value` when it takes one. False after a usage error; an unknown name
  // is the caller's to report, as typed.
  bool Apply(const std::string& name, const std::string& value) {
    if (name == "-z" || name == "--compress") return SetAction(Mode::kCompress);
    if (name == "-d" || name == "--decompress" || name == "--uncompress") return SetAction(Mode::kRestore);
    if (name == "-c" || name == "--stdout" || name == "--to-stdout") return Set(o_.toStdout, true);
    // -k and --rm write the same flag, so the last one given wins.
    if (name == "-k" || name == "--keep") return Set(o_.removeInput, false);
    if (name == "--rm") return Set(o_.removeInput, true);
    if (name == "-f" || name == "--force") return Set(o_.force, true);
    if (name == "-q" || name == "--quiet") return SetVerbosity(0);
    if (name == "-v" || name == "--verbose") return SetVerbosity(2);
    if (name == "-r" || name == "--recursive") return Set(o_.recursive, true);
    // The format has one way to write a file: levels are accepted, so that
    // scripts written for other compressors run, and change nothing.
    if (name == "--fast" || name == "--best") return true;
    if (name == "-t" || name == "--test") return SetReadingMode(Mode::kTest, "--test");
    if (name == "-l" || name == "--list") return SetReadingMode(Mode::kList, "--list");
    if (name == "-o" || name == "--output") {
      // hasOutput, not an empty path, records that -o was given, so an empty value still counts.
      if (o_.hasOutput) return Fail("--output can be given once");
      o_.output = value;
      return Set(o_.hasOutput, true);
    }
    if (name == "-S" || name == "--suffix") {
      if (value.empty() || value.find('/') != std::string::npos) {
        return Fail("--suffix takes a suffix without '/', not '" + value + "'");
      }
      o_.suffix = value;
      return true;
    }
    if (name == "-b" || name == "--range") {
      const auto range = ParseRange(value);
      if (!range) return Fail("--range takes OFFSET:LENGTH in bytes, not '" + value + "'");
      o_.ranges.push_back(*range);
      return SetReadingMode(Mode::kRange, "--range");
    }
    if (name == "--plain") return Set(o_.plain, true);
    if (name == "--sequence") return Set(o_.sequence, true);
    if (name == "--region" || name == "--region-file") {
      // Both options share one list and one mode, so they can be mixed and keep their order. A
      // file's path is only stored here; LoadRegionFiles later puts its lines in its place.
      o_.regions.push_back({name == "--region-file", value});
      return SetReadingMode(Mode::kRegion, "--region");
    }
    if (name == "--faidx") return SetReadingMode(Mode::kFaidx, "--faidx");
    if (name == "-T" || name == "--threads") {
      const auto threads = Number(value);
      // The bound also keeps the cast to unsigned below from cutting the number.
      if (!threads || *threads > kMostThreads) {
        return Fail("--threads takes a number from 0 to " + std::to_string(kMostThreads) + ", not '" +
                    value + "'");
      }
      // -T0 is automatic whatever VORN_THREADS says; no -T takes the variable.
      o_.threads = *threads == 0 ? engine::kAutomaticThreads : static_cast<unsigned>(*threads);
      return true;
    }
    // ParseOptions asks Known first, so this is reached only by a name that Known lists and no
    // branch above handles; the run would then end as a usage error with no message.
    return false;
  }

  static bool Known(const std::string& name) {
    static const char* const kNames[] = {
        "-z", "--compress", "-d", "--decompress", "--uncompress", "-c", "--stdout", "--to-stdout", "-k",
        "--keep", "--rm", "-f", "--force", "-q", "--quiet", "-v", "--verbose", "-r", "--recursive", "--fast",
        "--best", "-t", "--test", "-l", "--list", "-o", "--output", "-S", "--suffix", "-b", "--range", "-T",
        "--threads", "--plain", "--sequence", "--region", "--region-file", "--faidx"};
    for (const char* known : kNames) {
      if (name == known) return true;
    }
    return false;
  }

  // A name missing here would reach Apply with an empty value, and its "--name=value" form would
  // be refused.
  static bool TakesValue(const std::string& name) {
    return name == "-o" || name == "--output" || name == "-b" || name == "--range" || name == "-T" ||
           name == "--threads" || name == "-S" || name == "--suffix" || name == "--region" ||
           name == "--region-file";
  }

  // The combinations that can't run.
  bool Check() {
    // Comes first because the checks below go by the final mode. A reading mode beats -z and -d
    // wherever they stand: "-t -d" and "-d -t" both test.
    if (readingMode_ != Mode::kCompress) o_.mode = readingMode_;
    const bool writesFiles = o_.mode == Mode::kCompress || o_.mode == Mode::kRestore;
    if (o_.hasOutput && !writesFiles) return Fail("--output writes a compressed or restored file only");
    if (o_.plain && o_.mode != Mode::kCompress) return Fail("--plain is for compressing");
    if (o_.sequence && o_.mode != Mode::kCompress) return Fail("--sequence is for compressing");
    if (o_.plain && o_.sequence) return Fail("--plain and --sequence can't be combined");
    if (o_.hasOutput && o_.toStdout) return Fail("--output and --stdout can't be combined");
    if (o_.hasOutput && o_.files.size() > 1) return Fail("--output takes one FILE");
    if (o_.hasOutput && o_.recursive) return Fail("--output can't be combined with --recursive");
    if (o_.removeInput && o_.toStdout) return Fail("--rm can't be combined with --stdout, which keeps the input");
    if (o_.removeInput && o_.hasOutput && NamesStandardOutput(o_.output)) {
      return Fail("--rm can't be combined with --output to standard output, which keeps the input");
    }
    if (RegionsFromStandardInput() && ReadsStandardInput()) {
      return Fail("--region-file - and an archive can't both be standard input");
    }
    if (o_.mode == Mode::kCompress && o_.toStdout && o_.files.size() > 1) {
      // Archives back to back are not an archive: the format has no length.
      return Fail("--stdout compresses one FILE (archives can't be joined)");
    }
    // One folder may hold many files, so the count of names above can't settle this case.
    if (o_.mode == Mode::kCompress && o_.toStdout && o_.recursive) {
      return Fail("--stdout can't compress --recursive (archives can't be joined)");
    }
    return true;
  }

 private:
  bool SetVerbosity(int verbosity) {
    o_.verbosity = verbosity;
    return true;
  }

  bool SetAction(Mode mode) {
    o_.mode = mode;
    return true;
  }

  bool SetReadingMode(Mode mode, const char* name) {
    // Repeating the same mode is allowed, which lets several -b options add up; "-t -l" fails with
    // "--list can't be combined with --test".
    if (readingMode_ != Mode::kCompress && readingMode_ != mode) {
      return Fail(std::string(name) + " can't be combined with " + readingName_);
    }
    readingMode_ = mode;
    readingName_ = name;
    return true;
  }

  bool Fail(const std::string& reason) {
    UsageError(reason);
    return false;
  }

  bool RegionsFromStandardInput() const {
    for (const RegionSource& source : o_.regions) {
      // Only a file source reads standard input: "--region -" asks for a region named "-".
      if (source.fromFile && source.text == "-") return true;
    }
    return false;
  }

  // Whether an archive is read from standard input ("-", or no FILE).
  bool ReadsStandardInput() const {
    return o_.files.empty() || std::find(o_.files.begin(), o_.files.end(), "-") != o_.files.end();
  }

  Options& o_;
  Mode readingMode_ = Mode::kCompress;  // kCompress: none asked for
  std::string readingName_;
};

// The value of option `name`: the text attached to it (`attached`, when
// there is any), else the next argument. False after a usage error.
bool ValueOf(const std::string& name, const std::string* attached, int argc, char** argv, int& i,
             std::string& value) {
  // An attached value counts even when empty: "--output=" gives an empty path and leaves the next
  // argument alone.
  if (attached != nullptr) {
    value = *attached;
    return true;
  }
  if (i + 1 < argc) {
    // Moves the caller's index, so the walk skips the argument used as a value. It is taken
    // whatever it looks like: "-o -d" writes to a file named "-d".
    value = argv[++i];
    return true;
  }
  UsageError("option '" + name + "' needs a value");
  return false;
}

// --help and --version end the parse at once, whatever follows.
bool PrintsInfo(const std::string& name) {
  if (name == "-h" || name == "--help") {
    PrintHelp();
    return true;
  }
  if (name == "-V" || name == "--version") {
    PrintVersion();
    return true;
  }
  return false;
}

}  // namespace

bool NamesStandardOutput(const std::string& path) {
  // Compares spellings only and opens nothing, so Check can ask before any file is touched.
  return path == "-" || path == "/dev/stdout" || path == "/dev/fd/1" || path == "/proc/self/fd/1";
}

Parsed ParseOptions(int argc, char** argv, Options& options) {
  Parser parser(options);
  bool optionsEnd = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Files and options may be mixed in any order. Since optionsEnd is tested first, a second "--"
    // is a file name.
    if (optionsEnd || arg == "-" || arg.empty() || arg[0] != '-') {
      options.files.push_back(arg);
      continue;
    }
    if (arg == "--") {
      optionsEnd = true;
      continue;
    }
    if (arg[1] == '-') {  // --name, --name=value, --name value
      const size_t equals = arg.find('=');
      // Without '=' the position is npos and substr keeps the whole argument. Only the first '='
      // splits, so "--output=a=b" has the value "a=b".
      const std::string name = arg.substr(0, equals);
      if (PrintsInfo(name)) return Parsed::kDone;
      if (!Parser::Known(name)) {
        UsageError("unrecognized option '" + arg + "'");
        return Parsed::kUsageError;
      }
      const std::string attached = equals == std::string::npos ? "" : arg.substr(equals + 1);
      // Null means no '=' was typed, which an empty string alone couldn't tell from "--output=".
      const std::string* given = equals == std::string::npos ? nullptr : &attached;
      std::string value;
      if (!Parser::TakesValue(name) && given != nullptr) {
        UsageError("option '" + name + "' takes no value");
        return Parsed::kUsageError;
      }
      if (Parser::TakesValue(name) && !ValueOf(name, given, argc, argv, i, value)) return Parsed::kUsageError;
      if (!parser.Apply(name, value)) return Parsed::kUsageError;
      continue;
    }
    // Short options, bundled (-dc); one that takes a value takes the rest
    // of the argument or the next one (-T4, -T 4); a level is one digit
    // (-9, -9c).
    for (size_t at = 1; at < arg.size(); ++at) {
      // Takes the whole run of digits at once, so that "-19" is refused as "19" and not read as
      // levels 1 and 9.
      const size_t digits = arg.find_first_not_of("0123456789", at);
      const size_t levelEnd = digits == std::string::npos ? arg.size() : digits;
      const std::string name = levelEnd > at ? arg.substr(at, levelEnd - at) : std::string("-") + arg[at];
      if (levelEnd > at) {  // a level: -1 to -9, no effect
        if (levelEnd - at == 1 && arg[at] != '0') continue;
      } else if (PrintsInfo(name)) {
        return Parsed::kDone;
      } else if (Parser::Known(name)) {
        std::string value;
        if (Parser::TakesValue(name)) {
          const std::string rest = arg.substr(at + 1);
          // Here an empty rest means no attached value, so "-dT 4" takes the next argument.
          if (!ValueOf(name, rest.empty() ? nullptr : &rest, argc, argv, i, value)) return Parsed::kUsageError;
          // The rest was the value; this ends the bundle, so its letters aren't read as options.
          at = arg.size();
        }
        if (!parser.Apply(name, value)) return Parsed::kUsageError;
        continue;
      }
      // Unknown: as typed, and within its bundle.
      const std::string typed = levelEnd > at ? name : arg.substr(at, 1);
      // The name plus its dash being the whole argument means it stood alone: "-19" is reported as
      // itself, "-c19" as '19' in '-c19'.
      UsageError(typed.size() + 1 == arg.size() ? "unrecognized option '" + arg + "'"
                                                 : "unrecognized option '" + typed + "' in '" + arg + "'");
      return Parsed::kUsageError;
    }
  }
  // Runs only after the last argument, when the file list is complete. On a usage error the record
  // stays partly filled.
  return parser.Check() ? Parsed::kRun : Parsed::kUsageError;
}

}  // namespace kova
