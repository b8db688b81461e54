"""Takes whose columns are all fixed widths walk by chunks of resolved rows:
results at and around a chunk's bounds, in and across batches, and the
first refusal of a long take, whichever chunk holds it."""
import numpy as np
import pytest

pa = pytest.importorskip("pyarrow")

import tarnwick  # noqa: E402
from tarnwick import _columns  # noqa: E402
from arrow_data import random_table, write_batches  # noqa: E402

SIZES = [1, 255, 256, 257, 1000, 5000]


# Without nulls every job is a fixed width (the chunked walk); with them,
# bit jobs join and the look-ahead walk serves the take.
@pytest.fixture(scope="module", params=[0.0, 0.2], ids=["no nulls", "nulls"])
def fixed(tmp_path_factory, request):
    types = [pa.int64(), pa.float64(), pa.int32(), pa.int16(), pa.int8()]
    t = random_table(types, 3000, np.random.default_rng(5), request.param)
    path = write_batches(tmp_path_factory.mktemp("c") / "t.arrow", t, [1, 700, 701, 1700])
    return path, t


@pytest.mark.parametrize("k", SIZES)
@pytest.mark.parametrize("order", ["random", "sorted", "one batch"])
@pytest.mark.parametrize("threads", [1, 2])
def test_fixed_takes_match_pyarrow(fixed, k, order, threads):
    path, t = fixed
    rng = np.random.default_rng(k)
    rows = rng.integers(0, t.num_rows, k) if order != "one batch" else rng.integers(701, 1700, k)
    if order == "sorted":
        rows.sort()
    with tarnwick.open(path, threads=threads) as f:
        assert f.take(rows).equals(t.take(rows))


@pytest.fixture(scope="module")
def nodes(tmp_path_factory):
    t = random_table([pa.int64()], 30, np.random.default_rng(2), 0.3)
    path = write_batches(tmp_path_factory.mktemp("c") / "n.arrow", t, [10, 20])
    with tarnwick.open(path) as f:
        a = t.column(0).combine_chunks()
        values = np.frombuffer(a.buffers()[1], np.int64)[a.offset:a.offset + len(a)]
        yield f._nodes[0], np.asarray(f._starts), values


def _positions(starts, n, seed):
    rng = np.random.default_rng(seed)
    bins = rng.integers(0, 2, n).astype(np.int32)
    return bins, starts[bins] + rng.integers(0, 10, n)


@pytest.mark.parametrize("k", SIZES)
@pytest.mark.parametrize("threads", [1, 2])
def test_given_positions_match_numpy(nodes, k, threads):
    node, starts, values = nodes
    bins, rows = _positions(starts, k, k)
    out = _columns.take_values(node.values, bins, rows, starts, threads)
    np.testing.assert_array_equal(out[:8 * k].view(np.int64), values[rows])


# (damage: position -> (bin, row) or None for a row past its batch 0), the
# message of the first refusal.
REFUSALS = [
    ({0: None}, "position 0: row 10 is outside batch 0"),
    ({255: None}, "position 255: row 10 is outside batch 0"),
    ({256: None, 999: None}, "position 256: row 10 is outside batch 0"),
    ({999: None}, "position 999: row 10 is outside batch 0"),
    ({300: (5, 0), 700: None}, "position 300: batch 5 is not one of"),
    ({256: None, 900: (-1, 0)}, "position 256: row 10 is outside batch 0"),
    ({511: (-1, 0), 512: None}, "position 511: batch -1 is not one of"),
]


@pytest.mark.parametrize("damage, message", REFUSALS)
@pytest.mark.parametrize("threads", [1, 2])
def test_first_refusal_of_a_long_take(nodes, damage, message, threads):
    node, starts, _ = nodes
    bins, rows = _positions(starts, 1000, 7)
    for i, bad in damage.items():
        bins[i], rows[i] = (0, 10) if bad is None else bad
    error = ValueError if "batch" in message.split(":")[1].split()[0] else IndexError
    with pytest.raises(error, match=message):
        _columns.take_values(node.values, bins, rows, starts, threads)
