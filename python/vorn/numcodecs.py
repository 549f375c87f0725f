"""vorn for numcodecs and Zarr: the codec Vorn, for arrays of few distinct
byte values (genotype calls, masks, categories, DNA), whose bytes take the
code width their values need.

    import zarr, vorn.numcodecs
    z = zarr.open("calls.zarr", mode="w", shape=(10_000, 500), chunks=(1000, 500),
                  dtype="i1", compressor=vorn.numcodecs.Vorn())

The package also names it under the entry point group numcodecs.codecs, so
that numcodecs.get_codec({"id": "vorn"}) (and Zarr opening such an array)
finds it without this import. Needs numcodecs, imported here only.
"""
from numcodecs import register_codec
from numcodecs.abc import Codec
from numcodecs.compat import ensure_contiguous_ndarray, ndarray_copy

from . import _vorn


class Vorn(Codec):
    """The archive of a buffer's bytes (the archive vorn.compress makes of
    the array's memory as bytes, whatever its dtype), of ``kind`` as
    vorn.compress has it: "auto" (the default), "plain" or "sequence"; a bad
    kind is a ValueError. decode(buf, out=None) restores an archive of any
    kind, into ``out`` when given (an array of the same number of bytes)."""

    codec_id = "vorn"

    def __init__(self, kind="auto"):
        _vorn.compress(b"", kind=kind)  # TypeError or ValueError for what is no kind
        self.kind = kind

    @classmethod
    def from_config(cls, config):
        """A Vorn from get_config()'s dict, with or without its "id"."""
        return cls(**{key: value for key, value in config.items() if key != "id"})

    def encode(self, buf):
        """The archive of ``buf``'s bytes (a contiguous buffer or array)."""
        return _vorn.compress(ensure_contiguous_ndarray(buf), kind=self.kind)

    def decode(self, buf, out=None):
        """The bytes the archive ``buf`` restores, or ``out`` filled with them."""
        restored = _vorn.decompress(ensure_contiguous_ndarray(buf))
        if out is not None:
            out = ensure_contiguous_ndarray(out)
        return ndarray_copy(restored, out)


register_codec(Vorn)
