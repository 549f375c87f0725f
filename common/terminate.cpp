/*
 * Flushes both output layers before the hook runs, so the text is out even if the hook unwinds.
 */
#include "common/terminate.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>

namespace {
TerminateHook g_hook = nullptr;
}

void SetTerminateHook(TerminateHook hook) { g_hook = hook; }

void Terminate(int status) {
  std::cout.flush();
  std::fflush(stdout);
  if (g_hook != nullptr) g_hook(status);
  std::exit(status);
}
