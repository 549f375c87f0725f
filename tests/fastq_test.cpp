// The FASTQ archive (engine/fastq/fastq.h): round trips over the shapes FASTQ
// takes and real files, records by number and name against a plain split,
// ranges, the census's refusals, and damage refused.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine/fastq/fastq.h"
#include "engine/jobs/job.h"
#include "support/gunzip.h"

using engine::Status;


using testsupport::Gunzip;

namespace {


// Hands the text's bytes to CompressFastq and passes its status back. Tests lower blockBytes to
// spread short texts over several blocks; archives that are to be compared byte for byte must be
// made with the same value.
Status Compress(const std::string& text, std::vector<uint8_t>& archive, unsigned threads = 1,
                     uint64_t blockBytes = engine::kFastqBlockBytes) {
  return engine::CompressFastq(reinterpret_cast<const uint8_t*>(text.data()), text.size(), archive, threads,
                               blockBytes);
}

// Collects what Restore hands its callback. The text is returned whatever the outcome, so a caller
// has to look at status before trusting it.
std::string RestoreAll(const engine::FastqArchive& archive, unsigned threads, Status& status) {
  std::string out;
  status = archive.Restore([&](const uint8_t* p, size_t n) {
    // The append takes no lock, so it relies on Restore passing the pieces one at a time and in
    // order, also with several threads.
    out.append(reinterpret_cast<const char*>(p), n);
    return true;
  }, threads);
  return out;
}

// The records of a four-line FASTQ text by a plain split of its lines.
struct PlainRecord {
  // The header is kept without its '@' but with its comment, and line ends are dropped from all
  // three.
  std::string header, sequence, quality;
};
// Cuts at LF and drops one CR before it, then groups the lines by four. Text that ends in LF
// leaves one empty piece: "@r1\nACGT\n+\nIIII\n" gives five, and the fifth is dropped since 5 % 4
// is 1. With "@r2\n\n+\n" as the last record the empty piece is that record's fourth line, so it
// stays as its empty quality.
std::vector<PlainRecord> PlainSplit(const std::string& text) {
  std::vector<std::string> lines;
  size_t at = 0;
  for (;;) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(at, end - at);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
    // Reached for the piece after the last LF, which may be empty; an LF that ends the text lies
    // at size - 1 and so doesn't stop the loop.
    if (end == text.size()) break;
    at = end + 1;
  }
  // The piece after the last LF is a line only where it completes a record.
  if (lines.size() % 4 == 1 && lines.back().empty()) lines.pop_back();
  std::vector<PlainRecord> records;
  // Writing the bound as i + 3 < size keeps it right for an empty list, where size - 3 would wrap
  // around. substr(1) takes off the '@' and throws on an empty header line, so the text must be
  // one the census accepts.
  for (size_t i = 0; i + 3 < lines.size(); i += 4) records.push_back({lines[i].substr(1), lines[i + 1], lines[i + 3]});
  return records;
}

// Everything a reader gives agrees with the text: the whole, ranges, each
// record by number and by name.
void CheckArchive(const std::string& text, const std::vector<uint8_t>& bytes) {
  // A failed ASSERT leaves this function but not the test that called it, so a caller's loop goes
  // on with its next case.
  engine::FastqArchive archive;
  ASSERT_EQ(engine::OpenFastqBuffer(bytes.data(), bytes.size(), archive), Status::kOk);
  EXPECT_EQ(archive.size(), text.size());
  EXPECT_EQ(archive.Verify(), Status::kOk);
  // The restored text may not depend on the number of threads.
  for (const unsigned threads : {1u, 4u}) {
    Status status = Status::kOk;
    EXPECT_EQ(RestoreAll(archive, threads, status), text);
    EXPECT_EQ(status, Status::kOk);
  }
  std::string whole(text.size(), '\0');
  // For the empty text this is a read of no bytes at offset 0, which has to succeed, while one
  // byte at the end is refused further down.
  ASSERT_EQ(archive.Read(0, reinterpret_cast<uint8_t*>(whole.data()), whole.size()), Status::kOk);
  EXPECT_EQ(whole, text);
  // The added 1 keeps the step above zero for short texts, and the step makes at most seven reads.
  // A range is at least as long as the step, so together they cover the text. For 16 bytes the
  // step is 3 and the length 6: reads start at 0, 3, 6, 9, 12 and 15, the last one cut to a single
  // byte.
  for (size_t offset = 0; offset < text.size(); offset += 1 + text.size() / 7) {
    const size_t n = std::min<size_t>(text.size() - offset, 1 + text.size() / 3);
    std::string part(n, '\0');
    ASSERT_EQ(archive.Read(offset, reinterpret_cast<uint8_t*>(part.data()), n), Status::kOk);
    EXPECT_EQ(part, text.substr(offset, n)) << offset;
  }
  uint8_t byte = 0;
  // The offset just past the last byte is the first one out of range.
  EXPECT_EQ(archive.Read(text.size(), &byte, 1), Status::kRange);
  const std::vector<PlainRecord> plain = PlainSplit(text);
  ASSERT_EQ(archive.records(), plain.size());
  for (size_t i = 0; i < plain.size(); ++i) {
    engine::FastqRecord record;
    ASSERT_EQ(archive.Record(i, record), Status::kOk);
    const std::string& header = plain[i].header;
    // Without a blank find_first_of gives npos, and the minimum turns that into the whole header
    // as name. "read one\tcomment here" is cut at 4: name "read", comment "one\tcomment here".
    const size_t cut = std::min(header.find_first_of(" \t"), header.size());
    EXPECT_EQ(record.name, header.substr(0, cut)) << i;
    // One separator is dropped, so further blanks belong to the comment: "read two  x" leaves "two
    // x", with both inner spaces.
    EXPECT_EQ(record.comment, cut < header.size() ? header.substr(cut + 1) : "") << i;
    EXPECT_EQ(record.sequence, plain[i].sequence) << i;
    EXPECT_EQ(record.quality, plain[i].quality) << i;
    engine::FastqRecord byName;
    uint64_t number = 0;
    // With repeated names the record found may be an earlier one than i, which is why its bases
    // aren't compared here. For "dup a" and "dup b" the lookup at i = 1 may give number 0.
    ASSERT_EQ(archive.RecordByName(record.name, byName, &number), Status::kOk) << record.name;
    EXPECT_EQ(byName.name, record.name);
    EXPECT_LE(number, i);  // the first of that name
  }
  // Places are offsets into the restored text, line ends included. For "@r1\nACGT\n+\nIIII\n" they
  // are at 0, sequenceAt 4, qualityAt 11 and length 4; with CR LF the bases start at 5 and the
  // qualities at 14.
  std::vector<engine::fastq::RecordPlace> places;
  ASSERT_EQ(archive.Places(places), Status::kOk);
  ASSERT_EQ(places.size(), plain.size());
  for (size_t i = 0; i < plain.size(); ++i) {
    const engine::fastq::RecordPlace& place = places[i];
    EXPECT_EQ(text[place.at], '@') << i;
    EXPECT_EQ(place.length, plain[i].sequence.size()) << i;
    EXPECT_EQ(text.substr(place.sequenceAt, place.length), plain[i].sequence) << i;
    // An empty last read without its line end has its qualities at text.size(), where substr still
    // gives an empty string; one further it would throw.
    EXPECT_EQ(text.substr(place.qualityAt, place.length), plain[i].quality) << i;
  }
  engine::FastqRecord none;
  EXPECT_EQ(archive.Record(plain.size(), none), Status::kRange);
  // Names end at the first blank, so one that contains spaces can't be in an archive.
  EXPECT_EQ(archive.RecordByName("no such read \x01", none), Status::kNoRecord);
}

// A text with the label that SCOPED_TRACE prints when a check on it fails.
struct Shape {
  const char* what;
  std::string text;
};

// Makes one record of n bases from a fixed seed, so each run tests the same bytes. The generator
// starts anew on each call: a shorter read repeats the start of a longer one, under the same name.
std::string LongRead(size_t n) {
  std::string bases, quals;
  uint64_t x = 7;
  for (size_t i = 0; i < n; ++i) {
    // The product wraps modulo 2^64, which is well defined for an unsigned type. The letters come
    // from higher bits because the lowest bits of such a generator repeat after few steps.
    x = x * 6364136223846793005u + 1442695040888963407u;
    bases += "ACGT"[(x >> 40) & 3];
    // The remainder is 0 to 59, so the qualities run from '!' (33) to '\\' (92), and no line end
    // can slip in.
    quals += static_cast<char>('!' + ((x >> 20) % 60));  // Nanopore's wide range
  }
  return "@c579eb3c-14b4 runid=aa5b read=4541 ch=234\n" + bases + "\n+\n" + quals + "\n";
}

// "0.1.2.": 2 n tokens.
std::string ManyTokens(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += std::to_string(i) + ".";
  return s;
}

// Texts that the census must accept, shared by the round trip and the one-pass writer's test; a
// shape added here runs through both.
const std::vector<Shape>& Shapes() {
  // Built once, on the first call. The shape with odd bytes passes the length 6 for its bases,
  // because a literal given alone would end at its NUL; the six quality bytes after the '+' line
  // match that count.
  static const std::vector<Shape> shapes = {
      {"empty file", ""},
      {"one record", "@r1\nACGT\n+\nIIII\n"},
      {"CR LF ends", "@r1\r\nACGT\r\n+\r\nIIII\r\n@r2\r\nGG\r\n+\r\nII\r\n"},
      {"plus repeats the name", "@r1 x\nACGT\n+r1 x\nIIII\n@r2\nA\n+\n#\n"},
      {"lowercase and N", "@r1\nacgtNNNnnACGTxyzRYKM\n+\nIIIIIIIIIIIIIIIIIIII\n@r2\nNNNN\n+\n!!!!\n"},
      {"empty reads", "@r1\n\n+\n\n@r2\nAC\n+\nII\n@r3\n\n+\n\n"},
      {"no last line end", "@r1\nACGT\n+\nIIII\n@r2\nAC\n+\nII"},
      {"no last line end, CR LF", "@r1\r\nACGT\r\n+\r\nIIII\r\n@r2\r\nAC\r\n+\r\nII"},
      {"empty last read without line end", "@r1\nACGT\n+\nIIII\n@r2\n\n+\n"},
      {"phred+64", "@HWUSI-EAS-100R:7:1:1:701#0/1\nTCGTACCGTAAGG\n+\nabaabbbb_^__Y\n"
                   "@HWUSI-EAS-100R:7:1:1:702#0/1\nTCGTANCGTAAGG\n+\nhhhhhBBBBBBBB\n"},
      {"names with spaces and tabs", "@read one\tcomment here\nAC\n+\nII\n@read two  x\nGT\n+\nII\n@\nA\n+\nI\n"},
      {"quality line starting with @", "@r1\nAC\n+\n@@\n@r2\nAC\n+\n+@\n"},
      {"duplicate names", "@dup a\nAC\n+\nII\n@dup b\nGT\n+\nII\n"},
      {"odd bytes in headers and bases",
       std::string("@r\x01\xff\x7f z\n") + std::string("A\0\xff-*.", 6) + "\n+\n\x01\x02\xff\xfe \t\n"},
      {"Nanopore long reads", LongRead(100000) + LongRead(3000)},
      // Headers that the name tokeniser of htscodecs 1.3 can't take (it
      // writes past its tables): 128 tokens and more, control bytes.
      {"header of 200 tokens", "@" + ManyTokens(100) + "\nAC\n+\nII\n@r2\nA\n+\nI\n"},
      {"header of control bytes", "@a" + std::string(50, '\0') + std::string(200, '\x15') + "\nA\n+\nI\n"},
  };
  return shapes;
}

// Takes each shape through census, writer and CheckArchive, at the usual block size and at a tiny
// one.
TEST(FastqArchive, RoundTripsEveryShape) {
  for (const Shape& shape : Shapes()) {
    SCOPED_TRACE(shape.what);
    const engine::FastqPlan plan = engine::FastqCensusOf(reinterpret_cast<const uint8_t*>(shape.text.data()),
                                                         shape.text.size());
    // Asked first so that a refused shape fails with the census's reason instead of the writer's
    // bare status.
    ASSERT_TRUE(plan.fastq) << plan.reason;
    // At 20 bytes a block is smaller than many single records, the 100000-base read among them, so
    // records longer than the block size have to come back too.
    for (const uint64_t blockBytes : {engine::kFastqBlockBytes, uint64_t{20}}) {
      std::vector<uint8_t> archive;
      ASSERT_EQ(Compress(shape.text, archive, 3, blockBytes), Status::kOk);
      CheckArchive(shape.text, archive);
    }
  }
}

TEST(FastqArchive, CensusRefusesWhatIsNotFourLineFastq) {
  const struct {
    const char* what;
    std::string text;
    std::string reason;
  } cases[] = {
      {"multi-line record", "@r1\nACGT\nACGT\n+\nIIIIIIII\n", "line 3 is not a '+' line"},
      {"stray line", "@r1\nAC\n+\nII\nstray\n@r2\nAC\n+\nII\n", "line 5 does not start a record with '@'"},
      {"blank line at the end", "@r1\nAC\n+\nII\n\n", "line 5 does not start a record with '@'"},
      {"mismatched lengths", "@r1\nACG\n+\nII\n", "record at line 1: 3 bases but 2 qualities"},
      {"plus with other text", "@r1\nAC\n+r2\nII\n", "line 3: the '+' line neither is empty nor repeats the header"},
      {"cut inside a record", "@r1\nAC\n+\nII\n@r2\nAC\n", "the file ends inside a record"},
      {"mixed line ends", "@r1\r\nAC\r\n+\r\nII\n", "line 4 ends in LF, the first in CR LF"},
      {"FASTA", ">chr1\nACGT\n", "line 1 does not start a record with '@'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const engine::FastqPlan plan = engine::FastqCensusOf(reinterpret_cast<const uint8_t*>(c.text.data()), c.text.size());
    EXPECT_FALSE(plan.fastq);
    EXPECT_EQ(plan.reason, c.reason);
    std::vector<uint8_t> archive;
    // The writer has to come to the same verdict from the bytes alone, as it isn't given the plan.
    EXPECT_EQ(Compress(c.text, archive), Status::kNotSequence);
  }
}

// A file written from a descriptor is the archive that the bytes give; a
// file that changed between the passes is refused.
TEST(FastqArchive, WritesFromADescriptorAndNoticesAChange) {
  // An array and not a pointer to a literal, since mkstemp writes the chosen name over the X's.
  char path[] = "/tmp/fastq_test_XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  const std::string text = LongRead(5000) + "@r2\nACGTN\n+\nIIIII\n";
  ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  // Writing left the offset at the end of the file, and the census reads on from where the
  // descriptor stands.
  ASSERT_EQ(lseek(fd, 0, SEEK_SET), 0);
  engine::FastqPlan plan;
  // The block size goes in here and travels in the plan: the write below isn't given one, and the
  // comparison uses 64 as well.
  ASSERT_EQ(engine::FastqCensusInput(fd, plan, 64), Status::kOk);
  ASSERT_TRUE(plan.fastq);
  std::vector<uint8_t> fromFd, fromBytes;
  // The census has read the descriptor to its end, so the second pass needs it at the start again.
  ASSERT_EQ(lseek(fd, 0, SEEK_SET), 0);
  ASSERT_EQ(engine::WriteFastqInput(fd, plan, [&](const uint8_t* p, size_t n) {
    fromFd.insert(fromFd.end(), p, p + n);
    return true;
  }, 4), Status::kOk);
  ASSERT_EQ(Compress(text, fromBytes, 1, 64), Status::kOk);
  // One side was written on four threads and the other on one, so this also holds the bytes
  // independent of the thread count.
  EXPECT_EQ(fromFd, fromBytes);
  // The ten bytes added are a well-formed record, so the format gives no ground for a refusal; the
  // text just no longer agrees with the plan.
  ASSERT_EQ(pwrite(fd, "@r3\nA\n+\nI\n", 10, static_cast<off_t>(text.size())), 10);
  ASSERT_EQ(lseek(fd, 0, SEEK_SET), 0);
  EXPECT_EQ(engine::WriteFastqInput(fd, plan, [](const uint8_t*, size_t) { return true; }), Status::kChanged);
  close(fd);
  unlink(path);
}

// Every flipped bit of a small archive of three blocks, and every cut, is
// refused: Open or Verify says damaged, and what any reader gives is
// either refused or the original's.
TEST(FastqArchive, RefusesEveryFlippedBitAndCut) {
  const std::string text = "@r1 a\nACGTN\n+\nIIII#\n@r2\nacgg\n+r2\n!!!!\n@r3\nTTTT\n+\nABCD";
  std::vector<uint8_t> good;
  ASSERT_EQ(Compress(text, good, 1, 16), Status::kOk);
  const std::vector<PlainRecord> plain = PlainSplit(text);
  // Bits count from the lowest of each byte: bit 35 is byte 4, mask 1 << 3.
  for (size_t bit = 0; bit < good.size() * 8; ++bit) {
    std::vector<uint8_t> bad = good;
    bad[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
    engine::FastqArchive archive;
    const Status opened = engine::OpenFastqBuffer(bad.data(), bad.size(), archive);
    if (opened != Status::kOk) {
      // The first 32 bits are the four bytes that mark the kind of archive. A change there makes
      // it something else; a change after them makes it a damaged FASTQ archive.
      EXPECT_EQ(opened, bit < 32 ? Status::kNotArchive : Status::kDamaged) << bit;
      continue;
    }
    // Open may miss a flip, but Verify may not, and neither may a full Restore.
    EXPECT_EQ(archive.Verify(), Status::kDamaged) << bit;
    Status status = Status::kOk;
    RestoreAll(archive, 2, status);
    EXPECT_EQ(status, Status::kDamaged) << bit;
    for (size_t i = 0; i < plain.size(); ++i) {
      engine::FastqRecord record;
      status = archive.Record(i, record);
      // One record need not touch the damaged part, so a good answer is allowed, but then it has
      // to be the right one.
      EXPECT_TRUE(status == Status::kDamaged || (status == Status::kOk && record.sequence == plain[i].sequence &&
                                                   record.quality == plain[i].quality)) << bit;
      const std::string name = "r" + std::to_string(i + 1);
      status = archive.RecordByName(name, record);
      // A flip may also make the name unfindable, so kNoRecord passes here, while a record with
      // other bases does not.
      EXPECT_TRUE(status == Status::kDamaged || status == Status::kNoRecord ||
                  (status == Status::kOk && record.sequence == plain[i].sequence)) << bit;
    }
    std::string whole(text.size(), '\0');
    status = archive.Read(0, reinterpret_cast<uint8_t*>(whole.data()), whole.size());
    EXPECT_TRUE(status == Status::kDamaged || (status == Status::kOk && whole == text)) << bit;
  }
  for (size_t cut = 0; cut < good.size(); ++cut) {
    engine::FastqArchive archive;
    const Status opened = engine::OpenFastqBuffer(good.data(), cut, archive);
    // With fewer than four bytes left the mark itself is incomplete, so either refusal will do;
    // from four on it must be kDamaged.
    EXPECT_TRUE(opened == Status::kDamaged || (cut < 4 && opened == Status::kNotArchive)) << cut;
  }
  std::vector<uint8_t> longer = good;
  longer.push_back(0);
  engine::FastqArchive archive;
  // One byte too many is refused as well: Open wants the buffer to end where the archive does.
  EXPECT_EQ(engine::OpenFastqBuffer(longer.data(), longer.size(), archive), Status::kDamaged);
  uint64_t size = 0;
  // Gives the archive's own length, which is what a caller needs to hand Open exactly its bytes.
  EXPECT_EQ(engine::FastqMemberSize(good.data(), good.size(), size), Status::kOk);
  EXPECT_EQ(size, good.size());
}

// The stream buffer iterators copy bytes as they are, blanks and line ends included. A file that
// can't be opened gives an empty string, hence the checks for emptiness in the caller.
std::string FileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Archives of version 1 (bases under rANS order 1 or stored), written by
// that version's writer, read as they were: LF and CR LF, several blocks,
// lowercase, N and other letters, empty reads, a repeated '+' line, a last
// line without its end, Illumina and Nanopore qualities.
TEST(FastqArchive, VersionOneArchivesStillRead) {
  const std::string dir = std::string(VORN_SOURCE_DIR) + "/tests/fixtures/";
  for (const char* name : {"fastq-v1-lf", "fastq-v1-crlf"}) {
    SCOPED_TRACE(name);
    const std::string text = FileText(dir + name + ".fq");
    const std::string archive = FileText(dir + name + ".kovq");
    ASSERT_FALSE(text.empty());
    ASSERT_FALSE(archive.empty());
    // Reading is checked and nothing is compressed anew, so the present writer is free to give
    // other bytes for the same text.
    CheckArchive(text, std::vector<uint8_t>(archive.begin(), archive.end()));
  }
}

// One open archive read by several threads at once (the block cache and
// the name index's first load are shared): each gets what one thread gets.
TEST(FastqArchive, ServesSeveralThreadsAtOnce) {
  std::string text;
  // A record takes 113 to 127 bytes, some 45 KB or more in total, which at 1024 bytes a block
  // makes dozens of blocks for the threads to share.
  for (int i = 0; i < 400; ++i) {
    text += "@read" + std::to_string(i) + " x\n" + std::string(50 + i % 7, "ACGT"[i % 4]) + "\n+\n" +
            std::string(50 + i % 7, static_cast<char>('!' + i % 40)) + "\n";
  }
  std::vector<uint8_t> bytes;
  ASSERT_EQ(Compress(text, bytes, 2, 1024), Status::kOk);
  engine::FastqArchive archive;
  ASSERT_EQ(engine::OpenFastqBuffer(bytes.data(), bytes.size(), archive), Status::kOk);
  ASSERT_GT(archive.blocks(), 8u);
  const std::vector<PlainRecord> plain = PlainSplit(text);
  // Each thread counts in its own element, so the counters need no lock; they are read after the
  // joins.
  std::vector<int> wrong(4, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      // Starts 0 to 3 with step 3 cover all records, and threads 0 and 3 both ask for 3, 6, 9 and
      // so on, so the same blocks are wanted by two threads.
      for (size_t i = static_cast<size_t>(t); i < plain.size(); i += 3) {
        engine::FastqRecord record, byName;
        if (archive.Record(i, record) != Status::kOk || record.sequence != plain[i].sequence) ++wrong[t];
        // The names here are unique, so the first record of a name is the one with its number.
        if (archive.RecordByName("read" + std::to_string(i), byName) != Status::kOk || byName.quality != plain[i].quality) {
          ++wrong[t];
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong, std::vector<int>(4, 0));
}

// Many records at once, by number and by name, over blocks of 1 KiB: in
// the order asked, repeats and unknown names among them, a name that comes
// again in its own block and in later ones given as its first record, the
// same on one thread and four; a number past the last and a damaged block
// fail the call.
TEST(FastqArchive, FetchesManyRecordsAtOnce) {
  std::string text;
  for (int i = 0; i < 400; ++i) {
    // "again" names records 5, 7, 102, 199, 296 and 393. Records 0 to 7 take 808 bytes, less than
    // one 1024-byte block, so 5 and 7 can share a block while the others lie far behind.
    const std::string name = i % 97 == 5 || i == 7 ? "again" : "read" + std::to_string(i);
    text += "@" + name + " n" + std::to_string(i) + "\n" + std::string(40 + i % 9, "ACGT"[i % 4]) + "\n+\n" +
            std::string(40 + i % 9, static_cast<char>('!' + i % 41)) + "\n";
  }
  std::vector<uint8_t> bytes;
  ASSERT_EQ(Compress(text, bytes, 2, 1024), Status::kOk);
  engine::FastqArchive archive;
  ASSERT_EQ(engine::OpenFastqBuffer(bytes.data(), bytes.size(), archive), Status::kOk);
  ASSERT_GT(archive.blocks(), 20u);
  const std::vector<PlainRecord> plain = PlainSplit(text);
  std::vector<uint64_t> numbers;
  std::vector<std::string> names;
  // Runs down from 399 in steps of 7 to 0, against the order in the archive. It includes 7, whose
  // name "again" has to lead to record 5 in the lookup by name.
  for (uint64_t i = 0; i < plain.size(); i += 7) numbers.push_back(plain.size() - 1 - i);
  numbers.insert(numbers.end(), {3, 3, 0, 399, 3});
  for (const uint64_t i : numbers) names.push_back(plain[i].header.substr(0, plain[i].header.find(' ')));
  // From index 3 on, names is now one place ahead of numbers, so the results by name are checked
  // against names and not against numbers.
  names.insert(names.begin() + 3, "nosuch");
  names.push_back("again");
  // A name with its comment attached is not a name, so this last entry must not be found.
  names.push_back("read1 n1");
  for (const unsigned threads : {1u, 4u}) {
    SCOPED_TRACE(threads);
    std::vector<engine::FastqRecord> records;
    ASSERT_EQ(archive.RecordsByNumber(numbers, threads, records), Status::kOk);
    ASSERT_EQ(records.size(), numbers.size());
    for (size_t k = 0; k < numbers.size(); ++k) {
      EXPECT_EQ(records[k].sequence, plain[numbers[k]].sequence) << k;
      EXPECT_EQ(records[k].quality, plain[numbers[k]].quality) << k;
      // Joining with one space gives back the header because each header here has exactly one.
      EXPECT_EQ(records[k].name + " " + records[k].comment, plain[numbers[k]].header) << k;
    }
    std::vector<engine::FastqFound> found;
    ASSERT_EQ(archive.RecordsByName(names, threads, found), Status::kOk);
    ASSERT_EQ(found.size(), names.size());
    for (size_t k = 0; k < names.size(); ++k) {
      engine::FastqRecord one;
      uint64_t number = 0;
      // The single lookup serves as the measure: the batch must agree with it on what is found, on
      // the number and on the record.
      const Status status = archive.RecordByName(names[k], one, &number);
      ASSERT_EQ(found[k].found, status == Status::kOk) << names[k];
      // An unknown name leaves its own entry unfound and the call still succeeds, unlike a number
      // out of range.
      if (!found[k].found) continue;
      EXPECT_EQ(found[k].number, number) << names[k];
      EXPECT_EQ(found[k].record.comment, one.comment) << names[k];
      EXPECT_EQ(found[k].record.quality, plain[number].quality) << names[k];
    }
    EXPECT_FALSE(found[3].found);
    // The second to last name is "again", whose first record is number 5 with the comment "n5".
    EXPECT_EQ(found[names.size() - 2].number, 5u);
    EXPECT_EQ(found[names.size() - 2].record.comment, "n5");
    EXPECT_FALSE(found.back().found);
    std::vector<uint64_t> past = numbers;
    past.push_back(plain.size());
    EXPECT_EQ(archive.RecordsByNumber(past, threads, records), Status::kRange);
    // records still held the results of the call above, so this shows that a failed call empties
    // it.
    EXPECT_TRUE(records.empty());
  }
  // A byte of the last block's data changed: the call that needs it fails.
  bytes[bytes.size() - engine::kFastqTailBytes - 2] ^= 0x10;
  engine::FastqArchive damaged;
  // Opening succeeds, as damage inside a block's data comes to light when that block is read.
  ASSERT_EQ(engine::OpenFastqBuffer(bytes.data(), bytes.size(), damaged), Status::kOk);
  std::vector<engine::FastqFound> found;
  EXPECT_EQ(damaged.RecordsByName({"read1", "read399"}, 4, found), Status::kDamaged);
  std::vector<engine::FastqRecord> records;
  // Records 0 and 1 lie in the first block, so the damage in the last one must not disturb them;
  // adding 399 brings it in.
  EXPECT_EQ(damaged.RecordsByNumber({0, 1}, 4, records), Status::kOk);
  EXPECT_EQ(damaged.RecordsByNumber({0, 399}, 4, records), Status::kDamaged);
}

// The one-pass writer gives the archive the two passes give, for every
// shape, on one thread and four, fed in pieces of every size; text that is
// not FASTQ is refused with its reason, and nothing is written.
TEST(FastqArchive, OnePassWriterGivesTheSameArchive) {
  for (const Shape& shape : Shapes()) {
    // The empty text is passed over, so nothing here covers a writer that was given no bytes.
    if (shape.text.empty()) continue;
    SCOPED_TRACE(shape.what);
    std::vector<uint8_t> want;
    // Uses the writer's block size of 256, without which the archives could differ for that reason
    // alone.
    ASSERT_EQ(Compress(shape.text, want, 1, 256), Status::kOk);
    // Single bytes part CR from LF, pieces of 7 cross line ends at changing places, and 1 MiB is
    // more than the longest shape (about 206 KB), so that one goes in with a single Add.
    for (const size_t piece : {size_t{1}, size_t{7}, size_t{1} << 20}) {
      for (const unsigned threads : {1u, 4u}) {
        engine::FastqStreamWriter writer(threads, 256);
        for (size_t at = 0; at < shape.text.size(); at += piece) {
          const size_t n = std::min(piece, shape.text.size() - at);
          ASSERT_TRUE(writer.Add(reinterpret_cast<const uint8_t*>(shape.text.data()) + at, n));
        }
        std::vector<uint8_t> got;
        ASSERT_EQ(writer.Finish(got), Status::kOk);
        EXPECT_EQ(got, want) << piece << " " << threads;
      }
    }
  }
  engine::FastqStreamWriter refused(2);
  const std::string text = "@a\nACGT\n+\nIIII\nstray\n";
  // The first 8 bytes are "@a\nACGT\n", a sound beginning that must be accepted. The rest
  // completes the record and brings "stray" where a header is due, so the refusal comes from Add
  // and not just from Finish.
  EXPECT_TRUE(refused.Add(reinterpret_cast<const uint8_t*>(text.data()), 8));
  EXPECT_FALSE(refused.Add(reinterpret_cast<const uint8_t*>(text.data()) + 8, text.size() - 8));
  EXPECT_FALSE(refused.plan().fastq);
  EXPECT_FALSE(refused.plan().reason.empty());
  // Starts with one byte in it, so that an empty vector afterwards shows Finish cleared it.
  std::vector<uint8_t> none = {1};
  EXPECT_EQ(refused.Finish(none), Status::kNotSequence);
  EXPECT_TRUE(none.empty());
}

// A FASTQ stream is read once by the job: its copy (kept for another kind)
// is only written, so a copy that can't be read back serves it; the archive
// is the file's. A stream that isn't FASTQ still gets the sequence kind
// from its copy.
TEST(FastqArchive, AStreamIsReadOnce) {
  std::string text;
  for (int i = 0; i < 30000; ++i) {
    text += "@read" + std::to_string(i) + "\n" + std::string(60 + i % 11, "ACGTN"[i % 5]) + "\n+\n" +
            std::string(60 + i % 11, static_cast<char>('#' + i % 37)) + "\n";
  }
  // The third text is sound up to its last line, so the job learns late that it isn't FASTQ and by
  // then depends on the copy.
  const struct {
    std::string input;
    bool fastq;
  } cases[] = {{text, true}, {"@one x\nACGT\n+\nIIII\n", true}, {text + "stray\n", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input.size());
    const std::string& input = c.input;
    const bool fastq = c.fastq;
    std::vector<uint8_t> want;
    if (fastq) {
      ASSERT_EQ(Compress(input, want, 4), Status::kOk);
    }
    char spoolPath[] = "/tmp/fastq-spool-XXXXXX";
    const int made = mkstemp(spoolPath);
    ASSERT_GE(made, 0);
    close(made);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // The large inputs are over 3 MB, more than a pipe holds, so writing them before Count reads
    // would block for good; hence a thread.
    std::thread writer([&] {
      for (size_t at = 0; at < input.size();) {
        // write may take just a part of what it is given, so the loop goes on from the count
        // returned.
        const ssize_t n = write(fds[1], input.data() + at, input.size() - at);
        if (n <= 0) break;
        at += static_cast<size_t>(n);
      }
      // Closing the write end is what gives the reader its end of input; without it Count would
      // wait on.
      close(fds[1]);
    });
    engine::Control control;
    control.threads = 4;
    control.kind = engine::Kind::kAuto;
    // Write-only where the text is FASTQ: reading it back fails.
    control.openSpool = [&] { return open(spoolPath, fastq ? O_WRONLY : O_RDWR); };
    engine::CompressJob job(fds[0], control);
    const engine::Result counted = job.Count({});
    // Joined before the next ASSERT: one that returned with the thread still joinable would end
    // the whole process.
    writer.join();
    close(fds[0]);
    ASSERT_TRUE(counted.ok()) << static_cast<int>(counted.fault) << " " << counted.error;
    EXPECT_EQ(job.kind(), fastq ? engine::ArchiveKind::kFastq : engine::ArchiveKind::kSequence);
    char outPath[] = "/tmp/fastq-out-XXXXXX";
    const int out = mkstemp(outPath);
    ASSERT_GE(out, 0);
    // The pipe is closed by now, so what Encode needs has to come from what Count kept.
    ASSERT_TRUE(job.Encode(job.codesFrom(), out, {}).ok());
    // Seeking to the end gives the size; pread then reads from offset 0 regardless of the
    // position.
    std::string archive(static_cast<size_t>(lseek(out, 0, SEEK_END)), '\0');
    ASSERT_EQ(pread(out, archive.data(), archive.size(), 0), static_cast<ssize_t>(archive.size()));
    close(out);
    unlink(outPath);
    unlink(spoolPath);
    EXPECT_EQ(archive.size(), job.ArchiveSize());
    if (fastq) {
      EXPECT_EQ(archive, std::string(want.begin(), want.end()));
    } else {
      // The first four bytes tell the sequence kind apart.
      EXPECT_EQ(archive.substr(0, 4), "KOVS");
    }
  }
}

// The parameter is the path of a gzipped FASTQ file, and the tests skip where it can't be had.
class RealFastq : public ::testing::TestWithParam<const char*> {};

TEST_P(RealFastq, RoundTripsWithRecordsAndNames) {
  const std::string text = Gunzip(GetParam());
  if (text.empty()) GTEST_SKIP() << GetParam() << " is missing (Debian: velvet-tests, qcat-examples)";
  std::vector<uint8_t> archive;
  ASSERT_EQ(Compress(text, archive, 4, 256 * 1024), Status::kOk);
  // Real reads must shrink to less than half, which a writer that merely stored them would fail.
  EXPECT_LT(archive.size(), text.size() / 2);
  CheckArchive(text, archive);
}

// The places against samtools fqidx's .fai of the same file: name,
// length, offset of the bases, offset of the qualities.
TEST_P(RealFastq, PlacesAreThoseOfSamtoolsFqidx) {
  const std::string text = Gunzip(GetParam());
  if (text.empty()) GTEST_SKIP() << GetParam() << " is missing (Debian: velvet-tests, qcat-examples)";
  if (access("/usr/bin/samtools", X_OK) != 0) GTEST_SKIP() << "samtools is missing (Debian: samtools)";
  char dir[] = "/tmp/fastq_fai_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/reads.fq";
  FILE* out = std::fopen(path.c_str(), "wb");
  ASSERT_NE(out, nullptr);
  ASSERT_EQ(std::fwrite(text.data(), 1, text.size(), out), text.size());
  // Checked because buffered bytes may reach the file only now, and samtools reads it next.
  ASSERT_EQ(std::fclose(out), 0);
  ASSERT_EQ(std::system(("samtools fqidx '" + path + "'").c_str()), 0);
  std::string expected;
  {
    // samtools puts the index beside its input, with ".fai" added to the name.
    FILE* fai = std::fopen((path + ".fai").c_str(), "rb");
    ASSERT_NE(fai, nullptr);
    char buffer[1 << 16];
    size_t got = 0;
    while ((got = std::fread(buffer, 1, sizeof buffer, fai)) > 0) expected.append(buffer, got);
    std::fclose(fai);
  }
  // The index is in memory by now, so the directory can go before the comparison.
  std::filesystem::remove_all(dir);
  std::vector<uint8_t> bytes;
  ASSERT_EQ(Compress(text, bytes, 4), Status::kOk);
  engine::FastqArchive archive;
  ASSERT_EQ(engine::OpenFastqBuffer(bytes.data(), bytes.size(), archive), Status::kOk);
  std::vector<engine::fastq::RecordPlace> places;
  ASSERT_EQ(archive.Places(places), Status::kOk);
  // All six columns: each record's bases are one line (LF), so the line
  // columns are its length and that plus one.
  std::string ours;
  for (const engine::fastq::RecordPlace& place : places) {
    // For "@r1 x\nACGT\n+\nIIII\n" the row is r1, 4, 6, 4, 5, 13. The fifth column holds for LF
    // files; CR LF would make it the length plus two.
    ours += place.name + "\t" + std::to_string(place.length) + "\t" + std::to_string(place.sequenceAt) + "\t" +
            std::to_string(place.length) + "\t" + std::to_string(place.length + 1) + "\t" +
            std::to_string(place.qualityAt) + "\n";
  }
  // One comparison of the whole text, so missing, extra or reordered records fail it too.
  EXPECT_EQ(ours, expected);
}

// Each path runs through both tests, so a file added here must have LF line ends for the index
// comparison.
INSTANTIATE_TEST_SUITE_P(Debian, RealFastq,
                         ::testing::Values("/usr/share/doc/velvet/tests/read1.fq.gz",
                                           "/usr/share/doc/qcat/examples/qcat/test/data/nobarcode_1k.fastq.gz",
                                           "/usr/share/doc/qcat/examples/qcat/test/data/rbk004.fastq.gz"));

}  // namespace
