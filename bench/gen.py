#!/usr/bin/env python3
"""Benchmark inputs, reproducible from a seed.

Kinds (distinct byte values -> vorn's code width):
  bits    '0','1', no line breaks           (2 values, width 1)
  acgt    'A','C','G','T', no line breaks   (4 values, width 2)
  dna     'A','C','G','T' in lines of 80    (5 values, width 3)
  digits  '0'-'9' in lines of 60            (11 values, width 4)
  lower   'a'-'z' and space in lines of 70  (28 values, width 5)
  alnum   'A'-'Z','a'-'z','0'-'9' in lines of 76  (63 values, width 6)
  text    printable ASCII 0x20-0x7E in lines of 0-119 characters (96 values, width 7)
  random  uniform random bytes              (256 values, width 8)
  man     the machine's manual pages unpacked (real text), repeated to size
  genome  a genome-like FASTA: 27 records with descriptions in their headers,
          lines of 60, soft-masked (lowercase) runs over about half the bases,
          N runs at the ends and inside (the sequence archive: 2 bits a base)
  rare    digits in lines of 60 with three dozen letters among them (17+
          values: width 5 in vorn's archive, 4 in the sequence archive)

Every kind draws from random.Random(seed, kind), whose byte stream is fixed
across Python versions (randbytes is built on getrandbits), so the same seed and
size give the same file. Characters are drawn without bias: raw bytes outside
the largest multiple of the alphabet's size are dropped, not folded.

Usage: gen.py KIND BYTES SEED OUTPUT
"""
import hashlib
import os
import random
import sys

KINDS = {
    # kind: (alphabet, line length, 0 for none, None for random lengths; None for raw bytes)
    "bits": (b"01", 0),
    "acgt": (b"ACGT", 0),
    "dna": (b"ACGT", 80),
    "digits": (b"0123456789", 60),
    "lower": (b"abcdefghijklmnopqrstuvwxyz ", 70),
    "alnum": (bytes(range(0x41, 0x5B)) + bytes(range(0x61, 0x7B)) + b"0123456789", 76),
    "text": (bytes(range(0x20, 0x7F)), None),
    "random": (None, None),
    "man": ("man", None),
    "genome": ("genome", 60),
    "rare": ("rare", 60),
}
KIND_SEED = {"digits": 1, "dna": 2, "text": 3, "random": 4, "bits": 5, "acgt": 6, "lower": 7,
             "alnum": 8, "man": 9, "genome": 10, "rare": 11}
GEN_VERSION = 2
MAN_ROOT = "/usr/share/man"


def _manual_pages(limit):
    """The manual pages under MAN_ROOT unpacked, in name order, up to limit bytes."""
    import gzip
    paths = []
    for root, _dirs, files in os.walk(MAN_ROOT):
        paths += [os.path.join(root, f) for f in files]
    parts, have = [], 0
    for path in sorted(paths):
        if have >= limit:
            break
        try:
            with open(path, "rb") as f:
                data = f.read()
            if path.endswith(".gz"):
                data = gzip.decompress(data)
        except (OSError, EOFError, gzip.BadGzipFile):
            continue
        parts.append(data)
        have += len(data)
    return b"".join(parts)


# The most bytes drawn at once (random.randbytes takes fewer than 2^28);
# inputs up to 100 MB never reach it, so their bytes stay as they were.
MOST_DRAWN = 200 * 10**6


def _randbytes(rng, count):
    """count random bytes, drawn in pieces of at most MOST_DRAWN (a multiple of
    4, so the stream is that of a single draw)."""
    if count <= MOST_DRAWN:
        return rng.randbytes(count)
    return b"".join(rng.randbytes(min(MOST_DRAWN, count - at)) for at in range(0, count, MOST_DRAWN))


def _uniform(rng, alphabet, count):
    """count bytes drawn uniformly from alphabet."""
    size = len(alphabet)
    keep = 256 - 256 % size
    table = bytes(alphabet[b % size] for b in range(256))
    drop = bytes(range(keep, 256))
    parts, have = [], 0
    while have < count:
        want = count - have
        chunk = _randbytes(rng, min(want + want * (256 - keep) // keep + 64, MOST_DRAWN))
        chunk = chunk.translate(table, drop)[:want]
        parts.append(chunk)
        have += len(chunk)
    return b"".join(parts)


def _lines(body, line):
    """body in lines of `line` bytes, each ended by a newline."""
    return b"\n".join(body[i:i + line] for i in range(0, len(body), line)) + b"\n"


def _genome(rng, nbytes):
    """A genome-like FASTA of about nbytes (cut to exactly nbytes)."""
    records = 27
    bases = nbytes * 60 // 61 // records + 1
    out, have = [], 0
    for r in range(records):
        body = bytearray(_uniform(rng, b"ACGT", bases))
        # Soft-masked runs: lengths 1-600, gaps 1-600 (about half masked).
        at = rng.randrange(600)
        while at < bases:
            n = rng.randrange(1, 601)
            body[at:at + n] = body[at:at + n].lower()
            at += n + rng.randrange(1, 601)
        # N runs: at both ends and a few inside.
        for start, n in [(0, rng.randrange(1000, 10000)), (bases - 5000, 5000)] + [
                (rng.randrange(bases), rng.randrange(100, 50000)) for _ in range(4)]:
            start = max(0, start)
            body[start:start + n] = b"N" * len(body[start:start + n])
        head = b">chr%d sample genome, record %d of %d, soft-masked\n" % (r + 1, r + 1, records)
        out.append(head + _lines(bytes(body), 60))
        have += len(out[-1])
    return b"".join(out)[:nbytes]


def _rare(rng, nbytes):
    """Digits in lines of 60 with 36 letters among them."""
    data = bytearray(_lines(_uniform(rng, b"0123456789", nbytes), 60)[:nbytes])
    letters = b"abcdefghijklmnopqrstuvwxyzABCDEFGHIJ"
    for letter in letters:
        at = rng.randrange(len(data))
        if data[at] != 0x0A:
            data[at] = letter
    return bytes(data)


def generate(kind, nbytes, seed):
    """The input of this kind, exactly nbytes long."""
    alphabet, line = KINDS[kind]
    rng = random.Random(seed * 16 + KIND_SEED[kind])
    if alphabet == "genome":
        return _genome(rng, nbytes)
    if alphabet == "rare":
        return _rare(rng, nbytes)
    if alphabet is None:
        return _randbytes(rng, nbytes)
    if alphabet == "man":
        corpus = _manual_pages(min(nbytes, 256 * 10**6))
        if not corpus:
            sys.exit("gen.py: no manual pages under %s" % MAN_ROOT)
        return (corpus * (nbytes // len(corpus) + 1))[:nbytes]
    if line == 0:
        return _uniform(rng, alphabet, nbytes)
    if line is not None:
        lines = -(-nbytes // (line + 1))
        body = _uniform(rng, alphabet, lines * line)
        data = b"\n".join(body[i:i + line] for i in range(0, len(body), line)) + b"\n"
        return data[:nbytes]
    # Text: lines of 0-119 characters (lengths uniform), each ended by a newline.
    body = _uniform(rng, alphabet, nbytes)
    lengths = _uniform(rng, bytes(range(120)), nbytes // 40 + 16)
    out, pos, total, i = [], 0, 0, 0
    while total < nbytes:
        if i == len(lengths):
            lengths = _uniform(rng, bytes(range(120)), nbytes // 40 + 16)
            i = 0
        n = lengths[i]
        i += 1
        piece = body[pos:pos + n] + b"\n"
        pos += n
        out.append(piece)
        total += len(piece)
    return b"".join(out)[:nbytes]


def write(kind, nbytes, seed, path):
    """Writes the input to path; returns its SHA-256 in hex."""
    data = generate(kind, nbytes, seed)
    with open(path, "wb") as f:
        f.write(data)
    return hashlib.sha256(data).hexdigest()


if __name__ == "__main__":
    if len(sys.argv) != 5 or sys.argv[1] not in KINDS:
        sys.exit("usage: gen.py {%s} BYTES SEED OUTPUT" % ",".join(KINDS))
    print(write(sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]))
