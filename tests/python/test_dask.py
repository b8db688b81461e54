"""The reader on a Dask cluster: every read through a LocalCluster of worker
processes against pyarrow's dataset reader over the same files, and the
faults a cluster brings (unknown files, changed files, a worker that dies).

One cluster serves the whole module; the worker-death test runs last since
the nanny replaces the worker it kills."""
import os
import pathlib
import shutil
import signal
import sys
import time

import numpy as np
import pytest

pa = pytest.importorskip("pyarrow")
pytest.importorskip("distributed")
pytest.importorskip("dask.dataframe")
import pyarrow.dataset  # noqa: E402
from distributed import Client, LocalCluster  # noqa: E402

import tarnwick.dask  # noqa: E402
from tarnwick.dask import _plan  # noqa: E402

# The reader's own tables of the types it serves: a type it learns to serve
# is read through the cluster too.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "reader"))
from arrow_data import LEAVES, random_table, write_batches  # noqa: E402

ROWS_PER_FILE = [5000, 0, 7001, 3000]  # an empty file among them
BATCH_ROWS = 1500


def _table(n, seed):
    """Every column type the reader serves, with nulls at every level."""
    rng = np.random.default_rng(seed)
    valid = rng.random(n) > 0.1

    def nulls(values):
        return [v if ok else None for v, ok in zip(values, valid)]

    ints = rng.integers(-2**40, 2**40, n)
    words = ["", "a", "tarnwick", "gather" * 5, "ü✓"]
    strs = [words[i] + str(j) for i, j in zip(rng.integers(0, 5, n), ints % 1000)]
    dictionary = pa.array(["red", "green", "blue"])
    cols = {
        "i8": pa.array(rng.integers(-128, 128, n, dtype=np.int8)),
        "u16": pa.array(rng.integers(0, 1 << 16, n, dtype=np.uint16)),
        "i32": pa.array(nulls(rng.integers(-2**31, 2**31, n).tolist()), pa.int32()),
        "i64": pa.array(nulls(ints.tolist()), pa.int64()),
        "u64": pa.array(rng.integers(0, 2**63, n, dtype=np.uint64)),
        "f32": pa.array(rng.random(n, dtype=np.float32)),
        "f64": pa.array(nulls(rng.random(n).tolist()), pa.float64()),
        "flag": pa.array(nulls((ints % 3 == 0).tolist()), pa.bool_()),
        "ts": pa.array(ints, pa.int64()).cast(pa.timestamp("us")),
        "day": pa.array((ints % 20000).astype(np.int32), pa.int32()).cast(pa.date32()),
        "s": pa.array(nulls(strs), pa.string()),
        "ls": pa.array(strs, pa.large_string()),
        "bin": pa.array(nulls([s.encode() for s in strs]), pa.binary()),
        "fsb": pa.array([bytes([i % 256] * 3) for i in range(n)], pa.binary(3)),
        "dec": pa.array(nulls([None if v is None else v for v in
                               (pa.array(ints // 7).cast(pa.decimal128(20, 0)).to_pylist())]),
                        pa.decimal128(20, 0)),
        "cat": pa.DictionaryArray.from_arrays(
            pa.array(nulls((ints % 3).tolist()), pa.int32()), dictionary),
        "lst": pa.array(nulls([list(range(int(k % 4))) for k in ints]), pa.list_(pa.int32())),
        "lls": pa.array([[w] * int(k % 3) for w, k in zip(strs, ints)], pa.large_list(pa.string())),
        "fsl": pa.array([[int(k % 100), None] for k in ints], pa.list_(pa.int16(), 2)),
        "st": pa.StructArray.from_arrays(
            [pa.array(ints), pa.array(nulls(strs), pa.string())], names=["a", "b"],
            mask=pa.array(~valid[::-1].copy())),
    }
    return pa.table(cols)


def _write(path, table):
    with pa.ipc.new_file(path, table.schema) as w:
        if table.num_rows == 0:
            w.write_table(table)
        for at in range(0, table.num_rows, BATCH_ROWS):
            w.write_table(table.slice(at, BATCH_ROWS))
            if at == 0:
                w.write_table(table.slice(0, 0))  # an empty batch


@pytest.fixture(scope="module")
def files(tmp_path_factory):
    d = tmp_path_factory.mktemp("dask-files")
    paths = []
    for i, n in enumerate(ROWS_PER_FILE):
        p = str(d / f"part-{i}.arrow")
        _write(p, _table(n, seed=i))
        paths.append(p)
    return paths


@pytest.fixture(scope="module")
def client():
    with LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                      dashboard_address=":0") as cluster, Client(cluster) as c:
        yield c


@pytest.fixture(scope="module")
def ds(client, files):
    return tarnwick.dask.open(files, client=client)


@pytest.fixture(scope="module")
def ref(files):
    return pyarrow.dataset.dataset(files, format="ipc").to_table()


def _same(got, want):
    assert got.schema.equals(want.schema), (got.schema, want.schema)
    assert got.equals(want)


N = sum(ROWS_PER_FILE)
STARTS = np.cumsum([0] + ROWS_PER_FILE)
_rng = np.random.default_rng(7)
TAKES = {
    "random with repeats": _rng.integers(0, N, 4000),
    "sorted": np.sort(_rng.integers(0, N, 3000)),
    "descending": np.arange(N)[::-3],
    "one row": np.array([N - 1]),
    "inside one file": _rng.integers(STARTS[2], STARTS[3], 500),
    "every row": np.arange(N),
    "empty": np.array([], dtype=np.int64),
    "int32 list": [int(v) for v in _rng.integers(0, N, 50).astype(np.int32)],
    "uint16": _rng.integers(0, N, 100).astype(np.uint16) % np.uint16(min(N, 65535)),
}


@pytest.mark.parametrize("name", list(TAKES))
def test_take_equals_pyarrow(ds, ref, name):
    idx = TAKES[name]
    _same(ds.take(idx), ref.take(pa.array(np.asarray(idx, dtype=np.int64))))


@pytest.mark.parametrize("columns", [["s"], ["st", "i64", "cat"]])
def test_take_columns(ds, ref, columns):
    idx = TAKES["random with repeats"]
    _same(ds.take(idx, columns=columns), ref.select(columns).take(idx))


def test_take_async_prefetches_in_order(ds, ref):
    batches = [np.random.default_rng(s).integers(0, N, 2000) for s in range(4)]
    futures = [ds.take_async(b) for b in batches]  # all in flight at once
    for b, f in zip(batches, futures):
        _same(f.result(), ref.take(b))


@pytest.mark.parametrize("kind", ["random", "sparse", "none", "arrow with nulls"])
def test_filter_equals_pyarrow(ds, ref, kind):
    rng = np.random.default_rng(3)
    mask = {"random": rng.random(N) < 0.5, "sparse": rng.random(N) < 0.001,
            "none": np.zeros(N, bool)}.get(kind)
    if mask is None:
        mask = pa.array([None if i % 7 == 0 else bool(i % 3) for i in range(N)], pa.bool_())
    _same(ds.filter(mask), ref.filter(mask))
    _same(ds.filter(mask, columns=["lst"]), ref.select(["lst"]).filter(mask))


@pytest.mark.parametrize("start, stop, step", [
    (None, None, 1), (100, 9000, 1), (4999, 5001, 1), (3, N, 7), (N - 1, None, -1),
    (12000, 10, -5), (-40, -1, 3), (6000, 6000, 1), (N + 5, None, -2)])
def test_slice_equals_pyarrow(ds, ref, start, stop, step):
    want = ref.take(np.arange(N)[start:stop:step])
    _same(ds.slice(start, stop, step), want)
    _same(ds[start:stop:step], want)


EVERY_TYPE = LEAVES + [
    pa.list_(pa.int32()), pa.large_list(pa.string()), pa.list_(pa.float64(), 2),
    pa.struct([("a", pa.int16()), ("b", pa.list_(pa.binary()))]),
    pa.map_(pa.string(), pa.int64()), pa.list_(pa.dictionary(pa.int8(), pa.string()))]


@pytest.fixture(scope="module")
def every_type(client, tmp_path_factory):
    """A dataset with a column of every served type, its files cut into
    batches at random rows, and pyarrow's table of the same files."""
    d = tmp_path_factory.mktemp("dask-every-type")
    rng = np.random.default_rng(11)
    paths = []
    for i, n in enumerate([900, 0, 1300]):
        cuts = sorted(rng.integers(0, n + 1, 3).tolist())
        paths.append(str(write_batches(d / f"t{i}.arrow", random_table(EVERY_TYPE, n, rng), cuts)))
    ref = pyarrow.dataset.dataset(paths, format="ipc").to_table()
    return tarnwick.dask.open(paths, client=client), ref


def test_every_served_type_equals_pyarrow(every_type):
    ds, ref = every_type
    n = ds.num_rows
    rng = np.random.default_rng(12)
    idx = rng.integers(0, n, 3000)
    _same(ds.take(idx), ref.take(idx))
    mask = rng.random(n) < 0.3
    _same(ds.filter(mask), ref.filter(mask))
    _same(ds.slice(n - 1, 5, -3), ref.take(np.arange(n)[n - 1:5:-3]))
    # One file's rows still carry every file's dictionaries, as pyarrow's do.
    some = [f.name for f in ref.schema if "dictionary" in str(f.type)] + ["c0"]
    one = idx[idx < 900]
    _same(ds.take(one, columns=some), ref.select(some).take(one))


@pytest.mark.parametrize("call, exc, words", [
    (lambda ds: ds.take([0, N]), IndexError, f"index {N} is out of bounds"),
    (lambda ds: ds.take([-1]), IndexError, "index -1 is out of bounds"),
    (lambda ds: ds.take([0.5]), TypeError, "integers"),
    (lambda ds: ds.take(pa.array([1, None])), ValueError, "nulls"),
    (lambda ds: ds.take([1], columns=["nope"]), KeyError, "nope"),
    (lambda ds: ds.filter(np.ones(N - 1, bool)), ValueError, f"entries for {N} rows"),
    (lambda ds: ds.filter(np.ones(N, np.int8)), TypeError, "boolean"),
    (lambda ds: ds.slice(0, 10, 0), ValueError, "zero"),
])
def test_bad_arguments_refused_before_sending(ds, call, exc, words):
    with pytest.raises(exc, match=words):
        call(ds)


def test_work_goes_to_the_data(ds, client):
    """One task per worker holding touched files, never more than files
    touched; only local row numbers go out, only selected rows come back."""
    idx = TAKES["random with repeats"]
    ds.take(idx)
    s = ds.last_read
    assert s.files == 3 and s.tasks == len({ds.homes[p] for p, n in zip(ds.paths, ROWS_PER_FILE) if n})
    assert s.index_bytes == 4 * len(idx)  # uint32 local rows
    whole = sum(os.path.getsize(p) for p in ds.paths)
    assert 0 < s.result_bytes < whole
    ds.take(TAKES["inside one file"])
    assert (ds.last_read.tasks, ds.last_read.files) == (1, 1)
    # Each file is held open by the worker that reads it, between tasks, and
    # by no other: the probe closed what it opened.
    held = client.run(lambda: sorted(__import__("tarnwick.dask._worker")
                                     .dask._worker._cache.paths()))
    for w, paths in held.items():
        mine = {p for p, n in zip(ds.paths, ROWS_PER_FILE) if n and ds.homes[p] == w}
        assert {p for p in paths if p in ds.paths} == mine


def test_placement_balances_rows_over_workers(ds):
    load = {}
    for path, n in zip(ds.paths, ROWS_PER_FILE):
        load[ds.homes[path]] = load.get(ds.homes[path], 0) + n
    assert len(load) == 2 and max(load.values()) <= sum(ROWS_PER_FILE) - max(ROWS_PER_FILE) + 1


def test_to_dask_dataframe(ds, ref, client):
    from collections import Counter

    from distributed import get_task_stream
    ddf = ds.to_dask_dataframe()
    assert ddf.npartitions == 3  # the empty file gives none
    assert ddf.divisions == (0, STARTS[2], STARTS[3], N - 1)
    with get_task_stream(client) as stream:
        got = ddf.compute()
    # Each file read whole by its home worker.
    ran = Counter(t["worker"] for t in stream.data if "read_partition" in str(t["key"]))
    assert ran == Counter(ds.homes[p] for p, n in zip(ds.paths, ROWS_PER_FILE) if n)
    assert list(got.index) == list(range(N))
    # Dictionary columns as pyarrow's to_pandas gives them: categoricals of
    # the files' dictionaries unified; the rest keep their Arrow types.
    want = ref.to_pandas()
    assert got["cat"].dtype == want["cat"].dtype
    assert got["cat"].astype(object).equals(want["cat"].astype(object))
    rest = [c for c in ref.column_names if c != "cat"]
    _same(pa.Table.from_pandas(got[rest], preserve_index=False)
          .replace_schema_metadata(ref.schema.metadata), ref.select(rest))
    part = ds.to_dask_dataframe(columns=["i8"]).partitions[1].compute()
    assert part.index[0] == STARTS[2] and part["i8"].tolist() == ref["i8"][STARTS[2]:STARTS[3]].to_pylist()


def _junk(d):
    p = d / "junk.arrow"
    p.write_bytes(b"not an arrow file")
    return p


def _empty(d):
    p = d / "empty.arrow"
    p.write_bytes(b"")
    return p


def _directory(d):
    p = d / "dir.arrow"
    p.mkdir()
    return p


def _fifo(d):
    # Opening a FIFO for reading blocks until a writer comes: a worker that
    # tried would never answer.
    p = d / "fifo.arrow"
    os.mkfifo(p)
    return p


@pytest.mark.parametrize("make, exc, words", [
    (lambda d: d / "no-such-part.arrow", FileNotFoundError, "no worker finds .*no-such-part"),
    (_junk, ValueError, "no worker can open .*junk.arrow.*tcp://.*tcp://"),
    (_empty, ValueError, "empty.arrow.*empty"),
    # Directories and patterns are resolved where open() is called.
    (_directory, FileNotFoundError, "dir.arrow' holds no Arrow IPC file"),
    (lambda d: d / "none-*.arrow", FileNotFoundError, "no file matches the pattern"),
    (_fifo, ValueError, "fifo.arrow is not a regular file"),
])
def test_unusable_file_is_named(client, files, tmp_path, make, exc, words):
    with pytest.raises(exc, match=words):
        tarnwick.dask.open(files + [str(make(tmp_path))], client=client, timeout=60)


@pytest.mark.parametrize("source", [lambda d: d, lambda d: str(d / "part-*.arrow")],
                         ids=["directory", "pattern"])
def test_directory_or_pattern_opens_its_files_in_order(client, files, ref, source):
    ds = tarnwick.dask.open(source(pathlib.Path(files[0]).parent), client=client)
    assert ds.paths == sorted(files)
    _same(ds.take(np.arange(ds.num_rows)[::-1]), ref.take(np.arange(ref.num_rows)[::-1]))


def test_different_schemas_refused(client, files, tmp_path):
    other = str(tmp_path / "other.arrow")
    _write(other, pa.table({"x": [1, 2]}))
    with pytest.raises(ValueError, match="other.arrow has a schema"):
        tarnwick.dask.open([files[0], other], client=client)


@pytest.mark.parametrize("change", ["truncated", "rewritten", "replaced"])
def test_changed_file_refused(client, files, tmp_path, change):
    paths = [shutil.copy(p, tmp_path / os.path.basename(p)) for p in files]
    paths = [str(p) for p in paths]
    ds = tarnwick.dask.open(paths, client=client)
    ds.take(TAKES["random with repeats"])  # both workers now hold their files open
    victim = paths[2]
    if change == "truncated":
        os.truncate(victim, os.path.getsize(victim) // 2)
    elif change == "rewritten":
        _write(victim, _table(ROWS_PER_FILE[2], seed=99))
    else:
        tmp = victim + ".new"
        _write(tmp, _table(ROWS_PER_FILE[2] + 1, seed=98))
        os.replace(tmp, victim)
    with pytest.raises(ValueError, match="part-2.arrow"):
        ds.take(TAKES["random with repeats"])
    # Files that did not change still serve reads.
    ref = pyarrow.dataset.dataset(files, format="ipc").to_table()
    idx = TAKES["inside one file"] % ROWS_PER_FILE[0]
    _same(ds.take(idx), ref.take(idx))


def test_shards_on_some_workers_get_homes_there(monkeypatch):
    """Probe answers as if files were present on some workers only."""
    schema = pa.schema([("x", pa.int64())])
    ok = lambda rows: ("ok", 100, 7, rows, schema, None)  # noqa: E731
    no = ("missing", "FileNotFoundError: [Errno 2]")
    found = {"tcp://a": [ok(10), no, ok(30)], "tcp://b": [no, ok(20), ok(30)]}
    monkeypatch.setattr(tarnwick.dask, "_probe", lambda client, paths, timeout: (found, {}))
    ds = tarnwick.dask.open(["p0", "p1", "p2"], client=object())
    assert ds.homes["p0"] == "tcp://a" and ds.homes["p1"] == "tcp://b"
    assert ds.num_rows == 60
    found["tcp://a"][0] = no
    with pytest.raises(FileNotFoundError, match="no worker finds p0"):
        tarnwick.dask.open(["p0", "p1", "p2"], client=object())
    found["tcp://a"][0] = ok(10)
    found["tcp://b"][2] = ("ok", 100, 8, 30, schema, None)  # another file at the same path
    with pytest.raises(ValueError, match="workers see different files at p2"):
        tarnwick.dask.open(["p0", "p1", "p2"], client=object())


def test_open_asks_each_worker_by_a_task_run_there(client, files):
    from distributed import get_task_stream
    with get_task_stream(client) as stream:
        tarnwick.dask.open(files, client=client)
    probed = [t["worker"] for t in stream.data if str(t["key"]).startswith("probe-")]
    assert sorted(probed) == sorted(client.nthreads())


def test_worker_that_dies_before_its_probe_is_left_out(files, ref):
    """A probe may run on its own worker only; a worker that dies before it
    answers must not keep open() waiting, and the files get homes among the
    workers that answered."""
    from concurrent.futures import ThreadPoolExecutor
    # The pool outlasts the client: closing the client ends a wait that hangs.
    with ThreadPoolExecutor(1) as pool, LocalCluster(
            n_workers=2, threads_per_worker=1, processes=True,
            dashboard_address=":0") as cluster, Client(cluster) as c:
        pids = c.run(os.getpid)
        victim, survivor = sorted(pids)
        os.kill(pids[victim], signal.SIGSTOP)
        try:
            opening = pool.submit(tarnwick.dask.open, files, client=c)
            time.sleep(1.5)
            assert not opening.done()  # its probe waits on the stopped worker
        finally:
            os.kill(pids[victim], signal.SIGKILL)
        ds = opening.result(timeout=60)
        assert set(ds.homes.values()) == {survivor}
        idx = TAKES["random with repeats"]
        _same(ds.take(idx), ref.take(idx))


@pytest.mark.parametrize("by_file", [False, True])
def test_plan_take_orders_pieces_back(by_file):
    """The plan alone: concatenating the pieces and applying perm gives the
    caller's rows, with one task per home (or per file)."""
    starts = np.array([0, 10, 10, 25, 40])
    home = ["w0", "w1", "w0", "w1"]
    rows = np.random.default_rng(1).integers(0, 40, 200)
    plan = _plan.plan_take(rows, starts, home, lambda s, r: (np.searchsorted(s, r, "right") - 1)
                           .astype(np.int32), by_file=by_file)
    concat = np.concatenate([p.payload.astype(np.int64) + starts[p.file] for p in plan.pieces])
    assert np.array_equal(concat[plan.perm], rows)
    assert len(plan.groups) == (3 if by_file else 2)
    assert all(home[p.file] == h for h, ps in plan.groups for p in ps)


def _local_rows(plan, starts, sizes):
    """The global rows a plan's pieces read, in result order."""
    out = []
    for p in sorted(plan.pieces, key=lambda p: p.seq):
        if p.kind == "take":
            local = p.payload.astype(np.int64)
        elif p.kind == "mask":
            local = np.flatnonzero(np.unpackbits(p.payload, count=sizes[p.file]))
        else:
            a, b, step = p.payload
            local = np.arange(sizes[p.file])[a:b:step] if step > 0 else np.arange(a, b, step)
        assert len(local) == p.rows
        out.append(local + starts[p.file])
    return np.concatenate(out) if out else np.zeros(0, np.int64)


def test_plan_range_and_mask_read_each_row_once_one_task_per_worker():
    """Slices and filters over files of 0-5 rows (empty files among them),
    homes alternating between two workers: the pieces read exactly the
    rows NumPy selects, in order, with one task per worker."""
    rng = np.random.default_rng(2)
    for _ in range(400):
        sizes = rng.integers(0, 6, rng.integers(1, 9)).tolist()
        starts = np.concatenate([[0], np.cumsum(sizes)]).astype(np.int64)
        n, home = int(starts[-1]), [f"w{f % 2}" for f in range(len(sizes))]
        a, b = rng.integers(-n - 3, n + 4, 2).tolist()
        step = int(rng.choice([-7, -2, -1, 1, 2, 3, 100]))
        r = slice(a, b, step).indices(n)
        plan = _plan.plan_range(*r, starts, home)
        assert np.array_equal(_local_rows(plan, starts, sizes), np.arange(n)[a:b:step])
        mask = rng.random(n) < rng.random()
        plan_m = _plan.plan_mask(mask, starts, home)
        assert np.array_equal(_local_rows(plan_m, starts, sizes), np.flatnonzero(mask))
        for p in (plan, plan_m):
            assert len(p.groups) == len({w for w, _ in p.groups}) <= 2


def test_filter_and_slice_send_one_task_per_worker(ds):
    """Files whose homes alternate (B, A, B) still cost one task per worker."""
    homes = {ds.homes[p] for p, n in zip(ds.paths, ROWS_PER_FILE) if n}
    ds.filter(np.random.default_rng(8).random(N) < 0.5)
    assert ds.last_read.tasks == len(homes) and ds.last_read.files == 3
    ds.slice(1, N, 3)
    assert ds.last_read.tasks == len(homes) and ds.last_read.files == 3


_OUT_OF_DESCRIPTORS = """
import gc, os, resource, sys
from tarnwick.dask import _worker
gc.disable()  # a closed file's descriptor is freed by close alone
paths = sys.argv[1:]
resource.setrlimit(resource.RLIMIT_NOFILE, (160, 160))
_worker._cache.capacity = _worker.max_open()
print("bound", _worker.max_open())
st = {p: os.stat(p) for p in paths}
before = most = len(os.listdir("/proc/self/fd"))
for rnd in range(3):  # more files than the bound, thrice: closed ones are freed
    for p in paths:
        with _worker.reader_for(p, (st[p].st_size, st[p].st_mtime_ns, 5)) as r:
            r.take([0, 4])
        most = max(most, len(os.listdir("/proc/self/fd")))
print("held", len(_worker._cache))
print("descriptors at most", most - before)
hog = []
try:
    while True:
        hog.append(os.open(os.devnull, os.O_RDONLY))
except OSError:
    pass
os.close(hog.pop())  # room for one file: the cache's are closed to make more
with _worker.reader_for(paths[0], (st[paths[0]].st_size, st[paths[0]].st_mtime_ns, 5)):
    print("reopened after closing the cache")
_worker._cache.clear()
while True:
    try:
        hog.append(os.open(os.devnull, os.O_RDONLY))
    except OSError:
        break
try:
    with _worker.reader_for(paths[1], (st[paths[1]].st_size, st[paths[1]].st_mtime_ns, 5)):
        pass
except OSError as e:
    print("refused:", e)
"""


def test_worker_out_of_descriptors_answers_with_an_error(tmp_path):
    """In a child process limited to 160 descriptors: the cache stays within
    its bound over more files than that, frees the files it closes, makes
    room by closing its files when the process runs out, and with nothing
    left to close refuses the file with an error naming it."""
    import subprocess
    paths = []
    for k in range(60):
        paths.append(str(tmp_path / f"f{k}.arrow"))
        _write(paths[-1], _table(5, k).select(["i64", "s", "cat"]))
    out = subprocess.run([sys.executable, "-c", _OUT_OF_DESCRIPTORS] + paths, capture_output=True,
                         text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    lines = out.stdout.splitlines()
    assert lines[:2] == ["bound 16", "held 16"]
    assert int(lines[2].split()[-1]) <= 16
    assert lines[3] == "reopened after closing the cache"
    assert lines[4].startswith("refused: [Errno 24] ") and "f1.arrow: cannot be opened or mapped" \
        in lines[4] and "at most 16" in lines[4]


def test_import_without_dask_says_what_to_install():
    """`import tarnwick` never needs dask; `import tarnwick.dask` without it
    names the extra to install."""
    import subprocess
    import sys
    code = ("import sys; sys.modules['distributed'] = None; import tarnwick\n"
            "try:\n    import tarnwick.dask\nexcept ImportError as e:\n    print(e)\n")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                         check=True).stdout
    assert "pip install 'tarnwick-gather[dask]'" in out


def test_worker_death_mid_take(client, ds, ref):
    """A worker killed while it runs a take's task: the take completes on the
    surviving worker through Dask's rescheduling, or fails with a clear
    exception; it never returns a partial or misordered table."""
    from distributed import KilledWorker
    pids = client.run(os.getpid)
    idx = np.random.default_rng(5).integers(0, N, 600_000)
    want = ref.take(idx)
    for _ in range(5):
        fut = ds.take_async(idx)
        victim = None
        deadline = time.monotonic() + 30
        while victim is None and not fut.done() and time.monotonic() < deadline:
            busy = [w for w, keys in client.processing().items()
                    if any(str(k).startswith("tarnwick-read-") for k in keys)]
            victim = busy[0] if busy else None
            time.sleep(0.002)
        if victim is None:  # finished before a task was seen running: try again
            fut.result()
            continue
        os.kill(pids[victim], signal.SIGKILL)
        try:
            got = fut.result(timeout=120)
        except KilledWorker:
            pass
        else:
            _same(got, want)
        break
    else:
        pytest.fail("no take was caught running on a worker")
    # Reads go on after the loss; files follow the worker that now holds them.
    client.wait_for_workers(2, timeout=60)
    _same(ds.take(idx[:5000]), want.slice(0, 5000))


# -- a cluster of `dask scheduler` and `dask worker` processes ----------------
# Each worker runs in a folder of its own and is given paths relative to it,
# so some files are found on one worker only, as shards on local disks are.

def _write_small(path, n, seed):
    _write(str(path), _table(n, seed).select(["i64", "s", "cat", "st"]))


class _Processes:
    """A scheduler and workers as child processes of their own process
    groups (a nanny and its worker die together), all ended at teardown."""

    def __init__(self, root):
        self.root = root
        self.file = str(root / "scheduler.json")
        self.groups = {}
        self.scheduler = self._spawn("scheduler", ["scheduler", "--host", "127.0.0.1",
                                                   "--port", "0", "--no-dashboard",
                                                   "--scheduler-file", self.file])

    def _spawn(self, name, args, cwd=None, nofile=None):
        import ctypes
        import resource
        import subprocess

        def limits():
            # Killed with this process, should it die before its teardown.
            ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG
            if nofile:
                resource.setrlimit(resource.RLIMIT_NOFILE, (nofile, nofile))
        log = open(self.root / f"{name}.log", "ab")
        p = subprocess.Popen([sys.executable, "-m", "dask"] + args, cwd=cwd, stdin=subprocess.DEVNULL,
                             stdout=log, stderr=log, start_new_session=True, preexec_fn=limits)
        log.close()
        self.groups[name] = p
        return p

    def worker(self, name, nofile=None):
        cwd = self.root / name
        cwd.mkdir(exist_ok=True)
        self._spawn(name, ["worker", "--scheduler-file", self.file, "--host", "127.0.0.1",
                           "--nworkers", "1", "--nthreads", "1", "--no-dashboard",
                           "--name", name], cwd=cwd, nofile=nofile)
        return cwd

    def end(self, name):
        p = self.groups.pop(name)
        try:
            os.killpg(p.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        p.wait(timeout=30)

    def close(self):
        for name in list(self.groups):
            self.end(name)


def _addresses(client):
    """{worker name: address}."""
    return {w["name"]: a for a, w in client.scheduler_info(n_workers=-1)["workers"].items()}


def _wait_for(client, names, timeout=60):
    deadline = time.monotonic() + timeout
    while set(_addresses(client)) != set(names):
        assert time.monotonic() < deadline, f"workers {names} did not join: {_addresses(client)}"
        time.sleep(0.1)
    return _addresses(client)


LOW_NOFILE = 256
MANY_FILES = 300  # more than a worker limited to LOW_NOFILE descriptors could hold


@pytest.fixture(scope="module")
def shards(tmp_path_factory):
    """Workers A (at most LOW_NOFILE descriptors) and B, each with files of
    its own, and files in a folder both reach."""
    import cloudpickle
    # The workers run elsewhere than this folder: the functions this module
    # sends them travel by value.
    cloudpickle.register_pickle_by_value(sys.modules[__name__])
    root = tmp_path_factory.mktemp("dask-shards")
    procs = _Processes(root)
    try:
        a, b = procs.worker("A", nofile=LOW_NOFILE), procs.worker("B")
        shared = root / "shared"
        shared.mkdir()
        own = {"A": [], "B": []}
        for k in range(MANY_FILES):
            _write_small(a / f"a{k:03d}.arrow", 3 + k % 5, k)
            own["A"].append(f"a{k:03d}.arrow")
        for k in range(2):
            _write_small(b / f"b{k}.arrow", 400, 1000 + k)
            own["B"].append(f"b{k}.arrow")
            _write_small(shared / f"s{k}.arrow", 500, 2000 + k)
        with Client(scheduler_file=procs.file, timeout=60) as c:
            _wait_for(c, {"A", "B"})
            yield procs, c, root, own, [str(shared / f"s{k}.arrow") for k in range(2)]
    finally:
        procs.close()
        cloudpickle.unregister_pickle_by_value(sys.modules[__name__])


def _on(root, name, rel):
    return str(root / name / rel)


def _open_fds():
    return len(os.listdir("/proc/self/fd"))


def test_worker_with_few_descriptors_serves_more_files(shards):
    """A worker keeps at most a bound of files open (least recently used
    closed, opened again on demand), below its descriptor limit: open and
    takes over more files than it could hold open at once work."""
    procs, client, root, own, _ = shards
    ds = tarnwick.dask.open(own["A"], client=client, timeout=60)
    ref = pyarrow.dataset.dataset([_on(root, "A", p) for p in own["A"]], format="ipc").to_table()
    assert set(ds.homes.values()) == {_addresses(client)["A"]}
    for seed in range(2):  # every file, twice: the second pass reopens the closed ones
        idx = np.random.default_rng(seed).permutation(ds.num_rows)
        _same(ds.take(idx, timeout=60), ref.take(idx))
    bound = client.run(lambda: __import__("tarnwick.dask._worker").dask._worker.max_open(),
                       workers=[ds.homes[ds.paths[0]]])
    held = client.run(lambda: len(__import__("tarnwick.dask._worker").dask._worker._cache))
    fds = client.run(_open_fds)
    a = _addresses(client)["A"]
    assert bound[a] == (LOW_NOFILE - 128) // 2 and held[a] <= bound[a] < MANY_FILES
    assert fds[a] < LOW_NOFILE - 64


def test_silent_worker_left_out_then_joins(shards):
    """open() waits a bounded time for the workers' answers; a stopped worker
    is left out, and its files join it once it answers."""
    procs, client, root, own, shared = shards
    pids = client.run(os.getpid)
    b = _addresses(client)["B"]
    os.kill(pids[b], signal.SIGSTOP)
    try:
        t = time.monotonic()
        ds = tarnwick.dask.open(own["A"][:3] + shared, client=client, timeout=2)
        assert time.monotonic() - t < 30
        assert b not in ds.homes.values()
    finally:
        os.kill(pids[b], signal.SIGCONT)
    ref = pyarrow.dataset.dataset([_on(root, "A", p) for p in own["A"][:3]] + shared,
                                  format="ipc").to_table()
    deadline = time.monotonic() + 60
    while b not in ds.homes.values():  # its answer comes in on a later read
        assert time.monotonic() < deadline
        _same(ds.slice(0, 50, timeout=60), ref.slice(0, 50))
        time.sleep(0.2)
    idx = np.arange(ds.num_rows)[::-1]
    _same(ds.take(idx, timeout=60), ref.take(idx))


def test_take_timeout_on_stopped_worker(shards):
    procs, client, root, own, _ = shards
    ds = tarnwick.dask.open(own["B"], client=client, timeout=60)
    pids = client.run(os.getpid)
    b = _addresses(client)["B"]
    os.kill(pids[b], signal.SIGSTOP)
    try:
        with pytest.raises(TimeoutError, match="within 1 s"):
            ds.take([0, 1, 2], timeout=1)
    finally:
        os.kill(pids[b], signal.SIGCONT)
    ref = pyarrow.dataset.dataset([_on(root, "B", p) for p in own["B"]], format="ipc").to_table()
    _same(ds.take([5, 500, 3], timeout=60), ref.take([5, 500, 3]))


def _shard_dataset(client, root, own, shared):
    paths = [own["A"][0], own["B"][0], shared[0], own["B"][1], shared[1]]
    ref = pyarrow.dataset.dataset(
        [_on(root, "A", own["A"][0]), _on(root, "B", own["B"][0]), shared[0],
         _on(root, "B", own["B"][1]), shared[1]], format="ipc").to_table()
    return tarnwick.dask.open(paths, client=client, timeout=60), ref


def test_homes_follow_a_restart(shards):
    """After client.restart() every worker has a new address: the files are
    placed again on the next read, each where it can be opened."""
    procs, client, root, own, shared = shards
    ds, ref = _shard_dataset(client, root, own, shared)
    idx = np.random.default_rng(3).integers(0, ds.num_rows, 3000)
    _same(ds.take(idx, timeout=60), ref.take(idx))
    client.restart(timeout=60)
    for _ in range(2):
        _same(ds.take(idx, timeout=60), ref.take(idx))
        mask = np.random.default_rng(4).random(ds.num_rows) < 0.2
        _same(ds.filter(mask, timeout=60), ref.filter(mask))
    names = {a: n for n, a in _addresses(client).items()}
    assert {names[ds.homes[p]] for p in own["B"]} == {"B"} and names[ds.homes[own["A"][0]]] == "A"


def test_files_return_with_their_worker(shards):
    """A worker that leaves takes its own files' reads with it (a clear
    FileNotFoundError for them, while every other read goes on); when a
    worker that holds them returns, they go back to it."""
    procs, client, root, own, shared = shards
    ds, ref = _shard_dataset(client, root, own, shared)
    before = {p: n for n, a in _addresses(client).items() for p in ds.paths if ds.homes[p] == a}
    procs.end("B")
    _wait_for(client, {"A"})
    n_a = len(_table(3, 0))  # A's file holds the first rows, a shared file the last
    a_rows = np.concatenate([np.arange(0, n_a), np.arange(ds.num_rows - 300, ds.num_rows)])
    _same(ds.take(a_rows, timeout=60), ref.take(a_rows))
    with pytest.raises(FileNotFoundError, match=own["B"][0]):
        ds.take([n_a + 10], timeout=60)
    procs.worker("B")
    _wait_for(client, {"A", "B"})
    idx = np.random.default_rng(6).integers(0, ds.num_rows, 2000)
    _same(ds.take(idx, timeout=60), ref.take(idx))
    after = {p: n for n, a in _addresses(client).items() for p in ds.paths if ds.homes[p] == a}
    # B's own files went back to it; the shared ones are balanced again
    # (which of them goes where follows the order of the new addresses).
    assert {p: after[p] for p in own["B"]} == {p: before[p] for p in own["B"]} == \
        {p: "B" for p in own["B"]}
    assert [after[p] for p in shared].count("B") == [before[p] for p in shared].count("B")


def test_lost_scheduler_raises_the_cause(shards):
    """Runs last: it ends the scheduler.  A read in flight and the reads
    after it say that the scheduler is gone, within their timeout."""
    procs, client, root, own, shared = shards
    ds, ref = _shard_dataset(client, root, own, shared)
    pids = client.run(os.getpid)
    os.kill(pids[_addresses(client)["B"]], signal.SIGSTOP)  # holds the read in flight
    pending = ds.take_async([n for n in range(ds.num_rows)], timeout=10)
    procs.end("scheduler")
    from distributed.client import FuturesCancelledError
    with pytest.raises(FuturesCancelledError, match="lost the connection to the scheduler"):
        pending.result(timeout=60)
    t = time.monotonic()
    with pytest.raises(ConnectionError, match="scheduler .* is out of reach"):
        ds.take([0, 1], timeout=10)
    assert time.monotonic() - t < 10
