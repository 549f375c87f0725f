// libvorn's one translation of the engine's failures: the engine's Status
// into the public vorn_status (the same values, checked here one by one).
#ifndef VORN_LIB_STATUS_H
#define VORN_LIB_STATUS_H

#include "engine/status.h"
#include "lib/vorn.h"

namespace libvorn {

constexpr vorn_status Public(engine::Status status) {
  using engine::Status;
  static_assert(static_cast<int>(Status::kOk) == VORN_OK);
  static_assert(static_cast<int>(Status::kNotArchive) == VORN_ERROR_NOT_ARCHIVE);
  static_assert(static_cast<int>(Status::kDamaged) == VORN_ERROR_DAMAGED);
  static_assert(static_cast<int>(Status::kDstTooSmall) == VORN_ERROR_DST_TOO_SMALL);
  static_assert(static_cast<int>(Status::kRange) == VORN_ERROR_RANGE);
  static_assert(static_cast<int>(Status::kIo) == VORN_ERROR_IO);
  static_assert(static_cast<int>(Status::kChanged) == VORN_ERROR_CHANGED);
  static_assert(static_cast<int>(Status::kNoMemory) == VORN_ERROR_NO_MEMORY);
  static_assert(static_cast<int>(Status::kArgument) == VORN_ERROR_ARGUMENT);
  static_assert(static_cast<int>(Status::kNotSequence) == VORN_ERROR_NOT_SEQUENCE);
  static_assert(static_cast<int>(Status::kNoRecord) == VORN_ERROR_NO_RECORD);
  static_assert(static_cast<int>(Status::kRegion) == VORN_ERROR_REGION);
  return static_cast<vorn_status>(status);
}

}  // namespace libvorn

#endif  // VORN_LIB_STATUS_H
