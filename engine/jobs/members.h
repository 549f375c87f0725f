// Archives one after another in one file, as `cat a.kova b.kova` makes
// them: each sequence or FASTQ archive ends where its head says; vorn's
// archive has no length, so it runs to the end and can only be the last.
#ifndef VORN_ENGINE_MEMBERS_H
#define VORN_ENGINE_MEMBERS_H

#include <cstdint>
#include <vector>

#include "engine/status.h"

namespace engine {

struct Member {
  bool sequence = false;  // a sequence archive
  // A FASTQ archive; where that kind is not linked (engine/fastq/fastq_kind.h)
  // its size is not known and it runs to the end.
  bool fastq = false;     // neither: vorn's
  uint64_t start = 0;     // its first byte in the file
  uint64_t size = 0;
};

// The members of the `size` bytes at offset `start` of the file open on
// `fd` (positioned reads; the offset stays): Status::kNotArchive when the
// first is not an archive; Status::kDamaged for a sequence or FASTQ head
// that is not one, or bytes after a member that are not an archive
// (appended to it: such an archive's own size says where it ends);
// Status::kIo.
Status ListMembers(int fd, uint64_t start, uint64_t size, std::vector<Member>& members);

}  // namespace engine

#endif  // VORN_ENGINE_MEMBERS_H
