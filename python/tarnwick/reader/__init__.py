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

import bisect
import os
import re
import warnings
from typing import (Any, Callable, Dict, Iterable, List, Optional, Sequence, Set, Tuple,
                    Union)

import numpy as np

from tarnwick import _columns
from tarnwick._columns import FileChangedError
from tarnwick.reader import _compressed, _dictionaries, _fallback, _ipc, layout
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


def open(source: Source, *, threads: int = 0, prefetch_distance: int = -1,
         cache_bytes: int = _compressed.DEFAULT_CACHE_BYTES) -> Reader:
    """Open one Arrow IPC file, or several with one schema as one table
    (rows numbered across them in order).  A file is a path (str or
    os.PathLike), which is mapped, or an object holding a whole IPC file in
    memory (bytes, bytearray, memoryview, pyarrow.Buffer, any contiguous
    buffer), which is read in place and kept by reference; a list may mix
    both; a directory stands for its *.arrow, *.feather and *.ipc files and
    a glob pattern for its matches, each in sorted order.  threads and
    prefetch_distance are the defaults of every take (0: the OpenMP maximum;
    -1: the engine's default look-ahead).  Both the IPC file and stream
    formats are read, compressed (LZ4 frame, ZSTD) or not; cache_bytes bounds
    the decompressed columns kept between takes.

    Returns a Reader (a context manager) over the files' rows.  Raises
    FileNotFoundError for a missing file, a directory without Arrow files or
    a pattern without matches, ValueError for a file that is not a readable
    Arrow IPC file or stream, or schemas that differ."""
    return Reader(source, threads=threads, prefetch_distance=prefetch_distance,
                  cache_bytes=cache_bytes)


class _File:
    """One IPC file: its bytes (a mapping, or memory held by reference),
    pyarrow's reader over them and its batches."""

    # A compressed file's batches are read on demand (batches None).
    batches: Optional[List[Any]]
    compressed: Any
    # An uncompressed file's record batches as their headers hold them (an
    # _ipc.BatchTable) when every column is served from there; else None.
    headers: Any

    def __init__(self, pa: Any, source: Any, k: int) -> None:
        self.given = source
        self.headers = None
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
        self.compressed = None
        try:
            reader: Any = None
            if bytes(memoryview(self.source.array()[:6])) == b"ARROW1":
                reader = pa.ipc.open_file(pa.BufferReader(pa.py_buffer(self.source.array())))
                self.schema = reader.schema
            # The message headers, read bounded: pyarrow aborts the process
            # on some damaged ones (negative lengths, a child's null count
            # past its length), so each batch's field nodes and buffers are
            # checked before anything builds an array of them.
            lay, self.compressed = _compressed.scan(pa, self.name, self.source)
            if self.compressed is not None:
                self.schema = self.compressed.schema
            elif lay.format == "stream":
                reader = pa.ipc.open_stream(pa.BufferReader(pa.py_buffer(self.source.array())))
                self.schema = reader.schema
            _ipc.check(pa, lay, self.schema,
                       reader.num_record_batches if lay.format == "file" else None)
            if self.compressed is not None:
                self.batches = None
            elif lay.format == "stream":
                self.batches = list(reader)
            else:
                # Read only for pyarrow's own checks of every message (its
                # flatbuffer, version, framing), which the headers decoded
                # here do not repeat: 2 us a batch.
                self.batches = [reader.get_batch(i) for i in range(reader.num_record_batches)]
                if all(layout.plain(pa, field.type) for field in self.schema):
                    self.headers = lay.table("record")
        except (_ipc.Damaged, pa.ArrowException, OSError, SystemError) as e:
            # pyarrow's errors of a damaged file are OSError, ArrowInvalid
            # and, for some footers, a SystemError; all mean the same here.
            head = bytes(memoryview(self.source.array()[:6]))
            if self.path is None and head != b"ARROW1" and head[:4] != b"\xff\xff\xff\xff":
                raise ValueError(f"{self.name} starts like neither an Arrow IPC file nor an "
                                 "IPC stream; paths are passed as str or os.PathLike, not "
                                 "bytes") from e
            if isinstance(e, _ipc.Damaged):
                raise ValueError(f"{self.name}: {e}") from e
            raise ValueError(f"{self.name} is not a readable Arrow IPC file or stream: {e}") from e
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
    #: defaults of every take; cache_bytes, the bound of decompressed columns
    #: kept between takes of compressed files.
    schema: Any
    threads: int
    prefetch_distance: int
    cache_bytes: int
    # None once closed.
    _files: Optional[List[_File]]
    _batches: Optional[List[Any]]
    _nodes: Optional[List[Any]]
    _fallback: Any
    _plans: Optional[Dict[Any, Any]]
    _compressed: Any

    def __init__(self, source: Source, *, threads: int = 0, prefetch_distance: int = -1,
                 cache_bytes: int = _compressed.DEFAULT_CACHE_BYTES) -> None:
        pa = self._pa = pyarrow()
        sources = _expand(source)
        if not sources:
            raise ValueError("open needs at least one file")
        self.threads, self.prefetch_distance = _threads(threads), _prefetch(prefetch_distance)
        self.cache_bytes = _integer("cache_bytes", cache_bytes)
        if self.cache_bytes < 0:
            raise ValueError(f"cache_bytes must be at least 0; got {self.cache_bytes}.")
        files = self._files = [_File(pa, s, k) for k, s in enumerate(sources)]
        self.schema = self._files[0].schema
        for f in self._files[1:]:
            if not f.schema.equals(self.schema):
                raise ValueError(f"{f.name} has schema {f.schema}, not the schema of "
                                 f"{self._files[0].name}: {self.schema}")
        self._compressed = None
        self._huge: Any = None
        if any(f.compressed is not None for f in files):
            self._open_compressed(files, cache_bytes)
            return
        # Each file's first row (None for one file: nothing to tell apart).
        self._file_starts = None if len(files) < 2 else [0] + np.cumsum(
            [sum(b.num_rows for b in f.batches or ()) for f in files]).tolist()
        self._batches = [b for f in files for b in f.batches or ()]
        # The layouts of plain columns are built from the headers' arrays
        # at once; from pyarrow's arrays they cost some 10 us a batch.
        headers = (layout.Headers(pa, self.schema, [(f.headers, f.source) for f in files])
                   if all(f.headers is not None for f in files) else None)
        owners = [] if headers is not None else [f.source for f in files
                                                 for _ in f.batches or ()]
        lengths = (headers.rows if headers is not None else
                   np.array([b.num_rows for b in self._batches], dtype=np.int64))
        self._starts = np.concatenate([[0], np.cumsum(lengths)]).astype(np.int64)
        self._row_starts = _columns.RowStarts(self._starts)
        self._nodes = []
        for i, field in enumerate(self.schema):
            batches = (headers.column(i, field.name, field.type) if headers is not None else
                       layout.Batches(field.name, [b.column(i) for b in self._batches], owners))
            try:
                self._nodes.append(layout.build(pa, field.name, field.type, batches))
            except FileChangedError:
                raise
            except ValueError as e:
                raise self._named(e) from e
            except layout.Unsupported:
                unified = _dictionaries.unify(pa, field, batches.arrays)
                if unified is not None:
                    self._nodes.append(layout.UnifiedNode(pa, field.name, field.type, batches,
                                                          unified))
                    continue
                if self._batches:
                    _fallback.check(pa, field.name, self._batches[0].column(i))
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

    def _open_compressed(self, files: List[_File], cache_bytes: int) -> None:
        # Batches of compressed files are read on demand; those of the
        # others are at hand, as in any reader.
        entries: List[Any] = []
        for f in files:
            if f.compressed is None:
                entries += f.batches or []
            else:
                entries += [(f.compressed, k) for k in range(len(f.compressed.records))]
        lengths = np.array([e[0].records[e[1]].length if isinstance(e, tuple) else e.num_rows
                            for e in entries], dtype=np.int64)
        self._starts = np.concatenate([[0], np.cumsum(lengths)]).astype(np.int64)
        self._row_starts = _columns.RowStarts(self._starts)
        self._compressed = _compressed.Compressed(
            self._pa, self.schema, entries, self._starts, cache_bytes,
            [f.source for f in files])
        self._compressed.check_fallbacks()
        self._batches, self._nodes, self._plans, self._fallback = [], [], {}, None
        self._file_starts = None
        self._allocate = layout.pool_allocator(self._pa)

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
        counts = np.cumsum([len(f.batches or ()) if f.compressed is None
                            else len(f.compressed.records) for f in files])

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
        self._compressed = None
        if self._huge is not None:
            self._huge.close()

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
        options = dict(threads=self.threads, prefetch_distance=self.prefetch_distance,
                       cache_bytes=self.cache_bytes)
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
        files = self._files
        if files is not None and len(rows) < len(files):
            # The rows whose files are checked must be the rows taken: the
            # caller's array, rewritten by another thread in between, sent
            # the take into a file not checked (SIGBUS, one truncated).
            rows = rows.copy()
        t = self._run(columns, threads, prefetch_distance, lambda c, k: c.take(rows, *k),
                      lambda: rows, rows)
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

    def _check_touched(self, files: List[_File], rows: Any) -> None:
        """check_unchanged for the files holding rows (an int64 array): a
        take reads no other file's mapping.  Each file's check is an fstat
        and a stat, 2.6 us: a one-row take of 8 files spent 21 of its 28 us
        checking them all.  Worth it only for fewer rows than files (more
        random rows touch nearly every file, and finding them costs more
        than the checks); a row outside the table leaves the take to refuse
        it, after checking every file."""
        starts = self._file_starts
        if starts is None or len(rows) >= len(files):
            for f in files:
                f.source.check_unchanged()
            return
        # In Python: NumPy's calls on a few rows cost 9 us, more than the
        # checks they save.
        touched: Set[int] = set()
        for r in rows.tolist():
            if not 0 <= r < starts[-1]:
                touched = set(range(len(files)))
                break
            touched.add(bisect.bisect_right(starts, r) - 1)
        for i in touched:
            files[i].source.check_unchanged()

    def _run(self, columns: Columns, threads: Optional[int], prefetch_distance: Optional[int],
             select: Callable[[Any, Tuple[Any, ...]], Any],
             rows: Callable[[], Any], taken: Any = None) -> Table:
        """select(columns, knobs) runs the selection on the served columns;
        rows() lists its rows for the columns pyarrow takes; taken, a take's
        rows, limits the files checked to those they touch where no column
        goes through pyarrow (whose take reads every batch)."""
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
        compressed = self._compressed
        files = self._require_open()
        if compressed is not None:
            selected = self._select(key)
            self.check_unchanged()
            return compressed.take(selected, rows(), *knobs)
        if self._huge is None:
            # Once per reader, and off the take's path: see HugePages.
            self._huge = _columns.HugePages([f.source for f in files])
        entry = plans.get(key)
        if entry is None:
            selected = self._select(key)
            served = tuple(i for i in selected if nodes[i] is not None)
            fields = [self.schema.field(i) for i in served]
            # Every file checked before a dictionary is copied from its
            # mapping: the copies are made here, once, so that a later take
            # reads only the mappings of the files its rows lie in.
            self.check_unchanged()
            try:
                for i in served:
                    layout.copy_dictionaries(nodes[i])
            except ValueError as e:
                raise self._named(e) from e
            plan = _columns.Columns(self._row_starts, [nodes[i].native for i in served],
                                    self._pa.schema(fields, metadata=self.schema.metadata))
            schema = self._pa.schema([self.schema.field(i) for i in selected],
                                     metadata=self.schema.metadata)
            entry = plans[key] = (selected, len(served) == len(selected), plan, schema)
        selected, all_served, plan, schema = entry
        if taken is not None and all_served:
            self._check_touched(files, taken)
        else:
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
        arrays_served = batch.columns
        # Columns of types the kernels do not serve: pyarrow's take.
        positions = None
        arrays, k = [], 0
        for i in selected:
            if nodes[i] is None:
                positions = self._pa.array(rows()) if positions is None else positions
                arrays.append(_fallback.detached(
                    self._pa, _fallback.take(self._pa, self._fallback_table().column(i),
                                             positions),
                    [f.source for f in files]))
            else:
                arrays.append(arrays_served[k])
                k += 1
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
