// End-to-end tests of the built compressor: whole standard output (time
// masked), standard error, exit status and the archive, byte for byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <set>
#include <sys/stat.h>
#include <string>
#include <vector>

#include "common/console.h"
#include "support/run.h"

namespace {

using testsupport::Bytes;
using testsupport::FileExists;
using testsupport::MaskTime;
using testsupport::ProgramPath;
using testsupport::ReadFile;
using testsupport::RunResult;
using testsupport::ScratchDir;
using testsupport::WriteFile;

const std::string kBlanks20(20, ' ');

RunResult RunVorn(const std::vector<std::string>& args, const std::string& cwd) {
  return testsupport::Run(ProgramPath("vorn"), args, cwd);
}

using testsupport::Banner;

// What a run prints for its statistics lines.
struct Stats {
  uint64_t total;
  int symbols;
  int bits;
  const char* encoded;  // 2^bits as printed
};

// Whole stdout of a complete run with `in` and `out` as given on the command
// line. An input with no bytes makes each reader report its empty first block.
std::string ExpectedRun(const std::string& in, const std::string& out, const Stats& s) {
  const std::string dots(static_cast<size_t>(std::min<uint64_t>(s.total, 20)), '.');
  const std::string empty = s.total == 0 ? "\nError reading from input stream" : "";
  return Banner() + "\n" + "\n" + in + " opened successfully" + "\n" + out +
         " opened successfully" + empty + "\nCounting Symbols[" + kBlanks20 + "]\r" +
         "Counting Symbols[" + dots + "\nTotal:" + std::to_string(s.total) +
         " Symbols:" + std::to_string(s.symbols) + "\nCode Bits:" + std::to_string(s.bits) +
         " Total Encoded symbol:" + s.encoded + "\nNow Encoding:\n" + "\nPreparing to Write:" +
         "\nWriting Header" + "\nWriting Code Table" + empty + "\nWriting to file[" +
         kBlanks20 + "]\r" + "Writing to file[" + dots + "\nTime:#\n";
}

// Compresses `input` as in.txt into out.dat inside a fresh directory.
struct Compressed {
  RunResult run;
  std::string archive;
};

Compressed Compress(const std::string& input) {
  ScratchDir dir;
  WriteFile(dir / "in.txt", input);
  Compressed c{RunVorn({"in.txt", "out.dat"}, dir.path()), ""};
  if (FileExists(dir / "out.dat")) c.archive = ReadFile(dir / "out.dat");
  return c;
}

// Reference archive: magic, count byte, `list`, then every input byte's
// position in `list` packed at `bits` bits, most significant bit first, the
// last byte filled with zero bits.
std::string ReferenceArchive(const std::string& list, const std::string& input, int bits) {
  std::string archive = "KOVA";
  archive += static_cast<char>(list.size() - 1);
  archive += list;
  uint32_t acc = 0;
  int pending = 0;
  for (char ch : input) {
    const uint32_t code = static_cast<uint32_t>(list.find(ch));
    acc = (acc << bits) | code;
    pending += bits;
    while (pending >= 8) {
      pending -= 8;
      archive += static_cast<char>((acc >> pending) & 0xFF);
    }
  }
  if (pending > 0) archive += static_cast<char>((acc << (8 - pending)) & 0xFF);
  return archive;
}

std::string Range(int from, int to) {  // the byte values from..to, ascending
  std::string s;
  for (int v = from; v <= to; ++v) s += static_cast<char>(v);
  return s;
}

// The lines of `out` as a terminal shows them: "\r" returns to column 0 and
// later text overwrites earlier text.
std::vector<std::string> RenderLines(const std::string& out) {
  std::vector<std::string> lines(1);
  size_t col = 0;
  for (char ch : out) {
    if (ch == '\n') {
      lines.emplace_back();
      col = 0;
    } else if (ch == '\r') {
      col = 0;
    } else {
      std::string& line = lines.back();
      if (col < line.size()) {
        line[col] = ch;
      } else {
        line += ch;
      }
      ++col;
    }
  }
  return lines;
}

TEST(VornRun, FiveBytesWholeOutput) {
  ScratchDir dir;
  WriteFile(dir / "in.txt", "abcab");
  const RunResult r = RunVorn({"in.txt", "out.dat"}, dir.path());
  const std::string expected =
      std::string("\nOstrel Compression-Decompression Agent") + msg::kNotice +
      "\nUsage:vorn inputfile outputfile"
      "\n"
      "\nin.txt opened successfully"
      "\nout.dat opened successfully"
      "\nCounting Symbols[                    ]\r"
      "Counting Symbols[....."
      "\nTotal:5 Symbols:3"
      "\nCode Bits:2 Total Encoded symbol:4"
      "\nNow Encoding:\n"
      "\nPreparing to Write:"
      "\nWriting Header"
      "\nWriting Code Table"
      "\nWriting to file[                    ]\r"
      "Writing to file[....."
      "\nTime:#\n";
  EXPECT_EQ(MaskTime(r.out), expected);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(ReadFile(dir / "out.dat"), Bytes({'K', 'O', 'V', 'A', 0x02, 0x61, 0x62, 0x63, 0x18, 0x40}));
  EXPECT_EQ(ReadFile(dir / "in.txt"), "abcab");
}

// An empty input: both readers report their empty first block, the run goes
// on and writes the magic with a count byte 0 and the one listed value 0x00.
TEST(VornRun, EmptyInputWholeOutput) {
  ScratchDir dir;
  WriteFile(dir / "in.txt", "");
  const RunResult r = RunVorn({"in.txt", "out.dat"}, dir.path());
  const std::string expected =
      std::string("\nOstrel Compression-Decompression Agent") + msg::kNotice +
      "\nUsage:vorn inputfile outputfile"
      "\n"
      "\nin.txt opened successfully"
      "\nout.dat opened successfully"
      "\nError reading from input stream"
      "\nCounting Symbols[                    ]\r"
      "Counting Symbols["
      "\nTotal:0 Symbols:0"
      "\nCode Bits:0 Total Encoded symbol:1"
      "\nNow Encoding:\n"
      "\nPreparing to Write:"
      "\nWriting Header"
      "\nWriting Code Table"
      "\nError reading from input stream"
      "\nWriting to file[                    ]\r"
      "Writing to file["
      "\nTime:#\n";
  EXPECT_EQ(MaskTime(r.out), expected);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(ReadFile(dir / "out.dat"), Bytes({'K', 'O', 'V', 'A', 0x00, 0x00}));
}

struct ArchiveCase {
  const char* name;
  std::string input;
  Stats stats;
  std::string archive;
};

// Longer than one 3200-byte buffer on both sides: 10000 bytes of 37 values
// (width 6, codes crossing byte boundaries), the highest value last.
std::string LongInput() {
  std::string s;
  uint32_t x = 12345;
  for (int i = 0; i < 9999; ++i) {
    x = x * 1103515245u + 12345u;
    s += static_cast<char>(0x20 + 3 * static_cast<int>((x >> 16) % 37));
  }
  s += static_cast<char>(0x20 + 3 * 36);
  return s;
}

std::string LongList() {
  std::string list;
  for (int k = 0; k < 37; ++k) list += static_cast<char>(0x20 + 3 * k);
  return list;
}

TEST(VornArchive, Table) {
  const std::string all = Range(0, 255);
  const std::string long_input = LongInput();
  const std::vector<ArchiveCase> cases = {
      {"bacab", "bacab", {5, 3, 2, "4"}, Bytes({'K', 'O', 'V', 'A', 0x02, 0x61, 0x62, 0x63, 0x48, 0x40})},
      {"digits 101100111", "101100111", {9, 2, 1, "2"},
       Bytes({'K', 'O', 'V', 'A', 0x01, 0x30, 0x31, 0xB3, 0x80})},
      {"abacus", "abacus", {6, 5, 3, "8"},
       Bytes({'K', 'O', 'V', 'A', 0x04, 0x61, 0x62, 0x63, 0x73, 0x75, 0x04, 0x28, 0xC0})},
      {"all 256 ascending", all, {256, 256, 8, "256"}, "KOVA\xFF" + all + all},
      {"00 FF alternating", Bytes({0x00, 0xFF, 0x00, 0xFF, 0x00, 0xFF, 0x00, 0xFF, 0x00}), {9, 2, 1, "2"},
       Bytes({'K', 'O', 'V', 'A', 0x01, 0x00, 0xFF, 0x55, 0x00})},
      {"128 values", Range(0, 127), {128, 128, 7, "128"},
       ReferenceArchive(Range(0, 127), Range(0, 127), 7)},
      {"129 values", Range(0, 128), {129, 129, 8, "256"}, "KOVA\x80" + Range(0, 128) + Range(0, 128)},
      // Width 8, yet 7F has code 00: the codes are not a copy of the input.
      {"129 values 7F..FF", Range(0x7F, 0xFF), {129, 129, 8, "256"},
       "KOVA\x80" + Range(0x7F, 0xFF) + Range(0x00, 0x80)},
      // d c b a d: codes 11 10 01 00 11, list ascending nonetheless.
      {"first seen descending", "dcbad", {5, 4, 2, "4"},
       Bytes({'K', 'O', 'V', 'A', 0x03, 0x61, 0x62, 0x63, 0x64, 0xE4, 0xC0})},
      {"longer than a buffer", long_input, {10000, 37, 6, "64"},
       ReferenceArchive(LongList(), long_input, 6)},
      // One value: listed twice, every byte written as code 1.
      {"single value aaa", "aaa", {3, 1, 1, "2"}, Bytes({'K', 'O', 'V', 'A', 0x01, 0x61, 0x61, 0xE0})},
      // Lowest value last, its code starting after bit 7 of the last byte:
      // the two lowest values trade codes.
      {"lowest last ba", "ba", {2, 2, 1, "2"}, Bytes({'K', 'O', 'V', 'A', 0x01, 0x62, 0x61, 0x40})},
      // Lowest value last, but its code starts in the byte before the last
      // one (bit 7 of 6 bytes * 3 bits - 3): no trade.
      {"lowest last, code crossing", "bcdeaa", {6, 5, 3, "8"},
       Bytes({'K', 'O', 'V', 'A', 0x04, 0x61, 0x62, 0x63, 0x64, 0x65, 0x29, 0xC0, 0x00})},
      {"empty", "", {0, 0, 0, "1"}, Bytes({'K', 'O', 'V', 'A', 0x00, 0x00})},
  };
  for (const ArchiveCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Compressed got = Compress(c.input);
    EXPECT_EQ(MaskTime(got.run.out), ExpectedRun("in.txt", "out.dat", c.stats));
    EXPECT_EQ(got.run.err, "");
    EXPECT_EQ(got.run.status, 0);
    EXPECT_EQ(got.archive, c.archive);
  }
}

// Each meter shows one dot per byte up to 20 bytes and exactly 20 from then
// on; on a terminal each meter line reads label, "[", dots, blanks, "]".
TEST(VornMeter, DotsAndStatisticsBySize) {
  // Inputs of the digits 0 7 4 1 8 5 2 9 6 3 repeated.
  const std::vector<Stats> cases = {
      {1, 1, 1, "2"},          {5, 5, 3, "8"},     {19, 10, 4, "16"},   {20, 10, 4, "16"},
      {21, 10, 4, "16"},       {100, 10, 4, "16"}, {1000, 10, 4, "16"}, {100000, 10, 4, "16"},
  };
  for (const Stats& stats : cases) {
    const uint64_t size = stats.total;
    SCOPED_TRACE("size " + std::to_string(size));
    std::string input;
    for (uint64_t i = 0; i < size; ++i) input += static_cast<char>('0' + (i * 7) % 10);
    const Compressed got = Compress(input);
    EXPECT_EQ(MaskTime(got.run.out), ExpectedRun("in.txt", "out.dat", stats));
    EXPECT_EQ(got.run.err, "");
    EXPECT_EQ(got.run.status, 0);

    const size_t dots = static_cast<size_t>(std::min<uint64_t>(size, 20));
    const std::string shown = std::string(dots, '.') + std::string(20 - dots, ' ') + "]";
    const std::vector<std::string> lines = RenderLines(got.run.out);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "Counting Symbols[" + shown), 1);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "Writing to file[" + shown), 1);
  }
}

struct ErrorCase {
  const char* name;
  std::vector<std::string> args;
  std::string out;
  std::string err;
};

// Runs that end with status 1 in a directory holding in.txt and dir/:
// nothing is created and the input stays as it was.
TEST(VornErrors, UsageAndPaths) {
  const std::string opened = Banner() + "\n" + "\nin.txt opened successfully";
  const std::vector<ErrorCase> cases = {
      {"no arguments", {}, Banner() + "\nInsufficient Args", ""},
      {"one argument", {"in.txt"}, Banner() + "\nInsufficient Args", ""},
      {"missing input", {"missing.txt", "out.dat"}, Banner() + "\n",
       "missing.txt: No such file or directory\n"},
      {"output in a missing directory", {"in.txt", "nodir/out.dat"}, opened,
       "nodir/out.dat: No such file or directory\n"},
      {"output is a directory", {"in.txt", "dir"}, opened, "dir: Is a directory\n"},
      {"output names the input", {"in.txt", "./in.txt"}, opened + "\nInput and output are the same file",
       ""},
  };
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    WriteFile(dir / "in.txt", "abcab");
    std::filesystem::create_directory(dir / "dir");
    const RunResult r = RunVorn(c.args, dir.path());
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.status, 1);
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir.path())) {
      names.insert(entry.path().lexically_relative(dir.path()).string());
    }
    EXPECT_EQ(names, (std::set<std::string>{"in.txt", "dir"}));
    EXPECT_EQ(ReadFile(dir / "in.txt"), "abcab");
  }
}

TEST(VornRun, ExtraArgumentsIgnored) {
  ScratchDir dir;
  WriteFile(dir / "in.txt", "abcab");
  const RunResult r = RunVorn({"in.txt", "out.dat", "extra.dat"}, dir.path());
  EXPECT_EQ(MaskTime(r.out), ExpectedRun("in.txt", "out.dat", {5, 3, 2, "4"}));
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(ReadFile(dir / "out.dat"), Bytes({'K', 'O', 'V', 'A', 0x02, 0x61, 0x62, 0x63, 0x18, 0x40}));
  EXPECT_FALSE(FileExists(dir / "extra.dat"));
}

// An existing, longer output file is emptied and holds only the archive.
// The space vorn reserves for its archive before writing it is the
// archive's exact size: an archive that ends on a block boundary takes no
// block past its end.
TEST(VornArchive, TakesNoSpacePastItsEnd) {
  struct Case {
    std::string alphabet;
    int bits;
  };
  const std::vector<Case> cases = {{"0123456789\n", 4}, {Range(0x20, 0x7E) + "\n", 7}, {Range(0, 255), 8}};
  for (const Case& c : cases) {
    ScratchDir dir;
    struct stat folder {};
    ASSERT_EQ(stat(dir.path().c_str(), &folder), 0);
    const int64_t block = folder.st_blksize;
    const int64_t dataBytes = 2 * block - 5 - static_cast<int64_t>(c.alphabet.size());
    const int64_t length = dataBytes * 8 / c.bits;
    ASSERT_EQ((length * c.bits + 7) / 8, dataBytes);
    std::string input;
    for (int64_t i = 0; i < length; ++i) input += c.alphabet[static_cast<size_t>(i * 7 % static_cast<int64_t>(c.alphabet.size()))];
    WriteFile(dir / "in.txt", input);
    const RunResult r = RunVorn({"in.txt", "out.dat"}, dir.path());
    ASSERT_EQ(r.status, 0) << r.out;
    struct stat archive {};
    ASSERT_EQ(stat((dir / "out.dat").c_str(), &archive), 0);
    EXPECT_EQ(archive.st_size, 2 * block) << c.bits << " bits";
    EXPECT_LE(static_cast<int64_t>(archive.st_blocks) * 512, 2 * block) << c.bits << " bits";
    std::string list = c.alphabet;
    std::sort(list.begin(), list.end(), [](char a, char b) { return static_cast<uint8_t>(a) < static_cast<uint8_t>(b); });
    EXPECT_TRUE(ReadFile(dir / "out.dat") == ReferenceArchive(list, input, c.bits)) << c.bits << " bits";
  }
}

TEST(VornRun, ExistingOutputReplaced) {
  ScratchDir dir;
  WriteFile(dir / "in.txt", "abcab");
  WriteFile(dir / "out.dat", std::string(5000, 'x'));
  const RunResult r = RunVorn({"in.txt", "out.dat"}, dir.path());
  EXPECT_EQ(MaskTime(r.out), ExpectedRun("in.txt", "out.dat", {5, 3, 2, "4"}));
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(ReadFile(dir / "out.dat"), Bytes({'K', 'O', 'V', 'A', 0x02, 0x61, 0x62, 0x63, 0x18, 0x40}));
}

}  // namespace
