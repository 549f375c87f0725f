#include "common/files.h"

#include <cerrno>

#include "common/console.h"
#include "common/interrupt.h"
#include "common/output_file.h"
#include "common/platform.h"
#include "common/terminate.h"

namespace files {

namespace {

// The run's output: replaced only when the run completes.
ReplacingOutput g_output;

// Closes the output; a temporary file (or a new output) goes with it, so the
// output path is left as it was.
void CloseOutput(FILE* out) {
  if (out != nullptr && out == g_output.stream()) {
    g_output.Discard();
    interrupt::RemoveOnSignal(interrupt::Slot::kOutput, nullptr);
  } else if (out != nullptr) {
    std::fclose(out);
  }
}

[[noreturn]] void FailToOpen(const char* path, int err, OpenReport report) {
  if (report == OpenReport::kAfterNewline) console::Text(msg::kNewline);
  console::ReportPathError(path, err);
  Terminate(1);
}

}  // namespace

void OpenBoth(const char* input, const char* output, int debug, OpenReport report, FILE*& in,
              FILE*& out) {
  in = std::fopen(input, "rb");
  if (in == nullptr) FailToOpen(input, errno, report);
  SetStreamBuffer(in, StreamRole::kInput);
  if (debug) console::PrintOpened(input);
  if (SameFile(in, output)) {
    console::Text(msg::kSameFile);
    std::fclose(in);
    Terminate(1);
  }
  interrupt::InstallHandlers();
  int err = 0;
  {
    const interrupt::Deferred deferred;
    err = g_output.Open(output);
    interrupt::RemoveOnSignal(interrupt::Slot::kOutput, g_output.temporaryPath());
  }
  if (err != 0) {
    std::fclose(in);
    FailToOpen(output, err, report);
  }
  out = g_output.stream();
  SetStreamBuffer(out, StreamRole::kOutput);
  if (debug) console::PrintOpened(output);
}

void FailClosing(FILE* in, FILE* out) {
  std::fclose(in);
  CloseOutput(out);
  Terminate(1);
}

void FailWriting(FILE* in, FILE* out, const char* outputPath) {
  const int err = errno;
  std::fclose(in);
  CloseOutput(out);
  console::Text(msg::kNewline);
  console::ReportPathError(outputPath, err);
  Terminate(1);
}

void CloseAtEnd(FILE* in, FILE* out, const char* outputPath) {
  std::fclose(in);
  int err = 0;
  if (out == g_output.stream()) {
    err = g_output.Commit();
    interrupt::RemoveOnSignal(interrupt::Slot::kOutput, nullptr);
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
