// The archive format shared by vorn and vornu:
//   "KOVA" | count byte (entries - 1) | byte-value list | packed codes
// Code i stands for the i-th listed byte value; every code has the same
// width, the smallest b with 2^b >= the number of listed values.
#ifndef VORN_ENGINE_ARCHIVE_H
#define VORN_ENGINE_ARCHIVE_H

#include <cstddef>
#include <cstdint>
#include <optional>

namespace engine {

inline constexpr char kMagic[] = "KOVA";  // four bytes on disk, no terminator
inline constexpr int kMagicSize = 4;

// The archive family: every archive begins with one of three magics.
enum class ArchiveKind {
  kCodes,     // "KOVA", the byte-value list, fixed-width codes (vorn's archive)
  kSequence,  // "KOVS", tables around an embedded codes archive (engine/sequence/sequence.h)
  kFastq,     // "KOVQ", blocks of FASTQ records (engine/fastq/fastq.h; read where it is linked)
};

// Which kind of archive the first `got` bytes of a file begin, by its
// magic; nullopt for no archive (fewer than kMagicSize bytes, another
// magic). Every front end and reader asks this, so that a new kind is
// known everywhere at once.
std::optional<ArchiveKind> KindOfHead(const uint8_t* head, size_t got);

// The smallest b >= 0 with 2^b >= symbols (0 for 0 or 1 symbol).
int CodeWidth(int symbols);

// The byte-value list that vorn writes for a file of `length` bytes whose
// values are those with a non-zero `count` and whose last byte is
// `lastByte`: ascending, with the cases that a position-only reader could
// not restore mended. An empty file lists the one value 0x00 (and has no
// codes). A file of one value lists it twice and is written as code 1, so
// its codes are never the zero fill. When the last code would be 0 and
// begin inside the last packed byte, after its first bit, it would look like
// zero fill: the two lowest values then trade codes, so that the last byte's
// value gets code 1. Returns the number of entries (1 to 256); code i stands
// for list[i], and a value listed twice is written as its later code.
int ListArchiveValues(const uint64_t (&count)[256], uint64_t length, uint8_t lastByte,
                      uint8_t (&list)[257]);

}  // namespace engine

#endif  // VORN_ENGINE_ARCHIVE_H
