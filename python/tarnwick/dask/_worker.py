"""What runs on the workers: the per-process cache of open files, the probe
that finds out which files a worker can open, and the tasks of a read.

A worker keeps the files it serves mapped between tasks, keyed by path and
file identity, so a take pays for opening a file (footer, layouts) once per
worker, not once per task.  Each open file holds a descriptor, so the cache
keeps at most `max_open()` of them, closing the least recently used; the
probe opens a file only to describe it and closes it again.  Every use
checks the file against what the driver saw when the dataset was opened,
and refuses a file that changed.
"""
import collections
import contextlib
import errno
import os
import resource
import stat
import threading

import numpy as np

from tarnwick.dask import _engine
from tarnwick.dask._engine import FileChangedError

# Descriptors a worker keeps for itself: its connections to the scheduler,
# the nanny and its peers (one each), its log, spill and library files.  The
# cache takes half of what is left, so a worker with `ulimit -n 1024` keeps
# at most 448 files open and never starves its own sockets: a worker out of
# descriptors cannot accept a connection, and its peers wait on it for good.
_RESERVED_FDS = 128


def max_open():
    """How many files this process keeps open at most, from its descriptor
    limit (RLIMIT_NOFILE)."""
    soft, _ = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft == resource.RLIM_INFINITY:
        soft = 1 << 20
    return max(1, (soft - _RESERVED_FDS) // 2)


class NotRegularFileError(ValueError):
    pass


class _Open:
    __slots__ = ("identity", "reader", "users", "evicted")

    def __init__(self, identity, reader):
        self.identity, self.reader, self.users, self.evicted = identity, reader, 0, False


class _Cache:
    """path -> open reader, least recently used first.  A reader is closed
    when it leaves the cache and no task is reading from it, else when its
    last task is done: a task of another thread may hold it.  Closing a
    reader frees its descriptor and mapping at once."""

    def __init__(self):
        self._lock = threading.Lock()
        self._entries = collections.OrderedDict()
        self.capacity = max_open()

    def __contains__(self, path):
        with self._lock:
            return path in self._entries

    def __len__(self):
        with self._lock:
            return len(self._entries)

    def paths(self):
        with self._lock:
            return list(self._entries)

    @contextlib.contextmanager
    def lease(self, path, st, keep=True):
        """The reader of path opened at identity st (the cached one, else a
        new one that replaces it), kept open for the with block.  With keep
        False a file not in the cache is opened for the block only."""
        ident = _identity(st)
        with self._lock:
            entry = self._entries.get(path)
            if entry is not None and entry.identity == ident:
                self._entries.move_to_end(path)
                entry.users += 1
            else:
                entry = None
        if entry is None and not keep:
            reader = _open_reader(path, self)
            try:
                yield reader
            finally:
                reader.close()
            return
        if entry is None:
            entry = _Open(ident, _open_reader(path, self))
            with self._lock:
                old = self._entries.pop(path, None)
                self._entries[path] = entry
                entry.users += 1
                dropped = self._shrink(self.capacity)
            dropped += [old] if old is not None else []
            self._close(dropped)
        try:
            yield entry.reader
        finally:
            with self._lock:
                entry.users -= 1
                last = entry.evicted and entry.users == 0
            if last:
                self._retire(entry)

    def _shrink(self, keep):
        """Remove entries beyond `keep` (under the lock); returns them."""
        out = []
        while len(self._entries) > keep:
            _, e = self._entries.popitem(last=False)
            out.append(e)
        return out

    def _close(self, entries):
        for e in entries:
            with self._lock:
                e.evicted = True
                idle = e.users == 0
            if idle:
                self._retire(e)

    def _retire(self, entry):
        entry.reader.close()

    def release(self, fraction):
        """Close the least recently used share of the open files (the
        process ran out of descriptors or of mappings)."""
        with self._lock:
            dropped = self._shrink(int(len(self._entries) * (1 - fraction)))
        self._close(dropped)
        return len(dropped)

    def clear(self):
        self.release(1.0)


_cache = _Cache()


def _open_reader(path, cache):
    """A reader of path; a process out of descriptors or mappings first
    closes half of the cached files and tries once more, then says so."""
    for attempt in (0, 1):
        try:
            return _engine.open_file(path)
        except OSError as e:
            if e.errno not in (errno.EMFILE, errno.ENFILE, errno.ENOMEM):
                raise
            if attempt:
                raise OSError(e.errno, f"{path}: cannot be opened or mapped on worker "
                              f"{_here()} ({e.strerror}; {len(cache)} files open here, "
                              f"at most {cache.capacity})") from e
            cache.release(0.5)


def _identity(st):
    return (st.st_dev, st.st_ino, st.st_size, st.st_mtime_ns)


def _here():
    try:
        from distributed import get_worker
        return get_worker().address
    except (ImportError, ValueError):
        return "this process"


def _stat(path):
    """os.stat of a regular file.  Opening a FIFO or a device would block
    or read without end; a directory cannot be mapped."""
    st = os.stat(path)
    if not stat.S_ISREG(st.st_mode):
        kind = "a directory" if stat.S_ISDIR(st.st_mode) else "not a regular file"
        raise NotRegularFileError(f"{path} is {kind}")
    return st


@contextlib.contextmanager
def reader_for(path, expect):
    """The open reader of `path`, for a with block; the file must still be
    the one described by `expect` = (size, mtime_ns, num_rows)."""
    try:
        st = _stat(path)
    except FileNotFoundError as e:
        raise FileNotFoundError(f"{path}: not found on worker {_here()}: {e}") from None
    except OSError as e:
        raise ValueError(f"{path}: cannot be opened on worker {_here()}: {e}") from None
    size, mtime_ns, num_rows = expect
    if (st.st_size, st.st_mtime_ns) != (size, mtime_ns):
        raise FileChangedError(
            f"{path} changed since the dataset was opened (size {size} -> {st.st_size}, "
            f"mtime_ns {mtime_ns} -> {st.st_mtime_ns}); open the dataset again")
    with _cache.lease(path, st) as reader:
        if reader.num_rows != num_rows:
            raise FileChangedError(
                f"{path} changed since the dataset was opened ({num_rows} rows -> "
                f"{reader.num_rows}); open the dataset again")
        # The reader checks its file again before every read from the mapping.
        yield reader


# A probe's answer for a path that does not exist here: the driver raises
# FileNotFoundError only when every worker gives it.
MISSING = "missing"


def probe(paths, describe=True):
    """For each path: ("ok", size, mtime_ns, num_rows, schema, dictionaries)
    when this worker can open it, (MISSING, why) when the path does not
    exist here, else ("error", why).  A file already open here is described
    from the cache; any other is opened and closed again: a worker keeps
    open only the files it is sent reads of.  `dictionaries` is what
    `dictionaries` returns; with describe False, schema and dictionaries
    are None (a worker that joins an open dataset)."""
    out = []
    for path in paths:
        try:
            st = _stat(path)
            with _cache.lease(path, st, keep=False) as reader:
                schema = reader.schema if describe else None
                out.append(("ok", st.st_size, st.st_mtime_ns, reader.num_rows, schema,
                            dictionaries(reader) if describe else None))
        except (FileNotFoundError, NotADirectoryError) as e:
            out.append((MISSING, f"{type(e).__name__}: {e}"))
        except Exception as e:  # the driver reports it, naming the file
            out.append(("error", f"{type(e).__name__}: {e}"))
    return out


def has_dictionary(t):
    """Whether type t is, or holds at any depth, a dictionary."""
    import pyarrow as pa
    if isinstance(t, pa.Schema):
        return any(has_dictionary(f.type) for f in t)
    return pa.types.is_dictionary(t) or any(
        has_dictionary(t.field(i).type) for i in range(t.num_fields))


def dictionaries(reader):
    """The file's dictionaries, as an in-memory IPC file of no rows, or None
    when the schema has no dictionary or the file no batch.  Files written
    apart have dictionaries of their own; a take of the whole dataset
    unifies them in file order, and the driver needs them all to do the
    same, whichever files a take touches.  They are the reader's own, each
    checked whole before it is copied: a damaged one is a ValueError naming
    the file and the column here, where the driver would crash reading it."""
    import pyarrow as pa
    if not has_dictionary(reader.schema) or reader.num_batches == 0:
        return None
    empty = reader.take(np.empty(0, np.int64))
    columns = [c.chunk(0) if c.num_chunks else pa.array([], c.type) for c in empty.columns]
    return ipc_file(pa.RecordBatch.from_arrays(columns, schema=empty.schema))


def _run_piece(reader, piece, columns, threads, prefetch_distance):
    kind, payload = piece.kind, piece.payload
    knobs = dict(threads=threads, prefetch_distance=prefetch_distance)
    if kind == "take":
        return reader.take(payload.astype(np.int64, copy=False), columns, **knobs)
    if kind == "mask":
        mask = np.unpackbits(payload, count=reader.num_rows).view(np.bool_)
        return reader.filter(mask, columns, **knobs)
    start, stop, step = payload
    if step > 0:
        return reader.slice(start, stop, step, columns, **knobs)
    # A descending range may end below row 0, which slice rules would read
    # as counting from the end.
    return reader.take(np.arange(start, stop, step, dtype=np.int64), columns, **knobs)


def ipc_file(data):
    """A table or a record batch as an in-memory IPC file.  A batch of no
    rows is written as one, with its dictionaries; a table drops it."""
    import pyarrow as pa
    sink = pa.BufferOutputStream()
    with pa.ipc.new_file(sink, data.schema) as w:
        if isinstance(data, pa.RecordBatch):
            w.write_batch(data)
        else:
            w.write_table(data)
    return sink.getvalue()


def read_pieces(specs, pieces, columns, threads, prefetch_distance):
    """One task of a read: for each piece, the rows it selects from its file,
    as an in-memory IPC file.  specs[i] = (path, expect) of pieces[i]'s file.
    Returns (worker address, [buffer per piece])."""
    out = []
    for (path, expect), piece in zip(specs, pieces):
        with reader_for(path, expect) as reader:
            table = _run_piece(reader, piece, columns, threads, prefetch_distance)
        if table.num_rows != piece.rows:
            raise RuntimeError(f"{path}: read {table.num_rows} rows where {piece.rows} were asked")
        out.append(ipc_file(table))
    return _here(), out


def hold(path, expect):
    """A file handle: opens the file here and returns its description; the
    result's location tells the scheduler where the file is open."""
    with reader_for(path, expect):
        return path, expect


def arrow_to_pandas(table, categories):
    """Dictionary columns become pandas categoricals with the given
    categories ({column: values}); the others keep their Arrow types
    (pandas.ArrowDtype): binary stays binary, nested stays nested, and
    Dask's string conversion leaves them be."""
    import pandas as pd
    import pyarrow as pa
    df = table.to_pandas(
        types_mapper=lambda t: None if pa.types.is_dictionary(t) else pd.ArrowDtype(t))
    for name, values in categories.items():
        df[name] = df[name].cat.set_categories(values)
    return df


def read_partition(handle, start, columns, categories):
    """A whole file as one pandas partition, indexed by global row number."""
    import pandas as pd
    path, expect = handle
    with reader_for(path, expect) as reader:
        table = reader.slice(0, reader.num_rows, 1, columns)
    df = arrow_to_pandas(table, categories)
    df.index = pd.RangeIndex(start, start + len(df))
    return df
