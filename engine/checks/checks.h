// The checks of a checked archive: XXH3-64 (the xxHash library, inlined
// from its header so that no program links anything more) of each block of
// the restored bytes, of the whole file from those, and of the bytes that
// describe the archive.
#ifndef VORN_ENGINE_CHECKS_H
#define VORN_ENGINE_CHECKS_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace engine {

// Bytes of the restored file that one block check covers (the last block
// may be shorter). A read verifies whole blocks, so a region of 1 kb
// restores 16 KiB (4 KiB of 2-bit codes) and hashes it; the checks take 8
// bytes per 16 KiB, 1/2048 of the file.
inline constexpr int kCheckBlockShift = 14;
inline constexpr uint64_t kCheckBlockBytes = uint64_t{1} << kCheckBlockShift;

// Blocks of checks for a file of `length` bytes.
inline uint64_t CheckBlocks(uint64_t length) {
  return (length + kCheckBlockBytes - 1) >> kCheckBlockShift;
}

// The check of `n` bytes: of one block, of a table.
uint64_t CheckOf(const uint8_t* p, size_t n, uint64_t seed = 0);

// The whole file's check: of its blocks' checks in order (as 8 bytes
// little-endian each), seeded with its length.
uint64_t FileCheck(const std::vector<uint64_t>& blockChecks, uint64_t length);

// A check of bytes that come in pieces; the same as CheckOf of them all.
class RunningCheck {
 public:
  RunningCheck();
  ~RunningCheck();
  RunningCheck(const RunningCheck&) = delete;
  RunningCheck& operator=(const RunningCheck&) = delete;
  void Add(const uint8_t* p, size_t n);
  uint64_t Digest() const;
  void Reset();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Block checks of a file that comes in pieces in order: each block's check
// appended to `checks` once the block is complete, the last (shorter) one
// by Finish.
class BlockChecker {
 public:
  explicit BlockChecker(std::vector<uint64_t>& checks) : checks_(checks) {}
  void Add(const uint8_t* p, size_t n);
  void Finish();

 private:
  std::vector<uint64_t>& checks_;
  RunningCheck block_;
  uint64_t have_ = 0;  // bytes of the open block
};

// The checks of the blocks of `n` bytes that start at a block boundary,
// appended to `checks` (the last one of a shorter block when n is not a
// multiple of the block size).
void AddBlockChecks(const uint8_t* p, size_t n, std::vector<uint64_t>& checks);

namespace checks_detail {
// The two forms CheckOf chooses between (the same values; tests compare).
uint64_t CheckOfPortable(const uint8_t* p, size_t n);
uint64_t CheckOfAvx2(const uint8_t* p, size_t n);  // x86 builds, processors with AVX2
}  // namespace checks_detail

}  // namespace engine

#endif  // VORN_ENGINE_CHECKS_H
