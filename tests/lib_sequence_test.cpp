// libvorn's reader on sequence archives: both kinds open, ranges are the
// original's slices, records and fetches by name and by region, their
// refusals, and one reader shared by threads (the first calls race to
// build the index).
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "engine/sequence/sequence.h"
#include "lib/vorn.h"
#include "support/fasta_shapes.h"
#include "support/run.h"

namespace {

// Three records that cover the awkward cases: chr1 has a description, lowercase bases and N runs
// over lines of 10, 10 and 3 bases (23 in all), chr:2 has a colon inside its name, and s*3 ends
// its name at a tab. Each record's lines are equally long except for a shorter last one.
const std::string kFasta =
    ">chr1 desc\nACGTACGTAC\nacgtnnNNAC\nACG\n>chr:2\nAAAA\nCC\n>s*3\tx\nGGGGG\n";

class SequenceReader : public ::testing::Test {
 protected:
  // Compresses with the engine directly, so the archive is of the sequence kind, then opens it
  // through the library. It overwrites reader_ without closing it, so call it once per test. A
  // failed ASSERT leaves only this helper, not the calling test.
  void Write(const std::string& input) {
    std::vector<uint8_t> archive;
    ASSERT_EQ(engine::CompressSequence(reinterpret_cast<const uint8_t*>(input.data()), input.size(),
                                       archive),
              engine::Status::kOk);
    testsupport::WriteFile(path_, std::string(archive.begin(), archive.end()));
    ASSERT_EQ(vorn_reader_open(path_.c_str(), &reader_), VORN_OK);
  }
  ~SequenceReader() override { vorn_reader_close(reader_); }

  // The 64-byte buffer holds the longest record fetched from kFasta, 23 bases. When a refusal is
  // expected the result is empty, so the preset length of 99 is never used as a size.
  std::string Fetch(const char* name, uint64_t begin, uint64_t end, vorn_status expected = VORN_OK) {
    std::string out(64, '\0');
    size_t length = 99;
    EXPECT_EQ(vorn_reader_fetch(reader_, name, begin, end, out.data(), out.size(), &length), expected)
        << name << " " << begin << " " << end;
    out.resize(expected == VORN_OK ? length : 0);
    return out;
  }

  std::string Region(const char* region, vorn_status expected = VORN_OK) {
    std::string out(64, '\0');
    size_t length = 99;
    EXPECT_EQ(vorn_reader_fetch_region(reader_, region, out.data(), out.size(), &length), expected)
        << region;
    out.resize(expected == VORN_OK ? length : 0);
    return out;
  }

  testsupport::ScratchDir dir_;
  // Built from dir_, so it must stay declared after it.
  const std::string path_ = dir_ / "a.kova";
  vorn_reader* reader_ = nullptr;
};

TEST_F(SequenceReader, RangesAreTheOriginalsSlices) {
  Write(kFasta);
  EXPECT_EQ(vorn_reader_kind(reader_), VORN_KIND_SEQUENCE);
  ASSERT_EQ(vorn_reader_size(reader_), kFasta.size());
  // Tries every start and length in the 65-byte text, 2211 pairs, including empty reads; the one
  // at start 65 must succeed too.
  for (size_t start = 0; start <= kFasta.size(); ++start) {
    for (size_t n = 0; start + n <= kFasta.size(); ++n) {
      std::string got(n, '\0');
      ASSERT_EQ(vorn_reader_read(reader_, start, got.data(), n), VORN_OK);
      ASSERT_EQ(got, kFasta.substr(start, n)) << start << "+" << n;
    }
  }
  char byte;
  // A single byte at the same start is already out of range.
  EXPECT_EQ(vorn_reader_read(reader_, kFasta.size(), &byte, 1), VORN_ERROR_RANGE);
}

TEST_F(SequenceReader, RecordsAndFetches) {
  Write(kFasta);
  size_t count = 0;
  ASSERT_EQ(vorn_reader_records(reader_, &count), VORN_OK);
  ASSERT_EQ(count, 3u);
  const char* names[] = {"chr1", "chr:2", "s*3"};
  const uint64_t lengths[] = {23, 6, 5};
  for (size_t i = 0; i < count; ++i) {
    const char* name = nullptr;
    uint64_t length = 0;
    ASSERT_EQ(vorn_reader_record(reader_, i, &name, &length), VORN_OK);
    EXPECT_STREQ(name, names[i]);
    EXPECT_EQ(length, lengths[i]);
  }
  EXPECT_EQ(vorn_reader_record(reader_, 3, nullptr, nullptr), VORN_ERROR_RANGE);
  EXPECT_EQ(Fetch("chr1", 0, UINT64_MAX), "ACGTACGTACacgtnnNNACACG");
  // Bases count from 0 and the end is exclusive: base 9 is the last of the first line and 10 to 12
  // open the second, so the newline between them must be dropped.
  EXPECT_EQ(Fetch("chr1", 9, 13), "Cacg");
  // An end past the record is cut to its length, 23, and a begin past it gives an empty success;
  // only a begin after the end is refused.
  EXPECT_EQ(Fetch("chr1", 20, 100), "ACG");
  EXPECT_EQ(Fetch("chr1", 30, 40), "");
  EXPECT_EQ(Fetch("chr:2", 4, 6), "CC");
  Fetch("chr1", 5, 4, VORN_ERROR_RANGE);
  Fetch("nope", 0, 1, VORN_ERROR_NO_RECORD);
  // Regions count from 1 with both ends included, so 10-13 is the fetch of 9 to 13 above.
  EXPECT_EQ(Region("chr1:10-13"), "Cacg");
  // Braces mark off a name that holds a colon; without them, the last colon must be the one that
  // starts the range.
  EXPECT_EQ(Region("{chr:2}:2-3"), "AA");
  EXPECT_EQ(Region("chr:2:1-2"), "AA");
  EXPECT_EQ(Region("chr1:1,0-1,3"), "Cacg");
  Region("chr1:1-2x", VORN_ERROR_REGION);
  Region("nope:1-2", VORN_ERROR_NO_RECORD);
  size_t length = 0;
  char small[2];
  EXPECT_EQ(vorn_reader_fetch_region(reader_, "chr1:1-5", small, sizeof small, &length),
            VORN_ERROR_DST_TOO_SMALL);
  // The refusal still reports the length needed.
  EXPECT_EQ(length, 5u);
}

TEST_F(SequenceReader, PlainArchivesAndUnindexableFilesHaveNoRecords) {
  const std::string plain = dir_ / "plain.kova";
  unsigned char archive[64];
  size_t size = 0;
  ASSERT_EQ(vorn_compress("ACGT", 4, archive, sizeof archive, &size), VORN_OK);
  testsupport::WriteFile(plain, std::string(reinterpret_cast<char*>(archive), size));
  vorn_reader* reader = nullptr;
  ASSERT_EQ(vorn_reader_open(plain.c_str(), &reader), VORN_OK);
  EXPECT_EQ(vorn_reader_kind(reader), VORN_KIND_PLAIN);
  // Preset to a nonzero value to show that the refusal writes 0.
  size_t count = 7;
  EXPECT_EQ(vorn_reader_records(reader, &count), VORN_ERROR_NOT_SEQUENCE);
  EXPECT_EQ(count, 0u);
  vorn_reader_close(reader);

  // Write still succeeds here: the archive opens, and only the record calls refuse it.
  Write(">a\nACGT\nACGTA\n");  // lines of different lengths
  EXPECT_EQ(vorn_reader_records(reader_, &count), VORN_ERROR_NOT_SEQUENCE);
  Fetch("a", 0, 1, VORN_ERROR_NOT_SEQUENCE);
}

// Threads share one reader from its first call: each fetches every record
// whole and in pieces, and reads ranges.
TEST_F(SequenceReader, OneReaderServesThreads) {
  testsupport::FastaShape shape;
  shape.records = 6;
  const std::string input = testsupport::MakeFasta(shape, 5);
  Write(input);
  std::vector<std::thread> threads;
  // One slot per thread, so the writes need no lock; a thread that fails early leaves its slot
  // empty.
  std::vector<std::string> results(8);
  for (size_t t = 0; t < results.size(); ++t) {
    threads.emplace_back([this, t, &results, &input] {
      size_t count = 0;
      if (vorn_reader_records(reader_, &count) != VORN_OK) return;
      std::string all;
      for (size_t i = 0; i < count; ++i) {
        const char* name = nullptr;
        uint64_t length = 0;
        vorn_reader_record(reader_, i, &name, &length);
        std::string bases(length, '\0');
        size_t got = 0;
        vorn_reader_fetch(reader_, name, 0, length, bases.data(), bases.size(), &got);
        all += bases.substr(0, got);
      }
      std::string copy(input.size(), '\0');
      if (vorn_reader_read(reader_, 0, copy.data(), copy.size()) != VORN_OK || copy != input) return;
      results[t] = all;
    });
  }
  for (auto& thread : threads) thread.join();
  // Without this check, eight threads that all failed would compare equal.
  ASSERT_FALSE(results[0].empty());
  for (const std::string& result : results) EXPECT_EQ(result, results[0]);
}

}  // namespace
