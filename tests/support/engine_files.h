// What the engine's own tests share: an anonymous file to run over, an
// environment variable set for a scope, and the archive of the plain packing
// (archive_model.h), which the runs' archives are compared with.
#ifndef VORN_TESTS_SUPPORT_ENGINE_FILES_H
#define VORN_TESTS_SUPPORT_ENGINE_FILES_H

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "engine/format/codes.h"
#include "engine/format/listing.h"
#include "support/archive_model.h"

namespace testsupport {

// An anonymous file holding `bytes`, its offset at the start (where a run
// reads from) or after them (`At::kEnd`: where a run writes next).
class MemoryFile {
 public:
  enum class At { kStart, kEnd };
  explicit MemoryFile(const std::string& bytes = {}, At at = At::kStart) : fd_(memfd_create("engine-test", 0)) {
    EXPECT_GE(fd_, 0);
    if (!bytes.empty()) {
      EXPECT_EQ(write(fd_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    if (at == At::kStart) lseek(fd_, 0, SEEK_SET);
  }
  ~MemoryFile() { close(fd_); }
  MemoryFile(const MemoryFile&) = delete;
  MemoryFile& operator=(const MemoryFile&) = delete;
  int fd() const { return fd_; }
  std::string Contents() const {
    std::string bytes(static_cast<size_t>(lseek(fd_, 0, SEEK_END)), '\0');
    EXPECT_EQ(pread(fd_, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
    return bytes;
  }

 private:
  int fd_;
};

// Sets (or, for null, unsets) an environment variable until the object goes.
class ScopedEnvironment {
 public:
  ScopedEnvironment(const char* name, const char* value) : name_(name) {
    const char* old = getenv(name);
    had_ = old != nullptr;
    if (had_) old_ = old;
    if (value == nullptr) {
      unsetenv(name);
    } else {
      setenv(name, value, 1);
    }
  }
  ~ScopedEnvironment() {
    if (had_) {
      setenv(name_, old_.c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

 private:
  const char* name_;
  bool had_ = false;
  std::string old_;
};

// The archive of `data` as the plain model packs it: the listing's head,
// then every byte's code bit by bit (archive_model.h).
inline std::string PlainArchive(const std::string& data) {
  engine::Listing listing;
  listing.Add(reinterpret_cast<const uint8_t*>(data.data()), data.size());
  listing.Finish();
  uint8_t head[engine::kLongestHead];
  const size_t headSize = listing.WriteHead(head);
  uint16_t codeOf[256];
  engine::IndexCodes(head + engine::kHeaderSize, static_cast<int>(headSize - engine::kHeaderSize), codeOf);
  std::vector<uint8_t> codes;
  for (const char c : data) codes.push_back(static_cast<uint8_t>(codeOf[static_cast<uint8_t>(c)]));
  const std::vector<uint8_t> packed = archivemodel::PackCodes(codes, listing.width());
  return std::string(reinterpret_cast<const char*>(head), headSize) + std::string(packed.begin(), packed.end());
}

}  // namespace testsupport

#endif  // VORN_TESTS_SUPPORT_ENGINE_FILES_H
