// Fuzz target: any bytes as a FASTQ archive, and as a file to store as one.
// As an archive (engine/fastq/fastq.h): opening refuses it (not an archive,
// damaged) or gives a table on which Verify, the whole restore, ranges,
// records by number and by name and the records' places end without a
// fault, a hang or an allocation beyond the writer's bounds, and agree
// with each other (a range is the slice of the whole). As a file: the census says FASTQ or
// not; FASTQ is written (on one thread and on three, in blocks of 64 bytes
// and of the default size, the same archive) and restores to the file,
// record by record too; anything else is refused by the writer.
#include <cstdint>
#include <string>
#include <vector>

#include "engine/fastq/fastq.h"
#include "fuzz/harness.h"

using engine::Status;


namespace {

std::string Restore(const engine::FastqArchive& archive, unsigned threads, Status& status) {
  std::string out;
  status = archive.Restore([&out](const uint8_t* p, size_t n) {
    out.append(reinterpret_cast<const char*>(p), n);
    return true;
  }, threads);
  return out;
}

void CheckArchive(const uint8_t* data, size_t size, const engine::FastqArchive& archive,
                  const std::string* original) {
  const Status verified = archive.Verify();
  FUZZ_CHECK(verified == Status::kOk || verified == Status::kDamaged, data, size,
             "verify: status " + std::to_string(static_cast<int>(verified)));
  if (original != nullptr) FUZZ_CHECK(verified == Status::kOk, data, size, "verify what was written");
  Status status = Status::kOk;
  const std::string whole = Restore(archive, 2, status);
  FUZZ_CHECK(status == Status::kOk || status == Status::kDamaged, data, size, "restore: status " + std::to_string(static_cast<int>(status)));
  if (original != nullptr) FUZZ_CHECK(status == Status::kOk && whole == *original, data, size, "restore");
  const bool restored = status == Status::kOk;
  if (restored) FUZZ_CHECK(whole.size() == archive.size(), data, size, "restored size");
  const uint64_t length = archive.size();
  uint64_t state = size * 0x9E3779B97F4A7C15u + 1;
  const auto next = [&state](uint64_t bound) {
    state = state * 6364136223846793005u + 1442695040888963407u;
    return bound == 0 ? 0 : (state >> 33) % bound;
  };
  for (int i = 0; i < 8 && length < (uint64_t{1} << 24); ++i) {
    const uint64_t offset = next(length + 1);
    const uint64_t n = next(std::min<uint64_t>(length - offset, 1 << 16) + 1);
    std::string range(static_cast<size_t>(n), '\0');
    status = archive.Read(offset, reinterpret_cast<uint8_t*>(range.data()), range.size());
    FUZZ_CHECK(status == Status::kOk || status == Status::kDamaged, data, size, "range: status " + std::to_string(static_cast<int>(status)));
    if (restored) {
      FUZZ_CHECK(status == Status::kOk && range == whole.substr(static_cast<size_t>(offset), static_cast<size_t>(n)), data,
                 size, "range " + std::to_string(static_cast<int>(offset)) + "+" + std::to_string(static_cast<int>(n)));
    }
  }
  uint8_t byte = 0;
  FUZZ_CHECK(archive.Read(length, &byte, 1) == Status::kRange, data, size, "past the end");
  for (uint64_t i = 0; i < archive.records() && i < 16; ++i) {
    engine::FastqRecord record;
    status = archive.Record(i, record);
    FUZZ_CHECK(status == Status::kOk || status == Status::kDamaged, data, size, "record: status " + std::to_string(static_cast<int>(status)));
    if (status != Status::kOk) continue;
    FUZZ_CHECK(record.sequence.size() == record.quality.size(), data, size, "record lengths");
    engine::FastqRecord byName;
    uint64_t number = 0;
    status = archive.RecordByName(record.name, byName, &number);
    FUZZ_CHECK(status == Status::kOk || status == Status::kDamaged || (original == nullptr && status == Status::kNoRecord),
               data, size, "by name: status " + std::to_string(static_cast<int>(status)));
    if (status == Status::kOk) FUZZ_CHECK(byName.name == record.name && number <= i, data, size, "by name");
  }
  engine::FastqRecord none;
  FUZZ_CHECK(archive.Record(archive.records(), none) == Status::kRange, data, size, "record past the last");
  // The places from the names and lengths alone agree with the restore.
  std::vector<engine::fastq::RecordPlace> places;
  status = archive.Places(places);
  FUZZ_CHECK(status == Status::kOk || status == Status::kDamaged, data, size, "places: status " + std::to_string(static_cast<int>(status)));
  if (original != nullptr) FUZZ_CHECK(status == Status::kOk && places.size() == archive.records(), data, size, "places");
  if (status == Status::kOk && restored) {
    for (const engine::fastq::RecordPlace& place : places) {
      FUZZ_CHECK(place.qualityAt + place.length <= whole.size() && whole[place.at] == '@', data, size, "a place");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) { return 0; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // As an archive.
  engine::FastqArchive archive;
  const Status opened = engine::OpenFastqBuffer(data, size, archive);
  FUZZ_CHECK(opened == Status::kOk || opened == Status::kNotArchive || opened == Status::kDamaged, data, size,
             "open: status " + std::to_string(static_cast<int>(opened)));
  if (opened == Status::kOk) CheckArchive(data, size, archive, nullptr);

  // As a file.
  const engine::FastqPlan plan = engine::FastqCensusOf(data, size);
  std::vector<uint8_t> written;
  const Status compressed = engine::CompressFastq(data, size, written);
  if (!plan.fastq) {
    FUZZ_CHECK(compressed == Status::kNotSequence && !plan.reason.empty(), data, size, "not FASTQ: " + plan.reason);
    return 0;
  }
  FUZZ_CHECK(compressed == Status::kOk, data, size, "compress: status " + std::to_string(static_cast<int>(compressed)));
  std::vector<uint8_t> threaded;
  FUZZ_CHECK(engine::CompressFastq(data, size, threaded, 3) == Status::kOk && threaded == written, data, size,
             "three threads write the same archive");
  const std::string original(reinterpret_cast<const char*>(data), size);
  for (const std::vector<uint8_t>* bytes : {&written, &threaded}) {
    if (bytes == &threaded) {
      FUZZ_CHECK(engine::CompressFastq(data, size, threaded, 3, 64) == Status::kOk, data, size, "small blocks");
    }
    engine::FastqArchive stored;
    FUZZ_CHECK(engine::OpenFastqBuffer(bytes->data(), bytes->size(), stored) == Status::kOk, data, size,
               "open what was written");
    FUZZ_CHECK(stored.records() == plan.records, data, size, "records");
    CheckArchive(data, size, stored, &original);
  }
  return 0;
}
