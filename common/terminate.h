// Ending the process on failure. The programs end with std::exit; an
// in-process harness (tests, fuzzing) installs a hook that unwinds instead.
#ifndef VORN_COMMON_TERMINATE_H
#define VORN_COMMON_TERMINATE_H

using TerminateHook = void (*)(int status);

// The hook must not return (it throws or exits); null restores std::exit.
void SetTerminateHook(TerminateHook hook);

// Flushes standard output and ends the run with `status`.
[[noreturn]] void Terminate(int status);

#endif  // VORN_COMMON_TERMINATE_H
