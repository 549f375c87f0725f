// Runs one command and prints "<seconds> <peak RSS KiB> <exit status>".
//
//   timeit [-i INPUT] OUTPUT|- PROGRAM [ARGS...]
//
// stdin of the command is INPUT (a filter's input) or /dev/null, stderr
// /dev/null; its stdout is OUTPUT (created or emptied, as a shell's
// "> OUTPUT" would) or /dev/null for "-". The clock
// (CLOCK_MONOTONIC) runs from just before fork to the end of wait4.
//
// Why a separate program: a child's ru_maxrss counts the memory image it had
// before exec, which for a child of the Python driver is the interpreter's
// (about 20 MiB). Forked from this small process, that floor is well under
// 1 MiB, so the figure is the command's own peak.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

double Now() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

[[noreturn]] void Fail(const char* what) {
  std::perror(what);
  _exit(127);
}

}  // namespace

int main(int argc, char** argv) {
  const char* input = "/dev/null";
  if (argc > 2 && std::strcmp(argv[1], "-i") == 0) {
    input = argv[2];
    argc -= 2;
    argv += 2;
  }
  if (argc < 3) {
    std::fprintf(stderr, "usage: timeit [-i INPUT] OUTPUT|- PROGRAM [ARGS...]\n");
    return 2;
  }
  const char* out = std::strcmp(argv[1], "-") == 0 ? "/dev/null" : argv[1];
  const double start = Now();
  const pid_t pid = fork();
  if (pid < 0) Fail("fork");
  if (pid == 0) {
    const int in = open(input, O_RDONLY);
    const int to = open(out, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = open("/dev/null", O_WRONLY);
    if (in < 0 || to < 0 || err < 0) Fail(out);
    if (dup2(in, 0) < 0 || dup2(to, 1) < 0 || dup2(err, 2) < 0) Fail("dup2");
    execv(argv[2], argv + 2);
    Fail(argv[2]);
  }
  int status = 0;
  rusage usage{};
  if (wait4(pid, &status, 0, &usage) < 0) Fail("wait4");
  const double seconds = Now() - start;
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  std::printf("%.6f %ld %d\n", seconds, usage.ru_maxrss, code);
  return 0;
}
