// vorn.compress, vorn.decompress and vorn.restored_size: archives in
// memory, through libvorn for a plain archive and the engine's buffer
// calls for the sequence kinds.
#include <cerrno>
#include <cstdint>
#include <vector>

#include "arguments.h"
#include "engine/jobs/job.h"
#include "errors.h"
#include "lib/vorn.h"
#include "module.h"

namespace vorn_python {
namespace {

// The sequence kinds' archive of `src`: the engine's, copied into bytes.
PyObject* CompressSequence(const View& src, engine::Kind kind) {
  // The size isn't known beforehand, so the engine fills a vector, and the bytes object is made
  // from it once the GIL is held again. `src` keeps the caller's buffer exported meanwhile.
  std::vector<uint8_t> archive;
  vorn_status status;
  Py_BEGIN_ALLOW_THREADS
  status = PublicStatus(engine::CompressBuffer(static_cast<const uint8_t*>(src.view.buf),
                                                  static_cast<size_t>(src.view.len), kind, archive));
  Py_END_ALLOW_THREADS
  if (status != VORN_OK) return RaiseFailure(status, errno);
  // Checked before the cast below, which would turn a larger size into a negative one.
  if (archive.size() > PY_SSIZE_T_MAX) return PyErr_NoMemory();
  return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(archive.data()),
                                   static_cast<Py_ssize_t>(archive.size()));
}

}  // namespace

PyObject* Compress(PyObject*, PyObject* args, PyObject* kwargs) {
  // The empty name makes the data positional-only, and the $ in the format makes `kind`
  // keyword-only.
  static const char* keywords[] = {"", "kind", nullptr};
  PyObject* data = nullptr;
  PyObject* kindArg = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|$O:compress", const_cast<char**>(keywords), &data,
                                   &kindArg)) {
    return nullptr;
  }
  engine::Kind kind;
  if (!ToKind(kindArg, kind)) return nullptr;
  View src;
  // PyBUF_SIMPLE asks for contiguous bytes, so a strided view such as memoryview(b)[::2] raises
  // BufferError. The view is released on every return, after the GIL has been taken back.
  if (!src.Get(data, PyBUF_SIMPLE)) return nullptr;
  // Only an explicit "plain" goes on below; the default, "auto", takes the engine's path.
  if (kind != engine::Kind::kPlain) return CompressSequence(src, kind);
  const size_t size = static_cast<size_t>(src.view.len);
  const size_t bound = vorn_compress_bound(size);
  // A bound of 0 means no usable buffer size, so it ends as MemoryError before anything is
  // allocated.
  if (bound == 0) return PyErr_NoMemory();
  PyObject* archive = NewBytes(bound);
  if (archive == nullptr) return nullptr;
  size_t archiveSize = 0;
  vorn_status status;
  Py_BEGIN_ALLOW_THREADS
  status = vorn_compress(src.view.buf, size, PyBytes_AS_STRING(archive), bound, &archiveSize);
  Py_END_ALLOW_THREADS
  if (status != VORN_OK) {
    Py_DECREF(archive);
    return RaiseFailure(status, errno);
  }
  // Shrinks the worst-case buffer to the bytes written. The object may move, hence the address; on
  // failure it has already been freed and `archive` set to null, so there is nothing to release.
  if (_PyBytes_Resize(&archive, static_cast<Py_ssize_t>(archiveSize)) != 0) return nullptr;
  return archive;
}

PyObject* RestoredSize(PyObject*, PyObject* data) {
  View archive;
  if (!archive.Get(data, PyBUF_SIMPLE)) return nullptr;
  // Only the header and the last byte are read: constant time, so the GIL
  // stays held.
  uint64_t size = 0;
  const vorn_status status =
      vorn_restored_size(archive.view.buf, static_cast<size_t>(archive.view.len), &size);
  if (status != VORN_OK) return RaiseFailure(status, errno);
  return PyLong_FromUnsignedLongLong(size);
}

// Works in two steps: the archive gives its restored size, then the data is decoded into a bytes
// object of exactly that size, so no resize follows as it does in Compress. An archive refused by
// the first step costs no allocation.
PyObject* Decompress(PyObject*, PyObject* data) {
  View archive;
  if (!archive.Get(data, PyBUF_SIMPLE)) return nullptr;
  const size_t archiveSize = static_cast<size_t>(archive.view.len);
  uint64_t size = 0;
  vorn_status status = vorn_restored_size(archive.view.buf, archiveSize, &size);
  if (status != VORN_OK) return RaiseFailure(status, errno);
  PyObject* restored = NewBytes(static_cast<size_t>(size));
  if (restored == nullptr) return nullptr;
  size_t restoredSize = 0;
  // The new object can be written without the GIL because no other Python code has a reference to
  // it yet.
  Py_BEGIN_ALLOW_THREADS
  status = vorn_decompress(archive.view.buf, archiveSize, PyBytes_AS_STRING(restored),
                           static_cast<size_t>(size), &restoredSize);
  Py_END_ALLOW_THREADS
  if (status != VORN_OK) {
    Py_DECREF(restored);
    return RaiseFailure(status, errno);
  }
  return restored;
}

}  // namespace vorn_python
