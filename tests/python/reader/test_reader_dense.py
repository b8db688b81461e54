"""Takes of at least as many rows as the table, whose fixed-width columns
are gathered from a staging span (the threshold lowered so that small
files take that path), against pyarrow's take."""
import numpy as np
import pytest

pa = pytest.importorskip("pyarrow")

import tarnwick  # noqa: E402
from tarnwick import _columns  # noqa: E402
from arrow_data import random_array, reference, write_batches  # noqa: E402

TYPES = {
    "i8": pa.int8(), "u16": pa.uint16(), "f32": pa.float32(), "i64": pa.int64(),
    "dec": pa.decimal128(20, 3), "fsl": pa.list_(pa.float32(), 4), "bin5": pa.binary(5),
    "s": pa.string(), "dict": pa.dictionary(pa.int16(), pa.string()), "b": pa.bool_(),
}


@pytest.fixture
def staged():
    previous = _columns.dense_span_min(1)
    yield
    _columns.dense_span_min(previous)


@pytest.mark.parametrize("names", [["i64"], ["i8", "u16", "f32", "dec", "fsl", "bin5"],
                                   ["i64", "s"], ["dict", "f32"], list(TYPES)],
                         ids=["one", "widths", "strings", "dictionary", "all"])
@pytest.mark.parametrize("null_p", [0, 0.2])
@pytest.mark.parametrize("threads", [1, 2])
def test_dense_takes_equal_pyarrow(tmp_path, staged, names, null_p, threads):
    rng = np.random.default_rng(len(names) + threads)
    n = 3000
    table = pa.table({k: random_array(TYPES[k], n, rng, null_p) for k in names})
    path = tmp_path / "d.arrow"
    write_batches(path, table, [0, 700, 700, 2999])
    want = reference(path)
    with tarnwick.open(path) as r:
        for k in (n, 2 * n + 5):
            rows = rng.integers(0, n, k)
            got = r.take(rows, threads=threads)
            assert got.equals(want.take(rows).combine_chunks(), check_metadata=True)


@pytest.mark.parametrize("names", [["i64"], ["i64", "s"]])
@pytest.mark.parametrize("bad", [-1, 3000, 2**62])
def test_dense_takes_refuse_a_row_outside_the_table(tmp_path, staged, names, bad):
    rng = np.random.default_rng(3)
    table = pa.table({k: random_array(TYPES[k], 3000, rng, 0) for k in names})
    path = tmp_path / "e.arrow"
    write_batches(path, table, [1000])
    rows = rng.integers(0, 3000, 4000)
    rows[2500] = bad
    with tarnwick.open(path) as r, pytest.raises(IndexError, match=f"index {bad} is out of"):
        r.take(rows)


def test_the_threshold_is_checked():
    with pytest.raises(ValueError):
        _columns.dense_span_min(0)
