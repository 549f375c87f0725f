// The engine's whole-file jobs (engine/jobs/job.h) over descriptors: both paths
// (threaded, streamed) give the archive of the plain packing and restore
// it; every failure comes out as one fault, whichever path met it; the
// progress hook and the stop flag end a run early; an archive's facts, of
// whole, cut and damaged archives.
#include "engine/jobs/job.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include <fcntl.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <string>
#include <thread>
#include <vector>

#include "engine/format/codes.h"
#include "engine/sequence/sequence.h"
#include "support/archive_model.h"
#include "support/engine_files.h"
#include "support/inputs.h"

namespace {

using testsupport::MemoryFile;
using testsupport::PlainArchive;
using Environment = testsupport::ScopedEnvironment;

// The chunk size the threaded runs take here, so that small inputs span
// many chunks (VORN_CHUNK_BYTES also lifts the size thresholds).
constexpr char kChunkBytes[] = "64";

// Many blocks on the streamed paths too: 100 is taken up to the smallest
// block, 1001 down to a multiple of 8.
engine::Control ControlOf(unsigned threads, size_t block = 100) {
  engine::Control control;
  control.threads = threads;
  control.block = block;
  return control;
}

// The bytes done that each step reported: in increasing order.
struct ProgressLog {
  std::vector<uint64_t> done[3];
  engine::JobProgress Hook() {
    return [this](engine::Step step, uint64_t n) {
      std::vector<uint64_t>& steps = done[static_cast<int>(step)];
      EXPECT_TRUE(steps.empty() || steps.back() < n);
      steps.push_back(n);
      return true;
    };
  }
  uint64_t Last(engine::Step step) const {
    const std::vector<uint64_t>& steps = done[static_cast<int>(step)];
    return steps.empty() ? 0 : steps.back();
  }
};

engine::Result Compress(const MemoryFile& in, const MemoryFile& out, unsigned threads,
                        const engine::JobProgress& progress = {}, size_t block = 100) {
  return engine::CompressFile(in.fd(), ControlOf(threads, block),
                              [&](const engine::Listing&) { return out.fd(); }, progress);
}

engine::Result Restore(const MemoryFile& archive, int out, unsigned threads,
                       const engine::JobProgress& progress = {}, size_t block = 100) {
  EXPECT_EQ(lseek(archive.fd(), 0, SEEK_SET), 0);
  return engine::RestoreFile(archive.fd(), ControlOf(threads, block), [&](uint64_t) { return out; },
                             progress);
}

// Inputs for every code width around the chunk and block size, with the
// cases of the list: empty, one value, a last byte that trades codes.
std::vector<std::string> Inputs() {
  std::vector<std::string> inputs = {"", "x", std::string(1000, 'a'), std::string(999, 'b') + "a"};
  for (const size_t k : {2, 3, 5, 16, 17, 129, 256}) {
    for (const size_t length : {63, 64, 65, 1000, 4099}) {
      inputs.push_back(testsupport::Generate(testsupport::Alphabet(k, 7), length, static_cast<uint32_t>(k + length)));
    }
  }
  return inputs;
}

TEST(JobRuns, BothPathsWriteThePlainArchiveAndRestoreIt) {
  const Environment chunk("VORN_CHUNK_BYTES", kChunkBytes);
  for (const auto& [threads, block] : {std::pair{1u, size_t{100}}, std::pair{1u, size_t{1001}}, std::pair{4u, size_t{100}}}) {
    for (const std::string& data : Inputs()) {
      SCOPED_TRACE("threads " + std::to_string(threads) + ", block " + std::to_string(block) + ", length " +
                   std::to_string(data.size()));
      const MemoryFile in(data);
      const MemoryFile archive;
      engine::CompressJob job(in.fd(), ControlOf(threads));
      // The path each step takes: threads for anything of more than one chunk.
      const bool chunked = threads > 1 && data.size() > 64;
      EXPECT_EQ(job.CountsInChunks(), chunked);
      ProgressLog progress;
      ASSERT_TRUE(Compress(in, archive, threads, progress.Hook(), block).ok());
      ASSERT_EQ(archive.Contents(), PlainArchive(data));
      EXPECT_EQ(progress.Last(engine::Step::kCounting), data.size());
      EXPECT_EQ(progress.Last(engine::Step::kEncoding), data.size());

      ASSERT_EQ(lseek(archive.fd(), 0, SEEK_SET), 0);
      engine::RestoreJob restore(archive.fd(), ControlOf(threads));
      ASSERT_TRUE(restore.ReadHead().ok());
      EXPECT_EQ(restore.restored(), data.size());
      const MemoryFile restored;
      EXPECT_EQ(restore.RestoresInChunks(restored.fd()), chunked && restore.layout().width > 0);
      ASSERT_TRUE(Restore(archive, restored.fd(), threads, progress.Hook(), block).ok());
      EXPECT_EQ(restored.Contents(), data);
      EXPECT_EQ(progress.Last(engine::Step::kRestoring), data.size());
    }
  }
}

// One first pass for both kinds, in chunks on threads: the plain listing
// (its head, so its values and width, and its length and last byte) is the
// one Count makes, the sequence census the one of the bytes in order; a
// hook that says stop ends it.
TEST(JobRuns, BothKindsFromOneFirstPassInChunks) {
  const Environment chunk("VORN_CHUNK_BYTES", kChunkBytes);
  std::vector<std::string> inputs = Inputs();
  inputs.push_back(">a desc\nACGTNNacgt\nAC\n>b\n" + testsupport::Generate("ACGTacgtN\n", 5000, 3));
  for (const std::string& data : inputs) {
    if (data.size() <= 64) continue;  // one chunk: not counted in chunks
    SCOPED_TRACE("length " + std::to_string(data.size()));
    const MemoryFile in(data);
    engine::CompressJob plain(in.fd(), ControlOf(4));
    ASSERT_TRUE(plain.Count({}).ok());
    engine::Control automatic = ControlOf(4);
    automatic.kind = engine::Kind::kAuto;
    engine::CompressJob both(in.fd(), automatic);
    ASSERT_TRUE(both.CountsInChunks());
    uint64_t counted = 0;
    ASSERT_TRUE(both.Count([&](uint64_t done) {
                      counted = done;
                      return true;
                    }).ok());
    EXPECT_EQ(counted, data.size());
    EXPECT_EQ(both.kind(), engine::ArchiveKind::kSequence);
    uint8_t head[2][engine::kLongestHead];
    const size_t headBytes = plain.listing().WriteHead(head[0]);
    ASSERT_EQ(both.listing().WriteHead(head[1]), headBytes);
    EXPECT_EQ(std::string(head[1], head[1] + headBytes), std::string(head[0], head[0] + headBytes));
    EXPECT_EQ(both.listing().length(), plain.listing().length());
    EXPECT_EQ(both.listing().lastByte(), plain.listing().lastByte());
    engine::SequenceCensus inOrder;
    inOrder.Add(reinterpret_cast<const uint8_t*>(data.data()), data.size());
    inOrder.Finish();
    EXPECT_EQ(both.ArchiveSize(), inOrder.ArchiveSize());
    EXPECT_EQ(both.Count([](uint64_t) { return false; }).fault, engine::Fault::kStopped);
  }
}

// A descriptor that stands past its file's start (a filter's standard
// input after `dd bs=4 count=1`): both jobs start there, on both paths, and
// take sizes, the archive's last byte and every offset from there.
TEST(JobRuns, EveryPathStartsWhereTheDescriptorStands) {
  const Environment chunk("VORN_CHUNK_BYTES", kChunkBytes);
  const std::string prefix = "JUNK";
  const std::string data = testsupport::Generate("abcde", 4099, 21);
  for (const unsigned threads : {1u, 4u}) {
    SCOPED_TRACE(std::to_string(threads) + " threads");
    const MemoryFile in(prefix + data);
    ASSERT_EQ(lseek(in.fd(), static_cast<off_t>(prefix.size()), SEEK_SET), static_cast<off_t>(prefix.size()));
    const MemoryFile archive;
    ASSERT_TRUE(Compress(in, archive, threads).ok());
    ASSERT_EQ(archive.Contents(), PlainArchive(data));

    const MemoryFile prefixed(prefix + PlainArchive(data));
    ASSERT_EQ(lseek(prefixed.fd(), static_cast<off_t>(prefix.size()), SEEK_SET),
              static_cast<off_t>(prefix.size()));
    engine::RestoreJob restore(prefixed.fd(), ControlOf(threads));
    ASSERT_TRUE(restore.ReadHead().ok());
    EXPECT_EQ(restore.restored(), data.size());
    EXPECT_EQ(restore.facts().size, PlainArchive(data).size());
    const MemoryFile restored;
    ASSERT_TRUE(restore.Restore(restored.fd(), {}).ok());
    EXPECT_EQ(restored.Contents(), data);

    engine::ArchiveFacts facts;
    ASSERT_EQ(engine::ReadArchiveFacts(prefixed.fd(), PlainArchive(data).size(), facts, prefix.size()), engine::Status::kOk);
    EXPECT_EQ(facts.restored, data.size());
  }
}

// A pipe can't be read twice: the census hands its blocks to the caller,
// whose copy the second pass reads; only the input itself is compared.
TEST(JobRuns, AStreamIsCountedIntoACopyThatTheSecondPassReads) {
  const std::string data = testsupport::Generate("ACGT\n", 5000, 3);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  ASSERT_EQ(write(fds[1], data.data(), data.size()), static_cast<ssize_t>(data.size()));
  close(fds[1]);
  const MemoryFile copy;
  const MemoryFile archive;
  engine::CompressJob job(fds[0], ControlOf(4));
  EXPECT_FALSE(job.CountsInChunks());
  const engine::ByteSink keep = [&](const uint8_t* bytes, size_t n) {
    return write(copy.fd(), bytes, n) == static_cast<ssize_t>(n);
  };
  ASSERT_TRUE(job.Count({}, keep).ok());
  close(fds[0]);
  EXPECT_EQ(copy.Contents(), data);
  ASSERT_TRUE(job.Encode(copy.fd(), archive.fd(), {}).ok());
  EXPECT_TRUE(job.CheckUnchanged(copy.fd()).ok());
  EXPECT_EQ(archive.Contents(), PlainArchive(data));
}

// --- Failures ------------------------------------------------------------

// Reads that fail with EIO from the `failAt`-th on.
class FailingReads final : public engine::FileIo {
 public:
  explicit FailingReads(int failAt) : failAt_(failAt) {}
  bool ReadUpTo(int fd, uint8_t* dst, size_t n, uint64_t offset, size_t& got) const override {
    if (reads_.fetch_add(1) >= failAt_) {
      errno = EIO;
      return false;
    }
    return FileIo::ReadUpTo(fd, dst, n, offset, got);
  }
  int reads() const { return reads_.load(); }

 private:
  int failAt_;
  mutable std::atomic<int> reads_{0};
};

TEST(JobFailures, EachFailureIsOneFaultOnBothPaths) {
  const Environment chunk("VORN_CHUNK_BYTES", kChunkBytes);
  const std::string data = testsupport::Generate("abc", 4000, 5);
  for (const unsigned threads : {1u, 4u}) {
    SCOPED_TRACE("threads " + std::to_string(threads));
    // A byte that no longer has a code (an edit between the passes), and an
    // edit that keeps the length and the values: both changed.
    for (const std::string& edit : {std::string("z"), std::string("b")}) {
      const MemoryFile in(data);
      const MemoryFile archive;
      const engine::Result changed =
          engine::CompressFile(in.fd(), ControlOf(threads), [&](const engine::Listing&) {
            EXPECT_EQ(pwrite(in.fd(), edit.data(), 1, 2000), 1);
            return archive.fd();
          });
      EXPECT_EQ(changed.fault, engine::Fault::kChanged) << edit;
    }
    // The output can't be written, or opened; the input can't be read.
    {
      const MemoryFile in(data);
      const int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
      ASSERT_GE(full, 0);
      const engine::Result noSpace =
          engine::CompressFile(in.fd(), ControlOf(threads), [&](const engine::Listing&) { return full; });
      EXPECT_EQ(noSpace.fault, engine::Fault::kWrite);
      EXPECT_EQ(noSpace.error, ENOSPC);
      close(full);
      const engine::Result unopened = engine::CompressFile(in.fd(), ControlOf(threads), [](const engine::Listing&) {
        errno = EACCES;
        return -1;
      });
      EXPECT_EQ(unopened.fault, engine::Fault::kWrite);
      EXPECT_EQ(unopened.error, EACCES);
      const FailingReads failing(3);
      engine::Control control = ControlOf(threads);
      control.io = &failing;
      const MemoryFile archive;
      // The streamed census reads with read(), which the hook does not see: a folder fails it.
      const int folder = open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      const engine::Result unread = engine::CompressFile(threads > 1 ? in.fd() : folder, control,
                                                         [&](const engine::Listing&) { return archive.fd(); });
      EXPECT_EQ(unread.fault, engine::Fault::kRead);
      EXPECT_EQ(unread.error, threads > 1 ? EIO : EISDIR);
      close(folder);
    }
    // A code without a value, in the middle of a long archive: damaged.
    {
      std::string archive = PlainArchive(testsupport::Generate("abc", 4000, 9));
      archive[archive.size() / 2] = '\xff';  // code 3 of a three-value list
      const MemoryFile file(archive);
      const MemoryFile restored;
      EXPECT_EQ(Restore(file, restored.fd(), threads).fault, engine::Fault::kDamaged);
      const int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
      const MemoryFile whole(PlainArchive(data));
      const engine::Result noSpace = Restore(whole, full, threads);
      EXPECT_EQ(noSpace.fault, engine::Fault::kWrite);
      EXPECT_EQ(noSpace.error, ENOSPC);
      close(full);
    }
  }
  // What the head shows, before any output is opened.
  const std::vector<std::pair<std::string, engine::Fault>> heads = {
      {"KOV", engine::Fault::kNotArchive},
      {"hello world", engine::Fault::kNotArchive},
      {std::string("KOVA\x05" "ab", 7), engine::Fault::kDamaged},
      {std::string("KOVA\x00\x00z", 7), engine::Fault::kDamaged},
  };
  for (const auto& [bytes, fault] : heads) {
    const MemoryFile file(bytes);
    bool opened = false;
    const engine::Result result = engine::RestoreFile(file.fd(), ControlOf(1), [&](uint64_t) {
      opened = true;
      return -1;
    });
    EXPECT_EQ(result.fault, fault) << bytes;
    EXPECT_FALSE(opened);
  }
}

// An input cut short while its first pass reads it (the progress hook cuts
// it after the first block or chunk): changed, on one thread and in chunks,
// for the plain census and for both kinds' census.
TEST(JobFailures, AnInputCutWhileItIsCountedChangedOnEveryPath) {
  const Environment chunk("VORN_CHUNK_BYTES", kChunkBytes);
  const std::string data = ">r\n" + testsupport::Generate("ACGT\n", 20000, 4);
  for (const unsigned threads : {1u, 4u}) {
    SCOPED_TRACE("threads " + std::to_string(threads));
    const MemoryFile in(data);
    const MemoryFile archive;
    const engine::JobProgress cut = [&](engine::Step, uint64_t) {
      EXPECT_EQ(ftruncate(in.fd(), 1000), 0);
      return true;
    };
    const engine::Result plain = engine::CompressFile(
        in.fd(), ControlOf(threads), [&](const engine::Listing&) { return archive.fd(); }, cut);
    EXPECT_EQ(plain.fault, engine::Fault::kChanged);
    if (threads == 1) continue;
    const MemoryFile again(data);
    engine::Control control = ControlOf(threads);
    control.kind = engine::Kind::kAuto;
    engine::CompressJob both(again.fd(), control);
    ASSERT_TRUE(both.CountsInChunks());
    const engine::Result result = both.Count([&](uint64_t) {
      EXPECT_EQ(ftruncate(again.fd(), 1000), 0);
      return true;
    });
    EXPECT_EQ(result.fault, engine::Fault::kChanged);
  }
}

TEST(JobFailures, EachFaultHasTheLibrarysStatusAndErrno) {
  const std::vector<std::pair<engine::Result, engine::Status>> cases = {
      {{engine::Fault::kNone, 0}, engine::Status::kOk},
      {{engine::Fault::kRead, EIO}, engine::Status::kIo},
      {{engine::Fault::kWrite, ENOSPC}, engine::Status::kIo},
      {{engine::Fault::kStopped, ECANCELED}, engine::Status::kIo},
      {{engine::Fault::kNotArchive, 0}, engine::Status::kNotArchive},
      {{engine::Fault::kDamaged, 0}, engine::Status::kDamaged},
      {{engine::Fault::kChanged, 0}, engine::Status::kChanged},
      {{engine::Fault::kNoMemory, 0}, engine::Status::kNoMemory},
  };
  for (const auto& [result, status] : cases) {
    errno = 0;
    EXPECT_EQ(engine::StatusOf(result), status);
    if (status == engine::Status::kIo) {
      EXPECT_EQ(errno, result.error);
    }
  }
}

// --- Stopping --------------------------------------------------------------

TEST(JobStop, AHookThatSaysStopEndsEveryStepEarlyOnBothPaths) {
  const Environment chunk("VORN_CHUNK_BYTES", kChunkBytes);
  const std::string data = testsupport::Generate("ACGT\n", 100000, 11);
  const MemoryFile archive(PlainArchive(data));
  for (const unsigned threads : {1u, 4u}) {
    for (const engine::Step stopAt : {engine::Step::kCounting, engine::Step::kEncoding, engine::Step::kRestoring}) {
      SCOPED_TRACE("threads " + std::to_string(threads) + ", step " + std::to_string(static_cast<int>(stopAt)));
      uint64_t lastDone = 0;
      int callsAfterStop = 0;
      bool stopped = false;
      const engine::JobProgress stopFirst = [&](engine::Step step, uint64_t done) {
        if (stopped) ++callsAfterStop;
        if (step != stopAt) return true;
        lastDone = done;
        stopped = true;
        return false;
      };
      const MemoryFile in(data);
      const MemoryFile out;
      const engine::Result result = stopAt == engine::Step::kRestoring
                                        ? Restore(archive, out.fd(), threads, stopFirst)
                                        : Compress(in, out, threads, stopFirst);
      EXPECT_EQ(result.fault, engine::Fault::kStopped);
      EXPECT_TRUE(stopped);
      EXPECT_LT(lastDone, data.size());
      // The threaded run finishes the chunks in flight (its slots: workers + 2).
      EXPECT_LE(callsAfterStop, threads > 1 ? 8 : 0);
    }
  }
}

TEST(JobStop, AStopFlagSetBeforeOrDuringTheRunEndsIt) {
  const Environment chunk("VORN_CHUNK_BYTES", kChunkBytes);
  const std::string data = testsupport::Generate("0123456789\n", 100000, 13);
  for (const unsigned threads : {1u, 4u}) {
    std::atomic<bool> stop{true};
    engine::Control control = ControlOf(threads);
    control.stop = &stop;
    const MemoryFile in(data);
    const MemoryFile out;
    bool opened = false;
    EXPECT_EQ(engine::CompressFile(in.fd(), control, [&](const engine::Listing&) {
                opened = true;
                return out.fd();
              }).fault,
              engine::Fault::kStopped);
    EXPECT_FALSE(opened);
    // Set by another party halfway through the restore (here: from the hook).
    stop = false;
    const MemoryFile archive(PlainArchive(data));
    uint64_t lastDone = 0;
    const engine::Result result = engine::RestoreFile(
        archive.fd(), control, [&](uint64_t) { return out.fd(); }, [&](engine::Step, uint64_t done) {
          if (done >= data.size() / 2) stop = true;
          lastDone = done;
          return true;
        });
    EXPECT_EQ(result.fault, engine::Fault::kStopped) << threads;
    EXPECT_LT(lastDone, data.size());
  }
}

// --- Kinds ------------------------------------------------------------------

// The sequence kinds through the job, on both paths: the archive of the
// bytes in memory (CompressBuffer), the restore of it, progress in order;
// the job's hook and flag stop both passes, its FileIo hook gives the
// threaded passes their reads; a stream is kept in the spool the control
// opens (or fails as kSpool); the lines layout of mixed line ends is
// refused before the output is opened.
TEST(JobKinds, TheSequenceKindsRunAsThePlainKindRuns) {
  const Environment chunk("VORN_CHUNK_BYTES", kChunkBytes);
  const std::string data = ">r desc\n" + testsupport::Generate("ACGTacgtN\n", 100000, 17);
  for (const engine::Kind kind : {engine::Kind::kAuto, engine::Kind::kSequence}) {
    std::vector<uint8_t> expected;
    ASSERT_EQ(engine::CompressBuffer(reinterpret_cast<const uint8_t*>(data.data()), data.size(), kind, expected),
              engine::Status::kOk);
    const std::string archive(expected.begin(), expected.end());
    ASSERT_EQ(archive.substr(0, 4), "KOVS");
    for (const unsigned threads : {1u, 4u}) {
      SCOPED_TRACE("kind " + std::to_string(static_cast<int>(kind)) + ", threads " + std::to_string(threads));
      engine::Control control = ControlOf(threads);
      control.kind = kind;
      control.sequenceArchives = true;
      {
        const MemoryFile in(data);
        const MemoryFile out;
        ProgressLog log;
        ASSERT_TRUE(engine::CompressFile(in.fd(), control, [&](const engine::Listing&) { return out.fd(); },
                                         log.Hook()).ok());
        EXPECT_EQ(out.Contents(), archive);
        EXPECT_EQ(log.Last(engine::Step::kCounting), data.size());
        EXPECT_EQ(log.Last(engine::Step::kEncoding), archive.size());  // archive bytes written
        const MemoryFile restored;
        EXPECT_EQ(lseek(out.fd(), 0, SEEK_SET), 0);
        ASSERT_TRUE(engine::RestoreFile(out.fd(), control, [&](uint64_t) { return restored.fd(); }).ok());
        EXPECT_EQ(restored.Contents(), data);
      }
      for (const engine::Step stopAt : {engine::Step::kCounting, engine::Step::kEncoding}) {
        const MemoryFile in(data);
        const MemoryFile out;
        const engine::Result stopped = engine::CompressFile(
            in.fd(), control, [&](const engine::Listing&) { return out.fd(); },
            [&](engine::Step step, uint64_t) { return step != stopAt; });
        EXPECT_EQ(stopped.fault, engine::Fault::kStopped) << static_cast<int>(stopAt);
      }
      {
        std::atomic<bool> stop{false};
        engine::Control flagged = control;
        flagged.stop = &stop;
        const MemoryFile in(data);
        const MemoryFile out;
        const engine::Result stopped = engine::CompressFile(
            in.fd(), flagged, [&](const engine::Listing&) { return out.fd(); },
            [&](engine::Step step, uint64_t) {
              if (step == engine::Step::kEncoding) stop = true;
              return true;
            });
        EXPECT_EQ(stopped.fault, engine::Fault::kStopped);
      }
      if (threads > 1) {
        // Both passes read through the hook: a read that fails in the second fails the run.
        const FailingReads counting(INT_MAX);
        engine::Control hooked = control;
        hooked.io = &counting;
        const MemoryFile in(data);
        const MemoryFile out;
        engine::CompressJob job(in.fd(), hooked);
        ASSERT_TRUE(job.Count({}).ok());
        const int firstPass = counting.reads();
        ASSERT_TRUE(job.Encode(in.fd(), out.fd(), {}).ok());
        EXPECT_GT(firstPass, 0);
        EXPECT_GT(counting.reads(), firstPass);
        const FailingReads failing(firstPass + 2);
        hooked.io = &failing;
        const engine::Result unread =
            engine::CompressFile(in.fd(), hooked, [&](const engine::Listing&) { return out.fd(); });
        EXPECT_EQ(unread.fault, engine::Fault::kRead);
        EXPECT_EQ(unread.error, EIO);
      }
    }
    // A stream: counted into the control's spool, which the second pass reads.
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    ASSERT_EQ(write(fds[1], data.data(), data.size() < 60000 ? data.size() : 60000), 60000);
    std::thread writer([&] {
      EXPECT_EQ(write(fds[1], data.data() + 60000, data.size() - 60000), static_cast<ssize_t>(data.size() - 60000));
      close(fds[1]);
    });
    engine::Control streamed = ControlOf(4);
    streamed.kind = kind;
    const MemoryFile spool;
    streamed.openSpool = [&] { return dup(spool.fd()); };
    engine::CompressJob job(fds[0], streamed);
    ASSERT_TRUE(job.Count({}).ok());
    writer.join();
    close(fds[0]);
    EXPECT_EQ(job.kind(), engine::ArchiveKind::kSequence);
    EXPECT_EQ(job.ArchiveSize(), archive.size());
    const MemoryFile out;
    ASSERT_TRUE(job.Encode(job.codesFrom(), out.fd(), {}).ok());
    EXPECT_EQ(out.Contents(), archive);
    EXPECT_EQ(spool.Contents(), data);
  }
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  engine::Control noSpool = ControlOf(1);
  noSpool.kind = engine::Kind::kAuto;
  noSpool.openSpool = [] {
    errno = ENOSPC;
    return -1;
  };
  engine::CompressJob job(fds[0], noSpool);
  const engine::Result unkept = job.Count({});
  EXPECT_EQ(unkept.fault, engine::Fault::kSpool);
  EXPECT_EQ(unkept.error, ENOSPC);
  close(fds[0]);
  close(fds[1]);
  // The lines layout holds lines that end both ways.
  const MemoryFile mixed(">a\nACGT\r\nACGT\n");
  engine::Control lines = ControlOf(1);
  lines.kind = engine::Kind::kSequence;
  const MemoryFile archive;
  EXPECT_TRUE(engine::CompressFile(mixed.fd(), lines, [&](const engine::Listing&) { return archive.fd(); }).ok());
  EXPECT_EQ(archive.Contents().substr(0, 4), "KOVS");
}

// The magic alone says the kind; anything shorter, or another, none.
// A sequence archive cut while it is restored (the hook cuts it after the
// first step) shrank, as vorn's archive does on every path, on one thread
// and on four; so do archives one after another.
TEST(JobKinds, ASequenceArchiveCutWhileRestoredShrank) {
  const std::string data = ">r\n" + testsupport::Generate("ACGTN\n", 3 << 20, 9);
  std::vector<uint8_t> bytes;
  ASSERT_EQ(engine::CompressBuffer(reinterpret_cast<const uint8_t*>(data.data()), data.size(), engine::Kind::kAuto,
                                   bytes),
            engine::Status::kOk);
  const std::string archive(bytes.begin(), bytes.end());
  for (const unsigned threads : {1u, 4u}) {
    for (const std::string& file : {archive, archive + archive}) {
      SCOPED_TRACE(std::to_string(threads) + " threads, " + std::to_string(file.size()) + " bytes");
      const MemoryFile in(file);
      const MemoryFile out;
      engine::Control control = ControlOf(threads);
      control.sequenceArchives = true;
      bool cut = false;
      const engine::Result result = engine::RestoreFile(
          in.fd(), control, [&](uint64_t) { return out.fd(); }, [&](engine::Step, uint64_t) {
            if (!cut) {
              EXPECT_EQ(ftruncate(in.fd(), static_cast<off_t>(file.size() / 2)), 0);
            }
            cut = true;
            return true;
          });
      EXPECT_TRUE(cut);
      EXPECT_EQ(result.fault, engine::Fault::kShrank);
    }
  }
}

TEST(JobKinds, KindOfHeadReadsTheMagic) {
  const auto kind = [](const std::string& head) {
    return engine::KindOfHead(reinterpret_cast<const uint8_t*>(head.data()), head.size());
  };
  EXPECT_EQ(kind("KOVA"), engine::ArchiveKind::kCodes);
  EXPECT_EQ(kind("KOVS and more"), engine::ArchiveKind::kSequence);
  for (const std::string& none : {std::string(), std::string("KOV"), std::string("KOVB"), std::string("kova")}) {
    EXPECT_FALSE(kind(none).has_value()) << none;
  }
}

// --- An archive's facts ------------------------------------------------------

TEST(JobFacts, WholeCutAndDamagedArchives) {
  const std::string dna = testsupport::Generate("ACGT\n", 1001, 17);
  const std::string archive = PlainArchive(dna);  // 5 values, 3 bits
  struct Case {
    std::string bytes;
    engine::Status status;
    uint64_t restored;
    int width;
  };
  const std::vector<Case> cases = {
      {archive, engine::Status::kOk, 1001, 3},
      // Cut after the list, and inside the codes: the codes that are left
      // (as many as the plain reading restores).
      {archive.substr(0, 10), engine::Status::kOk, 0, 3},
      {archive.substr(0, 10 + 30), engine::Status::kOk, archivemodel::Decode(archive.substr(0, 40)).restored.size(), 3},
      {archive.substr(0, 10 + 31), engine::Status::kOk, archivemodel::Decode(archive.substr(0, 41)).restored.size(), 3},
      {PlainArchive(""), engine::Status::kOk, 0, 0},
      {"", engine::Status::kNotArchive, 0, 0},
      {"KOV", engine::Status::kNotArchive, 0, 0},
      {std::string("KOVB\x00\x00", 6), engine::Status::kNotArchive, 0, 0},
      {"KOVA", engine::Status::kNotArchive, 0, 0},
      {std::string("KOVA\x05" "ab", 7), engine::Status::kDamaged, 0, 0},
      {std::string("KOVA\x00\x00z", 7), engine::Status::kDamaged, 0, 0},
      {std::string("KOVA\x00\x07", 6), engine::Status::kDamaged, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("size " + std::to_string(c.bytes.size()));
    const MemoryFile file(c.bytes);
    engine::ArchiveFacts read;
    EXPECT_EQ(engine::ReadArchiveFacts(file.fd(), c.bytes.size(), read), c.status);
    engine::ArchiveFacts given;
    const uint8_t last = c.bytes.empty() ? 0 : static_cast<uint8_t>(c.bytes.back());
    EXPECT_EQ(engine::ArchiveFactsFrom(reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size(), last, given),
              c.status);
    if (c.status != engine::Status::kOk) continue;
    for (const engine::ArchiveFacts& facts : {read, given}) {
      EXPECT_EQ(facts.kind, engine::ArchiveKind::kCodes);
      EXPECT_EQ(facts.size, c.bytes.size());
      EXPECT_EQ(facts.restored, c.restored);
      EXPECT_EQ(facts.layout.width, c.width);
      EXPECT_EQ(facts.layout.codeBytes, c.bytes.size() - facts.layout.codesAt);
    }
    EXPECT_EQ(archivemodel::Decode(c.bytes).restored.size(), c.restored);
  }
  // A file shorter than the size asked about (it shrank), a size that can't
  // hold the head.
  const MemoryFile file(archive);
  engine::ArchiveFacts facts;
  EXPECT_EQ(engine::ReadArchiveFacts(file.fd(), archive.size() + 1, facts), engine::Status::kIo);
  EXPECT_EQ(errno, EIO);
  uint64_t restored = 0;
  ASSERT_EQ(engine::ReadArchiveFacts(file.fd(), archive.size(), facts), engine::Status::kOk);
  EXPECT_EQ(engine::RestoredLengthOf(file.fd(), facts.layout, 9, restored), engine::Status::kDamaged);
  EXPECT_EQ(engine::RestoredLengthOf(file.fd(), facts.layout, archive.size(), restored), engine::Status::kOk);
  EXPECT_EQ(restored, dna.size());
}

// A restore job knows the length only of a regular archive; a pipe's is
// streamed, never on threads.
TEST(JobFacts, OnlyARegularArchiveIsSized) {
  const Environment chunk("VORN_CHUNK_BYTES", kChunkBytes);
  const std::string data = testsupport::Generate("ACGT\n", 3000, 19);
  const std::string archive = PlainArchive(data);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  ASSERT_EQ(write(fds[1], archive.data(), archive.size()), static_cast<ssize_t>(archive.size()));
  close(fds[1]);
  engine::RestoreJob job(fds[0], ControlOf(4));
  ASSERT_TRUE(job.ReadHead().ok());
  EXPECT_FALSE(job.sized());
  EXPECT_EQ(job.restored(), 0u);
  const MemoryFile out;
  EXPECT_FALSE(job.RestoresInChunks(out.fd()));
  ASSERT_TRUE(job.Restore(out.fd(), {}).ok());
  close(fds[0]);
  EXPECT_EQ(out.Contents(), data);
}

// An archive cut short after its head was read shrank, on threads and
// streamed alike (the stream would otherwise restore what is left).
TEST(JobFacts, AnArchiveCutAfterItsHeadShrankOnEveryPath) {
  const Environment chunk("VORN_CHUNK_BYTES", kChunkBytes);
  const std::string data = testsupport::Generate("ACGT\n", 3000, 29);
  const std::string archive = PlainArchive(data);
  for (const unsigned threads : {1u, 4u}) {
    SCOPED_TRACE("threads " + std::to_string(threads));
    const MemoryFile file(archive);
    engine::RestoreJob job(file.fd(), ControlOf(threads));
    ASSERT_TRUE(job.ReadHead().ok());
    ASSERT_TRUE(job.sized());
    ASSERT_EQ(ftruncate(file.fd(), static_cast<off_t>(archive.size() / 2)), 0);
    const MemoryFile out;
    EXPECT_EQ(job.RestoresInChunks(out.fd()), threads > 1);
    EXPECT_EQ(job.Restore(out.fd(), {}).fault, engine::Fault::kShrank);
  }
}

// --- Threads -----------------------------------------------------------------

TEST(JobThreads, ZeroTakesVornThreadsAndAutomaticIgnoresIt) {
  const Environment threads("VORN_THREADS", "3");
  EXPECT_EQ(engine::ThreadsToPlan(engine::kThreadsFromEnvironment), 3u);
  EXPECT_EQ(engine::ThreadsToPlan(engine::kAutomaticThreads), 0u);
  EXPECT_EQ(engine::ThreadsToPlan(5), 5u);
  const Environment unset("VORN_THREADS", nullptr);
  EXPECT_EQ(engine::ThreadsToPlan(engine::kThreadsFromEnvironment), 0u);
}

// Appending outputs take no positioned writes: the codes, or the restored
// bytes, are streamed.
TEST(JobThreads, AnOutputOpenedForAppendingIsStreamed) {
  const Environment chunk("VORN_CHUNK_BYTES", kChunkBytes);
  const std::string data = testsupport::Generate("ACGT\n", 3000, 23);
  const MemoryFile in(data);
  const MemoryFile out("head ");
  const int appending = open(("/proc/self/fd/" + std::to_string(out.fd())).c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(appending, 0);
  engine::CompressJob job(in.fd(), ControlOf(4));
  ASSERT_TRUE(job.Count({}).ok());
  EXPECT_TRUE(job.EncodesInChunks(in.fd(), out.fd()));
  EXPECT_FALSE(job.EncodesInChunks(in.fd(), appending));
  ASSERT_TRUE(job.Encode(in.fd(), appending, {}).ok());
  EXPECT_EQ(out.Contents(), "head " + PlainArchive(data));

  const MemoryFile archive(PlainArchive(data));
  engine::RestoreJob restore(archive.fd(), ControlOf(4));
  ASSERT_TRUE(restore.ReadHead().ok());
  EXPECT_TRUE(restore.RestoresInChunks(in.fd()));
  EXPECT_FALSE(restore.RestoresInChunks(appending));
  ASSERT_TRUE(restore.Restore(appending, {}).ok());
  close(appending);
  EXPECT_EQ(out.Contents(), "head " + PlainArchive(data) + data);
}

}  // namespace
