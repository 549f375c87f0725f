// The sequence archive (engine/sequence/sequence.h): every shape restores byte for
// byte, in one piece and by any range; the first pass's estimate is the
// archive's size; the alphabet takes the common values' width; an input
// that changes between the passes and damaged archives are refused.
#include "engine/sequence/sequence.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "engine/jobs/job.h"
#include "engine/passes/pipeline.h"

#include "support/engine_files.h"
#include "support/fasta_shapes.h"
#include "support/inputs.h"

namespace {

using engine::SequenceArchive;
using engine::SequenceLayout;
using testsupport::FastaShape;
using testsupport::MakeFasta;

// The archive of `input`, fed to both passes in blocks of `block` bytes.
std::vector<uint8_t> Compress(const std::string& input, size_t block, engine::SequencePlan* plan = nullptr) {
  const auto* p = reinterpret_cast<const uint8_t*>(input.data());
  engine::SequenceCensus census;
  for (size_t at = 0; at < input.size(); at += block)
    census.Add(p + at, std::min(block, input.size() - at));
  census.Finish();
  if (plan != nullptr) *plan = census.plan();
  std::vector<uint8_t> archive;
  const engine::ByteSink out = [&](const uint8_t* b, size_t n) {
    archive.insert(archive.end(), b, b + n);
    return true;
  };
  engine::SequenceWriter writer(census.plan(), out);
  for (size_t at = 0; at < input.size(); at += block)
    EXPECT_EQ(writer.Add(p + at, std::min(block, input.size() - at)), engine::Status::kOk);
  EXPECT_EQ(writer.Finish(), engine::Status::kOk);
  EXPECT_EQ(archive.size(), census.ArchiveSize()) << "the estimate is the size";
  return archive;
}

std::string ReadAll(const SequenceArchive& archive) {
  std::string out;
  const engine::ByteSink sink = [&](const uint8_t* b, size_t n) {
    out.append(reinterpret_cast<const char*>(b), n);
    return true;
  };
  EXPECT_EQ(engine::RestoreSequence(archive, sink, 7), engine::Status::kOk);
  return out;
}

std::string Range(const SequenceArchive& archive, uint64_t offset, size_t n) {
  std::string out(n, '\0');
  EXPECT_EQ(archive.Read(offset, reinterpret_cast<uint8_t*>(out.data()), n), engine::Status::kOk)
      << offset << "+" << n;
  return out;
}

std::string DigitsWithLetters(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s(n, '0');
  for (char& c : s) c = static_cast<char>('0' + rng() % 10);
  for (size_t i = 0; i < 40; ++i) s[rng() % n] = static_cast<char>('a' + rng() % 26);
  return s;
}

// Digits with runs of letters, each of its own letter: the letters that
// don't fit the digits' width are exceptions, one for each run; and
// exceptions side by side ("yz") and one digit apart ("y0y"), of values
// too rare for the alphabet.
std::string DigitsWithLetterRuns(size_t n, uint32_t seed) {
  std::string s = DigitsWithLetters(n, seed);
  for (size_t r = 0; r < 20; ++r) s.replace(100 + r * (n - 200) / 20, 7, 7, static_cast<char>('a' + r));
  for (size_t r = 0; r < 20; ++r) {
    const char y = static_cast<char>(0x80 + 2 * r), z = static_cast<char>(0x81 + 2 * r);
    s.replace(150 + r * (n - 200) / 20, 9, {y, z, '0', y, '0', y, y, z, z});
  }
  return s;
}

struct Shape {
  const char* name;
  std::string bytes;
};

std::vector<Shape> Shapes() {
  FastaShape crlf;
  crlf.crlf = true;
  FastaShape noFinal;
  noFinal.finalNewline = false;
  FastaShape odd;
  odd.blankLines = true;
  odd.emptyRecord = true;
  odd.bareHeader = true;
  odd.records = 6;
  odd.minWidth = 1;
  odd.maxWidth = 3;
  FastaShape plain;
  plain.softMask = plain.nRuns = plain.iupac = false;
  std::string all256 = testsupport::ValuesFromTo(0, 255);
  return {
      {"empty", ""},
      {"gt", ">"},
      {"gt-newline", ">\n"},
      {"gt-gt", ">>>\n>"},
      {"header-only", ">chr1 desc"},
      {"newline", "\n"},
      {"newlines", "\n\n\r\n"},
      {"no-header", "ACGT\nAC\n>a\nGG\n"},
      {"one-base", "A"},
      {"cr-end", "ACGT\r"},
      {"cr-cr-lf", ">a\r\r\nAC\r\r\n"},
      {"lone-crs", "A\rC\rG\n\r\n\r"},
      {"mixed-ends", ">a\r\nACGT\nAC\r\n"},
      {"mixed-in-a-record", ">a\nAC\r\nAC\nAC\r\nAC\r\n\r\n\n>b\r\nA"},
      {"mixed-records", MakeFasta({}, 1) + MakeFasta(crlf, 3) + MakeFasta(noFinal, 4)},
      {"crlf-no-final", ">a\r\nACGT\r\nAC"},
      {"crlf-blank-lines", ">a\r\nAC\r\n\r\nGT\r\n\r\n>b\r\n\r\nA\r\n"},
      {"fasta", MakeFasta({}, 1)},
      {"fasta-plain", MakeFasta(plain, 2)},
      {"fasta-crlf", MakeFasta(crlf, 3)},
      {"fasta-no-final-newline", MakeFasta(noFinal, 4)},
      {"fasta-odd-lines", MakeFasta(odd, 5)},
      {"lowercase-all", ">a\nacgtnacgt\nacg\n"},
      {"n-only", ">n\nNNNNNNNNNN\nNNNNN\n"},
      {"binary", testsupport::Generate(all256, 3000, 6)},
      {"all-values", all256},
      {"digits-rare-letters", DigitsWithLetters(4000, 7)},
      {"digits-letter-runs", DigitsWithLetterRuns(20000, 8)},
      {"text", "The quick brown fox\njumps over the lazy dog.\n\nAgain: THE QUICK BROWN FOX.\n"},
  };
}

class SequenceShapes : public ::testing::TestWithParam<Shape> {};

TEST_P(SequenceShapes, RestoresByteForByteInEveryBlockSize) {
  const std::string& input = GetParam().bytes;
  const std::vector<uint8_t> whole = Compress(input, std::max<size_t>(1, input.size()));
  for (const size_t block : {size_t{1}, size_t{2}, size_t{3}, size_t{64}}) {
    EXPECT_EQ(Compress(input, block), whole) << "block " << block;
  }
  SequenceArchive archive;
  ASSERT_EQ(engine::OpenSequenceBuffer(whole.data(), whole.size(), archive), engine::Status::kOk);
  EXPECT_EQ(archive.size(), input.size());
  EXPECT_EQ(ReadAll(archive), input);
}

TEST_P(SequenceShapes, EveryRangeOfASmallInputIsItsSlice) {
  const std::string input = GetParam().bytes.substr(0, 160);
  const std::vector<uint8_t> bytes = Compress(input, 64);
  SequenceArchive archive;
  ASSERT_EQ(engine::OpenSequenceBuffer(bytes.data(), bytes.size(), archive), engine::Status::kOk);
  for (size_t start = 0; start <= input.size(); ++start) {
    for (size_t n = 0; start + n <= input.size(); ++n) {
      ASSERT_EQ(Range(archive, start, n), input.substr(start, n)) << start << "+" << n;
    }
  }
  uint8_t byte = 0;
  EXPECT_EQ(archive.Read(input.size(), &byte, 1), engine::Status::kRange);
  EXPECT_EQ(archive.Read(UINT64_MAX, &byte, 1), engine::Status::kRange);
}

INSTANTIATE_TEST_SUITE_P(Shapes, SequenceShapes, ::testing::ValuesIn(Shapes()),
                         [](const ::testing::TestParamInfo<Shape>& shape) {
                           std::string name = shape.param.name;
                           std::replace(name.begin(), name.end(), '-', '_');
                           return name;
                         });

// The archive that `plan` gives for `input`.
std::vector<uint8_t> ArchiveOf(const std::string& input, const engine::SequencePlan& plan) {
  std::vector<uint8_t> archive;
  const engine::ByteSink out = [&](const uint8_t* b, size_t n) {
    archive.insert(archive.end(), b, b + n);
    return true;
  };
  engine::SequenceWriter writer(plan, out);
  EXPECT_EQ(writer.Add(reinterpret_cast<const uint8_t*>(input.data()), input.size()), engine::Status::kOk);
  EXPECT_EQ(writer.Finish(), engine::Status::kOk);
  return archive;
}

engine::RunPlan ChunkPlan(unsigned threads, size_t chunkBytes, const engine::FileIo* io = nullptr) {
  engine::RunPlan plan;
  plan.threads = threads;
  plan.chunkBytes = chunkBytes;
  plan.io = io;
  return plan;
}

// The first pass in chunks on threads (named Pipeline* for the
// ThreadSanitizer run) gives the plan, and so the archive, of the pass in
// order: chunks of 1 to 3 bytes put a seam at every byte and between every
// pair (CR LF, a case change, a run of N, a header's '>'), larger ones
// let several seams fall in one line or one run.
TEST_P(SequenceShapes, PipelineCensusInChunksGivesTheArchiveOfTheCensusInOrder) {
  const std::string& input = GetParam().bytes;
  const std::vector<uint8_t> inOrder = Compress(input, std::max<size_t>(1, input.size()));
  const std::string prefix = "before";  // the pass reads from where the input starts
  testsupport::MemoryFile file(prefix + input);
  for (const unsigned threads : {1u, 4u}) {
    for (const size_t chunk : {size_t{1}, size_t{2}, size_t{3}, size_t{5}, size_t{8}, size_t{61}, size_t{1024}}) {
      engine::SequenceCensus census;
      ASSERT_TRUE(engine::CountSequenceFile(file.fd(), prefix.size(), input.size(), ChunkPlan(threads, chunk), census)
                      .ok());
      EXPECT_EQ(census.ArchiveSize(), inOrder.size()) << threads << " threads, chunks of " << chunk;
      EXPECT_EQ(ArchiveOf(input, census.plan()), inOrder) << threads << " threads, chunks of " << chunk;
    }
  }
}

// So does the second pass in chunks on threads: from the plan of the pass
// in order (the caller packs the codes), and from the plan of the first
// pass in the same chunks (the workers pack them, each from where the first
// pass says its residues start).
TEST_P(SequenceShapes, PipelineCensusThenCodesInChunksWriteTheArchiveOfThePassesInOrder) {
  const std::string& input = GetParam().bytes;
  engine::SequencePlan inOrderPlan;
  const std::vector<uint8_t> inOrder = Compress(input, std::max<size_t>(1, input.size()), &inOrderPlan);
  const std::string prefix = "before";
  testsupport::MemoryFile file(prefix + input);
  for (const unsigned threads : {1u, 4u}) {
    for (const size_t chunk : {size_t{1}, size_t{2}, size_t{3}, size_t{5}, size_t{8}, size_t{61}, size_t{1024}}) {
      engine::SequenceCensus census;
      ASSERT_TRUE(engine::CountSequenceFile(file.fd(), prefix.size(), input.size(), ChunkPlan(threads, chunk), census)
                      .ok());
      for (const engine::SequencePlan* plan : {static_cast<const engine::SequencePlan*>(&inOrderPlan), &census.plan()}) {
        std::vector<uint8_t> archive;
        const engine::ByteSink out = [&](const uint8_t* b, size_t n) {
          archive.insert(archive.end(), b, b + n);
          return true;
        };
        ASSERT_EQ(engine::EncodeSequenceFile(file.fd(), prefix.size(), *plan, out, ChunkPlan(threads, chunk)),
                  engine::Status::kOk);
        EXPECT_EQ(archive, inOrder) << threads << " threads, chunks of " << chunk
                                    << (plan == &inOrderPlan ? "" : ", packed on the workers");
      }
    }
  }
}

// Ranges that start and end at every piece of the tables (each header,
// each run of lines, each case run and exception) and one byte to either
// side, against the slice of the original.
TEST(SequenceArchive, RangesAcrossEveryTableBoundary) {
  FastaShape shape;
  shape.records = 12;
  shape.minResidues = 0;
  shape.maxResidues = 3000;
  shape.blankLines = true;
  shape.emptyRecord = true;
  const std::string input = MakeFasta(shape, 11);
  const std::vector<uint8_t> bytes = Compress(input, 4096);
  SequenceArchive archive;
  ASSERT_EQ(engine::OpenSequenceBuffer(bytes.data(), bytes.size(), archive), engine::Status::kOk);
  ASSERT_GT(archive.caseRuns(), 10u);
  ASSERT_GT(archive.exceptions(), 10u);
  std::vector<uint64_t> edges;
  for (const auto& record : archive.records()) {
    edges.insert(edges.end(), {record.at, record.sequenceAt, record.end});
    uint64_t at = record.sequenceAt;
    for (uint64_t r = 0; r < record.runs; ++r) {
      const auto& run = archive.lineRuns()[record.firstRun + r];
      at += (run.length + 1) * run.count;
      edges.insert(edges.end(), {at - run.length - 1, at - 1, at});
    }
  }
  // Case runs and exceptions in file offsets: where their residues lie.
  for (size_t i = 1; i < input.size(); ++i) {
    if (((input[i] == 'N') != (input[i - 1] == 'N') ||
                  (std::islower(input[i]) != 0) != (std::islower(input[i - 1]) != 0)))
      edges.push_back(i);
  }
  std::mt19937 rng(3);
  for (const uint64_t edge : edges) {
    for (const int64_t d : {-1, 0, 1}) {
      const int64_t start = static_cast<int64_t>(edge) + d;
      if (start < 0 || static_cast<uint64_t>(start) > input.size()) continue;
      for (const size_t n : {size_t{0}, size_t{1}, size_t{2}, size_t{61}, size_t(rng() % 5000)}) {
        const size_t len = std::min(n, input.size() - static_cast<size_t>(start));
        ASSERT_EQ(Range(archive, static_cast<uint64_t>(start), len),
                  input.substr(static_cast<size_t>(start), len))
            << start << "+" << len;
      }
    }
  }
}

TEST(SequenceArchive, ResiduesAreTheSequenceLinesCaseAndExceptionsRestored) {
  // Long enough lines that the lines layout is the smaller.
  const std::string line(300, 'C');
  const std::string input = ">a b\nACgtNN" + line + "\nRYac\n>c\n\nttNNAC\n";
  const std::vector<uint8_t> bytes = Compress(input, 5);
  SequenceArchive archive;
  ASSERT_EQ(engine::OpenSequenceBuffer(bytes.data(), bytes.size(), archive), engine::Status::kOk);
  ASSERT_EQ(archive.layout(), SequenceLayout::kLines);
  const std::string residues = "ACgtNN" + line + "RYacttNNAC";
  std::string got(residues.size(), '\0');
  ASSERT_EQ(archive.Residues(0, reinterpret_cast<uint8_t*>(got.data()), got.size()), engine::Status::kOk);
  EXPECT_EQ(got, residues);
  ASSERT_EQ(archive.records().size(), 2u);
  EXPECT_EQ(archive.records()[1].residueAt, 310u);
  EXPECT_EQ(archive.records()[1].residues, 6u);
  EXPECT_EQ(archive.headerText(), "a bc");
}

// The alphabet takes the width of the common values; the rest become
// exceptions.
TEST(SequenceArchive, WidthOfTheCommonValues) {
  struct Case {
    const char* name;
    std::string input;
    SequenceLayout layout;
    int width;
  };
  FastaShape big;
  big.records = 4;
  big.minResidues = big.maxResidues = 20000;
  const Case cases[] = {
      {"fasta", MakeFasta(big, 1), SequenceLayout::kLines, 2},
      {"digits with letters", DigitsWithLetters(100000, 2), SequenceLayout::kRaw, 4},
      {"binary", testsupport::Generate(testsupport::ValuesFromTo(0, 255), 20000, 3),
       SequenceLayout::kRaw, 8},
  };
  for (const Case& c : cases) {
    engine::SequencePlan plan;
    Compress(c.input, 65536, &plan);
    EXPECT_EQ(plan.layout, c.layout) << c.name;
    EXPECT_EQ(plan.width, c.width) << c.name;
  }
  // 2 bits a base and small tables (soft-masked runs and N runs, no rare
  // letters): about a quarter of the file.
  big.iupac = false;
  engine::SequencePlan plan;
  const std::string fasta = MakeFasta(big, 1);
  EXPECT_LT(static_cast<double>(Compress(fasta, 65536, &plan).size()), 0.27 * static_cast<double>(fasta.size()));
}

TEST(SequenceArchive, InputChangedBetweenThePassesIsRefused) {
  const std::string first = MakeFasta({}, 1);
  // An uppercase base between two others, to change alone.
  size_t at = first.size() / 2;
  while (!(std::isupper(first[at - 1]) && first[at] == 'A' && std::isupper(first[at + 1]))) ++at;
  const auto with = [&](char c) {
    std::string s = first;
    s[at] = c;
    return s;
  };
  const std::string others[] = {first + "A", first.substr(0, first.size() - 1), with('Q'),
                                with('a'), with('>'), with('\n')};
  for (const std::string& second : others) {
    engine::SequenceCensus census;
    census.Add(reinterpret_cast<const uint8_t*>(first.data()), first.size());
    census.Finish();
    const engine::ByteSink out = [](const uint8_t*, size_t) { return true; };
    engine::SequenceWriter writer(census.plan(), out);
    engine::Status status = writer.Add(reinterpret_cast<const uint8_t*>(second.data()), second.size());
    if (status == engine::Status::kOk) status = writer.Finish();
    EXPECT_EQ(status, engine::Status::kChanged) << second.size();
  }
}

// Reads that fail at one offset (EIO).
class FailingReads : public engine::FileIo {
 public:
  explicit FailingReads(uint64_t at) : at_(at) {}
  bool ReadUpTo(int fd, uint8_t* dst, size_t n, uint64_t offset, size_t& got) const override {
    if (at_ >= offset && at_ < offset + n) {
      errno = EIO;
      return false;
    }
    return engine::FileIo::ReadUpTo(fd, dst, n, offset, got);
  }

 private:
  uint64_t at_;
};

// A read error in any chunk, and a file shorter than its planned size,
// fail the first pass as on one thread: engine::Fault::kRead with the
// read's errno (EIO for a file that ended first, as engine::ReadAt says it).
TEST(PipelineSequenceCensus, AFailedReadOrAShorterFileFailsThePassOnEveryThreadCount) {
  const std::string input = MakeFasta({}, 11);
  testsupport::MemoryFile file(input);
  constexpr size_t kChunkBytes = 64;
  for (const unsigned threads : {1u, 4u}) {
    for (const uint64_t at : {uint64_t{0}, uint64_t{kChunkBytes * 3 + 7}, uint64_t{input.size() - 1}}) {
      const FailingReads io(at);
      engine::SequenceCensus census;
      const engine::Result result =
          engine::CountSequenceFile(file.fd(), 0, input.size(), ChunkPlan(threads, kChunkBytes, &io), census);
      EXPECT_EQ(result.fault, engine::Fault::kRead) << threads << " threads, at " << at;
      EXPECT_EQ(result.error, EIO);
    }
    engine::SequenceCensus census;
    const engine::Result result =
        engine::CountSequenceFile(file.fd(), 0, input.size() + 100, ChunkPlan(threads, kChunkBytes), census);
    EXPECT_EQ(result.fault, engine::Fault::kRead);
    EXPECT_EQ(result.error, EIO);
  }
}

// Both passes in chunks on a FASTA whose chunks hold more residues than
// the writer encodes at a time, on chunks that are not a multiple of 8.
TEST(PipelineSequenceCodes, ChunksLargerThanTheWritersBlockWriteTheArchiveOfThePassesInOrder) {
  FastaShape shape;
  shape.records = 4;
  shape.minResidues = 60000;
  shape.maxResidues = 90000;
  // Then records in lines long enough to go to the kernels on their own,
  // beside short ones gathered.
  FastaShape longLines = shape;
  longLines.minWidth = 3000;
  longLines.maxWidth = 9000;
  const std::string input = MakeFasta(shape, 13) + MakeFasta(longLines, 14);
  engine::SequencePlan plan;
  const std::vector<uint8_t> inOrder = Compress(input, input.size(), &plan);
  testsupport::MemoryFile file(input);
  for (const unsigned threads : {1u, 4u}) {
    for (const size_t chunk : {size_t{4093}, size_t{70001}, size_t{200003}, size_t{65536}, size_t{131072}}) {
      engine::SequenceCensus census;
      ASSERT_TRUE(engine::CountSequenceFile(file.fd(), 0, input.size(), ChunkPlan(threads, chunk), census).ok());
      EXPECT_EQ(ArchiveOf(input, census.plan()), inOrder) << threads << " threads, chunks of " << chunk;
      std::vector<uint8_t> archive;
      const engine::ByteSink out = [&](const uint8_t* b, size_t n) {
        archive.insert(archive.end(), b, b + n);
        return true;
      };
      ASSERT_EQ(engine::EncodeSequenceFile(file.fd(), 0, plan, out, ChunkPlan(threads, chunk)), engine::Status::kOk);
      EXPECT_EQ(archive, inOrder) << threads << " threads, chunks of " << chunk;
      archive.clear();
      ASSERT_EQ(engine::EncodeSequenceFile(file.fd(), 0, census.plan(), out, ChunkPlan(threads, chunk)), engine::Status::kOk);
      EXPECT_EQ(archive, inOrder) << threads << " threads, chunks of " << chunk << ", packed on the workers";
    }
  }
}

// The second pass in chunks refuses what the pass in order refuses (an
// input changed since the first pass: a byte, shorter, longer) and fails
// on a read error in any chunk, on every thread count.
TEST(PipelineSequenceCodes, AChangedInputOrAFailedReadFailsThePassOnEveryThreadCount) {
  const std::string first = MakeFasta({}, 12);
  engine::SequenceCensus census;
  census.Add(reinterpret_cast<const uint8_t*>(first.data()), first.size());
  census.Finish();
  const engine::ByteSink out = [](const uint8_t*, size_t) { return true; };
  constexpr size_t kChunkBytes = 64;
  std::string changedByte = first;
  changedByte[first.size() / 2] = changedByte[first.size() / 2] == 'A' ? 'C' : 'A';
  // A line end one byte later: the residues of the chunks after it start
  // one later than the first pass found.
  std::string movedLine = first;
  const size_t lf = movedLine.find('\n', first.size() / 2);
  std::swap(movedLine[lf], movedLine[lf + 1]);
  ASSERT_NE(movedLine[lf], '>');
  testsupport::MemoryFile original(first);
  engine::SequenceCensus inChunks;
  ASSERT_TRUE(engine::CountSequenceFile(original.fd(), 0, first.size(), ChunkPlan(4, kChunkBytes), inChunks).ok());
  for (const std::string& second : {changedByte, movedLine, first.substr(0, first.size() - 70), first + "ACGT\n"}) {
    testsupport::MemoryFile file(second);
    EXPECT_EQ(engine::EncodeSequenceFile(file.fd(), 0, inChunks.plan(), out, ChunkPlan(4, kChunkBytes)),
              engine::Status::kChanged)
        << second.size() << " bytes, packed on the workers";
  }
  for (const unsigned threads : {1u, 4u}) {
    for (const std::string& second : {changedByte, movedLine, first.substr(0, first.size() - 70), first + "ACGT\n"}) {
      testsupport::MemoryFile file(second);
      EXPECT_EQ(engine::EncodeSequenceFile(file.fd(), 0, census.plan(), out, ChunkPlan(threads, kChunkBytes)),
                engine::Status::kChanged)
          << threads << " threads, " << second.size() << " bytes";
    }
    testsupport::MemoryFile file(first);
    for (const uint64_t at : {uint64_t{0}, uint64_t{kChunkBytes * 3 + 7}, uint64_t{first.size() - 1}}) {
      const FailingReads io(at);
      errno = 0;
      EXPECT_EQ(engine::EncodeSequenceFile(file.fd(), 0, census.plan(), out, ChunkPlan(threads, kChunkBytes, &io)),
                engine::Status::kIo)
          << threads << " threads, at " << at;
      EXPECT_EQ(errno, EIO);
    }
    const engine::ByteSink full = [](const uint8_t*, size_t) {
      errno = ENOSPC;
      return false;
    };
    EXPECT_EQ(engine::EncodeSequenceFile(file.fd(), 0, census.plan(), full, ChunkPlan(threads, kChunkBytes)),
              engine::Status::kIo);
  }
}

// Every truncation is refused; every bit flipped either is refused when
// opened or reads without a fault (the tables are checked, the codes may
// restore other bytes, as in the plain kind).
TEST(SequenceArchive, DamagedArchivesAreRefusedCleanly) {
  FastaShape shape;
  shape.records = 3;
  shape.maxResidues = 120;
  const std::string input = MakeFasta(shape, 9);
  const std::vector<uint8_t> bytes = Compress(input, 64);
  for (size_t cut = 0; cut < bytes.size(); ++cut) {
    SequenceArchive archive;
    const engine::Status status = engine::OpenSequenceBuffer(bytes.data(), cut, archive);
    EXPECT_EQ(status, cut < 4 ? engine::Status::kNotArchive : engine::Status::kDamaged) << cut;
  }
  for (size_t bit = 0; bit < bytes.size() * 8; ++bit) {
    std::vector<uint8_t> flipped = bytes;
    flipped[bit / 8] = static_cast<uint8_t>(flipped[bit / 8] ^ (1u << (bit % 8)));
    SequenceArchive archive;
    const engine::Status status = engine::OpenSequenceBuffer(flipped.data(), flipped.size(), archive);
    if (bit < 32) {
      EXPECT_EQ(status, engine::Status::kNotArchive) << bit;
      continue;
    }
    if (status != engine::Status::kOk) {
      EXPECT_EQ(status, engine::Status::kDamaged) << bit;
      continue;
    }
    std::string out(archive.size(), '\0');
    const engine::Status read = archive.Read(0, reinterpret_cast<uint8_t*>(out.data()), out.size());
    EXPECT_TRUE(read == engine::Status::kOk || read == engine::Status::kDamaged) << bit;
  }
}

TEST(SequenceArchive, CountsThatClaimMoreThanTheArchiveHoldsAreRefused) {
  const std::vector<uint8_t> good = Compress(">a\nACGT\n", 64);
  for (size_t field = 8; field < engine::kSequenceHeadSize; field += 8) {
    for (const uint64_t value : {uint64_t{1} << 60, UINT64_MAX, uint64_t{3}}) {
      std::vector<uint8_t> bytes = good;
      for (int i = 0; i < 8; ++i) bytes[field + i] = static_cast<uint8_t>(value >> (8 * i));
      SequenceArchive archive;
      EXPECT_EQ(engine::OpenSequenceBuffer(bytes.data(), bytes.size(), archive), engine::Status::kDamaged)
          << field << " " << value;
    }
  }
}

// The engine's RestoreJob restores a sequence archive for a front end that
// asks for the kind (kova), from a file and from a pipe, and refuses it as
// not an archive otherwise (vornu, libvorn's file functions).
TEST(SequenceArchive, RestoreJobTakesTheKindOnlyWhenAsked) {
  const std::string input = MakeFasta({}, 4);
  const std::vector<uint8_t> bytes = Compress(input, 4096);
  const auto restore = [&](bool asked, bool pipe, std::string& out) {
    int fds[2];
    std::thread writer;
    int archive = -1;
    if (pipe) {
      EXPECT_EQ(::pipe(fds), 0);
      archive = fds[0];
      writer = std::thread([&] {
        EXPECT_EQ(write(fds[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        close(fds[1]);
      });
    } else {
      archive = memfd_create("sequence-archive", 0);
      EXPECT_EQ(write(archive, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
      lseek(archive, 0, SEEK_SET);
    }
    const int output = memfd_create("restored", 0);
    engine::Control control;
    control.sequenceArchives = asked;
    engine::Result result;
    {
      engine::RestoreJob job(archive, control);
      result = job.ReadHead();
      if (result.ok()) {
        EXPECT_EQ(job.facts().kind, engine::ArchiveKind::kSequence);
        EXPECT_EQ(job.restored(), input.size());
        result = job.Restore(output, {});
      }
    }
    if (writer.joinable()) {
      // A refused pipe is left unread: drain it so that the writer ends.
      char sink[4096];
      while (read(archive, sink, sizeof sink) > 0) {
      }
      writer.join();
    }
    out.assign(static_cast<size_t>(lseek(output, 0, SEEK_END)), '\0');
    EXPECT_EQ(pread(output, out.data(), out.size(), 0), static_cast<ssize_t>(out.size()));
    close(output);
    close(archive);
    return result.fault;
  };
  for (const bool pipe : {false, true}) {
    std::string out;
    EXPECT_EQ(restore(false, pipe, out), engine::Fault::kNotArchive) << pipe;
    EXPECT_EQ(restore(true, pipe, out), engine::Fault::kNone) << pipe;
    EXPECT_EQ(out, input) << pipe;
  }
}

}  // namespace
