// The FASTQ kind as the job layer reaches it. Its archive (engine/fastq/fastq.h)
// links libhtscodecs, which vorn and vornu must not link: the job layer asks
// LinkedFastqKind(), which fastq_kind.cpp defines to the kind's entry points
// (linked into kova and libvorn when the build has libhtscodecs) and
// fastq_kind_absent.cpp to null (vorn, vornu, and every build without it).
// So the kind is known everywhere it is linked, and absent, not broken,
// where it isn't.
#ifndef VORN_ENGINE_FASTQ_KIND_H
#define VORN_ENGINE_FASTQ_KIND_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <new>
#include <string_view>
#include <vector>

#include "engine/fastq/fastq.h"
#include "engine/status.h"
#include "engine/passes/stream.h"
#include "engine/sequence/region.h"

namespace engine {

// An opened FASTQ archive, as a restore needs it.
class FastqSource {
 public:
  virtual ~FastqSource() = default;
  virtual uint64_t size() const = 0;  // bytes it restores to
  virtual uint64_t records() const = 0;
  virtual uint64_t blocks() const = 0;
  virtual bool crlf() const = 0;  // its lines end in CR LF
  // Every byte to `out` in order, the blocks decoded on up to `threads`
  // threads, each checked before it is written; false from `out` ends it
  // (Status::kIo).
  virtual Status Restore(const ByteSink& out, unsigned threads) const = 0;
  // Bytes [offset, offset + n) of the restored file, decoding only their
  // blocks: Status::kRange past the end.
  virtual Status Read(uint64_t offset, uint8_t* dst, size_t n) const = 0;
  // Record `i` (Status::kRange past the last), and every record's place
  // (FastqArchive::Record and Places).
  virtual Status Record(uint64_t i, FastqRecord& record) const = 0;
  // The first record called `name` by the archive's name index
  // (Status::kNoRecord when none is), and its number unless null.
  virtual Status RecordByName(std::string_view name, FastqRecord& record, uint64_t* number) const = 0;
  virtual Status Places(std::vector<fastq::RecordPlace>& places) const = 0;
  // Many records by number or by name, each block decoded once on up to
  // `threads` threads (FastqArchive::RecordsByNumber and RecordsByName).
  virtual Status RecordsByNumber(const std::vector<uint64_t>& numbers, unsigned threads,
                                      std::vector<FastqRecord>& records) const = 0;
  virtual Status RecordsByName(const std::vector<std::string>& names, unsigned threads,
                                    std::vector<FastqFound>& found) const = 0;
};

// The reads of `fastq` as a records' index holds them (engine/sequence/region.h):
// one entry for every read, at its number, with its name and length, from
// the reads' places (the bases and qualities not decoded); a name finds
// its first read, and the names that come again are listed.
inline Status IndexFastqReads(const FastqSource& fastq, FaiIndex& index) {
  try {
    std::vector<fastq::RecordPlace> places;
    const Status status = fastq.Places(places);
    if (status != Status::kOk) return status;
    index.entries.resize(places.size());
    for (size_t i = 0; i < places.size(); ++i) {
      index.entries[i].name = std::move(places[i].name);
      index.entries[i].length = places[i].length;
      if (!index.byName.emplace(index.entries[i].name, i).second) index.duplicates.push_back(index.entries[i].name);
    }
  } catch (const std::bad_alloc&) {
    index = FaiIndex{};
    return Status::kNoMemory;
  }
  return Status::kOk;
}

// A compress into memory: the archive, or fastq false when the census
// refused the input (not plain four-line FASTQ; nothing written).
struct FastqWritten {
  bool fastq = false;
  uint64_t length = 0;  // bytes of the input
  std::vector<uint8_t> archive;
};

// A compress of a stream in one pass (FastqStreamWriter, engine/fastq/fastq.h):
// Add each piece as it is read (false once the text is refused), then
// Finish: the archive, or fastq false when the text is not FASTQ for the
// kind (an empty one too).
class FastqStream {
 public:
  virtual ~FastqStream() = default;
  virtual bool Add(const uint8_t* bytes, size_t n) = 0;
  virtual Status Finish(FastqWritten& written) = 0;
};

struct FastqKind {
  // The size of the FASTQ archive whose first `got` bytes are at `head`,
  // from its head (FastqMemberSize, engine/fastq/fastq.h).
  Status (*memberSize)(const uint8_t* head, size_t got, uint64_t& size);
  // The input on `fd` read from where it stands, twice (the census, then
  // the blocks coded on up to `threads` threads, then checked against the
  // census: Status::kChanged). `going` gets the census's bytes read after
  // each block (then, while coding, the census's whole count) and its false
  // stops the run (Status::kIo, ECANCELED).
  Status (*compressInput)(int fd, unsigned threads, const std::function<bool(uint64_t)>& going,
                               FastqWritten& written);
  Status (*compressBuffer)(const uint8_t* src, size_t n, unsigned threads, FastqWritten& written);
  // The archive of `size` bytes at `start` of `fd`, or in memory (which
  // must outlive `source`): NOT_ARCHIVE, DAMAGED, IO, NO_MEMORY.
  Status (*openFile)(int fd, uint64_t size, uint64_t start, std::unique_ptr<FastqSource>& source);
  Status (*openBuffer)(const uint8_t* bytes, size_t size, std::unique_ptr<FastqSource>& source);
  // The archive of `size` bytes that `read` reads (ArchiveReadAt, engine/sequence/sequence.h).
  // A one-pass compress of a stream, its blocks coded on up to `threads`
  // threads (null when memory is short).
  std::unique_ptr<FastqStream> (*openStream)(unsigned threads);
  Status (*openReadAt)(std::function<Status(uint8_t* dst, size_t n, uint64_t offset)> read, uint64_t size,
                            std::unique_ptr<FastqSource>& source);
};

// The FASTQ kind, or null when this program was linked without it.
const FastqKind* LinkedFastqKind();

}  // namespace engine

#endif  // VORN_ENGINE_FASTQ_KIND_H
