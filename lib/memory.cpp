// The in-memory functions and the status texts.
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <vector>

#include "engine/format/archive.h"
#include "engine/format/codes.h"
#include "engine/fastq/fastq_kind.h"
#include "engine/jobs/job.h"
#include "engine/format/listing.h"
#include "engine/sequence/sequence.h"
#include "lib/file_functions.h"
#include "lib/status.h"
#include "lib/vorn.h"

using engine::Layout;

namespace {

// A buffer may be NULL only when it holds no bytes.
bool Missing(const void* buffer, size_t size) { return buffer == nullptr && size > 0; }

// Every status's C name, in the enum's order: the one table that the
// library's functions and the Python package's errors take them from (the
// texts are the engine's, StatusText).
struct StatusEntry {
  vorn_status status;
  const char* name;
};

// Entries are found by their status value, not by their position, so the order carries no meaning
// for lookups. A status added to the enum but not here has no name: EntryOf finds nothing for it.
constexpr StatusEntry kStatuses[] = {
    {VORN_OK, "VORN_OK"},
    {VORN_ERROR_NOT_ARCHIVE, "VORN_ERROR_NOT_ARCHIVE"},
    {VORN_ERROR_DAMAGED, "VORN_ERROR_DAMAGED"},
    {VORN_ERROR_DST_TOO_SMALL, "VORN_ERROR_DST_TOO_SMALL"},
    {VORN_ERROR_RANGE, "VORN_ERROR_RANGE"},
    {VORN_ERROR_IO, "VORN_ERROR_IO"},
    {VORN_ERROR_CHANGED, "VORN_ERROR_CHANGED"},
    {VORN_ERROR_NO_MEMORY, "VORN_ERROR_NO_MEMORY"},
    {VORN_ERROR_ARGUMENT, "VORN_ERROR_ARGUMENT"},
    {VORN_ERROR_NOT_SEQUENCE, "VORN_ERROR_NOT_SEQUENCE"},
    {VORN_ERROR_NO_RECORD, "VORN_ERROR_NO_RECORD"},
    {VORN_ERROR_REGION, "VORN_ERROR_REGION"},
};

// A linear scan that returns nullptr for a value outside the table, which a C caller can pass by
// casting an integer. The pointer refers to static storage, so it stays valid for the whole run.
const StatusEntry* EntryOf(vorn_status status) {
  for (const StatusEntry& entry : kStatuses) {
    if (entry.status == status) return &entry;
  }
  return nullptr;
}

// A sequence archive of `size` bytes at `archive`, opened in place.
vorn_status OpenSequence(const void* archive, size_t size, engine::SequenceArchive& sequence) {
  return libvorn::Public(engine::OpenSequenceBuffer(static_cast<const uint8_t*>(archive), size, sequence));
}

// Only chooses the path to take: the tables are looked at when OpenSequence opens the archive, so
// a true result can still end in an error status.
bool IsSequence(const void* archive, size_t size) {
  return engine::KindOfHead(static_cast<const uint8_t*>(archive), size) == engine::ArchiveKind::kSequence;
}

// The facts of the archive of `size` bytes at `archive`.
vorn_status FactsOf(const void* archive, size_t size, engine::ArchiveFacts& facts) {
  const auto* bytes = static_cast<const uint8_t*>(archive);
  // The last byte is handed over separately; with size 0 there is none, and reading bytes[size -
  // 1] would be out of bounds, so 0 stands in.
  return libvorn::Public(engine::ArchiveFactsFrom(bytes, size, size > 0 ? bytes[size - 1] : 0, facts));
}

bool IsFastq(const void* archive, size_t size) {
  return engine::KindOfHead(static_cast<const uint8_t*>(archive), size) == engine::ArchiveKind::kFastq;
}

// A FASTQ archive of `size` bytes at `archive`, opened in place; refused as
// no archive where the kind is not linked.
vorn_status OpenFastq(const void* archive, size_t size, std::unique_ptr<engine::FastqSource>& fastq) {
  const engine::FastqKind* kind = engine::LinkedFastqKind();
  if (kind == nullptr) return VORN_ERROR_NOT_ARCHIVE;
  return libvorn::Public(kind->openBuffer(static_cast<const uint8_t*>(archive), size, fastq));
}

// vorn_decompress of a FASTQ archive: its table, the room, its blocks.
vorn_status DecompressFastq(const void* archive, size_t size, void* dst, size_t capacity, size_t* dst_size) {
  std::unique_ptr<engine::FastqSource> fastq;
  const vorn_status status = OpenFastq(archive, size, fastq);
  if (status != VORN_OK) return status;
  // Set before the capacity check, so a caller that gets VORN_ERROR_DST_TOO_SMALL still learns the
  // size; the same order holds in the other functions here that fill a buffer.
  if (dst_size != nullptr) *dst_size = engine::SizeOrMost(fastq->size());
  if (fastq->size() > capacity) return VORN_ERROR_DST_TOO_SMALL;
  auto* out = static_cast<uint8_t*>(dst);
  // Where the next piece goes. The lambda advances it by reference, so the pieces have to arrive
  // in file order and one at a time: pieces of 100 and then 50 bytes land at out and out + 100 and
  // leave it at 150.
  size_t at = 0;
  return libvorn::Public(fastq->Restore([&](const uint8_t* bytes, size_t n) {
    // memcpy must not be given a null pointer even for zero bytes, and dst may be null when
    // capacity is 0.
    if (n > 0) std::memcpy(out + at, bytes, n);
    at += n;
    return true;
  }, engine::PlanFor(engine::Work::kFastq, fastq->size(), engine::ThreadsToPlan(engine::kThreadsFromEnvironment)).threads));
}

// vorn_decompress of a sequence archive: its tables, the room, its codes.
vorn_status DecompressSequence(const void* archive, size_t size, void* dst, size_t capacity,
                               size_t* dst_size) {
  engine::SequenceArchive sequence;
  const vorn_status status = OpenSequence(archive, size, sequence);
  if (status != VORN_OK) return status;
  if (dst_size != nullptr) *dst_size = engine::SizeOrMost(sequence.size());
  if (sequence.size() > capacity) return VORN_ERROR_DST_TOO_SMALL;
  // An empty result passes the capacity check even with a null dst and capacity 0, so it returns
  // before dst is handed to Read. Past this point the cast of the size loses nothing, as the size
  // is at most capacity, a size_t.
  if (sequence.size() == 0) return VORN_OK;
  return libvorn::Public(sequence.Read(0, static_cast<uint8_t*>(dst), static_cast<size_t>(sequence.size())));
}

}  // namespace

extern "C" {

const char* vorn_status_text(vorn_status status) {
  // The cast relies on vorn_status and engine::Status giving the same number to the same outcome;
  // a change to one enum has to be made in the other.
  return engine::StatusText(static_cast<engine::Status>(status));
}

const char* vorn_status_name(vorn_status status) {
  const StatusEntry* entry = EntryOf(status);
  return entry != nullptr ? entry->name : nullptr;
}

// The longest head plus one byte for each source byte. When that sum would wrap around size_t the
// result is 0, so a caller has to test for 0 before allocating; an empty source gives
// kLongestHead, not 0.
size_t vorn_compress_bound(size_t src_size) {
  constexpr size_t kMost = engine::kLongestHead;
  if (src_size > std::numeric_limits<size_t>::max() - kMost) return 0;
  return kMost + src_size;
}

// Reads src twice: the listing is gathered first and fixes the head and the archive size, then the
// bytes are encoded with it. The source therefore has to stay the same during the call. A dst that
// is too small is refused before anything is written to it, while VORN_ERROR_CHANGED can come
// after the head and codes are already there.
vorn_status vorn_compress(const void* src, size_t src_size, void* dst, size_t dst_capacity,
                          size_t* dst_size) {
  if (Missing(src, src_size) || Missing(dst, dst_capacity)) return VORN_ERROR_ARGUMENT;
  const auto* values = static_cast<const uint8_t*>(src);
  engine::Listing listing;
  listing.Add(values, src_size);
  listing.Finish();
  const uint64_t size = listing.ArchiveSize();
  if (dst_size != nullptr) *dst_size = engine::SizeOrMost(size);
  if (size > dst_capacity) return VORN_ERROR_DST_TOO_SMALL;

  auto* out = static_cast<uint8_t*>(dst);
  const size_t headSize = listing.WriteHead(out);
  const engine::CodeEncoder encoder = listing.MakeEncoder();
  // The encoder is built from the first pass, so a failure here means the bytes no longer fit that
  // listing. The Matches call below then compares the length and last byte with what the listing
  // recorded.
  if (!engine::EncodeSpan(encoder, values, src_size, out + headSize)) return VORN_ERROR_CHANGED;
  const uint8_t last = src_size > 0 ? values[src_size - 1] : 0;
  return listing.Matches(src_size, last) ? VORN_OK : VORN_ERROR_CHANGED;
}

vorn_status vorn_compress_kind(const void* src, size_t src_size, void* dst, size_t dst_capacity,
                               size_t* dst_size, vorn_kind kind) {
  engine::Kind engineKind = engine::Kind::kPlain;
  // KindOf comes last in the condition and sets engineKind only for a known kind, so the code
  // below never runs with an unrecognised one.
  if (Missing(src, src_size) || Missing(dst, dst_capacity) || !libvorn::KindOf(kind, engineKind)) {
    return VORN_ERROR_ARGUMENT;
  }
  // The plain kind is encoded straight into dst. The others are built in a vector first and then
  // copied, so for a while the whole archive takes memory beside dst, and its size is known only
  // after the work is done.
  if (engineKind == engine::Kind::kPlain) return vorn_compress(src, src_size, dst, dst_capacity, dst_size);
  std::vector<uint8_t> archive;
  const vorn_status status =
      libvorn::Public(engine::CompressBuffer(static_cast<const uint8_t*>(src), src_size, engineKind, archive));
  if (status != VORN_OK) return status;
  if (dst_size != nullptr) *dst_size = archive.size();
  if (archive.size() > dst_capacity) return VORN_ERROR_DST_TOO_SMALL;
  if (!archive.empty()) std::memcpy(dst, archive.data(), archive.size());
  return VORN_OK;
}

// Opens the archive far enough to learn the size, without restoring its contents. The FASTQ and
// sequence kinds are tried first, and what is neither goes to the plain reader, which also
// supplies the error status for bytes that are no archive.
vorn_status vorn_restored_size(const void* archive, size_t archive_size, uint64_t* size) {
  if (Missing(archive, archive_size)) return VORN_ERROR_ARGUMENT;
  if (IsFastq(archive, archive_size)) {
    std::unique_ptr<engine::FastqSource> fastq;
    vorn_status status;
    // Opening may allocate, and no exception may cross into C. The status is declared outside the
    // try so that running out of memory also reaches the line that sets *size to 0.
    try {
      status = OpenFastq(archive, archive_size, fastq);
    } catch (const std::bad_alloc&) {
      status = VORN_ERROR_NO_MEMORY;
    }
    // The status is tested first because fastq is dereferenced only after a successful open.
    if (size != nullptr) *size = status == VORN_OK ? fastq->size() : 0;
    return status;
  }
  if (IsSequence(archive, archive_size)) {
    engine::SequenceArchive sequence;
    vorn_status status;
    try {
      status = OpenSequence(archive, archive_size, sequence);
    } catch (const std::bad_alloc&) {
      status = VORN_ERROR_NO_MEMORY;
    }
    if (size != nullptr) *size = status == VORN_OK ? sequence.size() : 0;
    return status;
  }
  engine::ArchiveFacts facts;
  const vorn_status status = FactsOf(archive, archive_size, facts);
  if (size != nullptr) *size = facts.restored;
  return status;
}

vorn_status vorn_decompress(const void* archive, size_t archive_size, void* dst,
                            size_t dst_capacity, size_t* dst_size) {
  if (Missing(archive, archive_size) || Missing(dst, dst_capacity)) return VORN_ERROR_ARGUMENT;
  if (IsFastq(archive, archive_size)) {
    try {
      return DecompressFastq(archive, archive_size, dst, dst_capacity, dst_size);
    } catch (const std::bad_alloc&) {
      return VORN_ERROR_NO_MEMORY;
    }
  }
  if (IsSequence(archive, archive_size)) {
    try {
      return DecompressSequence(archive, archive_size, dst, dst_capacity, dst_size);
    } catch (const std::bad_alloc&) {
      return VORN_ERROR_NO_MEMORY;
    }
  }
  const auto* bytes = static_cast<const uint8_t*>(archive);
  engine::ArchiveFacts facts;
  const vorn_status status = FactsOf(archive, archive_size, facts);
  if (status != VORN_OK) return status;
  const Layout& layout = facts.layout;
  // Kept in 64 bits for the comparison with dst_capacity, so that where size_t is narrower a huge
  // length is refused instead of being cut to a small one that seems to fit.
  const uint64_t length = facts.restored;
  if (dst_size != nullptr) *dst_size = engine::SizeOrMost(length);
  if (length > dst_capacity) return VORN_ERROR_DST_TOO_SMALL;
  if (length == 0) return VORN_OK;

  // Maps codes back to byte values; it has to be filled from the layout before the decoder is
  // built on it.
  uint16_t symbolOf[256];
  engine::IndexSymbols(layout, symbolOf);
  const engine::CodeDecoder decoder(symbolOf, static_cast<int16_t>(layout.width));
  // Decodes from the first item on. A false result becomes VORN_ERROR_DAMAGED, and dst may by then
  // hold part of the output.
  const bool decoded =
      engine::DecodeSpan(decoder, bytes + layout.codesAt, static_cast<size_t>(layout.codeBytes), 0,
                          static_cast<size_t>(length), static_cast<uint8_t*>(dst));
  return decoded ? VORN_OK : VORN_ERROR_DAMAGED;
}

}  // extern "C"
