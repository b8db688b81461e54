"""What runs on the workers: the per-process cache of open files, the probe
that finds out which files a worker can open, and the tasks of a read.

A worker keeps every file it has opened mapped between tasks, keyed by path
and file identity, so a take pays for opening a file (footer, layouts) once
per worker, not once per task.  Every use checks the file against what the
driver saw when the dataset was opened, and refuses a file that changed.
"""
import os
import threading

import numpy as np

from tarnwick.dask import _engine
from tarnwick.dask._engine import FileChangedError


_lock = threading.Lock()
# path -> (identity, reader).  Readers are dropped, never closed, when their
# file changes: a task of another thread may still be reading from one.
_open = {}


def _identity(st):
    return (st.st_dev, st.st_ino, st.st_size, st.st_mtime_ns)


def _here():
    try:
        from distributed import get_worker
        return get_worker().address
    except (ImportError, ValueError):
        return "this process"


def reader_for(path, expect):
    """The open reader of `path`, which must still be the file described by
    `expect` = (size, mtime_ns, num_rows)."""
    try:
        st = os.stat(path)
    except OSError as e:
        raise FileNotFoundError(f"{path}: cannot be opened on worker {_here()}: {e}") from None
    size, mtime_ns, num_rows = expect
    if (st.st_size, st.st_mtime_ns) != (size, mtime_ns):
        raise FileChangedError(
            f"{path} changed since the dataset was opened (size {size} -> {st.st_size}, "
            f"mtime_ns {mtime_ns} -> {st.st_mtime_ns}); open the dataset again")
    reader = _cached(path, st)
    if reader.num_rows != num_rows:
        raise FileChangedError(
            f"{path} changed since the dataset was opened ({num_rows} rows -> "
            f"{reader.num_rows}); open the dataset again")
    # The reader checks its file again before every read from the mapping.
    return reader


def _cached(path, st):
    """The cached reader of path if it was opened at identity st, else a
    newly opened one that replaces it in the cache."""
    ident = _identity(st)
    with _lock:
        hit = _open.get(path)
    if hit is not None and hit[0] == ident:
        return hit[1]
    reader = _engine.open_file(path)
    with _lock:
        _open[path] = (ident, reader)
    return reader


def probe(paths):
    """For each path: ("ok", size, mtime_ns, num_rows, schema, dictionaries)
    when this worker can open it (it stays open in the cache), else
    ("error", why).  `dictionaries` is what `dictionaries` returns."""
    out = []
    for path in paths:
        try:
            st = os.stat(path)
            r = _cached(path, st)
            out.append(("ok", st.st_size, st.st_mtime_ns, r.num_rows, r.schema,
                        dictionaries(path, r.schema)))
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


def dictionaries(path, schema):
    """The file's dictionaries, as an in-memory IPC file of no rows, or None
    when the schema has no dictionary or the file no batch.  Files written
    apart have dictionaries of their own; a take of the whole dataset
    unifies them in file order, and the driver needs them all to do the
    same, whichever files a take touches."""
    if not has_dictionary(schema):
        return None
    import pyarrow as pa
    with pa.memory_map(path) as source:
        f = pa.ipc.open_file(source)
        if f.num_record_batches == 0:
            return None
        # An IPC file holds one dictionary per field, shared by its batches.
        return ipc_file(f.get_batch(0).slice(0, 0))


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
        table = _run_piece(reader_for(path, expect), piece, columns, threads, prefetch_distance)
        if table.num_rows != piece.rows:
            raise RuntimeError(f"{path}: read {table.num_rows} rows where {piece.rows} were asked")
        out.append(ipc_file(table))
    return _here(), out


def hold(path, expect):
    """A file handle: opens the file here and returns its description; the
    result's location tells the scheduler where the file is open."""
    reader_for(path, expect)
    return path, expect


def arrow_to_pandas(table):
    """Columns keep their Arrow types (pandas.ArrowDtype): binary stays
    binary, nested stays nested, and Dask's string conversion leaves them be."""
    import pandas as pd
    return table.to_pandas(types_mapper=pd.ArrowDtype)


def read_partition(handle, start, columns):
    """A whole file as one pandas partition, indexed by global row number."""
    import pandas as pd
    path, expect = handle
    reader = reader_for(path, expect)
    df = arrow_to_pandas(reader.slice(0, reader.num_rows, 1, columns))
    df.index = pd.RangeIndex(start, start + len(df))
    return df
