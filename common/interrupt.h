// The programs' use of signals: a run ended by a signal that can be
// caught (every one whose default action ends the process: SIGINT, SIGTERM,
// SIGHUP, SIGQUIT, SIGALRM, SIGXCPU, SIGTRAP, the real-time signals, ...)
// first removes the output's named temporary file, then ends as the signal would have ended
// it; SIGPIPE (unless asked otherwise) and SIGXFSZ are ignored, so that a
// write to a pipe whose reader left or past the file size limit fails with
// a message.
// Program-only: a library installs no handlers.
#ifndef VORN_COMMON_INTERRUPT_H
#define VORN_COMMON_INTERRUPT_H

#include <signal.h>

namespace interrupt {

// What a write to a pipe whose reader left does: fail with EPIPE (the
// programs: a failed write with its message), or end the run by SIGPIPE,
// the file removed first, as filters end when their reader leaves (kova).
enum class BrokenPipe { kWriteFails, kEndsTheRun };

// Ignores SIGXFSZ, and SIGPIPE unless it is to end the run; once.
void InstallHandlers(BrokenPipe brokenPipe = BrokenPipe::kWriteFails);

// Remembers `name` (copied) in the folder descriptor `folder` as the file
// to remove if a signal ends the run; null forgets it. The first name
// installs the handlers that remove it, for the signals still at their
// default action (one that the process was started with ignored stays
// ignored); before that each signal's default action is what they would do.
void RemoveOnSignal(int folder, const char* name);

// Holds the handled signals back while it lives, so that a file and its
// registration for removal come into being together.
class Deferred {
 public:
  Deferred();
  ~Deferred();
  Deferred(const Deferred&) = delete;
  Deferred& operator=(const Deferred&) = delete;

 private:
  sigset_t saved_;
};

}  // namespace interrupt

#endif  // VORN_COMMON_INTERRUPT_H
