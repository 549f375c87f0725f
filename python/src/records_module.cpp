// vorn._records: the records of a sequence archive for vorn.FastaFile
// (python/vorn/_fasta.py): their names and lengths as samtools faidx
// indexes the original file, and their bases by name and 0-based
// coordinates. A path is read by libvorn's reader without the GIL; a
// Python source (an object with read_at, size and name: a remote file, a
// file object) by the engine's sequence archive and region rules over
// read_at, called with the GIL held. Failures raise what vorn._vorn raises
// for the same status.
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "engine/fastq/fastq_kind.h"
#include "engine/jobs/job.h"
#include "engine/sequence/region.h"
#include "engine/sequence/sequence.h"
#include "lib/reader_at.h"
#include "lib/status.h"
#include "lib/vorn.h"
#include "long_reads.h"
#include "source_tables.h"

namespace {

// Raises what vorn._vorn raises for `status` (errno `err`), with `path`
// what it raises for a read of the archive there; returns null.
PyObject* RaiseStatus(vorn_status status, int err, PyObject* path = nullptr) {
  if (status == VORN_ERROR_NO_MEMORY) return PyErr_NoMemory();
  PyObject* module = PyImport_ImportModule("vorn._vorn");
  if (module == nullptr) return nullptr;
  PyObject* raised =
      path != nullptr
          ? PyObject_CallMethod(module, "_raise_status", "iiO", static_cast<int>(status), err, path)
          : PyObject_CallMethod(module, "_raise_status", "ii", static_cast<int>(status), err);
  Py_DECREF(module);
  Py_XDECREF(raised);
  return nullptr;
}

// `reader` is used by fetches with the GIL released; close() during one
// only marks the archive `closing`, and the last fetch to end closes it
// (both counted and checked with the GIL held).
// A sequence archive read through a Python source's read_at.
struct SourceRecords {
  PyObject* source = nullptr;  // a reference of its own
  engine::SequenceArchive archive;
  engine::FaiIndex index;
  ~SourceRecords() { Py_XDECREF(source); }
};

struct Records {
  PyObject_HEAD
  vorn_reader* reader;  // a path's; null for a source, or once closed
  SourceRecords* source;  // a source's; null for a path, or once closed
  PyObject* path;       // the archive's path as given (str or bytes), for errors
  PyObject* names;      // tuple of str
  PyObject* lengths;    // tuple of int
  Py_ssize_t fetches;   // fetches in progress
  bool closing;         // close() came during a fetch
};

void CloseRecords(Records* records) {
  vorn_reader_close(records->reader);
  records->reader = nullptr;
  delete records->source;
  records->source = nullptr;
}

void RecordsDealloc(PyObject* self) {
  auto* records = reinterpret_cast<Records*>(self);
  CloseRecords(records);
  Py_XDECREF(records->path);
  Py_XDECREF(records->names);
  Py_XDECREF(records->lengths);
  PyTypeObject* type = Py_TYPE(self);
  type->tp_free(self);
  Py_DECREF(type);
}

// Exactly `n` archive bytes at `offset` from `source.read_at` into `dst`;
// VORN_ERROR_IO with an exception set otherwise.
engine::Status ReadSource(PyObject* source, PyObject* name, uint8_t* dst, size_t n, uint64_t offset) {
  PyObject* got = PyObject_CallMethod(source, "read_at", "KK",
                                      static_cast<unsigned long long>(offset),
                                      static_cast<unsigned long long>(n));
  if (got == nullptr) return engine::Status::kIo;
  Py_buffer view;
  if (PyObject_GetBuffer(got, &view, PyBUF_SIMPLE) != 0) {
    Py_DECREF(got);
    return engine::Status::kIo;
  }
  const auto size = static_cast<size_t>(view.len);
  if (size == n) {
    std::memcpy(dst, view.buf, n);
  } else if (size > n) {
    PyErr_SetString(PyExc_ValueError, "read_at returned more bytes than asked");
  } else {
    RaiseStatus(VORN_ERROR_CHANGED, 0, name);  // the shrank error, as vorn._vorn's sources raise
  }
  PyBuffer_Release(&view);
  Py_DECREF(got);
  return size == n ? engine::Status::kOk : engine::Status::kIo;
}

// The records of the sequence archive that `source` reads (read_at, size,
// name): its tables, then the index of the file it restores.
PyObject* RecordsOfSource(PyTypeObject* type, PyObject* source) {
  PyObject* value = PyObject_GetAttrString(source, "size");
  if (value == nullptr) return nullptr;
  const unsigned long long archiveSize = PyLong_AsUnsignedLongLong(value);
  Py_DECREF(value);
  if (PyErr_Occurred()) return nullptr;
  PyObject* name = PyObject_GetAttrString(source, "name");
  if (name == nullptr) return nullptr;
  std::unique_ptr<SourceRecords> records(new (std::nothrow) SourceRecords);
  if (!records) {
    Py_DECREF(name);
    return PyErr_NoMemory();
  }
  records->source = Py_NewRef(source);
  vorn_status status = libvorn::Public(records->archive.Open(
      [source, name](uint8_t* dst, size_t n, uint64_t offset) {
        return ReadSource(source, name, dst, n, offset);
      },
      archiveSize));
  if (status == VORN_OK && !vorn_python::TellTablesAt(source, records->archive)) {
    status = VORN_ERROR_IO;
  }
  std::string reason;
  if (status == VORN_OK) status = libvorn::Public(engine::BuildFaiIndex(records->archive, records->index, reason));
  if (status == VORN_ERROR_RANGE) status = VORN_ERROR_NOT_SEQUENCE;  // as libvorn's reader says
  if (status != VORN_OK) {
    Py_DECREF(name);
    if (PyErr_Occurred()) return nullptr;  // read_at's own exception
    return RaiseStatus(status, errno);
  }
  auto* self = reinterpret_cast<Records*>(type->tp_alloc(type, 0));
  if (self == nullptr) {
    Py_DECREF(name);
    return nullptr;
  }
  self->path = name;
  const auto count = static_cast<Py_ssize_t>(records->index.entries.size());
  self->names = PyTuple_New(count);
  self->lengths = PyTuple_New(count);
  self->source = records.release();
  if (self->names == nullptr || self->lengths == nullptr) {
    Py_DECREF(self);
    return nullptr;
  }
  for (Py_ssize_t i = 0; i < count; ++i) {
    const engine::FaiEntry& entry = self->source->index.entries[static_cast<size_t>(i)];
    PyObject* text = PyUnicode_DecodeFSDefault(entry.name.c_str());
    PyObject* number = PyLong_FromUnsignedLongLong(entry.length);
    if (text == nullptr || number == nullptr) {
      Py_XDECREF(text);
      Py_XDECREF(number);
      Py_DECREF(self);
      return nullptr;
    }
    PyTuple_SET_ITEM(self->names, i, text);
    PyTuple_SET_ITEM(self->lengths, i, number);
  }
  return reinterpret_cast<PyObject*>(self);
}

// Opens the archive at `path` (its file system bytes) and reads its
// records; or the archive of a source (an object with read_at).
PyObject* RecordsNew(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static const char* kKeywords[] = {"path", nullptr};
  PyObject* given = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:_Records", const_cast<char**>(kKeywords),
                                   &given)) {
    return nullptr;
  }
  if (PyObject_HasAttrString(given, "read_at") != 0) return RecordsOfSource(type, given);
  PyObject* shown = PyOS_FSPath(given);
  if (shown == nullptr) return nullptr;
  PyObject* encoded = nullptr;
  if (PyUnicode_FSConverter(shown, &encoded) == 0) {
    Py_DECREF(shown);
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
      Py_DECREF(shown);
      return nullptr;
    }
    Py_DECREF(encoded);
    Py_DECREF(shown);
    return RaiseStatus(status, err);
  }
  Py_DECREF(encoded);
  auto* self = reinterpret_cast<Records*>(type->tp_alloc(type, 0));
  if (self == nullptr) {
    vorn_reader_close(reader);
    Py_DECREF(shown);
    return nullptr;
  }
  self->reader = reader;
  self->source = nullptr;
  self->path = shown;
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

// The bases of one fetch, taken as the reader hands them over without the
// GIL into a bytes object of the range's length; every
// vorn_python::kReadPiece bases the GIL is taken back for a moment to run
// the signal handlers, so that Ctrl-C ends a long fetch within a piece's
// time (with only the pages written so far taken).
class BasesSink {
 public:
  explicit BasesSink(size_t length) : length_(length) {}
  ~BasesSink() { Py_XDECREF(bytes_); }
  BasesSink(const BasesSink&) = delete;
  BasesSink& operator=(const BasesSink&) = delete;

  // The bytes object; GIL held. False with the exception set.
  bool Start() {
    if (length_ > static_cast<size_t>(PY_SSIZE_T_MAX)) return PyErr_NoMemory() != nullptr;
    bytes_ = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(length_));
    if (bytes_ != nullptr) vorn_python::AdviseHugePages(PyBytes_AS_STRING(bytes_), length_);
    return bytes_ != nullptr;
  }
  // The calling thread's state while the GIL is released for the fetch.
  void Released(PyThreadState* state) { state_ = state; }

  // Without the GIL: keeps `n` more bases; false stops the fetch.
  bool Take(const uint8_t* bases, size_t n) {
    n = std::min(n, length_ - written_);
    if (written_ - checked_ >= vorn_python::kReadPiece) {
      PyEval_RestoreThread(state_);
      checked_ = written_;
      failed_ = PyErr_CheckSignals() != 0;
      state_ = PyEval_SaveThread();
      if (failed_) return false;
    }
    std::memcpy(PyBytes_AS_STRING(bytes_) + written_, bases, n);
    written_ += n;
    return true;
  }

  // With the GIL held: keeps `n` more bases.
  bool TakeHoldingGil(const uint8_t* bases, size_t n) {
    n = std::min(n, length_ - written_);
    std::memcpy(PyBytes_AS_STRING(bytes_) + written_, bases, n);
    written_ += n;
    return true;
  }

  // True when Take stopped the fetch (a signal handler's exception is set).
  bool failed() const { return failed_; }

  // The bases taken; GIL held. (Fewer than the range's length where the
  // record's lines hold bytes that are not bases, as samtools reads them.)
  PyObject* Finish() {
    if (written_ != length_ && _PyBytes_Resize(&bytes_, static_cast<Py_ssize_t>(written_)) != 0) {
      return nullptr;
    }
    PyObject* bytes = bytes_;
    bytes_ = nullptr;
    return bytes;
  }

 private:
  const size_t length_;
  PyObject* bytes_ = nullptr;
  size_t written_ = 0;
  size_t checked_ = 0;
  bool failed_ = false;
  PyThreadState* state_ = nullptr;
};

// A fetch from a source's archive, with the GIL held (read_at needs it):
// as libvorn's reader clips the span, into bytes of the span's length.
PyObject* FetchFromSource(Records* records, const char* name, unsigned long long begin,
                          unsigned long long end) {
  const SourceRecords& source = *records->source;
  const auto found = source.index.byName.find(name);
  if (found == source.index.byName.end()) return RaiseStatus(VORN_ERROR_NO_RECORD, 0);
  if (begin > end) return RaiseStatus(VORN_ERROR_RANGE, 0);
  constexpr unsigned long long kMost = INT64_MAX;
  engine::RegionSpan span;
  span.entry = found->second;
  span.begin = static_cast<int64_t>(std::min(begin, kMost));
  span.end = static_cast<int64_t>(std::min(end, kMost));
  const auto length = static_cast<int64_t>(source.index.entries[span.entry].length);
  const int64_t from = std::min(span.begin, length);
  const auto count = static_cast<size_t>(std::max(std::min(span.end, length), from) - from);
  BasesSink sink(count);
  if (!sink.Start()) return nullptr;
  ++records->fetches;
  bool truncated = false;
  const vorn_status status = libvorn::Public(engine::FetchRegion(
      source.archive, source.index, span,
      [&sink](const uint8_t* bases, size_t n) { return sink.TakeHoldingGil(bases, n); },
      truncated));
  const int err = errno;
  if (--records->fetches == 0 && records->closing) CloseRecords(records);
  if (status != VORN_OK) {
    if (PyErr_Occurred()) return nullptr;  // read_at's own exception
    return RaiseStatus(status, err, records->path);
  }
  return sink.Finish();
}

// fetch(name, begin, end): the bases [begin, end) of record `name`
// (bytes), cut at its length; read without the GIL in pieces, with the
// signal handlers run between them (Ctrl-C ends a long fetch), into bytes
// that grow as they fill.
PyObject* RecordsFetch(PyObject* self, PyObject* args) {
  auto* records = reinterpret_cast<Records*>(self);
  const char* name = nullptr;
  Py_ssize_t nameSize = 0;
  unsigned long long begin = 0, end = 0;
  if (!PyArg_ParseTuple(args, "y#KK:fetch", &name, &nameSize, &begin, &end)) return nullptr;
  if ((records->reader == nullptr && records->source == nullptr) || records->closing) {
    PyErr_SetString(PyExc_ValueError, "I/O operation on closed file");
    return nullptr;
  }
  if (static_cast<size_t>(nameSize) != std::string(name).size()) {
    return RaiseStatus(VORN_ERROR_NO_RECORD, 0);  // a name with a NUL names no record
  }
  if (records->source != nullptr) return FetchFromSource(records, name, begin, end);
  vorn_reader* reader = records->reader;
  size_t length = 0;
  vorn_status status = vorn_reader_fetch(reader, name, begin, end, nullptr, 0, &length);
  if (status != VORN_OK && status != VORN_ERROR_DST_TOO_SMALL) return RaiseStatus(status, errno);
  int err = 0;
  BasesSink sink(length);
  if (!sink.Start()) return nullptr;
  ++records->fetches;
  PyThreadState* state = PyEval_SaveThread();
  sink.Released(state);
  status = libvorn::ReaderFetchTo(reader, name, begin, end, [&sink](const uint8_t* bases, size_t n) {
    return sink.Take(bases, n);
  });
  err = errno;
  PyEval_RestoreThread(state);
  if (--records->fetches == 0 && records->closing) CloseRecords(records);
  if (sink.failed()) return nullptr;  // a signal handler raised
  if (status != VORN_OK) return RaiseStatus(status, err, records->path);
  return sink.Finish();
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

PyObject* RecordsName(PyObject* self, void*) {
  return Py_NewRef(reinterpret_cast<Records*>(self)->path);
}

PyGetSetDef kRecordsGetSet[] = {
    {"name", RecordsName, nullptr, "The archive's path as given, or its source's name.", nullptr},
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

// ---- The records of a FASTQ archive, for vorn.FastxFile (python/vorn/_fastx.py).

struct Fastq {
  PyObject_HEAD
  engine::FastqOpened* opened;  // null once closed
  int fd;
};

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
  engine::Result result{engine::Fault::kNotArchive, 0};
  if (got == static_cast<ssize_t>(sizeof head) &&
      engine::KindOfHead(head, sizeof head) == engine::ArchiveKind::kFastq) {
    Py_BEGIN_ALLOW_THREADS
    result = opened->Open(fd, 0, head, 0);
    Py_END_ALLOW_THREADS
  }
  if (!result.ok()) {
    close(fd);
    RaiseStatus(libvorn::Public(engine::StatusOf(result)), result.error, path);
    Py_DECREF(path);
    return nullptr;
  }
  Py_DECREF(path);
  auto* self = reinterpret_cast<Fastq*>(type->tp_alloc(type, 0));
  if (self == nullptr) {
    close(fd);
    return nullptr;
  }
  self->opened = opened.release();
  self->fd = fd;
  return reinterpret_cast<PyObject*>(self);
}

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
  const uint64_t end = std::min<uint64_t>(archive.records(), first + std::min<uint64_t>(count, archive.records()));
  PyObject* list = PyList_New(0);
  if (list == nullptr) return nullptr;
  engine::FastqRecord record;
  for (uint64_t i = first; i < end; ++i) {
    const vorn_status status = libvorn::Public(archive.Record(i, record));
    if (status != VORN_OK) {
      Py_DECREF(list);
      return RaiseStatus(status, errno);
    }
    PyObject* comment = record.comment.empty() ? Py_NewRef(Py_None) : Text(record.comment);
    PyObject* tuple = comment == nullptr ? nullptr
                                         : Py_BuildValue("(NNNN)", Text(record.name), comment,
                                                         Text(record.sequence), Text(record.quality));
    if (tuple == nullptr || PyList_Append(list, tuple) != 0) {
      Py_XDECREF(tuple);
      Py_DECREF(list);
      return nullptr;
    }
    Py_DECREF(tuple);
  }
  return list;
}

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

PyType_Spec kFastqSpec = {"vorn._records._Fastq", sizeof(Fastq), 0, Py_TPFLAGS_DEFAULT, kFastqSlots};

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
  PyObject* fastq = PyType_FromSpec(&kFastqSpec);
  if (fastq == nullptr || PyModule_AddObjectRef(module, "_Fastq", fastq) != 0) {
    Py_XDECREF(fastq);
    Py_DECREF(module);
    return nullptr;
  }
  Py_DECREF(fastq);
  return module;
}
