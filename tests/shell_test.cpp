// The programs in the shell: pipes and FIFOs as input (both programs) and
// as output (vornu), standard output refused as the output, --help and
// --version. Archives, restored bytes and console text are compared with
// the same run on plain files.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/console.h"
#include "support/run.h"

namespace {

using testsupport::Banner;
using testsupport::MaskTime;
using testsupport::ProgramPath;
using testsupport::ReadFile;
using testsupport::RunResult;
using testsupport::SameBytes;
using testsupport::ScratchDir;
using testsupport::WriteFile;

const std::vector<std::string> kPrograms = {"vorn", "vornu"};

std::string Replace(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// The console of a run whose input length is unknown: the meters draw no
// dots.
std::string WithoutDots(std::string out) {
  for (const char* label : {msg::kCountingLabel, msg::kWritingLabel, msg::kDecompressingLabel}) {
    const std::string drawn = std::string("\r") + label;
    for (size_t at = 0; (at = out.find(drawn, at)) != std::string::npos;) {
      at += drawn.size();
      const size_t end = out.find_first_not_of('.', at);
      out.erase(at, (end == std::string::npos ? out.size() : end) - at);
    }
  }
  return out;
}

// Text of every kind the format meets: empty, one block, many blocks of
// few values, and bytes of every value beyond the stream buffers.
std::vector<std::pair<std::string, std::string>> Contents() {
  std::string digits;
  for (int i = 0; i < 200000; ++i) digits += static_cast<char>('0' + (i * 7919) % 10);
  std::string noise(300000, '\0');
  uint32_t x = 99;
  for (char& c : noise) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 24);
  }
  return {{"empty", ""}, {"short text", "abacus, a cab; sub bass scuba"}, {"digits", digits}, {"noise", noise}};
}

// How the input reaches the program.
enum class Source { kPipe, kFifo };

// Runs `program` on `in` (a file in `dir`) through a pipe (/dev/stdin) or a
// FIFO, writing `out`; returns the run and the path the program was given.
std::pair<RunResult, std::string> RunFromStream(const ScratchDir& dir, const std::string& program, Source source,
                                                const std::string& in, const std::string& out) {
  if (source == Source::kPipe) {
    return {testsupport::Run("/bin/sh", {"-c", "cat \"$1\" | \"$2\" /dev/stdin \"$3\"", "sh", in,
                                         ProgramPath(program), out},
                             dir.path()),
            "/dev/stdin"};
  }
  const std::string fifo = dir / "input.fifo";
  std::filesystem::remove(fifo);
  EXPECT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  return {testsupport::Run("/bin/sh", {"-c", "cat \"$1\" > \"$4\" & \"$2\" \"$4\" \"$3\"; s=$?; wait; exit $s", "sh",
                                       in, ProgramPath(program), out, fifo},
                           dir.path()),
          fifo};
}

TEST(StreamInput, SameArchiveRestoredBytesAndConsoleAsFromAFile) {
  for (const auto& [name, contents] : Contents()) {
    ScratchDir dir;
    WriteFile(dir / "plain", contents);
    ASSERT_EQ(testsupport::Run(ProgramPath("vorn"), {"plain", "archive"}, dir.path()).status, 0);
    for (const std::string& program : kPrograms) {
      const std::string input = program == "vorn" ? "plain" : "archive";
      const RunResult fromFile = testsupport::Run(ProgramPath(program), {input, "from-file"}, dir.path());
      ASSERT_EQ(fromFile.status, 0);
      for (const Source source : {Source::kPipe, Source::kFifo}) {
        SCOPED_TRACE(program + ", " + name + (source == Source::kPipe ? ", pipe" : ", FIFO"));
        const auto [run, path] = RunFromStream(dir, program, source, input, "from-stream");
        EXPECT_EQ(run.status, 0) << run.out << run.err;
        EXPECT_EQ(run.err, "");
        const std::string paths = Replace(Replace(MaskTime(fromFile.out), "\n" + input + " opened", "\n" + path + " opened"),
                                          "\nfrom-file opened", "\nfrom-stream opened");
        EXPECT_EQ(MaskTime(run.out), WithoutDots(paths));
        EXPECT_TRUE(SameBytes(ReadFile(dir / "from-stream"), ReadFile(dir / "from-file")));
      }
    }
  }
}

// vorn keeps a pipe's bytes for its second pass in a temporary file that
// has no name, so nothing is ever left in $TMPDIR.
TEST(StreamInput, NothingLeftInTheTemporaryFolder) {
  ScratchDir dir;
  const std::string tmp = dir / "tmp";
  std::filesystem::create_directory(tmp);
  WriteFile(dir / "plain", std::string(100000, 'x') + "yz");
  const RunResult r = testsupport::Run(
      "/bin/sh", {"-c", "cat plain | TMPDIR=\"$1\" \"$2\" /dev/stdin archive", "sh", tmp, ProgramPath("vorn")},
      dir.path());
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(std::filesystem::is_empty(tmp));

  // A folder where the copy can't be made: the reason, status 1, no output.
  const RunResult noCopy = testsupport::Run(
      "/bin/sh", {"-c", "cat plain | TMPDIR=missing \"$1\" /dev/stdin new-archive", "sh", ProgramPath("vorn")},
      dir.path());
  EXPECT_EQ(noCopy.status, 1);
  EXPECT_TRUE(testsupport::EndsWith(noCopy.out, msg::kInputCopyFailed)) << noCopy.out;
  EXPECT_EQ(noCopy.err, "missing: No such file or directory\n");
  EXPECT_FALSE(testsupport::FileExists(dir / "new-archive"));
}

// --- Output into a FIFO or a pipe --------------------------------------

TEST(StreamOutput, VornuWritesIntoAFifoAndAPipe) {
  for (const auto& [name, contents] : Contents()) {
    SCOPED_TRACE(name);
    ScratchDir dir;
    WriteFile(dir / "plain", contents);
    ASSERT_EQ(testsupport::Run(ProgramPath("vorn"), {"plain", "archive"}, dir.path()).status, 0);
    const RunResult fromFile = testsupport::Run(ProgramPath("vornu"), {"archive", "restored"}, dir.path());
    ASSERT_EQ(fromFile.status, 0);

    const std::string fifo = dir / "out.fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::string received;
    std::thread reader([&] {
      std::ifstream in(fifo, std::ios::binary);
      std::ostringstream bytes;
      bytes << in.rdbuf();
      received = bytes.str();
    });
    const RunResult intoFifo = testsupport::Run(ProgramPath("vornu"), {"archive", fifo}, dir.path());
    reader.join();
    EXPECT_EQ(intoFifo.status, 0) << intoFifo.out << intoFifo.err;
    EXPECT_EQ(MaskTime(intoFifo.out), Replace(MaskTime(fromFile.out), "\nrestored opened", "\n" + fifo + " opened"));
    EXPECT_TRUE(SameBytes(received, contents));

    // bash's >(...) hands the program a pipe as /dev/fd/N.
    const RunResult intoPipe = testsupport::Run(
        "/bin/bash", {"-c", "\"$1\" archive >(cat > piped); s=$?; wait; exit $s", "bash", ProgramPath("vornu")},
        dir.path());
    EXPECT_EQ(intoPipe.status, 0) << intoPipe.out << intoPipe.err;
    EXPECT_TRUE(SameBytes(ReadFile(dir / "piped"), contents));
  }
}

// --- Standard output as the output ---------------------------------------

// What a run prints up to the refusal of its output.
std::string Refused(const std::string& program, const std::string& input) {
  return Banner() + (program == "vorn" ? "\n" : "") + "\n" + input + msg::kOpened + msg::kOutputIsStdout;
}

std::string RefusalReason(const std::string& output) {
  return output + ": " + msg::kOutputIsStdoutReason + "\n";
}

TEST(StandardOutputAsOutput, RefusedBeforeAnythingIsWritten) {
  ScratchDir dir;
  WriteFile(dir / "plain", "abacus");
  ASSERT_EQ(testsupport::Run(ProgramPath("vorn"), {"plain", "archive"}, dir.path()).status, 0);
  for (const std::string& program : kPrograms) {
    const std::string input = program == "vorn" ? "plain" : "archive";
    // Standard output is the test's pipe.
    for (const std::string output : {"/dev/stdout", "/dev/fd/1"}) {
      SCOPED_TRACE(program + ", " + output);
      const RunResult r = testsupport::Run(ProgramPath(program), {input, output}, dir.path());
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.out, Refused(program, input));
      EXPECT_EQ(r.err, RefusalReason(output));
    }
    // Standard output redirected to a file, named directly or through a link.
    ASSERT_EQ(symlink("console.txt", (dir / "link").c_str()), 0);
    for (const std::string output : {"console.txt", "link"}) {
      SCOPED_TRACE(program + ", stdout redirected to console.txt, output " + output);
      const RunResult r = testsupport::Run(
          "/bin/sh", {"-c", "\"$1\" \"$2\" \"$3\" > console.txt", "sh", ProgramPath(program), input, output},
          dir.path());
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(ReadFile(dir / "console.txt"), Refused(program, input));
      EXPECT_EQ(r.err, RefusalReason(output));
    }
    std::filesystem::remove(dir / "link");
    std::filesystem::remove(dir / "console.txt");
    // Standard output a terminal (a pseudo-terminal from script(1)), named
    // as itself or as the controlling terminal.
    if (!testsupport::FileExists("/usr/bin/script")) continue;
    for (const std::string output : {"/dev/stdout", "/dev/tty"}) {
      SCOPED_TRACE(program + ", a terminal, output " + output);
      const RunResult r = testsupport::Run(
          "/usr/bin/script",
          {"-qec", ProgramPath(program) + " " + input + " " + output + " && echo written", "/dev/null"},
          dir.path());
      EXPECT_EQ(r.status, 1) << r.out;
      EXPECT_NE(r.out.find(msg::kOutputIsStdout + 1), std::string::npos) << r.out;
      EXPECT_EQ(r.out.find("written"), std::string::npos);
    }
  }
}

// --- --help and --version ----------------------------------------------

TEST(InfoOptions, HelpAndVersionAsFirstArgument) {
  for (const std::string& program : kPrograms) {
    const std::string help = program == "vorn" ? msg::kHelpVorn : msg::kHelpVornu;
    const std::string version = program + " " + VORN_VERSION + "\n";
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"--help"}, help}, {{"-h"}, help}, {{"--version"}, version}, {{"-V", "extra", "args"}, version}};
    for (const auto& [args, expected] : cases) {
      SCOPED_TRACE(program + " " + args[0]);
      const RunResult r = testsupport::Run(ProgramPath(program), args);
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(r.out, expected);
      EXPECT_EQ(r.err, "");
    }
    EXPECT_NE(help.find("Usage: " + program + " inputfile outputfile\n"), std::string::npos);
    EXPECT_NE(help.find("man " + program + " "), std::string::npos);
  }
}

// --- Manual pages ------------------------------------------------------

// Display width of UTF-8 text: its bytes that start a character.
size_t Columns(const std::string& line) {
  size_t columns = 0;
  for (const unsigned char c : line) columns += (c & 0xC0) != 0x80 ? 1 : 0;
  return columns;
}

TEST(ManualPages, EveryMessageListedAndEightyColumnsWithoutWarnings) {
  const std::vector<std::string> common = {msg::kSameFile,
                                           msg::kOutputIsStdout,
                                           msg::kOutputIsStdoutReason,
                                           msg::kReadError,
                                           msg::kLogicalError,
                                           msg::kOutOfMemory,
                                           "\nError performing FileIO",
                                           "\nCannot seek file pntr",
                                           "\nError setting file pointer",
                                           "\nHandle invalid",
                                           "\nCannot read bit stream, Writing operation active",
                                           "\nCannot Write bit stream, Reading operation active"};
  const std::vector<std::pair<std::string, std::vector<std::string>>> pages = {
      {"vorn", {msg::kInsufficientArgsVorn, msg::kInputCopyFailed, msg::kErrorWriting}},
      {"vornu",
       {msg::kInsufficientArgsVornu, msg::kUnableToReadHeader, msg::kNotArchive, msg::kCountByteMissing,
        msg::kListShort}}};
  for (const auto& [program, own] : pages) {
    SCOPED_TRACE(program);
    // The page as installed: the build joins the shared sections into it.
    const std::string page = std::string(VORN_MAN_DIR) + "/" + program + ".1";
    const std::string source = ReadFile(page);
    for (const std::vector<std::string>* messages : {&common, &own}) {
      for (const std::string& message : *messages) {
        const std::string text = message[0] == '\n' ? message.substr(1) : message;
        EXPECT_NE(source.find(text), std::string::npos) << "not in the page: " << text;
      }
    }
    if (!testsupport::FileExists("/usr/bin/man")) continue;
    const RunResult shown = testsupport::Run("/bin/sh", {"-c", "MANWIDTH=80 man -l \"$1\"", "sh", page});
    EXPECT_EQ(shown.status, 0);
    EXPECT_EQ(shown.err, "");
    std::istringstream lines(shown.out);
    for (std::string line; std::getline(lines, line);) EXPECT_LE(Columns(line), 80u) << line;
    // The source page, which includes the shared sections, reads the same
    // from the top of the tree, as the programs' --help tells.
    const RunResult in_tree = testsupport::Run(
        "/bin/sh", {"-c", "MANWIDTH=80 man -l \"$1\"", "sh", "man/" + program + ".1"}, VORN_SOURCE_DIR);
    EXPECT_EQ(in_tree.status, 0);
    EXPECT_EQ(in_tree.err, "");
    EXPECT_EQ(in_tree.out, shown.out);
  }
}

}  // namespace
