// The codec's kernels against the per-code path, for every kernel family
// this machine runs (scalar always): on plain memory against a bit-by-bit
// reference, and inside BitIO runs against StreamIn/StreamOut one code at a
// time. Tables are shaped to reach every data-dependent branch of the
// kernels: each number of value rows (the vector encoder has a kernel per
// row count), every pair of rows, codes above the width, complete tables,
// identity and permuted width-8 tables, and decoders whose valid codes are
// all, a prefix or scattered. Items without a translation are put at the
// positions where a group or a vector block starts, ends or continues.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "bitio/bitio.h"
#include "engine/kernels/codec.h"
#include "support/archive_model.h"
#include "support/stream.h"

namespace {

using Bytes = std::vector<uint8_t>;

std::vector<engine::codec::Kernels> Families() {
  std::vector<engine::codec::Kernels> all = {engine::codec::Kernels::kScalar};
  if (engine::codec::Available() >= engine::codec::Kernels::kAvx2) all.push_back(engine::codec::Kernels::kAvx2);
  return all;
}

const char* Name(engine::codec::Kernels k) {
  switch (k) {
    case engine::codec::Kernels::kScalar: return "scalar";
    default: return "avx2";
  }
}

// Objects constructed inside it use at most that family.
class FamilyScope {
 public:
  explicit FamilyScope(engine::codec::Kernels k) : previous_(engine::codec::LimitKernels(k)) {}
  ~FamilyScope() { engine::codec::LimitKernels(previous_); }

 private:
  engine::codec::Kernels previous_;
};

using archivemodel::PackCodes;

struct Table {
  std::string name;
  uint16_t entry[256];
};

// Positions for an item without a translation in a run of n items.
std::vector<size_t> BadPositions(size_t n) {
  std::vector<size_t> at;
  for (size_t p : {size_t{0}, size_t{1}, size_t{7}, size_t{8}, size_t{9}, size_t{31}, size_t{32},
                   n / 2, n - 1}) {
    if (p < n && std::find(at.begin(), at.end(), p) == at.end()) at.push_back(p);
  }
  return at;
}

// Encoder tables for a width: values drawn from chosen rows (high nibbles)
// get codes; everything else has none.
std::vector<Table> EncoderTables(int width, std::mt19937& rng) {
  std::vector<Table> tables;
  const int codes = 1 << width;
  auto fromRows = [&](const std::vector<int>& rows, const std::string& name, bool rankOrder) {
    Table t{name, {}};
    std::fill(std::begin(t.entry), std::end(t.entry), engine::kNoEntry);
    std::vector<int> values;
    // Round robin over the rows, so that every row is used.
    for (int low = 0; low < 16 && static_cast<int>(values.size()) < codes; ++low) {
      for (int row : rows) {
        if (static_cast<int>(values.size()) < codes) values.push_back(row << 4 | ((low * 7 + row) & 15));
      }
    }
    std::sort(values.begin(), values.end());
    std::vector<int> code(values.size());
    for (size_t i = 0; i < code.size(); ++i) code[i] = static_cast<int>(i);
    if (!rankOrder) std::shuffle(code.begin(), code.end(), rng);
    for (size_t i = 0; i < values.size(); ++i) t.entry[values[i]] = static_cast<uint16_t>(code[i]);
    tables.push_back(t);
  };
  // Every number of rows the width allows, random rows.
  for (int n = 1; n <= 16 && n <= codes; ++n) {
    std::vector<int> rows(16);
    for (int r = 0; r < 16; ++r) rows[static_cast<size_t>(r)] = r;
    std::shuffle(rows.begin(), rows.end(), rng);
    rows.resize(static_cast<size_t>(n));
    fromRows(rows, std::to_string(n) + " rows", n % 2 == 0);
  }
  // Every number of rows among rows 0 to 7 (the low values, as in text),
  // where the vector encoder may take a tree over those rows alone, and
  // the same with row 8 as well, which that tree must not take.
  for (int n = 1; n <= 8 && n <= codes; ++n) {
    std::vector<int> rows(8);
    for (int r = 0; r < 8; ++r) rows[static_cast<size_t>(r)] = r;
    std::shuffle(rows.begin(), rows.end(), rng);
    rows.resize(static_cast<size_t>(n));
    fromRows(rows, std::to_string(n) + " rows below 8", n % 2 == 1);
    rows.push_back(8);
    if (n < codes) fromRows(rows, std::to_string(n) + " rows below 8 and row 8", n % 2 == 0);
  }
  // Runs of values with codes by rank, as vorn makes for text: the vector
  // encoder takes each row's range and base, with the codes that differ
  // put in one by one (the two lowest values traded, as vorn may do; two
  // values of one row traded; one trade too many for that), unless a row
  // has a gap.
  auto runs = [&](const std::vector<std::pair<int, int>>& spans, const std::string& name) {
    std::vector<int> values;
    for (const auto& [from, to] : spans) {
      for (int v = from; v <= to && static_cast<int>(values.size()) < codes; ++v) values.push_back(v);
    }
    auto table = [&](const std::vector<std::pair<size_t, size_t>>& trades, const std::string& how) {
      std::vector<int> code(values.size());
      for (size_t i = 0; i < code.size(); ++i) code[i] = static_cast<int>(i);
      for (const auto& [a, b] : trades) {
        if (a < code.size() && b < code.size()) std::swap(code[a], code[b]);
      }
      Table t{name + how, {}};
      std::fill(std::begin(t.entry), std::end(t.entry), engine::kNoEntry);
      for (size_t i = 0; i < values.size(); ++i) t.entry[values[i]] = static_cast<uint16_t>(code[i]);
      tables.push_back(t);
    };
    table({}, "");
    table({{0, 1}}, ", lowest two traded");
    table({{2, 3}}, ", two in a row traded");
    table({{0, 1}, {2, 4}}, ", three traded");
  };
  runs({{0x0A, 0x0A}, {0x20, 0x7E}}, "text runs");
  runs({{0x0A, 0x0A}, {'0', '9'}, {'A', 'Z'}, {'a', 'z'}}, "alnum runs");
  runs({{0x37, 0x39}, {0x85, 0x9C}, {0xF3, 0xFF}}, "high runs");
  runs({{0x30, 0x30}, {0x32, 0x3F}}, "runs with a gap");  // 0x31 has no code, though base + 1 is 0
  // Every pair of rows, adjacent ones included.
  if (codes >= 2) {
    for (int a = 0; a < 16; ++a) {
      for (int b = a + 1; b < 16; ++b) fromRows({a, b}, "rows " + std::to_string(a) + "," + std::to_string(b), true);
    }
  }
  // Codes with bits above the width (dropped) and stray high bits.
  {
    Table t{"wide codes", {}};
    for (auto& e : t.entry) e = static_cast<uint16_t>(rng() & 0xFEFF);
    for (int i = 0; i < 40; ++i) t.entry[rng() % 256] = engine::kNoEntry | static_cast<uint16_t>(rng() & 0xFF);
    tables.push_back(t);
  }
  {
    Table t{"complete", {}};
    for (int v = 0; v < 256; ++v) t.entry[v] = static_cast<uint16_t>((v * 37 + 11) & (codes - 1));
    tables.push_back(t);
  }
  if (width == 8) {
    Table id{"identity", {}};
    for (int v = 0; v < 256; ++v) id.entry[v] = static_cast<uint16_t>(v);
    tables.push_back(id);
    Table perm{"permutation", {}};
    std::vector<uint16_t> p(256);
    for (int v = 0; v < 256; ++v) p[static_cast<size_t>(v)] = static_cast<uint16_t>(v);
    std::shuffle(p.begin(), p.end(), rng);
    std::copy(p.begin(), p.end(), perm.entry);
    tables.push_back(perm);
    Table text{"198 values", {}};  // real text at width 8
    std::fill(std::begin(text.entry), std::end(text.entry), engine::kNoEntry);
    for (int i = 0, v = 0; v < 256; ++v) {
      if (v % 4 != 1 || v < 24) text.entry[v] = static_cast<uint16_t>(i++);
    }
    tables.push_back(text);
  }
  return tables;
}

// Decoder tables for a width: every code, a prefix, scattered codes, and
// at width 8 the identity and a permutation.
std::vector<Table> DecoderTables(int width, std::mt19937& rng) {
  std::vector<Table> tables;
  const int codes = 1 << width;
  auto make = [&](const std::string& name, auto valid) {
    Table t{name, {}};
    std::fill(std::begin(t.entry), std::end(t.entry), engine::kNoEntry);
    for (int c = 0; c < codes; ++c) {
      if (valid(c)) t.entry[c] = static_cast<uint16_t>((rng() & 0xFF) | (rng() & 0xFE00));
    }
    tables.push_back(t);
  };
  make("all codes", [](int) { return true; });
  for (int n : {1, codes / 2 + 1, codes - 1}) {
    if (n >= 1 && n < codes) make("first " + std::to_string(n), [n](int c) { return c < n; });
  }
  make("scattered", [&](int c) { return c == 0 || (rng() % 3) != 0; });
  make("last code only", [codes](int c) { return c == codes - 1; });
  if (width == 8) {
    Table id{"identity", {}};
    for (int c = 0; c < 256; ++c) id.entry[c] = static_cast<uint16_t>(c);
    tables.push_back(id);
    Table perm{"permutation", {}};
    std::vector<uint16_t> p(256);
    for (int c = 0; c < 256; ++c) p[static_cast<size_t>(c)] = static_cast<uint16_t>(c);
    std::shuffle(p.begin(), p.end(), rng);
    std::copy(p.begin(), p.end(), perm.entry);
    tables.push_back(perm);
  }
  return tables;
}

std::vector<int> Translatable(const Table& t, int limit) {
  std::vector<int> items;
  for (int i = 0; i < limit; ++i) {
    if (!(t.entry[i] & engine::kNoEntry)) items.push_back(i);
  }
  return items;
}

std::vector<int> Untranslatable(const Table& t, int limit) {
  std::vector<int> items;
  for (int i = 0; i < limit; ++i) {
    if (t.entry[i] & engine::kNoEntry) items.push_back(i);
  }
  return items;
}

constexpr uint8_t kGuard = 0xCC;
const size_t kGroupCounts[] = {0, 1, 2, 3, 4, 5, 7, 8, 9, 12, 33, 130};

// Pack and Unpack on plain memory: the bytes and result of the reference,
// nothing written past the slop (Pack) or past the groups (Unpack), and
// slop bytes read never change the result.
TEST(CodecKernels, MatchTheReferenceOnPlainMemory) {
  std::mt19937 rng(2026);
  for (engine::codec::Kernels family : Families()) {
    FamilyScope scope(family);
    for (int width = 1; width <= 8; ++width) {
      const int mask = (1 << width) - 1;
      for (const Table& t : EncoderTables(width, rng)) {
        const engine::CodeEncoder encoder(t.entry, static_cast<int16_t>(width));
        const std::vector<int> good = Translatable(t, 256);
        const std::vector<int> bad = Untranslatable(t, 256);
        for (size_t groups : kGroupCounts) {
          const size_t n = groups * 8;
          Bytes values(n);
          for (auto& v : values) v = static_cast<uint8_t>(good[rng() % good.size()]);
          std::vector<size_t> badAt = {SIZE_MAX};
          if (!bad.empty()) {
            for (size_t p : BadPositions(n)) badAt.push_back(p);
          }
          for (size_t at : badAt) {
            Bytes in = values;
            if (at != SIZE_MAX) in[at] = static_cast<uint8_t>(bad[rng() % bad.size()]);
            const size_t offset = rng() % 32;  // any alignment
            Bytes dst(offset + groups * static_cast<size_t>(width) + engine::kCodecSlop + 16, kGuard);
            const engine::CodecResult result = encoder.Pack(in.data(), groups, dst.data() + offset);
            SCOPED_TRACE(std::string(Name(family)) + " width " + std::to_string(width) + " " + t.name +
                         " groups " + std::to_string(groups) + " bad at " +
                         (at == SIZE_MAX ? "none" : std::to_string(at)));
            for (size_t i = 0; i < offset; ++i) ASSERT_EQ(dst[i], kGuard);
            for (size_t i = offset + groups * static_cast<size_t>(width) + engine::kCodecSlop; i < dst.size(); ++i) {
              ASSERT_EQ(dst[i], kGuard) << "written past the slop";
            }
            if (at != SIZE_MAX) {
              EXPECT_EQ(result, engine::CodecResult::kUntranslatable);
              continue;
            }
            ASSERT_EQ(result, engine::CodecResult::kOk);
            Bytes codes(n);
            for (size_t i = 0; i < n; ++i) codes[i] = static_cast<uint8_t>(t.entry[in[i]] & mask);
            const Bytes want = PackCodes(codes, width);
            ASSERT_TRUE(std::equal(want.begin(), want.end(), dst.begin() + static_cast<std::ptrdiff_t>(offset)));
          }
        }
      }
      for (const Table& t : DecoderTables(width, rng)) {
        const engine::CodeDecoder decoder(t.entry, static_cast<int16_t>(width));
        const std::vector<int> good = Translatable(t, 1 << width);
        const std::vector<int> bad = Untranslatable(t, 1 << width);
        for (size_t groups : kGroupCounts) {
          const size_t n = groups * 8;
          Bytes codes(n);
          for (auto& c : codes) c = static_cast<uint8_t>(good[rng() % good.size()]);
          std::vector<size_t> badAt = {SIZE_MAX};
          if (!bad.empty()) {
            for (size_t p : BadPositions(n)) badAt.push_back(p);
          }
          for (size_t at : badAt) {
            Bytes in = codes;
            if (at != SIZE_MAX) in[at] = static_cast<uint8_t>(bad[rng() % bad.size()]);
            const Bytes packed = PackCodes(in, width);
            const size_t offset = rng() % 32;
            Bytes src(offset + packed.size() + engine::kCodecSlop);
            for (auto& b : src) b = static_cast<uint8_t>(rng());  // slop of any value
            std::copy(packed.begin(), packed.end(), src.begin() + static_cast<std::ptrdiff_t>(offset));
            Bytes dst(n + 16, kGuard);
            const engine::CodecResult result = decoder.Unpack(src.data() + offset, groups, dst.data());
            SCOPED_TRACE(std::string(Name(family)) + " decoder width " + std::to_string(width) + " " +
                         t.name + " groups " + std::to_string(groups) + " bad at " +
                         (at == SIZE_MAX ? "none" : std::to_string(at)));
            for (size_t i = n; i < dst.size(); ++i) ASSERT_EQ(dst[i], kGuard) << "written past the groups";
            if (at != SIZE_MAX) {
              EXPECT_EQ(result, engine::CodecResult::kUntranslatable);
              continue;
            }
            ASSERT_EQ(result, engine::CodecResult::kOk);
            for (size_t i = 0; i < n; ++i) ASSERT_EQ(dst[i], static_cast<uint8_t>(t.entry[in[i]])) << i;
          }
        }
      }
    }
  }
}

// Every value without a code is caught wherever it falls in a vector block,
// the values next to a row's range of codes included.
TEST(CodecKernels, EveryUntranslatableValueIsCaught) {
  std::mt19937 rng(7);
  for (engine::codec::Kernels family : Families()) {
    FamilyScope scope(family);
    for (int width = 1; width <= 8; ++width) {
      for (const Table& t : EncoderTables(width, rng)) {
        const engine::CodeEncoder encoder(t.entry, static_cast<int16_t>(width));
        const std::vector<int> good = Translatable(t, 256);
        const std::vector<int> bad = Untranslatable(t, 256);
        Bytes values(64);
        for (auto& v : values) v = static_cast<uint8_t>(good[rng() % good.size()]);
        Bytes dst(64 + engine::kCodecSlop);
        for (int value : bad) {
          Bytes in = values;
          in[rng() % in.size()] = static_cast<uint8_t>(value);
          EXPECT_EQ(encoder.Pack(in.data(), 8, dst.data()), engine::CodecResult::kUntranslatable)
              << Name(family) << " width " << width << " " << t.name << " value " << value;
        }
      }
    }
  }
}

// The family asked for is the one used where the width allows it, so the
// test above runs each kernel and not a fallback.
TEST(CodecKernels, EachFamilyIsChosenWhereAvailable) {
  uint16_t ranks[256];
  for (int v = 0; v < 256; ++v) ranks[v] = v >= '0' && v <= '9' ? static_cast<uint16_t>(v - '0') : engine::kNoEntry;
  for (engine::codec::Kernels family : Families()) {
    FamilyScope scope(family);
    for (int16_t width = 4; width <= 7; ++width) {
      EXPECT_EQ(engine::CodeEncoder(ranks, width).kernels(), family) << Name(family);
      EXPECT_EQ(engine::CodeDecoder(ranks, width).kernels(), family) << Name(family);
    }
  }
}

// The processor's instruction sets as the codec reads them (the C
// library's record) are those the compiler's own check sees.
TEST(CodecKernels, TheInstructionSetsAreThoseTheProcessorOffers) {
#ifdef VORN_X86_KERNELS
  __builtin_cpu_init();
  EXPECT_EQ(engine::codec::Runs(engine::codec::Instructions::kSsse3), __builtin_cpu_supports("ssse3") != 0);
  EXPECT_EQ(engine::codec::Runs(engine::codec::Instructions::kAvx2), __builtin_cpu_supports("avx2") != 0);
#else
  EXPECT_FALSE(engine::codec::Runs(engine::codec::Instructions::kAvx2));
#endif
}

// ---------------------------------------------------------------- in BitIO

using Stream = testsupport::TempStream;

struct WriteOutcome {
  Bytes bytes;
  int16_t result;
  int64_t pos;
  bool operator==(const WriteOutcome&) const = default;
};

// `prefix` items one by one, then the run (per code, or by StreamOutMany in
// chunks), then End.
WriteOutcome WriteRun(const engine::CodeEncoder& encoder, size_t header, const Bytes& prefix, const Bytes& run,
                      size_t chunk) {
  Stream s;
  for (size_t i = 0; i < header; ++i) std::fputc('H', s.get());
  BitIO io;
  EXPECT_EQ(io.Start(s.get(), TRUE, TRUE), BitIO::kOk);
  const int16_t width = encoder.bitsize();
  for (uint8_t v : prefix) EXPECT_EQ(io.StreamOut(static_cast<int16_t>(encoder(v) & 0xFF), width), BitIO::kOk);
  int16_t result = BitIO::kOk;
  if (chunk == 0) {
    for (uint8_t v : run) {
      const uint16_t code = encoder(v);
      if (code & engine::kNoEntry) {
        result = BitIO::kUntranslatable;
        break;
      }
      EXPECT_EQ(io.StreamOut(static_cast<int16_t>(code & 0xFF), width), BitIO::kOk);
    }
  } else {
    for (size_t at = 0; at < run.size() && result == BitIO::kOk; at += chunk) {
      result = io.StreamOutMany(run.data() + at, std::min(chunk, run.size() - at), encoder);
    }
  }
  EXPECT_EQ(io.End(), BitIO::kOk);
  return {s.Contents(), result, ftello(s.get())};
}

struct ReadOutcome {
  Bytes values;
  int16_t result;   // what stopped the run (kOk: the limit)
  int16_t after;    // one more StreamIn
  uint8_t afterCode;
  int64_t pos;      // after End
  bool operator==(const ReadOutcome&) const = default;
};

// A reader started after `header` bytes: `prefix` codes one by one, then up
// to `limit` values per code (chunk 0) or by StreamInMany in chunks, then
// one more StreamIn and End.
ReadOutcome ReadRun(const engine::CodeDecoder& decoder, const Bytes& file, size_t header, size_t prefix,
                    size_t limit, size_t chunk) {
  Stream s;
  std::fwrite(file.data(), 1, file.size(), s.get());
  fseeko(s.get(), static_cast<off_t>(header), SEEK_SET);
  BitIO io;
  EXPECT_EQ(io.Start(s.get(), FALSE, TRUE), BitIO::kOk);
  const int16_t width = decoder.bitsize();
  ReadOutcome r{{}, BitIO::kOk, 0, 0xEE, 0};
  uint8_t c = 0;
  for (size_t i = 0; i < prefix && io.StreamIn(&c, width) == BitIO::kOk; ++i) r.values.push_back(c);
  if (chunk == 0) {
    while (r.values.size() < prefix + limit) {
      r.result = io.StreamIn(&c, width);
      if (r.result != BitIO::kOk) break;
      const uint16_t v = decoder(c);
      if (v & engine::kNoEntry) {
        r.result = BitIO::kUntranslatable;
        break;
      }
      r.values.push_back(static_cast<uint8_t>(v));
    }
  } else {
    Bytes buf(chunk);
    for (size_t left = limit; left > 0;) {
      size_t done = 0;
      const size_t want = std::min(chunk, left);
      r.result = io.StreamInMany(buf.data(), want, decoder, done);
      r.values.insert(r.values.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(done));
      left -= done;
      if (r.result != BitIO::kOk) break;
    }
  }
  r.after = io.StreamIn(&r.afterCode, width);
  EXPECT_EQ(io.End(), BitIO::kOk);
  r.pos = ftello(s.get());
  return r;
}

// Writer runs through the shipped encoders equal StreamOut one code at a
// time: every start offset within a group, headers that move the buffer's
// end, runs over several buffers, untranslatable values anywhere.
TEST(CodecInBitIO, WriteRunsMatchStreamOut) {
  std::mt19937 rng(31);
  for (engine::codec::Kernels family : Families()) {
    FamilyScope scope(family);
    for (int width = 1; width <= 8; ++width) {
      std::vector<Table> tables = EncoderTables(width, rng);
      // A few shapes: fewest and most rows, wide codes, complete.
      std::vector<Table> some = {tables.front(), tables[std::min<size_t>(tables.size() - 1, 15)],
                                 tables[tables.size() - 2], tables.back()};
      for (const Table& t : some) {
        const engine::CodeEncoder encoder(t.entry, static_cast<int16_t>(width));
        const std::vector<int> good = Translatable(t, 256);
        const std::vector<int> bad = Untranslatable(t, 256);
        // Past the end of the writer's first block and of its second.
        const size_t longRun = (static_cast<size_t>(BUFFSIZE) + 3000) * 8 / static_cast<size_t>(width) + 13;
        for (size_t len : {size_t{9}, size_t{64}, longRun}) {
          const bool isLong = len == longRun;
          if (isLong && &t != &some.front() && &t != &some.back()) continue;
          Bytes run(len);
          for (auto& v : run) v = static_cast<uint8_t>(good[rng() % good.size()]);
          std::vector<size_t> badAt = {SIZE_MAX};
          if (!bad.empty()) badAt.insert(badAt.end(), {0, 9, len / 2, len - 1});
          for (size_t at : badAt) {
            if (at != SIZE_MAX && at >= len) continue;
            if (isLong && at != SIZE_MAX && at != len / 2) continue;
            Bytes in = run;
            if (at != SIZE_MAX) in[at] = static_cast<uint8_t>(bad[rng() % bad.size()]);
            for (size_t start = 0; start < 8; ++start) {
              if (isLong && start % 3 != 0) continue;
              const Bytes prefix(run.begin(), run.begin() + static_cast<std::ptrdiff_t>(start));
              const size_t header = (start * 5 + static_cast<size_t>(width)) % 7;
              const WriteOutcome want = WriteRun(encoder, header, prefix, in, 0);
              for (size_t chunk : {size_t{13}, size_t{8192}}) {
                EXPECT_EQ(WriteRun(encoder, header, prefix, in, chunk), want)
                    << Name(family) << " width " << width << " " << t.name << " len " << len << " bad "
                    << at << " start " << start << " chunk " << chunk;
              }
            }
          }
        }
      }
    }
  }
}

// Reader runs through the shipped decoders equal StreamIn one code at a
// time, up to and across the end of the data and the buffer.
TEST(CodecInBitIO, ReadRunsMatchStreamIn) {
  std::mt19937 rng(32);
  for (engine::codec::Kernels family : Families()) {
    FamilyScope scope(family);
    for (int width = 1; width <= 8; ++width) {
      const std::vector<Table> tables = DecoderTables(width, rng);
      for (const Table& t : tables) {
        const engine::CodeDecoder decoder(t.entry, static_cast<int16_t>(width));
        const std::vector<int> good = Translatable(t, 1 << width);
        const std::vector<int> bad = Untranslatable(t, 1 << width);
        // Past the end of the reader's first block and of its second.
        const size_t longRun = (2 * static_cast<size_t>(BUFFSIZE) + 3000) * 8 / static_cast<size_t>(width) + 13;
        for (size_t len : {size_t{9}, size_t{64}, longRun}) {
          if (len == longRun && &t != &tables.front() && &t != &tables[1]) continue;
          Bytes codes(len);
          for (auto& c : codes) c = static_cast<uint8_t>(good[rng() % good.size()]);
          std::vector<size_t> badAt = {SIZE_MAX};
          const bool isLong = len == longRun;  // fewer variations: the buffer ends are the point
          if (!bad.empty() && isLong) badAt.insert(badAt.end(), {len / 2, len - 1});
          if (!bad.empty() && !isLong) badAt.insert(badAt.end(), {0, 1, 7, 8, 9, len / 2, len - 1});
          for (size_t at : badAt) {
            if (at != SIZE_MAX && at >= len) continue;
            Bytes in = codes;
            if (at != SIZE_MAX) in[at] = static_cast<uint8_t>(bad[rng() % bad.size()]);
            const size_t header = rng() % 6;
            Bytes file(header, 'H');
            const Bytes packed = PackCodes(in, width);
            file.insert(file.end(), packed.begin(), packed.end());
            for (size_t start : {size_t{0}, size_t{1}, size_t{3}, size_t{7}}) {
              if (isLong && start % 2 == 1) continue;
              for (size_t limit : {len + 8, len / 2}) {
                if (isLong && limit != len + 8) continue;
                const ReadOutcome want = ReadRun(decoder, file, header, start, limit, 0);
                for (size_t chunk : {size_t{13}, size_t{8192}}) {
                  EXPECT_EQ(ReadRun(decoder, file, header, start, limit, chunk), want)
                      << Name(family) << " width " << width << " " << t.name << " len " << len << " bad "
                      << at << " start " << start << " limit " << limit << " chunk " << chunk;
                }
              }
            }
          }
        }
      }
    }
  }
}

}  // namespace
