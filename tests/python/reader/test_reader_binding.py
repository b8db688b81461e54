"""The column binding refuses what would read or write outside its runs and
outputs, whatever a Python caller hands it."""
import numpy as np
import pytest

pa = pytest.importorskip("pyarrow")

import tarnwick  # noqa: E402
from tarnwick import _columns  # noqa: E402
from arrow_data import random_table, write_batches  # noqa: E402


@pytest.fixture(scope="module")
def nodes(tmp_path_factory):
    t = random_table([pa.int64(), pa.string(), pa.list_(pa.int16())], 30,
                     np.random.default_rng(2), 0.3)
    path = write_batches(tmp_path_factory.mktemp("b") / "t.arrow", t, [10, 20])
    with tarnwick.open(path) as f:
        yield f._nodes, f._starts


def i32(*v):
    return np.array(v, np.int32)


def i64(*v):
    return np.array(v, np.int64)


BAD = [
    ("bin past the batches", lambda n, s: _columns.take_values(n[0].values, i32(3), i64(0), s),
     ValueError, "batch 3 is not one of the 3"),
    ("negative bin", lambda n, s: _columns.take_values(n[0].values, i32(-1), i64(0), s),
     ValueError, "batch -1"),
    ("row past its batch", lambda n, s: _columns.take_values(n[0].values, i32(0), i64(10), s),
     IndexError, "row 10 is outside batch 0"),
    ("row before its batch", lambda n, s: _columns.take_bits(n[0].validity, i32(1), i64(5), s),
     IndexError, "row -5"),
    ("short origin", lambda n, s: _columns.take_values(n[0].values, i32(0), i64(0), s[:1]),
     ValueError, "origin holds 1 entries"),
    ("bins and rows differ", lambda n, s: _columns.take_values(n[0].values, i32(0, 0), i64(0), s),
     ValueError, "differ in length"),
    ("rows of another type", lambda n, s: _columns.take_values(n[0].values, i32(0), i32(0), s),
     TypeError, "rows must be a 1-D int64"),
    ("strided rows", lambda n, s: _columns.take_values(n[0].values, i32(0, 0), i64(0, 0, 0, 0)[::2],
                                                       s), ValueError, "C-contiguous"),
    ("string row past its batch", lambda n, s: _columns.take_varwidth(
        n[1].offsets, n[1].data, i32(2), i64(31), s), IndexError, "outside batch 2"),
    ("short extent", lambda n, s: _columns.take_children(n[2].offsets, i64(1), i32(0), i64(0), s),
     ValueError, "extent holds 1 entries"),
    ("small allocation", lambda n, s: _columns.take_values(
        n[0].values, i32(0, 1), i64(0, 1), s, 0, -1, lambda k: np.empty(k - 1, np.uint8)),
     ValueError, "at least that many bytes"),
    ("read-only allocation", lambda n, s: _columns.take_values(
        n[0].values, i32(0), i64(0), s, 0, -1, lambda k: np.zeros(k, np.uint8)[:0:-1]),
     ValueError, "writeable"),
    ("unsorted starts", lambda n, s: _columns.RowStarts(i64(0, 5, 3)), ValueError, "decrease"),
    ("starts not from 0", lambda n, s: _columns.RowStarts(i64(1, 5)), ValueError, "begin at 0"),
    ("runs outside any mapping", lambda n, s: _columns.Runs(
        "x", "values", [None], i64(4096), i64(1), i64(8), 8), ValueError, "not in a file mapping"),
    ("runs longer than the buffer", lambda n, s: _columns.Runs(
        "x", "values", [None], i64(4096), i64(2), i64(8), 8), ValueError, "too short"),
]


@pytest.mark.parametrize("call,error,match", [b[1:] for b in BAD], ids=[b[0] for b in BAD])
def test_bad_binding_calls_are_refused(nodes, call, error, match):
    with pytest.raises(error, match=match):
        call(*nodes)


def test_runs_outside_their_mapping_are_refused(nodes, tmp_path):
    path = tmp_path / "m.bin"
    path.write_bytes(bytes(100))
    m = _columns.Mapping(path)
    with pytest.raises(ValueError, match="outside the file mapping"):
        _columns.Runs("x", "values", [m], i64(m.address + 96), i64(1), i64(8), 8)
    runs = _columns.Runs("x", "values", [m], i64(m.address + 92), i64(1), i64(8), 8)
    assert _columns.take_values(runs, i32(0), i64(0), None).tolist() == [0] * 8
