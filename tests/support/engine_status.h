// The engine's Status in test messages and in GoogleTest's failures: its
// number, as libvorn's vorn_status numbers it.
#ifndef VORN_TESTS_SUPPORT_ENGINE_STATUS_H
#define VORN_TESTS_SUPPORT_ENGINE_STATUS_H

#include <ostream>

#include "engine/status.h"

namespace engine {

inline std::ostream& operator<<(std::ostream& out, Status status) { return out << static_cast<int>(status); }

}  // namespace engine

#endif  // VORN_TESTS_SUPPORT_ENGINE_STATUS_H
