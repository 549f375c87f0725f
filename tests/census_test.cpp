#include "engine/format/census.h"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <vector>

#include "engine/kernels/codec.h"

namespace {

void ExpectSeenExactly(engine::ByteCensus& census, const std::vector<uint8_t>& bytes, size_t run,
                       const char* check) {
  for (size_t at = 0; at < bytes.size(); at += run) {
    census.Add(bytes.data() + at, std::min(run, bytes.size() - at));
  }
  const std::set<uint8_t> present(bytes.begin(), bytes.end());
  for (int v = 0; v < 256; ++v) {
    EXPECT_EQ(census.Seen(static_cast<uint8_t>(v)), present.count(static_cast<uint8_t>(v)) == 1)
        << "value " << v << ", run " << run << ", " << bytes.size() << " bytes, " << check;
  }
}

// Feeds `bytes` to a census in runs of `run` bytes and checks that exactly
// the values in the bytes are seen, with the vector check and without.
void ExpectSeenExactly(const std::vector<uint8_t>& bytes, size_t run) {
  for (engine::codec::Kernels most : {engine::codec::Kernels::kScalar, engine::codec::Kernels::kAvx2}) {
    const engine::codec::Kernels previous = engine::codec::LimitKernels(most);
    engine::ByteCensus census;
    engine::codec::LimitKernels(previous);
    ExpectSeenExactly(census, bytes, run, most == engine::codec::Kernels::kScalar ? "scalar" : "vector");
  }
}

}  // namespace

// A value that turns up once, anywhere, must be seen: in the vector part of
// a block or its tail, in the low or high half of the byte range, late in a
// long input of few values, or in the high half while only the low half was
// seen so far (0xB5 differs from the digit 5 only in its top bit).
TEST(ByteCensus, SeesEveryValueWhereverItTurnsUp) {
  std::mt19937 random(5);
  const size_t lengths[] = {1, 15, 16, 17, 1023, 1024, 1025, 5000, 70000};
  const uint8_t rare[] = {0x00, 0x7F, 0x80, 0xFF, 0x3A, 0xB5};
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

// The last new value comes after all the others, in the vector part of a
// block and in its tail: the census must still see it, and stop checking
// once all 256 are seen.
TEST(ByteCensus, LastNewValueAfterAllOthers) {
  for (size_t tail : {size_t{0}, size_t{5}, size_t{40}}) {
    std::vector<uint8_t> bytes;
    for (int round = 0; round < 3; ++round) {
      for (int v = 0; v < 256; ++v) {
        if (v != 0xC3) bytes.push_back(static_cast<uint8_t>(v));
      }
    }
    bytes.insert(bytes.end(), tail, 'x');
    bytes.push_back(0xC3);
    bytes.insert(bytes.end(), 100, 'y');
    ExpectSeenExactly(bytes, 8192);
    ExpectSeenExactly(bytes, 1000);
  }
}

// Values that differ only in their top bit share a low nibble and a row
// bit: after every other value has been seen, the last one is new in a
// block of values seen before, whichever half it is in.
TEST(ByteCensus, ValuesThatDifferOnlyInTheTopBit) {
  for (int rare : {0x15, 0x95, 0x3F, 0xBF}) {
    std::vector<uint8_t> bytes;
    for (int v = 0; v < 256; ++v) {
      if (v != rare) bytes.push_back(static_cast<uint8_t>(v));
    }
    bytes.resize(1024, 'a');  // the first block of the census
    bytes.resize(3072, 'a');
    bytes[1024 + 500] = static_cast<uint8_t>(rare);
    ExpectSeenExactly(bytes, 8192);
  }
}

// Exhaustive over the vector check's domain, for every check this processor
// runs: each byte value v, at each position of a run of seen values (every
// lane of two whole vectors of either width, and every position of the tail
// after the last whole vector, also in a run shorter than one vector), after
// every other value was seen, or every other value below 0x80 (the AVX2
// check then takes its low-rows path). v must be new, and nothing else.
TEST(ByteCensus, EveryValueAtEveryPositionOfAVectorAndTheTailIsNew) {
  using Check = engine::ByteCensus::VectorCheck;
  const struct {
    Check check;
    const char* name;
  } checks[] = {{Check::kNone, "scalar"}, {Check::kSsse3, "SSSE3"}, {Check::kAvx2, "AVX2"}};
  for (const auto& c : checks) {
    if (!engine::ByteCensus::Runs(c.check)) {
      std::printf("census check %s: not run on this processor\n", c.name);
      continue;
    }
    SCOPED_TRACE(c.name);
    int failures = 0;
    for (const bool onlyLow : {false, true}) {
      for (int v = 0; v < 256; ++v) {
        std::vector<uint8_t> before;
        for (int other = 0; other < (onlyLow ? 0x80 : 256); ++other) {
          if (other != v) before.push_back(static_cast<uint8_t>(other));
        }
        const uint8_t filler = v == 0 ? 1 : 0;
        for (const size_t length : {size_t{95}, size_t{20}}) {  // 95 = 2 * 32 + 31; 20 = 16 + 4
          for (size_t at = 0; at < length && failures < 10; ++at) {
            std::vector<uint8_t> run(length, filler);
            run[at] = static_cast<uint8_t>(v);
            engine::ByteCensus census(c.check);
            census.Add(before.data(), before.size());
            census.Add(run.data(), run.size());
            for (int value = 0; value < 256; ++value) {
              const bool expected = value == v || value == filler || value < (onlyLow ? 0x80 : 256);
              if (census.Seen(static_cast<uint8_t>(value)) != expected) {
                ADD_FAILURE() << "value " << value << " " << (expected ? "missed" : "invented") << " with "
                              << v << " at " << at << " of " << length << (onlyLow ? ", only low seen" : "");
                ++failures;
                break;
              }
            }
          }
        }
      }
    }
  }
}
