/*
 * Starts the programs under test as child processes and gives tests the files, waits and
 * comparisons they need around such runs. Shell builds a command line for Run, which turns
 * environment settings into a setup step for RunWith; RunWith forks, drains both pipes, then reaps
 * the child and returns its status and output. Spawn takes the other path: it returns the pid at
 * once, so the caller can watch the child's open files through /proc and must reap it itself.
 * Setup steps run in the child just before exec, leaving the test process unchanged.
 */
#include "support/run.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

namespace testsupport {

std::string ProgramPath(const std::string& name) {
  if (name == "vorn") return VORN_PROGRAM;
  if (name == "vornu") return VORNU_PROGRAM;
  if (name == "kova") return KOVA_PROGRAM;
  throw std::invalid_argument("unknown program " + name);
}

RunResult Shell(const std::string& command, const std::string& cwd, const std::string& shell,
                const std::vector<std::string>& env) {
  // The "sh" after the command becomes $0, so the three paths land in $1 to $3. Quoting them there
  // keeps a path with spaces whole.
  return Run(shell,
             {"-c", "K=\"$1\" VORN=\"$2\" VORNU=\"$3\"; " + command, "sh", ProgramPath("kova"),
              ProgramPath("vorn"), ProgramPath("vornu")},
             cwd, env);
}

namespace {

// Reads both pipes to their ends without letting either one fill up.
void Drain(int outFd, int errFd, std::string& out, std::string& err) {
  pollfd fds[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
  std::string* sinks[2] = {&out, &err};
  int open = 2;
  char buffer[65536];
  while (open > 0) {
    // A poll cut short by a signal is simply retried.
    if (poll(fds, 2, -1) < 0) continue;
    for (int i = 0; i < 2; ++i) {
      // poll skips negative descriptors, so a pipe already closed stays in the array without
      // waking the loop. A hang-up also sets revents, and the read that follows then returns 0.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<size_t>(n));
      } else {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
}

}  // namespace

RunResult Run(const std::string& program, const std::vector<std::string>& args,
              const std::string& cwd, const std::vector<std::string>& env) {
  if (env.empty()) return RunWith(program, args, cwd, {});
  return RunWith(program, args, cwd, [&env] {
    // putenv keeps the pointer rather than a copy; the strings last in the child's memory until
    // exec copies the environment.
    for (const std::string& setting : env) putenv(const_cast<char*>(setting.c_str()));
  });
}

RunResult RunWith(const std::string& program, const std::vector<std::string>& args,
                  const std::string& cwd, const ChildSetup& setup) {
  int outPipe[2], errPipe[2];
  if (pipe(outPipe) != 0 || pipe(errPipe) != 0) throw std::runtime_error("pipe");
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    const int devnull = open("/dev/null", O_RDONLY);
    dup2(devnull, STDIN_FILENO);
    dup2(outPipe[1], STDOUT_FILENO);
    dup2(errPipe[1], STDERR_FILENO);
    close(outPipe[0]);
    close(errPipe[0]);
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
    // Runs after the redirection and chdir, so the step already sees the child's own streams and
    // folder.
    if (setup) setup();
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    // Reached only when execv fails. _exit skips the exit handlers and stdio buffers inherited
    // from the test process, which would otherwise run or be written twice.
    _exit(127);
  }
  // While the parent holds a write end, Drain would never see end of file.
  close(outPipe[1]);
  close(errPipe[1]);
  RunResult result;
  Drain(outPipe[0], errPipe[0], result.out, result.err);
  int status = 0;
  // Waiting comes after draining: a child blocked on a full pipe would never exit.
  waitpid(pid, &status, 0);
  // A child killed by signal 9 gives 128 + 9 = 137, as a shell reports it.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

pid_t Spawn(const std::string& program, const std::vector<std::string>& args, const std::string& cwd,
            const std::vector<std::string>& env, const ChildSetup& setup) {
  const pid_t pid = fork();
  if (pid != 0) return pid;
  // Ignored signals and the blocked mask survive exec, so both are reset for the program to
  // receive signals normally.
  for (const int s : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) signal(s, SIG_DFL);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  const int devnull = open("/dev/null", O_RDWR);
  for (const int fd : {0, 1, 2}) dup2(devnull, fd);
  for (const std::string& setting : env) putenv(const_cast<char*>(setting.c_str()));
  if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
  if (setup) setup();
  std::vector<char*> argv = {const_cast<char*>(program.c_str())};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  execv(program.c_str(), argv.data());
  _exit(127);
}

void WithoutFdLinks() {
  const std::string fds = "/proc/" + std::to_string(getpid()) + "/fd";
  // The mounts are made private first, so the tmpfs covering this process's fd folder doesn't
  // spread to the parent's namespace. The pid in the path stays right because exec keeps it.
  if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      mount("tmpfs", fds.c_str(), "tmpfs", 0, nullptr) != 0) {
    _exit(125);
  }
}

namespace {

// Waits until one of the files that process `pid` has open satisfies `wanted`.
bool AwaitOpenFileThat(pid_t pid, const std::function<bool(const std::string&)>& wanted) {
  const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    // The process may exit or close a file between listing and reading the link; such errors just
    // lead to another try until the deadline.
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(fds, ignored)) {
      if (wanted(std::filesystem::read_symlink(entry.path(), ignored).string())) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

}  // namespace

bool AwaitOpenFile(pid_t pid, const std::string& prefix) {
  return AwaitOpenFileThat(pid, [&](const std::string& file) { return file.rfind(prefix, 0) == 0; });
}

bool AwaitOutputOpen(pid_t pid, const std::string& folder) {
  return AwaitOpenFileThat(pid, [&](const std::string& file) {
    // The added slash keeps a sibling such as "/tmp/ab" from matching "/tmp/a"; the input "in" is
    // left out because it's open too.
    return file.rfind(folder + "/", 0) == 0 && file != folder + "/in";
  });
}

std::string MaskTime(const std::string& out) {
  static const std::string kTime = "\nTime:";
  std::string masked;
  size_t from = 0;
  for (size_t at; (at = out.find(kTime, from)) != std::string::npos;) {
    masked.append(out, from, at + kTime.size() - from);
    // Only digits and dots right after the colon are replaced: "\nTime:0.42s" becomes "\nTime:#s".
    size_t end = at + kTime.size();
    while (end < out.size() && (std::isdigit(static_cast<unsigned char>(out[end])) || out[end] == '.')) ++end;
    masked += '#';
    from = end;
  }
  masked.append(out, from, std::string::npos);
  return masked;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream bytes;
  // For an empty file this sets the stream's fail bit, but str() still returns an empty string.
  bytes << in.rdbuf();
  return bytes.str();
}

void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path);
}

void AgeFile(const std::string& path) {
  const struct timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
  if (utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) ADD_FAILURE() << "utimensat " << path;
}

bool FileExists(const std::string& path) {
  struct stat st {};
  // lstat doesn't follow links, so a dangling symlink counts as existing.
  return lstat(path.c_str(), &st) == 0;
}

ScratchDir::ScratchDir() {
  // mkdtemp overwrites the X's in place, so path_ is taken only afterwards.
  std::string pattern = (std::filesystem::temp_directory_path() / "vorn-test-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
  path_ = pattern;
}

ScratchDir::~ScratchDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string Bytes(std::initializer_list<int> values) {
  std::string bytes;
  for (int v : values) bytes += static_cast<char>(v);
  return bytes;
}

::testing::AssertionResult SameBytes(const std::string& actual, const std::string& expected) {
  if (actual == expected) return ::testing::AssertionSuccess();
  size_t at = 0;
  while (at < actual.size() && at < expected.size() && actual[at] == expected[at]) ++at;
  // When one string is a prefix of the other, the offset is the shorter length: "abc" against
  // "abcd" reports 3.
  return ::testing::AssertionFailure() << actual.size() << " bytes, expected " << expected.size()
                                       << "; first difference at offset " << at;
}

}  // namespace testsupport
