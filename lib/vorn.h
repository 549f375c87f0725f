/* libvorn: the vorn archive format as a library.
 *
 * Two kinds of archive (vorn_kind). The plain kind, vorn's archive, is
 * "KOVA", a count byte (entries - 1), the byte-value list and the packed
 * codes: every byte of the original file replaced by its fixed-width code,
 * most significant bit first. It stores no length; whole zero codes that
 * end the last packed byte are fill. The sequence kind ("KOVS", kova's;
 * see "Sequence archives" below) holds a file as tables around such codes.
 * Every function here that reads an archive reads both kinds.
 *
 * Plain archives written here are byte for byte those that the vorn program
 * writes for the same bytes, and a plain archive restores here exactly as
 * vornu restores it; an archive of any kind written here is byte for byte
 * the one kova and the Python package write for the same bytes and kind. Byte i of the original is bits [i*b, i*b + b) of the packed
 * codes, so the reader below reads any range without decoding what comes
 * before it.
 *
 * Every function returns a status and nothing else reports: the library
 * keeps no global state, prints nothing and never ends the process.
 * Functions may be called at once from several threads on different
 * objects; one reader may serve several threads at once. Memory per call is
 * bounded and small (the file functions stream; on several threads their
 * chunk buffers take at most 20 MiB).
 */
#ifndef VORN_H
#define VORN_H

#include <stddef.h>
#include <stdint.h>

/* VORN_VERSION_MAJOR, _MINOR, _PATCH: the project's version, written by the
 * build from its CMake project() version. */
#include "vorn_version.h"

#if defined(VORN_BUILDING_LIBRARY) && defined(__GNUC__)
#define VORN_API __attribute__((visibility("default")))
#else
#define VORN_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
  VORN_OK = 0,
  VORN_ERROR_NOT_ARCHIVE,  /* shorter than the five header bytes, or not the magic */
  VORN_ERROR_DAMAGED,      /* a code without a listed value, a width-0 archive other than the
                              empty file's, a list cut short */
  VORN_ERROR_DST_TOO_SMALL,
  VORN_ERROR_RANGE,        /* offset/length past the restored size */
  VORN_ERROR_IO,           /* errno tells the system's reason */
  VORN_ERROR_CHANGED,      /* the input changed while it was being read: compressed, or an
                              archive cut short while it is restored or read */
  VORN_ERROR_NO_MEMORY,
  VORN_ERROR_ARGUMENT,     /* a NULL pointer where this header allows none, a kind that is
                              none of vorn_kind's */
  VORN_ERROR_NOT_SEQUENCE, /* records asked of a plain archive, or of a file that
                              samtools faidx would not index; a FASTQ read asked
                              of an archive of another kind */
  VORN_ERROR_NO_RECORD,    /* no record of that name (or a region that ends before it begins) */
  VORN_ERROR_REGION        /* not a region: text after the coordinates, an unmatched brace,
                              a name that is ambiguous */
} vorn_status;

/* NULL arguments: a buffer may be NULL when its size is 0 (src, archive,
 * dst with dst_capacity or length 0), and dst_size, vorn_restored_size's
 * size and a reader given to vorn_reader_size or vorn_reader_close may be
 * NULL. Any other NULL pointer is refused with VORN_ERROR_ARGUMENT before
 * anything is read, written or opened. */

/* A short English description of `status` (never NULL). */
VORN_API const char* vorn_status_text(vorn_status status);

/* The C name of `status` ("VORN_ERROR_DAMAGED"), or NULL for a number that
 * is no vorn_status of this version. */
VORN_API const char* vorn_status_name(vorn_status status);

/* The kinds of archive: what a compress writes (VORN_KIND_AUTO lets the
 * library choose) and what a reader has open.
 *   VORN_KIND_PLAIN     vorn's archive, as the vorn program writes it.
 *   VORN_KIND_SEQUENCE  the sequence archive in its lines layout: records,
 *                       fetched by name and region (FASTA files); it holds
 *                       any file.
 *   VORN_KIND_AUTO      the FASTQ archive for plain four-line FASTQ with a
 *                       record (where libvorn was built with libhtscodecs),
 *                       else the sequence archive in whichever of its
 *                       layouts is smaller for the file (the lines layout,
 *                       or the raw layout, which holds any file): what kova
 *                       writes without options. Every reader here reads the
 *                       FASTQ archive too; vorn_reader_kind says
 *                       VORN_KIND_PLAIN for it (its records are reads, not
 *                       the sequence kind's: see "FASTQ archives" below). */
typedef enum { VORN_KIND_PLAIN = 0, VORN_KIND_SEQUENCE = 1, VORN_KIND_AUTO = 2 } vorn_kind;

/* ---- In memory ---- */

/* The largest archive for `src_size` bytes: 5 + entries + src_size, with
 * entries at most 256. 0 when that does not fit in a size_t. */
VORN_API size_t vorn_compress_bound(size_t src_size);

/* Compresses `src_size` bytes at `src` into `dst`. On VORN_OK and on
 * VORN_ERROR_DST_TOO_SMALL, `*dst_size` (when `dst_size` is not NULL) is the
 * archive's size; with too small a `dst_capacity` nothing is written.
 * VORN_ERROR_CHANGED: `src` changed during the call (another thread wrote
 * it); `dst` then holds no archive. `src` may be NULL when `src_size` is 0. */
VORN_API vorn_status vorn_compress(const void* src, size_t src_size,
                                   void* dst, size_t dst_capacity, size_t* dst_size);

/* The archive of `src` of `kind` (VORN_ERROR_ARGUMENT for a value that is
 * none of vorn_kind's), otherwise as vorn_compress, which is this with
 * VORN_KIND_PLAIN. The sequence kinds have no bound known before the
 * bytes are counted: a call with a `dst_capacity` too small (0 with a NULL
 * `dst`, say) gives VORN_ERROR_DST_TOO_SMALL and the size in `*dst_size`
 * for a second call. VORN_ERROR_NOT_SEQUENCE: see VORN_KIND_SEQUENCE. */
VORN_API vorn_status vorn_compress_kind(const void* src, size_t src_size, void* dst,
                                        size_t dst_capacity, size_t* dst_size, vorn_kind kind);

/* The size of the file that `archive` restores. Of a plain archive, from
 * its length, the code width and its last byte, without decoding the
 * codes: VORN_OK does not promise that every code has a listed value
 * (vorn_decompress checks); of a sequence archive, from its tables, which
 * are read and checked. `*size` is set unless `size` is NULL. */
VORN_API vorn_status vorn_restored_size(const void* archive, size_t archive_size, uint64_t* size);

/* Restores `archive` (either kind) into `dst`. The checks run in this
 * order: the header (VORN_ERROR_NOT_ARCHIVE), the list and the width, or a
 * sequence archive's tables (VORN_ERROR_DAMAGED), the room
 * (VORN_ERROR_DST_TOO_SMALL), the codes (VORN_ERROR_DAMAGED). On VORN_OK
 * and on VORN_ERROR_DST_TOO_SMALL, `*dst_size` (when not NULL) is the
 * restored size. After VORN_ERROR_DAMAGED the contents of `dst` are
 * unspecified. No byte is read outside the archive or written outside
 * `dst_capacity`. */
VORN_API vorn_status vorn_decompress(const void* archive, size_t archive_size,
                                     void* dst, size_t dst_capacity, size_t* dst_size);

/* ---- Files (paths) ----
 * With the programs' safety: an output that names the input file (also
 * through links or another spelling) is refused with VORN_ERROR_IO and
 * errno EINVAL, before anything is written; the output is replaced only
 * when the whole archive or file has been written, so after a failure an
 * existing output is as it was. vorn_compress_file reads its input twice:
 * an input that can't be read again from its start (a pipe) gives
 * VORN_ERROR_IO with errno ESPIPE, before anything is read. An input edited
 * in place between the passes (its size, inode, device, modification or
 * change time differ after the second) gives VORN_ERROR_CHANGED.
 * Writing never raises SIGPIPE or SIGXFSZ in the caller: an output pipe
 * whose reader left gives VORN_ERROR_IO with errno EPIPE, a write past the
 * file-size limit (RLIMIT_FSIZE) errno EFBIG.
 * The new contents go to a temporary file in the output's folder that has
 * no name (O_TMPFILE), so a process that dies during the call leaves
 * nothing. Where the file system (or a missing /proc) does not allow that,
 * the temporary file is hidden: ".NAME.XXXXXXXXXXXX" beside the output
 * NAME (".vorn.XXXXXXXXXXXX" for a long NAME), 12 random letters and digits,
 * removed on every return. The library installs no signal handlers: a
 * process that a signal ends during the call (SIGTERM, SIGHUP, SIGKILL, ...)
 * leaves that file behind there. A host that may die so and writes to such
 * file systems removes those names on a signal itself, or after a restart. */
VORN_API vorn_status vorn_compress_file(const char* input, const char* output);
VORN_API vorn_status vorn_decompress_file(const char* input, const char* output);

/* The same with a thread count: 0 takes the environment variable
 * VORN_THREADS (a whole number; 0, unset or not a number: automatic, what
 * measures best for the file's size and this machine), 1 runs on the
 * calling thread alone, N uses at most N threads (16 at most). A regular
 * file of 64 MiB or more to compress (an archive of 128 MiB or more of
 * restored bytes) is read in chunks of 1 MiB on worker threads,
 * each written at its place in a regular output (in order by the calling
 * thread into anything else); no thread outlives the call.
 * The archive or file written, and the status, are the same for every
 * count, but for an archive cut short while it is restored on several
 * threads: the chunks' reads find it shorter than its codes, which gives
 * VORN_ERROR_CHANGED (on one thread the restore ends where the archive
 * now ends). vorn_compress_file and vorn_decompress_file are these with 0.
 * The restores read archives of both kinds (a sequence archive is restored
 * on the calling thread; one that is not a regular file is first copied
 * into a nameless file in $TMPDIR, else /tmp). vorn_compress_file and
 * vorn_compress_file_threads write the plain kind. */
VORN_API vorn_status vorn_compress_file_threads(const char* input, const char* output,
                                                unsigned threads);
VORN_API vorn_status vorn_decompress_file_threads(const char* input, const char* output,
                                                  unsigned threads);

/* vorn_compress_file_threads writing the archive of `kind` (see vorn_kind;
 * VORN_ERROR_ARGUMENT for a value that is none of them): the same safety,
 * threads (the sequence kind's passes run in chunks on them too) and
 * statuses; VORN_ERROR_NOT_SEQUENCE for VORN_KIND_SEQUENCE over a file it
 * can't hold, before the output is opened. */
VORN_API vorn_status vorn_compress_file_kind(const char* input, const char* output,
                                             unsigned threads, vorn_kind kind);

/* ---- Random access to an archive file ---- */

typedef struct vorn_reader vorn_reader;

/* Opens the archive at `path` (a regular file or a block device) and reads
 * its header, list and last byte. On success `*reader` is set; on failure
 * it is set to NULL (`reader` itself may not be NULL). */
VORN_API vorn_status vorn_reader_open(const char* path, vorn_reader** reader);

/* Bytes of the restored file; 0 for NULL. */
VORN_API uint64_t vorn_reader_size(const vorn_reader* reader);

/* Restores the `length` bytes from `offset` into `dst`, reading only the
 * archive bytes that hold them (pread; nothing is shared between calls but
 * the open descriptor, so several threads may read through one reader at
 * once). VORN_ERROR_RANGE when the range ends past vorn_reader_size (an
 * empty range at the end is fine); VORN_ERROR_DAMAGED when a code in the
 * range has no listed value; VORN_ERROR_CHANGED when the file has become
 * shorter since it was opened and the range's bytes are gone;
 * VORN_ERROR_IO when the file can't be read. */
VORN_API vorn_status vorn_reader_read(vorn_reader* reader, uint64_t offset, void* dst,
                                      size_t length);

/* Closes the file and frees the reader; NULL is ignored. */
VORN_API void vorn_reader_close(vorn_reader* reader);

/* ---- Sequence archives ----
 * The second kind of archive ("KOVS"), which kova writes without options
 * (VORN_KIND_AUTO) and for FASTA files with --sequence: the reader above
 * opens both kinds, and reads any range of either from the archive bytes
 * that hold it. Of a sequence archive it also gives the records as
 * samtools faidx indexes the file it restores (the .fai's names and
 * lengths), and their bases by name and coordinates or by a region in
 * samtools' syntax. The index is built from the archive's tables at the
 * first call that needs it; every function may be called by several
 * threads at once on one reader. */

/* The kind of archive the reader has open (VORN_KIND_PLAIN for NULL; never
 * VORN_KIND_AUTO). */
VORN_API vorn_kind vorn_reader_kind(const vorn_reader* reader);

/* The number of records. VORN_ERROR_NOT_SEQUENCE for a plain archive or a
 * file that samtools faidx would refuse to index (lines of different
 * lengths in a record, a sequence line outside a record, a last record
 * without sequence); VORN_ERROR_DAMAGED or VORN_ERROR_IO when reading the
 * archive fails. Of a FASTQ archive: its reads, every one (also those
 * whose name an earlier read has); the call reads every read's name and
 * length from the archive (its bases and qualities are not decoded, each
 * block's data is checked) and keeps them while the reader is open, so
 * that after VORN_OK, as for a sequence archive, vorn_reader_record fails
 * only for an index past the count; VORN_ERROR_DAMAGED when a block of
 * the archive fails its checks (vorn_reader_fastq_record still reads the
 * reads of the other blocks). */
VORN_API vorn_status vorn_reader_records(vorn_reader* reader, size_t* count);

/* Record `index`'s name (NUL-terminated, valid while the reader is open;
 * either pointer may be NULL) and length in bases. VORN_ERROR_RANGE for
 * an index past the count. Of a FASTQ archive, read `index`'s name (its
 * header up to the first space or tab) and length in bases, as
 * vorn_reader_records reads them. */
VORN_API vorn_status vorn_reader_record(vorn_reader* reader, size_t index, const char** name,
                                        uint64_t* length);

/* The bases [begin, end) (0-based, end excluded; both cut at the record's
 * length, so UINT64_MAX reads to its end) of the record called `name`,
 * into `dst`. `*length` (unless NULL) is the number of bases, also with
 * VORN_ERROR_DST_TOO_SMALL, when nothing is written. VORN_ERROR_NO_RECORD:
 * no record of that name; VORN_ERROR_RANGE: begin past end. */
VORN_API vorn_status vorn_reader_fetch(vorn_reader* reader, const char* name, uint64_t begin,
                                       uint64_t end, void* dst, size_t capacity, size_t* length);

/* Of a FASTQ archive, vorn_reader_fetch reads the bases of the first read
 * called `name`, found by the archive's name index (it decodes the blocks
 * that the name's hash points to, not every name). */

/* The bases of `region` as samtools faidx reads it: NAME, NAME:BEG,
 * NAME:BEG-END (1-based, inclusive, commas allowed in numbers), {NAME}:...
 * for a name that holds a colon; a region past the end is cut at it.
 * VORN_ERROR_REGION for bad syntax, VORN_ERROR_NO_RECORD for an unknown
 * name; otherwise as vorn_reader_fetch. */
VORN_API vorn_status vorn_reader_fetch_region(vorn_reader* reader, const char* region, void* dst,
                                              size_t capacity, size_t* length);

/* ---- FASTQ archives ----
 * The FASTQ archive ("KOVQ"), which VORN_KIND_AUTO writes for plain
 * four-line FASTQ: the reader above opens it and reads any range of the
 * file, vorn_reader_records counts its reads, and vorn_reader_record,
 * vorn_reader_fetch and vorn_reader_fetch_region read their names, lengths
 * and bases as for a sequence archive's records. The calls below give a
 * whole read, by its number (from 0, in the file's order) or by its name,
 * decoding only the block of reads that holds it. Reads of two archives
 * written from the two files of a pair (R1, R2) have the same numbers.
 *
 * A read comes in its four parts rather than as its lines: the parts are
 * what a caller uses, and the lines' spelling (CR LF ends, a '+' line that
 * repeats the header) is the file's, which vorn_reader_read gives. */
typedef struct {
  const char* name;     /* the header after '@' up to the first space or tab */
  size_t name_length;
  const char* comment;  /* the rest of the header after that space or tab; "" for none */
  size_t comment_length;
  const char* sequence; /* the bases, as the file holds them */
  size_t sequence_length;
  const char* quality;  /* the qualities, as many as the bases */
  size_t quality_length;
} vorn_fastq_record;

/* Read `number` into `dst`: its name, comment, sequence and quality, each
 * followed by a NUL, the four pointers of `*record` into `dst` (valid
 * while `dst` is, whether the reader is open or not: they point at nothing
 * of the reader's), the lengths without the NULs (a part may itself hold a
 * NUL byte; the lengths are exact). `*size` (unless NULL) is the bytes the
 * read takes in `dst`, its four parts' lengths plus 4, also with
 * VORN_ERROR_DST_TOO_SMALL, when nothing is written: a first call with
 * `capacity` 0 (and a NULL `dst`) asks for it. `record` may not be NULL;
 * after any failure it holds NULL pointers and lengths 0.
 * VORN_ERROR_NOT_SEQUENCE: the reader's archive is not a FASTQ archive;
 * VORN_ERROR_RANGE: `number` is not less than vorn_reader_records' count;
 * VORN_ERROR_DAMAGED: the read's block fails its checks (the archive's
 * head and tables were checked by vorn_reader_open); VORN_ERROR_IO,
 * VORN_ERROR_CHANGED and VORN_ERROR_NO_MEMORY as vorn_reader_read. The
 * reader may serve several threads at once. */
VORN_API vorn_status vorn_reader_fastq_record(vorn_reader* reader, size_t number, void* dst,
                                              size_t capacity, size_t* size,
                                              vorn_fastq_record* record);

/* The first read (the one of the smallest number) whose name is `name`
 * (NUL-terminated; the name as vorn_fastq_record's, without '@' and
 * comment), found by the archive's name index; its number into `*number`
 * (unless NULL) on VORN_OK and VORN_ERROR_DST_TOO_SMALL. Otherwise as
 * vorn_reader_fastq_record, VORN_ERROR_NO_RECORD for a name that no read
 * has. */
VORN_API vorn_status vorn_reader_fastq_find(vorn_reader* reader, const char* name, void* dst,
                                            size_t capacity, size_t* size,
                                            vorn_fastq_record* record, size_t* number);

#ifdef __cplusplus
}
#endif

#endif /* VORN_H */
