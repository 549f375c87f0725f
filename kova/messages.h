// Everything kova says besides its data: errors and notes on standard
// error as "kova: NAME: reason", the usage line, --help and --version, and
// the progress line that a terminal on standard error shows.
#ifndef VORN_KOVA_MESSAGES_H
#define VORN_KOVA_MESSAGES_H

#include <cstdint>
#include <string>

namespace kova {

inline constexpr char kStdinName[] = "standard input";
inline constexpr char kStdoutName[] = "standard output";

// "kova: NAME: reason" on standard error.
void Report(const std::string& name, const std::string& reason);
// "kova: text" on standard error.
void Say(const std::string& text);

// A usage error: the reason, then a short usage line, on standard error.
void UsageError(const std::string& reason);
void PrintHelp();
void PrintVersion();

// `part` as a percentage of `whole` ("47.99%"; 0 of nothing), for -v and -l.
std::string Percent(uint64_t part, uint64_t whole);

// What --test can't see, said once after the archives it checked.
extern const char kTestLimits[];

// One updating line on standard error while a pass runs ("restoring 45%,
// 47185920 bytes, 512.3 MB/s"), for runs long enough to watch: shown only
// when standard error is a terminal and messages are not turned off, and
// when the run's larger side (input or output) has at least kProgressFrom
// bytes, or a stream of unknown length has brought that many. Cleared when
// the pass ends.
class ProgressLine {
 public:
  static constexpr uint64_t kProgressFrom = 16 << 20;

  // `total`: the bytes the pass will count, or 0 when unknown; `runSize`:
  // the larger of the run's input and output, or 0 when unknown.
  ProgressLine(bool wanted, const std::string& name, const char* doing, uint64_t total, uint64_t runSize);
  ~ProgressLine() { Clear(); }
  ProgressLine(const ProgressLine&) = delete;
  ProgressLine& operator=(const ProgressLine&) = delete;

  void Add(uint64_t bytes);
  void Clear();

 private:
  void Draw(double now);

  bool enabled_;
  bool large_;         // known to be large enough from the start
  std::string label_;  // "kova: NAME: doing"
  uint64_t total_;
  uint64_t done_ = 0;
  double start_;
  double lastDraw_ = -1;
  size_t drawnWidth_ = 0;
};

}  // namespace kova

#endif  // VORN_KOVA_MESSAGES_H
