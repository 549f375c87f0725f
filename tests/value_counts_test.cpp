#include "engine/format/value_counts.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "engine/kernels/codec.h"

namespace {

using engine::codec::Kernels;

// The count and run starts of each value, and the value after the last call.
struct Tally {
  uint64_t count[256] = {};
  uint64_t runStarts[256] = {};
  unsigned last = 256;

  bool operator==(const Tally& other) const {
    return last == other.last && std::memcmp(count, other.count, sizeof count) == 0 &&
           std::memcmp(runStarts, other.runStarts, sizeof runStarts) == 0;
  }
};

unsigned Fold(unsigned b) { return b >= 'a' && b <= 'z' ? b - 32 : b; }

// The plain loop the kernels must agree with.
void AddReference(const uint8_t* p, size_t n, bool fold, Tally& t) {
  for (size_t i = 0; i < n; ++i) {
    const unsigned v = fold ? Fold(p[i]) : p[i];
    ++t.count[v];
    if (v != (fold && t.last < 256 ? Fold(t.last) : t.last)) ++t.runStarts[v];
    t.last = v;
  }
}

void AddWith(Kernels most, const uint8_t* p, size_t n, bool fold, Tally& t) {
  const Kernels previous = engine::codec::LimitKernels(most);
  engine::AddValueCounts(p, n, fold, t.last, t.count, t.runStarts);
  engine::codec::LimitKernels(previous);
}

std::string Describe(const Tally& want, const Tally& got) {
  if (want.last != got.last) return "last " + std::to_string(want.last) + " but " + std::to_string(got.last);
  for (int v = 0; v < 256; ++v) {
    if (want.count[v] != got.count[v])
      return "count of " + std::to_string(v) + ": " + std::to_string(want.count[v]) + " but " +
             std::to_string(got.count[v]);
    if (want.runStarts[v] != got.runStarts[v])
      return "run starts of " + std::to_string(v) + ": " + std::to_string(want.runStarts[v]) + " but " +
             std::to_string(got.runStarts[v]);
  }
  return "same";
}

// Bytes at `offset` from a 64-byte boundary in an allocation that ends
// where they do, so that the sanitizer build sees any read past either end.
class Placed {
 public:
  Placed(const uint8_t* bytes, size_t n, size_t offset)
      : base_(static_cast<uint8_t*>(::operator new(offset + n, std::align_val_t{64}))), data_(base_ + offset) {
    if (n > 0) std::memcpy(data_, bytes, n);
  }
  ~Placed() { ::operator delete(base_, std::align_val_t{64}); }
  Placed(const Placed&) = delete;
  Placed& operator=(const Placed&) = delete;
  const uint8_t* data() const { return data_; }

 private:
  uint8_t* base_;
  uint8_t* data_;
};

// Counts `bytes` in calls of `spans` (cycled) from `start`, by the
// reference, the scalar path and the best kernel; true when all agree.
::testing::AssertionResult AllAgree(const uint8_t* bytes, size_t size, const std::vector<size_t>& spans, bool fold,
                                    unsigned last) {
  Tally reference, scalar, best;
  reference.last = scalar.last = best.last = last;
  size_t at = 0;
  for (size_t k = 0; at < size || k == 0; ++k) {
    const size_t n = std::min(spans[k % spans.size()], size - at);
    AddReference(bytes + at, n, fold, reference);
    AddWith(Kernels::kScalar, bytes + at, n, fold, scalar);
    AddWith(Kernels::kAvx2, bytes + at, n, fold, best);
    at += n;
  }
  if (!(scalar == reference)) return ::testing::AssertionFailure() << "scalar: " << Describe(reference, scalar);
  if (!(best == reference)) return ::testing::AssertionFailure() << "vector: " << Describe(reference, best);
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult AllAgree(const std::vector<uint8_t>& bytes, const std::vector<size_t>& spans, bool fold,
                                    unsigned last = 256) {
  return AllAgree(bytes.data(), bytes.size(), spans, fold, last);
}

// One call over `n` bytes at `offset` from a vector boundary.
::testing::AssertionResult OneCallAgrees(const uint8_t* bytes, size_t n, size_t offset, bool fold, unsigned last) {
  const Placed placed(bytes, n, offset);
  return AllAgree(placed.data(), n, {n}, fold, last);
}

}  // namespace

// Every byte value alone, with fold and without, after no value, after
// itself, after its case twin, and after two others.
TEST(ValueCounts, EverySingleByte) {
  for (bool fold : {false, true}) {
    for (unsigned v = 0; v < 256; ++v) {
      const uint8_t byte = static_cast<uint8_t>(v);
      for (unsigned last : {256u, v, v ^ 0x20u, 0u, 255u}) {
        for (size_t offset : {size_t{0}, size_t{31}}) {
          EXPECT_TRUE(OneCallAgrees(&byte, 1, offset, fold, last))
              << "value " << v << ", last " << last << ", fold " << fold;
        }
      }
    }
  }
}

namespace {

// The shapes that reach the kernels' branches, 200 bytes each.
std::vector<std::vector<uint8_t>> Shapes() {
  std::vector<std::vector<uint8_t>> shapes;
  std::mt19937 random(22);
  const auto make = [&shapes](auto byteAt) {
    std::vector<uint8_t> s(200);
    for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<uint8_t>(byteAt(i));
    shapes.push_back(std::move(s));
  };
  // Runs of 31, 32 and 33 bytes, crossing every block boundary.
  for (size_t run : {31, 32, 33}) make([run](size_t i) { return "ACGT"[i / run % 4]; });
  // One long run, a single value.
  make([](size_t) { return 'N'; });
  // Bases, then values that join the set in the middle of a block.
  make([&random](size_t i) {
    return i < 45 ? "ACGT"[random() % 4] : i < 90 ? "ACGTN\n"[random() % 6] : "acgtnACGTN>x\n"[random() % 13];
  });
  // More distinct values than the set holds, and values outside it late.
  make([](size_t i) { return 'A' + i % 40; });
  make([&random](size_t i) { return i < 150 ? "ACGT"[random() % 4] : static_cast<char>(random()); });
  // Every value.
  make([](size_t i) { return static_cast<char>(i * 7 + 3); });
  make([&random](size_t) { return static_cast<char>(random()); });
  // Case twins side by side, so that folding merges their runs.
  make([](size_t i) { return "aAaAAaacCCcgGtTTt"[i % 17]; });
  make([&random](size_t) { return "aAcCgGtTnN"[random() % 10]; });
  // The neighbours of the folded range: 'a' - 1, 'z' + 1, '@', '[', 0x80 + 'a'.
  make([&random](size_t) { return "`{@[azAZ\xE1\xFA\xC1\x9A"[random() % 12]; });
  make([](size_t i) { return "`a{z@A[Z"[i / 3 % 8]; });
  return shapes;
}

}  // namespace

// Every length to 200 at every offset within a vector, for each shape, with
// fold and without, after no value and after one.
TEST(ValueCounts, ShapedSpansAtEveryLengthAndOffset) {
  const std::vector<std::vector<uint8_t>> shapes = Shapes();
  for (size_t shape = 0; shape < shapes.size(); ++shape) {
    const std::vector<uint8_t>& bytes = shapes[shape];
    for (bool fold : {false, true}) {
      for (unsigned last : {256u, static_cast<unsigned>(bytes[0]), 'a' + 0u}) {
        for (size_t n = 0; n <= bytes.size(); ++n) {
          for (size_t offset = 0; offset < 64; ++offset) {
            ASSERT_TRUE(OneCallAgrees(bytes.data(), n, offset, fold, last))
                << "shape " << shape << ", " << n << " bytes at offset " << offset << ", last " << last
                << ", fold " << fold;
          }
        }
      }
    }
  }
}

// All 256 values in one span, ascending, descending and each beside its
// case twin, at every offset, with fold and without.
TEST(ValueCounts, AllValuesInOneSpan) {
  std::vector<std::vector<uint8_t>> orders(3);
  for (unsigned v = 0; v < 256; ++v) {
    orders[0].push_back(static_cast<uint8_t>(v));
    orders[1].push_back(static_cast<uint8_t>(255 - v));
    if ((v & 0x20) == 0) {
      orders[2].push_back(static_cast<uint8_t>(v));
      orders[2].push_back(static_cast<uint8_t>(v | 0x20));
    }
  }
  for (const auto& order : orders) {
    for (size_t extra : {size_t{0}, size_t{1}, size_t{33}}) {
      std::vector<uint8_t> bytes = order;
      bytes.insert(bytes.end(), order.begin(), order.begin() + static_cast<long>(extra));
      for (size_t offset = 0; offset < 64; ++offset) {
        for (bool fold : {false, true}) {
          EXPECT_TRUE(OneCallAgrees(bytes.data(), bytes.size(), offset, fold, 256))
              << "order from " << int{order[0]} << ", " << bytes.size() << " bytes at offset " << offset;
        }
      }
    }
  }
}

namespace {

// FASTA-like text: header lines, 60 residues a line, soft-masked stretches,
// runs of N.
std::vector<uint8_t> GenomeText(size_t n, std::mt19937& random) {
  std::vector<uint8_t> text;
  bool lower = false;
  size_t column = 0;
  while (text.size() < n) {
    if (random() % 20000 == 0) {
      if (column != 0) text.push_back('\n');
      const std::string header = ">chr" + std::to_string(random() % 30) + " sample_" + std::to_string(random());
      text.insert(text.end(), header.begin(), header.end());
      text.push_back('\n');
      column = 0;
    }
    if (random() % 300 == 0) lower = !lower;
    const bool nRun = random() % 5000 == 0;
    for (size_t k = 0, run = nRun ? random() % 9000 : 1; k < run; ++k) {
      const char residue = nRun ? 'N' : "ACGT"[random() % 4];
      text.push_back(static_cast<uint8_t>(lower ? residue | 0x20 : residue));
      if (++column == 60) {
        text.push_back('\n');
        column = 0;
      }
    }
  }
  text.resize(n);
  return text;
}

}  // namespace

// Megabytes in calls of the sizes the census makes and others, the value
// before each call carried over from the one before.
TEST(ValueCounts, LongInputsInCallsOfManySizes) {
  std::mt19937 random(7);
  std::vector<uint8_t> genome = GenomeText(3 << 20, random);
  std::vector<uint8_t> residues;
  for (uint8_t b : genome) {
    if (b != '\n' && b != '>') residues.push_back(b);
  }
  std::vector<uint8_t> noise(2 << 20);
  for (auto& b : noise) b = static_cast<uint8_t>(random());
  // Genome text with islands of random bytes, of many lengths, that overflow
  // the set again and again.
  std::vector<uint8_t> islands = genome;
  for (size_t at = 1000, length = 1; at < islands.size(); at += 3000 + random() % 50000, length = length * 3 % 20011) {
    for (size_t k = 0; k < length && at + k < islands.size(); ++k) islands[at + k] = static_cast<uint8_t>(random());
  }
  const std::vector<std::vector<size_t>> spans = {
      {1 << 20}, {60}, {61, 59, 1, 0, 64, 65, 33, 32, 31}, {4096, 8160, 8161}, {3 << 20}};
  for (bool fold : {false, true}) {
    for (const auto& span : spans) {
      EXPECT_TRUE(AllAgree(genome, span, fold)) << "genome, fold " << fold << ", spans from " << span[0];
      EXPECT_TRUE(AllAgree(residues, span, fold)) << "residues, fold " << fold << ", spans from " << span[0];
      EXPECT_TRUE(AllAgree(noise, span, fold)) << "random, fold " << fold << ", spans from " << span[0];
      EXPECT_TRUE(AllAgree(islands, span, fold)) << "islands, fold " << fold << ", spans from " << span[0];
    }
  }
}

// The byte counters take 255 blocks before they are added up: runs of one
// value around that many blocks, with tails of many lengths after them, and
// a value new to the set in the last blocks or the tail.
TEST(ValueCounts, AroundTheCountersFlush) {
  for (size_t blocks : {254, 255, 256, 510, 511}) {
    for (size_t extra = 0; extra < 70; extra += 3) {
      const size_t n = 32 * blocks + extra;
      std::vector<uint8_t> bytes(n, 'A');
      EXPECT_TRUE(OneCallAgrees(bytes.data(), n, extra % 64, false, 256)) << n << " bytes of one value";
      for (size_t at : {n - 1, n - extra - 1, n - 33, n - 40}) {
        if (at >= n) continue;
        bytes[at] = 'z';
        EXPECT_TRUE(OneCallAgrees(bytes.data(), n, 5, true, 'A')) << n << " bytes, a new value at " << at;
        bytes[at] = 'A';
      }
    }
  }
}
