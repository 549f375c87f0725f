// Replacing an output file only when the run that writes it succeeds: the
// new contents go to a temporary file beside the real target, which is
// renamed over the target once it is complete. A failed or interrupted run
// thus leaves the output path exactly as it was. Prints nothing and never
// ends the process: every operation returns 0 or an errno value.
#ifndef VORN_COMMON_OUTPUT_FILE_H
#define VORN_COMMON_OUTPUT_FILE_H

#include <sys/stat.h>

#include <cstdio>
#include <string>

namespace files {

class ReplacingOutput {
 public:
  ReplacingOutput() = default;
  ReplacingOutput(const ReplacingOutput&) = delete;
  ReplacingOutput& operator=(const ReplacingOutput&) = delete;
  ~ReplacingOutput() { Discard(); }

  // Opens the output for writing (empty, like "w+b"): a new exclusive
  // temporary file beside the real target (links followed) for a regular or
  // new file; the path itself for non-regular files (write only, "wb", so
  // that a FIFO behaves as for any writer), for an existing output with
  // several hard links, or when no temporary file can be made there but the
  // output is writable. An existing output that this process may
  // not write is refused as fopen would refuse it. Returns 0 or an errno
  // value; on failure nothing is open and nothing was created.
  int Open(const char* path);

  // The open stream, or null.
  FILE* stream() const { return stream_; }

  // The temporary file's path while one is open, else null (writing in
  // place, or nothing open). The programs remove it if a signal ends them.
  const char* temporaryPath() const { return temporary_.empty() ? nullptr : temporary_.c_str(); }

  // Flushes and closes the stream, gives the temporary file the old file's
  // permission bits (and owner and group where the process may set them)
  // and renames it over the target. Returns 0 or an errno value (EIO when a
  // write on the stream had failed before); on failure the temporary file
  // is removed and the target is untouched.
  int Commit();

  // Closes the stream and removes the temporary file (or a new file that
  // had to be written in place); nothing else when writing in place, and
  // nothing after Commit. Idempotent.
  void Discard();

 private:
  int OpenInPlace(const char* path, bool isNew, const char* mode = "w+b");
  int OpenTemporary(const std::string& target);
  void Reset();

  FILE* stream_ = nullptr;
  std::string target_;     // the file the temporary file replaces
  std::string temporary_;  // empty when writing in place
  std::string created_;    // a new output written in place, removed by Discard
  bool replacesExisting_ = false;
  struct stat old_ {};     // the replaced file's mode and owner
};

}  // namespace files

#endif  // VORN_COMMON_OUTPUT_FILE_H
