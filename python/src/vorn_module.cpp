// vorn._vorn: the Python module over libvorn. Every function here turns
// Python objects into the library's arguments and its status into a result
// or an exception; the format itself lives in the engine, under libvorn. A
// reader over a Python source (a file object, a remote file) takes the
// layout rules and the decoding from the engine too; only its bytes come
// from Python.
//
// The GIL is released around every library call that reads or writes the
// data or the disk, so that threads compress, restore and read at once.
// Who owns what meanwhile: the caller's input and preadinto's target are
// borrowed through a buffer view held for the whole call (a bytearray can't
// be resized, an array can't be freed); a result is a new bytes object that
// no other code sees until it is returned; the vorn_reader (or the source)
// belongs to its Reader, and a close while calls are in progress leaves it
// to the last of them to free (the count and the flag change only with the
// GIL held).
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "engine/format/archive.h"
#include "engine/format/codes.h"
#include "engine/fastq/fastq_kind.h"
#include "engine/jobs/job.h"
#include "engine/io/posix_io.h"
#include "engine/sequence/sequence.h"
#include "lib/file_functions.h"
#include "lib/status.h"
#include "lib/vorn.h"
#include "long_reads.h"
#include "source_tables.h"

namespace {

// ---- Errors ----

PyObject* Error = nullptr;
PyObject* NotArchiveError = nullptr;
PyObject* DamagedError = nullptr;
PyObject* RangeError = nullptr;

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

// Raises the vorn.Error subclass for `status`, its text as the message and
// its C name as `.status`, the library's (for a number that is no status of
// the library's version, "vorn_status N"). Returns null, for `return
// RaiseStatus(...)`.
PyObject* RaiseStatus(vorn_status status) {
  PyObject* type = ErrorTypeOf(status);
  PyObject* error = PyObject_CallFunction(type, "s", vorn_status_text(status));
  if (error == nullptr) return nullptr;
  const char* known = vorn_status_name(status);
  PyObject* name = known != nullptr ? PyUnicode_FromString(known)
                                    : PyUnicode_FromFormat("vorn_status %d", static_cast<int>(status));
  if (name == nullptr || PyObject_SetAttrString(error, "status", name) != 0) {
    Py_XDECREF(name);
    Py_DECREF(error);
    return nullptr;
  }
  Py_DECREF(name);
  PyErr_SetObject(type, error);
  Py_DECREF(error);
  return nullptr;
}

// The exception for a failed call: OSError (its subclass for the errno,
// with the paths) for VORN_ERROR_IO, MemoryError for VORN_ERROR_NO_MEMORY,
// else RaiseStatus. `err` is errno as the call left it.
PyObject* RaiseFailure(vorn_status status, int err, PyObject* path = nullptr,
                       PyObject* path2 = nullptr) {
  if (status == VORN_ERROR_NO_MEMORY) return PyErr_NoMemory();
  if (status == VORN_ERROR_IO) {
    errno = err;
    return PyErr_SetFromErrnoWithFilenameObjects(PyExc_OSError, path, path2);
  }
  return RaiseStatus(status);
}

// ---- Arguments ----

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
bool ToOffset(PyObject* arg, const char* what, uint64_t& value) {
  PyObject* index = PyNumber_Index(arg);
  if (index == nullptr) return false;
  int overflow = 0;  // -1 below, +1 above the range of long long
  const long long small = PyLong_AsLongLongAndOverflow(index, &overflow);
  if (overflow > 0) {
    value = PyLong_AsUnsignedLongLong(index);
  } else if (overflow < 0 || small < 0) {
    if (!PyErr_Occurred()) PyErr_Format(PyExc_ValueError, "%s must not be negative", what);
  } else {
    value = static_cast<uint64_t>(small);
  }
  Py_DECREF(index);
  return !PyErr_Occurred();
}

// ---- Kinds ----

// The kind named by `arg` ("auto", "plain", "sequence"; null: "auto"):
// TypeError for what is not a str, ValueError for another name.
bool ToKind(PyObject* arg, engine::Kind& kind) {
  kind = engine::Kind::kAuto;
  if (arg == nullptr) return true;
  if (!PyUnicode_Check(arg)) {
    PyErr_Format(PyExc_TypeError, "kind must be str, not %s", Py_TYPE(arg)->tp_name);
    return false;
  }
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

// ---- In memory ----

// A new bytes object of `size` bytes, not yet written. A large one is
// asked to take huge pages: the call writes every byte of it once, and
// with 4 KiB pages the faults on new memory cost it more than the codec.
PyObject* NewBytes(size_t size) {
  if (size > PY_SSIZE_T_MAX) return PyErr_NoMemory();
  PyObject* bytes = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size));
  if (bytes != nullptr) vorn_python::AdviseHugePages(PyBytes_AS_STRING(bytes), size);
  return bytes;
}

// The sequence kinds' archive of `src`: the engine's, copied into bytes.
PyObject* CompressSequence(const View& src, engine::Kind kind) {
  std::vector<uint8_t> archive;
  vorn_status status;
  Py_BEGIN_ALLOW_THREADS
  status = libvorn::Public(engine::CompressBuffer(static_cast<const uint8_t*>(src.view.buf),
                                                  static_cast<size_t>(src.view.len), kind, archive));
  Py_END_ALLOW_THREADS
  if (status != VORN_OK) return RaiseFailure(status, errno);
  if (archive.size() > PY_SSIZE_T_MAX) return PyErr_NoMemory();
  return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(archive.data()),
                                   static_cast<Py_ssize_t>(archive.size()));
}

PyObject* Compress(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"", "kind", nullptr};
  PyObject* data = nullptr;
  PyObject* kindArg = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|$O:compress", const_cast<char**>(keywords), &data,
                                   &kindArg)) {
    return nullptr;
  }
  engine::Kind kind;
  if (!ToKind(kindArg, kind)) return nullptr;
  View src;
  if (!src.Get(data, PyBUF_SIMPLE)) return nullptr;
  if (kind != engine::Kind::kPlain) return CompressSequence(src, kind);
  const size_t size = static_cast<size_t>(src.view.len);
  const size_t bound = vorn_compress_bound(size);
  if (bound == 0) return PyErr_NoMemory();
  PyObject* archive = NewBytes(bound);
  if (archive == nullptr) return nullptr;
  size_t archiveSize = 0;
  vorn_status status;
  Py_BEGIN_ALLOW_THREADS
  status = vorn_compress(src.view.buf, size, PyBytes_AS_STRING(archive), bound, &archiveSize);
  Py_END_ALLOW_THREADS
  if (status != VORN_OK) {
    Py_DECREF(archive);
    return RaiseFailure(status, errno);
  }
  if (_PyBytes_Resize(&archive, static_cast<Py_ssize_t>(archiveSize)) != 0) return nullptr;
  return archive;
}

PyObject* RestoredSize(PyObject*, PyObject* data) {
  View archive;
  if (!archive.Get(data, PyBUF_SIMPLE)) return nullptr;
  // Only the header and the last byte are read: constant time, so the GIL
  // stays held.
  uint64_t size = 0;
  const vorn_status status =
      vorn_restored_size(archive.view.buf, static_cast<size_t>(archive.view.len), &size);
  if (status != VORN_OK) return RaiseFailure(status, errno);
  return PyLong_FromUnsignedLongLong(size);
}

PyObject* Decompress(PyObject*, PyObject* data) {
  View archive;
  if (!archive.Get(data, PyBUF_SIMPLE)) return nullptr;
  const size_t archiveSize = static_cast<size_t>(archive.view.len);
  uint64_t size = 0;
  vorn_status status = vorn_restored_size(archive.view.buf, archiveSize, &size);
  if (status != VORN_OK) return RaiseFailure(status, errno);
  PyObject* restored = NewBytes(static_cast<size_t>(size));
  if (restored == nullptr) return nullptr;
  size_t restoredSize = 0;
  Py_BEGIN_ALLOW_THREADS
  status = vorn_decompress(archive.view.buf, archiveSize, PyBytes_AS_STRING(restored),
                           static_cast<size_t>(size), &restoredSize);
  Py_END_ALLOW_THREADS
  if (status != VORN_OK) {
    Py_DECREF(restored);
    return RaiseFailure(status, errno);
  }
  return restored;
}

PyObject* RaiseShrank(PyObject* path);

// What a failed read of the archive at `path` raises: as RaiseFailure,
// but an archive that changed since it was opened (the reads found it
// shorter) is the shrank error.
PyObject* RaiseReadFailure(vorn_status status, int err, PyObject* path) {
  if (status == VORN_ERROR_CHANGED) return RaiseShrank(path);
  return RaiseFailure(status, err, path);
}

// Raises what a call that ended with `status` (and errno `err`) raises, so
// that statuses no data can reach are checked too; with `path`, what a read
// of that archive raises (vorn._records' fetches raise through it).
PyObject* RaiseForTests(PyObject*, PyObject* args) {
  int status = 0, err = 0;
  PyObject* path = nullptr;
  if (!PyArg_ParseTuple(args, "ii|O:_raise_status", &status, &err, &path)) return nullptr;
  if (path != nullptr) return RaiseReadFailure(static_cast<vorn_status>(status), err, path);
  return RaiseFailure(static_cast<vorn_status>(status), err);
}

// Raised when an archive ends before the bytes that its size promised (it
// was cut short after it was opened): vorn.Error, status
// VORN_ERROR_CHANGED, the archive's path as `filename`.
PyObject* RaiseShrank(PyObject* path) {
  PyObject* error = PyObject_CallFunction(Error, "s", "archive changed (shrank) while it was read");
  if (error == nullptr) return nullptr;
  PyObject* name = PyUnicode_FromString("VORN_ERROR_CHANGED");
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

// ---- Files ----
//
// compress_file and decompress_file do what libvorn's file functions do
// (lib/files.cpp: the same checks, the same output handling, the same
// engine jobs), with the job's stop flag, so that a signal can stop them:
// the job runs on a thread of its own (every
// signal blocked there, so that they reach the calling thread and a
// SIGPIPE or SIGXFSZ of its writes goes with it), while the calling thread
// waits for it and runs Python's signal handlers whenever a signal comes
// (and at least every kSignalCheckMs). A handler that raises
// (KeyboardInterrupt, say) sets the job's stop flag: the job ends within
// about one chunk, its output is discarded, and the exception is the
// call's. An input that is not a file (a pipe, a FIFO) is read by the
// calling thread itself and passed on to the job through a socket pair, so
// that a read that waits on a stalled writer ends too. (A FIFO output whose
// reader stalls still holds the job, and so the call, until it reads or
// leaves.)
//
// Who owns what: the call's descriptors are the calling thread's, which
// closes them after the job thread has been joined; the output
// (a ReplacingOutput inside libvorn's file job) is the job thread's alone.

constexpr int kSignalCheckMs = 20;

// OSError(EINVAL, "is the input file", src, dst): kova's words for an
// output that names the input, not "Invalid argument".
PyObject* RaiseSameFile(PyObject* src, PyObject* dst) {
  PyObject* error = PyObject_CallFunction(PyExc_OSError, "isOiO", EINVAL, "is the input file", src,
                                          0, dst);
  if (error == nullptr) return nullptr;
  PyErr_SetObject(PyExc_OSError, error);
  Py_DECREF(error);
  return nullptr;
}

// The calling thread's state while it runs without the GIL; Raised() takes
// the GIL for a moment to run the handlers of the signals that came.
class WithoutGil {
 public:
  WithoutGil() : state_(PyEval_SaveThread()) {}
  ~WithoutGil() { PyEval_RestoreThread(state_); }
  WithoutGil(const WithoutGil&) = delete;
  WithoutGil& operator=(const WithoutGil&) = delete;

  // True when a signal handler raised (the exception is then set).
  bool Raised() {
    PyEval_RestoreThread(state_);
    const bool raised = PyErr_CheckSignals() != 0;
    state_ = PyEval_SaveThread();
    return raised;
  }

 private:
  PyThreadState* state_;
};

// A descriptor closed when the object goes.
class Descriptor {
 public:
  Descriptor() = default;
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() { Close(); }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }
  void Reset(int fd) {
    Close();
    fd_ = fd;
  }
  void Close() {
    if (fd_ >= 0) engine::CloseKeepingErrno(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// What one call does and how it ended.
struct FileCall {
  bool compress = false;
  const char* output = nullptr;
  int input = -1;   // what the job reads: the input file, or the socket the pump feeds
  unsigned threads = 0;
  bool exclusive = false;  // a file at the output is kept (EEXIST), also one that comes meanwhile
  engine::Kind kind = engine::Kind::kAuto;  // what a compress writes
  int done = -1;    // an eventfd the job thread signals when it ends
  std::atomic<bool> stop{false};
  vorn_status status = VORN_OK;  // set by the job thread, read after the join
  int err = 0;
};

// The job thread's work: libvorn's file job into a replacing output, put
// in place only when the job succeeded and no stop came.
void RunJob(FileCall& call) {
  try {
    engine::Control control;
    control.threads = call.threads;
    control.stop = &call.stop;
    const auto existing = call.exclusive ? engine::ReplacingOutput::Existing::kKeep
                                         : engine::ReplacingOutput::Existing::kReplace;
    control.kind = call.kind;
    control.sequenceArchives = true;
    call.status = call.compress
                      ? libvorn::CompressOpenInput(call.input, call.output, control, {}, existing)
                      : libvorn::RestoreOpenInput(call.input, call.output, control, existing);
    if (call.status != VORN_OK) call.err = errno;
  } catch (const std::bad_alloc&) {
    call.status = VORN_ERROR_NO_MEMORY;
  }
  const uint64_t one = 1;
  while (write(call.done, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

// Starts the job thread with every signal blocked; false with errno set.
bool StartJob(FileCall& call, std::thread& thread) {
  sigset_t all, caller;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &caller);
  bool started = true;
  try {
    thread = std::thread(RunJob, std::ref(call));
  } catch (const std::system_error& error) {
    errno = error.code().value();
    started = false;
  }
  pthread_sigmask(SIG_SETMASK, &caller, nullptr);
  return started;
}

// Bytes from a pipe or FIFO on their way to the job's socket.
class Pump {
 public:
  Pump(int from, int to) : from_(from), to_(to) {}

  // The descriptor to wait on and for what: the input while nothing is
  // held, else the socket's room; -1 once the input has ended (or the job
  // stopped taking bytes).
  int fd() const { return ended_ ? -1 : held_ == 0 ? from_ : to_; }
  short events() const { return held_ == 0 ? POLLIN : POLLOUT; }

  // Moves what is ready without waiting. False with errno set when the
  // input can't be read.
  bool Move() {
    if (held_ == 0) {
      const ssize_t got = read(from_, buffer_, sizeof buffer_);
      if (got < 0) return errno == EINTR || errno == EAGAIN;
      if (got == 0) return End();
      held_ = static_cast<size_t>(got);
      sent_ = 0;
    }
    while (sent_ < held_) {
      const ssize_t put = send(to_, buffer_ + sent_, held_ - sent_, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (put < 0 && (errno == EAGAIN || errno == EINTR)) return true;
      if (put < 0) return End();  // the job has stopped reading: its result says why
      sent_ += static_cast<size_t>(put);
    }
    held_ = 0;
    return true;
  }

  // No more bytes: the job reads the end of its input.
  bool End() {
    if (!ended_) shutdown(to_, SHUT_WR);
    ended_ = true;
    return true;
  }

 private:
  int from_;
  int to_;
  bool ended_ = false;
  size_t held_ = 0;
  size_t sent_ = 0;
  uint8_t buffer_[64 * 1024];
};

int64_t MonotonicMs() {
  timespec now {};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// Waits for the job to end while pumping its input (when `pump` is not
// null) and running the signal handlers. False when a handler raised
// (the job was then asked to stop) or the input failed (the job too; the
// errno is in `readError`).
bool WaitForJob(FileCall& call, Pump* pump, WithoutGil& gil, int& readError) {
  int64_t checked = MonotonicMs();
  for (;;) {
    pollfd fds[2] = {{call.done, POLLIN, 0}, {-1, 0, 0}};
    if (pump != nullptr) fds[1] = {pump->fd(), pump->events(), 0};
    const int ready = poll(fds, 2, kSignalCheckMs);
    // The handlers run after a signal woke the wait (EINTR), after a
    // quiet kSignalCheckMs, and at least that often while bytes flow (a
    // signal that came during a read or a send wakes nothing); not after
    // every piece, since taking the GIL can wait for another thread.
    const int64_t now = MonotonicMs();
    const bool due = ready <= 0 || now - checked >= kSignalCheckMs;
    if (due) checked = now;
    if (due && gil.Raised()) {
      call.stop.store(true);
      if (pump != nullptr) pump->End();
      return false;
    }
    if (ready > 0 && (fds[0].revents & POLLIN) != 0) return true;
    if (ready > 0 && fds[1].revents != 0 && !pump->Move()) {
      readError = errno;
      call.stop.store(true);
      pump->End();
      return false;
    }
  }
}

// Opens the input on the calling thread, where a signal ends a wait for a
// FIFO's writer. -1 with errno set, or -2 when a signal handler raised.
int OpenInput(const char* path, WithoutGil& gil) {
  for (;;) {
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd >= 0 || errno != EINTR) return fd;
    if (gil.Raised()) return -2;
  }
}

bool IsFile(int fd) {
  struct stat st {};
  return fstat(fd, &st) == 0 && (S_ISREG(st.st_mode) || S_ISBLK(st.st_mode));
}

// How a call that did not raise from a signal handler ended.
struct CallEnd {
  vorn_status status = VORN_OK;
  int err = 0;
  bool sameFile = false;  // the output names the input
  bool shrank = false;    // the input ended before the size it had at the start
};

// Runs one file call without the GIL. False when a signal handler raised
// (its exception is set); else `end` says how the call ended.
bool RunFileCall(bool compress, const Path& src, const Path& dst, unsigned threads, bool exclusive,
                 engine::Kind kind, CallEnd& end) {
  WithoutGil gil;
  const int opened = OpenInput(src.c_str(), gil);
  if (opened == -2) return false;
  Descriptor input(opened);
  if (input.get() < 0) {
    end = {VORN_ERROR_IO, errno};
    return true;
  }
  if (engine::SameFile(input.get(), dst.c_str())) {
    end.status = VORN_ERROR_IO;
    end.err = EINVAL;
    end.sameFile = true;
    return true;
  }
  if (compress && lseek(input.get(), 0, SEEK_CUR) < 0) {  // two passes need a seekable input
    end = {VORN_ERROR_IO, errno};
    return true;
  }
  Descriptor done(eventfd(0, EFD_CLOEXEC));
  Descriptor jobSide, pumpSide;
  if (done.get() < 0) {
    end = {VORN_ERROR_IO, errno};
    return true;
  }
  FileCall call;
  call.compress = compress;
  call.output = dst.c_str();
  call.input = input.get();
  call.threads = threads;
  call.exclusive = exclusive;
  call.kind = kind;
  call.done = done.get();
  std::unique_ptr<Pump> pump;
  if (!compress && !IsFile(input.get())) {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
      end = {VORN_ERROR_IO, errno};
      return true;
    }
    jobSide.Reset(pair[0]);
    pumpSide.Reset(pair[1]);
    call.input = jobSide.get();
    pump.reset(new (std::nothrow) Pump(input.get(), pumpSide.get()));
    if (pump == nullptr) {
      end.status = VORN_ERROR_NO_MEMORY;
      return true;
    }
  }
  std::thread job;
  if (!StartJob(call, job)) {
    end = {VORN_ERROR_IO, errno};
    return true;
  }
  int readError = 0;
  const bool finished = WaitForJob(call, pump.get(), gil, readError);
  job.join();
  if (!finished && readError == 0) return false;  // a handler raised
  end.status = readError != 0 ? VORN_ERROR_IO : call.status;
  end.err = readError != 0 ? readError : call.err;
  // A restore's input that changed is one that was cut short.
  end.shrank = !compress && end.status == VORN_ERROR_CHANGED;
  return true;
}

PyObject* RunFileFunction(PyObject* args, PyObject* kwargs, const char* format, bool compress) {
  // A restore takes no kind: it reads either.
  static const char* compressKeywords[] = {"src", "dst", "threads", "exclusive", "kind", nullptr};
  static const char* restoreKeywords[] = {"src", "dst", "threads", "exclusive", nullptr};
  const char** keywords = compress ? compressKeywords : restoreKeywords;
  PyObject* srcArg = nullptr;
  PyObject* dstArg = nullptr;
  unsigned threads = 0;
  PyObject* threadsArg = nullptr;
  int exclusive = 0;
  PyObject* kindArg = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, format, const_cast<char**>(keywords), &srcArg,
                                   &dstArg, &threadsArg, &exclusive, &kindArg)) {
    return nullptr;
  }
  engine::Kind kind;
  if (!ToKind(kindArg, kind)) return nullptr;
  if (threadsArg != nullptr) {
    uint64_t count = 0;
    if (!ToOffset(threadsArg, "threads", count)) return nullptr;
    if (count > UINT32_MAX) return PyErr_Format(PyExc_OverflowError, "threads is too large");
    threads = static_cast<unsigned>(count);
  }
  Path src, dst;
  if (!src.Set(srcArg) || !dst.Set(dstArg)) return nullptr;
  CallEnd end;
  if (!RunFileCall(compress, src, dst, threads, exclusive != 0, kind, end)) return nullptr;
  if (end.shrank) return RaiseShrank(src.shown);
  if (end.sameFile) return RaiseSameFile(src.shown, dst.shown);
  if (end.status != VORN_OK) return RaiseFailure(end.status, end.err, src.shown, dst.shown);
  Py_RETURN_NONE;
}

PyObject* CompressFile(PyObject*, PyObject* args, PyObject* kwargs) {
  return RunFileFunction(args, kwargs, "OO|O$pO:compress_file", true);
}

PyObject* DecompressFile(PyObject*, PyObject* args, PyObject* kwargs) {
  return RunFileFunction(args, kwargs, "OO|O$p:decompress_file", false);
}

// ---- The reader ----

// An archive read through a Python object instead of a descriptor (a file
// object, a remote file): `source.read_at(offset, length)` returns the
// archive bytes there, fewer only where the archive ends; `source.size` is
// the archive's length and `source.name` what the reader shows. The layout
// rules are the engine's, as in libvorn's reader; only the bytes come from
// Python, with the GIL held. A sequence archive is the engine's
// SequenceArchive over the same reads (its every read comes from the call
// that holds the GIL).
struct SourceArchive {
  // A plain archive.
  SourceArchive(PyObject* object, PyObject* shown, const engine::Layout& layout,
                const uint16_t (&symbolOf)[256])
      : source(object),
        name(shown),
        width(layout.width),
        codesAt(layout.codesAt),
        decoder(std::in_place, symbolOf, static_cast<int16_t>(layout.width)) {}
  // A sequence archive: Open loads its tables next.
  SourceArchive(PyObject* object, PyObject* shown) : source(object), name(shown) {}
  // References of their own, taken by the opener, released by the reader's close.
  PyObject* source;
  PyObject* name;
  const int width = 0;
  const uint64_t codesAt = 0;  // offset of the packed codes in the archive
  const std::optional<engine::CodeDecoder> decoder;  // a plain archive's
  std::unique_ptr<engine::SequenceArchive> sequence;  // a sequence archive's
  std::unique_ptr<engine::FastqSource> fastq;         // a FASTQ archive's
};

// Codes restored per call to read_at: a range up to this size takes one
// call, so that a remote slice is one request for the bytes that hold it.
constexpr uint64_t kSourceChunkCodes = uint64_t{8} << 20;

// Decoding a span this large releases the GIL.
constexpr size_t kDecodeWithoutGil = size_t{1} << 16;

// Exactly `length` archive bytes at `offset` from the source into `dst`;
// false with an exception set (the shrank error when fewer came).
bool FetchFromSource(PyObject* source, uint64_t offset, size_t length, uint8_t* dst,
                     PyObject* path) {
  PyObject* got = PyObject_CallMethod(source, "read_at", "KK",
                                      static_cast<unsigned long long>(offset),
                                      static_cast<unsigned long long>(length));
  if (got == nullptr) return false;
  bool complete = false;
  {
    View view;  // released before the object it views
    if (view.Get(got, PyBUF_SIMPLE)) {
      const auto n = static_cast<size_t>(view.view.len);
      if (n == length) {
        std::memcpy(dst, view.view.buf, length);
        complete = true;
      } else if (n > length) {
        PyErr_SetString(PyExc_ValueError, "read_at returned more bytes than asked");
      } else {
        RaiseShrank(path);
      }
    }
  }
  Py_DECREF(got);
  return complete;
}

// Restores `length` bytes from `offset` of a source's archive into `out`.
bool ReadFromSource(const SourceArchive& archive, uint64_t offset, uint8_t* out, size_t length,
                    PyObject* path) {
  if (archive.sequence || archive.fastq) {
    const vorn_status status = libvorn::Public(archive.sequence ? archive.sequence->Read(offset, out, length)
                                                                : archive.fastq->Read(offset, out, length));
    if (status == VORN_OK) return true;
    if (!PyErr_Occurred()) RaiseReadFailure(status, errno, path);  // else read_at's own exception
    return false;
  }
  std::vector<uint8_t> packed;
  const int width = archive.width;
  uint64_t code = offset;
  const uint64_t end = offset + length;
  while (code < end) {
    // From the group that holds `code`, so that the bytes start on a byte
    // boundary with code `first` of the span.
    const uint64_t groupStart = code / 8 * 8;
    const uint64_t first = code - groupStart;
    const uint64_t n = std::min(end - code, kSourceChunkCodes - first);
    const uint64_t byteStart = engine::PackedBytes(groupStart, width);
    const size_t bytes = static_cast<size_t>(engine::PackedBytes(code + n, width) - byteStart);
    try {
      packed.resize(bytes + engine::kCodecSlop);
    } catch (const std::bad_alloc&) {
      PyErr_NoMemory();
      return false;
    }
    if (!FetchFromSource(archive.source, archive.codesAt + byteStart, bytes, packed.data(), path)) {
      return false;
    }
    // Zeros after the bytes fetched, for the kernels' reach past the groups.
    std::memset(packed.data() + bytes, 0, engine::kCodecSlop);
    bool decoded;
    if (n >= kDecodeWithoutGil) {
      Py_BEGIN_ALLOW_THREADS
      decoded = engine::DecodeSpan(*archive.decoder, packed.data(), bytes + engine::kCodecSlop,
                                   first, static_cast<size_t>(n), out);
      Py_END_ALLOW_THREADS
    } else {
      decoded = engine::DecodeSpan(*archive.decoder, packed.data(), bytes + engine::kCodecSlop,
                                   first, static_cast<size_t>(n), out);
    }
    if (!decoded) {
      RaiseStatus(VORN_ERROR_DAMAGED);
      return false;
    }
    code += n;
    out += n;
  }
  return true;
}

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
    const int read = vorn_python::ReadInPieces(length, [&](size_t done, size_t n) {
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

// The archive's length from a source: its `size`, an int >= 0.
bool SourceSize(PyObject* source, uint64_t& size) {
  PyObject* value = PyObject_GetAttrString(source, "size");
  if (value == nullptr) return false;
  const bool ok = ToOffset(value, "size", size);
  Py_DECREF(value);
  return ok;
}

// A sequence archive's tables through `source`, or null with an exception set.
SourceArchive* OpenSequenceSource(PyObject* source, PyObject* name, uint64_t archiveSize) {
  auto* archive = new (std::nothrow) SourceArchive(source, name);
  if (archive != nullptr) archive->sequence.reset(new (std::nothrow) engine::SequenceArchive);
  if (archive == nullptr || !archive->sequence) {
    delete archive;
    PyErr_NoMemory();
    return nullptr;
  }
  const vorn_status status = libvorn::Public(archive->sequence->Open(
      [archive](uint8_t* dst, size_t n, uint64_t offset) {
        return FetchFromSource(archive->source, offset, n, dst, archive->name) ? engine::Status::kOk
                                                                               : engine::Status::kIo;
      },
      archiveSize));
  if (status == VORN_OK && vorn_python::TellTablesAt(source, *archive->sequence)) return archive;
  if (status == VORN_OK) {  // cache_from raised
    delete archive;
    return nullptr;
  }
  if (!PyErr_Occurred()) RaiseFailure(status, errno, name);  // else read_at's own exception
  delete archive;
  return nullptr;
}

// A FASTQ archive read from a source; not an archive where the kind is not linked.
SourceArchive* OpenFastqSource(PyObject* source, PyObject* name, uint64_t archiveSize) {
  const engine::FastqKind* kind = engine::LinkedFastqKind();
  if (kind == nullptr) {
    RaiseStatus(VORN_ERROR_NOT_ARCHIVE);
    return nullptr;
  }
  auto* archive = new (std::nothrow) SourceArchive(source, name);
  if (archive == nullptr) {
    PyErr_NoMemory();
    return nullptr;
  }
  const vorn_status status = libvorn::Public(kind->openReadAt(
      [archive](uint8_t* dst, size_t n, uint64_t offset) {
        return FetchFromSource(archive->source, offset, n, dst, archive->name) ? engine::Status::kOk
                                                                               : engine::Status::kIo;
      },
      archiveSize, archive->fastq));
  if (status == VORN_OK) return archive;
  if (!PyErr_Occurred()) RaiseFailure(status, errno, name);  // else read_at's own exception
  delete archive;
  return nullptr;
}

PyObject* OpenSource(PyObject*, PyObject* source) {
  uint64_t archiveSize = 0;
  if (!SourceSize(source, archiveSize)) return nullptr;
  PyObject* name = PyObject_GetAttrString(source, "name");
  if (name == nullptr) return nullptr;
  uint8_t head[engine::kLongestHead];
  const size_t headSize = static_cast<size_t>(std::min<uint64_t>(archiveSize, sizeof head));
  engine::Layout layout;
  uint64_t length = 0;
  uint8_t last = 0;
  SourceArchive* archive = nullptr;
  bool ok = FetchFromSource(source, 0, headSize, head, name);
  if (ok && engine::KindOfHead(head, headSize) == engine::ArchiveKind::kSequence) {
    archive = OpenSequenceSource(source, name, archiveSize);
    ok = archive != nullptr;
    if (ok) length = archive->sequence->size();
  } else if (ok && engine::KindOfHead(head, headSize) == engine::ArchiveKind::kFastq) {
    archive = OpenFastqSource(source, name, archiveSize);
    ok = archive != nullptr;
    if (ok) length = archive->fastq->size();
  } else if (ok) {
    vorn_status status = libvorn::Public(engine::ReadLayout(head, archiveSize, layout));
    if (status == VORN_OK && layout.codeBytes > 0) {
      ok = FetchFromSource(source, archiveSize - 1, 1, &last, name);
    }
    if (ok && status == VORN_OK) status = libvorn::Public(engine::RestoredLength(layout, last, length));
    if (ok && status != VORN_OK) ok = RaiseStatus(status) != nullptr;
    if (ok) {
      uint16_t symbolOf[256];
      engine::IndexSymbols(layout, symbolOf);
      archive = new (std::nothrow) SourceArchive(source, name, layout, symbolOf);
      if (archive == nullptr) ok = PyErr_NoMemory() != nullptr;
    }
  }
  PyObject* self = nullptr;
  if (ok) {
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

// ---- The module ----

PyMethodDef kMethods[] = {
    {"compress", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(Compress)),
     METH_VARARGS | METH_KEYWORDS,
     "compress(data, /, *, kind='auto')\n--\n\n"
     "The archive of `data` (any contiguous bytes-like object) as bytes, of `kind`:\n"
     "'auto' (the default) the sequence kind in whichever of its layouts is smaller\n"
     "(what kova writes), 'sequence' its lines layout (records, for vorn.FastaFile),\n"
     "'plain' vorn's archive, byte for byte the one the vorn program writes. The same\n"
     "bytes as libvorn and kova write for that kind; ValueError for another kind.\n"
     "vorn.Error with status VORN_ERROR_CHANGED when another thread changed `data`\n"
     "during the call."},
    {"decompress", Decompress, METH_O,
     "decompress(archive, /)\n--\n\n"
     "The bytes that `archive` (any bytes-like object, either kind) restores; a\n"
     "plain archive exactly as vornu restores it.\n"
     "vorn.NotArchiveError without the header, vorn.DamagedError for an archive\n"
     "that can't be restored."},
    {"restored_size", RestoredSize, METH_O,
     "restored_size(archive, /)\n--\n\n"
     "The size (an int) of the file that `archive` restores: a plain archive's from\n"
     "its header and its length alone (the codes are checked by decompress), a\n"
     "sequence archive's from its tables."},
    {"compress_file", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(CompressFile)),
     METH_VARARGS | METH_KEYWORDS,
     "compress_file(src, dst, threads=0, *, exclusive=False, kind='auto')\n--\n\n"
     "Compresses the file `src` into the archive `dst` (str, bytes or\n"
     "os.PathLike), of `kind` as compress has it, with the vorn program's safety: `dst` naming `src` is\n"
     "refused (OSError EINVAL, \"is the input file\"), and an existing `dst` is\n"
     "replaced, as the library does, only once the archive is complete; after a\n"
     "failure it is as it was. `src` is read twice, so it can't be a pipe.\n"
     "threads: 0 automatic (or VORN_THREADS), 1 the calling thread alone, N at\n"
     "most N. exclusive=True keeps an existing `dst` (FileExistsError), also one\n"
     "made during the call: the new file is linked in only where nothing is.\n"
     "OSError (with the paths) when a file can't be opened, read or written.\n\n"
     "Ctrl-C, or any signal whose Python handler raises, ends the call within\n"
     "100 ms with that exception (KeyboardInterrupt): the work stops, `dst`\n"
     "is as it was and nothing is left beside it.\n\n"
     "The new file is written beside `dst` without a name (O_TMPFILE); on a file\n"
     "system without unnamed files it has a hidden one (.NAME.XXXXXXXXXXXX),\n"
     "removed by every failure and exception, but left if the process dies by a\n"
     "signal during the call (SIGKILL, or SIGTERM and SIGHUP, which end Python by\n"
     "default): a program that may be ended so turns those signals into an\n"
     "exception (signal.signal(signal.SIGTERM, handler) raising SystemExit)."},
    {"decompress_file",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(DecompressFile)),
     METH_VARARGS | METH_KEYWORDS,
     "decompress_file(src, dst, threads=0, *, exclusive=False)\n--\n\n"
     "Restores the archive `src` into the file `dst`, with the safety, the\n"
     "threads, `exclusive`, the signals and the temporary file of\n"
     "compress_file (an existing `dst` is replaced once the file is\n"
     "complete); `src` may be a pipe or a\n"
     "FIFO, which the calling thread reads itself so that Ctrl-C ends the call\n"
     "also while its writer stalls. An archive cut short during the call raises\n"
     "vorn.Error \"archive changed (shrank) while it was read\"."},
    {"open", Open, METH_O,
     "open(path, /)\n--\n\n"
     "A vorn.Reader of the archive file at `path` (str, bytes or os.PathLike; a\n"
     "regular file or a block device).\n"
     "OSError when it can't be opened, vorn.NotArchiveError or vorn.DamagedError\n"
     "when its header is not an archive's (a character device such as /dev/null\n"
     "without the magic: NotArchiveError)."},
    {"open_source", OpenSource, METH_O,
     "open_source(source, /)\n--\n\n"
     "A vorn.Reader of an archive read through `source`: `source.size` its\n"
     "length, `source.read_at(offset, length)` its bytes there (bytes-like, fewer\n"
     "only where it ends), `source.name` what the reader shows as its path.\n"
     "read_at is called with the GIL held, from every thread that reads."},
    {"_raise_status", RaiseForTests, METH_VARARGS,
     "_raise_status(status, errno, /)\n--\n\n"
     "For the tests: raises what a call that returned the vorn_status number\n"
     "`status` raises."},
    {nullptr, nullptr, 0, nullptr}};

PyModuleDef kModule = {PyModuleDef_HEAD_INIT, "vorn._vorn",
                       "The C extension behind the vorn package (see help(vorn)).", -1, kMethods,
                       nullptr, nullptr, nullptr, nullptr};

// Adds one exception class to the module; false with an exception set.
// `slot` keeps a reference for raising.
bool AddError(PyObject* module, PyObject*& slot, const char* name, const char* doc,
              PyObject* bases) {
  slot = PyErr_NewExceptionWithDoc(name, doc, bases, nullptr);
  return slot != nullptr && PyModule_AddObjectRef(module, name + sizeof "vorn." - 1, slot) == 0;
}

bool AddErrors(PyObject* module) {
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
  PyObject* bases = PyTuple_Pack(2, Error, PyExc_ValueError);
  if (bases == nullptr) return false;
  const bool added = AddError(module, RangeError, "vorn.RangeError",
                              "A range past the end of the restored file. Reads stop at the end\n"
                              "as a file's do instead; kept for code that catches it.",
                              bases);
  Py_DECREF(bases);
  return added;
}

bool AddVersion(PyObject* module) {
  PyObject* version = PyUnicode_FromFormat("%d.%d.%d", VORN_VERSION_MAJOR, VORN_VERSION_MINOR,
                                           VORN_VERSION_PATCH);
  const bool added = version != nullptr && PyModule_AddObjectRef(module, "__version__", version) == 0;
  Py_XDECREF(version);
  return added;
}

}  // namespace

PyMODINIT_FUNC PyInit__vorn() {
  // The type and the exceptions live as long as the process, as this
  // module's static references.
  ReaderType = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&kReaderSpec));
  if (ReaderType == nullptr) return nullptr;
  PyObject* module = PyModule_Create(&kModule);
  if (module == nullptr) return nullptr;
  if (PyModule_AddObjectRef(module, "Reader", reinterpret_cast<PyObject*>(ReaderType)) != 0 ||
      !AddErrors(module) || !AddVersion(module)) {
    Py_DECREF(module);
    return nullptr;
  }
  return module;
}
