#!/usr/bin/env python3
"""Writes a FASTQ file of about MB megabytes from real reads: the records of
the FASTQ files given (plain or .gz), copied as often as needed, each copy's
names made unique (":<copy>" after the name), in an order shuffled with a
fixed seed, so that the copies of one read lie far apart (a compressor with
a long window still finds some of them).

    fastq_reads.py MB OUT FILE...
"""
import gzip
import random
import sys


def records(path):
    opener = gzip.open if path.endswith(".gz") else open
    with opener(path, "rb") as f:
        lines = f.read().split(b"\n")
    if lines and lines[-1] == b"":
        lines.pop()
    return [lines[i:i + 4] for i in range(0, len(lines) - 3, 4)]


def main():
    if len(sys.argv) < 4:
        sys.exit(__doc__)
    target = int(sys.argv[1]) * 1000000
    pool = [r for path in sys.argv[3:] for r in records(path)]
    size = sum(len(b"\n".join(r)) + 1 for r in pool)
    copies = max(1, -(-target // size))
    order = [(c, i) for c in range(copies) for i in range(len(pool))]
    random.Random(1).shuffle(order)
    written = 0
    with open(sys.argv[2], "wb") as out:
        for c, i in order:
            head, seq, _, qual = pool[i]
            name, sep, comment = head.partition(b" ")
            head = name + b":%d" % c + sep + comment
            record = b"\n".join((head, seq, b"+", qual)) + b"\n"
            out.write(record)
            written += len(record)
            if written >= target:
                break
    print(written)


if __name__ == "__main__":
    main()
