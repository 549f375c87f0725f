// Generated test inputs shared by the tests: files
// of a chosen number of distinct byte values, from fixed seeds.
#ifndef VORN_TESTS_SUPPORT_INPUTS_H
#define VORN_TESTS_SUPPORT_INPUTS_H

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <random>
#include <string>

namespace testsupport {

// Alphabet sizes at both ends of every code width 0..8.
inline constexpr size_t kAlphabetSizes[] = {1,  2,  3,  4,  5,  8,   9,   16,
                                            17, 32, 33, 64, 65, 128, 129, 256};

// The smallest b with 2^b >= entries.
inline int WidthFor(size_t entries) {
  int b = 0;
  while ((size_t{1} << b) < entries) ++b;
  return b;
}

// `k` distinct byte values, picked from a shuffle of 0..255.
inline std::string Alphabet(size_t k, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string values;
  for (int v = 0; v < 256; ++v) values += static_cast<char>(v);
  for (size_t i = values.size() - 1; i > 0; --i) std::swap(values[i], values[rng() % (i + 1)]);
  return values.substr(0, k);
}

// `length` bytes drawn from `alphabet`; when the file is long enough every
// value of the alphabet occurs, so the archive really has the alphabet's width.
inline std::string Generate(const std::string& alphabet, size_t length, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string data(length, '\0');
  for (char& c : data) c = alphabet[rng() % alphabet.size()];
  if (length >= alphabet.size()) {
    for (size_t i = 0; i < alphabet.size(); ++i) data[i * length / alphabet.size()] = alphabet[i];
  }
  return data;
}

inline char Lowest(const std::string& alphabet) {
  unsigned char low = 255;
  for (char c : alphabet) low = std::min(low, static_cast<unsigned char>(c));
  return static_cast<char>(low);
}

// The byte values from `from` to `to` (either order), one each.
inline std::string ValuesFromTo(int from, int to) {
  std::string values;
  for (int v = from;; v += from <= to ? 1 : -1) {
    values += static_cast<char>(v);
    if (v == to) break;
  }
  return values;
}

// Bytes of every value in a fixed pseudo-random order.
inline std::string Noise(size_t length) {
  std::string bytes(length, '\0');
  uint32_t x = 12345;
  for (char& c : bytes) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 24);
  }
  return bytes;
}

}  // namespace testsupport

#endif  // VORN_TESTS_SUPPORT_INPUTS_H
