// The FASTQ archive's fixed parts on disk: the head and the block table's
// entries (engine/fastq/fastq.h describes the layout; docs/formats.md field by field).
#ifndef VORN_ENGINE_FASTQ_LAYOUT_H
#define VORN_ENGINE_FASTQ_LAYOUT_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/fastq/fastq_block.h"

namespace engine::fastq_layout {

// The seed of the names' hash (a check's seed is 0).
inline constexpr uint64_t kNameSeed = 0x4E414D45;  // "NAME"

// Bits of the names' hashes that the name index keeps for `records`
// records: 8 more than the record count needs, so that a look-up decodes
// a block that does not hold the name once in 256 look-ups or less.
inline int NameBits(uint64_t records) {
  int bits = 8;
  while (bits < 32 && (uint64_t{1} << (bits - 8)) <= records) ++bits;
  return bits;
}

struct Head {
  bool crlf = false;
  bool unterminated = false;
  uint8_t nameCodec = 0;  // 0 stored, 1 rANS 4x16 (of the order it names)
  uint8_t nameBits = 8;   // bits of each name's hash that the name index keeps
  uint64_t length = 0;
  uint64_t records = 0;
  uint64_t blocks = 0;
  uint64_t blockBytes = 0;
  uint64_t largest = 0;  // restored bytes of the largest block
  uint64_t nameEntries = 0;
  uint64_t nameCoded = 0;
  uint64_t nameRaw = 0;
  uint64_t dataBytes = 0;
  uint64_t tableCheck = 0;
  uint64_t nameCheck = 0;
  uint64_t archiveSize = 0;  // computed by ReadHead
};

struct Entry {
  uint64_t firstRecord = 0;
  uint64_t records = 0;
  uint64_t restoredAt = 0;
  uint64_t restoredBytes = 0;
  uint64_t dataAt = 0;  // from the first byte of the block data
  uint64_t dataBytes = 0;
  uint64_t dataCheck = 0;
  uint64_t restoredCheck = 0;
  uint8_t codecs[fastq::kStreams] = {};
  uint32_t coded[fastq::kStreams] = {};
  uint32_t raw[fastq::kStreams] = {};
};

void Put64(std::vector<uint8_t>& out, uint64_t v);
void PutVarint(std::vector<uint8_t>& out, uint64_t v);
uint64_t Get64(const uint8_t* p);
uint32_t Get32(const uint8_t* p);

// Writes the head's kFastqHeadSize bytes (its check last).
void WriteHead(const Head& head, uint8_t* out);
// Reads a head: false when its check fails, its version or flags are not
// known, a reserved byte is not zero, or its sizes overflow.
bool ReadHead(const uint8_t* p, Head& head);

void PutEntry(std::vector<uint8_t>& out, const Entry& entry);
// False for a codec that is not known or bytes after the sizes that are
// not zero.
bool ReadEntry(const uint8_t* p, Entry& entry);

}  // namespace engine::fastq_layout

#endif  // VORN_ENGINE_FASTQ_LAYOUT_H
