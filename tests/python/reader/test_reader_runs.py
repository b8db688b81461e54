"""Filters and slices, walked by runs, against pyarrow on a file large enough
for teams of threads: masks whose blocks take every path of the compaction
(empty, sparse, dense, full runs across batches), slices whose step crosses
batches, shares that split batches, bitmaps at odd bit offsets."""
import re

import numpy as np
import pytest

pa = pytest.importorskip("pyarrow")

import tarnwick  # noqa: E402
from tarnwick import _columns  # noqa: E402
from arrow_data import random_table, reference, write_batches  # noqa: E402

N = 300_000
# Uneven batches, an empty one, and cuts off the 64-row grid.
CUTS = [1, 4_099, 4_099, 70_001, 150_000, 150_063, 299_990]
TYPES = [pa.int64(), pa.int8(), pa.int16(), pa.float32(), pa.bool_(), pa.string(),
         pa.large_binary(), pa.decimal128(20, 2), pa.binary(3), pa.list_(pa.int32()),
         pa.list_(pa.int8(), 2), pa.struct([("a", pa.int32()), ("b", pa.bool_())]),
         pa.dictionary(pa.int16(), pa.string())]


@pytest.fixture(scope="module")
def files(tmp_path_factory):
    rng = np.random.default_rng(11)
    path = write_batches(tmp_path_factory.mktemp("runs") / "t.arrow",
                         random_table(TYPES, N, rng, 0.2), CUTS, sliced=True)
    with tarnwick.open(path) as f:
        yield f, reference(path)


def _mask(kind):
    rng = np.random.default_rng(3)
    rows = np.arange(N)
    return {
        "none": np.zeros(N, bool),
        "all": np.ones(N, bool),
        "sparse": rng.random(N) < 0.05,
        "half": rng.random(N) < 0.5,
        "dense": rng.random(N) < 0.97,
        "runs across batches": (rows // 1_000) % 2 == 0,
        "stripes": rows % 8 != 3,
        "one row": rows == 150_000,
        "tail": rows >= N - 5,
    }[kind]


MASKS = ["none", "all", "sparse", "half", "dense", "runs across batches", "stripes", "one row",
         "tail"]
SLICES = [(0, None, 1), (7, N - 3, 1), (1, None, 2), (0, None, 63), (5, None, 100_000),
          (None, None, -1), (N - 2, 3, -7), (3, 4, 1), (4_098, 4_100, 1)]


@pytest.mark.parametrize("threads", [1, 0])
@pytest.mark.parametrize("kind", MASKS)
def test_filter_equals_pyarrow(files, kind, threads):
    f, ref = files
    mask = _mask(kind)
    got = f.filter(mask, threads=threads)
    assert got.equals(ref.filter(mask), check_metadata=True)
    got.validate()


@pytest.mark.parametrize("threads", [1, 0])
@pytest.mark.parametrize("start, stop, step", SLICES)
def test_slice_equals_pyarrow(files, start, stop, step, threads):
    f, ref = files
    got = f.slice(start, stop, step, threads=threads)
    assert got.equals(ref.take(np.arange(N)[start:stop:step]), check_metadata=True)
    got.validate()


@pytest.fixture(scope="module")
def short_runs(tmp_path_factory):
    # Runs of 10 rows per batch under a table whose first batch claims 12.
    t = random_table([pa.int64(), pa.string(), pa.list_(pa.int16())], 30,
                     np.random.default_rng(2), 0.3)
    path = write_batches(tmp_path_factory.mktemp("short") / "t.arrow", t, [10, 20])
    with tarnwick.open(path) as f:
        starts = _columns.RowStarts(np.array([0, 12, 20, 30], np.int64))
        yield [_columns.Columns(starts, [node.native], pa.schema([("a", field.type)]))
               for node, field in zip(f._nodes, t.schema)]


@pytest.mark.parametrize("rows, select", [
    ([3, 11, 25], lambda c: c.filter(np.isin(np.arange(30), [3, 11, 25]))),
    ([2, 5, 8, 11, 14], lambda c: c.slice(2, 3, 5)),
    ([25, 18, 11, 4], lambda c: c.slice(25, -7, 4)),
    ([10, 11], lambda c: c.slice(10, 1, 2)),
])
@pytest.mark.parametrize("column", [0, 1, 2])
def test_rows_past_a_run_refused_as_a_take_refuses_them(short_runs, column, rows, select):
    c = short_runs[column]
    with pytest.raises(IndexError) as taken:
        c.take(np.array(rows, np.int64))
    with pytest.raises(IndexError, match=re.escape(str(taken.value))):
        select(c)
