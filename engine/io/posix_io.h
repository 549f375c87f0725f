// The system calls both sides share: positioned reads and writes (they
// neither use nor move a shared file position, so several threads, or a
// stdio stream over the same descriptor, stay in step), whole writes at a
// descriptor's offset, whether two names are the same file, and the
// nameless file that keeps a stream for a second pass.
#ifndef VORN_ENGINE_POSIX_IO_H
#define VORN_ENGINE_POSIX_IO_H

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string>

namespace engine {

// Reads up to `n` bytes at `offset`, fewer only where the file ends or a
// read fails after some bytes came (errno then set). Returns the bytes
// read, or -1 with errno set when the first read fails.
int64_t ReadUpTo(int fd, void* dst, size_t n, uint64_t offset);

// Reads exactly `n` bytes at `offset`. False with errno set when the read
// fails, or with errno EIO when the file ends first (it shrank).
bool ReadAt(int fd, uint8_t* dst, size_t n, uint64_t offset);

// Writes `n` bytes at `offset`. Returns the bytes written: all of them, or
// fewer after an error (errno set), or -1 when the first write fails.
int64_t WriteAt(int fd, const void* src, size_t n, uint64_t offset);

// True when `path` names the file open at `fd`: the same device and inode,
// so links and other spellings of the path count as the same file.
bool SameFile(int fd, const char* path);

// Writes all `n` bytes at the descriptor's offset (write(), so that the
// descriptor may also be a pipe or a FIFO). False with errno set when a
// write fails.
bool WriteAll(int fd, const uint8_t* src, size_t n);

// The folder for the copy of a stream that is read twice: $TMPDIR, else
// /tmp.
std::string SpoolFolder();

// A new file in `folder`, open for reading and writing (close-on-exec),
// that has no name: nameless from the start (O_TMPFILE) where the file
// system allows it, else created as `prefix` and six random characters and
// removed right away, so that a program that removes its files on signals
// holds them back around this call. Returns the descriptor, or -1 with
// errno set.
int OpenSpool(const std::string& folder, const char* prefix);

// renameat2 by its system call: older C libraries lack the wrapper (and
// its flags). -1 with errno on failure; EINVAL or ENOSYS where the kernel,
// or the file system, lacks the flag.
inline constexpr unsigned kRenameNoReplace = 1u << 0;
inline constexpr unsigned kRenameExchange = 1u << 1;
int RenameAt2(int fromFolder, const char* from, int toFolder, const char* to, unsigned flags);

// The kernel or the file system lacks a renameat2 flag.
inline bool RenameFlagUnsupported(int err) { return err == EINVAL || err == ENOSYS; }

// Closes `fd`, errno kept as it was (for failure paths).
void CloseKeepingErrno(int fd);

}  // namespace engine

#endif  // VORN_ENGINE_POSIX_IO_H
