// Runs vorn and vornu in-process for the fuzz targets and their replay:
// the input goes to a temporary file, the program's stdout to another one
// that the target can read back, and Terminate unwinds with the status.
#ifndef VORN_FUZZ_HARNESS_H
#define VORN_FUZZ_HARNESS_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "support/text.h"

namespace fuzzharness {

struct Run {
  int status = -1;
  std::string out;  // what the program printed on stdout
  bool filesLeftOpen = false;  // a descriptor stayed open after the run
};

// Makes the scratch directory (removed at exit) and sends stdout to a
// capture file. Idempotent.
void Init();

// A path in the scratch directory; the same name gives the same path.
std::string Path(const std::string& name);

void WriteBytes(const std::string& path, const uint8_t* data, size_t size);
std::string ReadBytes(const std::string& path);

// Runs a program's main with argv {name, in, out} and returns its status:
// main's result, or the status given to Terminate.
Run RunMain(int (*programMain)(int, char**), const char* name, const std::string& in,
            const std::string& out);

// The programs run on one thread (the default), or on three with chunks of
// 16 bytes, so that every input of more than 16 bytes goes through the
// engine's pipeline in several chunks.
void UseThreads(bool on);

// `out` without its last "\nTime:" line, for comparing two runs.
std::string WithoutTimeLine(const std::string& out);

// Names the input being replayed, for the failure report.
void SetInputName(const char* name);

// Reports a broken property with the input in hex, then aborts, so that the
// fuzzer keeps the input as a crash.
[[noreturn]] void Fail(const char* what, const uint8_t* data, size_t size, const std::string& detail);

using testsupport::EndsWith;
// True when `out` ends with "\nTime:" seconds "\n", the end of a complete run.
bool EndsWithTimeLine(const std::string& out);

}  // namespace fuzzharness

#define FUZZ_CHECK(cond, data, size, detail)                        \
  do {                                                              \
    if (!(cond)) fuzzharness::Fail(#cond, (data), (size), (detail)); \
  } while (0)

#endif  // VORN_FUZZ_HARNESS_H
