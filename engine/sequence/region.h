// Regions of a sequence archive by name: the index that samtools faidx
// builds for the file the archive restores (its .fai lines), the region
// grammar it reads (NAME, NAME:BEG, NAME:BEG-END, 1-based and inclusive,
// {NAME}:BEG-END for a name that holds a colon, commas in numbers), and
// the bytes it prints for a region, all computed from the archive's
// tables and the residues that the region covers.
#ifndef VORN_ENGINE_REGION_H
#define VORN_ENGINE_REGION_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "engine/sequence/sequence.h"
#include "engine/status.h"

namespace engine {

// One line of a .fai: the name, the bases, the offset of the first base in
// the file, the bases of a line and its bytes with the line end.
struct FaiEntry {
  std::string name;
  uint64_t length = 0;
  uint64_t offset = 0;
  uint64_t lineBases = 0;
  uint64_t lineWidth = 0;
  uint64_t end = 0;  // one past the record's last byte in the file
};

struct FaiIndex {
  std::vector<FaiEntry> entries;                   // in the file's order
  std::unordered_map<std::string, size_t> byName;  // the first entry of each name
  std::vector<std::string> duplicates;             // names seen again, then ignored
};

// Builds the index as samtools faidx does for the file the archive
// restores. Status::kRange with `reason` when samtools refuses the file
// (a record's lines of different lengths, a sequence line outside a
// record, a last record without sequence, no records); Status::kDamaged
// or Status::kIo from reading the residues of an unusual record.
Status BuildFaiIndex(const SequenceArchive& archive, FaiIndex& index, std::string& reason);

// The .fai text: one line per entry, fields separated by tabs.
std::string FormatFai(const FaiIndex& index);

// A region resolved against an index: the entry and 0-based [begin, end),
// begin -1 for a region that samtools reads as empty (BEG 0 before a
// hyphen).
struct RegionSpan {
  size_t entry = 0;
  int64_t begin = 0;
  int64_t end = 0;
};

// Parses `text` as samtools faidx reads a region, the names looked up in
// `index`: Status::kNoRecord for no entry of that name or BEG past END,
// Status::kRegion for unexpected text after the coordinates, an unmatched
// brace or an ambiguous name. `reason` says what is wrong when it is not kOk.
Status ParseRegion(std::string_view text, const FaiIndex& index, RegionSpan& span, std::string& reason);

// The number that samtools reads at `text` (spaces first, a sign, digits
// with commas, a fraction, an exponent or k/M/G); `used` is the characters
// read, 0 when there are no digits.
int64_t ParseRegionNumber(std::string_view text, size_t& used);

// The bases of `span` clipped to its entry, as samtools fetches them:
// from the entry's offset by its line layout, the graphic bytes only.
// `sequence` takes them piece by piece. `truncated` is set when the end
// was past the entry's length.
Status FetchRegion(const SequenceArchive& archive, const FaiIndex& index,
                   const RegionSpan& span,
                   const std::function<bool(const uint8_t*, size_t)>& sequence,
                   bool& truncated);

// Wraps a region's bases into lines of `width` for printing.
class FastaLines {
 public:
  explicit FastaLines(std::string& out, size_t width = 60) : out_(out), width_(width) {}
  void Add(const uint8_t* bases, size_t n);
  void End();  // the last line's end
 private:
  std::string& out_;
  size_t width_;
  size_t column_ = 0;
};

}  // namespace engine

#endif  // VORN_ENGINE_REGION_H
