// Where kova keeps a stream it compresses: the census comes before the
// first code, so the bytes of a pipe are kept for the second pass in a
// private temporary file in $TMPDIR (else /tmp) that has no name from the
// start (or from right after its creation, where the file system has no
// nameless files), so that nothing is left behind however the run ends.
#ifndef VORN_KOVA_SPOOL_H
#define VORN_KOVA_SPOOL_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace kova {

// The folder the copy goes to.
std::string SpoolFolder();

// A new nameless file in SpoolFolder(), open for reading and writing, or
// -1 with errno set.
int OpenSpool();

// Writes all `n` bytes to `fd`; false with errno set when a write fails.
bool WriteAll(int fd, const uint8_t* bytes, size_t n);

}  // namespace kova

#endif  // VORN_KOVA_SPOOL_H
