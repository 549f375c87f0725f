// The output path after a run: a failed or interrupted run leaves it exactly
// as it was (an existing file byte for byte, a new one never appears, no
// temporary file left beside it); a complete run replaces the file that the
// path names, keeping its mode and owner, its symbolic link and its hard
// links; outputs that are not regular files are written directly.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "common/console.h"
#include "support/inputs.h"
#include "support/run.h"

namespace {

using testsupport::EndsWith;
using testsupport::FileExists;
using testsupport::MaskTime;
using testsupport::ProgramPath;
using testsupport::ReadFile;
using testsupport::RunResult;
using testsupport::ScratchDir;
using testsupport::WriteFile;

const std::vector<std::string> kPrograms = {"vorn", "vornu"};
const std::string kPrecious = "precious data\n";
constexpr uid_t kNobody = 65534;

RunResult RunProgram(const std::string& program, const std::vector<std::string>& args,
                     const std::string& cwd = "") {
  return testsupport::Run(ProgramPath(program), args, cwd);
}

// Every name in a folder, hidden ones included, sorted.
std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

using testsupport::Noise;

std::string Compressed(const ScratchDir& dir, const std::string& contents) {
  const std::string plain = dir / "plain.tmp";
  const std::string archive = dir / "archive.tmp";
  WriteFile(plain, contents);
  const RunResult r = RunProgram("vorn", {plain, archive});
  EXPECT_EQ(r.status, 0) << r.out;
  const std::string bytes = ReadFile(archive);
  std::filesystem::remove(plain);
  std::filesystem::remove(archive);
  return bytes;
}

struct stat StatOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
  return st;
}

// --- Failed runs -------------------------------------------------------

// Each case makes the input `in` in `dir`; the run then fails.
struct FailureCase {
  const char* name;
  std::string program;
  void (*makeInput)(const ScratchDir& dir);
};

TEST(FailedRun, ExistingOutputKeptAndNewOutputNeverAppears) {
  const std::vector<FailureCase> cases = {
      {"folder as input", "vorn", [](const ScratchDir& d) { std::filesystem::create_directory(d / "in"); }},
      {"folder as input", "vornu", [](const ScratchDir& d) { std::filesystem::create_directory(d / "in"); }},
      {"missing input", "vorn", [](const ScratchDir&) {}},
      {"missing input", "vornu", [](const ScratchDir&) {}},
      {"not an archive", "vornu", [](const ScratchDir& d) { WriteFile(d / "in", "# services\nftp 21/tcp\n"); }},
      // 400000 bytes are decoded, more than the output's stream buffer,
      // before the code without an entry.
      {"archive damaged halfway", "vornu",
       [](const ScratchDir& d) {
         WriteFile(d / "in", std::string("KOVA\x02" "abc", 8) + std::string(100000, '\x18') + "\xC0");
       }},
  };
  for (const FailureCase& c : cases) {
    for (const bool existing : {true, false}) {
      SCOPED_TRACE(c.program + ", " + c.name + (existing ? ", existing output" : ", new output"));
      ScratchDir dir;
      c.makeInput(dir);
      if (existing) WriteFile(dir / "out", kPrecious);
      const std::vector<std::string> before = Entries(dir.path());
      const RunResult r = RunProgram(c.program, {"in", "out"}, dir.path());
      EXPECT_EQ(r.status, 1) << r.out;
      EXPECT_EQ(Entries(dir.path()), before);
      if (existing) {
        EXPECT_EQ(ReadFile(dir / "out"), kPrecious);
      }
    }
  }
}

// The same-file check runs on the real output, through links, before any
// temporary file is made.
TEST(FailedRun, OutputLinkedToTheInputRefusedBeforeAnythingIsCreated) {
  for (const std::string& program : kPrograms) {
    SCOPED_TRACE(program);
    ScratchDir dir;
    WriteFile(dir / "in", kPrecious);
    ASSERT_EQ(symlink("in", (dir / "out").c_str()), 0);
    const RunResult r = RunProgram(program, {"in", "out"}, dir.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(EndsWith(r.out, msg::kSameFile));
    EXPECT_EQ(Entries(dir.path()), (std::vector<std::string>{"in", "out"}));
    EXPECT_EQ(ReadFile(dir / "in"), kPrecious);
  }
}

// A small file system that the output fills up: mounted for the test when
// it runs as root, else the test is skipped.
class FullDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to mount a small tmpfs; not run";
    mount_ = dir_ / "small";
    std::filesystem::create_directory(mount_);
    if (mount("tmpfs", mount_.c_str(), "tmpfs", 0, "size=256k") != 0) {
      GTEST_SKIP() << "can't mount a tmpfs (" << std::strerror(errno) << "); not run";
    }
    mounted_ = true;
  }
  void TearDown() override {
    if (mounted_) umount2(mount_.c_str(), MNT_DETACH);
  }
  uint64_t FreeBlocks() const {
    struct statvfs vfs {};
    EXPECT_EQ(statvfs(mount_.c_str(), &vfs), 0);
    return vfs.f_bfree;
  }

  ScratchDir dir_;
  std::string mount_;
  bool mounted_ = false;
};

// Fills the file system with one file until nothing more fits.
void FillUp(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  const std::string block(4096, 'f');
  while (std::fwrite(block.data(), 1, block.size(), f) == block.size() && std::fflush(f) == 0) {
  }
  std::fclose(f);
}

// A large output fails in a block write; a small one, with the disk full
// already, when the file is closed.
TEST_F(FullDisk, OutputKeptAndNothingLeft) {
  const std::string noise = Noise(1 << 20);
  WriteFile(dir_ / "plain-large", noise);
  WriteFile(dir_ / "archive-large", Compressed(dir_, noise));
  WriteFile(dir_ / "plain-small", "abacus");
  WriteFile(dir_ / "archive-small", Compressed(dir_, "abacus"));
  for (const std::string size : {"large", "small"}) {
    for (const std::string& program : kPrograms) {
      for (const bool existing : {true, false}) {
        SCOPED_TRACE(program + ", " + size + (existing ? " output, existing" : " output, new"));
        const std::string out = mount_ + "/out";
        if (existing) WriteFile(out, kPrecious);
        const std::string filler = mount_ + "/filler";
        if (size == "small") FillUp(filler);
        const std::vector<std::string> before = Entries(mount_);
        const uint64_t freeBefore = FreeBlocks();
        const std::string input = dir_ / ((program == "vorn" ? "plain-" : "archive-") + size);
        const RunResult r = RunProgram(program, {input, out});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, out + ": No space left on device\n");
        EXPECT_EQ(r.out.find(msg::kTime), std::string::npos);
        EXPECT_EQ(Entries(mount_), before);
        EXPECT_EQ(FreeBlocks(), freeBefore);
        if (existing) {
          EXPECT_EQ(ReadFile(out), kPrecious);
        }
        std::filesystem::remove(out);
        std::filesystem::remove(filler);
      }
    }
  }
}

// --- Interrupted runs --------------------------------------------------


using testsupport::AwaitOpenFile;
using testsupport::AwaitOutputOpen;

TEST(InterruptedRun, SignalRemovesTheTemporaryFileAndEndsTheRun) {
  ScratchDir dir;
  // Inputs that take a good while: a 1 GiB file of zeros (sparse), and an
  // archive that restores to 512 MiB.
  {
    std::filesystem::create_directory(dir / "vorn");
    WriteFile(dir / "vorn/in", "");
    std::filesystem::resize_file(dir / "vorn/in", uint64_t{1} << 30);
    std::filesystem::create_directory(dir / "vornu");
    WriteFile(dir / "vornu/in", std::string("KOVA\x01" "ab", 7));
    std::filesystem::resize_file(dir / "vornu/in", uint64_t{64} << 20);
  }
  for (const std::string& program : kPrograms) {
    for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
      for (const bool existing : {true, false}) {
        SCOPED_TRACE(program + ", " + strsignal(sig) + (existing ? ", existing output" : ", new output"));
        const std::string folder = dir / program;
        if (existing) WriteFile(folder + "/out", kPrecious);
        const std::vector<std::string> before = Entries(folder);
        const pid_t pid = testsupport::Spawn(ProgramPath(program), {"in", "out"}, folder);
        ASSERT_GT(pid, 0);
        const bool started = AwaitOutputOpen(pid, folder);
        kill(pid, sig);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(started) << "the output was never opened";
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << "status " << status;
        EXPECT_EQ(Entries(folder), before);
        if (existing) {
        EXPECT_EQ(ReadFile(folder + "/out"), kPrecious);
      }
        std::filesystem::remove(folder + "/out");
      }
    }
  }
}

// Every signal that ends a process by default and can be caught, those
// beyond Ctrl-C and its kin included, removes the named temporary file
// (where unnamed ones can't be linked in) before the run ends by it: vorn,
// vornu and kova, each held by its input, a FIFO, with its output open.
TEST(InterruptedRun, EverySignalThatEndsTheRunRemovesTheNamedTemporaryFile) {
  if (geteuid() != 0) GTEST_SKIP() << "needs a mount namespace (root)";
  struct Program {
    const char* name;
    std::vector<std::string> args;
    bool fromStdin;  // reads the FIFO as its standard input
  };
  const Program programs[] = {
      {"vorn", {"in", "out"}, false}, {"vornu", {"in", "out"}, false}, {"kova", {"-d", "-o", "out"}, true}};
  const int signals[] = {SIGXCPU, SIGTRAP, SIGSYS, SIGIO, SIGPWR, SIGSTKFLT, SIGRTMIN, SIGRTMIN + 5, SIGRTMAX};
  for (const Program& program : programs) {
    for (const int sig : signals) {
      SCOPED_TRACE(std::string(program.name) + ", signal " + std::to_string(sig));
      ScratchDir dir;
      const std::string folder = dir / "work";
      std::filesystem::create_directory(folder);
      std::filesystem::create_directory(dir / "tmp");
      const std::string fifo = folder + "/in";
      ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
      const pid_t pid = testsupport::Spawn(ProgramPath(program.name), program.args, folder,
                                           {"TMPDIR=" + (dir / "tmp")}, [&] {
                                             const struct rlimit noCore = {0, 0};
                                             setrlimit(RLIMIT_CORE, &noCore);
                                             testsupport::WithoutFdLinks();
                                             if (program.fromStdin) {
                                               const int in = open(fifo.c_str(), O_RDONLY);
                                               if (in < 0 || dup2(in, 0) < 0) _exit(125);
                                             }
                                           });
      ASSERT_GT(pid, 0);
      const int writer = open(fifo.c_str(), O_WRONLY);
      ASSERT_GE(writer, 0);
      const std::string data = std::string(program.name) == "vorn"
                                   ? std::string(200000, 'x')
                                   : std::string("KOVA\x01" "ab", 7) + std::string(200000, '\x55');
      EXPECT_EQ(write(writer, data.data(), data.size()), static_cast<ssize_t>(data.size()));
      // The output's temporary file, with a name.
      bool named = false;
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (!named && std::chrono::steady_clock::now() < deadline) {
        for (const std::string& name : Entries(folder)) named = named || name.rfind(".out.", 0) == 0;
        if (!named) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      EXPECT_TRUE(named) << "no named temporary file";
      ASSERT_EQ(kill(pid, sig), 0);
      int status = 0;
      ASSERT_EQ(waitpid(pid, &status, 0), pid);
      close(writer);
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << "status " << status;
      EXPECT_EQ(Entries(folder), std::vector<std::string>{"in"});
    }
  }
}

// A run reading a FIFO that stays open, interrupted while it waits for more:
// vorn's copy of the input leaves nothing in $TMPDIR, and the output path is
// as it was.
TEST(InterruptedRun, SignalWhileReadingAFifo) {
  for (const std::string& program : kPrograms) {
    for (const bool existing : {true, false}) {
      SCOPED_TRACE(program + (existing ? ", existing output" : ", new output"));
      ScratchDir dir;
      const std::string tmp = dir / "tmp";
      const std::string folder = dir / "work";
      std::filesystem::create_directory(tmp);
      std::filesystem::create_directory(folder);
      ASSERT_EQ(mkfifo((folder + "/in").c_str(), 0600), 0);
      if (existing) WriteFile(folder + "/out", kPrecious);
      const std::vector<std::string> before = Entries(folder);
      const pid_t pid = testsupport::Spawn(ProgramPath(program), {"in", "out"}, folder, {"TMPDIR=" + tmp});
      ASSERT_GT(pid, 0);
      const int fifo = open((folder + "/in").c_str(), O_WRONLY);
      ASSERT_GE(fifo, 0);
      const std::string data = program == "vorn" ? std::string(200000, 'x')
                                                 : std::string("KOVA\x01" "ab", 7) + std::string(200000, '\x55');
      EXPECT_EQ(write(fifo, data.data(), data.size()), static_cast<ssize_t>(data.size()));
      const bool started = AwaitOutputOpen(pid, folder);
      // vorn's copy of the input: open in $TMPDIR, already without a name
      // (nameless from the start, or named vorn-input-* and removed).
      const bool copying = program == "vornu" || AwaitOpenFile(pid, tmp + "/");
      kill(pid, SIGINT);
      int status = 0;
      ASSERT_EQ(waitpid(pid, &status, 0), pid);
      close(fifo);
      ASSERT_TRUE(started) << "the output was never opened";
      EXPECT_TRUE(copying) << "no copy of the input in " << tmp;
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << "status " << status;
      EXPECT_EQ(Entries(folder), before);
      EXPECT_TRUE(std::filesystem::is_empty(tmp));
      if (existing) {
        EXPECT_EQ(ReadFile(folder + "/out"), kPrecious);
      }
    }
  }
}

// Opening a FIFO output waits for its reader; a signal still ends the wait.
TEST(InterruptedRun, SignalWhileWaitingForTheReaderOfAFifoOutput) {
  ScratchDir dir;
  WriteFile(dir / "in", std::string("KOVA\x01" "ab\x55", 8));
  ASSERT_EQ(mkfifo((dir / "out").c_str(), 0600), 0);
  const pid_t pid = testsupport::Spawn(ProgramPath("vornu"), {"in", "out"}, dir.path());
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(AwaitOpenFile(pid, dir / "in"));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // now in the open of the FIFO
  kill(pid, SIGINT);
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  pid_t ended = 0;
  while ((ended = waitpid(pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (ended == 0) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    FAIL() << "SIGINT did not end the wait for the FIFO's reader";
  }
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << "status " << status;
}

// --- Complete runs -----------------------------------------------------

// The input of each program (plain text for vorn, its archive for vornu)
// and what it writes, in `dir`.
struct Job {
  std::string input;
  std::string expected;
};

Job MakeJob(const ScratchDir& dir, const std::string& program) {
  const std::string plain = "abacus, a cab; sub bass scuba";
  const std::string archive = Compressed(dir, plain);
  const std::string input = dir / "input";
  WriteFile(input, program == "vorn" ? plain : archive);
  return {input, program == "vorn" ? archive : plain};
}

TEST(CompleteRun, ReplacedFileKeepsModeAndOwnerNewFileGetsTheUmask) {
  for (const std::string& program : kPrograms) {
    SCOPED_TRACE(program);
    ScratchDir dir;
    const Job job = MakeJob(dir, program);
    const std::string old = dir / "old";
    WriteFile(old, kPrecious);
    ASSERT_EQ(chmod(old.c_str(), 0640), 0);
    const bool root = geteuid() == 0;
    if (root) {
        ASSERT_EQ(chown(old.c_str(), kNobody, kNobody), 0);
      }
    const mode_t savedMask = umask(027);
    const RunResult replaced = RunProgram(program, {job.input, old});
    const RunResult created = RunProgram(program, {job.input, dir / "new"});
    umask(savedMask);

    EXPECT_EQ(replaced.status, 0) << replaced.out;
    EXPECT_EQ(ReadFile(old), job.expected);
    EXPECT_EQ(StatOf(old).st_mode & 07777, 0640u);
    if (root) {
      EXPECT_EQ(StatOf(old).st_uid, kNobody);
      EXPECT_EQ(StatOf(old).st_gid, kNobody);
    }
    EXPECT_EQ(created.status, 0) << created.out;
    EXPECT_EQ(ReadFile(dir / "new"), job.expected);
    EXPECT_EQ(StatOf(dir / "new").st_mode & 07777, 0640u);  // 0666 less the umask 027
    EXPECT_EQ(Entries(dir.path()), (std::vector<std::string>{"input", "new", "old"}));
  }
}

TEST(CompleteRun, OutputThroughASymbolicLinkReplacesTheLinkedFile) {
  for (const std::string& program : kPrograms) {
    SCOPED_TRACE(program);
    ScratchDir dir;
    const Job job = MakeJob(dir, program);
    std::filesystem::create_directory(dir / "real");
    std::filesystem::create_directory(dir / "links");
    WriteFile(dir / "real/file", kPrecious);
    ASSERT_EQ(symlink("../real/file", (dir / "links/out").c_str()), 0);
    const RunResult r = RunProgram(program, {job.input, "links/out"}, dir.path());
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(EndsWith(MaskTime(r.out), std::string(msg::kTime) + "#\n"));
    EXPECT_TRUE(S_ISLNK(StatOf(dir / "links/out").st_mode));
    EXPECT_EQ(std::filesystem::read_symlink(dir / "links/out"), "../real/file");
    EXPECT_EQ(ReadFile(dir / "real/file"), job.expected);
    EXPECT_EQ(Entries(dir / "real"), std::vector<std::string>{"file"});
    EXPECT_EQ(Entries(dir / "links"), std::vector<std::string>{"out"});
  }
}

// Replacing a file with several links would split them: it is written in
// place, so every link shows the new contents.
TEST(CompleteRun, HardLinkedOutputIsWrittenInPlace) {
  for (const std::string& program : kPrograms) {
    SCOPED_TRACE(program);
    ScratchDir dir;
    const Job job = MakeJob(dir, program);
    WriteFile(dir / "out", kPrecious);
    ASSERT_EQ(link((dir / "out").c_str(), (dir / "twin").c_str()), 0);
    const ino_t inode = StatOf(dir / "out").st_ino;
    const RunResult r = RunProgram(program, {job.input, "out"}, dir.path());
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(ReadFile(dir / "out"), job.expected);
    EXPECT_EQ(ReadFile(dir / "twin"), job.expected);
    EXPECT_EQ(StatOf(dir / "out").st_ino, inode);
    EXPECT_EQ(Entries(dir.path()), (std::vector<std::string>{"input", "out", "twin"}));
  }
}

TEST(CompleteRun, DevNullAsOutput) {
  for (const std::string& program : kPrograms) {
    SCOPED_TRACE(program);
    ScratchDir dir;
    const Job job = MakeJob(dir, program);
    const RunResult r = RunProgram(program, {job.input, "/dev/null"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("\n/dev/null opened successfully"), std::string::npos);
    EXPECT_TRUE(EndsWith(MaskTime(r.out), std::string(msg::kTime) + "#\n"));
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(S_ISCHR(StatOf("/dev/null").st_mode));
  }
}

// --- A folder where no temporary file can be made ----------------------

// Runs as the user nobody (through setpriv) in a folder that only root may
// write: an existing output that nobody may write is written in place, a
// new one can't be made, and an output nobody may not write is refused as
// before, in a folder nobody may write.
TEST(UnwritableFolder, ExistingOutputWrittenInPlaceOthersRefusedAsBefore) {
  if (geteuid() != 0 || !FileExists("/usr/bin/setpriv")) GTEST_SKIP() << "needs root and setpriv; not run";
  for (const std::string& program : kPrograms) {
    SCOPED_TRACE(program);
    ScratchDir dir;
    const Job job = MakeJob(dir, program);
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    ASSERT_EQ(chmod(job.input.c_str(), 0644), 0);
    WriteFile(dir / "mine", kPrecious);
    ASSERT_EQ(chown((dir / "mine").c_str(), kNobody, kNobody), 0);
    std::filesystem::create_directory(dir / "open");
    ASSERT_EQ(chown((dir / "open").c_str(), kNobody, kNobody), 0);
    WriteFile(dir / "open/roots", kPrecious);
    ASSERT_EQ(chmod((dir / "open/roots").c_str(), 0644), 0);
    auto asNobody = [&](const std::vector<std::string>& args) {
      std::vector<std::string> command = {"--reuid=65534", "--regid=65534", "--clear-groups", ProgramPath(program)};
      command.insert(command.end(), args.begin(), args.end());
      return testsupport::Run("/usr/bin/setpriv", command, dir.path());
    };
    if (asNobody({"--version"}).status != 0) GTEST_SKIP() << "the user nobody can't run " << ProgramPath(program);
    const std::vector<std::string> before = Entries(dir.path());

    const RunResult inPlace = asNobody({job.input, "mine"});
    EXPECT_EQ(inPlace.status, 0) << inPlace.out << inPlace.err;
    EXPECT_EQ(ReadFile(dir / "mine"), job.expected);

    const RunResult fresh = asNobody({job.input, "fresh"});
    EXPECT_EQ(fresh.status, 1);
    EXPECT_EQ(fresh.err, "fresh: Permission denied\n");

    const RunResult notMine = asNobody({job.input, "open/roots"});
    EXPECT_EQ(notMine.status, 1);
    EXPECT_EQ(notMine.err, "open/roots: Permission denied\n");
    EXPECT_EQ(ReadFile(dir / "open/roots"), kPrecious);
    EXPECT_EQ(Entries(dir / "open"), std::vector<std::string>{"roots"});
    EXPECT_EQ(Entries(dir.path()), before);
  }
}

}  // namespace
