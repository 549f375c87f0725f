// vorn._vorn._Records: the records of a sequence archive for
// vorn.FastaFile (python/vorn/_fasta.py): their names and lengths as
// samtools faidx indexes the original file, and their bases by name and
// 0-based coordinates. A path is read by the engine's archive reader without the GIL;
// a Python source (an object with read_at, size and name: a remote file, a
// file object) by the engine's sequence archive and region rules over
// read_at, called with the GIL held (sources.h fetches its bytes).
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "engine/fastq/fastq_kind.h"
#include "engine/jobs/archive_reader.h"
#include "engine/sequence/region.h"
#include "engine/sequence/sequence.h"
#include "errors.h"
#include "lib/vorn.h"
#include "long_reads.h"
#include "module.h"
#include "source_tables.h"
#include "sources.h"

namespace vorn_python {
namespace {

// `reader` is used by fetches with the GIL released; close() during one
// only marks the archive `closing`, and the last fetch to end closes it
// (both counted and checked with the GIL held).
// A sequence or FASTQ archive read through a Python source's read_at.
struct SourceRecords {
  PyObject* source = nullptr;  // a reference of its own
  engine::SequenceArchive archive;
  std::unique_ptr<engine::FastqSource> fastq;  // a FASTQ archive's; null for a sequence archive
  engine::FaiIndex index;
  ~SourceRecords() { Py_XDECREF(source); }
};

struct Records {
  PyObject_HEAD
  engine::ArchiveReader* reader;  // a path's; null for a source, or once closed
  SourceRecords* source;  // a source's; null for a path, or once closed
  PyObject* path;       // the archive's path as given (str or bytes), for errors
  PyObject* names;      // tuple of str
  PyObject* lengths;    // tuple of int
  Py_ssize_t fetches;   // fetches in progress
  bool closing;         // close() came during a fetch
  bool fastq;           // the archive is a FASTQ archive: the records are reads
};

void CloseRecords(Records* records) {
  delete records->reader;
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
  const auto read = [source, name](uint8_t* dst, size_t n, uint64_t offset) {
    return FetchFromSource(source, offset, n, dst, name) ? engine::Status::kOk : engine::Status::kIo;
  };
  // A FASTQ archive's reads, where the kind is linked; else the sequence
  // archive's records.
  uint8_t head[engine::kMagicSize] = {};
  const size_t got = static_cast<size_t>(std::min<unsigned long long>(archiveSize, sizeof head));
  engine::Status opened = read(head, got, 0);
  const engine::FastqKind* fastq = engine::LinkedFastqKind();
  std::string reason;
  if (opened == engine::Status::kOk && fastq != nullptr && engine::KindOfHead(head, got) == engine::ArchiveKind::kFastq) {
    opened = fastq->openReadAt(read, archiveSize, records->fastq);
    if (opened == engine::Status::kOk) opened = engine::IndexFastqReads(*records->fastq, records->index);
  } else if (opened == engine::Status::kOk) {
    opened = records->archive.Open(read, archiveSize);
    if (opened == engine::Status::kOk && !TellTablesAt(source, records->archive)) {
      opened = engine::Status::kIo;
    }
    if (opened == engine::Status::kOk) opened = engine::BuildFaiIndex(records->archive, records->index, reason);
  }
  vorn_status status = PublicStatus(opened);
  if (status == VORN_ERROR_RANGE) status = VORN_ERROR_NOT_SEQUENCE;  // as the archive reader says
  if (status != VORN_OK) {
    Py_DECREF(name);
    if (PyErr_Occurred()) return nullptr;  // read_at's own exception
    return RaiseFailure(status, errno);
  }
  auto* self = reinterpret_cast<Records*>(type->tp_alloc(type, 0));
  if (self == nullptr) {
    Py_DECREF(name);
    return nullptr;
  }
  self->path = name;
  self->fastq = records->fastq != nullptr;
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
  std::unique_ptr<engine::ArchiveReader> opened;
  size_t count = 0;
  vorn_status status;
  int err = 0;
  Py_BEGIN_ALLOW_THREADS
  engine::Status got = engine::ArchiveReader::Open(PyBytes_AS_STRING(encoded), 0, opened);
  if (got == engine::Status::kOk) got = opened->Records(count);
  err = errno;
  status = PublicStatus(got);
  Py_END_ALLOW_THREADS
  if (status != VORN_OK) {
    opened.reset();
    if (status == VORN_ERROR_IO) {
      errno = err;
      PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, encoded);
      Py_DECREF(encoded);
      Py_DECREF(shown);
      return nullptr;
    }
    Py_DECREF(encoded);
    Py_DECREF(shown);
    return RaiseFailure(status, err);
  }
  Py_DECREF(encoded);
  auto* self = reinterpret_cast<Records*>(type->tp_alloc(type, 0));
  if (self == nullptr) {
    Py_DECREF(shown);
    return nullptr;
  }
  engine::ArchiveReader* reader = opened.release();
  self->reader = reader;
  self->source = nullptr;
  self->path = shown;
  self->fetches = 0;
  self->closing = false;
  self->fastq = reader->fastq();
  self->names = PyTuple_New(static_cast<Py_ssize_t>(count));
  self->lengths = PyTuple_New(static_cast<Py_ssize_t>(count));
  if (self->names == nullptr || self->lengths == nullptr) {
    Py_DECREF(self);
    return nullptr;
  }
  for (size_t i = 0; i < count; ++i) {
    const std::string* name = nullptr;
    uint64_t length = 0;
    reader->Record(i, name, length);
    PyObject* text = PyUnicode_DecodeFSDefault(name->c_str());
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
// kReadPiece bases the GIL is taken back for a moment to run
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
    if (bytes_ != nullptr) AdviseHugePages(PyBytes_AS_STRING(bytes_), length_);
    return bytes_ != nullptr;
  }
  // The calling thread's state while the GIL is released for the fetch.
  void Released(PyThreadState* state) { state_ = state; }

  // Without the GIL: keeps `n` more bases; false stops the fetch.
  bool Take(const uint8_t* bases, size_t n) {
    n = std::min(n, length_ - written_);
    if (written_ - checked_ >= kReadPiece) {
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

// The bases [begin, end) of a FASTQ archive's read `number` (cut at its
// length) from a source, with the GIL held.
PyObject* FastqFromSource(Records* records, size_t number, unsigned long long begin, unsigned long long end) {
  engine::FastqRecord record;
  ++records->fetches;
  const vorn_status status = PublicStatus(records->source->fastq->Record(number, record));
  const int err = errno;
  if (--records->fetches == 0 && records->closing) CloseRecords(records);
  if (status != VORN_OK) {
    if (PyErr_Occurred()) return nullptr;  // read_at's own exception
    return RaiseReadFailure(status, err, records->path);
  }
  const size_t size = record.sequence.size();
  const auto from = static_cast<size_t>(std::min<unsigned long long>(begin, size));
  const auto to = static_cast<size_t>(std::max<unsigned long long>(std::min<unsigned long long>(end, size), from));
  return PyBytes_FromStringAndSize(record.sequence.data() + from, static_cast<Py_ssize_t>(to - from));
}

// A fetch from a source's archive, with the GIL held (read_at needs it):
// as the archive reader clips the span, into bytes of the span's length.
PyObject* FetchSourceBases(Records* records, const char* name, unsigned long long begin,
                          unsigned long long end) {
  const SourceRecords& source = *records->source;
  const auto found = source.index.byName.find(name);
  if (found == source.index.byName.end()) return RaiseFailure(VORN_ERROR_NO_RECORD, 0);
  if (begin > end) return RaiseFailure(VORN_ERROR_RANGE, 0);
  if (source.fastq) return FastqFromSource(records, found->second, begin, end);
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
  const vorn_status status = PublicStatus(engine::FetchRegion(
      source.archive, source.index, span,
      [&sink](const uint8_t* bases, size_t n) { return sink.TakeHoldingGil(bases, n); },
      truncated));
  const int err = errno;
  if (--records->fetches == 0 && records->closing) CloseRecords(records);
  if (status != VORN_OK) {
    if (PyErr_Occurred()) return nullptr;  // read_at's own exception
    return RaiseReadFailure(status, err, records->path);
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
    return RaiseFailure(VORN_ERROR_NO_RECORD, 0);  // a name with a NUL names no record
  }
  if (records->source != nullptr) return FetchSourceBases(records, name, begin, end);
  engine::ArchiveReader* reader = records->reader;
  size_t length = 0;
  vorn_status status = PublicStatus(reader->Fetch(name, begin, end, nullptr, 0, &length));
  if (status != VORN_OK && status != VORN_ERROR_DST_TOO_SMALL) return RaiseFailure(status, errno);
  int err = 0;
  BasesSink sink(length);
  if (!sink.Start()) return nullptr;
  ++records->fetches;
  PyThreadState* state = PyEval_SaveThread();
  sink.Released(state);
  status = PublicStatus(reader->FetchTo(name, begin, end, [&sink](const uint8_t* bases, size_t n) {
    return sink.Take(bases, n);
  }));
  err = errno;
  PyEval_RestoreThread(state);
  if (--records->fetches == 0 && records->closing) CloseRecords(records);
  if (sink.failed()) return nullptr;  // a signal handler raised
  if (status != VORN_OK) return RaiseReadFailure(status, err, records->path);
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

PyObject* RecordsFastq(PyObject* self, void*) {
  return PyBool_FromLong(reinterpret_cast<Records*>(self)->fastq);
}

PyGetSetDef kRecordsGetSet[] = {
    {"fastq", RecordsFastq, nullptr, "Whether the archive is a FASTQ archive (its records are reads).", nullptr},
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

PyType_Spec kRecordsSpec = {"vorn._vorn._Records", sizeof(Records), 0, Py_TPFLAGS_DEFAULT,
                            kRecordsSlots};

}  // namespace

bool AddRecords(PyObject* module) {
  PyObject* type = PyType_FromSpec(&kRecordsSpec);
  const bool added = type != nullptr && PyModule_AddObjectRef(module, "_Records", type) == 0;
  Py_XDECREF(type);
  return added;
}

}  // namespace vorn_python
