// libvorn's reader on FASTQ archives: the read count, reads by number and
// by name against a plain split of real files, names, lengths and bases
// as for a sequence archive's records, and the refusals: a number past the
// last read, a name no read has, a buffer too small, another kind, damage.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "lib/vorn.h"
#include "support/gunzip.h"
#include "support/run.h"

using testsupport::Gunzip;

namespace {

// A read by a plain split of the file's lines: four lines a read, the
// header's name up to the first space or tab.
struct PlainRead {
  std::string name, comment, sequence, quality;
};

std::vector<PlainRead> PlainSplit(const std::string& text) {
  std::vector<std::string> lines;
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(at, end - at);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
    at = end + 1;
  }
  std::vector<PlainRead> reads;
  for (size_t i = 0; i + 3 < lines.size(); i += 4) {
    const std::string header = lines[i].substr(1);
    const size_t cut = header.find_first_of(" \t");
    reads.push_back({header.substr(0, cut), cut == std::string::npos ? "" : header.substr(cut + 1),
                     lines[i + 1], lines[i + 3]});
  }
  return reads;
}

std::string Archive(const std::string& text, vorn_kind kind = VORN_KIND_AUTO) {
  size_t size = 0;
  EXPECT_EQ(vorn_compress_kind(text.data(), text.size(), nullptr, 0, &size, kind), VORN_ERROR_DST_TOO_SMALL);
  std::string archive(size, '\0');
  EXPECT_EQ(vorn_compress_kind(text.data(), text.size(), archive.data(), archive.size(), &size, kind), VORN_OK);
  return archive;
}

// A read's parts as the reader gives them; the pointers checked to lie in
// `buffer`, each part followed by its NUL.
PlainRead Parts(const vorn_fastq_record& record, const std::string& buffer, size_t size) {
  const char* begin = buffer.data();
  const char* end = begin + size;
  const std::pair<const char*, size_t> parts[] = {{record.name, record.name_length},
                                                  {record.comment, record.comment_length},
                                                  {record.sequence, record.sequence_length},
                                                  {record.quality, record.quality_length}};
  size_t total = 0;
  for (const auto& [text, length] : parts) {
    EXPECT_TRUE(text >= begin && text + length < end);
    EXPECT_EQ(text[length], '\0');
    total += length + 1;
  }
  EXPECT_EQ(total, size);
  return {std::string(record.name, record.name_length), std::string(record.comment, record.comment_length),
          std::string(record.sequence, record.sequence_length), std::string(record.quality, record.quality_length)};
}

void ExpectRead(const PlainRead& got, const PlainRead& expected, size_t number) {
  EXPECT_EQ(got.name, expected.name) << number;
  EXPECT_EQ(got.comment, expected.comment) << number;
  EXPECT_EQ(got.sequence, expected.sequence) << number;
  EXPECT_EQ(got.quality, expected.quality) << number;
}

class FastqReader : public ::testing::Test {
 protected:
  void Open(const std::string& archive) {
    testsupport::WriteFile(path_, archive);
    ASSERT_EQ(vorn_reader_open(path_.c_str(), &reader_), VORN_OK);
  }
  ~FastqReader() override { vorn_reader_close(reader_); }

  // Read `number` through a first call that asks for the size.
  vorn_status ByNumber(size_t number, PlainRead& read) {
    vorn_fastq_record record;
    size_t size = 0;
    const vorn_status asked = vorn_reader_fastq_record(reader_, number, nullptr, 0, &size, &record);
    if (asked != VORN_ERROR_DST_TOO_SMALL) return asked;
    std::string buffer(size, '\0');
    const vorn_status status = vorn_reader_fastq_record(reader_, number, buffer.data(), size, &size, &record);
    if (status == VORN_OK) read = Parts(record, buffer, size);
    return status;
  }

  vorn_status ByName(const char* name, PlainRead& read, size_t& number) {
    vorn_fastq_record record;
    std::string buffer(1 << 20, '\0');
    size_t size = 0;
    const vorn_status status =
        vorn_reader_fastq_find(reader_, name, buffer.data(), buffer.size(), &size, &record, &number);
    if (status == VORN_OK) read = Parts(record, buffer, size);
    return status;
  }

  std::string Fetch(const std::string& name, uint64_t begin, uint64_t end) {
    std::string out(1 << 20, '\0');
    size_t length = 0;
    EXPECT_EQ(vorn_reader_fetch(reader_, name.c_str(), begin, end, out.data(), out.size(), &length), VORN_OK)
        << name;
    out.resize(length);
    return out;
  }

  std::string Region(const std::string& region) {
    std::string out(1 << 20, '\0');
    size_t length = 0;
    EXPECT_EQ(vorn_reader_fetch_region(reader_, region.c_str(), out.data(), out.size(), &length), VORN_OK)
        << region;
    out.resize(length);
    return out;
  }

  testsupport::ScratchDir dir_;
  const std::string path_ = dir_ / "reads.fq.kova";
  vorn_reader* reader_ = nullptr;
};

// Every read of a real file by number, by name and through the record
// calls, against the plain split of the file.
class RealFastqReader : public FastqReader, public ::testing::WithParamInterface<const char*> {};

TEST_P(RealFastqReader, ReadsAreThoseOfAPlainSplit) {
  const std::string text = Gunzip(GetParam());
  if (text.empty()) GTEST_SKIP() << GetParam() << " is missing (Debian: velvet-tests, qcat-examples)";
  const std::vector<PlainRead> plain = PlainSplit(text);
  const std::string input = dir_ / "reads.fq";
  testsupport::WriteFile(input, text);
  ASSERT_EQ(vorn_compress_file_kind(input.c_str(), path_.c_str(), 4, VORN_KIND_AUTO), VORN_OK);
  ASSERT_EQ(vorn_reader_open(path_.c_str(), &reader_), VORN_OK);
  size_t count = 0;
  ASSERT_EQ(vorn_reader_records(reader_, &count), VORN_OK);
  ASSERT_EQ(count, plain.size());
  for (size_t i = 0; i < count; ++i) {
    PlainRead read;
    ASSERT_EQ(ByNumber(i, read), VORN_OK) << i;
    ExpectRead(read, plain[i], i);
    const char* name = nullptr;
    uint64_t length = 0;
    ASSERT_EQ(vorn_reader_record(reader_, i, &name, &length), VORN_OK);
    EXPECT_EQ(name, plain[i].name);
    EXPECT_EQ(length, plain[i].sequence.size());
  }
  // By name: reads spread over the file (the names are unique in both).
  for (size_t i = 0; i < count; i += 1 + count / 97) {
    PlainRead read;
    size_t number = SIZE_MAX;
    ASSERT_EQ(ByName(plain[i].name.c_str(), read, number), VORN_OK) << plain[i].name;
    EXPECT_EQ(number, i);
    ExpectRead(read, plain[i], i);
    const std::string& bases = plain[i].sequence;
    EXPECT_EQ(Fetch(plain[i].name, 0, UINT64_MAX), bases);
    EXPECT_EQ(Fetch(plain[i].name, 3, 10), bases.substr(3, 7));
    EXPECT_EQ(Region(plain[i].name + ":2-5"), bases.substr(1, 4));
  }
}

INSTANTIATE_TEST_SUITE_P(Debian, RealFastqReader,
                         ::testing::Values("/usr/share/doc/velvet/tests/read1.fq.gz",
                                           "/usr/share/doc/qcat/examples/qcat/test/data/nobarcode_1k.fastq.gz"));

// One reader shared by threads: the first calls race to read the names,
// and every read each thread gets is the file's.
TEST_F(FastqReader, ThreadsShareOneReader) {
  const std::string text = Gunzip("/usr/share/doc/velvet/tests/read2.fq.gz");
  if (text.empty()) GTEST_SKIP() << "velvet-tests is missing";
  const std::vector<PlainRead> plain = PlainSplit(text);
  Open(Archive(text));
  std::vector<int> wrong(4, 0);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < wrong.size(); ++t) {
    threads.emplace_back([&, t] {
      for (size_t i = t; i < plain.size(); i += 7) {
        PlainRead read;
        const char* name = nullptr;
        if (ByNumber(i, read) != VORN_OK || read.name != plain[i].name || read.quality != plain[i].quality ||
            vorn_reader_record(reader_, i, &name, nullptr) != VORN_OK || name != plain[i].name) {
          ++wrong[t];
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong, std::vector<int>(4, 0));
}

// Reads that share a name, comments after a space and a tab, a '+' line
// that repeats the header, an empty read, a last line without its end; in
// LF and in CR LF.
std::string SmallFastq(const std::string& end) {
  return "@r1 first\tcomment" + end + "ACGTN" + end + "+r1 first\tcomment" + end + "IIII#" + end +  //
         "@r2" + end + "ac" + end + "+" + end + "!!" + end +                                        //
         "@e\tx" + end + end + "+" + end + end +                                                    //
         "@r1 again" + end + "GG" + end + "+" + end + "##";
}

TEST_F(FastqReader, SmallFileInBothLineEnds) {
  for (const std::string end : {"\n", "\r\n"}) {
    const std::string text = SmallFastq(end);
    vorn_reader_close(reader_);
    reader_ = nullptr;
    Open(Archive(text));
    const std::vector<PlainRead> plain = PlainSplit(text);
    size_t count = 0;
    ASSERT_EQ(vorn_reader_records(reader_, &count), VORN_OK);
    ASSERT_EQ(count, 4u);
    for (size_t i = 0; i < count; ++i) {
      PlainRead read;
      ASSERT_EQ(ByNumber(i, read), VORN_OK) << i;
      ExpectRead(read, plain[i], i);
    }
    // A name finds its first read; the name is the header up to the space.
    PlainRead read;
    size_t number = SIZE_MAX;
    ASSERT_EQ(ByName("r1", read, number), VORN_OK);
    EXPECT_EQ(number, 0u);
    EXPECT_EQ(read.comment, "first\tcomment");
    const char* name = nullptr;
    ASSERT_EQ(vorn_reader_record(reader_, 3, &name, nullptr), VORN_OK);
    EXPECT_STREQ(name, "r1");
    EXPECT_EQ(Fetch("r1", 1, 3), "CG");
    EXPECT_EQ(Region("r1"), "ACGTN");
    EXPECT_EQ(Region("r2:2"), "c");
    EXPECT_EQ(Fetch("e", 0, 5), "");
    std::string whole(text.size(), '\0');
    ASSERT_EQ(vorn_reader_read(reader_, 0, whole.data(), whole.size()), VORN_OK);
    EXPECT_EQ(whole, text);
  }
}

TEST_F(FastqReader, Refusals) {
  Open(Archive(SmallFastq("\n")));
  std::string buffer(64, '*');
  vorn_fastq_record record;
  size_t size = 99, number = 99;
  // Numbers at and past the count, names that no read has.
  for (const size_t past : {size_t{4}, size_t{5}, SIZE_MAX}) {
    EXPECT_EQ(vorn_reader_fastq_record(reader_, past, buffer.data(), buffer.size(), &size, &record),
              VORN_ERROR_RANGE)
        << past;
    EXPECT_EQ(record.name, nullptr);
    EXPECT_EQ(size, 0u);
  }
  for (const char* unknown : {"r", "r10", "r1 first", "@r1", "", "R1"}) {
    EXPECT_EQ(vorn_reader_fastq_find(reader_, unknown, buffer.data(), buffer.size(), &size, &record, &number),
              VORN_ERROR_NO_RECORD)
        << unknown;
    EXPECT_EQ(number, 99u);
    EXPECT_EQ(vorn_reader_fetch(reader_, unknown, 0, 1, buffer.data(), buffer.size(), &size), VORN_ERROR_NO_RECORD)
        << unknown;
  }
  EXPECT_EQ(vorn_reader_fetch(reader_, "r2", 2, 1, buffer.data(), buffer.size(), &size), VORN_ERROR_RANGE);
  // Read 1 takes "r2", "", "ac", "!!" and four NULs: 10 bytes. One less
  // writes nothing.
  EXPECT_EQ(vorn_reader_fastq_record(reader_, 1, buffer.data(), 9, &size, &record), VORN_ERROR_DST_TOO_SMALL);
  EXPECT_EQ(size, 10u);
  EXPECT_EQ(buffer, std::string(64, '*'));
  EXPECT_EQ(vorn_reader_fastq_record(reader_, 1, buffer.data(), 10, &size, &record), VORN_OK);
  EXPECT_EQ(buffer.substr(0, 10), std::string("r2\0\0ac\0!!\0", 10));
  EXPECT_EQ(vorn_reader_fastq_record(reader_, 1, buffer.data(), 10, &size, nullptr), VORN_ERROR_ARGUMENT);
  EXPECT_EQ(vorn_reader_fastq_record(nullptr, 1, buffer.data(), 10, &size, &record), VORN_ERROR_ARGUMENT);
  EXPECT_EQ(vorn_reader_fastq_find(reader_, nullptr, buffer.data(), 10, &size, &record, &number),
            VORN_ERROR_ARGUMENT);
}

// The record calls refuse the other kinds; the sequence kind's records
// stay its own.
TEST_F(FastqReader, OtherKindsHaveNoReads) {
  const std::string text = SmallFastq("\n");
  for (const vorn_kind kind : {VORN_KIND_PLAIN, VORN_KIND_SEQUENCE}) {
    vorn_reader_close(reader_);
    reader_ = nullptr;
    Open(Archive(text, kind));
    char buffer[64];
    vorn_fastq_record record;
    size_t size = 0, number = 0;
    EXPECT_EQ(vorn_reader_fastq_record(reader_, 0, buffer, sizeof buffer, &size, &record), VORN_ERROR_NOT_SEQUENCE);
    EXPECT_EQ(vorn_reader_fastq_find(reader_, "r1", buffer, sizeof buffer, &size, &record, &number),
              VORN_ERROR_NOT_SEQUENCE);
  }
}

// A flipped byte in the reads' data: the count and the reads of the block
// that holds it are refused as damaged, every other read is still the
// file's; a flipped byte in the head refuses the archive at its opening.
TEST_F(FastqReader, DamageIsRefused) {
  const std::string text = Gunzip("/usr/share/doc/velvet/tests/read1.fq.gz");
  if (text.empty()) GTEST_SKIP() << "velvet-tests is missing";
  const std::vector<PlainRead> plain = PlainSplit(text);
  std::string archive = Archive(text);
  std::string head = archive;
  head[20] ^= 0x10;
  testsupport::WriteFile(path_, head);
  EXPECT_EQ(vorn_reader_open(path_.c_str(), &reader_), VORN_ERROR_DAMAGED);
  EXPECT_EQ(reader_, nullptr);
  archive[archive.size() * 2 / 3] ^= 0x10;  // within the blocks' data, which is most of the archive
  Open(archive);
  // The count reads every block's names: the damage is found there, and
  // the names and bases of the faidx calls are refused with it.
  size_t count = 99;
  EXPECT_EQ(vorn_reader_records(reader_, &count), VORN_ERROR_DAMAGED);
  EXPECT_EQ(count, 0u);
  const char* name = nullptr;
  EXPECT_EQ(vorn_reader_record(reader_, 0, &name, nullptr), VORN_ERROR_DAMAGED);
  EXPECT_EQ(vorn_reader_fetch_region(reader_, plain[0].name.c_str(), nullptr, 0, &count), VORN_ERROR_DAMAGED);
  count = plain.size();
  size_t damaged = 0;
  for (size_t i = 0; i < count; ++i) {
    PlainRead read;
    const vorn_status status = ByNumber(i, read);
    if (status == VORN_ERROR_DAMAGED) {
      ++damaged;
      continue;
    }
    ASSERT_EQ(status, VORN_OK) << i;
    ExpectRead(read, plain[i], i);
  }
  EXPECT_GT(damaged, 0u);
  EXPECT_LT(damaged, count / 2);  // one block of several
  PlainRead read;
  EXPECT_EQ(ByNumber(count, read), VORN_ERROR_RANGE);
}

}  // namespace
