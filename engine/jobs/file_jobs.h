// The whole-file jobs into an output named by its path: the job's output
// written through a ReplacingOutput, put in place only when the job
// succeeded and no stop was asked. libvorn's file functions and the Python
// module's run them.
#ifndef VORN_ENGINE_JOBS_FILE_JOBS_H
#define VORN_ENGINE_JOBS_FILE_JOBS_H

#include <functional>

#include "engine/io/output_file.h"
#include "engine/jobs/job.h"
#include "engine/status.h"

namespace engine {

// The whole-file job from `input` (open, checked not to be the output; to
// compress, seekable) into a replacing output at `output`, put in place
// only when the job succeeded and no stop was asked by `control.stop`
// (then Status::kIo with ECANCELED). `betweenPasses` runs after the
// census, before the output is opened. With Existing::kKeep a file at
// `output` is kept (Status::kIo with EEXIST), also one that came during
// the run: the new file is linked in only where nothing is. Status::kIo
// leaves errno saying why. Throws only std::bad_alloc.
Status CompressToPath(int input, const char* output, const Control& control,
                      const std::function<void()>& betweenPasses = {},
                      ReplacingOutput::Existing existing = ReplacingOutput::Existing::kReplace);
Status RestoreToPath(int input, const char* output, const Control& control,
                     ReplacingOutput::Existing existing = ReplacingOutput::Existing::kReplace);

}  // namespace engine

#endif  // VORN_ENGINE_JOBS_FILE_JOBS_H
