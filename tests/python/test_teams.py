"""Calls large enough for the widest thread team the runtime allows, up to
five: every parallel kernel against the NumPy reference.

On two cores the team is two; tools/test.sh runs this file again under
OMP_NUM_THREADS=3 and 5, where the split gives shares of other sizes and
other boundaries (oversubscribed, which the kernels must not mind)."""
import numpy as np
import pytest

from tarnwick import _gather

from conftest import make_store, same_bytes

TEAM = min(_gather.max_threads(), 5)
# The smallest call the kernels run on TEAM threads: one thread per 1 << 20
# elements above the parallel threshold, and at least two.
N = max((TEAM - 1) << 20, 262144) + 1
assert _gather.resolve_thread_count(N) == TEAM


@pytest.fixture(scope="module")
def store():
    rng = np.random.default_rng(11)
    # Records of uneven size, some empty, holding at least N rows in all.
    rows = rng.integers(0, 2 * (N // 400), 400)
    rows[::37] = 0
    rows[-1] += max(N + 1000 - int(rows.sum()), 0)
    return make_store(rng, rows, ["u1", "i4"])


@pytest.fixture(scope="module")
def rows(store):
    return np.random.default_rng(12).integers(0, store.total, N)


def test_single_record_gathers(rows):
    src = np.random.default_rng(13).integers(-2**62, 2**62, 300_000)
    idx = rows % len(src)
    out = np.empty(N, src.dtype)
    _gather.gather(src, idx, out)
    assert np.array_equal(out, src[idx])
    out = np.empty(N, np.int32)
    _gather.gather_bytes(src, idx * 8 + 3, out)
    assert same_bytes(out, src.view(np.uint8)[(idx * 8 + 3)[:, None] + np.arange(4)])


@pytest.mark.parametrize("order", ["unsorted", "sorted"])
def test_multirecord_gathers(store, rows, order):
    lay = store.layout(1)
    want_of = store.columns[1].values
    idx = np.sort(rows) if order == "sorted" else rows
    out = np.empty(N, np.int32)
    bins = np.empty(N, np.int32)
    if order == "sorted":
        _gather.gather_multirecord_sorted(store.source, idx, out, *lay)
        assert same_bytes(out, want_of[idx])
        return
    _gather.gather_multirecord(store.source, idx, out, *lay)
    assert same_bytes(out, want_of[idx])
    out[:] = 0
    _gather.gather_multirecord_bins(store.source, idx, out, bins, *lay)
    assert same_bytes(out, want_of[idx]) and np.array_equal(bins, store.record_of(idx))
    byte_col = np.empty(N, np.uint8)
    _gather.gather_multirecord_withbins(store.source, idx, byte_col, bins, *store.layout(0))
    assert same_bytes(byte_col, store.columns[0].values[idx])
    out[:] = 0
    _gather.gather_multirecord_withbins_rbase(store.source, idx, out, bins,
                                              store.record_base(1))
    assert same_bytes(out, want_of[idx])


@pytest.mark.parametrize("step", [1, -1])
def test_strided_and_range(store, step):
    values = store.columns[1].values
    start, stop = (0, store.total) if step > 0 else (store.total - 1, -1)
    out = np.empty(store.total, np.int32)
    _gather.gather_multirecord_strided(store.source, out, start, stop, step, *store.layout(1))
    assert same_bytes(out, values[::step])
    out[:] = 0
    _gather.copy_multirecord_range(store.source, out, 0, store.total, *store.layout(1), 4)
    assert same_bytes(out, values)


def test_mask(store):
    mask = np.random.default_rng(14).random(store.total) < 0.3
    mask[:5000] = True  # a first share that is all selected
    mask[-5000:] = False  # and a last one that selects nothing
    out = np.empty(int(mask.sum()), np.int32)
    _gather.gather_multirecord_mask(store.source, mask, out, *store.layout(1))
    assert same_bytes(out, store.columns[1].values[mask])


def test_uniform_family(rows):
    per, n_records = 1000, N // 1000 + 1
    values = np.random.default_rng(15).integers(-2**31, 2**31, per * n_records).astype(np.int32)
    idx = rows % len(values)
    layout = (per, per * 4, 0, n_records, per, 0)
    out = np.empty(N, np.int32)
    bins = np.empty(N, np.int32)
    _gather.gather_multirecord_uniform(values.view(np.uint8), idx, out, *layout)
    assert np.array_equal(out, values[idx])
    out[:] = 0
    _gather.gather_multirecord_uniform_bins(values.view(np.uint8), idx, out, bins, *layout)
    assert np.array_equal(out, values[idx]) and np.array_equal(bins, idx // per)
    out[:] = 0
    _gather.gather_multirecord_uniform_withbins(values.view(np.uint8), idx, out, bins, *layout)
    assert np.array_equal(out, values[idx])
