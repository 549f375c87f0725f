// kova and the sequence kind, end to end: the smaller kind is written
// (--plain forces vorn's), -d, -t, -l and --range read both kinds from
// files and pipes, --region, --region-file and --faidx print byte for byte
// what samtools faidx prints for the original file, and what can't be
// read is refused with a message and status 1 while the rest still prints;
// vornu refuses the new kind as it refuses any file that isn't its archive.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "support/fasta_shapes.h"
#include "support/inputs.h"
#include "support/run.h"

namespace {

using testsupport::ProgramPath;
using testsupport::ReadFile;
using testsupport::RunResult;
using testsupport::ScratchDir;
using testsupport::Shell;
using testsupport::WriteFile;

const char kSamtools[] = "/usr/bin/samtools";

std::string Fasta() {
  testsupport::FastaShape shape;
  shape.records = 5;
  shape.minResidues = 3000;
  shape.maxResidues = 9000;
  shape.iupac = false;
  return testsupport::MakeFasta(shape, 21);
}

TEST(KovaSequence, WritesTheSmallerKindAndReadsBoth) {
  ScratchDir dir;
  const std::string fasta = Fasta();
  WriteFile(dir / "g.fa", fasta);
  const RunResult r = Shell(
      "\"$K\" -k g.fa && \"$K\" --plain -c g.fa > plain.kova && cat g.fa | \"$K\" > piped.kova && "
      "VORN_CHUNK_BYTES=4096 \"$K\" -T4 -c g.fa > threads.kova && "
      "cat g.fa | VORN_CHUNK_BYTES=4096 \"$K\" -T4 > piped-threads.kova && "
      "\"$K\" -dc g.fa.kova > r1 && cat g.fa.kova | \"$K\" -d > r2 && \"$K\" -dc plain.kova > r3 && "
      "\"$K\" -tv g.fa.kova plain.kova && cat g.fa.kova | \"$K\" -t -q && "
      "\"$K\" -b 0:10 -b 1000:300 -b 5:0 g.fa.kova > ranges && "
      // An archive from where its descriptor stands, past other bytes.
      "{ printf junk; cat g.fa.kova; } > off.kova && "
      "( dd bs=4 count=1 of=/dev/null 2>/dev/null; \"$K\" -dc ) < off.kova > r4 && "
      "( dd bs=4 count=1 of=/dev/null 2>/dev/null; \"$K\" -b 1000:300 ) < off.kova > ranges4",
      dir.path());
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string archive = ReadFile(dir / "g.fa.kova");
  EXPECT_EQ(archive.substr(0, 4), "KOVS");
  EXPECT_EQ(ReadFile(dir / "piped.kova"), archive);
  // Both passes in chunks on threads, the first counting for both kinds;
  // from a stream, the second from its copy.
  EXPECT_EQ(ReadFile(dir / "threads.kova"), archive);
  EXPECT_EQ(ReadFile(dir / "piped-threads.kova"), archive);
  EXPECT_EQ(ReadFile(dir / "plain.kova").substr(0, 4), "KOVA");
  EXPECT_LT(archive.size() * 10, fasta.size() * 3);  // 2 bits a base and small tables
  for (const char* restored : {"r1", "r2", "r3", "r4"}) EXPECT_EQ(ReadFile(dir / restored), fasta) << restored;
  EXPECT_EQ(ReadFile(dir / "ranges4"), fasta.substr(1000, 300));
  EXPECT_EQ(r.err, "kova: g.fa.kova: ok, " + std::to_string(fasta.size()) +
                       " bytes (sequence archive: its length and checks match)\nkova: plain.kova: ok, " +
                       std::to_string(fasta.size()) +
                       " bytes\nkova: vorn's archive (--plain) has no room for a check: its "
                       "header, its value list and that every code has a listed value were checked, so a "
                       "truncated one or a changed byte whose code is listed passes\n");
  EXPECT_EQ(ReadFile(dir / "ranges"), fasta.substr(0, 10) + fasta.substr(1000, 300));
}

// A first pass in chunks on threads gives the archive of the pass in
// order, of either kind (the sequence kind without --plain).
TEST(KovaSequence, OneFirstPassInChunksCountsForBothKinds) {
  ScratchDir dir;
  WriteFile(dir / "fasta", Fasta());
  WriteFile(dir / "bytes", testsupport::Generate(testsupport::ValuesFromTo(0, 254), 100000, 5) + "\xff");
  std::string digits = testsupport::Generate("0123456789", 100000, 6);
  digits.back() = 'z';
  WriteFile(dir / "digits", digits);
  const RunResult r = Shell(
      "for f in fasta bytes digits; do VORN_CHUNK_BYTES=4096 \"$K\" -T4 -c $f > $f.t4 && "
      "\"$K\" -T1 -c $f > $f.t1 && VORN_CHUNK_BYTES=4096 \"$K\" -T4 --plain -c $f > $f.plain || exit 1; done",
      dir.path());
  ASSERT_EQ(r.status, 0) << r.err;
  for (const char* f : {"fasta", "bytes", "digits"}) {
    const std::string inOrder = ReadFile(dir / (std::string(f) + ".t1"));
    EXPECT_EQ(ReadFile(dir / (std::string(f) + ".t4")), inOrder) << f;
    // Without --plain every file gets the sequence kind (its raw layout
    // holds any file); --plain vorn's archive.
    EXPECT_EQ(inOrder.substr(0, 4), "KOVS") << f;
    EXPECT_EQ(ReadFile(dir / (std::string(f) + ".plain")).substr(0, 4), "KOVA") << f;
  }
}

// Lines of 60 of `bases` repeated to `n` bases.
std::string Lines(const std::string& bases, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; i += 60) {
    for (size_t j = i; j < std::min(n, i + 60); ++j) out += bases[j % bases.size()];
    out += '\n';
  }
  return out;
}

TEST(KovaSequence, ListSaysTheKindTheWidthAndTheTables) {
  ScratchDir dir;
  WriteFile(dir / "a.fa", ">a\n" + Lines("ACGTTGCA", 2000) + ">b c\nNNNNN" + Lines("acgtt", 600));
  // Digits and line ends with 20 rare letters: 5 bits a byte in the plain
  // kind, 4 in the sequence kind.
  std::string digits(40000, '0');
  for (size_t i = 0; i < digits.size(); ++i) digits[i] = i % 80 == 79 ? '\n' : static_cast<char>('0' + i * 7 % 10);
  for (size_t i = 0; i < 20; ++i) digits[100 + i * 1000] = static_cast<char>('a' + i);
  WriteFile(dir / "digits", digits);
  const RunResult r = Shell("\"$K\" a.fa digits && \"$K\" -l a.fa.kova digits.kova", dir.path());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "values width         archive        restored    ratio  name\n"
            "     4     2             906            2657   34.10%  a.fa.kova\n"
            "  sequence archive, lines (LF): records 2, line runs 4, header bytes 4, case runs 1, "
            "exceptions 1; tables 85 bytes; residues 2605 in 661 bytes\n"
            "    16     4           20297           40000   50.74%  digits.kova\n"
            "  sequence archive, lines (LF): records 1, line runs 1, header bytes 0, case runs 20, "
            "exceptions 14; tables 366 bytes; residues 39500 in 19771 bytes\n");
  // From a pipe, as from the file (the name is standard input's).
  const RunResult piped = Shell("cat a.fa.kova | \"$K\" -l", dir.path());
  ASSERT_EQ(piped.status, 0) << piped.err;
  EXPECT_EQ(piped.out,
            "values width         archive        restored    ratio  name\n"
            "     4     2             906            2657   34.10%  standard input\n"
            "  sequence archive, lines (LF): records 2, line runs 4, header bytes 4, case runs 1, "
            "exceptions 1; tables 85 bytes; residues 2605 in 661 bytes\n");
  EXPECT_EQ(piped.err, "");
}

// What samtools faidx prints for each region on its own, one after the
// other: it stops at the first region it can't fetch, where kova goes on
// to the rest.
std::string SamtoolsOneByOne(const std::string& fasta, const std::vector<std::string>& regions) {
  std::string out;
  for (const std::string& region : regions) out += testsupport::Run(kSamtools, {"faidx", fasta, region}).out;
  return out;
}

class KovaRegions : public ::testing::Test {
 protected:
  void SetUp() override {
    if (access(kSamtools, X_OK) != 0) GTEST_SKIP() << "samtools is not installed";
  }
};

TEST_F(KovaRegions, PrintAsSamtoolsFaidxDoes) {
  ScratchDir dir;
  testsupport::FastaShape shape;
  shape.records = 6;
  shape.crlf = false;
  WriteFile(dir / "g.fa", testsupport::MakeFasta(shape, 3));
  WriteFile(dir / "list", "chr1:1-70\r\n{chr:2}:5-9\nseq*3\n");
  const RunResult ours = Shell(
      "\"$K\" -k g.fa && \"$K\" --faidx g.fa.kova > ours.fai && "
      "\"$K\" --region chr1:10-200 --region x --region-file list --region chr1:1,000-1,100 "
      "--region scaffold_4:5 g.fa.kova",
      dir.path());
  ASSERT_EQ(ours.status, 0) << ours.err;
  EXPECT_EQ(ours.err, "");
  const RunResult theirs = testsupport::Run(
      kSamtools, {"faidx", dir / "g.fa", "chr1:10-200", "x", "chr1:1-70", "{chr:2}:5-9", "seq*3",
                  "chr1:1,000-1,100", "scaffold_4:5"});
  ASSERT_EQ(theirs.status, 0) << theirs.err;
  EXPECT_EQ(ours.out, theirs.out);
  EXPECT_EQ(ReadFile(dir / "ours.fai"), ReadFile(dir / "g.fa.fai"));
}

// --sequence writes the lines layout also where the raw one is smaller (a
// short FASTA, which then has its regions), and refuses a file whose lines
// end both in LF and in CR LF: the message, status 1, no output left, from
// a file, to standard output and from a pipe. Without it the same files
// get the raw layout, which regions name.
TEST(KovaSequence, SequenceAsksForTheLinesLayoutAlsoForMixedLineEnds) {
  ScratchDir dir;
  WriteFile(dir / "short.fa", ">s\nACGTACGTAC\n");
  WriteFile(dir / "mixed.fa", ">a\nACGT\r\nACGT\n");
  WriteFile(dir / "bases", "ACGT\n");  // smaller in the raw layout
  const RunResult forced = Shell(
      "\"$K\" --sequence short.fa && \"$K\" --region s:2-4 short.fa.kova && \"$K\" -o raw.kova bases && "
      "\"$K\" --sequence -o lines.kova bases && \"$K\" -l raw.kova lines.kova | grep -o 'archive, [a-z]*' && "
      "\"$K\" --region s raw.kova",
      dir.path());
  EXPECT_EQ(forced.status, 1);
  EXPECT_EQ(forced.out, ">s:2-4\nCGT\narchive, raw\narchive, lines\n");
  EXPECT_EQ(forced.err,
            "kova: raw.kova: a sequence archive in the raw layout: regions and --faidx need the lines "
            "layout, which kova --sequence writes\n");
  for (const char* made : {"bases", "lines.kova", "raw.kova"}) unlink((dir / made).c_str());
  // Lines that end both ways: the lines layout keeps each run's end, from
  // a file, to standard output, to a named output and from a pipe alike.
  const RunResult mixed = Shell(
      "\"$K\" --sequence -k mixed.fa && \"$K\" --sequence -c mixed.fa > c.kova && "
      "\"$K\" --sequence -o o.kova mixed.fa && cat mixed.fa | \"$K\" --sequence > p.kova && "
      "cmp mixed.fa.kova c.kova && cmp mixed.fa.kova o.kova && cmp mixed.fa.kova p.kova && "
      "\"$K\" -dc mixed.fa.kova | cmp - mixed.fa && \"$K\" -l mixed.fa.kova | grep -o 'archive, lines ([A-Za-z ]*)' && "
      "\"$K\" --region a:3-6 mixed.fa.kova",
      dir.path());
  EXPECT_EQ(mixed.status, 0) << mixed.err;
  EXPECT_EQ(mixed.out, "archive, lines (LF and CR LF)\n>a:3-6\nGTAC\n");
  const RunResult automatic = Shell("\"$K\" -c mixed.fa | \"$K\" -d | cmp - mixed.fa", dir.path());
  EXPECT_EQ(automatic.status, 0) << automatic.err;
  const RunResult options = Shell("\"$K\" --plain --sequence mixed.fa; \"$K\" -d --sequence x.kova", dir.path());
  EXPECT_EQ(options.err,
            "kova: --plain and --sequence can't be combined\n"
            "Usage: kova [OPTION]... [FILE]...  (kova --help for more)\n"
            "kova: --sequence is for compressing\n"
            "Usage: kova [OPTION]... [FILE]...  (kova --help for more)\n");
}

TEST_F(KovaRegions, FailuresAreSaidAndTheRestStillPrints) {
  ScratchDir dir;
  WriteFile(dir / "a.fa", ">a\n" + Lines("ACGT", 600) + ">b\n" + Lines("G", 300));
  WriteFile(dir / "bad.fa", ">a\n" + Lines("ACGT", 6000) + std::string(61, 'A') + "\n");
  const RunResult r = Shell(
      "\"$K\" a.fa bad.fa && \"$K\" --plain -c a.fa > plain.kova; printf junk > junk; "
      "\"$K\" --region nope --region a:2-3 --region a:1-2x --region a:5-3 --region b --region-file missing "
      "a.fa.kova plain.kova junk; echo \"status $?\"; \"$K\" --faidx bad.fa.kova; echo \"status $?\"",
      dir.path());
  // A region that can't be fetched has its header line, as samtools prints it.
  const std::string printed = ">nope\n>a:2-3\nCG\n>a:1-2x\n>a:5-3\n>b\n" + Lines("G", 300);
  EXPECT_EQ(r.out, printed + "status 1\nstatus 1\n");
  EXPECT_EQ(SamtoolsOneByOne(dir / "a.fa", {"nope", "a:2-3", "a:1-2x", "a:5-3", "b"}), printed);
  EXPECT_EQ(r.err,
            "kova: missing: No such file or directory\n"
            "kova: a.fa.kova: region 'nope': no sequence of that name\n"
            "kova: a.fa.kova: region 'a:1-2x': unexpected \"x\" after the region\n"
            "kova: a.fa.kova: region 'a:5-3': the region ends before it begins\n"
            "kova: plain.kova: a plain kova archive: regions and --faidx need the sequence kind's lines "
            "layout, which kova --sequence writes\n"
            "kova: junk: not a kova archive\n"
            "kova: bad.fa.kova: no records as samtools faidx indexes them: different line length in "
            "sequence 'a'\n");
}

// The edges of samtools faidx's reading, as it reads them: a name ends at a
// NUL byte as at a space (samtools keeps names as C strings); a region that
// can't be fetched prints its header line alone. One documented difference:
// samtools wraps a coordinate past 2^64 - 1 round (18446744073709551616 is 0
// there: an empty region, status 0); kova holds it at its largest, so that
// region ends before it begins: the same output, a message and status 1.
// (samtools also stops at the first region it can't fetch; kova prints the
// rest.)
TEST_F(KovaRegions, EdgesAsSamtoolsReadsThem) {
  ScratchDir dir;
  WriteFile(dir / "e.fa", std::string(">h\0\xff rest\n", 10) + Lines("ACGTTGCA", 300) + ">chr1 desc\n" +
                              Lines("GATTACA", 500));
  const std::vector<std::string> regions = {"h", "h:3-9", "chr1:18446744073709551616-5", "nope", "chr1:5-3",
                                            "chr1:2-4"};
  std::string command = "\"$K\" -k e.fa && \"$K\" --faidx e.fa.kova > ours.fai; \"$K\"";
  for (const std::string& region : regions) command += " --region '" + region + "'";
  const RunResult ours = Shell(command + " e.fa.kova", dir.path());
  EXPECT_EQ(ours.out, SamtoolsOneByOne(dir / "e.fa", regions));
  EXPECT_EQ(ReadFile(dir / "ours.fai"), ReadFile(dir / "e.fa.fai"));
  EXPECT_EQ(ours.out.substr(0, 4), ">h\nA");
  EXPECT_EQ(ours.status, 1);
  EXPECT_EQ(ours.err,
            "kova: e.fa.kova: region 'chr1:18446744073709551616-5': the region ends before it begins\n"
            "kova: e.fa.kova: region 'nope': no sequence of that name\n"
            "kova: e.fa.kova: region 'chr1:5-3': the region ends before it begins\n");
  // The difference alone: samtools says 0.
  const RunResult wrapped = testsupport::Run(kSamtools, {"faidx", dir / "e.fa", "chr1:18446744073709551616-5"});
  EXPECT_EQ(wrapped.status, 0);
  EXPECT_EQ(wrapped.out, ">chr1:18446744073709551616-5\n");
}

// A region file is read once for the run, so that one that can be read
// only once (a pipe, standard input as "-", as samtools faidx -r -) gives
// its regions to every archive; "-" for both the regions and an archive
// is refused.
TEST(KovaSequence, RegionFileReadOnceForEveryArchive) {
  ScratchDir dir;
  WriteFile(dir / "a.fa", ">a\n" + Lines("ACGT", 600) + ">b\n" + Lines("G", 300));
  ASSERT_EQ(Shell("\"$K\" a.fa && cp a.fa.kova b.fa.kova", dir.path()).status, 0);
  const std::string twice = ">a:2-3\nCG\n>b:1-2\nGG\n>a:2-3\nCG\n>b:1-2\nGG\n";
  struct Case {
    const char* command;
    int status;
    std::string out;
    std::string err;
  } cases[] = {
      {"printf 'a:2-3\\nb:1-2\\n' | \"$K\" --region-file - a.fa.kova b.fa.kova", 0, twice, ""},
      {"printf 'a:2-3\\nb:1-2\\n' | \"$K\" --region-file /dev/stdin a.fa.kova b.fa.kova", 0, twice, ""},
      {"printf 'b:1-2\\n' | \"$K\" --region a:2-3 --region-file - a.fa.kova b.fa.kova", 0, twice, ""},
      // A blank line is the empty name, as samtools faidx -r reads it: a
      // region that fails; a final line end makes no blank line.
      {"printf 'a:2-3\\n\\nb:1-2\\n' | \"$K\" --region-file - a.fa.kova", 1, ">a:2-3\nCG\n>\n>b:1-2\nGG\n",
       "kova: a.fa.kova: region '': no sequence of that name\n"},
      {"\"$K\" --region-file - < a.fa.kova", 1, "",
       "kova: --region-file - and an archive can't both be standard input\n"
       "Usage: kova [OPTION]... [FILE]...  (kova --help for more)\n"},
      {"\"$K\" --region-file - - a.fa.kova < a.fa.kova", 1, "",
       "kova: --region-file - and an archive can't both be standard input\n"
       "Usage: kova [OPTION]... [FILE]...  (kova --help for more)\n"},
  };
  for (const Case& c : cases) {
    const RunResult r = Shell(c.command, dir.path());
    EXPECT_EQ(r.status, c.status) << c.command;
    EXPECT_EQ(r.out, c.out) << c.command;
    EXPECT_EQ(r.err, c.err) << c.command;
  }
}

TEST(KovaSequence, PlainIsForCompressingAndVornuRefusesTheNewKind) {
  ScratchDir dir;
  WriteFile(dir / "a.fa", Fasta());
  WriteFile(dir / "junk", "KOVXjunk");
  const RunResult usage = Shell("\"$K\" -d --plain a.fa.kova", dir.path());
  EXPECT_EQ(usage.status, 1);
  EXPECT_EQ(usage.err.substr(0, usage.err.find('\n')), "kova: --plain is for compressing");
  ASSERT_EQ(Shell("\"$K\" a.fa", dir.path()).status, 0);
  const RunResult refused = testsupport::Run(ProgramPath("vornu"), {"a.fa.kova", "out"}, dir.path());
  const RunResult other = testsupport::Run(ProgramPath("vornu"), {"junk", "out2"}, dir.path());
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(testsupport::MaskTime(refused.out).substr(refused.out.rfind('\n', refused.out.size() - 2)),
            testsupport::MaskTime(other.out).substr(other.out.rfind('\n', other.out.size() - 2)));
  EXPECT_FALSE(testsupport::FileExists(dir / "out"));
}

TEST(KovaSequence, HelpAndManualNameTheOptions) {
  const RunResult help = testsupport::Run(ProgramPath("kova"), {"--help"});
  const std::string page = ReadFile(std::string(VORN_SOURCE_DIR) + "/man/kova.1");
  for (const char* option : {"--plain", "--sequence", "--region=REGION", "--region-file=FILE", "--faidx"})
    EXPECT_NE(help.out.find(option), std::string::npos) << option;
  for (const char* text : {"\\-\\-plain", "\\-\\-sequence", "\\-\\-region=", "\\-\\-region\\-file=",
                           "\\-\\-faidx", "SEQUENCE ARCHIVES", "damaged sequence archive",
                           "no records as samtools faidx", "holds one line end",
                           "a sequence archive in the raw layout", "no copy of the archive in"})
    EXPECT_NE(page.find(text), std::string::npos) << text;
}

TEST(KovaSequence, DamagedSequenceArchivesAreRefused) {
  ScratchDir dir;
  WriteFile(dir / "g.fa", Fasta());
  ASSERT_EQ(Shell("\"$K\" g.fa", dir.path()).status, 0);
  const std::string archive = ReadFile(dir / "g.fa.kova");
  WriteFile(dir / "cut.fa.kova", archive.substr(0, archive.size() - 1));
  const RunResult r = Shell(
      "\"$K\" -d cut.fa.kova; echo \"status $?\"; cat cut.fa.kova | \"$K\" -dc > piped; echo \"status $?\"; "
      "\"$K\" -t cut.fa.kova; echo \"status $?\"",
      dir.path());
  const std::string damaged =
      "damaged sequence archive: a check fails, its tables don't describe a file, or bytes that are no archive follow it\n";
  EXPECT_EQ(r.out, "status 1\nstatus 1\nstatus 1\n");
  EXPECT_EQ(r.err, "kova: cut.fa.kova: " + damaged + "kova: standard input: " + damaged +
                       "kova: cut.fa.kova: " + damaged);
  EXPECT_FALSE(testsupport::FileExists(dir / "cut.fa"));
}

}  // namespace

namespace {

// Every FASTA file gets the lines layout by default, whatever its records
// cost, so its regions and .fai read as samtools faidx reads them: a small
// one, one of IUPAC codes in random case, one of many short records, one
// whose lines end both in LF and in CR LF.
TEST(KovaSequence, EveryFastaFileGetsItsRegionsByDefault) {
  if (access(kSamtools, X_OK) != 0) GTEST_SKIP() << "samtools is not installed";
  ScratchDir dir;
  std::mt19937 rng(12);
  std::string iupac = ">x\n";
  for (int line = 0; line < 50; ++line) {
    for (int i = 0; i < 60; ++i) iupac += "ACGTRYKMSWBDHVNacgtrykmswbdhvn"[rng() % 30];
    iupac += '\n';
  }
  std::string shortRecords;
  for (int r = 0; r < 20000; ++r) shortRecords += ">r" + std::to_string(r) + "\nACGT\n";
  const std::vector<std::pair<std::string, std::string>> files = {
      {"small.fa", ">chr1\nACGTACGTAA\nCCGG\n"}, {"iupac.fa", iupac}, {"short.fa", shortRecords}};
  for (const auto& [name, text] : files) {
    WriteFile(dir / name, text);
    const std::string record = text.substr(1, text.find('\n') - 1);
    const RunResult r = Shell("\"$K\" -k " + name + " && \"$K\" --region " + record + ":2-9 --region " + record +
                                  " " + name + ".kova",
                              dir.path());
    const RunResult s = testsupport::Run(kSamtools, {"faidx", name, record + ":2-9", record}, dir.path());
    EXPECT_EQ(r.status, 0) << name << r.err;
    EXPECT_EQ(r.out, s.out) << name;
  }
  WriteFile(dir / "mixed.fa", ">a\nACGT\nAC\n>b\r\nGGTT\r\nCA\r\n>c\nAC\r\nGT\n");
  const RunResult mixed = Shell("\"$K\" -k mixed.fa && \"$K\" --region a:1-3 --region b --region c:2-3 mixed.fa.kova && "
                                "\"$K\" --faidx mixed.fa.kova",
                                dir.path());
  EXPECT_EQ(mixed.status, 0) << mixed.err;
  const RunResult regions = testsupport::Run(kSamtools, {"faidx", "mixed.fa", "a:1-3", "b", "c:2-3"}, dir.path());
  EXPECT_EQ(mixed.out, regions.out + ReadFile(dir / "mixed.fa.fai"));
}

}  // namespace
