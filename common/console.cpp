#include "common/console.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <iostream>

#include "common/platform.h"

namespace console {

void Setup() {
  if (isatty(STDOUT_FILENO)) std::cout << std::unitbuf;
}

void Text(const char* text) { std::cout << text; }

void Bytes(const char* data, int count) { std::cout.write(data, count); }

void Number(int64_t value) { std::cout << value; }

void Unsigned(uint64_t value) { std::cout << value; }

void Float(double value) { std::cout << FormatFloat(value); }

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
  std::cout.flush();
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
