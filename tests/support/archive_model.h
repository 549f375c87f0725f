// A second, deliberately plain reading of an archive: what vornu must do
// with any bytes given as an archive. The fuzz targets and the fault tests
// compare the real program with it, so it is written bit by bit from the
// format, sharing no code with vornu or BitIO.
#ifndef VORN_TESTS_SUPPORT_ARCHIVE_MODEL_H
#define VORN_TESTS_SUPPORT_ARCHIVE_MODEL_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "common/console.h"

namespace archivemodel {

struct Outcome {
  int status = 0;        // 0 restored, 1 refused
  std::string message;   // status 1: the text vornu's output ends with
  std::string restored;  // the restored bytes; status 1: those decoded before the refusal
};

inline Outcome Refused(const char* message, std::string decoded = {}) {
  return Outcome{1, message, std::move(decoded)};
}

// Bit `bit` of the packed codes, counted from the most significant bit of
// the first byte.
inline int BitAt(const uint8_t* data, uint64_t bit) {
  return (data[bit / 8] >> (7 - bit % 8)) & 1;
}

inline unsigned CodeAt(const uint8_t* data, uint64_t start, int width) {
  unsigned code = 0;
  for (int i = 0; i < width; ++i) code = (code << 1) | static_cast<unsigned>(BitAt(data, start + static_cast<uint64_t>(i)));
  return code;
}

// Codes of `width` bits packed bit by bit, most significant first, the last
// byte's unused low bits zero: the packed codes of an archive.
inline std::vector<uint8_t> PackCodes(const std::vector<uint8_t>& codes, int width) {
  std::vector<uint8_t> out((codes.size() * static_cast<size_t>(width) + 7) / 8, 0);
  uint64_t bit = 0;
  for (uint8_t c : codes) {
    for (int b = width - 1; b >= 0; --b, ++bit) {
      if ((c >> b) & 1) out[bit / 8] = static_cast<uint8_t>(out[bit / 8] | (0x80 >> (bit % 8)));
    }
  }
  return out;
}

inline Outcome Decode(const uint8_t* archive, size_t size) {
  if (size < 4) return Refused(msg::kUnableToReadHeader);
  if (std::memcmp(archive, "KOVA", 4) != 0) return Refused(msg::kNotArchive);
  if (size < 5) return Refused(msg::kCountByteMissing);
  const size_t entries = static_cast<size_t>(archive[4]) + 1;
  if (size < 5 + entries) return Refused(msg::kListShort);
  const uint8_t* list = archive + 5;
  const uint8_t* data = list + entries;
  const uint64_t bytes = size - 5 - entries;

  int width = 0;
  while ((size_t{1} << width) < entries) ++width;

  Outcome result;
  if (width == 0) {
    // No codes at all: only the archive of an empty file restores.
    if (list[0] == 0 && bytes == 0) return result;
    return Refused(msg::kLogicalError);
  }
  if (bytes == 0) return result;

  const uint64_t totalBits = bytes * 8;
  const uint64_t lastByteAt = totalBits - 8;
  auto emit = [&](uint64_t start) {
    const unsigned code = CodeAt(data, start, width);
    if (code >= entries) return false;
    result.restored += static_cast<char>(list[code]);
    return true;
  };

  // Every code up to the first one with a bit in the last byte is data.
  uint64_t at = 0;
  for (;;) {
    const bool reachesLast = at + static_cast<uint64_t>(width) > lastByteAt;
    if (!emit(at)) return Refused(msg::kLogicalError, std::move(result.restored));
    at += static_cast<uint64_t>(width);
    if (reachesLast) break;
  }
  // After it, the last byte's further codes are data while the whole codes
  // left in it are not all zero bits (zero bits there are the fill).
  while (totalBits - at >= static_cast<uint64_t>(width)) {
    const uint64_t whole = (totalBits - at) / static_cast<uint64_t>(width) * static_cast<uint64_t>(width);
    bool allZero = true;
    for (uint64_t i = 0; i < whole; ++i) allZero = allZero && BitAt(data, at + i) == 0;
    if (allZero) break;
    if (!emit(at)) return Refused(msg::kLogicalError, std::move(result.restored));
    at += static_cast<uint64_t>(width);
  }
  return result;
}

inline Outcome Decode(const std::string& archive) {
  return Decode(reinterpret_cast<const uint8_t*>(archive.data()), archive.size());
}

}  // namespace archivemodel

#endif  // VORN_TESTS_SUPPORT_ARCHIVE_MODEL_H
