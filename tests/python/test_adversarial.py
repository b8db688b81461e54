"""Adversarial inputs: whatever Python hands over, every function either
raises a clear exception or gives a correct result, never crashes, and
writes no byte outside its output (guard bytes around every output and bins
array).  Under the sanitizer build, a read outside any array aborts."""
import os

import numpy as np
import pytest
from hypothesis import HealthCheck, given, settings, strategies as st

from tarnwick import _gather

from conftest import SMALL_ROWS, make_store, same_bytes

EXAMPLES = int(os.environ.get("TARNWICK_FUZZ_EXAMPLES", "60"))
fuzz = settings(max_examples=EXAMPLES, deadline=None,
                derandomize="TARNWICK_FUZZ_EXAMPLES" not in os.environ,
                suppress_health_check=[HealthCheck.too_slow])
REFUSALS = (IndexError, ValueError, TypeError, OverflowError)
GUARD = 64

int64s = st.one_of(st.integers(-2**63, 2**63 - 1), st.integers(-20, 60),
                   st.sampled_from([-2**63, -1, 0, 2**31 - 1, 2**31, 2**62, 2**63 - 1]))


class Guarded:
    """An array with guard bytes before and after it."""

    def __init__(self, n, dtype, fill=0xA5):
        dtype = np.dtype(dtype)
        self.buf = np.full(n * dtype.itemsize + 2 * GUARD, fill, np.uint8)
        self.array = self.buf[GUARD:GUARD + n * dtype.itemsize].view(dtype)
        self.fill = fill

    def intact(self):
        return (self.buf[:GUARD] == self.fill).all() and (self.buf[-GUARD:] == self.fill).all()


def arrays_of(draw, n_max=12):
    return np.array(draw(st.lists(int64s, max_size=n_max)), dtype=np.int64)


def call(fn, *args):
    try:
        fn(*args)
        return True
    except REFUSALS:
        return False


@fuzz
@given(data=st.data())
def test_single_record_garbage(data):
    src = np.arange(data.draw(st.integers(0, 40)), dtype=np.int32)
    idx = arrays_of(data.draw)
    out = Guarded(len(idx), np.int32)
    if call(_gather.gather, src, idx, out.array, data.draw(st.integers(-2, 3)), data.draw(int64s)):
        assert np.array_equal(out.array, src[idx])
    assert out.intact()
    width = data.draw(st.sampled_from(["u1", "u2", "u4", "u8", "c16", "S3"]))
    out = Guarded(len(idx), width)
    raw = np.zeros(data.draw(st.integers(0, 40)), np.uint8)
    call(_gather.gather_bytes, raw, idx, out.array)
    assert out.intact()


@st.composite
def garbage_layouts(draw):
    """Layouts that may disagree with themselves or point anywhere; lengths
    are usually consistent so that the checks reach the layout's values."""
    n = draw(st.integers(0, 6))
    if draw(st.integers(0, 4)) == 0:
        return arrays_of(draw), arrays_of(draw), arrays_of(draw), draw(int64s)
    rows = np.array(draw(st.lists(st.integers(-2, 5) | int64s, min_size=n, max_size=n)),
                    dtype=np.int64)
    starts = np.concatenate([[0], np.cumsum(np.clip(rows, 0, 5))]).astype(np.int64)
    if draw(st.booleans()):
        starts = np.array(draw(st.lists(int64s, min_size=n + 1, max_size=n + 1)), np.int64)
    body = np.array(draw(st.lists(st.integers(-8, 80) | int64s, min_size=n, max_size=n)),
                    dtype=np.int64)
    return starts, body, rows, draw(st.integers(-4, 12) | int64s)


@fuzz
@given(data=st.data(), layout=garbage_layouts())
def test_multirecord_garbage(data, layout):
    source = np.arange(data.draw(st.integers(0, 96)), dtype=np.uint8)
    rsr, rsb, nrr, prefix = layout
    idx = arrays_of(data.draw)
    n = len(idx)
    width = data.draw(st.sampled_from(["u1", "u2", "u4", "u8", "S3"]))
    out, bins = Guarded(n, width), Guarded(n, np.int32)
    cap, pd = data.draw(st.integers(-1, 3)), data.draw(int64s)
    call(_gather.gather_multirecord, source, idx, out.array, rsr, rsb, nrr, prefix, cap, pd)
    call(_gather.gather_multirecord_bins, source, idx, out.array, bins.array, rsr, rsb, nrr,
         prefix, cap, pd)
    bins.array[:] = np.array(data.draw(st.lists(st.integers(-3, 10) | st.integers(-2**31, 2**31 - 1),
                                                min_size=n, max_size=n)), np.int32)
    call(_gather.gather_multirecord_withbins, source, idx, out.array, bins.array, rsr, rsb, nrr,
         prefix, cap, pd)
    call(_gather.gather_multirecord_withbins_rbase, source, idx, out.array, bins.array,
         arrays_of(data.draw), cap, pd)
    call(_gather.gather_multirecord_sorted, source, idx, out.array, rsr, rsb, nrr, prefix, cap, pd)
    start, stop = data.draw(int64s), data.draw(int64s)
    step = data.draw(int64s)
    try:
        m = len(range(start, stop, step)) if step else 0
    except OverflowError:
        m = 0
    if m < 10_000:
        strided = Guarded(m, width)
        call(_gather.gather_multirecord_strided, source, strided.array, start, stop, step, rsr,
             rsb, nrr, prefix, cap, pd)
        assert strided.intact()
    ranged = Guarded(data.draw(st.integers(0, 20)), width)
    call(_gather.copy_multirecord_range, source, ranged.array, start, stop, rsr, rsb, nrr, prefix,
         data.draw(st.integers(-2, 9) | int64s))
    mask = data.draw(st.lists(st.integers(0, 255), max_size=40))
    mask = np.array(mask, np.uint8).view(bool)
    masked = Guarded(data.draw(st.integers(0, 20)), width)
    call(_gather.gather_multirecord_mask, source, mask, masked.array, rsr, rsb, nrr, prefix, cap,
         pd)
    assert out.intact() and bins.intact() and ranged.intact() and masked.intact()


@fuzz
@given(data=st.data(), scalars=st.tuples(int64s, int64s, int64s, int64s, int64s, int64s))
def test_uniform_garbage(data, scalars):
    source = np.arange(data.draw(st.integers(0, 200)), dtype=np.uint8)
    idx = arrays_of(data.draw)
    n = len(idx)
    width = data.draw(st.sampled_from(["u1", "u2", "u4", "u8"]))
    out, bins = Guarded(n, width), Guarded(n, np.int32)
    cap, pd = data.draw(st.integers(-1, 3)), data.draw(int64s)
    call(_gather.gather_multirecord_uniform, source, idx, out.array, *scalars, cap, pd)
    call(_gather.gather_multirecord_uniform_bins, source, idx, out.array, bins.array, *scalars,
         cap, pd)
    bins.array[:] = np.array(data.draw(st.lists(st.integers(-3, 40), min_size=n, max_size=n)),
                             np.int32)
    call(_gather.gather_multirecord_uniform_withbins, source, idx, out.array, bins.array,
         *scalars, cap, pd)
    assert out.intact() and bins.intact()


# -- a table of bad-input classes, each against a small valid store ----------------

@pytest.fixture
def small(rng):
    return make_store(rng, SMALL_ROWS, ["u1", "i4"])


def _bad_calls(s):
    rsr, rsb, nrr, p = s.layout(1)
    idx = np.array([0, 4, 8], np.int64)
    out = Guarded(3, np.int32)
    bins = Guarded(3, np.int32)
    ro = np.zeros(3, np.int32)
    ro.flags.writeable = False
    obj = np.empty(3, object)
    far = rsb.copy()
    far[3] = 10**12
    return out, bins, [
        ("index past the store", lambda: _gather.gather_multirecord(s.source, idx + 1, out.array, rsr, rsb, nrr, p)),
        ("negative index", lambda: _gather.gather_multirecord_sorted(s.source, idx - 1, out.array, rsr, rsb, nrr, p)),
        ("body outside source", lambda: _gather.gather_multirecord(s.source, idx, out.array, rsr, far, nrr, p)),
        ("overflowing prefix", lambda: _gather.gather_multirecord(s.source, idx, out.array, rsr, rsb, nrr, 2**62)),
        ("bin past records", lambda: _gather.gather_multirecord_withbins(s.source, idx, out.array, np.array([0, 3, 4], np.int32), rsr, rsb, nrr, p)),
        ("bin of another row", lambda: _gather.gather_multirecord_withbins(s.source, idx, out.array, np.array([0, 0, 3], np.int32), rsr, rsb, nrr, p)),
        ("rbase outside source", lambda: _gather.gather_multirecord_withbins_rbase(s.source, idx, out.array, np.zeros(3, np.int32), np.array([10**9]))),
        ("slice past the store", lambda: _gather.gather_multirecord_strided(s.source, out.array, 7, 10, 1, rsr, rsb, nrr, p)),
        ("range output too short", lambda: _gather.copy_multirecord_range(s.source, out.array, 0, 9, rsr, rsb, nrr, p, 4)),
        ("uniform stride past source", lambda: _gather.gather_multirecord_uniform(s.source, idx, out.array, 3, 2**40, 0, 3, 3, 0)),
        ("uniform product overflow", lambda: _gather.gather_multirecord_uniform(s.source, idx, out.array, 2**62, 1, 0, 4, 1, 0)),
        ("read-only output", lambda: _gather.gather_multirecord(s.source, idx, ro, rsr, rsb, nrr, p)),
        ("object output", lambda: _gather.gather_multirecord(s.source, idx, obj, rsr, rsb, nrr, p)),
        ("read-only bins", lambda: _gather.gather_multirecord_bins(s.source, idx, out.array, ro, rsr, rsb, nrr, p)),
        ("wrong index dtype", lambda: _gather.gather_multirecord(s.source, idx.astype(np.uint64), out.array, rsr, rsb, nrr, p)),
        ("wrong shape", lambda: _gather.gather_multirecord(s.source, idx[:, None], out.array, rsr, rsb, nrr, p)),
        ("wrong length", lambda: _gather.gather_multirecord(s.source, idx[:2], out.array, rsr, rsb, nrr, p)),
        ("not an array", lambda: _gather.gather_multirecord(s.source, list(idx), out.array, rsr, rsb, nrr, p)),
        ("mask too short", lambda: _gather.gather_multirecord_mask(s.source, np.ones(5, bool), out.array, rsr, rsb, nrr, p)),
        ("mask count off", lambda: _gather.gather_multirecord_mask(s.source, np.ones(9, bool), out.array, rsr, rsb, nrr, p)),
    ]


def test_every_bad_input_class_is_refused_without_writing_outside(small):
    out, bins, calls = _bad_calls(small)
    for name, fn in calls:
        with pytest.raises(REFUSALS):
            fn()
        assert out.intact() and bins.intact(), name


def test_unsorted_rows_on_the_sorted_route_give_correct_output(small):
    idx = np.array([8, 0, 5, 3, 4, 4, 0], np.int64)
    out = Guarded(len(idx), np.int32)
    _gather.gather_multirecord_sorted(small.source, idx, out.array, *small.layout(1))
    assert same_bytes(out.array, small.columns[1].values[idx]) and out.intact()


# -- the first refusal, whatever thread meets it first ------------------------------

BIG = 2 * 262144  # two thread shares where two threads are available


def _first_refusal_cases(s):
    rsr, rsb, nrr, p = s.layout(1)
    rows = np.random.default_rng(3).integers(0, s.total, BIG)
    rows.sort()
    early, late = BIG // 2 - 10, BIG // 2 + 10  # the end of share 0, the start of share 1
    out = np.empty(BIG, np.int32)
    bins = s.record_of(rows).astype(np.int32)

    def bad(a, value_early, value_late):
        a = a.copy()
        a[early], a[late] = value_early, value_late
        return a

    src = np.arange(100, dtype=np.int32)
    small = rows % 100
    U = (3, 12, 0, 4, 3, 0)  # 4 records of 3 rows, 12 bytes apart
    uni = np.zeros(48, np.uint8)
    return [
        (lambda: _gather.gather(src, bad(small, 100, -1), out),
         IndexError, "index 100 is out of bounds for axis 0 with size 100"),
        (lambda: _gather.gather_bytes(src, bad(small * 4, 397, -1), out),
         IndexError, "byte offset 397 is out of bounds"),
        (lambda: _gather.gather_multirecord(s.source, bad(rows, s.total, -1), out, rsr, rsb, nrr, p),
         IndexError, f"index {s.total} is out of bounds for a store of {s.total} rows"),
        (lambda: _gather.gather_multirecord_bins(s.source, bad(rows, -5, s.total), out,
                                                 np.empty(BIG, np.int32), rsr, rsb, nrr, p),
         IndexError, "index -5 is out of bounds"),
        (lambda: _gather.gather_multirecord_sorted(s.source, bad(rows, s.total, s.total + 1), out,
                                                   rsr, rsb, nrr, p),
         IndexError, f"index {s.total} is out of bounds"),
        (lambda: _gather.gather_multirecord_withbins(s.source, rows, out, bad(bins, 9, -1),
                                                     rsr, rsb, nrr, p),
         IndexError, f"bin 9 at position {early} is out of bounds for 4 records"),
        # A row outside the store outranks an earlier bin that does not fit.
        (lambda: _gather.gather_multirecord_withbins(s.source, bad(rows, rows[early], -3), out,
                                                     bad(bins, 1, bins[late]), rsr, rsb, nrr, p),
         IndexError, "index -3 is out of bounds"),
        (lambda: _gather.gather_multirecord_withbins_rbase(s.source, rows, out, bad(bins, 7, -1),
                                                           s.record_base(1)),
         IndexError, f"bin 7 at position {early} is out of bounds for record_base"),
        (lambda: _gather.gather_multirecord_uniform(uni, bad(rows, 12, -1), out, *U),
         IndexError, "index 12 is out of bounds for a store of 12 rows"),
        (lambda: _gather.gather_multirecord_uniform_withbins(
            uni, rows, out, bad((rows // 3).astype(np.int32), 0, -1), *U),
         ValueError, f"bin 0 at position {early} does not hold row"),
    ]


def test_the_first_refusal_is_reported_whatever_the_schedule(small):
    for call, exc, message in _first_refusal_cases(small):
        for _ in range(3):
            with pytest.raises(exc, match=message.replace("[", r"\[")):
                call()


# -- arrays whose items are not aligned to their size --------------------------

def _misaligned(a):
    """A copy of a whose data starts one byte past an aligned address."""
    a = np.asarray(a)
    raw = np.empty(a.nbytes + 1, np.uint8)
    view = raw[1:].view(a.dtype)
    view[...] = a
    assert not view.flags.aligned or a.itemsize == 1
    return view


def test_misaligned_selectors_layouts_bins_and_outputs(rng):
    # Every index, layout value, bin and base is loaded at any alignment:
    # the sanitizer build aborts on a misaligned load, and the outputs match
    # those of the aligned call.
    R, last = 6, 4
    s = make_store(rng, [R] * 5 + [last], ["u1", "i8"], max_header=0)
    u = (R, R * 9, 0, 6, last, 1)  # the same store in the uniform layout
    idx = rng.integers(0, s.total, 700)
    ordered = np.sort(idx)
    bins = s.record_of(idx).astype(np.int32)
    mask = rng.random(s.total) < 0.5
    src = s.columns[1].values

    v = s.columns[1].values
    picked, strided, ranged = v[idx], v[1::2], v[3:]

    def calls(m):
        lay = tuple(m(a) for a in s.layout(1)[:3]) + (1,)
        return [
            (picked, lambda o: _gather.gather(src, m(idx), o)),
            (picked, lambda o: _gather.gather_bytes(src.view(np.uint8), m(idx * 8), o)),
            (picked, lambda o: _gather.gather_multirecord(s.source, m(idx), o, *lay)),
            (picked, lambda o: _gather.gather_multirecord_bins(s.source, m(idx), o,
                                                               m(np.zeros_like(bins)), *lay)),
            (picked, lambda o: _gather.gather_multirecord_withbins(s.source, m(idx), o, m(bins),
                                                                   *lay)),
            (picked, lambda o: _gather.gather_multirecord_withbins_rbase(
                s.source, m(idx), o, m(bins), m(s.record_base(1)))),
            (v[ordered], lambda o: _gather.gather_multirecord_sorted(s.source, m(ordered), o,
                                                                     *lay)),
            (strided, lambda o: _gather.gather_multirecord_strided(s.source, o, 1, s.total, 2,
                                                                   *lay)),
            (v[mask], lambda o: _gather.gather_multirecord_mask(s.source, mask, o, *lay)),
            (ranged, lambda o: _gather.copy_multirecord_range(s.source, o, 3, s.total, *lay, 8)),
            (picked, lambda o: _gather.gather_multirecord_uniform(s.source, m(idx), o, *u)),
            (picked, lambda o: _gather.gather_multirecord_uniform_bins(
                s.source, m(idx), o, m(np.zeros_like(bins)), *u)),
            (picked, lambda o: _gather.gather_multirecord_uniform_withbins(
                s.source, m(idx), o, m(bins), *u)),
        ]

    for want, fn in calls(np.asarray) + calls(_misaligned):
        for out in (np.zeros(len(want), np.int64), _misaligned(np.zeros(len(want), np.int64))):
            fn(out)
            assert same_bytes(out, want)
