// End-to-end tests of the built decompressor: archives written by hand,
// whole console output (time masked), standard error, exit status and the
// restored file compared byte for byte.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "common/console.h"
#include "support/run.h"

namespace {

using testsupport::Bytes;
using testsupport::FileExists;
using testsupport::MaskTime;
using testsupport::ProgramPath;
using testsupport::ReadFile;
using testsupport::Run;
using testsupport::RunResult;
using testsupport::ScratchDir;
using testsupport::WriteFile;

// Banner, notice and usage line: the opening of every run.
std::string Opening() { return testsupport::Banner(); }

// A run of `vornu a.kova out` gets this far once both files are open.
std::string Opened() {
  // Ends without a newline because the messages that can follow bring their own leading "\n".
  return Opening() + "\na.kova opened successfully\nout opened successfully";
}

// A run that has read a table of `entries` values ending at `listEnd` and
// has drawn the empty meter.
std::string UpToMeter(int entries, int listEnd) {
  // The archive's count byte is the number of entries minus one, so 2 prints as 3 symbols. The
  // list ends after 4 magic bytes, the count byte and the entries: 3 entries give position 8.
  // After "\r" the label is printed again over itself, so the dots appended by callers land on the
  // 20 blanks.
  return Opened() + "\nHeader is KOVA FP POS 4\nNo Of Symbols " + std::to_string(entries) +
         "\n\nFP POS " + std::to_string(listEnd) +
         "\nDecompressing[                    ]\rDecompressing[";
}

// Expected text of a successful run. It ends in "Time:#", so it can only be compared with output
// that went through MaskTime.
std::string Complete(int entries, int listEnd, int dots, int archiveEnd) {
  return UpToMeter(entries, listEnd) + std::string(static_cast<size_t>(dots), '.') +
         "\nFP POS " + std::to_string(archiveEnd) + "\nTime:#\n";
}

std::string Ascending256() {
  std::string values;
  // The counter is an int because a byte-sized one would wrap at 255 and never end the loop.
  for (int v = 0; v < 256; ++v) values += static_cast<char>(v);
  return values;
}

using testsupport::SameBytes;

// Runs in the scratch directory, so relative names in `args` resolve there and the messages show
// them exactly as the test wrote them.
RunResult Vornu(const ScratchDir& dir, const std::vector<std::string>& args) {
  return Run(ProgramPath("vornu"), args, dir.path());
}

// Lists the direct entries only, without descending. directory_iterator gives no fixed order, so
// the names are sorted to compare with a literal list.
std::vector<std::string> DirEntries(const ScratchDir& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

TEST(VornuRun, OverviewArchiveCompleteRun) {
  ScratchDir dir;
  // Three entries take 2-bit codes. 0x18 is 00 01 10 00, "abca"; 0x40 is 01 00 00 00, a "b"
  // followed by zero codes that count as fill. The result is "abcab".
  WriteFile(dir / "a.kova", Bytes({'K', 'O', 'V', 'A', 0x02, 'a', 'b', 'c', 0x18, 0x40}));
  const RunResult r = Vornu(dir, {"a.kova", "out"});
  // Spelled out in full instead of built with Complete(), so that a mistake in the helpers above
  // cannot hide in both the expected and the compared text of every test.
  EXPECT_EQ(MaskTime(r.out),
            std::string("\nOstrel Compression-Decompression Agent") + msg::kNotice +
                "\nUsage:vorn inputfile outputfile"
                "\na.kova opened successfully"
                "\nout opened successfully"
                "\nHeader is KOVA FP POS 4"
                "\nNo Of Symbols 3\n"
                "\nFP POS 8"
                "\nDecompressing[                    ]\rDecompressing[..."
                "\nFP POS 10"
                "\nTime:#\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(ReadFile(dir / "out"), "abcab");
  // The archive is only read.
  EXPECT_EQ(ReadFile(dir / "a.kova"), Bytes({'K', 'O', 'V', 'A', 2, 'a', 'b', 'c', 0x18, 0x40}));
}

// One archive with the file it restores to and the numbers the run prints on the way. The numbers
// are written by hand, so a change to an archive also means updating listEnd, dots and archiveEnd.
struct RestoreCase {
  const char* what;
  std::string archive;
  std::string restored;
  int entries;     // "No Of Symbols"
  int listEnd;     // first "\nFP POS": 5 + entries
  int dots;        // meter dots: code bits against the archive length
  int archiveEnd;  // last "\nFP POS": the archive's length
};

// The cases pin down how codes are read: the width follows from the number of entries, each code
// is an index into the list in stored order, and codes may cross byte boundaries. Zero codes at
// the end of the last byte are fill: 0x18 alone gives three codes at width 2, while 0x18 0x61
// gives eight, since 0x61 ends in code 01.
std::vector<RestoreCase> RestoreCases() {
  const std::string kova = "KOVA";
  // With this list the packed byte 0x80 must restore 255 - 128 = 0x7F. A decoder that copied
  // packed bytes straight to the output would pass the ascending case but fail here.
  std::string reversed;  // list entry i is 255 - i
  for (int v = 255; v >= 0; --v) reversed += static_cast<char>(v);
  // 0x55 is 01010101, so 4000 such bytes at width 1 hold 32000 codes, or 16000 pairs "01". The
  // last code is 1, so nothing at the end is taken for fill.
  std::string alternating;
  for (int i = 0; i < 16000; ++i) alternating += "01";
  // The "aaa" and "ba" archives show lists arranged so that the final code is not zero. With the
  // list "b", "a", the byte 0x40 is 0 1 followed by six zeros, which gives "ba"; had "a" been
  // entry 0, its closing code would look like fill.
  return {
      {"bacab, width 2", kova + Bytes({2, 'a', 'b', 'c', 0x48, 0x40}), "bacab", 3, 8, 3, 10},
      {"digits, width 1", kova + Bytes({1, '0', '1', 0xB3, 0x80}), "101100111", 2, 7, 4, 9},
      {"abacus, width 3, codes across bytes",
       kova + Bytes({4, 'a', 'b', 'c', 's', 'u', 0x04, 0x28, 0xC0}), "abacus", 5, 10, 5, 13},
      {"all 256 values ascending", kova + Bytes({0xFF}) + Ascending256() + Ascending256(),
       Ascending256(), 256, 261, 10, 517},
      {"256 values, each packed byte picks the entry at its index",
       kova + Bytes({0xFF}) + reversed + Bytes({0x00, 0x01, 0x02, 0xFF, 0x80, 0x7F}),
       Bytes({0xFF, 0xFE, 0xFD, 0x00, 0x7F, 0x80}), 256, 261, 1, 267},
      {"descending list decoded by position", kova + Bytes({2, 'c', 'b', 'a', 0x18}), "cba", 3,
       8, 3, 9},
      {"repeated value decoded by position", kova + Bytes({2, 'z', 'a', 'z', 0x19}), "zaza", 3,
       8, 3, 9},
      {"byte appended after the codes is more codes",
       kova + Bytes({2, 'a', 'b', 'c', 0x18, 0x40, 0x80}), "abcabaaac", 3, 8, 5, 11},
      {"byte appended at width 8", kova + Bytes({0xFF}) + Ascending256() + Ascending256() + "A",
       Ascending256() + "A", 256, 261, 10, 518},
      {"codes after the first in the last byte, not all zero",
       kova + Bytes({2, 'a', 'b', 'c', 0x18, 0x61}), "abcabcab", 3, 8, 4, 10},
      {"bits after the last whole code are fill, even when not zero",
       kova + Bytes({4, 'a', 'b', 'c', 'd', 'e', 0x21}), "b", 5, 10, 1, 11},
      {"zero code at the end of the last byte is fill", kova + Bytes({2, 'a', 'b', 'c', 0x18}),
       "abc", 3, 8, 3, 9},
      {"aaa: one value listed twice", kova + Bytes({1, 'a', 'a', 0xE0}), "aaa", 2, 7, 3, 8},
      {"ba: lowest value at the end has code 1", kova + Bytes({1, 'b', 'a', 0x40}), "ba", 2, 7,
       2, 8},
      {"empty file", kova + Bytes({0, 0}), "", 1, 6, 0, 6},
      {"nothing after a width-1 table", kova + Bytes({1, 'a', 'b'}), "", 2, 7, 0, 7},
      {"codes over several 3200-byte blocks, 20 dots",
       kova + Bytes({1, '0', '1'}) + std::string(4000, '\x55'), alternating, 2, 7, 20, 4007},
  };
}

TEST(VornuRestore, ArchivesThatRestore) {
  for (const RestoreCase& c : RestoreCases()) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    WriteFile(dir / "a.kova", c.archive);
    const RunResult r = Vornu(dir, {"a.kova", "out"});
    // Standard output is checked before the restored bytes, so a wrong width or position shows up
    // as text first.
    EXPECT_EQ(MaskTime(r.out), Complete(c.entries, c.listEnd, c.dots, c.archiveEnd));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    // Only a boolean check, because some cases restore thousands of bytes, many of them
    // unprintable, which EXPECT_EQ would print in its failure message.
    EXPECT_TRUE(SameBytes(ReadFile(dir / "out"), c.restored));
  }
}

TEST(VornuRestore, OldOutputReplacedAndExtraArgumentsIgnored) {
  ScratchDir dir;
  WriteFile(dir / "a.kova", Bytes({'K', 'O', 'V', 'A', 2, 'a', 'b', 'c', 0x18, 0x40}));
  // Longer than the 5 restored bytes, so any old tail left in place would make the comparison
  // below fail.
  WriteFile(dir / "out", std::string(5000, 'x'));
  const RunResult r = Vornu(dir, {"a.kova", "out", "extra", "more"});
  EXPECT_EQ(MaskTime(r.out), Complete(3, 8, 3, 10));
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(ReadFile(dir / "out"), "abcab");
  EXPECT_FALSE(FileExists(dir / "extra"));
}

// Expected output is compared without MaskTime, since these runs stop before the time line.
struct FailCase {
  const char* what;
  std::string archive;
  std::string out;  // the whole standard output
};

// A failed run leaves the existing output as it was, however much had been
// decoded, and nothing beside it.
void ExpectFailures(const std::vector<FailCase>& cases) {
  for (const FailCase& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    WriteFile(dir / "a.kova", c.archive);
    // The output exists beforehand, so a run that emptied it on opening or wrote part of the
    // result to it would be noticed.
    WriteFile(dir / "out", "old contents");
    const RunResult r = Vornu(dir, {"a.kova", "out"});
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(ReadFile(dir / "out"), "old contents");
    EXPECT_EQ(ReadFile(dir / "a.kova"), c.archive);
    // An exact list of names also catches a temporary file left behind.
    EXPECT_EQ(DirEntries(dir), (std::vector<std::string>{"a.kova", "out"}));
  }
}

// Fewer than four bytes cannot hold the magic and give the read message; from four bytes on, the
// content decides. "KOVB" gets the magic message although its count byte is absent too, so the
// magic is judged first.
TEST(VornuHeader, ShortOrForeignArchivesRejected) {
  const std::string unable = Opened() + "\nUnable to read header";
  const std::string notKova = Opened() + "\nNot KOVA archive";
  ExpectFailures({
      {"0 bytes", "", unable},
      {"1 byte", "K", unable},
      {"2 bytes", "KO", unable},
      {"3 bytes", "KOV", unable},
      {"lower case", "kova" + Bytes({2, 'a', 'b', 'c', 0x18, 0x40}), notKova},
      {"last letter in lower case", "KOVa" + Bytes({2, 'a', 'b', 'c', 0x18, 0x40}), notKova},
      {"first letter changed", "LOVA" + Bytes({2, 'a', 'b', 'c', 0x18, 0x40}), notKova},
      {"magic one byte late", "xKOVA" + Bytes({2, 'a', 'b', 'c', 0x18, 0x40}), notKova},
      {"zero bytes", std::string(10, '\0'), notKova},
      {"4 bytes, not the magic", "KOVB", notKova},
  });
}

// The symbol count is printed before the values are read, so a short list still shows it: count
// byte 2 announces 3 values and only two follow. With the magic alone there is no count byte, and
// "Read Error" comes straight after the position on the same line.
TEST(VornuTable, TruncatedTableRejected) {
  ExpectFailures({
      {"exactly the magic", "KOVA", Opened() + "\nHeader is KOVA FP POS 4Read Error"},
      {"count 2, two values", "KOVA" + Bytes({2, 'a', 'b'}),
       Opened() + "\nHeader is KOVA FP POS 4\nNo Of Symbols 3\n\nError Reading"},
      {"count 2, no values", "KOVA" + Bytes({2}),
       Opened() + "\nHeader is KOVA FP POS 4\nNo Of Symbols 3\n\nError Reading"},
      {"count 255, 255 values", "KOVA" + Bytes({0xFF}) + Ascending256().substr(0, 255),
       Opened() + "\nHeader is KOVA FP POS 4\nNo Of Symbols 256\n\nError Reading"},
  });
}

// A list whose length is not a power of two leaves codes without an entry: three values at width 2
// have codes 0 to 2, so code 3 must stop the run. The dots in each expected text come from the
// good codes before it.
TEST(VornuDecode, CodeWithoutEntryRejected) {
  // 16801 bytes of codes 0,1,2,0 then code 3: the writer has written its
  // first block (21 blocks of 3200 bytes, the first beyond the stream's
  // 64 KiB buffer) when the bad code comes.
  const std::string manyThenBad =
      "KOVA" + Bytes({2, 'a', 'b', 'c'}) + std::string(16801, '\x18') + Bytes({0xC0});
  // The same bad code amid long runs of good ones, where whole groups of
  // codes are decoded at once.
  const std::string badAmidGood = "KOVA" + Bytes({2, 'a', 'b', 'c'}) + std::string(100, '\x18') +
                                  Bytes({0x1B}) + std::string(100, '\x18') + Bytes({0x40});
  // 16801 bytes of four codes give 67204 output bytes, past 21 blocks of 3200. Then 0x1B is 00 01
  // 10 11, whose last code is bad. The archive has 37789 bytes, so about 44 per cent is read by
  // then, which shows as 9 of 20 dots.
  const std::string blockThenBadAmidGood = "KOVA" + Bytes({2, 'a', 'b', 'c'}) +
                                           std::string(16801, '\x18') + Bytes({0x1B}) +
                                           std::string(20979, '\x18');
  // 200 entries take width 8 and cover codes 0 to 199, so 0xC8, which is 200, is the first code
  // past the end.
  std::string list200;
  for (int v = 0; v < 200; ++v) list200 += static_cast<char>(v);
  const std::string logical = "\nLogical error";
  ExpectFailures({
      {"three values, first code 3", "KOVA" + Bytes({2, 'a', 'b', 'c', 0xC0}),
       UpToMeter(3, 8) + logical},
      {"three values, fourth code 3", "KOVA" + Bytes({2, 'a', 'b', 'c', 0x1B}),
       UpToMeter(3, 8) + "..." + logical},
      {"five values, third code 5",
       "KOVA" + Bytes({4, 'a', 'b', 'c', 'd', 'e', 0x06, 0x80}), UpToMeter(5, 10) + ".." + logical},
      {"200 values, code 200", "KOVA" + Bytes({199}) + list200 + Bytes({0x00, 0xC8}),
       UpToMeter(200, 205) + "." + logical},
      {"bad code after a whole output block", manyThenBad,
       UpToMeter(3, 8) + std::string(20, '.') + logical},
      {"bad code amid good ones", badAmidGood, UpToMeter(3, 8) + std::string(10, '.') + logical},
      {"bad code amid good ones after a whole output block", blockThenBadAmidGood,
       UpToMeter(3, 8) + std::string(9, '.') + logical},
  });
}

// A single entry gives width 0, where no code can be stored. The only such archive accepted is the
// 6-byte one listing 0x00, which restores an empty file; another value or a further byte, even a
// zero, is an error. The meter is already drawn when the run stops.
TEST(VornuDecode, WidthZeroArchivesOtherThanEmptyFileRejected) {
  const std::string logical = UpToMeter(1, 6) + "\nLogical error";
  ExpectFailures({
      {"one value 0x41, no codes", "KOVA" + Bytes({0, 0x41}), logical},
      {"one value 0x41, then a byte", "KOVA" + Bytes({0, 0x41, 0x00}), logical},
      {"empty-file archive followed by a byte", "KOVA" + Bytes({0, 0x00, 0x41}), logical},
      {"empty-file archive followed by a zero byte", "KOVA" + Bytes({0, 0x00, 0x00}), logical},
  });
}

// The archive here is a valid one for an empty file, so the missing argument is the only reason to
// fail.
TEST(VornuArgs, FewerThanTwoArgumentsRejected) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{}, std::vector<std::string>{"a.kova"}}) {
    SCOPED_TRACE(args.size());
    ScratchDir dir;
    WriteFile(dir / "a.kova", "KOVA" + Bytes({0, 0}));
    const RunResult r = Vornu(dir, args);
    EXPECT_EQ(r.out, Opening() + "\nInsufficient args");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(DirEntries(dir), std::vector<std::string>{"a.kova"});
  }
}

TEST(VornuFiles, MissingInputCreatesNoOutput) {
  ScratchDir dir;
  const RunResult r = Vornu(dir, {"missing.kova", "out"});
  // The newline closes the usage line on standard output; the system's message goes to standard
  // error.
  EXPECT_EQ(r.out, Opening() + "\n");
  EXPECT_EQ(r.err, "missing.kova: No such file or directory\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_FALSE(FileExists(dir / "out"));
}

// The archive is opened and reported before the output is tried. The final listing shows that the
// missing directory is not created either.
TEST(VornuFiles, OutputInMissingDirectory) {
  ScratchDir dir;
  WriteFile(dir / "a.kova", Bytes({'K', 'O', 'V', 'A', 2, 'a', 'b', 'c', 0x18, 0x40}));
  const RunResult r = Vornu(dir, {"a.kova", "nodir/out"});
  EXPECT_EQ(r.out, Opening() + "\na.kova opened successfully\n");
  EXPECT_EQ(r.err, "nodir/out: No such file or directory\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(DirEntries(dir), std::vector<std::string>{"a.kova"});
}

// The same name, another spelling of its path and a hard link all lead to one file. Comparing the
// names as text would catch only the first, and writing through any of them would destroy the
// archive being read.
TEST(VornuFiles, OutputNamingTheArchiveRefused) {
  ScratchDir dir;
  const std::string archive = Bytes({'K', 'O', 'V', 'A', 2, 'a', 'b', 'c', 0x18, 0x40});
  WriteFile(dir / "a.kova", archive);
  ASSERT_EQ(link((dir / "a.kova").c_str(), (dir / "link.kova").c_str()), 0);
  for (const char* output : {"a.kova", "./a.kova", "link.kova"}) {
    SCOPED_TRACE(output);
    // The three runs share one directory, which works only because a refused run leaves the
    // archive unchanged.
    const RunResult r = Vornu(dir, {"a.kova", output});
    EXPECT_EQ(r.out, Opening() + "\na.kova opened successfully\nInput and output are the same file");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(ReadFile(dir / "a.kova"), archive);
  }
}

// On Linux a directory can be opened for reading and fails only at the first read, so both files
// are reported as opened before the error. Even so, no "out" may remain afterwards.
TEST(VornuFiles, DirectoryAsArchive) {
  ScratchDir dir;
  std::filesystem::create_directory(dir / "d");
  const RunResult r = Vornu(dir, {"d", "out"});
  EXPECT_EQ(r.out, Opening() +
                       "\nd opened successfully\nout opened successfully"
                       "\nError reading from input stream");
  EXPECT_EQ(r.err, "d: Is a directory\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(DirEntries(dir), std::vector<std::string>{"d"});
}

// On Linux, /dev/full opens normally but fails writes with "No space left on device". The five
// decoded bytes are few enough that the error surfaces only at the end: the final position is
// printed, but no time line, and the status is 1.
TEST(VornuFiles, OutputThatCannotBeWritten) {
  if (!FileExists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  ScratchDir dir;
  WriteFile(dir / "a.kova", Bytes({'K', 'O', 'V', 'A', 2, 'a', 'b', 'c', 0x18, 0x40}));
  const RunResult r = Vornu(dir, {"a.kova", "/dev/full"});
  EXPECT_EQ(r.out, Opening() +
                       "\na.kova opened successfully\n/dev/full opened successfully"
                       "\nHeader is KOVA FP POS 4\nNo Of Symbols 3\n\nFP POS 8"
                       "\nDecompressing[                    ]\rDecompressing[..."
                       "\nFP POS 10\n");
  EXPECT_EQ(r.err, "/dev/full: No space left on device\n");
  EXPECT_EQ(r.status, 1);
}

}  // namespace
