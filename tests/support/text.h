// Text helpers that the tests and the fuzz targets share: the expected
// opening of every run, and comparisons of captured output.
#ifndef VORN_TESTS_SUPPORT_TEXT_H
#define VORN_TESTS_SUPPORT_TEXT_H

#include <string>

#include "common/console.h"

namespace testsupport {

// The banner, notice and usage lines that open every run of both programs;
// only the notice's wording is the program's own.
inline std::string Banner() {
  return std::string("\nOstrel Compression-Decompression Agent") + msg::kNotice +
         "\nUsage:vorn inputfile outputfile";
}

inline bool EndsWith(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace testsupport

#endif  // VORN_TESTS_SUPPORT_TEXT_H
