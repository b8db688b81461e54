"""Boolean-mask gather against np.flatnonzero and the reference model."""
import numpy as np
import pytest

from tarnwick import _gather

from conftest import SMALL_ROWS, make_store, same_bytes


def _rows(rng, n_records, max_rows):
    rows = rng.integers(0, max_rows, n_records)
    rows[rng.random(n_records) < 0.3] = 0
    return rows


def _masks(rng, total):
    yield "none", np.zeros(total, bool)
    yield "all", np.ones(total, bool)
    for p in (0.01, 0.5, 0.99):
        yield f"random {p}", rng.random(total) < p
    runs = np.repeat(rng.random(total // 64 + 1) < 0.5, 64)[:total]
    yield "runs of 64", runs
    ragged = np.repeat(rng.random(total // 5 + 1) < 0.5, rng.integers(1, 20, total // 5 + 1))
    yield "ragged runs", np.resize(ragged, total)
    yield "single rows", (np.arange(total) % 9) == 4
    yield "last seven", np.arange(total) >= total - 7


def _check(store, col, mask, cap=0, pd=-1):
    c = store.columns[col]
    want = c.values[np.flatnonzero(mask)]
    out = np.empty(len(want) + 16, c.values.dtype)
    guard = out[len(want):].copy()
    _gather.gather_multirecord_mask(store.source, mask, out[:len(want)], *store.layout(col),
                                    cap, pd)
    assert same_bytes(out[:len(want)], want)
    assert same_bytes(out[len(want):], guard)  # nothing past the output


@pytest.mark.parametrize("rows", [SMALL_ROWS, "random", "large"])
@pytest.mark.parametrize("col", [1, 2, 3, 4])
def test_masks_of_every_density_and_shape(rng, rows, col):
    rows = {"random": _rows(rng, 300, 40), "large": _rows(rng, 200, 6000)}.get(rows, rows) \
        if isinstance(rows, str) else rows
    store = make_store(rng, rows, ["S3", "u1", "i2", "f4", "i8"])
    for name, mask in _masks(rng, store.total):
        _check(store, col, mask)


def test_groups_straddling_record_boundaries(rng):
    # Records of 1 to 12 rows with zero-row records between them: every
    # group of eight crosses boundaries somewhere.
    rows = np.array([3, 0, 5, 12, 0, 0, 1, 8, 9, 2, 0, 7] * 30)
    store = make_store(rng, rows, ["u1", "i8"])
    starts = store.starts_rows[:-1]
    for mask in [np.isin(np.arange(store.total), starts),
                 np.isin(np.arange(store.total), np.maximum(starts - 1, 0)),
                 np.ones(store.total, bool),
                 rng.random(store.total) < 0.7]:
        for cap in (0, 1):
            _check(store, 1, mask, cap)


@pytest.mark.parametrize("cap", [0, 1, 2, 3])
def test_three_chunks_at_2097153_rows(rng, cap):
    store = make_store(rng, [2097153 - 1000, 0, 1000], ["u1"], max_header=0)
    mask = rng.random(store.total) < 0.5
    _check(store, 0, mask, cap)
    _check(store, 0, np.ones(store.total, bool), cap)


def test_distances_do_not_matter(rng):
    store = make_store(rng, _rows(rng, 50, 100), ["i4"])
    mask = rng.random(store.total) < 0.4
    for pd in (-1, 0, 64, 2**63 - 1):
        _check(store, 0, mask, 0, pd)


@pytest.mark.parametrize("byte", [2, 255, 0x80])
def test_mask_bytes_other_than_one_count_as_true(rng, byte):
    store = make_store(rng, _rows(rng, 100, 30000), ["u1", "i8"])
    raw = (rng.random(store.total) < 0.5).astype(np.uint8) * byte
    raw[::13] = 1
    mask = raw.view(bool)
    want = store.columns[1].values[np.flatnonzero(raw)]
    out = np.empty(len(want) + 64, np.int64)
    guard = out[len(want):].copy()
    _gather.gather_multirecord_mask(store.source, mask, out[:len(want)], *store.layout(1))
    assert np.array_equal(out[:len(want)], want) and same_bytes(out[len(want):], guard)
    with pytest.raises(ValueError):  # the count is of non-zero bytes, not their sum
        _gather.gather_multirecord_mask(store.source, mask, np.empty(int(raw.sum()), np.int64),
                                        *store.layout(1))


def test_messages_and_order(rng):
    store = make_store(rng, SMALL_ROWS + [3], ["i4", "i8"])  # 12 rows
    rsr, rsb, nrr, p = store.layout(1)
    mask = np.zeros(12, bool)
    mask[[1, 4, 8, 11]] = True
    M = _gather.gather_multirecord_mask
    out = np.full(4, 5, np.int64)
    cases = [
        (lambda: M(store.source, mask.reshape(3, 4), out, rsr, rsb, nrr, p), ValueError,
         "mask and output must be 1D."),
        (lambda: M(store.source, mask.astype(np.int8), out, rsr, rsb, nrr, p), TypeError,
         "mask must be bool; got int8."),
        (lambda: M(store.source, mask.astype(np.uint8), out, rsr, rsb, nrr, p), TypeError,
         "mask must be bool; got uint8."),
        (lambda: M(store.source, mask, out, rsr, rsb.astype(np.int32), nrr, p), TypeError,
         "record index arrays must be int64."),
        (lambda: M(store.source, mask, out, rsr, rsb, nrr[:-1], p), ValueError,
         "n_rows_per_record length must match record count."),
        (lambda: M(store.source, mask, out, rsr[:-1], rsb, nrr, p), ValueError,
         "record_starts_rows length must be n_records + 1."),
        (lambda: M(store.source, np.repeat(mask, 2)[::2], out, rsr, rsb, nrr, p), ValueError,
         "mask must be C-contiguous; pass np.ascontiguousarray(mask)."),
        (lambda: M(store.source, mask[:10], out, rsr, rsb, nrr, p), ValueError,
         "mask length 10 does not match the store's row count 12."),
        (lambda: M(store.source, mask, out[:3], rsr, rsb, nrr, p), ValueError,
         "output length does not match the mask's selected count."),
        (lambda: M(store.source, mask, np.full(5, 5, np.int64), rsr, rsb, nrr, p), ValueError,
         "output length does not match the mask's selected count."),
        (lambda: M(store.source, mask, out[:0], rsr, rsb, nrr, p), ValueError,
         "output length does not match the mask's selected count."),
        (lambda: M(store.source, mask, np.empty(5, "c16"), rsr, rsb, nrr, p), TypeError,
         "unsupported itemsize 16."),
    ]
    for call, exc, message in cases:
        with pytest.raises(exc) as e:
            call()
        assert str(e.value) == message
        assert (out == 5).all()
    assert M(store.source, np.zeros(12, bool), np.empty(0, "c16"), rsr, rsb, nrr, p) is None
    M(store.source, mask, out, rsr, rsb, nrr, p)
    assert np.array_equal(out, store.columns[1].values[[1, 4, 8, 11]])


def test_empty_store_selects_nothing(rng):
    empty = np.empty(0, np.int64)
    args = (np.zeros(1, np.int64), empty, empty, 0)
    assert _gather.gather_multirecord_mask(np.zeros(4, np.uint8), np.empty(0, bool),
                                           np.empty(0), *args) is None
    out = np.full(3, 1.5)
    with pytest.raises(ValueError, match="^output length does not match the mask's selected "
                                         "count.$"):
        _gather.gather_multirecord_mask(np.zeros(4, np.uint8), np.empty(0, bool), out, *args)
    assert (out == 1.5).all()


def test_bad_inputs(rng):
    store = make_store(rng, SMALL_ROWS, ["i8"])
    rsr, rsb, nrr, p = store.layout(0)
    mask = np.ones(9, bool)
    out = np.zeros(9, np.int64)
    bad = rsb.copy()
    bad[3] = len(store.source)
    with pytest.raises(ValueError, match="outside the source"):
        _gather.gather_multirecord_mask(store.source, mask, out, rsr, bad, nrr, p)
    skewed = rsr.copy()
    skewed[2] = 7
    with pytest.raises(ValueError, match="disagrees"):
        _gather.gather_multirecord_mask(store.source, mask, out, skewed, rsb, nrr, p)
    with pytest.raises(ValueError, match="1D"):
        _gather.gather_multirecord_mask(store.source, mask, out, rsr.reshape(-1, 1)[:, :0].T.T,
                                        rsb, nrr, p)
    with pytest.raises(IndexError):
        _gather.gather_multirecord_mask(store.source, mask, out, np.array(0), rsb[:0], nrr[:0], p)
    ro = out.copy()
    ro.flags.writeable = False
    with pytest.raises(ValueError, match="read-only"):
        _gather.gather_multirecord_mask(store.source, mask, ro, rsr, rsb, nrr, p)
    with pytest.raises(TypeError, match="object"):
        _gather.gather_multirecord_mask(store.source, mask, np.empty(9, object), rsr, rsb, nrr, p)
