#include "common/files.h"

#include <cerrno>

#include "common/console.h"
#include "common/platform.h"
#include "common/terminate.h"

namespace files {

namespace {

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
  out = std::fopen(output, "w+b");
  if (out == nullptr) {
    const int err = errno;
    std::fclose(in);
    FailToOpen(output, err, report);
  }
  SetStreamBuffer(out, StreamRole::kOutput);
  if (debug) console::PrintOpened(output);
}

void FailClosing(FILE* in, FILE* out) {
  std::fclose(in);
  std::fclose(out);
  Terminate(1);
}

void FailWriting(FILE* in, FILE* out, const char* outputPath) {
  const int err = errno;
  std::fclose(in);
  std::fclose(out);
  console::Text(msg::kNewline);
  console::ReportPathError(outputPath, err);
  Terminate(1);
}

void CloseAtEnd(FILE* in, FILE* out, const char* outputPath) {
  std::fclose(in);
  if (std::fclose(out) != 0) {
    const int err = errno;
    console::Text(msg::kNewline);
    console::ReportPathError(outputPath, err);
    Terminate(1);
  }
}

}  // namespace files
