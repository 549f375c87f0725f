#include "vorn/census.h"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <vector>

namespace {

// Feeds `bytes` to a census in runs of `run` bytes and checks that exactly
// the values in the bytes are seen.
void ExpectSeenExactly(const std::vector<uint8_t>& bytes, size_t run) {
  ByteCensus census;
  for (size_t at = 0; at < bytes.size(); at += run) {
    census.Add(bytes.data() + at, std::min(run, bytes.size() - at));
  }
  const std::set<uint8_t> present(bytes.begin(), bytes.end());
  for (int v = 0; v < 256; ++v) {
    EXPECT_EQ(census.Seen(static_cast<uint8_t>(v)), present.count(static_cast<uint8_t>(v)) == 1)
        << "value " << v << ", run " << run << ", " << bytes.size() << " bytes";
  }
}

}  // namespace

// A value that turns up once, anywhere, must be seen: in the vector part of
// a block or its tail, in the low or high half of the byte range, late in a
// long input of few values.
TEST(ByteCensus, SeesEveryValueWhereverItTurnsUp) {
  std::mt19937 random(5);
  const size_t lengths[] = {1, 15, 16, 17, 1023, 1024, 1025, 5000, 70000};
  const uint8_t rare[] = {0x00, 0x7F, 0x80, 0xFF, 0x3A};
  for (size_t length : lengths) {
    for (uint8_t value : rare) {
      std::vector<uint8_t> bytes(length);
      for (auto& b : bytes) b = static_cast<uint8_t>('0' + random() % 10);
      for (size_t at : {size_t{0}, length / 2, length - 1}) {
        std::vector<uint8_t> with = bytes;
        with[at] = value;
        for (size_t run : {size_t{1}, size_t{7}, size_t{8192}}) ExpectSeenExactly(with, run);
      }
    }
  }
}

TEST(ByteCensus, AllValuesAndNone) {
  std::vector<uint8_t> all(256 * 9);
  for (size_t i = 0; i < all.size(); ++i) all[i] = static_cast<uint8_t>(i * 7);
  ExpectSeenExactly(all, 8192);
  ExpectSeenExactly({}, 8192);
}
