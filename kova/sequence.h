// kova's reading of the sequence kind (engine/sequence/sequence.h) beyond what the
// engine's jobs do: the list of such archives, and regions and the .fai by
// name (engine/sequence/region.h).
#ifndef VORN_KOVA_SEQUENCE_H
#define VORN_KOVA_SEQUENCE_H

#include <cstddef>
#include <cstdint>
#include <optional>

#include "engine/jobs/job.h"
#include "engine/sequence/sequence.h"
#include "kova/io.h"
#include "kova/options.h"

namespace kova {

inline constexpr char kDamagedSequence[] =
    "damaged sequence archive: a check fails, its tables don't describe a file, or bytes that are no archive follow it";

inline constexpr char kDamagedFastq[] =
    "damaged FASTQ archive: a check fails, or its head or block table doesn't describe a file";
inline constexpr char kNoFastq[] =
    "a FASTQ archive, which this kova can't read: it was built without libhtscodecs";

// The damage message for an archive of `kind`.
const char* DamagedMessage(std::optional<engine::ArchiveKind> kind, const char* codes);

// The --list lines of a sequence or FASTQ archive (`fastq`: the first is
// one) with the archives that follow it, and their sum when there are
// several; from a stream (copied first into a nameless file), its first
// `got` bytes, read already, are at `head`.
bool ListArchives(const Source& in, const uint8_t* head, size_t got, bool fastq);

}  // namespace kova

#endif  // VORN_KOVA_SEQUENCE_H
