// vorn._vorn._Fastq: the records of a FASTQ archive for vorn.FastxFile
// (python/vorn/_fastx.py), read by the engine's FASTQ kind from the file.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <string>

#include "engine/format/archive.h"
#include "engine/fastq/fastq_kind.h"
#include "engine/jobs/job.h"
#include "errors.h"
#include "lib/vorn.h"
#include "module.h"

namespace vorn_python {
namespace {

struct Fastq {
  PyObject_HEAD
  engine::FastqOpened* opened;  // null once closed
  int fd;
};

// Runs for closed and open objects alike: after close() `opened` is null and `fd` is -1, so both
// releases do nothing. The reader goes before the descriptor it was opened on. An instance of a
// heap type owns a reference to its type, dropped last because tp_free is still reached through
// it.
void FastqDealloc(PyObject* self) {
  auto* fastq = reinterpret_cast<Fastq*>(self);
  delete fastq->opened;
  if (fastq->fd >= 0) close(fastq->fd);
  PyTypeObject* type = Py_TYPE(self);
  type->tp_free(self);
  Py_DECREF(type);
}

// Opens the FASTQ archive at `path`: VORN_ERROR_NOT_ARCHIVE for another
// kind (or where the FASTQ kind is not linked), the damage as every reader
// sees it.
PyObject* FastqNew(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static const char* kKeywords[] = {"path", nullptr};
  PyObject* path = nullptr;
  // The converter leaves a new bytes object in `path`, so each exit below has to release it.
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O&:_Fastq", const_cast<char**>(kKeywords),
                                   PyUnicode_FSConverter, &path)) {
    return nullptr;
  }
  const int fd = open(PyBytes_AS_STRING(path), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, path);
    Py_DECREF(path);
    return nullptr;
  }
  uint8_t head[4] = {};
  const ssize_t got = pread(fd, head, sizeof head, 0);
  auto opened = std::make_unique<engine::FastqOpened>();
  // Preset to the failure, so that a file shorter than four bytes, or a head of another kind,
  // skips Open and reaches the error branch as not an archive. It's declared out here because the
  // GIL macros open and close a block of their own.
  engine::Result result{engine::Fault::kNotArchive, 0};
  if (got == static_cast<ssize_t>(sizeof head) &&
      engine::KindOfHead(head, sizeof head) == engine::ArchiveKind::kFastq) {
    Py_BEGIN_ALLOW_THREADS
    result = opened->Open(fd, 0, head, 0);
    Py_END_ALLOW_THREADS
  }
  if (!result.ok()) {
    close(fd);
    // The error number comes from `result`, not errno, which the close above may have changed.
    // `path` is released only afterwards, since the exception may carry it.
    RaiseReadFailure(PublicStatus(engine::StatusOf(result)), result.error, path);
    Py_DECREF(path);
    return nullptr;
  }
  Py_DECREF(path);
  auto* self = reinterpret_cast<Fastq*>(type->tp_alloc(type, 0));
  if (self == nullptr) {
    close(fd);
    return nullptr;
  }
  // Ownership moves only once the object exists; until then the unique_ptr frees the reader on
  // every early return.
  self->opened = opened.release();
  self->fd = fd;
  return reinterpret_cast<PyObject*>(self);
}

// Guards each use of `opened`; on false the ValueError is already set and the caller just returns
// null.
bool FastqOpen(Fastq* fastq) {
  if (fastq->opened != nullptr) return true;
  PyErr_SetString(PyExc_ValueError, "I/O operation on closed file");
  return false;
}

PyObject* FastqCount(PyObject* self, void*) {
  auto* fastq = reinterpret_cast<Fastq*>(self);
  if (!FastqOpen(fastq)) return nullptr;
  return PyLong_FromUnsignedLongLong(fastq->opened->archive().records());
}

// Latin-1 maps each byte to the code point of the same value, so no byte can fail to decode, and
// the str has as many characters as the record has bytes. Sequence and quality thus keep their
// lengths.
PyObject* Text(const std::string& text) {
  return PyUnicode_DecodeLatin1(text.data(), static_cast<Py_ssize_t>(text.size()), nullptr);
}

// records(first, count): records first..first+count-1 (cut at the last) as
// (name, comment or None, sequence, quality) tuples of str.
PyObject* FastqRecords(PyObject* self, PyObject* args) {
  auto* fastq = reinterpret_cast<Fastq*>(self);
  unsigned long long first = 0, count = 0;
  if (!PyArg_ParseTuple(args, "KK:records", &first, &count) || !FastqOpen(fastq)) return nullptr;
  const engine::FastqSource& archive = fastq->opened->archive();
  // With 10 records, records(8, 5) gives min(10, 13) = 10, so records 8 and 9. Capping `count`
  // doesn't rule out a wrap for a huge `first`: 2^64 - 1 plus 5 wraps to 4, which is below
  // `first`, so the loop doesn't run and the list is empty.
  const uint64_t end = std::min<uint64_t>(archive.records(), first + std::min<uint64_t>(count, archive.records()));
  PyObject* list = PyList_New(0);
  if (list == nullptr) return nullptr;
  // One record is reused for all rounds; Text copies its strings into Python objects before the
  // next round overwrites them.
  engine::FastqRecord record;
  for (uint64_t i = first; i < end; ++i) {
    const vorn_status status = PublicStatus(archive.Record(i, record));
    if (status != VORN_OK) {
      Py_DECREF(list);
      return RaiseFailure(status, errno);
    }
    PyObject* comment = record.comment.empty() ? Py_NewRef(Py_None) : Text(record.comment);
    // "N" hands each new reference to the tuple, so nothing is released here on success. If one of
    // the Text calls returned null, Py_BuildValue returns null too and the exception of that call
    // stands.
    PyObject* tuple = comment == nullptr ? nullptr
                                         : Py_BuildValue("(NNNN)", Text(record.name), comment,
                                                         Text(record.sequence), Text(record.quality));
    if (tuple == nullptr || PyList_Append(list, tuple) != 0) {
      Py_XDECREF(tuple);
      Py_DECREF(list);
      return nullptr;
    }
    // PyList_Append took a reference of its own.
    Py_DECREF(tuple);
  }
  return list;
}

// A second close() does nothing, because both fields are reset. Without fd = -1, a later close or
// the deallocation would close a descriptor number that may since belong to another file.
PyObject* FastqClose(PyObject* self, PyObject*) {
  auto* fastq = reinterpret_cast<Fastq*>(self);
  delete fastq->opened;
  fastq->opened = nullptr;
  if (fastq->fd >= 0) close(fastq->fd);
  fastq->fd = -1;
  Py_RETURN_NONE;
}

PyMethodDef kFastqMethods[] = {
    {"records", FastqRecords, METH_VARARGS,
     "records(first, count, /)\n--\n\n"
     "Records first to first + count - 1 as (name, comment, sequence, quality) tuples."},
    {"close", FastqClose, METH_NOARGS, "Closes the archive."},
    {nullptr, nullptr, 0, nullptr}};

// The null setter makes `count` read-only.
PyGetSetDef kFastqGetSet[] = {
    {"count", FastqCount, nullptr, "The number of records.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

PyType_Slot kFastqSlots[] = {
    {Py_tp_new, reinterpret_cast<void*>(FastqNew)},
    {Py_tp_dealloc, reinterpret_cast<void*>(FastqDealloc)},
    {Py_tp_methods, kFastqMethods},
    {Py_tp_getset, kFastqGetSet},
    {Py_tp_doc, const_cast<char*>("_Fastq(path): the records of the FASTQ archive at `path`.")},
    {0, nullptr}};

// Py_TPFLAGS_DEFAULT leaves out Py_TPFLAGS_BASETYPE, so Python code can't subclass the type.
PyType_Spec kFastqSpec = {"vorn._vorn._Fastq", sizeof(Fastq), 0, Py_TPFLAGS_DEFAULT, kFastqSlots};

}  // namespace

bool AddFastq(PyObject* module) {
  PyObject* type = PyType_FromSpec(&kFastqSpec);
  const bool added = type != nullptr && PyModule_AddObjectRef(module, "_Fastq", type) == 0;
  // The module holds its own reference by now; the X form covers a type that could not be created.
  Py_XDECREF(type);
  return added;
}

}  // namespace vorn_python
