// Writes the sequence archive of each file named for the seed corpus:
//   sequence_seeds OUTDIR FILE...   -> OUTDIR/archive-<name of FILE>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "engine/sequence/sequence.h"

// Files are handled in order and the first failure ends the run with status 1, leaving the
// archives already written in place.
int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: sequence_seeds OUTDIR FILE...\n");
    return 1;
  }
  for (int i = 2; i < argc; ++i) {
    std::ifstream in(argv[i], std::ios::binary);
    const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                     std::istreambuf_iterator<char>());
    std::vector<uint8_t> archive;
    // Buffer iterators don't touch the stream's flags, so this catches a file that did not open;
    // an empty one passes.
    if (!in.eof() && in.fail()) return 1;
    if (engine::CompressSequence(bytes.data(), bytes.size(), archive) != engine::Status::kOk) return 1;
    std::string name = argv[i];
    // Without a slash, npos + 1 wraps to 0 and keeps the whole name; inputs sharing a base name
    // overwrite each other's archive.
    name = name.substr(name.find_last_of('/') + 1);
    std::ofstream out(std::string(argv[1]) + "/archive-" + name, std::ios::binary);
    out.write(reinterpret_cast<const char*>(archive.data()),
              static_cast<std::streamsize>(archive.size()));
    if (!out) return 1;
  }
  return 0;
}
