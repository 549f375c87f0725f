// Throughput of the codec's kernels on memory, per width and kernel family:
// Pack and Unpack of 16 MiB of values, repeated, with vorn's rank tables of
// an alphabet of 2^width - 1 values (the width's typical table) spread over
// as few rows of 16 byte values as the width allows. Prints MB/s of values.
// Then the sequence archive's residue kernels per family, in ns per residue:
// the census's case runs and the store of 1 MiB of genome-like residues
// (ACGT, runs of either case of 300 on average, a few N), in lines of 60 and
// in one span. Then the census's value counts (AddValueCounts) per family,
// in ns per byte: genome-like text in 1 MiB calls, its residues folded in
// calls of 60 bytes, and random bytes in 1 MiB and 60-byte calls. Then
// the checked archives' block checks (XXH3-64 of 64 KiB blocks) beside
// memcpy of the same bytes, in GB/s.
//
//   bench-kernels [MiB]
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "engine/checks/checks.h"
#include "engine/kernels/codec.h"
#include "engine/kernels/residue_kernels.h"
#include "engine/format/value_counts.h"

namespace {

double Seconds(auto&& f) {
  const auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Genome-like residues: ACGT in runs of either case of 1 to 600, now and
// then a run of N.
std::vector<uint8_t> GenomeLike(size_t n, std::mt19937& rng) {
  std::vector<uint8_t> r(n);
  bool lower = false;
  for (size_t i = 0; i < n;) {
    const size_t run = std::min(n - i, static_cast<size_t>(1 + rng() % 600));
    const bool ns = rng() % 50 == 0;
    for (size_t j = i; j < i + run; ++j) {
      const uint8_t base = ns ? 'N' : "ACGT"[rng() % 4];
      r[j] = lower ? static_cast<uint8_t>(base + 32) : base;
    }
    i += run;
    lower = !lower;
  }
  return r;
}

// The census's walk over case changes (as engine/sequence/sequence.cpp's).
size_t CaseChanges(const engine::ResidueKernels& k, const uint8_t* p, size_t n, bool& lower) {
  size_t changes = 0;
  for (size_t i = k.sameCasePrefix(p, n, lower); i < n; i += k.sameCasePrefix(p + i, n - i, lower)) {
    lower = !lower;
    ++changes;
  }
  return changes;
}

// The store's walk: the kernel for the plain residues, each that stops it
// on its own (a case change here: the set holds every folded value).
void Store(const engine::ResidueKernels& k, const uint8_t* p, size_t n, bool& lower, const engine::ValueSet& set,
           uint8_t* dst) {
  for (size_t i = 0; i < n; ++i) {
    i += k.storePlainPrefix(p + i, n - i, true, lower, set, dst + i);
    if (i == n) break;
    lower = engine::IsLower(p[i]);
    dst[i] = lower ? static_cast<uint8_t>(p[i] - 32) : p[i];
  }
}

void ResidueKernelTable(std::mt19937& rng) {
  constexpr size_t kBytes = 1 << 20;
  constexpr int kRounds = 50;
  const std::vector<uint8_t> residues = GenomeLike(kBytes, rng);
  std::vector<uint8_t> stored(kBytes);
  bool members[256] = {};
  for (const char c : std::string("ACGTN")) members[static_cast<uint8_t>(c)] = true;
  engine::ValueSet set;
  engine::MakeValueSet(members, set);
  std::printf("\n| residue kernel | span | family | ns/residue |\n|---|--:|---|--:|\n");
  for (const engine::codec::Kernels family : {engine::codec::Kernels::kScalar, engine::codec::Kernels::kAvx2}) {
    const engine::ResidueKernels& k = engine::ResidueKernels::Of(family);
    if (k.family != family) continue;
    const char* name = family == engine::codec::Kernels::kScalar ? "scalar" : "avx2";
    for (const size_t span : {size_t{60}, kBytes}) {
      double census = 1e9, store = 1e9;
      size_t changes = 0;
      for (int rep = 0; rep < 5; ++rep) {
        census = std::min(census, Seconds([&] {
          for (int round = 0; round < kRounds; ++round) {
            bool lower = false;
            for (size_t at = 0; at < kBytes; at += span)
              changes += CaseChanges(k, residues.data() + at, std::min(span, kBytes - at), lower);
          }
        }));
        store = std::min(store, Seconds([&] {
          for (int round = 0; round < kRounds; ++round) {
            bool lower = false;
            for (size_t at = 0; at < kBytes; at += span)
              Store(k, residues.data() + at, std::min(span, kBytes - at), lower, set, stored.data() + at);
          }
        }));
      }
      const double per = 1e9 / (static_cast<double>(kBytes) * kRounds);
      std::printf("| case runs | %zu | %s | %.3f |%s\n", span, name, census * per, changes > 0 ? "" : " NONE");
      std::printf("| store | %zu | %s | %.3f |%s\n", span, name, store * per,
                  stored[kBytes / 2] == (residues[kBytes / 2] & 0xDF) ? "" : " MISMATCH");
    }
  }
}

// FASTA-like text: 60 residues and a line end per line, ACGT with
// soft-masked (lowercase) stretches and now and then a run of N.
std::vector<uint8_t> GenomeText(size_t n, std::mt19937& rng) {
  std::vector<uint8_t> text;
  text.reserve(n + 61);
  bool lower = false;
  size_t column = 0;
  while (text.size() < n) {
    if (rng() % 400 == 0) lower = !lower;
    const bool nRun = rng() % 20000 == 0;
    for (size_t k = 0, run = nRun ? 500 + rng() % 3000 : 1; k < run && text.size() < n; ++k) {
      const char residue = nRun ? 'N' : "ACGT"[rng() % 4];
      text.push_back(static_cast<uint8_t>(lower ? residue | 0x20 : residue));
      if (++column == 60) {
        text.push_back('\n');
        column = 0;
      }
    }
  }
  text.resize(n);
  return text;
}

// ns per byte of the fastest of five rounds over `bytes` in calls of `span`.
double NsPerByte(const std::vector<uint8_t>& bytes, size_t span, bool fold) {
  static uint64_t count[256], runStarts[256];
  double best = 1e9;
  for (int round = 0; round < 5; ++round) {
    unsigned last = 256;
    best = std::min(best, Seconds([&] {
      for (size_t at = 0; at < bytes.size(); at += span) {
        engine::AddValueCounts(bytes.data() + at, std::min(span, bytes.size() - at), fold, last, count, runStarts);
      }
    }));
  }
  return best * 1e9 / static_cast<double>(bytes.size());
}

void ValueCounts(size_t n, std::mt19937& rng) {
  const std::vector<uint8_t> genome = GenomeText(n, rng);
  std::vector<uint8_t> residues;
  for (uint8_t b : genome) {
    if (b != '\n') residues.push_back(b);
  }
  std::vector<uint8_t> random(n);
  for (auto& b : random) b = static_cast<uint8_t>(rng());
  std::printf("\n| value counts | family | ns/byte |\n|---|---|--:|\n");
  for (engine::codec::Kernels family : {engine::codec::Kernels::kScalar, engine::codec::Kernels::kAvx2}) {
    if (family > engine::codec::Available()) continue;
    engine::codec::LimitKernels(family);
    const char* name = family == engine::codec::Kernels::kScalar ? "scalar" : "avx2";
    std::printf("| genome text, 1 MiB calls | %s | %.3f |\n", name, NsPerByte(genome, 1 << 20, false));
    std::printf("| residues folded, 60-byte calls | %s | %.3f |\n", name, NsPerByte(residues, 60, true));
    std::printf("| random bytes, 1 MiB calls | %s | %.3f |\n", name, NsPerByte(random, 1 << 20, false));
    std::printf("| random bytes, 60-byte calls | %s | %.3f |\n", name, NsPerByte(random, 60, false));
  }
}

}  // namespace

// The block checks of `n` bytes beside a copy of them.
void CheckThroughput(size_t n, std::mt19937& rng) {
  std::vector<uint8_t> bytes(n), copy(n);
  for (auto& b : bytes) b = static_cast<uint8_t>(rng());
  double check = 1e9, copied = 1e9;
  uint64_t sum = 0;
  for (int rep = 0; rep < 5; ++rep) {
    check = std::min(check, Seconds([&] {
      std::vector<uint64_t> checks;
      engine::AddBlockChecks(bytes.data(), n, checks);
      sum += checks.back();
    }));
    copied = std::min(copied, Seconds([&] { std::copy(bytes.begin(), bytes.end(), copy.begin()); }));
  }
  std::printf("\n| block checks GB/s | memcpy GB/s |\n|--:|--:|\n| %.1f | %.1f |\n",
              static_cast<double>(n) / check / 1e9, static_cast<double>(n) / copied / 1e9);
  if (sum == 0 && copy[0] == 1) std::printf(" ");
}

int main(int argc, char** argv) {
  const size_t mib = argc > 1 ? static_cast<size_t>(std::atoi(argv[1])) : 16;
  const size_t n = mib << 20;
  std::mt19937 rng(1);
  CheckThroughput(n, rng);
  std::printf("| width | values | family | pack MB/s | unpack MB/s |\n|--:|--:|---|--:|--:|\n");
  const engine::codec::Kernels families[] = {engine::codec::Kernels::kScalar, engine::codec::Kernels::kAvx2};
  for (int width = 1; width <= 8; ++width) {
    const int count = width == 8 ? 198 : (1 << width) - 1 + (width == 1);
    uint16_t codeOf[256], valueOf[256];
    for (auto& e : codeOf) e = engine::kNoEntry;
    for (auto& e : valueOf) e = engine::kNoEntry;
    std::vector<uint8_t> alphabet;
    for (int v = 32; static_cast<int>(alphabet.size()) < count; ++v) alphabet.push_back(static_cast<uint8_t>(v & 255));
    for (int i = 0; i < count; ++i) {
      codeOf[alphabet[static_cast<size_t>(i)]] = static_cast<uint16_t>(i);
      valueOf[i] = alphabet[static_cast<size_t>(i)];
    }
    std::vector<uint8_t> values(n), packed(n + 64), restored(n + 64);
    for (auto& v : values) v = alphabet[rng() % alphabet.size()];
    for (engine::codec::Kernels family : families) {
      if (family > engine::codec::Available()) continue;
      engine::codec::LimitKernels(family);
      const engine::CodeEncoder encoder(codeOf, static_cast<int16_t>(width));
      const engine::CodeDecoder decoder(valueOf, static_cast<int16_t>(width));
      if (encoder.kernels() != family && decoder.kernels() != family) continue;
      double pack = 1e9, unpack = 1e9;
      for (int rep = 0; rep < 5; ++rep) {
        pack = std::min(pack, Seconds([&] { encoder.Pack(values.data(), n / 8, packed.data()); }));
        unpack = std::min(unpack, Seconds([&] { decoder.Unpack(packed.data(), n / 8, restored.data()); }));
      }
      const bool same = std::equal(values.begin(), values.end(), restored.begin());
      const char* name = family == engine::codec::Kernels::kScalar ? "scalar" : "avx2";
      std::printf("| %d | %d | %s | %.0f | %.0f |%s\n", width, count, name, static_cast<double>(n) / 1e6 / pack,
                  static_cast<double>(n) / 1e6 / unpack, same ? "" : " MISMATCH");
    }
  }
  ResidueKernelTable(rng);
  ValueCounts(n, rng);
  return 0;
}
