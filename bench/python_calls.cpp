// The C side of bench/python_bench.py: times libvorn's calls on the same
// inputs as the Python ones and prints the seconds, one run per start, so
// that the script can interleave the two.
//
//   python_calls memory INPUT           compress and decompress INPUT's bytes in memory
//   python_calls reads ARCHIVE OFFSETS [SIZE THREADS]
//                                       vorn_reader_read of SIZE bytes (4096) at each
//                                       offset (uint64 LE), shared out among THREADS (1)
//   python_calls overhead               vorn_restored_size of the empty file's archive
#include <vorn.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

template <typename Work>
double Seconds(Work&& work) {
  const auto start = Clock::now();
  work();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "python_calls: %s\n", what.c_str());
  std::exit(1);
}

void Check(vorn_status status, const char* what) {
  if (status != VORN_OK) Die(std::string(what) + ": " + vorn_status_text(status));
}

std::vector<uint8_t> Load(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) Die(std::string("cannot read ") + path);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// Into buffers written once before (the C caller's best case), and into a
// new buffer per call as the Python calls return new bytes (page faults
// included).
void Memory(const char* path) {
  const std::vector<uint8_t> data = Load(path);
  const size_t bound = vorn_compress_bound(data.size());
  std::vector<uint8_t> archive(bound), restored(data.size());
  size_t archiveSize = 0, restoredSize = 0;
  Check(vorn_compress(data.data(), data.size(), archive.data(), bound, &archiveSize), "compress");
  Check(vorn_decompress(archive.data(), archiveSize, restored.data(), restored.size(),
                        &restoredSize), "decompress");
  if (restored != data) Die("restored bytes differ");
  const double compressWarm = Seconds([&] {
    Check(vorn_compress(data.data(), data.size(), archive.data(), bound, &archiveSize),
          "compress");
  });
  const double decompressWarm = Seconds([&] {
    Check(vorn_decompress(archive.data(), archiveSize, restored.data(), restored.size(),
                          &restoredSize), "decompress");
  });
  uint8_t* fresh = nullptr;  // freed after the timing, as Python frees its bytes later
  const double compressFresh = Seconds([&] {
    fresh = static_cast<uint8_t*>(std::malloc(bound));
    if (fresh == nullptr) Die("out of memory");
    Check(vorn_compress(data.data(), data.size(), fresh, bound, &archiveSize), "compress");
  });
  std::free(fresh);
  const double decompressFresh = Seconds([&] {
    fresh = static_cast<uint8_t*>(std::malloc(data.size()));
    if (fresh == nullptr) Die("out of memory");
    Check(vorn_decompress(archive.data(), archiveSize, fresh, data.size(), &restoredSize),
          "decompress");
  });
  std::free(fresh);
  std::printf("%.6f %.6f %.6f %.6f\n", compressWarm, compressFresh, decompressWarm,
              decompressFresh);
}

void Reads(const char* archive, const char* offsetsPath, size_t size, unsigned threads) {
  const std::vector<uint8_t> raw = Load(offsetsPath);
  std::vector<uint64_t> offsets(raw.size() / 8);
  std::memcpy(offsets.data(), raw.data(), offsets.size() * 8);  // little-endian machine
  vorn_reader* reader = nullptr;
  Check(vorn_reader_open(archive, &reader), "reader_open");
  const uint64_t last = vorn_reader_size(reader) - size;
  for (uint64_t& offset : offsets) offset = std::min(offset, last);
  // Each thread reads its share of the offsets into a piece of its own.
  const auto readShare = [&](size_t first, size_t end) {
    std::vector<uint8_t> piece(size);
    for (size_t i = first; i < end; ++i)
      Check(vorn_reader_read(reader, offsets[i], piece.data(), size), "reader_read");
  };
  readShare(0, std::min<size_t>(offsets.size(), 1000));
  const size_t share = offsets.size() / threads;
  const double seconds = Seconds([&] {
    std::vector<std::thread> workers;
    for (unsigned t = 0; t < threads; ++t)
      workers.emplace_back(readShare, t * share, (t + 1) * share);
    for (std::thread& worker : workers) worker.join();
  });
  vorn_reader_close(reader);
  std::printf("%.6f\n", seconds / static_cast<double>(share * threads) *
                            static_cast<double>(offsets.size()));
}

// Nanoseconds per call of vorn_restored_size on the empty file's archive
// and of vorn_compress of no bytes: what the Python calls add is the rest.
void Overhead() {
  const uint8_t empty[] = {'K', 'O', 'V', 'A', 0, 0};
  constexpr int kCalls = 1'000'000;
  uint64_t total = 0;
  const double sizeSeconds = Seconds([&] {
    for (int i = 0; i < kCalls; ++i) {
      uint64_t size = 0;
      // The archive's address through a volatile, so that the loop keeps its calls.
      const uint8_t* volatile bytes = empty;
      Check(vorn_restored_size(bytes, sizeof empty, &size), "restored_size");
      total += size;
    }
  });
  uint8_t archive[16];
  const double compressSeconds = Seconds([&] {
    for (int i = 0; i < kCalls; ++i) {
      size_t archiveSize = 0;
      const uint8_t* volatile src = empty;
      Check(vorn_compress(src, 0, archive, sizeof archive, &archiveSize), "compress");
      total += archiveSize;
    }
  });
  if (total != static_cast<uint64_t>(kCalls) * 6) Die("unexpected sizes");
  std::printf("%.3f %.3f\n", sizeSeconds / kCalls * 1e9, compressSeconds / kCalls * 1e9);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "memory" && argc == 3) {
    Memory(argv[2]);
  } else if (mode == "reads" && (argc == 4 || argc == 6)) {
    const size_t size = argc == 6 ? std::strtoull(argv[4], nullptr, 10) : 4096;
    const unsigned threads = argc == 6 ? static_cast<unsigned>(std::atoi(argv[5])) : 1;
    if (size == 0 || threads == 0) Die("SIZE and THREADS must be positive");
    Reads(argv[2], argv[3], size, threads);
  } else if (mode == "overhead" && argc == 2) {
    Overhead();
  } else {
    Die("usage: python_calls memory INPUT | reads ARCHIVE OFFSETS [SIZE THREADS] | overhead");
  }
  return 0;
}
