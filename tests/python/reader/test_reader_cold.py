"""Takes that read their pages before gathering: every policy, with io_uring
and with the fallback, on evicted and on resident files, against pyarrow."""
import gc

import numpy as np
import pyarrow as pa
import pytest

import tarnwick
from tarnwick import _columns, _pageio
from tarnwick.bench.pagestate import evict, read_bytes

from arrow_data import write_batches

FALLBACK = "TARNWICK_PAGEIO_FALLBACK"


def warm(path):
    with open(path, "rb") as f:
        while f.read(1 << 22):
            pass


def table(n, seed):
    rng = np.random.default_rng(seed)
    valid = rng.random(n) > 0.2
    words = np.array(["", "a", "bcd", "efghijklmnop" * 3])
    lists = pa.ListArray.from_arrays(np.arange(0, 2 * n + 1, 2, dtype=np.int32),
                                     rng.integers(0, 1 << 40, 2 * n))
    return pa.table({
        "i": np.arange(n, dtype=np.int64) + seed * n,
        "f": pa.array(rng.integers(0, 1 << 20, n).astype(np.int32), mask=~valid),
        "b": rng.random(n) > 0.5,
        "s": pa.array(words[rng.integers(0, 4, n)], mask=valid),
        "l": lists,
        "st": pa.StructArray.from_arrays([np.arange(n) * 3, rng.random(n) > 0.5], ["x", "y"]),
        # One dictionary in every file: the reader's kernels serve it.
        "d": pa.DictionaryArray.from_arrays(rng.integers(0, 4, n).astype(np.int16),
                                            pa.array(words)),
    })


@pytest.fixture(scope="module")
def files(tmp_path_factory):
    # Two files of several batches each, and a third held in memory between
    # them: a table whose batches lie in different sources.
    folder = tmp_path_factory.mktemp("cold")
    n = 150_000
    paths = [write_batches(folder / f"part{k}.arrow", table(n, k), [n // 5, n // 2, n - 7])
             for k in range(3)]
    whole = pa.concat_tables([pa.ipc.open_file(pa.OSFile(str(p))).read_all() for p in paths])
    return paths, whole


def selections(rows):
    rng = np.random.default_rng(rows)
    return [("take", rng.integers(0, rows, 1)), ("take", rng.integers(0, rows, 700)),
            ("take", np.sort(rng.choice(rows, rows // 3, replace=False))),
            ("slice", (17, rows - 3, 5)), ("filter", rng.random(rows) < 0.01)]


def run(reader, how, arg):
    if how == "take":
        return reader.take(arg)
    if how == "slice":
        return reader.slice(*arg)
    return reader.filter(arg)


def expected(whole, how, arg):
    if how == "take":
        return whole.take(pa.array(arg))
    if how == "slice":
        return whole.take(pa.array(np.arange(*arg)))
    return whole.filter(pa.array(arg))


@pytest.fixture(params=["io_uring", "fallback"])
def method(request, monkeypatch):
    if request.param == "io_uring" and not _pageio.io_uring_usable():
        pytest.skip("io_uring is not allowed here")
    monkeypatch.setenv(FALLBACK, "1" if request.param == "fallback" else "0")
    return request.param


@pytest.mark.parametrize("policy", ["auto", "sparse", "dense"])
@pytest.mark.parametrize("state", ["evicted", "resident"])
def test_takes_match_pyarrow(files, method, policy, state, monkeypatch):
    paths, whole = files
    monkeypatch.setenv("TARNWICK_COLD", policy)
    memory = paths[1].read_bytes()
    methods = {}
    cold = False
    for how, arg in selections(whole.num_rows):
        for p in paths:
            (warm if state == "resident" else evict)(p)
        cold = cold or (state == "evicted" and _columns.Mapping(paths[0]).resident_pages() < 64)
        _columns.cold_counters(reset=True)
        with tarnwick.open([paths[0], memory, paths[2]]) as reader:
            got = run(reader, how, arg)
            assert got.equals(expected(whole, how, arg)), (how, policy, state)
        del reader
        gc.collect()
        for k, v in _columns.cold_counters()["methods"].items():
            methods[k] = methods.get(k, 0) + v
    if state == "resident" and policy == "auto":
        assert methods == {}  # the shortcut: not a single plan
    elif cold:
        ways = {"sparse": {"io_uring" if method == "io_uring" else "readahead"},
                "dense": {"sequential"}}
        want = ways[policy] if policy != "auto" else ways["sparse"] | ways["dense"]
        assert want <= set(methods) | {"none"}, methods


@pytest.fixture(scope="module")
def large(tmp_path_factory):
    # Large enough that faulting a row in reads megabytes more than its
    # pages (read-around, huge pages).
    n = 2_000_000
    t = pa.table({"i": np.arange(n, dtype=np.int64),
                  "s": pa.array(np.char.mod("%07d", np.arange(n)))})
    return write_batches(tmp_path_factory.mktemp("large") / "large.arrow", t, [n // 2]), t


def test_a_one_row_take_of_an_evicted_file_reads_little(large, method, monkeypatch):
    path, whole = large
    monkeypatch.setenv("TARNWICK_COLD", "auto")
    if read_bytes() is None:
        pytest.skip("no /proc/self/io here")
    gc.collect()  # no mapping left by an earlier test keeps its pages
    with tarnwick.open(path) as reader:
        evict(path)
        if reader._files[0].source.resident_pages() > 64:
            pytest.skip("this file system keeps files in memory (tmpfs)")
        before = read_bytes()
        got = reader.take(np.array([1_234_567]))
        spent = read_bytes() - before
    assert got.equals(whole.slice(1_234_567, 1))
    # A page or two per buffer, strings in two rounds: faulting read 8 MiB.
    assert spent < len(whole.column_names) << 20


@pytest.fixture(scope="module")
def fixed(tmp_path_factory):
    # Fixed-width columns only, whose takes may go in windows; 9.6 MB.
    n = 400_000
    rng = np.random.default_rng(7)
    t = pa.table({"i": np.arange(n, dtype=np.int64), "f": rng.random(n),
                  "w": pa.array(rng.integers(0, 1 << 30, n).astype(np.int32))})
    return write_batches(tmp_path_factory.mktemp("fixed") / "fixed.arrow", t,
                         [n // 7, n // 2, n - 11]), t


@pytest.mark.parametrize("columns, ordered, windowed", [
    (None, True, True),          # fixed widths in file order: windows
    (None, False, False),        # out of order: one read, one gather
    (["i", "w"], True, True),
])
@pytest.mark.parametrize("state", ["evicted", "resident"])
def test_takes_in_windows_match_pyarrow(fixed, method, monkeypatch, columns, ordered, windowed,
                                        state):
    path, whole = fixed
    monkeypatch.setenv("TARNWICK_COLD", "dense" if state == "resident" else "auto")
    monkeypatch.setenv("TARNWICK_COLD_WINDOW", str(1 << 20))  # 9.6 MB: several windows
    rng = np.random.default_rng(3)
    idx = rng.choice(whole.num_rows, whole.num_rows // 2, replace=False)
    idx = np.sort(idx) if ordered else idx
    (warm if state == "resident" else evict)(path)
    gc.collect()
    _columns.cold_counters(reset=True)
    with tarnwick.open(path) as reader:
        got = reader.take(idx, columns=columns)
    want = whole.select(columns or whole.column_names).take(idx)
    assert got.equals(want)
    assert (_columns.cold_counters()["prefetches"] > 1) == windowed


def test_a_window_of_a_few_bytes_is_refused(fixed, monkeypatch):
    path, _ = fixed
    monkeypatch.setenv("TARNWICK_COLD", "dense")
    monkeypatch.setenv("TARNWICK_COLD_WINDOW", "12")
    with tarnwick.open(path) as reader, pytest.raises(ValueError, match="TARNWICK_COLD_WINDOW"):
        reader.take(np.arange(0, 400_000, 2))


@pytest.fixture(scope="module")
def views(tmp_path_factory):
    # Long values (past the 12 bytes a view holds) spread over 40 MB of data
    # buffers, short ones, nulls, several batches.
    if not hasattr(pa, "string_view"):
        pytest.skip("pyarrow without view types")
    n = 300_000
    rng = np.random.default_rng(11)
    lengths = rng.choice([0, 5, 12, 13, 60, 250], n)
    values = [None if i % 9 == 4 else chr(97 + i % 26) * int(m) + str(i)
              for i, m in enumerate(lengths)]
    t = pa.table({"v": pa.array(values, pa.string_view()), "i": np.arange(n)})
    path = write_batches(tmp_path_factory.mktemp("views") / "views.arrow", t, [n // 3, n // 2])
    return path, t


@pytest.mark.parametrize("policy", ["auto", "sparse"])
@pytest.mark.parametrize("state", ["evicted", "resident"])
def test_cold_takes_of_views_read_their_long_values_first(views, method, policy, state,
                                                          monkeypatch):
    path, whole = views
    monkeypatch.setenv("TARNWICK_COLD", policy)
    idx = np.random.default_rng(5).integers(0, whole.num_rows, 60)
    (warm if state == "resident" else evict)(path)
    gc.collect()
    _columns.cold_counters(reset=True)
    with tarnwick.open(path) as reader:
        evicted = reader._files[0].source.resident_pages() < 64
        before = read_bytes()
        got = reader.take(idx)
        spent = None if before is None else read_bytes() - before
    plain = whole.cast(pa.schema([("v", pa.large_string()), ("i", pa.int64())]))
    assert got.schema == whole.schema
    assert got.cast(plain.schema).equals(plain.take(pa.array(idx)))
    counters = _columns.cold_counters()
    if state == "resident" and policy == "auto":
        assert counters["prefetches"] == 0
    elif state == "evicted" and evicted:
        # The views with the integers, then the views' long values.
        assert counters["prefetches"] == 2, counters
        if spent is not None:
            # A page or two a value: faulting the values in read megabytes.
            assert spent < 4 << 20, spent


@pytest.fixture(scope="module")
def many(tmp_path_factory):
    # 300 batches of 16 KiB bodies: each header on pages of its own.
    n = 300 * 2048
    t = pa.table({"i": np.arange(n, dtype=np.int64), "j": np.arange(n, dtype=np.int64) * 7})
    cuts = list(range(2048, n, 2048))
    return write_batches(tmp_path_factory.mktemp("many") / "many.arrow", t, cuts), t


@pytest.mark.parametrize("state", ["evicted", "resident"])
def test_an_open_reads_the_headers_it_lacks_and_no_body(many, method, state, monkeypatch):
    path, whole = many
    calls = []
    prefetch = _pageio.prefetch

    def spy(*args, **kwargs):
        calls.append(prefetch(*args, **kwargs))
        return calls[-1]

    monkeypatch.setattr(_pageio, "prefetch", spy)
    gc.collect()
    (warm if state == "resident" else evict)(path)
    evicted = state == "evicted" and _columns.Mapping(path).resident_pages() < 64
    before = read_bytes()
    with tarnwick.open(path) as reader:
        spent = None if before is None else read_bytes() - before
        got = reader.slice(2000, 2100)
    assert got.equals(whole.slice(2000, 100))
    assert len(calls) == 1 and calls[0]["pages"] >= 300, calls
    if state == "resident":
        assert calls[0]["method"] == "none" and calls[0]["requests"] == 0, calls
    elif evicted:
        assert calls[0]["method"] == ("io_uring" if method == "io_uring" else "readahead")
        assert calls[0]["resident_before"] < 64, calls
        if spent is not None:
            # The headers' pages and the footer, not the 9.8 MB of bodies.
            assert spent < (calls[0]["pages"] + 64) * _pageio.PAGE_SIZE, (spent, calls)
