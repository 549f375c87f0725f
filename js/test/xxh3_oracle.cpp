// Prints XXH3-64 (seed 0) of each file named, one hex value a line: the
// oracle the JavaScript XXH3 is compared with.
#include <cstdio>
#define XXH_INLINE_ALL
#include <xxhash.h>

int main(int argc, char** argv) {
  for (int i = 1; i < argc; i++) {
    FILE* f = std::fopen(argv[i], "rb");
    if (f == nullptr) {
      std::perror(argv[i]);
      return 1;
    }
    XXH3_state_t* state = XXH3_createState();
    XXH3_64bits_reset(state);
    unsigned char buffer[65536];
    size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) XXH3_64bits_update(state, buffer, n);
    const bool failed = std::ferror(f) != 0;
    std::fclose(f);
    const unsigned long long digest = XXH3_64bits_digest(state);
    XXH3_freeState(state);
    if (failed) {
      std::perror(argv[i]);
      return 1;
    }
    std::printf("%016llx\n", digest);
  }
  return 0;
}
