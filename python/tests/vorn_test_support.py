"""What the Python tests share: the inputs of every code width and odd
case, runs of the vorn and vornu programs, temporary folders, a ranged
HTTP server on 127.0.0.1, and numpy where it is installed."""
import http.server
import os
import random
import re
import shutil
import subprocess
import tempfile
import threading
import unittest

try:
    import numpy
except ImportError:  # the numpy cases are skipped with this reason
    numpy = None

NO_NUMPY = "numpy is not installed (Debian: python3-numpy)"

VORN = os.environ.get("VORN_PROGRAM")
VORNU = os.environ.get("VORNU_PROGRAM")
NO_PROGRAMS = "VORN_PROGRAM and VORNU_PROGRAM do not name the built programs (ctest sets them)"


def drawn(alphabet, size, seed):
    """`size` bytes drawn from `alphabet` (bytes), from a fixed seed."""
    rng = random.Random(seed)
    return bytes(rng.choice(alphabet) for _ in range(size))


def every_width_inputs():
    """(name, bytes) for every code width 1-8, the identity list of all 256
    values, and the odd cases: empty, one value, and the last byte taking
    code 0 inside the last packed byte (the two lowest values trade codes)."""
    cases = []
    for width in range(1, 9):
        values = 2 ** (width - 1) + 1 if width > 1 else 2  # the fewest that need this width
        alphabet = bytes(range(40, 40 + values)) if values <= 200 else bytes(range(values))
        cases.append((f"width {width}", drawn(alphabet, 1000 + width, width)))
    cases += [
        ("all 256 values", drawn(bytes(range(256)), 3000, 9) + bytes(range(256))),
        ("empty", b""),
        ("one byte", b"x"),
        ("one value", b"q" * 77),
        ("lowest pair traded, width 1", b"ba"),
        ("lowest pair traded, width 3", b"CAGTNA"),
        ("last code 0 at a byte start", b"bbbbbbbba"),
    ]
    return cases


class TempDir(unittest.TestCase):
    """A test case with a fresh folder, self.dir, removed afterwards."""

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="vorn-python-test-")
        self.addCleanup(shutil.rmtree, self.dir, ignore_errors=True)

    def path(self, name):
        return os.path.join(self.dir, name)

    def write(self, name, data):
        path = self.path(name)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def read(self, name):
        with open(self.path(name), "rb") as f:
            return f.read()


def run_program(program, src, dst):
    """Runs vorn or vornu on two paths; returns its exit status."""
    return subprocess.run(
        [program, src, dst], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL
    ).returncode


class RangeServer:
    """An HTTP server of one file with ranged responses (206, or 200 for the
    whole file; with ranged=False, 200 for every request, as a server that
    ignores Range answers), HEAD included, on a free port of 127.0.0.1, in a
    thread of its own; `served` counts the body bytes sent, `requests` the
    requests (method, Range)."""

    def __init__(self, body, ranged=True):
        self.body = body
        self.served = 0
        self.requests = []
        lock = threading.Lock()
        server = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_HEAD(self):
                self.respond(send_body=False)

            def do_GET(self):
                self.respond(send_body=True)

            def respond(self, send_body):
                start, end = 0, len(server.body)
                match = re.fullmatch(r"bytes=(\d+)-(\d*)", self.headers.get("Range", ""))
                if match and ranged:
                    start = int(match[1])
                    end = min(int(match[2]) + 1 if match[2] else end, end)
                    self.send_response(206)
                    self.send_header("Content-Range", f"bytes {start}-{end - 1}/{len(server.body)}")
                else:
                    self.send_response(200)
                self.send_header("Accept-Ranges", "bytes")
                self.send_header("Content-Length", str(end - start))
                self.end_headers()
                with lock:
                    server.requests.append((self.command, self.headers.get("Range")))
                    if send_body:
                        server.served += end - start
                if send_body:
                    self.wfile.write(server.body[start:end])

            def log_message(self, *args):
                pass

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = f"http://127.0.0.1:{self.httpd.server_address[1]}/a.kova"
        self.thread = threading.Thread(target=self.httpd.serve_forever)
        self.thread.start()

    def stop(self):
        self.httpd.shutdown()
        self.httpd.server_close()
        self.thread.join()
