// Fuzz target: any bytes as a file. vorn must compress it (status 0) into
// an archive of 5 + N + ceil(L * width / 8) bytes that decodes back to the
// file by the plain reading in archive_model.h, and vornu must restore the
// same bytes (status 0); and both again on several threads must print and
// write the same.
#include <cstdint>
#include <string>

#include "engine/format/archive.h"
#include "support/archive_model.h"
#include "fuzz/harness.h"
#include "vorn/vorn.h"
#include "vornu/vornu.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzharness::Init();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzharness::Init();
  static const std::string original = fuzzharness::Path("original");
  static const std::string archive = fuzzharness::Path("archive");
  static const std::string restored = fuzzharness::Path("restored");

  fuzzharness::WriteBytes(original, data, size);
  fuzzharness::UseThreads(false);
  const fuzzharness::Run packed = fuzzharness::RunMain(vorn::VornMain, "vorn", original, archive);
  vorn::ReleaseTable();
  FUZZ_CHECK(packed.status == 0, data, size, packed.out);
  FUZZ_CHECK(!packed.filesLeftOpen, data, size, packed.out);
  FUZZ_CHECK(fuzzharness::EndsWithTimeLine(packed.out), data, size, packed.out);

  // The list holds each value present once; an empty file lists 0x00 and a
  // one-value file lists its value twice.
  bool present[256] = {};
  for (size_t i = 0; i < size; ++i) present[data[i]] = true;
  int entries = 0;
  for (bool p : present) entries += p ? 1 : 0;
  if (entries <= 1) entries += 1;
  const uint64_t width = static_cast<uint64_t>(engine::CodeWidth(entries));
  const std::string bytes = fuzzharness::ReadBytes(archive);
  FUZZ_CHECK(bytes.size() == 5 + static_cast<uint64_t>(entries) + (size * width + 7) / 8, data, size,
             "archive of " + std::to_string(bytes.size()) + " bytes for " + std::to_string(entries) +
                 " entries");
  const archivemodel::Outcome model = archivemodel::Decode(bytes);
  FUZZ_CHECK(model.status == 0 && model.restored == std::string(reinterpret_cast<const char*>(data), size),
             data, size, "the archive does not read back as the file: " + model.message);

  const fuzzharness::Run unpacked = fuzzharness::RunMain(vornu::VornuMain, "vornu", archive, restored);
  vornu::ReleaseTable();
  FUZZ_CHECK(unpacked.status == 0, data, size, unpacked.out);
  FUZZ_CHECK(!unpacked.filesLeftOpen, data, size, unpacked.out);
  FUZZ_CHECK(fuzzharness::EndsWithTimeLine(unpacked.out), data, size, unpacked.out);
  FUZZ_CHECK(fuzzharness::ReadBytes(restored) == std::string(reinterpret_cast<const char*>(data), size),
             data, size, "restored bytes differ");

  // On several threads, in chunks of 16 bytes: the same console, archive
  // and restored file.
  fuzzharness::UseThreads(true);
  const fuzzharness::Run packedThreaded = fuzzharness::RunMain(vorn::VornMain, "vorn", original, archive);
  vorn::ReleaseTable();
  const fuzzharness::Run unpackedThreaded =
      fuzzharness::RunMain(vornu::VornuMain, "vornu", archive, restored);
  vornu::ReleaseTable();
  fuzzharness::UseThreads(false);
  FUZZ_CHECK(packedThreaded.status == 0 && !packedThreaded.filesLeftOpen, data, size, packedThreaded.out);
  FUZZ_CHECK(fuzzharness::WithoutTimeLine(packedThreaded.out) == fuzzharness::WithoutTimeLine(packed.out),
             data, size, "threaded vorn printed\n" + packedThreaded.out);
  FUZZ_CHECK(fuzzharness::ReadBytes(archive) == bytes, data, size, "threaded vorn wrote another archive");
  FUZZ_CHECK(unpackedThreaded.status == 0 && !unpackedThreaded.filesLeftOpen, data, size,
             unpackedThreaded.out);
  FUZZ_CHECK(fuzzharness::WithoutTimeLine(unpackedThreaded.out) == fuzzharness::WithoutTimeLine(unpacked.out),
             data, size, "threaded vornu printed\n" + unpackedThreaded.out);
  FUZZ_CHECK(fuzzharness::ReadBytes(restored) == std::string(reinterpret_cast<const char*>(data), size),
             data, size, "threaded vornu restored other bytes");
  return 0;
}
