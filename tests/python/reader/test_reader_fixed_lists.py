"""Fixed-size lists taken whole, one element of list_size * width bytes per
row, against pyarrow's take: nulls at the list level (served flat) and
below it (served through the child level), nesting, batch splits, sliced
writes, and the grouped walk of many jobs."""
import numpy as np
import pytest

pa = pytest.importorskip("pyarrow")

import tarnwick  # noqa: E402
from arrow_data import random_array, reference, write_batches  # noqa: E402

F32x16 = pa.list_(pa.float32(), 16)
I16x3x2 = pa.list_(pa.list_(pa.int16(), 3), 2)
B7x5 = pa.list_(pa.binary(7), 5)  # a fixed-width child of no engine width


def _column(t, n, rng, list_nulls, child_nulls):
    if not pa.types.is_fixed_size_list(t):
        return random_array(t, n, rng, child_nulls)
    if t.list_size == 0:  # (pyarrow's from_arrays divides by the size)
        return pa.array([None if list_nulls and x < 0.3 else [] for x in rng.random(n)], t)
    values = _column(t.value_type, n * t.list_size, rng, child_nulls, child_nulls)
    mask = pa.array(rng.random(n) < 0.3) if list_nulls else None
    return pa.FixedSizeListArray.from_arrays(values, type=t, mask=mask)


def _flat(reader, name):
    return next(n for n in reader._nodes if n.name == name).native.flat is not None


@pytest.mark.parametrize("t,list_nulls,child_nulls,flat", [
    (F32x16, False, False, True),
    (F32x16, True, False, True),
    (F32x16, False, True, False),
    (I16x3x2, True, False, True),
    (I16x3x2, False, True, False),
    (B7x5, True, False, True),
    (pa.list_(pa.int32(), 0), True, False, False),
])
@pytest.mark.parametrize("cuts,sliced", [([], False), ([3, 3, 50, 170], False),
                                         ([17, 90], True)])
def test_fixed_lists_equal_pyarrow(tmp_path, t, list_nulls, child_nulls, flat, cuts, sliced):
    rng = np.random.default_rng(len(cuts) + 7 * list_nulls + 3 * child_nulls)
    n = 200
    table = pa.table({"v": _column(t, n, rng, list_nulls, child_nulls),
                      "i": pa.array(rng.integers(0, 100, n))})
    path = tmp_path / "f.arrow"
    write_batches(path, table, cuts, sliced)
    want = reference(path)
    rows = rng.integers(0, n, 300)
    with tarnwick.open(path) as r:
        assert _flat(r, "v") == flat
        for sel in (rows, np.sort(rows), rows[:0], rows[:1]):
            got = r.take(sel)
            assert got.equals(want.take(sel).combine_chunks(), check_metadata=True)
        assert r.slice(1, n, 3).equals(want.take(np.arange(1, n, 3)).combine_chunks())
        mask = rng.random(n) < 0.5
        assert r.filter(mask).equals(want.filter(mask).combine_chunks())


@pytest.mark.parametrize("threads", [1, 2])
def test_many_fixed_list_columns_in_a_grouped_walk(tmp_path, threads):
    # Enough rows and jobs for the walk in groups of jobs.
    rng = np.random.default_rng(5)
    n = 40_000
    table = pa.table({f"v{k}": _column(t, n, rng, k % 2 == 0, False)
                      for k, t in enumerate([F32x16, I16x3x2, B7x5, F32x16])})
    path = tmp_path / "g.arrow"
    write_batches(path, table, [9_999, 25_000])
    want = reference(path)
    rows = rng.integers(0, n, 50_000)
    with tarnwick.open(path) as r:
        assert all(_flat(r, f"v{k}") for k in range(4))
        assert r.take(rows, threads=threads).equals(want.take(rows).combine_chunks())


def test_a_row_outside_the_table_is_refused(tmp_path):
    path = tmp_path / "r.arrow"
    table = pa.table({"v": _column(F32x16, 10, np.random.default_rng(1), True, False)})
    write_batches(path, table, [4])
    with tarnwick.open(path) as r, pytest.raises(IndexError, match="out of bounds"):
        r.take([0, 10])
