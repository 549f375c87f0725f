// The few operating-system services both programs need beyond the
// engine's (engine/io/posix_io.h): an elapsed-time clock in ticks of 1/18.2 s,
// a file's length by path, the standard-output check, positions on streams
// that can't seek and space reservation (the streams' buffers are BitIO's,
// bitio/bitio.h).
#ifndef VORN_COMMON_PLATFORM_H
#define VORN_COMMON_PLATFORM_H

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>

inline constexpr double kTicksPerSecond = 18.2;

// Whole ticks of elapsed (steady) time since the first call.
int64_t ReadClock();

// The length in bytes of the file at `path`, or -1 when it can't be found.
int64_t FileLength(const char* path);

// The length in bytes of the regular file that `stream` has open, or -1
// for anything else (a pipe, a FIFO, a device, a stream without a
// descriptor).
int64_t OpenFileLength(FILE* stream);

// True when `path` names what standard output writes to and data written
// there would mix with the console text: the same file, pipe, FIFO or
// socket, or the same terminal. A sink such as /dev/null is not refused.
bool IsStandardOutput(const char* path);
// The same for a path whose status (links followed) is `path_st`.
bool IsStandardOutput(const struct stat& path_st);

// True when the stream can be repositioned (a file, not a pipe, FIFO or
// terminal).
bool CanSeek(FILE* stream);

// A stream that reads `stream` (a pipe, FIFO or terminal) and knows how many
// bytes it has read, so that ftello reports positions as in a file; seeking
// to where it already is succeeds, any other seek fails with ESPIPE. Closing
// it closes `stream`. Returns null when it can't be made.
FILE* CountingStream(FILE* stream);

// Asks the file system to set aside the first `bytes` of the regular file
// that `stream` writes, its size unchanged, so that the writes that follow
// find their blocks already reserved (cheaper than reserving them a page at
// a time). Where that can't be done (not a regular file, no support, not
// enough space) the file is left as it was and the writes fare as they
// would have; errno is kept either way.
void ReserveSpace(int fd, int64_t bytes);

#endif  // VORN_COMMON_PLATFORM_H
