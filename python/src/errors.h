// How the module says what failed: the classes vorn.Error,
// NotArchiveError, DamagedError and RangeError, and the one translation of a
// library status (with errno, and the paths involved) into a Python
// exception. Every function and type of the module raises through these.
#ifndef VORN_PYTHON_ERRORS_H
#define VORN_PYTHON_ERRORS_H

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "engine/status.h"
#include "lib/vorn.h"

namespace vorn_python {

// The engine's Status as the library's vorn_status, which the module's
// exceptions speak (their `.status` and text come from libvorn's public
// calls).
vorn_status PublicStatus(engine::Status status);

// Raises the vorn.Error subclass for `status`, its text as the message and
// its C name as `.status`, the library's (for a number that is no status of
// the library's version, "vorn_status N"). Returns null, for `return
// RaiseStatus(...)`.
PyObject* RaiseStatus(vorn_status status);

// The exception for a failed call: OSError (its subclass for the errno,
// with the paths) for VORN_ERROR_IO, MemoryError for VORN_ERROR_NO_MEMORY,
// else RaiseStatus. `err` is errno as the call left it.
PyObject* RaiseFailure(vorn_status status, int err, PyObject* path = nullptr,
                       PyObject* path2 = nullptr);

// What a failed read of the archive at `path` raises: as RaiseFailure,
// but an archive that changed since it was opened (the reads found it
// shorter) is the shrank error.
PyObject* RaiseReadFailure(vorn_status status, int err, PyObject* path);

// Raised when an archive ends before the bytes that its size promised (it
// was cut short after it was opened): vorn.Error, status
// VORN_ERROR_CHANGED, the archive's path as `filename`.
PyObject* RaiseShrank(PyObject* path);

// OSError(EINVAL, "is the input file", src, dst): kova's words for an
// output that names the input, not "Invalid argument".
PyObject* RaiseSameFile(PyObject* src, PyObject* dst);

// _raise_status(status, errno[, path]): raises what a call that ended with
// `status` (and errno `err`) raises, so that statuses no data can reach are
// checked too; with `path`, what a read of that archive raises.
PyObject* RaiseForTests(PyObject*, PyObject* args);

// Adds the exception classes to the module; false with an exception set.
bool AddErrors(PyObject* module);

}  // namespace vorn_python

#endif  // VORN_PYTHON_ERRORS_H
