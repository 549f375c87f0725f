// A gzip file's bytes, unpacked by gzip (the real reads of Debian's
// velvet-tests and qcat-examples come so); empty when it can't be read.
#ifndef VORN_TESTS_SUPPORT_GUNZIP_H
#define VORN_TESTS_SUPPORT_GUNZIP_H

#include <unistd.h>

#include <cstdio>
#include <string>

namespace testsupport {

inline std::string Gunzip(const std::string& path) {
  if (access(path.c_str(), R_OK) != 0) return {};
  FILE* pipe = popen(("gzip -dc '" + path + "'").c_str(), "r");
  if (pipe == nullptr) return {};
  std::string out;
  char buffer[1 << 16];
  size_t got = 0;
  while ((got = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, got);
  return pclose(pipe) == 0 ? out : std::string();
}

}  // namespace testsupport

#endif  // VORN_TESTS_SUPPORT_GUNZIP_H
