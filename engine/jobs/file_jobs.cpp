// The whole-file jobs into an output named by its path (file_jobs.h).
#include "engine/jobs/file_jobs.h"

#include <cerrno>

namespace engine {

namespace {

// Opens the output; its descriptor, or -1 with errno set.
int OpenOutput(ReplacingOutput& out, const char* output, ReplacingOutput::Existing existing) {
  const int err = out.Open(output, ReplacingOutput::Temporary::kUnnamedWherePossible, existing);
  if (err == 0) return out.fd();
  errno = err;
  return -1;
}

// The job's result, and on success (unless a stop was asked meanwhile)
// the output put in place.
Status Finish(const Result& result, const Control& control, ReplacingOutput& out) {
  if (!result.ok()) return StatusOf(result);
  if (control.stop != nullptr && control.stop->load()) {
    errno = ECANCELED;
    return Status::kIo;
  }
  const int err = out.Commit();
  if (err == 0) return Status::kOk;
  errno = err;
  return Status::kIo;
}

}  // namespace

Status CompressToPath(int input, const char* output, const Control& control,
                      const std::function<void()>& betweenPasses, ReplacingOutput::Existing existing) {
  ReplacingOutput out;
  const Result result = CompressFile(input, control, [&](const Listing&) {
    if (betweenPasses) betweenPasses();
    return OpenOutput(out, output, existing);
  });
  return Finish(result, control, out);
}

Status RestoreToPath(int input, const char* output, const Control& control,
                     ReplacingOutput::Existing existing) {
  ReplacingOutput out;
  const Result result =
      RestoreFile(input, control, [&](uint64_t) { return OpenOutput(out, output, existing); });
  return Finish(result, control, out);
}

}  // namespace engine
