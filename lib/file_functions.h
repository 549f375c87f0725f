// The file functions' work, for the C functions and for front ends that
// need more than they offer (a stop flag, a step between the passes where
// the tests change the input).
#ifndef VORN_LIB_FILE_FUNCTIONS_H
#define VORN_LIB_FILE_FUNCTIONS_H

#include <functional>

#include "engine/jobs/job.h"
#include "engine/io/output_file.h"
#include "lib/vorn.h"

namespace libvorn {

// vorn_compress_file_kind with a step between its two passes. Throws
// only std::bad_alloc (the public function turns that into a status).
vorn_status CompressFile(const char* input, const char* output,
                         const std::function<void()>& betweenPasses, unsigned threads = 0,
                         engine::Kind kind = engine::Kind::kPlain);

// The engine's kind for a vorn_kind; false for a value that is none of them.
bool KindOf(vorn_kind kind, engine::Kind& engineKind);

// The engine's whole-file job from `input` (open, checked not to be the
// output; to compress, seekable) into a replacing output at `output`, put
// in place only when the job succeeded and no stop was asked by
// `control.stop` (then VORN_ERROR_IO with ECANCELED). `betweenPasses` runs
// after the census, before the output is opened. With Existing::kKeep a
// file at `output` is kept (VORN_ERROR_IO with EEXIST), also one that came
// during the run: the new file is linked in only where nothing is. Throws
// only std::bad_alloc.
vorn_status CompressOpenInput(
    int input, const char* output, const engine::Control& control,
    const std::function<void()>& betweenPasses = {},
    engine::ReplacingOutput::Existing existing = engine::ReplacingOutput::Existing::kReplace);
vorn_status RestoreOpenInput(
    int input, const char* output, const engine::Control& control,
    engine::ReplacingOutput::Existing existing = engine::ReplacingOutput::Existing::kReplace);

}  // namespace libvorn

#endif  // VORN_LIB_FILE_FUNCTIONS_H
