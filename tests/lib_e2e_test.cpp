// The library against the built programs: vorn_compress writes vorn's
// archive byte for byte, vorn_decompress restores what vornu restores, and
// both refuse the same damaged archives.
#include <gtest/gtest.h>
#include <sys/xattr.h>
#include <vorn.h>

#include <cerrno>
#include <filesystem>
#include <iterator>
#include <string>
#include <vector>

#include "support/archive_model.h"
#include "support/inputs.h"
#include "support/lib_calls.h"
#include "support/run.h"

namespace {

using testsupport::Alphabet;
using testsupport::Generate;
using testsupport::LibCompress;
using testsupport::LibDecompress;
using testsupport::Lowest;
using testsupport::ProgramPath;
using testsupport::ReadFile;
using testsupport::RunResult;
using testsupport::ScratchDir;
using testsupport::ValuesFromTo;
using testsupport::WidthFor;
using testsupport::WriteFile;

// Compresses `data` with vorn and with the library, restores vorn's archive
// with vornu and with the library, and compares.
void ExpectSameAsPrograms(const ScratchDir& dir, const std::string& data) {
  // The names f, a and g are reused on each call, so one scratch directory serves a whole loop of
  // inputs. A failed ASSERT leaves this helper but not its caller, which goes on with its next
  // input.
  WriteFile(dir / "f", data);
  const RunResult packed = testsupport::Run(ProgramPath("vorn"), {"f", "a"}, dir.path());
  ASSERT_EQ(packed.status, 0);
  const std::string archive = ReadFile(dir / "a");
  const testsupport::LibResult compressed = LibCompress(data);
  ASSERT_EQ(compressed.status, VORN_OK);
  ASSERT_TRUE(testsupport::SameBytes(compressed.bytes, archive));
  // Callers size their buffers with vorn_compress_bound before compressing, so the real archive
  // must not be longer.
  EXPECT_LE(archive.size(), vorn_compress_bound(data.size()));

  const RunResult restored = testsupport::Run(ProgramPath("vornu"), {"a", "g"}, dir.path());
  ASSERT_EQ(restored.status, 0);
  const testsupport::LibResult decompressed = LibDecompress(archive);
  ASSERT_EQ(decompressed.status, VORN_OK);
  ASSERT_TRUE(testsupport::SameBytes(decompressed.bytes, ReadFile(dir / "g")));
  uint64_t size = 0;
  ASSERT_EQ(vorn_restored_size(archive.data(), archive.size(), &size), VORN_OK);
  EXPECT_EQ(size, data.size());
}

TEST(LibAgainstPrograms, TheMendedCasesAndTheFormatsExamples) {
  ScratchDir dir;
  // The sizes of the alphabets matter here: 0 to 127 are 128 values, the most that 7-bit codes can
  // tell apart, and 127 to 255 are 129, which need an eighth bit. The case with zero bytes states
  // its length, since a bare literal would end at the first zero.
  const std::string cases[] = {"",
                               "a",
                               "aaa",
                               "ba",
                               "bca",
                               "bacab",
                               "abacus",
                               "101100111",
                               std::string("\0\0\1\0", 4),
                               ValuesFromTo(0, 255),
                               ValuesFromTo(255, 0),
                               ValuesFromTo(0, 127),
                               ValuesFromTo(127, 255),
                               ReadFile(std::string(VORN_SOURCE_DIR) + "/samples/sample.txt")};
  for (const std::string& data : cases) {
    SCOPED_TRACE(testing::PrintToString(data.substr(0, 20)));
    ExpectSameAsPrograms(dir, data);
  }
}

// For each alphabet size: short files ending in the lowest value (their last
// code at every position of the last packed byte), and lengths around the
// programs' 3200-byte blocks, 8192-byte runs and one block of packed codes.
class LibAgainstProgramsByAlphabet : public testing::TestWithParam<size_t> {};

TEST_P(LibAgainstProgramsByAlphabet, ArchivesAndRestorationsAreTheProgramsOwn) {
  ScratchDir dir;
  const size_t k = GetParam();
  const uint32_t seed = static_cast<uint32_t>(k) * 100;
  const std::string alphabet = Alphabet(k, seed);
  // One value is counted as two here, because a width of 0 would make the division below fail.
  // With width 3, 3200 * 8 / 3 gives 8533 codes, one bit short of the block, so perBlock + 1 is
  // the first length that spills into the next one.
  const size_t width = static_cast<size_t>(WidthFor(k < 2 ? 2 : k));
  const size_t perBlock = 3200 * 8 / width;
  // At width 3 the codes of lengths 1 to 8 end after 3, 6, 9, 12, 15, 18, 21 and 24 bits, which
  // are the eight different places in a byte.
  for (size_t length = 1; length <= 9; ++length) {
    SCOPED_TRACE(testing::Message() << length << " bytes ending in the lowest value");
    std::string data = Generate(alphabet, length, seed + static_cast<uint32_t>(length));
    data.back() = Lowest(alphabet);
    ExpectSameAsPrograms(dir, data);
  }
  // At width 8, 100000 bytes fill 31 blocks of 3200 and a quarter of another; at width 1 they take
  // 12500 packed bytes, not quite four blocks.
  for (size_t length : {size_t{3199}, size_t{3200}, size_t{3201}, size_t{8192}, size_t{8193},
                        perBlock, perBlock + 1, size_t{100000}}) {
    SCOPED_TRACE(testing::Message() << length << " bytes");
    ExpectSameAsPrograms(dir, Generate(alphabet, length, seed + static_cast<uint32_t>(length)));
  }
}

INSTANTIATE_TEST_SUITE_P(EveryWidth, LibAgainstProgramsByAlphabet,
                         testing::ValuesIn(testsupport::kAlphabetSizes));

// Prefixes and bit flips of archives, and hand-made refusals.
std::vector<std::string> DamagedVariants() {
  // In order: too short for the magic, a wrong magic, no count byte, no list, one value without
  // codes, one value with codes, a list one value short, and a code 3 where three values have the
  // codes 0 to 2. Lengths are given where a zero byte would end the literal, and literals are
  // split after \x02 because a, b and c would be read as more hex digits.
  std::vector<std::string> variants = {"KOV",
                                       "KOVa",
                                       "KOVA",
                                       std::string("KOVA\0", 5),
                                       std::string("KOVA\0a", 6),
                                       std::string("KOVA\0\0x", 7),
                                       "KOVA\x02"
                                       "ab",
                                       "KOVA\x02"
                                       "abc\xC0"};
  for (size_t k : {3, 17, 200}) {
    const std::string archive = LibCompress(Generate(Alphabet(k, 1), 40, 2)).bytes;
    // A cut within the packed codes may still leave a valid archive of a shorter file, so the
    // callers compare outcomes and do not expect a failure from each variant.
    for (size_t n = archive.size() - 4; n < archive.size(); ++n)
      variants.push_back(archive.substr(0, n));
    // Bit 36 lies in the count byte, past the 32 bits of the magic. The step of 23 is odd, so
    // successive flips move through the eight bit positions of a byte.
    for (size_t bit = 36; bit < archive.size() * 8; bit += 23) {
      std::string flipped = archive;
      // Bits are counted from the most significant one. Bit 36 gives the mask 0x80 >> 4 = 0x08,
      // which turns a count byte of 2 into 10 and so claims eight more values.
      flipped[bit / 8] = static_cast<char>(flipped[bit / 8] ^ (0x80 >> (bit % 8)));
      variants.push_back(flipped);
    }
  }
  return variants;
}

// vornu fails exactly where the library does, and restores the same bytes
// otherwise.
TEST(LibAgainstPrograms, DamagedArchivesFailWhereVornuFails) {
  ScratchDir dir;
  for (const std::string& variant : DamagedVariants()) {
    SCOPED_TRACE(testing::PrintToString(variant));
    WriteFile(dir / "a", variant);
    const RunResult restored = testsupport::Run(ProgramPath("vornu"), {"a", "g"}, dir.path());
    const testsupport::LibResult got = LibDecompress(variant);
    ASSERT_EQ(got.status == VORN_OK, restored.status == 0);
    // vornu's exit is used just as success or failure, so the exact status is checked against the
    // model's outcome.
    ASSERT_EQ(got.status, testsupport::StatusFor(archivemodel::Decode(variant)));
    // g may still hold what an earlier variant restored, so it is read only after vornu has
    // reported success.
    if (restored.status == 0) {
      ASSERT_TRUE(testsupport::SameBytes(got.bytes, ReadFile(dir / "g")));
    }
  }
}

// --- The file functions ---

size_t Entries(const ScratchDir& dir) {
  const auto entries = std::filesystem::directory_iterator(dir.path());
  return static_cast<size_t>(std::distance(begin(entries), end(entries)));
}

// Lengths around the library's 64 KiB blocks of input and of packed codes.
TEST(LibFilesAgainstPrograms, ArchivesAndRestorationsAreTheProgramsOwn) {
  ScratchDir dir;
  std::vector<std::string> inputs = {
      "", "a", "ba", ValuesFromTo(255, 0),
      ReadFile(std::string(VORN_SOURCE_DIR) + "/samples/sample.txt")};
  constexpr size_t kBlock = 64 * 1024;
  for (size_t k : {2, 3, 11, 129, 256}) {
    // An alphabet of 11 values needs 4 bits, so 64 KiB of packed codes hold 131072 of them. At 129
    // and 256 values a code takes a whole byte, and perBlock equals kBlock.
    const size_t perBlock = kBlock * 8 / static_cast<size_t>(WidthFor(k));  // codes in a block
    for (size_t length : {kBlock - 1, kBlock, kBlock + 1, 3 * kBlock + 5, perBlock - 8,
                          perBlock - 1, perBlock, perBlock + 1, perBlock + 9, 2 * perBlock + 3}) {
      inputs.push_back(
          Generate(Alphabet(k, static_cast<uint32_t>(k)), length, static_cast<uint32_t>(length)));
    }
  }
  for (const std::string& data : inputs) {
    SCOPED_TRACE(testing::Message() << data.size() << " bytes");
    WriteFile(dir / "f", data);
    ASSERT_EQ(testsupport::Run(ProgramPath("vorn"), {"f", "a"}, dir.path()).status, 0);
    ASSERT_EQ(vorn_compress_file((dir / "f").c_str(), (dir / "lib.kova").c_str()), VORN_OK);
    ASSERT_TRUE(testsupport::SameBytes(ReadFile(dir / "lib.kova"), ReadFile(dir / "a")));
    ASSERT_EQ(testsupport::Run(ProgramPath("vornu"), {"a", "g"}, dir.path()).status, 0);
    ASSERT_EQ(vorn_decompress_file((dir / "a").c_str(), (dir / "lib.out").c_str()), VORN_OK);
    ASSERT_TRUE(testsupport::SameBytes(ReadFile(dir / "lib.out"), ReadFile(dir / "g")));
  }
}

TEST(LibFilesAgainstPrograms, DamagedArchivesFailWhereVornuFailsAndLeaveTheOutputAsItWas) {
  ScratchDir dir;
  for (const std::string& variant : DamagedVariants()) {
    SCOPED_TRACE(testing::PrintToString(variant));
    WriteFile(dir / "a", variant);
    WriteFile(dir / "out", "old contents");
    // Counted once a and out exist and before either restore runs, so after a failure a file left
    // by vornu or by the library would show. After a success g may be new, and the count is not
    // compared.
    const size_t files = Entries(dir);
    const RunResult restored = testsupport::Run(ProgramPath("vornu"), {"a", "g"}, dir.path());
    const vorn_status status = vorn_decompress_file((dir / "a").c_str(), (dir / "out").c_str());
    ASSERT_EQ(status == VORN_OK, restored.status == 0);
    ASSERT_EQ(status, testsupport::StatusFor(archivemodel::Decode(variant)));
    if (status == VORN_OK) {
      ASSERT_TRUE(testsupport::SameBytes(ReadFile(dir / "out"), ReadFile(dir / "g")));
    } else {
      ASSERT_EQ(ReadFile(dir / "out"), "old contents");
      ASSERT_EQ(Entries(dir), files);  // no temporary file left behind
    }
  }
}

}  // namespace

namespace {

// The file functions replace their output as the programs do (one module):
// an empty path is refused, a link that leads nowhere gets its file only
// from a call that succeeds, and a replaced file keeps its extended
// attributes.
TEST(LibFilesOutput, PathsAsTheProgramsTakeThem) {
  using FileFunction = vorn_status (*)(const char*, const char*);
  const std::string plain = "abacus, a cab; sub bass scuba\n";
  ScratchDir dir;
  WriteFile(dir / "plain", plain);
  ASSERT_EQ(vorn_compress_file((dir / "plain").c_str(), (dir / "archive").c_str()), VORN_OK);
  // The archive expected of vorn_compress_file was written by the library itself to a plain path,
  // so these checks concern how the output is put in place and not the format.
  const struct {
    const char* name;
    FileFunction call;
    std::string input;
    std::string expected;
  } functions[] = {{"vorn_compress_file", vorn_compress_file, dir / "plain", ReadFile(dir / "archive")},
                   {"vorn_decompress_file", vorn_decompress_file, dir / "archive", plain}};
  // 0x18 is 00 01 10 00, the codes 0 1 2 0, and 0xC0 starts with code 3, which a list of three
  // values lacks. So 400000 good codes come before the bad one, and the damage is met late.
  const std::string damaged = std::string("KOVA\x02" "abc", 8) + std::string(100000, '\x18') + "\xC0";
  WriteFile(dir / "damaged", damaged);
  {
    ScratchDir out;
    std::filesystem::create_symlink("target", out / "link");
    EXPECT_EQ(vorn_decompress_file((dir / "damaged").c_str(), (out / "link").c_str()), VORN_ERROR_DAMAGED);
    EXPECT_FALSE(std::filesystem::exists(out / "target"));
  }
  for (const auto& f : functions) {
    SCOPED_TRACE(f.name);
    ScratchDir out;
    errno = 0;
    EXPECT_EQ(f.call(f.input.c_str(), ""), VORN_ERROR_IO);
    EXPECT_EQ(errno, ENOENT);

    std::filesystem::create_symlink("target", out / "link");
    EXPECT_EQ(f.call(f.input.c_str(), (out / "link").c_str()), VORN_OK);
    EXPECT_EQ(ReadFile(out / "target"), f.expected);
    // The output must be written to the link's target; a file renamed over the link itself would
    // take its place.
    EXPECT_TRUE(std::filesystem::is_symlink(out / "link"));

    WriteFile(out / "kept", "old");
    // File systems without user attributes refuse this, and the rest of the round is then skipped.
    if (setxattr((out / "kept").c_str(), "user.origin", "kept", 4, 0) != 0) continue;
    EXPECT_EQ(f.call(f.input.c_str(), (out / "kept").c_str()), VORN_OK);
    // The attribute is stored as four bytes without a terminating zero; the zeroed buffer supplies
    // one for the string comparison.
    char value[8] = {};
    EXPECT_EQ(getxattr((out / "kept").c_str(), "user.origin", value, sizeof value), 4);
    EXPECT_STREQ(value, "kept");
    // The directory is new for each function, so it holds link, target and kept, and a fourth
    // entry would be a leftover temporary file.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(out.path()), {}), 3);
  }
}

}  // namespace
