/*
 * Runs a program's main inside the calling process, feeding it scratch files and reading back what
 * it printed. Init has to come first, because every scratch path is built on the directory it
 * creates and RunMain measures and reads the file it puts behind stdout. Failure reports go to
 * stderr, so they stay out of that capture.
 */
#include "fuzz/harness.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <vector>

#include "common/terminate.h"

namespace fuzzharness {

namespace {

std::string g_dir;
const char* g_inputName = nullptr;

// What Terminate throws while a program runs in-process.
struct Terminated {
  int status;
};

[[noreturn]] void ThrowStatus(int status) { throw Terminated{status}; }

void RemoveDir() {
  std::error_code ignored;
  std::filesystem::remove_all(g_dir, ignored);
}

// open hands out the lowest unused descriptor, so a leak shows as a changed answer: if 5 was free
// before a run and the run leaves 5 open, the next probe gets 6.
int LowestFreeFd() {
  const int fd = open("/dev/null", O_RDONLY);
  if (fd >= 0) close(fd);
  return fd;
}

}  // namespace

void Init() {
  if (!g_dir.empty()) return;
  std::string pattern = (std::filesystem::temp_directory_path() / "vorn-fuzz-XXXXXX").string();
  // mkdtemp replaces the X's inside pattern, which afterwards holds the real directory name.
  if (mkdtemp(pattern.data()) == nullptr) {
    std::perror("mkdtemp");
    std::abort();
  }
  g_dir = pattern;
  std::atexit(RemoveDir);
  // The mode includes reading because RunMain later reads the capture through this same
  // descriptor.
  if (std::freopen(Path("stdout").c_str(), "w+", stdout) == nullptr) {
    std::perror("freopen");
    std::abort();
  }
}

std::string Path(const std::string& name) { return g_dir + "/" + name; }

void WriteBytes(const std::string& path, const uint8_t* data, size_t size) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr || (size > 0 && std::fwrite(data, 1, size, f) != size) || std::fclose(f) != 0) {
    std::perror(path.c_str());
    std::abort();
  }
}

std::string ReadBytes(const std::string& path) {
  std::string bytes;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return bytes;
  char buffer[65536];
  for (size_t got; (got = std::fread(buffer, 1, sizeof buffer, f)) > 0;) bytes.append(buffer, got);
  std::fclose(f);
  return bytes;
}

Run RunMain(int (*programMain)(int, char**), const char* name, const std::string& in,
            const std::string& out) {
  std::cout.flush();
  std::fflush(stdout);
  // Text still buffered from earlier was flushed first, so truncating drops it. Without the
  // rewind, new output would start at the old offset, after a gap of zero bytes.
  if (ftruncate(fileno(stdout), 0) != 0) std::abort();
  std::rewind(stdout);

  const int freeFd = LowestFreeFd();
  std::string args[3] = {name, in, out};
  char* argv[4] = {args[0].data(), args[1].data(), args[2].data(), nullptr};
  Run run;
  // The hook turns termination into an exception, so the status arrives here and the fuzzing
  // process lives on.
  SetTerminateHook(ThrowStatus);
  try {
    run.status = programMain(3, argv);
  } catch (const Terminated& t) {
    run.status = t.status;
  }
  SetTerminateHook(nullptr);

  std::cout.flush();
  std::fflush(stdout);
  struct stat st {};
  if (fstat(fileno(stdout), &st) != 0) std::abort();
  run.out.resize(static_cast<size_t>(st.st_size));
  if (pread(fileno(stdout), run.out.data(), run.out.size(), 0) != static_cast<ssize_t>(run.out.size())) {
    std::abort();
  }
  // Every path through the program closes both of its files.
  run.filesLeftOpen = LowestFreeFd() != freeFd;
  return run;
}

void SetInputName(const char* name) { g_inputName = name; }

void Fail(const char* what, const uint8_t* data, size_t size, const std::string& detail) {
  std::fprintf(stderr, "\nbroken: %s\n%s\ninput", what, detail.c_str());
  if (g_inputName != nullptr) std::fprintf(stderr, " %s", g_inputName);
  std::fprintf(stderr, " (%zu bytes):", size);
  const size_t shown = size < 512 ? size : 512;
  for (size_t i = 0; i < shown; ++i) std::fprintf(stderr, "%s%02x", i % 32 == 0 ? "\n" : " ", data[i]);
  std::fprintf(stderr, "%s\n", shown < size ? " ..." : "");
  RemoveDir();  // abort skips the atexit handler
  std::abort();
}

void UseThreads(bool on) {
  setenv("VORN_THREADS", on ? "3" : "1", 1);
  setenv("VORN_CHUNK_BYTES", "16", 1);
}

std::string WithoutTimeLine(const std::string& out) {
  const size_t at = out.rfind("\nTime:");
  return at == std::string::npos ? out : out.substr(0, at);
}

bool EndsWithTimeLine(const std::string& out) {
  const size_t at = out.rfind("\nTime:");
  if (at == std::string::npos || out.back() != '\n') return false;
  // The label takes 6 characters and the final newline 1: in "x\nTime:12.5\n", at is 1 and the
  // size 12, leaving 4 characters, "12.5".
  const std::string seconds = out.substr(at + 6, out.size() - at - 7);
  return !seconds.empty() && seconds.find_first_not_of("0123456789.") == std::string::npos;
}

}  // namespace fuzzharness
