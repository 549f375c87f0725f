// The module's arguments and results between Python objects and the
// library's values: paths, buffer views, offsets, the archive kind's name,
// and new bytes objects for results.
#ifndef VORN_PYTHON_ARGUMENTS_H
#define VORN_PYTHON_ARGUMENTS_H

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>
#include <cstdint>

#include "engine/jobs/job.h"

namespace vorn_python {

// A path argument: `shown` is what the caller gave, as str or bytes (for
// OSError), `encoded` the file system's bytes (for the library).
struct Path {
  PyObject* shown = nullptr;
  PyObject* encoded = nullptr;
  ~Path() {
    Py_XDECREF(shown);
    Py_XDECREF(encoded);
  }
  bool Set(PyObject* arg) {
    shown = PyOS_FSPath(arg);
    return shown != nullptr && PyUnicode_FSConverter(shown, &encoded) != 0;
  }
  const char* c_str() const { return PyBytes_AS_STRING(encoded); }
};

// A buffer-protocol view, released when the object goes.
struct View {
  Py_buffer view{};
  bool held = false;
  ~View() {
    if (held) PyBuffer_Release(&view);
  }
  bool Get(PyObject* arg, int flags) {
    held = PyObject_GetBuffer(arg, &view, flags) == 0;
    return held;
  }
  bool GetWritable(PyObject* arg) {
    held = PyArg_Parse(arg, "w*", &view) != 0;
    return held;
  }
};

// A whole number >= 0 for `what`: TypeError for a non-integer, ValueError
// for a negative one, OverflowError past 64 bits.
bool ToOffset(PyObject* arg, const char* what, uint64_t& value);

// The kind named by `arg` ("auto", "plain", "sequence"; null: "auto"):
// TypeError for what is not a str, ValueError for another name.
bool ToKind(PyObject* arg, engine::Kind& kind);

// A new bytes object of `size` bytes, not yet written. A large one is
// asked to take huge pages: the call writes every byte of it once, and
// with 4 KiB pages the faults on new memory cost it more than the codec.
PyObject* NewBytes(size_t size);

}  // namespace vorn_python

#endif  // VORN_PYTHON_ARGUMENTS_H
