// InputIdentity on its own: a file read and left alone is unchanged; an edit
// shows even when it keeps the length and lands in the same second.
#include "engine/io/input_identity.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "support/run.h"

namespace {

using testsupport::ScratchDir;
using testsupport::WriteFile;

TEST(InputIdentity, AFileReadAndLeftAloneIsUnchanged) {
  ScratchDir dir;
  WriteFile(dir / "f", "abcabc");
  const int fd = open((dir / "f").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  engine::InputIdentity identity;
  EXPECT_FALSE(identity.Unchanged(fd)) << "nothing captured yet";
  ASSERT_EQ(identity.Capture(fd), 0);
  char bytes[6];
  ASSERT_EQ(read(fd, bytes, sizeof bytes), 6);
  ASSERT_EQ(pread(fd, bytes, sizeof bytes, 0), 6);
  EXPECT_TRUE(identity.Unchanged(fd));
  close(fd);
  EXPECT_EQ(identity.Capture(fd), EBADF);
  EXPECT_FALSE(identity.Unchanged(fd));
}

bool SameSecond(const struct timespec& a, const struct timespec& b) { return a.tv_sec == b.tv_sec; }

// Edits that leave the bytes as they were: only the times show them, and an
// attempt counts only when the times moved within one second.
TEST(InputIdentity, AnEditWithinTheSameSecondShows) {
  ScratchDir dir;
  const std::string path = dir / "f";
  const struct {
    const char* name;
    bool putBackModificationTime;  // then only the change time shows it
  } edits[] = {{"the same byte written over itself", false},
               {"and the modification time put back", true}};
  for (const auto& edit : edits) {
    SCOPED_TRACE(edit.name);
    bool tried = false;
    for (int attempt = 0; attempt < 1000 && !tried; ++attempt) {
      WriteFile(path, "abcabc");
      const int fd = open(path.c_str(), O_RDWR);
      ASSERT_GE(fd, 0);
      struct stat before {}, after {};
      ASSERT_EQ(fstat(fd, &before), 0);
      engine::InputIdentity identity;
      ASSERT_EQ(identity.Capture(fd), 0);
      ASSERT_EQ(pwrite(fd, "b", 1, 1), 1);
      if (edit.putBackModificationTime) {
        const struct timespec times[2] = {before.st_atim, before.st_mtim};
        ASSERT_EQ(futimens(fd, times), 0);
      }
      ASSERT_EQ(fstat(fd, &after), 0);
      const bool unchanged = identity.Unchanged(fd);
      close(fd);
      const bool withinOneSecond = SameSecond(before.st_mtim, after.st_mtim) &&
                                   SameSecond(before.st_ctim, after.st_ctim);
      const bool timesMoved = before.st_mtim.tv_nsec != after.st_mtim.tv_nsec ||
                              before.st_ctim.tv_nsec != after.st_ctim.tv_nsec;
      if (!withinOneSecond || !timesMoved) continue;
      EXPECT_FALSE(unchanged);
      tried = true;
    }
    if (!tried) GTEST_SKIP() << "the file system's clock never moved within a second; not run";
  }
}

}  // namespace
