"""What the Python tests share: the inputs of every code width and odd
case, runs of the vorn and vornu programs, temporary folders, and numpy
where it is installed."""
import os
import random
import shutil
import subprocess
import tempfile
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
