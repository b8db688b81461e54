"""Differential fuzzing: every gather against the NumPy reference model.

The example count per property is bounded for CI; set TARNWICK_FUZZ_EXAMPLES
(for example 5000) for a long local campaign.
"""
import os

import numpy as np
import pytest
from hypothesis import HealthCheck, given, settings, strategies as st

from tarnwick import _gather

from conftest import make_store, same_bytes

EXAMPLES = int(os.environ.get("TARNWICK_FUZZ_EXAMPLES", "40"))
fuzz = settings(max_examples=EXAMPLES, deadline=None, derandomize="TARNWICK_FUZZ_EXAMPLES" not in os.environ,
                suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large])

THRESHOLD = 262144
distances = st.sampled_from([-(2**63), -1, 0, 1, 7, 8, 15, 16, 63, 64, 207, 208, 209, 1000,
                             2**62, 2**63 - 1]) | st.integers(-5, 300)
caps = st.integers(-1, 3)
GATHER_DTYPES = ["u1", "i1", "b1", "S1", "i2", "f2", "S2", "i4", "f4", "U1", "i8", "f8", "c8",
                 "M8[s]", "m8[ms]", "S8"]


@st.composite
def stores(draw):
    n_records = draw(st.integers(0, 60) | st.integers(500, 2000))
    big = draw(st.integers(0, 19)) == 0
    max_rows = 2000 if big else 40
    rows = draw(st.lists(st.integers(0, max_rows) | st.just(0), min_size=n_records,
                         max_size=n_records))
    sizes = draw(st.lists(st.sampled_from(["u1", "S3", "i2", "f4", "i8", "V3"]), min_size=1,
                          max_size=4))
    seed = draw(st.integers(0, 2**32 - 1))
    store = make_store(np.random.default_rng(seed), rows, sizes, max_header=draw(st.integers(0, 9)))
    col = draw(st.integers(0, len(sizes) - 1))
    return store, col, np.random.default_rng(seed + 1)


def _n(draw, total, rng):
    """A selection size on either side of the parallel threshold."""
    if draw(st.integers(0, 9)) == 0:
        return THRESHOLD + draw(st.integers(-3, 5000))
    return draw(st.integers(0, 3000))


def _kernel_size(store, col):
    return store.columns[col].values.dtype.itemsize in (1, 2, 4, 8)


@fuzz
@given(data=st.data(), dtype=st.sampled_from(GATHER_DTYPES), cap=caps, pd=distances)
def test_gather_and_gather_bytes(data, dtype, cap, pd):
    rng = np.random.default_rng(data.draw(st.integers(0, 2**32 - 1)))
    n_src = data.draw(st.integers(1, 5000))
    src = rng.integers(0, 256, n_src * np.dtype(dtype).itemsize, dtype=np.uint8).view(dtype)
    n = _n(data.draw, n_src, rng)
    idx = rng.integers(0, n_src, n)
    out = np.empty(n, dtype)
    _gather.gather(src, idx, out, cap, pd)
    assert same_bytes(out, src[idx])
    shift = data.draw(st.integers(0, 7))
    raw = np.concatenate([np.zeros(shift, np.uint8), src.view(np.uint8)])
    out2 = np.empty(n, dtype)
    _gather.gather_bytes(raw, idx * src.itemsize + shift, out2, cap, pd)
    assert same_bytes(out2, out)


@fuzz
@given(data=st.data(), made=stores(), cap=caps, pd=distances)
def test_row_selectors(data, made, cap, pd):
    store, col, rng = made
    if store.total == 0 or not _kernel_size(store, col):
        return
    c = store.columns[col]
    n = _n(data.draw, store.total, rng)
    idx = rng.integers(0, store.total, n)
    if data.draw(st.booleans()):  # many repeats
        idx = idx % max(1, store.total // 7)
    want = c.values[idx]
    lay = store.layout(col)
    out = np.empty(n, c.values.dtype)
    _gather.gather_multirecord(store.source, idx, out, *lay, cap, pd)
    assert same_bytes(out, want)
    bins = np.empty(n, np.int32)
    out[:] = np.zeros(1, out.dtype)
    _gather.gather_multirecord_bins(store.source, idx, out, bins, *lay, cap, pd)
    assert same_bytes(out, want) and np.array_equal(bins, store.record_of(idx))
    other = data.draw(st.integers(0, len(store.columns) - 1))
    if _kernel_size(store, other):
        o = store.columns[other]
        out2 = np.empty(n, o.values.dtype)
        _gather.gather_multirecord_withbins(store.source, idx, out2, bins, *store.layout(other),
                                            cap, pd)
        assert same_bytes(out2, o.values[idx])
        out2[:] = np.zeros(1, out2.dtype)
        _gather.gather_multirecord_withbins_rbase(store.source, idx, out2, bins,
                                                  store.record_base(other), cap, pd)
        assert same_bytes(out2, o.values[idx])
    sorted_idx = np.sort(idx)
    _gather.gather_multirecord_sorted(store.source, sorted_idx, out, *lay, cap, pd)
    assert same_bytes(out, c.values[sorted_idx])


@fuzz
@given(data=st.data(), made=stores(), cap=caps, pd=distances)
def test_ranges_and_slices(data, made, cap, pd):
    store, col, rng = made
    c = store.columns[col]
    total = store.total
    start = data.draw(st.integers(-3, total + 3))
    stop = data.draw(st.integers(-3, total + 3))
    out = np.zeros(max(stop - start, 0), c.values.dtype)
    if start < stop and (start < 0 or stop > total):
        with pytest.raises(IndexError, match="out of bounds for a store of"):
            _gather.copy_multirecord_range(store.source, out, start, stop, *store.layout(col),
                                           c.values.dtype.itemsize)
        assert not out.view(np.uint8).any()
    else:
        _gather.copy_multirecord_range(store.source, out, start, stop, *store.layout(col),
                                       c.values.dtype.itemsize)
        assert same_bytes(out, c.values[start:stop])
    if total == 0 or not _kernel_size(store, col):
        return
    step = data.draw(st.integers(-40, 40).filter(bool) | st.sampled_from([-total - 1, total + 1]))
    a = data.draw(st.integers(0, total - 1))
    b = data.draw(st.integers(-1, total))
    s = slice(a, b if b >= 0 else None, step)
    want = c.values[s]
    out = np.empty(len(want), c.values.dtype)
    stop_row = b if b >= 0 else (-1 if step < 0 else total)  # what slice.indices gives
    _gather.gather_multirecord_strided(store.source, out, a, stop_row, step, *store.layout(col),
                                       cap, pd)
    assert same_bytes(out, want)


@fuzz
@given(data=st.data(), made=stores(), cap=caps, pd=distances)
def test_masks(data, made, cap, pd):
    store, col, rng = made
    if not _kernel_size(store, col):
        return
    total = store.total
    kind = data.draw(st.sampled_from(["density", "runs", "bytes"]))
    if kind == "density":
        mask = rng.random(total) < data.draw(st.sampled_from([0.0, 0.01, 0.3, 0.5, 0.9, 1.0]))
    elif kind == "runs":
        mask = np.resize(np.repeat(rng.random(total // 8 + 2) < 0.5,
                                   data.draw(st.integers(1, 130))), total).astype(bool)
    else:  # bool arrays holding bytes other than 0 and 1
        mask = (rng.integers(0, 4, total, dtype=np.uint8) * 85).view(bool)
    want = store.columns[col].values[np.flatnonzero(mask.view(np.uint8))]
    out = np.empty(len(want) + 9, want.dtype)
    guard = out[len(want):].copy()
    _gather.gather_multirecord_mask(store.source, mask, out[:len(want)], *store.layout(col),
                                    cap, pd)
    assert same_bytes(out[:len(want)], want) and same_bytes(out[len(want):], guard)


@fuzz
@given(data=st.data(), cap=caps, pd=distances)
def test_uniform_family(data, cap, pd):
    rng = np.random.default_rng(data.draw(st.integers(0, 2**32 - 1)))
    R = data.draw(st.sampled_from([1, 2, 3, 4, 7, 64, 1000, 4096]) | st.integers(1, 50))
    N = data.draw(st.integers(1, 60))
    L = data.draw(st.integers(1, R))
    widths = data.draw(st.lists(st.sampled_from([1, 2, 3, 4, 8]), min_size=1, max_size=3))
    col = data.draw(st.integers(0, len(widths) - 1))
    if widths[col] == 3:  # a 3-byte column sits among the others, never gathered itself
        return
    row_bytes = sum(widths)
    header = data.draw(st.integers(0, 9))
    S = header + R * row_bytes + data.draw(st.integers(0, 5))
    total = (N - 1) * R + L
    size = header + (N - 1) * S + L * row_bytes
    source = rng.integers(0, 256, size + 3, dtype=np.uint8)
    w, P = widths[col], sum(widths[:col])
    # The reference: the element of row x, straight from the layout.
    q = np.minimum(np.arange(total) // R, N - 1)
    rows = np.where(q == N - 1, L, R)
    addr = header + q * S + rows * P + (np.arange(total) - q * R) * w
    column = source[addr[:, None] + np.arange(w)]
    n = _n(data.draw, total, rng)
    idx = rng.integers(0, total, n)
    want = column[idx]
    dt = np.dtype(f"V{w}")
    out = np.empty(n, dt)
    scalars = (R, S, header, N, L, P)
    _gather.gather_multirecord_uniform(source, idx, out, *scalars, cap, pd)
    assert same_bytes(out, want)
    bins = np.empty(n, np.int32)
    _gather.gather_multirecord_uniform_bins(source, idx, out, bins, *scalars, cap, pd)
    assert same_bytes(out, want) and np.array_equal(bins, q[idx])
    out[:] = np.zeros(1, dt)
    _gather.gather_multirecord_uniform_withbins(source, idx, out, bins, *scalars, cap, pd)
    assert same_bytes(out, want)
