#!/usr/bin/env python3
"""Regions over HTTP: the bytes, requests and seconds that vorn.FastaFile
takes to open a sequence archive by URL and fetch 1, 100 and 1000 regions of
1 kb, beside samtools faidx on the bgzip file with its .fai and .gzi over the
same server, which serves a folder on 127.0.0.1 with ranged answers, counts
them, and can wait before each (as a distant server does). Not part of the
tests; needs kova (KOVA), samtools and bgzip; prints a markdown table for
each delay and writes them to build-bench/bench-results/http.md (--output;
bench/tables puts it into docs/benchmarks.md; a failed run leaves the last).

    bench/http_run.py GENOME.fa [--delay MS ...] [--kova build/kova/kova] [--output FILE]
"""
import argparse
import http.server
import os
import random
import re
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "build", "python"))


class Server:
    """A ranged HTTP/1.1 server of `folder` in a thread; counts requests and body bytes."""

    def __init__(self, folder, delay):
        self.requests = 0
        self.bytes = 0
        self.delay = delay
        lock = threading.Lock()
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"
            disable_nagle_algorithm = True  # headers and body in separate writes

            def log_message(self, *args):
                pass

            def do_HEAD(self):
                self.answer(False)

            def do_GET(self):
                self.answer(True)

            def answer(self, body):
                time.sleep(outer.delay)
                path = os.path.join(folder, os.path.basename(self.path.split("?")[0]))
                if not os.path.isfile(path):
                    self.send_response(404)
                    self.send_header("Content-Length", "0")
                    self.end_headers()
                    return
                size = os.path.getsize(path)
                start, end = 0, size
                match = re.fullmatch(r"bytes=(\d+)-(\d*)", self.headers.get("Range", ""))
                if match:
                    start = int(match[1])
                    end = min(int(match[2]) + 1 if match[2] else size, size)
                    self.send_response(206)
                    self.send_header("Content-Range", "bytes %d-%d/%d" % (start, end - 1, size))
                else:
                    self.send_response(200)
                self.send_header("Accept-Ranges", "bytes")
                self.send_header("Content-Length", str(max(0, end - start)))
                self.end_headers()
                with lock:
                    outer.requests += 1
                    if body:
                        outer.bytes += max(0, end - start)
                if body and end > start:
                    with open(path, "rb") as f:
                        f.seek(start)
                        self.wfile.write(f.read(end - start))

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()
        self.url = "http://127.0.0.1:%d/" % self.httpd.server_address[1]

    def take(self):
        counted = (self.requests, self.bytes)
        self.requests = self.bytes = 0
        return counted

    def close(self):
        self.httpd.shutdown()


def regions(fai, count, seed=1):
    entries = [line.split("\t") for line in open(fai)]
    rng = random.Random(seed)
    out = []
    for _ in range(count):
        name, length = rng.choice(entries)[:2]
        begin = rng.randrange(1, int(length) - 1000)
        out.append((name, begin, begin + 999))
    return out


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("genome")
    parser.add_argument("--delay", type=float, nargs="*", default=[0, 5])
    parser.add_argument("--kova", default="build/kova/kova")
    parser.add_argument("--output", default="build-bench/bench-results/http.md")
    args = parser.parse_args()
    import vorn  # the package built in build/python

    folder = os.path.dirname(os.path.abspath(args.genome))
    name = os.path.basename(args.genome)
    if not os.path.exists(args.genome + ".kova"):
        subprocess.run([args.kova, "-kf", args.genome], check=True)
    if not os.path.exists(args.genome + ".gz.gzi"):
        with open(args.genome + ".gz", "wb") as out:
            subprocess.run(["bgzip", "-@", str(os.cpu_count()), "-c", args.genome], stdout=out, check=True)
        subprocess.run(["samtools", "faidx", args.genome + ".gz"], check=True)
    subprocess.run(["samtools", "faidx", args.genome], check=True)
    table = []

    def put(line):  # printed as it comes, and kept for the output file
        table.append(line)
        print(line, flush=True)

    def row(reader, count, requests, served, seconds):
        what = reader + ": open" if count == 0 else reader
        put("| %s | %d | %d | %d | %.3f |" % (what, count, requests, served, seconds))

    for delay in args.delay:
        if table:
            put("")
        put("| %s over HTTP, %g ms a request | regions | requests | bytes asked | seconds |" % (name, delay))
        put("|---|--:|--:|--:|--:|")
        server = Server(folder, delay / 1000)
        try:
            for count in (0, 1, 100, 1000):
                chosen = regions(args.genome + ".fai", count)
                server.take()
                started = time.perf_counter()
                with vorn.FastaFile(server.url + name + ".kova") as fasta:
                    for contig, begin, end in chosen:
                        fasta.fetch(contig, begin - 1, end)
                seconds = time.perf_counter() - started
                requests, served = server.take()
                row("vorn.FastaFile", count, requests, served, seconds)
                listed = os.path.join(folder, "regions-%d.txt" % count)
                with open(listed, "w") as f:
                    f.writelines("%s:%d-%d\n" % r for r in chosen)
                started = time.perf_counter()
                subprocess.run(["samtools", "faidx", server.url + name + ".gz", "-r", listed],
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=False)
                seconds = time.perf_counter() - started
                requests, served = server.take()
                row("samtools faidx (bgzip)", count, requests, served, seconds)
        finally:
            server.close()
    os.makedirs(os.path.dirname(os.path.abspath(args.output)), exist_ok=True)
    with open(args.output + ".part", "w") as out:
        out.write("\n".join(table) + "\n")
    os.replace(args.output + ".part", args.output)


if __name__ == "__main__":
    main()
