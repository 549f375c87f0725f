// Telling whether a file that is read twice stayed the same between the
// reads. A file edited in place between two passes can keep its length and
// every value the first pass counted, so the bytes alone can't show it; its
// status can: the size, inode and device, and the modification and change
// times to the nanosecond. Captured from the open descriptor before the
// first pass, compared after the last.
#ifndef VORN_ENGINE_INPUT_IDENTITY_H
#define VORN_ENGINE_INPUT_IDENTITY_H

#include <sys/stat.h>

namespace engine {

class InputIdentity {
 public:
  // Records the status of the file open at `fd`. Returns 0 or an errno value.
  int Capture(int fd);

  // True when the file open at `fd` still has the captured status; false
  // when anything differs, when nothing was captured, or when the status
  // can't be read.
  bool Unchanged(int fd) const;

 private:
  bool captured_ = false;
  struct stat status_ {};
};

}  // namespace engine

#endif  // VORN_ENGINE_INPUT_IDENTITY_H
