// Where a stream kova compresses is kept: the census comes before the
// first code, so the engine's job keeps the bytes of a pipe for the second
// pass in the file this opens (engine::Control::openSpool), a nameless one
// in $TMPDIR (else /tmp, engine::SpoolFolder), so that nothing is left
// behind however the run ends.
#ifndef VORN_KOVA_SPOOL_H
#define VORN_KOVA_SPOOL_H

namespace kova {

// A new nameless file in engine::SpoolFolder(), open for reading and
// writing, or -1 with errno set. Signals are held back while a file system
// without nameless files gives it a name for a moment.
int OpenSpool();

}  // namespace kova

#endif  // VORN_KOVA_SPOOL_H
