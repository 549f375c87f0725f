// The programs' one use of signals: an interrupted run (SIGINT, SIGTERM,
// SIGHUP, SIGPIPE) first removes the output's temporary file, then ends as
// the signal would have ended it. Program-only: a library installs no
// handlers.
#ifndef VORN_COMMON_INTERRUPT_H
#define VORN_COMMON_INTERRUPT_H

#include <signal.h>

namespace interrupt {

// Installs the handlers, once, for the signals still at their default
// action: one that the process was started with ignored stays ignored.
void InstallHandlers();

// Remembers `path` (copied) as the file to remove if a signal ends the run;
// null forgets it.
void RemoveOnSignal(const char* path);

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
