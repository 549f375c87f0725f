// Fuzz target: the codec against the per-code path. The input chooses a
// width, a kernel family, a start offset and a table, and its remaining
// bytes are the payload: values for the encoder, packed codes for the
// decoder. Pack/Unpack on plain memory must give the bit-by-bit result,
// and BitIO's runs (StreamOutMany, StreamInMany) must leave the same bytes,
// results and stream position as StreamOut/StreamIn one code at a time.
//
//   byte 0: width (mod 9)   byte 1: family (mod 2)   byte 2: start offset
//   byte 3: table kind (mod 4): 0 ranks of the payload's values, as vorn
//           makes them; 1 explicit (256 code bytes, then a 32-byte bitmap
//           of entries without a translation); 2 identity; 3 ranks with
//           the entry named by byte 4 removed
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "bitio/bitio.h"
#include "engine/kernels/codec.h"
#include "fuzz/harness.h"
#include "support/archive_model.h"
#include "support/stream.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct Input {
  int width = 0;
  engine::codec::Kernels family = engine::codec::Kernels::kScalar;
  size_t start = 0;
  uint16_t encode[256];
  uint16_t decode[256];
  Bytes payload;
};

Input Parse(const uint8_t* data, size_t size) {
  Input in;
  auto at = [&](size_t i) -> uint8_t { return i < size ? data[i] : 0; };
  in.width = at(0) % 9;
  in.family = static_cast<engine::codec::Kernels>(std::min<int>(at(1) % 2, static_cast<int>(engine::codec::Available())));
  in.start = at(2) % 8;
  const int kind = at(3) % 4;
  size_t body = std::min<size_t>(size, 4);
  if (kind == 1) {
    for (int i = 0; i < 256; ++i) {
      in.encode[i] = at(4 + static_cast<size_t>(i));
      in.decode[i] = static_cast<uint16_t>(at(4 + static_cast<size_t>(i)) ^ 0x5A);
      if (at(260 + static_cast<size_t>(i / 8)) & (1 << (i % 8))) {
        in.encode[i] = static_cast<uint16_t>(in.encode[i] | engine::kNoEntry);
        in.decode[(i * 7) & 255] = static_cast<uint16_t>(in.decode[(i * 7) & 255] | engine::kNoEntry);
      }
    }
    body = std::min<size_t>(size, 292);
  } else if (kind == 2) {
    for (int i = 0; i < 256; ++i) in.encode[i] = in.decode[i] = static_cast<uint16_t>(i);
  } else {
    bool present[256] = {};
    for (size_t i = 4; i < size; ++i) present[data[i]] = true;
    std::fill(std::begin(in.encode), std::end(in.encode), engine::kNoEntry);
    std::fill(std::begin(in.decode), std::end(in.decode), engine::kNoEntry);
    uint16_t rank = 0;
    for (int v = 0; v < 256; ++v) {
      if (!present[v]) continue;
      in.encode[v] = rank;
      in.decode[rank & 255] = static_cast<uint16_t>(v);
      ++rank;
    }
    if (kind == 3) {
      in.encode[at(4)] = engine::kNoEntry;
      in.decode[at(4)] = engine::kNoEntry;
    }
  }
  in.payload.assign(data + body, data + size);
  return in;
}

// The writer: `start` values per code, then the rest by StreamOutMany or
// per code. Returns the stream's bytes, the run's result and the position.
std::string Write(const engine::CodeEncoder& encoder, const Bytes& values, size_t start, bool many) {
  testsupport::TempStream s;
  BitIO io;
  io.Start(s.get(), TRUE, FALSE);
  const int16_t width = encoder.bitsize();
  size_t i = 0;
  int16_t result = BitIO::kOk;
  for (; i < values.size() && (i < start || !many); ++i) {
    const uint16_t code = encoder(values[i]);
    if (code & engine::kNoEntry) {
      result = BitIO::kUntranslatable;
      break;
    }
    io.StreamOut(static_cast<int16_t>(code & 0xFF), width);
  }
  if (many && result == BitIO::kOk && i < values.size()) {
    result = io.StreamOutMany(values.data() + i, values.size() - i, encoder);
  }
  io.End();
  const Bytes bytes = s.Contents();
  return std::string(bytes.begin(), bytes.end()) + "|" + std::to_string(result) + "|" +
         std::to_string(ftello(s.get()));
}

std::string Read(const engine::CodeDecoder& decoder, const Bytes& packed, size_t start, bool many) {
  testsupport::TempStream s;
  std::fwrite(packed.data(), 1, packed.size(), s.get());
  fseeko(s.get(), 0, SEEK_SET);
  BitIO io;
  io.Start(s.get(), FALSE, FALSE);
  const int16_t width = decoder.bitsize();
  const size_t limit = packed.size() * 8 + 9;
  Bytes values;
  int16_t result = BitIO::kOk;
  uint8_t c = 0;
  while (values.size() < limit && (values.size() < start || !many)) {
    result = io.StreamIn(&c, width);
    if (result != BitIO::kOk) break;
    const uint16_t v = decoder(c);
    if (v & engine::kNoEntry) {
      result = BitIO::kUntranslatable;
      break;
    }
    values.push_back(static_cast<uint8_t>(v));
  }
  if (many && result == BitIO::kOk) {
    Bytes rest(limit - values.size());
    size_t done = 0;
    result = io.StreamInMany(rest.data(), rest.size(), decoder, done);
    values.insert(values.end(), rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(done));
  }
  const int16_t after = io.StreamIn(&c, width);
  io.End();
  return std::string(values.begin(), values.end()) + "|" + std::to_string(result) + "|" +
         std::to_string(after) + "|" + std::to_string(ftello(s.get()));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) { return 0; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const Input in = Parse(data, size);
  const engine::codec::Kernels previous = engine::codec::LimitKernels(in.family);
  const engine::CodeEncoder encoder(in.encode, static_cast<int16_t>(in.width));
  const engine::CodeDecoder decoder(in.decode, static_cast<int16_t>(in.width));
  engine::codec::LimitKernels(previous);
  const int mask = (1 << in.width) - 1;
  const Bytes& payload = in.payload;

  // Pack on plain memory.
  const size_t groups = payload.size() / 8;
  Bytes packed(groups * static_cast<size_t>(in.width) + engine::kCodecSlop);
  const engine::CodecResult packResult = encoder.Pack(payload.data(), groups, packed.data());
  bool translatable = true;
  Bytes codes(groups * 8);
  for (size_t i = 0; i < codes.size(); ++i) {
    translatable = translatable && !(in.encode[payload[i]] & engine::kNoEntry);
    codes[i] = static_cast<uint8_t>(in.encode[payload[i]] & mask);
  }
  FUZZ_CHECK((packResult == engine::CodecResult::kOk) == translatable, data, size, "Pack result");
  if (translatable) {
    const Bytes want = archivemodel::PackCodes(codes, in.width);
    FUZZ_CHECK(std::equal(want.begin(), want.end(), packed.begin()), data, size, "Pack bytes");
  }

  // Unpack on plain memory: the payload as packed codes.
  if (in.width > 0) {
    const size_t ugroups = payload.size() / static_cast<size_t>(in.width);
    Bytes src(payload);
    src.resize(payload.size() + engine::kCodecSlop, 0xA5);
    Bytes values(ugroups * 8);
    const engine::CodecResult unpackResult = decoder.Unpack(src.data(), ugroups, values.data());
    bool valid = true;
    for (size_t i = 0; i < values.size(); ++i) {
      const uint16_t e = in.decode[static_cast<uint8_t>(archivemodel::CodeAt(payload.data(), i * static_cast<uint64_t>(in.width), in.width))];
      valid = valid && !(e & engine::kNoEntry);
      if (valid && unpackResult == engine::CodecResult::kOk) {
        FUZZ_CHECK(values[i] == static_cast<uint8_t>(e), data, size, "Unpack value " + std::to_string(i));
      }
    }
    FUZZ_CHECK((unpackResult == engine::CodecResult::kOk) == valid, data, size, "Unpack result");
  }

  // Inside BitIO.
  FUZZ_CHECK(Write(encoder, payload, in.start, true) == Write(encoder, payload, in.start, false), data,
             size, "StreamOutMany differs from StreamOut");
  FUZZ_CHECK(Read(decoder, payload, in.start, true) == Read(decoder, payload, in.start, false), data,
             size, "StreamInMany differs from StreamIn");
  return 0;
}
