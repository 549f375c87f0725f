// kova end to end on the built program: its archives against vorn's and
// its restores against vornu's for every code width, from files, pipes and
// through tar; several files with one failing in each way; the output
// options; terminals (a pseudo-terminal from script(1)); --range, --list,
// --test; SIGPIPE and interrupts. Standard output, standard error, exit
// status and files are compared byte for byte.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sched.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/jobs/job.h"
#include "kova/io.h"
#include "support/inputs.h"
#include "support/run.h"

namespace {

namespace fs = std::filesystem;
using testsupport::FileExists;
using testsupport::ProgramPath;
using testsupport::ReadFile;
using testsupport::RunResult;
using testsupport::SameBytes;
using testsupport::ScratchDir;
using testsupport::Shell;
using testsupport::WriteFile;
using testsupport::WithoutFdLinks;

// The names under `folder`, relative to it, a folder's with a slash, in order.
std::vector<std::string> Tree(const std::string& folder);

const std::string kUsageLine = "Usage: kova [OPTION]... [FILE]...  (kova --help for more)\n";

RunResult Kova(const std::vector<std::string>& args, const std::string& cwd) {
  return testsupport::Run(ProgramPath("kova"), args, cwd);
}

// Small chunks, so that small files run through the engine's pipeline in
// many chunks on the threads asked for (-T or VORN_THREADS), and the
// environments of the runs that compare it with one thread.
constexpr size_t kSmallChunk = 4096;
const std::string kSmallChunks = "VORN_CHUNK_BYTES=" + std::to_string(kSmallChunk);
const std::vector<std::pair<std::string, std::vector<std::string>>> kOneAndFourThreads = {
    {"one thread", {"VORN_THREADS=1", kSmallChunks}}, {"four threads", {"VORN_THREADS=4", kSmallChunks}}};

// vorn's archive of `contents` and vornu's restore of it.
std::string VornArchive(const ScratchDir& dir, const std::string& contents) {
  WriteFile(dir / "ref.in", contents);
  EXPECT_EQ(testsupport::Run(ProgramPath("vorn"), {"ref.in", "ref.vorn"}, dir.path()).status, 0);
  return ReadFile(dir / "ref.vorn");
}

// The archive kova writes without --plain: the sequence kind in the layout
// its census finds smaller (the engine's choice for every front end).
std::string KovaArchive(const std::string& contents) {
  std::vector<uint8_t> archive;
  EXPECT_EQ(engine::CompressBuffer(reinterpret_cast<const uint8_t*>(contents.data()), contents.size(),
                                   engine::Kind::kAuto, archive),
            engine::Status::kOk);
  return std::string(archive.begin(), archive.end());
}

std::string VornuRestore(const ScratchDir& dir, const std::string& archive) {
  WriteFile(dir / "ref.archive", archive);
  EXPECT_EQ(testsupport::Run(ProgramPath("vornu"), {"ref.archive", "ref.out"}, dir.path()).status, 0);
  return ReadFile(dir / "ref.out");
}

// Inputs of every code width 0 to 8 at both ends of each width: short, and
// one code short of filling a whole block of kova's with packed codes (the
// last block's fill bits then end exactly where a restore's first window
// does; the input crosses 8 / width of kova's blocks); codes over two
// windows; the listing's odd cases.
std::vector<std::pair<std::string, std::string>> EveryWidth() {
  std::vector<std::pair<std::string, std::string>> inputs = {
      {"empty", ""},
      {"one value", std::string(1000, 'q')},
      {"traded lowest pair", "bba"},
      {"over two windows", testsupport::Generate("xyz", kova::kBlock * 4 + 1000, 77)}};
  uint32_t seed = 1;
  for (const size_t k : testsupport::kAlphabetSizes) {
    const size_t width = static_cast<size_t>(std::max(1, testsupport::WidthFor(k)));
    for (const size_t length : {size_t{1001}, kova::kBlock * 8 / width - 1}) {
      inputs.push_back({std::to_string(k) + " values, " + std::to_string(length) + " bytes",
                        testsupport::Generate(testsupport::Alphabet(k, seed), length, seed + 1)});
      seed += 2;
    }
  }
  return inputs;
}

// --- Archives and restores, every width, every way in ---------------------

// --plain writes vorn's archive byte for byte; no option, the engine's
// automatic kind; both restore from files and pipes.
TEST(KovaFormat, ArchivesAreVornsAndRestoresAreVornusEveryWidth) {
  for (const auto& [name, contents] : EveryWidth()) {
    for (const bool plain : {true, false}) {
      SCOPED_TRACE(name + (plain ? ", --plain" : ", no option"));
      ScratchDir dir;
      const std::string expected = plain ? VornArchive(dir, contents) : KovaArchive(contents);
      if (plain) {
        ASSERT_TRUE(SameBytes(VornuRestore(dir, expected), contents));
      }
      WriteFile(dir / "f", contents);

      const std::string option = plain ? "--plain" : "--";
      const RunResult file = Kova({option, "f"}, dir.path());  // f -> f.kova
      EXPECT_EQ(file.status, 0) << file.err;
      EXPECT_EQ(file.out + file.err, "");
      EXPECT_TRUE(SameBytes(ReadFile(dir / "f.kova"), expected));
      const RunResult piped = Shell("cat f | \"$K\" " + option + " > piped.kova && \"$K\" -c " + option + " f > c.kova",
                                    dir.path());
      EXPECT_EQ(piped.status, 0) << piped.err;
      EXPECT_EQ(piped.err, "");
      EXPECT_TRUE(SameBytes(ReadFile(dir / "piped.kova"), expected));
      EXPECT_TRUE(SameBytes(ReadFile(dir / "c.kova"), expected));

      fs::rename(dir / "f", dir / "original");
      const RunResult restored = Kova({"-d", "f.kova"}, dir.path());  // f.kova -> f
      EXPECT_EQ(restored.status, 0) << restored.err;
      EXPECT_EQ(restored.out + restored.err, "");
      EXPECT_TRUE(SameBytes(ReadFile(dir / "f"), contents));
      const RunResult restoredPipe =
          Shell("cat f.kova | \"$K\" -d > from-pipe && \"$K\" -dc f.kova > from-c", dir.path());
      EXPECT_EQ(restoredPipe.status, 0) << restoredPipe.err;
      EXPECT_TRUE(SameBytes(ReadFile(dir / "from-pipe"), contents));
      EXPECT_TRUE(SameBytes(ReadFile(dir / "from-c"), contents));
    }
  }
}

// Archives beyond what vorn writes: kova restores what vornu restores, and
// refuses what vornu refuses.
TEST(KovaFormat, OddArchivesRestoreAsVornuRestoresThem) {
  const std::vector<std::pair<std::string, std::string>> archives = {
      {"whole zero codes after the last", testsupport::Bytes({'K', 'O', 'V', 'A', 2, 'x', 'y', 'z', 0x18})},
      {"a value listed twice", testsupport::Bytes({'K', 'O', 'V', 'A', 1, 'a', 'a', 0xAA})},
      {"width 8, 256 values descending",
       "KOVA" + testsupport::Bytes({255}) + testsupport::ValuesFromTo(255, 0) + "\x01\x02\x03"},
      {"a code without a value", testsupport::Bytes({'K', 'O', 'V', 'A', 2, 'x', 'y', 'z', 0x1B})},
      {"bytes after the empty file's list", testsupport::Bytes({'K', 'O', 'V', 'A', 0, 0, 0})},
      {"not the magic", testsupport::Bytes({'K', 'O', 'V', 'B', 1, 'a', 'b', 0x40})}};
  for (const auto& [name, archive] : archives) {
    SCOPED_TRACE(name);
    ScratchDir dir;
    WriteFile(dir / "a.kova", archive);
    const RunResult vornu = testsupport::Run(ProgramPath("vornu"), {"a.kova", "by-vornu"}, dir.path());
    const RunResult r = Kova({"-dc", "a.kova"}, dir.path());
    EXPECT_EQ(r.status, vornu.status) << r.err;
    if (vornu.status == 0) {
      EXPECT_TRUE(SameBytes(r.out, ReadFile(dir / "by-vornu")));
    }
  }
}

TEST(KovaFilters, ThroughPipesBothWays) {
  ScratchDir dir;
  const std::string contents = testsupport::Generate("ACGT\n", 300000, 7);
  WriteFile(dir / "f", contents);
  const RunResult r = Shell("\"$K\" < f > f.kova && \"$K\" -d < f.kova > back && \"$K\" -c f | \"$K\" -dc | cmp - f "
                            "&& cat f | \"$K\" -c - | \"$K\" -d - | cmp - f",
                            dir.path());
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out + r.err, "");
  EXPECT_TRUE(SameBytes(ReadFile(dir / "f.kova"), KovaArchive(contents)));
  EXPECT_TRUE(SameBytes(ReadFile(dir / "back"), contents));
}

// Standard input that stands past its file's start (a shell read four
// bytes of it first): every mode starts there, on one thread and on four,
// and prints what it prints for the same bytes in a file of their own.
TEST(KovaFilters, StandardInputFromWhereItStands) {
  ScratchDir dir;
  // Text of five values (kova writes vorn's archive) and a FASTA file
  // (kova writes the sequence archive), each on every mode.
  std::string fasta;
  for (int record = 0; record < 3; ++record) {
    fasta += ">r" + std::to_string(record) + " some words\n";
    const std::string bases = testsupport::Generate("ACGT", kSmallChunk * 7 + 11, 40 + record);
    for (size_t at = 0; at < bases.size(); at += 60) fasta += bases.substr(at, 60) + "\n";
  }
  const std::vector<std::pair<std::string, std::string>> inputs = {
      {"text", testsupport::Generate("abcde", kSmallChunk * 20 + 7, 23)}, {"fasta", fasta}};
  const std::vector<std::string> modes = {"", "-d", "-l", "-b 1000:64 -b 5:3", "-tv"};
  for (const auto& [name, contents] : inputs) {
    WriteFile(dir / "plain", contents);
    ASSERT_EQ(Shell("\"$K\" -c plain > plain.kova", dir.path()).status, 0);
    WriteFile(dir / "prefixed", "JUNK" + contents);
    WriteFile(dir / "prefixed.kova", "JUNK" + ReadFile(dir / "plain.kova"));
    for (const std::string& mode : modes) {
      const std::string plain = mode.empty() ? "plain" : "plain.kova";
      for (const char* threads : {"-T1", "-T4"}) {
        SCOPED_TRACE(name + ": kova " + mode + " " + threads);
        const std::vector<std::string> env = {kSmallChunks};
        const RunResult expected = Shell("\"$K\" " + mode + " " + threads + " < " + plain, dir.path(), "/bin/sh", env);
        ASSERT_EQ(expected.status, 0) << expected.err;
        const RunResult r = Shell("{ dd bs=4 count=1 of=/dev/null 2>/dev/null; \"$K\" " + mode + " " + threads +
                                      "; } < prefixed" + (mode.empty() ? "" : ".kova"),
                                  dir.path(), "/bin/sh", env);
        EXPECT_EQ(r.status, 0);
        EXPECT_TRUE(SameBytes(r.out, expected.out));
        EXPECT_EQ(r.err, expected.err);
      }
    }
  }
  EXPECT_NE(ReadFile(dir / "plain.kova").substr(0, 4), "KOVA");  // the FASTA took the sequence kind
}

TEST(KovaFilters, UnderTarBothWays) {
  if (!FileExists("/usr/bin/tar") && !FileExists("/bin/tar")) GTEST_SKIP() << "tar is not installed";
  ScratchDir dir;
  fs::create_directories(dir / "tree/sub");
  WriteFile(dir / "tree/a.txt", testsupport::Generate("abcdefgh \n", 100000, 3));
  WriteFile(dir / "tree/sub/noise", testsupport::Noise(70000));
  WriteFile(dir / "tree/sub/empty", "");
  for (const std::string option : {"-I \"$K\"", "--use-compress-program=\"$K\""}) {
    SCOPED_TRACE(option);
    fs::remove_all(dir / "out");
    fs::create_directory(dir / "out");
    const RunResult r = Shell("tar " + option + " -cf x.tar.kova tree && tar " + option +
                                  " -xf x.tar.kova -C out && tar -cf plain.tar tree && \"$K\" -dc x.tar.kova | "
                                  "cmp - plain.tar",
                              dir.path());
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.err, "");
    for (const std::string file : {"a.txt", "sub/noise", "sub/empty"}) {
      EXPECT_TRUE(SameBytes(ReadFile(dir / "out/tree/" + file), ReadFile(dir / "tree/" + file))) << file;
    }
    EXPECT_TRUE(SameBytes(ReadFile(dir / "x.tar.kova"), KovaArchive(ReadFile(dir / "plain.tar"))));
  }
}

// kova -dc f.kova | head -c 10: the reader leaves, kova ends at once by
// SIGPIPE without a message; with SIGPIPE ignored, by the failed write
// (EPIPE), status 1, again without a message.
TEST(KovaFilters, ReaderThatLeavesEndsTheRunWithoutAMessage) {
  ScratchDir dir;
  const std::string contents = testsupport::Generate("0123456789\n", 8 << 20, 5);
  WriteFile(dir / "f", contents);
  ASSERT_EQ(Kova({"f"}, dir.path()).status, 0);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "141 0"}, {"trap '' PIPE; ", "1 0"}};
  for (const auto& [prefix, statuses] : cases) {
    SCOPED_TRACE(prefix);
    const RunResult r = Shell(prefix + "\"$K\" -dc f.kova 2>err | head -c 10; echo \" ${PIPESTATUS[*]}\"",
                              dir.path(), "/bin/bash");
    EXPECT_EQ(r.out, contents.substr(0, 10) + " " + statuses + "\n");
    EXPECT_EQ(ReadFile(dir / "err"), "");
  }
}

// --- Several files, outputs and refusals ---------------------------------

// Each way one FILE of several can fail: its line on standard error, the
// others still run, status 1.
TEST(KovaFiles, OneFailingFileAmongSeveral) {
  struct Case {
    std::string name;
    std::vector<std::string> args;  // the failing FILE between good ones
    std::string message;
    std::function<void(const ScratchDir&)> setUp;
  };
  const std::vector<Case> cases = {
      {"missing", {"missing"}, "kova: missing: No such file or directory\n", {}},
      {"a folder", {"folder"}, "kova: folder: Is a directory\n",
       [](const ScratchDir& d) { fs::create_directory(d / "folder"); }},
      {"existing output", {"taken"}, "kova: taken.kova: already exists (-f replaces it)\n",
       [](const ScratchDir& d) {
         WriteFile(d / "taken", "new contents");
         WriteFile(d / "taken.kova", "kept");
       }},
      {"already .kova", {"old.kova"},
       "kova: old.kova: already ends in .kova, left as it is (-c or -o compresses it anyway)\n",
       [](const ScratchDir& d) { WriteFile(d / "old.kova", "abc"); }},
      {"restore: not an archive", {"-d", "plain.kova"}, "kova: plain.kova: not a kova archive\n",
       [](const ScratchDir& d) { WriteFile(d / "plain.kova", "not an archive"); }},
      {"restore: a code without a value", {"-d", "bad.kova"},
       "kova: bad.kova: damaged archive: a code has no listed value\n",
       [](const ScratchDir& d) { WriteFile(d / "bad.kova", testsupport::Bytes({'K', 'O', 'V', 'A', 2, 1, 2, 3, 0xFF})); }},
      {"restore: the list cut short", {"-d", "short.kova"},
       "kova: short.kova: damaged archive: its value list is cut short or bytes follow an empty file's list\n",
       [](const ScratchDir& d) { WriteFile(d / "short.kova", testsupport::Bytes({'K', 'O', 'V', 'A', 9, 1})); }},
      {"restore: no suffix", {"-d", "nosuffix"},
       "kova: nosuffix: does not end in .kova, left as it is (-c or -o restores it anyway)\n",
       [](const ScratchDir& d) { WriteFile(d / "nosuffix", "x"); }},
      {"restore: existing output", {"-d", "made.kova"}, "kova: made: already exists (-f replaces it)\n",
       [](const ScratchDir& d) {
         WriteFile(d / "made", "kept");
         WriteFile(d / "made.kova", testsupport::Bytes({'K', 'O', 'V', 'A', 1, 'a', 'b', 0x40}));
       }},
      // Not regular files, and links, as gzip leaves them: a FIFO without a
      // writer would hold the run, a device never ends.
      {"a FIFO without a writer", {"fifo"}, "kova: fifo: is not a regular file, left as it is (-c or -f reads it anyway)\n",
       [](const ScratchDir& d) { ASSERT_EQ(mkfifo((d / "fifo").c_str(), 0600), 0); }},
      {"a device", {"/dev/zero"}, "kova: /dev/zero: is not a regular file, left as it is (-c or -f reads it anyway)\n",
       {}},
      {"a link", {"link"}, "kova: link: is a symbolic link, left as it is (-c or -f follows it)\n",
       [](const ScratchDir& d) {
         WriteFile(d / "target", "the link's target");
         fs::create_symlink("target", d / "link");
       }},
      {"restore: a FIFO without a writer", {"-d", "fifo.kova"},
       "kova: fifo.kova: is not a regular file, left as it is (-c or -f reads it anyway)\n",
       [](const ScratchDir& d) { ASSERT_EQ(mkfifo((d / "fifo.kova").c_str(), 0600), 0); }},
      {"restore: a link", {"-d", "link.kova"},
       "kova: link.kova: is a symbolic link, left as it is (-c or -f follows it)\n",
       [](const ScratchDir& d) { fs::create_symlink("one.kova", d / "link.kova"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    const bool restore = c.args.front() == "-d";
    WriteFile(dir / "one", "first file");
    WriteFile(dir / "two", "second file, 2");
    if (restore) {
      ASSERT_EQ(Kova({"one", "two"}, dir.path()).status, 0);
      fs::remove(dir / "one");
      fs::remove(dir / "two");
    }
    if (c.setUp) c.setUp(dir);
    const auto before = [&] {
      std::vector<std::pair<std::string, std::string>> files;
      for (const auto& entry : fs::directory_iterator(dir.path())) {
        if (entry.is_directory()) continue;
        files.push_back({entry.path().filename(), entry.is_regular_file() ? ReadFile(entry.path()) : ""});
      }
      return files;
    }();
    std::vector<std::string> args;
    if (restore) args.push_back("-d");
    args.push_back(restore ? "one.kova" : "one");
    args.insert(args.end(), c.args.begin() + (restore ? 1 : 0), c.args.end());
    args.push_back(restore ? "two.kova" : "two");
    // A run held by a FIFO ends, and fails, in the end.
    args.insert(args.begin(), {"60", ProgramPath("kova")});
    const RunResult r = testsupport::Run("/usr/bin/timeout", args, dir.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.message);
    EXPECT_EQ(ReadFile(dir / "one"), "first file");
    EXPECT_EQ(ReadFile(dir / "two"), "second file, 2");
    for (const auto& [file, contents] : before) {
      if (fs::is_regular_file(dir / file)) {
        EXPECT_EQ(ReadFile(dir / file), contents) << file;
      }
    }
    // Nothing else appeared but the good files' outputs.
    std::vector<std::string> expected = {restore ? "one" : "one.kova", restore ? "two" : "two.kova"};
    for (const auto& [file, contents] : before) expected.push_back(file);
    std::vector<std::string> now;
    for (const auto& entry : fs::directory_iterator(dir.path())) {
      if (!entry.is_directory()) now.push_back(entry.path().filename());
    }
    std::sort(expected.begin(), expected.end());
    std::sort(now.begin(), now.end());
    EXPECT_EQ(now, expected);
  }
}

// -f, -k, --rm, -o and -c: which files exist afterwards and what they hold.
TEST(KovaFiles, OutputOptionsCombined) {
  const std::string contents = "abracadabra, a cadabra bar";
  struct Case {
    std::vector<std::string> args;
    int status;
    std::vector<std::string> present;  // with the contents or its archive
    std::vector<std::string> absent;
    std::string out;  // "archive": standard output holds the archive
  };
  const std::vector<Case> cases = {
      {{"f"}, 0, {"f", "f.kova"}, {}, ""},
      {{"-k", "f"}, 0, {"f", "f.kova"}, {}, ""},
      {{"--rm", "f"}, 0, {"f.kova"}, {"f"}, ""},
      {{"--rm", "-k", "f"}, 0, {"f", "f.kova"}, {}, ""},
      {{"-k", "--rm", "f"}, 0, {"f.kova"}, {"f"}, ""},
      {{"-c", "f"}, 0, {"f"}, {"f.kova"}, "archive"},
      {{"-o", "elsewhere.kova", "f"}, 0, {"f", "elsewhere.kova"}, {"f.kova"}, ""},
      {{"--output=elsewhere.kova", "--rm", "f"}, 0, {"elsewhere.kova"}, {"f", "f.kova"}, ""},
      {{"-o", "-", "f"}, 0, {"f"}, {"f.kova"}, "archive"},
      {{"-c", "--rm", "f"}, 1, {"f"}, {"f.kova"}, ""},
      // The names of standard output are standard output.
      {{"-o", "/dev/stdout", "f"}, 0, {"f"}, {"f.kova"}, "archive"},
      {{"--rm", "-o", "-", "f"}, 1, {"f"}, {"f.kova"}, ""},
      {{"--rm", "-f", "-o", "/dev/stdout", "f"}, 1, {"f"}, {"f.kova"}, ""},
      {{"--rm", "-o", "/dev/fd/1", "f"}, 1, {"f"}, {"f.kova"}, ""},
      {{"-o", "x.kova", "-o", "y.kova", "f"}, 1, {"f"}, {"f.kova", "x.kova", "y.kova"}, ""},
      {{"-c", "-o", "x", "f"}, 1, {"f"}, {"f.kova", "x"}, ""},
      {{"-o", "x", "f", "g"}, 1, {"f", "g"}, {"x", "f.kova"}, ""},
      {{"-c", "f", "g"}, 1, {"f", "g"}, {"f.kova"}, ""},
  };
  for (const Case& c : cases) {
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    SCOPED_TRACE(joined);
    ScratchDir dir;
    WriteFile(dir / "f", contents);
    WriteFile(dir / "g", contents);
    const std::string archive = KovaArchive(contents);
    const RunResult r = Kova(c.args, dir.path());
    EXPECT_EQ(r.status, c.status) << r.err;
    if (c.status == 0) {
      EXPECT_EQ(r.err, "");
    } else {
      EXPECT_TRUE(testsupport::EndsWith(r.err, kUsageLine)) << r.err;
    }
    EXPECT_TRUE(SameBytes(r.out, c.out == "archive" ? archive : ""));
    for (const std::string& file : c.present) {
      EXPECT_EQ(ReadFile(dir / file), testsupport::EndsWith(file, ".kova") ? archive : contents) << file;
    }
    for (const std::string& file : c.absent) EXPECT_FALSE(FileExists(dir / file)) << file;
  }
}

// An existing output is replaced only with -f, and takes the input's mode
// (not the replaced file's), and the restore side does the same; -o naming
// the input is refused even with -f.
TEST(KovaFiles, ExistingOutputsReplacedOnlyWithForce) {
  ScratchDir dir;
  WriteFile(dir / "f", "fresh contents");
  ASSERT_EQ(chmod((dir / "f").c_str(), 0640), 0);
  WriteFile(dir / "f.kova", "old archive");
  ASSERT_EQ(chmod((dir / "f.kova").c_str(), 0604), 0);
  EXPECT_EQ(Kova({"f"}, dir.path()).status, 1);
  EXPECT_EQ(ReadFile(dir / "f.kova"), "old archive");
  const RunResult forced = Kova({"-f", "f"}, dir.path());
  EXPECT_EQ(forced.status, 0) << forced.err;
  EXPECT_EQ(ReadFile(dir / "f.kova"), KovaArchive("fresh contents"));
  struct stat st {};
  ASSERT_EQ(stat((dir / "f.kova").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);

  WriteFile(dir / "f", "old restore");
  EXPECT_EQ(Kova({"-d", "f.kova"}, dir.path()).status, 1);
  EXPECT_EQ(ReadFile(dir / "f"), "old restore");
  EXPECT_EQ(Kova({"-df", "f.kova"}, dir.path()).status, 0);
  EXPECT_EQ(ReadFile(dir / "f"), "fresh contents");

  const RunResult same = Kova({"-f", "-d", "-o", "f.kova", "f.kova"}, dir.path());
  EXPECT_EQ(same.status, 1);
  EXPECT_EQ(same.err, "kova: f.kova: is the input file\n");
  EXPECT_EQ(ReadFile(dir / "f.kova"), KovaArchive("fresh contents"));
}

// -f replaces an output's name, as gzip -f does, never what it links to: a
// symbolic link to a file outside, and one that leads nowhere, become the
// new file (the file outside untouched, nothing made there); gzip, given
// the same suffix and tree, leaves the same files. An output with a second
// hard link gets a new file on success only, the other name keeping the
// old one; a restore that fails near its end (a damaged archive of 3 MB)
// leaves both names as they were, nothing written in place.
TEST(KovaFiles, ForceReplacesTheOutputsNameNotWhatItLinksTo) {
  const auto makeTree = [](const ScratchDir& dir) {
    fs::create_directories(dir / "work");
    fs::create_directories(dir / "outside");
    WriteFile(dir / "outside/victim", "the victim's contents");
    WriteFile(dir / "work/x", "x's contents");
    WriteFile(dir / "work/y", "y's contents");
    fs::create_symlink("../outside/victim", dir / "work/x.gz");
    fs::create_symlink("../outside/newfile", dir / "work/y.gz");
  };
  const auto shape = [](const ScratchDir& dir) {
    std::vector<std::string> names;
    for (const std::string& name : Tree(dir.path())) {
      names.push_back(name + (fs::is_symlink(dir / name) ? " link" : ""));
    }
    return names;
  };
  ScratchDir kova;
  makeTree(kova);
  const RunResult r = Kova({"-f", "-S", ".gz", "work/x", "work/y"}, kova.path());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out + r.err, "");
  EXPECT_EQ(ReadFile(kova / "outside/victim"), "the victim's contents");
  EXPECT_EQ(ReadFile(kova / "work/x.gz"), KovaArchive("x's contents"));
  EXPECT_EQ(ReadFile(kova / "work/y.gz"), KovaArchive("y's contents"));
  EXPECT_EQ(shape(kova), (std::vector<std::string>{"outside/", "outside/victim", "work/", "work/x", "work/x.gz",
                                                   "work/y", "work/y.gz"}));
  // A descriptor's name is no link to replace: -o /dev/fd/3 writes what
  // descriptor 3 is, a file or a pipe, as before.
  const RunResult fds = Shell(
      "\"$K\" -f -o /dev/fd/3 work/x 3>fd.kova && { \"$K\" -f -o /dev/fd/3 work/x 3>&1 >/dev/null | cat > pipe.kova; }",
      kova.path());
  EXPECT_EQ(fds.status, 0) << fds.err;
  EXPECT_EQ(ReadFile(kova / "fd.kova"), KovaArchive("x's contents"));
  EXPECT_EQ(ReadFile(kova / "pipe.kova"), KovaArchive("x's contents"));
  for (const char* made : {"fd.kova", "pipe.kova"}) fs::remove(kova / made);
  EXPECT_EQ(shape(kova), (std::vector<std::string>{"outside/", "outside/victim", "work/", "work/x", "work/x.gz",
                                                   "work/y", "work/y.gz"}));
  if (FileExists("/usr/bin/gzip") || FileExists("/bin/gzip")) {
    ScratchDir gzip;
    makeTree(gzip);
    EXPECT_EQ(Shell("gzip -k -f work/x work/y", gzip.path()).status, 0);
    EXPECT_EQ(ReadFile(gzip / "outside/victim"), "the victim's contents");
    EXPECT_EQ(shape(gzip), shape(kova));
  }

  const std::string contents = testsupport::Generate("abc", 3 << 20, 8);
  for (const bool damaged : {true, false}) {
    SCOPED_TRACE(damaged ? "damaged" : "whole");
    ScratchDir dir;
    std::string archive = VornArchive(dir, contents);
    if (damaged) archive[archive.size() - 100] = '\xff';  // code 3 of a three-value list
    WriteFile(dir / "bad.kova", archive);
    WriteFile(dir / "bad", "the old file, twice linked");
    ASSERT_EQ(link((dir / "bad").c_str(), (dir / "second").c_str()), 0);
    for (const std::string threads : {"-T1", "-T4"}) {
      const RunResult restored = Kova({"-d", "-f", threads, "bad.kova"}, dir.path());
      EXPECT_EQ(restored.status, damaged ? 1 : 0);
      EXPECT_EQ(restored.err, damaged ? "kova: bad.kova: damaged archive: a code has no listed value\n" : "");
      EXPECT_TRUE(SameBytes(ReadFile(dir / "second"), "the old file, twice linked"));
      if (damaged) {
        EXPECT_TRUE(SameBytes(ReadFile(dir / "bad"), "the old file, twice linked"));
      } else {
        EXPECT_TRUE(SameBytes(ReadFile(dir / "bad"), contents));
      }
    }
  }
}

// A link, a FIFO and the like are read when -f or standard output says so:
// a link's target, a FIFO's writer's bytes.
TEST(KovaFiles, LinksAndOtherFilesReadWithForceOrToStandardOutput) {
  const std::string target = "the target's contents";
  const std::string written = "from the FIFO's writer";
  struct Case {
    std::string command;
    std::vector<std::pair<std::string, std::string>> files;  // name, what it holds
  };
  const std::vector<Case> cases = {
      {"$K -f link", {{"link.kova", "archive of target"}, {"target", "target"}}},
      {"$K -c link > out.kova", {{"out.kova", "archive of target"}}},
      {"$K -df link2.kova", {{"link2", "target"}}},
      {"printf '%s' \"$W\" > fifo & $K -f fifo; s=$?; wait; exit $s", {{"fifo.kova", "archive of written"}}},
      {"printf '%s' \"$W\" > fifo & $K -f -o out.kova fifo; s=$?; wait; exit $s",
       {{"out.kova", "archive of written"}}},
      {"printf '%s' \"$W\" > fifo & $K -c fifo > out.kova; s=$?; wait; exit $s",
       {{"out.kova", "archive of written"}}},
      {"cat target.kova > fifo & $K -d -f -o out fifo; s=$?; wait; exit $s", {{"out", "target"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    ScratchDir dir;
    const std::string archive = KovaArchive(target);
    const std::string writtenArchive = KovaArchive(written);
    WriteFile(dir / "target", target);
    WriteFile(dir / "target.kova", archive);
    fs::create_symlink("target", dir / "link");
    fs::create_symlink("target.kova", dir / "link2.kova");
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
    // A run that a FIFO holds ends, and fails, in the end.
    const RunResult r = Shell("K=\"timeout 60 $K\"; " + c.command, dir.path(), "/bin/sh", {"W=" + written});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out + r.err, "");
    for (const auto& [file, holds] : c.files) {
      const std::string expected = holds == "target"               ? target
                                   : holds == "archive of target"  ? archive
                                                                   : writtenArchive;
      EXPECT_TRUE(SameBytes(ReadFile(dir / file), expected)) << file;
    }
    EXPECT_TRUE(fs::is_symlink(dir / "link"));
  }
}

// A FIFO given with -f is read from its writer, whenever that comes: one
// that wrote and left after kova opened the FIFO, before it read (the test
// holds the FIFO open for writing, read and write, until kova has it
// open), and one that comes only after kova has opened it.
TEST(KovaFiles, FifoReadFromItsWriterWheneverItComes) {
  for (const bool writerFirst : {true, false}) {
    SCOPED_TRACE(writerFirst ? "the writer left before kova read" : "the writer came after kova opened it");
    ScratchDir dir;
    const std::string fifo = dir / "fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string contents = "from the FIFO's writer";
    int writer = -1;
    if (writerFirst) {
      writer = open(fifo.c_str(), O_RDWR | O_CLOEXEC);  // a writer, without waiting for a reader
      ASSERT_GE(writer, 0);
      ASSERT_EQ(write(writer, contents.data(), contents.size()), static_cast<ssize_t>(contents.size()));
    }
    const pid_t pid = testsupport::Spawn(ProgramPath("kova"), {"-f", "fifo"}, dir.path());
    // kova's own descriptor of the FIFO, read only (the child has the
    // test's, read and write, until it runs kova).
    const auto readerOpen = [&] {
      const std::string proc = "/proc/" + std::to_string(pid);
      std::error_code ignored;
      for (const auto& entry : fs::directory_iterator(proc + "/fd", ignored)) {
        if (fs::read_symlink(entry.path(), ignored).string() != fifo) continue;
        std::ifstream info(proc + "/fdinfo/" + entry.path().filename().string());
        std::string key;
        std::string flags;
        while (info >> key >> flags) {
          if (key == "flags:") return (std::stoul(flags, nullptr, 8) & O_ACCMODE) == O_RDONLY;
        }
      }
      return false;
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!readerOpen() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_TRUE(readerOpen());
    if (!writerFirst) {
      writer = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);  // ENXIO once kova has gone
      EXPECT_GE(writer, 0) << std::strerror(errno);
      EXPECT_EQ(write(writer, contents.data(), contents.size()), static_cast<ssize_t>(contents.size()));
    }
    if (writer >= 0) close(writer);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_TRUE(SameBytes(ReadFile(dir / "fifo.kova"), KovaArchive(contents)));
  }
}

// The output takes its input's permission bits, owner and group (as root)
// and access and modification times, compressing and restoring, to a new
// file or one it replaces (whose own are not kept), so that an archive is
// never readable by more than its file.
TEST(KovaFiles, OutputTakesTheInputsModeOwnerAndTimes) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string input;
    std::string output;
    bool replaces;
  };
  const std::vector<Case> cases = {
      {"compress", {"f"}, "f", "f.kova", false},
      {"compress, --rm", {"--rm", "f"}, "f", "f.kova", false},
      {"compress, replacing", {"-f", "f"}, "f", "f.kova", true},
      {"compress, -o", {"-o", "sub/x.kova", "f"}, "f", "sub/x.kova", false},
      {"compress, four threads", {"-T4", "f"}, "f", "f.kova", false},
      {"restore", {"-d", "a.kova"}, "a.kova", "a", false},
      {"restore, replacing", {"-df", "a.kova"}, "a.kova", "a", true},
      {"restore, four threads", {"-d", "-T4", "a.kova"}, "a.kova", "a", false},
  };
  const bool root = geteuid() == 0;
  for (const mode_t mode : {mode_t{0640}, mode_t{0604}, mode_t{0400}}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name + ", mode " + std::to_string(mode));
      ScratchDir dir;
      fs::create_directory(dir / "sub");
      const std::string contents = testsupport::Generate("abcdef", kSmallChunk * 9, 4);
      WriteFile(dir / "f", contents);
      WriteFile(dir / "a.kova", VornArchive(dir, contents));
      if (c.replaces) {
        WriteFile(dir / c.output, "old");
        ASSERT_EQ(chmod((dir / c.output).c_str(), 0666), 0);
      }
      const std::string input = dir / c.input;
      ASSERT_EQ(chmod(input.c_str(), mode), 0);
      if (root) {
        ASSERT_EQ(chown(input.c_str(), 4321, 4322), 0);
      }
      const struct timespec times[2] = {{1600000000, 123456789}, {1500000000, 987654321}};
      ASSERT_EQ(utimensat(AT_FDCWD, input.c_str(), times, 0), 0);
      struct stat in {};
      ASSERT_EQ(stat(input.c_str(), &in), 0);
      const RunResult r = testsupport::Run(ProgramPath("kova"), c.args, dir.path(), {kSmallChunks});
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.out + r.err, "");
      struct stat out {};
      ASSERT_EQ(stat((dir / c.output).c_str(), &out), 0);
      EXPECT_EQ(out.st_mode & 07777, mode);
      EXPECT_EQ(out.st_uid, root ? in.st_uid : geteuid());
      if (root) {
        EXPECT_EQ(out.st_gid, in.st_gid);
      }
      EXPECT_EQ(out.st_mtim.tv_sec, times[1].tv_sec);
      EXPECT_EQ(out.st_mtim.tv_nsec, times[1].tv_nsec);
      EXPECT_EQ(out.st_atim.tv_sec, times[0].tv_sec);
      EXPECT_EQ(out.st_atim.tv_nsec, times[0].tv_nsec);
    }
  }
}

// The output's file has its input's mode from its start: a restore from a
// FIFO has it open once the archive's head has come, and writes nothing
// before a whole block of codes or the archive's end has come.
TEST(KovaFiles, OutputHasTheInputsModeBeforeItsFirstByte) {
  ScratchDir dir;
  const std::string fifo = dir / "in";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_EQ(chmod(fifo.c_str(), 0640), 0);  // whatever the umask
  const std::string archive = testsupport::Bytes({'K', 'O', 'V', 'A', 1, 'a', 'b'}) + std::string(1000, '\x55');
  const std::string restored = VornuRestore(dir, archive);
  const pid_t pid = testsupport::Spawn(ProgramPath("kova"), {"-df", "-o", "out", "in"}, dir.path());
  std::ofstream writer(fifo, std::ios::binary);
  writer << archive;
  writer.flush();
  ASSERT_TRUE(testsupport::AwaitOutputOpen(pid, dir.path()));
  struct stat open {};
  bool found = false;
  const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
  for (const auto& entry : fs::directory_iterator(fds)) {
    const std::string file = fs::read_symlink(entry.path()).string();
    if (file.rfind(dir.path() + "/", 0) == 0 && file != fifo) {
      found = stat(entry.path().c_str(), &open) == 0;
    }
  }
  ASSERT_TRUE(found);
  EXPECT_EQ(open.st_size, 0);
  EXPECT_EQ(open.st_mode & 07777, 0640u);
  writer.close();
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_TRUE(SameBytes(ReadFile(dir / "out"), restored));
  struct stat out {};
  ASSERT_EQ(stat((dir / "out").c_str(), &out), 0);
  EXPECT_EQ(out.st_mode & 07777, 0640u);
}

// Without -f an output that another program makes while the run writes
// (after kova found the name free) is kept: the finished file is linked in
// only where nothing is, and the run fails as for an existing output. Two
// kova -o o at once: the one that ends first wins. The run is held by its
// standard input, a FIFO, until the other file is there.
TEST(KovaFiles, AnOutputMadeDuringTheRunIsKept) {
  struct Case {
    const char* what;
    bool restore;
    bool namedTemporary;  // where unnamed files can't be linked in (root only)
  };
  const Case cases[] = {
      {"compress, another kova -o o ends first", false, false},
      {"restore, another program makes o", true, false},
      {"restore to a named temporary file", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.namedTemporary && geteuid() != 0) continue;  // needs a mount namespace
    ScratchDir dir;
    const std::string work = dir / "work";
    fs::create_directory(work);
    fs::create_directory(dir / "tmp");
    const std::string fifo = dir / "fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string contents = testsupport::Generate("abc", 30000, 5);
    // A plain archive: a stream of the sequence kind is read whole before its output opens.
    const std::string archive = VornArchive(dir, contents);
    WriteFile(dir / "other", "other contents");
    const std::string err = dir / "err";
    const testsupport::ChildSetup setup = [&] {
      if (c.namedTemporary) WithoutFdLinks();
      const int in = open(fifo.c_str(), O_RDONLY);
      const int errors = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (in < 0 || errors < 0 || dup2(in, 0) < 0 || dup2(errors, 2) < 0) _exit(125);
    };
    const std::vector<std::string> args = c.restore ? std::vector<std::string>{"-d", "-o", "o"}
                                                    : std::vector<std::string>{"-o", "o"};
    const pid_t pid = testsupport::Spawn(ProgramPath("kova"), args, work, {"TMPDIR=" + (dir / "tmp")}, setup);
    std::ofstream writer(fifo, std::ios::binary);
    // Past the check of the name: a compression has its copy of the input
    // open, a restore its output (the head has come).
    if (c.restore) {
      writer << archive.substr(0, 1000);
      writer.flush();
      EXPECT_TRUE(testsupport::AwaitOutputOpen(pid, work));
    } else {
      EXPECT_TRUE(testsupport::AwaitOpenFile(pid, dir / "tmp/"));
    }
    std::string made;
    if (c.restore) {
      made = "made meanwhile";
      WriteFile(work + "/o", made);
    } else {
      const RunResult other = Shell("\"$K\" -o o < ../other", work);
      EXPECT_EQ(other.status, 0) << other.err;
      made = KovaArchive("other contents");
    }
    writer << (c.restore ? archive.substr(1000) : contents);
    writer.close();
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
    EXPECT_EQ(ReadFile(err), "kova: o: already exists (-f replaces it)\n");
    EXPECT_TRUE(SameBytes(ReadFile(work + "/o"), made));
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(work)) left.push_back(entry.path().filename());
    EXPECT_EQ(left, std::vector<std::string>{"o"});
  }
}

// -v: a line per file on standard error; -q: none; standard output empty.
TEST(KovaFiles, VerboseAndQuiet) {
  ScratchDir dir;
  WriteFile(dir / "f", std::string(1000, 'a') + std::string(1000, 'b'));
  const RunResult plain = Kova({"-v", "--plain", "-o", "plain.kova", "f"}, dir.path());
  EXPECT_EQ(plain.status, 0);
  EXPECT_EQ(plain.out, "");
  EXPECT_EQ(plain.err, "kova: f: 2000 -> 257 bytes (12.85%), plain.kova\n");
  const RunResult v = Kova({"-v", "f"}, dir.path());
  EXPECT_EQ(v.status, 0);
  EXPECT_EQ(v.out, "");
  const size_t size = KovaArchive(ReadFile(dir / "f")).size();
  char percent[32];
  std::snprintf(percent, sizeof percent, "%.2f%%", 100.0 * static_cast<double>(size) / 2000);
  EXPECT_EQ(v.err, "kova: f: 2000 -> " + std::to_string(size) + " bytes (" + percent + ", sequence archive), f.kova\n");
  const RunResult d = Kova({"-v", "-d", "-c", "f.kova"}, dir.path());
  EXPECT_EQ(d.err, "kova: f.kova: restored 2000 bytes, standard output\n");
  const RunResult q = Kova({"-q", "-t", "f.kova"}, dir.path());
  EXPECT_EQ(q.status, 0);
  EXPECT_EQ(q.out + q.err, "");
}

// Compressing standard input keeps it in a nameless file in $TMPDIR: the
// folder is empty afterwards; a folder where it can't be made fails the run
// with the reason, and leaves no output.
TEST(KovaFiles, StandardInputSpooledWithoutAName) {
  ScratchDir dir;
  fs::create_directory(dir / "tmp");
  WriteFile(dir / "f", testsupport::Generate("xyz", 200000, 9));
  const RunResult r = Shell("cat f | TMPDIR=tmp \"$K\" -o out.kova", dir.path());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(fs::is_empty(dir / "tmp"));
  EXPECT_EQ(ReadFile(dir / "out.kova"), KovaArchive(ReadFile(dir / "f")));
  const RunResult missing = Shell("cat f | TMPDIR=missing \"$K\" -o none.kova", dir.path());
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, "kova: standard input: no copy for the second pass in missing: No such file or directory\n");
  EXPECT_FALSE(FileExists(dir / "none.kova"));
}

// An output that can't be written: the system's reason for it, status 1,
// and the other files still run.
TEST(KovaFiles, WriteFailuresNameTheOutput) {
  if (!FileExists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  ScratchDir dir;
  WriteFile(dir / "f", testsupport::Generate("abc", 300000, 8));
  ASSERT_EQ(Kova({"f"}, dir.path()).status, 0);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"\"$K\" -c f > /dev/full", "kova: standard output: No space left on device\n"},
      {"\"$K\" -dc f.kova > /dev/full", "kova: standard output: No space left on device\n"},
      {"\"$K\" -f -o /dev/full f", "kova: /dev/full: No space left on device\n"},
      {"\"$K\" -d -f -o /dev/full f.kova", "kova: /dev/full: No space left on device\n"},
  };
  for (const auto& [threads, env] : kOneAndFourThreads) {
    SCOPED_TRACE(threads);
    for (const auto& [command, message] : cases) {
      SCOPED_TRACE(command);
      const RunResult r = Shell(command, dir.path(), "/bin/sh", env);
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.err, message);
    }
    const RunResult several = Shell("\"$K\" -dc f.kova missing.kova f.kova > /dev/full", dir.path(), "/bin/sh", env);
    EXPECT_EQ(several.status, 1);
    EXPECT_EQ(several.err,
              "kova: standard output: No space left on device\n"
              "kova: missing.kova: No such file or directory\n"
              "kova: standard output: No space left on device\n");
  }
}

void EditBetweenThePasses(const ScratchDir& dir, const std::vector<std::string>& env);

// A file edited in place between the two passes, keeping its length and
// values: refused by its status, on one thread and in chunks on several. The run is held between its passes by its
// output, a FIFO, whose opening waits for a reader; the test edits the
// input once the first pass has read it all and the run waits there.
TEST(KovaFiles, InputEditedBetweenThePassesIsRefused) {
  for (const auto& [threads, env] : kOneAndFourThreads) {
    SCOPED_TRACE(threads);
    ScratchDir dir;
    EditBetweenThePasses(dir, env);
  }
}

void EditBetweenThePasses(const ScratchDir& dir, const std::vector<std::string>& env) {
  const std::string contents = testsupport::Generate("abc", 100000, 3);
  WriteFile(dir / "in", contents);
  ASSERT_EQ(mkfifo((dir / "out.fifo").c_str(), 0600), 0);
  const pid_t pid = testsupport::Spawn("/bin/sh", {"-c", "exec \"$0\" -f -o out.fifo in 2>err", ProgramPath("kova")},
                                       dir.path(), env);
  const auto readAll = [](const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  };
  const auto waiting = [&] {
    const std::string io = readAll("/proc/" + std::to_string(pid) + "/io");
    const size_t at = io.find("rchar: ");
    const bool readIt = at != std::string::npos && std::stoull(io.substr(at + 7)) >= contents.size();
    // 257: openat, the FIFO's.
    return readIt && readAll("/proc/" + std::to_string(pid) + "/syscall").rfind("257 ", 0) == 0;
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!waiting() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_TRUE(waiting());
  {
    std::fstream edit(dir / "in", std::ios::in | std::ios::out | std::ios::binary);
    edit.put(contents[0] == 'a' ? 'b' : 'a');  // same length, a value already counted
  }
  readAll(dir / "out.fifo");
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
  EXPECT_EQ(ReadFile(dir / "err"), "kova: in: changed while it was being compressed\n");
}

// --rm removes the input only while its name still leads to the file that
// was read: the run is held by its output, a FIFO, whose opening waits for
// a reader, after the input was opened, and which holds less than the
// output (the run then waits in a write); the test moves the input (or its
// folder) away and puts another file at its name before it reads the
// output. Compressing sees a moved file itself (its change time moved) and
// fails before its output, unless the move fell within the clock tick of
// the file's last write: then --rm's own check refuses; either way nothing
// is removed. A moved folder leaves the file as it was.
TEST(KovaFiles, RemoveOnlyTheFileThatWasRead) {
  // Archive and restore larger than a pipe can hold (1 MiB at most).
  const std::string contents = testsupport::Generate("log line\n", 4 << 20, 6);
  enum class Swap { kNone, kFile, kFolder };
  struct Case {
    std::string name;
    bool restore;
    Swap swap;
    std::vector<std::string> errs;  // what standard error may hold
  };
  const std::string other = "kova: sub/%: not removed: the name now leads to another file\n";
  const std::vector<Case> cases = {
      {"compress, file moved", false, Swap::kFile, {"kova: sub/%: changed while it was being compressed\n", other}},
      {"compress, folder moved", false, Swap::kFolder, {other}},
      {"restore, file moved", true, Swap::kFile, {other}},
      {"restore, folder moved", true, Swap::kFolder, {other}},
      {"compress, in place", false, Swap::kNone, {""}},
      {"restore, in place", true, Swap::kNone, {""}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    const std::string archive = KovaArchive(contents);
    const std::string name = c.restore ? "log.kova" : "log";
    const std::string input = "sub/" + name;
    const std::string another = c.restore ? KovaArchive("another archive") : "another file";
    fs::create_directory(dir / "sub");
    WriteFile(dir / input, c.restore ? archive : contents);
    ASSERT_EQ(mkfifo((dir / "out.fifo").c_str(), 0600), 0);
    const pid_t pid = testsupport::Spawn(
        "/bin/sh", {"-c", "exec \"$0\" $1 --rm -f -o out.fifo \"$2\" 2>err", ProgramPath("kova"), c.restore ? "-d" : "-z", input},
        dir.path());
    std::ifstream fifo(dir / "out.fifo", std::ios::binary);  // the run has its input open by now
    std::string moved = input;
    if (c.swap == Swap::kFile) {
      moved = "sub/moved";
      fs::rename(dir / input, dir / moved);
    } else if (c.swap == Swap::kFolder) {
      moved = "moved/" + name;
      fs::rename(dir / "sub", dir / "moved");
      fs::create_directory(dir / "sub");
    }
    if (c.swap != Swap::kNone) WriteFile(dir / input, another);
    const std::string written((std::istreambuf_iterator<char>(fifo)), std::istreambuf_iterator<char>());
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    std::vector<std::string> errs = c.errs;
    for (std::string& err : errs) {
      if (!err.empty()) err.replace(err.find('%'), 1, name);
    }
    const std::string err = ReadFile(dir / "err");
    EXPECT_NE(std::find(errs.begin(), errs.end(), err), errs.end()) << err;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == (c.swap == Swap::kNone ? 0 : 1)) << status;
    if (c.swap == Swap::kNone) {
      EXPECT_TRUE(SameBytes(written, c.restore ? contents : archive));
      EXPECT_FALSE(FileExists(dir / input));
    } else {
      EXPECT_EQ(ReadFile(dir / input), another);
      EXPECT_TRUE(SameBytes(ReadFile(dir / moved), c.restore ? archive : contents));
    }
  }
}

// --- Threads -----------------------------------------------------------------

// Inputs of every code width over many small chunks: a short last chunk,
// and whole chunks only (the last code then ends a chunk).
std::vector<std::pair<std::string, std::string>> ChunkedInputs() {
  std::vector<std::pair<std::string, std::string>> inputs = {
      {"empty", ""}, {"one value", std::string(kSmallChunk * 3 + 5, 'q')}, {"traded lowest pair", "bba"}};
  uint32_t seed = 5;
  for (const size_t k : testsupport::kAlphabetSizes) {
    for (const size_t length : {kSmallChunk * 5 + 3, kSmallChunk * 6}) {
      inputs.push_back({std::to_string(k) + " values, " + std::to_string(length) + " bytes",
                        testsupport::Generate(testsupport::Alphabet(k, seed), length, seed + 1)});
      seed += 2;
    }
  }
  return inputs;
}

// -T 1 and -T 4 write vorn's archive and restore the input, to a file, to
// standard output that is a file (positioned writes at its offset) or a
// pipe, and appended to a file (where the pipeline can't place its writes).
// --plain: kova writes vorn's archive even where the sequence kind is smaller.
TEST(KovaThreads, ArchivesAreVornsAndRestoresExactOnEveryThreadCount) {
  const std::string runs =
      "rm -f ra && \"$K\" $T --plain -f f && \"$K\" $T --plain -c f > c.kova && "
      "\"$K\" $T --plain -c f | cat > p.kova && "
      "\"$K\" $T -d -f -o r f.kova && \"$K\" $T -dc f.kova > rc && \"$K\" $T -dc f.kova | cat > rp && "
      "\"$K\" $T -dc f.kova >> ra";
  for (const auto& [name, contents] : ChunkedInputs()) {
    SCOPED_TRACE(name);
    ScratchDir dir;
    const std::string expected = VornArchive(dir, contents);
    WriteFile(dir / "f", contents);
    for (const char* threads : {"-T1", "-T4"}) {
      SCOPED_TRACE(threads);
      const RunResult r = Shell(runs, dir.path(), "/bin/sh", {kSmallChunks, std::string("T=") + threads});
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.out + r.err, "");
      for (const char* archive : {"f.kova", "c.kova", "p.kova"}) {
        EXPECT_TRUE(SameBytes(ReadFile(dir / archive), expected)) << archive;
      }
      for (const char* restored : {"r", "rc", "rp", "ra"}) {
        EXPECT_TRUE(SameBytes(ReadFile(dir / restored), contents)) << restored;
      }
    }
  }
}

// The number of threads of process `pid`.
size_t ThreadsOf(pid_t pid) {
  const fs::path tasks = "/proc/" + std::to_string(pid) + "/task";
  std::error_code error;
  return static_cast<size_t>(std::distance(fs::directory_iterator(tasks, error), fs::directory_iterator()));
}

// The plan is followed: a run whose output, a FIFO, is not read blocks in
// a write with the threads it was given (-T 4: three workers more than
// -T 1, whose writer is alone; ThreadSanitizer's runtime adds one of its
// own once there are threads), and what it then writes is in order.
TEST(KovaThreads, RunsOnTheThreadsAskedForAndWritesAFifoInOrder) {
  ScratchDir dir;
  const std::string contents = testsupport::Generate("abc", 1 << 20, 9);
  WriteFile(dir / "in", contents);
  // The sequence kind's restore is streamed: the threads restore vorn's archive.
  WriteFile(dir / "in.kova", VornArchive(dir, contents));
  const std::string archive = KovaArchive(contents);
  const auto threadsWhileBlocked = [&](const std::vector<std::string>& args, const std::string& output) {
    unlink((dir / "out.fifo").c_str());
    EXPECT_EQ(mkfifo((dir / "out.fifo").c_str(), 0600), 0);
    const pid_t pid = testsupport::Spawn(ProgramPath("kova"), args, dir.path(), {kSmallChunks});
    std::ifstream fifo(dir / "out.fifo", std::ios::binary);  // opens once the run opens it to write
    const auto inWrite = [&] {
      std::ifstream syscall("/proc/" + std::to_string(pid) + "/syscall");
      std::string number;
      return syscall >> number && number == "1";  // write, once the FIFO is full
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!inWrite() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_TRUE(inWrite());
    const size_t threads = ThreadsOf(pid);
    const std::string written((std::istreambuf_iterator<char>(fifo)), std::istreambuf_iterator<char>());
    int status = 0;
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_TRUE(SameBytes(written, output));
    return threads;
  };
  const struct {
    std::vector<std::string> args;
    std::string output;
  } cases[] = {{{"-f", "-o", "out.fifo", "in"}, archive}, {{"-d", "-f", "-o", "out.fifo", "in.kova"}, contents}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    std::vector<std::string> one = c.args;
    std::vector<std::string> four = c.args;
    one.insert(one.begin(), "-T1");
    four.insert(four.begin(), "-T4");
    const size_t alone = threadsWhileBlocked(one, c.output);
    EXPECT_GE(threadsWhileBlocked(four, c.output), alone + 3);
  }
}

// A failure in a run in chunks gives the message and status of the run on
// one thread and leaves no output: a code without a listed value far into
// the archive, restored to a file and to a pipe.
TEST(KovaThreads, FailuresAsOnOneThread) {
  ScratchDir dir;
  const std::string contents = testsupport::Generate("abc", kSmallChunk * 40, 12);
  std::string archive = VornArchive(dir, contents);
  archive[archive.size() - kSmallChunk] = static_cast<char>(0xFF);  // codes 3: three values, width 2
  WriteFile(dir / "x.kova", archive);
  const std::string damaged = "kova: x.kova: damaged archive: a code has no listed value\n";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"\"$K\" $T -d -o out x.kova", damaged},
      {"\"$K\" $T -d x.kova", damaged},
      {"{ \"$K\" $T -dc x.kova; echo \"status $?\" >&2; } | cat > /dev/null", damaged + "status 1\n"},
  };
  const auto entries = [&] {
    return std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator());
  };
  const auto before = entries();
  for (const char* threads : {"-T1", "-T4"}) {
    SCOPED_TRACE(threads);
    for (const auto& [command, message] : cases) {
      SCOPED_TRACE(command);
      const RunResult r = Shell(command, dir.path(), "/bin/sh", {kSmallChunks, std::string("T=") + threads});
      EXPECT_EQ(r.status, command[0] == '{' ? 0 : 1);
      EXPECT_EQ(r.err, message);
      EXPECT_EQ(entries(), before);  // no output, no temporary file
    }
  }
}

// An archive of `contents` (three values: width 2, code 3 has no value)
// with code `at` made 3: it restores to the bytes before `at`, then fails.
std::string DamagedAt(const ScratchDir& dir, const std::string& contents, size_t at) {
  std::string archive = VornArchive(dir, contents);
  const size_t codesAt = archive.size() - (contents.size() * 2 + 7) / 8;
  archive[codesAt + at / 4] = static_cast<char>(archive[codesAt + at / 4] | (0xC0 >> (at % 4 * 2)));
  return archive;
}

// Restoring good, damaged and good archives to one output: it holds the
// first, the second's bytes before its damage, and the third, the same on
// every thread count (what threads restored past the damage is cut off),
// to a file or a pipe. The damage at a chunk's start within the first
// block of kova's stream, and past that block, mid-chunk.
TEST(KovaThreads, AFailedArchiveLeavesTheSameBytesOnEveryThreadCount) {
  ScratchDir dir;
  const std::string g1 = testsupport::Generate("abc", kSmallChunk * 10, 31);
  const std::string bad = testsupport::Generate("abc", 600000, 32);
  const std::string g3 = testsupport::Generate("abc", kSmallChunk * 10 + 5, 33);
  WriteFile(dir / "g1.kova", VornArchive(dir, g1));
  WriteFile(dir / "g3.kova", VornArchive(dir, g3));
  for (const size_t damage : {3 * kSmallChunk, size_t{300001}}) {
    WriteFile(dir / "bad.kova", DamagedAt(dir, bad, damage));
    for (const char* command : {"\"$K\" -dc $T g1.kova bad.kova g3.kova > m",
                                "\"$K\" -dc $T g1.kova bad.kova g3.kova | cat > m"}) {
      for (const char* threads : {"-T1", "-T4"}) {
        SCOPED_TRACE(std::string(command) + ", " + threads + ", damage at " + std::to_string(damage));
        const RunResult r = Shell(std::string("set -o pipefail 2>/dev/null; ") + command, dir.path(), "/bin/bash",
                                  {kSmallChunks, std::string("T=") + threads});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "kova: bad.kova: damaged archive: a code has no listed value\n");
        EXPECT_TRUE(SameBytes(ReadFile(dir / "m"), g1 + bad.substr(0, damage) + g3));
      }
    }
  }
}

// A restore to a new file on standard output reserves its size; a failed
// one gives back what it did not fill: the file holds the bytes before the
// damage and no more blocks than those need.
TEST(KovaFiles, AFailedRestoreGivesBackTheSpaceItReserved) {
  ScratchDir dir;
  const std::string contents = testsupport::Generate("abc", 4 << 20, 41);
  for (const size_t damage : {size_t{0}, size_t{1000001}}) {
    WriteFile(dir / "damaged.kova", DamagedAt(dir, contents, damage));
    for (const char* threads : {"-T1", "-T4"}) {
      SCOPED_TRACE(std::string(threads) + ", damage at " + std::to_string(damage));
      fs::remove(dir / "new_file");
      const RunResult r = Shell("\"$K\" -dc $T damaged.kova > new_file", dir.path(), "/bin/sh",
                                {kSmallChunks, std::string("T=") + threads});
      EXPECT_EQ(r.status, 1);
      struct stat st {};
      ASSERT_EQ(stat((dir / "new_file").c_str(), &st), 0);
      EXPECT_EQ(static_cast<size_t>(st.st_size), damage);
      EXPECT_LE(static_cast<uint64_t>(st.st_blocks) * 512, (damage + 4095) / 4096 * 4096 + 65536);
    }
  }
}

// --- Terminals -------------------------------------------------------------

// Runs `command` (with "$K") on a pseudo-terminal: standard input, output
// and error are all the terminal; returns what it showed.
RunResult OnTerminal(const std::string& command, const std::string& cwd) {
  return testsupport::Run("/usr/bin/script",
                          {"-qec", "K=\"" + ProgramPath("kova") + "\"; " + command, "/dev/null"}, cwd);
}

TEST(KovaTerminal, ArchivesNeitherWrittenToNorReadFromOneWithoutForce) {
  if (!FileExists("/usr/bin/script")) GTEST_SKIP() << "script(1) is not installed";
  ScratchDir dir;
  WriteFile(dir / "f", "some text");
  ASSERT_EQ(Kova({"-k", "f"}, dir.path()).status, 0);
  struct Case {
    std::string command;
    std::string shown;  // part of what the terminal shows
  };
  const std::vector<Case> cases = {
      {"\"$K\" < f; echo \"status $?\"",
       "kova: standard output: an archive is not written to a terminal (-f writes it)\r\nstatus 1"},
      {"\"$K\" -c f; echo \"status $?\"",
       "kova: standard output: an archive is not written to a terminal (-f writes it)\r\nstatus 1"},
      {"\"$K\" -d > out; echo \"status $?\"",
       "kova: standard input: an archive is not read from a terminal (-f reads it)\r\nstatus 1"},
      {"\"$K\" -t; echo \"status $?\"",
       "kova: standard input: an archive is not read from a terminal (-f reads it)\r\nstatus 1"},
      // Restored data may go to a terminal; -f lets an archive through.
      {"\"$K\" -dc f.kova; echo \" status $?\"", "some text status 0"},
      {"\"$K\" -fc f; echo \" status $?\"", "KOVA"},
      {"\"$K\" -fc f; echo \" status $?\"", " status 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    const RunResult r = OnTerminal(c.command, dir.path());
    EXPECT_NE(r.out.find(c.shown), std::string::npos) << r.out;
  }
}

// A progress line on a terminal for a large input, cleared at the end; none
// with -q, and none when standard error is not a terminal.
TEST(KovaTerminal, ProgressOnlyOnATerminal) {
  if (!FileExists("/usr/bin/script")) GTEST_SKIP() << "script(1) is not installed";
  ScratchDir dir;
  WriteFile(dir / "big", testsupport::Generate("0123456789", 17 << 20, 11));
  const RunResult shown = OnTerminal("\"$K\" big && \"$K\" -tv big.kova; echo \"status $?\"", dir.path());
  EXPECT_NE(shown.out.find("\rkova: big: counting "), std::string::npos) << shown.out.substr(0, 300);
  EXPECT_NE(shown.out.find("\rkova: big: compressing "), std::string::npos);
  EXPECT_NE(shown.out.find("\rkova: big.kova: testing "), std::string::npos);
  EXPECT_NE(shown.out.find("%, "), std::string::npos);
  // Cleared: the line is overwritten with spaces before the next message.
  EXPECT_NE(shown.out.find(" \rkova: big.kova: ok, 17825792 bytes"), std::string::npos) << shown.out;
  EXPECT_NE(shown.out.find("status 0"), std::string::npos);

  // In chunks on several threads, the pipeline feeds the line.
  const RunResult threaded = OnTerminal(
      "VORN_CHUNK_BYTES=65536 \"$K\" -T4 -f big && VORN_CHUNK_BYTES=65536 \"$K\" -T4 -dfc big.kova > /dev/null",
      dir.path());
  for (const char* line : {"\rkova: big: counting ", "\rkova: big: compressing ", "\rkova: big.kova: restoring "}) {
    EXPECT_NE(threaded.out.find(line), std::string::npos) << line << "\n" << threaded.out.substr(0, 300);
  }

  const RunResult quiet = OnTerminal("\"$K\" -qf big; echo \"status $?\"", dir.path());
  EXPECT_EQ(quiet.out, "status 0\r\n");
  const RunResult piped = Kova({"-f", "big"}, dir.path());
  EXPECT_EQ(piped.status, 0);
  EXPECT_EQ(piped.err, "");
}

// --- --range ---------------------------------------------------------------

TEST(KovaRange, SlicesOfTheOriginalEveryWidth) {
  for (const auto& [name, contents] : EveryWidth()) {
    SCOPED_TRACE(name);
    ScratchDir dir;
    WriteFile(dir / "f", contents);
    ASSERT_EQ(Kova({"f"}, dir.path()).status, 0);
    const uint64_t size = contents.size();
    std::vector<std::pair<uint64_t, uint64_t>> ranges = {{0, 0}, {0, size}, {size, 0}};
    if (size > 0) ranges.insert(ranges.end(), {{0, 1}, {size - 1, 1}, {size / 3, size / 2}});
    // Across the reader's chunks and kova's blocks.
    if (size > 70000) ranges.insert(ranges.end(), {{65535, 3}, {size - 9, 9}});
    if (size > kova::kBlock + 12) ranges.push_back({7, kova::kBlock + 5});
    std::vector<std::string> args;
    std::string expected;
    for (const auto& [offset, length] : ranges) {
      args.push_back("-b" + std::to_string(offset) + ":" + std::to_string(length));
      expected += contents.substr(offset, length);
    }
    args.push_back("f.kova");
    const RunResult r = Kova(args, dir.path());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(SameBytes(r.out, expected));
    // Standard input that is a file can be positioned too.
    const RunResult fromStdin = Shell("\"$K\" --range=0:" + std::to_string(size) + " < f.kova", dir.path());
    EXPECT_TRUE(SameBytes(fromStdin.out, contents));
    // Across the end: nothing of it, the restored size named.
    const std::string across = std::to_string(size == 0 ? 0 : size - 1) + ":2";
    const RunResult past = Kova({"-b", across, "f.kova"}, dir.path());
    EXPECT_EQ(past.status, 1);
    EXPECT_EQ(past.out, "");
    EXPECT_EQ(past.err, "kova: f.kova: range " + across + " is past the end: the restored size is " +
                            std::to_string(size) + " bytes\n");
  }
}

// A range across or past the end: the restored size named, nothing of that
// range printed, the other ranges printed in order, status 1. A pipe is
// refused; every archive gets its ranges.
TEST(KovaRange, PastTheEndAndPipesRefused) {
  ScratchDir dir;
  const std::string contents = "0123456789abcdefghij";
  WriteFile(dir / "f", contents);
  WriteFile(dir / "g", "GGGG");
  ASSERT_EQ(Kova({"f", "g"}, dir.path()).status, 0);
  const RunResult across = Kova({"-b", "1:2", "-b", "15:6", "-b", "21:0", "-b", "3:2", "f.kova", "g.kova"}, dir.path());
  EXPECT_EQ(across.status, 1);
  EXPECT_EQ(across.out, "1234GG");
  EXPECT_EQ(across.err,
            "kova: f.kova: range 15:6 is past the end: the restored size is 20 bytes\n"
            "kova: f.kova: range 21:0 is past the end: the restored size is 20 bytes\n"
            "kova: g.kova: range 15:6 is past the end: the restored size is 4 bytes\n"
            "kova: g.kova: range 21:0 is past the end: the restored size is 4 bytes\n"
            "kova: g.kova: range 3:2 is past the end: the restored size is 4 bytes\n");

  ASSERT_EQ(mkfifo((dir / "fifo.kova").c_str(), 0600), 0);
  const RunResult pipes =
      Shell("cat f.kova | \"$K\" -b 0:1; cat f.kova > fifo.kova & \"$K\" -b 0:1 fifo.kova; s=$?; wait; exit $s",
            dir.path());
  EXPECT_EQ(pipes.status, 1);
  EXPECT_EQ(pipes.out, "");
  EXPECT_EQ(pipes.err,
            "kova: standard input: --range needs an archive that can be positioned, not a pipe\n"
            "kova: fifo.kova: --range needs an archive that can be positioned, not a pipe\n");
}

// --- --list and --test -------------------------------------------------------

TEST(KovaArchiveInfo, ListGivesExactSizesWithoutDecoding) {
  ScratchDir dir;
  WriteFile(dir / "digits", testsupport::Generate("0123456789\n", 100003, 2));
  WriteFile(dir / "empty", "");
  WriteFile(dir / "noise", testsupport::Noise(5000));
  ASSERT_EQ(Kova({"--plain", "digits", "empty", "noise"}, dir.path()).status, 0);
  // A code without a value is not seen without decoding: listed anyway.
  WriteFile(dir / "unlisted.kova", testsupport::Bytes({'K', 'O', 'V', 'A', 2, 1, 2, 3, 0xFF}));
  WriteFile(dir / "bad.kova", "KOV");
  const RunResult r = Shell("cat digits.kova | \"$K\" -l digits.kova empty.kova noise.kova unlisted.kova bad.kova - "
                            "missing.kova",
                            dir.path());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out,
            "values width         archive        restored    ratio  name\n"
            "    11     4           50018          100003   50.02%  digits.kova\n"
            "     1     0               6               0        -  empty.kova\n"
            "   256     8            5261            5000  105.22%  noise.kova\n"
            "     3     2               9               4  225.00%  unlisted.kova\n"
            "    11     4           50018          100003   50.02%  standard input\n");
  EXPECT_EQ(r.err,
            "kova: bad.kova: not a kova archive\n"
            "kova: missing.kova: No such file or directory\n");
}

TEST(KovaArchiveInfo, TestChecksWhatItCanAndSaysWhatItCant) {
  ScratchDir dir;
  const std::string contents = testsupport::Generate("abcde", 5000, 4);
  WriteFile(dir / "good", contents);
  ASSERT_EQ(Kova({"--plain", "good"}, dir.path()).status, 0);  // vorn's archive, which has no checks
  const std::string archive = ReadFile(dir / "good.kova");
  // Cut short, and a packed byte changed to codes that are listed: both
  // pass, as the format can't tell.
  const std::string truncated = archive.substr(0, archive.size() - 100);
  WriteFile(dir / "truncated.kova", truncated);
  std::string changed = archive;
  changed[archive.size() / 2] = 0;  // eight codes 0 and a bit: every one listed
  WriteFile(dir / "changed.kova", changed);
  WriteFile(dir / "unlisted.kova", testsupport::Bytes({'K', 'O', 'V', 'A', 4, 1, 2, 3, 4, 5, 0xFF, 0xE0}));
  WriteFile(dir / "notarchive.kova", "hello");
  const auto filesBefore = std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator());
  const RunResult r =
      Kova({"-tv", "good.kova", "truncated.kova", "changed.kova", "unlisted.kova", "notarchive.kova"}, dir.path());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  const size_t truncatedSize = VornuRestore(dir, truncated).size();
  EXPECT_EQ(r.err, "kova: good.kova: ok, 5000 bytes\n"
                   "kova: truncated.kova: ok, " + std::to_string(truncatedSize) + " bytes\n"
                   "kova: changed.kova: ok, 5000 bytes\n"
                   "kova: unlisted.kova: damaged archive: a code has no listed value\n"
                   "kova: notarchive.kova: not a kova archive\n"
                   "kova: vorn's archive (--plain) has no room for a check: its header, its value list and "
                   "that every code has a listed value were checked, so a truncated one or a changed byte "
                   "whose code is listed passes\n");
  // Nothing written (the reference restore above added its two files).
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), filesBefore + 2);
}

// --list reads a stream to its end for its length, but checks the magic as
// soon as it has come: what is no archive is refused at once, also a stream
// without end and one whose writer stalls (held by a FIFO it reads).
TEST(KovaArchiveInfo, ListChecksTheMagicFirst) {
  const std::string header = "values width         archive        restored    ratio  name\n";
  // A stalled writer: NOTKOVA, then it waits on the FIFO "hold" until kova has ended.
  const std::string stall = "{ printf NOTKOVA; cat hold; }";
  const std::string release = "; s=$?; echo > hold; wait; exit $s";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"$K -l /dev/zero", "kova: /dev/zero: not a kova archive\n"},
      {"$K -l < /dev/zero", "kova: standard input: not a kova archive\n"},
      {stall + " > fifo & $K -l fifo" + release, "kova: fifo: not a kova archive\n"},
      {stall + " | { $K -l" + release + "; }", "kova: standard input: not a kova archive\n"},
      {stall + " > fifo & $K -t fifo" + release, "kova: fifo: not a kova archive\n"},
      {"$K -d -c < /dev/zero", "kova: standard input: not a kova archive\n"},
  };
  for (const auto& [command, err] : cases) {
    SCOPED_TRACE(command);
    ScratchDir dir;
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
    ASSERT_EQ(mkfifo((dir / "hold").c_str(), 0600), 0);
    // A run that does not end is ended, and fails, in the end.
    const RunResult r = Shell("K=\"timeout 60 $K\"; " + command, dir.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, command.find(" -l") != std::string::npos ? header : "");
    EXPECT_EQ(r.err, err);
  }
}

// --test says nothing of a good archive (status 0); -v gives a line for
// each and what the format can't show, once; errors are said either way.
TEST(KovaArchiveInfo, TestSilentUnlessVerbose) {
  ScratchDir dir;
  WriteFile(dir / "good", "good contents");
  ASSERT_EQ(Kova({"good"}, dir.path()).status, 0);
  WriteFile(dir / "bad.kova", "not one");
  const std::string checked = " (sequence archive: its length and checks match)\n";
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"-t", "good.kova"}, 0, ""},
      {{"-t", "good.kova", "good.kova"}, 0, ""},
      {{"-tq", "good.kova"}, 0, ""},
      {{"-tv", "good.kova"}, 0, "kova: good.kova: ok, 13 bytes" + checked},
      {{"-t", "--verbose", "good.kova", "bad.kova"}, 1,
       "kova: good.kova: ok, 13 bytes" + checked + "kova: bad.kova: not a kova archive\n"},
      {{"-t", "bad.kova", "good.kova"}, 1, "kova: bad.kova: not a kova archive\n"},
      {{"-tv", "bad.kova"}, 1, "kova: bad.kova: not a kova archive\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    const RunResult r = Kova(c.args, dir.path());
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
}

// --- Interrupts --------------------------------------------------------------

// A signal while a restore writes its output (to an unnamed temporary file,
// or to a named one where unnamed ones can't be put in place), or while a
// compression keeps its copy of a stream in $TMPDIR: nothing is left but
// what was there.
TEST(KovaInterrupt, SignalsLeaveNothing) {
  enum class Run { kCompress, kRestore, kRestoreNamed };
  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
    for (const Run run : {Run::kCompress, Run::kRestore, Run::kRestoreNamed}) {
      const bool restore = run != Run::kCompress;
      SCOPED_TRACE(std::to_string(signal) + (restore ? " restore" : " compress") +
                   (run == Run::kRestoreNamed ? ", named temporary file" : ""));
      if (run == Run::kRestoreNamed && geteuid() != 0) continue;  // needs a mount namespace
      ScratchDir dir;
      fs::create_directory(dir / "tmp");
      const std::string fifo = dir / "in";
      ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
      // -f: a FIFO is read only when asked for.
      const std::vector<std::string> args = restore ? std::vector<std::string>{"-df", "-o", "out", "in"}
                                                    : std::vector<std::string>{"-f", "-o", "out.kova", "in"};
      const pid_t pid = testsupport::Spawn(ProgramPath("kova"), args, dir.path(), {"TMPDIR=" + (dir / "tmp")},
                                           run == Run::kRestoreNamed ? WithoutFdLinks : testsupport::ChildSetup{});
      // The FIFO stays open: the run waits for more input until the signal.
      std::ofstream writer(fifo, std::ios::binary);
      if (restore) writer << testsupport::Bytes({'K', 'O', 'V', 'A', 1, 'a', 'b'});
      writer << std::string(200000, restore ? '\x55' : 'a');
      writer.flush();
      // A restore has its output open once the head has come; a compression
      // counts with its copy open (it needs the input's end before its output).
      EXPECT_TRUE(restore ? testsupport::AwaitOutputOpen(pid, dir.path())
                          : testsupport::AwaitOpenFile(pid, dir / "tmp/"));
      if (run == Run::kRestoreNamed) {
        bool named = false;
        for (const auto& entry : fs::directory_iterator(dir.path())) {
          named = named || entry.path().filename().string().rfind(".out.", 0) == 0;
        }
        EXPECT_TRUE(named) << "the output's temporary file has no name";
      }
      ASSERT_EQ(kill(pid, signal), 0);
      int status = 0;
      ASSERT_EQ(waitpid(pid, &status, 0), pid);
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal) << status;
      writer.close();
      std::vector<std::string> left;
      for (const auto& entry : fs::directory_iterator(dir.path())) left.push_back(entry.path().filename());
      std::sort(left.begin(), left.end());
      EXPECT_EQ(left, (std::vector<std::string>{"in", "tmp"}));
      EXPECT_TRUE(fs::is_empty(dir / "tmp"));
    }
  }
}

// --- Command line ------------------------------------------------------------

TEST(KovaCommandLine, UsageErrorsGiveTheReasonAndAUsageLine) {
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"-x"}, "unrecognized option '-x'"},
      {{"--frobnicate"}, "unrecognized option '--frobnicate'"},
      {{"-T", "many"}, "--threads takes a number from 0 to 1024, not 'many'"},
      {{"--threads=2000"}, "--threads takes a number from 0 to 1024, not '2000'"},
      {{"-b", "5"}, "--range takes OFFSET:LENGTH in bytes, not '5'"},
      {{"--range=1:-2"}, "--range takes OFFSET:LENGTH in bytes, not '1:-2'"},
      {{"-o"}, "option '-o' needs a value"},
      {{"-l", "-t"}, "--test can't be combined with --list"},
      {{"-t", "-b", "0:1"}, "--range can't be combined with --test"},
      {{"-l", "-o", "x"}, "--output writes a compressed or restored file only"},
      {{"--keep=yes"}, "option '--keep' takes no value"},
      {{"--fast=1"}, "option '--fast' takes no value"},
      // Unknown options as typed, a bundle's letter within its bundle.
      {{"--foo=1"}, "unrecognized option '--foo=1'"},
      {{"-19"}, "unrecognized option '-19'"},
      {{"-0"}, "unrecognized option '-0'"},
      {{"-dx"}, "unrecognized option 'x' in '-dx'"},
      {{"-d19c"}, "unrecognized option '19' in '-d19c'"},
      {{"-o", "a", "-o", "b", "f"}, "--output can be given once"},
      {{"--output=a", "--output=a", "f"}, "--output can be given once"},
      {{"--rm", "-o", "/dev/stdout", "f"}, "--rm can't be combined with --output to standard output, which keeps the input"},
      {{"-S", "", "f"}, "--suffix takes a suffix without '/', not ''"},
      {{"--suffix=a/b", "f"}, "--suffix takes a suffix without '/', not 'a/b'"},
      {{"-r", "-o", "x", "d"}, "--output can't be combined with --recursive"},
      {{"-rc", "d"}, "--stdout can't compress --recursive (archives can't be joined)"},
  };
  for (const auto& [args, reason] : cases) {
    SCOPED_TRACE(args[0]);
    const RunResult r = Kova(args, "");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "kova: " + reason + "\n" + kUsageLine);
  }
}

TEST(KovaCommandLine, OptionsAsGzipSpellsThem) {
  ScratchDir dir;
  WriteFile(dir / "f", "aabbaabb");
  WriteFile(dir / "-name", "dash");
  // Bundled short options, a value in the same argument, -- before a name
  // that starts with a dash, -T and VORN_THREADS accepted.
  const RunResult r = Shell("\"$K\" -kT4 -- -name && \"$K\" -zqc f > f1.kova && VORN_THREADS=3 \"$K\" --threads 0 "
                            "--stdout f > f2.kova && VORN_THREADS=junk \"$K\" -dc f1.kova",
                            dir.path());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "aabbaabb");
  EXPECT_EQ(ReadFile(dir / "-name.kova"), KovaArchive("dash"));
  EXPECT_EQ(ReadFile(dir / "f1.kova"), ReadFile(dir / "f2.kova"));

  const RunResult help = Kova({"--help"}, "");
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out.rfind("Usage: kova [OPTION]... [FILE]...\n", 0), 0u) << help.out;
  for (const char* option : {"--compress", "--decompress", "--stdout", "--output=PATH", "--keep", "--rm", "--force",
                             "--test", "--list", "-b, --range=OFF:LEN", "--threads=N", "--quiet", "--verbose",
                             "-r, --recursive", "-S, --suffix=SUF", "--fast", "--best", "-1"}) {
    EXPECT_NE(help.out.find(option), std::string::npos) << option;
  }
  const RunResult version = Kova({"-V"}, "");
  EXPECT_EQ(version.out, std::string("kova ") + VORN_VERSION + "\n");
  EXPECT_EQ(version.status, 0);
}

// Levels, as gzip and zstd take them, are accepted and change nothing: the
// format writes a file one way.
TEST(KovaCommandLine, LevelsAcceptedWithoutEffect) {
  ScratchDir dir;
  const std::string contents = testsupport::Generate("level\n", 50000, 3);
  WriteFile(dir / "f", contents);
  const std::string archive = KovaArchive(contents);
  for (const std::vector<std::string>& levels : std::vector<std::vector<std::string>>{
           {"-1"}, {"-2"}, {"-3"}, {"-4"}, {"-5"}, {"-6"}, {"-7"}, {"-8"}, {"-9"}, {"--fast"}, {"--best"},
           {"-9c"}, {"-c1"}, {"-1", "--best", "-6"}}) {
    SCOPED_TRACE(levels[0]);
    std::vector<std::string> args = levels;
    args.insert(args.end(), {"-c", "f"});
    const RunResult r = Kova(args, dir.path());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(SameBytes(r.out, archive));
    if (FileExists("/usr/bin/gzip") || FileExists("/bin/gzip")) {  // what gzip takes too
      args.insert(args.begin(), "gzip");
      std::string command;
      for (const std::string& a : args) command += a + " ";
      EXPECT_EQ(Shell(command + "> /dev/null", dir.path()).status, 0) << command;
    }
  }
}

// The names of the files in `folder` and its folders, relative to it
// ("sub/name"), sorted; a folder's own name ends in '/'.
std::vector<std::string> Tree(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    names.push_back(entry.path().lexically_relative(folder).string() +
                    (entry.is_directory() && !entry.is_symlink() ? "/" : ""));
  }
  std::sort(names.begin(), names.end());
  return names;
}

// kova, ended (and failed) if a FIFO would hold it for good.
RunResult Guarded(std::vector<std::string> args, const std::string& cwd) {
  args.insert(args.begin(), {"60", ProgramPath("kova")});
  return testsupport::Run("/usr/bin/timeout", args, cwd);
}

// -S SUF and --suffix=SUF as gzip: the name an archive gets and the name a
// restore takes; the same commands give the same files as gzip's (which
// removes its inputs: kova with --rm).
TEST(KovaCommandLine, SuffixAsGzip) {
  if (!FileExists("/usr/bin/gzip") && !FileExists("/bin/gzip")) GTEST_SKIP() << "gzip is not installed";
  struct Case {
    std::string command;  // $Z: kova or gzip
    int status;
    std::string err;  // kova's
  };
  const std::vector<Case> cases = {
      {"$Z -S .x f", 0, ""},
      {"$Z -S .x -k f", 0, ""},
      {"$Z --suffix=.x f && $Z -d --suffix .x f.x", 0, ""},
      {"$Z -S _z f && $Z -d -S _z f_z", 0, ""},
      {"$Z -k -S .x f && $Z -S .x f.x", 1, "kova: f.x: already ends in .x, left as it is (-c or -o compresses it anyway)\n"},
      {"$Z -k f && $Z -d -S .x f.kova", 1, "kova: f.kova: does not end in .x, left as it is (-c or -o restores it anyway)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    ScratchDir kova;
    ScratchDir gzip;
    WriteFile(kova / "f", "suffix");
    WriteFile(gzip / "f", "suffix");
    const RunResult k = Shell("Z=\"$K --rm\"; " + c.command, kova.path());
    std::string gzipCommand = c.command;
    for (size_t at; (at = gzipCommand.find("f.kova")) != std::string::npos;) gzipCommand.replace(at, 6, "f.gz");
    Shell("Z=gzip; " + gzipCommand, gzip.path());  // its statuses for warnings are its own
    EXPECT_EQ(k.status, c.status);
    EXPECT_EQ(k.err, c.err);
    std::vector<std::string> kovaFiles = Tree(kova.path());
    for (std::string& name : kovaFiles) {
      if (name == "f.kova") name = "f.gz";
    }
    EXPECT_EQ(kovaFiles, Tree(gzip.path()));
  }
  ScratchDir dir;
  WriteFile(dir / "f", "suffix");
  ASSERT_EQ(Kova({"-S", ".x", "f"}, dir.path()).status, 0);
  EXPECT_EQ(ReadFile(dir / "f.x"), KovaArchive("suffix"));
}

// -r as gzip -r (and zstd -r): every file in the folders given and theirs,
// each to its own output beside it; compressing skips what has the suffix
// already, the other modes take only that; links and what is not a
// regular file are left as they are, with a message (a link to a folder
// is not followed). gzip, given the same suffix, makes the same files.
TEST(KovaCommandLine, RecursiveAsGzip) {
  if (!FileExists("/usr/bin/gzip") && !FileExists("/bin/gzip")) GTEST_SKIP() << "gzip is not installed";
  const auto makeTree = [](const ScratchDir& dir) {
    fs::create_directories(dir / "d/s/t");
    WriteFile(dir / "d/a", "first");
    WriteFile(dir / "d/s/b", "second");
    WriteFile(dir / "d/s/t/c", "third");
    WriteFile(dir / "d/s/old.z", "kept as it is");
    WriteFile(dir / "lone", "a file given beside the folder");
    fs::create_symlink("a", dir / "d/link");
    fs::create_symlink("s", dir / "d/folderlink");
    ASSERT_EQ(mkfifo((dir / "d/fifo").c_str(), 0600), 0);
  };
  ScratchDir kova;
  ScratchDir gzip;
  makeTree(kova);
  makeTree(gzip);
  const RunResult r = Shell("timeout 60 \"$K\" --plain -r -S .z d lone", kova.path());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "kova: d/fifo: is not a directory or a regular file - ignored\n"
            "kova: d/folderlink: is a symbolic link, left as it is (-c or -f follows it)\n"
            "kova: d/link: is a symbolic link, left as it is (-c or -f follows it)\n");
  EXPECT_NE(Shell("timeout 60 gzip -k -r -S .z d lone", gzip.path()).status, 0);
  EXPECT_EQ(Tree(kova / "d"), Tree(gzip / "d"));
  EXPECT_EQ(Tree(kova / "d"), (std::vector<std::string>{"a", "a.z", "fifo", "folderlink", "link", "s/", "s/b",
                                                        "s/b.z", "s/old.z", "s/t/", "s/t/c", "s/t/c.z"}));
  EXPECT_EQ(ReadFile(kova / "d/s/t/c.z"), VornArchive(kova, "third"));
  EXPECT_EQ(ReadFile(kova / "lone.z"), VornArchive(kova, "a file given beside the folder"));

  // The other modes take the archives: -l, -t, then -d --rm.
  fs::remove(kova / "d/s/old.z");
  const RunResult listed = Guarded({"-lr", "-S", ".z", "d"}, kova.path());
  EXPECT_EQ(listed.status, 0) << listed.err;
  EXPECT_EQ(listed.out,
            "values width         archive        restored    ratio  name\n"
            "     5     3              12               5  240.00%  d/a.z\n"
            "     6     3              14               6  233.33%  d/s/b.z\n"
            "     5     3              12               5  240.00%  d/s/t/c.z\n");
  const RunResult tested = Guarded({"-tvr", "-S", ".z", "d"}, kova.path());
  EXPECT_EQ(tested.status, 0) << tested.err;
  EXPECT_EQ(tested.err.substr(0, tested.err.find("kova: vorn's archive (--plain)")),
            "kova: d/a.z: ok, 5 bytes\nkova: d/s/b.z: ok, 6 bytes\nkova: d/s/t/c.z: ok, 5 bytes\n");
  for (const char* file : {"d/a", "d/s/b", "d/s/t/c"}) fs::remove(kova / file);
  const RunResult restored = Guarded({"-dr", "--rm", "-S", ".z", "d"}, kova.path());
  EXPECT_EQ(restored.status, 0) << restored.err;  // the FIFO and the links have no suffix
  EXPECT_EQ(restored.err, "");
  EXPECT_EQ(Tree(kova / "d"), (std::vector<std::string>{"a", "fifo", "folderlink", "link", "s/", "s/b", "s/t/", "s/t/c"}));
  EXPECT_EQ(ReadFile(kova / "d/s/t/c"), "third");
}

// -r takes only regular files and folders, even with -f (which follows
// links): a FIFO, a link to a FIFO, a device and a link to one are skipped
// in every mode, with gzip's words for them, and never opened. The run is
// bounded (time, file size) so that a kova that read them fails here.
TEST(KovaCommandLine, RecursiveSkipsWhatIsNotARegularFileOrFolderEvenWithForce) {
  if (!FileExists("/usr/bin/gzip") && !FileExists("/bin/gzip")) GTEST_SKIP() << "gzip is not installed";
  const auto makeTree = [](const ScratchDir& dir, const std::string& suffix) {
    fs::create_directories(dir / "d/s");
    fs::create_directories(dir / "tmp");
    WriteFile(dir / ("d/a" + suffix), "");
    ASSERT_EQ(mkfifo((dir / ("d/s/fifo" + suffix)).c_str(), 0600), 0);
    fs::create_symlink("s/fifo" + suffix, dir / ("d/tofifo" + suffix));
    fs::create_symlink("/dev/zero", dir / ("d/zero" + suffix));
  };
  // gzip's lines, as kova words every line: "NAME: reason".
  const auto asKova = [](std::string err) {
    for (size_t at = 0; (at = err.find("gzip: ", at)) != std::string::npos;) {
      err.replace(at, 6, "kova: ");
      err.replace(err.find(" is not", at), 1, ": ");
      at = err.find('\n', at);
    }
    return err;
  };
  ScratchDir gzip;
  makeTree(gzip, "");
  const RunResult theirs = Shell("timeout 10 gzip -rf d", gzip.path());
  EXPECT_EQ(theirs.status, 2) << theirs.err;  // gzip's warning status
  // kova's lines in its names' byte order, gzip's in the folder's.
  const std::string skipped =
      "kova: d/s/fifo: is not a directory or a regular file - ignored\n"
      "kova: d/tofifo: is not a directory or a regular file - ignored\n"
      "kova: d/zero: is not a directory or a regular file - ignored\n";
  const auto sortedLines = [](const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    std::sort(lines.begin(), lines.end());
    return lines;
  };
  EXPECT_EQ(sortedLines(asKova(theirs.err)), sortedLines(skipped));
  const std::string withSuffix = [&] {
    std::string err = skipped;
    for (size_t at = 0; (at = err.find(": is not", at)) != std::string::npos; at += 8) err.insert(at, ".kova");
    return err;
  }();
  const std::vector<std::pair<std::vector<std::string>, std::string>> runs = {
      {{"-rf", "d"}, skipped},
      {{"-r", "-f", "d/zero", "d/s/fifo"}, "kova: d/zero: is not a directory or a regular file - ignored\n"
                                          "kova: d/s/fifo: is not a directory or a regular file - ignored\n"},
      {{"-drf", "d"}, withSuffix},
      {{"-dcrf", "d"}, withSuffix},
      {{"-trf", "d"}, withSuffix},
      {{"-lr", "d"}, withSuffix}};
  for (const auto& [args, err] : runs) {
    std::string joined;
    for (const std::string& arg : args) joined += arg + " ";
    SCOPED_TRACE(joined);
    ScratchDir dir;
    const bool compress = args.front() == "-rf" || args.front() == "-r";
    makeTree(dir, compress ? "" : ".kova");
    if (!compress) WriteFile(dir / "d/a.kova", VornArchive(dir, ""));
    std::string command = "ulimit -f 20000; TMPDIR=tmp timeout 10 \"$K\"";
    for (const std::string& arg : args) command += " " + arg;
    const RunResult r = Shell(command, dir.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, err);
    EXPECT_EQ(fs::is_empty(dir / "tmp"), true);
    EXPECT_TRUE(fs::is_fifo(dir / (compress ? "d/s/fifo" : "d/s/fifo.kova")));
  }
}

// --- Manual page -------------------------------------------------------------

TEST(KovaManual, EveryOptionAndMessageWithoutWarnings) {
  const std::string page = std::string(VORN_SOURCE_DIR) + "/man/kova.1";
  const std::string source = ReadFile(page);
  for (const char* text : {"\\-\\-compress", "\\-\\-decompress", "\\-\\-stdout", "\\-\\-output", "\\-\\-keep",
                           "\\-\\-rm", "\\-\\-force", "\\-\\-test", "\\-\\-list", "\\-\\-range", "\\-\\-threads",
                           "\\-\\-quiet", "\\-\\-verbose", "VORN_THREADS", "TMPDIR", "SIGPIPE",
                           "already exists (\\-f replaces it)", "not a kova archive",
                           "is not written to a terminal", "is not read from a terminal", "is past the end",
                           "needs an archive that can be positioned", "has no listed value", "is the input file",
                           "no copy for the second pass", "changed while it was being compressed",
                           "\\-\\-recursive", "\\-\\-suffix", "\\-\\-fast", "\\-\\-best", ".BR \\-b \", \" \\-\\-range",
                           "is a symbolic link, left as it is", "is not a regular file, left as it is",
                           "not removed: the name now leads to another file", "unrecognized option",
                           "is not a directory or a regular file \\- ignored", "which is left as",
                           "its target is left as it is",
                           "before\nany data is written"}) {
    EXPECT_NE(source.find(text), std::string::npos) << "not in the page: " << text;
  }
  if (!FileExists("/usr/bin/man")) return;
  const RunResult shown = testsupport::Run("/bin/sh", {"-c", "MANWIDTH=80 man -l \"$1\"", "sh", page});
  EXPECT_EQ(shown.status, 0);
  EXPECT_EQ(shown.err, "");
  std::istringstream lines(shown.out);
  for (std::string line; std::getline(lines, line);) {
    size_t columns = 0;  // UTF-8: the bytes that start a character
    for (const unsigned char c : line) columns += (c & 0xC0) != 0x80 ? 1 : 0;
    EXPECT_LE(columns, 80u) << line;
  }
}

}  // namespace
