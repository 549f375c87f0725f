#include "common/interrupt.h"

#include <limits.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

namespace interrupt {

namespace {

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};

// Written only while disarmed, so the handler reads a whole path.
char g_path[PATH_MAX + 256];
volatile sig_atomic_t g_armed = 0;

// Only async-signal-safe calls: unlink, then the default action by
// re-raising (the handler was installed with SA_RESETHAND; the signal is
// delivered as soon as the handler returns).
void RemoveAndReraise(int signal) {
  if (g_armed) unlink(g_path);
  raise(signal);
}

}  // namespace

void InstallHandlers() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  for (const int signal : kSignals) {
    struct sigaction old {};
    // Ignored by whoever started the process, or handled by a program that
    // runs this one in-process: left as it is.
    if (sigaction(signal, nullptr, &old) != 0 || old.sa_handler != SIG_DFL) continue;
    struct sigaction action {};
    action.sa_handler = RemoveAndReraise;
    sigfillset(&action.sa_mask);
    action.sa_flags = SA_RESETHAND;
    sigaction(signal, &action, nullptr);
  }
}

void RemoveOnSignal(const char* path) {
  g_armed = 0;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  if (path == nullptr || std::strlen(path) >= sizeof g_path) return;
  std::strcpy(g_path, path);
  std::atomic_signal_fence(std::memory_order_seq_cst);
  g_armed = 1;
}

Deferred::Deferred() {
  sigset_t handled;
  sigemptyset(&handled);
  for (const int signal : kSignals) sigaddset(&handled, signal);
  sigprocmask(SIG_BLOCK, &handled, &saved_);
}

Deferred::~Deferred() { sigprocmask(SIG_SETMASK, &saved_, nullptr); }

}  // namespace interrupt
