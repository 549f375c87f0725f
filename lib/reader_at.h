// What front ends ask of a reader beyond the public calls: a reader over
// an archive that starts past its file's first byte, as kova's standard
// input may stand there (the public vorn_reader_open starts at 0), and a
// fetch that hands its bases over piece by piece.
#ifndef VORN_LIB_READER_AT_H
#define VORN_LIB_READER_AT_H

#include <cstddef>
#include <cstdint>
#include <functional>

#include "lib/vorn.h"

namespace libvorn {

// vorn_reader_open for the archive at offset `start` of the file at `path`:
// offsets, sizes and the last byte relative to it.
vorn_status ReaderOpenAt(const char* path, uint64_t start, vorn_reader** reader);

// vorn_reader_fetch with the bases handed to `take` as they are read (at
// most 1 MiB a call, on the calling thread) instead of copied into a
// buffer, so that a caller may grow its buffer or stop on the way: a false
// from `take` ends the fetch with VORN_ERROR_IO.
vorn_status ReaderFetchTo(vorn_reader* reader, const char* name, uint64_t begin, uint64_t end,
                          const std::function<bool(const uint8_t*, size_t)>& take);

// Whether the reader has a FASTQ archive open (vorn_reader_kind says
// VORN_KIND_PLAIN for it), whose records are reads.
bool ReaderIsFastq(const vorn_reader* reader);

}  // namespace libvorn

#endif  // VORN_LIB_READER_AT_H
