// The C side of bench/python_bench.py: times libvorn's calls on the same
// inputs as the Python ones and prints the seconds, one run per start, so
// that the script can interleave the two.
//
//   python_calls memory INPUT           compress and decompress INPUT's bytes in memory
//   python_calls reads ARCHIVE OFFSETS  4 KiB vorn_reader_read at each offset (uint64 LE)
//   python_calls overhead               vorn_restored_size of the empty file's archive
#include <vorn.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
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

void Reads(const char* archive, const char* offsetsPath) {
  const std::vector<uint8_t> raw = Load(offsetsPath);
  std::vector<uint64_t> offsets(raw.size() / 8);
  std::memcpy(offsets.data(), raw.data(), offsets.size() * 8);  // little-endian machine
  vorn_reader* reader = nullptr;
  Check(vorn_reader_open(archive, &reader), "reader_open");
  std::vector<uint8_t> piece(4096);
  for (size_t i = 0; i < offsets.size() && i < 1000; ++i)
    Check(vorn_reader_read(reader, offsets[i], piece.data(), piece.size()), "reader_read");
  const double seconds = Seconds([&] {
    for (uint64_t offset : offsets)
      Check(vorn_reader_read(reader, offset, piece.data(), piece.size()), "reader_read");
  });
  vorn_reader_close(reader);
  std::printf("%.6f\n", seconds);
}

void Overhead() {
  const uint8_t empty[] = {'K', 'O', 'V', 'A', 0, 0};
  constexpr int kCalls = 10'000'000;
  uint64_t total = 0;
  const double seconds = Seconds([&] {
    for (int i = 0; i < kCalls; ++i) {
      uint64_t size = 0;
      // The archive's address through a volatile, so that the loop keeps its calls.
      const uint8_t* volatile bytes = empty;
      Check(vorn_restored_size(bytes, sizeof empty, &size), "restored_size");
      total += size;
    }
  });
  std::printf("%.3f\n", seconds / kCalls * 1e9 + static_cast<double>(total));
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "memory" && argc == 3) {
    Memory(argv[2]);
  } else if (mode == "reads" && argc == 4) {
    Reads(argv[2], argv[3]);
  } else if (mode == "overhead" && argc == 2) {
    Overhead();
  } else {
    Die("usage: python_calls memory INPUT | reads ARCHIVE OFFSETS | overhead");
  }
  return 0;
}
