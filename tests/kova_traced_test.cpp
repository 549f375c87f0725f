// kova traced (ptrace) and stopped before each of its system calls in
// turn, one run for each, while another program acts right there: the
// races of a run's files held open deterministically.
//
// --rm against a program that swaps the input's name with another file's
// (renameat2 RENAME_EXCHANGE): never is a file removed that was not read.
// Also as a stress test (label stress): an exchanging process swaps them
// every 100 to 300 us through hundreds of runs. After every run each file
// is somewhere: on disk under one of the two names, or in the archive of a
// run that says it removed it.
//
// An input cut short while it is compressed: one message whatever the
// thread count and wherever the cut falls.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "engine/jobs/job.h"
#include "support/run.h"

namespace {

namespace fs = std::filesystem;
using testsupport::FileExists;
using testsupport::ProgramPath;
using testsupport::ReadFile;
using testsupport::ScratchDir;
using testsupport::WriteFile;

constexpr unsigned kRenameExchange = 1u << 1;

// Swaps the names `a` and `b`; false when one of them is missing (kova has
// moved its input away for the moment).
bool Exchange(const std::string& a, const std::string& b) {
  return syscall(SYS_renameat2, AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), kRenameExchange) == 0;
}

// Runs kova with `args` in `cwd`, standard error to `cwd`/err, traced:
// `beforeCall` is called with each system call's number in the order of
// the main thread's calls (0, 1, ...) and its number (x86-64's) while the
// program is stopped at its entry. Returns the exit status (-1 if it did not exit), or -2 when the
// process can't be traced here.
int TracedKova(const std::vector<std::string>& args, const std::string& cwd,
               const std::function<void(int call, long number)>& beforeCall, const std::vector<std::string>& env = {}) {
  const std::string err = cwd + "/err";
  // LeakSanitizer (a sanitizer build) can't run under a tracer; the rest of
  // the sanitizers' options stay.
  std::vector<std::string> environment = env;
  const char* asan = std::getenv("ASAN_OPTIONS");
  environment.push_back(std::string("ASAN_OPTIONS=") + (asan != nullptr ? std::string(asan) + ":" : "") +
                        "detect_leaks=0");
  const pid_t pid = testsupport::Spawn(ProgramPath("kova"), args, cwd, environment, [&] {
    const int fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || dup2(fd, 2) < 0 || ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) _exit(126);
  });
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFSTOPPED(status)) return WIFEXITED(status) && WEXITSTATUS(status) == 126 ? -2 : -1;
  ptrace(PTRACE_SETOPTIONS, pid, nullptr, PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL);
  int call = 0;
  bool entering = true;
  int signal = 0;
  for (;;) {
    if (ptrace(PTRACE_SYSCALL, pid, nullptr, reinterpret_cast<void*>(static_cast<intptr_t>(signal))) != 0) break;
    if (waitpid(pid, &status, 0) != pid) break;
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return -1;
    signal = 0;
    if (WSTOPSIG(status) == (SIGTRAP | 0x80)) {
      if (entering) {
        user_regs_struct regs {};
        ptrace(PTRACE_GETREGS, pid, nullptr, &regs);
        beforeCall(call++, static_cast<long>(regs.orig_rax));
      }
      entering = !entering;
    } else if (WSTOPSIG(status) != SIGTRAP) {
      signal = WSTOPSIG(status);  // the program's own: delivered
    }
  }
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  return -1;
}

// The two files of a round: "in" (or "in.kova"), the input, and "other"
// (or "other.kova"), which the other program swaps with it.
struct Round {
  bool restore = false;
  std::string in() const { return restore ? "in.kova" : "in"; }
  std::string other() const { return restore ? "other.kova" : "other"; }
  std::string output() const { return restore ? "in" : "in.kova"; }
};

const std::string kInContents = "the input, which kova reads\n";
const std::string kOtherContents = "another file, which kova never read\n";

// vorn's archive of `contents` (kova's plain kind is vorn's).
// The archive kova writes of `contents` (the engine's, from memory).
std::string Archive(const ScratchDir&, const std::string& contents) {
  std::vector<uint8_t> archive;
  EXPECT_EQ(engine::CompressBuffer(reinterpret_cast<const uint8_t*>(contents.data()), contents.size(),
                                   engine::Kind::kAuto, archive),
            engine::Status::kOk);
  return std::string(archive.begin(), archive.end());
}

void MakeFiles(const ScratchDir& dir, const Round& round) {
  fs::create_directories(dir / "work");
  fs::create_directories(dir / "ref");
  for (const auto& entry : fs::directory_iterator(dir / "work")) fs::remove(entry.path());
  if (round.restore) {
    WriteFile(dir / ("work/" + round.in()), Archive(dir, kInContents));
    WriteFile(dir / ("work/" + round.other()), Archive(dir, kOtherContents));
  } else {
    WriteFile(dir / ("work/" + round.in()), kInContents);
    WriteFile(dir / ("work/" + round.other()), kOtherContents);
  }
}

// What holds after every run, whatever the other program did: the folder
// holds the two names (or the input's name was removed) and the output;
// nothing hidden is left; a run that says it removed its input removed the
// file it read (its output holds that file's contents, and the other file
// is on disk); a failed run names the reason and leaves both files on disk.
void CheckRound(const ScratchDir& dir, const Round& round, int status, const std::string& trace) {
  SCOPED_TRACE(trace);
  const std::string work = dir / "work";
  const std::string err = ReadFile(dir / "work/err");
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(work)) names.push_back(entry.path().filename());
  for (const std::string& name : names) {
    EXPECT_TRUE(name == round.in() || name == round.other() || name == round.output() || name == "err")
        << "left in the folder: " << name;
  }
  // The two files as they are on disk, and what each restores to.
  const std::vector<std::string> plain = {kInContents, kOtherContents};
  std::vector<std::string> files = plain;
  if (round.restore) files = {Archive(dir, kInContents), Archive(dir, kOtherContents)};
  std::vector<bool> onDisk = {false, false};
  for (const std::string& name : {round.in(), round.other()}) {
    if (!FileExists(work + "/" + name)) continue;
    const std::string contents = ReadFile(work + "/" + name);
    for (size_t i = 0; i < 2; ++i) onDisk[i] = onDisk[i] || contents == files[i];
  }
  ASSERT_TRUE(status == 0 || status == 1) << status << " " << err;
  if (status == 0) {
    // One file removed, the one that was read (the other may have been at
    // the input's name when the run opened it): its output holds it.
    EXPECT_EQ(err, "");
    ASSERT_NE(onDisk[0], onDisk[1]) << "both files, or neither, on disk after a removal";
    const size_t removed = onDisk[0] ? 1 : 0;
    const std::string output = ReadFile(work + "/" + round.output());
    EXPECT_EQ(output, round.restore ? plain[removed] : Archive(dir, plain[removed]));
  } else {
    EXPECT_TRUE(onDisk[0] && onDisk[1]) << "a file is gone; kova said: " << err;
    const std::vector<std::string> reasons = {
        "kova: " + round.in() + ": not removed: the name now leads to another file\n",
        "kova: " + round.in() + ": changed while it was being compressed\n"};
    EXPECT_NE(std::find(reasons.begin(), reasons.end(), err), reasons.end()) << err;
  }
}

std::vector<std::string> ArgsOf(const Round& round) {
  std::vector<std::string> args = {"--rm", "-T1"};
  if (round.restore) args.push_back("-d");
  args.push_back(round.in());
  return args;
}

// Before each system call of the run in turn (one run for each), the names
// are swapped once: every point at which another program can act between
// two of kova's calls. Compressing, a swap before the second pass ends is
// seen as a change of the input; restoring reads no status, so --rm's own
// check is all there is.
TEST(KovaRemove, TheNamesSwappedBeforeAnyOfItsCallsLoseNoFile) {
  for (const bool restore : {false, true}) {
    SCOPED_TRACE(restore ? "restore" : "compress");
    const Round round{restore};
    ScratchDir dir;
    const std::string work = dir / "work";
    MakeFiles(dir, round);
    int calls = 0;
    const int plain = TracedKova(ArgsOf(round), work, [&](int call, long) { calls = call + 1; });
    if (plain == -2) GTEST_SKIP() << "ptrace is not allowed here";
    ASSERT_EQ(plain, 0) << ReadFile(work + "/err");
    CheckRound(dir, round, plain, "no swap");
    ASSERT_GT(calls, 10);
    int swappedRuns = 0;
    for (int at = 0; at < calls + 5; ++at) {
      MakeFiles(dir, round);
      bool swapped = false;
      const int status = TracedKova(ArgsOf(round), work, [&](int call, long) {
        if (call == at) swapped = Exchange(work + "/" + round.in(), work + "/" + round.other());
      });
      swappedRuns += swapped ? 1 : 0;
      CheckRound(dir, round, status, "swapped before call " + std::to_string(at));
      if (HasFatalFailure()) return;
    }
    EXPECT_GT(swappedRuns, calls / 2);
  }
}

// The issue as a user meets it: another process swaps the names every 100
// to 300 us while kova runs, hundreds of times.
TEST(KovaRemoveStress, AnExchangingProcessThroughHundredsOfRuns) {
  constexpr int kRounds = 300;
  for (const bool restore : {false, true}) {
    SCOPED_TRACE(restore ? "restore" : "compress");
    const Round round{restore};
    ScratchDir dir;
    const std::string work = dir / "work";
    int removed = 0;
    for (int i = 0; i < kRounds; ++i) {
      MakeFiles(dir, round);
      const pid_t swapper = fork();
      ASSERT_GE(swapper, 0);
      if (swapper == 0) {
        std::minstd_rand pick(static_cast<unsigned>(i));
        for (;;) {
          Exchange(work + "/" + round.in(), work + "/" + round.other());
          usleep(static_cast<useconds_t>(100 + pick() % 200));
        }
      }
      std::vector<std::string> args = ArgsOf(round);
      const testsupport::RunResult r = testsupport::Run(ProgramPath("kova"), args, work);
      kill(swapper, SIGKILL);
      int status = 0;
      waitpid(swapper, &status, 0);
      WriteFile(work + "/err", r.err);
      removed += r.status == 0 ? 1 : 0;
      CheckRound(dir, round, r.status, "round " + std::to_string(i));
      if (HasFailure()) return;
    }
    RecordProperty(restore ? "restore_removed" : "compress_removed", removed);
  }
}

// The input cut to 1000 bytes before each call of a run in turn, on one
// thread and on four (small chunks, so that the first pass runs in chunks
// on threads and counts both kinds): the run succeeds (the cut came before
// the input was opened) or fails with the one message for it, never with
// a failed read.
TEST(KovaCut, AnInputCutWhileItIsCompressedIsChangedOnEveryThreadCount) {
  std::string fasta = ">r\n";
  std::minstd_rand pick(5);
  for (int i = 0; i < 200000; ++i) fasta += i % 61 == 60 ? '\n' : "ACGT"[pick() % 4];
  fasta += '\n';
  for (const char* threads : {"-T1", "-T4"}) {
    SCOPED_TRACE(threads);
    ScratchDir dir;
    const std::string work = dir / "work";
    fs::create_directories(work);
    const std::vector<std::string> env = {"VORN_CHUNK_BYTES=4096"};
    const std::vector<std::string> args = {"-f", threads, "in"};
    int calls = 0;
    WriteFile(work + "/in", fasta);
    const int plain = TracedKova(args, work, [&](int call, long) { calls = call + 1; }, env);
    if (plain == -2) GTEST_SKIP() << "ptrace is not allowed here";
    ASSERT_EQ(plain, 0) << ReadFile(work + "/err");
    int changed = 0;
    for (int at = 0; at < calls; ++at) {
      SCOPED_TRACE("cut before call " + std::to_string(at));
      WriteFile(work + "/in", fasta);
      const int status = TracedKova(args, work, [&](int call, long) {
        if (call == at) {
          ASSERT_EQ(truncate((work + "/in").c_str(), 1000), 0);
        }
      }, env);
      const std::string err = ReadFile(work + "/err");
      if (status == 0) {
        EXPECT_EQ(err, "");
      } else {
        EXPECT_EQ(status, 1);
        EXPECT_EQ(err, "kova: in: changed while it was being compressed\n");
        ++changed;
      }
      if (HasFailure()) return;
    }
    EXPECT_GT(changed, 0);
  }
}

}  // namespace
