// Long reads of the module (vorn.Reader's reads, _Records' fetches): a
// read runs in pieces without the GIL, with the signal handlers run between
// the pieces, so that Ctrl-C ends a read of gigabytes within a piece's time
// (tens of milliseconds), as the file functions end within 100 ms. The
// result's memory is asked for at once but taken by the process only as
// the pieces write it: a read stopped early has not taken the whole size.
// (Growing the result instead, by doubling, costs a 1 GiB read four times
// its time: the moved memory loses its huge pages.)
#ifndef VORN_PYTHON_LONG_READS_H
#define VORN_PYTHON_LONG_READS_H

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <sys/mman.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace vorn_python {

// Restored bytes per piece without the GIL: at the slowest kind's pace
// (about 300 MB/s) some 30 ms, and the GIL is taken once per piece.
inline constexpr size_t kReadPiece = size_t{8} << 20;

// Asks the kernel for huge pages over the whole 2 MiB pages of `size`
// bytes at `start`: a long read writes each byte once, and with 4 KiB pages
// the faults on new memory cost more than the decoding. Advice only.
inline void AdviseHugePages(char* start, size_t size) {
  constexpr uintptr_t kHuge = uintptr_t{2} << 20;
  if (size < 4 * kHuge) return;
  const auto at = reinterpret_cast<uintptr_t>(start);
  const uintptr_t first = (at + kHuge - 1) & ~(kHuge - 1);
  const uintptr_t end = (at + size) & ~(kHuge - 1);
  if (end > first) madvise(reinterpret_cast<void*>(first), end - first, MADV_HUGEPAGE);
}

// Runs `read(done, n)` (without the GIL; false on failure, when the caller
// keeps the reason) over [0, length) in pieces of kReadPiece, and the signal
// handlers between them. 1 when all was read, 0 when a read failed, -1 when
// a handler raised (its exception set). Called with the GIL held.
template <typename Read>
int ReadInPieces(size_t length, Read&& read) {
  size_t done = 0;
  while (done < length) {
    const size_t n = std::min(length - done, kReadPiece);
    bool ok;
    Py_BEGIN_ALLOW_THREADS
    ok = read(done, n);
    Py_END_ALLOW_THREADS
    if (!ok) return 0;
    done += n;
    if (done < length && PyErr_CheckSignals() != 0) return -1;
  }
  return 1;
}

}  // namespace vorn_python

#endif  // VORN_PYTHON_LONG_READS_H
