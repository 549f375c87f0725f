#include "engine/passes/pipeline.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include "engine/format/codes.h"
#include "engine/io/posix_io.h"

namespace engine {

namespace {

// Threads that measured best on bench/run's 1 GB inputs (15 cores):
// compressing scales until reading the input twice from the page cache and
// writing the archive are the bound; restoring writes 8 / width bytes for
// each byte it reads and reaches the write floor with fewer.
constexpr unsigned kBestCompressThreads = 6;
constexpr unsigned kBestRestoreThreads = 4;

// A whole number from the environment, or `none` when `name` is unset or
// not one.
uint64_t NumberFromEnvironment(const char* name, uint64_t none) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return none;
  uint64_t value = 0;
  for (const char* c = text; *c != '\0'; ++c) {
    if (*c < '0' || *c > '9') return none;
    value = value * 10 + static_cast<uint64_t>(*c - '0');
    if (value > (uint64_t{1} << 40)) return none;
  }
  return value;
}

// The chunk size for tests, or 0.
size_t ChunkBytesFromEnvironment() {
  const uint64_t bytes = NumberFromEnvironment("VORN_CHUNK_BYTES", 0);
  if (bytes < 8 || bytes % 8 != 0 || bytes > (uint64_t{1} << 30)) return 0;
  return static_cast<size_t>(bytes);
}

unsigned Cores() {
  const unsigned cores = std::thread::hardware_concurrency();
  return cores == 0 ? 1 : cores;
}

struct FreeBuffer {
  void operator()(uint8_t* buffer) const { std::free(buffer); }
};
using Buffer = std::unique_ptr<uint8_t[], FreeBuffer>;

// One chunk's buffers and the state of its work; see the header for who
// owns it when.
struct Slot {
  enum class State { kFree, kWorking, kDone };
  State state = State::kFree;
  uint64_t chunk = 0;
  Result outcome;
  Buffer in;
  Buffer out;
  size_t bytes = 0;  // census: input bytes read; encode, decode: output bytes made
  ByteCensus census;
};

// What a run does with each chunk: Work on a worker (or the caller, with one
// thread), then Take on the caller, in chunk order. Take sets `end` to stop
// the run early without a failure. Failed, when given, takes the first chunk
// whose work failed instead (on the caller, after every chunk before it),
// and returns the run's outcome: what the slot recorded, or a failure met
// while it writes what the chunk made before its failure.
struct ChunkJob {
  std::function<Result(uint64_t chunk, Slot& slot)> work;
  std::function<Result(uint64_t chunk, Slot& slot, bool& end)> take;
  std::function<Result(uint64_t chunk, Slot& slot)> failed;
};

class ChunkRun {
 public:
  ChunkRun(unsigned threads, size_t inBytes, size_t outBytes, const FileIo& io)
      : workers_(threads > 1 ? threads - 1 : 0), inBytes_(inBytes), outBytes_(outBytes), io_(io) {}
  ChunkRun(const ChunkRun&) = delete;
  ChunkRun& operator=(const ChunkRun&) = delete;
  ~ChunkRun() { StopWorkers(); }  // whichever way Run ends, no worker outlives it

  Result Run(uint64_t chunks, const ChunkJob& job) {
    chunks_ = chunks;
    job_ = &job;
    // Memory for fewer slots means fewer workers, down to the caller alone.
    while (!Allocate(SlotsFor(chunks))) {
      if (workers_ == 0) return Result{Fault::kNoMemory, ENOMEM};
      --workers_;
    }
    StartWorkers();
    const Result outcome = threads_.empty() ? RunAlone() : TakeInOrder();
    StopWorkers();
    return outcome;
  }

 private:
  size_t SlotsFor(uint64_t chunks) const {
    if (workers_ == 0) return 1;
    return static_cast<size_t>(std::min<uint64_t>(workers_ + 2, std::max<uint64_t>(chunks, 1)));
  }

  // All slots with their buffers, or none (false: memory is short).
  bool Allocate(size_t slots) {
    slots_.clear();
    try {
      slots_ = std::vector<Slot>(slots);
    } catch (const std::bad_alloc&) {
      return false;
    }
    for (Slot& slot : slots_) {
      // Not cleared: EncodeSpan and DecodeSpan touch only the bytes of their
      // spans, which are read or made before they are used; pages come in
      // only as chunks reach them.
      slot.in.reset(io_.NewBuffer(inBytes_));
      if (slot.in) slot.out.reset(io_.NewBuffer(outBytes_));
      if (!slot.in || !slot.out) {
        slots_.clear();
        return false;
      }
    }
    return true;
  }

  // Workers that can't be started leave their share to the others, or to
  // the caller alone.
  void StartWorkers() {
    for (unsigned i = 0; i < workers_ && slots_.size() > 1; ++i) {
      try {
        threads_.emplace_back([this] { WorkerLoop(); });
      } catch (const std::exception&) {  // no thread, or no memory for one
        break;
      }
    }
  }

  void StopWorkers() {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    freed_.notify_all();
    for (std::thread& thread : threads_) thread.join();
    threads_.clear();
  }

  Result RunAlone() {
    for (uint64_t chunk = 0; chunk < chunks_; ++chunk) {
      Slot& slot = slots_[0];
      slot.chunk = chunk;
      slot.outcome = job_->work(chunk, slot);
      if (!slot.outcome.ok()) return Failed(chunk, slot);
      bool end = false;
      const Result taken = job_->take(chunk, slot, end);
      if (!taken.ok() || end) return taken;
    }
    return Result{};
  }

  void WorkerLoop() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      freed_.wait(lock, [this] {
        return stop_ || next_ >= chunks_ || SlotOf(next_).state == Slot::State::kFree;
      });
      if (stop_ || next_ >= chunks_) return;
      const uint64_t chunk = next_++;
      Slot& slot = SlotOf(chunk);
      assert(slot.state == Slot::State::kFree);
      slot.state = Slot::State::kWorking;
      slot.chunk = chunk;
      lock.unlock();
      const Result outcome = job_->work(chunk, slot);
      lock.lock();
      assert(slot.state == Slot::State::kWorking && slot.chunk == chunk);
      slot.outcome = outcome;
      slot.state = Slot::State::kDone;
      if (!outcome.ok()) stop_ = true;  // no further claims; lower chunks are claimed already
      if (chunk == taking_) done_.notify_one();  // only the caller waits, for chunk taking_
    }
  }

  Result TakeInOrder() {
    for (uint64_t chunk = 0; chunk < chunks_; ++chunk) {
      Slot& slot = SlotOf(chunk);
      {
        std::unique_lock<std::mutex> lock(mutex_);
        taking_ = chunk;
        done_.wait(lock, [&] { return slot.state == Slot::State::kDone && slot.chunk == chunk; });
      }
      assert(slot.state == Slot::State::kDone && slot.chunk == chunk);  // the caller's now
      Result outcome = slot.outcome;
      bool end = false;
      outcome = outcome.ok() ? job_->take(chunk, slot, end) : Failed(chunk, slot);
      const bool last = !outcome.ok() || end;
      {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (last) stop_ = true;  // before the slot is free: nothing more is claimed
        slot.state = Slot::State::kFree;
      }
      // The freed slot is the next claim's if the workers wait for one.
      freed_.notify_one();
      if (last) return outcome;
    }
    return Result{};
  }

  Result Failed(uint64_t chunk, Slot& slot) {
    return job_->failed ? job_->failed(chunk, slot) : slot.outcome;
  }

  Slot& SlotOf(uint64_t chunk) { return slots_[static_cast<size_t>(chunk % slots_.size())]; }

 public:
  size_t IndexOf(const Slot& slot) const { return static_cast<size_t>(&slot - slots_.data()); }

 private:

  unsigned workers_;  // fewer when memory for their slots is short
  const size_t inBytes_;
  const size_t outBytes_;
  const FileIo& io_;
  uint64_t chunks_ = 0;
  const ChunkJob* job_ = nullptr;
  std::vector<Slot> slots_;
  std::vector<std::thread> threads_;
  std::mutex mutex_;
  std::condition_variable freed_;  // workers wait here for the next claim's slot
  std::condition_variable done_;   // the caller waits here for chunk taking_
  uint64_t next_ = 0;              // the next chunk to claim
  uint64_t taking_ = 0;            // the chunk the caller takes next
  bool stop_ = false;
};

Result ReadFailure() { return Result{Fault::kRead, errno}; }
Result WriteFailure() { return Result{Fault::kWrite, errno}; }

uint64_t ChunksOf(uint64_t items, size_t chunkBytes) { return (items + chunkBytes - 1) / chunkBytes; }

size_t ItemsOfChunk(uint64_t chunk, uint64_t items, size_t chunkBytes) {
  return static_cast<size_t>(std::min<uint64_t>(chunkBytes, items - chunk * chunkBytes));
}

void Report(const PassProgress& progress, uint64_t done) {
  if (progress) progress(done);
}

// Where a run's chunks go: at their offsets from `base` in a regular file,
// written by the workers, or in order at the descriptor's offset.
struct Output {
  int fd = -1;
  bool positioned = false;
  uint64_t base = 0;
  uint64_t sizeBefore = 0;  // the file's size when the run started
};

Output OutputOf(int fd, const RunPlan& plan) {
  Output output;
  output.fd = fd;
  struct stat st {};
  if (plan.threads < 2 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return output;
  const off_t at = lseek(fd, 0, SEEK_CUR);
  if (at < 0) return output;
  output.positioned = true;
  output.base = static_cast<uint64_t>(at);
  output.sizeBefore = static_cast<uint64_t>(st.st_size);
  return output;
}

// After a failed run with positioned writes: the file cut back to the
// `bytes` written in chunk order before the failure, as a run chunk after
// chunk leaves it (what workers wrote past that point goes, and so does
// space reserved past it), and the offset set there. Never below the
// file's size before the run: bytes written over in place can't be given
// back, but none that were there are cut off.
void CutBack(const Output& output, uint64_t bytes) {
  if (!output.positioned) return;
  const int saved = errno;
  const uint64_t end = output.base + bytes;
  (void)ftruncate(output.fd, static_cast<off_t>(std::max(end, output.sizeBefore)));
  (void)lseek(output.fd, static_cast<off_t>(end), SEEK_SET);
  errno = saved;
}

// After a run with positioned writes: the descriptor's offset past the
// `bytes` written, where writing them in order would have left it.
Result EndOutput(const Output& output, uint64_t bytes) {
  if (!output.positioned) return Result{};
  if (lseek(output.fd, static_cast<off_t>(output.base + bytes), SEEK_SET) < 0) {
    return Result{Fault::kWrite, errno};
  }
  return Result{};
}

const FileIo& IoOf(const RunPlan& plan) {
  static const FileIo system;
  return plan.io != nullptr ? *plan.io : system;
}

}  // namespace

bool FileIo::ReadUpTo(int fd, uint8_t* dst, size_t n, uint64_t offset, size_t& got) const {
  got = 0;
  while (got < n) {
    // A short read is the file's end, or a failure after some bytes: the
    // next read tells which.
    const int64_t r = engine::ReadUpTo(fd, dst + got, n - got, offset + got);
    if (r < 0) return false;
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  return true;
}

bool FileIo::WriteAll(int fd, const uint8_t* src, size_t n) const {
  return engine::WriteAll(fd, src, n);
}

uint8_t* FileIo::NewBuffer(size_t n) const { return static_cast<uint8_t*>(std::malloc(n > 0 ? n : 1)); }

bool FileIo::WriteAt(int fd, const uint8_t* src, size_t n, uint64_t offset) const {
  errno = 0;
  if (engine::WriteAt(fd, src, n, offset) == static_cast<int64_t>(n)) return true;
  if (errno == 0) errno = EIO;
  return false;
}

unsigned ThreadsFromEnvironment() {
  const uint64_t threads = NumberFromEnvironment("VORN_THREADS", 0);
  return static_cast<unsigned>(std::min<uint64_t>(threads, kMostThreads));
}

RunPlan PlanFor(Work work, uint64_t bytes, unsigned requested) {
  RunPlan plan;
  plan.chunkBytes = ChunkBytesFromEnvironment();
  const bool chunksForTests = plan.chunkBytes != 0;
  // None below the size where threads pay (chunks for tests: from two
  // chunks); the cores are asked for only above it.
  const uint64_t from = work == Work::kRestore ? kRestoreThreadsFromBytes
                        : work == Work::kFastq ? kFastqThreadsFromBytes
                                               : kThreadsFromBytes;
  const uint64_t fullChunks = ChunksOf(bytes, chunksForTests ? plan.chunkBytes : kChunkBytes);
  if (requested == 1 || fullChunks <= 1 || (!chunksForTests && bytes < from)) {
    if (!chunksForTests) plan.chunkBytes = kChunkBytes;
    return plan;
  }
  unsigned threads = requested;
  plan.automatic = threads == 0;
  if (plan.automatic) {
    const unsigned best = work == Work::kCompress ? kBestCompressThreads
                          : work == Work::kRestore  ? kBestRestoreThreads
                          : work == Work::kFastq    ? kFastqThreads
                                                    : kMostThreads;
    threads = std::min(Cores(), best);
  }
  threads = std::min(threads, kMostThreads);
  if (!chunksForTests) {
    // The sequence passes keep whole chunks on many threads: each chunk
    // costs the caller a hand-over and its seams (1 GB: 0.375 s in half
    // chunks, 0.35 s in whole ones, for 46 MB of slots instead of 27).
    const bool whole = work == Work::kSequence || work == Work::kFastq || threads <= kThreadsForFullChunks;
    plan.chunkBytes = whole ? kChunkBytes : kChunkBytes / 2;
  }
  // No more threads than chunks: the caller takes them, the workers compute.
  const uint64_t chunks = ChunksOf(bytes, plan.chunkBytes);
  plan.threads = static_cast<unsigned>(std::min<uint64_t>(threads, chunks + 1));
  return plan;
}

unsigned RestoreThreads(const RunPlan& plan, int width) {
  if (!plan.automatic || width > kNarrowWidth) return plan.threads;
  return std::min(plan.threads, kNarrowRestoreThreads);
}

namespace {

// Memory that runs out while a run is set up (its jobs, its threads) ends
// it as kNoMemory, never as an exception.
template <class Run>
Result WithoutExceptions(Run run) {
  try {
    return run();
  } catch (const std::bad_alloc&) {
    return Result{Fault::kNoMemory, ENOMEM};
  }
}

Result CensusFileInChunks(int fd, uint64_t planned, const RunPlan& plan, const PassProgress& progress,
                          engine::Listing& listing, uint64_t from) {
  const size_t chunkBytes = plan.chunkBytes;
  const FileIo& io = IoOf(plan);
  ChunkRun run(plan.threads, chunkBytes, 0, io);
  ChunkJob job;
  job.work = [&](uint64_t chunk, Slot& slot) {
    const size_t want = ItemsOfChunk(chunk, planned, chunkBytes);
    if (!io.ReadUpTo(fd, slot.in.get(), want, from + chunk * chunkBytes, slot.bytes)) {
      return ReadFailure();
    }
    slot.census = ByteCensus();
    slot.census.Add(slot.in.get(), slot.bytes);
    return Result{};
  };
  bool shrank = false;
  job.take = [&](uint64_t chunk, Slot& slot, bool& end) {
    if (slot.bytes > 0) listing.Append(slot.census, slot.bytes, slot.in[slot.bytes - 1]);
    Report(progress, listing.length());
    // A file that ended early ends the census there.
    end = shrank = slot.bytes < ItemsOfChunk(chunk, planned, chunkBytes);
    return Result{};
  };
  const Result outcome = run.Run(ChunksOf(planned, chunkBytes), job);
  if (!outcome.ok() || shrank) return outcome;

  // Bytes past the planned length: the file grew. Read on to its end.
  std::unique_ptr<uint8_t[]> block(new (std::nothrow) uint8_t[chunkBytes]);
  if (!block) return Result{Fault::kNoMemory, ENOMEM};
  for (;;) {
    size_t got = 0;
    if (!io.ReadUpTo(fd, block.get(), chunkBytes, from + listing.length(), got)) {
      return ReadFailure();
    }
    if (got == 0) return Result{};
    listing.Add(block.get(), got);
    Report(progress, listing.length());
  }
}

Result EncodeFileInChunks(int inFd, uint64_t length, uint8_t lastByte,
                          const CodeEncoder& encoder, int outFd, const RunPlan& plan,
                          const PassProgress& progress, uint64_t from) {
  const size_t chunkBytes = plan.chunkBytes;
  const FileIo& io = IoOf(plan);
  assert(chunkBytes % 8 == 0);
  const int width = encoder.bitsize();
  const uint64_t chunks = ChunksOf(length, chunkBytes);
  const uint64_t packedPerChunk = chunkBytes / 8 * static_cast<uint64_t>(width);
  const Output output = OutputOf(outFd, plan);
  ChunkRun run(plan.threads, chunkBytes, static_cast<size_t>(engine::PackedBytes(chunkBytes, width)), io);
  ChunkJob job;
  job.work = [&](uint64_t chunk, Slot& slot) {
    const size_t want = ItemsOfChunk(chunk, length, chunkBytes);
    size_t got = 0;
    if (!io.ReadUpTo(inFd, slot.in.get(), want, from + chunk * chunkBytes, got)) {
      return ReadFailure();
    }
    if (got < want) return Result{Fault::kChanged, 0};  // it shrank
    if (chunk + 1 == chunks && slot.in[want - 1] != lastByte) return Result{Fault::kChanged, 0};
    if (!engine::EncodeSpan(encoder, slot.in.get(), want, slot.out.get())) {
      return Result{Fault::kChanged, 0};  // a value without a code: not the census's byte
    }
    slot.bytes = static_cast<size_t>(engine::PackedBytes(want, width));
    // Every chunk but the last fills whole bytes: its place in the archive
    // is chunk * chunkBytes / 8 * width past the codes' start.
    assert(chunk + 1 == chunks || slot.bytes == packedPerChunk);
    if (output.positioned &&
        !io.WriteAt(outFd, slot.out.get(), slot.bytes, output.base + chunk * packedPerChunk)) {
      return WriteFailure();
    }
    return Result{};
  };
  uint64_t written = 0;  // packed bytes written (or placed), in chunk order
  job.take = [&](uint64_t chunk, Slot& slot, bool&) {
    assert(written == chunk * packedPerChunk);
    if (!output.positioned && !io.WriteAll(outFd, slot.out.get(), slot.bytes)) return WriteFailure();
    written += slot.bytes;
    Report(progress, chunk * chunkBytes + ItemsOfChunk(chunk, length, chunkBytes));
    return Result{};
  };
  Result outcome = run.Run(chunks, job);
  if (!outcome.ok()) CutBack(output, written);
  if (outcome.ok()) outcome = EndOutput(output, written);
  if (!outcome.ok()) return outcome;
  // A byte past the census's length: the file grew.
  uint8_t beyond = 0;
  size_t got = 0;
  if (!io.ReadUpTo(inFd, &beyond, 1, from + length, got)) return ReadFailure();
  if (got != 0) return Result{Fault::kChanged, 0};
  return Result{};
}

Result DecodeFileInChunks(int inFd, uint64_t codesAt, uint64_t codes,
                          const CodeDecoder& decoder, int outFd, const RunPlan& plan,
                          const PassProgress& progress) {
  const size_t chunkBytes = plan.chunkBytes;
  const FileIo& io = IoOf(plan);
  assert(chunkBytes % 8 == 0);
  const int width = decoder.bitsize();
  const Output output = OutputOf(outFd, plan);
  ChunkRun run(RestoreThreads(plan, width), static_cast<size_t>(engine::PackedBytes(chunkBytes, width)),
               chunkBytes, io);
  ChunkJob job;
  job.work = [&](uint64_t chunk, Slot& slot) {
    const size_t count = ItemsOfChunk(chunk, codes, chunkBytes);
    const size_t bytes = static_cast<size_t>(engine::PackedBytes(count, width));
    const uint64_t at = codesAt + chunk * (chunkBytes / 8) * static_cast<uint64_t>(width);
    size_t got = 0;
    if (!io.ReadUpTo(inFd, slot.in.get(), bytes, at, got)) return ReadFailure();
    slot.bytes = 0;
    if (got < bytes) return Result{Fault::kShrank, 0};
    if (!engine::DecodeSpan(decoder, slot.in.get(), bytes, 0, count, slot.out.get())) {
      // The bytes before the damage, which Failed writes.
      slot.bytes = engine::DecodeSpanPrefix(decoder, slot.in.get(), bytes, 0, count, slot.out.get());
      return Result{Fault::kDamaged, 0};  // a code without a value
    }
    slot.bytes = count;
    if (output.positioned &&
        !io.WriteAt(outFd, slot.out.get(), count, output.base + chunk * chunkBytes)) {
      return WriteFailure();
    }
    return Result{};
  };
  uint64_t written = 0;  // bytes restored and written (or placed), in chunk order
  job.take = [&](uint64_t chunk, Slot& slot, bool&) {
    assert(written == chunk * chunkBytes);
    (void)chunk;
    if (!output.positioned && !io.WriteAll(outFd, slot.out.get(), slot.bytes)) return WriteFailure();
    written += slot.bytes;
    Report(progress, written);
    return Result{};
  };
  // A damaged chunk's bytes before its first code without a value are
  // written, as the stream writes them, so that every thread count leaves
  // the same bytes.
  job.failed = [&](uint64_t chunk, Slot& slot) {
    if (slot.outcome.fault != Fault::kDamaged || slot.bytes == 0) return slot.outcome;
    const bool put = output.positioned
                         ? io.WriteAt(outFd, slot.out.get(), slot.bytes, output.base + chunk * chunkBytes)
                         : io.WriteAll(outFd, slot.out.get(), slot.bytes);
    if (!put) return WriteFailure();
    written += slot.bytes;
    return slot.outcome;
  };
  const Result outcome = run.Run(ChunksOf(codes, chunkBytes), job);
  if (!outcome.ok()) CutBack(output, written);
  return outcome.ok() ? EndOutput(output, written) : outcome;
}

Result ReadFileInChunksOf(int fd, uint64_t length, const RunPlan& plan, const ChunkStep& work,
                          const ChunkStep& take, uint64_t from) {
  const size_t chunkBytes = plan.chunkBytes;
  const FileIo& io = IoOf(plan);
  ChunkRun run(std::min(plan.threads, kMostThreads), chunkBytes, 0, io);  // at most kMostSlots slots
  ChunkJob job;
  job.work = [&](uint64_t chunk, Slot& slot) {
    const size_t want = ItemsOfChunk(chunk, length, chunkBytes);
    if (!io.ReadUpTo(fd, slot.in.get(), want, from + chunk * chunkBytes, slot.bytes)) return ReadFailure();
    if (slot.bytes < want) return Result{Fault::kChanged, 0};  // it shrank
    return work(chunk, slot.in.get(), slot.bytes, run.IndexOf(slot));
  };
  job.take = [&](uint64_t chunk, Slot& slot, bool&) {
    return take(chunk, slot.in.get(), slot.bytes, run.IndexOf(slot));
  };
  return run.Run(ChunksOf(length, chunkBytes), job);
}

}  // namespace

Result ReadFileInChunks(int fd, uint64_t length, const RunPlan& plan, const ChunkStep& work,
                        const ChunkStep& take, uint64_t from) {
  return WithoutExceptions([&] { return ReadFileInChunksOf(fd, length, plan, work, take, from); });
}

Result CensusFile(int fd, uint64_t planned, const RunPlan& plan, const PassProgress& progress,
                  engine::Listing& listing, uint64_t from) {
  return WithoutExceptions([&] { return CensusFileInChunks(fd, planned, plan, progress, listing, from); });
}

Result EncodeFile(int inFd, uint64_t length, uint8_t lastByte, const CodeEncoder& encoder,
                  int outFd, const RunPlan& plan, const PassProgress& progress, uint64_t from) {
  return WithoutExceptions(
      [&] { return EncodeFileInChunks(inFd, length, lastByte, encoder, outFd, plan, progress, from); });
}

Result DecodeFile(int inFd, uint64_t codesAt, uint64_t codes, const CodeDecoder& decoder,
                  int outFd, const RunPlan& plan, const PassProgress& progress) {
  return WithoutExceptions(
      [&] { return DecodeFileInChunks(inFd, codesAt, codes, decoder, outFd, plan, progress); });
}

}  // namespace engine
