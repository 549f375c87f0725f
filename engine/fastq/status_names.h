// The FASTQ kind's files call the engine's Status by libvorn's names
// (vorn_status, VORN_OK, VORN_ERROR_...); these give those names the
// engine's values inside the engine's namespaces, so that the kind builds
// on engine/status.h alone. Code outside namespace engine that includes
// lib/vorn.h still means libvorn's type by them.
#ifndef VORN_ENGINE_FASTQ_STATUS_NAMES_H
#define VORN_ENGINE_FASTQ_STATUS_NAMES_H

#include "engine/status.h"

namespace engine {

using vorn_status = Status;
inline constexpr Status VORN_OK = Status::kOk, VORN_ERROR_NOT_ARCHIVE = Status::kNotArchive,
                        VORN_ERROR_DAMAGED = Status::kDamaged, VORN_ERROR_DST_TOO_SMALL = Status::kDstTooSmall,
                        VORN_ERROR_RANGE = Status::kRange, VORN_ERROR_IO = Status::kIo,
                        VORN_ERROR_CHANGED = Status::kChanged, VORN_ERROR_NO_MEMORY = Status::kNoMemory,
                        VORN_ERROR_ARGUMENT = Status::kArgument, VORN_ERROR_NOT_SEQUENCE = Status::kNotSequence,
                        VORN_ERROR_NO_RECORD = Status::kNoRecord, VORN_ERROR_REGION = Status::kRegion;

}  // namespace engine

#endif  // VORN_ENGINE_FASTQ_STATUS_NAMES_H
