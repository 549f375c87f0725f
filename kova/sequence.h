// kova's runs of the sequence kind (engine/sequence.h): its first pass
// beside the plain census, the second pass when it is the smaller, the
// restore, test and list of such archives, and regions and the .fai by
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
    "damaged sequence archive: its tables don't describe a file, or a code has no listed value";

// The second pass of the sequence kind from `codesFrom` (read from its
// start) into `out`, then the checks and the output put in place.
// `job` made the census and checks that the input did not change.
bool CompressToSequence(const Options& options, const Source& in, int codesFrom,
                        const engine::SequencePlan& plan, const engine::CompressJob& job,
                        Destination& out);

// Tests a sequence archive (restores it, writing nothing) whose first
// `got` bytes, already read from a stream, are at `head`. (-d restores one
// through the engine's RestoreJob.)
bool TestSequenceArchive(const Options& options, const Source& in, const uint8_t* head, size_t got);

// The --list line of a sequence archive and its tables; from a stream
// (copied first into a nameless file), its first `got` bytes, read
// already, are at `head`.
bool ListSequenceArchive(const Source& in, const uint8_t* head, size_t got);

}  // namespace kova

#endif  // VORN_KOVA_SEQUENCE_H
