// Calls of the library's in-memory functions for the tests, with every
// buffer a heap block of exactly the size the call may use, so that the
// sanitizer build catches any access past it; and the library status that
// the plain archive model's outcome stands for.
#ifndef VORN_TESTS_SUPPORT_LIB_CALLS_H
#define VORN_TESTS_SUPPORT_LIB_CALLS_H

#include <vorn.h>

#include <cstring>
#include <memory>
#include <string>

#include "support/archive_model.h"

namespace testsupport {

struct LibResult {
  vorn_status status = VORN_OK;
  std::string bytes;  // the archive or the restored file (VORN_OK only)
};

inline std::unique_ptr<uint8_t[]> ExactCopy(const std::string& bytes) {
  std::unique_ptr<uint8_t[]> block(new uint8_t[bytes.size()]);
  if (!bytes.empty()) std::memcpy(block.get(), bytes.data(), bytes.size());
  return block;
}

inline LibResult LibCompress(const std::string& data) {
  const std::unique_ptr<uint8_t[]> src = ExactCopy(data);
  const size_t bound = vorn_compress_bound(data.size());
  std::unique_ptr<uint8_t[]> dst(new uint8_t[bound]);
  size_t size = 0;
  LibResult result;
  result.status = vorn_compress(src.get(), data.size(), dst.get(), bound, &size);
  if (result.status == VORN_OK) result.bytes.assign(reinterpret_cast<char*>(dst.get()), size);
  return result;
}

// Asks for the restored size with no room first, then restores into a
// block of exactly that size.
inline LibResult LibDecompress(const std::string& archive) {
  const std::unique_ptr<uint8_t[]> src = ExactCopy(archive);
  size_t size = 0;
  LibResult result;
  result.status = vorn_decompress(src.get(), archive.size(), nullptr, 0, &size);
  if (result.status != VORN_ERROR_DST_TOO_SMALL) return result;
  std::unique_ptr<uint8_t[]> dst(new uint8_t[size]);
  result.status = vorn_decompress(src.get(), archive.size(), dst.get(), size, &size);
  if (result.status == VORN_OK) result.bytes.assign(reinterpret_cast<char*>(dst.get()), size);
  return result;
}

// The library's status for what vornu does with an archive: refusals of
// the header are "not an archive", the others "damaged".
inline vorn_status StatusFor(const archivemodel::Outcome& outcome) {
  if (outcome.status == 0) return VORN_OK;
  if (outcome.message == msg::kUnableToReadHeader || outcome.message == msg::kNotArchive ||
      outcome.message == msg::kCountByteMissing) {
    return VORN_ERROR_NOT_ARCHIVE;
  }
  return VORN_ERROR_DAMAGED;
}

}  // namespace testsupport

#endif  // VORN_TESTS_SUPPORT_LIB_CALLS_H
