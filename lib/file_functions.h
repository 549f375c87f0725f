// vorn_compress_file_threads with a step between its two passes, where the
// tests change the input to see the second pass refuse it.
#ifndef VORN_LIB_FILE_FUNCTIONS_H
#define VORN_LIB_FILE_FUNCTIONS_H

#include <functional>

#include "lib/vorn.h"

namespace libvorn {

// Throws only std::bad_alloc (the public function turns that into a status).
vorn_status CompressFile(const char* input, const char* output,
                         const std::function<void()>& betweenPasses, unsigned threads = 0);

}  // namespace libvorn

#endif  // VORN_LIB_FILE_FUNCTIONS_H
