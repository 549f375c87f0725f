/*
 * Table-driven checks of two pure helpers, the code width for a symbol count and the text form of
 * a double, with the failing input printed on a mismatch.
 */
#include <gtest/gtest.h>

#include "engine/format/archive.h"
#include "common/console.h"

TEST(CodeWidth, SmallestWidthThatNumbersAllValues) {
  // Counts sit on both sides of each power of two, where the width steps: 4 symbols fit in 2 bits,
  // 5 need 3.
  const struct { int symbols, bits; } cases[] = {
      {0, 0}, {1, 0}, {2, 1}, {3, 2}, {4, 2}, {5, 3}, {8, 3}, {9, 4}, {16, 4},
      {17, 5}, {32, 5}, {33, 6}, {64, 6}, {65, 7}, {128, 7}, {129, 8}, {256, 8}};
  for (const auto& c : cases) EXPECT_EQ(engine::CodeWidth(c.symbols), c.bits) << c.symbols;
}

TEST(FormatFloat, SixDecimalsWithoutTrailingZeros) {
  // 10 / 18.2 is 0.5494505..., so the sixth decimal must round up, not truncate; 1e7 must keep its
  // integer zeros and avoid an exponent.
  const struct { double value; const char* text; } cases[] = {
      {0.0, "0"}, {256.0, "256"}, {4.0, "4"}, {1 / 18.2, "0.054945"}, {10 / 18.2, "0.549451"},
      {182 / 18.2, "10"}, {224 / 18.2, "12.307692"}, {1000 / 18.2, "54.945055"}, {0.5, "0.5"},
      {1e7, "10000000"}, {0.0001, "0.0001"}};
  for (const auto& c : cases) EXPECT_EQ(console::FormatFloat(c.value), c.text) << c.value;
}
