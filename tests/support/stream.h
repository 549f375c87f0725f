// A temporary stdio stream for tests of the bit stream and the codec: made
// with tmpfile(), optionally filled and positioned, read back whole.
#ifndef VORN_TESTS_SUPPORT_STREAM_H
#define VORN_TESTS_SUPPORT_STREAM_H

#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <vector>

namespace testsupport {

class TempStream {
 public:
  explicit TempStream(const std::vector<uint8_t>& bytes = {}, off_t pos = 0) : f_(std::tmpfile()) {
    if (f_ == nullptr) throw std::runtime_error("tmpfile failed");
    if (!bytes.empty()) std::fwrite(bytes.data(), 1, bytes.size(), f_);
    fseeko(f_, pos, SEEK_SET);
  }
  ~TempStream() { std::fclose(f_); }
  TempStream(const TempStream&) = delete;
  TempStream& operator=(const TempStream&) = delete;

  FILE* get() const { return f_; }
  int64_t Pos() const { return ftello(f_); }
  // The whole file; the stream's position is kept.
  std::vector<uint8_t> Contents() const {
    std::fflush(f_);
    const off_t keep = ftello(f_);
    fseeko(f_, 0, SEEK_END);
    std::vector<uint8_t> out(static_cast<size_t>(ftello(f_)));
    fseeko(f_, 0, SEEK_SET);
    if (!out.empty() && std::fread(out.data(), 1, out.size(), f_) != out.size()) out.clear();
    fseeko(f_, keep, SEEK_SET);
    return out;
  }

 private:
  FILE* f_;
};

}  // namespace testsupport

#endif  // VORN_TESTS_SUPPORT_STREAM_H
