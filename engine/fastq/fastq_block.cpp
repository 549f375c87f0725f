#include "engine/fastq/fastq_block.h"

#include <cstdlib>
#include <cstring>
#include <memory>

#include "engine/checks/checks.h"

extern "C" {
#include <htscodecs/fqzcomp_qual.h>
#include <htscodecs/rANS_static4x16.h>
#include <htscodecs/tokenise_name3.h>
}

namespace engine::fastq {

namespace {

// The codecs' settings, measured on the real files of the tests: the
// tokeniser's top level with rANS inside (its arithmetic-coder form is 2-8 %
// smaller on names, but names are 1-2 % of an archive and it decodes at
// half the speed); fqzcomp's strategies 1 to 3, the smallest kept (0 is
// never the smallest; 3 is on Illumina qualities by 3-10 %, 1 on some
// Nanopore blocks by 5-9 %).
constexpr int kTokLevel = 19;
constexpr int kFqzStrategies[] = {1, 2, 3};
constexpr int kFqzVersion = 3 << 8;

// A buffer that htscodecs allocated with malloc.
struct FreeMalloc {
  void operator()(void* p) const { std::free(p); }
};
using Malloced = std::unique_ptr<uint8_t, FreeMalloc>;

void PutVarint(std::vector<uint8_t>& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<uint8_t>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<uint8_t>(v));
}

// Reads a varint at `p` (before `end`); false when it runs past the end or
// over 10 bytes.
bool GetVarint(const uint8_t*& p, const uint8_t* end, uint64_t& v) {
  v = 0;
  for (int shift = 0; shift < 70 && p < end; shift += 7) {
    const uint8_t byte = *p++;
    if (shift == 63 && byte > 1) return false;
    v |= uint64_t{byte & 0x7Fu} << shift;
    if ((byte & 0x80) == 0) return true;
  }
  return false;
}

// The 2-bit code of each folded base, 4 for the others.
struct BaseCodes {
  uint8_t code[256];
  BaseCodes() {
    std::memset(code, 4, sizeof code);
    code['A'] = 0;
    code['C'] = 1;
    code['G'] = 2;
    code['T'] = 3;
  }
};
const BaseCodes kBaseCodes;
constexpr char kBaseOf[4] = {'A', 'C', 'G', 'T'};

// The raw streams of a block.
struct RawStreams {
  std::vector<uint8_t> bytes[kStreams];
};

void SplitRecords(const uint8_t* text, const ParsedRecord* records, size_t count, RawStreams& raw) {
  std::vector<uint8_t>& names = raw.bytes[kNames];
  std::vector<uint8_t>& lengths = raw.bytes[kLengths];
  std::vector<uint8_t>& packed = raw.bytes[kBases];
  std::vector<uint8_t>& qualities = raw.bytes[kQualities];
  size_t bases = 0;
  for (size_t r = 0; r < count; ++r) bases += records[r].length;
  packed.assign((bases + 3) / 4, 0);
  qualities.reserve(bases);
  // Case runs and exceptions as (gap, length[, value]) in base coordinates.
  std::vector<uint8_t> caseRuns, exceptions;
  uint64_t caseCount = 0, exceptionCount = 0, caseEnd = 0, exceptionEnd = 0;
  uint64_t caseStart = 0, exceptionStart = 0;
  bool inCase = false;
  int exceptionValue = -1;
  uint64_t at = 0;
  const auto closeException = [&](uint64_t end) {
    if (exceptionValue < 0) return;
    PutVarint(exceptions, exceptionStart - exceptionEnd);
    PutVarint(exceptions, end - exceptionStart);
    exceptions.push_back(static_cast<uint8_t>(exceptionValue));
    exceptionEnd = end;
    ++exceptionCount;
    exceptionValue = -1;
  };
  const auto closeCase = [&](uint64_t end) {
    if (!inCase) return;
    PutVarint(caseRuns, caseStart - caseEnd);
    PutVarint(caseRuns, end - caseStart);
    caseEnd = end;
    ++caseCount;
    inCase = false;
  };
  for (size_t r = 0; r < count; ++r) {
    const ParsedRecord& record = records[r];
    names.insert(names.end(), text + record.headerAt, text + record.headerAt + record.headerLength);
    names.push_back('\n');
    PutVarint(lengths, uint64_t{record.length} * 2 + (record.plusRepeats ? 1 : 0));
    const uint8_t* seq = text + record.sequenceAt;
    for (size_t i = 0; i < record.length; ++i, ++at) {
      uint8_t b = seq[i];
      const bool lower = b >= 'a' && b <= 'z';
      if (lower != inCase) {
        if (lower) {
          inCase = true;
          caseStart = at;
        } else {
          closeCase(at);
        }
      }
      if (lower) b = static_cast<uint8_t>(b - 32);
      const uint8_t code = kBaseCodes.code[b];
      if (code < 4) {
        closeException(at);
        packed[at >> 2] = static_cast<uint8_t>(packed[at >> 2] | code << (2 * (at & 3)));
      } else if (b != exceptionValue) {
        closeException(at);
        exceptionValue = b;
        exceptionStart = at;
      }
    }
    qualities.insert(qualities.end(), text + record.qualityAt, text + record.qualityAt + record.length);
  }
  closeCase(at);
  closeException(at);
  std::vector<uint8_t>& extras = raw.bytes[kExtras];
  PutVarint(extras, caseCount);
  extras.insert(extras.end(), caseRuns.begin(), caseRuns.end());
  PutVarint(extras, exceptionCount);
  extras.insert(extras.end(), exceptions.begin(), exceptions.end());
}

// A copy of a codec's input between kSlack zero bytes on each side, for
// htscodecs to read. Its AVX-512 order-1 rANS encoder gathers the first
// byte's context as a 32-bit word that starts a byte before the input, and
// its vector kernels load whole vectors near the ends: bytes it reads but
// does not use. An exact copy that began a mapping made that read fault
// (ThreadSanitizer's allocator placed one so).
class PaddedCopy {
 public:
  PaddedCopy(const uint8_t* bytes, size_t n) : bytes_(n + 2 * kSlack, 0) {
    if (n > 0) std::memcpy(bytes_.data() + kSlack, bytes, n);
  }
  uint8_t* data() { return bytes_.data() + kSlack; }

 private:
  static constexpr size_t kSlack = 64;
  std::vector<uint8_t> bytes_;
};

// Codes `raw` with `codec`; false when the codec fails (then the caller
// takes another).
bool Code(Codec codec, const std::vector<uint8_t>& raw, const uint32_t* lengths, size_t count,
          std::vector<uint8_t>& out) {
  out.clear();
  if (codec == Codec::kStored || raw.empty()) {
    out = raw;
    return codec == Codec::kStored;
  }
  // The codecs take their input as writable, and the tokeniser writes to
  // it (ends of names), so each codes a copy.
  PaddedCopy copy(raw.data(), raw.size());
  uint8_t* in = copy.data();
  Malloced coded;
  size_t size = 0;
  if (codec == Codec::kRans0 || codec == Codec::kRans1) {
    unsigned int got = 0;
    const int order = (codec == Codec::kRans1 ? 1 : 0) | RANS_ORDER_SIMD_AUTO;
    coded.reset(rans_compress_4x16(in, static_cast<unsigned int>(raw.size()), &got, order));
    size = got;
  } else if (codec == Codec::kTok3) {
    int got = 0, lastStart = 0;
    coded.reset(tok3_encode_names(reinterpret_cast<char*>(in), static_cast<int>(raw.size()), kTokLevel, 0,
                                  &got, &lastStart));
    size = got > 0 ? static_cast<size_t>(got) : 0;
  } else if (codec == Codec::kFqz) {
    // The smallest of fqzcomp's strategies: which one wins changes from
    // block to block (on Nanopore qualities by up to 9 %).
    std::vector<uint32_t> lens(lengths, lengths + count), flags(count, 0);
    fqz_slice slice{static_cast<int>(count), lens.data(), flags.data()};
    for (const int strategy : kFqzStrategies) {
      std::memcpy(in, raw.data(), raw.size());
      size_t got = 0;
      Malloced tried(reinterpret_cast<uint8_t*>(
          fqz_compress(kFqzVersion + strategy, &slice, reinterpret_cast<char*>(in), raw.size(), &got, strategy, nullptr)));
      if (tried && got > 0 && (!coded || got < size)) {
        coded = std::move(tried);
        size = got;
      }
    }
  }
  if (!coded || size == 0) return false;
  out.assign(coded.get(), coded.get() + size);
  return true;
}

// Decodes `n` coded bytes into exactly `rawSize` bytes; false when they
// don't give that many.
bool Uncode(Codec codec, const uint8_t* coded, size_t n, size_t rawSize, std::vector<uint8_t>& raw) {
  raw.clear();
  if (codec == Codec::kStored || rawSize == 0) {
    if (n != rawSize) return false;
    raw.assign(coded, coded + n);
    return true;
  }
  PaddedCopy copy(coded, n);
  uint8_t* in = copy.data();
  if (codec == Codec::kRans0 || codec == Codec::kRans1) {
    raw.resize(rawSize);
    unsigned int got = static_cast<unsigned int>(rawSize);
    if (rans_uncompress_to_4x16(in, static_cast<unsigned int>(n), raw.data(), &got) == nullptr) return false;
    return got == rawSize;
  }
  Malloced out;
  size_t got = 0;
  if (codec == Codec::kTok3) {
    uint32_t length = 0;
    out.reset(tok3_decode_names(in, static_cast<uint32_t>(n), &length));
    got = length;
  } else if (codec == Codec::kFqz) {
    out.reset(reinterpret_cast<uint8_t*>(fqz_decompress(reinterpret_cast<char*>(in), n, &got, nullptr, 0)));
  } else {
    return false;
  }
  if (!out || got != rawSize) return false;
  raw.assign(out.get(), out.get() + got);
  if (codec == Codec::kTok3) {
    // The tokeniser ends each name with a zero byte; the stream, with LF.
    for (uint8_t& b : raw) {
      if (b == 0) b = '\n';
    }
  }
  return true;
}

// Whether the name tokeniser can take these header lines. Its version
// 1.3 writes past its tables on a name of 128 tokens or more (a token: a
// run of letters, a run of digits, or any other byte), and on names with
// many control bytes; such headers (no name of the field has them) go to
// rANS instead. Printable ASCII alone, at most 120 tokens a line.
bool TokeniserTakes(const std::vector<uint8_t>& names) {
  constexpr int kMostTokens = 120;
  int tokens = 0, previous = 0;  // previous byte's class: 0 none, 1 letter, 2 digit, 3 other
  for (const uint8_t b : names) {
    if (b == '\n') {
      tokens = previous = 0;
      continue;
    }
    if (b < 0x20 || b > 0x7E) return false;
    const int kind = (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') ? 1 : (b >= '0' && b <= '9') ? 2 : 3;
    if (kind == 3 || kind != previous) ++tokens;
    if (tokens > kMostTokens) return false;
    previous = kind;
  }
  return true;
}

// Codes one stream with the first of `choices` that gives it back whole,
// or stored when none does or none is smaller.
bool CodeStream(int stream, const RawStreams& raw, const std::vector<uint32_t>& lengths,
                std::initializer_list<Codec> choices, EncodedBlock& out) {
  const std::vector<uint8_t>& bytes = raw.bytes[stream];
  std::vector<uint8_t> coded, back;
  Codec chosen = Codec::kStored;
  for (const Codec codec : choices) {
    if (codec == Codec::kTok3 && !TokeniserTakes(bytes)) continue;
    if (!Code(codec, bytes, lengths.data(), lengths.size(), coded)) continue;
    if (coded.size() >= bytes.size()) continue;
    if (!Uncode(codec, coded.data(), coded.size(), bytes.size(), back) || back != bytes) continue;
    chosen = codec;
    break;
  }
  if (chosen == Codec::kStored) coded = bytes;
  if (coded.size() > UINT32_MAX || bytes.size() > UINT32_MAX) return false;
  out.codecs[stream] = chosen;
  out.coded[stream] = static_cast<uint32_t>(coded.size());
  out.raw[stream] = static_cast<uint32_t>(bytes.size());
  out.data.insert(out.data.end(), coded.begin(), coded.end());
  return true;
}

}  // namespace

namespace {

// Decodes the streams whose bit is set in `which` (all by default).
Status UncodeAll(const uint8_t* data, const BlockFacts& facts, RawStreams& raw, unsigned which = ~0u) {
  uint64_t at = 0;
  for (int s = 0; s < kStreams; ++s) {
    if ((which >> s & 1) != 0) {
      if (!Uncode(facts.codecs[s], data + at, facts.coded[s], facts.raw[s], raw.bytes[s])) {
        return Status::kDamaged;
      }
    }
    at += facts.coded[s];
  }
  return Status::kOk;
}

// Splits the header stream into `count` headers; false unless it holds
// exactly that many lines.
bool SplitHeaders(const std::vector<uint8_t>& names, uint64_t count, std::vector<size_t>& starts) {
  starts.clear();
  size_t at = 0;
  while (at < names.size()) {
    if (starts.size() == count) return false;
    starts.push_back(at);
    const void* end = std::memchr(names.data() + at, '\n', names.size() - at);
    if (end == nullptr) return false;
    at = static_cast<size_t>(static_cast<const uint8_t*>(end) - names.data()) + 1;
  }
  starts.push_back(names.size());
  return starts.size() == count + 1;
}

// Puts the extras back over the unpacked bases: exceptions' values, then
// lowercase.
bool ApplyExtras(const std::vector<uint8_t>& extras, std::vector<uint8_t>& bases) {
  const uint8_t* p = extras.data();
  const uint8_t* end = p + extras.size();
  uint64_t count = 0, gap = 0, length = 0, at = 0;
  std::vector<std::pair<uint64_t, uint64_t>> caseRuns;
  if (!GetVarint(p, end, count) || count > bases.size()) return false;
  for (uint64_t i = 0; i < count; ++i) {
    if (!GetVarint(p, end, gap) || !GetVarint(p, end, length)) return false;
    if (gap > bases.size() - at || length == 0 || length > bases.size() - at - gap) return false;
    caseRuns.emplace_back(at + gap, length);
    at += gap + length;
  }
  at = 0;
  if (!GetVarint(p, end, count) || count > bases.size()) return false;
  for (uint64_t i = 0; i < count; ++i) {
    if (!GetVarint(p, end, gap) || !GetVarint(p, end, length) || p == end) return false;
    const uint8_t value = *p++;
    if (gap > bases.size() - at || length == 0 || length > bases.size() - at - gap) return false;
    std::memset(bases.data() + at + gap, value, length);
    at += gap + length;
  }
  if (p != end) return false;
  for (const auto& [start, n] : caseRuns) {
    for (uint64_t i = start; i < start + n; ++i) {
      if (bases[i] < 'A' || bases[i] > 'Z') return false;
      bases[i] = static_cast<uint8_t>(bases[i] + 32);
    }
  }
  return true;
}

}  // namespace

Status DecodePlaces(const uint8_t* data, const BlockFacts& facts, const BlockShape& shape, uint64_t at,
                         std::vector<RecordPlace>& places) {
  RawStreams raw;
  const Status status = UncodeAll(data, facts, raw, 1u << kNames | 1u << kLengths);
  if (status != Status::kOk) return status;
  std::vector<size_t> starts;
  if (!SplitHeaders(raw.bytes[kNames], facts.records, starts)) return Status::kDamaged;
  const uint8_t* p = raw.bytes[kLengths].data();
  const uint8_t* end = p + raw.bytes[kLengths].size();
  const uint64_t eol = shape.crlf ? 2 : 1;
  const uint64_t first = at;
  for (uint64_t r = 0; r < facts.records; ++r) {
    uint64_t v = 0;
    if (!GetVarint(p, end, v) || (v >> 1) > facts.restoredBytes) return Status::kDamaged;
    const uint64_t header = starts[r + 1] - starts[r] - 1;
    const std::string_view text(reinterpret_cast<const char*>(raw.bytes[kNames].data()) + starts[r], header);
    RecordPlace place;
    place.name.assign(NameOf(text));
    place.length = v >> 1;
    place.at = at;
    place.sequenceAt = at + 1 + header + eol;
    place.qualityAt = place.sequenceAt + place.length + eol + 1 + ((v & 1) != 0 ? header : 0) + eol;
    at = place.qualityAt + place.length + eol;
    if (at - first > facts.restoredBytes + eol) return Status::kDamaged;
    places.push_back(std::move(place));
  }
  if (facts.records > 0 && shape.unterminated) at -= eol;
  if (p != end || at - first != facts.restoredBytes) return Status::kDamaged;
  return Status::kOk;
}

namespace {

// The block's text and records from its raw streams.
Status Assemble(const RawStreams& raw, const BlockFacts& facts, const BlockShape& shape, DecodedBlock& out) {
  // The lengths first: every other stream's size follows from them.
  std::vector<uint64_t> lengths;
  std::vector<bool> plus;
  lengths.reserve(facts.records);
  const uint8_t* p = raw.bytes[kLengths].data();
  const uint8_t* end = p + raw.bytes[kLengths].size();
  uint64_t bases = 0;
  for (uint64_t r = 0; r < facts.records; ++r) {
    uint64_t v = 0;
    if (!GetVarint(p, end, v)) return Status::kDamaged;
    lengths.push_back(v >> 1);
    plus.push_back((v & 1) != 0);
    bases += v >> 1;
    if (bases > facts.restoredBytes) return Status::kDamaged;
  }
  if (p != end || raw.bytes[kBases].size() != (bases + 3) / 4 || raw.bytes[kQualities].size() != bases) {
    return Status::kDamaged;
  }
  std::vector<size_t> starts;
  if (!SplitHeaders(raw.bytes[kNames], facts.records, starts)) return Status::kDamaged;
  // The restored size, before anything of that size is made.
  const uint64_t eol = shape.crlf ? 2 : 1;
  uint64_t size = 0;
  for (uint64_t r = 0; r < facts.records; ++r) {
    const uint64_t header = starts[r + 1] - starts[r] - 1;
    size += 2 + header + (plus[r] ? header : 0) + 2 * lengths[r] + 4 * eol;
    if (size > facts.restoredBytes + eol) return Status::kDamaged;
  }
  if (facts.records > 0 && shape.unterminated) size -= eol;
  if (size != facts.restoredBytes) return Status::kDamaged;

  std::vector<uint8_t> sequence(bases);
  const std::vector<uint8_t>& packed = raw.bytes[kBases];
  for (uint64_t i = 0; i < bases; ++i) sequence[i] = static_cast<uint8_t>(kBaseOf[(packed[i >> 2] >> (2 * (i & 3))) & 3]);
  if (!ApplyExtras(raw.bytes[kExtras], sequence)) return Status::kDamaged;

  out.text.clear();
  out.text.reserve(size);
  out.records.resize(facts.records);
  const char* names = reinterpret_cast<const char*>(raw.bytes[kNames].data());
  const char* line = shape.crlf ? "\r\n" : "\n";
  uint64_t base = 0;
  for (uint64_t r = 0; r < facts.records; ++r) {
    ParsedRecord& record = out.records[r];
    const size_t header = starts[r + 1] - starts[r] - 1;
    record.at = out.text.size();
    out.text += '@';
    record.headerAt = out.text.size();
    record.headerLength = header;
    out.text.append(names + starts[r], header);
    out.text += line;
    record.sequenceAt = out.text.size();
    record.length = lengths[r];
    out.text.append(reinterpret_cast<const char*>(sequence.data()) + base, lengths[r]);
    out.text += line;
    out.text += '+';
    record.plusRepeats = plus[r];
    if (plus[r]) out.text.append(names + starts[r], header);
    out.text += line;
    record.qualityAt = out.text.size();
    out.text.append(reinterpret_cast<const char*>(raw.bytes[kQualities].data()) + base, lengths[r]);
    if (r + 1 < facts.records || !shape.unterminated) out.text += line;
    record.end = out.text.size();
    base += lengths[r];
  }
  return Status::kOk;
}

}  // namespace

Status DecodeBlock(const uint8_t* data, const BlockFacts& facts, const BlockShape& shape, DecodedBlock& out) {
  RawStreams raw;
  const Status status = UncodeAll(data, facts, raw);
  if (status != Status::kOk) return status;
  return Assemble(raw, facts, shape, out);
}

bool EncodeBlock(const uint8_t* text, size_t n, const ParsedRecord* records, size_t count,
                 const BlockShape& shape, EncodedBlock& out) {
  out = EncodedBlock{};
  RawStreams raw;
  SplitRecords(text, records, count, raw);
  std::vector<uint32_t> lengths(count);
  for (size_t r = 0; r < count; ++r) lengths[r] = static_cast<uint32_t>(records[r].length);
  std::vector<uint32_t> none;
  const bool ok = CodeStream(kNames, raw, none, {Codec::kTok3, Codec::kRans1}, out) &&
                  CodeStream(kLengths, raw, none, {Codec::kRans0}, out) &&
                  CodeStream(kBases, raw, none, {Codec::kRans1}, out) &&
                  CodeStream(kExtras, raw, none, {Codec::kRans0}, out) &&
                  CodeStream(kQualities, raw, lengths, {Codec::kFqz, Codec::kRans1}, out);
  if (!ok) return false;
  // Each stream came back from its codec; the streams must also give back
  // the text (a split that lost a byte is caught here, not by a reader).
  BlockFacts facts;
  facts.records = count;
  facts.restoredBytes = n;
  DecodedBlock back;
  if (Assemble(raw, facts, shape, back) != Status::kOk || back.text.size() != n ||
      std::memcmp(back.text.data(), text, n) != 0) {
    return false;
  }
  out.restoredCheck = CheckOf(text, n);
  out.dataCheck = CheckOf(out.data.data(), out.data.size());
  return true;
}

}  // namespace engine::fastq
