#include "common/files.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <new>
#include <string>

#include "bitio/bitio.h"
#include "common/console.h"
#include "common/interrupt.h"
#include "engine/io/output_file.h"
#include "engine/io/posix_io.h"
#include "common/platform.h"
#include "common/terminate.h"

namespace files {

namespace {

// The run's output: replaced only when the run completes, and the stream
// that the console's run and BitIO write it through (over a second
// descriptor of the same open file, so that both close on their own).
engine::ReplacingOutput g_output;
FILE* g_outputStream = nullptr;
// The input path as given, for the reason of a read error.
const char* g_inputPath = nullptr;
// The input can't seek and is read through a CountingStream.
bool g_inputCounted = false;
// The copy of an input that can't be read twice, until it becomes the input.
FILE* g_inputCopy = nullptr;
std::string g_inputCopyFolder;

// Closes the output; a temporary file (or a new output) goes with it, so the
// output path is left as it was.
void CloseOutput(FILE* out) {
  if (out != nullptr && out == g_outputStream) {
    std::fclose(g_outputStream);
    g_outputStream = nullptr;
    g_output.Discard();
    interrupt::RemoveOnSignal(-1, nullptr);
  } else if (out != nullptr) {
    std::fclose(out);
  }
}

// Closes the input and a copy of it still being made.
void CloseInput(FILE* in) {
  if (in != nullptr) std::fclose(in);
  if (g_inputCopy != nullptr) std::fclose(g_inputCopy);
  g_inputCopy = nullptr;
}

// The open file `fd` is the one whose status is `st`.
bool SameFile(int fd, const struct stat& st) {
  struct stat open {};
  return fstat(fd, &open) == 0 && open.st_dev == st.st_dev && open.st_ino == st.st_ino;
}

// A stream over a second descriptor of the output's, read and write unless
// the output is open write only; null with errno set.
FILE* StreamOver(int fd) {
  const int own = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (own < 0) return nullptr;
  FILE* stream = fdopen(own, (fcntl(own, F_GETFL) & O_ACCMODE) == O_WRONLY ? "wb" : "w+b");
  if (stream == nullptr) engine::CloseKeepingErrno(own);
  return stream;
}

[[noreturn]] void FailToOpen(const char* path, int err, OpenReport report) {
  if (report == OpenReport::kAfterNewline) console::Text(msg::kNewline);
  console::ReportPathError(path, err);
  Terminate(1);
}

// Refusals before the output is touched: the input is closed, nothing else
// is open. `reason`, when given, also goes to standard error for `output`.
[[noreturn]] void Refuse(FILE* in, const char* message, const char* output = nullptr,
                         const char* reason = nullptr) {
  console::Text(message);
  if (reason != nullptr) console::ReportPathProblem(output, reason);
  std::fclose(in);
  Terminate(1);
}

// The copy of the input can't be made or written.
[[noreturn]] void FailCopying(FILE* in, FILE* out) {
  const int err = errno;
  CloseInput(in);
  CloseOutput(out);
  console::Text(msg::kInputCopyFailed);
  console::ReportPathError(g_inputCopyFolder.c_str(), err);
  Terminate(1);
}

}  // namespace

void OpenBoth(const char* input, const char* output, int debug, OpenReport report, FILE*& in,
              FILE*& out) {
  g_inputPath = nullptr;
  g_inputCounted = false;
  in = std::fopen(input, "rb");
  if (in == nullptr) FailToOpen(input, errno, report);
  g_inputPath = input;
  if (debug) console::PrintOpened(input);
  // The output looked at once (links followed) for the refusals; a new
  // output can be none of these.
  struct stat outputStatus {};
  const int outputError = stat(output, &outputStatus) == 0 ? 0 : errno;
  const bool outputExists = outputError == 0;
  if (outputExists && SameFile(fileno(in), outputStatus)) Refuse(in, msg::kSameFile);
  if (outputExists && IsStandardOutput(outputStatus)) {
    Refuse(in, msg::kOutputIsStdout, output, msg::kOutputIsStdoutReason);
  }
  if (!CanSeek(in)) {
    FILE* counted = CountingStream(in);
    if (counted == nullptr) {
      const int err = errno;
      std::fclose(in);
      FailToOpen(input, err, report);
    }
    in = counted;
    g_inputCounted = true;
  }
  SetStreamBuffer(in, StreamRole::kInput);

  interrupt::InstallHandlers();
  int err = 0;
  if (outputExists && !S_ISREG(outputStatus.st_mode)) {
    // Written directly, nothing to remove; opening a FIFO may wait for its
    // reader, and a signal must still end that wait.
    err = g_output.Open(output, outputStatus, outputError);
  } else {
    // A named file and its removal on a signal come into being together.
    const interrupt::Deferred deferred;
    err = g_output.Open(output, outputStatus, outputError);
    interrupt::RemoveOnSignal(g_output.removableFolder(), g_output.removableName());
  }
  if (err == 0) {
    g_outputStream = StreamOver(g_output.fd());
    if (g_outputStream == nullptr) {
      err = errno;
      g_output.Discard();
      interrupt::RemoveOnSignal(-1, nullptr);
    }
  }
  if (err != 0) {
    std::fclose(in);
    FailToOpen(output, err, report);
  }
  out = g_outputStream;
  SetStreamBuffer(out, StreamRole::kOutput);
  if (debug) console::PrintOpened(output);
}

std::unique_ptr<BitIO> NewBitStream(FILE* in, FILE* out) {
  std::unique_ptr<BitIO> stream(new (std::nothrow) BitIO);
  if (stream == nullptr) {
    console::Text(msg::kOutOfMemory);
    FailClosing(in, out);
  }
  return stream;
}

void ReserveOutput(FILE* out, int64_t bytes) {
  if (out != nullptr && out == g_outputStream && g_output.writesTemporary()) {
    ReserveSpace(fileno(out), bytes);
  }
}

int RewindUnread(FILE* stream) {
  if (fseeko(stream, 0, SEEK_SET) == 0) return 0;
  return errno == ESPIPE ? 0 : -1;
}

FILE* StartInputCopy(FILE* in, FILE* out) {
  if (!g_inputCounted) return nullptr;  // a file: read it twice
  g_inputCopyFolder = engine::SpoolFolder();
  int fd = -1;
  {
    const interrupt::Deferred deferred;  // a name it may have is gone before any signal ends the run
    fd = engine::OpenSpool(g_inputCopyFolder, "vorn-input-");
  }
  if (fd < 0) FailCopying(in, out);
  g_inputCopy = fdopen(fd, "w+b");
  if (g_inputCopy == nullptr) {
    engine::CloseKeepingErrno(fd);
    FailCopying(in, out);
  }
  return g_inputCopy;
}

void AddToInputCopy(const uint8_t* bytes, size_t count, FILE* in, FILE* out) {
  if (std::fwrite(bytes, 1, count, g_inputCopy) != count) FailCopying(in, out);
}

void ReadInputCopy(FILE*& in, FILE* out) {
  if (std::fflush(g_inputCopy) != 0) FailCopying(in, out);
  std::fclose(in);
  in = g_inputCopy;
  g_inputCopy = nullptr;
}

void FailClosing(FILE* in, FILE* out) {
  const int err = errno;
  const bool readFailed = in != nullptr && std::ferror(in) && g_inputPath != nullptr && err != 0;
  CloseInput(in);
  CloseOutput(out);
  if (readFailed) console::ReportPathError(g_inputPath, err);
  Terminate(1);
}

void FailWriting(FILE* in, FILE* out, const char* outputPath) {
  const int err = errno;
  CloseInput(in);
  CloseOutput(out);
  console::Text(msg::kNewline);
  console::ReportPathError(outputPath, err);
  Terminate(1);
}

void FailRun(const engine::Result& result, FILE* in, FILE* out, const char* outputPath) {
  switch (result.fault) {
    case engine::Fault::kRead:
      console::Text(msg::kReadError);
      CloseInput(in);
      CloseOutput(out);
      if (g_inputPath != nullptr) console::ReportPathError(g_inputPath, result.error);
      Terminate(1);
    case engine::Fault::kWrite:
      console::Text(msg::kFileIoError);
      errno = result.error;
      FailWriting(in, out, outputPath);
    case engine::Fault::kNoMemory:
      console::Text(msg::kOutOfMemory);
      break;
    case engine::Fault::kShrank:
      console::Text(msg::kArchiveShrank);
      break;
    case engine::Fault::kNone:
    case engine::Fault::kNotArchive:
    case engine::Fault::kDamaged:
    case engine::Fault::kChanged:
    case engine::Fault::kStopped:
    case engine::Fault::kSpool:   // vorn keeps its own copy of a stream
    case engine::Fault::kNoFastq:  // vornu reads vorn's archive only
      console::Text(msg::kLogicalError);
      break;
  }
  errno = 0;  // nothing for the input's path
  FailClosing(in, out);
}

void CloseAtEnd(FILE* in, FILE* out, const char* outputPath) {
  // The console text so far must have reached the console before the output
  // is put in place.
  const int consoleError = console::Flush();
  if (consoleError != 0) {
    CloseInput(in);
    CloseOutput(out);
    console::ReportConsoleError(consoleError);
    Terminate(1);
  }
  CloseInput(in);
  int err = 0;
  if (out == g_outputStream) {
    // A write that failed earlier, even if the run went on, means a
    // temporary file's contents are incomplete.
    if (g_output.writesTemporary() && std::ferror(out)) err = EIO;
    if (std::fclose(out) != 0 && err == 0) err = errno;
    g_outputStream = nullptr;
    // Putting the file in place names it for a moment: no signal in between.
    const interrupt::Deferred deferred;
    if (err == 0) {
      err = g_output.Commit();
    } else {
      g_output.Discard();
    }
    interrupt::RemoveOnSignal(-1, nullptr);
  } else if (std::fclose(out) != 0) {
    err = errno;
  }
  if (err != 0) {
    console::Text(msg::kNewline);
    console::ReportPathError(outputPath, err);
    Terminate(1);
  }
}

}  // namespace files
