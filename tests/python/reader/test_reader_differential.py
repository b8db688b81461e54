"""Takes, filters and slices of the reader against pyarrow's own, over every
served type, random batch splits, nulls at every level, sliced and empty
batches."""
import warnings

import numpy as np
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

pa = pytest.importorskip("pyarrow")

import tarnwick  # noqa: E402
from arrow_data import random_table, reference, types, write_batches  # noqa: E402

import os  # noqa: E402

EXAMPLES = int(os.environ.get("TARNWICK_READER_EXAMPLES", "60"))


def assert_same(got, expected):
    assert got.schema.equals(expected.schema, check_metadata=True)
    for i, name in enumerate(got.column_names):
        assert got.column(i).equals(expected.column(i)), name
    assert got.equals(expected, check_metadata=True)


def _misaligned(path):
    # The file's bytes at an odd address, as a slice of a larger buffer.
    data = bytearray(b"x" + path.read_bytes())
    return memoryview(data)[1:]


# Ways to hand the reader one file: its path, or its bytes in memory.
SOURCES = [
    lambda path: path,
    lambda path: str(path),
    lambda path: path.read_bytes(),
    lambda path: pa.py_buffer(path.read_bytes()),
    lambda path: np.frombuffer(path.read_bytes(), np.uint8),
    _misaligned,
]


@st.composite
def files(draw):
    column_types = draw(st.lists(types(), min_size=1, max_size=4))
    n = draw(st.integers(0, 300))
    cuts = draw(st.lists(st.integers(0, n), max_size=6))
    return column_types, n, cuts, draw(st.booleans()), draw(st.sampled_from([0, 0.3, 1.0])), \
        draw(st.integers(0, 2**32 - 1))


@settings(max_examples=EXAMPLES, deadline=None,
          suppress_health_check=[HealthCheck.function_scoped_fixture, HealthCheck.too_slow])
@given(files(), st.data())
def test_every_selection_equals_pyarrow(tmp_path, spec, data):
    column_types, n, cuts, sliced, null_p, seed = spec
    rng = np.random.default_rng(seed)
    table = random_table(column_types, n, rng, null_p, metadata={"origin": "test"})
    path = write_batches(tmp_path / "t.arrow", table, cuts, sliced)
    ref = reference(path)
    threads = data.draw(st.sampled_from([0, 1, 2]))
    source = data.draw(st.sampled_from(SOURCES))(path)
    with tarnwick.open(source, threads=threads) as f:
        assert f.num_rows == len(f) == n
        assert f.num_batches == len(cuts) + 1
        assert f.schema.equals(ref.schema, check_metadata=True)
        k = data.draw(st.integers(0, 2 * n + 1)) if n else 0
        idx = rng.integers(0, n, k) if n else np.empty(0, np.int64)
        assert_same(f.take(idx), ref.take(idx))
        assert_same(f.take(np.sort(idx)), ref.take(np.sort(idx)))
        mask = rng.random(n) < data.draw(st.sampled_from([0.0, 0.5, 1.0]))
        assert_same(f.filter(mask), ref.filter(mask))
        start, stop = data.draw(st.integers(-n - 2, n + 2)), data.draw(st.integers(-n - 2, n + 2))
        step = data.draw(st.sampled_from([1, 2, 3, -1, -4]))
        expect = ref.take(np.arange(n)[start:stop:step])
        assert_same(f.slice(start, stop, step), expect)
        assert_same(f[start:stop:step], expect)
        cols = data.draw(st.lists(st.sampled_from(ref.column_names), max_size=3))
        assert_same(f.take(idx, columns=cols), ref.select(cols).take(idx))
        assert_same(f.filter(mask, columns=iter(cols)), ref.select(cols).filter(mask))


@pytest.mark.parametrize("threads", [1, 2])
def test_parallel_takes_of_large_selections(tmp_path, threads):
    # Past the engine's parallel threshold, so every kernel runs a team.
    rng = np.random.default_rng(5)
    n = 400_000
    t = random_table([pa.int64(), pa.bool_(), pa.string(), pa.list_(pa.int16()),
                      pa.struct([("a", pa.float32()), ("b", pa.large_binary())]),
                      pa.dictionary(pa.int8(), pa.string()), pa.decimal128(20, 2)],
                     n, rng, 0.1)
    path = write_batches(tmp_path / "big.arrow", t, sorted(rng.integers(0, n, 9).tolist()))
    ref = reference(path)
    idx = rng.integers(0, n, 300_000)
    mask = rng.random(n) < 0.7
    with tarnwick.open(path) as f:
        assert_same(f.take(idx, threads=threads), ref.take(idx))
        assert_same(f.filter(mask, threads=threads), ref.filter(mask))
        assert_same(f[::3], ref.take(np.arange(n)[::3]))


def test_several_files_number_rows_across_them(tmp_path):
    rng = np.random.default_rng(9)
    t = random_table([pa.int32(), pa.string(), pa.list_(pa.bool_())], 500, rng)
    paths = [write_batches(tmp_path / "a.arrow", t.slice(0, 200), [50, 50, 120]),
             write_batches(tmp_path / "b.arrow", t.slice(200, 0), []),
             write_batches(tmp_path / "c.arrow", t.slice(200), [1])]
    ref = pa.concat_tables([reference(p) for p in paths])
    idx = rng.integers(0, 500, 1000)
    with tarnwick.open(paths) as f:
        assert (len(f), f.num_batches) == (500, 7)
        assert_same(f.take(idx), ref.take(idx))
        assert_same(f[450:50:-7], ref.take(np.arange(500)[450:50:-7]))


def test_files_in_memory_mix_with_paths(tmp_path):
    rng = np.random.default_rng(10)
    t = random_table([pa.int64(), pa.string(), pa.dictionary(pa.int8(), pa.string()),
                      pa.list_(pa.struct([("a", pa.bool_()), ("b", pa.large_binary())]))],
                     600, rng)
    paths = [write_batches(tmp_path / f"{k}.arrow", t.slice(200 * k, 200), [50, 50, 120])
             for k in range(3)]
    ref = pa.concat_tables([reference(p) for p in paths])
    idx = rng.integers(0, 600, 2000)
    sources = [paths[0], bytearray(paths[1].read_bytes()), _misaligned(paths[2])]
    with tarnwick.open(sources) as f:
        assert f.paths == [str(paths[0]), None, None]
        assert_same(f.take(idx), ref.take(idx))
        mask = rng.random(600) < 0.5
        assert_same(f.filter(mask), ref.filter(mask))
        assert_same(f[599:3:-5], ref.take(np.arange(600)[599:3:-5]))
        f.check_unchanged()


@pytest.mark.parametrize("indices", [
    lambda n: pa.array([3, 1, 2], pa.int32()),
    lambda n: pa.chunked_array([[0, 1], [n - 1]]),
    lambda n: np.array([2, 0], np.uint8),
    lambda n: [n - 1, 0, 0],
])
def test_index_kinds(tmp_path, indices):
    t = random_table([pa.int64(), pa.string()], 10, np.random.default_rng(1))
    path = write_batches(tmp_path / "t.arrow", t, [4])
    ref = reference(path)
    i = indices(10)
    with tarnwick.open(path) as f:
        assert_same(f.take(i), ref.take(i))
        assert_same(f[np.asarray(i)], ref.take(i))


def test_unserved_types_fall_back_to_pyarrow_with_a_warning(tmp_path):
    n = 40
    union = pa.UnionArray.from_sparse(pa.array(np.arange(n) % 2, pa.int8()),
                                      [pa.array(np.arange(n)), pa.array(np.arange(n) * 0.5)])
    ext = pa.ExtensionArray.from_storage(pa.uuid(), pa.array([bytes(16)] * n, pa.binary(16))) \
        if hasattr(pa, "uuid") else None
    columns = {"u": union, "i": pa.array(np.arange(n)),
               "nested": pa.array([{"u": v} for v in range(n)],
                                  pa.struct([("u", pa.int64())]))}
    if ext is not None:
        columns["e"] = ext
    t = pa.table(columns)
    path = write_batches(tmp_path / "t.arrow", t, [7, 30])
    ref = reference(path)
    with pytest.warns(UserWarning, match="'u' of type (dense|sparse)_union") as record:
        f = tarnwick.open(path)
    if ext is not None:
        assert any("'e' of type extension" in str(w.message) for w in record)
    assert not any("'i'" in str(w.message) or "'nested'" in str(w.message) for w in record)
    idx = np.array([39, 0, 7, 7, 31])
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert_same(f.take(idx), ref.take(idx))
    f.close()


def test_batches_without_data_buffers(tmp_path):
    # Empty strings and lists, nulls only: batches whose data buffers are
    # absent (address 0) next to batches that have them.
    t = pa.table({"s": pa.array(["", "", None, "abc", "", "de"]),
                  "b": pa.array([b"", None, b"", b"", b"x", b""], pa.large_binary()),
                  "l": pa.array([[], None, [], [1], [], [2, 3]], pa.list_(pa.int32()))})
    path = write_batches(tmp_path / "t.arrow", t, [3])
    ref = reference(path)
    idx = np.array([0, 1, 2, 3, 4, 5, 0, 2])
    with tarnwick.open(path) as f:
        assert_same(f.take(idx), ref.take(idx))
