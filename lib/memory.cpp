// The in-memory functions and the status texts.
#include <cstring>
#include <limits>

#include "engine/archive.h"
#include "engine/codes.h"
#include "engine/job.h"
#include "engine/listing.h"
#include "lib/vorn.h"

using engine::Layout;

namespace {

// A buffer may be NULL only when it holds no bytes.
bool Missing(const void* buffer, size_t size) { return buffer == nullptr && size > 0; }

// The facts of the archive of `size` bytes at `archive`.
vorn_status FactsOf(const void* archive, size_t size, engine::ArchiveFacts& facts) {
  const auto* bytes = static_cast<const uint8_t*>(archive);
  // The final byte is handed over separately from the bytes; an empty archive passes 0 instead,
  // because bytes[size - 1] would then read before the buffer.
  return engine::ArchiveFactsFrom(bytes, size, size > 0 ? bytes[size - 1] : 0, facts);
}

}  // namespace

extern "C" {

// Each text is a string literal, so the pointer stays valid for the whole run and the caller must
// not free it.
const char* vorn_status_text(vorn_status status) {
  switch (status) {
    case VORN_OK:
      return "success";
    case VORN_ERROR_NOT_ARCHIVE:
      return "not an archive";
    case VORN_ERROR_DAMAGED:
      return "damaged archive";
    case VORN_ERROR_DST_TOO_SMALL:
      return "destination too small";
    case VORN_ERROR_RANGE:
      return "range past the end of the restored file";
    case VORN_ERROR_IO:
      return "input/output error";
    case VORN_ERROR_CHANGED:
      return "input changed while it was being read";
    case VORN_ERROR_NO_MEMORY:
      return "out of memory";
    case VORN_ERROR_ARGUMENT:
      return "a required pointer argument is NULL";
    case VORN_ERROR_NOT_SEQUENCE:
      return "not a sequence archive with records samtools faidx would index";
    case VORN_ERROR_NO_RECORD:
      return "no record of that name";
    case VORN_ERROR_REGION:
      return "not a region";
  }
  // Reached for a number that matches no case, which a C caller can pass, so the result is never
  // NULL.
  return "unknown status";
}

size_t vorn_compress_bound(size_t src_size) {
  constexpr size_t kMost = engine::kLongestHead;
  // Comparing against the maximum less kMost keeps the sum below from wrapping around. A source of
  // 0 bytes gives kMost, so 0 is left to mean that no size_t can hold the bound.
  if (src_size > std::numeric_limits<size_t>::max() - kMost) return 0;
  return kMost + src_size;
}

// Reads the source twice: a census fixes the table and the exact archive size, then the encoder
// writes the codes behind the head. The source must hold still between the passes.
vorn_status vorn_compress(const void* src, size_t src_size, void* dst, size_t dst_capacity,
                          size_t* dst_size) {
  if (Missing(src, src_size) || Missing(dst, dst_capacity)) return VORN_ERROR_ARGUMENT;
  const auto* values = static_cast<const uint8_t*>(src);
  engine::Listing listing;
  listing.Add(values, src_size);
  listing.Finish();
  const uint64_t size = listing.ArchiveSize();
  // Set before the capacity check, so a call with a NULL dst and capacity 0 still learns the size
  // needed.
  if (dst_size != nullptr) *dst_size = engine::SizeOrMost(size);
  // WriteHead and EncodeSpan are given no capacity, so this check must come before both.
  if (size > dst_capacity) return VORN_ERROR_DST_TOO_SMALL;

  auto* out = static_cast<uint8_t*>(dst);
  const size_t headSize = listing.WriteHead(out);
  const engine::CodeEncoder encoder = listing.MakeEncoder();
  if (!engine::EncodeSpan(encoder, values, src_size, out + headSize)) return VORN_ERROR_CHANGED;
  // Read again from the source after encoding, to be compared with what the census saw.
  const uint8_t last = src_size > 0 ? values[src_size - 1] : 0;
  return listing.Matches(src_size, last) ? VORN_OK : VORN_ERROR_CHANGED;
}

vorn_status vorn_restored_size(const void* archive, size_t archive_size, uint64_t* size) {
  if (Missing(archive, archive_size)) return VORN_ERROR_ARGUMENT;
  engine::ArchiveFacts facts;
  const vorn_status status = FactsOf(archive, archive_size, facts);
  // Written even when the status is an error, so the caller must look at the status before using
  // the size.
  if (size != nullptr) *size = facts.restored;
  return status;
}

vorn_status vorn_decompress(const void* archive, size_t archive_size, void* dst,
                            size_t dst_capacity, size_t* dst_size) {
  if (Missing(archive, archive_size) || Missing(dst, dst_capacity)) return VORN_ERROR_ARGUMENT;
  const auto* bytes = static_cast<const uint8_t*>(archive);
  engine::ArchiveFacts facts;
  const vorn_status status = FactsOf(archive, archive_size, facts);
  if (status != VORN_OK) return status;
  const Layout& layout = facts.layout;
  const uint64_t length = facts.restored;
  if (dst_size != nullptr) *dst_size = engine::SizeOrMost(length);
  // Compared in 64 bits; once past this, length fits in size_t and the casts below lose nothing.
  if (length > dst_capacity) return VORN_ERROR_DST_TOO_SMALL;
  // An empty file needs no decoder, and dst may be NULL here.
  if (length == 0) return VORN_OK;

  uint16_t symbolOf[256];
  engine::IndexSymbols(layout, symbolOf);
  const engine::CodeDecoder decoder(symbolOf, static_cast<int16_t>(layout.width));
  const bool decoded =
      engine::DecodeSpan(decoder, bytes + layout.codesAt, static_cast<size_t>(layout.codeBytes), 0,
                          static_cast<size_t>(length), static_cast<uint8_t*>(dst));
  // The layout was accepted earlier, so damage in the codes themselves shows up only here, after
  // dst_size was set.
  return decoded ? VORN_OK : VORN_ERROR_DAMAGED;
}

}  // extern "C"
