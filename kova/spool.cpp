#include "kova/spool.h"

#include "common/interrupt.h"
#include "engine/io/posix_io.h"

namespace kova {

int OpenSpool() {
  const interrupt::Deferred deferred;  // the name is gone before a signal can end the run
  return engine::OpenSpool(engine::SpoolFolder(), "kova-input-");
}

}  // namespace kova
