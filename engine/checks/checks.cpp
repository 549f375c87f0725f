/*
 * Cuts bytes into 16 KiB blocks, hashes each with XXH3-64 and folds the block hashes and the file
 * length into one value. Pieces of any size go through BlockChecker, which keeps an unfinished
 * block in a RunningCheck; a span already in memory goes through AddBlockChecks. Both append to a
 * vector of the kind FileCheck takes, which must be complete and in file order by then, since the
 * order changes the result.
 */
#include "engine/checks/checks.h"

#include <algorithm>

#include "engine/kernels/codec.h"

#define XXH_INLINE_ALL
#include <xxhash.h>

namespace engine {

namespace checks_detail {

uint64_t CheckOfPortable(const uint8_t* p, size_t n) { return XXH3_64bits(p, n); }

namespace {

// The block checks' function, chosen once: AVX2 where the processor has it
// and the kernels' limit allows (tests run both).
using CheckFn = uint64_t (*)(const uint8_t*, size_t);
CheckFn Chosen() {
#ifdef VORN_X86_KERNELS
  if (codec::Runs(codec::Instructions::kAvx2) && codec::KernelLimit() == codec::Kernels::kAvx2) return CheckOfAvx2;
#endif
  return CheckOfPortable;
}

}  // namespace

}  // namespace checks_detail

uint64_t CheckOf(const uint8_t* p, size_t n, uint64_t seed) {
  if (seed != 0) return XXH3_64bits_withSeed(p, n, seed);
  // Chosen on the first unseeded call and kept, so a kernel limit changed later has no effect
  // here.
  static const checks_detail::CheckFn check = checks_detail::Chosen();
  return check(p, n);
}

uint64_t FileCheck(const std::vector<uint64_t>& blockChecks, uint64_t length) {
  RunningCheck all;
  uint8_t bytes[8];
  // Seeded through the first 8 bytes rather than XXH3's seed, so that the
  // running form below gives the same value.
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<uint8_t>(length >> (8 * i));
  all.Add(bytes, 8);
  for (const uint64_t check : blockChecks) {
    for (int i = 0; i < 8; ++i) bytes[i] = static_cast<uint8_t>(check >> (8 * i));
    all.Add(bytes, 8);
  }
  return all.Digest();
}

struct RunningCheck::State {
  XXH3_state_t xxh;
};

RunningCheck::RunningCheck() : state_(new State) { Reset(); }
// Defaulted here, not in the header, because unique_ptr needs the complete State to delete it.
RunningCheck::~RunningCheck() = default;
void RunningCheck::Add(const uint8_t* p, size_t n) {
  if (n > 0) XXH3_64bits_update(&state_->xxh, p, n);
}
uint64_t RunningCheck::Digest() const { return XXH3_64bits_digest(&state_->xxh); }
void RunningCheck::Reset() { XXH3_64bits_reset(&state_->xxh); }

void BlockChecker::Add(const uint8_t* p, size_t n) {
  while (n > 0) {
    // With no block open, a whole block is hashed in place: 20000 bytes give one check here and
    // leave 3616 for block_.
    if (have_ == 0 && n >= kCheckBlockBytes) {
      checks_.push_back(CheckOf(p, kCheckBlockBytes));
      p += kCheckBlockBytes;
      n -= kCheckBlockBytes;
      continue;
    }
    // Takes no more than the open block lacks: with 3616 held, 13000 more bytes give 12768 to
    // close it, and 232 open the next.
    const size_t take = static_cast<size_t>(std::min<uint64_t>(n, kCheckBlockBytes - have_));
    block_.Add(p, take);
    have_ += take;
    p += take;
    n -= take;
    if (have_ == kCheckBlockBytes) {
      checks_.push_back(block_.Digest());
      block_.Reset();
      have_ = 0;
    }
  }
}

// A length of zero or an exact multiple of the block size leaves nothing open, so no check is
// added, in step with CheckBlocks.
void BlockChecker::Finish() {
  if (have_ > 0) checks_.push_back(block_.Digest());
  have_ = 0;
}

void AddBlockChecks(const uint8_t* p, size_t n, std::vector<uint64_t>& checks) {
  for (size_t at = 0; at < n; at += kCheckBlockBytes) {
    checks.push_back(CheckOf(p + at, static_cast<size_t>(std::min<uint64_t>(kCheckBlockBytes, n - at))));
  }
}

}  // namespace engine
