// The parts of vorn._vorn, the one extension module of the package: the
// functions its method table names and the types each part adds to it
// (module.cpp puts them together).
#ifndef VORN_PYTHON_MODULE_H
#define VORN_PYTHON_MODULE_H

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace vorn_python {

// In memory (in_memory.cpp): compress, decompress, restored_size.
PyObject* Compress(PyObject*, PyObject* args, PyObject* kwargs);
PyObject* Decompress(PyObject*, PyObject* data);
PyObject* RestoredSize(PyObject*, PyObject* data);

// Whole files (file_calls.cpp): compress_file, decompress_file.
PyObject* CompressFile(PyObject*, PyObject* args, PyObject* kwargs);
PyObject* DecompressFile(PyObject*, PyObject* args, PyObject* kwargs);

// The reader (reader.cpp): open, open_source, and the type vorn.Reader.
PyObject* Open(PyObject*, PyObject* arg);
PyObject* OpenSource(PyObject*, PyObject* source);
bool AddReader(PyObject* module);

// The records behind vorn.FastaFile (records.cpp) and vorn.FastxFile
// (fastq_records.cpp): the types _Records and _Fastq.
bool AddRecords(PyObject* module);
bool AddFastq(PyObject* module);

}  // namespace vorn_python

#endif  // VORN_PYTHON_MODULE_H
