// Which byte values occur in a stream of runs.
#ifndef VORN_ENGINE_CENSUS_H
#define VORN_ENGINE_CENSUS_H

#include <cstddef>
#include <cstdint>

namespace engine {

// The code table needs to know which values occur, not how often, so the
// census records presence. Runs are checked block by block against the set
// seen so far, 16 or 32 bytes at a time with byte shuffles, and only a block that
// holds a new value is marked byte by byte; once all 256 values are seen
// nothing is left to check.
class ByteCensus {
 public:
  // The ways of checking a block against the values seen.
  enum class VectorCheck { kNone, kSsse3, kAvx2 };

  // With the best check this processor runs, or none under the codec's
  // scalar limit.
  ByteCensus();
  // With `check` if this processor runs it, else with none (for tests).
  explicit ByteCensus(VectorCheck check);
  static bool Runs(VectorCheck check);

  void Add(const uint8_t* bytes, size_t n);
  bool Seen(uint8_t value) const { return seen_[value] != 0; }
  // Adds the values that `other` saw (the census of another part).
  void Merge(const ByteCensus& other);

 private:
  void Mark(const uint8_t* bytes, size_t n);
  // True when every byte of the block is a value already seen.
  bool AllSeen(const uint8_t* bytes, size_t n) const;

  static constexpr size_t kBlock = 1024;  // bytes checked at a time

  uint8_t seen_[256] = {};
  int distinct_ = 0;
  VectorCheck vectorCheck_ = VectorCheck::kNone;
  // For the vector check: lowRows_[l] has bit h set when value h << 4 | l
  // was seen (h 0 to 7); highRows_[l] likewise for h 8 to 15.
  alignas(16) uint8_t lowRows_[16] = {};
  alignas(16) uint8_t highRows_[16] = {};
  bool anyHigh_ = false;  // some value of 0x80 or above was seen
};

}  // namespace engine

#endif  // VORN_ENGINE_CENSUS_H
