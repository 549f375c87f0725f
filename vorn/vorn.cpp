#include "vorn/vorn.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <memory>

#include "bitio/bitio.h"
#include "common/console.h"
#include "common/files.h"
#include "common/platform.h"
#include "common/terminate.h"
#include "engine/format/census.h"
#include "engine/format/codes.h"
#include "engine/jobs/job.h"
#include "engine/format/listing.h"

namespace vorn {

const char* Input = nullptr;
const char* Output = nullptr;
FILE* hfInput = nullptr;
FILE* hfOutput = nullptr;
int _DEBUG_ = 1;
uint64_t Count[256];
SYM_TABLE* SymTable = nullptr;
uint64_t CensusBytes = 0;
uint8_t CensusLastByte = 0;

namespace {

// Bytes moved per run through the bit streams; runs also end where the
// meter may draw a dot.
constexpr size_t kRunSize = 8192;

SYM_TABLE* SymStart = nullptr;

// The engine's job over the input: the census's and the encoding's
// choice of threads, their threaded runs, and the input's status before
// the census, compared after the encoding pass (an edit in place can keep
// the length and every counted value; a pipe's private copy can't change
// and is not compared).
std::unique_ptr<engine::CompressJob> Job;

[[noreturn]] void Fail() { files::FailClosing(hfInput, hfOutput); }

[[noreturn]] void FailWithMessage(const char* message) {
  console::Text(message);
  Fail();
}

// The archive can't be written: the system's reason for the output path.
[[noreturn]] void FailOutput() { files::FailWriting(hfInput, hfOutput, Output); }

// A run of reads came back short: the data ended, or a read failed (its
// message already printed) and the run fails.
void RequireEndOfData(BitIO& inp) {
  uint8_t ignored;
  if (inp.StreamIn(&ignored, 8) != BitIO::kEndOfData) Fail();
}

size_t RunLength(const ProgressMeter& meter, uint64_t handled) {
  return static_cast<size_t>(std::min<uint64_t>(kRunSize, meter.ItemsBeforeDot(handled)));
}

void BuildTable(const uint8_t (&list)[257], int entries, int bits) {
  uint8_t code = 0;
  for (int i = 0; i < entries; ++i) {
    SYM_TABLE* entry = NewSymEntry();
    if (entry == nullptr) FailWithMessage(msg::kOutOfMemory);
    if (SymTable == nullptr) {
      SymStart = entry;
    } else {
      SymTable->Next = entry;
    }
    SymTable = entry;
    entry->Symbol = list[i];
    entry->CodeLen = static_cast<uint16_t>(bits);
    entry->Code = code++;
    entry->Next = nullptr;
  }
  SymTable = SymStart;
}

// The archive's head as the engine lays it out: the magic and the count
// byte, then (after the table's console line) the byte-value list.
void WriteHeaderAndList(const uint8_t (&list)[257], int entries) {
  uint8_t head[engine::kLongestHead];
  const size_t headSize = engine::WriteHead(list, entries, head);
  std::fseek(hfOutput, 0, SEEK_SET);
  if (std::fwrite(head, 1, engine::kHeaderSize, hfOutput) != engine::kHeaderSize) {
    const int err = errno;
    console::Text(msg::kErrorWriting);
    errno = err;
    FailOutput();
  }
  console::Text(msg::kWritingTable);
  const size_t listSize = headSize - engine::kHeaderSize;
  if (std::fwrite(head + engine::kHeaderSize, 1, listSize, hfOutput) != listSize) FailOutput();
}

// The meter fed by a job's step.
engine::StepProgress Metering(ProgressMeter& meter) {
  return [&meter](uint64_t done) {
    meter.Advance(done);
    return true;
  };
}

// An edit in place that kept the length and the counted values.
void RequireUnchangedInput() {
  if (!Job->CheckUnchanged(fileno(hfInput)).ok()) FailWithMessage(msg::kLogicalError);
}

// The census in chunks on several threads: the same meter and results as
// the stream path.
void CountInChunks() {
  ProgressMeter meter;
  meter.Start(msg::kCountingFrame, msg::kCountingLabel, Input);
  const engine::Result result = Job->Count(Metering(meter));
  if (!result.ok()) files::FailRun(result, hfInput, hfOutput, Output);
  const engine::Listing& listing = Job->listing();
  for (int value = 0; value < 256; ++value) Count[value] = listing.Seen(static_cast<uint8_t>(value));
  CensusBytes = listing.length();
  CensusLastByte = listing.lastByte();
}

// The encoding pass in chunks on several threads, after the header and list
// went into the output stream: the same meter, archive and failures as the
// stream path.
void EncodeInChunks() {
  ProgressMeter meter;
  meter.Start(msg::kWritingFrame, msg::kWritingLabel, Input);
  // The header and list go out first, where the stream path's first block
  // write would send them.
  if (std::fflush(hfOutput) != 0) {
    console::Text(msg::kFileIoError);
    FailOutput();
  }
  const engine::Result result =
      Job->EncodeCodesInChunks(fileno(hfInput), fileno(hfOutput), Metering(meter));
  if (!result.ok()) files::FailRun(result, hfInput, hfOutput, Output);
  RequireUnchangedInput();
}

}  // namespace

void CountSymbols() {
  std::fill(std::begin(Count), std::end(Count), 0);
  // Before the first read (a pipe, which is copied, has no descriptor here).
  Job = std::make_unique<engine::CompressJob>(fileno(hfInput), engine::Control{});
  if (Job->CountsInChunks()) {
    CountInChunks();
    return;
  }
  const std::unique_ptr<BitIO> input = files::NewBitStream(hfInput, hfOutput);
  BitIO& inp = *input;
  std::fseek(hfInput, 0, SEEK_SET);
  if (inp.Start(hfInput, FALSE, TRUE) != BitIO::kOk) Fail();

  ProgressMeter meter;
  meter.Start(msg::kCountingFrame, msg::kCountingLabel, Input);

  engine::ByteCensus census;
  // An input that can't be read twice is kept for the encoding pass.
  FILE* const copy = files::StartInputCopy(hfInput, hfOutput);
  uint64_t charsread = 0;
  uint8_t last = 0;
  for (;;) {
    const size_t want = RunLength(meter, charsread);
    const size_t got = inp.StreamInBytes(want, [&](const uint8_t* bytes, size_t n) {
      census.Add(bytes, n);
      if (copy != nullptr) files::AddToInputCopy(bytes, n, hfInput, hfOutput);
      last = bytes[n - 1];
    });
    charsread += got;
    meter.Advance(charsread);
    if (got < want) {
      RequireEndOfData(inp);
      break;
    }
  }
  inp.End();  // a failure to reposition is reported and the run goes on
  if (copy != nullptr) files::ReadInputCopy(hfInput, hfOutput);

  for (int value = 0; value < 256; ++value) Count[value] = census.Seen(static_cast<uint8_t>(value));
  CensusBytes = charsread;
  CensusLastByte = last;
  engine::Listing listing;
  listing.Append(census, charsread, last);
  Job->Counted(listing);
}

int VornCompress() {
  const uint64_t TotalBytes = CensusBytes;
  int TotalSymbols = 0;
  for (int cntr = 0; cntr < 256; ++cntr) {
    if (Count[cntr] != 0) ++TotalSymbols;
  }
  console::Text(msg::kTotal);
  console::Unsigned(TotalBytes);
  console::Text(msg::kSymbols);
  console::Number(TotalSymbols);

  uint8_t list[257];
  const int entries = engine::ListArchiveValues(Count, CensusBytes, CensusLastByte, list);
  const int Bits = engine::CodeWidth(entries);
  console::Text(msg::kCodeBits);
  console::Number(Bits);
  console::Text(msg::kTotalEncoded);
  console::Float(std::pow(2.0, Bits));
  console::Text(msg::kNowEncoding);

  BuildTable(list, entries, Bits);
  uint16_t codeOf[256];
  engine::IndexCodes(list, entries, codeOf);

  console::Text(msg::kPreparing);
  console::Text(msg::kWritingHeader);
  files::ReserveOutput(hfOutput, static_cast<int64_t>(engine::ArchiveSize(entries, CensusBytes)));
  WriteHeaderAndList(list, entries);

  if (Job->EncodesInChunks(fileno(hfInput), fileno(hfOutput))) {
    EncodeInChunks();
    return 0;
  }

  const std::unique_ptr<BitIO> output = files::NewBitStream(hfInput, hfOutput);
  const std::unique_ptr<BitIO> input = files::NewBitStream(hfInput, hfOutput);
  BitIO& out = *output;
  BitIO& inp = *input;
  if (out.Start(hfOutput, TRUE, TRUE) != BitIO::kOk) Fail();
  // Drop what the census left in the stream's buffer, so that this pass
  // reads the file as it is now and a change since the census shows.
  std::fflush(hfInput);
  std::fseek(hfInput, 0, SEEK_SET);
  if (inp.Start(hfInput, FALSE, TRUE) != BitIO::kOk) Fail();

  ProgressMeter meter;
  meter.Start(msg::kWritingFrame, msg::kWritingLabel, Input);

  const engine::CodeEncoder encoder(codeOf, static_cast<int16_t>(Bits));
  uint64_t charsread = 0;
  uint8_t last = 0;
  for (;;) {
    const size_t want = RunLength(meter, charsread);
    uint64_t encoded = charsread;
    const size_t got = inp.StreamInBytes(want, [&](const uint8_t* bytes, size_t n) {
      // Bytes beyond the census's count: the input grew since it was counted.
      const size_t expected = static_cast<size_t>(std::min<uint64_t>(n, CensusBytes - encoded));
      const int16_t written = out.StreamOutMany(bytes, expected, encoder);
      if (written == BitIO::kUntranslatable) FailWithMessage(msg::kLogicalError);
      if (written != BitIO::kOk) FailOutput();
      if (expected < n) FailWithMessage(msg::kLogicalError);
      encoded += n;
      last = bytes[n - 1];
    });
    charsread += got;
    meter.Advance(charsread);
    if (got < want) {
      RequireEndOfData(inp);
      break;
    }
  }
  if (charsread != CensusBytes || (charsread > 0 && last != CensusLastByte)) {
    FailWithMessage(msg::kLogicalError);
  }
  RequireUnchangedInput();

  if (out.End() != BitIO::kOk) FailOutput();
  if (inp.End() != BitIO::kOk) Fail();
  return 0;
}

void ReleaseTable() {
  ReleaseSymTable(SymStart);
  SymTable = nullptr;
}

int VornMain(int argc, char** argv) {
  const int64_t tstart = ReadClock();
  console::Setup();
  if (console::PrintInfoIfAsked(argc, argv, "vorn", msg::kHelpVorn)) return 0;
  BitIO::ReportEmptyStart(true);
  SymTable = nullptr;
  SymStart = nullptr;

  console::PrintUsage();
  if (argc < 3) {
    console::Text(msg::kInsufficientArgsVorn);
    Terminate(1);
  }
  Input = argv[1];
  Output = argv[2];
  console::Text(msg::kNewline);

  files::OpenBoth(Input, Output, _DEBUG_, files::OpenReport::kPlain, hfInput, hfOutput);

  CountSymbols();
  VornCompress();

  files::CloseAtEnd(hfInput, hfOutput, Output);
  const int64_t tend = ReadClock();
  console::PrintTime(tend - tstart);
  return 0;
}

}  // namespace vorn
