// The FASTQ kind left out: vorn and vornu, and builds without libhtscodecs.
#include "engine/fastq/fastq_kind.h"

namespace engine {

const FastqKind* LinkedFastqKind() { return nullptr; }

}  // namespace engine
