// Fuzz target: any bytes as a sequence archive, and as a file to store as
// one. As an archive (engine/sequence/sequence.h): opening either refuses it
// (not an archive, damaged) or gives tables on which every range read,
// the whole restore, the .fai and region fetches end without a fault, a
// hang or an allocation beyond the archive's size, and agree with each
// other (a range is the slice of the whole). As a file: the archive that
// the two passes write has the size the first pass estimated, restores to
// the file, and any range is its slice.
#include <cstdint>
#include <string>
#include <vector>

#include "engine/sequence/region.h"
#include "engine/sequence/sequence.h"
#include "fuzz/harness.h"

namespace {

// Restored bytes compared whole; a larger file (a few bytes can describe
// many empty lines) is checked by ranges alone.
constexpr uint64_t kWholeLimit = 1 << 20;
constexpr uint64_t kRangeLimit = 1 << 16;

struct Generator {
  uint64_t state;
  uint64_t operator()(uint64_t bound) {
    state = state * 6364136223846793005u + 1442695040888963407u;
    return bound == 0 ? 0 : (state >> 33) % bound;
  }
};

std::string Read(const engine::SequenceArchive& archive, uint64_t offset, uint64_t n,
                 engine::Status& status) {
  std::string out(static_cast<size_t>(n), '\0');
  status = archive.Read(offset, reinterpret_cast<uint8_t*>(out.data()), out.size());
  return out;
}

// Ranges against the whole (or, past the limit, a range against a range
// that holds it); then the index and a few regions of each entry.
void CheckArchive(const uint8_t* data, size_t size, const engine::SequenceArchive& archive,
                  const std::string* original) {
  const uint64_t length = archive.size();
  Generator next{size * 0x9E3779B97F4A7C15u + (size > 0 ? data[size - 1] : 0)};
  engine::Status status = engine::Status::kOk;
  std::string whole;
  const bool small = length <= kWholeLimit;
  if (small) {
    whole = Read(archive, 0, length, status);
    FUZZ_CHECK(status == engine::Status::kOk || status == engine::Status::kDamaged, data, size,
               "status " + std::to_string(static_cast<int>(status)));
    if (original != nullptr) FUZZ_CHECK(status == engine::Status::kOk && whole == *original, data, size, "restore");
    if (status != engine::Status::kOk) return;
  }
  for (int i = 0; i < 12; ++i) {
    const uint64_t offset = next(length + 1);
    const uint64_t n = next(std::min(length - offset, kRangeLimit) + 1);
    const std::string range = Read(archive, offset, n, status);
    if (small) {
      FUZZ_CHECK(status == engine::Status::kOk && range == whole.substr(static_cast<size_t>(offset), static_cast<size_t>(n)),
                 data, size, "range " + std::to_string(static_cast<int>(offset)) + "+" + std::to_string(static_cast<int>(n)));
    } else if (status == engine::Status::kOk && n > 0) {
      const uint64_t inner = next(n), innerN = next(n - inner + 1);
      const std::string part = Read(archive, offset + inner, innerN, status);
      FUZZ_CHECK(status == engine::Status::kOk && part == range.substr(static_cast<size_t>(inner), static_cast<size_t>(innerN)),
                 data, size, "inner range");
    }
  }
  uint8_t byte = 0;
  FUZZ_CHECK(archive.Read(length, &byte, 1) == engine::Status::kRange, data, size, "past the end");
  // The whole archive's checks: an answer, and a pass for what was written.
  const engine::Status verified = archive.Verify();
  FUZZ_CHECK(verified == engine::Status::kOk || verified == engine::Status::kDamaged, data, size,
             "verify: status " + std::to_string(static_cast<int>(verified)));
  if (original != nullptr) FUZZ_CHECK(verified == engine::Status::kOk, data, size, "verify what was written");

  engine::FaiIndex index;
  std::string reason;
  if (engine::BuildFaiIndex(archive, index, reason) != engine::Status::kOk) return;
  FUZZ_CHECK(!index.entries.empty(), data, size, "an index without entries");
  for (size_t e = 0; e < index.entries.size() && e < 4; ++e) {
    const engine::FaiEntry& entry = index.entries[e];
    const std::string name = "{" + entry.name + "}";
    for (const std::string& region :
         {name, name + ":" + std::to_string(next(entry.length + 2)) + "-" +
                    std::to_string(next(entry.length + 2))}) {
      engine::RegionSpan span;
      if (engine::ParseRegion(region, index, span, reason) != engine::Status::kOk) continue;
      if (span.end > span.begin + static_cast<int64_t>(kRangeLimit) && span.begin >= 0)
        span.end = span.begin + static_cast<int64_t>(kRangeLimit);
      uint64_t got = 0;
      bool truncated = false;
      status = engine::FetchRegion(archive, index, span,
                                   [&got](const uint8_t*, size_t n) {
                                     got += n;
                                     return true;
                                   },
                                   truncated);
      FUZZ_CHECK(status == engine::Status::kOk || status == engine::Status::kDamaged, data, size, region);
      FUZZ_CHECK(got <= entry.length, data, size, region + ": more bases than the entry");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) { return 0; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // As an archive.
  engine::SequenceArchive archive;
  const engine::Status opened = engine::OpenSequenceBuffer(data, size, archive);
  FUZZ_CHECK(opened == engine::Status::kOk || opened == engine::Status::kNotArchive || opened == engine::Status::kDamaged,
             data, size, "open: status " + std::to_string(static_cast<int>(opened)));
  if (opened == engine::Status::kOk) CheckArchive(data, size, archive, nullptr);

  // As a file.
  std::vector<uint8_t> written;
  engine::SequenceCensus census;
  census.Add(data, size);
  census.Finish();
  FUZZ_CHECK(engine::CompressSequence(data, size, written) == engine::Status::kOk, data, size, "compress");
  FUZZ_CHECK(written.size() == census.ArchiveSize(), data, size,
             "archive of " + std::to_string(written.size()) + " bytes, estimated " +
                 std::to_string(census.ArchiveSize()));
  engine::SequenceArchive stored;
  FUZZ_CHECK(engine::OpenSequenceBuffer(written.data(), written.size(), stored) == engine::Status::kOk, data,
             size, "open what was written");
  const std::string original(reinterpret_cast<const char*>(data), size);
  CheckArchive(data, size, stored, &original);
  return 0;
}
