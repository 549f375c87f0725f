// vorn._records: the records of a sequence archive for vorn.FastaFile
// (python/vorn/_fasta.py), over libvorn's reader: their names and lengths
// as samtools faidx indexes the original file, and their bases by name and
// 0-based coordinates, read without the GIL. Failures raise what
// vorn._vorn raises for the same status.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cerrno>
#include <cstdint>
#include <string>

#include "lib/vorn.h"

namespace {

// Raises what vorn._vorn raises for `status` (errno `err`); returns null.
PyObject* RaiseStatus(vorn_status status, int err) {
  if (status == VORN_ERROR_NO_MEMORY) return PyErr_NoMemory();
  PyObject* module = PyImport_ImportModule("vorn._vorn");
  if (module == nullptr) return nullptr;
  PyObject* raised = PyObject_CallMethod(module, "_raise_status", "ii", static_cast<int>(status), err);
  Py_DECREF(module);
  Py_XDECREF(raised);
  return nullptr;
}

// `reader` is used by fetches with the GIL released; close() during one
// only marks the archive `closing`, and the last fetch to end closes it
// (both counted and checked with the GIL held).
struct Records {
  PyObject_HEAD
  vorn_reader* reader;  // null once closed
  PyObject* names;      // tuple of str
  PyObject* lengths;    // tuple of int
  Py_ssize_t fetches;   // fetches in progress
  bool closing;         // close() came during a fetch
};

void CloseRecords(Records* records) {
  vorn_reader_close(records->reader);
  records->reader = nullptr;
}

void RecordsDealloc(PyObject* self) {
  auto* records = reinterpret_cast<Records*>(self);
  vorn_reader_close(records->reader);
  Py_XDECREF(records->names);
  Py_XDECREF(records->lengths);
  PyTypeObject* type = Py_TYPE(self);
  type->tp_free(self);
  Py_DECREF(type);
}

// Opens the archive at `path` (its file system bytes) and reads its records.
PyObject* RecordsNew(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static const char* kKeywords[] = {"path", nullptr};
  PyObject* encoded = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O&:_Records", const_cast<char**>(kKeywords),
                                   PyUnicode_FSConverter, &encoded)) {
    return nullptr;
  }
  vorn_reader* reader = nullptr;
  size_t count = 0;
  vorn_status status;
  int err = 0;
  Py_BEGIN_ALLOW_THREADS
  status = vorn_reader_open(PyBytes_AS_STRING(encoded), &reader);
  if (status == VORN_OK) status = vorn_reader_records(reader, &count);
  err = errno;
  Py_END_ALLOW_THREADS
  if (status != VORN_OK) {
    vorn_reader_close(reader);
    if (status == VORN_ERROR_IO) {
      errno = err;
      PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, encoded);
      Py_DECREF(encoded);
      return nullptr;
    }
    Py_DECREF(encoded);
    return RaiseStatus(status, err);
  }
  Py_DECREF(encoded);
  auto* self = reinterpret_cast<Records*>(type->tp_alloc(type, 0));
  if (self == nullptr) {
    vorn_reader_close(reader);
    return nullptr;
  }
  self->reader = reader;
  self->fetches = 0;
  self->closing = false;
  self->names = PyTuple_New(static_cast<Py_ssize_t>(count));
  self->lengths = PyTuple_New(static_cast<Py_ssize_t>(count));
  if (self->names == nullptr || self->lengths == nullptr) {
    Py_DECREF(self);
    return nullptr;
  }
  for (size_t i = 0; i < count; ++i) {
    const char* name = nullptr;
    uint64_t length = 0;
    vorn_reader_record(reader, i, &name, &length);
    PyObject* text = PyUnicode_DecodeFSDefault(name);
    PyObject* number = PyLong_FromUnsignedLongLong(length);
    if (text == nullptr || number == nullptr) {
      Py_XDECREF(text);
      Py_XDECREF(number);
      Py_DECREF(self);
      return nullptr;
    }
    PyTuple_SET_ITEM(self->names, static_cast<Py_ssize_t>(i), text);
    PyTuple_SET_ITEM(self->lengths, static_cast<Py_ssize_t>(i), number);
  }
  return reinterpret_cast<PyObject*>(self);
}

// fetch(name, begin, end): the bases [begin, end) of record `name`
// (bytes), cut at its length; the GIL is released while they are read.
PyObject* RecordsFetch(PyObject* self, PyObject* args) {
  auto* records = reinterpret_cast<Records*>(self);
  const char* name = nullptr;
  Py_ssize_t nameSize = 0;
  unsigned long long begin = 0, end = 0;
  if (!PyArg_ParseTuple(args, "y#KK:fetch", &name, &nameSize, &begin, &end)) return nullptr;
  if (records->reader == nullptr || records->closing) {
    PyErr_SetString(PyExc_ValueError, "I/O operation on closed file");
    return nullptr;
  }
  if (static_cast<size_t>(nameSize) != std::string(name).size()) {
    return RaiseStatus(VORN_ERROR_NO_RECORD, 0);  // a name with a NUL names no record
  }
  vorn_reader* reader = records->reader;
  size_t length = 0;
  vorn_status status = vorn_reader_fetch(reader, name, begin, end, nullptr, 0, &length);
  if (status != VORN_OK && status != VORN_ERROR_DST_TOO_SMALL) return RaiseStatus(status, errno);
  PyObject* bytes = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(length));
  if (bytes == nullptr) return nullptr;
  size_t got = 0;
  int err = 0;
  ++records->fetches;
  Py_BEGIN_ALLOW_THREADS
  status = vorn_reader_fetch(reader, name, begin, end, PyBytes_AS_STRING(bytes), length, &got);
  err = errno;
  Py_END_ALLOW_THREADS
  if (--records->fetches == 0 && records->closing) CloseRecords(records);
  if (status != VORN_OK) {
    Py_DECREF(bytes);
    return RaiseStatus(status, err);
  }
  if (got != length && _PyBytes_Resize(&bytes, static_cast<Py_ssize_t>(got)) != 0) return nullptr;
  return bytes;
}

// close(): closes the archive; later fetches raise ValueError.
PyObject* RecordsClose(PyObject* self, PyObject*) {
  auto* records = reinterpret_cast<Records*>(self);
  if (records->fetches > 0) {
    records->closing = true;
  } else {
    CloseRecords(records);
  }
  Py_RETURN_NONE;
}

PyObject* RecordsNames(PyObject* self, void*) {
  return Py_NewRef(reinterpret_cast<Records*>(self)->names);
}

PyObject* RecordsLengths(PyObject* self, void*) {
  return Py_NewRef(reinterpret_cast<Records*>(self)->lengths);
}

PyMethodDef kRecordsMethods[] = {
    {"fetch", RecordsFetch, METH_VARARGS,
     "fetch(name, begin, end, /)\n--\n\n"
     "The bases [begin, end) of record `name` (bytes), cut at its length."},
    {"close", RecordsClose, METH_NOARGS, "Closes the archive."},
    {nullptr, nullptr, 0, nullptr}};

PyGetSetDef kRecordsGetSet[] = {
    {"names", RecordsNames, nullptr, "The records' names, in the file's order.", nullptr},
    {"lengths", RecordsLengths, nullptr, "The records' lengths in bases.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

PyType_Slot kRecordsSlots[] = {
    {Py_tp_new, reinterpret_cast<void*>(RecordsNew)},
    {Py_tp_dealloc, reinterpret_cast<void*>(RecordsDealloc)},
    {Py_tp_methods, kRecordsMethods},
    {Py_tp_getset, kRecordsGetSet},
    {Py_tp_doc, const_cast<char*>("_Records(path): the records of the sequence archive at `path`.")},
    {0, nullptr}};

PyType_Spec kRecordsSpec = {"vorn._records._Records", sizeof(Records), 0, Py_TPFLAGS_DEFAULT,
                            kRecordsSlots};

PyModuleDef kModule = {PyModuleDef_HEAD_INIT, "vorn._records",
                       "The records of sequence archives, behind vorn.FastaFile.", -1, nullptr,
                       nullptr, nullptr, nullptr, nullptr};

}  // namespace

PyMODINIT_FUNC PyInit__records() {
  PyObject* type = PyType_FromSpec(&kRecordsSpec);
  if (type == nullptr) return nullptr;
  PyObject* module = PyModule_Create(&kModule);
  if (module == nullptr || PyModule_AddObjectRef(module, "_Records", type) != 0) {
    Py_XDECREF(module);
    Py_DECREF(type);
    return nullptr;
  }
  Py_DECREF(type);
  return module;
}
