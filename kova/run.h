// One FILE's run in each mode. Every function reports its own failure as
// "kova: NAME: reason" and returns false; a failed run leaves the files as
// they were.
#ifndef VORN_KOVA_RUN_H
#define VORN_KOVA_RUN_H

#include <string>

#include "engine/jobs/job.h"
#include "kova/options.h"

namespace kova {

class Source;
class Destination;

bool Compress(const Options& options, const std::string& file);
bool Restore(const Options& options, const std::string& file);
// Decodes the archive without writing anything; an `ok` line with -v.
bool Test(const Options& options, const std::string& file);
// Whether Test passed an archive of vorn's kind, which has no checks (so
// that -tv says what was not checked).
bool TestedUncheckedArchive();
// One line of --list (after ListHeader), from the header and the length.
void ListHeader();
bool List(const Options& options, const std::string& file);
// The --range pieces of one archive, to standard output.
bool Ranges(const Options& options, const std::string& file);
// Reads each --region-file ("-": standard input) into its regions, once
// for the run, since a pipe can be read only once; a file that can't be
// read is reported, its regions left out, and false returned.
bool LoadRegionFiles(Options& options);
// The --region pieces of one sequence archive, as samtools faidx prints
// them for the original file, to standard output (LoadRegionFiles first).
bool Regions(const Options& options, const std::string& file);
// The .fai that samtools faidx writes for the original file, to standard output.
bool Faidx(const Options& options, const std::string& file);

// What damage to vorn's archive means, in its head and list or in its codes.
inline constexpr char kDamagedHead[] =
    "damaged archive: its value list is cut short or bytes follow an empty file's list";
inline constexpr char kDamagedCodes[] = "damaged archive: a code has no listed value";

// Reports a failed job (a write failure as the output's, `damaged` for
// Status::kDamaged) and returns false; true for a job that succeeded.
bool ReportResult(const engine::Result& result, const Source& in, Destination* out, const char* damaged);

// After an output is in place: the -v line ("NAME: LINE, OUTPUT") and --rm.
bool Finish(const Options& options, const Source& in, const Destination& out, const std::string& line);

}  // namespace kova

#endif  // VORN_KOVA_RUN_H
