// The one place where the library names the project's codec kernels: the
// encoder and decoder classes that the programs' bit streams use, their
// "no entry" mark, their result checks and how far past their groups they
// may reach.
#ifndef VORN_LIB_CODEC_LINK_H
#define VORN_LIB_CODEC_LINK_H

#include <cstddef>
#include <cstdint>

#include "bitio/bitio.h"

namespace libvorn {

using Encoder = ::CodeEncoder;
using Decoder = ::CodeDecoder;

// Table entries with this bit set have no translation.
inline constexpr uint16_t kNoEntry = BitIO::kNoEntry;

// Pack may write, and Unpack read, up to this many bytes past the groups
// they are given (they move 8-byte words).
inline constexpr size_t kKernelSlop = static_cast<size_t>(bitio_detail::kWordBytes);

// Whether a Pack or Unpack met a value or code without a translation (or
// could not run its fast path); the groups are then to be redone per item.
inline bool KernelMissed(uint16_t result) { return (result & kNoEntry) != 0; }

}  // namespace libvorn

#endif  // VORN_LIB_CODEC_LINK_H
