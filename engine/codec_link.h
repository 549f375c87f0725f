// The one place where the library names the project's codec kernels: the
// encoder and decoder of engine/codec.h that the programs' bit streams use,
// their "no entry" mark, their result and how far past their groups they
// may reach.
#ifndef VORN_LIB_CODEC_LINK_H
#define VORN_LIB_CODEC_LINK_H

#include <cstddef>
#include <cstdint>

#include "engine/codec.h"

namespace libvorn {

using Encoder = ::CodeEncoder;
using Decoder = ::CodeDecoder;

// The codec's mark of a table entry without a translation.
using ::kNoEntry;

// Pack may write, and Unpack read, up to this many bytes past the groups
// they are given; Pack reads and Unpack writes exactly their groups.
inline constexpr size_t kKernelSlop = kCodecSlop;

// Whether a Pack or Unpack met a value or code without a translation; the
// groups are then to be redone per item.
inline bool KernelMissed(CodecResult result) { return result != CodecResult::kOk; }

}  // namespace libvorn

#endif  // VORN_LIB_CODEC_LINK_H
