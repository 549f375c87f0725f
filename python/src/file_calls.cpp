// vorn.compress_file and vorn.decompress_file: the engine's file jobs on a
// thread of their own, stoppable by a signal whose Python handler raises.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <new>
#include <system_error>
#include <thread>

#include "arguments.h"
#include "engine/jobs/file_jobs.h"
#include "engine/jobs/job.h"
#include "engine/io/posix_io.h"
#include "errors.h"
#include "lib/vorn.h"
#include "module.h"

namespace vorn_python {
namespace {

// compress_file and decompress_file do what libvorn's file functions do
// (lib/files.cpp: the same checks, the same engine jobs into a replacing
// output, engine/jobs/file_jobs.h), with the job's stop flag, so that a
// signal can stop them: the job runs on a thread of its own (every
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
// (a ReplacingOutput inside the engine's file job) is the job thread's alone.

constexpr int kSignalCheckMs = 20;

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

// The job thread's work: the engine's file job into a replacing output, put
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
    call.status = PublicStatus(call.compress
                                   ? engine::CompressToPath(call.input, call.output, control, {}, existing)
                                   : engine::RestoreToPath(call.input, call.output, control, existing));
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

}  // namespace

PyObject* CompressFile(PyObject*, PyObject* args, PyObject* kwargs) {
  return RunFileFunction(args, kwargs, "OO|O$pO:compress_file", true);
}

PyObject* DecompressFile(PyObject*, PyObject* args, PyObject* kwargs) {
  return RunFileFunction(args, kwargs, "OO|O$p:decompress_file", false);
}

}  // namespace vorn_python
