// A reader over an archive that starts past its file's first byte, as
// kova's standard input may stand there (the public vorn_reader_open
// starts at 0).
#ifndef VORN_LIB_READER_AT_H
#define VORN_LIB_READER_AT_H

#include <cstdint>

#include "lib/vorn.h"

namespace libvorn {

// vorn_reader_open for the archive at offset `start` of the file at `path`:
// offsets, sizes and the last byte relative to it.
vorn_status ReaderOpenAt(const char* path, uint64_t start, vorn_reader** reader);

}  // namespace libvorn

#endif  // VORN_LIB_READER_AT_H
