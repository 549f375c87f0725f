// kova and the FASTQ kind, end to end: plain four-line FASTQ is written as
// the FASTQ kind (from a file, a pipe, on threads), -d, -t, -l and -b read
// it, --region, --region-file and --faidx print byte for byte what samtools
// fqidx prints for the original file, any other file keeps the kind it had, and a damaged FASTQ archive is
// refused by -t and -d with a message and status 1, writing nothing.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/run.h"

namespace {

using testsupport::ProgramPath;
using testsupport::ReadFile;
using testsupport::RunResult;
using testsupport::ScratchDir;
using testsupport::Shell;
using testsupport::WriteFile;

// `records` reads of 30 to 80 bases (N among them) with names that carry
// a comment, and phred+33 qualities.
std::string Fastq(int records, const char* end = "\n") {
  std::string out;
  uint32_t x = 12345;
  const auto next = [&x] { return x = x * 1103515245u + 12345u, (x >> 16) & 0x7fff; };
  for (int i = 0; i < records; ++i) {
    const int n = 30 + static_cast<int>(next() % 51);
    std::string bases, quals;
    for (int j = 0; j < n; ++j) {
      bases += "ACGTACGTN"[next() % 9];
      quals += static_cast<char>('#' + next() % 40);
    }
    out += "@r" + std::to_string(i) + " lane:" + std::to_string(i % 4) + end + bases + end + "+" + end + quals + end;
  }
  return out;
}

TEST(KovaFastq, WritesFastqAsItsKindAndReadsIt) {
  ScratchDir dir;
  const std::string fastq = Fastq(3000);
  WriteFile(dir / "r.fq", fastq);
  WriteFile(dir / "crlf.fq", Fastq(50, "\r\n"));
  const RunResult r = Shell(
      "\"$K\" -k r.fq && cat r.fq | \"$K\" > piped.kova && \"$K\" -T4 -c r.fq > threads.kova && "
      "\"$K\" -dc r.fq.kova > r1 && cat r.fq.kova | \"$K\" -d > r2 && \"$K\" -T4 -dc r.fq.kova > r3 && "
      "\"$K\" -k crlf.fq && \"$K\" -dc crlf.fq.kova > r4 && "
      "\"$K\" -tv r.fq.kova && cat r.fq.kova | \"$K\" -t && \"$K\" -l r.fq.kova crlf.fq.kova > list && "
      "\"$K\" -b 0:10 -b 50000:300 r.fq.kova > ranges",
      dir.path());
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string archive = ReadFile(dir / "r.fq.kova");
  EXPECT_EQ(archive.substr(0, 4), "KOVQ");
  EXPECT_EQ(ReadFile(dir / "piped.kova"), archive);
  EXPECT_EQ(ReadFile(dir / "threads.kova"), archive);
  for (const char* restored : {"r1", "r2", "r3"}) EXPECT_EQ(ReadFile(dir / restored), fastq) << restored;
  EXPECT_EQ(ReadFile(dir / "r4"), Fastq(50, "\r\n"));
  EXPECT_EQ(r.err, "kova: r.fq.kova: ok, " + std::to_string(fastq.size()) +
                       " bytes (FASTQ archive: its length and checks match)\n");
  const std::string crlf = ReadFile(dir / "crlf.fq.kova");
  const std::string list = ReadFile(dir / "list");
  EXPECT_EQ(list.substr(0, list.find('\n') + 1), "values width         archive        restored    ratio  name\n");
  EXPECT_NE(list.find("  FASTQ archive, LF: records 3000, blocks 1\n"), std::string::npos) << list;
  EXPECT_NE(list.find("  FASTQ archive, CR LF: records 50, blocks 1\n"), std::string::npos) << list;
  EXPECT_NE(list.find(" " + std::to_string(archive.size()) + " "), std::string::npos) << list;
  EXPECT_NE(list.find(" " + std::to_string(crlf.size()) + " "), std::string::npos) << list;
  EXPECT_EQ(ReadFile(dir / "ranges"), fastq.substr(0, 10) + fastq.substr(50000, 300));
}

// Files that are not plain four-line FASTQ keep the sequence kind, and
// their bytes.
TEST(KovaFastq, OtherFilesKeepTheSequenceKind) {
  ScratchDir dir;
  const std::string fastq = Fastq(20);
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"stray", fastq + "stray\n"},
      {"multiline", "@a\nACGT\nACGT\n+\nIIII\nIIII\n"},
      {"short-quals", "@a\nACGT\n+\nIII\n"},
      {"empty", ""},
  };
  for (const auto& c : cases) {
    WriteFile(dir / c.name, c.bytes);
    const RunResult r = Shell(std::string("\"$K\" -k ") + c.name + " && \"$K\" -dc " + c.name + ".kova", dir.path());
    ASSERT_EQ(r.status, 0) << c.name << r.err;
    EXPECT_EQ(ReadFile(dir / (std::string(c.name) + ".kova")).substr(0, 4), "KOVS") << c.name;
    EXPECT_EQ(r.out, c.bytes) << c.name;
  }
}

TEST(KovaFastq, DamagedArchivesAreRefusedByTestAndRestore) {
  ScratchDir dir;
  WriteFile(dir / "r.fq", Fastq(3000));
  ASSERT_EQ(Shell("\"$K\" r.fq", dir.path()).status, 0);
  const std::string archive = ReadFile(dir / "r.fq.kova");
  const std::string damaged =
      "damaged FASTQ archive: a check fails, or its head or block table doesn't describe a file\n";
  // A byte changed in the head, the block table, the block data and the
  // tail; the archive cut short.
  const struct {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"head", std::string(archive).replace(40, 1, 1, static_cast<char>(archive[40] ^ 1))},
      {"table", std::string(archive).replace(140, 1, 1, static_cast<char>(archive[140] ^ 1))},
      {"data", std::string(archive).replace(archive.size() / 2, 1, 1,
                                            static_cast<char>(archive[archive.size() / 2] ^ 0x40))},
      {"tail", std::string(archive).replace(archive.size() - 3, 1, 1,
                                            static_cast<char>(archive[archive.size() - 3] ^ 1))},
      {"cut", archive.substr(0, archive.size() - 100)},
  };
  for (const auto& c : cases) {
    WriteFile(dir / "d.kova", c.bytes);
    const RunResult tested = Shell("\"$K\" -t d.kova", dir.path());
    EXPECT_EQ(tested.status, 1) << c.what;
    EXPECT_EQ(tested.err, "kova: d.kova: " + damaged) << c.what;
    const RunResult restored = Shell("\"$K\" -d d.kova; echo $?; ls", dir.path());
    EXPECT_EQ(restored.out, "1\nd.kova\nr.fq\nr.fq.kova\n") << c.what;  // no d
    EXPECT_EQ(restored.err, "kova: d.kova: " + damaged) << c.what;
  }
}

const char kSamtools[] = "/usr/bin/samtools";

// Regions and the .fai against samtools fqidx, over short reads (LF and
// CR LF) and reads longer than its lines of 60, a name given twice, and
// regions of every shape: whole, inside, past the end, empty, reversed,
// braced, unknown.
TEST(KovaFastq, RegionsAndFaiAreSamtoolsFqidxs) {
  if (access(kSamtools, X_OK) != 0) GTEST_SKIP() << "samtools is not installed";
  ScratchDir dir;
  std::string longReads;
  for (int i = 0; i < 5; ++i) {
    const std::string bases(150 + 37 * i, "ACGT"[i % 4]), quals(150 + 37 * i, static_cast<char>('!' + 3 * i));
    longReads += "@long" + std::to_string(i) + "\n" + bases + "\n+\n" + quals + "\n";
  }
  const struct {
    const char* name;
    std::string bytes;
  } files[] = {
      {"short.fq", Fastq(200)},
      {"crlf.fq", Fastq(30, "\r\n")},
      {"long.fq", longReads + "@long1 again\nAC\n+\nII\n"},
  };
  const std::vector<std::string> regions = {"r0", "r7:3-20", "r7:40-200", "r7:90-100", "r7:5", "r7:10-5",
                                            "{r7}:1-3", "r7:0-3", "nosuch", "long1", "long3:50-130",
                                            "long4:1-1000"};
  for (const auto& f : files) {
    SCOPED_TRACE(f.name);
    WriteFile(dir / f.name, f.bytes);
    ASSERT_EQ(Shell(std::string("\"$K\" -k ") + f.name, dir.path()).status, 0);
    ASSERT_EQ(ReadFile(dir / (std::string(f.name) + ".kova")).substr(0, 4), "KOVQ");
    ASSERT_EQ(testsupport::Run(kSamtools, {"fqidx", dir / f.name}).status, 0);
    const RunResult fai = Shell(std::string("\"$K\" --faidx ") + f.name + ".kova", dir.path());
    EXPECT_EQ(fai.status, 0) << fai.err;
    EXPECT_EQ(fai.out, ReadFile(dir / (std::string(f.name) + ".fai")));
    // The region file with the regions samtools prints (it stops at the
    // first it can't fetch, where kova goes on as it does for FASTA).
    std::string lines;
    for (const std::string& region : regions) {
      const RunResult want = testsupport::Run(kSamtools, {"fqidx", dir / f.name, region});
      const RunResult got = Shell(std::string("\"$K\" --region '") + region + "' " + f.name + ".kova", dir.path());
      EXPECT_EQ(got.out, want.out) << region;
      EXPECT_EQ(got.status, want.status) << region << got.err;
      if (want.status == 0) lines += region + "\n";
    }
    WriteFile(dir / "regions", lines);
    const RunResult want = testsupport::Run(kSamtools, {"fqidx", dir / f.name, "-r", dir / "regions"});
    const RunResult got = Shell(std::string("\"$K\" --region-file regions ") + f.name + ".kova", dir.path());
    EXPECT_EQ(got.out, want.out);
    EXPECT_EQ(got.status, want.status) << got.err;
  }
}

}  // namespace
