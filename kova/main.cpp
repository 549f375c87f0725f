// kova: the archive format as a Unix filter. Parses the options, then runs
// every FILE (standard input when there is none; with -r, the files in a
// folder and its folders), each on its own: one that fails is reported and
// the others still run.
#include <dirent.h>
#include <malloc.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "common/interrupt.h"
#include "kova/io.h"
#include "kova/messages.h"
#include "kova/options.h"
#include "kova/run.h"

namespace {

bool RunOne(const kova::Options& options, const std::string& file) {
  switch (options.mode) {
    case kova::Mode::kCompress:
      return kova::Compress(options, file);
    case kova::Mode::kRestore:
      return kova::Restore(options, file);
    case kova::Mode::kTest:
      return kova::Test(options, file);
    case kova::Mode::kList:
      return kova::List(options, file);
    case kova::Mode::kRange:
      return kova::Ranges(options, file);
    case kova::Mode::kRegion:
      return kova::Regions(options, file);
    case kova::Mode::kFaidx:
      return kova::Faidx(options, file);
  }
  return false;
}

// Whether a file found in a folder is one for this run: compressing takes
// what does not end in the suffix yet, the other modes what does.
bool Wanted(const kova::Options& options, const std::string& name) {
  const std::string& suffix = options.suffix;
  const bool suffixed = name.size() > suffix.size() &&
                        name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
  return options.mode == kova::Mode::kCompress ? !suffixed : suffixed;
}

// The names in `folder` but "." and "..", in byte order; false (reported)
// when it can't be read.
bool NamesIn(const std::string& folder, std::vector<std::string>& names) {
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) {
    kova::Report(folder, std::strerror(errno));
    return false;
  }
  errno = 0;
  while (const dirent* entry = readdir(dir)) {
    if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) names.push_back(entry->d_name);
  }
  const int err = errno;
  closedir(dir);
  if (err != 0) {
    kova::Report(folder, std::strerror(err));
    return false;
  }
  std::sort(names.begin(), names.end());
  return true;
}

// -r: runs every wanted file in `folder` and, depth first, in its folders.
// A folder's names are read before any of its files runs, so that the
// outputs made there are not taken as inputs. Links to folders are not
// followed (a loop would never end); a link to a file is the run's to refuse.
bool RunFolder(const kova::Options& options, const std::string& folder, bool& any) {
  std::vector<std::string> names;
  if (!NamesIn(folder, names)) return false;
  bool all = true;
  const std::string prefix = folder.back() == '/' ? folder : folder + "/";
  for (const std::string& name : names) {
    const std::string path = prefix + name;
    struct stat st {};
    const bool isFolder = lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    bool ran = true;
    if (isFolder) {
      ran = RunFolder(options, path, any);
    } else if (Wanted(options, name)) {
      ran = RunOne(options, path);
      any = any || ran;
      std::fflush(stdout);
    }
    all = all && ran;
  }
  return all;
}

int Main(int argc, char** argv) {
  // The streams' blocks (a few MiB) stay in the heap between passes and
  // files instead of being mapped and faulted in again for each one.
#ifdef M_MMAP_THRESHOLD
  mallopt(M_MMAP_THRESHOLD, 64 << 20);
  mallopt(M_TRIM_THRESHOLD, 64 << 20);
#endif
  kova::Options options;
  switch (kova::ParseOptions(argc, argv, options)) {
    case kova::Parsed::kDone:
      return std::fflush(stdout) == 0 ? 0 : 1;
    case kova::Parsed::kUsageError:
      return 1;
    case kova::Parsed::kRun:
      break;
  }
  // A signal removes the output being written and ends the run as the
  // signal would: SIGPIPE too, so that a reader that leaves ends a filter
  // at once and without a message, as other compressors end.
  interrupt::InstallHandlers(interrupt::BrokenPipe::kEndsTheRun);
  if (options.files.empty()) options.files.push_back("-");
  if (options.mode == kova::Mode::kList) kova::ListHeader();
  bool all = true;
  bool any = false;
  int stdoutError = 0;  // the first failed write to standard output
  if (options.mode == kova::Mode::kRegion && !kova::LoadRegionFiles(options)) all = false;
  for (const std::string& file : options.files) {
    struct stat st {};
    if (options.recursive && file != "-" && lstat(file.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      if (!RunFolder(options, file, any)) all = false;
      continue;
    }
    if (RunOne(options, file)) {
      any = true;
    } else {
      all = false;
    }
    // --list lines in the order of the files, before any later message.
    if (std::fflush(stdout) != 0 && stdoutError == 0) stdoutError = errno;
  }
  if (options.mode == kova::Mode::kTest && kova::TestedUncheckedArchive() && options.verbosity > 1) {
    kova::Say(kova::kTestLimits);
  }
  // A stream that failed once keeps its error flag, though a later flush
  // has nothing left to write.
  if ((std::fflush(stdout) != 0 || std::ferror(stdout)) && stdoutError == 0) stdoutError = errno != 0 ? errno : EIO;
  if (stdoutError != 0) {
    kova::Report(kova::kStdoutName, kova::Reason(stdoutError));
    return 1;
  }
  return all ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  // Memory runs out only by exceptions from the standard library; the
  // outputs being written go as the stack unwinds.
  try {
    return Main(argc, argv);
  } catch (const std::bad_alloc&) {
    kova::Say("out of memory");
  }
  return 1;
}
