// The tables of a sequence archive read through a Python source: everything
// after the packed codes (case runs, exceptions, seek and check tables, the
// tail) is small and read again by every region, so a source that caches
// (a remote one) is told where it begins, by its `cache_from(offset)`.
#ifndef VORN_PYTHON_SOURCE_TABLES_H
#define VORN_PYTHON_SOURCE_TABLES_H

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <algorithm>
#include <cstdint>

#include "engine/format/codes.h"
#include "engine/sequence/sequence.h"

namespace vorn_python {

// The archive offset of the first byte after the packed codes.
inline uint64_t TablesAt(const engine::SequenceArchive& archive) {
  const uint64_t codesEnd =
      archive.codesAt() + engine::PackedBytes(archive.residues(), archive.width());
  return std::min(codesEnd, archive.archiveSize());
}

// Calls `source.cache_from(TablesAt(archive))` where the source has that
// method; false with the exception set when the call raised.
inline bool TellTablesAt(PyObject* source, const engine::SequenceArchive& archive) {
  if (PyObject_HasAttrString(source, "cache_from") == 0) return true;
  PyObject* done = PyObject_CallMethod(source, "cache_from", "K",
                                       static_cast<unsigned long long>(TablesAt(archive)));
  Py_XDECREF(done);
  return done != nullptr;
}

}  // namespace vorn_python

#endif  // VORN_PYTHON_SOURCE_TABLES_H
