// Archives read through a Python source (sources.h).
#include "sources.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <vector>

#include "arguments.h"
#include "engine/format/archive.h"
#include "engine/jobs/job.h"
#include "errors.h"
#include "source_tables.h"

namespace vorn_python {
namespace {

// Codes restored per call to read_at: a range up to this size takes one
// call, so that a remote slice is one request for the bytes that hold it.
constexpr uint64_t kSourceChunkCodes = uint64_t{8} << 20;

// Decoding a range this large releases the GIL (taken back for each call
// to read_at).
constexpr size_t kDecodeWithoutGil = size_t{1} << 16;

// A plain archive's packed bytes for the engine's positioned decode
// (engine::DecodeCodesAt), which asks for them in order, a small chunk at a
// time: they come from read_at a window at a time, the bytes of up to
// kSourceChunkCodes codes, cut at `end`, the last byte the read needs.
class PackedWindow {
 public:
  PackedWindow(const SourceArchive& archive, uint64_t end, PyObject* path)
      : archive_(archive), end_(end), path_(path) {}

  // Releases the GIL for the decode; each fetch takes it for its call.
  void ReleaseGil() { state_ = PyEval_SaveThread(); }
  void TakeGil() {
    PyEval_RestoreThread(state_);
    state_ = nullptr;
  }

  // engine::PackedRead: exactly `n` bytes at archive offset `offset`.
  engine::Status Read(uint8_t* dst, size_t n, uint64_t offset) {
    if (offset < start_ || offset + n > start_ + bytes_.size()) {
      const engine::Status status = Fetch(offset, n);
      if (status != engine::Status::kOk) return status;
    }
    std::memcpy(dst, bytes_.data() + (offset - start_), n);
    return engine::Status::kOk;
  }

 private:
  // The window from `offset`, at least `n` bytes; Status::kIo with the
  // exception set when read_at raised or gave fewer.
  engine::Status Fetch(uint64_t offset, size_t n) {
    const uint64_t most = engine::PackedBytes(kSourceChunkCodes, archive_.width);
    const auto size = static_cast<size_t>(std::max<uint64_t>(n, std::min(most, end_ - offset)));
    if (state_ != nullptr) PyEval_RestoreThread(state_);
    bool fetched = false;
    try {
      bytes_.resize(size);
      fetched = FetchFromSource(archive_.source, offset, size, bytes_.data(), path_);
    } catch (const std::bad_alloc&) {
      PyErr_NoMemory();
    }
    if (state_ != nullptr) state_ = PyEval_SaveThread();
    if (!fetched) {
      bytes_.clear();
      return engine::Status::kIo;
    }
    start_ = offset;
    return engine::Status::kOk;
  }

  const SourceArchive& archive_;
  const uint64_t end_;
  PyObject* const path_;
  PyThreadState* state_ = nullptr;  // while the GIL is released
  uint64_t start_ = 0;
  std::vector<uint8_t> bytes_;
};

// Restores `length` bytes from `offset` of a plain archive by the engine's
// positioned decode over the source's bytes.
bool ReadPlain(const SourceArchive& archive, uint64_t offset, uint8_t* out, size_t length,
               PyObject* path) {
  const uint64_t end = archive.codesAt + engine::PackedBytes(offset + length, archive.width);
  PackedWindow window(archive, end, path);
  const auto read = [&window](uint8_t* dst, size_t n, uint64_t at) {
    return window.Read(dst, n, at);
  };
  engine::Status status;
  if (length >= kDecodeWithoutGil) {
    window.ReleaseGil();
    status = engine::DecodeCodesAt(*archive.decoder, archive.codesAt, offset, length, out, read);
    window.TakeGil();
  } else {
    status = engine::DecodeCodesAt(*archive.decoder, archive.codesAt, offset, length, out, read);
  }
  if (status == engine::Status::kOk) return true;
  if (!PyErr_Occurred()) RaiseStatus(PublicStatus(status));  // a code without a value; else read_at's exception
  return false;
}

// A sequence archive's tables through `source`, or null with an exception set.
SourceArchive* OpenSequenceSource(PyObject* source, PyObject* name, uint64_t archiveSize) {
  auto* archive = new (std::nothrow) SourceArchive(source, name);
  if (archive != nullptr) archive->sequence.reset(new (std::nothrow) engine::SequenceArchive);
  if (archive == nullptr || !archive->sequence) {
    delete archive;
    PyErr_NoMemory();
    return nullptr;
  }
  const vorn_status status = PublicStatus(archive->sequence->Open(
      [archive](uint8_t* dst, size_t n, uint64_t offset) {
        return FetchFromSource(archive->source, offset, n, dst, archive->name) ? engine::Status::kOk
                                                                               : engine::Status::kIo;
      },
      archiveSize));
  if (status == VORN_OK && TellTablesAt(source, *archive->sequence)) return archive;
  if (status == VORN_OK) {  // cache_from raised
    delete archive;
    return nullptr;
  }
  if (!PyErr_Occurred()) RaiseFailure(status, errno, name);  // else read_at's own exception
  delete archive;
  return nullptr;
}

// A FASTQ archive read from a source; not an archive where the kind is not linked.
SourceArchive* OpenFastqSource(PyObject* source, PyObject* name, uint64_t archiveSize) {
  const engine::FastqKind* kind = engine::LinkedFastqKind();
  if (kind == nullptr) {
    RaiseStatus(VORN_ERROR_NOT_ARCHIVE);
    return nullptr;
  }
  auto* archive = new (std::nothrow) SourceArchive(source, name);
  if (archive == nullptr) {
    PyErr_NoMemory();
    return nullptr;
  }
  const vorn_status status = PublicStatus(kind->openReadAt(
      [archive](uint8_t* dst, size_t n, uint64_t offset) {
        return FetchFromSource(archive->source, offset, n, dst, archive->name) ? engine::Status::kOk
                                                                               : engine::Status::kIo;
      },
      archiveSize, archive->fastq));
  if (status == VORN_OK) return archive;
  if (!PyErr_Occurred()) RaiseFailure(status, errno, name);  // else read_at's own exception
  delete archive;
  return nullptr;
}

// A plain archive (or no archive) whose first min(archiveSize,
// kLongestHead) bytes are at `head`: its facts by the engine's rules, from the head and the last byte,
// fetched where the layout says there are packed bytes.
SourceArchive* OpenPlainSource(PyObject* source, PyObject* name, const uint8_t* head,
                               uint64_t archiveSize, uint64_t& length) {
  engine::Layout layout;
  uint8_t last = 0;
  if (engine::ReadLayout(head, archiveSize, layout) == engine::Status::kOk && layout.codeBytes > 0 &&
      !FetchFromSource(source, archiveSize - 1, 1, &last, name)) {
    return nullptr;
  }
  engine::ArchiveFacts facts;
  const vorn_status status = PublicStatus(engine::ArchiveFactsFrom(head, archiveSize, last, facts));
  if (status != VORN_OK) {
    RaiseStatus(status);
    return nullptr;
  }
  uint16_t symbolOf[256];
  engine::IndexSymbols(facts.layout, symbolOf);
  auto* archive = new (std::nothrow) SourceArchive(source, name, facts.layout, symbolOf);
  if (archive == nullptr) {
    PyErr_NoMemory();
    return nullptr;
  }
  length = facts.restored;
  return archive;
}

}  // namespace

bool FetchFromSource(PyObject* source, uint64_t offset, size_t length, uint8_t* dst,
                     PyObject* path) {
  PyObject* got = PyObject_CallMethod(source, "read_at", "KK",
                                      static_cast<unsigned long long>(offset),
                                      static_cast<unsigned long long>(length));
  if (got == nullptr) return false;
  bool complete = false;
  {
    View view;  // released before the object it views
    if (view.Get(got, PyBUF_SIMPLE)) {
      const auto n = static_cast<size_t>(view.view.len);
      if (n == length) {
        std::memcpy(dst, view.view.buf, length);
        complete = true;
      } else if (n > length) {
        PyErr_SetString(PyExc_ValueError, "read_at returned more bytes than asked");
      } else {
        RaiseShrank(path);
      }
    }
  }
  Py_DECREF(got);
  return complete;
}

bool SourceSize(PyObject* source, uint64_t& size) {
  PyObject* value = PyObject_GetAttrString(source, "size");
  if (value == nullptr) return false;
  const bool ok = ToOffset(value, "size", size);
  Py_DECREF(value);
  return ok;
}

SourceArchive* OpenSourceArchive(PyObject* source, PyObject* name, uint64_t archiveSize,
                                 uint64_t& length) {
  uint8_t head[engine::kLongestHead];
  const size_t headSize = static_cast<size_t>(std::min<uint64_t>(archiveSize, sizeof head));
  if (!FetchFromSource(source, 0, headSize, head, name)) return nullptr;
  const std::optional<engine::ArchiveKind> kind = engine::KindOfHead(head, headSize);
  SourceArchive* archive = nullptr;
  if (kind == engine::ArchiveKind::kSequence) {
    archive = OpenSequenceSource(source, name, archiveSize);
    if (archive != nullptr) length = archive->sequence->size();
  } else if (kind == engine::ArchiveKind::kFastq) {
    archive = OpenFastqSource(source, name, archiveSize);
    if (archive != nullptr) length = archive->fastq->size();
  } else {
    archive = OpenPlainSource(source, name, head, archiveSize, length);
  }
  return archive;
}

bool ReadFromSource(const SourceArchive& archive, uint64_t offset, uint8_t* out, size_t length,
                    PyObject* path) {
  if (!archive.sequence && !archive.fastq) return ReadPlain(archive, offset, out, length, path);
  const vorn_status status = PublicStatus(archive.sequence ? archive.sequence->Read(offset, out, length)
                                              : archive.fastq->Read(offset, out, length));
  if (status == VORN_OK) return true;
  if (!PyErr_Occurred()) RaiseReadFailure(status, errno, path);  // else read_at's own exception
  return false;
}

}  // namespace vorn_python
