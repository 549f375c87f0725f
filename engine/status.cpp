// The words for each Status (status.h).
#include "engine/status.h"

namespace engine {

// The switch has no default, so a compiler that warns about unhandled enumerators can point to a
// Status added without words here. The strings are literals, so the pointer stays valid for the
// whole run and is not to be freed.
const char* StatusText(Status status) {
  switch (status) {
    case Status::kOk:
      return "success";
    case Status::kNotArchive:
      return "not an archive";
    case Status::kDamaged:
      return "damaged archive";
    case Status::kDstTooSmall:
      return "destination too small";
    case Status::kRange:
      return "range past the end of the restored file";
    case Status::kIo:
      return "input/output error";
    case Status::kChanged:
      return "input changed while it was being read";
    case Status::kNoMemory:
      return "out of memory";
    case Status::kArgument:
      return "a required pointer argument is NULL";
    case Status::kNotSequence:
      return "not a sequence archive with records samtools faidx would index";
    case Status::kNoRecord:
      return "no record of that name";
    case Status::kRegion:
      return "not a region";
  }
  // Reached by a number outside the enum, such as 99 cast to Status.
  return "unknown status";
}

}  // namespace engine
