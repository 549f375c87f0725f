// Regions and .fai lines of a sequence archive (engine/sequence/region.h) against
// Debian's samtools faidx on the original files: the index of every
// generated shape (or its refusal), and the bytes printed for regions by
// name, with coordinates, past the end, with commas, braces, zero and bad
// syntax.
#include "engine/sequence/region.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

#include "support/fasta_shapes.h"
#include "support/run.h"

namespace {

using testsupport::FastaShape;
using testsupport::MakeFasta;

const char kSamtools[] = "/usr/bin/samtools";

// Keeps the compressed bytes next to the archive opened on them, so the buffer lives as long as
// the archive does. `bytes` is declared first and is therefore destroyed last.
struct Opened {
  std::vector<uint8_t> bytes;
  engine::SequenceArchive archive;
};

// Fills `opened` by reference because gtest's ASSERT macros return without a value and so need a
// void function.
void Open(const std::string& input, Opened& opened) {
  ASSERT_EQ(engine::CompressSequence(reinterpret_cast<const uint8_t*>(input.data()), input.size(),
                                     opened.bytes),
            engine::Status::kOk);
  ASSERT_EQ(engine::OpenSequenceBuffer(opened.bytes.data(), opened.bytes.size(), opened.archive),
            engine::Status::kOk);
}

// What samtools faidx prints for `region`, or the failure, from the index.
std::string Print(const engine::SequenceArchive& archive, const engine::FaiIndex& index,
                  const std::string& region, bool& ok) {
  // The header repeats the region exactly as typed and is written before parsing, so a refused
  // region still yields this one line. CompareWithSamtools expects the same output from samtools
  // when it fails.
  std::string out = ">" + region + "\n";
  engine::RegionSpan span;
  std::string reason;
  ok = engine::ParseRegion(region, index, span, reason) == engine::Status::kOk;
  if (!ok) return out;
  // Built on `out` after the header is in place, so the residues follow it. The callback below
  // passes on each piece as it arrives and returns true to keep the fetch going.
  engine::FastaLines lines(out);
  bool truncated = false;
  EXPECT_EQ(engine::FetchRegion(archive, index, span,
                                [&](const uint8_t* b, size_t n) {
                                  lines.Add(b, n);
                                  return true;
                                },
                                truncated),
            engine::Status::kOk);
  lines.End();
  return out;
}

// Region strings for the index's entries: whole, from a base, spans in and
// past the end, and the grammar's corners.
std::vector<std::string> RegionsFor(const engine::FaiIndex& index, uint32_t seed) {
  // The standard fixes the output of mt19937, so a seed gives the same regions on every run and a
  // failure can be repeated.
  std::mt19937 rng(seed);
  std::vector<std::string> regions;
  for (const auto& e : index.entries) {
    // A name with a colon goes in braces so that its own colon is not taken for the start of the
    // coordinates: `chr:2` becomes `{chr:2}`, then `{chr:2}:1-5`.
    const std::string n = e.name.find(':') != std::string::npos ? "{" + e.name + "}" : e.name;
    // One more than the record's length, which keeps the modulo below from dividing by zero for an
    // empty record and lets a start fall one past the end.
    const uint64_t len = e.length + 1;
    // For a record of 10 bases `len` is 11, so `a` lies in 1 to 11 and `b` is at most 129 beyond
    // it, often past the end.
    const uint64_t a = 1 + rng() % len, b = a + rng() % 130;
    // The first entry is the bare name without braces, even when it holds a colon. For an empty
    // record the span up to `len - 1` becomes `1-0`.
    for (const std::string& r : std::vector<std::string>
         {e.name, n + ":" + std::to_string(a), n + ":" + std::to_string(a) + "-" + std::to_string(b),
          n + ":" + std::to_string(len) + "-" + std::to_string(len + 5), n + ":1-" + std::to_string(len - 1),
          n + ":-" + std::to_string(a), n + ":0-5", n + ":0", n + ":1,0-2,0", n + ":1e1-2e1",
          n + ":5-3", n + ":" + std::to_string(a) + "-", n + ":x", n + ":1-2x", n + ": 3",
          n + ":1k", "{" + e.name, n + ":-5-10", n + ":2-2", std::string("nosuchname"), n + "nosuch:1-2"}) {
      regions.push_back(r);
    }
  }
  return regions;
}

void CompareWithSamtools(const std::string& name, const std::string& input, uint32_t seed) {
  SCOPED_TRACE(name);
  testsupport::ScratchDir dir;
  const std::string fasta = dir / "in.fa";
  testsupport::WriteFile(fasta, input);
  const testsupport::RunResult indexed = testsupport::Run(kSamtools, {"faidx", fasta});
  Opened opened;
  Open(input, opened);
  engine::FaiIndex index;
  std::string reason;
  const engine::Status built = engine::BuildFaiIndex(opened.archive, index, reason);
  // Both sides must accept the input or both refuse it. An agreed refusal ends the comparison on
  // the next line, since there is no index to query.
  ASSERT_EQ(built == engine::Status::kOk, indexed.status == 0) << reason << "\n" << indexed.err;
  if (built != engine::Status::kOk) return;
  // samtools wrote this .fai beside the FASTA in the run above, so that run has to come first.
  ASSERT_EQ(engine::FormatFai(index), testsupport::ReadFile(fasta + ".fai"));

  // The regions that print in one run (samtools stops at the first
  // failure), each failing one alone.
  std::vector<std::string> good;
  std::string expected;
  for (const std::string& region : RegionsFor(index, seed)) {
    bool ok = false;
    const std::string printed = Print(opened.archive, index, region, ok);
    if (ok) {
      good.push_back(region);
      expected += printed;
      continue;
    }
    // A refused region gets a run of its own, which must exit with status 1 and print just what
    // Print returned.
    const testsupport::RunResult alone = testsupport::Run(kSamtools, {"faidx", fasta, region});
    EXPECT_EQ(alone.status, 1) << region << "\n" << alone.err;
    EXPECT_EQ(alone.out, printed) << region;
  }
  // The regions keep the order in which `expected` was built, so the whole output can be compared
  // at once. With none accepted, samtools only indexes the file and prints nothing, which matches
  // an empty `expected`.
  std::vector<std::string> args = {"faidx", fasta};
  args.insert(args.end(), good.begin(), good.end());
  const testsupport::RunResult all = testsupport::Run(kSamtools, args);
  EXPECT_EQ(all.status, 0) << all.err;
  EXPECT_EQ(all.out, expected);
}

class RegionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running. RegionNumber below is a plain TEST,
    // so it runs without samtools.
    if (access(kSamtools, X_OK) != 0) GTEST_SKIP() << "samtools is not installed";
  }
};

TEST_F(RegionTest, GeneratedShapesAgainstSamtools) {
  struct Case {
    const char* name;
    FastaShape shape;
  };
  std::vector<Case> cases;
  cases.push_back({"default", {}});
  FastaShape s;
  s.crlf = true;
  cases.push_back({"crlf", s});
  s = {};
  s.finalNewline = false;
  cases.push_back({"no final newline", s});
  // `s` is not reset here, so this case has both CR LF and the missing final newline.
  s.crlf = true;
  cases.push_back({"crlf, no final newline", s});
  s = {};
  s.blankLines = true;
  s.emptyRecord = true;
  s.records = 7;
  cases.push_back({"blank lines, empty record", s});
  s = {};
  s.bareHeader = true;
  cases.push_back({"bare header", s});
  s = {};
  s.minWidth = s.maxWidth = 60;
  s.minResidues = 0;
  s.maxResidues = 200;
  s.records = 8;
  cases.push_back({"lines of 60, short records", s});
  uint32_t seed = 1;
  for (const Case& c : cases) {
    // The seed runs on across rounds and cases, 1 to 21 for the seven shapes, and drives both the
    // generated file and its regions.
    for (int round = 0; round < 3; ++round, ++seed)
      CompareWithSamtools(c.name, MakeFasta(c.shape, seed), seed);
  }
}

TEST_F(RegionTest, HandMadeShapesAgainstSamtools) {
  const std::pair<const char*, std::string> cases[] = {
      {"names", ">chr1 desc\nACGTACGTAC\nacgtnnNNAC\nACG\n>chr:2\nAAAA\nCC\n>s*3\tx\nGGGGG\n"},
      {"ambiguous", ">a\nACGT\n>a:1-2\nGG\n"},
      {"duplicate", ">a\nAC\n>a\nGGG\n>b\nT\n"},
      {"leading space", "> a b\nACGT\n"},
      {"empty name", ">\nACGT\nAC\n"},
      {"blank after", ">a\nACGT\n\n\n>b\nAC\n"},
      {"blank inside", ">a\nACGT\n\nAC\n>b\nGG\n"},
      {"longer line", ">a\nAC\nACGT\n"},
      {"short then more", ">a\nACGT\nAC\nAC\n"},
      {"preamble", "ACGT\n>a\nAC\n"},
      {"blank preamble", "\n\n>a\nAC\n"},
      {"last record empty", ">a\nAC\n>b\n"},
      {"header only", ">a"},
      {"space line", ">a\nAC GT\nACGT\n>b\nGG\n"},
      {"crlf blank", ">a\r\nACGT\r\n\r\n>b\r\nGG\r\n"},
      {"crlf blank inside", ">a\r\nACGT\r\n\r\nAC\r\n"},
      {"one line", ">x\nNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNN\n"},
      {"empty", ""},
  };
  uint32_t seed = 100;
  // The inputs are fixed here, so the seed only varies the coordinates asked for.
  for (const auto& [name, input] : cases) CompareWithSamtools(name, input, seed++);
}

TEST(RegionNumber, ReadsAsSamtoolsDoes) {
  // Each case holds the text, the value and the count of characters used. `12-3` stops at the dash
  // after 2, leaving the rest of a range unread, while `1.5` uses all 3 characters but gives 1. A
  // count of 0 tells text without a number, such as `x`, from a real zero.
  const std::tuple<const char*, int64_t, size_t> cases[] = {
      {"12", 12, 2},     {"1,000", 1000, 5}, {" +7", 7, 3},  {"-4", -4, 2},  {"2k", 2000, 2},
      {"1.5", 1, 3},     {"1e3", 1000, 3},   {"x", 0, 0},    {"", 0, 0},     {"-", 0, 0},
      {",5", 5, 2},      {"3M", 3000000, 2}, {"12-3", 12, 2},
  };
  for (const auto& [text, value, used] : cases) {
    // No case expects 99, so a call that leaves the count unset fails even where 0 is expected.
    size_t got = 99;
    EXPECT_EQ(engine::ParseRegionNumber(text, got), value) << text;
    EXPECT_EQ(got, used) << text;
  }
}

}  // namespace
