// One block of the FASTQ archive: the records of a stretch of the file,
// parsed, split into five streams and each stream coded with the field's
// codecs (htscodecs): the header lines with the name tokeniser, the
// qualities with fqzcomp's context model, the bases as 2-bit codes under
// rANS 4x16 with the other letters and lowercase as runs, the lengths
// under rANS. Encoding decodes what it wrote and compares it with the
// block's bytes, falling back to plainer codecs where a codec does not give
// them back, so that no archive restores other bytes than it was given.
#ifndef VORN_ENGINE_FASTQ_BLOCK_H
#define VORN_ENGINE_FASTQ_BLOCK_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/status.h"

namespace engine::fastq {

// The streams of a block, in their order in the archive.
enum Stream : int { kNames = 0, kLengths = 1, kBases = 2, kExtras = 3, kQualities = 4 };
inline constexpr int kStreams = 5;

// How a stream is coded. The values are those on disk.
enum class Codec : uint8_t {
  kStored = 0,  // the bytes as they are
  kRans0 = 1,   // rANS 4x16, order 0
  kRans1 = 2,   // rANS 4x16, order 1
  kTok3 = 3,    // the name tokeniser (header lines, each ended by LF)
  kFqz = 4,     // fqzcomp's quality model
};
inline constexpr uint8_t kLastCodec = 4;

// A record as the parser finds it: offsets from the start of the block's
// text (the header after '@', the bases, the qualities), all lines without
// their line ends.
struct ParsedRecord {
  size_t at = 0;  // the '@'
  size_t headerAt = 0, headerLength = 0;
  size_t sequenceAt = 0, length = 0;
  size_t qualityAt = 0;
  size_t end = 0;            // one past its last line end (or the file's end)
  bool plusRepeats = false;  // the '+' line repeats the header
};

// What every block of one file shares: its line ends, and whether its last
// line has none (which only the last block's last record can show).
struct BlockShape {
  bool crlf = false;
  bool unterminated = false;  // this block ends the file without a line end
};

struct EncodedBlock {
  std::vector<uint8_t> data;             // the streams, one after another
  uint32_t coded[kStreams] = {};         // bytes of each stream in `data`
  uint32_t raw[kStreams] = {};           // bytes of each stream before coding
  Codec codecs[kStreams] = {};
  uint64_t restoredCheck = 0;            // of the block's text
  uint64_t dataCheck = 0;                // of `data`
};

// Codes the `count` records of `text` (the block's `n` bytes: records[0].at
// is 0 and the last one ends at n). False only when memory runs short.
bool EncodeBlock(const uint8_t* text, size_t n, const ParsedRecord* records, size_t count,
                 const BlockShape& shape, EncodedBlock& out);

// What a block's table entry tells its decoder.
struct BlockFacts {
  uint64_t records = 0;
  uint64_t restoredBytes = 0;
  uint32_t coded[kStreams] = {};
  uint32_t raw[kStreams] = {};
  Codec codecs[kStreams] = {};
};

// A decoded block: its text, and where each record's parts lie in it.
struct DecodedBlock {
  std::string text;
  std::vector<ParsedRecord> records;
};

// Decodes a block's streams (`data`: the bytes the facts describe) into its
// text and records. Status::kDamaged when a stream does not decode to the
// sizes the facts and the other streams give; Status::kNoMemory. The
// caller compares the text with the block's check.
Status DecodeBlock(const uint8_t* data, const BlockFacts& facts, const BlockShape& shape,
                        DecodedBlock& out);

// Where a record lies in the file, and its name: what samtools' .fai of a
// FASTQ file gives.
struct RecordPlace {
  std::string name;
  uint64_t length = 0;      // bases
  uint64_t at = 0;          // its '@'
  uint64_t sequenceAt = 0;  // its first base
  uint64_t qualityAt = 0;   // its first quality
};

// Appends the places of a block's records, the block starting at `at` of
// the file, from its header lines and lengths alone (the bases and
// qualities are not decoded). Status::kDamaged as DecodeBlock.
Status DecodePlaces(const uint8_t* data, const BlockFacts& facts, const BlockShape& shape, uint64_t at,
                         std::vector<RecordPlace>& places);

// The smallest restored size of `records` records: "@\n\n+\n\n" each, one
// byte less without the last line end; the decoder's bounds use it.
inline uint64_t SmallestRecordBytes(bool crlf) { return crlf ? 10 : 6; }

// The name of a header: its text up to the first space or tab.
inline std::string_view NameOf(std::string_view header) {
  const size_t cut = header.find_first_of(" \t");
  return cut == std::string_view::npos ? header : header.substr(0, cut);
}

}  // namespace engine::fastq

#endif  // VORN_ENGINE_FASTQ_BLOCK_H
