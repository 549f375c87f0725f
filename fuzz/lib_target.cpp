// Fuzz target: any bytes as an archive for the library. vorn_decompress
// and a vorn_reader over a file of those bytes must never crash or read
// outside the archive, and must agree with the plain reading in
// tests/support/archive_model.h: the same restored bytes, or the status
// that stands for vornu's refusal; a range read fails exactly when it holds
// a code without a value; vorn_decompress_file on several threads restores
// the same.
#include <vorn.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/format/archive.h"
#include "fuzz/harness.h"
#include "support/archive_model.h"
#include "support/lib_calls.h"

namespace {

// The archive's codes, one per restored byte: the same archive with the
// list replaced by the values 0 .. 2^width - 1, which keeps the width and
// gives every code a value, read by the model.
std::string CodesOf(const uint8_t* data, size_t size) {
  int width = 0;
  while ((1 << width) < data[4] + 1) ++width;
  const size_t codesAt = 5 + static_cast<size_t>(data[4]) + 1;
  std::string identity("KOVA");
  identity += static_cast<char>((1 << width) - 1);
  for (int code = 0; code < (1 << width); ++code) identity += static_cast<char>(code);
  identity.append(reinterpret_cast<const char*>(data) + codesAt, size - codesAt);
  return archivemodel::Decode(identity).restored;
}

// The reader opens sequence archives too, which the plain model does not
// describe (fuzz_sequence checks their contents): here only that every
// answer is a status, the whole file reads, and nothing past its end does;
// and that the in-memory functions and the file function read the archive
// as the reader does (`inMemory`: vorn_decompress's result).
void CheckSequenceReader(const std::string& path, const uint8_t* data, size_t size,
                         const testsupport::LibResult& inMemory) {
  vorn_reader* reader = nullptr;
  const vorn_status opened = vorn_reader_open(path.c_str(), &reader);
  FUZZ_CHECK(opened == VORN_OK || opened == VORN_ERROR_DAMAGED || opened == VORN_ERROR_NOT_ARCHIVE,
             data, size, "sequence reader open: " + std::string(vorn_status_text(opened)));
  uint64_t sized = 0;
  FUZZ_CHECK(vorn_restored_size(data, size, &sized) == opened, data, size, "vorn_restored_size of a sequence archive");
  if (opened != VORN_OK) {
    FUZZ_CHECK(inMemory.status == opened, data, size, "vorn_decompress of a sequence archive");
    return;
  }
  const uint64_t length = vorn_reader_size(reader);
  FUZZ_CHECK(sized == length, data, size, "vorn_restored_size " + std::to_string(sized));
  std::string whole(static_cast<size_t>(length), '\0');
  const vorn_status read = vorn_reader_read(reader, 0, whole.data(), whole.size());
  FUZZ_CHECK(read == VORN_OK || read == VORN_ERROR_DAMAGED, data, size,
             "sequence reader read: " + std::string(vorn_status_text(read)));
  FUZZ_CHECK(inMemory.status == read, data, size,
             std::string("vorn_decompress of a sequence archive: ") + vorn_status_text(inMemory.status));
  if (read == VORN_OK) FUZZ_CHECK(inMemory.bytes == whole, data, size, "vorn_decompress: other bytes");
  uint8_t byte = 0;
  FUZZ_CHECK(vorn_reader_read(reader, length, &byte, 1) == VORN_ERROR_RANGE, data, size,
             "sequence reader past the end");
  vorn_reader_close(reader);
}

// The kinds the plain model does not describe: the sequence and the FASTQ
// archive (one magic apart from vorn's, so a flipped bit reaches them).
bool IsCheckedKind(const uint8_t* data, size_t size) {
  const std::optional<engine::ArchiveKind> kind = engine::KindOfHead(data, size);
  return kind.has_value() && *kind != engine::ArchiveKind::kCodes;
}

void CheckReader(const uint8_t* data, size_t size, vorn_status expectedOpen) {
  static const std::string path = fuzzharness::Path("lib-archive");
  fuzzharness::WriteBytes(path, data, size);
  vorn_reader* reader = nullptr;
  const vorn_status opened = vorn_reader_open(path.c_str(), &reader);
  FUZZ_CHECK(opened == expectedOpen, data, size,
             "reader open: " + std::string(vorn_status_text(opened)));
  if (opened != VORN_OK) return;

  const uint64_t length = vorn_reader_size(reader);
  const std::string codes = length > 0 ? CodesOf(data, size) : std::string();
  FUZZ_CHECK(codes.size() == length, data, size, "reader size " + std::to_string(length));
  const uint8_t* list = data + 5;
  const unsigned entries = static_cast<unsigned>(data[4]) + 1;

  // Whole, edge and scattered ranges, from a generator seeded by the input.
  uint64_t state = size * 0x9E3779B97F4A7C15u + (size > 5 ? data[size - 1] : 0);
  auto next = [&state](uint64_t bound) {
    state = state * 6364136223846793005u + 1442695040888963407u;
    return bound == 0 ? 0 : (state >> 33) % bound;
  };
  struct Range {
    uint64_t offset, count;
  };
  std::vector<Range> ranges = {{0, length}, {length, 0}, {length / 3, length / 2}};
  if (length > 0) ranges.push_back({length - 1, 1});
  for (int i = 0; i < 6; ++i) {
    const uint64_t offset = next(length + 1);
    ranges.push_back({offset, next(length - offset + 1)});
  }
  for (const Range& range : ranges) {
    std::unique_ptr<uint8_t[]> dst(new uint8_t[range.count + 1]);
    const vorn_status status = vorn_reader_read(reader, range.offset, dst.get(), range.count);
    bool holdsBadCode = false;
    std::string expected;
    for (uint64_t k = range.offset; k < range.offset + range.count; ++k) {
      const unsigned code = static_cast<uint8_t>(codes[k]);
      holdsBadCode = holdsBadCode || code >= entries;
      if (code < entries) expected += static_cast<char>(list[code]);
    }
    const std::string where = std::to_string(range.offset) + "+" + std::to_string(range.count);
    FUZZ_CHECK(status == (holdsBadCode ? VORN_ERROR_DAMAGED : VORN_OK), data, size,
               where + ": " + vorn_status_text(status));
    if (status == VORN_OK) {
      FUZZ_CHECK(std::string(reinterpret_cast<char*>(dst.get()), range.count) == expected, data,
                 size, where + ": other bytes");
    }
  }
  uint8_t byte;
  FUZZ_CHECK(vorn_reader_read(reader, length, &byte, 1) == VORN_ERROR_RANGE, data, size,
             "past the end");
  vorn_reader_close(reader);
}

// vorn_decompress_file on three threads, in chunks of 16 codes: the status
// and bytes of vorn_decompress (a file restores as the same bytes in
// memory).
void CheckFileOnThreads(const uint8_t* data, size_t size, const testsupport::LibResult& inMemory) {
  static const std::string path = fuzzharness::Path("lib-archive");
  static const std::string restored = fuzzharness::Path("lib-restored");
  fuzzharness::WriteBytes(path, data, size);
  fuzzharness::UseThreads(true);
  const vorn_status status = vorn_decompress_file_threads(path.c_str(), restored.c_str(), 3);
  fuzzharness::UseThreads(false);
  FUZZ_CHECK(status == inMemory.status, data, size,
             std::string("vorn_decompress_file_threads: ") + vorn_status_text(status));
  if (status == VORN_OK) {
    FUZZ_CHECK(fuzzharness::ReadBytes(restored) == inMemory.bytes, data, size, "file on threads: other bytes");
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzharness::Init();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzharness::Init();
  const std::string archive(reinterpret_cast<const char*>(data), size);
  const testsupport::LibResult got = testsupport::LibDecompress(archive);
  if (IsCheckedKind(data, size)) {
    static const std::string path = fuzzharness::Path("lib-archive");
    fuzzharness::WriteBytes(path, data, size);
    CheckSequenceReader(path, data, size, got);
    CheckFileOnThreads(data, size, got);
    return 0;
  }
  const archivemodel::Outcome expected = archivemodel::Decode(data, size);
  FUZZ_CHECK(got.status == testsupport::StatusFor(expected), data, size,
             std::string("vorn_decompress: ") + vorn_status_text(got.status));
  if (got.status == VORN_OK) FUZZ_CHECK(got.bytes == expected.restored, data, size, "other bytes");

  uint64_t length = 0;
  const vorn_status sized = vorn_restored_size(data, size, &length);
  FUZZ_CHECK(length <= uint64_t{8} * size, data, size, "restored size " + std::to_string(length));
  // Only codes without a value pass vorn_restored_size and fail decoding.
  const bool badCode = got.status == VORN_ERROR_DAMAGED && sized == VORN_OK;
  FUZZ_CHECK(sized == got.status || (badCode && data[4] != 0), data, size,
             std::string("vorn_restored_size: ") + vorn_status_text(sized));
  CheckReader(data, size, sized);
  CheckFileOnThreads(data, size, got);
  return 0;
}
