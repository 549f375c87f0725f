/*
 * Formats what the program tells its user: errors, notes and progress go to standard error, while
 * the help and version go to standard output, away from the messages. The plain functions keep no
 * state and only print or build text; none of them ends the process, so the exit status stays with
 * the caller. The progress line is built once for a run, fed byte counts through Add, which
 * decides when Draw repaints one terminal row, and wiped by Clear. Report and Say don't wipe a
 * drawn row themselves, so Clear has to come before them for a message to start on a clean row.
 */
#include "kova/messages.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>

namespace kova {

namespace {

constexpr char kUsageLine[] = "Usage: kova [OPTION]... [FILE]...  (kova --help for more)\n";

constexpr char kHelp[] =
    "Usage: kova [OPTION]... [FILE]...\n"
    "Compress or restore FILEs in the kova archive format (fixed-width codes for\n"
    "the distinct byte values of a file); with no FILE, or FILE -, standard input\n"
    "to standard output.\n"
    "\n"
    "  -z, --compress        compress (the default): FILE -> FILE.kova\n"
    "  -d, --decompress      restore: FILE.kova -> FILE\n"
    "  -c, --stdout          write to standard output (the input is kept)\n"
    "  -o, --output=PATH     the output of the one FILE given\n"
    "  -k, --keep            keep the input (the default)\n"
    "      --rm              remove the input after its run completed\n"
    "  -f, --force           replace existing outputs; read links, FIFOs and devices;\n"
    "                        write an archive to a terminal\n"
    "  -r, --recursive       the regular files in each folder given and below\n"
    "  -S, --suffix=SUF      the archives' suffix (.kova by default)\n"
    "  -t, --test            check archives (header, value list, every code listed);\n"
    "                        write nothing, say nothing of a good one without -v\n"
    "  -l, --list            for each archive: values, code width, archive size,\n"
    "                        restored size, ratio, name\n"
    "  -b, --range=OFF:LEN   restore only LEN bytes from byte OFF of each archive, to\n"
    "                        standard output; may be given several times (printed\n"
    "                        in the order given)\n"
    "      --plain           compress into vorn's archive (no records, no regions)\n"
    "      --sequence        compress into the sequence kind's lines layout (FASTA\n"
    "                        records, for --region and --faidx) even where its raw\n"
    "                        layout is smaller\n"
    "      --region=REGION   print REGION (NAME, NAME:BEG-END, {NAME}:BEG-END) of each\n"
    "                        sequence archive as samtools faidx does; repeatable\n"
    "      --region-file=FILE  the regions of FILE (-: standard input), one a line\n"
    "      --faidx           print the .fai that samtools faidx writes for the file\n"
    "  -T, --threads=N       threads (0: automatic, the default; VORN_THREADS too)\n"
    "  -1 ... -9, --fast, --best\n"
    "                        accepted for scripts; the format has one level\n"
    "  -q, --quiet           no messages but errors\n"
    "  -v, --verbose         a line per file\n"
    "  -h, --help            print this help\n"
    "  -V, --version         print the version\n"
    "      --                end of options\n"
    "\n"
    "Exit status: 0 when every file ran, 1 otherwise.\n"
    "Manual: man kova (in the source tree: man -l man/kova.1)\n";

// A steady clock doesn't jump when the system time is set. Its starting point is arbitrary, so
// only differences between two calls mean something.
double Seconds() {
  using Clock = std::chrono::steady_clock;
  return std::chrono::duration<double>(Clock::now().time_since_epoch()).count();
}

}  // namespace

// Main prints this at most once, after the last file, and not per archive.
const char kTestLimits[] =
    "vorn's archive (--plain) has no room for a check: its header, its value list and that every code "
    "has a listed value were checked, so a truncated one or a changed byte whose code is listed passes";

// Both texts are passed as arguments, not as the format, so a % in a file name prints as it
// stands.
void Report(const std::string& name, const std::string& reason) {
  std::fprintf(stderr, "kova: %s: %s\n", name.c_str(), reason.c_str());
}

void Say(const std::string& text) { std::fprintf(stderr, "kova: %s\n", text.c_str()); }

// kUsageLine brings its own newline, so the format ends without one.
void UsageError(const std::string& reason) {
  std::fprintf(stderr, "kova: %s\n%s", reason.c_str(), kUsageLine);
}

void PrintHelp() { std::fputs(kHelp, stdout); }

// An empty whole gives 0.00% instead of a division by zero. A part larger than the whole goes
// above 100: 3 of 2 gives 150.00%. The longest result, 2^64-1 of 1, has 26 characters and fits.
std::string Percent(uint64_t part, uint64_t whole) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f%%",
                whole == 0 ? 0.0 : 100.0 * static_cast<double>(part) / static_cast<double>(whole));
  return text;
}

void PrintVersion() { std::fputs("kova " VORN_VERSION "\n", stdout); }

// The clock starts here, so the speed shown later counts from construction, not from the first
// Add.
ProgressLine::ProgressLine(bool wanted, const std::string& name, const char* doing, uint64_t total,
                   uint64_t runSize)
    : enabled_(wanted && isatty(STDERR_FILENO) == 1),
      large_(runSize >= kProgressFrom),
      label_("kova: " + name + ": " + doing),
      total_(total),
      start_(Seconds()) {
  // A run size known to be small turns the line off for good. Zero means unknown: the line stays
  // possible, and Add holds it back until kProgressFrom bytes have passed.
  if (runSize != 0 && !large_) enabled_ = false;
}

void ProgressLine::Add(uint64_t bytes) {
  done_ += bytes;
  if (!enabled_ || (!large_ && done_ < kProgressFrom)) return;
  const double now = Seconds();
  // A negative lastDraw_ means nothing is drawn yet, so the first draw doesn't wait. Later ones
  // come at least 0.2 s apart, so the last bytes added may never be shown.
  if (lastDraw_ < 0 || now - lastDraw_ >= 0.2) Draw(now);
}

void ProgressLine::Draw(double now) {
  lastDraw_ = now;
  const double elapsed = now - start_;
  // The average since the start in units of 10^6 bytes, or 0 while no time has passed.
  const double speed = elapsed > 0 ? static_cast<double>(done_) / elapsed / 1e6 : 0;
  char line[512];
  int n;
  if (total_ != 0) {
    // Integer division rounds down: 1999 of 2000 bytes shows 99%, and 100% appears only when all
    // are done.
    const unsigned percent = static_cast<unsigned>(done_ * 100 / total_);
    n = std::snprintf(line, sizeof line, "%s %u%%, %llu bytes, %.1f MB/s", label_.c_str(), percent,
                      static_cast<unsigned long long>(done_), speed);
  } else {
    n = std::snprintf(line, sizeof line, "%s %llu bytes, %.1f MB/s", label_.c_str(),
                      static_cast<unsigned long long>(done_), speed);
  }
  if (n < 0) return;
  // snprintf returns the length the full text would have had, so a text cut to the buffer counts
  // as the 511 characters it really holds.
  const size_t width = static_cast<size_t>(n) < sizeof line ? static_cast<size_t>(n) : sizeof line - 1;
  // Spaces over what a longer line before left.
  std::fprintf(stderr, "\r%s%*s", line, static_cast<int>(drawnWidth_ > width ? drawnWidth_ - width : 0),
               "");
  std::fflush(stderr);
  // Keeps the widest row since the last Clear: after 60 characters, a row of 57 gets 3 spaces and
  // the width stays 60, so Clear blanks everything drawn.
  if (width > drawnWidth_) drawnWidth_ = width;
}

void ProgressLine::Clear() {
  // Without a drawn row nothing is written, which keeps control characters out of a redirected
  // standard error and makes a second call harmless.
  if (drawnWidth_ == 0) return;
  std::fprintf(stderr, "\r%*s\r", static_cast<int>(drawnWidth_), "");
  std::fflush(stderr);
  drawnWidth_ = 0;
}

}  // namespace kova
