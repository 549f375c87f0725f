// bench-fastq: the FASTQ archive on one file. Compresses it (census and
// writer from the descriptor, on every core unless told), restores it (to
// nothing, on the same threads) and fetches random records by name, and
// prints one line of facts and times:
//
//   bench-fastq FILE [--threads N] [--block BYTES] [--names N] [--out ARCHIVE]
//
// size (archive bytes), ratio (archive / file), compress_s, restore_s,
// names_s (N random records by name, one thread), places_s (every
// record's place, one thread), blocks, name index
// bytes; then each stream's coded bytes. `--out` keeps the archive.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "engine/fastq/fastq.h"

using engine::Status;


namespace {

double Now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

int Fail(const char* what, Status status) {
  std::fprintf(stderr, "bench-fastq: %s: status %d\n", what, static_cast<int>(status));
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: bench-fastq FILE [--threads N] [--block BYTES] [--names N] [--out ARCHIVE]\n");
    return 1;
  }
  const char* path = argv[1];
  unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  uint64_t block = engine::kFastqBlockBytes;
  unsigned names = 1000;
  const char* keep = nullptr;
  for (int i = 2; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--threads") == 0) threads = static_cast<unsigned>(std::atoi(argv[i + 1]));
    else if (std::strcmp(argv[i], "--block") == 0) block = std::strtoull(argv[i + 1], nullptr, 10);
    else if (std::strcmp(argv[i], "--names") == 0) names = static_cast<unsigned>(std::atoi(argv[i + 1]));
    else if (std::strcmp(argv[i], "--out") == 0) keep = argv[i + 1];
  }
  const int fd = open(path, O_RDONLY);
  if (fd < 0) {
    std::perror(path);
    return 1;
  }
  const double start = Now();
  engine::FastqPlan plan;
  Status status = engine::FastqCensusInput(fd, plan, block);
  if (status != Status::kOk) return Fail("census", status);
  if (!plan.fastq) {
    std::fprintf(stderr, "bench-fastq: %s: not FASTQ: %s\n", path, plan.reason.c_str());
    return 1;
  }
  std::vector<uint8_t> archive;
  lseek(fd, 0, SEEK_SET);
  status = engine::WriteFastqInput(fd, plan, [&](const uint8_t* p, size_t n) {
    archive.insert(archive.end(), p, p + n);
    return true;
  }, threads);
  if (status != Status::kOk) return Fail("compress", status);
  const double compressed = Now();
  close(fd);

  engine::FastqArchive reader;
  status = engine::OpenFastqBuffer(archive.data(), archive.size(), reader);
  if (status != Status::kOk) return Fail("open", status);
  uint64_t restored = 0;
  const double restoreStart = Now();
  status = reader.Restore([&](const uint8_t*, size_t n) {
    restored += n;
    return true;
  }, threads);
  if (status != Status::kOk || restored != plan.length) return Fail("restore", status);
  const double restoreEnd = Now();

  // Every record's place, as a .fai needs them.
  std::vector<engine::fastq::RecordPlace> places;
  const double placesStart = Now();
  status = reader.Places(places);
  if (status != Status::kOk || places.size() != plan.records) return Fail("places", status);
  const double placesEnd = Now();

  // The names of random records, then the same records by name (a fresh
  // reader, so that the cache holds nothing of the first pass).
  std::vector<std::string> wanted;
  uint64_t x = 12345;
  for (unsigned i = 0; i < names && plan.records > 0; ++i) {
    x = x * 6364136223846793005u + 1442695040888963407u;
    engine::FastqRecord record;
    if (reader.Record((x >> 11) % plan.records, record) != Status::kOk) return Fail("record", Status::kDamaged);
    wanted.push_back(record.name);
  }
  engine::FastqArchive fresh;
  if (engine::OpenFastqBuffer(archive.data(), archive.size(), fresh) != Status::kOk) return Fail("open", status);
  const double namesStart = Now();
  for (const std::string& name : wanted) {
    engine::FastqRecord record;
    status = fresh.RecordByName(name, record);
    if (status != Status::kOk) return Fail("record by name", status);
  }
  const double namesEnd = Now();
  if (keep != nullptr) {
    FILE* out = std::fopen(keep, "wb");
    if (out == nullptr || std::fwrite(archive.data(), 1, archive.size(), out) != archive.size() ||
        std::fclose(out) != 0) {
      std::perror(keep);
      return 1;
    }
  }
  std::printf("file=%s bytes=%llu records=%llu size=%zu ratio=%.4f compress_s=%.3f restore_s=%.3f "
              "names=%zu names_s=%.3f places_s=%.3f blocks=%llu name_index=%llu threads=%u\n",
              path, static_cast<unsigned long long>(plan.length), static_cast<unsigned long long>(plan.records),
              archive.size(), plan.length > 0 ? static_cast<double>(archive.size()) / static_cast<double>(plan.length) : 0.0,
              compressed - start, restoreEnd - restoreStart, wanted.size(), namesEnd - namesStart, placesEnd - placesStart,
              static_cast<unsigned long long>(reader.blocks()),
              static_cast<unsigned long long>(reader.nameIndexBytes()), threads);
  // Where the bytes go: each stream's coded bytes over all blocks.
  uint64_t streams[engine::fastq::kStreams] = {};
  for (const engine::fastq_layout::Entry& e : reader.entries()) {
    for (int s = 0; s < engine::fastq::kStreams; ++s) streams[s] += e.coded[s];
  }
  std::printf("  streams: names=%llu lengths=%llu bases=%llu extras=%llu qualities=%llu\n",
              static_cast<unsigned long long>(streams[0]), static_cast<unsigned long long>(streams[1]),
              static_cast<unsigned long long>(streams[2]), static_cast<unsigned long long>(streams[3]),
              static_cast<unsigned long long>(streams[4]));
  return 0;
}
