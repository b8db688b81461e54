"""gather, gather_into and gather_bytes against NumPy's take."""
import numpy as np
import pytest
from hypothesis import given, settings, strategies as st

from tarnwick import _gather

from conftest import random_values, same_bytes

# Every kind of fixed-width dtype, by element size 1, 2, 4 and 8.
DTYPES = ["i1", "u1", "S1", "b1", "i2", "f2", "u2", "S2", "i4", "f4", "U1", "u4",
          "i8", "f8", "M8[ns]", "m8[s]", "c8", "S8", "U2"]
BIG_N = 262144 * 2 + 17  # above the parallel threshold
DISTANCES = [-100, -1, 0, 1, 8, 1000, 2**63 - 1]


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("n", [1, 7, BIG_N])
def test_gather_matches_take(rng, dtype, n):
    src = random_values(rng, np.dtype(dtype), 5000)
    idx = rng.integers(0, len(src), n)
    idx[: min(n, 3)] = [len(src) - 1, 0, len(src) - 1][: min(n, 3)]  # ends and a repeat
    out = np.empty(n, dtype=src.dtype)
    assert _gather.gather(src, idx, out) is None
    assert same_bytes(out, np.take(src, idx))
    out2 = np.zeros_like(out)
    assert _gather.gather_into(src, idx, out2) is None
    assert same_bytes(out2, out)


@pytest.mark.parametrize("thread_cap", [0, 1, 2, 3, -1])
@pytest.mark.parametrize("distance", DISTANCES)
def test_thread_caps_and_distances_do_not_change_output(rng, thread_cap, distance):
    src = rng.integers(0, 2**62, 100_000)
    idx = rng.integers(0, len(src), BIG_N)
    out = np.empty(BIG_N, np.int64)
    _gather.gather(src, idx, out, thread_cap, distance)
    assert np.array_equal(out, src[idx])
    off = idx * 8 + 3
    raw = np.concatenate([np.zeros(3, np.uint8), src.view(np.uint8), np.zeros(5, np.uint8)])
    out[:] = 0
    _gather.gather_bytes(raw, off, out, thread_cap, distance)
    assert np.array_equal(out, src[idx])


@pytest.mark.parametrize("width,dtype", [(1, "u1"), (2, "u2"), (4, "u4"), (8, "u8")])
def test_gather_bytes_reads_unaligned_words(rng, width, dtype):
    raw = rng.integers(0, 256, 64, dtype=np.uint8).reshape(8, 8)  # any shape serves
    offsets = np.array([1, 3, 5, 0, 64 - width, 3], dtype=np.int64)
    out = np.empty(len(offsets), dtype)
    _gather.gather_bytes(raw, offsets, out)
    flat = raw.ravel()
    expected = [flat[o:o + width].view(dtype)[0] for o in offsets]
    assert out.tolist() == expected


@settings(max_examples=60, deadline=None)
@given(n_src=st.integers(1, 300), idx=st.lists(st.integers(0, 10**6), max_size=50),
       width=st.sampled_from(["u1", "i2", "f4", "i8"]), cap=st.integers(-1, 3),
       pd=st.sampled_from(DISTANCES))
def test_gather_random_cases(n_src, idx, width, cap, pd):
    src = np.arange(n_src).astype(width)
    sel = np.array([i % n_src for i in idx], dtype=np.int64)
    out = np.empty(len(sel), width)
    _gather.gather(src, sel, out, cap, pd)
    assert same_bytes(out, src[sel])


# -- Validation order and messages -----------------------------------------------

def _g():
    return np.arange(10, dtype=np.int32), np.arange(4, dtype=np.int64), np.empty(4, np.int32)


@pytest.mark.parametrize("mutate,exc,message", [
    (lambda s, i, o: (s.reshape(2, 5), i, o), ValueError, "All inputs to gather must be 1D arrays."),
    (lambda s, i, o: (s, i.reshape(2, 2), o), ValueError, "All inputs to gather must be 1D arrays."),
    (lambda s, i, o: (s, i, np.empty((), np.int32)), ValueError, "All inputs to gather must be 1D arrays."),
    (lambda s, i, o: (s, i.astype(np.int32), o[:3]), TypeError, "indices must be int64; got int32."),
    (lambda s, i, o: (s, i.astype(">i8"), o), TypeError, "indices must be int64; got >i8."),
    (lambda s, i, o: (s, i, o.astype(np.float32)[:3]), TypeError,
     "source dtype int32 does not match output dtype float32."),
    (lambda s, i, o: (s, i, o[:3]), ValueError, "output length 3 does not match indices length 4."),
    (lambda s, i, o: (s[::2], i, o), ValueError,
     "source must be C-contiguous; pass np.ascontiguousarray(source)."),
    (lambda s, i, o: (s, i, np.empty(8, np.int32)[::-2]), ValueError,
     "output must be C-contiguous; pass np.ascontiguousarray(output)."),
    (lambda s, i, o: (s.astype(np.complex128), i, o.astype(np.complex128)), TypeError,
     "Unsupported element size: 16 bytes. The C++ kernel handles 1, 2, 4, and 8 byte elements."),
    (lambda s, i, o: (s.astype("S3"), i, o.astype("S3")), TypeError,
     "Unsupported element size: 3 bytes. The C++ kernel handles 1, 2, 4, and 8 byte elements."),
])
def test_gather_errors_in_order(mutate, exc, message):
    s, i, o = mutate(*_g())
    before = o.copy()
    with pytest.raises(exc) as e:
        _gather.gather(s, i, o)
    assert str(e.value) == message
    assert same_bytes(o, before)


@pytest.mark.parametrize("mutate,exc,message", [
    (lambda s, b, o: (s, b.reshape(2, 2), o), ValueError, "byte_offsets and output must be 1D arrays."),
    (lambda s, b, o: (s, b.astype(np.uint64), o), TypeError, "byte_offsets must be int64; got uint64."),
    (lambda s, b, o: (s, b, np.empty(0, np.int32)), ValueError,
     "output length 0 does not match byte_offsets length 4."),
    (lambda s, b, o: (s, b[::-1], o), ValueError,
     "byte_offsets must be C-contiguous; pass np.ascontiguousarray(byte_offsets)."),
    (lambda s, b, o: (s, b, o.astype(np.complex128)), TypeError,
     "Unsupported element size: 16 bytes. The C++ kernel handles 1, 2, 4, and 8 byte elements."),
])
def test_gather_bytes_errors(mutate, exc, message):
    s, b, o = mutate(np.zeros(64, np.uint8), np.arange(4, dtype=np.int64), np.empty(4, np.int32))
    with pytest.raises(exc) as e:
        _gather.gather_bytes(s, b, o)
    assert str(e.value) == message


def test_empty_selection_returns_before_size_and_contiguity():
    src = np.zeros(10, np.complex128)[::2]
    empty = np.empty(0, np.int64)
    assert _gather.gather(src, empty, np.empty(0, np.complex128)) is None
    assert _gather.gather_bytes(src, empty, np.empty(0, np.complex128)) is None


def test_gather_bytes_ignores_source_dtype_and_shape(rng):
    src = rng.integers(0, 2**31, 32).astype(np.int32).reshape(4, 8)
    out = np.empty(3, np.float32)
    _gather.gather_bytes(src, np.array([0, 4, 124], np.int64), out)
    assert same_bytes(out, src.ravel()[[0, 1, 31]])


# -- Inputs that would leave the caller's arrays -------------------------------------------

@pytest.mark.parametrize("bad", [-1, 10, 2**62, -2**63])
def test_gather_refuses_indices_outside_source(bad):
    s, i, o = _g()
    i[2] = bad
    with pytest.raises(IndexError, match=f"index {bad} is out of bounds for axis 0 with size 10"):
        _gather.gather(s, i, o)


def test_gather_refuses_bad_index_above_threshold(rng):
    src = np.arange(1000, dtype=np.int64)
    idx = rng.integers(0, 1000, BIG_N)
    idx[-1] = 1000
    with pytest.raises(IndexError):
        _gather.gather(src, idx, np.empty(BIG_N, np.int64))


@pytest.mark.parametrize("offset", [-1, 61, 64, 2**63 - 1, -2**63])
def test_gather_bytes_refuses_offsets_outside_source(offset):
    offs = np.array([0, offset], np.int64)
    with pytest.raises(IndexError, match=f"byte offset {offset} is out of bounds"):
        _gather.gather_bytes(np.zeros(64, np.uint8), offs, np.empty(2, np.int32))


def test_gather_bytes_source_smaller_than_one_element():
    with pytest.raises(IndexError):
        _gather.gather_bytes(np.zeros(3, np.uint8), np.zeros(1, np.int64), np.empty(1, np.int32))


def test_read_only_output_and_object_dtype_are_refused():
    s, i, o = _g()
    o.flags.writeable = False
    with pytest.raises(ValueError, match="read-only"):
        _gather.gather(s, i, o)
    with pytest.raises(ValueError, match="read-only"):
        _gather.gather_bytes(np.zeros(64, np.uint8), i, o)
    objs = np.array([object()] * 10)
    with pytest.raises(TypeError, match="object references"):
        _gather.gather(objs, i, np.empty(4, object))
    with pytest.raises(TypeError, match="object references"):
        _gather.gather_bytes(np.zeros(64, np.uint8), i, np.empty(4, object))
