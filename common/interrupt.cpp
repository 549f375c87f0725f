#include "common/interrupt.h"

#include <limits.h>
#include <signal.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

namespace interrupt {

namespace {

// The signals whose default action ends the process (with or without a
// core dump) and that a handler may catch: each removes the file first.
// SIGPIPE and SIGXFSZ are chosen apart (InstallHandlers). SIGKILL can't be
// caught; an unnamed temporary file is what leaves nothing behind it.
constexpr int kSignals[] = {SIGINT,  SIGTERM, SIGHUP,  SIGQUIT,   SIGUSR1, SIGUSR2, SIGALRM,
                            SIGVTALRM, SIGPROF, SIGSEGV, SIGBUS, SIGFPE,  SIGILL,  SIGABRT,
                            SIGXCPU, SIGTRAP, SIGSYS,  SIGIO,   SIGPWR,
#ifdef SIGSTKFLT
                            SIGSTKFLT,
#endif
};

// Every such signal: the list, then the real-time signals (whose range the
// C library tells only at run time).
template <class Each>
void ForEachEndingSignal(Each each) {
  for (const int signal : kSignals) each(signal);
  for (int signal = SIGRTMIN; signal <= SIGRTMAX; ++signal) each(signal);
}

// Written only while disarmed, so the handler reads a whole name.
char g_name[NAME_MAX + 1];
int g_folder = -1;
volatile sig_atomic_t g_armed = 0;

// Only async-signal-safe calls: unlinkat, then the default action by
// re-raising (the handler was installed with SA_RESETHAND; the signal is
// delivered as soon as the handler returns, or a fault recurs).
void RemoveAndReraise(int signal) {
  if (g_armed) unlinkat(g_folder, g_name, 0);
  raise(signal);
}

// Ignored by whoever started the process, or handled by a program that
// runs this one in-process: left as it is.
void Handle(int signal) {
  struct sigaction old {};
  if (sigaction(signal, nullptr, &old) != 0 || old.sa_handler != SIG_DFL) return;
  struct sigaction action {};
  action.sa_handler = RemoveAndReraise;
  sigfillset(&action.sa_mask);
  action.sa_flags = SA_RESETHAND;
  sigaction(signal, &action, nullptr);
}

// Whether SIGPIPE ends the run (and so removes the file first).
bool g_pipeEndsTheRun = false;

// The handlers that remove the file, installed when a first name is
// armed: until then the default action of each signal is what they would
// do, so a run that never has a name to remove (an unnamed temporary file,
// the common case) makes none of these calls.
void InstallRemovers() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  if (g_pipeEndsTheRun) Handle(SIGPIPE);
  ForEachEndingSignal(Handle);
}

}  // namespace

void InstallHandlers(BrokenPipe brokenPipe) {
  static bool installed = false;
  if (installed) return;
  installed = true;
  // A file over the size limit is a write error with a message (EFBIG), not
  // a death by signal; so is a pipe whose reader left (EPIPE), unless the
  // run is to end by it.
  g_pipeEndsTheRun = brokenPipe == BrokenPipe::kEndsTheRun;
  if (!g_pipeEndsTheRun) signal(SIGPIPE, SIG_IGN);
  signal(SIGXFSZ, SIG_IGN);
}

void RemoveOnSignal(int folder, const char* name) {
  g_armed = 0;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  if (name == nullptr || std::strlen(name) >= sizeof g_name) return;
  InstallRemovers();
  std::strcpy(g_name, name);
  g_folder = folder;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  g_armed = 1;
}

Deferred::Deferred() {
  sigset_t handled;
  sigemptyset(&handled);
  ForEachEndingSignal([&](int signal) { sigaddset(&handled, signal); });
  sigaddset(&handled, SIGPIPE);  // handled when it ends the run
  sigprocmask(SIG_BLOCK, &handled, &saved_);
}

Deferred::~Deferred() { sigprocmask(SIG_SETMASK, &saved_, nullptr); }

}  // namespace interrupt
