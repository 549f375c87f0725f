// Fuzz target: any bytes as an archive. vornu must never crash or hang,
// must restore at most 8 bytes per archive byte, and must end exactly as
// the plain reading in archive_model.h says: the same restored bytes, or
// status 1 with its output ending in the same message and the output file
// left as it was; on one thread and on several.
#include <sys/stat.h>

#include <cstdint>
#include <string>

#include "support/archive_model.h"
#include "fuzz/harness.h"
#include "vornu/vornu.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzharness::Init();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzharness::Init();
  static const std::string archive = fuzzharness::Path("archive");
  static const std::string restored = fuzzharness::Path("restored");

  fuzzharness::WriteBytes(archive, data, size);
  const archivemodel::Outcome expected = archivemodel::Decode(data, size);
  std::string printed;
  // On one thread, then on several in chunks of 16 bytes.
  for (const bool threads : {false, true}) {
    fuzzharness::UseThreads(threads);
    static constexpr uint8_t kBefore[] = {'o', 'l', 'd'};
    fuzzharness::WriteBytes(restored, kBefore, sizeof kBefore);
    const fuzzharness::Run run = fuzzharness::RunMain(vornu::VornuMain, "vornu", archive, restored);
    vornu::ReleaseTable();
    const std::string on = threads ? " (threads)" : "";

    FUZZ_CHECK(!run.filesLeftOpen, data, size, run.out);
    struct stat st {};
    FUZZ_CHECK(stat(restored.c_str(), &st) == 0, data, size, run.out);
    FUZZ_CHECK(static_cast<uint64_t>(st.st_size) <= uint64_t{8} * size + sizeof kBefore, data, size, run.out);
    FUZZ_CHECK(run.status == expected.status, data, size,
               "status " + std::to_string(run.status) + ", expected " + std::to_string(expected.status) +
                   on + "\nstdout: " + run.out);
    if (expected.status == 0) {
      FUZZ_CHECK(fuzzharness::EndsWithTimeLine(run.out), data, size, run.out);
      FUZZ_CHECK(fuzzharness::ReadBytes(restored) == expected.restored, data, size,
                 "restored " + std::to_string(st.st_size) + " bytes, expected " +
                     std::to_string(expected.restored.size()) + on);
      // A completed run prints the same on any number of threads.
      if (threads) {
        FUZZ_CHECK(fuzzharness::WithoutTimeLine(run.out) == printed, data, size,
                   "threaded vornu printed\n" + run.out);
      }
      printed = fuzzharness::WithoutTimeLine(run.out);
    } else {
      FUZZ_CHECK(fuzzharness::EndsWith(run.out, expected.message), data, size,
                 "expected the message \"" + expected.message + "\"" + on + "\nstdout: " + run.out);
      FUZZ_CHECK(fuzzharness::ReadBytes(restored) == "old", data, size,
                 "a refused archive changed the output" + on);
    }
  }
  fuzzharness::UseThreads(false);
  return 0;
}
