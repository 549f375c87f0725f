// The programs' code table: the listed byte values and their codes as a
// linked list, in the order the archive lists them (the codes themselves
// come from the engine's list, engine/format/archive.h).
#ifndef VORN_COMMON_SYM_TABLE_H
#define VORN_COMMON_SYM_TABLE_H

#include <cstdint>

// One code-table entry; a table is a singly linked list in ascending Code.
struct SYM_TABLE {
  uint8_t Symbol;    // the byte value
  uint16_t CodeLen;  // the code width, the same in every entry
  uint8_t Code;      // the code: the entry's position in the list
  SYM_TABLE* Next;   // the next entry, or null
};

// A new entry from the heap, or null when memory is exhausted.
SYM_TABLE* NewSymEntry();

// Frees a table's entries (the programs keep theirs until they end; an
// in-process harness releases them between runs) and nulls the head.
void ReleaseSymTable(SYM_TABLE*& head);

#endif  // VORN_COMMON_SYM_TABLE_H
