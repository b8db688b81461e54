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
from __future__ import annotations

try:
    import distributed
except ImportError as e:  # pragma: no cover - exercised without the extra
    raise ImportError(
        "tarnwick.dask needs dask and distributed: pip install 'tarnwick-gather[dask]'") from e

import asyncio
import builtins
import concurrent.futures
import os
import threading
import time
import uuid
from typing import Any, Callable, Dict, Iterable, List, Optional, Sequence, Set, Tuple, Union

import dask.base
import numpy as np
from dask.task_spec import Task

from tarnwick.dask import _engine, _plan, _worker
from tarnwick.dask._engine import FileChangedError
from tarnwick.reader.selection import as_indices, as_mask
from tarnwick.reader.sources import expand
from tarnwick.reader._arrow import pyarrow

__all__ = ["open", "Dataset", "FileChangedError", "ReadStats"]

# Paths as the workers see them: one path (a file, a directory, a glob
# pattern), or several.
Paths = Union[str, bytes, "os.PathLike[str]", Iterable[Union[str, bytes, "os.PathLike[str]"]]]
# pyarrow.Table (pyarrow ships no type information).
Table = Any
# Columns by name: one name, or several; None for all.
Columns = Union[None, str, Sequence[str]]
# A read on its way: its plan, its tasks and its deadline.
Sent = Tuple[Any, List[Any], Optional[float]]


class ReadStats:
    """What one read moved: `tasks` sent, `files` touched, `index_bytes` of
    selection sent to the workers, `result_bytes` of rows sent back (the
    pieces as IPC files), and the `rows` returned."""

    __slots__ = ("tasks", "files", "index_bytes", "result_bytes", "rows")

    def __init__(self, tasks: int, files: int, index_bytes: int, result_bytes: int,
                 rows: int) -> None:
        self.tasks, self.files, self.rows = tasks, files, rows
        self.index_bytes, self.result_bytes = index_bytes, result_bytes

    def __repr__(self) -> str:
        return (f"ReadStats(tasks={self.tasks}, files={self.files}, rows={self.rows}, "
                f"index_bytes={self.index_bytes}, result_bytes={self.result_bytes})")


# How long open() waits for the workers' answers by default: a worker busy
# with other work, or stopped, would otherwise hold it up for as long as it
# stays so; the workers that answer in time serve the dataset, the others
# join it when their answer comes.  A probe describes a file in about 0.8 ms
# (small files with dictionaries, measured on a loaded 15-core machine), so
# the bound grows by 5 ms a path: a worker of a large dataset is not left
# out for its size.
OPEN_TIMEOUT_S = 30.0
OPEN_TIMEOUT_S_PER_PATH = 0.005
_DEFAULT = object()


def open(paths: Paths, client: Optional[distributed.Client] = None, *,
         timeout: Any = _DEFAULT) -> Dataset:
    """Open Arrow IPC files as one dataset on a Dask cluster.

    `paths` (one path or a list) are paths as the workers see them: one
    shared filesystem, or files present on some workers only.  A directory
    stands for its *.arrow, *.feather and *.ipc files and a glob pattern for
    its matches, each in sorted order, as this process sees them.  Every worker
    is asked, by a task that runs there, which files it can open; each file
    is then read by one of those (its home), chosen to balance rows across
    workers.  `client` defaults to the current Dask client.  `timeout`
    (seconds, None for no bound; by default 30 s and 5 ms per path) bounds
    the wait for the workers' answers: a worker that has not answered by
    then is left out until it does.
    Raises FileNotFoundError naming a file that no worker finds, ValueError
    naming a file that some worker has but none can open (with each
    worker's reason), for files whose schemas differ, and for files that
    workers see in different versions; TimeoutError when no worker answers
    in time.  FileNotFoundError also for a directory without Arrow files or
    a pattern without matches.

    Returns a Dataset: its take, filter and slice return pyarrow.Table."""
    given = [paths] if isinstance(paths, (str, bytes, os.PathLike)) else paths
    paths = expand([os.fsdecode(os.fspath(p)) for p in given])
    if not paths:
        raise ValueError("no files to open")
    client = client or distributed.default_client()
    if timeout is _DEFAULT:
        timeout = OPEN_TIMEOUT_S + OPEN_TIMEOUT_S_PER_PATH * len(paths)
    found, silent = _probe(client, paths, timeout)
    workers = sorted(found)
    expect, capable, carriers, carrier_files, schema = [], [], [], [], None
    for i, path in enumerate(paths):
        ok = {w: found[w][i][1:] for w in workers if found[w][i][0] == "ok"}
        if not ok:
            raise _unopenable(path, {w: found[w][i] for w in workers})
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
        capable.append({w for w in workers if w in ok})
        if dictionaries is not None:
            carriers.append(dictionaries)
            carrier_files.append(i)
    return Dataset(client, paths, expect, capable, schema, carriers,
                   carrier_files=carrier_files, probe_timeout=timeout,
                   probing=silent, members=set(found))


def _unopenable(path: str, answers: Dict[str, Any]) -> Exception:
    """The error for a path no worker can open: FileNotFoundError when no
    worker finds it, else ValueError with every worker's reason."""
    by_reason: Dict[str, List[str]] = {}
    for w, (_, why) in sorted(answers.items()):
        by_reason.setdefault(why, []).append(w)
    why = "; ".join(f"{', '.join(ws)}: {r}" for r, ws in by_reason.items())
    if all(a[0] == _worker.MISSING for a in answers.values()):
        return FileNotFoundError(f"no worker finds {path} ({why})")
    return ValueError(f"no worker can open {path} ({why})")


# How often a wait for a probe looks whether its worker is still there: a
# worker that leaves before it answers would otherwise keep open() waiting
# for its whole timeout, since its probe may run nowhere else.
_PROBE_POLL_S = 1.0


def _submit_probe(client: distributed.Client, worker: str, paths: List[str],
                  describe: bool = True) -> Any:
    return client.submit(_worker.probe, paths, describe, workers=[worker],
                         allow_other_workers=False, pure=False)


def _probe(client: distributed.Client, paths: List[str], timeout: Optional[float],
           workers: Optional[List[str]] = None) -> Tuple[Dict[str, Any], Dict[str, Any]]:
    """({worker: what it found for each path (see _worker.probe)}, {worker:
    probe still running}), from one probe task per worker restricted to that
    worker.  A worker that leaves the cluster before it answers is left out;
    one that has not answered within `timeout` seconds is returned among the
    running; one whose probe fails as a whole (say, without tarnwick
    installed) can open no file."""
    workers = sorted(client.nthreads()) if workers is None else workers
    if not workers:
        raise RuntimeError("the Dask cluster has no workers")
    pending = {w: _submit_probe(client, w, paths) for w in workers}
    found = _answers(client, pending, len(paths), timeout)
    running = {w: f for w, f in pending.items() if w not in found}
    if not found:
        _cancel(client, pending.values())
        if running:
            raise TimeoutError(f"no worker of the Dask cluster answered within {timeout} s "
                               f"which files it can open ({len(running)} asked)")
        raise RuntimeError("every worker of the Dask cluster left before it could be asked "
                           "which files it can open")
    return found, running


def _answers(client: distributed.Client, pending: Dict[str, Any], n_paths: int,
             timeout: Optional[float]) -> Dict[str, Any]:
    """The answers of the probes that finish within timeout seconds (None:
    all), leaving out the workers that leave the cluster meanwhile."""
    deadline = None if timeout is None else time.monotonic() + timeout
    found = {}
    for w, fut in pending.items():
        while True:
            late = deadline is not None and time.monotonic() >= deadline
            if late and not fut.done():
                break
            # A probe that is done still has its answer to fetch.
            wait = _PROBE_POLL_S if deadline is None or late else \
                min(_PROBE_POLL_S, deadline - time.monotonic())
            try:
                found[w] = fut.result(timeout=wait)
            except TimeoutError:
                if not late and w in client.nthreads():
                    continue
            except Exception as e:
                found[w] = [("error", f"{type(e).__name__}: {e}")] * n_paths
            break
    return found


def _recoded(buffers: List[Any], files: List[int], name: str, t: Any, dictionary: Any,
             carrier_of: Dict[int, int], values: List[Any], tables: List[Any],
             perm: Any, paths: List[str]) -> Any:
    """Column `name` (of dictionary type t) of the pieces (in-memory IPC
    files; files[i] the file of piece i), its codes mapped into `dictionary`
    through each file's table (values[k], tables[k] of carrier k: a file's
    dictionary and its codes there), in the order perm takes the pieces'
    rows; paths name the files in errors."""
    import pyarrow.compute as pc
    pa = pyarrow()
    codes, valid = [], []
    for b, f in zip(buffers, files):
        column = pa.ipc.open_file(b).read_all().column(name)
        for chunk in column.chunks:
            k = carrier_of.get(f)
            own = chunk.dictionary
            if k is not None and len(own) == len(values[k]) and own.equals(values[k]):
                table = tables[k]
            else:  # not the file's own (cannot happen for files read whole)
                found = pc.index_in(own, value_set=dictionary, skip_nulls=False)
                if found.null_count:
                    # A value the dataset's dictionary lacks has no code: as
                    # an integer its null would be code 0, another value.
                    raise ValueError(f"column {name!r}: the dictionary of a piece of "
                                     f"{paths[f]} holds values that the files' "
                                     "dictionaries do not")
                table = found.to_numpy(zero_copy_only=False).astype(np.int64)
            ok = (np.ones(len(chunk), bool) if chunk.null_count == 0 else
                  chunk.is_valid().to_numpy(zero_copy_only=False))
            raw = chunk.indices.to_numpy(zero_copy_only=False)
            raw = np.where(ok, raw, 0).astype(np.int64)
            if len(raw) and (raw.min() < 0 or raw.max() >= len(table)):
                raise ValueError(f"column {name!r}: a code outside its dictionary of "
                                 f"{len(table)} values")
            codes.append(table[raw] if len(raw) else raw)
            valid.append(ok)
    all_codes = np.concatenate(codes)[perm] if codes else np.empty(0, np.int64)
    all_valid = np.concatenate(valid)[perm] if valid else np.empty(0, bool)
    index_type = t.index_type
    indices = pa.array(all_codes.astype(index_type.to_pandas_dtype()),
                       mask=None if all_valid.all() else ~all_valid, type=index_type)
    return pa.DictionaryArray.from_arrays(indices, dictionary)


def _cancel(client: distributed.Client, futures: Iterable[Any]) -> None:
    """Cancel what is left of a read; a client that lost its scheduler
    cannot, and the error that ended the read is the one to raise."""
    try:
        client.cancel(list(futures))
    except Exception:
        pass


def _balance(expect: Sequence[Tuple[int, int, int]],
             capable: Sequence[Set[str]]) -> List[Optional[str]]:
    """A home per file among the workers that can open it (None for a file
    no worker can open now), largest files first, each to the capable
    worker with the fewest rows so far.  The same files and workers give
    the same homes, so files go back where they were when a worker returns."""
    load = {w: 0 for ws in capable for w in ws}
    home: List[Optional[str]] = [None] * len(expect)
    for f in sorted(range(len(expect)), key=lambda f: -expect[f][2]):
        if capable[f]:
            w = min(sorted(capable[f]), key=lambda w: load[w])
            home[f] = w
            load[w] += expect[f][2]
    return home


# How often a read asks the scheduler which workers there are: a read after
# workers left or arrived places the files again, at the cost of one round
# trip at most this often.  A read that fails on a missing file or a lost
# worker asks at once.
_MEMBERS_POLL_S = 1.0


class Dataset:
    """Arrow IPC files on a Dask cluster, read as one table whose rows are
    numbered across the files in order.  Made by `tarnwick.dask.open`."""

    def __init__(self, client: distributed.Client, paths: List[str],
                 expect: List[Tuple[int, int, int]], capable: Sequence[Set[str]], schema: Any,
                 dictionaries: Iterable[Any] = (), *,
                 carrier_files: Optional[List[int]] = None,
                 probe_timeout: Optional[float] = None,
                 probing: Optional[Dict[str, Any]] = None, members: Iterable[str] = ()) -> None:
        self.client = client
        self.paths = paths
        self.schema = schema
        self._expect = expect
        # Every file's dictionaries (no rows), in file order, and their
        # projections by column list.
        self._dictionaries: Dict[Optional[Tuple[str, ...]], List[Any]] = {
            None: list(dictionaries)}
        self._unified_by: Dict[Optional[Tuple[str, ...]], Optional[Dict[str, Any]]] = {}
        # The file of each entry of dictionaries (None: not known, and the
        # dictionaries are unified by the reader at each take).
        self._carrier_files: Optional[Dict[int, int]] = (
            None if carrier_files is None else {f: k for k, f in enumerate(carrier_files)})
        # Which workers can open each file, the workers known (asked or
        # being asked) and the probes of workers that have not answered yet.
        self._capable = [set(c) for c in capable]
        self._probing = dict(probing or {})
        self._members = set().union(members, *self._capable, self._probing)
        self._probe_timeout = probe_timeout
        self._checked = time.monotonic()
        self._placing = threading.RLock()
        self._home = _balance(expect, self._capable)
        self._starts = np.zeros(len(paths) + 1, dtype=np.int64)
        np.cumsum([e[2] for e in expect], out=self._starts[1:])
        self.num_rows = int(self._starts[-1])
        #: What the last read moved (a ReadStats), None before the first.
        self.last_read: Optional[ReadStats] = None
        self._pool: Optional[concurrent.futures.ThreadPoolExecutor] = None
        self._pool_lock = threading.Lock()

    # -- description -------------------------------------------------------
    def __len__(self) -> int:
        return self.num_rows

    @property
    def num_files(self) -> int:
        """The number of files."""
        return len(self.paths)

    @property
    def homes(self) -> Dict[str, Optional[str]]:
        """{path: the address of the worker that currently reads the file}
        (None for a file no worker can open now)."""
        return dict(zip(self.paths, self._home))

    def __repr__(self) -> str:
        return (f"<tarnwick.dask.Dataset {len(self.paths)} files, {self.num_rows} rows, "
                f"{len({h for h in self._home if h is not None})} workers>")

    # -- reads -------------------------------------------------------------
    def take(self, indices: Any, columns: Columns = None, *, threads: int = 0,
             prefetch_distance: int = -1, timeout: Optional[float] = None) -> Table:
        """The rows at `indices` (any integer array-like; rows numbered across
        the files), in that order, as a pyarrow.Table.  Out-of-range indices
        raise IndexError before anything is sent.  `timeout` (seconds; None
        waits for as long as the cluster takes) bounds the wait for the
        workers: TimeoutError past it, the read's tasks cancelled."""
        return self._read(self._take_request(indices, columns, threads, prefetch_distance),
                          timeout)

    def take_async(self, indices: Any, columns: Columns = None, *, threads: int = 0,
                   prefetch_distance: int = -1,
                   timeout: Optional[float] = None) -> concurrent.futures.Future[Any]:
        """Like take, but returns at once: a concurrent.futures.Future of the
        table.  The tasks are on the cluster when it returns, so a training
        loop can ask for the next batch before it uses the current one."""
        request = self._take_request(indices, columns, threads, prefetch_distance)
        sent = self._send(request, timeout)
        with self._pool_lock:
            if self._pool is None:
                self._pool = concurrent.futures.ThreadPoolExecutor(
                    max_workers=2, thread_name_prefix="tarnwick-dask")
            future: concurrent.futures.Future[Any] = self._pool.submit(
                self._finish, request, sent, timeout)
            return future

    def filter(self, mask: Any, columns: Columns = None, *, threads: int = 0,
               prefetch_distance: int = -1, timeout: Optional[float] = None) -> Table:
        """The rows where `mask` (a boolean NumPy array or pyarrow boolean
        array over all rows; nulls select nothing) is true, in row order, as
        a pyarrow.Table."""
        mask = _as_mask(mask, self.num_rows)
        self._columns(columns)
        return self._read(_Request(
            lambda home: _plan.plan_mask(mask, self._starts, home), columns, threads,
            prefetch_distance), timeout)

    def slice(self, start: Optional[int] = None, stop: Optional[int] = None,
              step: Optional[int] = 1, columns: Columns = None, *,
              timeout: Optional[float] = None) -> Table:
        """The rows of range(start, stop, step) with Python's slice rules, as a
        pyarrow.Table."""
        start, stop, step = slice(start, stop, step).indices(self.num_rows)
        self._columns(columns)
        return self._read(_Request(
            lambda home: self._unifying(_plan.plan_range(start, stop, step, self._starts, home),
                                        columns), columns, 0, -1), timeout)

    def __getitem__(self, key: builtins.slice) -> Table:
        """dataset[a:b:c] is slice(a, b, c): a pyarrow.Table."""
        if not isinstance(key, slice):
            raise TypeError("a dataset is indexed by slices; use take() for row numbers")
        return self.slice(key.start, key.stop, 1 if key.step is None else key.step)

    # -- where the files are -------------------------------------------------
    def _follow_cluster(self, now: bool = False, timeout: Optional[float] = None) -> bool:
        """Place the files again when workers left or arrived: a file whose
        home left goes to another worker that can open it, a worker that
        arrives is asked which files it can open (waited for, within the
        probe timeout, only when some file has no home), and the files go
        where _balance puts them, back to a worker that returns.  Asks the
        scheduler at most every _MEMBERS_POLL_S seconds, or at once with
        `now`.  Returns whether any home changed."""
        with self._placing:
            moved = self._harvest(0)
            if now or time.monotonic() - self._checked >= _MEMBERS_POLL_S:
                members = set(self.client.nthreads(callback_timeout=timeout))
                self._checked = time.monotonic()
                gone, new = self._members - members, members - self._members
                for caps in self._capable:
                    moved |= bool(caps & gone)
                    caps -= gone
                for w in gone:
                    self._probing.pop(w, None)
                for w in sorted(new):
                    self._probing[w] = _submit_probe(self.client, w, self.paths, describe=False)
                self._members = members
                if new and not all(self._capable):
                    wait = self._probe_timeout
                    if timeout is not None:
                        wait = timeout if wait is None else min(wait, timeout)
                    moved |= self._harvest(wait)
            if moved:
                self._home = _balance(self._expect, self._capable)
            return moved

    def _harvest(self, wait: Optional[float]) -> bool:
        """Take in the answers of the probes that are done (after up to
        `wait` seconds for them); returns whether a file gained a worker."""
        if not self._probing:
            return False
        found = _answers(self.client, self._probing, len(self.paths), wait)
        gained = False
        for w, answer in found.items():
            del self._probing[w]
            for f, a in enumerate(answer):
                if a[0] == "ok" and tuple(a[1:4]) == tuple(self._expect[f]) and \
                        w not in self._capable[f]:
                    self._capable[f].add(w)
                    gained = True
        for w in [w for w, fut in self._probing.items() if fut.status in ("error", "cancelled")]:
            del self._probing[w]  # it can open nothing
        return gained

    # -- the road of a read ------------------------------------------------
    def _take_request(self, indices: Any, columns: Columns, threads: int,
                      prefetch_distance: int) -> _Request:
        rows = _as_rows(indices)
        self._columns(columns)

        def plan(home: List[Optional[str]]) -> Any:
            if not len(rows):
                return _plan.Plan([], None, 0)
            return self._unifying(_plan.plan_take(rows, self._starts, home, _engine.locate),
                                  columns)
        return _Request(plan, columns, threads, prefetch_distance)

    def _read(self, request: _Request, timeout: Optional[float]) -> Table:
        return self._finish(request, self._send(request, timeout), timeout)

    def _send(self, request: _Request, timeout: Optional[float]) -> Sent:
        """Plan the read over the current homes and submit its tasks."""
        deadline = None if timeout is None else time.monotonic() + timeout
        self._require_scheduler()
        self._follow_cluster(timeout=timeout)
        for again in (True, False):
            # Replaced whole, never changed in place: no copy per read.
            home = self._home
            try:
                plan = request.plan(home)
                break
            except _plan.HomelessError as e:
                # A worker that can open it may have arrived since the
                # cluster was last asked.
                if not (again and self._follow_cluster(now=True, timeout=_remaining(deadline))):
                    raise FileNotFoundError(
                        f"no worker of the Dask cluster can open {self.paths[e.args[0]]} "
                        "now: the workers that could have left the cluster") from None
        return plan, self._submit(plan, request), deadline

    def _unifying(self, plan: Any, columns: Columns) -> Any:
        """A take or a slice gives its dictionary columns the dictionaries of
        every file unified, as pyarrow's take of the whole table does (a
        filter keeps each file's own).  Pieces already in order hold their
        own files' dictionaries only: they go through the reader too, to be
        given all of them."""
        if plan.perm is None and plan.num_rows and self._carriers(columns):
            plan.perm = np.arange(plan.num_rows, dtype=np.int64)
        return plan

    def _submit(self, plan: Any, request: _Request) -> List[Any]:
        """Submit the plan's tasks as one graph, each restricted to its home
        worker.  One graph is one message: the client batches its messages
        to the scheduler every 10 ms, so tasks submitted one by one would
        reach their workers up to 10 ms apart."""
        if not plan.groups:
            return []
        columns = self._columns(request.columns)
        tag = uuid.uuid4().hex
        graph, home = {}, {}
        for g, (worker, pieces) in enumerate(plan.groups):
            key = f"tarnwick-read-{tag}-{g}"
            specs = [(self.paths[p.file], self._expect[p.file]) for p in pieces]
            graph[key] = Task(key, _worker.read_pieces, specs, pieces, columns, request.threads,
                              request.prefetch_distance)
            home[key] = [worker]
        # Loose restrictions: a task whose home has died runs elsewhere.
        with dask.base.annotate(workers=home.__getitem__, allow_other_workers=True):
            futures: List[Any] = self.client.get(graph, list(graph), sync=False)
            return futures

    def _finish(self, request: _Request, sent: Sent, timeout: Optional[float],
                again: bool = True) -> Table:
        plan, futures, deadline = sent
        try:
            done = self._gather(futures, deadline, timeout)
        except (TimeoutError, concurrent.futures.CancelledError, asyncio.CancelledError):
            raise  # a bound, or the client's own word on why (a lost scheduler)
        except Exception as e:
            # A worker left (its tasks ran where the file is not, died with
            # it, or its results went with it): once the files have homes
            # again, one more try.  Errors of a cluster that did not change
            # are the read's own, and so is the error when asking fails.
            if again:
                try:
                    moved = self._follow_cluster(now=True, timeout=_remaining(deadline))
                except Exception:
                    raise e from None
                if moved:
                    return self._finish(request, self._send(request, _remaining(deadline)),
                                        timeout, again=False)
            raise
        buffers: List[Any] = [None] * len(plan.pieces)
        for (home, pieces), (ran_on, bufs) in zip(plan.groups, done):
            if ran_on != home:
                # Rescheduled (its home died or was busy): the file is open
                # there now, so later reads follow it until the files are
                # placed again.
                with self._placing:
                    homes = list(self._home)
                    for p in pieces:
                        self._capable[p.file].add(ran_on)
                        homes[p.file] = ran_on
                    self._home = homes
                    self._checked = 0.0
            for p, b in zip(pieces, bufs):
                buffers[p.seq] = b
        self.last_read = ReadStats(len(futures), len(buffers), plan.index_bytes(),
                                   sum(b.size for b in buffers), plan.num_rows)
        return self._assemble(plan, buffers, request.columns, request.threads)

    def _require_scheduler(self) -> None:
        """A client that lost its scheduler would hold a read until its
        reconnection gives up and then report the cancellation that failed,
        not the loss: say what happened, at once."""
        status = self.client.status
        if status != "running":
            where = getattr(self.client.scheduler, "address", None)
            raise ConnectionError(f"the Dask client is {status}, not running: its scheduler "
                                  f"{where} is out of reach")

    def _gather(self, futures: List[Any], deadline: Optional[float],
                timeout: Optional[float]) -> List[Any]:
        if not futures:
            return []
        try:
            if deadline is not None:
                try:
                    distributed.wait(futures, timeout=max(0.0, deadline - time.monotonic()))
                except TimeoutError:
                    self._require_scheduler()
                    raise TimeoutError(f"the read did not finish within {timeout} s; its tasks "
                                       "were cancelled") from None
            # Straight from the workers: through the scheduler, every
            # selected row would cross the network twice and load the one
            # process every take already waits on.
            done: List[Any] = self.client.gather(futures, direct=True)
            return done
        except BaseException:
            _cancel(self.client, futures)
            raise

    def _assemble(self, plan: Any, buffers: List[Any], columns: Columns, threads: int) -> Table:
        pa = pyarrow()
        if not buffers:
            return self._projected(columns).empty_table()
        if plan.perm is None:
            tables = [pa.ipc.open_file(b).read_all() for b in buffers]
            return tables[0] if len(tables) == 1 else pa.concat_tables(tables)
        carriers = self._carriers(columns)
        unified = self._unified(columns) if carriers else None
        if unified is not None:
            # Top-level dictionaries only: each piece's codes mapped into the
            # dataset's dictionary through its file's table, at a cost that
            # follows the pieces and their rows, not the files.
            names = [f.name for f in self._projected(columns)]
            rest = [n for n in names if n not in unified]
            with _engine.open_pieces(buffers) as pieces:
                taken = pieces.take(plan.perm, columns=rest, threads=threads)
            files = [p.file for p in plan.pieces]
            schema = self._projected(columns)
            coded = {}
            for n in unified:
                dictionary, carrier_of, values, tables = unified[n]
                coded[n] = _recoded(buffers, files, n, schema.field(n).type, dictionary,
                                    carrier_of, values, tables, plan.perm, self.paths)
            arrays = [coded[n] if n in coded else taken.column(n) for n in names]
            return pyarrow().Table.from_arrays(arrays, schema=self._projected(columns))
        # The files' dictionaries come first, holding no rows: the reader
        # unifies dictionaries in the order of its files, so a take's are
        # those of the whole dataset in file order, as pyarrow's take of the
        # whole table gives, whichever files the take touched.
        with _engine.open_pieces(carriers + buffers) as pieces:
            return pieces.take(plan.perm, threads=threads)

    def _unified(self, columns: Columns) -> Optional[Dict[str, Any]]:
        """{column: (every file's dictionary unified in file order, the
        carrier of each file, the carriers' dictionaries, and their codes in
        the unified one)} for the dictionary columns among `columns`, worked
        out once per selection;
        None when a dictionary lies deeper than the top level, or the values
        outgrow the codes (the reader over the files' dictionaries serves
        those)."""
        columns = self._columns(columns)
        key = None if columns is None else tuple(columns)
        if key not in self._unified_by:
            import pyarrow.compute as pc
            pa = pyarrow()
            schema = self._projected(columns)
            top = [f for f in schema if pa.types.is_dictionary(f.type)]
            result: Optional[Dict[str, Any]] = {}
            deeper = any(_worker.has_dictionary(f.type.value_type) for f in top) or any(
                _worker.has_dictionary(f.type) for f in schema if not pa.types.is_dictionary(f.type))
            if self._carrier_files is None or deeper:
                result = None
            else:
                carriers = [pa.ipc.open_file(b).get_batch(0) for b in self._dictionaries[None]]
                for f in top:
                    values = [c.column(f.name).dictionary for c in carriers]
                    d = pc.unique(pa.concat_arrays(values)) if values else pa.array(
                        [], f.type.value_type)
                    limit = np.iinfo(f.type.index_type.to_pandas_dtype()).max + 1
                    if len(d) > limit:
                        result = None
                        break
                    # Each file's codes into d: one lookup for all files.
                    sizes = np.array([len(v) for v in values], np.int64)
                    at = pc.index_in(pa.concat_arrays(values), value_set=d,
                                     skip_nulls=False) if values else pa.array([], pa.int32())
                    table = at.to_numpy(zero_copy_only=False).astype(np.int64)
                    bounds = np.concatenate([[0], np.cumsum(sizes)])
                    tables = [table[bounds[k]:bounds[k + 1]] for k in range(len(values))]
                    assert result is not None
                    # Carriers are the files' in order, the files without
                    # batches left out.
                    result[f.name] = (d, self._carrier_files, values, tables)
            self._unified_by[key] = result
        return self._unified_by[key]

    def _carriers(self, columns: Columns) -> List[Any]:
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

    def _columns(self, columns: Columns) -> Optional[List[str]]:
        if columns is None:
            return None
        columns = [columns] if isinstance(columns, str) else list(columns)
        names = set(self.schema.names)
        for c in columns:
            if c not in names:
                raise KeyError(f"no column named {c!r}; the columns are {self.schema.names}")
        return columns

    def _projected(self, columns: Columns) -> Any:
        pa = pyarrow()
        columns = self._columns(columns)
        if columns is None:
            return self.schema
        return pa.schema([self.schema.field(c) for c in columns], metadata=self.schema.metadata)

    # -- collections ---------------------------------------------------------
    def to_dask_dataframe(self, columns: Columns = None) -> Any:
        """A dask DataFrame with one partition per non-empty file, indexed by
        global row number, its divisions taken from the files' row counts.
        Dictionary columns are pandas categoricals whose categories are every
        file's dictionary unified in file order, as pyarrow's
        `to_table().to_pandas()` gives them (so every partition has the
        same categories); the other columns are pandas.ArrowDtype, each
        keeping its Arrow type.  Each partition is read on its file's home
        worker: it depends on a small handle computed there, and Dask runs
        a task where its inputs are."""
        import dask.dataframe as dd
        import pandas as pd
        from dask.delayed import delayed
        columns = self._columns(columns)
        self._follow_cluster()
        schema = self._projected(columns)
        categories = self._categories(schema)
        meta = _worker.arrow_to_pandas(schema.empty_table(), categories)
        meta.index = pd.RangeIndex(0)
        files = [f for f in range(len(self.paths)) if self._expect[f][2] > 0]
        if not files:
            return dd.from_pandas(meta, npartitions=1)
        home = self._home
        parts = []
        for f in files:
            if home[f] is None:
                raise FileNotFoundError(f"no worker of the Dask cluster can open "
                                        f"{self.paths[f]} now: the workers that could have "
                                        "left the cluster")
            handle = self.client.submit(_worker.hold, self.paths[f], self._expect[f],
                                        workers=[home[f]], allow_other_workers=True,
                                        pure=False)
            parts.append(delayed(_worker.read_partition)(handle, int(self._starts[f]), columns,
                                                         categories))
        divisions = tuple([int(self._starts[f]) for f in files]
                          + [int(self._starts[files[-1] + 1]) - 1])
        return dd.from_delayed(parts, meta=meta, divisions=divisions, verify_meta=False)

    def _categories(self, schema: Any) -> Dict[str, List[Any]]:
        """{column: its categories} for the top-level dictionary columns of
        schema: the values of every file's dictionary, first seen first."""
        pa = pyarrow()
        names = [f.name for f in schema if pa.types.is_dictionary(f.type)]
        if not names:
            return {}
        carriers = [pa.ipc.open_file(b).get_batch(0) for b in self._dictionaries[None]]
        out = {}
        for name in names:
            values = [c.column(name).dictionary for c in carriers]
            out[name] = pa.concat_arrays(values).unique().to_pylist() if values else []
        return out

    # -- life --------------------------------------------------------------
    def close(self) -> None:
        """Stop the thread that finishes asynchronous takes.  The workers
        keep their files open for later datasets over the same files."""
        with self._pool_lock:
            if self._pool is not None:
                self._pool.shutdown(wait=True)
                self._pool = None

    def __enter__(self) -> Dataset:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()


class _Request:
    """A read before it is planned: planned again over new homes when its
    first try meets a cluster that changed."""

    __slots__ = ("plan", "columns", "threads", "prefetch_distance")

    def __init__(self, plan: Callable[[List[Optional[str]]], Any], columns: Columns,
                 threads: int, prefetch_distance: int) -> None:
        self.plan, self.columns = plan, columns
        self.threads, self.prefetch_distance = threads, prefetch_distance


def _remaining(deadline: Optional[float]) -> Optional[float]:
    return None if deadline is None else max(0.0, deadline - time.monotonic())


def _as_rows(indices: Any) -> Any:
    """Indices as int64, refused as the in-process reader refuses them; the
    search for each row's file refuses rows outside the dataset."""
    return as_indices(indices)


def _as_mask(mask: Any, num_rows: int) -> Any:
    mask = as_mask(mask)
    if len(mask) != num_rows:
        raise ValueError(f"the mask holds {len(mask)} entries for {num_rows} rows")
    return mask
