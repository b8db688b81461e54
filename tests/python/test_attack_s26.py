"""Hostile uses of the reader: inputs reachable from tarnwick.open(...) that
crashed, exhausted memory, or raised the wrong error.  Each case checks the
result against pyarrow's own reading of the file; cases that may kill the
process or need a clean measure of its memory run in a child interpreter."""
import json
import os
import subprocess
import sys
import textwrap
import threading

import numpy as np
import pyarrow as pa
import pyarrow.ipc as ipc
import pytest

import tarnwick


def _child(code, timeout=300):
    """Runs code in a fresh interpreter; returns its last line of output
    parsed as JSON, failing with the child's stderr if it died."""
    run = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True,
                         text=True, timeout=timeout)
    assert run.returncode == 0, f"child died ({run.returncode}): {run.stderr[-2000:]}"
    return json.loads(run.stdout.strip().splitlines()[-1])


# -- threads: the first takes of a dictionary column at once -------------------------

def test_first_takes_of_a_dictionary_column_from_many_threads(tmp_path):
    # The dictionary is validated and copied on first use, with the GIL
    # released; a second thread that found no copy yet used the source the
    # first had just dropped (TypeError from pyarrow's concat_arrays).
    d = pa.array([f"value{i}" for i in range(100_000)])
    col = pa.DictionaryArray.from_arrays(pa.array(np.arange(500, dtype=np.int32)), d)
    table = pa.table({"d": col, "x": np.arange(500)})
    path = tmp_path / "d.arrow"
    with ipc.new_file(path, table.schema) as w:
        w.write_table(table)
    rows = [499, 1, 250]
    want = table.take(rows)
    errors, results = [], []
    for _ in range(4):
        reader = tarnwick.open(path)
        start = threading.Barrier(6)

        def work():
            start.wait()
            try:
                results.append(reader.take(rows))
            except Exception as e:  # noqa: BLE001 - any error is the fault
                errors.append(repr(e))

        team = [threading.Thread(target=work) for _ in range(6)]
        for t in team:
            t.start()
        for t in team:
            t.join()
        reader.close()
    assert errors == []
    assert all(r.equals(want) for r in results) and len(results) == 24


# -- memory: lists of nulls hold no bytes in the file --------------------------------

# (type, rows, nulls per row): a file of a few hundred bytes whose take once
# allocated 12 bytes of scratch per null (child positions): 600 MB here for
# fixed-size lists of 10^6 nulls, and as much as there is for 2^31.
NULL_LISTS = [
    pytest.param("fixed_size_list", 50, 10**6, id="fixed_size_list<null>[10^6]"),
    pytest.param("list", 1, 5 * 10**7, id="list<null>-one-row-of-5e7"),
    pytest.param("nested", 50, 200_000, id="fixed_size_list<fixed_size_list<null>[10]>[2e5]"),
]


@pytest.mark.parametrize("kind, rows, size", NULL_LISTS)
def test_take_of_lists_of_nulls_needs_no_memory_per_null(tmp_path, kind, rows, size):
    path = tmp_path / "nulls.arrow"
    got = _child(f"""
        import json, tracemalloc
        import numpy as np, pyarrow as pa, pyarrow.ipc as ipc, tarnwick
        rows, size = {rows}, {size}
        if {kind!r} == "fixed_size_list":
            a = pa.FixedSizeListArray.from_arrays(pa.nulls(rows * size), size)
        elif {kind!r} == "nested":
            inner = pa.FixedSizeListArray.from_arrays(pa.nulls(rows * size * 10), 10)
            a = pa.FixedSizeListArray.from_arrays(inner, size)
        else:
            offsets = pa.array(np.arange(rows + 1) * size, pa.int32())
            a = pa.ListArray.from_arrays(offsets, pa.nulls(rows * size))
        table = pa.table({{"x": a, "y": np.arange(rows)}})
        with ipc.new_file({str(path)!r}, table.schema) as w:
            w.write_table(table)
        with tarnwick.open({str(path)!r}) as r:
            idx = np.arange(rows)[::-1].copy()
            # NumPy's blocks, where the scratch comes from, are traced; the
            # resident size is not a measure on a busy machine.
            tracemalloc.start()
            t = r.take(idx)
            peak = tracemalloc.get_traced_memory()[1]
            tracemalloc.stop()
            t.validate(full=True)
            same = t.equals(table.take(pa.array(idx)))
        print(json.dumps([same, peak >> 20]))
    """)
    same, peak_mib = got
    assert same
    assert peak_mib < 16, f"the take allocated {peak_mib} MiB"


def _lists(rng, n, child, large=False):
    lengths = rng.integers(0, 4, n)
    offsets = np.concatenate([[0], np.cumsum(lengths)])
    cls = pa.LargeListArray if large else pa.ListArray
    return cls.from_arrays(pa.array(offsets, pa.int64() if large else pa.int32()),
                           child(int(offsets[-1])), mask=pa.array(rng.random(n) < 0.2))


# Subtrees taken by their lengths alone, and their neighbours that are not
# (a bitmap somewhere below the list), against pyarrow over two batches.
NULL_SUBTREES = {
    "list<null>": lambda rng, n: _lists(rng, n, pa.nulls),
    "large_list<null>": lambda rng, n: _lists(rng, n, pa.nulls, large=True),
    "fixed_size_list<null> with a bitmap": lambda rng, n: pa.FixedSizeListArray.from_buffers(
        pa.list_(pa.null(), 3), n, [pa.array(rng.random(n) < 0.7).buffers()[1]],
        children=[pa.nulls(3 * n)]),
    "list<fixed_size_list<null>>": lambda rng, n: _lists(
        rng, n, lambda m: pa.FixedSizeListArray.from_arrays(pa.nulls(2 * m), 2)),
    "list<struct<null>>": lambda rng, n: _lists(
        rng, n, lambda m: pa.StructArray.from_arrays([pa.nulls(m)], ["a"])),
    "list<struct<null>> with a bitmap": lambda rng, n: _lists(
        rng, n, lambda m: pa.StructArray.from_arrays([pa.nulls(m)], ["a"],
                                                     mask=pa.array(rng.random(m) < 0.3))),
}


@pytest.mark.parametrize("make", NULL_SUBTREES.values(), ids=NULL_SUBTREES.keys())
def test_null_subtrees_against_pyarrow(tmp_path, make):
    rng = np.random.default_rng(1)
    column = make(rng, 300)
    table = pa.table({"x": column, "y": np.arange(300)})
    path = tmp_path / "f.arrow"
    with ipc.new_file(path, table.schema) as w:
        w.write_table(table.slice(0, 100))
        w.write_table(table.slice(100))
    want = ipc.open_file(path).read_all()
    idx, mask = rng.integers(0, 300, 500), rng.random(300) < 0.5
    with tarnwick.open(path) as r:
        assert r.take(idx).equals(want.take(idx))
        assert r.filter(mask).equals(want.filter(mask))
        assert r[5:250:3].equals(want[5:250:3])


# -- allocators: one buffer handed out twice -----------------------------------------

# A take's passes read what earlier ones wrote in other blocks (a view
# take's copy follows the source addresses its check pass kept); blocks
# that overlap let value bytes become addresses: the process died reading
# them.
ALLOCATED_TWICE = {
    "string_view take": "cols.take(idx, 2, -1, allocate)",
    "string take": "cols.take(idx, 2, -1, allocate)",
    "take_varwidth": "_columns.take_varwidth(node.offsets, node.data, "
                     "np.zeros(len(idx), np.int32), idx, None, 2, -1, allocate)",
}


@pytest.mark.parametrize("case", sorted(ALLOCATED_TWICE))
def test_an_allocator_that_returns_one_buffer_twice_is_refused(tmp_path, case):
    path = tmp_path / "v.arrow"
    kind = "pa.string_view()" if case.startswith("string_view") else "pa.string()"
    got = _child(f"""
        import json
        import numpy as np, pyarrow as pa, pyarrow.ipc as ipc, tarnwick
        from tarnwick import _columns
        n = 20000
        table = pa.table({{"v": pa.array(["x" * 20 + str(i) for i in range(n)], {kind})}})
        with ipc.new_file({str(path)!r}, table.schema) as w:
            w.write_table(table)
        r = tarnwick.open({str(path)!r})
        r.take([0])
        cols, node = r._plans[None][2], r._nodes[0]
        one = np.zeros(1 << 24, np.uint8)
        allocate = lambda nbytes: one[:nbytes]
        idx = np.arange(n)[::-1].copy()
        try:
            {ALLOCATED_TWICE[case]}
            print(json.dumps("no refusal"))
        except ValueError as e:
            print(json.dumps(str(e)))
    """)
    assert "overlaps a block it returned before" in got


def test_a_pool_reusing_a_freed_scratch_block_is_not_refused(tmp_path):
    # The reader's pool hands a view take's freed scratch out again to the
    # next level of the same take; only blocks still held may not meet.
    n = 60_000
    table = pa.table({"v": pa.array([str(i) * 4 for i in range(n)], pa.string_view()),
                      "l": pa.array([[i] * (i % 3) for i in range(n)])})
    path = tmp_path / "p.arrow"
    with ipc.new_file(path, table.schema) as w:
        w.write_table(table)
    rows = np.random.default_rng(1).integers(0, n, n)
    with tarnwick.open(path) as r:
        for _ in range(3):
            got = r.take(rows)
    assert got.column("l").to_pylist() == table.column("l").take(pa.array(rows)).to_pylist()
    assert got.column("v").to_pylist()[:100] == [str(i) * 4 for i in rows[:100]]


# -- the PyTorch dataset over a file in memory -----------------------------------------

@pytest.mark.parametrize("wrap", [bytes, bytearray, memoryview, pa.py_buffer],
                         ids=lambda w: w.__name__)
def test_torch_dataset_of_a_file_in_memory(tmp_path, wrap):
    # A buffer was iterated as a list of sources, one int each.
    tt = pytest.importorskip("tarnwick.torch")
    table = pa.table({"x": np.arange(10, dtype=np.int64)})
    sink = pa.BufferOutputStream()
    with ipc.new_file(sink, table.schema) as w:
        w.write_table(table)
    ds = tt.Dataset(wrap(sink.getvalue().to_pybytes()), format="numpy")
    assert len(ds) == 10
    assert ds.__getitems__([7, 2]).columns["x"].tolist() == [7, 2]


# -- Dask: a compressed stream whose batches carry different dictionaries ---------------

def _dictionary_files(tmp_path):
    """An uncompressed file of dictionary ["p", "q"], then an LZ4 stream whose
    two batches carry ["a", "b"] and ["c", "d"]: rows p q a b c d."""
    schema = pa.schema([("d", pa.dictionary(pa.int16(), pa.string()))])

    def batch(values):
        codes = pa.array([0, 1], pa.int16())
        return pa.record_batch([pa.DictionaryArray.from_arrays(codes, pa.array(values))],
                               schema=schema)
    first, second = tmp_path / "a.arrow", tmp_path / "b.arrow"
    with ipc.new_file(first, schema) as w:
        w.write_batch(batch(["p", "q"]))
    with ipc.new_stream(second, schema, options=ipc.IpcWriteOptions(compression="lz4")) as w:
        w.write_batch(batch(["a", "b"]))
        w.write_batch(batch(["c", "d"]))
    return [str(first), str(second)]


@pytest.fixture(scope="module")
def dask_client():
    pytest.importorskip("distributed")
    from distributed import Client, LocalCluster
    with LocalCluster(n_workers=1, threads_per_worker=1, processes=False,
                      dashboard_address=":0") as cluster, Client(cluster) as client:
        yield client


def _dask_take(paths, client, rows):
    import tarnwick.dask as td
    with td.open(paths, client) as ds:
        return ds.take(rows).column("d").to_pylist()


def test_dask_take_of_codes_its_dictionaries_lack_is_refused_not_misread(tmp_path, dask_client):
    # The worker describes a file's dictionaries by a take of no rows, whose
    # compressed reader unifies the dictionaries of no batch: the driver's
    # dictionary lacked a, b, c, d, and their codes became code 0, "p".
    paths = _dictionary_files(tmp_path)
    try:
        got = _dask_take(paths, dask_client, [2, 5])
    except ValueError as e:
        assert "b.arrow" in str(e) and "'d'" in str(e)
    else:
        assert got == ["a", "d"]


def test_dask_take_across_a_compressed_streams_dictionaries(tmp_path, dask_client):
    paths = _dictionary_files(tmp_path)
    assert _dask_take(paths, dask_client, [2, 5, 0]) == ["a", "d", "p"]


def test_compressed_take_of_no_rows_keeps_the_files_dictionary(tmp_path):
    # What the Dask layer reads a file's dictionaries from: pyarrow's take of
    # no rows keeps the table's whole unified dictionary.
    path = _dictionary_files(tmp_path)[1]
    with pa.OSFile(path) as f:
        want = ipc.open_stream(f).read_all().take(pa.array([], pa.int64()))
    with tarnwick.open(path) as r:
        got = r.take(np.empty(0, np.int64))
    assert [c.dictionary.to_pylist() for c in got.column(0).chunks] == \
        [c.dictionary.to_pylist() for c in want.column(0).chunks]


# -- environment: the cold take's window -------------------------------------------------

@pytest.mark.parametrize("value", ["9223372036854775807", "99999999999999999999999", "\u00b2"])
def test_a_cold_window_out_of_range_is_refused_in_its_own_words(tmp_path, monkeypatch, value):
    # INT64_MAX overflowed the count of windows to -1, the error return of
    # the function computing it: a SystemError without an exception set.
    table = pa.table({"a": np.arange(100_000)})
    path = tmp_path / "w.arrow"
    with ipc.new_file(path, table.schema) as w:
        w.write_table(table)
    monkeypatch.setenv("TARNWICK_COLD", "dense")
    monkeypatch.setenv("TARNWICK_COLD_WINDOW", value)
    with tarnwick.open(path) as reader, pytest.raises(ValueError, match="TARNWICK_COLD_WINDOW"):
        reader.take(np.arange(0, 100_000, 7))


# -- sources: a path that is not a regular file ------------------------------------------

def test_opening_a_fifo_is_refused_without_waiting_for_a_writer(tmp_path):
    # open() of a FIFO blocked until some process opened it for writing.
    fifo = tmp_path / "pipe.arrow"
    os.mkfifo(fifo)
    got = _child(f"""
        import json, tarnwick
        try:
            tarnwick.open({str(fifo)!r})
            print(json.dumps("opened"))
        except ValueError as e:
            print(json.dumps(str(e)))
    """, timeout=60)
    assert "not a regular file" in got


# -- page reads: what a read past the end reports ----------------------------------------

def test_a_read_past_the_end_of_the_file_reads_nothing(tmp_path):
    from tarnwick import _pageio
    path = tmp_path / "f.bin"
    path.write_bytes(bytes(1 << 16))
    fd = os.open(path, os.O_RDONLY)
    try:
        got, _ = _pageio._read_at(fd, [1 << 40], 4096)
    finally:
        os.close(fd)
    assert got == 0
