// vorn.Reader: random access to the file that an archive restores, over
// libvorn's reader for an archive file or over a Python source
// (sources.h), and the raw file that vorn.ArchiveFile buffers.
//
// The GIL is released around every library call that reads the data or the
// disk, so that threads read at once. Who owns what meanwhile:
// preadinto's target is borrowed through a buffer view held for the whole
// call (a bytearray can't be resized, an array can't be freed); a result is
// a new bytes object that no other code sees until it is returned; the
// vorn_reader (or the source) belongs to its Reader, and a close while
// calls are in progress leaves it to the last of them to free (the count
// and the flag change only with the GIL held).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "arguments.h"
#include "engine/format/archive.h"
#include "errors.h"
#include "lib/vorn.h"
#include "long_reads.h"
#include "module.h"
#include "sources.h"

namespace vorn_python {
namespace {

struct ReaderObject {
  PyObject_HEAD
  vorn_reader* reader;     // an archive file's; null for a source, or once closed
  SourceArchive* source;   // a source's; null for a file, or once closed
  uint64_t size;           // bytes of the restored file
  uint64_t archiveSize;    // bytes of the archive at open (0: unknown)
  PyObject* path;          // as given (str or bytes), or the source's name
  Py_ssize_t calls;        // reads in progress
  bool closing;            // close() came during a read: the last read closes
  uint64_t position;       // the file position of readinto, seek and tell
};

PyTypeObject* ReaderType = nullptr;

bool IsOpen(const ReaderObject* self) {
  return (self->reader != nullptr || self->source != nullptr) && !self->closing;
}

PyObject* RaiseClosed() {
  PyErr_SetString(PyExc_ValueError, "I/O operation on a closed vorn reader");
  return nullptr;
}

void CloseNow(ReaderObject* self) {
  vorn_reader* reader = self->reader;
  SourceArchive* source = self->source;
  self->reader = nullptr;
  self->source = nullptr;
  if (source != nullptr) {
    Py_DECREF(source->source);
    Py_DECREF(source->name);
    delete source;
  }
  if (reader == nullptr) return;
  Py_BEGIN_ALLOW_THREADS
  vorn_reader_close(reader);
  Py_END_ALLOW_THREADS
}

// A read in progress: refuses a closed reader and keeps an open one open
// until it ends. Entered and left with the GIL held.
class ReadCall {
 public:
  explicit ReadCall(ReaderObject* self) : self_(self) {
    if (!IsOpen(self)) {
      RaiseClosed();
      return;
    }
    ++self->calls;
    entered_ = true;
  }
  ~ReadCall() {
    if (!entered_) return;
    if (--self_->calls == 0 && self_->closing) CloseNow(self_);
  }
  ReadCall(const ReadCall&) = delete;
  ReadCall& operator=(const ReadCall&) = delete;
  bool entered() const { return entered_; }

  // Restores `length` bytes from `offset` into `dst` (a file's without the
  // GIL, in pieces with the signal handlers run between them); raises and
  // returns false on failure.
  bool Read(uint64_t offset, void* dst, size_t length) {
    if (length == 0) return true;  // also at an offset past the end
    if (self_->source != nullptr) {
      return ReadFromSource(*self_->source, offset, static_cast<uint8_t*>(dst), length,
                            self_->path);
    }
    vorn_status status = VORN_OK;
    int err = 0;
    vorn_reader* reader = self_->reader;
    auto* out = static_cast<uint8_t*>(dst);
    const int read = ReadInPieces(length, [&](size_t done, size_t n) {
      status = vorn_reader_read(reader, offset + done, out + done, n);
      err = errno;
      return status == VORN_OK;
    });
    if (read > 0) return true;
    if (read == 0) RaiseReadFailure(status, err, self_->path);
    return false;
  }

 private:
  ReaderObject* self_;
  bool entered_ = false;
};

// The range of `length` bytes from `offset`, cut at the end of the restored
// file as a file's read is: nothing from an offset at or past the end.
uint64_t ClampedLength(const ReaderObject* self, uint64_t offset, uint64_t length) {
  if (offset >= self->size) return 0;
  return std::min(length, self->size - offset);
}

// A new bytes object of the restored bytes from `offset`, at most `length`.
PyObject* ReadBytes(ReaderObject* self, uint64_t offset, uint64_t length) {
  ReadCall call(self);
  if (!call.entered()) return nullptr;
  length = ClampedLength(self, offset, length);
  if (length > PY_SSIZE_T_MAX) return PyErr_NoMemory();
  PyObject* bytes = NewBytes(static_cast<size_t>(length));
  if (bytes == nullptr) return nullptr;
  if (!call.Read(offset, PyBytes_AS_STRING(bytes), static_cast<size_t>(length))) {
    Py_DECREF(bytes);
    return nullptr;
  }
  return bytes;
}

// A new reader object over a libvorn reader or a source (one of them).
PyObject* NewReader(vorn_reader* reader, SourceArchive* source, uint64_t size,
                    uint64_t archiveSize, PyObject* path) {
  auto* self = PyObject_New(ReaderObject, ReaderType);
  if (self == nullptr) return nullptr;
  self->reader = reader;
  self->source = source;
  self->size = size;
  self->archiveSize = archiveSize;
  Py_INCREF(path);
  self->path = path;
  self->calls = 0;
  self->closing = false;
  self->position = 0;
  return reinterpret_cast<PyObject*>(self);
}

// Whether a character device (such as /dev/null or /dev/zero) that the
// reader refused as not seekable begins with anything but the magic: then
// it is no archive, which says more than "Illegal seek".
bool IsDeviceWithoutMagic(const char* path) {
  struct stat st {};
  if (stat(path, &st) != 0 || !S_ISCHR(st.st_mode)) return false;
  const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return false;
  uint8_t head[engine::kMagicSize] = {};
  size_t got = 0;
  while (got < sizeof head) {
    const ssize_t n = read(fd, head + got, sizeof head - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {  // nothing to read yet (a terminal): no verdict
      close(fd);
      return false;
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  close(fd);
  return !engine::KindOfHead(head, got).has_value();
}

ReaderObject* AsReader(PyObject* self) { return reinterpret_cast<ReaderObject*>(self); }

void ReaderDealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  CloseNow(AsReader(self));
  Py_XDECREF(AsReader(self)->path);
  PyObject_Free(self);
  Py_DECREF(type);  // a heap type: each reader holds a reference to it
}

PyObject* ReaderPread(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs != 2) return PyErr_Format(PyExc_TypeError, "pread() takes offset and length");
  uint64_t offset = 0, length = 0;
  if (!ToOffset(args[0], "offset", offset) || !ToOffset(args[1], "length", length)) return nullptr;
  return ReadBytes(AsReader(self), offset, length);
}

PyObject* ReaderPreadinto(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs != 2) return PyErr_Format(PyExc_TypeError, "preadinto() takes offset and buffer");
  uint64_t offset = 0;
  if (!ToOffset(args[0], "offset", offset)) return nullptr;
  View dst;
  // As io's readinto: TypeError for a read-only or non-contiguous buffer.
  if (!dst.GetWritable(args[1])) return nullptr;
  ReaderObject* reader = AsReader(self);
  ReadCall call(reader);
  if (!call.entered()) return nullptr;
  const size_t length =
      static_cast<size_t>(ClampedLength(reader, offset, static_cast<uint64_t>(dst.view.len)));
  if (!call.Read(offset, dst.view.buf, length)) return nullptr;
  return PyLong_FromSize_t(length);
}

// ---- The reader as a raw file (what io.BufferedReader reads through) ----
// A position beside the positioned calls: readinto reads at it and moves
// it, seek sets it anywhere at or after 0 (past the end too, where reads
// give nothing), as io.FileIO's. Only these calls use it; io.BufferedReader
// serializes them with its lock.

PyObject* ReaderReadinto(PyObject* self, PyObject* buffer) {
  ReaderObject* reader = AsReader(self);
  View dst;
  if (!dst.GetWritable(buffer)) return nullptr;
  ReadCall call(reader);
  if (!call.entered()) return nullptr;
  const uint64_t at = reader->position;
  const size_t length =
      static_cast<size_t>(ClampedLength(reader, at, static_cast<uint64_t>(dst.view.len)));
  if (!call.Read(at, dst.view.buf, length)) return nullptr;
  reader->position = at + length;
  return PyLong_FromSize_t(length);
}

PyObject* ReaderReadall(PyObject* self, PyObject*) {
  ReaderObject* reader = AsReader(self);
  if (!IsOpen(reader)) return RaiseClosed();
  const uint64_t at = reader->position;
  PyObject* bytes = ReadBytes(reader, at, UINT64_MAX);
  if (bytes != nullptr) reader->position = at + static_cast<uint64_t>(PyBytes_GET_SIZE(bytes));
  return bytes;
}

PyObject* ReaderReadSized(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs > 1) return PyErr_Format(PyExc_TypeError, "read() takes at most one size");
  long long size = -1;
  if (nargs == 1 && args[0] != Py_None) {
    size = PyLong_AsLongLong(args[0]);
    if (size == -1 && PyErr_Occurred()) return nullptr;
  }
  if (size < 0) return ReaderReadall(self, nullptr);
  ReaderObject* reader = AsReader(self);
  if (!IsOpen(reader)) return RaiseClosed();
  const uint64_t at = reader->position;
  PyObject* bytes = ReadBytes(reader, at, static_cast<uint64_t>(size));
  if (bytes != nullptr) reader->position = at + static_cast<uint64_t>(PyBytes_GET_SIZE(bytes));
  return bytes;
}

PyObject* ReaderSeek(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
  ReaderObject* reader = AsReader(self);
  if (nargs < 1 || nargs > 2) return PyErr_Format(PyExc_TypeError, "seek() takes offset and whence");
  if (!IsOpen(reader)) return RaiseClosed();
  const long long offset = PyLong_AsLongLong(args[0]);
  if (offset == -1 && PyErr_Occurred()) return nullptr;
  const long whence = nargs == 2 ? PyLong_AsLong(args[1]) : SEEK_SET;
  if (whence == -1 && PyErr_Occurred()) return nullptr;
  long double base = 0;
  if (whence == SEEK_CUR) {
    base = static_cast<long double>(reader->position);
  } else if (whence == SEEK_END) {
    base = static_cast<long double>(reader->size);
  } else if (whence != SEEK_SET) {
    return PyErr_Format(PyExc_ValueError, "invalid whence (%ld, should be 0, 1 or 2)", whence);
  }
  const long double target = base + static_cast<long double>(offset);
  if (target < 0) {
    return PyErr_Format(PyExc_ValueError, "negative seek position %lld",
                        static_cast<long long>(target));
  }
  if (target > static_cast<long double>(INT64_MAX)) {
    return PyErr_Format(PyExc_OverflowError, "seek position past the largest file offset");
  }
  reader->position = static_cast<uint64_t>(target);
  return PyLong_FromUnsignedLongLong(reader->position);
}

PyObject* ReaderTell(PyObject* self, PyObject*) {
  if (!IsOpen(AsReader(self))) return RaiseClosed();
  return PyLong_FromUnsignedLongLong(AsReader(self)->position);
}

// readable() and seekable(): True while open, as a file's.
PyObject* ReaderTrueWhileOpen(PyObject* self, PyObject*) {
  if (!IsOpen(AsReader(self))) return RaiseClosed();
  Py_RETURN_TRUE;
}

// writable() and isatty(): False while open.
PyObject* ReaderFalseWhileOpen(PyObject* self, PyObject*) {
  if (!IsOpen(AsReader(self))) return RaiseClosed();
  Py_RETURN_FALSE;
}

PyObject* ReaderFlush(PyObject* self, PyObject*) {
  if (!IsOpen(AsReader(self))) return RaiseClosed();
  Py_RETURN_NONE;
}

PyObject* ReaderFileno(PyObject*, PyObject*) {
  PyObject* io = PyImport_ImportModule("io");
  if (io == nullptr) return nullptr;
  PyObject* unsupported = PyObject_GetAttrString(io, "UnsupportedOperation");
  Py_DECREF(io);
  if (unsupported == nullptr) return nullptr;
  PyErr_SetString(unsupported, "a vorn archive's restored bytes have no descriptor");
  Py_DECREF(unsupported);
  return nullptr;
}

// Pickling keeps the position: __reduce__'s state, given back here.
PyObject* ReaderSetstate(PyObject* self, PyObject* state) {
  uint64_t position = 0;
  if (!ToOffset(state, "position", position)) return nullptr;
  AsReader(self)->position = position;
  Py_RETURN_NONE;
}

PyObject* ReaderClose(PyObject* self, PyObject*) {
  ReaderObject* reader = AsReader(self);
  if (reader->calls > 0) {
    reader->closing = true;  // the last read in progress closes it
  } else {
    CloseNow(reader);
  }
  Py_RETURN_NONE;
}

PyObject* ReaderEnter(PyObject* self, PyObject*) {
  if (!IsOpen(AsReader(self))) return RaiseClosed();
  Py_INCREF(self);
  return self;
}

PyObject* ReaderExit(PyObject* self, PyObject*) { return ReaderClose(self, nullptr); }

// Pickled as what reopens it, vorn._vorn.open(path) or open_source(source)
// for a source that pickles itself, at the same position.
PyObject* ReaderReduce(PyObject* self, PyObject*) {
  ReaderObject* reader = AsReader(self);
  if (!IsOpen(reader)) return RaiseClosed();
  PyObject* module = PyImport_ImportModule("vorn._vorn");
  if (module == nullptr) return nullptr;
  PyObject* opener = PyObject_GetAttrString(module, reader->source ? "open_source" : "open");
  Py_DECREF(module);
  if (opener == nullptr) return nullptr;
  PyObject* argument = reader->source ? reader->source->source : reader->path;
  return Py_BuildValue("N(O)K", opener, argument,
                       static_cast<unsigned long long>(reader->position));
}

PyObject* ReaderClosed(PyObject* self, void*) { return PyBool_FromLong(!IsOpen(AsReader(self))); }

PyObject* ReaderPath(PyObject* self, void*) {
  Py_INCREF(AsReader(self)->path);
  return AsReader(self)->path;
}

Py_ssize_t ReaderLength(PyObject* self) {
  ReaderObject* reader = AsReader(self);
  if (!IsOpen(reader)) {
    RaiseClosed();
    return -1;
  }
  if (reader->size > PY_SSIZE_T_MAX) {
    PyErr_SetString(PyExc_OverflowError, "restored size does not fit in an index");
    return -1;
  }
  return static_cast<Py_ssize_t>(reader->size);
}

// r[i] -> int, r[start:stop] -> bytes, with the index rules of bytes.
PyObject* ReaderSubscript(PyObject* self, PyObject* key) {
  const Py_ssize_t size = ReaderLength(self);
  if (size < 0) return nullptr;
  if (PySlice_Check(key)) {
    Py_ssize_t start = 0, stop = 0, step = 0;
    if (PySlice_Unpack(key, &start, &stop, &step) != 0) return nullptr;
    if (step != 1) return PyErr_Format(PyExc_ValueError, "vorn reader slices take no step");
    const Py_ssize_t length = PySlice_AdjustIndices(size, &start, &stop, step);
    return ReadBytes(AsReader(self), static_cast<uint64_t>(start), static_cast<uint64_t>(length));
  }
  Py_ssize_t index = PyNumber_AsSsize_t(key, PyExc_IndexError);
  if (index == -1 && PyErr_Occurred()) return nullptr;
  if (index < 0) index += size;
  if (index < 0 || index >= size) {
    return PyErr_Format(PyExc_IndexError, "vorn reader index out of range");
  }
  ReadCall call(AsReader(self));
  uint8_t byte = 0;
  if (!call.entered() || !call.Read(static_cast<uint64_t>(index), &byte, 1)) return nullptr;
  return PyLong_FromLong(byte);
}

PyObject* ReaderRepr(PyObject* self) {
  ReaderObject* reader = AsReader(self);
  if (!IsOpen(reader)) return PyUnicode_FromFormat("<vorn.Reader %R, closed>", reader->path);
  return PyUnicode_FromFormat("<vorn.Reader %R, %llu bytes>", reader->path,
                              static_cast<unsigned long long>(reader->size));
}

PyMethodDef kReaderMethods[] = {
    {"pread", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(ReaderPread)),
     METH_FASTCALL,
     "pread($self, offset, length, /)\n--\n\n"
     "At most `length` restored bytes from `offset`, as bytes, read from the\n"
     "archive bytes that hold them alone; no position is used or moved, so\n"
     "threads may call it at once. Past the end, as os.pread: the bytes up to\n"
     "the end, b\"\" from an offset at or past it."},
    {"preadinto", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(ReaderPreadinto)),
     METH_FASTCALL,
     "preadinto($self, offset, buffer, /)\n--\n\n"
     "Restores bytes from `offset` into `buffer` (any writable contiguous buffer:\n"
     "bytearray, memoryview, array, a numpy array) until it is full or the\n"
     "restored file ends; returns how many (0 from an offset at or past the end)."},
    {"close", ReaderClose, METH_NOARGS,
     "close($self, /)\n--\n\n"
     "Closes the archive; reads in progress on other threads finish first.\n"
     "Closing again does nothing."},
    {"__enter__", ReaderEnter, METH_NOARGS, "Returns the reader."},
    {"__exit__", ReaderExit, METH_VARARGS, "Closes the reader."},
    {"__reduce__", ReaderReduce, METH_NOARGS,
     "Pickles as what reopens the archive (its path, or its source) at the same position."},
    {"__setstate__", ReaderSetstate, METH_O, "Sets the position of an unpickled reader."},
    {"readinto", ReaderReadinto, METH_O,
     "readinto($self, buffer, /)\n--\n\n"
     "The raw file's read: restores bytes from the position into `buffer` and\n"
     "moves the position past them; returns how many (0 at or past the end)."},
    {"read", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(ReaderReadSized)),
     METH_FASTCALL,
     "read($self, size=-1, /)\n--\n\n"
     "The raw file's read: at most `size` restored bytes from the position (all\n"
     "to the end for a negative size or None); the position moves past them.\n"
     "(The positioned read is pread(offset, length).)"},
    {"readall", ReaderReadall, METH_NOARGS,
     "readall($self, /)\n--\n\n"
     "The restored bytes from the position to the end; the position moves there."},
    {"seek", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(ReaderSeek)),
     METH_FASTCALL,
     "seek($self, offset, whence=0, /)\n--\n\n"
     "Moves the position (SEEK_SET, SEEK_CUR, SEEK_END; past the end too) and\n"
     "returns it; ValueError for a position before 0."},
    {"tell", ReaderTell, METH_NOARGS, "tell($self, /)\n--\n\nThe position."},
    {"readable", ReaderTrueWhileOpen, METH_NOARGS, "readable($self, /)\n--\n\nTrue."},
    {"seekable", ReaderTrueWhileOpen, METH_NOARGS, "seekable($self, /)\n--\n\nTrue."},
    {"writable", ReaderFalseWhileOpen, METH_NOARGS, "writable($self, /)\n--\n\nFalse."},
    {"isatty", ReaderFalseWhileOpen, METH_NOARGS, "isatty($self, /)\n--\n\nFalse."},
    {"flush", ReaderFlush, METH_NOARGS, "flush($self, /)\n--\n\nNothing to flush."},
    {"fileno", ReaderFileno, METH_NOARGS,
     "fileno($self, /)\n--\n\nRaises io.UnsupportedOperation: no descriptor holds these bytes."},
    {nullptr, nullptr, 0, nullptr}};

PyGetSetDef kReaderProperties[] = {
    {"closed", ReaderClosed, nullptr, "True once the reader is closed.", nullptr},
    {"path", ReaderPath, nullptr,
     "The archive's path as it was given to vorn.open, or its source's name.", nullptr},
    {"name", ReaderPath, nullptr, "The same as path, as files name it.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

constexpr const char* kReaderDoc =
    "Random access to the file that an archive restores, without a position\n"
    "(vorn.open(...).reader).\n\n"
    "len(reader) is the restored size; reader[i] is byte i as an int and\n"
    "reader[start:stop] the bytes of that range, with the index rules of bytes\n"
    "(negative indices count from the end, slices stop at the end; a step other\n"
    "than 1 is a ValueError); pread and preadinto stop at the end in the same\n"
    "way. Each read restores only the archive bytes that hold the range, without\n"
    "the GIL for an archive file; several threads may read through one reader at\n"
    "once. Ctrl-C (any signal whose Python handler raises) ends a long read\n"
    "within tens of milliseconds with that exception. A context manager:\n"
    "leaving the block closes it, and a closed reader raises ValueError.\n"
    "It pickles as what reopens it (the path, or the source).\n\n"
    "It is also the raw file that vorn.ArchiveFile buffers (an io.RawIOBase):\n"
    "readinto, readall, seek and tell at a position of its own, which the\n"
    "positioned calls neither use nor move.";

PyType_Slot kReaderSlots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(ReaderDealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(ReaderRepr)},
    {Py_mp_length, reinterpret_cast<void*>(ReaderLength)},
    {Py_mp_subscript, reinterpret_cast<void*>(ReaderSubscript)},
    {Py_tp_doc, const_cast<char*>(kReaderDoc)},
    {Py_tp_methods, kReaderMethods},
    {Py_tp_getset, kReaderProperties},
    {0, nullptr}};

PyType_Spec kReaderSpec = {"vorn.Reader", sizeof(ReaderObject), 0,
                           Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, kReaderSlots};

}  // namespace

PyObject* Open(PyObject*, PyObject* arg) {
  Path path;
  if (!path.Set(arg)) return nullptr;
  vorn_reader* reader = nullptr;
  vorn_status status;
  int err = 0;
  Py_BEGIN_ALLOW_THREADS
  status = vorn_reader_open(path.c_str(), &reader);
  err = errno;
  Py_END_ALLOW_THREADS
  if (status == VORN_ERROR_IO && err == ESPIPE && IsDeviceWithoutMagic(path.c_str())) {
    return RaiseStatus(VORN_ERROR_NOT_ARCHIVE);
  }
  if (status != VORN_OK) return RaiseFailure(status, err, path.shown);
  // The archive's length now, for telling later whether it shrank.
  struct stat st {};
  const uint64_t archiveSize =
      stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) ? static_cast<uint64_t>(st.st_size) : 0;
  PyObject* self = NewReader(reader, nullptr, vorn_reader_size(reader), archiveSize, path.shown);
  if (self == nullptr) vorn_reader_close(reader);
  return self;
}

PyObject* OpenSource(PyObject*, PyObject* source) {
  uint64_t archiveSize = 0;
  if (!SourceSize(source, archiveSize)) return nullptr;
  PyObject* name = PyObject_GetAttrString(source, "name");
  if (name == nullptr) return nullptr;
  uint64_t length = 0;
  SourceArchive* archive = OpenSourceArchive(source, name, archiveSize, length);
  PyObject* self = nullptr;
  if (archive != nullptr) {
    Py_INCREF(source);
    Py_INCREF(name);
    self = NewReader(nullptr, archive, length, archiveSize, name);
    if (self == nullptr) {
      Py_DECREF(source);
      Py_DECREF(name);
      delete archive;
    }
  }
  Py_DECREF(name);
  return self;
}

bool AddReader(PyObject* module) {
  // The type lives as long as the process, as this module's static reference.
  ReaderType = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&kReaderSpec));
  return ReaderType != nullptr &&
         PyModule_AddObjectRef(module, "Reader", reinterpret_cast<PyObject*>(ReaderType)) == 0;
}

}  // namespace vorn_python
