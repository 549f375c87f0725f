#include "vornu/vornu.h"

#include <sys/stat.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstring>
#include <memory>

#include "bitio/bitio.h"
#include "common/console.h"
#include "common/files.h"
#include "common/platform.h"
#include "common/terminate.h"
#include "engine/format/codes.h"
#include "engine/jobs/job.h"

namespace vornu {

const char* Input = nullptr;
const char* Output = nullptr;
FILE* hfInput = nullptr;
FILE* hfOutput = nullptr;
int _DEBUG_ = 1;
uint8_t Hdr[4];
uint8_t SymNo = 0;
SYM_TABLE* SymStart = nullptr;
SYM_TABLE* SymTable = nullptr;

namespace {

// Codes moved per run through the bit streams; runs also end where the
// meter may draw a dot.
constexpr size_t kRunSize = 8192;

[[noreturn]] void Fail() { files::FailClosing(hfInput, hfOutput); }

[[noreturn]] void FailWithMessage(const char* message) {
  console::Text(message);
  Fail();
}

// The restored file can't be written: the system's reason for its path.
[[noreturn]] void FailOutput() { files::FailWriting(hfInput, hfOutput, Output); }

// A read of the archive came back short: a read error, or else `atEnd`.
[[noreturn]] void FailShortRead(const char* atEnd) {
  FailWithMessage(std::ferror(hfInput) ? msg::kReadError : atEnd);
}

// The head as read (magic, count byte, list), and the layout that the
// engine reads from it: the list, the width and the code indexes.
uint8_t g_head[engine::kLongestHead];
engine::Layout g_layout;

// The engine's width-0 rule, with whether a byte follows the list.
bool WidthZeroRestores(BitIO& inp) {
  uint8_t next;
  const int16_t result = inp.StreamIn(&next, 8);
  if (result == BitIO::kFailed) Fail();  // a read error, already reported
  return engine::WidthZeroRestores(g_layout.list[0], result != BitIO::kEndOfData);
}

// The decoding in chunks on several threads: the same meter, "FP POS" line,
// file and failures as the stream path.
void DecodeInChunks(engine::RestoreJob& job) {
  ProgressMeter meter;
  meter.Start(msg::kDecompressingFrame, msg::kDecompressingLabel, Input,
              static_cast<uint64_t>(g_layout.width), 8);
  const engine::Result result = job.Restore(fileno(hfOutput), [&](uint64_t done) {
    meter.Advance(done);
    return true;
  });
  if (!result.ok()) files::FailRun(result, hfInput, hfOutput, Output);
  // Where the stream path leaves the archive: read to its end.
  console::Text(msg::kFpPosLine);
  console::Number(static_cast<int64_t>(job.facts().size));
}

}  // namespace

void ReadHeader() {
  std::fseek(hfInput, 0, SEEK_SET);
  if (std::fread(Hdr, 1, sizeof Hdr, hfInput) != sizeof Hdr) FailShortRead(msg::kUnableToReadHeader);
  if (!engine::HasMagic(Hdr)) FailWithMessage(msg::kNotArchive);
  console::Text(msg::kHeaderIs);
  console::Bytes(reinterpret_cast<const char*>(Hdr), engine::kMagicSize);
  console::Text(msg::kBlank);
}

void CreateSymTable() {
  console::Text(msg::kFpPos);
  console::Number(ftello(hfInput));
  if (std::fread(&SymNo, 1, 1, hfInput) != 1) FailShortRead(msg::kCountByteMissing);
  const int entries = engine::ListedEntries(SymNo);
  console::Text(msg::kNoOfSymbols);
  console::Number(entries);
  console::Text(msg::kNewline);

  const int bitsize = engine::CodeWidth(entries);
  uint8_t* const list = g_head + engine::kHeaderSize;
  for (int cntr = 0; cntr < entries; ++cntr) {
    SYM_TABLE* entry = NewSymEntry();
    if (entry == nullptr) FailWithMessage(msg::kOutOfMemory);
    if (SymTable == nullptr) {
      SymStart = entry;
    } else {
      SymTable->Next = entry;
    }
    SymTable = entry;
    entry->Code = static_cast<uint8_t>(cntr);
    entry->CodeLen = static_cast<uint16_t>(bitsize);
    entry->Next = nullptr;
    if (std::fread(&entry->Symbol, 1, 1, hfInput) != 1) FailShortRead(msg::kListShort);
    list[cntr] = entry->Symbol;
  }
  std::memcpy(g_head, Hdr, sizeof Hdr);
  g_head[engine::kMagicSize] = SymNo;
  // The codes' size is not known here (the archive may be a pipe): none.
  const engine::Status status = engine::ReadLayout(g_head, engine::HeadSize(entries), g_layout);
  assert(status == engine::Status::kOk);
  (void)status;
}

void Decode() {
  console::Text(msg::kFpPosLine);
  console::Number(ftello(hfInput));

  if (files::RewindUnread(hfOutput) != 0) FailOutput();
  // The restored size is known from a regular archive's length and last
  // byte: reserved, as vorn reserves the archive's.
  engine::RestoreJob job(fileno(hfInput), engine::Control{});
  job.HeadRead(g_layout);
  if (job.sized()) files::ReserveOutput(hfOutput, static_cast<int64_t>(job.restored()));

  SymTable = SymStart;
  if (job.RestoresInChunks(fileno(hfOutput))) {
    DecodeInChunks(job);
    return;
  }
  const int16_t bitsize = static_cast<int16_t>(g_layout.width);
  uint16_t symbolOf[256];
  engine::IndexSymbols(g_layout, symbolOf);
  const engine::CodeDecoder decoder(symbolOf, bitsize);

  const std::unique_ptr<BitIO> input = files::NewBitStream(hfInput, hfOutput);
  const std::unique_ptr<BitIO> output = files::NewBitStream(hfInput, hfOutput);
  BitIO& inp = *input;
  BitIO& out = *output;
  if (inp.Start(hfInput, FALSE, TRUE) != BitIO::kOk) Fail();
  if (out.Start(hfOutput, TRUE, TRUE) != BitIO::kOk) Fail();

  ProgressMeter meter;
  meter.Start(msg::kDecompressingFrame, msg::kDecompressingLabel, Input,
              static_cast<uint64_t>(bitsize), 8);
  if (bitsize == 0 && !WidthZeroRestores(inp)) FailWithMessage(msg::kLogicalError);

  uint64_t decoded = 0;
  for (;;) {
    const size_t want =
        static_cast<size_t>(std::min<uint64_t>(kRunSize, meter.ItemsBeforeDot(decoded)));
    // The reader decodes straight into the writer's buffer.
    int16_t result = BitIO::kOk;
    size_t got = 0;
    const int16_t written = out.StreamOutBytes(
        want,
        [&](uint8_t* values, size_t n) {
          size_t delivered = 0;
          result = inp.StreamInMany(values, n, decoder, delivered);
          return delivered;
        },
        got);
    if (written != BitIO::kOk) FailOutput();
    decoded += got;
    meter.Advance(decoded);
    if (result == BitIO::kUntranslatable) FailWithMessage(msg::kLogicalError);
    if (result == BitIO::kEndOfData) break;
    if (result != BitIO::kOk) Fail();  // a read error, already reported
  }

  console::Text(msg::kFpPosLine);
  console::Number(ftello(hfInput));
  if (inp.End() != BitIO::kOk) Fail();
  if (out.End() != BitIO::kOk) FailOutput();
}

void ReleaseTable() {
  ReleaseSymTable(SymStart);
  SymTable = nullptr;
}

int VornuMain(int argc, char** argv) {
  const int64_t tstart = ReadClock();
  console::Setup();
  if (console::PrintInfoIfAsked(argc, argv, "vornu", msg::kHelpVornu)) return 0;
  BitIO::ReportEmptyStart(false);
  SymTable = nullptr;
  SymStart = nullptr;
  SymNo = 0;

  console::PrintUsage();
  if (argc < 3) {
    console::Text(msg::kInsufficientArgsVornu);
    Terminate(1);
  }
  Input = argv[1];
  Output = argv[2];

  files::OpenBoth(Input, Output, _DEBUG_, files::OpenReport::kAfterNewline, hfInput, hfOutput);

  ReadHeader();
  CreateSymTable();
  Decode();

  files::CloseAtEnd(hfInput, hfOutput, Output);
  const int64_t tend = ReadClock();
  console::PrintTime(tend - tstart);
  return 0;
}

}  // namespace vornu
