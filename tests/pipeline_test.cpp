// The engine's pipeline (engine/passes/pipeline.h): threaded runs give exactly the
// bytes of the plain packing and of a run on one thread, for every width and
// lengths around chunk boundaries; a failure in any chunk ends the run with
// that failure, the output holding exactly the chunks before it; and the
// thread count from the environment.
#include "engine/passes/pipeline.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "engine/format/codes.h"
#include "engine/format/listing.h"
#include "engine/passes/stream.h"
#include "support/archive_model.h"
#include "support/engine_files.h"
#include "support/inputs.h"

namespace {

using testsupport::MemoryFile;
using Environment = testsupport::ScopedEnvironment;

constexpr size_t kChunk = 64;

// A pipe whose reader keeps what arrives, so that runs write in order.
class PipeOutput {
 public:
  PipeOutput() {
    EXPECT_EQ(pipe(fds_), 0);
    reader_ = std::thread([this] {
      char buffer[4096];
      for (ssize_t n; (n = read(fds_[0], buffer, sizeof buffer)) > 0;) got_.append(buffer, static_cast<size_t>(n));
    });
  }
  ~PipeOutput() { Contents(); }
  int fd() const { return fds_[1]; }
  // Everything written, once the writing end is closed.
  const std::string& Contents() {
    if (fds_[1] >= 0) {
      close(fds_[1]);
      fds_[1] = -1;
      reader_.join();
      close(fds_[0]);
    }
    return got_;
  }

 private:
  int fds_[2] = {-1, -1};
  std::thread reader_;
  std::string got_;
};

engine::RunPlan PlanOf(unsigned threads, const engine::FileIo* io = nullptr) {
  engine::RunPlan plan;
  plan.threads = threads;
  plan.chunkBytes = kChunk;
  plan.io = io;
  return plan;
}

engine::Listing ListingOf(const std::string& data) {
  engine::Listing listing;
  listing.Add(reinterpret_cast<const uint8_t*>(data.data()), data.size());
  listing.Finish();
  return listing;
}

std::string HeadOf(const engine::Listing& listing) {
  uint8_t head[engine::kLongestHead];
  return std::string(reinterpret_cast<const char*>(head), listing.WriteHead(head));
}

// The codes of `data` packed bit by bit (archive_model.h), the reference.
std::string PlainCodes(const engine::Listing& listing, const std::string& data) {
  const std::string head = HeadOf(listing);
  uint16_t codeOf[256];
  engine::IndexCodes(reinterpret_cast<const uint8_t*>(head.data()) + engine::kHeaderSize,
                      static_cast<int>(head.size() - engine::kHeaderSize), codeOf);
  std::vector<uint8_t> codes;
  for (const char c : data) codes.push_back(static_cast<uint8_t>(codeOf[static_cast<uint8_t>(c)]));
  const std::vector<uint8_t> packed = archivemodel::PackCodes(codes, listing.width());
  return std::string(packed.begin(), packed.end());
}

engine::CodeDecoder DecoderOf(const engine::Listing& listing) {
  const std::string head = HeadOf(listing);
  engine::Layout layout;
  EXPECT_EQ(engine::ReadLayout(reinterpret_cast<const uint8_t*>(head.data()), head.size(), layout),
            engine::Status::kOk);
  uint16_t symbolOf[256];
  engine::IndexSymbols(layout, symbolOf);
  return engine::CodeDecoder(symbolOf, static_cast<int16_t>(layout.width));
}

// Progress must come in increasing order and end at the whole.
struct ProgressLog {
  std::vector<uint64_t> done;
  engine::PassProgress Callback() {
    return [this](uint64_t n) { done.push_back(n); };
  }
  void ExpectEndsAt(uint64_t total) const {
    for (size_t i = 1; i < done.size(); ++i) EXPECT_LT(done[i - 1], done[i]);
    if (total > 0) {
      ASSERT_FALSE(done.empty());
      EXPECT_EQ(done.back(), total);
    }
  }
};

// One alphabet for every code width, at its upper end (2^b values) and just
// above the width below (2^(b-1) + 1), and lengths around chunk boundaries.
const std::vector<size_t> kAlphabets = {2, 3, 4, 5, 8, 9, 16, 17, 32, 33, 64, 65, 128, 129, 256};
const std::vector<size_t> kLengths = {1,          7,          kChunk - 1,     kChunk,
                                      kChunk + 1, 2 * kChunk, 5 * kChunk - 1, 5 * kChunk,
                                      5 * kChunk + 1, 9 * kChunk + 3};
const std::vector<unsigned> kThreads = {1, 2, 3, 8};

TEST(PipelineRuns, EqualThePlainPackingForEveryWidthThreadCountAndChunkBoundary) {
  for (const size_t alphabet : kAlphabets) {
    for (const size_t length : kLengths) {
      const std::string data =
          testsupport::Generate(testsupport::Alphabet(alphabet, static_cast<uint32_t>(alphabet)), length,
                                static_cast<uint32_t>(length));
      const engine::Listing expected = ListingOf(data);
      const std::string codes = PlainCodes(expected, data);
      const MemoryFile input(data);
      for (const unsigned threads : kThreads) {
        SCOPED_TRACE(std::to_string(alphabet) + " values, " + std::to_string(length) + " bytes, " +
                     std::to_string(threads) + " threads");
        // The census: the same list, width, length and last byte.
        engine::Listing listing;
        ProgressLog counted;
        ASSERT_TRUE(engine::CensusFile(input.fd(), length, PlanOf(threads), counted.Callback(), listing).ok());
        listing.Finish();
        EXPECT_EQ(HeadOf(listing), HeadOf(expected));
        EXPECT_EQ(listing.length(), length);
        EXPECT_EQ(listing.lastByte(), static_cast<uint8_t>(data.back()));
        counted.ExpectEndsAt(length);

        // After a head already in the file (written at its offset), and to
        // a pipe (written in order).
        MemoryFile archive("head", MemoryFile::At::kEnd);
        ProgressLog encoded;
        ASSERT_TRUE(engine::EncodeFile(input.fd(), length, listing.lastByte(), listing.MakeEncoder(),
                                       archive.fd(), PlanOf(threads), encoded.Callback())
                        .ok());
        // The descriptor's offset is left past the codes, as in-order
        // writing would leave it.
        EXPECT_EQ(lseek(archive.fd(), 0, SEEK_CUR), static_cast<off_t>(4 + codes.size()));
        ASSERT_EQ(archive.Contents(), "head" + codes);
        encoded.ExpectEndsAt(length);
        PipeOutput piped;
        ASSERT_TRUE(engine::EncodeFile(input.fd(), length, listing.lastByte(), listing.MakeEncoder(),
                                       piped.fd(), PlanOf(threads), {})
                        .ok());
        ASSERT_EQ(piped.Contents(), codes);

        MemoryFile restored("head", MemoryFile::At::kEnd);
        ProgressLog decoded;
        ASSERT_TRUE(engine::DecodeFile(archive.fd(), 4, length, DecoderOf(listing), restored.fd(),
                                       PlanOf(threads), decoded.Callback())
                        .ok());
        EXPECT_EQ(lseek(restored.fd(), 0, SEEK_CUR), static_cast<off_t>(4 + length));
        ASSERT_EQ(restored.Contents(), "head" + data);
        decoded.ExpectEndsAt(length);
        PipeOutput restoredPiped;
        ASSERT_TRUE(engine::DecodeFile(archive.fd(), 4, length, DecoderOf(listing), restoredPiped.fd(),
                                       PlanOf(threads), {})
                        .ok());
        ASSERT_EQ(restoredPiped.Contents(), data);
      }
    }
  }
}

// The census counts the file as it is read: a file shorter or longer than
// planned is counted to its end.
TEST(PipelineRuns, TheCensusReadsToTheFilesEnd) {
  const std::string data = testsupport::Generate("abcd", 7 * kChunk + 5, 3) + "z";
  const MemoryFile input(data);
  for (const uint64_t planned : {uint64_t{3 * kChunk + 1}, uint64_t{data.size()}, uint64_t{20 * kChunk}}) {
    for (const unsigned threads : {1u, 4u}) {
      SCOPED_TRACE(std::to_string(planned) + " planned, " + std::to_string(threads) + " threads");
      engine::Listing listing;
      ASSERT_TRUE(engine::CensusFile(input.fd(), planned, PlanOf(threads), {}, listing).ok());
      listing.Finish();
      EXPECT_EQ(HeadOf(listing), HeadOf(ListingOf(data)));
      EXPECT_EQ(listing.length(), data.size());
    }
  }
}

// Memory for at most `buffers` slot buffers at once (a failed allocation
// frees what the attempt had, as the run does), and the threads that read.
class ShortOfMemoryIo : public engine::FileIo {
 public:
  explicit ShortOfMemoryIo(size_t buffers) : buffers_(buffers) {}
  uint8_t* NewBuffer(size_t n) const override {
    if (held_ == buffers_) {
      held_ = 0;  // the run frees the attempt's buffers before it tries again
      return nullptr;
    }
    ++held_;
    return engine::FileIo::NewBuffer(n);
  }
  bool ReadUpTo(int fd, uint8_t* dst, size_t n, uint64_t offset, size_t& got) const override {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      readers_.insert(std::this_thread::get_id());
    }
    return engine::FileIo::ReadUpTo(fd, dst, n, offset, got);
  }
  size_t Readers() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return readers_.size();
  }

 private:
  const size_t buffers_;
  mutable size_t held_ = 0;  // buffers come from the caller's thread alone
  mutable std::mutex mutex_;
  mutable std::set<std::thread::id> readers_;
};

// Eight threads asked for, memory for fewer slots (two buffers each): the
// run takes the workers whose slots fit (slots: workers + 2), or the caller
// alone with one slot, and gives the same bytes; without memory for one
// slot it fails with kNoMemory.
TEST(PipelineRuns, FewerThreadsWhenMemoryIsShort) {
  const std::string data = testsupport::Generate("abcde", 40 * kChunk + 3, 4);
  const engine::Listing listing = ListingOf(data);
  const std::string codes = PlainCodes(listing, data);
  const MemoryFile input(data);
  const MemoryFile archive(codes);
  struct Case {
    size_t buffers;
    size_t workers;  // the threads besides the caller that may read
  };
  const Case cases[] = {{2, 0}, {5, 0}, {6, 1}, {8, 2}, {13, 4}, {100, 7}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.buffers) + " buffers");
    // The caller reads too where it looks past the planned length.
    const size_t mostReaders = std::max<size_t>(c.workers, 1);
    const size_t mostReadersAndCaller = c.workers + 1;
    ShortOfMemoryIo censusIo(c.buffers);
    engine::Listing counted;
    ASSERT_TRUE(engine::CensusFile(input.fd(), data.size(), PlanOf(8, &censusIo), {}, counted).ok());
    counted.Finish();
    EXPECT_EQ(HeadOf(counted), HeadOf(listing));
    EXPECT_LE(censusIo.Readers(), mostReadersAndCaller);

    ShortOfMemoryIo encodeIo(c.buffers);
    MemoryFile encoded;
    ASSERT_TRUE(engine::EncodeFile(input.fd(), data.size(), listing.lastByte(), listing.MakeEncoder(),
                                   encoded.fd(), PlanOf(8, &encodeIo), {})
                    .ok());
    EXPECT_EQ(encoded.Contents(), codes);
    EXPECT_LE(encodeIo.Readers(), mostReadersAndCaller);

    ShortOfMemoryIo decodeIo(c.buffers);
    MemoryFile decoded;
    ASSERT_TRUE(
        engine::DecodeFile(archive.fd(), 0, data.size(), DecoderOf(listing), decoded.fd(), PlanOf(8, &decodeIo), {})
            .ok());
    EXPECT_EQ(decoded.Contents(), data);
    EXPECT_LE(decodeIo.Readers(), mostReaders);
  }
  ShortOfMemoryIo none(1);
  MemoryFile decoded;
  const engine::Result outcome =
      engine::DecodeFile(archive.fd(), 0, data.size(), DecoderOf(listing), decoded.fd(), PlanOf(8, &none), {});
  EXPECT_EQ(outcome.fault, engine::Fault::kNoMemory);
}

// Fails the read that holds input byte `failReadAt`, or the write that
// holds output byte `failWriteAt` (positioned, or at the running offset of
// in-order writes), and notes the furthest offset read.
class FailingIo : public engine::FileIo {
 public:
  uint64_t failReadAt = UINT64_MAX;
  uint64_t failWriteAt = UINT64_MAX;
  mutable std::atomic<uint64_t> furthestRead{0};

  bool ReadUpTo(int fd, uint8_t* dst, size_t n, uint64_t offset, size_t& got) const override {
    uint64_t seen = furthestRead.load();
    while (offset > seen && !furthestRead.compare_exchange_weak(seen, offset)) {
    }
    if (failReadAt >= offset && failReadAt < offset + n) {
      errno = EIO;
      return false;
    }
    return engine::FileIo::ReadUpTo(fd, dst, n, offset, got);
  }
  bool WriteAll(int fd, const uint8_t* src, size_t n) const override {
    const uint64_t offset = inOrder_;  // the caller's thread alone writes in order
    inOrder_ += n;
    if (Full(offset, n)) return false;
    return engine::FileIo::WriteAll(fd, src, n);
  }
  bool WriteAt(int fd, const uint8_t* src, size_t n, uint64_t offset) const override {
    if (Full(offset, n)) return false;
    return engine::FileIo::WriteAt(fd, src, n, offset);
  }

 private:
  bool Full(uint64_t offset, size_t n) const {
    if (failWriteAt < offset || failWriteAt >= offset + n) return false;
    errno = ENOSPC;
    return true;
  }
  mutable uint64_t inOrder_ = 0;
};

constexpr size_t kChunks = 9;
constexpr size_t kFailLength = kChunks * kChunk - 3;  // the last chunk partial

// What a run left in its output after failing in chunk `k` whose chunks
// are `perChunk` bytes: exactly the chunks before it, on every thread
// count, written in order or at their offsets (what workers wrote past
// the failure is cut off).
void ExpectChunksBefore(const std::string& output, const std::string& whole, size_t k, size_t perChunk) {
  EXPECT_EQ(output, whole.substr(0, std::min(whole.size(), k * perChunk)));
}

// The index of the first code of `width` bits in `packed` that is not below
// `entries` (a code without a value), or `count`.
size_t FirstUnlisted(const std::string& packed, int width, size_t entries, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    unsigned code = 0;
    for (int b = 0; b < width; ++b) {
      const size_t bit = i * static_cast<size_t>(width) + static_cast<size_t>(b);
      code = code << 1 | ((static_cast<uint8_t>(packed[bit / 8]) >> (7 - bit % 8)) & 1u);
    }
    if (code >= entries) return i;
  }
  return count;
}

struct FailureCase {
  const char* name;
  engine::Fault failure;
  int error;
  // Sets up the failure in chunk `k` (of `perChunk` output bytes): the
  // input and the I/O.
  void (*arrange)(size_t k, size_t perChunk, std::string& data, FailingIo& io);
};

const std::vector<FailureCase> kEncodeFailures = {
    {"read error", engine::Fault::kRead, EIO,
     [](size_t k, size_t, std::string&, FailingIo& io) { io.failReadAt = k * kChunk + 5; }},
    {"full disk", engine::Fault::kWrite, ENOSPC,
     [](size_t k, size_t perChunk, std::string&, FailingIo& io) { io.failWriteAt = k * perChunk + 1; }},
    {"a value without a code", engine::Fault::kChanged, 0,
     [](size_t k, size_t, std::string& data, FailingIo&) { data[k * kChunk + 2] = 'z'; }},
    {"shorter than counted", engine::Fault::kChanged, 0,
     [](size_t k, size_t, std::string& data, FailingIo&) { data.resize(k * kChunk + 1); }},
};

const std::vector<unsigned> kFailureThreads = {1, 4};

TEST(PipelineFailure, AFailureInAnyChunkEndsTheEncodingWithTheChunksBeforeItWritten) {
  const std::string original = testsupport::Generate("abcd", kFailLength, 7);
  const engine::Listing listing = ListingOf(original);
  const std::string codes = PlainCodes(listing, original);
  const size_t packedPerChunk = kChunk / 8 * static_cast<size_t>(listing.width());
  for (const FailureCase& c : kEncodeFailures) {
    for (size_t k = 0; k < kChunks; ++k) {
      for (const unsigned threads : kFailureThreads) {
        for (const bool toPipe : {false, true}) {
          SCOPED_TRACE(std::string(c.name) + " in chunk " + std::to_string(k) + ", " +
                       std::to_string(threads) + " threads" + (toPipe ? ", to a pipe" : ""));
          std::string data = original;
          FailingIo io;
          c.arrange(k, packedPerChunk, data, io);
          const MemoryFile input(data);
          MemoryFile file;
          PipeOutput pipe;
          const engine::Result outcome =
              engine::EncodeFile(input.fd(), kFailLength, listing.lastByte(), listing.MakeEncoder(),
                                 toPipe ? pipe.fd() : file.fd(), PlanOf(threads, &io), {});
          EXPECT_EQ(outcome.fault, c.failure);
          EXPECT_EQ(outcome.error, c.error);
          ExpectChunksBefore(toPipe ? pipe.Contents() : file.Contents(), codes, k, packedPerChunk);
          // No chunk is read beyond the slots in flight (workers + 2).
          EXPECT_LT(io.furthestRead.load(), (k + threads + 1) * kChunk);
        }
      }
    }
  }
}

TEST(PipelineFailure, AnInputThatGrewOrEndsInAnotherByteIsChanged) {
  const std::string original = testsupport::Generate("abcd", kFailLength, 7);
  const engine::Listing listing = ListingOf(original);
  for (const std::string& data : {original + "a", original.substr(0, original.size() - 1) + "b"}) {
    for (const unsigned threads : kFailureThreads) {
      SCOPED_TRACE(std::to_string(data.size()) + " bytes, " + std::to_string(threads) + " threads");
      ASSERT_NE(data.back(), original.back());
      const MemoryFile input(data);
      MemoryFile archive;
      const engine::Result outcome = engine::EncodeFile(input.fd(), kFailLength, listing.lastByte(),
                                                        listing.MakeEncoder(), archive.fd(),
                                                        PlanOf(threads), {});
      EXPECT_EQ(outcome.fault, engine::Fault::kChanged);
    }
  }
}

TEST(PipelineFailure, AFailureInAnyChunkEndsTheDecodingAndTheCensus) {
  // Five values, width 3: codes 5 to 7 have no value.
  const std::string original = testsupport::Generate("abcde", kFailLength, 9);
  const engine::Listing listing = ListingOf(original);
  const std::string codes = PlainCodes(listing, original);
  const size_t packedPerChunk = kChunk / 8 * 3;
  for (size_t k = 0; k < kChunks; ++k) {
    for (const unsigned threads : kFailureThreads) {
      for (const bool toPipe : {false, true}) {
        SCOPED_TRACE("chunk " + std::to_string(k) + ", " + std::to_string(threads) + " threads" +
                     (toPipe ? ", to a pipe" : ""));
        // A read error, a full disk, a code without a value (7 of width 3)
        // at the chunk's start and within it: then the bytes before the
        // damage are written, as a stream writes them.
        const engine::Fault failures[] = {engine::Fault::kRead, engine::Fault::kWrite,
                                            engine::Fault::kDamaged, engine::Fault::kDamaged};
        const int errors[] = {EIO, ENOSPC, 0, 0};
        for (int i = 0; i < 4; ++i) {
          FailingIo io;
          std::string bytes = codes;
          if (i == 0) io.failReadAt = k * packedPerChunk + 1;
          if (i == 1) io.failWriteAt = k * kChunk + 3;
          if (i >= 2) bytes[k * packedPerChunk + (i == 2 ? 0 : 5)] = static_cast<char>(0xFF);
          const MemoryFile archive(bytes);
          MemoryFile file;
          PipeOutput pipe;
          const engine::Result outcome =
              engine::DecodeFile(archive.fd(), 0, kFailLength, DecoderOf(listing),
                                 toPipe ? pipe.fd() : file.fd(), PlanOf(threads, &io), {});
          EXPECT_EQ(outcome.fault, failures[i]);
          EXPECT_EQ(outcome.error, errors[i]);
          const std::string output = toPipe ? pipe.Contents() : file.Contents();
          if (i >= 2) {
            // The codes before the damage, one of them changed with it.
            const size_t damage = FirstUnlisted(bytes, 3, 5, kFailLength);
            EXPECT_EQ(damage / kChunk, k);
            std::string before(damage, '\0');
            ASSERT_TRUE(engine::DecodeSpan(DecoderOf(listing), reinterpret_cast<const uint8_t*>(bytes.data()),
                                           bytes.size(), 0, damage, reinterpret_cast<uint8_t*>(before.data())));
            EXPECT_EQ(output, before);
          } else {
            ExpectChunksBefore(output, original, k, kChunk);
          }
          EXPECT_LT(io.furthestRead.load(), (k + threads + 1) * packedPerChunk);
        }
      }
      // The census's read error.
      FailingIo io;
      io.failReadAt = k * kChunk + 7;
      const MemoryFile input(original);
      engine::Listing counted;
      const engine::Result outcome =
          engine::CensusFile(input.fd(), kFailLength, PlanOf(threads, &io), {}, counted);
      EXPECT_EQ(outcome.fault, engine::Fault::kRead);
      EXPECT_EQ(outcome.error, EIO);
    }
  }
}

// A code without a value at every place in the first chunks: the output
// holds exactly the bytes before it, whatever the thread count, written in
// order (a pipe, the stream on one thread) or at offsets in a file that
// held bytes before the run (kept, the run's bytes after them).
TEST(PipelineFailure, TheBytesBeforeADamagedCodeAndNoMoreOnEveryPath) {
  const std::string original = testsupport::Generate("abcde", kFailLength, 9);
  const engine::Listing listing = ListingOf(original);
  const std::string packed = PlainCodes(listing, original);
  std::vector<uint8_t> codes;  // width 3: codes 5 to 7 have no value
  for (size_t i = 0; i < kFailLength; ++i) {
    unsigned code = 0;
    for (size_t bit = i * 3; bit < i * 3 + 3; ++bit) {
      code = code << 1 | ((static_cast<uint8_t>(packed[bit / 8]) >> (7 - bit % 8)) & 1u);
    }
    codes.push_back(static_cast<uint8_t>(code));
  }
  const std::string kept = "kept: ";
  for (size_t damage = 0; damage < 3 * kChunk; ++damage) {
    SCOPED_TRACE("code " + std::to_string(damage));
    std::vector<uint8_t> damaged = codes;
    damaged[damage] = 7;
    const std::vector<uint8_t> bytes = archivemodel::PackCodes(damaged, 3);
    const std::string archive = HeadOf(listing) + std::string(bytes.begin(), bytes.end());
    const MemoryFile archiveFile(archive);
    const uint64_t codesAt = archive.size() - bytes.size();
    const std::string before = original.substr(0, damage);
    for (const unsigned threads : kFailureThreads) {
      MemoryFile file(kept, MemoryFile::At::kEnd);
      PipeOutput pipe;
      for (const bool toPipe : {false, true}) {
        SCOPED_TRACE(std::to_string(threads) + " threads" + (toPipe ? ", to a pipe" : ""));
        const engine::Result outcome = engine::DecodeFile(archiveFile.fd(), codesAt, kFailLength,
                                                          DecoderOf(listing), toPipe ? pipe.fd() : file.fd(),
                                                          PlanOf(threads), {});
        EXPECT_EQ(outcome.fault, engine::Fault::kDamaged);
      }
      EXPECT_EQ(lseek(file.fd(), 0, SEEK_CUR), static_cast<off_t>(kept.size() + before.size()));
      EXPECT_EQ(file.Contents(), kept + before);
      EXPECT_EQ(pipe.Contents(), before);
    }
    // The stream, in blocks of its own (a block holds the first read's head).
    ASSERT_EQ(lseek(archiveFile.fd(), 0, SEEK_SET), 0);
    engine::ArchiveHead head;
    ASSERT_EQ(engine::ReadArchiveHead(archiveFile.fd(), head), engine::Status::kOk);
    std::string streamed;
    const engine::ByteSink sink = [&](const uint8_t* b, size_t n) {
      streamed.append(reinterpret_cast<const char*>(b), n);
      return true;
    };
    EXPECT_EQ(engine::RestoreCodes(archiveFile.fd(), head, sink, 5 * kChunk), engine::Status::kDamaged);
    EXPECT_EQ(streamed, before);
  }
}

// Of two failing chunks the lower one is reported, however the threads run.
TEST(PipelineFailure, TheFirstFailingChunkInOrderIsReported) {
  const std::string original = testsupport::Generate("abcd", kFailLength, 7);
  const engine::Listing listing = ListingOf(original);
  std::string data = original;
  data[6 * kChunk] = 'z';  // chunk 6: a value without a code
  const MemoryFile input(data);
  for (int round = 0; round < 50; ++round) {
    FailingIo io;
    io.failReadAt = 2 * kChunk + 1;  // chunk 2: a read error
    io.failWriteAt = 4 * kChunk / 8 * 2;  // chunk 4: a full disk
    MemoryFile archive;
    const engine::Result outcome = engine::EncodeFile(input.fd(), kFailLength, listing.lastByte(),
                                                      listing.MakeEncoder(), archive.fd(),
                                                      PlanOf(8, &io), {});
    ASSERT_EQ(outcome.fault, engine::Fault::kRead) << "round " << round;
  }
}

// --- The thread count and chunk size from the environment -------------

TEST(PipelinePlan, VornThreadsIsAWholeNumberOrAutomatic) {
  struct Case {
    const char* value;
    unsigned threads;
  };
  const std::vector<Case> cases = {
      {nullptr, 0}, {"", 0},   {"0", 0},  {"1", 1},    {"4", 4},  {"16", 16}, {"1000", engine::kMostThreads},
      {"abc", 0},   {"-2", 0}, {"3x", 0}, {" 3", 0},   {"+3", 0}, {"99999999999999999999", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value == nullptr ? "unset" : c.value);
    const Environment threads("VORN_THREADS", c.value);
    EXPECT_EQ(engine::ThreadsFromEnvironment(), c.threads);
  }
}

TEST(PipelinePlan, SmallInputsRunOnOneThreadAndLargeOnesOnAtMostTheCountAsked) {
  const Environment chunk("VORN_CHUNK_BYTES", nullptr);
  using engine::Work;
  EXPECT_EQ(engine::PlanFor(Work::kCompress, 4096, 0).threads, 1u);
  EXPECT_EQ(engine::PlanFor(Work::kRestore, engine::kChunkBytes, 8).threads, 1u);
  EXPECT_EQ(engine::PlanFor(Work::kCompress, uint64_t{1} << 30, 1).threads, 1u);
  EXPECT_EQ(engine::PlanFor(Work::kCompress, uint64_t{1} << 30, 3).threads, 3u);
  // Below the sizes where threads pay: one thread.
  EXPECT_EQ(engine::PlanFor(Work::kCompress, engine::kThreadsFromBytes - 1, 8).threads, 1u);
  EXPECT_EQ(engine::PlanFor(Work::kCompress, engine::kThreadsFromBytes, 8).threads, 8u);
  EXPECT_EQ(engine::PlanFor(Work::kRestore, engine::kRestoreThreadsFromBytes - 1, 8).threads, 1u);
  EXPECT_EQ(engine::PlanFor(Work::kRestore, engine::kRestoreThreadsFromBytes, 8).threads, 8u);
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  for (const Work work : {Work::kCompress, Work::kRestore}) {
    const unsigned automatic = engine::PlanFor(work, uint64_t{1} << 30, 0).threads;
    EXPECT_GE(automatic, std::min(cores, 2u));
    EXPECT_LE(automatic, cores);
  }
  EXPECT_EQ(engine::PlanFor(Work::kCompress, 4096, 0).chunkBytes, engine::kChunkBytes);
  EXPECT_EQ(engine::PlanFor(Work::kCompress, uint64_t{1} << 30, engine::kThreadsForFullChunks).chunkBytes,
            engine::kChunkBytes);
  EXPECT_EQ(engine::PlanFor(Work::kCompress, uint64_t{1} << 30, engine::kThreadsForFullChunks + 1).chunkBytes,
            engine::kChunkBytes / 2);
  // The sequence passes: every core when none is asked for (up to the
  // most; at least the plain kind's count), whole chunks on any count.
  const unsigned sequence = engine::PlanFor(Work::kSequence, uint64_t{1} << 30, 0).threads;
  EXPECT_GE(sequence, engine::PlanFor(Work::kCompress, uint64_t{1} << 30, 0).threads);
  EXPECT_LE(sequence, std::min(std::max(cores, 1u), engine::kMostThreads));
  EXPECT_EQ(engine::PlanFor(Work::kSequence, uint64_t{1} << 30, engine::kThreadsForFullChunks + 1).chunkBytes,
            engine::kChunkBytes);
  EXPECT_EQ(engine::PlanFor(Work::kSequence, engine::kThreadsFromBytes - 1, 8).threads, 1u);
  // The FASTQ kind: threads from its own size, at most kFastqThreads when
  // none are asked for (its coders' memory), any count asked for kept.
  EXPECT_EQ(engine::PlanFor(Work::kFastq, engine::kFastqThreadsFromBytes - 1, 8).threads, 1u);
  EXPECT_EQ(engine::PlanFor(Work::kFastq, engine::kFastqThreadsFromBytes, 8).threads, 8u);
  EXPECT_EQ(engine::PlanFor(Work::kFastq, uint64_t{1} << 30, 0).threads, std::min(cores, engine::kFastqThreads));
  EXPECT_EQ(engine::PlanFor(Work::kFastq, uint64_t{1} << 30, 12).threads, 12u);
  EXPECT_EQ(engine::PlanFor(Work::kFastq, uint64_t{1} << 30, 12).chunkBytes, engine::kChunkBytes);
}

// A restore left to the plan runs on fewer threads at narrow code widths;
// a count that was asked for is kept at every width.
TEST(PipelinePlan, RestoresAtNarrowWidthsRunOnFewerThreadsOnlyWhenTheCountIsAutomatic) {
  const Environment chunk("VORN_CHUNK_BYTES", nullptr);
  using engine::Work;
  const uint64_t big = uint64_t{1} << 30;
  const engine::RunPlan automatic = engine::PlanFor(Work::kRestore, big, 0);
  EXPECT_TRUE(automatic.automatic);
  EXPECT_FALSE(engine::PlanFor(Work::kRestore, big, 6).automatic);
  EXPECT_FALSE(engine::PlanFor(Work::kRestore, 4096, 0).automatic);  // one thread, nothing chosen
  engine::RunPlan asked;
  asked.threads = 6;
  engine::RunPlan chosen = asked;
  chosen.automatic = true;
  engine::RunPlan chosenFew = chosen;
  chosenFew.threads = 2;
  struct Case {
    const engine::RunPlan& plan;
    int width;
    unsigned threads;
  };
  const std::vector<Case> cases = {
      {asked, 1, 6},      {asked, engine::kNarrowWidth, 6},     {asked, 8, 6},
      {chosen, 1, engine::kNarrowRestoreThreads},               {chosen, engine::kNarrowWidth, engine::kNarrowRestoreThreads},
      {chosen, engine::kNarrowWidth + 1, 6},                    {chosen, 8, 6},
      {chosenFew, 2, 2},  {chosenFew, 8, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("threads " + std::to_string(c.plan.threads) + (c.plan.automatic ? " chosen" : " asked") +
                 ", width " + std::to_string(c.width));
    EXPECT_EQ(engine::RestoreThreads(c.plan, c.width), c.threads);
  }
}

TEST(PipelinePlan, TheChunkSizeForTestsIsAMultipleOfEight) {
  struct Case {
    const char* value;
    size_t chunk;
  };
  const std::vector<Case> cases = {{"64", 64},
                                   {"8", 8},
                                   {"4096", 4096},
                                   {"63", engine::kChunkBytes},
                                   {"0", engine::kChunkBytes},
                                   {"x", engine::kChunkBytes},
                                   {"99999999999", engine::kChunkBytes}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    const Environment chunk("VORN_CHUNK_BYTES", c.value);
    EXPECT_EQ(engine::PlanFor(engine::Work::kCompress, 1 << 20, 4).chunkBytes, c.chunk);
  }
  // With chunks for tests, two chunks are enough: one worker and the caller.
  const Environment chunk("VORN_CHUNK_BYTES", "64");
  EXPECT_EQ(engine::PlanFor(engine::Work::kCompress, 4096, 4).threads, 4u);
  EXPECT_EQ(engine::PlanFor(engine::Work::kRestore, 65, 8).threads, 3u);
  EXPECT_EQ(engine::PlanFor(engine::Work::kRestore, 64, 8).threads, 1u);
}

}  // namespace
