// Faults around the two programs: outputs that can't be written, inputs and
// outputs that can't be opened or name the same file, damaged archives, and
// an input that changes between vorn's two passes. Each must end with its
// message and status 1, and lose nothing.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "bitio/bitio.h"
#include "common/console.h"
#include "common/files.h"
#include "common/platform.h"
#include "common/terminate.h"
#include "support/archive_model.h"
#include "support/inputs.h"
#include "support/run.h"
#include "vorn/vorn.h"

namespace {

using testsupport::MaskTime;
using testsupport::ReadFile;
using testsupport::RunResult;
using testsupport::ScratchDir;
using testsupport::WriteFile;

const std::vector<std::string> kPrograms = {"vorn", "vornu"};

RunResult RunProgram(const std::string& program, const std::vector<std::string>& args, const std::string& cwd = "") {
  return testsupport::Run(testsupport::ProgramPath(program), args, cwd);
}

using testsupport::Banner;
using testsupport::EndsWith;

std::string Opened(const std::string& path) { return std::string(msg::kNewline) + path + msg::kOpened; }

// What a program prints before it looks at its output: vorn prints one
// newline after the banner, vornu none.
std::string Opening(const std::string& program) {
  return program == "vorn" ? Banner() + msg::kNewline : Banner();
}

std::string Replace(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) {
    text.replace(at, from.size(), to);
  }
  return text;
}

using testsupport::Noise;

// A scratch directory with a file to compress and its archive.
struct Files {
  ScratchDir dir;
  std::string plain = dir / "plain.txt";
  std::string archive = dir / "plain.vorn";

  explicit Files(const std::string& contents) {
    WriteFile(plain, contents);
    const RunResult r = RunProgram("vorn", {plain, archive});
    if (r.status != 0) throw std::runtime_error("vorn failed: " + r.out);
  }
  // The program's input: the plain file for vorn, the archive for vornu.
  const std::string& InputFor(const std::string& program) const { return program == "vorn" ? plain : archive; }
};

// --- Output that can't be written --------------------------------------

// A small output is written when the file is closed, so the run prints all
// it would print on success, and then the report instead of the time line.
TEST(WriteFailure, SmallOutputToDevFullFailsAtClose) {
  const Files files("abacus");
  for (const std::string& program : kPrograms) {
    SCOPED_TRACE(program);
    const std::string& input = files.InputFor(program);
    const std::string good = files.dir / "good.out";
    const RunResult ok = RunProgram(program, {input, good});
    ASSERT_EQ(ok.status, 0);
    ASSERT_TRUE(EndsWith(MaskTime(ok.out), std::string(msg::kTime) + "#\n"));
    std::string expected = Replace(MaskTime(ok.out), good, "/dev/full");
    expected.replace(expected.size() - 8, 8, msg::kNewline);

    const RunResult r = RunProgram(program, {input, "/dev/full"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, expected);
    EXPECT_EQ(r.err, "/dev/full: No space left on device\n");
  }
}

// A larger output fails in the write of a block: BitIO's message, then the
// report.
TEST(WriteFailure, LargeOutputToDevFullFailsInABlockWrite) {
  const Files files(Noise(1 << 20));
  for (const std::string& program : kPrograms) {
    SCOPED_TRACE(program);
    const RunResult r = RunProgram(program, {files.InputFor(program), "/dev/full"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(EndsWith(r.out, "\nError performing FileIO\n")) << r.out;
    EXPECT_EQ(r.out.find(msg::kTime), std::string::npos);
    EXPECT_EQ(r.err, "/dev/full: No space left on device\n");
  }
}

// Where the one case turns into the other: an output that fits the output
// stream's 64 KiB buffer is written when the file is closed; one byte more
// fails in BitIO's last write (End), and from 21 blocks of 3200 bytes on in
// the block write during the run.
TEST(WriteFailure, OutputsUpToTheStreamBufferFailAtClose) {
  ScratchDir dir;
  for (const size_t restored : {kStreamBufferSize, kStreamBufferSize + 1, size_t{67200}}) {
    SCOPED_TRACE(restored);
    // Width 1, every code 1 ('b'); a last partial byte holds one code.
    std::string archive = "KOVA" + testsupport::Bytes({1, 'a', 'b'}) + std::string(restored / 8, '\xFF');
    if (restored % 8 != 0) archive += testsupport::Bytes({0x80});
    const std::string path = dir / "a.vorn";
    WriteFile(path, archive);
    const RunResult r = RunProgram("vornu", {path, "/dev/full"});
    EXPECT_EQ(r.status, 1);
    const bool inBlock = restored > kStreamBufferSize;
    EXPECT_EQ(EndsWith(r.out, "\nError performing FileIO\n"), inBlock) << r.out;
    EXPECT_EQ(r.out.find("Error performing FileIO") != std::string::npos, inBlock) << r.out;
    EXPECT_EQ(r.err, "/dev/full: No space left on device\n");
  }
}

// --- Paths that can't be used ------------------------------------------

TEST(BadPath, InputIsADirectory) {
  ScratchDir dir;
  const std::string input = dir / "folder";
  ASSERT_EQ(mkdir(input.c_str(), 0755), 0);
  for (const std::string& program : kPrograms) {
    SCOPED_TRACE(program);
    const std::string output = dir / "out";
    const RunResult r = RunProgram(program, {input, output});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, Opening(program) + Opened(input) + Opened(output) + msg::kReadError);
    EXPECT_EQ(r.err, input + ": Is a directory\n");
  }
}

TEST(BadPath, InputMissing) {
  ScratchDir dir;
  for (const std::string& program : kPrograms) {
    SCOPED_TRACE(program);
    const std::string input = dir / "missing";
    const std::string output = dir / "out";
    const RunResult r = RunProgram(program, {input, output});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, Banner() + msg::kNewline);
    EXPECT_EQ(r.err, input + ": No such file or directory\n");
    EXPECT_FALSE(testsupport::FileExists(output));
  }
}

TEST(BadPath, OutputCannotBeCreated) {
  struct Case {
    const char* name;
    std::string output;  // under the scratch directory
    std::string reason;
  };
  const Files files("abacus");
  ASSERT_EQ(mkdir((files.dir / "folder").c_str(), 0755), 0);
  const std::vector<Case> cases = {
      {"in a folder that does not exist", "no-such-folder/out", "No such file or directory"},
      {"is a directory", "folder", "Is a directory"},
  };
  for (const Case& c : cases) {
    for (const std::string& program : kPrograms) {
      SCOPED_TRACE(program + ", output " + c.name);
      const std::string& input = files.InputFor(program);
      const std::string before = ReadFile(input);
      const std::string output = files.dir / c.output;
      const RunResult r = RunProgram(program, {input, output});
      EXPECT_EQ(r.status, 1);
      // vornu starts the report with a newline; vorn's came before the
      // opened line.
      EXPECT_EQ(r.out, Opening(program) + Opened(input) + (program == "vornu" ? msg::kNewline : ""));
      EXPECT_EQ(r.err, output + ": " + c.reason + "\n");
      EXPECT_EQ(ReadFile(input), before);
    }
  }
  struct stat st {};
  EXPECT_EQ(stat((files.dir / "folder").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
}

// --- Input and output the same file ------------------------------------

TEST(SameFile, RefusedForEverySpelling) {
  struct Case {
    const char* name;
    // Makes `alias` under `dir` for the file `target` (a name in `dir`);
    // returns the input and output arguments, relative to `dir`.
    std::pair<std::string, std::string> (*make)(const std::string& dir, const std::string& target);
  };
  const std::vector<Case> cases = {
      {"same path", [](const std::string&, const std::string& t) { return std::make_pair(t, t); }},
      {"./ spelling", [](const std::string&, const std::string& t) { return std::make_pair(t, "./" + t); }},
      {"hard link",
       [](const std::string& d, const std::string& t) {
         EXPECT_EQ(link((d + "/" + t).c_str(), (d + "/alias").c_str()), 0);
         return std::make_pair(t, std::string("alias"));
       }},
      {"symbolic link as output",
       [](const std::string& d, const std::string& t) {
         EXPECT_EQ(symlink(t.c_str(), (d + "/alias").c_str()), 0);
         return std::make_pair(t, std::string("alias"));
       }},
      {"symbolic link as input",
       [](const std::string& d, const std::string& t) {
         EXPECT_EQ(symlink(t.c_str(), (d + "/alias").c_str()), 0);
         return std::make_pair(std::string("alias"), t);
       }},
  };
  for (const Case& c : cases) {
    for (const std::string& program : kPrograms) {
      SCOPED_TRACE(program + ", " + c.name);
      const Files files("abacus");
      const std::string& input = files.InputFor(program);
      const std::string target = input.substr(input.rfind('/') + 1);
      const std::string before = ReadFile(input);
      const auto [in, out] = c.make(files.dir.path(), target);
      const RunResult r = RunProgram(program, {in, out}, files.dir.path());
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.out, Opening(program) + Opened(in) + msg::kSameFile);
      EXPECT_EQ(r.err, "");
      EXPECT_EQ(ReadFile(input), before);
      EXPECT_EQ(ReadFile(files.dir / out), before);
    }
  }
}

// --- Damaged archives --------------------------------------------------

// Runs vornu on `archive` under a time limit and compares the outcome with
// the plain reading of the format: the restored bytes, or the message.
void ExpectDecodedOrRefused(const ScratchDir& dir, const std::string& archive) {
  const std::string in = dir / "damaged.vorn";
  const std::string out = dir / "damaged.out";
  WriteFile(in, archive);
  const std::string before = "output before the run";
  WriteFile(out, before);
  const RunResult r = testsupport::Run("/usr/bin/timeout", {"10", testsupport::ProgramPath("vornu"), in, out});
  const archivemodel::Outcome expected = archivemodel::Decode(archive);
  ASSERT_NE(r.status, 124) << "no end within 10 s";
  ASSERT_EQ(r.status, expected.status) << r.out << r.err;
  EXPECT_EQ(r.err, "");
  if (expected.status == 0) {
    EXPECT_TRUE(EndsWith(MaskTime(r.out), std::string(msg::kTime) + "#\n")) << r.out;
    EXPECT_EQ(ReadFile(out), expected.restored);
  } else {
    EXPECT_TRUE(EndsWith(r.out, expected.message)) << "expected \"" << expected.message << "\" at the end of\n"
                                                    << r.out;
    EXPECT_EQ(r.out.find(msg::kTime), std::string::npos);
    EXPECT_EQ(ReadFile(out), before);  // whatever had been decoded before the refusal
  }
}

std::string Hex(const std::string& bytes) {
  std::string text;
  char b[4];
  for (unsigned char c : bytes) {
    std::snprintf(b, sizeof b, "%02x ", c);
    text += b;
  }
  return text;
}

TEST(DamagedArchive, EveryPrefixIsDecodedOrRefused) {
  // Width 3 (five values) and width 1, each ending inside a packed byte.
  for (const std::string& contents : {std::string("abacus, a cab; sub bass scuba"), std::string("1011001110")}) {
    const Files files(contents);
    const std::string archive = ReadFile(files.archive);
    for (size_t length = 0; length <= archive.size(); ++length) {
      const std::string prefix = archive.substr(0, length);
      SCOPED_TRACE(Hex(prefix));
      ExpectDecodedOrRefused(files.dir, prefix);
    }
  }
}

TEST(DamagedArchive, EverySingleBitFlipIsDecodedOrRefused) {
  for (const std::string& contents : {std::string("abacus"), std::string("101100111")}) {
    const Files files(contents);
    const std::string archive = ReadFile(files.archive);
    for (size_t bit = 0; bit < archive.size() * 8; ++bit) {
      std::string flipped = archive;
      flipped[bit / 8] = static_cast<char>(flipped[bit / 8] ^ (0x80 >> (bit % 8)));
      SCOPED_TRACE(Hex(flipped));
      ExpectDecodedOrRefused(files.dir, flipped);
    }
  }
}

// --- Input that changes between vorn's passes --------------------------

// Sends stdout (std::cout and printf alike), or stderr, to a file until
// Finish.
class StdoutCapture {
 public:
  explicit StdoutCapture(std::string path, int stream = STDOUT_FILENO)
      : path_(std::move(path)), stream_(stream) {
    std::cout.flush();
    std::fflush(stdout);
    std::fflush(stderr);
    saved_ = dup(stream_);
    const int fd = open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(fd, stream_);
    close(fd);
  }
  ~StdoutCapture() { Finish(); }
  std::string Finish() {
    if (saved_ < 0) return ReadFile(path_);
    std::cout.flush();
    std::fflush(stdout);
    std::fflush(stderr);
    dup2(saved_, stream_);
    close(saved_);
    saved_ = -1;
    return ReadFile(path_);
  }

 private:
  std::string path_;
  int stream_;
  int saved_ = -1;
};

struct Terminated {
  int status;
};

[[noreturn]] void ThrowStatus(int status) { throw Terminated{status}; }

void Overwrite(const std::string& path, long offset, char value) {
  FILE* f = std::fopen(path.c_str(), "r+b");
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(std::fseek(f, offset, offset < 0 ? SEEK_END : SEEK_SET), 0);
  ASSERT_EQ(std::fputc(value, f), value);
  ASSERT_EQ(std::fclose(f), 0);
}

// Runs vorn's two passes in-process on a file of `length` bytes, changing
// the file on disk between them through another stream.
void ExpectRefusedWhenChanged(size_t length, void (*change)(const std::string& path)) {
  ScratchDir dir;
  const std::string input = dir / "in.txt";
  const std::string output = dir / "out.vorn";
  WriteFile(input, std::string(length - 6, 'b') + "abcabd");
  testsupport::AgeFile(input);

  vorn::Input = input.c_str();
  vorn::Output = output.c_str();
  vorn::hfInput = std::fopen(input.c_str(), "rb");
  vorn::hfOutput = std::fopen(output.c_str(), "w+b");
  ASSERT_NE(vorn::hfInput, nullptr);
  ASSERT_NE(vorn::hfOutput, nullptr);
  SetStreamBuffer(vorn::hfInput, StreamRole::kInput);  // as the driver does
  SetStreamBuffer(vorn::hfOutput, StreamRole::kOutput);
  vorn::SymTable = nullptr;

  int status = -1;
  std::string printed;
  {
    StdoutCapture capture(dir / "stdout");
    vorn::CountSymbols();
    change(input);
    SetTerminateHook(ThrowStatus);
    try {
      vorn::VornCompress();
    } catch (const Terminated& t) {
      status = t.status;
    }
    SetTerminateHook(nullptr);
    printed = capture.Finish();
  }
  if (status == -1) {  // not refused: the files are still open
    std::fclose(vorn::hfInput);
    std::fclose(vorn::hfOutput);
  }
  vorn::ReleaseTable();

  EXPECT_EQ(status, 1) << printed;
  EXPECT_NE(printed.find(msg::kTotal + std::to_string(length) + msg::kSymbols + "4"), std::string::npos);
  EXPECT_TRUE(EndsWith(printed, msg::kLogicalError)) << printed.substr(printed.rfind('\n'));
}

TEST(ChangedInput, RefusedByTheEncodingPass) {
  struct Case {
    const char* name;
    void (*change)(const std::string& path);
  };
  const std::vector<Case> cases = {
      {"a byte appended", [](const std::string& p) {
         FILE* f = std::fopen(p.c_str(), "ab");
         ASSERT_NE(f, nullptr);
         std::fputc('a', f);
         ASSERT_EQ(std::fclose(f), 0);
       }},
      {"last byte changed to another counted value", [](const std::string& p) { Overwrite(p, -1, 'a'); }},
      {"first byte changed to a value not counted", [](const std::string& p) { Overwrite(p, 0, 'z'); }},
      // Same length, same last byte, only counted values: only the status shows it.
      {"next to last byte changed to another counted value", [](const std::string& p) { Overwrite(p, -2, 'a'); }},
      {"truncated by one byte", [](const std::string& p) {
         struct stat st {};
         ASSERT_EQ(stat(p.c_str(), &st), 0);
         ASSERT_EQ(truncate(p.c_str(), st.st_size - 1), 0);
       }},
      {"a byte in the middle changed to a value not counted", [](const std::string& p) {
         struct stat st {};
         ASSERT_EQ(stat(p.c_str(), &st), 0);
         Overwrite(p, static_cast<long>(st.st_size / 2), 'z');
       }},
  };
  // On one thread, and in chunks on several (a 6-byte file is one chunk and
  // runs on one thread either way).
  struct Threads {
    const char* threads;
    const char* chunk;
  };
  for (const Threads& t : {Threads{"1", ""}, Threads{"4", "4096"}}) {
    setenv("VORN_THREADS", t.threads, 1);
    setenv("VORN_CHUNK_BYTES", t.chunk, 1);
    // Smaller and larger than the input's stream buffer (256 KiB): the second
    // pass must read the file anew either way.
    for (const size_t length : {size_t{6}, size_t{300000}}) {
      for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(length) + " bytes, " + c.name + ", threads " + t.threads);
        ExpectRefusedWhenChanged(length, c.change);
      }
    }
  }
  unsetenv("VORN_THREADS");
  unsetenv("VORN_CHUNK_BYTES");
}

// A failed step of the engine's job prints what the stream path prints for
// the same failure, closes both files and leaves no output behind.
TEST(PipelineFailure, EachFailurePrintsTheStreamPathsMessage) {
  struct Case {
    engine::Fault fault;
    int error;
    std::string out;  // after the opened lines
    std::string err;  // with "IN" and "OUT" for the paths
  };
  const std::vector<Case> cases = {
      {engine::Fault::kRead, EIO, msg::kReadError, "IN: Input/output error\n"},
      {engine::Fault::kWrite, ENOSPC, std::string(msg::kFileIoError) + msg::kNewline,
       "OUT: No space left on device\n"},
      {engine::Fault::kChanged, 0, msg::kLogicalError, ""},
      {engine::Fault::kDamaged, 0, msg::kLogicalError, ""},
      {engine::Fault::kNoMemory, ENOMEM, msg::kOutOfMemory, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.out);
    ScratchDir dir;
    const std::string input = dir / "in";
    const std::string output = dir / "out";
    WriteFile(input, "abc");
    FILE* in = nullptr;
    FILE* out = nullptr;
    int status = -1;
    std::string printed, reported;
    {
      StdoutCapture capturedOut(dir / "stdout");
      StdoutCapture capturedErr(dir / "stderr", STDERR_FILENO);
      files::OpenBoth(input.c_str(), output.c_str(), 1, files::OpenReport::kPlain, in, out);
      SetTerminateHook(ThrowStatus);
      try {
        files::FailRun(engine::Result{c.fault, c.error}, in, out, output.c_str());
      } catch (const Terminated& t) {
        status = t.status;
      }
      SetTerminateHook(nullptr);
      reported = capturedErr.Finish();
      printed = capturedOut.Finish();
    }
    EXPECT_EQ(status, 1);
    EXPECT_EQ(printed, Opened(input) + Opened(output) + c.out);
    EXPECT_EQ(reported, Replace(Replace(c.err, "IN", input), "OUT", output));
    EXPECT_FALSE(testsupport::FileExists(output));
    EXPECT_EQ(testsupport::Run("/bin/ls", {"-A", dir.path()}).out, "in\nstderr\nstdout\n");
  }
}

// The built program, held in its second pass by an output FIFO that the
// test reads only after the edit: the archive's first bytes on the FIFO show
// that the census is over, and the archive is far larger than the FIFO and
// the program's buffers, so the second pass can't end before the edit. The
// edit keeps the length and the last byte and writes a counted value.
TEST(ChangedInput, TheProgramRefusesAnInputEditedInPlaceDuringItsSecondPass) {
  ScratchDir dir;
  const std::string input = dir / "in";
  // Zeros, then 'x': one bit a byte, 8 MiB of codes; more input than a
  // run keeps in memory at once.
  const uint64_t length = uint64_t{64} << 20;
  WriteFile(input, "");
  std::filesystem::resize_file(input, length - 1);
  {
    FILE* f = std::fopen(input.c_str(), "ab");
    ASSERT_NE(f, nullptr);
    std::fputc('x', f);
    ASSERT_EQ(std::fclose(f), 0);
  }
  testsupport::AgeFile(input);
  ASSERT_EQ(mkfifo((dir / "out").c_str(), 0600), 0);
  const pid_t pid = testsupport::Spawn("/bin/sh", {"-c", "exec \"$0\" in out >stdout 2>stderr",
                                                   testsupport::ProgramPath("vorn")},
                                       dir.path());
  ASSERT_GT(pid, 0);
  const int fifo = open((dir / "out").c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(fifo, 0);
  // Until the program opens the FIFO and writes, poll sees nothing; a
  // program that ended first ends the wait.
  pollfd ready = {fifo, POLLIN, 0};
  int status = 0;
  while (poll(&ready, 1, 100) == 0) ASSERT_EQ(waitpid(pid, &status, WNOHANG), 0) << "ended early";
  ASSERT_EQ(fcntl(fifo, F_SETFL, 0), 0);

  const int in = open(input.c_str(), O_WRONLY);
  ASSERT_GE(in, 0);
  ASSERT_EQ(pwrite(in, "x", 1, static_cast<off_t>(length - 2)), 1);
  ASSERT_EQ(close(in), 0);

  char drained[65536];
  while (read(fifo, drained, sizeof drained) > 0) {
  }
  close(fifo);
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << "status " << status;
  EXPECT_TRUE(EndsWith(ReadFile(dir / "stdout"), msg::kLogicalError));
  EXPECT_EQ(ReadFile(dir / "stderr"), "");
}

}  // namespace
