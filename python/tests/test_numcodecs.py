"""vorn.numcodecs.Vorn: numcodecs' own codec checks, the entry point that
finds it without an import, and Zarr arrays of small-alphabet data stored
with it."""
import importlib.util
import json
import os
import subprocess
import sys
import unittest

from vorn_test_support import TempDir

MISSING = [name for name in ("numcodecs", "zarr", "numpy", "pytest")
           if importlib.util.find_spec(name) is None]
if not MISSING:
    import numpy
    import numcodecs
    import zarr
    from numcodecs.tests import common

    import vorn
    from vorn.numcodecs import Vorn

NOT_INSTALLED = (f"{', '.join(MISSING)} not installed "
                 "(Debian: python3-numcodecs python3-zarr python3-numpy python3-pytest)")


def arrays():
    """numcodecs' test arrays' kinds: dtypes, shapes and orders, many
    with few distinct bytes."""
    rng = numpy.random.default_rng(3)
    return [
        numpy.arange(1000, dtype="i4"),
        numpy.linspace(1000, 1001, 1000, dtype="f8"),
        rng.normal(loc=1000, scale=1, size=(100, 10)),
        rng.integers(0, 2, size=1000, dtype=bool).reshape(100, 10, order="F"),
        rng.choice([b"a", b"bb", b"ccc"], size=1000).reshape(10, 10, 10),
        rng.integers(0, 2**60, size=1000, dtype="u8").view("M8[ns]"),
        rng.integers(-1, 3, size=(50, 40), dtype="i1"),  # genotype calls
        numpy.zeros(0, dtype="u1"),
        numpy.full(77, 5, dtype="u1"),
    ]


@unittest.skipIf(MISSING, NOT_INSTALLED)
class NumcodecsChecks(unittest.TestCase):
    def test_encode_decode(self):
        for arr in arrays():
            with self.subTest(dtype=arr.dtype, shape=arr.shape):
                common.check_encode_decode(arr, Vorn())
                self.assertEqual(Vorn().encode(arr), vorn.compress(arr.tobytes(order="A")))

    def test_config_repr_and_equality(self):
        common.check_config(Vorn())
        self.assertEqual(Vorn().get_config(), {"id": "vorn", "kind": "auto"})
        self.assertEqual(Vorn.from_config({"id": "vorn"}), Vorn())
        self.assertEqual(Vorn.from_config({"id": "vorn", "kind": "plain"}), Vorn(kind="plain"))
        self.assertNotEqual(Vorn(kind="plain"), Vorn())
        self.assertEqual(repr(Vorn()), "Vorn(kind='auto')")
        self.assertIsInstance(numcodecs.get_codec({"id": "vorn"}), Vorn)

    def test_refusals(self):
        common.check_err_decode_object_buffer(Vorn())
        common.check_err_encode_object_buffer(Vorn())
        with self.assertRaises(ValueError):
            Vorn().encode(numpy.arange(1000, dtype="i4")[::2])  # not contiguous
        with self.assertRaises(vorn.NotArchiveError):
            Vorn().decode(b"nope")
        with self.assertRaises(ValueError):
            Vorn().decode(Vorn().encode(b"abcd"), out=numpy.empty(3, dtype="u1"))

    def test_the_entry_point_finds_it_without_an_import(self):
        found = subprocess.run(
            [sys.executable, "-c",
             "import sys, numcodecs; c = numcodecs.get_codec({'id': 'vorn'}); "
             "print(type(c).__module__, 'vorn.numcodecs' in sys.modules)"],
            capture_output=True, text=True, check=True)
        self.assertEqual(found.stdout, "vorn.numcodecs True\n")


@unittest.skipIf(MISSING, NOT_INSTALLED)
class ZarrArrays(TempDir):
    def test_round_trips(self):
        calls = numpy.random.default_rng(1).integers(-1, 3, size=(3000, 70), dtype="i1")
        mask = numpy.random.default_rng(2).random((500, 400)) < 0.1
        for name, data, chunks in (("calls", calls, (1000, 35)), ("mask", mask, (128, 128))):
            with self.subTest(name):
                path = self.path(f"{name}.zarr")
                z = zarr.open(path, mode="w", shape=data.shape, chunks=chunks, dtype=data.dtype,
                              compressor=Vorn())
                z[:] = data
                with open(os.path.join(path, ".zarray")) as f:
                    self.assertEqual(json.load(f)["compressor"], {"id": "vorn", "kind": "auto"})
                with open(os.path.join(path, "0.0"), "rb") as f:
                    chunk = f.read()
                self.assertEqual(chunk[:4], b"KOVS")
                self.assertLess(len(chunk), chunks[0] * chunks[1] // 3)  # 2 bits a value
                again = zarr.open(path, mode="r")
                numpy.testing.assert_array_equal(again[:], data)
                numpy.testing.assert_array_equal(again[17:901, 3:60], data[17:901, 3:60])
        # Another process reads it through the entry point alone.
        read = subprocess.run(
            [sys.executable, "-c",
             f"import zarr; z = zarr.open({self.path('calls.zarr')!r}, mode='r'); "
             "print(int(z[:].astype('i8').sum()))"],
            capture_output=True, text=True, check=True)
        self.assertEqual(read.stdout, f"{int(calls.astype('i8').sum())}\n")


if __name__ == "__main__":
    unittest.main()
