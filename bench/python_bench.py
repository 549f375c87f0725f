"""The Python package's benchmark (run by bench/python_run): vorn.compress
and vorn.decompress against the C functions on the same bytes, random 4 KiB
reads through a vorn.Reader against vorn_reader_read, the same reads on 4
threads against 1, the cost of one call, and vorn.open as a file object
(a whole read and a loop over lines against the uncompressed file,
gzip.open and lzma.open; random preads against os.pread; with fsspec, the
bytes an HTTP slice fetches over the bytes it asks). The C side runs in
bench/python_calls, one run per start, taking turns with the Python runs;
every figure is the median of the runs. Prints a Markdown table.

    python3 bench/python_bench.py CALLS WORKDIR MB RUNS READS
"""
import array
import os
import random
import statistics
import subprocess
import sys
import threading
import time
import timeit

import vorn

KINDS = [
    ("DNA (width 2)", b"ACGT"),
    ("digits and newline (width 4)", b"0123456789\n"),
    ("random bytes (width 8)", bytes(range(256))),
]
READ = 4096


def generated(alphabet, size, seed):
    """`size` bytes drawn from `alphabet`, quickly: random bytes mapped
    through a table (alphabets whose size divides 256 stay uniform)."""
    table = bytes(alphabet[i % len(alphabet)] for i in range(256))
    return random.Random(seed).randbytes(size).translate(table)


def seconds(work):
    """The time of work(), without freeing what it returns."""
    start = time.perf_counter()
    result = work()
    elapsed = time.perf_counter() - start
    del result
    return elapsed


def c_run(calls, *args):
    out = subprocess.run([calls, *args], check=True, capture_output=True, text=True).stdout
    return [float(x) for x in out.split()]


def in_memory(calls, work, size, runs):
    print(f"## In memory ({size // 10**6} MB, median of {runs} interleaved runs)\n")
    print("C warm: into buffers written before; C new: into a new malloc'd buffer per call, "
          "as Python returns new bytes.\n")
    print("| input | compress C warm ms | C new ms | vorn.compress ms | ratio to warm | ratio to new "
          "| decompress C warm ms | C new ms | vorn.decompress ms | ratio to warm | ratio to new |")
    print("|---|---|---|---|---|---|---|---|---|---|---|")
    for name, alphabet in KINDS:
        data = generated(alphabet, size, 1)
        path = os.path.join(work, "python-bench.input")
        with open(path, "wb") as f:
            f.write(data)
        archive = vorn.compress(data)
        assert vorn.decompress(archive) == data
        c_times, py_compress, py_decompress = [], [], []
        for _ in range(runs):
            c_times.append(c_run(calls, "memory", path))
            py_compress.append(seconds(lambda: vorn.compress(data)))
            py_decompress.append(seconds(lambda: vorn.decompress(archive)))
        c = [statistics.median(column) for column in zip(*c_times)]
        pc, pd = statistics.median(py_compress), statistics.median(py_decompress)
        print(f"| {name} | {c[0]*1e3:.1f} | {c[1]*1e3:.1f} | {pc*1e3:.1f} | {pc/c[0]:.2f} | "
              f"{pc/c[1]:.2f} | {c[2]*1e3:.1f} | {c[3]*1e3:.1f} | {pd*1e3:.1f} | {pd/c[2]:.2f} | "
              f"{pd/c[3]:.2f} |")
        os.remove(path)
    print("\nratio: Python's time over C's (target: at most 1.1)\n")


def read_all(r, offsets):
    for offset in offsets:
        r.pread(offset, READ)


def readinto_all(r, offsets, size=READ):
    buffer = bytearray(size)
    for offset in offsets:
        r.preadinto(offset, buffer)


def pread_all(fd, offsets, size=READ):
    for offset in offsets:
        os.pread(fd, size, offset)


def on_threads(r, offsets, threads, size=READ, reads=readinto_all):
    """Seconds for `threads` threads to read their shares of `offsets`."""
    share = len(offsets) // threads
    workers = [threading.Thread(target=reads, args=(r, offsets[i * share:(i + 1) * share], size))
               for i in range(threads)]
    start = time.perf_counter()
    for worker in workers:
        worker.start()
    for worker in workers:
        worker.join()
    return time.perf_counter() - start


def random_reads(calls, work, mb_bytes, runs, reads):
    original = generated(b"0123456789\n", 2 * mb_bytes, 2)
    archive_path = os.path.join(work, "python-bench.kova")
    with open(archive_path, "wb") as f:
        f.write(vorn.compress(original))
    rng = random.Random(7)
    offsets = array.array("Q", (rng.randrange(len(original) - READ) for _ in range(reads)))
    offsets_path = os.path.join(work, "python-bench.offsets")
    with open(offsets_path, "wb") as f:
        offsets.tofile(f)
    offsets = offsets.tolist()
    c_times, py_read, py_into = [], [], []
    # Every size on 1 and 4 threads, from Python and from C; larger reads
    # move the same bytes per run in fewer calls.
    sizes = [READ, 16 * READ, 64 * READ, 256 * READ]
    scaling = {(size, way, threads): [] for size in sizes for way in ("py", "c") for threads in (1, 4)}
    # CPython's own os.pread of 4 KiB of the archive file, which also
    # releases the GIL around each call, for comparison.
    pread = {1: [], 4: []}
    fd = os.open(archive_path, os.O_RDONLY)
    pread_offsets = [offset // 2 for offset in offsets]
    with vorn.open(archive_path) as archive_file:
        r = archive_file.reader
        for offset in offsets[:1000]:
            assert r.pread(offset, READ) == original[offset:offset + READ]
        for _ in range(runs):
            c_times.append(c_run(calls, "reads", archive_path, offsets_path)[0])
            py_read.append(seconds(lambda: read_all(r, offsets)))
            py_into.append(seconds(lambda: readinto_all(r, offsets)))
            for threads in (1, 4):
                pread[threads].append(reads / on_threads(fd, pread_offsets, threads,
                                                         reads=pread_all))
            for size in sizes:
                count = reads * READ // size
                few = [min(offset, len(original) - size) for offset in offsets[:count]]
                with open(offsets_path + ".few", "wb") as f:
                    array.array("Q", few).tofile(f)
                for threads in (1, 4):
                    scaling[size, "py", threads].append(count / on_threads(r, few, threads, size))
                    c_seconds = c_run(calls, "reads", archive_path, offsets_path + ".few",
                                      str(size), str(threads))[0]
                    scaling[size, "c", threads].append(count / c_seconds)
    os.remove(offsets_path + ".few")
    os.close(fd)
    rate = {name: reads / statistics.median(times) for name, times in
            (("c", c_times), ("read", py_read), ("into", py_into))}
    print(f"## Random 4 KiB reads ({reads} per run from an archive that restores "
          f"{2 * mb_bytes // 10**6} MB of digits, width 4, in the page cache; median of {runs} "
          "interleaved runs)\n")
    print("| way | reads/s | ratio |\n|---|---|---|")
    print(f"| vorn_reader_read (C) | {rate['c']:.0f} | 1.00 |")
    print(f"| Reader.pread (new bytes each) | {rate['read']:.0f} | {rate['read']/rate['c']:.2f} |")
    print(f"| Reader.preadinto (one buffer) | {rate['into']:.0f} | {rate['into']/rate['c']:.2f} |")
    print("\nratio: Python's rate over C's (target: at least 0.5)\n")
    print("### One reader on 4 threads against 1 (Python: Reader.preadinto; C: vorn_reader_read)\n")
    print("| read size | Python reads/s, 1 thread | 4 threads | ratio | C reads/s, 1 thread "
          "| 4 threads | ratio |\n|---|---|---|---|---|---|---|")
    for size in sizes:
        m = {key[1:]: statistics.median(v) for key, v in scaling.items() if key[0] == size}
        print(f"| {size // 1024} KiB | {m['py', 1]:.0f} | {m['py', 4]:.0f} | "
              f"{m['py', 4] / m['py', 1]:.2f} | {m['c', 1]:.0f} | {m['c', 4]:.0f} | "
              f"{m['c', 4] / m['c', 1]:.2f} |")
    p1, p4 = statistics.median(pread[1]), statistics.median(pread[4])
    print(f"| os.pread, 4 KiB of the archive file | {p1:.0f} | {p4:.0f} | {p4 / p1:.2f} | | | |")
    print("\nratio: the rate on 4 threads over 1 (target for Python's 4 KiB reads: at least 2.5)\n")
    os.remove(offsets_path)
    os.remove(archive_path)


def call_cost(calls, work, runs):
    empty = vorn.compress(b"")
    path = os.path.join(work, "python-bench-small.kova")
    with open(path, "wb") as f:
        f.write(vorn.compress(b"ACGT" * 100))
    buffer = bytearray(1)
    with vorn.open(path) as archive_file:
        r = archive_file.reader
        cases = [
            ("len(b'') (any builtin call)", lambda: len(b"")),
            ("vorn.restored_size(empty archive)", lambda: vorn.restored_size(empty)),
            ("vorn.compress(b'') (GIL released)", lambda: vorn.compress(b"")),
            ("Reader.preadinto(0, 1 byte) (GIL released, pread)", lambda: r.preadinto(0, buffer)),
            ("reader[0]", lambda: r[0]),
        ]
        print(f"## One call (median of {runs} runs of 10^6 calls)\n")
        print("| call | ns |\n|---|---|")
        c_ns = [statistics.median(column)
                for column in zip(*(c_run(calls, "overhead") for _ in range(runs)))]
        print(f"| vorn_restored_size from C | {c_ns[0]:.0f} |")
        print(f"| vorn_compress of 0 bytes from C | {c_ns[1]:.0f} |")
        for name, call in cases:
            ns = statistics.median(timeit.timeit(call, number=10**6) * 1e3 for _ in range(runs))
            print(f"| {name} | {ns:.0f} |")
    os.remove(path)
    print("\nPython figures include timeit's loop and the lambda's call.\n")


def median_seconds(work, runs):
    return statistics.median(seconds(work) for _ in range(runs))


def count_lines(file):
    return sum(1 for _ in file)


def file_objects(work, size, runs):
    """vorn.open(p).read() and a loop over its lines against the same on the
    uncompressed file, gzip.open and lzma.open; random 4 KiB preads against
    os.pread of the uncompressed file."""
    import gzip
    import lzma

    data = b"".join(generated(b"ACGT", 59, i) + b"\n" for i in range(size // 60))
    paths = {"uncompressed": os.path.join(work, "python-bench.txt")}
    with open(paths["uncompressed"], "wb") as f:
        f.write(data)
    paths["vorn"] = paths["uncompressed"] + ".kova"
    vorn.compress_file(paths["uncompressed"], paths["vorn"])
    paths["gzip"] = paths["uncompressed"] + ".gz"
    with gzip.open(paths["gzip"], "wb", compresslevel=6) as f:
        f.write(data)
    paths["lzma"] = paths["uncompressed"] + ".xz"
    with lzma.open(paths["lzma"], "wb", preset=1) as f:
        f.write(data)
    openers = {"uncompressed": open, "vorn": vorn.open, "gzip": gzip.open, "lzma": lzma.open}
    whole, lines = {}, {}
    for name, opener in openers.items():
        def read_whole():
            with opener(paths[name], "rb") as f:
                return f.read()

        def loop_lines():
            with opener(paths[name], "rt") as f:
                return count_lines(f)

        whole[name] = median_seconds(read_whole, runs)
        lines[name] = median_seconds(loop_lines, runs)
    print(f"## vorn.open as a file object ({len(data) // 10**6} MB of DNA lines, in the page cache; "
          f"median of {runs} runs)\n")
    print("| file | read() s | ratio | for line in open(p, 'rt') s | ratio |\n|---|---|---|---|---|")
    for name in openers:
        print(f"| {name} | {whole[name]:.3f} | {whole[name] / whole['uncompressed']:.2f} | "
              f"{lines[name]:.3f} | {lines[name] / lines['uncompressed']:.2f} |")
    print("\nratio: over the uncompressed file (targets: read() within 1.5 and 10 x faster than gzip, "
          "lines within 1.2)\n")
    rng = random.Random(3)
    offsets = [rng.randrange(len(data) - READ) for _ in range(100_000)]
    fd = os.open(paths["uncompressed"], os.O_RDONLY)
    with vorn.open(paths["vorn"]) as f:
        ours = median_seconds(lambda: [f.pread(o, READ) for o in offsets], runs)
        theirs = median_seconds(lambda: [os.pread(fd, READ, o) for o in offsets], runs)
    os.close(fd)
    print("| random 4 KiB reads | reads/s |\n|---|---|")
    print(f"| ArchiveFile.pread | {len(offsets) / ours:.0f} |")
    print(f"| os.pread of the uncompressed file | {len(offsets) / theirs:.0f} |\n")
    http_slices(paths["vorn"], len(data))
    for path in paths.values():
        os.remove(path)


def http_slices(archive_path, restored):
    """Bytes fetched over bytes asked for slices of an archive on a local
    HTTP server with ranged responses, through vorn.remote.open_archive."""
    try:
        import vorn.remote
    except ImportError:
        print("(fsspec or aiohttp is not installed: no HTTP slices)\n")
        return
    import http.server
    import re

    with open(archive_path, "rb") as f:
        body = f.read()
    served = [0]

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_HEAD(self):
            self.send_response(200)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()

        def do_GET(self):
            match = re.fullmatch(r"bytes=(\d+)-(\d+)", self.headers.get("Range", ""))
            start, end = (int(match[1]), int(match[2]) + 1) if match else (0, len(body))
            self.send_response(206 if match else 200)
            self.send_header("Content-Length", str(end - start))
            self.end_headers()
            served[0] += end - start
            self.wfile.write(body[start:end])

        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    thread = threading.Thread(target=server.serve_forever)
    thread.start()
    try:
        url = f"http://127.0.0.1:{server.server_address[1]}/a.kova"
        print("| HTTP slice | bytes asked (restored) | archive bytes fetched | ratio |\n|---|---|---|---|")
        with vorn.remote.open_archive(url) as f:
            rng = random.Random(4)
            for length in (4096, 65536, 1 << 20):
                start = rng.randrange(restored - length)
                before = served[0]
                f.pread(start, length)
                fetched = served[0] - before
                print(f"| {length // 1024} KiB | {length} | {fetched} | {fetched / length:.3f} |")
        print("\nratio: archive bytes over restored bytes asked (DNA lines take 3 bits a byte: 0.375; target: at most "
              "one 64 KiB block more than needed)\n")
    finally:
        server.shutdown()
        server.server_close()
        thread.join()


def main():
    calls, work, mb, runs, reads = sys.argv[1], sys.argv[2], *map(int, sys.argv[3:6])
    os.makedirs(work, exist_ok=True)
    print(f"# The Python package vorn {vorn.__version__} (Python {sys.version.split()[0]})\n")
    in_memory(calls, work, mb * 10**6, runs)
    random_reads(calls, work, mb * 10**6, runs, reads)
    call_cost(calls, work, runs)
    file_objects(work, mb * 10**6, runs)


if __name__ == "__main__":
    main()
