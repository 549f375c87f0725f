// The residue kernels (engine/kernels/residue_kernels.h): each family gives the
// prefix and the stored values of a per-byte reference, for every byte
// value at every position of short spans, every length to 100 and a few
// beyond, every alignment, each case and set; reads and writes stay in the
// span (a protected page after it); and the sequence archive that the
// census and the store make is the same byte for byte on each family.
#include "engine/kernels/residue_kernels.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "engine/passes/pipeline.h"
#include "engine/sequence/sequence.h"

#include "support/engine_files.h"
#include "support/fasta_shapes.h"

namespace {

using engine::ResidueKernels;
using engine::ValueSet;

std::vector<const ResidueKernels*> Families() {
  std::vector<const ResidueKernels*> all = {&ResidueKernels::Of(engine::codec::Kernels::kScalar)};
  const ResidueKernels& best = ResidueKernels::Of(engine::codec::Kernels::kAvx2);
  if (best.family == engine::codec::Kernels::kAvx2) all.push_back(&best);
  return all;
}

const char* Name(const ResidueKernels& k) {
  return k.family == engine::codec::Kernels::kScalar ? "scalar" : "avx2";
}

bool Lowercase(uint8_t b) { return b >= 'a' && b <= 'z'; }

// The reference, a byte at a time: whether byte `b` is plain (of the
// span's case, its stored value in the set), and that value.
bool Plain(uint8_t b, bool fold, bool lower, const bool (&members)[256], uint8_t& value) {
  value = b;
  if (fold) {
    if (Lowercase(b) != lower) return false;
    if (lower) value = static_cast<uint8_t>(b - 'a' + 'A');
  }
  return members[value];
}

struct SetCase {
  const char* name;
  std::vector<int> values;  // -1 alone: all 256
};

const std::vector<SetCase>& Sets() {
  static const std::vector<SetCase> sets = {
      {"ACGT", {'A', 'C', 'G', 'T'}},
      {"ACGTN", {'A', 'C', 'G', 'T', 'N'}},
      {"empty", {}},
      {"all", {-1}},
      {"one", {'N'}},
      {"edges", {'@', 'A', 'Z', '[', '`', 'a', 'z', '{', 0x00, 0x7F}},
      {"high", {'A', 'C', 'G', 'T', 0x80, 0xC1, 0xE1, 0xFF}},
      {"high-only", {0x80 + 'a', 0xC1, 0xFF}},
      {"0x80", {'A', 0x80}},
  };
  return sets;
}

struct Set {
  bool members[256] = {};
  ValueSet prepared;
};

Set MakeSet(const SetCase& c) {
  Set s;
  for (const int v : c.values) {
    if (v < 0) {
      for (bool& m : s.members) m = true;
    } else {
      s.members[v] = true;
    }
  }
  engine::MakeValueSet(s.members, s.prepared);
  return s;
}

struct Mode {
  bool fold, lower;
};
constexpr Mode kModes[] = {{false, false}, {false, true}, {true, false}, {true, true}};
// Those that differ: without folding, `lower` does not count.
constexpr Mode kDistinctModes[] = {{false, false}, {true, false}, {true, true}};

// Spans in a buffer aligned to 64 bytes, and a destination with a guard of
// known bytes before and after.
constexpr size_t kGuard = 64;
constexpr uint8_t kCanary = 0xEE;

struct Buffers {
  alignas(64) uint8_t src[512 + 64];
  alignas(64) uint8_t dst[kGuard + 512 + kGuard];
};

// The lengths of spans swept: every one to 100, and around the block sizes
// further on.
std::vector<size_t> Lengths() {
  std::vector<size_t> lengths;
  for (size_t n = 0; n <= 100; ++n) lengths.push_back(n);
  for (const size_t n : {127, 128, 129, 159, 160, 161, 255, 256, 257, 300}) lengths.push_back(n);
  return lengths;
}

// Runs the store kernel on p[0, n) into b.dst, and checks its prefix, the
// values stored in it, and that nothing outside dst[0, n) changed: what is
// wrong, or nothing.
std::string StoreFault(const ResidueKernels& k, const uint8_t* p, size_t n, const Mode& m, const Set& set,
                       size_t expected, const uint8_t* expectedValues, Buffers& b) {
  uint8_t* dst = b.dst + kGuard;
  std::memset(b.dst, kCanary, kGuard + n + kGuard);
  const size_t got = k.storePlainPrefix(p, n, m.fold, m.lower, set.prepared, dst);
  if (got != expected) return "prefix " + std::to_string(got) + ", not " + std::to_string(expected);
  if (got > 0 && std::memcmp(dst, expectedValues, got) != 0) return "other values stored";
  for (size_t i = 0; i < kGuard; ++i) {
    if (b.dst[i] != kCanary) return "wrote before dst";
    if (dst[n + i] != kCanary) return "wrote past dst + n";
  }
  return {};
}

// Every byte value at every position below 64 of spans of plain bytes (the
// set's plain values in turn), at every alignment (turning with the value):
// the prefix ends there exactly when that value is not plain.
TEST(ResidueKernels, StoreStopsAtTheFirstByteThatIsNotPlain) {
  const std::vector<const ResidueKernels*> families = Families();
  Buffers b;
  for (const SetCase& sc : Sets()) {
    const Set set = MakeSet(sc);
    for (const Mode& m : kDistinctModes) {
      std::vector<uint8_t> plain, folded;  // plain bytes and their stored values
      for (int v = 0; v < 256; ++v) {
        uint8_t value;
        if (Plain(static_cast<uint8_t>(v), m.fold, m.lower, set.members, value)) {
          plain.push_back(static_cast<uint8_t>(v));
          folded.push_back(value);
        }
      }
      for (const size_t n : Lengths()) {
        const std::string what0 = std::string("set ") + sc.name + ", fold " + std::to_string(m.fold) + ", lower " +
                                  std::to_string(m.lower) + ", length " + std::to_string(n);
        if (plain.empty()) {
          // No byte is plain: every span stops at once.
          for (size_t i = 0; i < n; ++i) b.src[i] = static_cast<uint8_t>(i * 37);
          for (const ResidueKernels* k : families) {
            ASSERT_EQ(StoreFault(*k, b.src, n, m, set, 0, nullptr, b), "") << Name(*k) << ", " << what0;
          }
          continue;
        }
        std::vector<uint8_t> span(n), values(n);
        for (size_t i = 0; i < n; ++i) {
          span[i] = plain[(i * 7) % plain.size()];
          values[i] = folded[(i * 7) % plain.size()];
        }
        for (size_t at = 0; at < std::min<size_t>(n, 64); ++at) {
          for (int v = 0; v < 256; ++v) {
            const size_t align = (static_cast<size_t>(v) + at) % 32;
            uint8_t* p = b.src + align;
            std::memcpy(p, span.data(), n);
            p[at] = static_cast<uint8_t>(v);
            uint8_t value;
            const bool isPlain = Plain(p[at], m.fold, m.lower, set.members, value);
            const uint8_t before = values[at];
            values[at] = value;
            for (const ResidueKernels* k : families) {
              ASSERT_EQ(StoreFault(*k, p, n, m, set, isPlain ? n : at, values.data(), b), "")
                  << Name(*k) << ", " << what0 << ", value " << v << " at " << at << ", alignment " << align;
            }
            values[at] = before;
          }
        }
      }
    }
  }
}

// The same for the census's kernel: every byte value at every position
// below 64 of spans of one case.
TEST(ResidueKernels, SameCasePrefixStopsAtTheFirstByteOfTheOtherCase) {
  const std::vector<const ResidueKernels*> families = Families();
  Buffers b;
  // Bytes of each case, the boundaries among them.
  const std::string lowers = "abcnxyz";
  const std::string others("`{@AZ[\x80\xE1\xFA\xFF\x00\x01\x7F", 13);
  for (const bool lower : {false, true}) {
    const std::string& fill = lower ? lowers : others;
    for (const size_t n : Lengths()) {
      for (size_t at = 0; at < std::min<size_t>(n, 64); ++at) {
        for (int v = 0; v < 256; ++v) {
          const size_t align = (static_cast<size_t>(v) * 3 + at) % 32;
          uint8_t* p = b.src + align;
          for (size_t i = 0; i < n; ++i) p[i] = static_cast<uint8_t>(fill[(i * 5) % fill.size()]);
          p[at] = static_cast<uint8_t>(v);
          const size_t expected = Lowercase(static_cast<uint8_t>(v)) == lower ? n : at;
          for (const ResidueKernels* k : families) {
            ASSERT_EQ(k->sameCasePrefix(p, n, lower), expected)
                << Name(*k) << ", lower " << lower << ", length " << n << ", value " << v << " at " << at;
          }
        }
      }
      // A span all of the case, at every alignment.
      for (size_t align = 0; align < 32; ++align) {
        uint8_t* p = b.src + align;
        for (size_t i = 0; i < n; ++i) p[i] = static_cast<uint8_t>(fill[(i * 5 + align) % fill.size()]);
        for (const ResidueKernels* k : families) ASSERT_EQ(k->sameCasePrefix(p, n, lower), n) << Name(*k);
      }
    }
  }
}

// Random spans of bytes near the case and set boundaries, several of them
// not plain: each family's prefix and values are the reference's.
TEST(ResidueKernels, RandomSpansMatchTheReference) {
  const std::vector<const ResidueKernels*> families = Families();
  Buffers b;
  std::mt19937 rng(22);
  const uint8_t pool[] = {'a', 'c', 'g', 't', 'n', 'A', 'C', 'G', 'T', 'N', '`', '{', 'z', 'Z', '@', '[',
                          0x80, 0xC1, 0xE1, 0x80 + 'a', 0xFF, 0x00};
  for (const SetCase& sc : Sets()) {
    const Set set = MakeSet(sc);
    for (int round = 0; round < 3000; ++round) {
      const size_t n = rng() % 300;
      const size_t align = rng() % 32;
      const Mode& m = kModes[rng() % 4];
      // Mostly plain bytes, a rare one of the pool.
      uint8_t* p = b.src + align;
      const uint8_t common = m.fold && m.lower ? 'c' : 'C';
      const uint32_t rare = 1 + static_cast<uint32_t>(rng() % 60);
      for (size_t i = 0; i < n; ++i) p[i] = rng() % rare == 0 ? pool[rng() % sizeof pool] : common;
      std::vector<uint8_t> values(n);
      size_t expected = 0;
      while (expected < n && Plain(p[expected], m.fold, m.lower, set.members, values[expected])) ++expected;
      for (const ResidueKernels* k : families) {
        ASSERT_EQ(StoreFault(*k, p, n, m, set, expected, values.data(), b), "")
            << Name(*k) << ", set " << sc.name << ", round " << round;
        size_t sameCase = 0;
        while (sameCase < n && Lowercase(p[sameCase]) == m.lower) ++sameCase;
        ASSERT_EQ(k->sameCasePrefix(p, n, m.lower), sameCase) << Name(*k) << ", round " << round;
      }
    }
  }
}

// Two pages, the second unreadable: a span that ends at the boundary.
class GuardedPages {
 public:
  GuardedPages() : page_(static_cast<size_t>(sysconf(_SC_PAGESIZE))) {
    void* at = mmap(nullptr, 2 * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    EXPECT_NE(at, MAP_FAILED);
    base_ = static_cast<uint8_t*>(at);
    EXPECT_EQ(mprotect(base_ + page_, page_, PROT_NONE), 0);
  }
  ~GuardedPages() { munmap(base_, 2 * page_); }
  GuardedPages(const GuardedPages&) = delete;
  GuardedPages& operator=(const GuardedPages&) = delete;
  // The last n bytes before the unreadable page.
  uint8_t* EndingSpan(size_t n) { return base_ + page_ - n; }

 private:
  size_t page_;
  uint8_t* base_;
};

// Spans that end where memory ends, source and destination alike: a read
// or a write past either is a fault.
TEST(ResidueKernels, NothingIsReadOrWrittenPastTheSpan) {
  GuardedPages in, out;
  const Set set = MakeSet(Sets()[1]);
  for (const ResidueKernels* k : Families()) {
    for (size_t n = 0; n <= 300; ++n) {
      for (const Mode& m : kModes) {
        uint8_t* p = in.EndingSpan(n);
        std::memset(p, m.fold && m.lower ? 'a' : 'A', n);
        EXPECT_EQ(k->storePlainPrefix(p, n, m.fold, m.lower, set.prepared, out.EndingSpan(n)), n) << Name(*k);
        EXPECT_EQ(k->sameCasePrefix(p, n, m.lower), n == 0 || Lowercase(p[0]) == m.lower ? n : 0) << Name(*k);
      }
    }
  }
}

// The sequence archive of `input`, with the kernels limited to `family`,
// made by the passes in order and in chunks on threads.
std::vector<uint8_t> ArchiveWith(engine::codec::Kernels family, const std::string& input, size_t chunk) {
  const engine::codec::Kernels previous = engine::codec::LimitKernels(family);
  testsupport::MemoryFile file(input);
  engine::RunPlan threads;
  threads.threads = 4;
  threads.chunkBytes = chunk;
  engine::SequenceCensus census;
  EXPECT_TRUE(engine::CountSequenceFile(file.fd(), 0, input.size(), threads, census).ok());
  std::vector<uint8_t> archive;
  const engine::ByteSink out = [&](const uint8_t* b, size_t n) {
    archive.insert(archive.end(), b, b + n);
    return true;
  };
  EXPECT_EQ(engine::EncodeSequenceFile(file.fd(), 0, census.plan(), out, threads), engine::Status::kOk);
  EXPECT_EQ(archive.size(), census.ArchiveSize());
  // And the passes in order, in blocks of 61 bytes.
  engine::SequenceCensus inOrder;
  const auto* p = reinterpret_cast<const uint8_t*>(input.data());
  for (size_t at = 0; at < input.size(); at += 61) inOrder.Add(p + at, std::min<size_t>(61, input.size() - at));
  inOrder.Finish();
  std::vector<uint8_t> written;
  const engine::ByteSink to = [&](const uint8_t* b, size_t n) {
    written.insert(written.end(), b, b + n);
    return true;
  };
  engine::SequenceWriter writer(inOrder.plan(), to);
  for (size_t at = 0; at < input.size(); at += 61)
    EXPECT_EQ(writer.Add(p + at, std::min<size_t>(61, input.size() - at)), engine::Status::kOk);
  EXPECT_EQ(writer.Finish(), engine::Status::kOk);
  EXPECT_EQ(written, archive) << "in order and in chunks";
  engine::codec::LimitKernels(previous);
  return archive;
}

std::string Restored(const std::vector<uint8_t>& bytes) {
  engine::SequenceArchive archive;
  if (engine::OpenSequenceBuffer(bytes.data(), bytes.size(), archive) != engine::Status::kOk) {
    ADD_FAILURE() << "the archive does not open";
    return {};
  }
  std::string out;
  const engine::ByteSink sink = [&](const uint8_t* b, size_t n) {
    out.append(reinterpret_cast<const char*>(b), n);
    return true;
  };
  EXPECT_EQ(engine::RestoreSequence(archive, sink, 3), engine::Status::kOk);
  return out;
}

// FASTA of many shapes (soft-masked runs of every length, N runs, rare
// letters, long and one-residue lines, CR LF) and inputs of the raw layout:
// the archive is the same on each family and restores the input.
TEST(ResidueKernels, SequenceArchiveIsTheSameOnEveryFamily) {
  using testsupport::FastaShape;
  FastaShape plain;
  plain.softMask = plain.nRuns = plain.iupac = false;
  FastaShape crlf;
  crlf.crlf = true;
  FastaShape narrow;
  narrow.minWidth = 1;
  narrow.maxWidth = 3;
  narrow.blankLines = narrow.emptyRecord = narrow.bareHeader = true;
  FastaShape wide;
  wide.records = 8;
  wide.minResidues = 1000;
  wide.maxResidues = 20000;
  wide.minWidth = 60;
  wide.maxWidth = 400;
  std::string masked;  // case changes at every distance from 1 to 70
  for (size_t run = 1; run <= 70; ++run) masked += std::string(run, 'a') + std::string(71 - run, 'C') + "g\n";
  // Lowercase runs of 128 residues (a length of two bytes in the table)
  // that begin at every column of lines of 100 and end at another.
  std::string runs;
  for (size_t column = 0; column < 100; ++column) {
    runs += std::string(128, 'T');
    while (runs.size() % 100 != column) runs += 'G';
    runs += std::string(128, 'a');
  }
  std::string long128 = ">r\n";
  for (size_t at = 0; at < runs.size(); at += 100) long128 += runs.substr(at, 100) + "\n";
  std::string high = ">h\n";  // bytes of 0x80 and above among the residues
  for (int i = 0; i < 3000; ++i) high += static_cast<char>(i % 97 == 0 ? 0x80 + 'a' : i % 61 == 0 ? 0xC1 : "ACGT"[i % 4]);
  std::string binary;
  for (int i = 0; i < 50000; ++i) binary += static_cast<char>((i * 131) % 256);
  const std::vector<std::string> inputs = {
      testsupport::MakeFasta({}, 1), testsupport::MakeFasta(plain, 2), testsupport::MakeFasta(crlf, 3),
      testsupport::MakeFasta(narrow, 4), testsupport::MakeFasta(wide, 5), ">m\n" + masked, long128, high, binary,
      ">a\nacgtnacgt\nacg\n", "ACGTNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNacgtn\n"};
  if (Families().size() < 2) GTEST_SKIP() << "this processor runs only the portable family";
  for (size_t i = 0; i < inputs.size(); ++i) {
    for (const size_t chunk : {size_t{7}, size_t{1000}, size_t{1} << 16}) {
      const std::vector<uint8_t> scalar = ArchiveWith(engine::codec::Kernels::kScalar, inputs[i], chunk);
      const std::vector<uint8_t> avx2 = ArchiveWith(engine::codec::Kernels::kAvx2, inputs[i], chunk);
      EXPECT_EQ(avx2, scalar) << "input " << i << ", chunks of " << chunk;
      EXPECT_EQ(Restored(scalar), inputs[i]) << "input " << i;
    }
  }
}

}  // namespace

// The readers' case restore against the plain rule: every byte value at
// every place of a word and of the tail, next to each other value class.
TEST(ResidueKernels, LowerLettersIsThePlainRuleForEveryValue) {
  const auto plain = [](std::vector<uint8_t> v) {
    for (uint8_t& b : v) {
      if (b >= 'A' && b <= 'Z') b = static_cast<uint8_t>(b + 32);
    }
    return v;
  };
  for (size_t n = 0; n <= 19; ++n) {
    for (size_t at = 0; at < std::max<size_t>(n, 1); ++at) {
      for (int value = 0; value < 256; ++value) {
        std::vector<uint8_t> bytes(n);
        for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>("A@Z[az\x80\xC1"[i % 8]);
        if (n > 0) bytes[at] = static_cast<uint8_t>(value);
        std::vector<uint8_t> got = bytes;
        engine::LowerLetters(got.data(), got.size());
        ASSERT_EQ(got, plain(bytes)) << n << " bytes, " << value << " at " << at;
      }
    }
  }
}
