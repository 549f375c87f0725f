// kova's reading of the sequence kind (engine/sequence.h) beyond what the
// engine's jobs do: the list of such archives, and regions and the .fai by
// name (engine/region.h).
#ifndef VORN_KOVA_SEQUENCE_H
#define VORN_KOVA_SEQUENCE_H

#include <cstddef>
#include <cstdint>

#include "engine/job.h"
#include "engine/sequence.h"
#include "kova/io.h"
#include "kova/options.h"

namespace kova {

inline constexpr char kDamagedSequence[] =
    "damaged sequence archive: a check fails, its tables don't describe a file, or bytes that are no archive follow it";

// The --list line of a sequence archive and its tables; from a stream
// (copied first into a nameless file), its first `got` bytes, read
// already, are at `head`.
bool ListSequenceArchive(const Source& in, const uint8_t* head, size_t got);

}  // namespace kova

#endif  // VORN_KOVA_SEQUENCE_H
