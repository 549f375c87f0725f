// The few operating-system services both programs need: an elapsed-time
// clock in ticks of 1/18.2 s, a file's length by path, and whether an open
// stream and a path name the same file.
#ifndef VORN_COMMON_PLATFORM_H
#define VORN_COMMON_PLATFORM_H

#include <cstddef>
#include <cstdint>
#include <cstdio>

inline constexpr double kTicksPerSecond = 18.2;

// Whole ticks of elapsed (steady) time since the first call.
int64_t ReadClock();

// The length in bytes of the file at `path`, or -1 when it can't be found.
int64_t FileLength(const char* path);

// True when `path` names the file that `stream` has open (same device and
// inode, so links and other spellings of the path count as the same file).
bool SameFile(FILE* stream, const char* path);

// Which of a program's two files a stream is.
enum class StreamRole { kInput, kOutput };

// The size of the buffer that SetStreamBuffer gives a stream.
inline constexpr size_t kStreamBufferSize = 64 * 1024;

// Gives a freshly opened stream a large buffer of its own (one per role,
// static, so it outlives the stream), so that block reads and writes cost
// few system calls.
void SetStreamBuffer(FILE* stream, StreamRole role);

// Positioned reads and writes on a stream's descriptor: they neither use
// the stream's buffer nor move the descriptor's offset, so the stream stays
// in step with the file. ReadAt returns the bytes read (fewer than `n` only
// at the end of the file), WriteAt the bytes written (all of them, or
// fewer after an error), or -1 when the first call fails; errno tells why
// (ESPIPE: the descriptor can't be positioned).
int64_t ReadAt(FILE* stream, void* buffer, size_t n, int64_t offset);
int64_t WriteAt(FILE* stream, const void* buffer, size_t n, int64_t offset);

#endif  // VORN_COMMON_PLATFORM_H
