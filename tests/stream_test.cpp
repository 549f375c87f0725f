// The engine's streamed passes (engine/passes/stream.h) over descriptors: a file
// and a pipe that delivers its bytes in pieces give the archive of the plain
// packing and restore the input, for every width and block size, with lengths
// around the blocks; the end rule across the restore's windows against the
// plain model; an input that changed between the passes; heads and codes
// that are no archive or are damaged; failing reads and sinks.
#include "engine/passes/stream.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "engine/format/codes.h"
#include "engine/format/listing.h"
#include "engine/io/posix_io.h"
#include "support/archive_model.h"
#include "support/engine_files.h"
#include "support/inputs.h"
#include "support/run.h"
#include "support/engine_status.h"

namespace {

using testsupport::MemoryFile;
using testsupport::PlainArchive;

const uint8_t* Bytes(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

// A pipe whose writer thread sends `bytes` in writes of `piece` bytes, so
// that reads return short; a reader that stops early ends the writer
// (EPIPE: SIGPIPE is blocked in that thread).
class PipeInput {
 public:
  PipeInput(const std::string& bytes, size_t piece) : bytes_(bytes) {
    EXPECT_EQ(pipe(fds_), 0);
    writer_ = std::thread([this, piece] {
      sigset_t pipeSignal;
      sigemptyset(&pipeSignal);
      sigaddset(&pipeSignal, SIGPIPE);
      pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);
      for (size_t at = 0; at < bytes_.size();) {
        const ssize_t put = write(fds_[1], bytes_.data() + at, std::min(piece, bytes_.size() - at));
        if (put <= 0) break;
        at += static_cast<size_t>(put);
      }
      close(fds_[1]);
    });
  }
  ~PipeInput() {
    close(fds_[0]);
    writer_.join();
  }
  PipeInput(const PipeInput&) = delete;
  PipeInput& operator=(const PipeInput&) = delete;
  int fd() const { return fds_[0]; }

 private:
  const std::string bytes_;
  int fds_[2] = {-1, -1};
  std::thread writer_;
};

engine::ByteSink Into(std::string& out) {
  return [&out](const uint8_t* bytes, size_t n) {
    out.append(reinterpret_cast<const char*>(bytes), n);
    return true;
  };
}

// A sink that fails with ENOSPC once it has taken `room` bytes.
engine::ByteSink FullAfter(size_t room, std::string& out) {
  return [room, &out](const uint8_t* bytes, size_t n) {
    if (out.size() + n > room) {
      errno = ENOSPC;
      return false;
    }
    out.append(reinterpret_cast<const char*>(bytes), n);
    return true;
  };
}

struct Compressed {
  engine::Status counted = engine::Status::kOk;
  engine::Status encoded = engine::Status::kOk;
  std::string seen;     // what the census handed on
  std::string archive;  // what the encoding wrote
};

// Both passes over `data`, from a file or from two pipes (one per pass)
// delivering `piece` bytes a write; piece 0 means a file.
Compressed Compress(const std::string& data, size_t block, size_t piece) {
  Compressed c;
  engine::Listing listing;
  if (piece == 0) {
    const MemoryFile file(data);
    c.counted = engine::CountInput(file.fd(), listing, Into(c.seen), block);
    lseek(file.fd(), 0, SEEK_SET);
    c.encoded = engine::EncodeInput(file.fd(), listing, Into(c.archive), block);
  } else {
    {
      const PipeInput first(data, piece);
      c.counted = engine::CountInput(first.fd(), listing, Into(c.seen), block);
    }
    const PipeInput second(data, piece);
    c.encoded = engine::EncodeInput(second.fd(), listing, Into(c.archive), block);
  }
  return c;
}

struct Restored {
  engine::Status head = engine::Status::kOk;
  engine::Status codes = engine::Status::kOk;
  std::string bytes;
};

Restored RestoreFrom(int fd, size_t block, engine::ByteSink sink = {}) {
  Restored r;
  engine::ArchiveHead head;
  r.head = engine::ReadArchiveHead(fd, head);
  if (r.head != engine::Status::kOk) return r;
  r.codes = engine::RestoreCodes(fd, head, sink ? sink : Into(r.bytes), block);
  return r;
}

Restored Restore(const std::string& archive, size_t block, size_t piece) {
  if (piece == 0) {
    const MemoryFile file(archive);
    return RestoreFrom(file.fd(), block);
  }
  const PipeInput pipe(archive, piece);
  return RestoreFrom(pipe.fd(), block);
}

// Inputs of every width, each at lengths around the block and its
// multiples, so that a pass ends exactly on, just before and just after a
// block (and a restore's window, which starts with the head's read).
std::vector<std::string> InputsAround(size_t block) {
  std::vector<std::string> inputs = {"", "a"};
  const size_t lengths[] = {7, 9, block - 1, block, block + 1, 3 * block - 7, 3 * block + 13};
  uint32_t seed = 1;
  for (const size_t entries : testsupport::kAlphabetSizes) {
    const std::string alphabet = testsupport::Alphabet(entries, seed++);
    for (const size_t length : lengths) inputs.push_back(testsupport::Generate(alphabet, length, seed++));
  }
  return inputs;
}

TEST(StreamPasses, RoundTripOverEveryWidthAndBlockSizeFromFilesAndPipes) {
  for (const size_t block : {engine::kSmallestPassBlock, size_t{264}, size_t{1024}, engine::kPassBlockBytes}) {
    for (const std::string& data : InputsAround(block)) {
      const std::string archive = PlainArchive(data);
      ASSERT_EQ(archivemodel::Decode(archive).restored, data);
      // A file, a pipe of single bytes (short inputs only), of odd pieces, of pages.
      for (const size_t piece : {size_t{0}, size_t{1}, size_t{61}, size_t{4096}}) {
        if (piece == 1 && data.size() > 2000) continue;
        SCOPED_TRACE("block " + std::to_string(block) + ", " + std::to_string(data.size()) + " bytes, piece " +
                     std::to_string(piece));
        const Compressed c = Compress(data, block, piece);
        EXPECT_EQ(c.counted, engine::Status::kOk);
        EXPECT_EQ(c.seen, data);
        EXPECT_EQ(c.encoded, engine::Status::kOk);
        EXPECT_EQ(c.archive, archive);
        const Restored r = Restore(archive, block, piece);
        EXPECT_EQ(r.head, engine::Status::kOk);
        EXPECT_EQ(r.codes, engine::Status::kOk);
        EXPECT_EQ(r.bytes, data);
        if (HasFailure()) return;
      }
    }
  }
}

// Every packed length around the windows of the smallest blocks, for every
// width with every code listed, and every value of the last byte: what is
// restored is what the plain model reads by the end rule.
TEST(StreamPasses, RestoreFollowsTheEndRuleAcrossItsWindows) {
  std::mt19937 rng(7);
  const int fd = memfd_create("stream-end-rule", 0);
  ASSERT_GE(fd, 0);
  int failures = 0;
  for (int width = 1; width <= 8; ++width) {
    std::string archive = "KOVA";
    archive += static_cast<char>((1 << width) - 1);
    for (int code = 0; code < 1 << width; ++code) archive += static_cast<char>(255 - code);
    const size_t codesAt = archive.size();
    for (const size_t packed : {size_t{1}, size_t{2}, size_t{9}, size_t{255}, size_t{256}, size_t{257},
                                size_t{511}, size_t{512}, size_t{513}, size_t{770}}) {
      std::string codes(packed, '\0');
      for (char& c : codes) c = static_cast<char>(rng());
      for (int last = 0; last < 256 && failures < 10; ++last) {
        codes.back() = static_cast<char>(last);
        const std::string whole = archive.substr(0, codesAt) + codes;
        ASSERT_EQ(ftruncate(fd, 0), 0);
        ASSERT_EQ(pwrite(fd, whole.data(), whole.size(), 0), static_cast<ssize_t>(whole.size()));
        const std::string expected = archivemodel::Decode(whole).restored;
        for (const size_t block : {engine::kSmallestPassBlock, size_t{264}}) {
          lseek(fd, 0, SEEK_SET);
          const Restored r = RestoreFrom(fd, block);
          if (r.head != engine::Status::kOk || r.codes != engine::Status::kOk || r.bytes != expected) {
            ADD_FAILURE() << "width " << width << ", " << packed << " packed bytes, last byte " << last
                          << ", block " << block << ": " << r.head << " " << r.codes << ", "
                          << r.bytes.size() << " bytes restored of " << expected.size();
            ++failures;
          }
        }
      }
    }
  }
  close(fd);
}

// The encoding pass reads what the census did not count: another length,
// a value without a code, another last byte. Bytes in another order, of
// the same length and ending in the same byte, make a valid archive of
// themselves.
TEST(StreamPasses, EncodingSeesAnInputThatChangedAfterTheCensus) {
  const std::string counted = testsupport::Generate("acgt", 1000, 3);
  std::string reordered = counted;
  std::swap(reordered[0], reordered[500]);
  if (reordered == counted) std::swap(reordered[0], reordered[1]);
  std::string otherLast = counted;
  otherLast.back() = otherLast.back() == 'a' ? 'c' : 'a';
  std::string newValue = counted;
  newValue[600] = 'x';
  const struct {
    const char* name;
    std::string counted;
    std::string encoded;
    engine::Status status;
  } cases[] = {
      {"grew by a byte", counted, counted + counted.back(), engine::Status::kChanged},
      {"grew by a block", counted, counted + std::string(4096, 'a'), engine::Status::kChanged},
      {"shrank by a byte", counted, counted.substr(0, counted.size() - 1), engine::Status::kChanged},
      {"emptied", counted, "", engine::Status::kChanged},
      {"a value without a code", counted, newValue, engine::Status::kChanged},
      {"another last byte", counted, otherLast, engine::Status::kChanged},
      {"empty, then a byte", "", "a", engine::Status::kChanged},
      {"one value, then another", std::string(100, 'q'), std::string(99, 'q') + 'r', engine::Status::kChanged},
      {"the same bytes in another order", counted, reordered, engine::Status::kOk},
  };
  for (const auto& c : cases) {
    for (const size_t piece : {size_t{0}, size_t{61}}) {
      SCOPED_TRACE(std::string(c.name) + (piece == 0 ? ", file" : ", pipe"));
      engine::Listing listing;
      {
        const MemoryFile file(c.counted);
        ASSERT_EQ(engine::CountInput(file.fd(), listing, {}, engine::kSmallestPassBlock), engine::Status::kOk);
      }
      std::string archive;
      engine::Status status;
      if (piece == 0) {
        const MemoryFile file(c.encoded);
        status = engine::EncodeInput(file.fd(), listing, Into(archive), engine::kSmallestPassBlock);
      } else {
        const PipeInput pipe(c.encoded, piece);
        status = engine::EncodeInput(pipe.fd(), listing, Into(archive), engine::kSmallestPassBlock);
      }
      EXPECT_EQ(status, c.status);
      if (c.status == engine::Status::kOk) {
        EXPECT_EQ(archivemodel::Decode(archive).restored, c.encoded);
      }
    }
  }
}

// What the head's read refuses, from a file and from a pipe of single
// bytes; what it keeps of the codes that came with it.
TEST(StreamPasses, ArchiveHeadsThatAreNoArchiveOrDamaged) {
  const std::string all256 = "KOVA\xff" + testsupport::ValuesFromTo(0, 255) + std::string(300, '\x42');
  const struct {
    const char* name;
    std::string bytes;
    engine::Status status;
    size_t packed;  // packed bytes in the head's read, when it is an archive
  } cases[] = {
      {"nothing", "", engine::Status::kNotArchive, 0},
      {"three bytes of the magic", "KOV", engine::Status::kNotArchive, 0},
      {"the magic alone", "KOVA", engine::Status::kNotArchive, 0},
      {"another magic", std::string("KOVB\x01" "ab", 7), engine::Status::kNotArchive, 0},
      {"a list cut short", std::string("KOVA\x02" "ab", 7), engine::Status::kDamaged, 0},
      {"the empty file's archive", std::string("KOVA\x00\x00", 6), engine::Status::kOk, 0},
      {"bytes after a width-0 list", std::string("KOVA\x00\x00\x00", 7), engine::Status::kDamaged, 0},
      {"a width-0 list of another value", std::string("KOVA\x00" "a", 6), engine::Status::kDamaged, 0},
      {"two values, no codes", std::string("KOVA\x01" "ab", 7), engine::Status::kOk, 0},
      {"two values, two packed bytes", std::string("KOVA\x01" "ab\x55\x80", 9), engine::Status::kOk, 2},
      {"256 values and more codes than the read", all256, engine::Status::kOk, 1},
  };
  for (const auto& c : cases) {
    for (const size_t piece : {size_t{0}, size_t{1}}) {
      SCOPED_TRACE(std::string(c.name) + (piece == 0 ? ", file" : ", pipe"));
      engine::ArchiveHead head;
      engine::Status status;
      if (piece == 0) {
        const MemoryFile file(c.bytes);
        status = engine::ReadArchiveHead(file.fd(), head);
      } else {
        const PipeInput pipe(c.bytes, piece);
        status = engine::ReadArchiveHead(pipe.fd(), head);
      }
      EXPECT_EQ(status, c.status);
      if (c.status == engine::Status::kOk) {
        EXPECT_EQ(head.got, std::min(c.bytes.size(), engine::kLongestHead + 1));
        EXPECT_EQ(head.packedBytes(), c.packed);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(head.packed()), head.packedBytes()),
                  c.bytes.substr(static_cast<size_t>(head.layout.codesAt), c.packed));
      }
    }
  }
}

// A code without a listed value, in the head's read, in a later window or
// in the last byte: damaged, and what was written before it is what the
// plain model restores before it.
TEST(StreamPasses, ACodeWithoutAValueIsDamaged) {
  const std::string head("KOVA\x02" "abc", 8);  // width 2: code 3 has no value
  for (const size_t at : {size_t{0}, size_t{100}, size_t{700}, size_t{1999}}) {
    std::string codes(2000, '\x24');  // 00 10 01 00: a, c, b, a
    codes[at] = '\x27';               // 00 10 01 11: the fourth code has no value
    const std::string archive = head + codes;
    const archivemodel::Outcome model = archivemodel::Decode(archive);
    ASSERT_EQ(model.status, 1);
    for (const size_t piece : {size_t{0}, size_t{61}}) {
      SCOPED_TRACE("at " + std::to_string(at) + (piece == 0 ? ", file" : ", pipe"));
      const Restored r = Restore(archive, engine::kSmallestPassBlock, piece);
      EXPECT_EQ(r.head, engine::Status::kOk);
      EXPECT_EQ(r.codes, engine::Status::kDamaged);
      EXPECT_EQ(model.restored.compare(0, r.bytes.size(), r.bytes), 0) << r.bytes.size() << " bytes written";
    }
  }
}

// A read that fails (a folder) and a sink that fails end each pass with
// engine::Status::kIo and the system's reason.
TEST(StreamPasses, FailingReadsAndSinksEndThePass) {
  const int folder = open("/", O_RDONLY | O_DIRECTORY);
  ASSERT_GE(folder, 0);
  engine::Listing listing;
  errno = 0;
  EXPECT_EQ(engine::CountInput(folder, listing, {}), engine::Status::kIo);
  EXPECT_EQ(errno, EISDIR);
  engine::ArchiveHead head;
  errno = 0;
  EXPECT_EQ(engine::ReadArchiveHead(folder, head), engine::Status::kIo);
  EXPECT_EQ(errno, EISDIR);
  close(folder);

  const std::string data = testsupport::Generate("0123456789\n", 5000, 5);
  const std::string archive = PlainArchive(data);
  for (const size_t room : {size_t{0}, size_t{10}, size_t{1500}}) {
    SCOPED_TRACE("room " + std::to_string(room));
    std::string out;
    const MemoryFile input(data);
    errno = 0;
    EXPECT_EQ(engine::CountInput(input.fd(), listing, FullAfter(room, out), engine::kSmallestPassBlock),
              engine::Status::kIo);
    EXPECT_EQ(errno, ENOSPC);

    engine::Listing counted;
    lseek(input.fd(), 0, SEEK_SET);
    ASSERT_EQ(engine::CountInput(input.fd(), counted, {}), engine::Status::kOk);
    lseek(input.fd(), 0, SEEK_SET);
    out.clear();
    errno = 0;
    EXPECT_EQ(engine::EncodeInput(input.fd(), counted, FullAfter(room, out), engine::kSmallestPassBlock),
              engine::Status::kIo);
    EXPECT_EQ(errno, ENOSPC);
    EXPECT_EQ(archive.compare(0, out.size(), out), 0);

    out.clear();
    const MemoryFile packed(archive);
    errno = 0;
    const Restored r = RestoreFrom(packed.fd(), engine::kSmallestPassBlock, FullAfter(room, out));
    EXPECT_EQ(r.codes, engine::Status::kIo);
    EXPECT_EQ(errno, ENOSPC);
    EXPECT_EQ(data.compare(0, out.size(), out), 0);
  }
}

// The copy of a stream for its second pass: a file in the folder that
// reads back what was written and leaves no name there; a folder that
// can't take it gives the system's reason.
TEST(Spool, ANamelessFileInTheFolder) {
  testsupport::ScratchDir dir;
  const int fd = engine::OpenSpool(dir.path(), "spool-test-");
  ASSERT_GE(fd, 0) << std::strerror(errno);
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
  const std::string bytes = testsupport::Noise(100000);
  ASSERT_TRUE(engine::WriteAll(fd, Bytes(bytes), bytes.size()));
  std::string back(bytes.size(), '\0');
  EXPECT_EQ(pread(fd, back.data(), back.size(), 0), static_cast<ssize_t>(back.size()));
  EXPECT_EQ(back, bytes);
  EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
  close(fd);
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));

  errno = 0;
  EXPECT_EQ(engine::OpenSpool(dir / "missing", "spool-test-"), -1);
  EXPECT_EQ(errno, ENOENT);
}

}  // namespace
