// The output at the limits: odd output paths, runs that die by any signal,
// writes that fail (a pipe whose reader left, the file size limit, a
// console that can't be written), little memory, and what a replaced file
// keeps. In every failure the output path and its folder stay exactly as
// they were, and the run ends with a message and status 1, never a hang or
// a death after the output was replaced.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/console.h"
#include "support/inputs.h"
#include "support/run.h"

namespace {

using testsupport::ChildSetup;
using testsupport::EndsWith;
using testsupport::FileExists;
using testsupport::ProgramPath;
using testsupport::ReadFile;
using testsupport::RunResult;
using testsupport::ScratchDir;
using testsupport::WriteFile;

const std::vector<std::string> kPrograms = {"vorn", "vornu"};
const std::string kPrecious = "precious data\n";

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// Every name under `dir`, hidden ones and those in subfolders included,
// sorted, with the contents of regular files: what "left as it was" means.
std::vector<std::string> Tree(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    std::string line = entry.path().lexically_relative(dir).string();
    if (entry.is_regular_file() && !entry.is_symlink()) {
      const std::string bytes = ReadFile(entry.path().string());
      line += " = " + (bytes.size() <= 32 ? bytes : std::to_string(std::hash<std::string>{}(bytes)));
    }
    if (entry.is_symlink()) line += " -> " + std::filesystem::read_symlink(entry.path()).string();
    names.push_back(line);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// The plain text and its archive: each program's input and what it writes.
struct Job {
  std::string plain;
  std::string archive;
  const std::string& input(const std::string& program) const { return program == "vorn" ? plain : archive; }
  const std::string& expected(const std::string& program) const { return program == "vorn" ? archive : plain; }
};

Job MakeJob(const std::string& plain) {
  ScratchDir dir;
  WriteFile(dir / "plain", plain);
  const RunResult r = testsupport::Run(ProgramPath("vorn"), {dir / "plain", dir / "archive"});
  EXPECT_EQ(r.status, 0) << r.out;
  return {plain, ReadFile(dir / "archive")};
}

const Job& SmallJob() {
  static const Job job = MakeJob("abacus, a cab; sub bass scuba\n");
  return job;
}

// Large enough to fill a pipe and to cross the stream buffers.
const Job& LargeJob() {
  static const Job job = MakeJob(std::string(300000, 'a') + std::string(300000, 'b'));
  return job;
}

void Limit(int resource, rlim_t bytes) {
  const struct rlimit limit = {bytes, bytes};
  if (setrlimit(resource, &limit) != 0) _exit(125);
}

// Standard output onto `path` (opened for writing).
void StdoutTo(const char* path) {
  const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0 || dup2(fd, STDOUT_FILENO) < 0) _exit(125);
  close(fd);
}

// Standard output onto a pipe whose reader has already left.
void StdoutToAPipeWithoutReader() {
  int ends[2];
  if (pipe(ends) != 0 || dup2(ends[1], STDOUT_FILENO) < 0) _exit(125);
  close(ends[0]);
  close(ends[1]);
}

// --- Runs that fail before the output is touched -------------------------

// The run of `program` with `args` in `dir` fails: status 1, `check` on what
// it printed, and the folder exactly as it was.
struct RefusalCase {
  const char* name;
  std::vector<std::string> programs;
  std::function<std::vector<std::string>(const ScratchDir&, const std::string& program)> prepare;
  std::function<void(const RunResult&, const std::string& program)> check;
};

TEST(FailedRun, LeavesTheFolderAsItWas) {
  const std::vector<RefusalCase> cases = {
      // Row 11: refused at once with the system's reason, before any work.
      {"empty output path", kPrograms,
       [](const ScratchDir& d, const std::string& program) {
         WriteFile(d / "in", SmallJob().input(program));
         return std::vector<std::string>{"in", ""};
       },
       [](const RunResult& r, const std::string& program) {
         EXPECT_EQ(r.err, "No such file or directory\n");
         const std::string opened = "\nin opened successfully";
         EXPECT_TRUE(EndsWith(r.out, program == "vorn" ? opened : opened + "\n")) << r.out;
       }},
      // Row 4: an output that is a link leading nowhere, and a run that fails.
      {"dangling link as output, folder as input", kPrograms,
       [](const ScratchDir& d, const std::string&) {
         std::filesystem::create_directory(d / "in");
         std::filesystem::create_directory(d / "sub");
         std::filesystem::create_symlink("sub/target", d / "out");
         return std::vector<std::string>{"in", "out"};
       },
       [](const RunResult&, const std::string&) {}},
      {"chain of dangling links as output, damaged archive as input", {"vornu"},
       [](const ScratchDir& d, const std::string&) {
         WriteFile(d / "in", std::string("KOVA\x02" "abc", 8) + std::string(100000, '\x18') + "\xC0");
         std::filesystem::create_symlink("link2", d / "out");
         std::filesystem::create_symlink("target", d / "link2");
         return std::vector<std::string>{"in", "out"};
       },
       [](const RunResult&, const std::string&) {}},
  };
  for (const RefusalCase& c : cases) {
    for (const std::string& program : c.programs) {
      SCOPED_TRACE(program + ", " + c.name);
      ScratchDir dir;
      const std::vector<std::string> args = c.prepare(dir, program);
      const std::vector<std::string> before = Tree(dir.path());
      const RunResult r = testsupport::Run(ProgramPath(program), args, dir.path());
      EXPECT_EQ(r.status, 1) << r.out;
      EXPECT_EQ(r.out.find(msg::kTime), std::string::npos);
      c.check(r, program);
      EXPECT_EQ(Tree(dir.path()), before);
    }
  }
}

// A link that leads nowhere is followed as opening it would follow it: a
// complete run creates the file it names, and the link stays.
TEST(CompleteRun, DanglingLinkOutputCreatesItsTarget) {
  for (const std::string& program : kPrograms) {
    SCOPED_TRACE(program);
    ScratchDir dir;
    WriteFile(dir / "in", SmallJob().input(program));
    std::filesystem::create_directory(dir / "sub");
    std::filesystem::create_symlink("sub/target", dir / "out");
    const RunResult r = testsupport::Run(ProgramPath(program), {"in", "out"}, dir.path());
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(ReadFile(dir / "sub/target"), SmallJob().expected(program));
    EXPECT_EQ(std::filesystem::read_symlink(dir / "out"), "sub/target");
    EXPECT_EQ(Tree(dir / "sub").size(), 1u);
  }
}

// --- No temporary file can be made (row 3) -------------------------------

// A small tmpfs, mounted for the test when it runs as root, else skipped.
class SmallTmpfs : public ::testing::Test {
 protected:
  void Mount(const std::string& options) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to mount a small tmpfs; not run";
    mount_ = dir_ / "small";
    std::filesystem::create_directory(mount_);
    if (mount("tmpfs", mount_.c_str(), "tmpfs", 0, options.c_str()) != 0) {
      GTEST_SKIP() << "can't mount a tmpfs (" << std::strerror(errno) << "); not run";
    }
    mounted_ = true;
  }
  void TearDown() override {
    if (mounted_) umount2(mount_.c_str(), MNT_DETACH);
  }

  ScratchDir dir_;
  std::string mount_;
  bool mounted_ = false;
};

// Out of inodes: the temporary file can't be made, so the run fails before
// the output is touched (writing in place would have truncated it first).
TEST_F(SmallTmpfs, OutOfInodesFailsBeforeTheOutputIsTouched) {
  Mount("size=1m,nr_inodes=8");
  for (int i = 0;; ++i) {
    const int fd = open((mount_ + "/f" + std::to_string(i)).c_str(), O_WRONLY | O_CREAT, 0600);
    if (fd < 0) break;
    close(fd);
  }
  std::filesystem::remove(mount_ + "/f0");
  WriteFile(mount_ + "/out", kPrecious);  // the last inode
  for (const std::string& program : kPrograms) {
    SCOPED_TRACE(program);
    WriteFile(dir_ / "in", SmallJob().input(program));
    const std::vector<std::string> before = Tree(mount_);
    const RunResult r = testsupport::Run(ProgramPath(program), {dir_ / "in", mount_ + "/out"});
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_EQ(r.err, mount_ + "/out: No space left on device\n");
    EXPECT_EQ(Tree(mount_), before);
  }
}

// An output path near PATH_MAX: the temporary file is named relative to
// its folder, so the run is as for any path; a failed run leaves the
// output as it was.
TEST_F(SmallTmpfs, OutputPathNearPathMax) {
  Mount("size=1m");
  std::string folder = mount_;
  const std::string part(200, 'd');
  while (folder.size() + 1 + part.size() + 1 + 40 < PATH_MAX) {
    folder += "/" + part;
    ASSERT_TRUE(std::filesystem::create_directory(folder));
  }
  const std::string out = folder + "/" + std::string(PATH_MAX - 1 - folder.size() - 1, 'o');
  ASSERT_EQ(out.size(), static_cast<size_t>(PATH_MAX - 1));
  std::filesystem::create_directory(dir_ / "folder");
  for (const std::string& program : kPrograms) {
    SCOPED_TRACE(program);
    WriteFile(out, kPrecious);
    const std::vector<std::string> before = Tree(mount_);
    const RunResult failed = testsupport::Run(ProgramPath(program), {dir_ / "folder", out});
    EXPECT_EQ(failed.status, 1) << failed.out;
    EXPECT_EQ(Tree(mount_), before);

    WriteFile(dir_ / "in", SmallJob().input(program));
    const RunResult done = testsupport::Run(ProgramPath(program), {dir_ / "in", out});
    EXPECT_EQ(done.status, 0) << done.out << done.err;
    EXPECT_EQ(ReadFile(out), SmallJob().expected(program));
    EXPECT_EQ(Tree(mount_).size(), before.size());
  }
}

// --- Runs that die by a signal (rows 4 and 5) ----------------------------

using testsupport::AwaitOutputOpen;

// A run reading a FIFO that stays open dies by each signal while it waits
// for more: nothing at all is left in its folder (nor in $TMPDIR, where vorn
// copies such an input), whatever the output was.
TEST(KilledRun, NothingLeftInTheFolderForAnySignal) {
  const int signals[] = {SIGKILL, SIGQUIT, SIGSEGV, SIGUSR1, SIGALRM};
  const char* outputs[] = {"new", "existing", "dangling link"};
  for (const std::string& program : kPrograms) {
    for (const int sig : signals) {
      for (const std::string output : outputs) {
        SCOPED_TRACE(program + ", " + strsignal(sig) + ", " + output + " output");
        ScratchDir dir;
        const std::string folder = dir / "work";
        std::filesystem::create_directory(folder);
        std::filesystem::create_directory(dir / "tmp");
        ASSERT_EQ(mkfifo((folder + "/in").c_str(), 0600), 0);
        if (output == "existing") WriteFile(folder + "/out", kPrecious);
        if (output == "dangling link") std::filesystem::create_symlink("target", folder + "/out");
        const std::vector<std::string> before = Tree(folder);
        const pid_t pid = testsupport::Spawn(ProgramPath(program), {"in", "out"}, folder,
                                             {"TMPDIR=" + dir / "tmp"}, [] { Limit(RLIMIT_CORE, 0); });
        ASSERT_GT(pid, 0);
        const int fifo = open((folder + "/in").c_str(), O_WRONLY);
        ASSERT_GE(fifo, 0);
        const std::string some = program == "vorn" ? "abc" : "KOVA";
        EXPECT_EQ(write(fifo, some.data(), some.size()), static_cast<ssize_t>(some.size()));
        const bool opened = AwaitOutputOpen(pid, folder);
        kill(pid, sig);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        close(fifo);
        EXPECT_TRUE(opened) << "the output was never opened";
        if (kSanitized && sig == SIGSEGV) {
          // The sanitizer's own handler reports the fault and exits.
          EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 0) << "status " << status;
        } else {
          EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << "status " << status;
        }
        EXPECT_EQ(Tree(folder), before);
        EXPECT_TRUE(std::filesystem::is_empty(dir / "tmp"));
      }
    }
  }
}

// --- Writes that fail (rows 1, 5 and 7) ----------------------------------

// A run whose writes fail: `setup` in the child, `expectedStatus`, the
// standard error expected (with "OUT" for the output's path), and whether
// the output is then complete (a console that fails after it was put in
// place) or as it was.
struct WriteFailureCase {
  const char* name;
  std::vector<std::string> programs;
  bool largeJob;
  ChildSetup setup;
  std::string err;
  bool outputComplete = false;
};

// The console text of a complete small run up to its last line, "Time:".
std::string ConsoleBeforeTime(const std::string& program) {
  ScratchDir dir;
  WriteFile(dir / "in", SmallJob().input(program));
  const RunResult r = testsupport::Run(ProgramPath(program), {"in", "out"}, dir.path());
  return r.out.substr(0, r.out.find(msg::kTime));
}

TEST(WriteFailure, ReportedWithStatus1AndTheOutputAsItWas) {
  static const std::string vornLimit = std::to_string(ConsoleBeforeTime("vorn").size());
  static const std::string vornuLimit = std::to_string(ConsoleBeforeTime("vornu").size());
  const std::vector<WriteFailureCase> cases = {
      {"output over the file size limit", kPrograms, true, [] { Limit(RLIMIT_FSIZE, 4096); },
       "OUT: File too large\n"},
      {"console on a full device", kPrograms, false, [] { StdoutTo("/dev/full"); },
       "standard output: No space left on device\n"},
      {"console on a pipe whose reader left", kPrograms, false, [] { StdoutToAPipeWithoutReader(); },
       "standard output: Broken pipe\n"},
      // The console's last line fails after the output was put in place.
      {"console line Time over the file size limit", {"vorn"}, false,
       [] {
         StdoutTo("console");
         Limit(RLIMIT_FSIZE, std::stoul(vornLimit));
       },
       "standard output: File too large\n", true},
      {"console line Time over the file size limit", {"vornu"}, false,
       [] {
         StdoutTo("console");
         Limit(RLIMIT_FSIZE, std::stoul(vornuLimit));
       },
       "standard output: File too large\n", true},
  };
  for (const WriteFailureCase& c : cases) {
    for (const std::string& program : c.programs) {
      for (const bool existing : {true, false}) {
        SCOPED_TRACE(program + ", " + c.name + (existing ? ", existing output" : ", new output"));
        ScratchDir dir;
        const Job& job = c.largeJob ? LargeJob() : SmallJob();
        WriteFile(dir / "in", job.input(program));
        if (existing) WriteFile(dir / "out", kPrecious);
        const std::vector<std::string> before = Tree(dir.path());
        const RunResult r = testsupport::RunWith(ProgramPath(program), {"in", "out"}, dir.path(), c.setup);
        EXPECT_EQ(r.status, 1) << r.out;
        std::string err = c.err;
        if (err.rfind("OUT", 0) == 0) err.replace(0, 3, "out");
        EXPECT_EQ(r.err, err);
        if (c.outputComplete) {
          EXPECT_EQ(ReadFile(dir / "out"), job.expected(program));
          EXPECT_EQ(ReadFile(dir / "console"), ConsoleBeforeTime(program));
        } else {
          EXPECT_EQ(Tree(dir.path()), before);
        }
      }
    }
  }
}

TEST(WriteFailure, HelpAndVersionOnAFullConsole) {
  for (const std::string& program : kPrograms) {
    for (const std::string option : {"--help", "--version"}) {
      SCOPED_TRACE(program + " " + option);
      const RunResult r = testsupport::RunWith(ProgramPath(program), {option}, "", [] { StdoutTo("/dev/full"); });
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.err, "standard output: No space left on device\n");
    }
  }
}

// Row 1: the output is a pipe (as `>(head -c 100)` gives it, /dev/fd/N) and
// its reader leaves after 100 bytes: a failed write, never a hang.
TEST(WriteFailure, OutputPipeWhoseReaderLeaves) {
  ScratchDir dir;
  WriteFile(dir / "in", LargeJob().archive);
  int ends[2];
  ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
  std::thread reader([&] {
    char head[100];
    size_t got = 0;
    while (got < sizeof head) {
      const ssize_t n = read(ends[0], head + got, sizeof head - got);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    close(ends[0]);
  });
  const int writeEnd = ends[1];
  const RunResult r = testsupport::RunWith(ProgramPath("vornu"), {"in", "/dev/fd/3"}, dir.path(), [writeEnd] {
    if (dup2(writeEnd, 3) < 0) _exit(125);
    alarm(20);  // a run that hangs dies instead
  });
  close(ends[1]);
  reader.join();
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_EQ(r.err, "/dev/fd/3: Broken pipe\n");
}

// --- Little memory (row 6) -----------------------------------------------

// A small stack is enough: no large buffer lives there.
TEST(LittleMemory, SmallStack) {
  for (const std::string& program : kPrograms) {
    SCOPED_TRACE(program);
    ScratchDir dir;
    WriteFile(dir / "in", LargeJob().input(program));
    const RunResult r = testsupport::RunWith(ProgramPath(program), {"in", "out"}, dir.path(),
                                             [] { Limit(RLIMIT_STACK, 256 * 1024); });
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(ReadFile(dir / "out"), LargeJob().expected(program));
  }
}

// From the least address space in which the program starts at all, upward:
// every run completes, or says it is out of memory (or why a file can't be
// opened) with status 1 and the output as it was; never a crash.
TEST(LittleMemory, AddressSpaceLimitIsAMessageNeverACrash) {
  if (kSanitized) GTEST_SKIP() << "the sanitizers need a large address space; not run";
  for (const std::string& program : kPrograms) {
    SCOPED_TRACE(program);
    auto withLimit = [](rlim_t bytes) { return [bytes] { Limit(RLIMIT_AS, bytes); }; };
    rlim_t low = 64 * 1024, high = 256 * 1024 * 1024;
    while (high - low > 16 * 1024) {
      const rlim_t mid = (low + high) / 2;
      const RunResult r = testsupport::RunWith(ProgramPath(program), {"--version"}, "", withLimit(mid));
      (r.status == 0 ? high : low) = mid;
    }
    int outOfMemory = 0;
    for (rlim_t bytes = high; bytes < high + 3 * 1024 * 1024; bytes += 32 * 1024) {
      SCOPED_TRACE(std::to_string(bytes) + " bytes of address space");
      ScratchDir dir;
      WriteFile(dir / "in", LargeJob().input(program));
      WriteFile(dir / "out", kPrecious);
      const std::vector<std::string> before = Tree(dir.path());
      const RunResult r = testsupport::RunWith(ProgramPath(program), {"in", "out"}, dir.path(), withLimit(bytes));
      ASSERT_TRUE(r.status == 0 || r.status == 1) << "status " << r.status << "\n" << r.out << r.err;
      if (r.status == 0) {
        EXPECT_EQ(ReadFile(dir / "out"), LargeJob().expected(program));
        continue;
      }
      EXPECT_TRUE(EndsWith(r.out, msg::kOutOfMemory) || !r.err.empty()) << r.out;
      EXPECT_EQ(Tree(dir.path()), before);
      outOfMemory += EndsWith(r.out, msg::kOutOfMemory) ? 1 : 0;
    }
    EXPECT_GT(outOfMemory, 0) << "no limit ran out of memory: the range tried is too high";
  }
}

// --- What a replaced output keeps (rows 10 and 12) ------------------------

// A POSIX ACL as the kernel stores it: owner rw, user 12345 r, group r,
// mask r, others nothing.
std::string AccessAcl() {
  struct Entry {
    uint16_t tag, perm;
    uint32_t id;
  };
  const uint32_t version = 2;
  const Entry entries[] = {{0x01, 6, ~0u}, {0x02, 4, 12345}, {0x04, 4, ~0u}, {0x10, 4, ~0u}, {0x20, 0, ~0u}};
  std::string acl(reinterpret_cast<const char*>(&version), sizeof version);
  acl.append(reinterpret_cast<const char*>(entries), sizeof entries);
  return acl;
}

std::string Attribute(const std::string& path, const char* name) {
  char value[256];
  const ssize_t n = getxattr(path.c_str(), name, value, sizeof value);
  return n < 0 ? std::string("(none: ") + std::strerror(errno) + ")" : std::string(value, static_cast<size_t>(n));
}

TEST(CompleteRun, ReplacedOutputKeepsItsExtendedAttributesAndAcl) {
  for (const std::string& program : kPrograms) {
    SCOPED_TRACE(program);
    ScratchDir dir;
    WriteFile(dir / "in", SmallJob().input(program));
    const std::string out = dir / "out";
    WriteFile(out, kPrecious);
    if (setxattr(out.c_str(), "user.origin", "kept", 4, 0) != 0) {
      GTEST_SKIP() << "no user attributes here (" << std::strerror(errno) << "); not run";
    }
    const std::string acl = AccessAcl();
    const bool withAcl = setxattr(out.c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0) == 0;
    struct stat st {};
    ASSERT_EQ(stat(out.c_str(), &st), 0);
    const RunResult r = testsupport::Run(ProgramPath(program), {"in", "out"}, dir.path());
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(ReadFile(out), SmallJob().expected(program));
    EXPECT_EQ(Attribute(out, "user.origin"), "kept");
    if (withAcl) {
      EXPECT_EQ(Attribute(out, "system.posix_acl_access"), acl);
    }
    struct stat now {};
    ASSERT_EQ(stat(out.c_str(), &now), 0);
    EXPECT_EQ(now.st_mode, st.st_mode);
  }
}

// An existing world-writable output owned by another user in a sticky
// folder can't be renamed over: it is written in place, decided before the
// run, so the run completes and the file stays the other user's.
TEST(CompleteRun, OthersFileInAStickyFolderIsWrittenInPlace) {
  if (geteuid() != 0 || !FileExists("/usr/bin/setpriv")) GTEST_SKIP() << "needs root and setpriv; not run";
  constexpr uid_t kOther = 12345;
  for (const std::string& program : kPrograms) {
    SCOPED_TRACE(program);
    ScratchDir dir;
    ASSERT_EQ(chmod(dir.path().c_str(), 01777), 0);
    WriteFile(dir / "in", SmallJob().input(program));
    ASSERT_EQ(chmod((dir / "in").c_str(), 0644), 0);
    WriteFile(dir / "out", kPrecious);
    ASSERT_EQ(chown((dir / "out").c_str(), kOther, kOther), 0);
    ASSERT_EQ(chmod((dir / "out").c_str(), 0666), 0);
    struct stat st {};
    ASSERT_EQ(stat((dir / "out").c_str(), &st), 0);
    const std::vector<std::string> command = {"--reuid=65534", "--regid=65534", "--clear-groups",
                                              ProgramPath(program), "in", "out"};
    const std::vector<std::string> version = {"--reuid=65534", "--regid=65534", "--clear-groups",
                                              ProgramPath(program), "--version"};
    if (testsupport::Run("/usr/bin/setpriv", version).status != 0) {
      GTEST_SKIP() << "the user nobody can't run " << ProgramPath(program);
    }
    const RunResult r = testsupport::Run("/usr/bin/setpriv", command, dir.path());
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(ReadFile(dir / "out"), SmallJob().expected(program));
    struct stat now {};
    ASSERT_EQ(stat((dir / "out").c_str(), &now), 0);
    EXPECT_EQ(now.st_ino, st.st_ino);
    EXPECT_EQ(now.st_uid, kOther);
  }
}

}  // namespace

namespace {

// An attribute that the process may read but not set (a security one, set
// by root, for a run as nobody) can't be carried over: the run fails before
// the output is replaced.
TEST(FailedRun, AttributesThatCantBeCarriedOverKeepTheOutput) {
  if (geteuid() != 0 || !FileExists("/usr/bin/setpriv")) GTEST_SKIP() << "needs root and setpriv; not run";
  for (const std::string& program : kPrograms) {
    SCOPED_TRACE(program);
    ScratchDir dir;
    ASSERT_EQ(chown(dir.path().c_str(), 65534, 65534), 0);
    WriteFile(dir / "in", SmallJob().input(program));
    ASSERT_EQ(chmod((dir / "in").c_str(), 0644), 0);
    WriteFile(dir / "out", kPrecious);
    ASSERT_EQ(chown((dir / "out").c_str(), 65534, 65534), 0);
    if (setxattr((dir / "out").c_str(), "security.vorn", "x", 1, 0) != 0) {
      GTEST_SKIP() << "no security attributes here (" << std::strerror(errno) << "); not run";
    }
    const std::vector<std::string> asNobody = {"--reuid=65534", "--regid=65534", "--clear-groups",
                                               ProgramPath(program)};
    std::vector<std::string> version = asNobody, run = asNobody;
    version.push_back("--version");
    run.insert(run.end(), {"in", "out"});
    if (testsupport::Run("/usr/bin/setpriv", version).status != 0) {
      GTEST_SKIP() << "the user nobody can't run " << ProgramPath(program);
    }
    const std::vector<std::string> before = Tree(dir.path());
    const RunResult r = testsupport::Run("/usr/bin/setpriv", run, dir.path());
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_EQ(r.err, "out: Operation not permitted\n");
    EXPECT_EQ(Tree(dir.path()), before);
    EXPECT_EQ(Attribute(dir / "out", "security.vorn"), "x");
  }
}

}  // namespace
