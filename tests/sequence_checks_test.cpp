// The sequence archive's checks: every damaged byte, cut and appended byte
// refused by a full restore; a damaged block spoils only the reads that
// touch it; opening and a range read only what they need; the version 1
// archives still restore.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "engine/checks/checks.h"
#include "engine/kernels/codec.h"
#include "engine/jobs/members.h"
#include "engine/sequence/sequence.h"
#include "support/engine_files.h"
#include "support/fasta_shapes.h"
#include "support/engine_status.h"

namespace {

using engine::SequenceArchive;
using testsupport::FastaShape;
using testsupport::MakeFasta;

std::vector<uint8_t> Compress(const std::string& input) {
  std::vector<uint8_t> archive;
  EXPECT_EQ(engine::CompressSequence(reinterpret_cast<const uint8_t*>(input.data()), input.size(), archive), engine::Status::kOk);
  return archive;
}

// A full restore: the archive opened, verified and read whole.
engine::Status RestoreAll(const std::vector<uint8_t>& archive, size_t size, std::string* out = nullptr) {
  SequenceArchive a;
  engine::Status status = engine::OpenSequenceBuffer(archive.data(), size, a);
  if (status != engine::Status::kOk) return status;
  std::string restored;
  status = engine::RestoreSequence(a, [&](const uint8_t* b, size_t n) {
    restored.append(reinterpret_cast<const char*>(b), n);
    return true;
  });
  if (out != nullptr) *out = restored;
  return status;
}

// Small inputs of both layouts, with every table: records, line runs,
// header text, case runs, exceptions.
std::vector<std::pair<const char*, std::string>> SmallInputs() {
  // ACGT in two records, a soft-masked stretch, one N run and one R: the
  // N and the R cost less as exceptions than a third bit a base.
  std::mt19937 rng(21);
  std::string bases(1501, 'A');  // odd counts: the last code byte has unused bits
  for (char& c : bases) c = "ACGT"[rng() % 4];
  bases.replace(300, 40, std::string(40, 'N'));
  bases[900] = 'R';
  for (size_t i = 500; i < 620; ++i) bases[i] = static_cast<char>(bases[i] + 32);
  std::string fasta = ">chr1 first\n";
  for (size_t i = 0; i < 1000; i += 60) fasta += bases.substr(i, std::min<size_t>(60, 1000 - i)) + "\n";
  fasta += ">chr2\n";
  for (size_t i = 1000; i < bases.size(); i += 70) {
    fasta += bases.substr(i, std::min<size_t>(70, bases.size() - i)) + "\n";
  }
  // Digits and a-f (4 bits) with three rare values in two runs.
  std::string digits(1201, '0');
  for (char& c : digits) c = "0123456789abcdef"[rng() % 16];
  digits.replace(200, 4, "\x80\x81\x80z");
  return {{"lines", fasta}, {"raw", digits}};
}

TEST(SequenceChecks, EveryFlippedBitIsRefusedByAFullRestore) {
  for (const auto& [name, input] : SmallInputs()) {
    const std::vector<uint8_t> archive = Compress(input);
    std::string restored;
    ASSERT_EQ(RestoreAll(archive, archive.size(), &restored), engine::Status::kOk) << name;
    ASSERT_EQ(restored, input) << name;
    SequenceArchive opened;
    ASSERT_EQ(engine::OpenSequenceBuffer(archive.data(), archive.size(), opened), engine::Status::kOk);
    EXPECT_EQ(opened.layout(), std::string(name) == "lines" ? engine::SequenceLayout::kLines
                                                            : engine::SequenceLayout::kRaw);
    EXPECT_GT(opened.exceptions(), 0u) << name;
    for (size_t bit = 0; bit < archive.size() * 8; ++bit) {
      std::vector<uint8_t> flipped = archive;
      flipped[bit / 8] = static_cast<uint8_t>(flipped[bit / 8] ^ (1u << (bit % 8)));
      const engine::Status status = RestoreAll(flipped, flipped.size());
      EXPECT_TRUE(status == engine::Status::kDamaged || status == engine::Status::kNotArchive)
          << name << ": bit " << bit << " of " << archive.size() * 8 << ", status " << status;
    }
  }
}

TEST(SequenceChecks, CutsAndAppendedBytesAreRefused) {
  for (const auto& [name, input] : SmallInputs()) {
    std::vector<uint8_t> archive = Compress(input);
    for (size_t cut = 0; cut < archive.size(); ++cut) {
      const engine::Status status = RestoreAll(archive, cut);
      EXPECT_EQ(status, cut < 4 ? engine::Status::kNotArchive : engine::Status::kDamaged) << name << ": " << cut;
    }
    for (const std::string& extra : {std::string(1, '\0'), std::string("KOVS"), std::string(100, 'x')}) {
      std::vector<uint8_t> longer = archive;
      longer.insert(longer.end(), extra.begin(), extra.end());
      EXPECT_EQ(RestoreAll(longer, longer.size()), engine::Status::kDamaged) << name << ": " << extra.size();
      uint64_t member = 0;
      ASSERT_EQ(engine::SequenceMemberSize(longer.data(), longer.size(), member), engine::Status::kOk);
      EXPECT_EQ(member, archive.size()) << "where the next may begin";
    }
  }
}

// A genome-like input over many blocks: long records with soft-masked and
// N runs that cross the blocks' edges.
std::string Genome(size_t records, size_t residues, uint32_t seed) {
  FastaShape shape;
  shape.records = static_cast<int>(records);
  shape.minResidues = static_cast<int>(residues);
  shape.maxResidues = static_cast<int>(residues + residues / 4);
  shape.minWidth = shape.maxWidth = 60;
  std::string fasta = MakeFasta(shape, seed);
  // Long lowercase and N stretches, across several blocks.
  std::mt19937 rng(seed);
  for (int r = 0; r < 6; ++r) {
    const size_t at = rng() % (fasta.size() - 200000), n = 70000 + rng() % 90000;
    for (size_t i = at; i < at + n; ++i) {
      char& c = fasta[i];
      if (c == '>' || c == '\n') continue;
      if (r % 2 == 0) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
      } else if (c != '\n' && (i == 0 || fasta[i - 1] != '>')) {
        c = 'N';
      }
    }
  }
  return fasta;
}

// An archive in memory that counts what is read of it.
struct CountingArchive {
  std::vector<uint8_t> bytes;
  mutable uint64_t reads = 0, read = 0;
  engine::ArchiveReadAt Reader() const {
    return [this](uint8_t* dst, size_t n, uint64_t offset) {
      if (offset > bytes.size() || n > bytes.size() - offset) return engine::Status::kChanged;
      ++reads;
      read += n;
      std::memcpy(dst, bytes.data() + offset, n);
      return engine::Status::kOk;
    };
  }
};

TEST(SequenceChecks, ADamagedBlockSpoilsOnlyTheReadsThatTouchIt) {
  const std::string input = Genome(2, 200000, 5);
  const std::vector<uint8_t> archive = Compress(input);
  SequenceArchive a;
  ASSERT_EQ(engine::OpenSequenceBuffer(archive.data(), archive.size(), a), engine::Status::kOk);
  const uint64_t blocks = engine::CheckBlocks(input.size());
  ASSERT_GE(blocks, 5u);
  // Every read of every block and across each edge is the file's.
  for (uint64_t j = 0; j < blocks; ++j) {
    const uint64_t at = j * engine::kCheckBlockBytes;
    for (const uint64_t from : {at, at + 1, at == 0 ? 0 : at - 7}) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(input.size() - from, 100 + j * 20000));
      std::string got(n, '\0');
      ASSERT_EQ(a.Read(from, reinterpret_cast<uint8_t*>(got.data()), n), engine::Status::kOk) << from;
      ASSERT_EQ(got, input.substr(static_cast<size_t>(from), n)) << from;
    }
  }
  // One code byte in the middle of block 2 changed (lines of 60 bases: 60
  // residues in 61 bytes): reads of the other blocks still succeed.
  std::vector<uint8_t> damaged = archive;
  const uint64_t residue = (2 * engine::kCheckBlockBytes + engine::kCheckBlockBytes / 2) * 60 / 61;
  damaged[a.codesAt() + residue * static_cast<uint64_t>(a.width()) / 8] ^= 0x55;
  SequenceArchive d;
  ASSERT_EQ(engine::OpenSequenceBuffer(damaged.data(), damaged.size(), d), engine::Status::kOk);
  for (uint64_t j = 0; j < blocks; ++j) {
    const uint64_t from = j * engine::kCheckBlockBytes;
    std::string got(static_cast<size_t>(std::min<uint64_t>(engine::kCheckBlockBytes, input.size() - from)), '\0');
    EXPECT_EQ(d.Read(from, reinterpret_cast<uint8_t*>(got.data()), got.size()), j == 2 ? engine::Status::kDamaged : engine::Status::kOk)
        << j;
  }
  std::string across(10, '\0');
  EXPECT_EQ(d.Read(2 * engine::kCheckBlockBytes - 5, reinterpret_cast<uint8_t*>(across.data()), across.size()),
            engine::Status::kDamaged);
  EXPECT_EQ(RestoreAll(damaged, damaged.size()), engine::Status::kDamaged);
}

TEST(SequenceChecks, OpeningAndARangeReadOnlyWhatTheyNeed) {
  const std::string input = Genome(3, 700000, 8);
  CountingArchive counted;
  counted.bytes = Compress(input);
  SequenceArchive a;
  ASSERT_EQ(a.Open(counted.Reader(), counted.bytes.size()), engine::Status::kOk);
  EXPECT_EQ(counted.reads, 1u) << "the head, the record index and the embedded head in one read";
  EXPECT_LE(counted.read, 64u * 1024);
  std::mt19937 rng(2);
  for (int i = 0; i < 50; ++i) {
    counted.read = counted.reads = 0;
    const uint64_t from = rng() % (input.size() - 1000);
    std::string got(1000, '\0');
    ASSERT_EQ(a.Read(from, reinterpret_cast<uint8_t*>(got.data()), got.size()), engine::Status::kOk);
    ASSERT_EQ(got, input.substr(static_cast<size_t>(from), 1000));
    // At most two blocks: their checks and codes (2 bits a base, 8 KiB),
    // the seek entries around them and the case runs and exceptions of
    // their seek points (64 KiB of the file: a few hundred runs here).
    EXPECT_LE(counted.read, 24u * 1024) << from;
    EXPECT_LE(counted.reads, 6u) << from;  // seek entries, checks, case runs, exceptions, codes
  }
}

std::string FileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(SequenceChecks, VersionOneArchivesStillRestore) {
  for (const char* name : {"lines", "raw"}) {
    const std::string dir = std::string(VORN_SOURCE_DIR) + "/tests/fixtures/";
    const std::string original = FileText(dir + "v1-" + name + (std::string(name) == "lines" ? ".fa" : ".txt"));
    const std::string text = FileText(dir + "sequence-v1-" + name + ".kova");
    ASSERT_FALSE(original.empty());
    const std::vector<uint8_t> archive(text.begin(), text.end());
    SequenceArchive a;
    ASSERT_EQ(engine::OpenSequenceBuffer(archive.data(), archive.size(), a), engine::Status::kOk) << name;
    EXPECT_EQ(a.version(), 1);
    EXPECT_FALSE(a.checked());
    std::string restored;
    EXPECT_EQ(RestoreAll(archive, archive.size(), &restored), engine::Status::kOk);
    EXPECT_EQ(restored, original) << name;
    for (uint64_t from = 0; from < original.size(); from += 37) {
      const size_t n = std::min<size_t>(150, original.size() - from);
      std::string got(n, '\0');
      ASSERT_EQ(a.Read(from, reinterpret_cast<uint8_t*>(got.data()), n), engine::Status::kOk);
      EXPECT_EQ(got, original.substr(from, n)) << name << " " << from;
    }
    uint64_t member = 0;
    ASSERT_EQ(engine::SequenceMemberSize(archive.data(), archive.size(), member), engine::Status::kOk);
    EXPECT_EQ(member, archive.size());
  }
}

// The block checks of bytes in order, in pieces of any size, are those of
// whole blocks at once, and the file's check follows from them.
TEST(SequenceChecks, BlockChecksOfPiecesAreThoseOfWholeBlocks) {
  std::string bytes(3 * engine::kCheckBlockBytes + 1234, '\0');
  std::mt19937 rng(4);
  for (char& c : bytes) c = static_cast<char>(rng());
  const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
  std::vector<uint64_t> whole;
  engine::AddBlockChecks(p, bytes.size(), whole);
  ASSERT_EQ(whole.size(), 4u);
  EXPECT_EQ(whole[3], engine::CheckOf(p + 3 * engine::kCheckBlockBytes, 1234));
  for (const size_t piece : {size_t{1}, size_t{7}, size_t{4096}, size_t{65535}, size_t{65537}, bytes.size()}) {
    std::vector<uint64_t> checks;
    engine::BlockChecker checker(checks);
    for (size_t at = 0; at < bytes.size(); at += piece) checker.Add(p + at, std::min(piece, bytes.size() - at));
    checker.Finish();
    EXPECT_EQ(checks, whole) << piece;
  }
  engine::RunningCheck running;
  running.Add(p, 10);
  running.Add(p + 10, bytes.size() - 10);
  EXPECT_EQ(running.Digest(), engine::CheckOf(p, bytes.size()));
}

// Archives one after another: each sequence archive as far as its head
// says, vorn's to the end; what follows a member must be an archive.
TEST(SequenceChecks, MembersOfConcatenatedArchives) {
  const std::vector<uint8_t> a = Compress(">a\nACGT\n"), b = Compress(std::string(3000, 'x') + "yz");
  const std::string plain = std::string("KOVA") + '\x01' + "ab" + '\x40';  // vorn's archive of "ab"
  const std::string as(a.begin(), a.end()), bs(b.begin(), b.end());
  struct Case {
    std::string file;
    engine::Status status;
    std::vector<uint64_t> sizes;  // of the members, in order
  };
  const Case cases[] = {
      {as, engine::Status::kOk, {a.size()}},
      {as + bs + as, engine::Status::kOk, {a.size(), b.size(), a.size()}},
      {as + plain, engine::Status::kOk, {a.size(), plain.size()}},
      {plain + as, engine::Status::kOk, {plain.size() + a.size()}},  // vorn's archive has no length
      {as + "x", engine::Status::kDamaged, {}},
      {as + "KOV", engine::Status::kDamaged, {}},
      {as + bs.substr(0, bs.size() - 1), engine::Status::kDamaged, {}},
      {as + bs.substr(0, 100), engine::Status::kDamaged, {}},
      {"x" + as, engine::Status::kNotArchive, {}},
      {"", engine::Status::kNotArchive, {}},
  };
  for (const Case& c : cases) {
    const std::string prefix = "pre";
    testsupport::MemoryFile file(prefix + c.file);
    std::vector<engine::Member> members;
    ASSERT_EQ(engine::ListMembers(file.fd(), prefix.size(), c.file.size(), members), c.status) << c.file.size();
    if (c.status != engine::Status::kOk) continue;
    std::vector<uint64_t> sizes;
    uint64_t at = prefix.size();
    for (const engine::Member& m : members) {
      EXPECT_EQ(m.start, at);
      at += m.size;
      sizes.push_back(m.size);
    }
    EXPECT_EQ(sizes, c.sizes);
  }
}

// The AVX2 form of the block check against the portable one: every length
// through xxHash's short, middle and long paths (stripes of 64 bytes, blocks
// of 1 KiB) and the tails after them, at two alignments.
TEST(SequenceChecks, TheAvx2CheckIsThePortableOne) {
  if (!engine::codec::Runs(engine::codec::Instructions::kAvx2)) GTEST_SKIP() << "this processor has no AVX2";
  std::vector<uint8_t> bytes(70001);
  std::mt19937 rng(6);
  for (auto& b : bytes) b = static_cast<uint8_t>(rng());
  std::vector<size_t> lengths;
  for (size_t n = 0; n <= 2100; ++n) lengths.push_back(n);
  for (const size_t n : {4095, 4096, 4097, 65535, 65536, 70000}) lengths.push_back(n);
  for (const size_t offset : {0, 1}) {
    for (const size_t n : lengths) {
      ASSERT_EQ(engine::checks_detail::CheckOfAvx2(bytes.data() + offset, n),
                engine::checks_detail::CheckOfPortable(bytes.data() + offset, n))
          << n << " at " << offset;
    }
  }
}

}  // namespace
