// The compressor's first pass and what follows from it: which byte values
// occur, the byte-value list and width that vorn gives them, the archive's
// size and head, and the encoder for the codes.
#ifndef VORN_ENGINE_LISTING_H
#define VORN_ENGINE_LISTING_H

#include <cstddef>
#include <cstdint>

#include "engine/format/archive.h"
#include "engine/format/codes.h"
#include "engine/format/census.h"

namespace engine {

class Listing {
 public:
  // The census, run by run.
  void Add(const uint8_t* bytes, size_t n) {
    if (n == 0) return;
    census_.Add(bytes, n);
    length_ += n;
    last_ = bytes[n - 1];
  }

  // The census of the `n` bytes that follow those counted so far, ending in
  // `lastByte`, counted elsewhere (a chunk of a parallel census).
  void Append(const ByteCensus& part, uint64_t n, uint8_t lastByte) {
    if (n == 0) return;
    census_.Merge(part);
    length_ += n;
    last_ = lastByte;
  }

  // The list and width, once the whole input has been counted.
  void Finish() {
    uint64_t count[256];
    for (int value = 0; value < 256; ++value)
      count[value] = census_.Seen(static_cast<uint8_t>(value));
    entries_ = ListArchiveValues(count, length_, last_, list_);
    width_ = CodeWidth(entries_);
  }

  uint64_t length() const { return length_; }
  uint8_t lastByte() const { return last_; }
  bool Seen(uint8_t value) const { return census_.Seen(value); }
  int width() const { return width_; }
  uint64_t ArchiveSize() const { return engine::ArchiveSize(entries_, length_); }
  size_t HeadSize() const { return engine::HeadSize(entries_); }

  // Writes the magic, the count byte and the list; returns HeadSize().
  size_t WriteHead(uint8_t* dst) const { return engine::WriteHead(list_, entries_, dst); }

  CodeEncoder MakeEncoder() const {
    uint16_t codeOf[256];
    IndexCodes(list_, entries_, codeOf);
    return CodeEncoder(codeOf, static_cast<int16_t>(width_));
  }

  // Whether `length` bytes ending in `lastByte` are what the census saw:
  // the second pass's check that the input did not change in between
  // (a value without a code shows while encoding).
  bool Matches(uint64_t length, uint8_t lastByte) const {
    return length == length_ && (length == 0 || lastByte == last_);
  }

 private:
  ByteCensus census_;
  uint64_t length_ = 0;
  uint8_t last_ = 0;
  int entries_ = 0;
  int width_ = 0;
  uint8_t list_[257] = {};
};

}  // namespace engine

#endif  // VORN_ENGINE_LISTING_H
