"""The package's types as a type checker finds them (mypy, where the
interpreter has it): every public module's stub is found beside it, and a
wrong use of each is reported, not taken as Any."""
import importlib.util
import os
import re
import subprocess
import sys
import unittest

import vorn
from vorn_test_support import TempDir

NO_MYPY = "mypy is not installed (Debian: python3-mypy)"

# Uses of each public module that check clean.
CLEAN = """\
import vorn
import vorn.remote
import vorn.numcodecs

archive: bytes = vorn.compress(b"ACGT", kind="plain")
size: int = vorn.restored_size(archive)
with vorn.open("x.kova") as f:
    piece: bytes = f.pread(0, 4)
bases: str = vorn.FastaFile("g.fa.kova").fetch("chr1", 0, 10)
names = [record.name for record in vorn.FastxFile("r.fq.kova")]
remote: vorn.ArchiveFile = vorn.remote.open_archive("https://host/a.kova")
codec = vorn.numcodecs.Vorn(kind="plain")
try:
    vorn.decompress(b"")
except vorn.NotArchiveError as error:
    status: str = error.status
"""

# One wrong use of each public module per line, with the error code mypy
# gives it.
WRONG = [
    ("text: str = vorn.compress(b'x')", "assignment"),
    ("vorn.remote.open_archive(1)", "call-overload"),
    ("vorn.numcodecs.Vorn(kind='zip')", "arg-type"),
]


@unittest.skipIf(importlib.util.find_spec("mypy") is None, NO_MYPY)
class Stubs(TempDir):
    def mypy(self, text):
        """mypy's (status, [(line, code)]) for `text`, with the package
        found where the tests import it from (no other packages)."""
        path = self.path("client.py")
        with open(path, "w") as f:
            f.write(text)
        package_root = os.path.dirname(os.path.dirname(vorn.__file__))
        done = subprocess.run(
            [sys.executable, "-m", "mypy", "--no-incremental", "--no-site-packages",
             "--cache-dir", self.path("cache"), path],
            env={**os.environ, "MYPYPATH": package_root}, capture_output=True, text=True)
        errors = [(int(line), code) for line, code in
                  re.findall(r"^.*client\.py:(\d+): error: .*\[([a-z-]+)\]$", done.stdout, re.M)]
        return done.returncode, errors, done.stdout

    def test_every_public_module_checks_clean(self):
        status, errors, out = self.mypy(CLEAN)
        self.assertEqual((status, errors), (0, []), out)

    def test_a_wrong_use_of_each_public_module_is_reported(self):
        header = "import vorn\nimport vorn.remote\nimport vorn.numcodecs\n"
        status, errors, out = self.mypy(header + "\n".join(line for line, _ in WRONG) + "\n")
        expected = [(4 + i, code) for i, (_, code) in enumerate(WRONG)]
        self.assertEqual((status, errors), (1, expected), out)


if __name__ == "__main__":
    unittest.main()
