// Archives read through a Python object instead of a descriptor (a file
// object, a remote file): `source.read_at(offset, length)` returns the
// archive bytes there, fewer only where the archive ends; `source.size` is
// the archive's length and `source.name` what the reader shows. The layout
// rules and the decoding are the engine's, as in libvorn's reader; only the
// bytes come from Python, with the GIL held. A sequence or FASTQ archive is
// the engine's over the same reads (its every read comes from the call that
// holds the GIL).
#ifndef VORN_PYTHON_SOURCES_H
#define VORN_PYTHON_SOURCES_H

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "engine/format/codes.h"
#include "engine/fastq/fastq_kind.h"
#include "engine/sequence/sequence.h"

namespace vorn_python {

struct SourceArchive {
  // A plain archive.
  SourceArchive(PyObject* object, PyObject* shown, const engine::Layout& layout,
                const uint16_t (&symbolOf)[256])
      : source(object),
        name(shown),
        width(layout.width),
        codesAt(layout.codesAt),
        decoder(std::in_place, symbolOf, static_cast<int16_t>(layout.width)) {}
  // A sequence or FASTQ archive: its opener loads it next.
  SourceArchive(PyObject* object, PyObject* shown) : source(object), name(shown) {}
  // References of their own, taken by the opener, released by the reader's close.
  PyObject* source;
  PyObject* name;
  const int width = 0;
  const uint64_t codesAt = 0;  // offset of the packed codes in the archive
  const std::optional<engine::CodeDecoder> decoder;  // a plain archive's
  std::unique_ptr<engine::SequenceArchive> sequence;  // a sequence archive's
  std::unique_ptr<engine::FastqSource> fastq;         // a FASTQ archive's
};

// Exactly `length` archive bytes at `offset` from `source.read_at` into
// `dst`; false with an exception set (the shrank error, naming `path`, when
// fewer came).
bool FetchFromSource(PyObject* source, uint64_t offset, size_t length, uint8_t* dst,
                     PyObject* path);

// The archive's length from a source: its `size`, an int >= 0.
bool SourceSize(PyObject* source, uint64_t& size);

// The archive of `archiveSize` bytes that `source` reads, of the kind its
// magic says, and `length`, the size of the file it restores; null with an
// exception set. The archive does not yet own references to `source` and
// `name`.
SourceArchive* OpenSourceArchive(PyObject* source, PyObject* name, uint64_t archiveSize,
                                 uint64_t& length);

// Restores `length` bytes from `offset` of a source's archive into `out`;
// false with an exception set (naming `path`).
bool ReadFromSource(const SourceArchive& archive, uint64_t offset, uint8_t* out, size_t length,
                    PyObject* path);

}  // namespace vorn_python

#endif  // VORN_PYTHON_SOURCES_H
