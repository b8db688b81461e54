"""The lane walks' shortcuts, against pyarrow's take: rows of whole words of
no engine width (flat fixed-size lists of 16, 24 and 64 bytes) in the
chunked walk, the look-ahead left out for dense sorted takes, and the row
tests left to one test per call where every run holds its batch; each in
and across batches and at and around a chunk's bounds.  A run short of its
batch is refused as before: tests/native/test_columns.cpp takes rows of
widths 3 and 16 through such a run."""
import numpy as np
import pytest

pa = pytest.importorskip("pyarrow")

import tarnwick  # noqa: E402
from arrow_data import random_array, write_batches  # noqa: E402

N = 3000
CUTS = [1, 700, 701, 701, 1700]  # a one-row batch, an empty one
WIDE = [pa.list_(pa.float32(), 4), pa.list_(pa.float64(), 3), pa.list_(pa.float32(), 16),
        pa.list_(pa.int8(), 12)]  # 16, 24, 64 bytes; 12, not whole words


def _column(t, n, rng):
    if pa.types.is_fixed_size_list(t):
        values = random_array(t.value_type, n * t.list_size, rng, 0.0)
        return pa.FixedSizeListArray.from_arrays(values, type=t)
    return random_array(t, n, rng, 0.0)


@pytest.fixture(scope="module", params=["wide only", "with int64", "with strings"])
def table_file(tmp_path_factory, request):
    rng = np.random.default_rng(11)
    columns = {f"w{i}": _column(t, N, rng) for i, t in enumerate(WIDE)}
    if request.param == "with int64":
        columns["i"] = _column(pa.int64(), N, rng)
    if request.param == "with strings":  # offsets and bit jobs: the look-ahead walk
        columns["s"] = random_array(pa.string(), N, rng, 0.3)
    t = pa.table(columns)
    return write_batches(tmp_path_factory.mktemp("l") / "t.arrow", t, CUTS), t


def _rows(order, k, rng):
    if order == "arange":
        return np.arange(N)[:k]
    if order == "dense sorted":  # about a row apart, with repeats
        return np.sort(rng.integers(0, min(N, k), k))
    rows = rng.integers(0, N, k)
    return np.sort(rows) if order == "sorted" else rows


@pytest.mark.parametrize("k", [1, 255, 256, 257, 3000, 7000])
@pytest.mark.parametrize("order", ["random", "sorted", "dense sorted", "arange"])
@pytest.mark.parametrize("threads,distance", [(1, -1), (2, -1), (2, 0), (2, 64)])
def test_takes_match_pyarrow(table_file, k, order, threads, distance):
    path, t = table_file
    rows = _rows(order, k, np.random.default_rng(k))
    with tarnwick.open(path, threads=threads) as f:
        for names in (None, ["w2"], ["w3", "w0"]):
            want = t.take(rows) if names is None else t.select(names).take(rows)
            got = f.take(rows, columns=names, prefetch_distance=distance)
            assert got.equals(want.combine_chunks())

