// A round trip of a sparse file of more than 4 GiB: 64-bit counts and
// positions in both programs, the meters' 20 dots, and every restored byte.
// Registered only with -DVORN_LARGE_TESTS=ON (label "large").
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "common/console.h"
#include "support/run.h"

namespace {

using testsupport::MaskTime;
using testsupport::ScratchDir;

// Builds a mostly empty file just over 4 GiB, packs it with one program, unpacks it with the
// other, and checks console text, archive size and contents. A table of marked offsets drives both
// the writer of the input and the final comparison, so no second copy of the data is needed. The
// steps depend on each other through files in one scratch directory, and each large file is
// removed once the next step no longer needs it. The test skips itself when disk space is short.
constexpr uint64_t kGiB = uint64_t{1} << 30;
// Past 4 GiB by an amount that is no multiple of 4, so that the last
// packed byte is partly filled.
constexpr uint64_t kLength = 4 * kGiB + 4099;

// Zeros with these bytes far apart: around the 2 GiB and 4 GiB marks where
// 32-bit counts and positions would wrap, and at both ends.
const std::vector<std::pair<uint64_t, char>> kMarks = {
    {0, 'A'},           {1, 'B'},           {2 * kGiB - 1, 'C'}, {2 * kGiB, 'A'},
    {4 * kGiB - 1, 'B'}, {4 * kGiB, 'C'},    {kLength - 1, 'C'},
};

// Space open to unprivileged users, counted in f_frsize units and widened before the
// multiplication. A failed query gives 0, which makes the test skip.
uint64_t FreeBytes(const std::string& dir) {
  struct statvfs vfs {};
  if (statvfs(dir.c_str(), &vfs) != 0) return 0;
  return static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize;
}

// Seeking past the end leaves holes that read as zeros, so only the marks are written; the one at
// kLength - 1 fixes the file size. A failed ASSERT here leaves only this helper, and the caller's
// stat checks follow.
void MakeSparseInput(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  for (const auto& [offset, value] : kMarks) {
    ASSERT_EQ(fseeko(f, static_cast<off_t>(offset), SEEK_SET), 0);
    ASSERT_EQ(std::fputc(value, f), value);
  }
  ASSERT_EQ(std::fclose(f), 0);
}

// Compares the file with the zeros-and-marks contents, block by block.
void ExpectRestored(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "rb");
  ASSERT_NE(f, nullptr);
  constexpr size_t kBlock = size_t{4} << 20;
  std::vector<char> got(kBlock), want(kBlock);
  uint64_t offset = 0;
  for (;;) {
    const size_t n = std::fread(got.data(), 1, kBlock, f);
    if (n == 0) break;
    std::memset(want.data(), 0, n);
    for (const auto& [at, value] : kMarks) {
      // Marks may straddle blocks: 2 GiB - 1 is the last byte of block 511, and 2 GiB is the first
      // of block 512.
      if (at >= offset && at < offset + n) want[at - offset] = value;
    }
    if (std::memcmp(got.data(), want.data(), n) != 0) {
      // The blocks are known to differ, so this scan stops before n.
      size_t i = 0;
      while (got[i] == want[i]) ++i;
      std::fclose(f);
      FAIL() << "restored byte " << offset + i << " is " << int(got[i]) << ", expected " << int(want[i]);
    }
    offset += n;
  }
  std::fclose(f);
  // Catches a file that is too short, or one with extra zeros that matched every block.
  EXPECT_EQ(offset, kLength);
}

double SecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

std::string Opened(const std::string& path) { return std::string(msg::kNewline) + path + msg::kOpened; }

TEST(LargeFile, SparseFileOver4GiBRoundTrips) {
  ScratchDir dir;
  const std::string input = dir / "sparse.bin";
  const std::string archive = dir / "sparse.vorn";
  const std::string restored = dir / "sparse.out";
  // Four values, code width 2: the archive is a quarter of the file.
  const uint64_t archiveLength = 5 + 4 + (kLength * 2 + 7) / 8;
  constexpr uint64_t kMargin = 256u << 20;

  // The archive and the restored file exist together, about 5.25 GiB with the margin. The input is
  // left out because its holes should take almost no space.
  const uint64_t needed = archiveLength + kLength + kMargin;
  if (FreeBytes(dir.path()) < needed) {
    GTEST_SKIP() << "needs " << needed << " bytes free in " << dir.path() << ", has " << FreeBytes(dir.path());
  }
  MakeSparseInput(input);
  struct stat st {};
  ASSERT_EQ(stat(input.c_str(), &st), 0);
  ASSERT_EQ(static_cast<uint64_t>(st.st_size), kLength);
  // Measured again because a file system without holes would have used over 4 GiB for the input.
  if (FreeBytes(dir.path()) < needed) {
    GTEST_SKIP() << "the file system stored the sparse input in full; too little space left";
  }

  const std::string banner = testsupport::Banner();
  const std::string dots(20, '.');

  auto start = std::chrono::steady_clock::now();
  const testsupport::RunResult packed = testsupport::Run(testsupport::ProgramPath("vorn"), {input, archive});
  const double vornSeconds = SecondsSince(start);
  EXPECT_EQ(packed.status, 0) << packed.out << packed.err;
  EXPECT_EQ(packed.err, "");
  // The four symbols are zero, A, B and C. The run time varies, so the expected text has # in its
  // place.
  EXPECT_EQ(MaskTime(packed.out),
            banner + msg::kNewline + Opened(input) + Opened(archive) + msg::kCountingFrame +
                msg::kCountingLabel + dots + msg::kTotal + std::to_string(kLength) + msg::kSymbols + "4" +
                msg::kCodeBits + "2" + msg::kTotalEncoded + "4" + msg::kNowEncoding + msg::kPreparing +
                msg::kWritingHeader + msg::kWritingTable + msg::kWritingFrame + msg::kWritingLabel + dots +
                msg::kTime + "#\n");
  ASSERT_EQ(stat(archive.c_str(), &st), 0);
  EXPECT_EQ(static_cast<uint64_t>(st.st_size), archiveLength);
  std::remove(input.c_str());

  start = std::chrono::steady_clock::now();
  const testsupport::RunResult unpacked = testsupport::Run(testsupport::ProgramPath("vornu"), {archive, restored});
  const double vornuSeconds = SecondsSince(start);
  EXPECT_EQ(unpacked.status, 0) << unpacked.out << unpacked.err;
  EXPECT_EQ(unpacked.err, "");
  // Position 9 is where the packed data starts, the 5 + 4 bytes in archiveLength; the last
  // position must equal the whole archive size.
  EXPECT_EQ(MaskTime(unpacked.out),
            banner + Opened(archive) + Opened(restored) + msg::kHeaderIs + "KOVA" + msg::kBlank + msg::kFpPos +
                "4" + msg::kNoOfSymbols + "4" + msg::kNewline + msg::kFpPosLine + "9" +
                msg::kDecompressingFrame + msg::kDecompressingLabel + dots + msg::kFpPosLine +
                std::to_string(archiveLength) + msg::kTime + "#\n");
  std::remove(archive.c_str());

  start = std::chrono::steady_clock::now();
  ExpectRestored(restored);
  const double compareSeconds = SecondsSince(start);
  std::remove(restored.c_str());
  std::printf("vorn %.1f s, vornu %.1f s, comparing %.1f s\n", vornSeconds, vornuSeconds, compareSeconds);
}

}  // namespace
