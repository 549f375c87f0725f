// A run's two files: opening them with their console lines, and closing
// them on every way out (input first, then output).
#ifndef VORN_COMMON_FILES_H
#define VORN_COMMON_FILES_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>

class BitIO;

#include "engine/jobs/job.h"

namespace files {

// How a path that can't be opened is reported: perror's line alone, or
// after a newline on standard output (the decompressor's way).
enum class OpenReport { kPlain, kAfterNewline };

// Opens `input` ("rb") and then `output` for writing, each followed by its
// "opened successfully" line while `debug` is set. Refuses an output that
// names the input file itself, or that is the program's own standard
// output (the console), before the output is touched. An input that can't
// seek (a pipe, FIFO or terminal) reports its positions as a file would.
// A regular output is written to a temporary file beside it (without a
// name where the file system allows it) that replaces it only when the run
// completes (CloseAtEnd); every failure, and a signal that ends the run,
// leaves nothing of it, so the output path is left as it was. On failure
// reports it, closes what is open and ends the run with status 1.
void OpenBoth(const char* input, const char* output, int debug, OpenReport report, FILE*& in,
              FILE*& out);

// A bit stream on the heap (its block buffer is too large for the stack);
// out of memory ends the run as FailClosing does, after "\nOut of memory".
std::unique_ptr<BitIO> NewBitStream(FILE* in, FILE* out);

// Reserves the space of an output of `bytes` bytes (ReserveSpace) when `out`
// is the run's temporary file, which goes away if the run fails; `bytes`
// must be the output's exact final size, so that nothing stays reserved
// past its end. Any other output is left alone.
void ReserveOutput(FILE* out, int64_t bytes);

// Positions a stream that nothing has been read from or written to yet at
// its start; a stream that can't seek (a pipe, FIFO or terminal) is there
// already. Returns 0, or -1 with errno set.
int RewindUnread(FILE* stream);

// For an input that can't be read twice (a pipe, FIFO or terminal): an
// unnamed temporary file in $TMPDIR (else /tmp) that keeps the bytes of the
// first pass, so that the second pass reads them again; null for any other
// input. The file has no name from the start (engine::OpenSpool; where the
// file system has no nameless files, from right after its creation, no
// signal in between), so nothing is left behind whichever way the run ends.
FILE* StartInputCopy(FILE* in, FILE* out);
// Adds bytes read in the first pass to the copy.
void AddToInputCopy(const uint8_t* bytes, size_t count, FILE* in, FILE* out);
// After the first pass: closes the input and makes the copy, rewound, the
// input of the second pass.
void ReadInputCopy(FILE*& in, FILE* out);

// Closes both files (the output's temporary file removed) and ends the run
// with status 1. An input that failed to read also gets the system's
// reason for its path on standard error.
[[noreturn]] void FailClosing(FILE* in, FILE* out);

// The output can't be written: closes both files, then "\n" and the
// system's reason (errno as it was) for `outputPath`; status 1.
[[noreturn]] void FailWriting(FILE* in, FILE* out, const char* outputPath);

// A step of the engine's job failed: the message that the stream path
// prints for the same failure, then as FailClosing or FailWriting (a read
// error: "Error reading from input stream" and the system's reason for the
// input path; a write error: "Error performing FileIO" and the reason for
// `outputPath`; no memory: "Out of memory"; an archive cut short while a
// threaded restore read it: "Archive changed (shrank) while it was being
// read"; anything else, a changed input or damage: "Logical error").
[[noreturn]] void FailRun(const engine::Result& result, FILE* in, FILE* out,
                          const char* outputPath);

// Closes both files after a complete run and puts the output in place, once
// the console text so far has been written out: a console that can't be
// written ends the run with its reason and status 1, and so does an output
// whose last writes or replacement fail (as FailWriting does), the old
// output kept either way.
void CloseAtEnd(FILE* in, FILE* out, const char* outputPath);

}  // namespace files

#endif  // VORN_COMMON_FILES_H
