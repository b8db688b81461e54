"""Sorted and strided record walks, and the uniform-layout family."""
import numpy as np
import pytest

from tarnwick import _gather

from conftest import SMALL_ROWS, Column, make_store, random_values, same_bytes

BIG_N = 262144 + 12345
DTYPES = ["S3", "u1", "i2", "f4", "i8"]


def _rows(rng, n_records, max_rows):
    rows = rng.integers(0, max_rows, n_records)
    rows[rng.random(n_records) < 0.3] = 0
    return rows


@pytest.fixture(params=["small", "random", "large"])
def store(request, rng):
    rows = {"small": SMALL_ROWS, "random": _rows(rng, 200, 30),
            "large": _rows(rng, 300, 4000)}[request.param]
    return make_store(rng, rows, DTYPES)


# -- sorted -------------------------------------------------------------------------

@pytest.mark.parametrize("col", [1, 2, 3, 4])
@pytest.mark.parametrize("pd", [-1, 0, 3, 1000, 2**63 - 1])
def test_sorted_matches_the_model(rng, store, col, pd):
    n = BIG_N if store.total > 10**5 else 3000
    idx = np.sort(rng.integers(0, store.total, n))
    starts = store.starts_rows[store.starts_rows < store.total]
    idx[: len(starts)] = starts[: n]  # rows on record starts, zero-row records before them
    idx.sort()
    c = store.columns[col]
    out = np.empty(n, c.values.dtype)
    _gather.gather_multirecord_sorted(store.source, idx, out, *store.layout(col), 0, pd)
    assert same_bytes(out, c.values[idx])


def test_sorted_repeats_and_one_thread(rng, store):
    idx = np.repeat(np.sort(rng.integers(0, store.total, 50)), 3)
    out = np.empty(len(idx), np.int64)
    _gather.gather_multirecord_sorted(store.source, idx, out, *store.layout(4), 1)
    assert np.array_equal(out, store.columns[4].values[idx])


@pytest.mark.parametrize("order", ["reversed", "random"])
def test_unsorted_selector_on_sorted_route_is_still_correct(rng, store, order):
    n = BIG_N if store.total > 10**5 else 2000
    idx = rng.integers(0, store.total, n)
    if order == "reversed":
        idx = np.sort(idx)[::-1].copy()
    out = np.empty(n, np.int32)
    _gather.gather_multirecord_sorted(store.source, idx, out, *store.layout(3))
    assert same_bytes(out, store.columns[3].values[idx])


# -- strided ------------------------------------------------------------------------

def _slices(total, rng):
    yield 0, total, 1
    yield total - 1, -1, -1
    yield 0, total, 3
    yield total - 1, -1, -7
    yield 1, total, 50                 # steps larger than most records
    yield total - 2, 0, -31
    yield 5, 6, 1
    for _ in range(4):
        start, stop = sorted(rng.integers(0, total, 2))
        step = int(rng.integers(1, 20))
        yield int(start), int(stop), step
        yield int(stop), int(start), -step


@pytest.mark.parametrize("col", [1, 2, 4])
@pytest.mark.parametrize("pd", [-1, 0, 5, 2**63 - 1])
def test_strided_matches_python_slices(rng, store, col, pd):
    c = store.columns[col]
    for start, stop, step in _slices(store.total, rng):
        want = c.values[start:stop:step] if stop >= 0 else c.values[start::step]
        out = np.empty(len(range(start, stop, step)), c.values.dtype)
        _gather.gather_multirecord_strided(store.source, out, start, stop, step,
                                           *store.layout(col), 0, pd)
        assert same_bytes(out, want), (start, stop, step)


def test_strided_small_layout_backwards_across_empty_records(rng):
    store = make_store(rng, [4, 0, 6], ["i4"])
    out = np.empty(10, np.int32)
    _gather.gather_multirecord_strided(store.source, out, 9, -1, -1, *store.layout(0))
    assert np.array_equal(out, store.columns[0].values[::-1])
    with pytest.raises(ValueError, match=r"^output length 9 does not match the slice length 10\.$"):
        _gather.gather_multirecord_strided(store.source, out[:9], 9, -1, -1, *store.layout(0))


@pytest.mark.parametrize("cap", [0, 1, 2])
def test_strided_two_threads_negative_step(rng, cap):
    store = make_store(rng, _rows(rng, 100, 20000), ["i2", "f8"])
    start = store.total - 1
    out = np.empty(len(range(start, -1, -2)), np.float64)
    _gather.gather_multirecord_strided(store.source, out, start, -1, -2, *store.layout(1), cap)
    assert np.array_equal(out, store.columns[1].values[start::-2])


def test_strided_messages_and_order(rng):
    store = make_store(rng, SMALL_ROWS, ["i8"])
    rsr, rsb, nrr, p = store.layout(0)
    out = np.empty(3, np.int64)
    with pytest.raises(ValueError, match=r"^output and index arrays must be 1D\.$"):
        _gather.gather_multirecord_strided(store.source, out.reshape(3, 1), 0, 3, 0, rsr, rsb, nrr, p)
    with pytest.raises(ValueError, match=r"^step must be non-zero\.$"):
        _gather.gather_multirecord_strided(store.source, out, 0, 3, 0, rsr.astype(np.int32),
                                           rsb, nrr, p)
    with pytest.raises(TypeError, match=r"^record index arrays must be int64\.$"):
        _gather.gather_multirecord_strided(store.source, out, 0, 3, 1, rsr, rsb.astype("i4"), nrr, p)
    with pytest.raises(ValueError, match=r"^n_rows_per_record length must match record count\.$"):
        _gather.gather_multirecord_strided(store.source, out, 0, 3, 1, rsr, rsb, nrr[:-1], p)
    with pytest.raises(ValueError, match=r"^record_starts_rows length must be n_records \+ 1\.$"):
        _gather.gather_multirecord_strided(store.source, out, 0, 3, 1, rsr[:-1], rsb, nrr, p)
    assert _gather.gather_multirecord_strided(store.source[::2], np.empty(0, "c16"), 5, 5, 1,
                                              rsr, rsb, nrr, p) is None
    with pytest.raises(TypeError, match=r"^unsupported itemsize 16\.$"):
        _gather.gather_multirecord_strided(store.source, np.empty(3, "c16"), 0, 3, 1, rsr, rsb,
                                           nrr, p)


@pytest.mark.parametrize("start,stop,step", [(-1, 3, 1), (5, 12, 1), (8, 20, 3), (9, 0, -1),
                                             (3, -5, -1)])
def test_strided_rows_outside_the_store_raise(rng, start, stop, step):
    store = make_store(rng, SMALL_ROWS, ["i8"])
    out = np.full(len(range(start, stop, step)), 7, np.int64)
    with pytest.raises(IndexError, match="slice row"):
        _gather.gather_multirecord_strided(store.source, out, start, stop, step, *store.layout(0))
    assert (out == 7).all()


# -- sorted: messages ------------------------------------------------------------------

def test_sorted_messages(rng):
    store = make_store(rng, SMALL_ROWS, ["i8"])
    rsr, rsb, nrr, p = store.layout(0)
    idx = np.arange(4, dtype=np.int64)
    assert _gather.gather_multirecord_sorted(store.source, idx[:0], np.empty(0, "c16"), rsr, rsb,
                                             nrr, p) is None
    with pytest.raises(TypeError, match=r"^unsupported itemsize 16\.$"):
        _gather.gather_multirecord_sorted(store.source, idx, np.empty(4, "c16"), rsr, rsb, nrr, p)
    with pytest.raises(ValueError, match=r"^n_rows_per_record length must match record count\.$"):
        _gather.gather_multirecord_sorted(store.source, idx, np.empty(4), rsr[:4], rsb[:3],
                                          nrr[:2], p)
    with pytest.raises(ValueError, match=r"^record_starts_rows length must be n_records \+ 1\.$"):
        _gather.gather_multirecord_sorted(store.source, idx, np.empty(4), rsr[:3], rsb[:3],
                                          nrr[:3], p)
    with pytest.raises(ValueError, match=r"^output length 5 does not match indices length 4\.$"):
        _gather.gather_multirecord_sorted(store.source, idx, np.empty(5), rsr, rsb, nrr, p)
    with pytest.raises(IndexError, match="index 9 is out of bounds for a store of 9 rows"):
        _gather.gather_multirecord_sorted(store.source, idx + 6, np.empty(4), rsr, rsb, nrr, p)


# -- uniform ------------------------------------------------------------------------

def make_uniform(rng, R, N, L, dtypes, header=5, pad=3):
    """Records of R rows (the last of L) at a constant stride from header on."""
    dtypes = [np.dtype(d) for d in dtypes]
    row_bytes = sum(d.itemsize for d in dtypes)
    S = header + R * row_bytes + pad
    F = header
    total = (N - 1) * R + L
    values = [random_values(rng, d, total) for d in dtypes]
    source = rng.integers(0, 256, F + (N - 1) * S + L * row_bytes + 7, dtype=np.uint8)
    for r in range(N):
        rows = L if r == N - 1 else R
        pos = F + r * S
        for v in values:
            chunk = np.ascontiguousarray(v[r * R:r * R + rows]).view(np.uint8)
            source[pos:pos + len(chunk)] = chunk
            pos += len(chunk)
    prefixes = np.concatenate([[0], np.cumsum([d.itemsize for d in dtypes])[:-1]])
    columns = [Column(v, int(p)) for v, p in zip(values, prefixes)]
    return source, (R, S, F, N, L), columns, total


UNIFORM_LAYOUTS = [  # R, N, L
    (7, 1, 3), (7, 1, 7), (5, 40, 5), (5, 40, 2), (4096, 3, 100), (1, 50, 1), (3, 100, 1),
    (1_000_000, 2, 999_999),
]


@pytest.mark.parametrize("R,N,L", UNIFORM_LAYOUTS)
def test_uniform_family_matches_the_model(rng, R, N, L):
    # The 3-byte column first puts the gathered ones at odd addresses.
    source, (R, S, F, N, L), columns, total = make_uniform(rng, R, N, L, ["S3", "u1", "i2", "i8"])
    n = BIG_N if total > 10**5 else 2000
    idx = rng.integers(0, total, n)
    last_start = R * (N - 1)
    idx[:4] = [total - 1, 0, max(last_start - 1, 0), last_start]
    want_bins = np.minimum(idx // R, N - 1).astype(np.int32)
    for col in (1, 2, 3):
        c = columns[col]
        scalars = (R, S, F, N, L, c.prefix)
        out = np.empty(n, c.values.dtype)
        _gather.gather_multirecord_uniform(source, idx, out, *scalars)
        assert same_bytes(out, c.values[idx])
        bins = np.full(n, -1, np.int32)
        out[:] = 0
        _gather.gather_multirecord_uniform_bins(source, idx, out, bins, *scalars)
        assert same_bytes(out, c.values[idx]) and np.array_equal(bins, want_bins)
        # Bins written for one column serve another, and the general rbase kernel.
        other = columns[col % 3 + 1]
        o_scalars = (R, S, F, N, L, other.prefix)
        out2 = np.empty(n, other.values.dtype)
        _gather.gather_multirecord_uniform_withbins(source, idx, out2, bins, *o_scalars, 0, 1)
        assert same_bytes(out2, other.values[idx])
        rows = np.array([R] * (N - 1) + [L], np.int64)
        starts_rows = np.arange(N, dtype=np.int64) * R
        base = F + np.arange(N) * S + rows * other.prefix - starts_rows * other.values.itemsize
        out2[:] = 0
        _gather.gather_multirecord_withbins_rbase(source, idx, out2, bins, base.astype(np.int64))
        assert same_bytes(out2, other.values[idx])


@pytest.mark.parametrize("pd", [-5, 0, 1, 300, 2**63 - 1])
@pytest.mark.parametrize("cap", [0, 1, 3])
def test_uniform_distances_and_caps(rng, pd, cap):
    source, scalars, columns, total = make_uniform(rng, 1000, 400, 10, ["u2", "f4"])
    idx = rng.integers(0, total, BIG_N)
    out = np.empty(BIG_N, np.float32)
    _gather.gather_multirecord_uniform(source, idx, out, *scalars, columns[1].prefix, cap, pd)
    assert same_bytes(out, columns[1].values[idx])


def test_uniform_messages_in_order(rng):
    source, (R, S, F, N, L), columns, total = make_uniform(rng, 5, 4, 2, ["i8"])
    idx = np.arange(4, dtype=np.int64)
    out = np.empty(4, np.int64)
    bins = np.empty(4, np.int32)
    U = _gather.gather_multirecord_uniform
    UB = _gather.gather_multirecord_uniform_bins
    cases = [
        (lambda: U(source, idx.reshape(2, 2), out, R, S, F, N, L, 0), ValueError,
         "indices and output must be 1D."),
        (lambda: UB(source, idx, out, bins.reshape(2, 2), R, S, F, N, L, 0), ValueError,
         "indices, output, and bins must be 1D."),
        (lambda: U(source, idx.astype("u8"), out, R, S, F, N, L, 0), TypeError,
         "indices must be int64; got uint64."),
        (lambda: UB(source, idx, out, bins.astype("i8"), R, S, F, N, L, 0), TypeError,
         "bins must be int32; got int64."),
        (lambda: U(source, idx, out[:1], 0, S, F, N, L, 0), ValueError,
         "rows_per_record must be positive."),
        (lambda: U(source, idx, out, R, S, F, 0, L, 0), ValueError, "n_records must be positive."),
        (lambda: U(source, idx, out, R, S, F, N, R + 1, 0), ValueError,
         "last_record_rows must be in [1, rows_per_record]."),
        (lambda: U(source, idx, out, R, S, F, N, 0, 0), ValueError,
         "last_record_rows must be in [1, rows_per_record]."),
        (lambda: U(source, idx, out[:3], R, S, F, N, L, 0), ValueError,
         "output length 3 does not match indices length 4."),
        (lambda: UB(source, idx, out, bins[:3], R, S, F, N, L, 0), ValueError,
         "output and bins lengths must match indices length."),
        (lambda: UB(source, idx, out, np.empty(8, np.int32)[::2], R, S, F, N, L, 0), ValueError,
         "bins must be C-contiguous; pass np.ascontiguousarray(bins)."),
        (lambda: U(source, idx, np.empty(4, "c16"), R, S, F, N, L, 0), TypeError,
         "unsupported itemsize 16."),
    ]
    for call, exc, message in cases:
        with pytest.raises(exc) as e:
            call()
        assert str(e.value) == message
    assert U(source, idx[:0], np.empty(0, "c16"), R, S, F, N, L, 0) is None


def test_uniform_bad_inputs(rng):
    source, (R, S, F, N, L), columns, total = make_uniform(rng, 5, 4, 2, ["i8"])
    idx = np.array([0, total - 1, 3], np.int64)
    out = np.full(3, 9, np.int64)
    U = _gather.gather_multirecord_uniform
    for scalars in [(R, S, F + 10**6, N, L), (R, S * 1000, F, N, L), (R, S, -F - 100, N, L),
                    (R, 2**62, F, N, L), (2**62, S, F, 4, 2), (R, -S, F, N, L)]:
        with pytest.raises(ValueError, match="outside the source"):
            U(source, idx, out, *scalars, 0)
        assert (out == 9).all()
    with pytest.raises(ValueError, match="outside the source"):
        U(source, idx, out, R, S, F, N, L, 10**5)
    for bad in [-1, total, 2**63 - 1]:
        with pytest.raises(IndexError, match=f"index {bad} is out of bounds for a store of"):
            U(source, np.array([0, bad], np.int64), out[:2], R, S, F, N, L, 0)
    W = _gather.gather_multirecord_uniform_withbins
    for bins, exc in [([0, 3, 4], IndexError), ([0, -1, 0], IndexError), ([0, 3, 1], ValueError),
                      ([1, 3, 0], ValueError)]:
        with pytest.raises(exc, match="bin"):
            W(source, idx, out, np.array(bins, np.int32), R, S, F, N, L, 0)
    with pytest.raises(ValueError, match="32-bit"):
        W(source, idx, out, np.zeros(3, np.int32), 1, 1, 0, 2**31, 1, 0)
    ro = np.zeros(3, np.int32)
    ro.flags.writeable = False
    with pytest.raises(ValueError, match="bins is read-only"):
        _gather.gather_multirecord_uniform_bins(source, idx, out, ro, R, S, F, N, L, 0)
