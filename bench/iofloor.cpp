// The I/O floor of a run: what the programs can't avoid doing with their
// files, done with plain read() and write() calls in 1 MiB blocks and
// nothing else.
//
//   iofloor INPUT READS OUTPUT OUTPUT_BYTES
//
// Reads INPUT from its start READS times (vorn reads its input twice,
// vornu its archive once), then writes OUTPUT_BYTES bytes to OUTPUT from the
// same buffer. OUTPUT must not exist: the floor is that of writing a new
// file (emptying an existing one waits on ext4 for the old contents'
// writeback, which no program run pays); the benchmark removes it before
// the clock starts.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: iofloor INPUT READS OUTPUT OUTPUT_BYTES\n");
    return 2;
  }
  constexpr size_t kBlock = 1 << 20;
  std::vector<char> buffer(kBlock, 'x');
  const int reads = std::atoi(argv[2]);
  for (int pass = 0; pass < reads; ++pass) {
    const int in = open(argv[1], O_RDONLY);
    if (in < 0) return 1;
    while (read(in, buffer.data(), kBlock) > 0) {
    }
    close(in);
  }
  const int out = open(argv[3], O_WRONLY | O_CREAT | O_EXCL, 0644);
  if (out < 0) {
    std::perror(argv[3]);
    return 1;
  }
  long long left = std::atoll(argv[4]);
  while (left > 0) {
    const size_t n = left < static_cast<long long>(kBlock) ? static_cast<size_t>(left) : kBlock;
    if (write(out, buffer.data(), n) != static_cast<ssize_t>(n)) return 1;
    left -= static_cast<long long>(n);
  }
  return close(out) == 0 ? 0 : 1;
}
