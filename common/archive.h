// The archive format shared by vorn and vornu:
//   "KOVA" | count byte (entries - 1) | byte-value list | packed codes
// Code i stands for the i-th listed byte value; every code has the same
// width, the smallest b with 2^b >= the number of listed values.
#ifndef VORN_COMMON_ARCHIVE_H
#define VORN_COMMON_ARCHIVE_H

#include <cstdint>

inline constexpr char kMagic[] = "KOVA";  // four bytes on disk, no terminator
inline constexpr int kMagicSize = 4;

// One code-table entry; a table is a singly linked list in ascending Code.
struct SYM_TABLE {
  uint8_t Symbol;    // the byte value
  uint16_t CodeLen;  // the code width, the same in every entry
  uint8_t Code;      // the code: the entry's position in the list
  SYM_TABLE* Next;   // the next entry, or null
};

// The smallest b >= 0 with 2^b >= symbols (0 for 0 or 1 symbol).
int CodeWidth(int symbols);

// A new entry from the heap, or null when memory is exhausted.
SYM_TABLE* NewSymEntry();

// Frees a table's entries (the programs keep theirs until they end; an
// in-process harness releases them between runs) and nulls the head.
void ReleaseSymTable(SYM_TABLE*& head);

#endif  // VORN_COMMON_ARCHIVE_H
