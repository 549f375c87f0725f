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

// Many names over several blocks, on threads and on one: names given
// again, parts of reads, names that come again in their block and in a
// later one (the first record is the one), and unknown names among them. samtools fqidx
// stops at the first region it can't fetch, so its output for the regions
// it can fetch, split at their headers, is what kova prints for them; an
// unknown one prints its header and a message and the run ends in status 1.
TEST(KovaFastq, ManyRegionsAcrossBlocksAreSamtoolsFqidxs) {
  if (access(kSamtools, X_OK) != 0) GTEST_SKIP() << "samtools is not installed";
  ScratchDir dir;
  // r6 twice in the first block (the first is samtools' answer), r5 again
  // in the last.
  std::string fastq = Fastq(20000);
  fastq.insert(fastq.find("@r1 "), "@r6 early\nGGCC\n+\nABCD\n");
  fastq += "@r5 later\nACGT\n+\nIIII\n";
  WriteFile(dir / "r.fq", fastq);
  const RunResult listed = Shell("\"$K\" -k r.fq && \"$K\" -l r.fq.kova", dir.path());
  ASSERT_NE(listed.out.find(", blocks 3\n"), std::string::npos) << listed.out << listed.err;
  ASSERT_EQ(testsupport::Run(kSamtools, {"fqidx", dir / "r.fq"}).status, 0);
  std::vector<std::string> regions;
  uint32_t x = 99;
  for (int i = 0; i < 600; ++i) {
    x = x * 1103515245u + 12345u;
    const int read = static_cast<int>((x >> 8) % 20000);
    regions.push_back("r" + std::to_string(read) + (i % 5 == 0 ? ":3-17" : ""));
    if (i % 50 == 0) regions.push_back(regions[regions.size() / 2]);
  }
  regions.insert(regions.end(), {"r5", "r19999", "r0", "r5", "r6", "r6:2-3"});
  const struct {
    const char* region;
    const char* reason;
  } unknown[] = {{"nosuch", "no sequence of that name"},
                 {"r20000", "no sequence of that name"},
                 {"r5 later", "no sequence of that name"},
                 {"r17:9-2", "the region ends before it begins"},
                 {"{r3", "unmatched brace"}};
  std::string known, all;
  for (const std::string& region : regions) known += region + "\n";
  WriteFile(dir / "known", known);
  const RunResult want = testsupport::Run(kSamtools, {"fqidx", dir / "r.fq", "-r", dir / "known"});
  ASSERT_EQ(want.status, 0) << want.err;
  std::string expected, messages;
  size_t at = 0;
  for (size_t k = 0; k < regions.size(); ++k) {
    const size_t end = k + 1 < regions.size() ? want.out.find("\n@" + regions[k + 1] + "\n", at) + 1 : want.out.size();
    ASSERT_NE(end, 0u) << regions[k + 1];
    all += regions[k] + "\n";
    expected += want.out.substr(at, end - at);
    at = end;
    if (k % 150 == 7) {
      const auto& u = unknown[k / 150 % std::size(unknown)];
      all += std::string(u.region) + "\n";
      expected += "@" + std::string(u.region) + "\n";
      messages += "kova: r.fq.kova: region '" + std::string(u.region) + "': " + u.reason + "\n";
    }
  }
  WriteFile(dir / "regions", all);
  for (const char* threads : {"-T1", "-T4", ""}) {
    const RunResult got = Shell(std::string("\"$K\" ") + threads + " --region-file regions r.fq.kova", dir.path());
    EXPECT_EQ(got.out, expected) << threads;
    EXPECT_EQ(got.err, messages) << threads;
    EXPECT_EQ(got.status, 1) << threads;
  }
}

// Archives one after another (`cat`), FASTQ archives among them: -d gives
// each in turn (from a file and a pipe), -t checks them all, -l lists each
// as it lists it alone, named by its place, then their sum; a damaged one
// fails -t and -d; --region and -b refuse a file of several.
TEST(KovaFastq, ArchivesOneAfterAnotherAreReadInTurn) {
  ScratchDir dir;
  const std::string a = Fastq(3000), b = Fastq(50, "\r\n"), c = ">s one\nACGTNNacgt\n>t\nGG\n";
  WriteFile(dir / "a.fq", a);
  WriteFile(dir / "b.fq", b);
  WriteFile(dir / "c.fa", c);
  const RunResult made = Shell("\"$K\" a.fq b.fq && \"$K\" --sequence c.fa && cat a.fq.kova b.fq.kova c.fa.kova > abc.kova &&"
                               "cat c.fa.kova b.fq.kova > cb.kova", dir.path());
  ASSERT_EQ(made.status, 0) << made.err;
  const struct {
    const char* file;
    std::vector<const char*> members;
    std::string restored;
  } cases[] = {{"abc.kova", {"a.fq.kova", "b.fq.kova", "c.fa.kova"}, a + b + c},
               {"cb.kova", {"c.fa.kova", "b.fq.kova"}, c + b}};
  for (const auto& f : cases) {
    SCOPED_TRACE(f.file);
    const std::string file = f.file;
    const RunResult restored = Shell("\"$K\" -dc " + file + " && cat " + file + " | \"$K\" -d && \"$K\" -T4 -dc " + file,
                                     dir.path());
    EXPECT_EQ(restored.status, 0) << restored.err;
    EXPECT_EQ(restored.out, f.restored + f.restored + f.restored);
    const RunResult tested = Shell("\"$K\" -tv " + file, dir.path());
    EXPECT_EQ(tested.status, 0);
    EXPECT_EQ(tested.err, "kova: " + file + ": ok, " + std::to_string(f.restored.size()) + " bytes (" +
                              (file == "abc.kova" ? "FASTQ" : "sequence") + " archive: its length and checks match)\n");
    // Each member's lines as -l gives them for its own file, then the sum.
    std::string want = "values width         archive        restored    ratio  name\n";
    uint64_t size = 0;
    for (size_t i = 0; i < f.members.size(); ++i) {
      std::string alone = Shell(std::string("\"$K\" -l ") + f.members[i], dir.path()).out;
      alone = alone.substr(alone.find('\n') + 1);
      const std::string name = std::string("  ") + f.members[i] + "\n";
      alone.replace(alone.find(name), name.size(),
                    "  " + file + " (archive " + std::to_string(i + 1) + " of " + std::to_string(f.members.size()) + ")\n");
      want += alone;
      size += ReadFile(dir / f.members[i]).size();
    }
    char sum[200];
    std::snprintf(sum, sizeof sum, "%6s %5s %15llu %15zu %7.2f%%  %s\n", "-", "-", static_cast<unsigned long long>(size),
                  f.restored.size(), 100.0 * static_cast<double>(size) / static_cast<double>(f.restored.size()),
                  f.file);
    const RunResult listed = Shell("\"$K\" -l " + file, dir.path());
    EXPECT_EQ(listed.status, 0) << listed.err;
    EXPECT_EQ(listed.out, want + sum);
    const RunResult region = Shell("\"$K\" --region r1 " + file + "; \"$K\" -b 0:4 " + file, dir.path());
    const std::string several = "kova: " + file + ": holds " + std::to_string(f.members.size()) +
                                " archives one after another: ";
    EXPECT_EQ(region.err, several + "--region and --faidx read a file of one (kova -d restores them all, in order)\n" +
                              several + "--range reads a file of one (kova -d restores them all, in order)\n");
    EXPECT_EQ(region.out, "");
  }
  // The second FASTQ archive damaged (a byte of its block data).
  std::string damaged = ReadFile(dir / "abc.kova");
  const size_t second = ReadFile(dir / "a.fq.kova").size() + ReadFile(dir / "b.fq.kova").size() - 40;
  damaged[second] = static_cast<char>(damaged[second] ^ 4);
  WriteFile(dir / "d.kova", damaged);
  const RunResult bad = Shell("\"$K\" -t d.kova; echo $?; \"$K\" -d d.kova; echo $?; ls", dir.path());
  const std::string message =
      "kova: d.kova: damaged FASTQ archive: a check fails, or its head or block table doesn't describe a file\n";
  EXPECT_EQ(bad.out, "1\n1\na.fq\na.fq.kova\nabc.kova\nb.fq\nb.fq.kova\nc.fa\nc.fa.kova\ncb.kova\nd.kova\n");
  EXPECT_EQ(bad.err, message + message);
}

}  // namespace
