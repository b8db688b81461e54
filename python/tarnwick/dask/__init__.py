"""Rows of a dataset spread over a Dask cluster: many Arrow IPC files read as
one table, each file read by a worker that keeps it open.

    from distributed import Client
    import tarnwick.dask
    ds = tarnwick.dask.open(paths, client=Client(...))
    ds.take(indices)                  # -> pyarrow.Table, rows in the order asked
    fut = ds.take_async(indices)      # concurrent.futures.Future of the same
    ds.filter(mask); ds.slice(a, b, step); ds.to_dask_dataframe()

A read sends one small task per worker that holds a touched file (never
more than one per file), carrying only the selected rows' local numbers; the
workers return only the selected rows, and the driver puts them in the
caller's order with the engine's gather.  docs/distributed.md describes the
data movement and its limits.
"""
try:
    import distributed
except ImportError as e:  # pragma: no cover - exercised without the extra
    raise ImportError(
        "tarnwick.dask needs dask and distributed: pip install 'tarnwick-gather[dask]'") from e

import concurrent.futures
import os
import threading
import uuid

import dask
import numpy as np
from dask.task_spec import Task

from tarnwick.dask import _engine, _plan, _worker
from tarnwick.dask._engine import FileChangedError
from tarnwick.reader import _indices, _mask
from tarnwick.reader._arrow import pyarrow

__all__ = ["open", "Dataset", "FileChangedError", "ReadStats"]


class ReadStats:
    """What one read moved: `tasks` sent, `files` touched, `index_bytes` of
    selection sent to the workers, `result_bytes` of rows sent back (the
    pieces as IPC files), and the `rows` returned."""

    __slots__ = ("tasks", "files", "index_bytes", "result_bytes", "rows")

    def __init__(self, tasks, files, index_bytes, result_bytes, rows):
        self.tasks, self.files, self.rows = tasks, files, rows
        self.index_bytes, self.result_bytes = index_bytes, result_bytes

    def __repr__(self):
        return (f"ReadStats(tasks={self.tasks}, files={self.files}, rows={self.rows}, "
                f"index_bytes={self.index_bytes}, result_bytes={self.result_bytes})")


def open(paths, client=None):
    """Open Arrow IPC files as one dataset on a Dask cluster.

    `paths` (one path or a list) are paths as the workers see them: one
    shared filesystem, or files present on some workers only.  Every worker
    is asked, by a task that runs there, which files it can open; each file
    is then read by one of those (its home), chosen to balance rows across
    workers.  `client` defaults to the current Dask client.  Raises
    FileNotFoundError naming a file that no worker can open, and ValueError
    for files whose schemas differ or that workers see in different
    versions."""
    if isinstance(paths, (str, bytes)) or hasattr(paths, "__fspath__"):
        paths = [paths]
    paths = [os.fsdecode(os.fspath(p)) for p in paths]
    if not paths:
        raise ValueError("no files to open")
    client = client or distributed.default_client()
    found = _probe(client, paths)
    workers = sorted(found)
    expect, capable, carriers, schema = [], [], [], None
    for i, path in enumerate(paths):
        ok = {w: found[w][i][1:] for w in workers if found[w][i][0] == "ok"}
        if not ok:
            why = "; ".join(f"{w}: {found[w][i][1]}" for w in workers[:3])
            raise FileNotFoundError(f"no worker can open {path} ({why})")
        seen = {v[:3] for v in ok.values()}
        if len(seen) > 1:
            raise ValueError(f"workers see different files at {path} (size, mtime_ns, rows: "
                             f"{sorted(seen)}); each path must name one file")
        size, mtime_ns, num_rows, file_schema, dictionaries = next(iter(ok.values()))
        if schema is None:
            schema = file_schema
        elif not file_schema.equals(schema):
            raise ValueError(f"{path} has a schema that differs from {paths[0]}'s:\n"
                             f"{file_schema}\nagainst\n{schema}")
        expect.append((size, mtime_ns, num_rows))
        capable.append([w for w in workers if w in ok])
        if dictionaries is not None:
            carriers.append(dictionaries)
    return Dataset(client, paths, expect, capable, schema, carriers)


# How often a wait for a probe looks whether its worker is still there: a
# worker that leaves before it answers would otherwise keep open() waiting
# for good, since its probe may run nowhere else.
_PROBE_POLL_S = 1.0


def _probe(client, paths):
    """{worker: what it found for each path (see _worker.probe)}, from one
    probe task per worker restricted to that worker, so each file is opened
    and cached on the workers that will later be sent its reads.  A worker
    that leaves the cluster before it answers is left out; one whose probe
    fails as a whole (say, without tarnwick installed) can open no file."""
    workers = sorted(client.nthreads())
    if not workers:
        raise RuntimeError("the Dask cluster has no workers")
    pending = {w: client.submit(_worker.probe, paths, workers=[w], allow_other_workers=False,
                                pure=False)
               for w in workers}
    found = {}
    try:
        for w, fut in pending.items():
            while True:
                try:
                    found[w] = fut.result(timeout=_PROBE_POLL_S)
                except distributed.TimeoutError:
                    if w in client.nthreads():
                        continue
                except Exception as e:
                    found[w] = [("error", f"{type(e).__name__}: {e}")] * len(paths)
                break
    finally:
        client.cancel([f for f in pending.values() if not f.done()])
    if not found:
        raise RuntimeError("every worker of the Dask cluster left before it could be asked "
                           "which files it can open")
    return found


def _balance(expect, capable):
    """A home per file among the workers that can open it, largest files
    first, each to the capable worker with the fewest rows so far."""
    load = {w: 0 for ws in capable for w in ws}
    home = [None] * len(expect)
    for f in sorted(range(len(expect)), key=lambda f: -expect[f][2]):
        w = min(capable[f], key=lambda w: load[w])
        home[f] = w
        load[w] += expect[f][2]
    return home


class Dataset:
    """Arrow IPC files on a Dask cluster, read as one table whose rows are
    numbered across the files in order.  Made by `tarnwick.dask.open`."""

    def __init__(self, client, paths, expect, capable, schema, dictionaries=()):
        self.client = client
        self.paths = paths
        self.schema = schema
        self._expect = expect
        # Every file's dictionaries (no rows), in file order, and their
        # projections by column list.
        self._dictionaries = {None: list(dictionaries)}
        self._home = _balance(expect, capable)
        self._starts = np.zeros(len(paths) + 1, dtype=np.int64)
        np.cumsum([e[2] for e in expect], out=self._starts[1:])
        self.num_rows = int(self._starts[-1])
        self.last_read = None
        self._pool = None
        self._pool_lock = threading.Lock()

    # -- description -------------------------------------------------------
    def __len__(self):
        return self.num_rows

    @property
    def num_files(self):
        return len(self.paths)

    @property
    def homes(self):
        """The worker that currently reads each file."""
        return dict(zip(self.paths, self._home))

    def __repr__(self):
        return (f"<tarnwick.dask.Dataset {len(self.paths)} files, {self.num_rows} rows, "
                f"{len(set(self._home))} workers>")

    # -- reads -------------------------------------------------------------
    def take(self, indices, columns=None, *, threads=0, prefetch_distance=-1):
        """The rows at `indices` (any integer array-like; rows numbered across
        the files), in that order, as a pyarrow.Table.  Out-of-range indices
        raise IndexError before anything is sent."""
        return self._finish(*self._submit_take(indices, columns, threads, prefetch_distance))

    def take_async(self, indices, columns=None, *, threads=0, prefetch_distance=-1):
        """Like take, but returns at once: a concurrent.futures.Future of the
        table.  The tasks are on the cluster when it returns, so a training
        loop can ask for the next batch before it uses the current one."""
        pending = self._submit_take(indices, columns, threads, prefetch_distance)
        with self._pool_lock:
            if self._pool is None:
                self._pool = concurrent.futures.ThreadPoolExecutor(
                    max_workers=2, thread_name_prefix="tarnwick-dask")
            return self._pool.submit(self._finish, *pending)

    def filter(self, mask, columns=None, *, threads=0, prefetch_distance=-1):
        """The rows where `mask` (a boolean NumPy array or pyarrow boolean
        array over all rows; nulls select nothing) is true, in row order."""
        mask = _as_mask(mask, self.num_rows)
        plan = _plan.plan_mask(mask, self._starts, self._home)
        return self._finish(plan, self._send(plan, columns, threads, prefetch_distance),
                            columns, threads)

    def slice(self, start=None, stop=None, step=1, columns=None):
        """The rows of range(start, stop, step) with Python's slice rules."""
        start, stop, step = slice(start, stop, step).indices(self.num_rows)
        plan = self._unifying(_plan.plan_range(start, stop, step, self._starts, self._home),
                              columns)
        return self._finish(plan, self._send(plan, columns, 0, -1), columns, 0)

    def __getitem__(self, key):
        if not isinstance(key, slice):
            raise TypeError("a dataset is indexed by slices; use take() for row numbers")
        return self.slice(key.start, key.stop, 1 if key.step is None else key.step)

    # -- the road of a read ------------------------------------------------
    def _submit_take(self, indices, columns, threads, prefetch_distance):
        rows = _as_rows(indices)
        plan = (_plan.plan_take(rows, self._starts, self._home, _engine.locate)
                if len(rows) else _plan.Plan([], None, 0))
        plan = self._unifying(plan, columns)
        return plan, self._send(plan, columns, threads, prefetch_distance), columns, threads

    def _unifying(self, plan, columns):
        """A take or a slice gives its dictionary columns the dictionaries of
        every file unified, as pyarrow's take of the whole table does (a
        filter keeps each file's own).  Pieces already in order hold their
        own files' dictionaries only: they go through the reader too, to be
        given all of them."""
        if plan.perm is None and plan.num_rows and self._carriers(columns):
            plan.perm = np.arange(plan.num_rows, dtype=np.int64)
        return plan

    def _send(self, plan, columns, threads, prefetch_distance):
        """Submit the plan's tasks as one graph, each restricted to its home
        worker.  One graph is one message: the client batches its messages
        to the scheduler every 10 ms, so tasks submitted one by one would
        reach their workers up to 10 ms apart."""
        if not plan.groups:
            return []
        columns = self._columns(columns)
        tag = uuid.uuid4().hex
        graph, home = {}, {}
        for g, (worker, pieces) in enumerate(plan.groups):
            key = f"tarnwick-read-{tag}-{g}"
            specs = [(self.paths[p.file], self._expect[p.file]) for p in pieces]
            graph[key] = Task(key, _worker.read_pieces, specs, pieces, columns, threads,
                              prefetch_distance)
            home[key] = [worker]
        # Loose restrictions: a task whose home has died runs elsewhere.
        with dask.annotate(workers=home.__getitem__, allow_other_workers=True):
            return self.client.get(graph, list(graph), sync=False)

    def _finish(self, plan, futures, columns, threads):
        try:
            # Straight from the workers: through the scheduler, every
            # selected row would cross the network twice and load the one
            # process every take already waits on.
            done = self.client.gather(futures, direct=True) if futures else []
        except BaseException:
            self.client.cancel(futures)
            raise
        buffers = []
        for (home, pieces), (ran_on, bufs) in zip(plan.groups, done):
            if ran_on != home:
                # Rescheduled (its home died or was busy): the file is open
                # there now, so later reads follow it.
                for p in pieces:
                    self._home[p.file] = ran_on
            buffers.extend(bufs)
        self.last_read = ReadStats(len(futures), len(buffers), plan.index_bytes(),
                                   sum(b.size for b in buffers), plan.num_rows)
        return self._assemble(plan, buffers, columns, threads)

    def _assemble(self, plan, buffers, columns, threads):
        pa = pyarrow()
        if not buffers:
            return self._projected(columns).empty_table()
        if plan.perm is None:
            tables = [pa.ipc.open_file(b).read_all() for b in buffers]
            return tables[0] if len(tables) == 1 else pa.concat_tables(tables)
        # The files' dictionaries come first, holding no rows: the reader
        # unifies dictionaries in the order of its files, so a take's are
        # those of the whole dataset in file order, as pyarrow's take of the
        # whole table gives, whichever files the take touched.
        with _engine.open_pieces(self._carriers(columns) + buffers) as pieces:
            return pieces.take(plan.perm, threads=threads)

    def _carriers(self, columns):
        """The files' dictionaries of the dictionary columns among `columns`,
        as IPC files of no rows; [] when those columns have none."""
        columns = self._columns(columns)
        key = None if columns is None else tuple(columns)
        if key not in self._dictionaries:
            pa = pyarrow()
            if not self._dictionaries[None] or not _worker.has_dictionary(self._projected(columns)):
                self._dictionaries[key] = []
            else:
                self._dictionaries[key] = [
                    _worker.ipc_file(pa.ipc.open_file(b).get_batch(0).select(columns))
                    for b in self._dictionaries[None]]
        return self._dictionaries[key]

    def _columns(self, columns):
        if columns is None:
            return None
        columns = [columns] if isinstance(columns, str) else list(columns)
        names = set(self.schema.names)
        for c in columns:
            if c not in names:
                raise KeyError(f"no column named {c!r}; the columns are {self.schema.names}")
        return columns

    def _projected(self, columns):
        pa = pyarrow()
        columns = self._columns(columns)
        if columns is None:
            return self.schema
        return pa.schema([self.schema.field(c) for c in columns], metadata=self.schema.metadata)

    # -- collections ---------------------------------------------------------
    def to_dask_dataframe(self, columns=None):
        """A dask DataFrame with one partition per non-empty file, indexed by
        global row number, its divisions taken from the files' row counts,
        its columns of pandas.ArrowDtype (each keeps its Arrow type).
        Each partition is read on the worker that holds its file open: the
        partition depends on a small handle computed there, and Dask runs a
        task where its inputs are."""
        import dask.dataframe as dd
        import pandas as pd
        from dask import delayed
        columns = self._columns(columns)
        meta = _worker.arrow_to_pandas(self._projected(columns).empty_table())
        meta.index = pd.RangeIndex(0)
        files = [f for f in range(len(self.paths)) if self._expect[f][2] > 0]
        if not files:
            return dd.from_pandas(meta, npartitions=1)
        parts = []
        for f in files:
            handle = self.client.submit(_worker.hold, self.paths[f], self._expect[f],
                                        workers=[self._home[f]], allow_other_workers=True,
                                        pure=False)
            parts.append(delayed(_worker.read_partition)(handle, int(self._starts[f]), columns))
        divisions = [int(self._starts[f]) for f in files] + [int(self._starts[files[-1] + 1]) - 1]
        return dd.from_delayed(parts, meta=meta, divisions=divisions, verify_meta=False)

    # -- life --------------------------------------------------------------
    def close(self):
        """Stop the thread that finishes asynchronous takes.  The workers
        keep their files open for later datasets over the same files."""
        with self._pool_lock:
            if self._pool is not None:
                self._pool.shutdown(wait=True)
                self._pool = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def _as_rows(indices):
    """Indices as int64, refused as the in-process reader refuses them; the
    search for each row's file refuses rows outside the dataset."""
    return _indices(pyarrow(), indices)


def _as_mask(mask, num_rows):
    mask = _mask(pyarrow(), mask)
    if len(mask) != num_rows:
        raise ValueError(f"the mask holds {len(mask)} entries for {num_rows} rows")
    return mask
