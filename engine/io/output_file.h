// Replacing an output file only when the run that writes it succeeds: the
// new contents go to a temporary file in the real target's folder, without
// a name where the file system allows it (O_TMPFILE), which takes the
// target's place once it is complete (swapped in with RENAME_EXCHANGE, so
// that the path names a complete file at every instant, then the old file
// removed). A failed, interrupted or killed run thus leaves the output path
// exactly as it was. Hands out a descriptor (no stdio: a program that wants
// a stream over it makes its own, and flushes it before Commit). Prints
// nothing and never ends the process: every operation returns 0 or an
// errno value.
#ifndef VORN_ENGINE_OUTPUT_FILE_H
#define VORN_ENGINE_OUTPUT_FILE_H

#include <sys/stat.h>

#include <string>

namespace engine {

// A hidden name for a file named `base` in its folder, that no other
// program can guess: ".<base>.<12 random letters and digits>", or, with
// `shortForm` (a file system that takes only short names),
// ".vorn.<letters>".
std::string HiddenNameFor(const std::string& base, bool shortForm = false);

class ReplacingOutput {
 public:
  ReplacingOutput() = default;
  ReplacingOutput(const ReplacingOutput&) = delete;
  ReplacingOutput& operator=(const ReplacingOutput&) = delete;
  ~ReplacingOutput() { Discard(); }

  // How the temporary file is made: without a name where the file system
  // allows it, or always with a hidden one (as where it does not).
  enum class Temporary { kUnnamedWherePossible, kNamed };

  // What becomes of a file that exists at the path: replaced, or kept, the
  // run failing with EEXIST (at Open, or at Commit for one that appeared
  // while the run wrote: the finished file is linked in only where nothing
  // is, in one step, so a file made meanwhile by another program is never
  // lost).
  enum class Existing { kReplace, kKeep };

  // What becomes of links at the path. kFollow: a symbolic link's target is
  // the output (one that leads nowhere gets its file), and an output with
  // several hard links is written in place, so that every name sees the new
  // contents. kReplace, as gzip -f: the path's own name is replaced, never
  // written through: a symbolic link there (to a regular file, or leading
  // nowhere) is replaced by the new file, its target untouched, and a file
  // with several hard links gets a new file under this name only (the other
  // names keep the old one), put in place on Commit as for a file with one
  // link. A link to what is not a regular file (a FIFO, a device, a pipe as
  // /dev/fd/N) is written through, as that file itself would be; a name in
  // /proc (/dev/fd/N, /proc/self/fd/N), a descriptor's, is followed.
  enum class Links { kFollow, kReplace };

  // Opens the output for writing, empty. A regular or new file (links
  // followed, a link that leads nowhere included) is written to a new
  // temporary file in the target's folder. The path itself is written
  // instead ("in place") for what is not a regular file (write only, so
  // that a pipe or FIFO behaves as for any writer), for an existing output
  // with several hard links, for one that the folder's sticky bit would not
  // let this process replace, and when the folder refuses a new file by
  // permission (EACCES, EPERM, EROFS) but the output is writable. Any other
  // failure to make the temporary file fails here, the output untouched; so
  // does an empty path (ENOENT). An existing output that this process may
  // not write is refused as open would refuse it. On failure nothing is
  // open and nothing was created. With Existing::kKeep anything at the path
  // (a link that leads nowhere too) fails with EEXIST, and a new output
  // written in place is created exclusively.
  // With Links::kReplace (see there) what is written in place is only what
  // is not a regular file nor a link (a FIFO, a device), one that the
  // sticky bit would not let this process replace, and a new file in a
  // folder that refuses a temporary one; a link or a file with several hard
  // links that can't be replaced fails (EPERM, or the temporary file's
  // errno).
  int Open(const char* path, Temporary temporary = Temporary::kUnnamedWherePossible,
           Existing existing = Existing::kReplace, Links links = Links::kFollow);
  // The same for a caller that has looked at the path already: `st` is
  // what stat(path) gave (links followed; lstat with Links::kReplace),
  // `statError` its errno, 0 when it succeeded; the path is not looked at
  // again (with Existing::kKeep it is, without following links, and these
  // are not used).
  int Open(const char* path, const struct stat& st, int statError,
           Temporary temporary = Temporary::kUnnamedWherePossible, Existing existing = Existing::kReplace,
           Links links = Links::kFollow);

  // The open descriptor (read and write, or write only for what is written
  // in place and is not a regular file), or -1. It stays this object's: it
  // is closed by Commit and Discard.
  int fd() const { return fd_; }

  // True while the output goes to a temporary file (not in place).
  bool writesTemporary() const { return temporary_; }

  // A name this object gave a file that must go if the process dies (a
  // named temporary file, or a new output written in place), relative to
  // the folder descriptor removableFolder(); null while there is none (an
  // unnamed temporary file leaves nothing). The programs remove it if a
  // signal ends them.
  const char* removableName() const { return removable_.empty() ? nullptr : removable_.c_str(); }
  int removableFolder() const { return folder_; }

  // Closes the descriptor and puts the temporary file in place: the old
  // file's owner and group (where the process may set them), extended
  // attributes and ACL, and permission bits first, then the swap. Returns 0
  // or an errno value; on failure the temporary file is gone and the target
  // is untouched. The caller commits only after every write succeeded. An
  // unnamed temporary file for a new output is linked in under the
  // target's name at once; otherwise Commit gives the temporary file a name
  // for a moment (it is linked in, then swapped): a caller that removes
  // files on signals holds them back around the call. With Existing::kKeep
  // the file is linked in under the target's name only if nothing has that
  // name (EEXIST if something does; it is left as it is), without a named
  // step.
  int Commit();

  // The caller gives the new file its owner, group, mode and times itself
  // (kova: its input's), so Commit copies none of the replaced file's.
  void KeepCallerMetadata() { callerMetadata_ = true; }

  // Closes the descriptor and removes the temporary file (or a new file that
  // had to be written in place); nothing else when writing in place, and
  // nothing after Commit. Idempotent.
  void Discard();

 private:
  int OpenTarget(const std::string& target, bool exists, const struct stat& st);
  int OpenInPlace(const std::string& path, int flags);
  int OpenFolder(const std::string& target);
  int OpenTemporary();
  int OpenNamedTemporary(mode_t mode);
  int Attach(int fd);
  int NameTemporary(std::string& name);
  int PutInPlace();
  int LinkInWhereNothingIs();
  void Reset();

  int fd_ = -1;
  int folder_ = -1;         // the target's folder, while something is open
  std::string base_;        // the target's name in that folder
  std::string target_;      // the target's path
  std::string removable_;   // see removableName()
  bool temporary_ = false;  // writing a temporary file, not in place
  bool named_ = false;      // the temporary file has a name (removable_)
  bool replacesExisting_ = false;
  bool unnamedAllowed_ = true;
  bool keepExisting_ = false;  // Existing::kKeep
  bool callerMetadata_ = false;  // see KeepCallerMetadata()
  bool replaceLinks_ = false;   // Links::kReplace
  bool replacesLink_ = false;   // what is replaced is a symbolic link: none of its metadata is kept
  struct stat old_ {};      // the replaced file's mode and owner
};

}  // namespace engine

#endif  // VORN_ENGINE_OUTPUT_FILE_H
