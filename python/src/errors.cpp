// The exception classes of the module and the translation of a library
// status, or the engine's, into them (errors.h).
#include "errors.h"

#include <cerrno>

namespace vorn_python {
namespace {

// These four stay null until AddErrors fills them, and the raise functions below use them without
// a check, so AddErrors must succeed before anything in the module raises. Each slot holds its own
// reference, apart from the module's attribute, so a class outlives a deletion of that attribute.
PyObject* Error = nullptr;
PyObject* NotArchiveError = nullptr;
PyObject* DamagedError = nullptr;
PyObject* RangeError = nullptr;

// The reference returned is borrowed from the slot, so callers must not release it. A status
// without a class of its own, VORN_ERROR_CHANGED among them, falls to the base class, and Python
// code tells such cases apart by `.status`.
PyObject* ErrorTypeOf(vorn_status status) {
  switch (status) {
    case VORN_ERROR_NOT_ARCHIVE:
      return NotArchiveError;
    case VORN_ERROR_DAMAGED:
      return DamagedError;
    case VORN_ERROR_RANGE:
      return RangeError;
    default:
      return Error;
  }
}

// Adds one exception class to the module; false with an exception set.
// `slot` keeps a reference for raising.
bool AddError(PyObject* module, PyObject*& slot, const char* name, const char* doc,
              PyObject* bases) {
  slot = PyErr_NewExceptionWithDoc(name, doc, bases, nullptr);
  // The attribute name is the qualified name without its prefix: sizeof "vorn." is 6 with the
  // terminating zero, so the offset is 5 and "vorn.Error" is added as "Error". Every `name` must
  // therefore begin with "vorn.".
  return slot != nullptr && PyModule_AddObjectRef(module, name + sizeof "vorn." - 1, slot) == 0;
}

}  // namespace

// The same numbers: lib/status.h checks them value by value, in the same
// build (the module links libvorn's objects).
vorn_status PublicStatus(engine::Status status) { return static_cast<vorn_status>(status); }

PyObject* RaiseStatus(vorn_status status) {
  PyObject* type = ErrorTypeOf(status);
  // The exception is built as an object first, rather than raised from a string, because `.status`
  // has to be set on the instance before it is raised.
  PyObject* error = PyObject_CallFunction(type, "s", vorn_status_text(status));
  if (error == nullptr) return nullptr;
  const char* known = vorn_status_name(status);
  PyObject* name = known != nullptr ? PyUnicode_FromString(known)
                                    : PyUnicode_FromFormat("vorn_status %d", static_cast<int>(status));
  // Setting an attribute takes no reference over, so `name` is released on both paths. On failure
  // the exception already set by the failing call is what the caller sees.
  if (name == nullptr || PyObject_SetAttrString(error, "status", name) != 0) {
    Py_XDECREF(name);
    Py_DECREF(error);
    return nullptr;
  }
  Py_DECREF(name);
  // PyErr_SetObject takes references of its own, so the local one is dropped afterwards.
  PyErr_SetObject(type, error);
  Py_DECREF(error);
  return nullptr;
}

PyObject* RaiseFailure(vorn_status status, int err, PyObject* path, PyObject* path2) {
  if (status == VORN_ERROR_NO_MEMORY) return PyErr_NoMemory();
  if (status == VORN_ERROR_IO) {
    // PyErr_SetFromErrnoWithFilenameObjects reads the global errno, which calls made since the
    // failure may have changed, so the saved value is put back first. The errno picks the
    // subclass: ENOENT gives FileNotFoundError.
    errno = err;
    return PyErr_SetFromErrnoWithFilenameObjects(PyExc_OSError, path, path2);
  }
  return RaiseStatus(status);
}

PyObject* RaiseReadFailure(vorn_status status, int err, PyObject* path) {
  // This test has to come before RaiseFailure, which would pass the status on to RaiseStatus and
  // raise the same class without `filename`.
  if (status == VORN_ERROR_CHANGED) return RaiseShrank(path);
  return RaiseFailure(status, err, path);
}

PyObject* RaiseForTests(PyObject*, PyObject* args) {
  int status = 0, err = 0;
  PyObject* path = nullptr;
  if (!PyArg_ParseTuple(args, "ii|O:_raise_status", &status, &err, &path)) return nullptr;
  // Only an omitted path takes the second route; an explicit None is a non-null object and counts
  // as a path.
  if (path != nullptr) return RaiseReadFailure(static_cast<vorn_status>(status), err, path);
  return RaiseFailure(static_cast<vorn_status>(status), err);
}

PyObject* RaiseShrank(PyObject* path) {
  PyObject* error = PyObject_CallFunction(Error, "s", "archive changed (shrank) while it was read");
  if (error == nullptr) return nullptr;
  PyObject* name = PyUnicode_FromString("VORN_ERROR_CHANGED");
  // The chain stops at the first failure, so no further call runs with an exception set. A null
  // `path` becomes None, so `filename` exists on every error raised here.
  const bool set = name != nullptr && PyObject_SetAttrString(error, "status", name) == 0 &&
                   PyObject_SetAttrString(error, "filename", path != nullptr ? path : Py_None) == 0;
  Py_XDECREF(name);
  if (!set) {
    Py_DECREF(error);
    return nullptr;
  }
  PyErr_SetObject(Error, error);
  Py_DECREF(error);
  return nullptr;
}

PyObject* RaiseSameFile(PyObject* src, PyObject* dst) {
  // OSError's five-argument form is (errno, text, filename, winerror, filename2). The 0 only fills
  // the winerror place, so that `dst` lands in filename2.
  PyObject* error = PyObject_CallFunction(PyExc_OSError, "isOiO", EINVAL, "is the input file", src,
                                          0, dst);
  if (error == nullptr) return nullptr;
  PyErr_SetObject(PyExc_OSError, error);
  Py_DECREF(error);
  return nullptr;
}

bool AddErrors(PyObject* module) {
  // Error must be created first: the classes after it take it as their base, and the || chain
  // stops before them if it fails.
  if (!AddError(module, Error, "vorn.Error",
                "A libvorn failure. `status` is the C name of its vorn_status\n"
                "(for example 'VORN_ERROR_CHANGED'); the message is its text.",
                PyExc_Exception) ||
      !AddError(module, NotArchiveError, "vorn.NotArchiveError",
                "The bytes are not an archive: shorter than its header, or without the magic.",
                Error) ||
      !AddError(module, DamagedError, "vorn.DamagedError",
                "The archive can't be restored: a code without a listed value, a list cut\n"
                "short, a width-0 archive other than the empty file's.",
                Error)) {
    return false;
  }
  // With two bases, a RangeError is caught by `except ValueError` as well as by `except
  // vorn.Error`. The class keeps its own reference to the tuple, which is why it can be released
  // whether or not the class was added.
  PyObject* bases = PyTuple_Pack(2, Error, PyExc_ValueError);
  if (bases == nullptr) return false;
  const bool added = AddError(module, RangeError, "vorn.RangeError",
                              "A range past the end of the restored file. Reads stop at the end\n"
                              "as a file's do instead; kept for code that catches it.",
                              bases);
  Py_DECREF(bases);
  return added;
}

}  // namespace vorn_python
