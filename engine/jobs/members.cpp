/*
 * Walks a byte range from head to head: each head read gives one member's kind and size, and that
 * size gives the offset of the next head. An error returns at once and leaves the members found
 * before it in the list.
 */
#include "engine/jobs/members.h"

#include <algorithm>

#include "engine/fastq/fastq_kind.h"
#include "engine/format/archive.h"
#include "engine/format/codes.h"
#include "engine/io/posix_io.h"
#include "engine/sequence/sequence.h"

namespace engine {

Status ListMembers(int fd, uint64_t start, uint64_t size, std::vector<Member>& members) {
  members.clear();
  uint64_t at = 0;
  // The body runs once even when size is 0, so an empty range still meets the head checks.
  do {
    uint8_t head[std::max(kSequenceHeadSize, kFastqHeadSize)] = {};
    // With 3 bytes left, want is at most 3, and both magic tests that need 4 bytes are skipped.
    const size_t want = static_cast<size_t>(std::min<uint64_t>(size - at, sizeof head));
    if (!ReadAt(fd, head, want, start + at)) return Status::kIo;
    Member member;
    member.start = start + at;
    if (want >= 4 && HasSequenceMagic(head)) {
      const Status status = SequenceMemberSize(head, want, member.size);
      if (status != Status::kOk) return status;
      member.sequence = true;
      // A member that claims more than is left was cut short.
      if (member.size > size - at) return Status::kDamaged;
    } else if (KindOfHead(head, want) == ArchiveKind::kFastq) {
      member.fastq = true;
      const FastqKind* kind = LinkedFastqKind();
      // Stands only when no kind is linked; otherwise memberSize sets the size.
      member.size = size - at;
      if (kind != nullptr) {
        const Status status = kind->memberSize(head, want, member.size);
        if (status != Status::kOk) return status;
        if (member.size > size - at) return Status::kDamaged;
      }
    } else if (want >= 4 && HasMagic(head)) {
      member.size = size - at;
    } else {
      return members.empty() ? Status::kNotArchive : Status::kDamaged;
    }
    members.push_back(member);
    // No size exceeds size - at, so that subtraction cannot wrap: members of 60 and 40 bytes in
    // 100 move at to 60, then 100, ending the loop.
    at += member.size;
  } while (at < size);
  return Status::kOk;
}

}  // namespace engine
