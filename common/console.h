// Everything the programs print. Standard output goes through std::cout
// (flushed after every operation when it is a terminal); BitIO's own
// messages go through printf to the same stdout, in order; the report on a
// path that can't be opened or written goes to standard error via perror.
// Messages start with "\n" and leave the cursor behind their last character.
#ifndef VORN_COMMON_CONSOLE_H
#define VORN_COMMON_CONSOLE_H

#include <cstdint>
#include <limits>
#include <string>

namespace msg {
inline constexpr char kBanner[] = "\nOstrel Compression-Decompression Agent";
inline constexpr char kNotice[] =
    "\nvorn packs each byte of a file as a fixed-width code of its distinct values; vornu restores it.";
inline constexpr char kUsage[] = "\nUsage:vorn inputfile outputfile";
inline constexpr char kNewline[] = "\n";
inline constexpr char kOpened[] = " opened successfully";
inline constexpr char kTime[] = "\nTime:";
inline constexpr char kSameFile[] = "\nInput and output are the same file";
inline constexpr char kOutOfMemory[] = "\nOut of memory";
inline constexpr char kLogicalError[] = "\nLogical error";
inline constexpr char kArchiveShrank[] = "\nArchive changed (shrank) while it was being read";
inline constexpr char kReadError[] = "\nError reading from input stream";
inline constexpr char kOutputIsStdout[] = "\nOutput is the console's standard output";
inline constexpr char kOutputIsStdoutReason[] = "Is the console's standard output; give another path";
inline constexpr char kFileIoError[] = "\nError performing FileIO";
inline constexpr char kInputCopyFailed[] = "\nCannot copy the input for the second pass";

// vorn
inline constexpr char kInsufficientArgsVorn[] = "\nInsufficient Args";
inline constexpr char kCountingFrame[] = "\nCounting Symbols[                    ]\r";
inline constexpr char kCountingLabel[] = "Counting Symbols[";
inline constexpr char kTotal[] = "\nTotal:";
inline constexpr char kSymbols[] = " Symbols:";
inline constexpr char kCodeBits[] = "\nCode Bits:";
inline constexpr char kTotalEncoded[] = " Total Encoded symbol:";
inline constexpr char kNowEncoding[] = "\nNow Encoding:\n";
inline constexpr char kPreparing[] = "\nPreparing to Write:";
inline constexpr char kWritingHeader[] = "\nWriting Header";
inline constexpr char kWritingTable[] = "\nWriting Code Table";
inline constexpr char kErrorWriting[] = "\nError Writing";
inline constexpr char kWritingFrame[] = "\nWriting to file[                    ]\r";
inline constexpr char kWritingLabel[] = "Writing to file[";

// --help, for each program
inline constexpr char kHelpVorn[] =
    "vorn - compress one file with fixed-width codes for its distinct byte values\n"
    "\n"
    "Usage: vorn inputfile outputfile\n"
    "       vorn --help | -h       print this help\n"
    "       vorn --version | -V    print the version\n"
    "\n"
    "The input may be a pipe or a FIFO (/dev/stdin for standard input). The output\n"
    "is replaced only when the run completes; standard output carries the console\n"
    "text, so it can't be the output. vornu restores the file.\n"
    "Manual: man vorn (in the source tree: man -l man/vorn.1)\n";
inline constexpr char kHelpVornu[] =
    "vornu - restore a file compressed by vorn\n"
    "\n"
    "Usage: vornu inputfile outputfile\n"
    "       vornu --help | -h       print this help\n"
    "       vornu --version | -V    print the version\n"
    "\n"
    "The archive may come from a pipe or a FIFO (/dev/stdin for standard input),\n"
    "and the output may be a FIFO or a pipe. A regular output is replaced only\n"
    "when the run completes; standard output carries the console text, so it\n"
    "can't be the output.\n"
    "Manual: man vornu (in the source tree: man -l man/vornu.1)\n";

// vornu
inline constexpr char kInsufficientArgsVornu[] = "\nInsufficient args";
inline constexpr char kUnableToReadHeader[] = "\nUnable to read header";
inline constexpr char kNotArchive[] = "\nNot KOVA archive";
inline constexpr char kHeaderIs[] = "\nHeader is ";
inline constexpr char kBlank[] = " ";
inline constexpr char kFpPos[] = "FP POS ";
inline constexpr char kFpPosLine[] = "\nFP POS ";
inline constexpr char kCountByteMissing[] = "Read Error";
inline constexpr char kNoOfSymbols[] = "\nNo Of Symbols ";
inline constexpr char kListShort[] = "\nError Reading";
inline constexpr char kDecompressingFrame[] = "\nDecompressing[                    ]\r";
inline constexpr char kDecompressingLabel[] = "Decompressing[";
}  // namespace msg

namespace console {

// The name standard output goes by in the report of a failed write.
inline constexpr char kStandardOutputName[] = "standard output";

// Makes std::cout unit-buffered when standard output is a terminal; a
// write to a console whose reader left fails (EPIPE) instead of ending the
// process (interrupt::InstallHandlers).
void Setup();

// Writes out what is buffered for standard output. Returns 0, or the
// reason of the first write there that failed (in this call or before).
int Flush();
// perror's report on standard error of a console that can't be written.
void ReportConsoleError(int err);

void Text(const char* text);
void Bytes(const char* data, int count);  // exactly `count` bytes, NULs included
void Number(int64_t value);
void Unsigned(uint64_t value);
void Float(double value);

// Six digits after the point, then trailing zeros and a bare point removed.
std::string FormatFloat(double value);

// Handles --help/-h and --version/-V as the first argument: prints the
// help text or "<program> <version>" on standard output and returns true
// (a write that fails is reported, status 1); false for any other command
// line.
bool PrintInfoIfAsked(int argc, char** argv, const char* program, const char* help);

// Banner, notice and usage line: the opening of every run.
void PrintUsage();
// "\n" path " opened successfully".
void PrintOpened(const char* path);
// "\nTime:" seconds "\n" for a difference of clock ticks, the last line of
// a complete run: a console that can't be written is reported, status 1
// (the output is in place by then).
void PrintTime(int64_t ticks);
// "path: reason" and a newline on standard error, as perror would write
// it, for a reason that is the program's own.
void ReportPathProblem(const char* path, const char* reason);
// perror's report for `path` on standard error, for the error `err`
// (saved by the caller before anything else could change errno).
void ReportPathError(const char* path, int err);

}  // namespace console

// A progress meter of 20 dots. Item n (counted from 1) draws the next dot
// when its quantity, n * num / den, exceeds length * mult / 100 and fewer
// than 20 dots are drawn; at most one dot per item. No dots when the length
// is unknown.
class ProgressMeter {
 public:
  void Start(const char* frame, const char* label, const char* path, uint64_t num = 1,
             uint64_t den = 1);
  // `items`: the number of items handled so far.
  void Advance(uint64_t items) {
    if (items >= nextDotAt_) Draw(items);
  }
  // How many more items can be handled before one of them may draw a dot;
  // a loop that handles runs of items ends each run there, so that dots
  // come out exactly where the per-item loop would print them.
  uint64_t ItemsBeforeDot(uint64_t items) const { return nextDotAt_ - items; }

 private:
  void Draw(uint64_t items);
  void PlanNextDot();

  int64_t filelen_ = -1;
  int64_t mult_ = 0;
  uint64_t num_ = 1;
  uint64_t den_ = 1;
  uint64_t lastDotItem_ = 0;
  uint64_t nextDotAt_ = std::numeric_limits<uint64_t>::max();
};

#endif  // VORN_COMMON_CONSOLE_H
