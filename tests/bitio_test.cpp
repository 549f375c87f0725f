// Unit tests for BitIO over real stdio streams: packing and unpacking, the
// end of the data, mode errors and their messages, I/O failures, and that
// the bulk members behave exactly like the per-code ones.
#include <gtest/gtest.h>

#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <cstdint>
#include <cstdio>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "bitio/bitio.h"
#include "support/stream.h"
#include "common/platform.h"

namespace {

using Bytes = std::vector<uint8_t>;
constexpr size_t kAll = SIZE_MAX;

// Runs f with stdout captured and returns what was printed.
template <class F>
std::string Printed(F&& f) {
  testing::internal::CaptureStdout();
  f();
  std::fflush(stdout);
  return testing::internal::GetCapturedStdout();
}

using Stream = testsupport::TempStream;

// Reference packer: bit by bit, most significant bit first, zero fill.
Bytes Pack(const Bytes& codes, const std::vector<int16_t>& widths) {
  Bytes out;
  size_t nbits = 0;
  for (size_t i = 0; i < codes.size(); ++i) {
    for (int b = widths[i] - 1; b >= 0; --b, ++nbits) {
      if (nbits % 8 == 0) out.push_back(0);
      if ((codes[i] >> b) & 1) out.back() = static_cast<uint8_t>(out.back() | (0x80 >> (nbits % 8)));
    }
  }
  return out;
}

Bytes RandomCodes(std::mt19937& rng, size_t n, int16_t width) {
  std::uniform_int_distribution<int> dist(0, (1 << width) - 1);
  Bytes codes(n);
  for (auto& c : codes) c = static_cast<uint8_t>(dist(rng));
  return codes;
}

Bytes RandomBytes(std::mt19937& rng, size_t n) { return RandomCodes(rng, n, 8); }

// Reads codes of `width` until StreamIn stops; returns them.
Bytes ReadAll(BitIO& io, int16_t width) {
  Bytes codes;
  uint8_t c = 0;
  while (io.StreamIn(&c, width) == 0) codes.push_back(c);
  return codes;
}

// The plain runs: identity tables of a width (an encoder drops the bits of
// a value above the width, as StreamOut does).
engine::CodeEncoder PlainEncoder(int16_t width) {
  uint16_t codeOf[256];
  for (int v = 0; v < 256; ++v) codeOf[v] = static_cast<uint16_t>(v);
  return engine::CodeEncoder(codeOf, width);
}

engine::CodeDecoder PlainDecoder(int16_t width) {
  uint16_t symbolOf[256];
  for (int c = 0; c < 256; ++c) symbolOf[c] = c < (1 << width) ? static_cast<uint16_t>(c) : engine::kNoEntry;
  return engine::CodeDecoder(symbolOf, width);
}

size_t ReadPlain(BitIO& io, uint8_t* codes, size_t count, int16_t width) {
  size_t done = 0;
  io.StreamInMany(codes, count, PlainDecoder(width), done);
  return done;
}

int16_t WritePlain(BitIO& io, const uint8_t* codes, size_t count, int16_t width) {
  return io.StreamOutMany(codes, count, PlainEncoder(width));
}

// ---------------------------------------------------------------- writer

TEST(BitIOWriter, PacksCodesMsbFirstWithZeroFill) {
  struct Case {
    const char* what;
    std::vector<std::pair<int16_t, int16_t>> codes;  // code, width
    Bytes bytes;
  };
  const Case cases[] = {
      {"3-bit codes straddling bytes", {{5, 3}, {3, 3}, {6, 3}, {1, 3}, {2, 3}, {7, 3}}, {0xAF, 0x15, 0xC0}},
      {"partial last byte", {{1, 3}, {2, 3}, {3, 3}}, {0x29, 0x80}},
      {"width 0 only", {{1, 0}, {0xFF, 0}}, {}},
      {"width 0 between codes", {{5, 3}, {7, 0}, {3, 3}}, {0xAC}},
      {"bits above the width dropped", {{0xFD, 3}, {0x1FF, 8}}, {0xBF, 0xE0}},
      {"mixed widths", {{1, 1}, {0xAB, 8}, {3, 2}}, {0xD5, 0xE0}},
      // The top bit of the left-aligned code is the sign bit of a 16-bit
      // word; shifting it right must bring in zeros.
      {"logical shift of a top bit", {{0, 1}, {8, 4}}, {0x40}},
      {"8-bit code after 3 bits", {{0, 3}, {0x80, 8}}, {0x10, 0x00}},
  };
  for (const auto& c : cases) {
    Stream s;
    BitIO io;
    ASSERT_EQ(io.Start(s.get(), TRUE, TRUE), 0);
    for (const auto& [code, width] : c.codes) EXPECT_EQ(io.StreamOut(code, width), 0) << c.what;
    EXPECT_EQ(io.End(), 0) << c.what;
    EXPECT_EQ(s.Contents(), c.bytes) << c.what;
  }
}

// The first block of a writer at position 0 is the first multiple of
// kWriterPiece bytes beyond the stream's buffer: a smaller output goes out
// through the stream. Later blocks end where blocks of BUFFSIZE bytes of
// the file end.
constexpr size_t kFirstBlock = (kStreamBufferSize / kWriterPiece + 1) * kWriterPiece;

TEST(BitIOWriter, WritesEachBlockInsideTheCallThatCompletesIt) {
  Stream s;
  BitIO io;
  ASSERT_EQ(io.Start(s.get(), TRUE, TRUE), 0);
  Bytes codes(2 * BUFFSIZE);
  for (size_t i = 0; i < codes.size(); ++i) codes[i] = static_cast<uint8_t>(i * 7 + 1);
  for (size_t i = 0; i + 1 < kFirstBlock; ++i) ASSERT_EQ(io.StreamOut(codes[i], 8), 0);
  EXPECT_EQ(s.Pos(), 0);
  EXPECT_EQ(io.StreamOut(codes[kFirstBlock - 1], 8), 0);
  EXPECT_EQ(s.Pos(), static_cast<int64_t>(kFirstBlock));
  for (size_t i = kFirstBlock; i + 1 < BUFFSIZE; ++i) ASSERT_EQ(io.StreamOut(codes[i], 8), 0);
  EXPECT_EQ(s.Pos(), static_cast<int64_t>(kFirstBlock));
  EXPECT_EQ(io.StreamOut(codes[BUFFSIZE - 1], 8), 0);
  EXPECT_EQ(s.Pos(), BUFFSIZE);
  for (size_t i = BUFFSIZE; i < codes.size(); ++i) ASSERT_EQ(io.StreamOut(codes[i], 8), 0);
  EXPECT_EQ(s.Pos(), 2 * BUFFSIZE);
  EXPECT_EQ(io.End(), 0);
  EXPECT_EQ(s.Pos(), 2 * BUFFSIZE);
  EXPECT_EQ(s.Contents(), codes);
}

TEST(BitIOWriter, CodeCrossingTheBufferEndStartsTheNextBuffer) {
  Stream s;
  BitIO io;
  ASSERT_EQ(io.Start(s.get(), TRUE, TRUE), 0);
  for (size_t i = 0; i + 1 < kFirstBlock; ++i) ASSERT_EQ(io.StreamOut(0x33, 8), 0);
  ASSERT_EQ(io.StreamOut(0x7E, 7), 0);  // last byte holds 1111110
  EXPECT_EQ(s.Pos(), 0);
  ASSERT_EQ(io.StreamOut(5, 3), 0);  // 1 completes the buffer, 01 carries over
  EXPECT_EQ(s.Pos(), static_cast<int64_t>(kFirstBlock));
  ASSERT_EQ(io.StreamOut(0x3F, 6), 0);  // fills the carried byte: 01 111111
  ASSERT_EQ(io.End(), 0);
  Bytes want(kFirstBlock - 1, 0x33);
  want.push_back(0xFD);
  want.push_back(0x7F);
  EXPECT_EQ(s.Contents(), want);

  // Stopped right after the crossing, End writes the one carried byte 0x40.
  Stream t;
  ASSERT_EQ(io.Start(t.get(), TRUE, TRUE), 0);
  for (size_t i = 0; i + 1 < kFirstBlock; ++i) ASSERT_EQ(io.StreamOut(0, 8), 0);
  ASSERT_EQ(io.StreamOut(0, 7), 0);
  ASSERT_EQ(io.StreamOut(5, 3), 0);
  ASSERT_EQ(io.End(), 0);
  const Bytes got = t.Contents();
  ASSERT_EQ(got.size(), kFirstBlock + 1);
  EXPECT_EQ(got[kFirstBlock - 1], 0x01);
  EXPECT_EQ(got[kFirstBlock], 0x40);
}

TEST(BitIOWriter, WritesAtTheStreamsPosition) {
  Stream s;
  std::fwrite("HDR", 1, 3, s.get());
  BitIO io;
  ASSERT_EQ(io.Start(s.get(), TRUE, TRUE), 0);
  ASSERT_EQ(io.StreamOut(0x41, 8), 0);
  ASSERT_EQ(io.StreamOut(1, 1), 0);
  ASSERT_EQ(io.End(), 0);
  EXPECT_EQ(s.Pos(), 5);
  EXPECT_EQ(s.Contents(), (Bytes{'H', 'D', 'R', 0x41, 0x80}));
}

// ---------------------------------------------------------------- reader

TEST(BitIOReader, ThreeBitCodesAcrossBytes) {
  Stream s({0xAF, 0x15, 0xC0, 0x55});
  BitIO io;
  ASSERT_EQ(io.Start(s.get(), FALSE, TRUE), 0);
  // 101 011 110 001 010 111 000 000 010 101 | 01: the last two bits make no
  // whole code.
  EXPECT_EQ(ReadAll(io, 3), (Bytes{5, 3, 6, 1, 2, 7, 0, 0, 2, 5}));
  EXPECT_EQ(io.End(), 0);
  EXPECT_EQ(s.Pos(), 4);
}

TEST(BitIOReader, EightBitReadsEndAfterTheLastByte) {
  Stream s({0x41, 0x42, 0x43});
  BitIO io;
  ASSERT_EQ(io.Start(s.get(), FALSE, TRUE), 0);
  uint8_t c = 0;
  for (int want : {0x41, 0x42, 0x43}) {
    ASSERT_EQ(io.StreamIn(&c, 8), 0);
    EXPECT_EQ(c, want);
  }
  for (int i = 0; i < 3; ++i) {
    c = 0xEE;
    EXPECT_EQ(io.StreamIn(&c, 8), -1);
    EXPECT_EQ(c, 0xEE);  // nothing stored
  }
  EXPECT_EQ(io.End(), 0);
  EXPECT_EQ(s.Pos(), 3);
}

TEST(BitIOReader, EndPositionsAfterTheLastByteFetched) {
  const Bytes ten = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  Stream s(ten, 4);
  BitIO io;
  ASSERT_EQ(io.Start(s.get(), FALSE, TRUE), 0);
  EXPECT_EQ(s.Pos(), 10);  // the rest was read into the buffer at once
  uint8_t c = 0;
  for (int want : {4, 5, 6}) {
    ASSERT_EQ(io.StreamIn(&c, 8), 0);
    EXPECT_EQ(c, want);
  }
  EXPECT_EQ(io.GetTrailingBytes(), 0);
  EXPECT_EQ(s.Pos(), 10);
  EXPECT_EQ(io.End(), 0);
  EXPECT_EQ(s.Pos(), 7);
  EXPECT_EQ(io.GetTrailingBytes(), 3);
  EXPECT_EQ(s.Pos(), 7);  // it looks, it does not move

  Stream t(ten, 4);
  ASSERT_EQ(io.Start(t.get(), FALSE, TRUE), 0);
  EXPECT_EQ(io.End(), 0);
  EXPECT_EQ(t.Pos(), 4);
}

TEST(BitIOReader, EndOfData) {
  struct Case {
    const char* what;
    Bytes file;
    off_t start;
    int16_t width;
    Bytes codes;
    int64_t endPos;
  };
  const Case cases[] = {
      {"empty file, 8 bits", {}, 0, 8, {}, 0},
      {"empty file, 3 bits", {}, 0, 3, {}, 0},
      {"started at the end", {1, 2, 3, 4, 5}, 5, 8, {}, 5},
      {"started at the end, 1 bit", {1, 2, 3, 4, 5}, 5, 1, {}, 5},
      {"all codes of the last byte", {0x18, 0x61}, 0, 2, {0, 1, 2, 0, 1, 2, 0, 1}, 2},
      {"zero fill after a 3-bit code", {0xA0}, 0, 3, {5}, 1},
      {"zero fill after a 1-bit code", {0x80}, 0, 1, {1}, 1},
      {"zero fill after a 2-bit code", {0x40, 0x00}, 0, 2, {1, 0, 0, 0, 0}, 2},
      {"zero byte: only the fetching code", {0x00}, 0, 2, {0}, 1},
      // Pending 00001: the one whole 3-bit code is 000, so nothing more.
      {"non-zero bits short of a whole code", {0x01}, 0, 3, {0}, 1},
      {"7 bits over two bytes", {0xFE, 0x03}, 0, 7, {127, 0}, 2},
      {"zero codes before a non-zero one", {0x01}, 0, 1, {0, 0, 0, 0, 0, 0, 0, 1}, 1},
      {"8 bits deliver zero bytes too", {0x41, 0x00, 0x00}, 1, 8, {0, 0}, 3},
  };
  for (const auto& c : cases) {
    Stream s(c.file, c.start);
    BitIO io;
    ASSERT_EQ(io.Start(s.get(), FALSE, TRUE), 0) << c.what;
    EXPECT_EQ(ReadAll(io, c.width), c.codes) << c.what;
    uint8_t code = 0xEE;
    EXPECT_EQ(io.StreamIn(&code, c.width), -1) << c.what;
    EXPECT_EQ(code, 0xEE) << c.what;
    EXPECT_EQ(io.End(), 0) << c.what;
    EXPECT_EQ(s.Pos(), c.endPos) << c.what;
  }
}

// BitIO's end against the engine's end rule: for every width, packed codes
// of every length mod 8 (three of each) and every last byte, the codes that
// StreamIn and StreamInMany deliver before -1 are as many as the engine's
// restored size counts. The data starts at the file's start, or so that its
// last byte is alone in the second block, or ends the first block exactly.
TEST(BitIOReader, EndMatchesTheEnginesRestoredSize) {
  std::mt19937 rng(15);
  Stream s;
  const int fd = fileno(s.get());
  auto io = std::make_unique<BitIO>();
  Bytes codes(64);
  for (int16_t width = 0; width <= 8; ++width) {
    const engine::CodeDecoder decoder = PlainDecoder(width);
    for (uint64_t length = 0; length < 24; ++length) {
      const size_t bytes = static_cast<size_t>(engine::PackedBytes(length, width));
      Bytes data = RandomBytes(rng, bytes);
      for (int last = 0; last < 256; ++last) {
        if (bytes == 0 && last > 0) break;
        if (bytes > 0) data.back() = static_cast<uint8_t>(last);
        engine::Layout layout;
        layout.width = width;
        layout.codeBytes = bytes;
        uint64_t want = 0;
        engine::RestoredLength(layout, static_cast<uint8_t>(last), want);
        const off_t starts[] = {0, static_cast<off_t>(BUFFSIZE - bytes + (bytes > 0)),
                                static_cast<off_t>(BUFFSIZE - bytes)};
        for (const off_t start : starts) {
          ASSERT_EQ(ftruncate(fd, start), 0);
          ASSERT_EQ(pwrite(fd, data.data(), bytes, start), static_cast<ssize_t>(bytes));
          for (const bool many : {false, true}) {
            ASSERT_EQ(fseeko(s.get(), start, SEEK_SET), 0);
            ASSERT_EQ(io->Start(s.get(), FALSE, TRUE), 0);
            size_t got = 0;
            if (many) {
              EXPECT_EQ(io->StreamInMany(codes.data(), codes.size(), decoder, got), -1);
            } else {
              got = ReadAll(*io, width).size();
            }
            uint8_t code = 0xEE;
            EXPECT_EQ(io->StreamIn(&code, width), -1);
            ASSERT_EQ(io->End(), 0);
            ASSERT_EQ(got, want) << "width " << width << " length " << length << " last " << last
                                 << " start " << start << " many " << many;
          }
        }
      }
    }
  }
}

TEST(BitIOReader, WidthZeroReturnsEndAndConsumesNothing) {
  Stream s({0x41, 0x42}, 1);
  BitIO io;
  ASSERT_EQ(io.Start(s.get(), FALSE, TRUE), 0);
  uint8_t c = 0xEE;
  EXPECT_EQ(io.StreamIn(&c, 0), -1);
  EXPECT_EQ(c, 0xEE);
  uint8_t many[4] = {};
  EXPECT_EQ(ReadPlain(io, many, 4, 0), 0u);
  EXPECT_EQ(io.End(), 0);
  EXPECT_EQ(s.Pos(), 1);
}

TEST(BitIOReader, EmptyFirstBlockMessageOnlyWhenEnabled) {
  for (bool report : {false, true}) {
    Stream s;
    BitIO io;
    BitIO::ReportEmptyStart(report);
    int16_t rc = -2;
    const std::string out = Printed([&] { rc = io.Start(s.get(), FALSE, TRUE); });
    BitIO::ReportEmptyStart(false);
    EXPECT_EQ(rc, 0) << report;
    EXPECT_EQ(out, report ? "\nError reading from input stream" : "") << report;
    uint8_t c = 0;
    EXPECT_EQ(io.StreamIn(&c, 8), -1);
    EXPECT_EQ(io.End(), 0);
    EXPECT_EQ(s.Pos(), 0);
  }
}

TEST(BitIOReader, ReadErrorFailsStart) {
  // A directory opens as a stream but fread fails with the error flag set.
  FILE* dir = std::fopen(testing::TempDir().c_str(), "rb");
  ASSERT_NE(dir, nullptr);
  BitIO io;
  int16_t rc = 0;
  EXPECT_EQ(Printed([&] { rc = io.Start(dir, FALSE, TRUE); }), "\nError reading from input stream");
  EXPECT_EQ(rc, 1);
  uint8_t c = 0xEE;
  EXPECT_EQ(io.StreamIn(&c, 8), 1);
  EXPECT_EQ(c, 0xEE);
  std::fclose(dir);
}

TEST(BitIOReader, UnseekableStream) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  FILE* in = fdopen(fds[0], "rb");
  ASSERT_NE(in, nullptr);
  BitIO io;
  int16_t rc = 0;
  EXPECT_EQ(Printed([&] { rc = io.Start(in, FALSE, TRUE); }), "\nCannot seek file pntr");
  EXPECT_EQ(rc, 1);
  // The object is left a reader, and Start refuses; End can't position a
  // pipe, leaves it where it is and makes the object idle again.
  Stream s;
  EXPECT_EQ(io.Start(s.get(), TRUE, TRUE), 1);
  EXPECT_EQ(Printed([&] { rc = io.End(); }), "");
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(io.Start(s.get(), TRUE, TRUE), 0);
  EXPECT_EQ(io.End(), 0);
  std::fclose(in);
  close(fds[1]);
}

// ---------------------------------------------------------------- modes

TEST(BitIOModes, WrongModeCallsPrintAndFail) {
  const std::string kNoRead = "\nCannot read bit stream, Writing operation active";
  const std::string kNoWrite = "\nCannot Write bit stream, Reading operation active";
  Stream w, r({0x41, 0x42});
  BitIO io;
  uint8_t c = 0xEE;
  uint8_t many[8] = {};
  int16_t rc = 0;
  size_t n = 99;

  ASSERT_EQ(io.Start(w.get(), TRUE, TRUE), 0);
  EXPECT_EQ(Printed([&] { rc = io.StreamIn(&c, 8); }), kNoRead);
  EXPECT_EQ(rc, 1);
  EXPECT_EQ(c, 0xEE);
  EXPECT_EQ(Printed([&] { n = ReadPlain(io, many, 8, 8); }), kNoRead);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(io.End(), 0);

  ASSERT_EQ(io.Start(r.get(), FALSE, TRUE), 0);
  EXPECT_EQ(Printed([&] { rc = io.StreamOut(1, 8); }), kNoWrite);
  EXPECT_EQ(rc, 1);
  EXPECT_EQ(Printed([&] { rc = WritePlain(io, many, 8, 8); }), kNoWrite);
  EXPECT_EQ(rc, 1);
  EXPECT_EQ(io.StreamIn(&c, 8), 0);  // the reader itself is unharmed
  EXPECT_EQ(c, 0x41);
  EXPECT_EQ(io.End(), 0);

  // Idle after End: both directions refuse, each with its message.
  c = 0xEE;
  EXPECT_EQ(Printed([&] { rc = io.StreamIn(&c, 8); }), kNoRead);
  EXPECT_EQ(rc, 1);
  EXPECT_EQ(c, 0xEE);
  EXPECT_EQ(Printed([&] { rc = io.StreamOut(1, 8); }), kNoWrite);
  EXPECT_EQ(rc, 1);

  // Messages are printed only when started with dbg set.
  ASSERT_EQ(io.Start(w.get(), TRUE, FALSE), 0);
  EXPECT_EQ(Printed([&] { rc = io.StreamIn(&c, 8); }), "");
  EXPECT_EQ(rc, 1);
  EXPECT_EQ(io.End(), 0);
  EXPECT_EQ(Printed([&] { rc = io.StreamOut(1, 8); }), "");
  EXPECT_EQ(rc, 1);
  EXPECT_EQ(w.Contents(), Bytes{});
}

TEST(BitIOModes, StartRefusesWhileActive) {
  for (BOOL mode : {TRUE, FALSE}) {
    Stream first({0x41, 0x42}), other;
    BitIO io;
    ASSERT_EQ(io.Start(first.get(), mode, TRUE), 0);
    int16_t rc = 0;
    EXPECT_EQ(Printed([&] { rc = io.Start(other.get(), TRUE, TRUE); }), "");
    EXPECT_EQ(rc, 1);
    EXPECT_EQ(Printed([&] { rc = io.Start(other.get(), FALSE, TRUE); }), "");
    EXPECT_EQ(rc, 1);
    EXPECT_EQ(Printed([&] { rc = io.Start(nullptr, FALSE, TRUE); }), "");
    EXPECT_EQ(rc, 1);
    // Still the same mode on the first stream.
    if (mode) {
      EXPECT_EQ(io.StreamOut(0x5A, 8), 0);
      EXPECT_EQ(io.End(), 0);
      EXPECT_EQ(first.Contents(), (Bytes{0x5A, 0x42}));
    } else {
      uint8_t c = 0;
      EXPECT_EQ(io.StreamIn(&c, 8), 0);
      EXPECT_EQ(c, 0x41);
      EXPECT_EQ(io.End(), 0);
      EXPECT_EQ(first.Pos(), 1);
    }
    EXPECT_EQ(other.Contents(), Bytes{});
  }
}

TEST(BitIOModes, EndOnIdleReturnsZeroSilently) {
  BitIO io;
  int16_t rc = 1;
  EXPECT_EQ(Printed([&] { rc = io.End(); }), "");
  EXPECT_EQ(rc, 0);
  Stream s;
  ASSERT_EQ(io.Start(s.get(), TRUE, TRUE), 0);
  ASSERT_EQ(io.End(), 0);
  EXPECT_EQ(Printed([&] { rc = io.End(); }), "");
  EXPECT_EQ(rc, 0);
}

TEST(BitIOModes, NullHandle) {
  for (BOOL dbg : {TRUE, FALSE}) {
    BitIO io;
    int16_t rc = 0;
    EXPECT_EQ(Printed([&] { rc = io.Start(nullptr, TRUE, dbg); }), dbg ? "\nHandle invalid" : "");
    EXPECT_EQ(rc, 1);
    // Left idle: End is a no-op and a later Start is accepted.
    EXPECT_EQ(io.End(), 0);
    Stream s;
    EXPECT_EQ(io.Start(s.get(), FALSE, dbg), 0);
    EXPECT_EQ(io.End(), 0);
  }
}

TEST(BitIOShiftToMSB, BothForms) {
  EXPECT_EQ(static_cast<uint16_t>(BitIO::ShiftToMSB(int16_t{3}, int16_t{3})), 0x6000);
  EXPECT_EQ(static_cast<uint16_t>(BitIO::ShiftToMSB(int16_t{511}, int16_t{8})), 0xFF00);
  EXPECT_EQ(static_cast<uint16_t>(BitIO::ShiftToMSB(int16_t{1}, int16_t{1})), 0x8000);
  EXPECT_EQ(static_cast<uint16_t>(BitIO::ShiftToMSB(int16_t{-1}, int16_t{4})), 0xF000);
  EXPECT_EQ(BitIO::ShiftToMSB(int16_t{0x7FFF}, int16_t{0}), 0);
  EXPECT_EQ(static_cast<uint8_t>(BitIO::ShiftToMSB(int8_t{3}, int16_t{3})), 0x60);
  EXPECT_EQ(static_cast<uint8_t>(BitIO::ShiftToMSB(int8_t{-1}, int16_t{4})), 0xF0);
  EXPECT_EQ(static_cast<uint8_t>(BitIO::ShiftToMSB(int8_t{-1}, int16_t{8})), 0xFF);
  EXPECT_EQ(BitIO::ShiftToMSB(int8_t{0x7F}, int16_t{0}), 0);
}

// ---------------------------------------------------------------- write failures

// /dev/full, unbuffered, so every fwrite reaches the device and fails.
class FullDevice {
 public:
  FullDevice() : f_(std::fopen("/dev/full", "wb")) {
    if (f_ == nullptr) throw std::runtime_error("cannot open /dev/full");
    std::setvbuf(f_, nullptr, _IONBF, 0);
  }
  ~FullDevice() {
    std::clearerr(f_);
    std::fclose(f_);
  }
  FILE* get() const { return f_; }

 private:
  FILE* f_;
};

TEST(BitIOWriteFailure, FailedBlockWriteStaysFailed) {
  for (bool bulk : {false, true}) {
    FullDevice full;
    BitIO io;
    ASSERT_EQ(io.Start(full.get(), TRUE, TRUE), 0);
    const Bytes codes(2 * kFirstBlock, 0xA5);
    int16_t rc = 0;
    std::string out;
    if (bulk) {
      out = Printed([&] { rc = WritePlain(io, codes.data(), codes.size(), 8); });
    } else {
      for (size_t i = 0; i + 1 < kFirstBlock; ++i) ASSERT_EQ(io.StreamOut(0xA5, 8), 0);
      out = Printed([&] { rc = io.StreamOut(0xA5, 8); });
    }
    EXPECT_EQ(rc, 1) << bulk;
    EXPECT_EQ(out, "\nError performing FileIO") << bulk;
    // Further calls fail too and must stay inside the buffer.
    for (int i = 0; i < 4000; ++i) ASSERT_EQ(io.StreamOut(0x5A, 7), 1);
    EXPECT_EQ(WritePlain(io, codes.data(), codes.size(), 3), 1);
    EXPECT_EQ(io.End(), 1);
    EXPECT_EQ(io.End(), 1);
    EXPECT_EQ(io.Start(full.get(), TRUE, TRUE), 1);  // still a writer
  }
}

TEST(BitIOWriteFailure, FailedEndWriteKeepsTheWriter) {
  FullDevice full;
  BitIO io;
  ASSERT_EQ(io.Start(full.get(), TRUE, TRUE), 0);
  ASSERT_EQ(io.StreamOut(5, 3), 0);
  int16_t rc = 0;
  EXPECT_EQ(Printed([&] { rc = io.End(); }), "\nError performing FileIO");
  EXPECT_EQ(rc, 1);
  EXPECT_EQ(io.Start(full.get(), TRUE, TRUE), 1);
  EXPECT_EQ(io.End(), 1);
}

// ---------------------------------------------------------------- round trip

// Code counts for a width: small runs, runs whose bytes end around the
// buffer size, and runs over several buffers.
std::vector<size_t> Lengths(int16_t width) {
  std::vector<size_t> n;
  for (size_t i = 0; i <= 40; ++i) n.push_back(i);
  for (size_t bytes : {3199, 3200, 3201, 3202}) {
    const size_t codes = bytes * 8 / static_cast<size_t>(width);
    n.insert(n.end(), {codes - 1, codes, codes + 1});
  }
  n.insert(n.end(), {6400, 25601});
  return n;
}

TEST(BitIORoundTrip, EveryWidthAndLength) {
  std::mt19937 rng(12345);
  const Bytes header = {'K', 'O', 'V', 'A', 0x02};
  for (int16_t width = 1; width <= 8; ++width) {
    for (size_t n : Lengths(width)) {
      for (bool withHeader : {false, true}) {
        Bytes codes = RandomCodes(rng, n, width);
        if (!codes.empty() && codes.back() == 0) codes.back() = 1;  // the end rule needs it
        Stream s;
        if (withHeader) std::fwrite(header.data(), 1, header.size(), s.get());
        const off_t start = withHeader ? static_cast<off_t>(header.size()) : 0;
        BitIO io;
        ASSERT_EQ(io.Start(s.get(), TRUE, TRUE), 0);
        for (uint8_t c : codes) ASSERT_EQ(io.StreamOut(c, width), 0);
        ASSERT_EQ(io.End(), 0);

        Bytes want = withHeader ? header : Bytes{};
        const Bytes packed = Pack(codes, std::vector<int16_t>(n, width));
        want.insert(want.end(), packed.begin(), packed.end());
        ASSERT_EQ(s.Contents(), want) << "width " << width << " n " << n;

        fseeko(s.get(), start, SEEK_SET);
        ASSERT_EQ(io.Start(s.get(), FALSE, TRUE), 0);
        EXPECT_EQ(ReadAll(io, width), codes) << "width " << width << " n " << n;
        ASSERT_EQ(io.End(), 0);
        EXPECT_EQ(s.Pos(), static_cast<int64_t>(want.size()));
      }
    }
  }
}

TEST(BitIORoundTrip, MixedWidthsReadWithTheSameWidths) {
  std::mt19937 rng(777);
  std::uniform_int_distribution<int> pickWidth(1, 8);
  for (size_t n : {1, 2, 5, 17, 40, 3000, 30000}) {
    for (int rep = 0; rep < 10; ++rep) {
      std::vector<int16_t> widths(n);
      Bytes codes(n);
      for (size_t i = 0; i < n; ++i) {
        widths[i] = static_cast<int16_t>(pickWidth(rng));
        codes[i] = RandomCodes(rng, 1, widths[i])[0];
      }
      Stream s;
      BitIO io;
      ASSERT_EQ(io.Start(s.get(), TRUE, TRUE), 0);
      for (size_t i = 0; i < n; ++i) ASSERT_EQ(io.StreamOut(codes[i], widths[i]), 0);
      ASSERT_EQ(io.End(), 0);
      const Bytes packed = Pack(codes, widths);
      ASSERT_EQ(s.Contents(), packed);

      // Every code that ends before the last byte must come back; the
      // codes inside the last byte may be cut by the end rule.
      size_t bits = 0, sure = 0;
      for (size_t i = 0; i < n; ++i) {
        bits += static_cast<size_t>(widths[i]);
        if (bits <= (packed.size() - 1) * 8) sure = i + 1;
      }
      fseeko(s.get(), 0, SEEK_SET);
      ASSERT_EQ(io.Start(s.get(), FALSE, TRUE), 0);
      Bytes got;
      uint8_t c = 0;
      for (size_t i = 0; i < n && io.StreamIn(&c, widths[i]) == 0; ++i) got.push_back(c);
      ASSERT_GE(got.size(), sure) << "n " << n;
      EXPECT_TRUE(std::equal(got.begin(), got.end(), codes.begin())) << "n " << n;
      ASSERT_EQ(io.End(), 0);
    }
  }
}

// ---------------------------------------------------------------- bulk members

struct WriteResult {
  Bytes bytes;
  int64_t pos;
  bool operator==(const WriteResult&) const = default;
};

// Header bytes by plain stdio, `prefix` per code, `run` per code (chunk 0)
// or by StreamOutMany in chunks, `suffix` per code, then End.
WriteResult WriteWith(int16_t width, const Bytes& prefix, const Bytes& run, const Bytes& suffix,
                      size_t chunk) {
  Stream s;
  std::fwrite("HDR", 1, 3, s.get());
  BitIO io;
  EXPECT_EQ(io.Start(s.get(), TRUE, TRUE), 0);
  for (uint8_t c : prefix) EXPECT_EQ(io.StreamOut(c, width), 0);
  if (chunk == 0) {
    for (uint8_t c : run) EXPECT_EQ(io.StreamOut(c, width), 0);
  } else {
    for (size_t at = 0; at < run.size(); at += chunk)
      EXPECT_EQ(WritePlain(io, run.data() + at, std::min(chunk, run.size() - at), width), 0);
  }
  for (uint8_t c : suffix) EXPECT_EQ(io.StreamOut(c, width), 0);
  EXPECT_EQ(io.End(), 0);
  return {s.Contents(), s.Pos()};
}

TEST(BitIOBulk, StreamOutManyMatchesStreamOut) {
  std::mt19937 rng(4242);
  for (int16_t width = 0; width <= 8; ++width) {
    const size_t threeBuffers = width ? 3u * 3200 * 8 / static_cast<size_t>(width) + 11 : 100;
    for (size_t prefixLen : {0, 1, 3, 7}) {
      for (size_t runLen : {size_t{0}, size_t{7}, size_t{8}, size_t{9}, size_t{64}, threeBuffers}) {
        // Full random bytes: bits above the width must be dropped alike.
        const Bytes prefix = RandomBytes(rng, prefixLen);
        const Bytes run = RandomBytes(rng, runLen);
        const Bytes suffix = RandomBytes(rng, 5);
        const WriteResult want = WriteWith(width, prefix, run, suffix, 0);
        for (size_t chunk : {size_t{8}, size_t{13}, size_t{1000}, kAll}) {
          EXPECT_TRUE(WriteWith(width, prefix, run, suffix, chunk) == want)
              << "width " << width << " prefix " << prefixLen << " run " << runLen << " chunk "
              << chunk;
        }
      }
    }
  }
}

struct ReadResult {
  Bytes codes;
  int16_t after;      // result of one more StreamIn
  uint8_t afterCode;  // what it stored (0xEE: nothing)
  int64_t pos;        // position after End
  bool operator==(const ReadResult&) const = default;
};

// A reader started at `start`: `prefix` single StreamIn calls, then up to
// `limit` codes per code (chunk 0) or by StreamInMany in chunks, then one
// more StreamIn, then End.
ReadResult ReadWith(const Bytes& file, off_t start, int16_t width, size_t prefix, size_t limit,
                    size_t chunk) {
  Stream s(file, start);
  BitIO io;
  EXPECT_EQ(io.Start(s.get(), FALSE, TRUE), 0);
  ReadResult r{{}, 0, 0xEE, 0};
  uint8_t c = 0;
  for (size_t i = 0; i < prefix && io.StreamIn(&c, width) == 0; ++i) r.codes.push_back(c);
  if (chunk == 0) {
    for (size_t i = 0; i < limit && io.StreamIn(&c, width) == 0; ++i) r.codes.push_back(c);
  } else {
    Bytes buf;
    for (size_t left = limit; left > 0;) {
      const size_t want = std::min(chunk, left);
      buf.assign(std::min(want, size_t{1} << 20), 0);
      const size_t got = ReadPlain(io, buf.data(), buf.size(), width);
      r.codes.insert(r.codes.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(got));
      left -= got;
      if (got < buf.size()) break;
    }
  }
  r.after = io.StreamIn(&r.afterCode, width);
  EXPECT_EQ(io.End(), 0);
  r.pos = s.Pos();
  return r;
}

TEST(BitIOBulk, StreamInManyMatchesStreamIn) {
  std::mt19937 rng(99);
  for (size_t len : {0, 1, 2, 3199, 3200, 3201, 6405, 9617}) {
    for (bool zeroTail : {false, true}) {
      for (off_t start : {0, 4}) {
        Bytes file = RandomBytes(rng, static_cast<size_t>(start) + len);
        if (zeroTail) {
          for (size_t i = 0; i < 2 && i < len; ++i) file[file.size() - 1 - i] = 0;
        }
        for (int16_t width = 0; width <= 8; ++width) {
          for (size_t prefix : {0, 3}) {
            for (size_t limit : {kAll, size_t{4001}}) {
              const ReadResult want = ReadWith(file, start, width, prefix, limit, 0);
              for (size_t chunk : {size_t{8}, size_t{1001}, kAll}) {
                EXPECT_TRUE(ReadWith(file, start, width, prefix, limit, chunk) == want)
                    << "len " << len << " zeroTail " << zeroTail << " start " << start
                    << " width " << width << " prefix " << prefix << " limit " << limit
                    << " chunk " << chunk;
              }
            }
          }
        }
      }
    }
  }
}

// StreamInBytes hands out exactly the bytes that 8-bit StreamIn calls give,
// and leaves the same position, whatever the chunking and the pending bits.
TEST(BitIOBulk, StreamInBytesMatchesEightBitStreamIn) {
  std::mt19937 rng(7);
  for (size_t len : {0, 1, 3199, 3200, 3201, 9617}) {
    const Bytes file = RandomBytes(rng, 4 + len);
    for (size_t prefix3 : {0, 1}) {  // a 3-bit read first leaves bits pending
      for (size_t chunk : {size_t{1}, size_t{100}, kAll}) {
        Stream plain(file, 4), bulk(file, 4);
        BitIO a, b;
        ASSERT_EQ(a.Start(plain.get(), FALSE, TRUE), 0);
        ASSERT_EQ(b.Start(bulk.get(), FALSE, TRUE), 0);
        uint8_t c = 0;
        for (size_t i = 0; i < prefix3; ++i) {
          a.StreamIn(&c, 3);
          b.StreamIn(&c, 3);
        }
        const Bytes want = ReadAll(a, 8);
        Bytes got;
        for (;;) {
          const size_t n =
              b.StreamInBytes(std::min(chunk, size_t{1} << 20),
                              [&](const uint8_t* p, size_t k) { got.insert(got.end(), p, p + k); });
          if (n < std::min(chunk, size_t{1} << 20)) break;
        }
        EXPECT_EQ(got, want) << len << " " << prefix3 << " " << chunk;
        EXPECT_EQ(b.StreamIn(&c, 8), -1);
        EXPECT_EQ(a.End(), 0);
        EXPECT_EQ(b.End(), 0);
        EXPECT_EQ(bulk.Pos(), plain.Pos());
      }
    }
  }
}

// StreamOutBytes writes what 8-bit StreamOut calls write, through buffer
// write-outs and after codes of another width, and stops where the producer
// stops.
TEST(BitIOBulk, StreamOutBytesMatchesEightBitStreamOut) {
  std::mt19937 rng(8);
  for (size_t len : {0, 1, 3199, 3200, 3201, 9617}) {
    const Bytes run = RandomBytes(rng, len);
    for (size_t prefix3 : {0, 1}) {
      for (size_t stopAt : {len, len / 2}) {
        Stream plain, bulk;
        BitIO a, b;
        ASSERT_EQ(a.Start(plain.get(), TRUE, TRUE), 0);
        ASSERT_EQ(b.Start(bulk.get(), TRUE, TRUE), 0);
        for (size_t i = 0; i < prefix3; ++i) {
          a.StreamOut(5, 3);
          b.StreamOut(5, 3);
        }
        for (size_t i = 0; i < stopAt; ++i) a.StreamOut(run[i], 8);
        size_t from = 0, done = 0;
        EXPECT_EQ(b.StreamOutBytes(
                      len,
                      [&](uint8_t* dst, size_t n) {
                        const size_t k = std::min(n, stopAt - from);
                        std::copy_n(run.begin() + static_cast<std::ptrdiff_t>(from), k, dst);
                        from += k;
                        return k;
                      },
                      done),
                  0);
        EXPECT_EQ(done, stopAt);
        EXPECT_EQ(a.End(), 0);
        EXPECT_EQ(b.End(), 0);
        EXPECT_EQ(bulk.Contents(), plain.Contents()) << len << " " << prefix3 << " " << stopAt;
      }
    }
  }
}

// Translated runs give the per-code results; a value or code without a
// translation stops the run there, with nothing after it written or
// delivered.
TEST(BitIOBulk, TranslatedRunsMatchPerCodeTranslation) {
  std::mt19937 rng(9);
  for (int16_t width = 1; width <= 8; ++width) {
    for (bool compact : {false, true}) {
      const int codes = 1 << width;
      // Values: a random choice of `codes` - 1 distinct bytes (so that one
      // code has no value when the width allows it), ranked at random;
      // compact ones share two high nibbles, as digits and letters do.
      Bytes values(256);
      for (int v = 0; v < 256; ++v) values[static_cast<size_t>(v)] = static_cast<uint8_t>(v);
      std::shuffle(values.begin(), values.end(), rng);
      if (compact) {
        std::stable_partition(values.begin(), values.end(),
                              [](uint8_t v) { return (v >> 4) == 0x3 || (v >> 4) == 0x8; });
        std::shuffle(values.begin(), values.begin() + 32, rng);
      }
      const int used = width == 1 ? 2 : codes - 1;
      uint16_t codeOf[256], valueOf[256];
      std::fill(std::begin(codeOf), std::end(codeOf), engine::kNoEntry);
      std::fill(std::begin(valueOf), std::end(valueOf), engine::kNoEntry);
      for (int c = 0; c < used; ++c) {
        codeOf[values[static_cast<size_t>(c)]] = static_cast<uint16_t>(c);
        valueOf[c] = values[static_cast<size_t>(c)];
      }
      const engine::CodeEncoder encoder(codeOf, width);
      const engine::CodeDecoder decoder(valueOf, width);
      for (size_t len : {size_t{7}, size_t{64}, size_t{20000}}) {
        for (bool withBad : {false, true}) {
          Bytes input(len);
          for (auto& b : input)
            b = values[static_cast<size_t>(rng() % static_cast<unsigned>(used))];
          const size_t bad = len * 2 / 3;
          if (withBad && width > 1) input[bad] = values[static_cast<size_t>(used)];  // no code
          const bool stops = withBad && width > 1;
          Stream packed;
          BitIO w;
          ASSERT_EQ(w.Start(packed.get(), TRUE, TRUE), 0);
          EXPECT_EQ(w.StreamOutMany(input.data(), input.size(), encoder),
                    stops ? BitIO::kUntranslatable : 0);
          EXPECT_EQ(w.End(), 0);
          Bytes expectedCodes;
          for (size_t i = 0; i < (stops ? bad : len); ++i)
            expectedCodes.push_back(static_cast<uint8_t>(codeOf[input[i]]));
          EXPECT_EQ(packed.Contents(),
                    Pack(expectedCodes, std::vector<int16_t>(expectedCodes.size(), width)))
              << "width " << width << " len " << len << " bad " << withBad;
        }
        // Decoding: random codes, some without a value.
        Bytes codesIn = RandomCodes(rng, len, width);
        codesIn.back() = 1;  // a non-zero last code, so the end rule delivers every code
        const Bytes packedCodes = Pack(codesIn, std::vector<int16_t>(codesIn.size(), width));
        Stream source(packedCodes);
        BitIO r;
        ASSERT_EQ(r.Start(source.get(), FALSE, TRUE), 0);
        Bytes out(len + 1);
        size_t done = 0;
        const int16_t result = r.StreamInMany(out.data(), out.size(), decoder, done);
        size_t firstBad = 0;
        while (firstBad < len && !(valueOf[codesIn[firstBad]] & engine::kNoEntry)) ++firstBad;
        EXPECT_EQ(done, firstBad) << "width " << width << " len " << len;
        EXPECT_EQ(result, firstBad < len ? BitIO::kUntranslatable : -1);
        for (size_t i = 0; i < done; ++i) ASSERT_EQ(out[i], valueOf[codesIn[i]]) << i;
      }
    }
  }
}

}  // namespace
