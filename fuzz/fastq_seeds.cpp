// Writes the FASTQ target's seed corpus: FASTQ shapes and files that are
// not FASTQ, the archives of the first (in blocks of 64 bytes and of the
// default size) and cuts of two of them.
//   fastq_seeds OUTDIR   -> OUTDIR/*
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "engine/fastq/fastq.h"

using engine::Status;


namespace {

// Every seed reaches the disk through Write, and main stops with exit status 1 at its first false,
// leaving the files already written. The directory must exist, as ofstream creates none: after a
// failed open, out.write does nothing and the result is false. Binary mode keeps line ends as
// given where a system would translate them.
bool Write(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: fastq_seeds OUTDIR\n");
    return 1;
  }
  const std::string dir = argv[1];
  // The explicit 18 in odd keeps the bytes after its embedded NUL; taken as a C string it would
  // end after 7.
  const std::vector<std::pair<std::string, std::string>> fastq = {
      {"reads", "@r1 a b\nACGTNNacgt\n+\nIIII####II\n@r2\nGGCC\n+r2\n!!!!\n"},
      {"crlf", "@r1\r\nACGT\r\n+\r\nIIII\r\n@r2\r\nAC\r\n+\r\nII"},
      {"empty-reads", "@a\n\n+\n\n@b\nN\n+\n#\n@c\n\n+\n"},
      {"phred64", "@HWUSI-EAS-100R:7:1:1:701#0/1\nTCGTANCGTAAGG\n+\nhhhhhBBBBBBBB\n"},
      {"odd", std::string("@\x01\xff \t\nA\0\xffz\n+\n\x7f\x01\x02 \n", 18)},
      {"empty", ""},
  };
  // These get no archive, since CompressFastq refuses what is not FASTQ and that would end the
  // run; lengths, for one, pairs 3 bases with 2 qualities.
  const std::vector<std::pair<std::string, std::string>> other = {
      {"multi-line", "@r1\nACGT\nACGT\n+\nIIIIIIII\n"},
      {"stray", "@r1\nAC\n+\nII\nx\n"},
      {"lengths", "@r1\nACG\n+\nII\n"},
      {"fasta", ">chr1\nACGT\n"},
  };
  for (const auto& [name, text] : fastq) {
    if (!Write(dir + "/" + name, text)) return 1;
    for (const uint64_t block : {uint64_t{64}, engine::kFastqBlockBytes}) {
      std::vector<uint8_t> archive;
      if (engine::CompressFastq(reinterpret_cast<const uint8_t*>(text.data()), text.size(), archive, 1, block) !=
          Status::kOk) {
        return 1;
      }
      const std::string bytes(archive.begin(), archive.end());
      const std::string stem = dir + "/archive-" + name + "-" + std::to_string(block);
      if (!Write(stem, bytes)) return 1;
      if (name == "reads" || name == "crlf") {
        // A cut that would not shorten the archive is skipped: 100 writes nothing for one of 90
        // bytes, while size minus 1 drops just the last byte.
        for (const size_t cut : {size_t{4}, size_t{100}, engine::kFastqHeadSize + 50, bytes.size() - 1}) {
          if (cut < bytes.size() && !Write(stem + "-cut-" + std::to_string(cut), bytes.substr(0, cut))) return 1;
        }
      }
    }
  }
  for (const auto& [name, text] : other) {
    if (!Write(dir + "/" + name, text)) return 1;
  }
  return Write(dir + "/magic-only", "KOVQ") ? 0 : 1;
}
