// The engine's runs over whole files on several threads: the census of an
// input, its encoding, and the decoding of an archive's codes, each split
// into aligned chunks that worker threads read (positioned reads), count or
// translate, while the calling thread writes the finished chunks in order
// and reports progress. Descriptors in, descriptors out: no stdio, no
// console, no process-wide state. Every front end (the programs, libvorn,
// other front ends) calls these.
//
// How it runs (checked by assertions in the checking builds):
// - Chunks. The input is cut into chunks of `chunkBytes` input bytes (a
//   multiple of 8), the last one shorter. Chunk c covers input bytes, or
//   codes, c * chunkBytes up to the next chunk. As 8k bytes are k * width
//   packed bytes, chunk c's packed bytes start at c * chunkBytes / 8 * width
//   after the codes' start, on a byte boundary, and every chunk but the last
//   fills whole bytes; only the last may end in zero fill.
// - Threads. A run uses `threads` threads, the caller's included: threads - 1
//   workers and the caller (a restore: RestoreThreads(plan, width)). With
//   threads 1 the caller does everything, chunk after chunk, with the same
//   code.
// - Slots and who owns their buffers. A run has workers + 2 slots, each with
//   an input and an output buffer, allocated once. Chunk c uses slot
//   c % slots. A slot is free (nobody's), working (the one worker that
//   claimed it reads, computes and, to a regular file, writes from its
//   buffers, unlocked), or done (the caller's: it checks the result, writes
//   the output buffer to any other output, frees the slot). States change
//   only under the run's mutex. Workers claim chunks in increasing order,
//   each only once its slot is free, so at most `slots` chunks are in
//   flight and memory stays flat in the file's size.
// - Order of writes and progress. An output that is a regular file gets
//   positioned writes: each worker writes its chunk at its computed offset
//   (the output descriptor's offset at the start, plus the output bytes of
//   the chunks before it) as soon as it is made, so chunks may land in any
//   order but each byte is written once, at its place; at the end the
//   descriptor's offset is set past the last chunk, as in-order writing
//   would leave it. Any other output (a pipe, a FIFO, a device) is written
//   by the caller with write(), chunk after chunk. Either way the caller
//   takes chunks in order 0, 1, 2 ..., waits for each to be done (and
//   written), and then reports `progress` with the bytes done so far: in
//   chunk order, on the caller's thread.
// - Failures. A worker that fails (read error, write error, changed input,
//   value or code without a translation) records it in its slot and stops
//   the claiming of further chunks; chunks claimed before it (all lower
//   ones, as claims are in order) finish. The caller reports the first
//   failure in chunk order, its own write failures included, then stops the
//   workers and joins them before returning: no thread outlives the call,
//   and the result is the failure that a run chunk after chunk would meet
//   first. Every chunk before the failing one is then written, and of a
//   chunk with a code without a value (decoding) the bytes before that
//   code, as the stream writes them; a regular output is cut back to there
//   (what workers wrote past it goes, and space reserved past it), so that
//   every thread count leaves the same bytes.
#ifndef VORN_ENGINE_PIPELINE_H
#define VORN_ENGINE_PIPELINE_H

#include <cstddef>
#include <cstdint>
#include <functional>

#include "engine/kernels/codec.h"
#include "engine/format/listing.h"
#include "engine/status.h"

namespace engine {

// Input bytes (or codes) per chunk by default; half as many on more than
// kThreadsForFullChunks threads, so that the slots' buffers stay under
// 20 MiB whatever the count (but for the sequence passes: see PlanFor).
inline constexpr size_t kChunkBytes = size_t{1} << 20;
inline constexpr unsigned kThreadsForFullChunks = 8;
// Below these sizes (bytes read to compress, bytes restored) threads don't
// pay here: starting them and bringing in their buffers costs what they
// save (measured: 20 MB twice as long on 6 threads, 50-100 MB even), so
// such inputs run on the caller alone.
inline constexpr uint64_t kThreadsFromBytes = uint64_t{64} << 20;
inline constexpr uint64_t kRestoreThreadsFromBytes = uint64_t{128} << 20;
// More threads than this are not used, whatever is asked.
inline constexpr unsigned kMostThreads = 16;

// kSequence: the sequence archive's passes, compressing as kCompress does,
// whose work per byte pays for every core when none is asked for.
// kFastq: the FASTQ kind's coding and decoding of its 1 MiB blocks, on
// threads from kFastqThreadsFromBytes, up to kFastqThreads when none is
// asked for: each coder holds some 50-70 MB of quality models, so a file
// that one thread codes in a fraction of a second (10 MB: 0.2 s) stays on
// one, and more threads bought little (1000 reads by name in 200 MB:
// 0.30 s on 8, 0.28 s on 15, for twice the memory).
enum class Work { kCompress, kRestore, kSequence, kFastq };
inline constexpr uint64_t kFastqThreadsFromBytes = uint64_t{16} << 20;
inline constexpr unsigned kFastqThreads = 8;

// The reads and writes of a run, and its buffers: the system's (pread,
// pwrite, write, new) unless a test puts in its own to fail a chunk or to
// run short of memory. Reads and positioned writes may come from several
// threads at once; in-order writes and buffers come from the caller's
// thread alone.
class FileIo {
 public:
  virtual ~FileIo() = default;
  // Up to `n` bytes at `offset`, fewer only where the file ends; false with
  // errno set when a read fails.
  virtual bool ReadUpTo(int fd, uint8_t* dst, size_t n, uint64_t offset, size_t& got) const;
  // All `n` bytes at the descriptor's offset; false with errno set.
  virtual bool WriteAll(int fd, const uint8_t* src, size_t n) const;
  // All `n` bytes at `offset`; false with errno set.
  virtual bool WriteAt(int fd, const uint8_t* src, size_t n, uint64_t offset) const;
  // A slot's buffer of at least `n` bytes, not cleared, from malloc (the
  // run frees it): null when memory is short. Not operator new, whose
  // handler a program may have set to end the process.
  virtual uint8_t* NewBuffer(size_t n) const;
};

// What a run over a file does: how many threads (1: the caller alone), the
// chunk size, and its reads and writes (null: the system's). `automatic`:
// PlanFor chose the count (none was asked for), so a restore may run on
// fewer where its code width needs fewer (RestoreThreads).
struct RunPlan {
  unsigned threads = 1;
  bool automatic = false;
  size_t chunkBytes = kChunkBytes;
  const FileIo* io = nullptr;
};

// The thread count asked for by the environment variable VORN_THREADS: a
// whole number; 0 when unset, empty or not a number (automatic).
unsigned ThreadsFromEnvironment();

// The plan for `work` over `bytes` input bytes (compressing) or restored
// bytes (restoring), for `requested` threads (0: automatic, what measures
// best on this machine, at most its core count). Inputs below
// kThreadsFromBytes (compressing) or kRestoreThreadsFromBytes (restoring),
// and of one chunk or less, run on the caller alone. A run whose slots'
// buffers can't all be had (memory short, as under ulimit -v) runs on
// fewer threads, down to the caller alone, rather than failing; threads that
// can't be started leave their share to the others. The chunk size is
// kChunkBytes (or half) unless the environment variable VORN_CHUNK_BYTES
// names another (a multiple of 8 of at least 8, for tests that reach many
// chunks with small files: then every input of more than one chunk runs
// on the threads asked for).
RunPlan PlanFor(Work work, uint64_t bytes, unsigned requested);

// Threads that a restore of codes of `width` bits runs on under `plan`: the
// plan's, or when the plan chose them, at most kNarrowRestoreThreads at
// widths up to kNarrowWidth. The restored file's writes are the bound
// there: a writing worker more only waits on the file system's lock for
// the output (on ext4, every buffered write to one file takes it), and
// the waiters spin. Measured on 1 GB new outputs: at widths 2, 4 and 5,
// 3 threads 0.45-0.6 x one thread's time, 4 threads 10-35 % slower than 3
// and at 1.5 x its CPU time; at widths 6 and 7, where more is read and
// decoded for each byte written, 4 as fast or faster (up to 25 %), and no
// clear winner at 8.
inline constexpr int kNarrowWidth = 5;
inline constexpr unsigned kNarrowRestoreThreads = 3;
unsigned RestoreThreads(const RunPlan& plan, int width);

// Bytes done so far in a pass, called on the caller's thread in increasing
// order. A pass is not stopped through it: the jobs' StepProgress is
// (engine/jobs/job.h), through the reads it then refuses.
using PassProgress = std::function<void(uint64_t done)>;

// The census of the file open on `fd` from offset `from` to its end, added
// to `listing` (empty before). `planned` is its expected length (fstat): the
// chunks cover that much, and the file is then read on to its end, so a
// file that grew or shrank since is counted as it is read.
Result CensusFile(int fd, uint64_t planned, const RunPlan& plan, const PassProgress& progress,
                  engine::Listing& listing, uint64_t from = 0);

// Encodes the `length` bytes at offset `from` of `inFd` (the census saw
// them, ending in `lastByte`) with `encoder`, and writes their codes at
// `outFd`'s offset. kChanged when the file is now shorter or longer or ends
// in another byte, or when a byte has no code (it changed).
Result EncodeFile(int inFd, uint64_t length, uint8_t lastByte, const CodeEncoder& encoder,
                  int outFd, const RunPlan& plan, const PassProgress& progress, uint64_t from = 0);

// Decodes `codes` codes that start at offset `codesAt` of the archive open
// on `inFd` with `decoder`, and writes the bytes at `outFd`'s offset.
// kDamaged for a code without a value; kShrank when the archive
// ends before its codes do (it was cut short while the run read it).
Result DecodeFile(int inFd, uint64_t codesAt, uint64_t codes, const CodeDecoder& decoder,
                  int outFd, const RunPlan& plan, const PassProgress& progress);

// A pass of another kind over the `length` bytes at offset `from` of `fd`,
// in the chunks, slots and threads of the runs above: `work` on a worker
// (or the caller, with one thread) for each chunk's bytes, then `take` on
// the caller in chunk order with the same bytes. `slot` (below
// kMostSlots) names the slot the chunk holds from its work to the end of
// its take: state that the two keep per slot, indexed by it, has the
// slot's owner. A chunk that ends short (the file shrank) is kChanged;
// the bytes past `length` are not read.
inline constexpr size_t kMostSlots = kMostThreads + 1;
using ChunkStep = std::function<Result(uint64_t chunk, const uint8_t* bytes, size_t n, size_t slot)>;
Result ReadFileInChunks(int fd, uint64_t length, const RunPlan& plan, const ChunkStep& work,
                        const ChunkStep& take, uint64_t from = 0);

}  // namespace engine

#endif  // VORN_ENGINE_PIPELINE_H
