// Helpers for end-to-end tests: run a built program with arguments (no
// shell), capture its standard output, standard error and exit status, and
// handle files in a scratch directory.
#ifndef VORN_TESTS_SUPPORT_RUN_H
#define VORN_TESTS_SUPPORT_RUN_H

#include <gtest/gtest.h>
#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include "support/text.h"

namespace testsupport {

struct RunResult {
  std::string out;  // standard output, byte for byte
  std::string err;  // standard error
  int status = -1;  // exit status, or 128 + signal number
};

// Path of a built program: "vorn", "vornu" or "kova".
std::string ProgramPath(const std::string& name);

// Runs `program` with `args` in directory `cwd` (empty: the current one),
// standard input from /dev/null, `env` ("NAME=value") added to the
// environment.
RunResult Run(const std::string& program, const std::vector<std::string>& args,
              const std::string& cwd = "", const std::vector<std::string>& env = {});

// Runs a shell command in `cwd` with "$K", "$VORN" and "$VORNU" naming the
// built programs, `env` ("NAME=value") added to the environment.
RunResult Shell(const std::string& command, const std::string& cwd, const std::string& shell = "/bin/sh",
                const std::vector<std::string>& env = {});

// Called in the child just before the program starts, its standard streams
// already set: limits, other standard streams, descriptors to inherit.
using ChildSetup = std::function<void()>;

// Run, with `setup` in the child.
RunResult RunWith(const std::string& program, const std::vector<std::string>& args,
                  const std::string& cwd, const ChildSetup& setup);

// Starts `program` in `cwd` without waiting for it: standard streams on
// /dev/null, SIGINT, SIGTERM, SIGHUP and SIGPIPE at their default action
// (whatever the test runner set), `env` ("NAME=value") added to the
// environment, then `setup`. Returns the child's process id.
pid_t Spawn(const std::string& program, const std::vector<std::string>& args, const std::string& cwd,
            const std::vector<std::string>& env = {}, const ChildSetup& setup = {});

// A ChildSetup that hides the child's /proc/<pid>/fd (an empty file system
// over it, in a mount namespace of its own), so that an unnamed temporary
// file can't be linked in later and the output takes a named one. Root
// only (the child ends with status 125 otherwise).
void WithoutFdLinks();

// Waits until process `pid` has a file open whose path starts with
// `prefix`, at most 20 s.
bool AwaitOpenFile(pid_t pid, const std::string& prefix);

// Waits until process `pid` has its output open in `folder`: a file there
// other than the input `in` (the temporary file, with or without a name),
// at most 20 s.
bool AwaitOutputOpen(pid_t pid, const std::string& folder);

// The output with the number after every "\nTime:" replaced by "#", so that
// runs can be compared byte for byte.
std::string MaskTime(const std::string& out);

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& bytes);
bool FileExists(const std::string& path);
// Sets the file's modification time far into the past, so that an edit
// shows in its status even within the clock tick that wrote it.
void AgeFile(const std::string& path);

// A fresh directory under the system's temporary directory, removed with
// its contents when the object goes.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Byte-for-byte comparison that reports where long contents part.
::testing::AssertionResult SameBytes(const std::string& actual, const std::string& expected);

// Bytes from a list of values, for building archives by hand.
std::string Bytes(std::initializer_list<int> values);

}  // namespace testsupport

#endif  // VORN_TESTS_SUPPORT_RUN_H
