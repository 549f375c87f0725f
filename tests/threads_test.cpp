// vorn and vornu on several threads (the engine's pipeline) against the same
// runs on one thread: the whole console, the status and the file, byte for
// byte, for every code width and lengths around chunk boundaries (small
// chunks, so that small files reach many), from a file and from a pipe; and
// failures in a chunk with the one-thread run's messages, the output left
// as it was.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/inputs.h"
#include "support/run.h"

namespace {

using testsupport::MaskTime;
using testsupport::ReadFile;
using testsupport::RunResult;
using testsupport::ScratchDir;
using testsupport::WriteFile;

constexpr size_t kChunk = 64;
const std::vector<std::string> kOneThread = {"VORN_THREADS=1"};
const std::vector<std::string> kThreaded = {"VORN_THREADS=4", "VORN_CHUNK_BYTES=" + std::to_string(kChunk)};

struct Result {
  RunResult run;
  std::string file;  // the output after the run ("" when there is none)
};

// Runs `program` from `dir` on `input` into the output "out" (made anew, or
// holding `before`), and takes the output away afterwards, so that every
// run prints the same paths.
Result RunOnce(const ScratchDir& dir, const std::string& program, const std::string& input,
               const std::vector<std::string>& env, const std::string& before = "") {
  const std::string output = dir / "out";
  unlink(output.c_str());
  if (!before.empty()) WriteFile(output, before);
  Result result;
  result.run = testsupport::Run(testsupport::ProgramPath(program), {input, "out"}, dir.path(), env);
  result.run.out = MaskTime(result.run.out);
  if (testsupport::FileExists(output)) result.file = ReadFile(output);
  unlink(output.c_str());
  return result;
}

// Runs a shell line in `dir` that leaves its file at `output`, and takes
// that away afterwards.
Result RunLine(const ScratchDir& dir, const std::string& line, const std::string& output,
               const std::vector<std::string>& env) {
  Result result;
  result.run = testsupport::Run("/bin/sh", {"-c", line}, dir.path(), env);
  result.run.out = MaskTime(result.run.out);
  result.file = ReadFile(dir / output);
  unlink((dir / output).c_str());
  return result;
}

void ExpectSame(const Result& threaded, const Result& alone) {
  EXPECT_EQ(threaded.run.status, alone.run.status);
  EXPECT_EQ(threaded.run.out, alone.run.out);
  EXPECT_EQ(threaded.run.err, alone.run.err);
  EXPECT_TRUE(testsupport::SameBytes(threaded.file, alone.file));
}

// Both programs, threaded and alone, on `data`; the archive and the
// restored file must also be right.
void ExpectSameBothWays(const ScratchDir& dir, const std::string& data) {
  WriteFile(dir / "in", data);
  const Result packedAlone = RunOnce(dir, "vorn", "in", kOneThread);
  ASSERT_EQ(packedAlone.run.status, 0) << packedAlone.run.out;
  ExpectSame(RunOnce(dir, "vorn", "in", kThreaded), packedAlone);

  WriteFile(dir / "in.kova", packedAlone.file);
  const Result restoredAlone = RunOnce(dir, "vornu", "in.kova", kOneThread);
  ASSERT_EQ(restoredAlone.run.status, 0) << restoredAlone.run.out;
  ASSERT_TRUE(testsupport::SameBytes(restoredAlone.file, data));
  ExpectSame(RunOnce(dir, "vornu", "in.kova", kThreaded), restoredAlone);
}

TEST(ThreadedPrograms, ConsoleAndFilesEqualTheOneThreadRunForEveryWidthAndChunkBoundary) {
  ScratchDir dir;
  // Both ends of every width 1-8.
  const size_t alphabets[] = {2, 3, 4, 5, 8, 9, 16, 17, 32, 33, 64, 65, 128, 129, 256};
  const size_t lengths[] = {2 * kChunk + 1, 3 * kChunk - 1, 3 * kChunk, 3 * kChunk + 1, 8 * kChunk + 5};
  for (const size_t alphabet : alphabets) {
    for (const size_t length : lengths) {
      SCOPED_TRACE(std::to_string(alphabet) + " values, " + std::to_string(length) + " bytes");
      ExpectSameBothWays(dir, testsupport::Generate(testsupport::Alphabet(alphabet, 11), length,
                                                    static_cast<uint32_t>(length)));
    }
  }
}

// The two lowest values trade codes when the last code would be zero fill;
// and one value listed twice.
TEST(ThreadedPrograms, TheListsMendedCasesAsOnOneThread) {
  ScratchDir dir;
  for (const std::string& data : {std::string(5 * kChunk + 3, 'b') + "a", std::string(5 * kChunk, 'q'),
                                  testsupport::Generate("ab", 4 * kChunk + 1, 1) + "a"}) {
    SCOPED_TRACE(data.size());
    ExpectSameBothWays(dir, data);
  }
}

// A pipe input is spooled during the census (on one thread), then encoded
// from the copy like a file.
TEST(ThreadedPrograms, APipeInputAsOnOneThread) {
  ScratchDir dir;
  WriteFile(dir / "in", testsupport::Generate("ACGT\n", 20 * kChunk + 3, 5));
  const std::string line = "cat in | " + testsupport::ProgramPath("vorn") + " /dev/stdin out";
  const Result alone = RunLine(dir, line, "out", kOneThread);
  ASSERT_EQ(alone.run.status, 0) << alone.run.out;
  ExpectSame(RunLine(dir, line, "out", kThreaded), alone);
}

// Into a FIFO the restored chunks go in order, from the main thread.
TEST(ThreadedPrograms, AFifoOutputAsOnOneThread) {
  ScratchDir dir;
  const std::string data = testsupport::Generate("0123456789\n", 30 * kChunk + 7, 9);
  WriteFile(dir / "in", data);
  WriteFile(dir / "in.kova", RunOnce(dir, "vorn", "in", kOneThread).file);
  const std::string line = "mkfifo fifo && { cat fifo > got & " + testsupport::ProgramPath("vornu") +
                           " in.kova fifo; status=$?; wait; rm fifo; exit $status; }";
  const Result alone = RunLine(dir, line, "got", kOneThread);
  ASSERT_EQ(alone.run.status, 0) << alone.run.out << alone.run.err;
  ASSERT_TRUE(testsupport::SameBytes(alone.file, data));
  ExpectSame(RunLine(dir, line, "got", kThreaded), alone);
}

// Where a failed run's meter stops may differ: its dots are left out.
std::string WithoutDots(const std::string& out) {
  std::string kept;
  for (size_t i = 0; i < out.size(); ++i) {
    if (out[i] == '.' && !kept.empty() && (kept.back() == '[')) {
      while (i + 1 < out.size() && out[i + 1] == '.') ++i;
      continue;
    }
    kept += out[i];
  }
  return kept;
}

void ExpectSameFailure(const Result& threaded, const Result& alone, const std::string& before) {
  EXPECT_EQ(alone.run.status, 1);
  EXPECT_EQ(threaded.run.status, 1);
  EXPECT_EQ(WithoutDots(threaded.run.out), WithoutDots(alone.run.out));
  EXPECT_EQ(threaded.run.err, alone.run.err);
  EXPECT_EQ(threaded.file, before);
  EXPECT_EQ(alone.file, before);
}

// A code without a value in any one chunk: "Logical error", the output as
// it was.
TEST(ThreadedPrograms, ACodeWithoutAValueInAnyChunkFailsAsOnOneThread) {
  ScratchDir dir;
  const std::string data = testsupport::Generate("abcde", 6 * kChunk + 5, 2);  // width 3
  WriteFile(dir / "in", data);
  const std::string archive = RunOnce(dir, "vorn", "in", kOneThread).file;
  const size_t codesAt = 5 + 5;
  for (size_t chunk = 0; chunk < 7; ++chunk) {
    SCOPED_TRACE("chunk " + std::to_string(chunk));
    std::string damaged = archive;
    damaged[codesAt + chunk * kChunk / 8 * 3 + 1] = static_cast<char>(0xFF);  // codes 7
    WriteFile(dir / "damaged.kova", damaged);
    const std::string before = "the output before the run";
    ExpectSameFailure(RunOnce(dir, "vornu", "damaged.kova", kThreaded, before),
                      RunOnce(dir, "vornu", "damaged.kova", kOneThread, before), before);
  }
}

// A full device: "Error performing FileIO" and the system's reason.
TEST(ThreadedPrograms, AFullDeviceFailsAsOnOneThread) {
  if (!testsupport::FileExists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  ScratchDir dir;
  const std::string data = testsupport::Noise(1 << 20);
  WriteFile(dir / "in", data);
  const std::string archive = RunOnce(dir, "vorn", "in", kOneThread).file;
  WriteFile(dir / "in.kova", archive);
  const std::vector<std::string> threaded = {"VORN_THREADS=3", "VORN_CHUNK_BYTES=4096"};
  for (const auto& [program, input] : {std::pair<std::string, std::string>{"vorn", "in"}, {"vornu", "in.kova"}}) {
    SCOPED_TRACE(program);
    auto run = [&](const std::vector<std::string>& env) {
      Result result;
      result.run = testsupport::Run(testsupport::ProgramPath(program), {input, "/dev/full"}, dir.path(), env);
      return result;
    };
    const Result alone = run(kOneThread);
    EXPECT_TRUE(testsupport::EndsWith(alone.run.out, "\nError performing FileIO\n")) << alone.run.out;
    EXPECT_EQ(alone.run.err, "/dev/full: No space left on device\n");
    ExpectSameFailure(run(threaded), alone, "");
  }
}

// 16 threads asked for under ulimit -v 15000, where the slots of all of
// them don't fit: vornu (and vorn) run on fewer, down to one, with the
// one-thread run's console and file, instead of "Out of memory". The
// sanitizers' runtimes can't start under such a limit.
TEST(ThreadedPrograms, FewerThreadsWhenMemoryIsShort) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers' runtimes need more address space";
#endif
  ScratchDir dir;
  // 256 values, width 8: chunks of 1 MiB take 2 MiB of buffers a slot.
  const std::string data = testsupport::Noise(8 << 20);
  WriteFile(dir / "in", data);
  const Result packed = RunOnce(dir, "vorn", "in", kOneThread);
  ASSERT_EQ(packed.run.status, 0);
  WriteFile(dir / "in.kova", packed.file);
  const std::vector<std::string> sixteen = {"VORN_THREADS=16", "VORN_CHUNK_BYTES=1048576"};
  for (const auto& [program, input] : {std::pair<std::string, std::string>{"vorn", "in"}, {"vornu", "in.kova"}}) {
    SCOPED_TRACE(program);
    const Result alone = RunOnce(dir, program, input, kOneThread);
    ASSERT_EQ(alone.run.status, 0);
    Result limited;
    unlink((dir / "out").c_str());
    limited.run = testsupport::RunWith(testsupport::ProgramPath(program), {input, "out"}, dir.path(), [&] {
      for (const std::string& setting : sixteen) putenv(const_cast<char*>(setting.c_str()));
      const struct rlimit limit = {15000 * 1024, 15000 * 1024};
      setrlimit(RLIMIT_AS, &limit);
    });
    limited.run.out = MaskTime(limited.run.out);
    if (testsupport::FileExists(dir / "out")) limited.file = ReadFile(dir / "out");
    ExpectSame(limited, alone);
  }
}

// An archive cut short while a threaded restore reads it: each program
// says that it changed (shrank), status 1, instead of the read's
// "Input/output error". The run writes into a FIFO that the test reads only
// once the archive is cut (after the first byte), so the restore waits
// there, its reads not yet near the cut.
TEST(ThreadedPrograms, AnArchiveCutShortWhileItIsRestoredChanged) {
  struct Case {
    const char* program;
    std::vector<std::string> args;
    bool toStdout;       // the restored bytes on standard output (else the path "fifo")
    const char* stdoutEnd;  // the end of the console text
    const char* stderrText;
  };
  const Case cases[] = {
      {"vornu", {"big.kova", "fifo"}, false, "\nArchive changed (shrank) while it was being read", ""},
      {"kova", {"-dc", "big.kova"}, true, "", "kova: big.kova: changed (shrank) while it was being restored\n"},
  };
  ScratchDir dir;
  const std::string data = testsupport::Generate("abc", 8 << 20, 3);  // width 2: 2 MiB of codes
  WriteFile(dir / "in", data);
  const std::string archive = RunOnce(dir, "vorn", "in", kOneThread).file;
  ScratchDir logs;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program);
    WriteFile(dir / "big.kova", archive);
    const std::string fifo = dir / "fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string out = logs / "out";
    const std::string err = logs / "err";
    const pid_t pid = testsupport::Spawn(
        testsupport::ProgramPath(c.program), c.args, dir.path(), {"VORN_THREADS=4", "VORN_CHUNK_BYTES=4096"},
        [&] {
          const int console = c.toStdout ? open(fifo.c_str(), O_WRONLY) : open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
          const int errors = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
          if (console < 0 || errors < 0 || dup2(console, 1) < 0 || dup2(errors, 2) < 0) _exit(125);
        });
    const int reader = open(fifo.c_str(), O_RDONLY);
    ASSERT_GE(reader, 0);
    // The first restored byte: the run has taken the archive's length.
    char buffer[65536];
    ASSERT_EQ(read(reader, buffer, 1), 1);
    ASSERT_EQ(truncate((dir / "big.kova").c_str(), static_cast<off_t>(archive.size() / 2)), 0);
    while (read(reader, buffer, sizeof buffer) > 0) {
    }
    close(reader);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    unlink(fifo.c_str());
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
    if (!c.toStdout) {
      const std::string console = ReadFile(out);
      EXPECT_TRUE(testsupport::EndsWith(console, c.stdoutEnd)) << console;
    }
    EXPECT_EQ(ReadFile(err), c.stderrText);
  }
}

}  // namespace
