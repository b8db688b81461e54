"""Random rows from Arrow IPC files (Feather v2), memory-mapped.

    import tarnwick
    with tarnwick.open("data.arrow") as f:
        t = f.take(indices)          # a pyarrow.Table, equal to pyarrow's own take
        t = f.filter(mask)
        t = f[1000:2000:3]

The files are mapped by the reader itself (2 MiB-aligned, huge pages
advised); pyarrow reads only their metadata from that mapping, and the
gather kernels of tarnwick._columns copy the selected rows of every column
into new buffers.  Columns of types the kernels do not serve are taken by
pyarrow (with a UserWarning when the file is opened).
"""
from __future__ import annotations

import os
import re
import warnings
from typing import Any, Callable, Dict, Iterable, List, Optional, Sequence, Tuple, Union

import numpy as np

from tarnwick import _columns
from tarnwick._columns import FileChangedError
from tarnwick.reader import _metadata, layout
from tarnwick.reader._arrow import pyarrow
from tarnwick.reader.sources import expand as _expand, is_path as _is_path
from tarnwick.reader.selection import as_indices, as_mask

__all__ = ["open", "Reader", "FileChangedError"]

# A file (a path, a directory or glob pattern, or a whole IPC file held in
# memory: bytes, a buffer), or several of them.
Source = Union[str, "os.PathLike[str]", bytes, bytearray, memoryview, Iterable[Any], Any]
# pyarrow.Table (pyarrow ships no type information).
Table = Any
# Columns by name (one name, or names and positions); None for all.
Columns = Union[None, str, Sequence[Union[str, int]], Iterable[Union[str, int]]]


def open(source: Source, *, threads: int = 0, prefetch_distance: int = -1) -> Reader:
    """Open one Arrow IPC file, or several with one schema as one table
    (rows numbered across them in order).  A file is a path (str or
    os.PathLike), which is mapped, or an object holding a whole IPC file in
    memory (bytes, bytearray, memoryview, pyarrow.Buffer, any contiguous
    buffer), which is read in place and kept by reference; a list may mix
    both; a directory stands for its *.arrow, *.feather and *.ipc files and
    a glob pattern for its matches, each in sorted order.  threads and
    prefetch_distance are the defaults of every take (0: the OpenMP maximum;
    -1: the engine's default look-ahead).

    Returns a Reader (a context manager) over the files' rows.  Raises
    FileNotFoundError for a missing file, a directory without Arrow files or
    a pattern without matches, ValueError for a file that is not a readable
    Arrow IPC file or schemas that differ."""
    return Reader(source, threads=threads, prefetch_distance=prefetch_distance)


class _File:
    """One IPC file: its bytes (a mapping, or memory held by reference),
    pyarrow's reader over them and its batches."""

    def __init__(self, pa: Any, source: Any, k: int) -> None:
        self.given = source
        if _is_path(source):
            self.source = _columns.Mapping(source)
            self.path = self.source.path
            self.name = repr(self.path)
        else:
            self.source = _columns.Memory(source)
            self.path = None
            self.name = f"in-memory file {k}"
        if self.source.size == 0:
            raise ValueError(f"{self.name} is empty, not an Arrow IPC file")
        # Only metadata pages are read while opening: no read-around.
        self.source.advise_metadata(True)
        try:
            reader = pa.ipc.open_file(pa.BufferReader(pa.py_buffer(self.source.array())))
            self.schema = reader.schema
            n = reader.num_record_batches
            _metadata.check(pa, self.source.array(), self.schema, n)
            self.batches = [reader.get_batch(i) for i in range(n)]
        except _metadata.Damaged as e:
            raise ValueError(f"{self.name}: {e}") from e
        except (pa.ArrowException, OSError, SystemError) as e:
            # pyarrow's errors of a damaged file are OSError, ArrowInvalid
            # and, for some footers, a SystemError; all mean the same here.
            if self.path is None and bytes(memoryview(self.source.array()[:6])) != b"ARROW1":
                raise ValueError(f"{self.name} does not start like an Arrow IPC file; paths "
                                 "are passed as str or os.PathLike, not bytes") from e
            raise ValueError(f"{self.name} is not a readable Arrow IPC file: {e}") from e
        finally:
            self.source.advise_metadata(False)


class Reader:
    """A table of one or more mapped Arrow IPC files.  Use it as a context
    manager, or call close(); results never depend on it staying open.

    An open reader pickles by its sources (paths as given, the bytes of
    files held in memory) and options, and unpickling opens them again
    (FileChangedError if they no longer hold the same rows and schema); a
    closed reader refuses to pickle."""

    #: The table's pyarrow.Schema; threads and prefetch_distance, the
    #: defaults of every take.
    schema: Any
    threads: int
    prefetch_distance: int
    # None once closed.
    _files: Optional[List[_File]]
    _batches: Optional[List[Any]]
    _nodes: Optional[List[Any]]
    _fallback: Any
    _plans: Optional[Dict[Any, Any]]

    def __init__(self, source: Source, *, threads: int = 0, prefetch_distance: int = -1) -> None:
        pa = self._pa = pyarrow()
        sources = _expand(source)
        if not sources:
            raise ValueError("open needs at least one file")
        self.threads, self.prefetch_distance = _threads(threads), _prefetch(prefetch_distance)
        self._files = [_File(pa, s, k) for k, s in enumerate(sources)]
        self.schema = self._files[0].schema
        for f in self._files[1:]:
            if not f.schema.equals(self.schema):
                raise ValueError(f"{f.name} has schema {f.schema}, not the schema of "
                                 f"{self._files[0].name}: {self.schema}")
        self._batches = [b for f in self._files for b in f.batches]
        owners = [f.source for f in self._files for _ in f.batches]
        lengths = np.array([b.num_rows for b in self._batches], dtype=np.int64)
        self._starts = np.concatenate([[0], np.cumsum(lengths)]).astype(np.int64)
        self._row_starts = _columns.RowStarts(self._starts)
        self._nodes = []
        for i, field in enumerate(self.schema):
            batches = layout.Batches(field.name, [b.column(i) for b in self._batches], owners)
            try:
                self._nodes.append(layout.build(pa, field.name, field.type, batches))
            except FileChangedError:
                raise
            except ValueError as e:
                raise self._named(e) from e
            except layout.Unsupported:
                warnings.warn(
                    f"column {field.name!r} of type {field.type} is not served by the gather "
                    "kernels; its takes go through pyarrow's own take", UserWarning,
                    stacklevel=3)
                self._nodes.append(None)
        self._fallback = None
        # A selection of columns (None: all) -> (their indices, whether the
        # kernels serve them all, the _columns.Columns of those served).
        self._plans = {}
        self._allocate = layout.pool_allocator(pa)

    # -- facts ---------------------------------------------------------------

    @property
    def num_rows(self) -> int:
        """The number of rows of all the files together."""
        return int(self._starts[-1])

    def __len__(self) -> int:
        return self.num_rows

    @property
    def num_batches(self) -> int:
        """The number of record batches of all the files together."""
        return len(self._starts) - 1

    @property
    def paths(self) -> List[Optional[str]]:
        """Each file's path (a str), None for a file held in memory."""
        return [f.path for f in self._require_open()]

    def __repr__(self) -> str:
        state = "closed" if self._files is None else f"{self.num_rows} rows"
        return f"<tarnwick.Reader {state}, {self.num_batches} batches>"

    def _named(self, e: Exception) -> ValueError:
        """A ValueError naming the column and a batch of the table, renamed
        to name that batch's file and its batch in that file."""
        files = self._files
        message = str(e)
        if not files:  # closed meanwhile
            return ValueError(message)
        counts = np.cumsum([len(f.batches) for f in files])

        def local(m: re.Match[str]) -> str:
            b = int(m.group(1))
            k = min(int(np.searchsorted(counts, b, side="right")), len(files) - 1)
            return f"batch {b - (int(counts[k - 1]) if k else 0)} of {files[k].name}"

        renamed = _BATCH.sub(local, message, count=1)
        if renamed == message:
            renamed = f"{', '.join(f.name for f in files)}: {message}"
        return ValueError(renamed)

    # -- life ----------------------------------------------------------------

    def close(self) -> None:
        """Drop the reader's references to its mappings; each file is unmapped
        once nothing else refers to it."""
        self._files = self._batches = self._nodes = self._fallback = self._plans = None

    def __enter__(self) -> Reader:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def __reduce__(self) -> Tuple[Any, ...]:
        # By sources and options: the child maps the files afresh (or holds
        # its own copy of in-memory bytes), and checks that it sees the table
        # this reader saw.
        files = self._files
        if files is None:
            raise ValueError("a closed reader cannot be pickled: it no longer holds its "
                             "files; pickle it while it is open")
        sources = [f.given if f.path is not None else bytes(memoryview(f.source.array()))
                   for f in files]
        options = dict(threads=self.threads, prefetch_distance=self.prefetch_distance)
        return _reopen, (sources, options, self.num_rows, self.schema)

    def _require_open(self) -> List[_File]:
        if self._files is None:
            raise ValueError("I/O operation on a closed reader")
        return self._files

    def check_unchanged(self) -> None:
        """Raise FileChangedError if any mapped file was truncated, modified
        or replaced since it was opened.  Every take checks this first:
        reading a truncated mapping would kill the process.  Files held in
        memory cannot change size; their bytes must not be written while
        the reader is open."""
        for f in self._require_open():
            f.source.check_unchanged()

    # -- selections ----------------------------------------------------------

    def take(self, indices: Any, columns: Columns = None, *, threads: Optional[int] = None,
             prefetch_distance: Optional[int] = None) -> Table:
        """The rows at indices (integers in [0, num_rows)), in that order, as
        a pyarrow.Table equal to pyarrow's own take of the file's table.
        Raises IndexError for an index out of range, returning nothing."""
        rows = as_indices(indices)
        t = self._run(columns, threads, prefetch_distance, lambda c, k: c.take(rows, *k),
                      lambda: rows)
        # pyarrow's take of a table without columns has no rows.
        return t if t.num_columns else t.slice(0, 0)

    def filter(self, mask: Any, columns: Columns = None, *, threads: Optional[int] = None,
               prefetch_distance: Optional[int] = None) -> Table:
        """The rows where mask (a boolean NumPy array or pyarrow BooleanArray
        of num_rows entries; nulls drop their row) is true, in row order, as
        a pyarrow.Table.  Raises ValueError for a mask of another length."""
        mask = np.ascontiguousarray(as_mask(mask))
        if len(mask) != self.num_rows:
            raise ValueError(f"the mask holds {len(mask)} entries for {self.num_rows} rows")
        return self._run(columns, threads, prefetch_distance, lambda c, k: c.filter(mask, *k),
                         lambda: np.flatnonzero(mask))

    def slice(self, start: Optional[int] = None, stop: Optional[int] = None, step: int = 1,
              columns: Columns = None, *, threads: Optional[int] = None,
              prefetch_distance: Optional[int] = None) -> Table:
        """Rows start:stop:step, with Python's slice rules, as a
        pyarrow.Table."""
        r = range(self.num_rows)[slice(start, stop, step)]
        if len(r) <= 1:
            # Any step selects these rows; the kernels' step is 64-bit.
            r = range(r.start, r.start + len(r))
        return self._run(columns, threads, prefetch_distance,
                         lambda c, k: c.slice(r.start, r.step, len(r), *k),
                         lambda: np.arange(r.start, r.stop, r.step, dtype=np.int64))

    def __getitem__(self, key: Any) -> Table:
        """reader[a:b:c] is slice(a, b, c), reader[boolean array] filter(),
        reader[indices] take(): a pyarrow.Table."""
        if isinstance(key, slice):
            return self.slice(key.start, key.stop, 1 if key.step is None else key.step)
        a = np.asarray(key)
        if a.dtype == bool:
            return self.filter(a)
        return self.take(a)

    def _run(self, columns: Columns, threads: Optional[int], prefetch_distance: Optional[int],
             select: Callable[[Any, Tuple[Any, ...]], Any],
             rows: Callable[[], Any]) -> Table:
        """select(columns, knobs) runs the selection on the served columns;
        rows() lists its rows for the columns pyarrow takes."""
        # Local references: a close() from another thread cannot pull the
        # layouts (and with them the mappings) from under this take.
        nodes, plans = self._nodes, self._plans
        if nodes is None or plans is None:
            raise ValueError("I/O operation on a closed reader")
        knobs = (self.threads if threads is None else _threads(threads),
                 self.prefetch_distance if prefetch_distance is None
                 else _prefetch(prefetch_distance),
                 self._allocate)
        key = _columns_key(columns)
        entry = plans.get(key)
        if entry is None:
            selected = self._select(key)
            served = tuple(i for i in selected if nodes[i] is not None)
            fields = [self.schema.field(i) for i in served]
            plan = _columns.Columns(self._row_starts, [nodes[i].native for i in served],
                                    self._pa.schema(fields, metadata=self.schema.metadata))
            entry = plans[key] = (selected, len(served) == len(selected), plan)
        selected, all_served, plan = entry
        self.check_unchanged()
        try:
            batch = select(plan, knobs)
        except FileChangedError:
            raise
        except ValueError as e:
            if _BATCH.search(str(e)) is None:
                raise
            raise self._named(e) from e
        if all_served:
            return self._pa.Table.from_batches([batch])
        # Columns of types the kernels do not serve: pyarrow's take.
        taken = self._pa.array(rows())
        arrays, k = [], 0
        for i in selected:
            if nodes[i] is None:
                arrays.append(self._fallback_table().column(i).take(taken))
            else:
                arrays.append(batch.column(k))
                k += 1
        schema = self._pa.schema([self.schema.field(i) for i in selected],
                                 metadata=self.schema.metadata)
        return self._pa.Table.from_arrays(arrays, schema=schema)

    def _select(self, columns: Optional[Sequence[Union[str, int]]]) -> List[int]:
        if columns is None:
            return list(range(len(self.schema)))
        out = []
        for c in columns:
            if isinstance(c, str):
                i = self.schema.get_field_index(c)
                if i < 0:
                    raise KeyError(f"no column named {c!r}; the columns are {self.schema.names}")
                out.append(i)
            else:
                i = int(c)  # an int or a NumPy integer: _columns_key refused the rest
                if not 0 <= i < len(self.schema):
                    raise IndexError(f"column {i} is out of range for {len(self.schema)} columns")
                out.append(i)
        return out

    def _fallback_table(self) -> Any:
        fallback = self._fallback
        if fallback is None:
            batches = self._require_batches()
            # pyarrow's take trusts buffers and values alike: the columns it
            # serves are validated whole once, as it reads them whole anyway.
            for i, node in enumerate(self._nodes or ()):
                if node is not None:
                    continue
                for b, batch in enumerate(batches):
                    try:
                        batch.column(i).validate(full=True)
                    except self._pa.ArrowException as e:
                        raise self._named(ValueError(
                            f"column {self.schema.field(i).name!r} batch {b} is damaged: "
                            f"{e}")) from e
            fallback = self._pa.Table.from_batches(batches, self.schema)
            self._fallback = fallback
        return fallback

    def _require_batches(self) -> List[Any]:
        batches = self._batches
        if batches is None:
            raise ValueError("I/O operation on a closed reader")
        return batches


def _reopen(sources: List[Any], options: Dict[str, int], num_rows: int, schema: Any) -> Reader:
    with warnings.catch_warnings():
        # The columns pyarrow serves were announced when the reader was opened.
        warnings.simplefilter("ignore", UserWarning)
        reader = Reader(sources, **options)
    if reader.num_rows != num_rows or not reader.schema.equals(schema):
        names = ", ".join(f.name for f in reader._require_open())
        reader.close()
        raise FileChangedError(
            f"{names} changed after the reader was pickled: it holds {num_rows} rows of "
            f"schema {schema} then; open it again")
    return reader


_BATCH = re.compile(r"\bbatch (\d+)")

# The kernels take threads as a C int and the look-ahead as a 64-bit count.
_INT_MAX = 2**31 - 1
_INT64 = 2**63


def _integer(name: str, value: object) -> int:
    # The engine's own wording; bools are refused as the careless arguments
    # they are.
    if isinstance(value, bool) or not isinstance(value, (int, np.integer)):
        raise TypeError(f"{name} must be an integer; got {type(value).__name__}.")
    return int(value)


def _threads(value: object) -> int:
    value = _integer("threads", value)
    if not 0 <= value <= _INT_MAX:
        raise ValueError(f"threads must be in [0, {_INT_MAX}] (0: the OpenMP maximum); "
                         f"got {value}")
    return value


def _prefetch(value: object) -> int:
    value = _integer("prefetch_distance", value)
    if not -_INT64 <= value < _INT64:
        raise ValueError(f"prefetch_distance must fit 64 bits (negative: the engine's "
                         f"default); got {value}")
    return value


def _columns_key(columns: Columns) -> Optional[Tuple[Union[str, int], ...]]:
    """A selection of columns as a tuple of names and positions (None: all)."""
    if columns is None:
        return None
    if isinstance(columns, str):
        return (columns,)
    try:
        key = tuple(columns)  # any iterable, read once
    except TypeError:
        raise TypeError(f"columns must be a name, or a list of names (str) and positions "
                        f"(int); got {type(columns).__name__}") from None
    for c in key:
        if isinstance(c, (bool, np.bool_)) or not isinstance(c, (str, int, np.integer)):
            raise TypeError(f"a column is a name (str) or a position (int); got {c!r} of "
                            f"type {type(c).__name__}")
    return key
