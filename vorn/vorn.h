// The compressor: a census of the input's byte values, then the archive.
#ifndef VORN_VORN_VORN_H
#define VORN_VORN_VORN_H

#include <cstdint>
#include <cstdio>

#include "common/sym_table.h"
#include "engine/format/archive.h"

namespace vorn {

extern const char* Input;     // the input path, argv[1]
extern const char* Output;    // the archive path, argv[2]
extern FILE* hfInput;         // the input, "rb"
extern FILE* hfOutput;        // the archive, "w+b"
extern int _DEBUG_;           // non-zero: print the "opened successfully" lines
extern uint64_t Count[256];   // non-zero for each byte value that occurs
extern SYM_TABLE* SymTable;   // the table cursor

// What the census saw, checked again by the encoding pass: a file that
// changes between the passes must not give an archive of mixed contents.
extern uint64_t CensusBytes;
extern uint8_t CensusLastByte;

// First pass: fills Count (1 for each value that occurs, else 0),
// CensusBytes and CensusLastByte.
void CountSymbols();
// Second pass: statistics, code table, header, byte-value list, codes.
int VornCompress();
// The whole program; returns 0 after a complete run, ends via Terminate(1)
// on failure.
int VornMain(int argc, char** argv);

// Releases the code table (for in-process harnesses; the program keeps it
// until it ends).
void ReleaseTable();

}  // namespace vorn

#endif  // VORN_VORN_VORN_H
