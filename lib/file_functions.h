// The file functions' work, for the C functions and for the tests, which
// need a step between the passes where they change the input.
#ifndef VORN_LIB_FILE_FUNCTIONS_H
#define VORN_LIB_FILE_FUNCTIONS_H

#include <functional>

#include "engine/jobs/job.h"
#include "lib/vorn.h"

namespace libvorn {

// vorn_compress_file_kind with a step between its two passes. Throws
// only std::bad_alloc (the public function turns that into a status).
vorn_status CompressFile(const char* input, const char* output,
                         const std::function<void()>& betweenPasses, unsigned threads = 0,
                         engine::Kind kind = engine::Kind::kPlain);

// The engine's kind for a vorn_kind; false for a value that is none of them.
bool KindOf(vorn_kind kind, engine::Kind& engineKind);

}  // namespace libvorn

#endif  // VORN_LIB_FILE_FUNCTIONS_H
