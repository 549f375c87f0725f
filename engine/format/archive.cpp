/*
 * Recognises an archive by its first bytes and builds the byte-value list for a new one, where the
 * order of the list decides which code each value gets.
 */
#include "engine/format/archive.h"

#include <cmath>
#include <cstring>
#include <utility>

#include "engine/fastq/fastq.h"
#include "engine/sequence/sequence.h"

namespace engine {

std::optional<ArchiveKind> KindOfHead(const uint8_t* head, size_t got) {
  static_assert(sizeof kSequenceMagic - 1 == static_cast<size_t>(kMagicSize));
  if (got < static_cast<size_t>(kMagicSize)) return std::nullopt;
  if (std::memcmp(head, kMagic, kMagicSize) == 0) return ArchiveKind::kCodes;
  if (std::memcmp(head, kSequenceMagic, kMagicSize) == 0) return ArchiveKind::kSequence;
  if (std::memcmp(head, kFastqMagic, kMagicSize) == 0) return ArchiveKind::kFastq;
  return std::nullopt;
}

int CodeWidth(int symbols) {
  int bits = 0;
  while (static_cast<double>(symbols) > std::pow(2.0, bits)) ++bits;
  return bits;
}

int ListArchiveValues(const uint64_t (&count)[256], uint64_t length, uint8_t lastByte,
                      uint8_t (&list)[257]) {
  int entries = 0;
  for (int value = 0; value < 256; ++value) {
    if (count[value] != 0) list[entries++] = static_cast<uint8_t>(value);
  }
  if (entries == 0) {
    list[entries++] = 0;
  } else if (entries == 1) {
    list[entries] = list[0];
    ++entries;
  }
  const int bits = CodeWidth(entries);
  if (bits < 1 || bits > 7 || length == 0 || list[0] != lastByte) return entries;
  const uint64_t start = ((length - 1) * static_cast<uint64_t>(bits)) % 8;
  // With 3 entries (2 bits) and 6 bytes, the last code starts at bit 2 of its byte, so as code 0
  // it would read as fill. With 5 bytes it starts at bit 0 and counts anyway, as does a code that
  // crosses into the last byte.
  if (start != 0 && start + static_cast<uint64_t>(bits) <= 8) std::swap(list[0], list[1]);
  return entries;
}

}  // namespace engine
