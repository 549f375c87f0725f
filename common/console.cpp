#include "common/console.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <iostream>
#include <new>

#include "common/interrupt.h"
#include "common/platform.h"
#include "common/terminate.h"

namespace console {

namespace {

// The reason of the first write to standard output that failed, or 0.
int g_writeError = 0;

// Keeps the reason of a write that just failed (the stream then refuses
// every later write, so the first reason is the one to report).
void NoteFailure() {
  if (!std::cout && g_writeError == 0) g_writeError = errno != 0 ? errno : EIO;
}

// The run can't go on without its console: the reason, status 1.
[[noreturn]] void FailOnConsole(int err) {
  ReportConsoleError(err);
  Terminate(1);
}

}  // namespace

namespace {

// Memory that can't be had ends the run with a message; the output's
// temporary file goes with the process (files.cpp).
void OutOfMemory() {
  std::set_new_handler(nullptr);
  Text(msg::kOutOfMemory);
  Terminate(1);
}

}  // namespace

void Setup() {
  interrupt::InstallHandlers();  // a console whose reader left is a write error
  std::set_new_handler(OutOfMemory);
  if (isatty(STDOUT_FILENO)) std::cout << std::unitbuf;
}

void Text(const char* text) {
  std::cout << text;
  NoteFailure();
}

void Bytes(const char* data, int count) {
  std::cout.write(data, count);
  NoteFailure();
}

void Number(int64_t value) {
  std::cout << value;
  NoteFailure();
}

void Unsigned(uint64_t value) {
  std::cout << value;
  NoteFailure();
}

void Float(double value) {
  std::cout << FormatFloat(value);
  NoteFailure();
}

int Flush() {
  std::cout.flush();
  NoteFailure();
  if (std::fflush(stdout) != 0 && g_writeError == 0) g_writeError = errno;
  if (std::ferror(stdout) && g_writeError == 0) g_writeError = EIO;
  return g_writeError;
}

void ReportConsoleError(int err) {
  errno = err;
  std::perror(kStandardOutputName);
}

std::string FormatFloat(double value) {
  char text[64];
  std::snprintf(text, sizeof text, "%.6f", value);
  std::string s(text);
  if (s.find('.') != std::string::npos) {
    s.erase(s.find_last_not_of('0') + 1);
    if (s.back() == '.') s.pop_back();
  }
  if (s == "-0") s.assign(1, '0');
  return s;
}

bool PrintInfoIfAsked(int argc, char** argv, const char* program, const char* help) {
  if (argc < 2) return false;
  const std::string first = argv[1];
  if (first == "--help" || first == "-h") {
    Text(help);
  } else if (first == "--version" || first == "-V") {
    Text(program);
    Text(" " VORN_VERSION "\n");
  } else {
    return false;
  }
  const int err = Flush();
  if (err != 0) FailOnConsole(err);
  return true;
}

void PrintUsage() {
  Text(msg::kBanner);
  Text(msg::kNotice);
  Text(msg::kUsage);
}

void PrintOpened(const char* path) {
  Text(msg::kNewline);
  Text(path);
  Text(msg::kOpened);
}

void PrintTime(int64_t ticks) {
  Text(msg::kTime);
  Float(static_cast<double>(ticks) / kTicksPerSecond);
  Text(msg::kNewline);
  const int err = Flush();
  if (err != 0) FailOnConsole(err);
}

void ReportPathProblem(const char* path, const char* reason) {
  std::cout.flush();
  std::fflush(stdout);
  std::fprintf(stderr, "%s: %s\n", path, reason);
}

void ReportPathError(const char* path, int err) {
  std::cout.flush();
  std::fflush(stdout);
  errno = err;
  std::perror(path);
}

}  // namespace console

void ProgressMeter::Start(const char* frame, const char* label, const char* path, uint64_t num,
                          uint64_t den) {
  console::Text(frame);
  console::Text(label);
  filelen_ = FileLength(path);
  mult_ = 0;
  num_ = num;
  den_ = den;
  lastDotItem_ = 0;
  PlanNextDot();
}

void ProgressMeter::PlanNextDot() {
  nextDotAt_ = std::numeric_limits<uint64_t>::max();
  if (filelen_ < 0 || num_ == 0 || mult_ >= 100) return;
  const uint64_t threshold = static_cast<uint64_t>(filelen_) * static_cast<uint64_t>(mult_) / 100;
  const uint64_t first = threshold * den_ / num_ + 1;  // quantity(first) > threshold
  nextDotAt_ = std::max(lastDotItem_ + 1, first);
}

void ProgressMeter::Draw(uint64_t items) {
  while (items >= nextDotAt_) {
    console::Text(".");
    lastDotItem_ = nextDotAt_;
    mult_ += 5;
    PlanNextDot();
  }
}
