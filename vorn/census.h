// Occurrence counts of the byte values of a stream of runs.
#ifndef VORN_VORN_CENSUS_H
#define VORN_VORN_CENSUS_H

#include <cstddef>
#include <cstdint>

// Counts through four sub-tables of 32-bit counters, 8 bytes per load, so
// that runs of equal bytes don't wait on one counter. While the values seen
// are few (at most kFewValues, as in digits or DNA text), runs are counted
// by vector comparison instead, 32 bytes at a time, and a run holding any
// other value falls back to the counters.
class ByteCensus {
 public:
  static constexpr int kFewValues = 16;

  void Add(const uint8_t* bytes, size_t n);
  // Adds the counts taken so far into `count` and starts again from zero.
  void Drain(uint64_t (&count)[256]);

 private:
  void AddByCounters(const uint8_t* bytes, size_t n);
  // Counts a chunk of at most kChunk bytes if every byte is one of the few
  // values; returns false, having counted nothing, otherwise.
  bool AddByComparison(const uint8_t* bytes, size_t n);
  void FoldCounters();
  void UpdateFewValues();

  // Comparison counts per byte lane are 8-bit: at most 255 blocks of 32
  // bytes a chunk.
  static constexpr size_t kChunk = 255 * 32;

  uint32_t counters_[4][256] = {};
  uint64_t sinceFold_ = 0;       // bytes in counters_ since they were folded
  uint64_t totals_[256] = {};    // folded counts
  bool fewPossible_ = true;      // no more than kFewValues values seen yet
  int few_ = 0;                  // values in fewValues_; 0: comparison is off
  uint8_t fewValues_[kFewValues] = {};
};

#endif  // VORN_VORN_CENSUS_H
