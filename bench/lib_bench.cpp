// The library's benchmark (run by bench/lib_run): vorn_compress and
// vorn_decompress in memory against memcpy of the same bytes, and random
// 4 KiB reads through a vorn_reader from an archive file against pread of
// 4 KiB from the original file. Prints a Markdown table.
//
//   lib_bench WORKDIR MEMORY_MB ARCHIVE_MB READS RUNS
//
// MEMORY_MB: bytes per in-memory buffer; ARCHIVE_MB: size of the archive
// for the random reads (its original, of width 4, is twice that); READS:
// random reads per timed run; RUNS: timed runs (the median is reported).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vorn.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// The steady clock only moves forward, so a change of the system's time during the work can't
// distort the figure. The work runs exactly once; repeating it is up to the caller.
double Seconds(const std::function<void()>& work) {
  const auto start = Clock::now();
  work();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Takes the element at index size / 2 after sorting: the third of 5 times, and for an even count
// the upper of the middle two (the third of 4). `runs` must be at least 1, or there is no element
// to return; main sees to that.
double MedianSeconds(int runs, const std::function<void()>& work) {
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) times.push_back(Seconds(work));
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

// std::exit doesn't unwind the stack, so an open reader or descriptor is left for the process's
// end to release. Status 1 tells a failed run from a usage error, which is 2.
[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "lib_bench: %s\n", what.c_str());
  std::exit(1);
}

// Also called inside the timed lambdas. `what` stays a plain pointer and the message is built on
// failure alone, so a successful call adds just a comparison to the measured time.
void Check(vorn_status status, const char* what) {
  if (status != VORN_OK) Die(std::string(what) + ": " + vorn_status_text(status));
}

// `n` bytes drawn from `alphabet`, from a fixed seed.
std::vector<uint8_t> Generate(const std::string& alphabet, size_t n, uint32_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<uint8_t> bytes(n);
  // One 64-bit draw supplies eight bytes, lowest first. The inner bound cuts the last group short:
  // for n = 10 the second draw fills bytes 8 and 9.
  for (size_t i = 0; i < n; i += 8) {
    uint64_t r = rng();
    for (size_t k = i; k < std::min(n, i + 8); ++k, r >>= 8) {
      // The alphabet must not be empty. The modulo favours its first values slightly unless its
      // size divides 256: with 11 values, 256 = 23 * 11 + 3, so the first three come up 24 times
      // in 256 and the others 23. With all 256 values the random byte picks its own index.
      bytes[k] = static_cast<uint8_t>(alphabet[(r & 0xFF) % alphabet.size()]);
    }
  }
  return bytes;
}

struct Kind {
  const char* name;
  std::string alphabet;
};

// Appended one by one because the set starts with a zero byte, which would end a string built from
// a C literal. The counter is an int, since a uint8_t could never reach 256.
std::string AllValues() {
  std::string values;
  for (int v = 0; v < 256; ++v) values += static_cast<char>(v);
  return values;
}

void InMemory(size_t bytes, int runs) {
  // The widths in the names are labels that nothing computes or checks, so they must be kept in
  // step with the alphabets: 5 values need 3 bits, 11 need 4, and 26 + 26 + 10 + 2 = 64 fill 6
  // exactly.
  const Kind kinds[] = {{"DNA (width 2)", "ACGT"},
                        {"5 values (width 3)", "ACGTN"},
                        {"digits and newline (width 4)", "0123456789\n"},
                        {"text of 64 values (width 6)",
                         "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789 \n"},
                        {"random bytes (width 8)", AllValues()}};
  std::vector<uint8_t> copy(bytes);
  std::printf("## In memory (%zu MB buffers, median of %d runs)\n\n", bytes / 1000000, runs);
  std::printf(
      "| input | memcpy GB/s | vorn_compress GB/s | ratio | vorn_decompress GB/s | ratio |\n");
  std::printf("|---|---|---|---|---|---|\n");
  for (const Kind& kind : kinds) {
    const std::vector<uint8_t> data = Generate(kind.alphabet, bytes, 1);
    // The bound gives the buffer's capacity; the bytes really used come back in archiveSize, and
    // that is what decompression must be given.
    std::vector<uint8_t> archive(vorn_compress_bound(bytes));
    std::vector<uint8_t> restored(bytes);
    size_t archiveSize = 0;
    size_t restoredSize = 0;
    // Every buffer written once before timing, so that no run pays for page faults.
    std::memcpy(copy.data(), data.data(), bytes);
    Check(vorn_compress(data.data(), bytes, archive.data(), archive.size(), &archiveSize),
          "compress");
    Check(vorn_decompress(archive.data(), archiveSize, restored.data(), bytes, &restoredSize),
          "decompress");
    // Compared once here, outside the clock; the timed runs below check statuses but not contents.
    if (restoredSize != bytes || restored != data) Die("restored bytes differ");

    const double memcpyTime =
        MedianSeconds(runs, [&] { std::memcpy(copy.data(), data.data(), bytes); });
    const double compressTime = MedianSeconds(runs, [&] {
      Check(vorn_compress(data.data(), bytes, archive.data(), archive.size(), &archiveSize),
            "compress");
    });
    // Decompresses what the last timed compression left in `archive`, with the archiveSize it set,
    // so this has to follow the compression runs.
    const double decompressTime = MedianSeconds(runs, [&] {
      Check(vorn_decompress(archive.data(), archiveSize, restored.data(), bytes, &restoredSize),
            "decompress");
    });
    // All three rates count original bytes, never archive bytes, which makes them comparable. A
    // ratio of rates is the inverse ratio of times: 0.01 s for memcpy and 0.02 s for compression
    // give 0.50.
    const double gb = static_cast<double>(bytes) / 1e9;
    std::printf("| %s | %.2f | %.2f | %.2f | %.2f | %.2f |\n", kind.name, gb / memcpyTime,
                gb / compressTime, memcpyTime / compressTime, gb / decompressTime,
                memcpyTime / decompressTime);
  }
  std::printf("\nratio: the library's rate over memcpy's (target at width 4: at least 0.33)\n\n");
}

// A missing file and an empty one both give 0, which MakeFiles takes as a reason to build the
// files.
uint64_t FileSize(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return 0;
  return static_cast<uint64_t>(st.st_size);
}

// The original (width 4, twice the archive's size) and its archive, made
// once and kept while their sizes match.
void MakeFiles(const std::string& original, const std::string& archive, uint64_t archiveBytes) {
  const uint64_t originalBytes = archiveBytes * 2;
  // At 4 bits a value the codes alone fill archiveBytes, hence the strict comparison for the
  // archive. Contents aren't looked at, so a change to the generator or the format needs the old
  // files deleted by hand.
  if (FileSize(original) == originalBytes && FileSize(archive) > archiveBytes) return;
  FILE* f = std::fopen(original.c_str(), "wb");
  if (f == nullptr) Die("cannot write " + original);
  constexpr size_t kPiece = 64 << 20;
  for (uint64_t done = 0; done < originalBytes; done += kPiece) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(kPiece, originalBytes - done));
    // The offset in MiB is the seed (0, 64, 128 and so on), so each piece differs from the one
    // before while memory use stays at one piece.
    const std::vector<uint8_t> piece =
        Generate("0123456789\n", n, static_cast<uint32_t>(done >> 20));
    if (std::fwrite(piece.data(), 1, n, f) != n) Die("cannot write " + original);
  }
  // Closing writes out what stdio still buffers, so it can fail too, and it must come before the
  // file is compressed by its path.
  if (std::fclose(f) != 0) Die("cannot write " + original);
  Check(vorn_compress_file(original.c_str(), archive.c_str()), "compress_file");
}

void RandomReads(const std::string& dir, uint64_t archiveBytes, int reads, int runs) {
  const std::string original = dir + "/lib-original.digits";
  const std::string archive = dir + "/lib-original.kova";
  MakeFiles(original, archive, archiveBytes);
  constexpr size_t kRead = 4096;

  const int fd = open(original.c_str(), O_RDONLY);
  if (fd < 0) Die("cannot open " + original);
  vorn_reader* reader = nullptr;
  Check(vorn_reader_open(archive.c_str(), &reader), "reader_open");
  const uint64_t size = vorn_reader_size(reader);
  if (size != FileSize(original)) Die("reader size differs from the original's");

  std::mt19937_64 rng(7);
  std::vector<uint64_t> offsets(static_cast<size_t>(reads));
  // Keeps offset + kRead below size, so a full read fits at every offset. This needs size > kRead,
  // which holds from ARCHIVE_MB 1 on: the original then has 2,000,000 bytes.
  for (uint64_t& offset : offsets) offset = rng() % (size - kRead);
  std::vector<uint8_t> a(kRead), b(kRead);
  // Both files into the page cache, and the two ways checked against each other.
  for (uint64_t offset = 0; offset + (1 << 20) <= size; offset += 1 << 20) {
    std::vector<uint8_t> block(1 << 20);
    if (pread(fd, block.data(), block.size(), static_cast<off_t>(offset)) !=
        static_cast<ssize_t>(block.size())) {
      Die("pread failed");
    }
  }
  // The index wraps when there are fewer than 1000 offsets: with 300, each is checked three or
  // four times.
  for (int i = 0; i < 1000; ++i) {
    if (pread(fd, a.data(), kRead, static_cast<off_t>(offsets[i % reads])) !=
        static_cast<ssize_t>(kRead)) {
      Die("pread failed");
    }
    Check(vorn_reader_read(reader, offsets[i % reads], b.data(), kRead), "reader_read");
    if (a != b) Die("reader and pread differ");
  }
  Check(vorn_reader_read(reader, 0, b.data(), kRead), "reader_read");
  for (uint64_t offset = 0; offset + (1 << 20) <= size; offset += 1 << 20) {
    std::vector<uint8_t> block(1 << 20);
    Check(vorn_reader_read(reader, offset, block.data(), block.size()), "reader_read");
  }

  // The two ways take turns, so that a change in the machine's load
  // between them does not count as a difference.
  std::vector<double> preadTimes, readerTimes;
  for (int run = 0; run < runs; ++run) {
    preadTimes.push_back(Seconds([&] {
      // Both ways go through the same offsets in the same order, each into a buffer allocated
      // beforehand, so neither allocation nor access pattern sets them apart.
      for (uint64_t offset : offsets) {
        if (pread(fd, a.data(), kRead, static_cast<off_t>(offset)) != static_cast<ssize_t>(kRead)) {
          Die("pread failed");
        }
      }
    }));
    readerTimes.push_back(Seconds([&] {
      for (uint64_t offset : offsets)
        Check(vorn_reader_read(reader, offset, b.data(), kRead), "reader_read");
    }));
  }
  // The medians are taken here because MedianSeconds would do all the runs of one way in a row.
  std::sort(preadTimes.begin(), preadTimes.end());
  std::sort(readerTimes.begin(), readerTimes.end());
  const double preadTime = preadTimes[preadTimes.size() / 2];
  const double readerTime = readerTimes[readerTimes.size() / 2];
  vorn_reader_close(reader);
  close(fd);

  std::printf("## Random 4 KiB reads (%d reads per run at random offsets, median of %d runs)\n\n",
              reads, runs);
  std::printf(
      "archive %.2f GB (digits and newline, width 4), original %.2f GB, both in the page cache\n\n",
      static_cast<double>(FileSize(archive)) / 1e9, static_cast<double>(size) / 1e9);
  std::printf("| way | reads/s | ratio |\n|---|---|---|\n");
  std::printf("| pread of the original | %.0f | 1.00 |\n", reads / preadTime);
  std::printf("| vorn_reader_read of the archive | %.0f | %.2f |\n", reads / readerTime,
              preadTime / readerTime);
  std::printf("\nratio: the reader's rate over pread's (target: at least 0.8)\n");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: %s WORKDIR MEMORY_MB ARCHIVE_MB READS RUNS\n", argv[0]);
    return 2;
  }
  const std::string dir = argv[1];
  // MB means 1,000,000 bytes here. Text that isn't a number parses as 0 and is refused by the
  // check below.
  const size_t memoryBytes = static_cast<size_t>(std::strtoull(argv[2], nullptr, 10)) * 1000000;
  const uint64_t archiveBytes = std::strtoull(argv[3], nullptr, 10) * 1000000;
  const int reads = std::atoi(argv[4]);
  const int runs = std::atoi(argv[5]);
  // Zero runs would leave no median to take, and zero reads would make the index i % reads a
  // division by zero.
  if (memoryBytes == 0 || archiveBytes == 0 || reads <= 0 || runs <= 0)
    Die("sizes, reads and runs must be positive");
  std::printf("# libvorn\n\nlibvorn %d.%d.%d\n\n", VORN_VERSION_MAJOR, VORN_VERSION_MINOR,
              VORN_VERSION_PATCH);
  InMemory(memoryBytes, runs);
  RandomReads(dir, archiveBytes, reads, runs);
  return 0;
}
