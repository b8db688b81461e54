"""Range copy, unsorted gather and record-bin reuse against the NumPy model."""
import numpy as np
import pytest

from tarnwick import _gather

from conftest import SMALL_ROWS, make_store, same_bytes

# A 3-byte column first puts every later column at odd addresses.
DTYPES = ["S3", "u1", "i2", "f4", "i8", "M8[s]"]
BIG_N = 262144 + 1000


def _random_rows(rng, n_records, max_rows):
    rows = rng.integers(0, max_rows, n_records)
    rows[rng.random(n_records) < 0.25] = 0  # zero-row records anywhere
    rows[0] = 0
    rows[-1] = 0
    return rows


@pytest.fixture(params=["small", "random", "large"])
def store(request, rng):
    rows = {"small": SMALL_ROWS,
            "random": _random_rows(rng, 300, 40),
            "large": _random_rows(rng, 400, 3000)}[request.param]
    return make_store(rng, rows, DTYPES)


def _indices(rng, total, n):
    idx = rng.integers(0, total, n)
    idx[:4] = [total - 1, 0, total - 1, 0][: min(n, 4)] if n >= 4 else idx[:4]
    return idx


GATHER_COLUMNS = [1, 2, 3, 4, 5]  # every kernel width, each behind the 3-byte column


@pytest.mark.parametrize("col", GATHER_COLUMNS)
@pytest.mark.parametrize("pd", [-1, 0, 1, 8, 63, 64, 1000, 1024, 1025, 2**63 - 1])
def test_gather_multirecord_and_bins_match_the_model(rng, store, col, pd):
    idx = _indices(rng, store.total, 5000 if store.total < 10**5 else BIG_N)
    c = store.columns[col]
    want = c.values[idx]
    out = np.empty(len(idx), c.values.dtype)
    _gather.gather_multirecord(store.source, idx, out, *store.layout(col), 0, pd)
    assert same_bytes(out, want)

    bins = np.full(len(idx), -1, np.int32)
    out[:] = 0
    _gather.gather_multirecord_bins(store.source, idx, out, bins, *store.layout(col), 0, pd)
    assert same_bytes(out, want)
    assert np.array_equal(bins, store.record_of(idx))

    # The bins serve every other column, whatever its size.
    other = store.columns[(col % 5) + 1]
    for fn, args in [(_gather.gather_multirecord_withbins,
                      store.layout((col % 5) + 1)),
                     (_gather.gather_multirecord_withbins_rbase,
                      (store.record_base((col % 5) + 1),))]:
        out2 = np.empty(len(idx), other.values.dtype)
        fn(store.source, idx, out2, bins, *args, 0, pd)
        assert same_bytes(out2, other.values[idx])


@pytest.mark.parametrize("cap", [1, 2, 3])
def test_thread_caps_give_the_same_output(rng, cap):
    store = make_store(rng, _random_rows(rng, 200, 5000), ["u2", "i8"])
    idx = _indices(rng, store.total, BIG_N)
    out = np.empty(BIG_N, np.int64)
    _gather.gather_multirecord(store.source, idx, out, *store.layout(1), cap)
    assert np.array_equal(out, store.columns[1].values[idx])


def test_small_layout_reads_the_right_records(rng):
    store = make_store(rng, SMALL_ROWS, ["i4"])
    idx = np.array([8, 0, 8, 4, 3], np.int64)
    out = np.empty(5, np.int32)
    bins = np.empty(5, np.int32)
    _gather.gather_multirecord_bins(store.source, idx, out, bins, *store.layout(0))
    assert bins.tolist() == [3, 0, 3, 3, 0]
    assert np.array_equal(out, store.columns[0].values[idx])


# -- range copy ---------------------------------------------------------------------

@pytest.mark.parametrize("start,stop", [(2, 7), (4, 9), (4, 5), (0, 9), (7, 100), (-5, 3),
                                        (9, 12), (100, 200), (5, 5), (6, 2)])
def test_copy_multirecord_range_small(rng, start, stop):
    store = make_store(rng, SMALL_ROWS, ["u1", "i4", "S3"])
    outside = start < stop and (start < 0 or stop > store.total)
    for col in range(3):
        c = store.columns[col]
        out = np.zeros(max(stop - start, 0) + 4, c.values.dtype)
        before = out.copy()
        if outside:  # the rows that exist would land shifted, the rest unwritten
            with pytest.raises(IndexError, match=f"out of bounds for a store of {store.total}"):
                _gather.copy_multirecord_range(store.source, out, start, stop,
                                               *store.layout(col), c.values.dtype.itemsize)
            assert same_bytes(out, before)
            continue
        _gather.copy_multirecord_range(store.source, out, start, stop, *store.layout(col),
                                       c.values.dtype.itemsize)
        rows = c.values[max(start, 0):max(min(stop, store.total), 0)]
        assert same_bytes(out[:len(rows)], rows)
        assert same_bytes(out[len(rows):], before[len(rows):])


def test_copy_multirecord_range_random(rng, store):
    for col in (0, 2, 5):
        c = store.columns[col]
        for _ in range(20):
            start, stop = sorted(rng.integers(0, store.total + 1, 2))
            out = np.empty(stop - start, c.values.dtype)
            _gather.copy_multirecord_range(store.source, out, start, stop, *store.layout(col),
                                           c.values.dtype.itemsize)
            assert same_bytes(out, c.values[start:stop])


def test_copy_multirecord_range_two_columns_by_prefix():
    source = np.zeros(120, np.uint8)
    source[100:116] = np.array([1, 2, 3, 4], "<u4").view(np.uint8)
    layout = (np.array([0, 2], np.int64), np.array([100], np.int64), np.array([2], np.int64))
    out = np.empty(2, np.uint32)
    _gather.copy_multirecord_range(source, out, 0, 2, *layout, 0, 4)
    assert out.tolist() == [1, 2]
    _gather.copy_multirecord_range(source, out, 0, 2, *layout, 4, 4)
    assert out.tolist() == [3, 4]


# -- validation order and messages -------------------------------------------------

def _args(rng):
    store = make_store(rng, SMALL_ROWS, ["i4", "i8"])
    idx = np.array([8, 0, 4], np.int64)
    return store, idx


def _layout(store):
    return list(store.layout(1))


MULTI_CASES = [
    # (change to (indices, output, rsr, rsb, nrr), exception, message)
    (lambda a: a.update(rsr=a["rsr"].reshape(1, -1)), ValueError, "{1d}"),
    (lambda a: a.update(indices=a["indices"].astype(np.int32)), TypeError,
     "indices must be int64; got int32."),
    (lambda a: a.update(rsb=a["rsb"].astype(np.int32)), TypeError,
     "record index arrays must be int64."),
    (lambda a: a.update(rsr=a["rsr"][:-1]), ValueError,
     "record_starts_rows length must be n_records + 1."),
    (lambda a: a.update(rsr=a["rsr"][:-1], nrr=a["nrr"][:-1]), ValueError,
     "n_rows_per_record length must match record count."),
    (lambda a: a.update(indices=a["indices"][::-1]), ValueError,
     "indices must be C-contiguous; pass np.ascontiguousarray(indices)."),
    (lambda a: a.update(nrr=np.repeat(a["nrr"], 2)[::2]), ValueError,
     "n_rows_per_record must be C-contiguous; pass np.ascontiguousarray(n_rows_per_record)."),
    (lambda a: a.update(output=a["output"].astype(np.complex128)), TypeError, "{size16}"),
]


def _call(fn, store, a):
    out = a["output"]
    if fn is _gather.gather_multirecord:
        return fn(store.source, a["indices"], out, a["rsr"], a["rsb"], a["nrr"], 4)
    return fn(store.source, a["indices"], out, a["bins"], a["rsr"], a["rsb"], a["nrr"], 4)


@pytest.mark.parametrize("change,exc,message", MULTI_CASES)
@pytest.mark.parametrize("fn", [_gather.gather_multirecord, _gather.gather_multirecord_bins,
                                _gather.gather_multirecord_withbins])
def test_multirecord_errors(rng, fn, change, exc, message):
    store, idx = _args(rng)
    rsr, rsb, nrr, _ = _layout(store)
    a = dict(indices=idx, output=np.zeros(3, np.int64), rsr=rsr, rsb=rsb, nrr=nrr,
             bins=np.zeros(3, np.int32))
    change(a)
    if fn is _gather.gather_multirecord:
        message = message.format(
            **{"1d": "indices, output, and index arrays must be 1D.",
               "size16": "Unsupported element size: 16 bytes. The C++ kernel handles 1, 2, 4, "
                         "and 8 byte elements."})
    else:
        message = message.format(**{"1d": "indices, output, bins, and index arrays must be 1D.",
                                    "size16": "unsupported itemsize 16."})
    before = a["output"].copy()
    with pytest.raises(exc) as e:
        _call(fn, store, a)
    assert str(e.value) == message
    assert same_bytes(a["output"], before)


def test_bins_lengths_message(rng):
    store, idx = _args(rng)
    idx = np.arange(4, dtype=np.int64)
    for fn in (_gather.gather_multirecord_bins, _gather.gather_multirecord_withbins):
        with pytest.raises(ValueError, match=r"^output/bins lengths \(3/4\) must match indices "
                                             r"length 4\.$"):
            fn(store.source, idx, np.zeros(3, np.int64), np.zeros(4, np.int32), *_layout(store))
        with pytest.raises(TypeError, match="^bins must be int32; got int64.$"):
            fn(store.source, idx, np.zeros(4, np.int64), np.zeros(4, np.int64), *_layout(store))
    with pytest.raises(ValueError, match="^output length 3 does not match indices length 4.$"):
        _gather.gather_multirecord(store.source, idx, np.zeros(3), *_layout(store))


def test_empty_selection_returns_before_size_and_contiguity(rng):
    store, _ = _args(rng)
    empty = np.empty(0, np.int64)
    c16 = np.empty(0, np.complex128)
    assert _gather.gather_multirecord(store.source[::2], empty, c16, *_layout(store)) is None
    assert _gather.gather_multirecord_bins(store.source, empty, c16, np.empty(0, np.int32),
                                           *_layout(store)) is None
    with pytest.raises(ValueError, match="^record_base must be non-empty.$"):
        _gather.gather_multirecord_withbins_rbase(store.source, empty, c16,
                                                  np.empty(0, np.int32), empty)
    assert _gather.gather_multirecord_withbins_rbase(store.source, empty, c16,
                                                     np.empty(0, np.int32),
                                                     np.zeros(1, np.int64)) is None
    out = np.zeros(3, np.int64)[::-1]
    assert _gather.copy_multirecord_range(store.source, out, 5, 5, *_layout(store)[:3], 0,
                                          8) is None


@pytest.mark.parametrize("args,exc,message", [
    (lambda s, i, o, b, r: (s, i.reshape(1, -1), o, b, r), ValueError,
     "indices, output, bins, and record_base must be 1D."),
    (lambda s, i, o, b, r: (s, i, o, b, r.astype(np.int32)), TypeError,
     "record_base must be int64; got int32."),
    (lambda s, i, o, b, r: (s, i, o, b[:2], r), ValueError,
     "output and bins lengths must match indices length."),
    (lambda s, i, o, b, r: (s, i, o, b[::-1], r), ValueError,
     "bins must be C-contiguous; pass np.ascontiguousarray(bins)."),
    (lambda s, i, o, b, r: (s, i, o.astype("S16"), b, r), TypeError, "unsupported itemsize 16."),
])
def test_rbase_errors(rng, args, exc, message):
    store, idx = _args(rng)
    bins = store.record_of(idx).astype(np.int32)
    with pytest.raises(exc) as e:
        _gather.gather_multirecord_withbins_rbase(
            *args(store.source, idx, np.zeros(3, np.int64), bins, store.record_base(1)))
    assert str(e.value) == message


def test_copy_range_errors(rng):
    store, _ = _args(rng)
    rsr, rsb, nrr, _ = _layout(store)
    out = np.zeros(9, np.int64)
    with pytest.raises(ValueError, match="^Index arrays and output must be 1D.$"):
        _gather.copy_multirecord_range(store.source, out.reshape(3, 3), 0, 9, rsr, rsb, nrr, 4, 8)
    with pytest.raises(TypeError, match="^record index arrays must be int64.$"):
        _gather.copy_multirecord_range(store.source, out, 0, 9, rsr, rsb, nrr.astype(np.uint64),
                                       4, 8)
    with pytest.raises(ValueError, match="^output must be C-contiguous"):
        _gather.copy_multirecord_range(store.source, np.zeros(18, np.int64)[::2], 0, 9, rsr, rsb,
                                       nrr, 4, 8)


# -- inputs that would leave the caller's arrays -------------------------------------

@pytest.mark.parametrize("bad", [-1, 9, 2**62, -2**63])
def test_indices_outside_the_store_raise_index_error(rng, bad):
    store, idx = _args(rng)
    idx[1] = bad
    bins = np.zeros(3, np.int32)
    for fn, extra in [(_gather.gather_multirecord, ()),
                      (_gather.gather_multirecord_bins, (bins,)),
                      (_gather.gather_multirecord_withbins, (bins,))]:
        with pytest.raises(IndexError, match=f"index {bad} is out of bounds for a store of 9"):
            fn(store.source, idx, np.zeros(3, np.int64), *extra, *_layout(store))


def test_bins_outside_or_not_holding_their_rows(rng):
    store, idx = _args(rng)
    for bins, exc in [([3, 0, 4], IndexError), ([3, 0, -1], IndexError),
                      ([3, 0, 0], ValueError), ([3, 1, 3], ValueError)]:
        with pytest.raises(exc, match="bin"):
            _gather.gather_multirecord_withbins(store.source, idx, np.zeros(3, np.int64),
                                                np.array(bins, np.int32), *_layout(store))


def test_rbase_refuses_reads_outside_source(rng):
    store, idx = _args(rng)
    bins = store.record_of(idx).astype(np.int32)
    base = store.record_base(1)
    for b, rb, match in [(bins.copy(), base + len(store.source), "outside the source"),
                         (bins.copy(), base - 10**6, "outside the source"),
                         (np.array([3, 0, 4], np.int32), base, "out of bounds for record_base")]:
        with pytest.raises(IndexError, match=match):
            _gather.gather_multirecord_withbins_rbase(store.source, idx, np.zeros(3, np.int64),
                                                      b, rb)


def _corrupt(store, what):
    rsr, rsb, nrr, prefix = (a.copy() if hasattr(a, "copy") else a for a in _layout(store))
    if what == "first start":
        rsr += 1
    elif what == "negative rows":
        nrr[0] = -1
    elif what == "starts disagree":
        rsr[2] += 1
    elif what == "body past the end":
        rsb[3] = len(store.source) - 8
    elif what == "body before the start":
        rsb[0] = -100
    elif what == "huge prefix":
        prefix = 2**61
    return rsr, rsb, nrr, prefix


CORRUPTIONS = ["first start", "negative rows", "starts disagree", "body past the end",
               "body before the start", "huge prefix"]


@pytest.mark.parametrize("what", CORRUPTIONS)
def test_corrupt_layouts_raise_value_error_and_write_nothing(rng, what):
    # Only the records a call uses are checked: every call here uses the
    # damaged record, the range copy by crossing the whole store.
    store, idx = _args(rng)
    layout = _corrupt(store, what)
    out = np.full(3, 7, np.int64)
    whole = np.full(9, 7, np.int64)
    bins = np.zeros(3, np.int32)
    calls = [
        (out, lambda: _gather.gather_multirecord(store.source, idx, out, *layout)),
        (out, lambda: _gather.gather_multirecord_bins(store.source, idx, out, bins, *layout)),
        (out, lambda: _gather.gather_multirecord_withbins(store.source, idx, out, bins, *layout)),
        (whole, lambda: _gather.copy_multirecord_range(store.source, whole, 0, 9, *layout, 8)),
    ]
    # A call of at least one index per record checks every record first.
    many = np.tile(idx, 2)
    out6, bins6 = np.full(6, 7, np.int64), np.tile(bins, 2)
    calls += [
        (out6, lambda: _gather.gather_multirecord(store.source, many, out6, *layout)),
        (out6, lambda: _gather.gather_multirecord_bins(store.source, many, out6, bins6, *layout)),
        (out6, lambda: _gather.gather_multirecord_withbins(store.source, many, out6, bins6,
                                                           *layout)),
    ]
    for written, call in calls:
        with pytest.raises(ValueError, match="record"):
            call()
        assert (written == 7).all()


def test_copy_range_never_writes_past_output(rng):
    store, _ = _args(rng)
    rsr, rsb, nrr, prefix = _layout(store)
    with pytest.raises(ValueError, match="too short"):
        _gather.copy_multirecord_range(store.source, np.zeros(4, np.int64), 0, 9, rsr, rsb, nrr,
                                       prefix, 8)
    with pytest.raises(ValueError, match="too short"):  # wider elements than the output holds
        _gather.copy_multirecord_range(store.source, np.zeros(9, np.int32), 0, 9, rsr, rsb, nrr,
                                       prefix, 8)
    with pytest.raises(ValueError, match="itemsize must be at least 1"):
        _gather.copy_multirecord_range(store.source, np.zeros(9), 0, 9, rsr, rsb, nrr, prefix, 0)
    out = np.zeros(3, np.int64)  # room to spare
    _gather.copy_multirecord_range(store.source, out, 7, 9, rsr, rsb, nrr, prefix, 8)
    assert out[:2].tolist() == store.columns[1].values[7:9].tolist()


def test_read_only_and_object_arrays_are_refused(rng):
    store, idx = _args(rng)
    out = np.zeros(3, np.int64)
    out.flags.writeable = False
    bins = np.zeros(3, np.int32)
    with pytest.raises(ValueError, match="read-only"):
        _gather.gather_multirecord(store.source, idx, out, *_layout(store))
    bins.flags.writeable = False
    with pytest.raises(ValueError, match="bins is read-only"):
        _gather.gather_multirecord_bins(store.source, idx, np.zeros(3, np.int64), bins,
                                        *_layout(store))
    with pytest.raises(TypeError, match="object references"):
        _gather.gather_multirecord(store.source, idx, np.empty(3, object), *_layout(store))


def test_store_without_rows(rng):
    store = make_store(rng, [0, 0], ["i8"])
    with pytest.raises(IndexError):
        _gather.gather_multirecord(store.source, np.zeros(1, np.int64), np.zeros(1, np.int64),
                                   *store.layout(0))


@pytest.mark.parametrize("rows", [
    [0] * 5 + [300_000] + [1] * 500 + [0] * 7 + [2] * 100,  # one huge record among tiny ones
    [70] * 2000 + [0, 0, 0] + [70] * 2000,                   # many records per search bucket
    [1] * 20 + [0] * 20 + [200_000] + [0] * 3,               # the huge record last
])
def test_large_calls_on_skewed_layouts(rng, rows):
    store = make_store(rng, rows, ["u1", "i4"], max_header=3)
    starts = store.starts_rows
    idx = np.concatenate([rng.integers(0, store.total, 70_000), starts[starts < store.total],
                          np.maximum(starts[1:] - 1, 0)])
    out = np.empty(len(idx), np.int32)
    bins = np.empty(len(idx), np.int32)
    _gather.gather_multirecord_bins(store.source, idx, out, bins, *store.layout(1))
    assert np.array_equal(out, store.columns[1].values[idx])
    assert np.array_equal(bins, store.record_of(idx))
