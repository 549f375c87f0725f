// libvorn on its own: the kernel-driven spans against a per-code reading,
// the in-memory functions against the plain archive model, the reader
// against slices of the restored file, and threads sharing a reader.
// (tests/lib_e2e_test.cpp compares the library with the built programs.)
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vorn.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "engine/kernels/codec.h"
#include "engine/format/codes.h"
#include "engine/fastq/fastq_kind.h"
#include "lib/file_functions.h"
#include "support/archive_model.h"
#include "support/inputs.h"
#include "support/lib_calls.h"
#include "support/run.h"

namespace {

using testsupport::Alphabet;
using testsupport::ExactCopy;
using testsupport::Generate;
using testsupport::LibCompress;
using testsupport::LibDecompress;
using testsupport::ReadFile;
using testsupport::ScratchDir;
using testsupport::StatusFor;
using testsupport::ValuesFromTo;
using testsupport::WriteFile;

// Codes packed most significant bit first by a plain loop.
std::vector<uint8_t> PackPlain(const std::vector<uint8_t>& codes, size_t count, int width) {
  // Bytes start at zero because the loop only sets bits, so the unused low bits of a last partial
  // byte stay 0. Callers may pass more codes than `count`; the rest are ignored.
  std::vector<uint8_t> packed(engine::PackedBytes(count, width), 0);
  for (size_t k = 0; k < count; ++k) {
    for (int i = 0; i < width; ++i) {
      // Bit 0 is the top bit of byte 0. With width 3, code 2 starts at bit 6: its first two bits
      // take the masks 0x02 and 0x01 of byte 0 and its last bit the mask 0x80 of byte 1.
      const uint64_t bit = k * static_cast<uint64_t>(width) + static_cast<uint64_t>(i);
      if ((codes[k] >> (width - 1 - i)) & 1)
        packed[bit / 8] |= static_cast<uint8_t>(0x80 >> (bit % 8));
    }
  }
  return packed;
}

// Copies the first `n` bytes into a heap block of exactly that size, so a kernel that reads past
// its span leaves the allocation, where a memory checker can notice it. `bytes` must hold at least
// `n`.
std::unique_ptr<uint8_t[]> ExactBlock(const std::vector<uint8_t>& bytes, size_t n) {
  std::unique_ptr<uint8_t[]> block(new uint8_t[n]);
  // An empty vector's data() may be null, which memcpy does not accept even for a length of 0.
  if (n > 0) std::memcpy(block.get(), bytes.data(), n);
  return block;
}

// Spans of every start within a group and lengths to a few groups, and
// spans that cross the kernels' chunks and end at the run's end.
std::vector<std::pair<size_t, size_t>> Spans(size_t total) {
  // Pairs of first code and count. `total` must be at least 70, or `total - 70` wraps around, and
  // at least 40005 for the last span to lie inside the run.
  std::vector<std::pair<size_t, size_t>> spans;
  for (size_t first = 0; first < 18; ++first) {
    for (size_t count = 0; count <= 90; ++count) spans.emplace_back(first, count);
  }
  // These run up to the last code. With 70000 codes the first three cross the bad code that the
  // decoding test puts at 50001, while the last three start behind it, at 69930, 69992 and 69999.
  for (size_t first : {size_t{0}, size_t{3}, size_t{8}, total - 70, total - 8, total - 1}) {
    spans.emplace_back(first, total - first);
  }
  // Ends before code 40005, so a long span with a start inside a byte also gets its decoded values
  // compared in the cases that have a bad code at 50001.
  spans.emplace_back(5, 40000);
  return spans;
}

// A list of `entries` values: consecutive from 0x30 (few rows of 16 for the
// width-4 shuffle kernel), or spread over all values.
std::vector<uint8_t> ListOf(int entries, bool consecutive, uint32_t seed) {
  std::vector<uint8_t> list;
  if (consecutive) {
    // The mask lets the values wrap: with 256 entries, entry 207 is 0xFF and entry 208 is 0x00. Up
    // to 256 entries therefore stay distinct.
    for (int i = 0; i < entries; ++i) list.push_back(static_cast<uint8_t>((0x30 + i) & 0xFF));
  } else {
    const std::string values = Alphabet(static_cast<size_t>(entries), seed);
    list.assign(values.begin(), values.end());
  }
  return list;
}

// One list of values to run the spans with. `entries` may not exceed 1 << width; when it is
// smaller, the codes from `entries` up have no value and the decoding test uses one of them as its
// bad code.
struct SpanCase {
  int width;
  int entries;       // codes 0..entries-1 have values
  bool consecutive;  // how the values are picked
};

// The lists mostly stop one short of full, 7 values for width 3 for example, which leaves the top
// code without a value. The first and the last case use up their codes, so decoding cannot fail
// there.
const SpanCase kSpanCases[] =
    {
        {1, 2, true},    {2, 3, false},   {3, 7, true},   {3, 7, false},
        {4, 15, true},   {4, 15, false},  {5, 31, false}, {6, 63, true},
        {7, 127, false}, {8, 255, false}, {8, 256, true},  // every value its own code: the copying
                                                           // path
};

// The run must also reach past 50001, where the tests put their bad code or value, and past 40005,
// the end of the longest span inside it.
constexpr size_t kSpanTotal = 70000;  // codes, more than a kernel chunk

// The kernel families the spans run on: the portable one, and the best this
// processor has.
constexpr engine::codec::Kernels kFamilies[] = {engine::codec::Kernels::kScalar, engine::codec::Kernels::kAvx2};

// A codec object made with its kernels limited to `family`.
template <class Codec>
Codec MadeWith(engine::codec::Kernels family, const uint16_t (&table)[256], int width) {
  // The limit matters while the constructor runs, and LimitKernels hands back the earlier one,
  // which is put back right after so that codecs made later are not held to `family`.
  const engine::codec::Kernels previous = engine::codec::LimitKernels(family);
  Codec made(table, static_cast<int16_t>(width));
  engine::codec::LimitKernels(previous);
  // Not an equality: a processor without the wanted family gives the object a lower one. The
  // comparison relies on the enumerators being ordered from the portable family upwards.
  EXPECT_LE(made.kernels(), family);
  return made;
}

// Each case decodes its spans out of one packed run and compares them with the codes the run was
// made from, so the expected values never pass through the decoder. The result must be false
// exactly when the span holds the bad code.
TEST(LibSpans, DecodingMatchesThePerCodeReadingAndStopsAtACodeWithoutValue) {
  uint32_t seed = 1;
  for (const engine::codec::Kernels family : kFamilies) {
    for (const SpanCase& c : kSpanCases) {
      SCOPED_TRACE(testing::Message() << "width " << c.width << ", " << c.entries
                                      << " values, family " << static_cast<int>(family));
      const std::vector<uint8_t> list = ListOf(c.entries, c.consecutive, seed++);
      uint16_t symbolOf[256];
      // Codes that the list does not reach keep kNoEntry, which is what makes the decoder report
      // them.
      std::fill(std::begin(symbolOf), std::end(symbolOf), engine::kNoEntry);
      for (int i = 0; i < c.entries; ++i) symbolOf[i] = list[static_cast<size_t>(i)];
      const auto decoder = MadeWith<engine::CodeDecoder>(family, symbolOf, c.width);

      std::mt19937 rng(seed++);
      std::vector<uint8_t> codes(kSpanTotal);
      // The remainder keeps the random codes below `entries`, so the run has no code without a
      // value except the one planted below.
      for (uint8_t& code : codes)
        code = static_cast<uint8_t>(rng() % static_cast<unsigned>(c.entries));
      // One code without a value, deep in the run, when the width has one.
      const size_t bad = 50001;
      // Width 3 with 7 values leaves code 7 free, so there is a bad code; width 8 with 256 values
      // leaves none, and each span must succeed.
      const bool hasBad = c.entries < (1 << c.width);
      if (hasBad) codes[bad] = static_cast<uint8_t>(c.entries);
      const std::vector<uint8_t> packed = PackPlain(codes, kSpanTotal, c.width);

      for (const auto& [first, count] : Spans(kSpanTotal)) {
        // The source begins at code 0 and not at `first`, so its length covers both parts: first
        // 5, count 10 and width 3 are 45 bits, which need 6 bytes. The last byte can carry bits of
        // codes behind the span, which the decoder has to leave alone.
        const size_t bytes = engine::PackedBytes(first + count, c.width);
        const auto src = ExactBlock(packed, bytes);
        // Exactly `count` bytes, so that a write past the span leaves the allocation. A count of 0
        // still gives a pointer that is not null.
        std::unique_ptr<uint8_t[]> dst(new uint8_t[count]);
        const bool ok = engine::DecodeSpan(decoder, src.get(), bytes, first, count, dst.get());
        // The span is half open: it ends before first + count, so a span that ends at the bad code
        // does not meet it.
        const bool meetsBad = hasBad && first <= bad && bad < first + count;
        ASSERT_EQ(ok, !meetsBad) << first << "+" << count;
        // What a failed call leaves in `dst` is not checked.
        if (!ok) continue;
        for (size_t k = 0; k < count; ++k) {
          ASSERT_EQ(dst[k], list[codes[first + k]]) << first << "+" << count << " at " << k;
        }
      }
    }
  }
}

// The counterpart of the decoding test: values made from known codes are encoded, and the bytes
// must equal those the plain loop packs from the same codes. A value outside the list must make
// the call return false.
TEST(LibSpans, EncodingMatchesThePerCodePackingAndStopsAtAValueWithoutCode) {
  uint32_t seed = 100;
  for (const engine::codec::Kernels family : kFamilies) {
    for (const SpanCase& c : kSpanCases) {
      SCOPED_TRACE(testing::Message() << "width " << c.width << ", " << c.entries
                                      << " values, family " << static_cast<int>(family));
      const std::vector<uint8_t> list = ListOf(c.entries, c.consecutive, seed++);
      uint16_t codeOf[256];
      // Turns the list around: codeOf maps a value to its position in the list, with kNoEntry for
      // values that are not in it. The search for a missing value below depends on those entries.
      engine::IndexCodes(list.data(), c.entries, codeOf);
      const auto encoder = MadeWith<engine::CodeEncoder>(family, codeOf, c.width);

      std::mt19937 rng(seed++);
      std::vector<uint8_t> codes(kSpanTotal);
      std::vector<uint8_t> values(kSpanTotal);
      for (size_t k = 0; k < kSpanTotal; ++k) {
        codes[k] = static_cast<uint8_t>(rng() % static_cast<unsigned>(c.entries));
        values[k] = list[codes[k]];
      }
      // Here the number of byte values counts and not the width: two values fill width 1, yet 254
      // bytes still have no code. The 256-value list must be left out, because the search below
      // would find no free entry and run off the table.
      const bool hasBad = c.entries < 256;
      size_t bad = 50001;
      if (hasBad) {
        int missing = 0;
        while (codeOf[missing] != engine::kNoEntry) ++missing;
        // `codes` keeps its old entry at this place. That does no harm to the comparison, since a
        // span long enough to hold the bad value is expected to fail and is not compared.
        values[bad] = static_cast<uint8_t>(missing);
      }
      const std::vector<uint8_t> expected = PackPlain(codes, kSpanTotal, c.width);

      // A span always starts a run of codes; the lengths are those of Spans.
      for (const auto& span : Spans(kSpanTotal)) {
        // Spans that differ in their start alone repeat the same encoding here. Those reaching the
        // end of the run give the counts 70000, 69997 and 69992, which hold the bad value, and 70,
        // 8 and 1, which do not.
        const size_t count = span.second;
        const auto src = ExactBlock(values, count);
        const size_t bytes = engine::PackedBytes(count, c.width);
        std::unique_ptr<uint8_t[]> dst(new uint8_t[bytes]);
        const bool ok = engine::EncodeSpan(encoder, src.get(), count, dst.get());
        ASSERT_EQ(ok, !(hasBad && bad < count)) << count;
        if (!ok) continue;
        // The comparison includes the padding: three codes of width 3 are 9 bits in 2 bytes, and
        // the encoder must leave the 7 low bits of the second byte 0, as PackPlain does.
        const std::vector<uint8_t> plain = PackPlain(codes, count, c.width);
        ASSERT_EQ(std::vector<uint8_t>(dst.get(), dst.get() + bytes), plain) << count;
      }
    }
  }
}

// Archives by hand: the magic, the count byte, the list, the packed codes.
std::string Archive(const std::string& list, const std::string& codes) {
  // The count is stored less one, so that 1 to 256 values fit a byte: "abc" gives the byte 2 and
  // codes that start at offset 8, and 256 values give 0xFF. The list may not be empty.
  return std::string("KOVA") + static_cast<char>(list.size() - 1) + list + codes;
}

// Takes valid and handmade archives, damages them in a systematic way and asks the library and the
// model about the same bytes. Status and restored bytes must agree, and vorn_restored_size must
// fit the outcome as well.
TEST(LibMemory, DecompressAgreesWithTheModelOnPrefixesAndBitFlips) {
  std::vector<std::string> archives;
  uint32_t seed = 300;
  for (size_t k : {1, 2, 3, 5, 16, 17, 100, 129, 256}) {
    archives.push_back(LibCompress(Generate(Alphabet(k, seed), 200, seed + 1)).bytes);
    seed += 2;
  }
  // The bytes are 00 01 10 00 and 01 00 00 00 in pairs of bits: codes 0 1 2 0 1, then zero bits.
  archives.push_back(Archive("abc", "\x18\x40"));
  archives.push_back(Archive("abc", "\xC0"));  // first code 3: no value
  archives.push_back(Archive("a", ""));        // one value, width 0: not the empty file's
  archives.push_back(Archive(std::string(1, '\0'), "x"));  // width 0 with codes
  for (const std::string& archive : archives) {
    std::vector<std::string> variants;
    // Runs from the empty string to the whole archive, so the undamaged archive is among the
    // variants.
    for (size_t n = 0; n <= archive.size(); ++n) variants.push_back(archive.substr(0, n));
    // Steps of 3 touch each bit position within three bytes: 0, 3, 6, then 1, 4, 7, then 2, 5. Bit
    // 27 is among them, and it turns the 'A' (0x41) of the magic into 'Q' (0x51), the variant
    // handled separately below.
    for (size_t bit = 0; bit < archive.size() * 8; bit += 3) {
      std::string flipped = archive;
      flipped[bit / 8] = static_cast<char>(flipped[bit / 8] ^ (0x80 >> (bit % 8)));
      variants.push_back(flipped);
    }
    variants.push_back(archive + "\x01");
    for (const std::string& variant : variants) {
      const archivemodel::Outcome expected = archivemodel::Decode(variant);
      const testsupport::LibResult got = LibDecompress(variant);
      // A flip that makes the FASTQ kind's magic ("KOVA" -> "KOVQ") gives
      // that kind's archive, damaged, where the kind is linked.
      if (variant.compare(0, 4, "KOVQ") == 0 && engine::LinkedFastqKind() != nullptr) {
        // The plain model is not asked about this variant. With no such kind linked the branch is
        // skipped and the model's answer counts as for other variants.
        ASSERT_EQ(got.status, VORN_ERROR_DAMAGED) << testing::PrintToString(variant);
        uint64_t size = 0;
        ASSERT_EQ(vorn_restored_size(variant.data(), variant.size(), &size), VORN_ERROR_DAMAGED);
        continue;
      }
      ASSERT_EQ(got.status, StatusFor(expected)) << testing::PrintToString(variant);
      if (got.status == VORN_OK) {
        ASSERT_TRUE(got.bytes == expected.restored);
      }
      // The size is known without decoding: only the header, the list and a
      // width of 0 can make it fail.
      uint64_t size = 0;
      const vorn_status sizeStatus = vorn_restored_size(variant.data(), variant.size(), &size);
      // The model gives the same message for a code without a value and for a width of 0, so the
      // count byte has to tell them apart. When it is not 0, the size comes from the lengths and
      // the call succeeds although decompressing fails; when it is 0, both fail.
      const bool badCode = expected.message == msg::kLogicalError && variant[4] != '\0';
      ASSERT_EQ(sizeStatus, badCode ? VORN_OK : got.status) << testing::PrintToString(variant);
      if (got.status == VORN_OK) {
        ASSERT_EQ(size, got.bytes.size());
      }
    }
  }
}

// Tries both directions with no room and with one byte too few. The calls must report the full
// size needed, so that a caller can allocate it and call again.
TEST(LibMemory, TooSmallDestinationsAreRefusedWithTheSizeNeededAndLeftUntouched) {
  const std::string data = Generate(Alphabet(11, 7), 1001, 8);
  const std::string archive = LibCompress(data).bytes;
  ASSERT_EQ(LibDecompress(archive).bytes, data);
  // `input` is a reference, so `data` and `archive` have to outlive the loop over the calls.
  struct Call {
    const std::string& input;
    size_t needed;
    bool compress;
  };
  for (const Call& call : {Call{data, archive.size(), true}, Call{archive, data.size(), false}}) {
    for (size_t capacity : {size_t{0}, call.needed - 1}) {
      // The 16 bytes behind the stated capacity catch writes past it. Counting the fill value over
      // the whole vector checks both parts: for restoring with capacity 1000, 1016 bytes must
      // still be 0xA5.
      std::vector<uint8_t> dst(capacity + 16, 0xA5);
      size_t size = 0;
      const vorn_status status =
          call.compress
              ? vorn_compress(call.input.data(), call.input.size(), dst.data(), capacity, &size)
              : vorn_decompress(call.input.data(), call.input.size(), dst.data(), capacity, &size);
      EXPECT_EQ(status, VORN_ERROR_DST_TOO_SMALL);
      EXPECT_EQ(size, call.needed);
      EXPECT_EQ(std::count(dst.begin(), dst.end(), 0xA5), static_cast<long>(dst.size()));
    }
  }
  // A bound for this length would not fit size_t, and 0 stands for that.
  EXPECT_EQ(vorn_compress_bound(SIZE_MAX - 10), 0u);
  EXPECT_GE(vorn_compress_bound(0), 6u);
  // Starts at a value other than the expected 6, so the call must have set it. An empty input
  // needs neither a source nor a destination pointer to ask for its size.
  size_t size = 1;
  EXPECT_EQ(vorn_compress(nullptr, 0, nullptr, 0, &size), VORN_ERROR_DST_TOO_SMALL);
  EXPECT_EQ(size, 6u);
}

TEST(LibMemory, StatusTextsAreDistinct) {
  std::vector<std::string> texts;
  // Depends on the statuses being numbered without gaps from VORN_OK up to VORN_ERROR_ARGUMENT;
  // one added behind that needs a new bound here.
  for (int s = VORN_OK; s <= VORN_ERROR_ARGUMENT; ++s) {
    texts.emplace_back(vorn_status_text(static_cast<vorn_status>(s)));
  }
  std::sort(texts.begin(), texts.end());
  // Sorting puts equal texts next to each other, and std::unique returns the end when it found
  // none to drop.
  EXPECT_EQ(std::unique(texts.begin(), texts.end()), texts.end());
}

// An archive file written from `data` by the library, opened as a reader.
struct OpenReader {
  // The file name is fixed, so a second OpenReader in the same directory overwrites the archive of
  // the first; the tests let one go before they make the next. The constructor does not check the
  // result, which callers read from `status`.
  OpenReader(const ScratchDir& dir, const std::string& archive) : path(dir / "archive") {
    WriteFile(path, archive);
    status = vorn_reader_open(path.c_str(), &reader);
  }
  // Also runs after a failed open, with a null reader, which vorn_reader_close accepts. A copy of
  // this object would close the same reader twice.
  ~OpenReader() { vorn_reader_close(reader); }
  std::string path;
  vorn_reader* reader = nullptr;
  vorn_status status;
};

std::string ReadRange(vorn_reader* reader, uint64_t offset, size_t length, vorn_status& status) {
  // The block is as long as the range, so a read that writes further leaves the allocation. A
  // length of 0 still gets one byte and with it a real pointer.
  std::unique_ptr<uint8_t[]> dst(new uint8_t[length > 0 ? length : 1]);
  status = vorn_reader_read(reader, offset, dst.get(), length);
  // A failed read gives an empty string, and so does a successful read of length 0, so callers
  // have to look at `status` to tell them apart.
  return status == VORN_OK ? std::string(reinterpret_cast<char*>(dst.get()), length)
                           : std::string();
}

// Compares reads with substrings of the original data, over starts and lengths around byte and
// group boundaries, random ranges, and ranges that must be refused.
TEST(LibReader, RangesEqualSlicesOfTheRestoredFileForEveryWidth) {
  ScratchDir dir;
  uint32_t seed = 500;
  // 129..256 values: width 8 translated, and every value its own code.
  for (size_t k : {1, 2, 3, 5, 9, 16, 17, 33, 65, 129, 256}) {
    SCOPED_TRACE(testing::Message() << k << " values");
    // 50003 is 3 more than a multiple of 8, so with widths below 8 the last code does not end on a
    // byte boundary.
    const std::string data = Generate(Alphabet(k, seed), 50003, seed + 1);
    seed += 2;
    OpenReader r(dir, LibCompress(data).bytes);
    ASSERT_EQ(r.status, VORN_OK);
    const uint64_t size = vorn_reader_size(r.reader);
    ASSERT_EQ(size, data.size());

    // The range {size, 0} is allowed: an empty read may start exactly at the end.
    std::vector<std::pair<uint64_t, size_t>> ranges = {
        {0, data.size()}, {size - 1, 1}, {0, 0}, {size, 0}, {1000, 40000}, {size - 17, 17}};
    for (uint64_t offset = 0; offset < 18; ++offset) {
      for (size_t length = 0; length <= 40; ++length) ranges.emplace_back(offset, length);
    }
    std::mt19937 rng(seed);
    for (int i = 0; i < 200; ++i) {
      const uint64_t offset = rng() % size;
      // The offset is below the size, so at least 1 byte remains and the divisor is not 0. The
      // remainder is smaller than what is left, so the range stays inside the file.
      ranges.emplace_back(offset, rng() % std::min<uint64_t>(size - offset, 5000));
    }
    for (const auto& [offset, length] : ranges) {
      vorn_status status;
      const std::string got = ReadRange(r.reader, offset, length, status);
      ASSERT_EQ(status, VORN_OK) << offset << "+" << length;
      ASSERT_TRUE(got == data.substr(offset, length)) << offset << "+" << length;
    }
    // An empty read one past the end is refused, unlike one at the end. The last range would wrap
    // around if offset and length were added: UINT64_MAX + 2 is 1, which looks like a position
    // inside the file.
    const std::pair<uint64_t, size_t> outside[] = {
        {size, 1}, {size + 1, 0}, {size - 1, 2}, {1, data.size()}, {UINT64_MAX, 2}};
    for (const auto& [offset, length] : outside) {
      vorn_status status;
      ReadRange(r.reader, offset, length, status);
      EXPECT_EQ(status, VORN_ERROR_RANGE) << offset << "+" << length;
    }
  }
}

TEST(LibReader, ACodeWithoutValueFailsOnlyTheRangesThatHoldIt) {
  ScratchDir dir;
  // Three values, width 2: code 3 has none. 40000 codes, the bad one at 30001.
  std::string codes(10000, '\x15');  // codes 0 1 1 1
  // Byte 7500 holds the codes 30000 to 30003. 0x17 is 00 01 01 11, so just the last of them
  // becomes 3.
  codes[7500] = '\x17';              // codes 0 1 1 3: code 30003 is bad
  OpenReader r(dir, Archive("abc", codes));
  ASSERT_EQ(r.status, VORN_OK);
  ASSERT_EQ(vorn_reader_size(r.reader), 40000u);
  // The ranges close in on code 30003 from both sides. {29000, 1004} has it as its last code, {0,
  // 30003} stops right before it, and {30000, 3} reads from the byte that holds it without asking
  // for it, which must succeed.
  const struct {
    uint64_t offset;
    size_t length;
    vorn_status status;
  } cases[] = {{0, 30003, VORN_OK},
               {30004, 5996, VORN_OK},
               {30003, 1, VORN_ERROR_DAMAGED},
               {0, 40000, VORN_ERROR_DAMAGED},
               {29000, 1004, VORN_ERROR_DAMAGED},
               {30000, 3, VORN_OK}};
  for (const auto& c : cases) {
    vorn_status status;
    const std::string got = ReadRange(r.reader, c.offset, c.length, status);
    EXPECT_EQ(status, c.status) << c.offset << "+" << c.length;
    if (status == VORN_OK) {
      EXPECT_EQ(got.find_first_not_of("ab"), std::string::npos);
      // The byte 0x15 repeats the codes 0 1 1 1, so positions divisible by 4 restore to 'a' and
      // the others to 'b'.
      EXPECT_EQ(got[0], c.offset % 4 == 0 ? 'a' : 'b');
    }
  }
}

TEST(LibReader, OpenRefusesWhatIsNoArchiveOrCannotBeRead) {
  ScratchDir dir;
  WriteFile(dir / "short", "KOVA");
  // The literal is split because a hex escape takes as many digits as follow: "\x01ab" would be
  // read as one escape.
  WriteFile(dir / "other",
            "KOVB\x01"
            "ab");
  // The count byte 2 announces three values but two follow, so the magic is right and the archive
  // is damaged.
  WriteFile(dir / "cut",
            "KOVA\x02"
            "ab");
  // The explicit length of 6 keeps the zero byte, at which a plain C string would end.
  WriteFile(dir / "one", std::string("KOVA\0a", 6));
  // Nothing opens this FIFO for writing, so an open that waited for a writer would hang the test
  // here.
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
  const struct {
    std::string path;
    vorn_status status;
    int err;
  } cases[] = {
      {dir / "missing", VORN_ERROR_IO, ENOENT},   {dir.path(), VORN_ERROR_IO, EISDIR},
      {dir / "fifo", VORN_ERROR_IO, ESPIPE},      {dir / "short", VORN_ERROR_NOT_ARCHIVE, 0},
      {dir / "other", VORN_ERROR_NOT_ARCHIVE, 0}, {dir / "cut", VORN_ERROR_DAMAGED, 0},
      {dir / "one", VORN_ERROR_DAMAGED, 0}};
  for (const auto& c : cases) {
    vorn_reader* reader = reinterpret_cast<vorn_reader*>(&dir);  // must be reset
    // Cleared so that a value left by an earlier call cannot pass for the expected one.
    errno = 0;
    EXPECT_EQ(vorn_reader_open(c.path.c_str(), &reader), c.status) << c.path;
    if (c.err != 0) {
      EXPECT_EQ(errno, c.err) << c.path;
    }
    EXPECT_EQ(reader, nullptr);
  }
  EXPECT_EQ(vorn_reader_size(nullptr), 0u);
  vorn_reader_close(nullptr);
}

TEST(LibReader, TheEmptyFilesArchiveAndAShrunkenArchive) {
  ScratchDir dir;
  {
    OpenReader r(dir, LibCompress("").bytes);
    ASSERT_EQ(r.status, VORN_OK);
    EXPECT_EQ(vorn_reader_size(r.reader), 0u);
    EXPECT_EQ(vorn_reader_read(r.reader, 0, nullptr, 0), VORN_OK);
    uint8_t byte;
    EXPECT_EQ(vorn_reader_read(r.reader, 0, &byte, 1), VORN_ERROR_RANGE);
  }
  for (size_t k : {3, 256}) {  // a decoded read, and a copied one
    // Both ranges lie behind the cut. With 3 values the codes start at offset 8 and code 9000 is
    // in byte 8 + 9000 / 4 = 2258; with 256 values the read starts at 261 + 9000. The file now
    // ends at 1000.
    const std::string data = Generate(Alphabet(k, 9), 10000, 10);
    OpenReader r(dir, LibCompress(data).bytes);
    ASSERT_EQ(r.status, VORN_OK);
    ASSERT_EQ(truncate(r.path.c_str(), 1000), 0);
    vorn_status status;
    errno = 0;
    // The range fits the size found at opening, so the answer is VORN_ERROR_CHANGED and not
    // VORN_ERROR_RANGE.
    ReadRange(r.reader, 9000, 1000, status);
    EXPECT_EQ(status, VORN_ERROR_CHANGED);
  }
}

// Sparse archives of 5 GiB of packed codes: offsets past 4 GiB, in the
// decoded and in the copied read.
TEST(LibReader, OffsetsPastFourGibibytes) {
  ScratchDir dir;
  const uint64_t packed = uint64_t{5} << 30;
  const struct {
    std::string list;
    int width;
  } cases[] = {{"abcdefghijklmnop", 4}, {ValuesFromTo(0, 255), 8}};
  for (const auto& c : cases) {
    const std::string path = dir / "sparse";
    WriteFile(path, Archive(c.list, ""));
    const uint64_t size = 5 + c.list.size() + packed;
    // Extends the short file without writing data. The hole reads as zero bytes, which are code 0
    // and restore to the first value of the list.
    ASSERT_EQ(truncate(path.c_str(), static_cast<off_t>(size)), 0);
    const int fd = open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    const char last = '\x12';  // width 4: codes 1 and 2; width 8: the value 0x12
    ASSERT_EQ(pwrite(fd, &last, 1, static_cast<off_t>(size - 1)), 1);
    close(fd);
    vorn_reader* reader = nullptr;
    ASSERT_EQ(vorn_reader_open(path.c_str(), &reader), VORN_OK);
    // Width 4 gives 10 Gi codes and width 8 gives 5 Gi, neither of which fits 32 bits.
    const uint64_t codes = packed * 8 / static_cast<uint64_t>(c.width);
    EXPECT_EQ(vorn_reader_size(reader), codes);
    vorn_status status;
    // The first read starts 9 Gi bits into the codes, more than 32 bits can count, though its byte
    // offset is near 1.1 GiB. The read of the last codes below is the one past 4 GiB in bytes.
    const std::string zero(1, c.list[0]);
    EXPECT_EQ(
        ReadRange(reader, (uint64_t{9} << 30) / static_cast<uint64_t>(c.width) + 3, 5, status),
        zero + zero + zero + zero + zero);
    EXPECT_EQ(status, VORN_OK);
    // At width 4 the last three codes are the low half of a zero byte and the two halves of 0x12,
    // so 0, 1 and 2. At width 8 they are two zero bytes and 0x12 itself.
    const std::string end = c.width == 4 ? "abc" : std::string("\0\0\x12", 3);
    EXPECT_EQ(ReadRange(reader, codes - 3, 3, status), end);
    EXPECT_EQ(status, VORN_OK);
    vorn_reader_close(reader);
  }
}

// Eight threads call vorn_reader_read on the same reader without a lock. Each has its own random
// sequence and buffer, so the reader and the constant input are what they share, besides the
// counter of wrong results.
TEST(LibThreads, ManyThreadsReadThroughOneReader) {
  ScratchDir dir;
  const std::string data = Generate(Alphabet(6, 11), 300000, 12);
  OpenReader r(dir, LibCompress(data).bytes);
  ASSERT_EQ(r.status, VORN_OK);
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (uint32_t t = 0; t < 8; ++t) {
    // `t` is captured by value because the loop changes it while the threads start.
    threads.emplace_back([&, t] {
      std::mt19937 rng(t);
      std::vector<uint8_t> dst(20000);
      for (int i = 0; i < 300; ++i) {
        const uint64_t offset = rng() % data.size();
        const size_t length = rng() % std::min<size_t>(dst.size(), data.size() - offset);
        if (vorn_reader_read(r.reader, offset, dst.data(), length) != VORN_OK ||
            std::memcmp(dst.data(), data.data() + offset, length) != 0) {
          ++wrong;
        }
      }
    });
  }
  // The threads use `r` and `data` by reference, so they must end before these go out of scope,
  // and before the count is read.
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(LibThreads, ThreadsCompressAndRestoreDifferentBuffersAtOnce) {
  std::vector<std::string> inputs;
  std::vector<std::string> archives;
  // Alphabets of 1, 2, 4 up to 32 values, so threads work with different widths at the same time.
  // Both vectors are complete before a thread starts; growing them later would move strings that
  // the threads read.
  for (uint32_t t = 0; t < 6; ++t) {
    inputs.push_back(Generate(Alphabet(size_t{1} << t, t), 100000 + t, t + 20));
    archives.push_back(LibCompress(inputs.back()).bytes);
  }
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (size_t t = 0; t < inputs.size(); ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        // Compares with the archive made earlier on one thread, so compressing has to give the
        // same bytes for the same input each time.
        if (LibCompress(inputs[t]).bytes != archives[t]) ++wrong;
        if (LibDecompress(archives[t]).bytes != inputs[t]) ++wrong;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
}

// Sets VORN_CHUNK_BYTES while it lives, so that small files reach many
// chunks.
struct ChunksForTests {
  // The environment belongs to the whole process, so it is set before the calls that should see
  // it. The destructor removes the variable and does not bring back an earlier value, so these
  // objects should not be nested.
  explicit ChunksForTests(const char* bytes = "4096") { setenv("VORN_CHUNK_BYTES", bytes, 1); }
  ~ChunksForTests() { unsetenv("VORN_CHUNK_BYTES"); }
};

using FileFunction = vorn_status (*)(const char*, const char*);
const FileFunction kFileFunctions[] = {vorn_compress_file, vorn_decompress_file};

TEST(LibFiles, AnOutputThatNamesTheInputIsRefusedAndTheInputKept) {
  ScratchDir dir;
  const std::string archive = LibCompress("abcabc").bytes;
  // The input is a valid archive, so both functions could work on it and the shared file is the
  // one reason to refuse.
  WriteFile(dir / "f", archive);
  ASSERT_EQ(link((dir / "f").c_str(), (dir / "hard").c_str()), 0);
  ASSERT_EQ(symlink("f", (dir / "soft").c_str()), 0);
  for (FileFunction function : kFileFunctions) {
    // The same file under four names: the same path, another spelling, a hard link and a symbolic
    // link. Comparing paths would miss three of them.
    for (const std::string& output : {dir / "f", dir.path() + "/./f", dir / "hard", dir / "soft"}) {
      errno = 0;
      EXPECT_EQ(function((dir / "f").c_str(), output.c_str()), VORN_ERROR_IO) << output;
      EXPECT_EQ(errno, EINVAL) << output;
      EXPECT_EQ(ReadFile(dir / "f"), archive) << output;
    }
  }
}

TEST(LibFiles, PathsThatCannotBeOpenedReportTheSystemsReason) {
  ScratchDir dir;
  WriteFile(dir / "f", LibCompress("abcabc").bytes);
  for (FileFunction function : kFileFunctions) {
    errno = 0;
    // A missing input must be noticed before an output is made, which the check at the end of the
    // loop confirms.
    EXPECT_EQ(function((dir / "missing").c_str(), (dir / "out").c_str()), VORN_ERROR_IO);
    EXPECT_EQ(errno, ENOENT);
    errno = 0;
    // Here the input is fine and the output's directory does not exist, which gives the same
    // errno.
    EXPECT_EQ(function((dir / "f").c_str(), (dir / "no/out").c_str()), VORN_ERROR_IO);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_FALSE(testsupport::FileExists(dir / "out"));
  }
}

TEST(LibFiles, AFullDeviceGivesTheSystemsReason) {
  // Writes to this device fail with ENOSPC, which stands in for a full disk. Systems without it
  // skip the test.
  if (!testsupport::FileExists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  ScratchDir dir;
  const std::string data = Generate(Alphabet(9, 5), 200000, 6);
  WriteFile(dir / "f", data);
  WriteFile(dir / "a", LibCompress(data).bytes);
  const std::pair<FileFunction, std::string> calls[] = {{vorn_compress_file, dir / "f"},
                                                        {vorn_decompress_file, dir / "a"}};
  for (const auto& [function, input] : calls) {
    errno = 0;
    EXPECT_EQ(function(input.c_str(), "/dev/full"), VORN_ERROR_IO) << input;
    EXPECT_EQ(errno, ENOSPC) << input;
  }
}

// A pipe holding `bytes`, its write end closed, named by /dev/fd.
struct Pipe {
  explicit Pipe(const std::string& bytes) {
    if (pipe(fds) != 0) return;
    // Nobody reads yet, so more bytes than the pipe can hold would block here for good.
    const ssize_t written = write(fds[1], bytes.data(), bytes.size());
    EXPECT_EQ(written, static_cast<ssize_t>(bytes.size()));
    // Without this the reader would wait for more after the last byte and not see the end of the
    // input.
    close(fds[1]);
    // The name refers to this process's open descriptor, so it works as long as this object lives.
    path = "/dev/fd/" + std::to_string(fds[0]);
  }
  ~Pipe() { close(fds[0]); }
  int fds[2] = {-1, -1};
  std::string path;
};

// Restoring can read its input once from front to back. Compressing reads it in two passes, which
// a pipe cannot offer, so it must fail with ESPIPE before an output appears.
TEST(LibFiles, APipeIsRestoredFromButNotCompressed) {
  ScratchDir dir;
  const std::string data = Generate(Alphabet(5, 3), 30000, 4);  // under a pipe's capacity
  {
    Pipe archive(LibCompress(data).bytes);
    ASSERT_EQ(vorn_decompress_file(archive.path.c_str(), (dir / "out").c_str()), VORN_OK);
    EXPECT_TRUE(ReadFile(dir / "out") == data);
  }
  Pipe input(data);
  errno = 0;
  EXPECT_EQ(vorn_compress_file(input.path.c_str(), (dir / "a").c_str()), VORN_ERROR_IO);
  EXPECT_EQ(errno, ESPIPE);
  EXPECT_FALSE(testsupport::FileExists(dir / "a"));
}

void Append(const std::string& path, const std::string& bytes) {
  WriteFile(path, ReadFile(path) + bytes);
}

// A negative `at` counts from the end: -1 in a file of 5 bytes is index 4. The position must lie
// inside the file.
void SetByte(const std::string& path, long at, char value) {
  std::string bytes = ReadFile(path);
  bytes[static_cast<size_t>(at < 0 ? static_cast<long>(bytes.size()) + at : at)] = value;
  WriteFile(path, bytes);
}

// The callback given to libvorn::CompressFile changes the input after the values were counted and
// before they are encoded. An archive made from the old count and the new bytes would be wrong, so
// the call must fail and leave the output as it was.
TEST(LibFiles, AnInputChangedBetweenThePassesIsRefusedAndTheOutputKept) {
  ScratchDir dir;
  const std::string input = dir / "f";
  const std::string output = dir / "out";
  const struct {
    const char* what;
    std::function<void()> change;
  } cases[] = {
      {"one byte more", [&] { Append(input, "a"); }},
      {"one byte less", [&] { WriteFile(input, ReadFile(input).substr(1)); }},
      {"last byte another counted value", [&] { SetByte(input, -1, 'a'); }},
      {"first byte a value not counted", [&] { SetByte(input, 0, 'z'); }},
      // Only the file's status shows this one: same length, same last byte,
      // only counted values.
      {"second byte another counted value", [&] {
         // Picks 'b' for an 'a' and 'a' for anything else, so the byte is sure to change.
         SetByte(input, 1, ReadFile(input)[1] == 'a' ? 'b' : 'a');
       }},
  };
  const ChunksForTests chunks;
  for (size_t length : {size_t{5}, size_t{200000}}) {  // one block, and several
    for (const unsigned threads : {1u, 4u}) {  // 200000 bytes: 49 chunks on 4 threads
      for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << length << " bytes, " << threads << " threads, " << c.what);
        // The 'b' at the end makes the 'a' that one case writes there a real change. 200001 bytes
        // in chunks of 4096 make 49 chunks.
        WriteFile(input, Generate("abc", length, 1) + "b");
        // One case shows in the file's status alone, and two writes shortly after each other may
        // carry the same time stamp.
        testsupport::AgeFile(input);
        WriteFile(output, "old contents");
        EXPECT_EQ(libvorn::CompressFile(input.c_str(), output.c_str(), c.change, threads),
                  VORN_ERROR_CHANGED);
        EXPECT_EQ(ReadFile(output), "old contents");
      }
    }
  }
}

// On several threads (chunks of 64 bytes) the file functions write what
// they write on one, for every width and lengths around chunk boundaries;
// a count of 0 takes VORN_THREADS.
TEST(LibFiles, ThreadsWriteTheSameFilesAsOneThread) {
  // 64 codes fill 8 bytes per bit of width, so a chunk of codes begins on a byte boundary at each
  // width: at width 3 it takes 24 bytes.
  const ChunksForTests chunks("64");
  ScratchDir dir;
  const std::string input = dir / "f";
  for (const size_t alphabet : {2, 3, 5, 9, 17, 33, 65, 129, 256}) {
    // One less than three chunks, exactly three, one more, and nine chunks with 5 bytes left over.
    for (const size_t length : {191, 192, 193, 64 * 9 + 5}) {
      SCOPED_TRACE(testing::Message() << alphabet << " values, " << length << " bytes");
      const std::string data = Generate(Alphabet(alphabet, 3), length, static_cast<uint32_t>(length));
      WriteFile(input, data);
      ASSERT_EQ(vorn_compress_file_threads(input.c_str(), (dir / "a1").c_str(), 1), VORN_OK);
      const std::string archive = ReadFile(dir / "a1");
      // Ties the file written on one thread to the in-memory result, so the later comparisons with
      // `archive` cover both.
      ASSERT_TRUE(archive == LibCompress(data).bytes);
      ASSERT_EQ(vorn_compress_file_threads(input.c_str(), (dir / "a4").c_str(), 4), VORN_OK);
      EXPECT_TRUE(ReadFile(dir / "a4") == archive);
      // Read by vorn_compress_file, which takes no count, and by the restore with a count of 0
      // below.
      setenv("VORN_THREADS", "3", 1);
      ASSERT_EQ(vorn_compress_file(input.c_str(), (dir / "a0").c_str()), VORN_OK);
      EXPECT_TRUE(ReadFile(dir / "a0") == archive);
      for (const unsigned threads : {1u, 4u, 0u}) {
        ASSERT_EQ(vorn_decompress_file_threads((dir / "a1").c_str(), (dir / "r").c_str(), threads), VORN_OK);
        EXPECT_TRUE(ReadFile(dir / "r") == data) << threads << " threads";
      }
      unsetenv("VORN_THREADS");
    }
  }
}

// A code without a value in a chunk, and a full device, on several threads.
TEST(LibFiles, FailuresOnSeveralThreads) {
  const ChunksForTests chunks("4096");
  ScratchDir dir;
  // 20 full chunks and a last one of 3 codes.
  const std::string data = Generate("abcde", 20 * 4096 + 3, 8);  // width 3
  WriteFile(dir / "f", data);
  std::string archive = LibCompress(data).bytes;
  WriteFile(dir / "a", archive);
  if (testsupport::FileExists("/dev/full")) {
    using Threaded = vorn_status (*)(const char*, const char*, unsigned);
    const std::pair<Threaded, std::string> calls[] = {{vorn_compress_file_threads, dir / "f"},
                                                      {vorn_decompress_file_threads, dir / "a"}};
    for (const auto& [function, input] : calls) {
      errno = 0;
      EXPECT_EQ(function(input.c_str(), "/dev/full", 4), VORN_ERROR_IO) << input;
      EXPECT_EQ(errno, ENOSPC) << input;
    }
  }
  // The header takes 4 + 1 + 5 = 10 bytes, and 4096 codes of 3 bits take 1536, so chunk 7 starts
  // at 10 + 10752. The third byte of the chunk covers its bits 16 to 23, so setting it makes codes
  // 6 and 7 there equal to 7, where just 0 to 4 have values.
  archive[10 + 7 * 4096 / 8 * 3 + 2] = static_cast<char>(0xFF);  // chunk 7: codes 7
  WriteFile(dir / "a", archive);
  WriteFile(dir / "out", "old contents");
  EXPECT_EQ(vorn_decompress_file_threads((dir / "a").c_str(), (dir / "out").c_str(), 4), VORN_ERROR_DAMAGED);
  EXPECT_EQ(ReadFile(dir / "out"), "old contents");
}

// An archive cut short while a restore on several threads reads it:
// VORN_ERROR_CHANGED (the reads' "Input/output error" before). The output
// is a FIFO that this test reads only after the cut (after the first
// byte), so the restore waits there, its reads not yet near the cut.
TEST(LibFiles, AnArchiveCutShortDuringAThreadedRestoreChanged) {
  const ChunksForTests chunks("4096");
  ScratchDir dir;
  // 4 Mi codes of 2 bits are 1 MiB of archive, and the restored 4 MiB are far more than a FIFO
  // holds, so the restore cannot finish before the cut.
  const std::string archive = LibCompress(Generate("abc", 4 << 20, 6)).bytes;  // width 2
  WriteFile(dir / "a", archive);
  const std::string fifo = dir / "fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  vorn_status status = VORN_OK;
  // Runs beside the test because opening a FIFO for writing waits until someone opens it for
  // reading, as the open below does.
  std::thread restore([&] { status = vorn_decompress_file_threads((dir / "a").c_str(), fifo.c_str(), 4); });
  const int reader = open(fifo.c_str(), O_RDONLY);
  ASSERT_GE(reader, 0);
  // The first restored byte: the call has taken the archive's length.
  char buffer[65536];
  ASSERT_EQ(read(reader, buffer, 1), 1);
  ASSERT_EQ(truncate((dir / "a").c_str(), static_cast<off_t>(archive.size() / 2)), 0);
  // Drains the FIFO until the writer closes it. Without this the restore would stay blocked in a
  // write and the join would not return.
  while (read(reader, buffer, sizeof buffer) > 0) {
  }
  close(reader);
  restore.join();
  // The thread writes `status`, so it may be read only after the join.
  EXPECT_EQ(status, VORN_ERROR_CHANGED);
  EXPECT_STREQ(vorn_status_text(status), "input changed while it was being read");
}

// Every NULL that vorn.h does not allow, refused at once with
// VORN_ERROR_ARGUMENT, beside the NULLs it allows, which keep their meaning.
TEST(LibArguments, NullPointersAreRefusedWhereTheHeaderAllowsNone) {
  ScratchDir dir;
  const std::string text = "abcab";
  const std::string archive = LibCompress(text).bytes;
  const std::string archivePath = dir / "a.kova";
  const std::string inputPath = dir / "in";
  WriteFile(archivePath, archive);
  WriteFile(inputPath, text);
  const char* const in = inputPath.c_str();
  const char* const arc = archivePath.c_str();
  const std::string outputPath = dir / "out";
  const char* const out = outputPath.c_str();
  OpenReader open(dir, archive);
  ASSERT_EQ(open.status, VORN_OK);
  vorn_reader* const reader = open.reader;
  uint8_t dst[64];
  size_t size = 0;
  uint64_t restored = 0;
  // The other arguments of a call are valid, so the null pointer alone decides. A null destination
  // with a capacity above 0 is an error, while one with capacity 0 asks for the size; a null
  // source with length 0 is an empty input. The functions hold references to the locals above,
  // which must stay alive until the loop has run.
  const struct {
    const char* call;
    std::function<vorn_status()> run;
    vorn_status expected;
  } cases[] = {
      {"compress, src", [&] { return vorn_compress(nullptr, 1, dst, sizeof dst, &size); }, VORN_ERROR_ARGUMENT},
      {"compress, dst", [&] { return vorn_compress("a", 1, nullptr, sizeof dst, &size); }, VORN_ERROR_ARGUMENT},
      {"compress, empty src", [&] { return vorn_compress(nullptr, 0, dst, sizeof dst, nullptr); }, VORN_OK},
      {"compress, no dst: the size",
       [&] {
         const vorn_status status = vorn_compress(text.data(), text.size(), nullptr, 0, &size);
         EXPECT_EQ(size, archive.size());
         return status;
       },
       VORN_ERROR_DST_TOO_SMALL},
      {"restored size, archive", [&] { return vorn_restored_size(nullptr, 6, &restored); }, VORN_ERROR_ARGUMENT},
      {"restored size, no size",
       [&] { return vorn_restored_size(archive.data(), archive.size(), nullptr); }, VORN_OK},
      {"restored size, empty archive", [&] { return vorn_restored_size(nullptr, 0, &restored); },
       VORN_ERROR_NOT_ARCHIVE},
      {"decompress, archive", [&] { return vorn_decompress(nullptr, 6, dst, sizeof dst, &size); },
       VORN_ERROR_ARGUMENT},
      {"decompress, dst",
       [&] { return vorn_decompress(archive.data(), archive.size(), nullptr, sizeof dst, &size); },
       VORN_ERROR_ARGUMENT},
      {"decompress, no dst: the size",
       [&] {
         const vorn_status status = vorn_decompress(archive.data(), archive.size(), nullptr, 0, &size);
         EXPECT_EQ(size, text.size());
         return status;
       },
       VORN_ERROR_DST_TOO_SMALL},
      {"decompress, empty archive", [&] { return vorn_decompress(nullptr, 0, dst, sizeof dst, nullptr); },
       VORN_ERROR_NOT_ARCHIVE},
      {"compress_file, input", [&] { return vorn_compress_file(nullptr, out); }, VORN_ERROR_ARGUMENT},
      {"compress_file, output", [&] { return vorn_compress_file(in, nullptr); }, VORN_ERROR_ARGUMENT},
      {"decompress_file, input", [&] { return vorn_decompress_file(nullptr, out); }, VORN_ERROR_ARGUMENT},
      {"decompress_file, output", [&] { return vorn_decompress_file(arc, nullptr); }, VORN_ERROR_ARGUMENT},
      {"compress_file_threads, input", [&] { return vorn_compress_file_threads(nullptr, out, 2); },
       VORN_ERROR_ARGUMENT},
      {"compress_file_threads, output", [&] { return vorn_compress_file_threads(in, nullptr, 2); },
       VORN_ERROR_ARGUMENT},
      {"decompress_file_threads, input", [&] { return vorn_decompress_file_threads(nullptr, out, 2); },
       VORN_ERROR_ARGUMENT},
      {"decompress_file_threads, output", [&] { return vorn_decompress_file_threads(arc, nullptr, 2); },
       VORN_ERROR_ARGUMENT},
      {"reader_open, path",
       [&] {
         vorn_reader* opened = reinterpret_cast<vorn_reader*>(&dir);  // must be reset
         const vorn_status status = vorn_reader_open(nullptr, &opened);
         EXPECT_EQ(opened, nullptr);
         return status;
       },
       VORN_ERROR_ARGUMENT},
      {"reader_open, reader", [&] { return vorn_reader_open(arc, nullptr); }, VORN_ERROR_ARGUMENT},
      {"reader_read, reader", [&] { return vorn_reader_read(nullptr, 0, dst, 1); }, VORN_ERROR_ARGUMENT},
      {"reader_read, dst", [&] { return vorn_reader_read(reader, 0, nullptr, 1); }, VORN_ERROR_ARGUMENT},
      {"reader_read, nothing to read", [&] { return vorn_reader_read(reader, 0, nullptr, 0); }, VORN_OK},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.run(), c.expected) << c.call;
  }
  // The calls refused for their input name this path as output, and none may have created it.
  EXPECT_FALSE(testsupport::FileExists(out));
  EXPECT_EQ(vorn_reader_size(nullptr), 0u);
  vorn_reader_close(nullptr);
}

// --- Signals from writes -------------------------------------------------

// Runs `body` in a child process with SIGPIPE and SIGXFSZ at their default
// actions and unblocked; `parent` runs meanwhile. Returns the child's exit
// code, or 128 + the signal that ended it.
int InChild(const std::function<int()>& body, const std::function<void(pid_t)>& parent = {}) {
  // The child works on a copy of the process, so a gtest failure recorded there would be lost to
  // the parent; `body` has to report through its exit code. Codes should stay below 128 to remain
  // distinct from signals: a death by SIGPIPE, signal 13, gives 141.
  const pid_t pid = fork();
  if (pid == 0) {
    // Ignored signals and the signal mask are inherited through fork, and either could hide a
    // signal that ought to end the child.
    signal(SIGPIPE, SIG_DFL);
    signal(SIGXFSZ, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    // Leaves without the parent's exit handlers and without flushing copied output buffers a
    // second time.
    _exit(body());
  }
  if (parent) parent(pid);
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// In the child: 0 when a file function ended with VORN_ERROR_IO and errno
// `err`, no write signal left pending and the mask as it was; else a code
// for what went wrong.
int ExpectFailedWrite(vorn_status status, int err) {
  // Saved first, since the calls below may change errno.
  const int errnoAfter = errno;
  // The codes tell the failures apart in the parent: 10 plus the status for a wrong status, 30 for
  // errno, 31 for a pending signal, 32 for a blocked one.
  if (status != VORN_ERROR_IO) return 10 + static_cast<int>(status);
  if (errnoAfter != err) return 30;
  sigset_t pending;
  sigset_t mask;
  sigpending(&pending);
  // A null set leaves the mask alone and just reads it.
  sigprocmask(SIG_SETMASK, nullptr, &mask);
  for (const int signal : {SIGPIPE, SIGXFSZ}) {
    if (sigismember(&pending, signal) == 1) return 31;
    if (sigismember(&mask, signal) == 1) return 32;
  }
  return 0;
}

TEST(LibSignals, AFifoWhoseReaderLeavesIsAFailedWriteNotADeath) {
  ScratchDir dir;
  const std::string data = Generate(Alphabet(16, 5), 4 << 20, 6);  // far more than a FIFO holds
  WriteFile(dir / "a.kova", LibCompress(data).bytes);
  const std::string fifo = dir / "fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const int ended = InChild(
      [&] {
        // The child blocks in opening the FIFO until the parent opens the other end, then writes
        // until the parent closes it. From then on a write raises SIGPIPE, or fails with EPIPE
        // when the signal is held back.
        return ExpectFailedWrite(vorn_decompress_file((dir / "a.kova").c_str(), fifo.c_str()), EPIPE);
      },
      [&](pid_t pid) {
        // Nothing shows on the FIFO until the child has opened it and written.
        const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
        ASSERT_GE(reader, 0);
        pollfd ready = {reader, POLLIN, 0};
        // While no data is there, the parent checks each 100 ms that the child is still running:
        // waitpid with WNOHANG returns 0 for a live child. A child that ended early stops the
        // wait.
        int status = 0;
        while (poll(&ready, 1, 100) == 0) ASSERT_EQ(waitpid(pid, &status, WNOHANG), 0);
        char some[100];
        // Takes at most 100 bytes of 4 MiB, so the child still has data to write when the reader
        // closes.
        EXPECT_GT(read(reader, some, sizeof some), 0);
        close(reader);
      });
  EXPECT_EQ(ended, 0) << (ended == 128 + SIGPIPE ? "killed by SIGPIPE" : "");
}

TEST(LibSignals, AWritePastTheFileSizeLimitIsAFailedWriteNotADeath) {
  ScratchDir dir;
  // 16 values need 4 bits each, so the archive is about 512 KiB and the restored file 1 MiB, both
  // above the limit of 64 KiB set below.
  const std::string data = Generate(Alphabet(16, 5), 1 << 20, 7);
  WriteFile(dir / "in", data);
  WriteFile(dir / "a.kova", LibCompress(data).bytes);
  const struct {
    const char* name;
    vorn_status (*run)(const char*, const char*);
    std::string input;
  } cases[] = {{"vorn_compress_file", vorn_compress_file, dir / "in"},
               {"vorn_decompress_file", vorn_decompress_file, dir / "a.kova"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string output = dir / "out";
    WriteFile(output, "old contents");
    const int ended = InChild([&] {
      // Set in the child, so the parent's own files are not limited. 40 is a code that
      // ExpectFailedWrite uses for nothing of its own kind.
      const struct rlimit limit = {64 * 1024, 64 * 1024};
      if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return 40;
      return ExpectFailedWrite(c.run(c.input.c_str(), output.c_str()), EFBIG);
    });
    EXPECT_EQ(ended, 0) << (ended == 128 + SIGXFSZ ? "killed by SIGXFSZ" : "");
    // The failed call must leave the old output in place, and clean up whatever it wrote on the
    // way.
    EXPECT_EQ(ReadFile(output), "old contents");
    // The three entries are "in", "a.kova" and "out".
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 3) << "a file left";
  }
}

// A write signal that the caller holds pending before the call is the
// caller's: the call leaves it pending and the caller's mask as it was.
TEST(LibSignals, ASignalPendingBeforeTheCallStaysPending) {
  ScratchDir dir;
  WriteFile(dir / "in", "abcab");
  const int ended = InChild([&] {
    // InChild has emptied the mask, so after this SIGPIPE is the one blocked signal. Being
    // blocked, the raised signal stays pending and does not end the child.
    sigset_t pipeOnly;
    sigemptyset(&pipeOnly);
    sigaddset(&pipeOnly, SIGPIPE);
    sigprocmask(SIG_BLOCK, &pipeOnly, nullptr);
    raise(SIGPIPE);
    // The write succeeds and raises no signal of its own, so a SIGPIPE taken away during the call
    // would have been the caller's.
    if (vorn_compress_file((dir / "in").c_str(), (dir / "out").c_str()) != VORN_OK) return 1;
    sigset_t pending;
    sigset_t mask;
    sigpending(&pending);
    sigprocmask(SIG_SETMASK, nullptr, &mask);
    if (sigismember(&pending, SIGPIPE) != 1) return 2;
    // SIGPIPE must still be blocked, as the caller had it, and SIGXFSZ must not have been added to
    // the mask.
    if (sigismember(&mask, SIGPIPE) != 1 || sigismember(&mask, SIGXFSZ) == 1) return 3;
    return 0;
  });
  EXPECT_EQ(ended, 0);
}

}  // namespace
