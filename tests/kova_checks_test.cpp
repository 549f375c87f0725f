// kova over damaged sequence archives: every byte of a small archive of
// each layout flipped, every cut, bytes appended and two archives spliced,
// through every reader (-t, -d on one and four threads to standard output
// and to a file, -b, --region): each refuses with status 1 and one message,
// writes nothing to standard output, and leaves no output file.
#include <gtest/gtest.h>
#include <unistd.h>

#include <iterator>
#include <string>
#include <tuple>
#include <vector>

#include "support/fasta_shapes.h"
#include "support/run.h"

namespace {

using testsupport::ProgramPath;
using testsupport::ReadFile;
using testsupport::RunResult;
using testsupport::ScratchDir;
using testsupport::Shell;
using testsupport::WriteFile;

struct Reader {
  const char* name;
  const char* command;  // $f: the archive; must print nothing to standard output
  bool lines;           // only for the lines layout
};

const Reader kReaders[] = {
    {"-t", "\"$K\" -t \"$f\"", false},
    {"-dc -T1", "\"$K\" -dc -T1 \"$f\"", false},
    {"-dc -T4", "VORN_CHUNK_BYTES=64 \"$K\" -dc -T4 \"$f\"", false},
    {"-d to a file", "\"$K\" -d -f -o out \"$f\"; s=$?; [ ! -e out ] || echo out left; exit $s", false},
    {"-b", "\"$K\" -b 3:40 \"$f\"", false},
    {"--region", "\"$K\" --region chr1:2-30 \"$f\"", true},
};

// Runs `reader` over every archive in folder `cases` (as one shell loop);
// a line for each run that did not refuse cleanly: exit status 1, nothing
// on standard output, one line on standard error.
std::string Misses(const ScratchDir& dir, const Reader& reader) {
  return Shell("for f in cases/*; do (" + std::string(reader.command) +
                   ") >stdout 2>stderr; s=$?; "
                   "if [ $s -ne 1 ] || [ -s stdout ] || [ $(wc -l <stderr) -ne 1 ]; then "
                   "echo \"$f: status $s, $(wc -c <stdout) bytes out, $(cat stderr)\"; fi; done",
               dir.path())
      .out;
}

std::string Fasta() {
  testsupport::FastaShape shape;
  shape.records = 2;
  shape.minResidues = 100;
  shape.maxResidues = 200;
  return testsupport::MakeFasta(shape, 31);
}

std::string Digits() {
  std::string digits(700, '0');
  for (size_t i = 0; i < digits.size(); ++i) digits[i] = "0123456789abcdef"[i * 7 % 16];
  digits.replace(100, 3, "\x80z\x80");
  return digits;
}

// The layout (lines or raw) and the reader.
class DamagedArchives : public ::testing::TestWithParam<std::tuple<bool, size_t>> {};

TEST_P(DamagedArchives, EveryFlipCutAppendAndSpliceIsRefused) {
  const bool lines = std::get<0>(GetParam());
  const Reader& reader = kReaders[std::get<1>(GetParam())];
  if (reader.lines && !lines) GTEST_SKIP() << "regions need the lines layout";
  ScratchDir dir;
  WriteFile(dir / "in", lines ? Fasta() : Digits());
  WriteFile(dir / "other", lines ? Fasta() + ">chr3\nACGT\n" : Digits() + "0123");
  ASSERT_EQ(Shell("\"$K\" -k in other && mkdir cases", dir.path()).status, 0);
  const std::string archive = ReadFile(dir / "in.kova");
  const std::string other = ReadFile(dir / "other.kova");
  ASSERT_EQ(archive.substr(0, 4), "KOVS");
  // It restores, and every reader reads it.
  ASSERT_EQ(Shell("\"$K\" -t in.kova && \"$K\" -dc in.kova | cmp - in", dir.path()).status, 0);
  for (size_t i = 0; i < archive.size(); ++i) {
    std::string flipped = archive;
    flipped[i] = static_cast<char>(flipped[i] ^ (i % 2 == 0 ? 0x01 : 0x80));
    WriteFile(dir / ("cases/flip-" + std::to_string(i)), flipped);
  }
  for (size_t cut = 0; cut < archive.size(); cut += cut < 200 ? 1 : 7) {
    WriteFile(dir / ("cases/cut-" + std::to_string(cut)), archive.substr(0, cut));
  }
  WriteFile(dir / "cases/append-1", archive + std::string(1, '\0'));
  WriteFile(dir / "cases/append-garbage", archive + std::string(100, 'x'));
  WriteFile(dir / "cases/splice", archive.substr(0, archive.size() / 2) + other.substr(other.size() / 2));
  const size_t half = archive.size() / 2;
  WriteFile(dir / "cases/splice-same-length", archive.substr(0, half) + other.substr(half, archive.size() - half));
  EXPECT_EQ(Misses(dir, reader), "") << reader.name;
}

INSTANTIATE_TEST_SUITE_P(
    Readers, DamagedArchives,
    ::testing::Combine(::testing::Bool(), ::testing::Range(size_t{0}, std::size(kReaders))),
    [](const ::testing::TestParamInfo<std::tuple<bool, size_t>>& p) {
      return std::string(std::get<0>(p.param) ? "lines_" : "raw_") + std::to_string(std::get<1>(p.param));
    });

// Every mode that writes to standard output fails, with one message, when
// it can't: a full device (the listing too, which goes through stdio).
TEST(KovaChecks, AFullStandardOutputFailsEveryMode) {
  if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
  ScratchDir dir;
  WriteFile(dir / "g.fa", Fasta());
  ASSERT_EQ(Shell("\"$K\" -k g.fa && \"$K\" --plain -c g.fa > plain.kova", dir.path()).status, 0);
  for (const char* command : {"-l g.fa.kova", "-l plain.kova", "-lv g.fa.kova", "-dc g.fa.kova", "-dc plain.kova",
                              "-b 0:20 g.fa.kova", "-b 0:20 plain.kova", "--faidx g.fa.kova",
                              "--region chr1:1-20 g.fa.kova"}) {
    const RunResult r = Shell("\"$K\" " + std::string(command) + " > /dev/full", dir.path());
    EXPECT_EQ(r.status, 1) << command;
    EXPECT_EQ(r.err, "kova: standard output: No space left on device\n") << command;
  }
}

// Archives one after another (cat a.kova b.kova), as gzip's members: -d
// gives a then b (vorn's archive, which has no length, may be the last),
// from a file, a pipe and on four threads; -t checks them all; -l lists
// each and their sum; --range and --region, which read one archive, refuse
// the file; bytes after an archive that are no archive are damage.
TEST(KovaChecks, ArchivesOneAfterAnotherRestoreAsGzipMembersDo) {
  ScratchDir dir;
  WriteFile(dir / "a.fa", Fasta());
  WriteFile(dir / "b.txt", "hello world\n");
  const RunResult made = Shell(
      "\"$K\" -k a.fa b.txt && \"$K\" --plain -c b.txt > b.plain && cat a.fa.kova b.txt.kova > ab.kova && "
      "cat a.fa.kova b.txt.kova b.plain > abp.kova && cat a.fa b.txt > ab && cat a.fa b.txt b.txt > abp && "
      "cat a.fa.kova > junk.kova && printf junk >> junk.kova",
      dir.path());
  ASSERT_EQ(made.status, 0) << made.err;
  const RunResult r = Shell(
      "\"$K\" -dc ab.kova | cmp - ab && \"$K\" -dc abp.kova | cmp - abp && cat abp.kova | \"$K\" -d | cmp - abp && "
      "VORN_CHUNK_BYTES=64 \"$K\" -d -T4 -o out abp.kova && cmp out abp && \"$K\" -t ab.kova abp.kova",
      dir.path());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out + r.err, "");
  const RunResult list = Shell("\"$K\" -l abp.kova", dir.path());
  EXPECT_EQ(list.status, 0);
  const std::string a = ReadFile(dir / "a.fa.kova"), b = ReadFile(dir / "b.txt.kova"), p = ReadFile(dir / "b.plain");
  const std::string lines = list.out;
  EXPECT_NE(lines.find(" " + std::to_string(a.size()) + " "), std::string::npos) << lines;
  EXPECT_NE(lines.find("abp.kova (archive 1 of 3)\n  sequence archive, lines (LF)"), std::string::npos) << lines;
  EXPECT_NE(lines.find("abp.kova (archive 2 of 3)\n  sequence archive, raw"), std::string::npos) << lines;
  EXPECT_NE(lines.find("              20              12  166.67%  abp.kova (archive 3 of 3)\n"), std::string::npos)
      << lines;
  const std::string total = std::to_string(a.size() + b.size() + p.size());
  EXPECT_NE(lines.find("     -     - " + std::string(15 - total.size(), ' ') + total), std::string::npos) << lines;
  const RunResult refused = Shell(
      "\"$K\" -b 0:5 ab.kova; echo \"status $?\"; \"$K\" --region chr1:1-5 ab.kova; echo \"status $?\"; "
      "\"$K\" -t junk.kova; echo \"status $?\"; \"$K\" -dc junk.kova; echo \"status $?\"",
      dir.path());
  EXPECT_EQ(refused.out, "status 1\nstatus 1\nstatus 1\nstatus 1\n");
  const std::string junk = "kova: junk.kova: damaged sequence archive: a check fails, its tables don't describe a "
                           "file, or bytes that are no archive follow it\n";
  EXPECT_EQ(refused.err,
            "kova: ab.kova: holds 2 archives one after another: --range reads a file of one (kova -d restores them "
            "all, in order)\n"
            "kova: ab.kova: holds 2 archives one after another: --region and --faidx read a file of one (kova -d "
            "restores them all, in order)\n" +
                junk + junk);
}

// The archives of the earlier version (no checks) still restore, test
// and give regions, from a file and from a pipe.
TEST(KovaChecks, VersionOneArchivesStillRead) {
  ScratchDir dir;
  const std::string fixtures = std::string(VORN_SOURCE_DIR) + "/tests/fixtures/";
  const RunResult r = Shell("F=" + fixtures +
                                "; \"$K\" -dc $F/sequence-v1-lines.kova | cmp - $F/v1-lines.fa && "
                                "cat $F/sequence-v1-raw.kova | \"$K\" -dc | cmp - $F/v1-raw.txt && "
                                "\"$K\" -t $F/sequence-v1-lines.kova $F/sequence-v1-raw.kova && "
                                "\"$K\" --region chrM:3-9 $F/sequence-v1-lines.kova",
                            dir.path());
  EXPECT_EQ(r.status, 0) << r.err;
  const std::string fasta = ReadFile(fixtures + "v1-lines.fa");
  const size_t chrM = fasta.find(">chrM");
  const std::string bases = fasta.substr(fasta.find('\n', chrM) + 1, 9);
  EXPECT_EQ(r.out, ">chrM:3-9\n" + bases.substr(2, 7) + "\n");
  EXPECT_EQ(r.err, "");
}

}  // namespace
