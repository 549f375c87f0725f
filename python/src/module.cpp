// vorn._vorn: the Python module over libvorn, the package's one extension
// module. Every function here turns Python objects into the library's
// arguments and its status into a result or an exception (errors.h, the
// one translation); the format itself lives in the engine, under libvorn.
// A reader over a Python source (a file object, a remote file) takes the
// layout rules and the decoding from the engine too; only its bytes come
// from Python. Its parts: in_memory.cpp (compress, decompress,
// restored_size), file_calls.cpp (compress_file, decompress_file),
// reader.cpp and sources.cpp (vorn.Reader), records.cpp and
// fastq_records.cpp (the records behind vorn.FastaFile and vorn.FastxFile).
//
// The GIL is released around every library call that reads or writes the
// data or the disk, so that threads compress, restore and read at once.
#include "errors.h"
#include "lib/vorn.h"
#include "module.h"

namespace vorn_python {
namespace {

PyMethodDef kMethods[] = {
    {"compress", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(Compress)),
     METH_VARARGS | METH_KEYWORDS,
     "compress(data, /, *, kind='auto')\n--\n\n"
     "The archive of `data` (any contiguous bytes-like object) as bytes, of `kind`:\n"
     "'auto' (the default) the sequence kind in whichever of its layouts is smaller\n"
     "(what kova writes), 'sequence' its lines layout (records, for vorn.FastaFile),\n"
     "'plain' vorn's archive, byte for byte the one the vorn program writes. The same\n"
     "bytes as libvorn and kova write for that kind; ValueError for another kind.\n"
     "vorn.Error with status VORN_ERROR_CHANGED when another thread changed `data`\n"
     "during the call."},
    {"decompress", Decompress, METH_O,
     "decompress(archive, /)\n--\n\n"
     "The bytes that `archive` (any bytes-like object, either kind) restores; a\n"
     "plain archive exactly as vornu restores it.\n"
     "vorn.NotArchiveError without the header, vorn.DamagedError for an archive\n"
     "that can't be restored."},
    {"restored_size", RestoredSize, METH_O,
     "restored_size(archive, /)\n--\n\n"
     "The size (an int) of the file that `archive` restores: a plain archive's from\n"
     "its header and its length alone (the codes are checked by decompress), a\n"
     "sequence archive's from its tables."},
    {"compress_file", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(CompressFile)),
     METH_VARARGS | METH_KEYWORDS,
     "compress_file(src, dst, threads=0, *, exclusive=False, kind='auto')\n--\n\n"
     "Compresses the file `src` into the archive `dst` (str, bytes or\n"
     "os.PathLike), of `kind` as compress has it, with the vorn program's safety: `dst` naming `src` is\n"
     "refused (OSError EINVAL, \"is the input file\"), and an existing `dst` is\n"
     "replaced, as the library does, only once the archive is complete; after a\n"
     "failure it is as it was. `src` is read twice, so it can't be a pipe.\n"
     "threads: 0 automatic (or VORN_THREADS), 1 the calling thread alone, N at\n"
     "most N. exclusive=True keeps an existing `dst` (FileExistsError), also one\n"
     "made during the call: the new file is linked in only where nothing is.\n"
     "OSError (with the paths) when a file can't be opened, read or written.\n\n"
     "Ctrl-C, or any signal whose Python handler raises, ends the call within\n"
     "100 ms with that exception (KeyboardInterrupt): the work stops, `dst`\n"
     "is as it was and nothing is left beside it.\n\n"
     "The new file is written beside `dst` without a name (O_TMPFILE); on a file\n"
     "system without unnamed files it has a hidden one (.NAME.XXXXXXXXXXXX),\n"
     "removed by every failure and exception, but left if the process dies by a\n"
     "signal during the call (SIGKILL, or SIGTERM and SIGHUP, which end Python by\n"
     "default): a program that may be ended so turns those signals into an\n"
     "exception (signal.signal(signal.SIGTERM, handler) raising SystemExit)."},
    {"decompress_file",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(DecompressFile)),
     METH_VARARGS | METH_KEYWORDS,
     "decompress_file(src, dst, threads=0, *, exclusive=False)\n--\n\n"
     "Restores the archive `src` into the file `dst`, with the safety, the\n"
     "threads, `exclusive`, the signals and the temporary file of\n"
     "compress_file (an existing `dst` is replaced once the file is\n"
     "complete); `src` may be a pipe or a\n"
     "FIFO, which the calling thread reads itself so that Ctrl-C ends the call\n"
     "also while its writer stalls. An archive cut short during the call raises\n"
     "vorn.Error \"archive changed (shrank) while it was read\"."},
    {"open", Open, METH_O,
     "open(path, /)\n--\n\n"
     "A vorn.Reader of the archive file at `path` (str, bytes or os.PathLike; a\n"
     "regular file or a block device).\n"
     "OSError when it can't be opened, vorn.NotArchiveError or vorn.DamagedError\n"
     "when its header is not an archive's (a character device such as /dev/null\n"
     "without the magic: NotArchiveError)."},
    {"open_source", OpenSource, METH_O,
     "open_source(source, /)\n--\n\n"
     "A vorn.Reader of an archive read through `source`: `source.size` its\n"
     "length, `source.read_at(offset, length)` its bytes there (bytes-like, fewer\n"
     "only where it ends), `source.name` what the reader shows as its path.\n"
     "read_at is called with the GIL held, from every thread that reads."},
    {"_raise_status", RaiseForTests, METH_VARARGS,
     "_raise_status(status, errno, /)\n--\n\n"
     "For the tests: raises what a call that returned the vorn_status number\n"
     "`status` raises."},
    {nullptr, nullptr, 0, nullptr}};

PyModuleDef kModule = {PyModuleDef_HEAD_INIT, "vorn._vorn",
                       "The C extension behind the vorn package (see help(vorn)).", -1, kMethods,
                       nullptr, nullptr, nullptr, nullptr};

bool AddVersion(PyObject* module) {
  PyObject* version = PyUnicode_FromFormat("%d.%d.%d", VORN_VERSION_MAJOR, VORN_VERSION_MINOR,
                                           VORN_VERSION_PATCH);
  const bool added = version != nullptr && PyModule_AddObjectRef(module, "__version__", version) == 0;
  Py_XDECREF(version);
  return added;
}

}  // namespace
}  // namespace vorn_python

PyMODINIT_FUNC PyInit__vorn() {
  using namespace vorn_python;
  PyObject* module = PyModule_Create(&kModule);
  if (module == nullptr) return nullptr;
  if (!AddReader(module) || !AddErrors(module) || !AddVersion(module) || !AddRecords(module) ||
      !AddFastq(module)) {
    Py_DECREF(module);
    return nullptr;
  }
  return module;
}
