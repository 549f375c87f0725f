#include "engine/jobs/members.h"

#include <algorithm>

#include "engine/format/codes.h"
#include "engine/io/posix_io.h"
#include "engine/sequence/sequence.h"

namespace engine {

vorn_status ListMembers(int fd, uint64_t start, uint64_t size, std::vector<Member>& members) {
  members.clear();
  uint64_t at = 0;
  do {
    uint8_t head[kSequenceHeadSize] = {};
    const size_t want = static_cast<size_t>(std::min<uint64_t>(size - at, sizeof head));
    if (!ReadAt(fd, head, want, start + at)) return VORN_ERROR_IO;
    Member member;
    member.start = start + at;
    if (want >= 4 && HasSequenceMagic(head)) {
      const vorn_status status = SequenceMemberSize(head, want, member.size);
      if (status != VORN_OK) return status;
      member.sequence = true;
      // A member that claims more than is left was cut short.
      if (member.size > size - at) return VORN_ERROR_DAMAGED;
    } else if (want >= 4 && HasMagic(head)) {
      member.size = size - at;
    } else {
      return members.empty() ? VORN_ERROR_NOT_ARCHIVE : VORN_ERROR_DAMAGED;
    }
    members.push_back(member);
    at += member.size;
  } while (at < size);
  return VORN_OK;
}

}  // namespace engine
