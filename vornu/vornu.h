// The decompressor: header check, code table, decoding.
#ifndef VORN_VORNU_VORNU_H
#define VORN_VORNU_VORNU_H

#include <cstdint>
#include <cstdio>

#include "common/sym_table.h"
#include "engine/format/archive.h"

namespace vornu {

extern const char* Input;     // the archive path, argv[1]
extern const char* Output;    // the restored file's path, argv[2]
extern FILE* hfInput;         // the archive, "rb"
extern FILE* hfOutput;        // the restored file, "w+b"
extern int _DEBUG_;           // non-zero: print the "opened successfully" lines
extern uint8_t Hdr[4];        // the first four bytes as read
extern uint8_t SymNo;         // the count byte as read
extern SYM_TABLE* SymStart;   // the table head
extern SYM_TABLE* SymTable;   // the table cursor

// Checks the magic; leaves the archive at offset 4.
void ReadHeader();
// Reads the count byte and the byte-value list; leaves the archive at N + 5.
void CreateSymTable();
// Decodes the packed codes into the output.
void Decode();
// The whole program; returns 0 after a complete run, ends via Terminate(1)
// on failure.
int VornuMain(int argc, char** argv);

// Releases the code table (for in-process harnesses; the program keeps it
// until it ends).
void ReleaseTable();

}  // namespace vornu

#endif  // VORN_VORNU_VORNU_H
