"""Takes from files whose batches hold one row count but the last (placed by
a division instead of a search): the reader's take and gather_multirecord
against pyarrow's take and NumPy, on uniform layouts and a near-uniform
twin that the search serves, and the same refusals on both."""
import os

import numpy as np
import pyarrow as pa
import pyarrow.ipc as ipc
import pytest

import tarnwick
from tarnwick import _gather

N = 3000


def write(path, lengths):
    values = np.arange(N, dtype=np.int64) * 7 - 5
    schema = pa.schema([("i", pa.int64()), ("f", pa.float32())])
    with ipc.new_file(path, schema) as w:
        r0 = 0
        for n in lengths:
            w.write_batch(pa.record_batch(
                [pa.array(values[r0:r0 + n]), pa.array(values[r0:r0 + n].astype(np.float32))],
                schema))
            r0 += n
    return ipc.open_file(path).read_all()


def uniform(per):
    """Batches of per rows, the last holding the 1 to per rows left."""
    n_full = (N - 1) // per
    return [per] * n_full + [N - n_full * per]


# (name, batch lengths): uniform with a shorter, an equal and a one-row last
# batch, one batch, one row a batch, an empty last batch, and twins that are
# not uniform (searched).
LAYOUTS = [
    ("1024, short last", uniform(1024)),
    ("1000, equal last", uniform(1000)),
    ("64, short last", uniform(64)),
    ("7, short last", uniform(7)),
    ("2999, one-row last", [2999, 1]),
    ("one batch", [N]),
    ("one row a batch", [1] * N),
    ("empty last", [1000, 1000, 1000, 0]),
    ("last longer", [999, 999, 1002]),
    ("middle longer", [1000, 1001, 999]),
    ("empty first", [0, 1000, 1000, 1000]),
]


@pytest.fixture(scope="module", params=LAYOUTS, ids=[name for name, _ in LAYOUTS])
def table_file(request, tmp_path_factory):
    name, lengths = request.param
    assert sum(lengths) == N and min(lengths) >= 0, name
    path = os.path.join(tmp_path_factory.mktemp("uniform"), "t.arrow")
    return path, write(path, lengths)


@pytest.mark.parametrize("size", [1, 200, 20_000])
@pytest.mark.parametrize("order", ["random", "sorted"])
def test_take_matches_pyarrow(table_file, size, order):
    path, table = table_file
    rows = np.random.default_rng(size).integers(0, N, size)
    if order == "sorted":
        rows.sort()
    rows[: min(size, 3)] = [0, N - 1, N // 2][: min(size, 3)]
    want = table.take(pa.array(rows))
    for threads in (1, 3):
        got = tarnwick.open(path, threads=threads).take(rows)
        assert got.equals(want)


@pytest.mark.parametrize("bad", [N, -1, 2**40, np.iinfo(np.int64).min])
@pytest.mark.parametrize("where", [0, 4097, -1])
def test_rows_past_the_table_refused(table_file, bad, where):
    path, _ = table_file
    rows = np.random.default_rng(1).integers(0, N, 8192)
    rows[where] = bad
    with pytest.raises(IndexError) as e:
        tarnwick.open(path, threads=2).take(rows)
    assert str(e.value) == f"index {bad} is out of bounds for a table of {N} rows"


def layout_of(table, column=0):
    col = table.column(column)
    lens = np.array([len(c) for c in col.chunks], np.int64)
    starts_rows = np.concatenate([[0], np.cumsum(lens)]).astype(np.int64)
    return col, lens, starts_rows


def test_gather_multirecord_and_bins(table_file):
    """Over the file's bytes, every row's value and record."""
    path, _ = table_file
    with open(path, "rb") as f:
        source = np.frombuffer(f.read(), np.uint8)
    col, lens, starts_rows = layout_of(ipc.open_file(pa.py_buffer(source)).read_all())
    starts_bytes = np.array([c.buffers()[1].address + c.offset * 8 - source.ctypes.data
                             for c in col.chunks], np.int64)
    rng = np.random.default_rng(5)
    for size in (100, 70_000):
        rows = rng.integers(0, N, size)
        want = col.to_numpy()[rows]
        out = np.empty(size, np.int64)
        _gather.gather_multirecord(source, rows, out, starts_rows, starts_bytes, lens, 0, 2)
        np.testing.assert_array_equal(out, want)
        bins = np.empty(size, np.int32)
        out[:] = 0
        _gather.gather_multirecord_bins(source, rows, out, bins, starts_rows, starts_bytes, lens,
                                        0, 2)
        np.testing.assert_array_equal(out, want)
        want_bins = np.searchsorted(starts_rows, rows, side="right") - 1
        np.testing.assert_array_equal(bins, want_bins)
        for bad in (N, -1):
            rows[size // 2] = bad
            with pytest.raises(IndexError):
                _gather.gather_multirecord(source, rows, out, starts_rows, starts_bytes, lens, 0,
                                           2)
