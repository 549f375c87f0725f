#include "bitio/bitio.h"

#include <sys/types.h>

int16_t BitIO::Start(FILE* handl, BOOL op, BOOL dbg) {
  if (Reading || Writing) return kFailed;
  Debug = dbg;
  std::memset(Data, 0, sizeof Data);
  if (handl == nullptr) {
    Message("\nHandle invalid");
    return kFailed;
  }
  hStream = handl;
  BitCntr = 0;
  BuffCntr = 0;
  Cntr = 0;
  bError = FALSE;
  if (op) {
    Writing = TRUE;
    return kOk;
  }
  EOFFlag = FALSE;
  Reading = TRUE;
  bRead = 0;
  iSeekPntr = ftello(hStream);
  if (iSeekPntr == -1) {
    Message("\nCannot seek file pntr");
    return kFailed;
  }
  BUFFSIZE_R = static_cast<int16_t>(std::fread(Data, 1, BUFFSIZE, hStream));
  iData = 0;
  if (BUFFSIZE_R < BUFFSIZE && std::ferror(hStream)) {
    bError = TRUE;
    EOFFlag = TRUE;
    Message("\nError reading from input stream");
    return kFailed;
  }
  if (BUFFSIZE_R == 0) {
    // Nothing to read from here on: the reader delivers nothing at all.
    if (reportEmptyStart) Message("\nError reading from input stream");
    EOFFlag = TRUE;
  }
  return kOk;
}

int16_t BitIO::End() {
  if (Writing) {
    if (bError) return kFailed;
    if (BitCntr != 0) ++BuffCntr;  // the partial byte goes out with zero fill
    if (WriteOut(BuffCntr) != kOk) return kFailed;
  }
  if (Reading) {
    if (fseeko(hStream, static_cast<off_t>(iSeekPntr + bRead), SEEK_SET) != 0) {
      Message("\nError setting file pointer");
      return kFailed;
    }
  }
  Writing = FALSE;
  Reading = FALSE;
  return kOk;
}

int16_t BitIO::WriteOut(int16_t bytes) {
  if (std::fwrite(Data, 1, static_cast<size_t>(bytes), hStream) != static_cast<size_t>(bytes)) {
    Message("\nError performing FileIO");
    bError = TRUE;
    return kFailed;
  }
  return kOk;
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

