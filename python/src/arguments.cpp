// Arguments and results of the module's calls (arguments.h).
#include "arguments.h"

#include <cstring>

#include "long_reads.h"

namespace vorn_python {

// Converts Python arguments to the engine's types and allocates bytes results. Failures leave a
// Python exception set and return false or nullptr, which the caller passes on. ToOffset judges
// success by the error indicator, so none may be pending on entry.
bool ToOffset(PyObject* arg, const char* what, uint64_t& value) {
  PyObject* index = PyNumber_Index(arg);
  if (index == nullptr) return false;
  int overflow = 0;  // -1 below, +1 above the range of long long
  const long long small = PyLong_AsLongLongAndOverflow(index, &overflow);
  if (overflow > 0) {
    // Covers 2^63 to 2^64 - 1; a larger value sets OverflowError here.
    value = PyLong_AsUnsignedLongLong(index);
  } else if (overflow < 0 || small < 0) {
    if (!PyErr_Occurred()) PyErr_Format(PyExc_ValueError, "%s must not be negative", what);
  } else {
    value = static_cast<uint64_t>(small);
  }
  Py_DECREF(index);
  return !PyErr_Occurred();
}

bool ToKind(PyObject* arg, engine::Kind& kind) {
  kind = engine::Kind::kAuto;
  // A null arg means the argument was omitted and keeps kAuto.
  if (arg == nullptr) return true;
  if (!PyUnicode_Check(arg)) {
    PyErr_Format(PyExc_TypeError, "kind must be str, not %s", Py_TYPE(arg)->tp_name);
    return false;
  }
  // The text belongs to arg and is not freed here.
  const char* name = PyUnicode_AsUTF8(arg);
  if (name == nullptr) return false;
  if (std::strcmp(name, "auto") == 0) return true;
  if (std::strcmp(name, "plain") == 0) {
    kind = engine::Kind::kPlain;
    return true;
  }
  if (std::strcmp(name, "sequence") == 0) {
    kind = engine::Kind::kSequence;
    return true;
  }
  PyErr_Format(PyExc_ValueError, "kind must be 'auto', 'plain' or 'sequence', not %R", arg);
  return false;
}

PyObject* NewBytes(size_t size) {
  if (size > PY_SSIZE_T_MAX) return PyErr_NoMemory();
  // With a null source the contents are uninitialised, so the caller must fill all size bytes.
  PyObject* bytes = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size));
  if (bytes != nullptr) AdviseHugePages(PyBytes_AS_STRING(bytes), size);
  return bytes;
}

}  // namespace vorn_python
