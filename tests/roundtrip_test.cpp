// The promise users rely on: for every file f, `vorn f a` then `vornu a g`
// both end with status 0 and g is byte-identical to f. Files are generated
// from fixed seeds over every code width, short lengths, lengths around the
// 3200-byte stream buffer (on the file side and on the packed-code side)
// and the endings that decide where the packed codes stop.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "support/run.h"

namespace {

using testsupport::Bytes;
using testsupport::ProgramPath;
using testsupport::ReadFile;
using testsupport::Run;
using testsupport::RunResult;
using testsupport::ScratchDir;
using testsupport::WriteFile;

// Alphabet sizes at both ends of every code width 0..8.
constexpr size_t kAlphabetSizes[] = {1, 2, 3, 4, 5, 8, 9, 16, 17, 32, 33, 64, 65, 128, 129, 256};

// The smallest b with 2^b >= entries.
int WidthFor(size_t entries) {
  int b = 0;
  while ((size_t{1} << b) < entries) ++b;
  return b;
}

// `k` distinct byte values, picked from a shuffle of 0..255.
std::string Alphabet(size_t k, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string values;
  for (int v = 0; v < 256; ++v) values += static_cast<char>(v);
  for (size_t i = values.size() - 1; i > 0; --i) std::swap(values[i], values[rng() % (i + 1)]);
  return values.substr(0, k);
}

// `length` bytes drawn from `alphabet`; when the file is long enough every
// value of the alphabet occurs, so the archive really has the alphabet's width.
std::string Generate(const std::string& alphabet, size_t length, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string data(length, '\0');
  for (char& c : data) c = alphabet[rng() % alphabet.size()];
  if (length >= alphabet.size()) {
    for (size_t i = 0; i < alphabet.size(); ++i) data[i * length / alphabet.size()] = alphabet[i];
  }
  return data;
}

char Lowest(const std::string& alphabet) {
  unsigned char low = 255;
  for (char c : alphabet) low = std::min(low, static_cast<unsigned char>(c));
  return static_cast<char>(low);
}

using testsupport::SameBytes;

// Compresses `data` and restores it in `dir`; returns the archive. Also
// checks that the archive has the size its distinct values call for, so
// that each case exercises the width it was built for.
std::string ExpectRoundTrip(const ScratchDir& dir, const std::string& data) {
  // Nothing from an earlier case may stand in for this one's results.
  std::filesystem::remove(dir / "a");
  std::filesystem::remove(dir / "g");
  WriteFile(dir / "f", data);
  const RunResult packed = Run(ProgramPath("vorn"), {"f", "a"}, dir.path());
  EXPECT_EQ(packed.status, 0);
  EXPECT_EQ(packed.err, "");
  const RunResult restored = Run(ProgramPath("vornu"), {"a", "g"}, dir.path());
  EXPECT_EQ(restored.status, 0);
  EXPECT_EQ(restored.err, "");
  EXPECT_TRUE(SameBytes(ReadFile(dir / "g"), data));

  bool present[256] = {};
  size_t distinct = 0;
  for (char c : data) {
    if (!present[static_cast<unsigned char>(c)]) ++distinct;
    present[static_cast<unsigned char>(c)] = true;
  }
  // An empty file lists 0x00 once; a file of one value lists it twice.
  const size_t entries = distinct == 0 ? 1 : distinct == 1 ? 2 : distinct;
  const size_t width = static_cast<size_t>(WidthFor(entries));
  const std::string archive = ReadFile(dir / "a");
  EXPECT_EQ(archive.size(), 5 + entries + (data.size() * width + 7) / 8);
  if (archive.size() > 4) {
    EXPECT_EQ(static_cast<unsigned char>(archive[4]), entries - 1);
  }
  return archive;
}

// Every length 0..64 for a few alphabets (widths 0, 1, 2, 3 and 8).
TEST(RoundTrip, EveryLengthUpTo64) {
  ScratchDir dir;
  uint32_t seed = 1;
  for (size_t k : {1, 2, 3, 6, 200}) {
    const std::string alphabet = Alphabet(k, seed++);
    for (size_t length = 0; length <= 64; ++length) {
      SCOPED_TRACE(testing::Message() << k << " values, " << length << " bytes");
      ExpectRoundTrip(dir, Generate(alphabet, length, seed++));
    }
  }
}

// The last byte carries the lowest value, whose code would be 0, for every
// alphabet size; lengths 1..16 put the last code at every bit position its
// width allows inside the last packed byte.
TEST(RoundTrip, FilesEndingInTheirLowestValue) {
  ScratchDir dir;
  uint32_t seed = 1000;
  for (size_t k : kAlphabetSizes) {
    if (k < 2) continue;
    const std::string alphabet = Alphabet(k, seed++);
    for (size_t length = 1; length <= 16; ++length) {
      SCOPED_TRACE(testing::Message() << k << " values, " << length << " bytes");
      std::string data = Generate(alphabet, length, seed++);
      data.back() = Lowest(alphabet);
      ExpectRoundTrip(dir, data);
    }
  }
}

// Lengths around the 3200-byte buffer of the file being read or written,
// and lengths whose packed codes end around one or two buffers of archive
// (there with either ending, since the last packed byte decides the end).
TEST(RoundTrip, LengthsAroundTheStreamBuffer) {
  ScratchDir dir;
  uint32_t seed = 2000;
  for (size_t k : kAlphabetSizes) {
    const std::string alphabet = Alphabet(k, seed++);
    const size_t width = static_cast<size_t>(WidthFor(k < 2 ? 2 : k));
    const size_t perBuffer = 3200 * 8 / width;  // codes in 3200 packed bytes
    struct Case {
      size_t length;
      bool endLowest;
    };
    std::vector<Case> cases;
    for (size_t l : {size_t{3199}, size_t{3200}, size_t{3201}, size_t{6400}, size_t{6401}}) {
      cases.push_back({l, false});
    }
    cases.push_back({40009, false});
    for (size_t l : {perBuffer - 1, perBuffer, perBuffer + 1, 2 * perBuffer, 2 * perBuffer + 1}) {
      cases.push_back({l, false});
      cases.push_back({l, true});
    }
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << k << " values, " << c.length << " bytes"
                                      << (c.endLowest ? ", ending in the lowest value" : ""));
      std::string data = Generate(alphabet, c.length, seed++);
      if (c.endLowest) data.back() = Lowest(alphabet);
      ExpectRoundTrip(dir, data);
    }
  }
}

TEST(RoundTrip, LargeFiles) {
  ScratchDir dir;
  uint32_t seed = 3000;
  for (size_t k : {2, 5, 100, 256}) {
    SCOPED_TRACE(testing::Message() << k << " values");
    ExpectRoundTrip(dir, Generate(Alphabet(k, seed), (size_t{1} << 20) + 3, seed + 1));
    seed += 2;
  }
}

TEST(RoundTrip, AllByteValues) {
  ScratchDir dir;
  std::string ascending;
  for (int v = 0; v < 256; ++v) ascending += static_cast<char>(v);
  const std::string descending(ascending.rbegin(), ascending.rend());
  // 129 values 0x7F..0xFF: width 8, but codes are not the values.
  std::string upper;
  for (int v = 0x7F; v < 256; ++v) upper += static_cast<char>(v);
  for (const std::string& data :
       {ascending, descending, ascending + ascending, upper, upper + Bytes({0x7F}),
        Generate(ascending, 5000, 4000)}) {
    SCOPED_TRACE(testing::Message() << data.size() << " bytes");
    ExpectRoundTrip(dir, data);
  }
}

// Files whose last codes share the last packed byte with zero fill: the
// reader's end rule and the compressor's code choice must agree on them.
TEST(RoundTrip, EndingsTheEndRuleDecides) {
  ScratchDir dir;
  EXPECT_EQ(ExpectRoundTrip(dir, "ba"), "KOVA" + Bytes({1, 'b', 'a', 0x40}));
  EXPECT_EQ(ExpectRoundTrip(dir, "aaa"), "KOVA" + Bytes({1, 'a', 'a', 0xE0}));
  EXPECT_EQ(ExpectRoundTrip(dir, "abcabcab"), "KOVA" + Bytes({2, 'a', 'b', 'c', 0x18, 0x61}));
  EXPECT_EQ(ExpectRoundTrip(dir, ""), "KOVA" + Bytes({0, 0}));
  for (const std::string& data :
       {std::string("a"), std::string("abca"), std::string("abaa"), "b" + std::string(20, 'a'),
        "ab" + std::string(13, 'a'), std::string(9, 'z'), Bytes({0}), Bytes({0, 0, 0}),
        Bytes({0xFF, 0}), Bytes({0, 0xFF, 0}), Bytes({1, 0, 2, 0, 0})}) {
    SCOPED_TRACE(testing::PrintToString(data));
    ExpectRoundTrip(dir, data);
  }
}

TEST(RoundTrip, SampleText) {
#ifdef VORN_SOURCE_DIR
  ScratchDir dir;
  const std::string text = ReadFile(std::string(VORN_SOURCE_DIR) + "/samples/sample.txt");
  ASSERT_FALSE(text.empty());
  ExpectRoundTrip(dir, text);
#else
  GTEST_SKIP() << "VORN_SOURCE_DIR not defined: the sample text can't be found";
#endif
}

}  // namespace
