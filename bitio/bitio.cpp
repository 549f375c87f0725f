#include "bitio/bitio.h"

#include <errno.h>
#include <sys/types.h>

#include <new>

int16_t BitIO::Start(FILE* handl, BOOL op, BOOL dbg) {
  if (Reading || Writing) return 1;
  Debug = dbg;
  std::memset(Data, 0, sizeof Data);
  if (handl == nullptr) {
    Message("\nHandle invalid");
    return 1;
  }
  hStream = handl;
  BitCntr = 0;
  BuffCntr = 0;
  Cntr = 0;
  bError = FALSE;
  if (op) {
    Writing = TRUE;
    return 0;
  }
  EOFFlag = FALSE;
  Reading = TRUE;
  bRead = 0;
  iSeekPntr = ftello(hStream);
  if (iSeekPntr == -1) {
    Message("\nCannot seek file pntr");
    return 1;
  }
  BUFFSIZE_R = static_cast<int16_t>(std::fread(Data, 1, BUFFSIZE, hStream));
  iData = 0;
  if (BUFFSIZE_R < BUFFSIZE && std::ferror(hStream)) {
    bError = TRUE;
    EOFFlag = TRUE;
    Message("\nError reading from input stream");
    return 1;
  }
  if (BUFFSIZE_R == 0) {
    // Nothing to read from here on: the reader delivers nothing at all.
    if (reportEmptyStart) Message("\nError reading from input stream");
    EOFFlag = TRUE;
  }
  return 0;
}

namespace {

// A pipe or FIFO can't be repositioned: a reader's End leaves such a
// stream where its reads left it.
bool CannotSeek() { return errno == ESPIPE; }

}  // namespace

int16_t BitIO::End() {
  if (Writing) {
    if (bError) return 1;
    if (BitCntr != 0) ++BuffCntr;  // the partial byte goes out with zero fill
    if (WriteOut(BuffCntr) != 0) return 1;
  }
  if (Reading) {
    if (fseeko(hStream, static_cast<off_t>(iSeekPntr + bRead), SEEK_SET) != 0 && !CannotSeek()) {
      Message("\nError setting file pointer");
      return 1;
    }
  }
  Writing = FALSE;
  Reading = FALSE;
  return 0;
}

int16_t BitIO::WriteOut(int16_t bytes) {
  if (std::fwrite(Data, 1, static_cast<size_t>(bytes), hStream) != static_cast<size_t>(bytes)) {
    Message("\nError performing FileIO");
    bError = TRUE;
    return 1;
  }
  return 0;
}

bool BitIO::PendingIsFill(int16_t bitsize) const {
  const int whole = (BitCntr / bitsize) * bitsize;  // bits of the pending whole codes
  const uint8_t mask = static_cast<uint8_t>(0xFF << (8 - whole));
  return (iData & mask) == 0;
}

int64_t BitIO::GetTrailingBytes() {
  const off_t fp = ftello(hStream);
  fseeko(hStream, 0, SEEK_END);
  const off_t ep = ftello(hStream);
  fseeko(hStream, fp, SEEK_SET);
  return static_cast<int64_t>(ep - fp);
}

int16_t BitIO::ShiftToMSB(int16_t code, int16_t size) {
  const uint32_t bits = static_cast<uint16_t>(code);
  return static_cast<int16_t>(static_cast<uint16_t>(bits << (16 - size)));
}

int8_t BitIO::ShiftToMSB(int8_t code, int16_t size) {
  const uint32_t bits = static_cast<uint8_t>(code);
  return static_cast<int8_t>(static_cast<uint8_t>(bits << (8 - size)));
}

CodeEncoder::CodeEncoder(const uint16_t (&codeOf)[256], int16_t bitsize) : bitsize_(bitsize) {
  std::memcpy(codeOf_, codeOf, sizeof codeOf_);
  if (bitsize_ == 8) {
    identity_ = true;
    for (int v = 0; v < 256; ++v) identity_ = identity_ && codeOf_[v] == v;
    return;
  }
  if (bitsize_ < 1 || bitsize_ > 7) return;
#ifdef VORN_X86_KERNELS
  if (bitsize_ == 4 && __builtin_cpu_supports("ssse3")) PrepareNibbleRows();
#endif
  pairs_.reset(new (std::nothrow) uint16_t[65536]);
  if (!pairs_) return;
  for (int second = 0; second < 256; ++second) {
    for (int first = 0; first < 256; ++first) {
      const uint16_t a = codeOf_[first];
      const uint16_t b = codeOf_[second];
      pairs_[first | (second << 8)] =
          ((a | b) & BitIO::kNoEntry) ? kPairNoEntry : static_cast<uint16_t>((a << bitsize_) | b);
    }
  }
}

CodeDecoder::CodeDecoder(const uint16_t (&symbolOf)[256], int16_t bitsize) : bitsize_(bitsize) {
  std::memcpy(symbolOf_, symbolOf, sizeof symbolOf_);
  if (bitsize_ == 8) {
    identity_ = true;
    for (int c = 0; c < 256; ++c) identity_ = identity_ && symbolOf_[c] == c;
    return;
  }
  if (bitsize_ < 1 || bitsize_ > 7) return;
  const int codes = 1 << bitsize_;
#ifdef VORN_X86_KERNELS
  if (bitsize_ == 4 && __builtin_cpu_supports("ssse3")) {
    nibbleKernel_ = true;
    for (int c = 0; c < 16; ++c) {
      nibbleValues_[c] = static_cast<uint8_t>(symbolOf_[c]);
      nibbleInvalid_[c] = (symbolOf_[c] & BitIO::kNoEntry) ? 0xFF : 0;
    }
  }
#endif
  pairs_.reset(new (std::nothrow) uint32_t[static_cast<size_t>(codes) * codes]);
  if (!pairs_) return;
  for (int first = 0; first < codes; ++first) {
    for (int second = 0; second < codes; ++second) {
      const uint16_t a = symbolOf_[first];
      const uint16_t b = symbolOf_[second];
      pairs_[(first << bitsize_) | second] =
          ((a | b) & BitIO::kNoEntry) ? kPairNoEntry : static_cast<uint32_t>(a | (b << 8));
    }
  }
}

void CodeEncoder::PrepareNibbleRows() {
  int rows = 0;
  for (int high = 0; high < 16; ++high) {
    bool used = false;
    for (int low = 0; low < 16; ++low) used = used || !(codeOf_[high << 4 | low] & BitIO::kNoEntry);
    if (!used) continue;
    if (rows == bitio_detail::kMaxNibbleRows) return;  // too spread out: the pair table serves
    rowHigh_[rows] = static_cast<uint8_t>(high);
    for (int low = 0; low < 16; ++low) {
      const uint16_t code = codeOf_[high << 4 | low];
      rowCodes_[rows][low] = (code & BitIO::kNoEntry) ? 0 : static_cast<uint8_t>(code + 1);
    }
    ++rows;
  }
  nibbleRows_ = rows;
}
