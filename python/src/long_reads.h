// Long reads of the Python modules (vorn._vorn's readers, vorn._records'
// fetches), shared by both: a read runs in pieces without the GIL, with
// the signal handlers run between the pieces, so that Ctrl-C ends a read of
// gigabytes within a piece's time (a few milliseconds), as the file
// functions end within 100 ms; and the bytes object it returns grows as it
// fills, so that a read stopped early has not taken the whole size first.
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

// The first room of a long read's bytes object; it doubles from there.
inline constexpr size_t kFirstRoom = size_t{64} << 20;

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

// Grows `bytes` (of `room` bytes, less than `length`) to twice its room,
// or to `length` where that is less; GIL held. False with the exception
// set (and `bytes` freed) when it can't.
inline bool GrowTowards(PyObject*& bytes, size_t& room, size_t length) {
  room = length - room <= room ? length : 2 * room;
  if (_PyBytes_Resize(&bytes, static_cast<Py_ssize_t>(room)) != 0) return false;
  AdviseHugePages(PyBytes_AS_STRING(bytes), room);
  return true;
}

// A new bytes object of `length` bytes filled by `fill(done, dst, n)`
// (called with the GIL held for the `n` bytes from `done` into `dst`; false
// with an exception set), in rooms that double from kFirstRoom, each grown
// in place where the allocator can (a large block is remapped, not
// copied). Null with the exception set when a fill fails.
template <typename Fill>
PyObject* GrowingBytes(size_t length, Fill&& fill) {
  if (length > static_cast<size_t>(PY_SSIZE_T_MAX)) return PyErr_NoMemory();
  size_t room = std::min(length, kFirstRoom);
  PyObject* bytes = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(room));
  if (bytes == nullptr) return nullptr;
  AdviseHugePages(PyBytes_AS_STRING(bytes), room);
  size_t done = 0;
  for (;;) {
    if (!fill(done, PyBytes_AS_STRING(bytes) + done, room - done)) {
      Py_DECREF(bytes);
      return nullptr;
    }
    done = room;
    if (done == length) return bytes;
    if (!GrowTowards(bytes, room, length)) return nullptr;
  }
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
