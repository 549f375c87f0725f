// ReplacingOutput on its own, as the library uses it: the target changes
// only on a successful Commit, and every other way out leaves the folder as
// it was.
#include "engine/io/output_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <set>
#include <filesystem>
#include <string>
#include <vector>

#include "support/run.h"

namespace {

using testsupport::ReadFile;
using testsupport::ScratchDir;
using testsupport::WriteFile;

std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

void Put(engine::ReplacingOutput& out, const std::string& bytes) {
  ASSERT_EQ(write(out.fd(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
}

// Both ways of making the temporary file: without a name (nothing to see
// in the folder while it is written), and with a hidden one beside the
// target, as on file systems without unnamed files.
TEST(ReplacingOutput, TargetChangesOnlyOnCommit) {
  using Temporary = engine::ReplacingOutput::Temporary;
  for (const Temporary temporary : {Temporary::kUnnamedWherePossible, Temporary::kNamed}) {
    const bool named = temporary == Temporary::kNamed;
    SCOPED_TRACE(named ? "named" : "unnamed");
    ScratchDir dir;
    const std::string target = dir / "out";
    WriteFile(target, "old");
    engine::ReplacingOutput out;
    ASSERT_EQ(out.Open(target.c_str(), temporary), 0);
    ASSERT_TRUE(out.writesTemporary());
    Put(out, "new bytes");
    EXPECT_EQ(ReadFile(target), "old");
    const std::vector<std::string> entries = Entries(dir.path());
    if (named) {
      ASSERT_NE(out.removableName(), nullptr);
      const std::string name = out.removableName();
      EXPECT_EQ(name.rfind(".out.", 0), 0u) << name;
      EXPECT_EQ(name.size(), 5u + 12u);
      EXPECT_EQ(entries, (std::vector<std::string>{name, "out"}));
    } else {
      EXPECT_EQ(out.removableName(), nullptr);
      EXPECT_EQ(entries, std::vector<std::string>{"out"});
    }
    EXPECT_EQ(out.Commit(), 0);
    EXPECT_EQ(ReadFile(target), "new bytes");
    EXPECT_EQ(Entries(dir.path()), std::vector<std::string>{"out"});
    out.Discard();  // nothing after Commit
    EXPECT_EQ(ReadFile(target), "new bytes");

    ASSERT_EQ(out.Open(target.c_str(), temporary), 0);
    Put(out, "dropped");
    out.Discard();
    EXPECT_EQ(ReadFile(target), "new bytes");
    EXPECT_EQ(Entries(dir.path()), std::vector<std::string>{"out"});
  }
}

// Links::kReplace: the path's own name is replaced, as gzip -f replaces
// it. A symbolic link (to a file, or leading nowhere) becomes the new file
// and its target is neither written nor made; a file with a second hard
// link gets a new file under this name only. Nothing is written through
// the link before Commit, and Discard leaves every name as it was. Both
// ways of making the temporary file.
TEST(ReplacingOutput, ReplacingLinksReplacesTheNameOnly) {
  using Temporary = engine::ReplacingOutput::Temporary;
  using Links = engine::ReplacingOutput::Links;
  enum class Shape { kLink, kDangling, kHardLink };
  for (const Temporary temporary : {Temporary::kUnnamedWherePossible, Temporary::kNamed}) {
    for (const Shape shape : {Shape::kLink, Shape::kDangling, Shape::kHardLink}) {
      SCOPED_TRACE(std::to_string(static_cast<int>(shape)) + (temporary == Temporary::kNamed ? " named" : ""));
      for (const bool commit : {false, true}) {
        ScratchDir dir;
        std::filesystem::create_directory(dir / "outside");
        const std::string target = dir / "out";
        const std::string other = shape == Shape::kHardLink ? dir / "second" : dir / "outside/victim";
        if (shape != Shape::kDangling) WriteFile(other, "old");
        if (shape == Shape::kHardLink) {
          ASSERT_EQ(link(other.c_str(), target.c_str()), 0);
        } else {
          std::filesystem::create_symlink("outside/victim", target);
        }
        engine::ReplacingOutput out;
        ASSERT_EQ(out.Open(target.c_str(), temporary, engine::ReplacingOutput::Existing::kReplace, Links::kReplace), 0);
        ASSERT_TRUE(out.writesTemporary());
        Put(out, "new bytes");
        if (shape == Shape::kDangling) {
          EXPECT_FALSE(std::filesystem::exists(other));
        } else {
          EXPECT_EQ(ReadFile(other), "old");
        }
        if (!commit) {
          out.Discard();
          EXPECT_EQ(std::filesystem::is_symlink(target), shape != Shape::kHardLink);
          if (shape != Shape::kDangling) {
            EXPECT_EQ(ReadFile(target), "old");
          }
          continue;
        }
        ASSERT_EQ(out.Commit(), 0);
        EXPECT_FALSE(std::filesystem::is_symlink(target));
        EXPECT_EQ(ReadFile(target), "new bytes");
        if (shape == Shape::kDangling) {
          EXPECT_FALSE(std::filesystem::exists(other));
        } else {
          EXPECT_EQ(ReadFile(other), "old");
        }
        struct stat st {};
        ASSERT_EQ(stat(target.c_str(), &st), 0);
        EXPECT_EQ(st.st_nlink, 1u);
        const mode_t mask = umask(0);
        umask(mask);
        // A link's mode is no file's: the new file gets a new output's.
        if (shape != Shape::kHardLink) {
          EXPECT_EQ(st.st_mode & 07777, 0666u & ~mask);
        }
        EXPECT_EQ(Entries(dir.path()), shape == Shape::kHardLink
                                           ? (std::vector<std::string>{"out", "outside", "second"})
                                           : (std::vector<std::string>{"out", "outside"}));
      }
    }
  }
}

// Links::kReplace writes through a link to what is not a regular file (a
// device here; a FIFO or a pipe as /dev/fd/N alike): the link stays.
TEST(ReplacingOutput, ReplacingLinksWritesThroughALinkToAStream) {
  ScratchDir dir;
  const std::string target = dir / "out";
  std::filesystem::create_symlink("/dev/null", target);
  engine::ReplacingOutput out;
  ASSERT_EQ(out.Open(target.c_str(), engine::ReplacingOutput::Temporary::kUnnamedWherePossible,
                     engine::ReplacingOutput::Existing::kReplace, engine::ReplacingOutput::Links::kReplace),
            0);
  EXPECT_FALSE(out.writesTemporary());
  Put(out, "gone");
  EXPECT_EQ(out.Commit(), 0);
  EXPECT_TRUE(std::filesystem::is_symlink(target));
  EXPECT_EQ(Entries(dir.path()), std::vector<std::string>{"out"});
}

// Existing::kKeep: a file at the path, there at Open or made while the
// output is written, is kept and the run fails with EEXIST; the temporary
// file goes either way. With nothing there the output is linked in.
TEST(ReplacingOutput, KeepingAnExistingFileRefusesOneMadeMeanwhile) {
  using Temporary = engine::ReplacingOutput::Temporary;
  using Existing = engine::ReplacingOutput::Existing;
  for (const Temporary temporary : {Temporary::kUnnamedWherePossible, Temporary::kNamed}) {
    for (const bool madeMeanwhile : {false, true}) {
      SCOPED_TRACE(std::string(temporary == Temporary::kNamed ? "named" : "unnamed") +
                   (madeMeanwhile ? ", made meanwhile" : ", nothing there"));
      ScratchDir dir;
      const std::string target = dir / "out";
      engine::ReplacingOutput out;
      ASSERT_EQ(out.Open(target.c_str(), temporary, Existing::kKeep), 0);
      Put(out, "new bytes");
      if (madeMeanwhile) WriteFile(target, "theirs");
      EXPECT_EQ(out.Commit(), madeMeanwhile ? EEXIST : 0);
      EXPECT_EQ(ReadFile(target), madeMeanwhile ? "theirs" : "new bytes");
      EXPECT_EQ(Entries(dir.path()), std::vector<std::string>{"out"});
      // There at Open, a link that leads nowhere too: refused at once.
      EXPECT_EQ(out.Open(target.c_str(), temporary, Existing::kKeep), EEXIST);
      ASSERT_EQ(symlink("nowhere", (dir / "dangling").c_str()), 0);
      EXPECT_EQ(out.Open((dir / "dangling").c_str(), temporary, Existing::kKeep), EEXIST);
      EXPECT_EQ(Entries(dir.path()), (std::vector<std::string>{"dangling", "out"}));
    }
  }
}

// The new contents of a file that others may not read stay private while
// they are written; the old mode comes with Commit.
TEST(ReplacingOutput, TemporaryFileIsPrivateUntilCommit) {
  ScratchDir dir;
  const std::string target = dir / "out";
  WriteFile(target, "old");
  ASSERT_EQ(chmod(target.c_str(), 0640), 0);
  engine::ReplacingOutput out;
  ASSERT_EQ(out.Open(target.c_str()), 0);
  struct stat st {};
  ASSERT_EQ(fstat(out.fd(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  Put(out, "new");
  ASSERT_EQ(out.Commit(), 0);
  ASSERT_EQ(stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST(ReplacingOutput, DiscardAndDestructorLeaveTheFolderAsItWas) {
  ScratchDir dir;
  WriteFile(dir / "old", "old");
  {
    engine::ReplacingOutput replacing, creating;
    ASSERT_EQ(replacing.Open((dir / "old").c_str()), 0);
    ASSERT_EQ(creating.Open((dir / "new").c_str()), 0);
    Put(replacing, "x");
    Put(creating, "y");
    replacing.Discard();
    replacing.Discard();  // idempotent
    EXPECT_EQ(replacing.fd(), -1);
  }  // `creating` discards on destruction
  EXPECT_EQ(Entries(dir.path()), std::vector<std::string>{"old"});
  EXPECT_EQ(ReadFile(dir / "old"), "old");
}

TEST(ReplacingOutput, FailedCommitKeepsTheTargetAndRemovesTheTemporaryFile) {
  ScratchDir dir;
  const std::string target = dir / "out";
  WriteFile(target, "old");
  // The descriptor closed under it: the temporary file can't be named.
  engine::ReplacingOutput lostFile;
  ASSERT_EQ(lostFile.Open(target.c_str()), 0);
  Put(lostFile, "new");
  close(lostFile.fd());
  EXPECT_NE(lostFile.Commit(), 0);
  EXPECT_EQ(ReadFile(target), "old");
  EXPECT_EQ(Entries(dir.path()), std::vector<std::string>{"out"});

  // A rename that fails: the new output's path became a folder meanwhile.
  const std::string later = dir / "later";
  engine::ReplacingOutput failedRename;
  ASSERT_EQ(failedRename.Open(later.c_str()), 0);
  Put(failedRename, "new");
  std::filesystem::create_directories(later + "/inside");
  EXPECT_NE(failedRename.Commit(), 0);
  EXPECT_TRUE(std::filesystem::is_directory(later + "/inside"));
  EXPECT_EQ(Entries(dir.path()), (std::vector<std::string>{"later", "out"}));

  // The same for an existing output: swapped with the folder, then back.
  const std::string replaced = dir / "replaced";
  WriteFile(replaced, "old");
  engine::ReplacingOutput failedSwap;
  ASSERT_EQ(failedSwap.Open(replaced.c_str()), 0);
  Put(failedSwap, "new");
  std::filesystem::remove(replaced);
  std::filesystem::create_directories(replaced + "/inside");
  EXPECT_NE(failedSwap.Commit(), 0);
  EXPECT_TRUE(std::filesystem::is_directory(replaced + "/inside"));
  EXPECT_EQ(Entries(dir.path()), (std::vector<std::string>{"later", "out", "replaced"}));
}

// Hidden names end in 12 letters or digits that can't be guessed: many
// opens, no name twice.
TEST(ReplacingOutput, HiddenNamesAreRandomLettersAndDigits) {
  ScratchDir dir;
  const std::string target = dir / "out";
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    engine::ReplacingOutput out;
    ASSERT_EQ(out.Open(target.c_str(), engine::ReplacingOutput::Temporary::kNamed), 0);
    ASSERT_NE(out.removableName(), nullptr);
    const std::string name = out.removableName();
    ASSERT_EQ(name.size(), 5u + 12u) << name;
    EXPECT_EQ(name.rfind(".out.", 0), 0u) << name;
    EXPECT_TRUE(std::all_of(name.begin() + 5, name.end(),
                            [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }))
        << name;
    EXPECT_TRUE(seen.insert(name).second) << name;
    out.Discard();
  }
  EXPECT_TRUE(Entries(dir.path()).empty());
}

// A new output is linked in under its name at Commit; a file that took the
// name while the run wrote is replaced, as an existing output is, with
// nothing else left in the folder.
TEST(ReplacingOutput, NewOutputIsPutInPlaceAlsoWhenItsNameWasTakenMeanwhile) {
  using Temporary = engine::ReplacingOutput::Temporary;
  for (const Temporary temporary : {Temporary::kUnnamedWherePossible, Temporary::kNamed}) {
    for (const bool taken : {false, true}) {
      SCOPED_TRACE(std::string(temporary == Temporary::kNamed ? "named" : "unnamed") +
                   (taken ? ", name taken meanwhile" : ", name free"));
      ScratchDir dir;
      const std::string target = dir / "out";
      engine::ReplacingOutput out;
      ASSERT_EQ(out.Open(target.c_str(), temporary), 0);
      Put(out, "new bytes");
      if (taken) WriteFile(target, "made meanwhile");
      EXPECT_EQ(out.Commit(), 0);
      EXPECT_EQ(ReadFile(target), "new bytes");
      EXPECT_EQ(Entries(dir.path()), std::vector<std::string>{"out"});
      struct stat st {};
      ASSERT_EQ(stat(target.c_str(), &st), 0);
      EXPECT_EQ(st.st_nlink, 1u);
    }
  }
}

TEST(ReplacingOutput, OpenFailsAsFopenWould) {
  ScratchDir dir;
  engine::ReplacingOutput out;
  EXPECT_EQ(out.Open((dir / "no-such-folder/out").c_str()), ENOENT);
  EXPECT_EQ(out.Open(dir.path().c_str()), EISDIR);
  EXPECT_EQ(out.fd(), -1);
  EXPECT_EQ(out.Commit(), EBADF);
  EXPECT_TRUE(Entries(dir.path()).empty());
}

}  // namespace
