// The FASTQ kind's entry points for the job layer (engine/fastq/fastq_kind.h).
#include "engine/fastq/fastq_kind.h"

#include <unistd.h>

#include <cerrno>
#include <new>

#include "engine/fastq/fastq.h"

namespace engine {

namespace {

// Adapts a FastqArchive to the FastqSource interface, so a caller can restore and look up records
// without knowing the archive type. Each method forwards to the archive and returns its answer
// unchanged. An object starts with an unopened archive; OpenFile, OpenBuffer or OpenReadAt fills
// it and hands the object out only when that succeeds.
class OpenedFastq final : public FastqSource {
 public:
  uint64_t size() const override { return archive.size(); }
  uint64_t records() const override { return archive.records(); }
  uint64_t blocks() const override { return archive.blocks(); }
  bool crlf() const override { return archive.crlf(); }
  Status Restore(const ByteSink& out, unsigned threads) const override {
    return archive.Restore(out, threads);
  }
  Status Read(uint64_t offset, uint8_t* dst, size_t n) const override { return archive.Read(offset, dst, n); }
  Status Record(uint64_t i, FastqRecord& record) const override { return archive.Record(i, record); }
  Status RecordByName(std::string_view name, FastqRecord& record, uint64_t* number) const override {
    return archive.RecordByName(name, record, number);
  }
  Status Places(std::vector<fastq::RecordPlace>& places) const override { return archive.Places(places); }
  Status RecordsByNumber(const std::vector<uint64_t>& numbers, unsigned threads,
                              std::vector<FastqRecord>& records) const override {
    return archive.RecordsByNumber(numbers, threads, records);
  }
  Status RecordsByName(const std::vector<std::string>& names, unsigned threads,
                            std::vector<FastqFound>& found) const override {
    return archive.RecordsByName(names, threads, found);
  }
  FastqArchive archive;
};

// The census of the input on `fd` from where it stands, reporting to
// `going` after each block read.
Status CensusWithProgress(int fd, const std::function<bool(uint64_t)>& going, FastqPlan& plan) {
  // The census wants the splitter's plan and not its blocks, so the block callback drops them and
  // returns true to keep the splitter going.
  FastqSplitter splitter(kFastqBlockBytes,
                         [](const uint8_t*, size_t, std::vector<fastq::ParsedRecord>&, bool, bool) { return true; });
  std::unique_ptr<uint8_t[]> block(new (std::nothrow) uint8_t[kPassBlockBytes]);
  if (!block) return Status::kNoMemory;
  uint64_t done = 0;
  // A read shorter than a full block marks the end of input. Input of exactly two blocks therefore
  // takes a third read, which gets 0 bytes and ends the loop.
  for (size_t got = kPassBlockBytes; got == kPassBlockBytes;) {
    if (!ReadBlock(fd, block.get(), kPassBlockBytes, got)) return Status::kIo;
    // A refusal ends the census at once: most files that are not FASTQ
    // say so in their first line.
    if (!splitter.Add(block.get(), got)) {
      // kOk says here that reading went well, not that the input is FASTQ; the caller must still
      // ask IsFastq about the plan.
      plan = splitter.plan();
      return Status::kOk;
    }
    done += got;
    if (going && !going(done)) {
      // A stop and a failed read both return kIo, so errno is what tells them apart.
      errno = ECANCELED;
      return Status::kIo;
    }
  }
  // The splitter has to be told that the text is over before its plan is taken as the whole
  // input's.
  splitter.Finish();
  plan = splitter.plan();
  return Status::kOk;
}

// What `auto` writes as this kind: FASTQ with a record at least (an empty
// file stays with the kind it had).
bool IsFastq(const FastqPlan& plan) { return plan.fastq && plan.records > 0; }

// Reads the input twice, so `fd` must be seekable: lseek fails on a pipe and gives kIo. Input that
// is not FASTQ returns kOk with written.fastq false, and leaves `fd` where the census stopped, not
// where it began.
Status CompressInput(int fd, unsigned threads, const std::function<bool(uint64_t)>& going,
                          FastqWritten& written) {
  written = FastqWritten{};
  const off_t from = lseek(fd, 0, SEEK_CUR);
  if (from < 0) return Status::kIo;
  FastqPlan plan;
  Status status = CensusWithProgress(fd, going, plan);
  if (status != Status::kOk || !IsFastq(plan)) return status;
  // The coding pass must see the same bytes as the census, so it goes back to the saved offset,
  // which need not be 0.
  if (lseek(fd, from, SEEK_SET) != from) return Status::kIo;
  try {
    // The coding pass asks `going` too, with the census's count: a stop
    // ends it within a read, and a progress line stays where it was.
    const auto append = [&written](const uint8_t* bytes, size_t n) {
      written.archive.insert(written.archive.end(), bytes, bytes + n);
      return true;
    };
    // An empty `going` means nobody can stop the run; the test comes first because calling an
    // empty std::function throws.
    status = WriteFastqInput(fd, plan, append, threads, [&] { return !going || going(plan.length); });
  } catch (const std::bad_alloc&) {
    status = Status::kNoMemory;
  }
  if (status != Status::kOk) {
    // Blocks appended before the failure are dropped, so a failed run leaves no partial archive.
    written.archive.clear();
    return status;
  }
  written.fastq = true;
  written.length = plan.length;
  return Status::kOk;
}

Status CompressBufferInto(const uint8_t* src, size_t n, unsigned threads, FastqWritten& written) {
  written = FastqWritten{};
  if (!IsFastq(FastqCensusOf(src, n))) return Status::kOk;  // another kind
  const Status status = CompressFastq(src, n, written.archive, threads);
  if (status == Status::kNotSequence) return Status::kOk;  // not FASTQ: another kind
  if (status != Status::kOk) return status;
  written.fastq = true;
  written.length = n;
  return Status::kOk;
}

Status OpenFile(int fd, uint64_t size, uint64_t start, std::unique_ptr<FastqSource>& source) {
  auto opened = std::unique_ptr<OpenedFastq>(new (std::nothrow) OpenedFastq);
  if (!opened) return Status::kNoMemory;
  const Status status = OpenFastqFile(fd, size, opened->archive, start);
  // `source` is replaced only on success; after a failure it keeps what it held and the new object
  // is freed.
  if (status == Status::kOk) source = std::move(opened);
  return status;
}

Status OpenBuffer(const uint8_t* bytes, size_t size, std::unique_ptr<FastqSource>& source) {
  auto opened = std::unique_ptr<OpenedFastq>(new (std::nothrow) OpenedFastq);
  if (!opened) return Status::kNoMemory;
  const Status status = OpenFastqBuffer(bytes, size, opened->archive);
  if (status == Status::kOk) source = std::move(opened);
  return status;
}

Status OpenReadAt(ArchiveReadAt read, uint64_t size, std::unique_ptr<FastqSource>& source) {
  auto opened = std::unique_ptr<OpenedFastq>(new (std::nothrow) OpenedFastq);
  if (!opened) return Status::kNoMemory;
  const Status status = opened->archive.Open(std::move(read), size);
  if (status == Status::kOk) source = std::move(opened);
  return status;
}

class StreamedFastq final : public FastqStream {
 public:
  explicit StreamedFastq(unsigned threads) : writer_(threads) {}
  bool Add(const uint8_t* bytes, size_t n) override { return writer_.Add(bytes, n); }
  // The writer must finish before its plan is judged. Empty text can finish with kOk yet has 0
  // records, so IsFastq turns it away and the archive is cleared.
  Status Finish(FastqWritten& written) override {
    written = FastqWritten{};
    const Status status = writer_.Finish(written.archive);
    // Not FASTQ, or a block it could not code: another kind.
    if (status == Status::kNotSequence || (status == Status::kOk && !IsFastq(writer_.plan()))) {
      written.archive.clear();
      return Status::kOk;
    }
    if (status != Status::kOk) return status;
    written.fastq = true;
    written.length = writer_.plan().length;
    return Status::kOk;
  }

 private:
  FastqStreamWriter writer_;
};

std::unique_ptr<FastqStream> OpenStream(unsigned threads) {
  try {
    return std::make_unique<StreamedFastq>(threads);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

// The initialisers follow the field order of FastqKind, so a new entry point goes at the same
// position in both.
constexpr FastqKind kFastqKind{FastqMemberSize, CompressInput, CompressBufferInto, OpenFile, OpenBuffer, OpenStream, OpenReadAt};

}  // namespace

// The table has static storage: the pointer stays valid for the whole run and the caller must not
// free it.
const FastqKind* LinkedFastqKind() { return &kFastqKind; }

}  // namespace engine
