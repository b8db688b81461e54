"""Single-source gathers into outputs large and resident enough (8 MiB or
more, every page touched) that the walk in order writes them by
non-temporal stores: the bytes of NumPy's take at every output alignment and
distance, and a refused index that leaves the output before it written."""
import numpy as np
import pytest

from tarnwick import _gather

from conftest import same_bytes

STREAMED_BYTES = 8 << 20


def resident_output(n, dtype, shift):
    """A writeable output of n elements starting `shift` bytes past a 64-byte
    boundary, every page of it touched."""
    dtype = np.dtype(dtype)
    raw = np.full(n * dtype.itemsize + 128, 0xAB, np.uint8)
    start = (-raw.ctypes.data) % 64 + shift
    return raw[start:start + n * dtype.itemsize].view(dtype)


@pytest.mark.parametrize("dtype", ["i8", "u4"])
@pytest.mark.parametrize("shift", [0, 1, 8, 60])
@pytest.mark.parametrize("distance", [-1, 0, 8, 200])
def test_streamed_output_matches_take(rng, dtype, shift, distance):
    src = rng.integers(0, 2**31, 1 << 16).astype(dtype)
    n = STREAMED_BYTES // src.itemsize + 37
    idx = rng.integers(0, len(src), n)
    out = resident_output(n, dtype, shift)
    _gather.gather(src, idx, out, 2, distance)
    assert same_bytes(out, np.take(src, idx))
    out[:] = 0
    _gather.gather_bytes(src, idx * src.itemsize, out, 2, distance)
    assert same_bytes(out, np.take(src, idx))


@pytest.mark.parametrize("bad", [-1, 1 << 16, 2**62])
def test_streamed_output_refusal_on_one_thread(rng, bad):
    src = rng.integers(0, 2**62, 1 << 16)
    n = STREAMED_BYTES // 8 + 11
    idx = rng.integers(0, len(src), n)
    at = n // 2 + 3  # inside a block of eight
    idx[at] = bad
    out = resident_output(n, np.int64, 0)
    with pytest.raises(IndexError, match=f"index {bad} is out of bounds"):
        _gather.gather(src, idx, out, 1)
    assert np.array_equal(out[:at], src[idx[:at]])
    assert (out[at:].view(np.uint8) == 0xAB).all()
