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
import os
import warnings

import numpy as np

from tarnwick import _columns
from tarnwick._columns import FileChangedError
from tarnwick.reader import _compressed, _dictionaries, _fallback, _ipc, layout
from tarnwick.reader._arrow import pyarrow

__all__ = ["open", "Reader", "FileChangedError"]


def open(source, *, threads=0, prefetch_distance=-1,
         cache_bytes=_compressed.DEFAULT_CACHE_BYTES):
    """Open one Arrow IPC file, or several with one schema as one table
    (rows numbered across them in order).  A file is a path (str or
    os.PathLike), which is mapped, or an object holding a whole IPC file in
    memory (bytes, bytearray, memoryview, pyarrow.Buffer, any contiguous
    buffer), which is read in place and kept by reference; a list may mix
    both.  threads and prefetch_distance are the defaults of every take (0:
    the OpenMP maximum; -1: the engine's default look-ahead).  Both the IPC
    file and stream formats are read, compressed (LZ4 frame, ZSTD) or not;
    cache_bytes bounds the decompressed columns kept between takes."""
    return Reader(source, threads=threads, prefetch_distance=prefetch_distance,
                  cache_bytes=cache_bytes)


def _is_path(source):
    return isinstance(source, (str, os.PathLike))


def _is_memory(source):
    try:
        memoryview(source).release()
    except TypeError:
        return False
    return True


class _File:
    """One IPC file: its bytes (a mapping, or memory held by reference),
    pyarrow's reader over them and its batches."""

    def __init__(self, pa, source, k):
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
            try:
                lay, self.compressed = _compressed.scan(pa, self.name, self.source)
            except _ipc.Damaged as e:
                # Before pyarrow reads it: pyarrow aborts the process on some
                # damaged headers (negative lengths).
                if bytes(memoryview(self.source.array()[:6])) != b"ARROW1":
                    raise pa.ArrowInvalid(f"{self.name} is neither an Arrow IPC file nor an "
                                          f"IPC stream: {e}") from e
                raise pa.ArrowInvalid(f"{self.name}: damaged IPC file: {e}") from e
            if self.compressed is not None:
                self.schema = self.compressed.schema
                self.batches = None
            elif lay.format == "stream":
                reader = pa.ipc.open_stream(pa.BufferReader(pa.py_buffer(self.source.array())))
                self.schema = reader.schema
                self.batches = list(reader)
            else:
                reader = pa.ipc.open_file(pa.BufferReader(pa.py_buffer(self.source.array())))
                self.schema = reader.schema
                self.batches = [reader.get_batch(i) for i in range(reader.num_record_batches)]
        except pa.ArrowInvalid as e:
            if self.path is None and bytes(memoryview(self.source.array()[:6])) != b"ARROW1":
                raise ValueError(f"{self.name} does not start like an Arrow IPC file; paths "
                                 "are passed as str or os.PathLike, not bytes") from e
            raise
        finally:
            self.source.advise_metadata(False)


class Reader:
    """A table of one or more mapped Arrow IPC files.  Use it as a context
    manager, or call close(); results never depend on it staying open."""

    def __init__(self, source, *, threads=0, prefetch_distance=-1,
                 cache_bytes=_compressed.DEFAULT_CACHE_BYTES):
        pa = self._pa = pyarrow()
        sources = [source] if _is_path(source) or _is_memory(source) else list(source)
        if not sources:
            raise ValueError("open needs at least one file")
        self.threads, self.prefetch_distance = threads, prefetch_distance
        self._files = [_File(pa, s, k) for k, s in enumerate(sources)]
        self.schema = self._files[0].schema
        for f in self._files[1:]:
            if not f.schema.equals(self.schema):
                raise ValueError(f"{f.name} has schema {f.schema}, not the schema of "
                                 f"{self._files[0].name}: {self.schema}")
        self._compressed = None
        if any(f.compressed is not None for f in self._files):
            self._open_compressed(cache_bytes)
            return
        self._batches = [b for f in self._files for b in f.batches]
        owners = [f.source for f in self._files for _ in f.batches]
        lengths = np.array([b.num_rows for b in self._batches], dtype=np.int64)
        self._starts = np.concatenate([[0], np.cumsum(lengths)]).astype(np.int64)
        self._row_starts = _columns.RowStarts(self._starts)
        self._nodes = []
        self._unified = {}  # column -> its unified dictionary
        self._bins = _dictionaries.Bins(self._row_starts, self._starts)
        for i, field in enumerate(self.schema):
            batches = layout.Batches(field.name, [b.column(i) for b in self._batches], owners)
            try:
                self._nodes.append(layout.build(pa, field.name, field.type, batches))
            except layout.Unsupported:
                unified = _dictionaries.unify(pa, field, batches.arrays)
                if unified is not None:
                    codes = batches.child(field.name, lambda a: a.indices)
                    self._nodes.append(layout.build(pa, field.name, field.type.index_type,
                                                    codes))
                    self._unified[i] = unified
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

    def _open_compressed(self, cache_bytes):
        # Batches of compressed files are read on demand; those of the
        # others are at hand, as in any reader.
        entries = []
        for f in self._files:
            if f.compressed is None:
                entries += f.batches
            else:
                entries += [(f.compressed, k) for k in range(len(f.compressed.records))]
        lengths = np.array([e[0].records[e[1]].length if isinstance(e, tuple) else e.num_rows
                            for e in entries], dtype=np.int64)
        self._starts = np.concatenate([[0], np.cumsum(lengths)]).astype(np.int64)
        self._row_starts = _columns.RowStarts(self._starts)
        self._compressed = _compressed.Compressed(
            self._pa, self.schema, entries, self._starts, cache_bytes,
            [f.source for f in self._files])
        self._compressed.check_fallbacks()
        self._batches, self._nodes, self._plans, self._fallback = [], [], {}, None
        self._unified = {}
        self._allocate = layout.pool_allocator(self._pa)

    # -- facts ---------------------------------------------------------------

    @property
    def num_rows(self):
        return int(self._starts[-1])

    def __len__(self):
        return self.num_rows

    @property
    def num_batches(self):
        return len(self._starts) - 1

    @property
    def paths(self):
        """Each file's path, None for a file held in memory."""
        return [f.path for f in self._require_open()]

    def __repr__(self):
        state = "closed" if self._files is None else f"{self.num_rows} rows"
        return f"<tarnwick.Reader {state}, {self.num_batches} batches>"

    # -- life ----------------------------------------------------------------

    def close(self):
        """Drop the reader's references to its mappings; each file is unmapped
        once nothing else refers to it."""
        self._files = self._batches = self._nodes = self._fallback = self._plans = None
        self._compressed = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def _require_open(self):
        if self._files is None:
            raise ValueError("I/O operation on a closed reader")
        return self._files

    def check_unchanged(self):
        """Raise FileChangedError if any mapped file was truncated, modified
        or replaced since it was opened.  Every take checks this first:
        reading a truncated mapping would kill the process.  Files held in
        memory cannot change size; their bytes must not be written while
        the reader is open."""
        for f in self._require_open():
            f.source.check_unchanged()

    # -- selections ----------------------------------------------------------

    def take(self, indices, columns=None, *, threads=None, prefetch_distance=None):
        """The rows at indices (integers in [0, num_rows)), in that order, as
        a pyarrow.Table equal to pyarrow's own take of the file's table.
        Raises IndexError for an index out of range, returning nothing."""
        rows = _indices(self._pa, indices)
        t = self._run(columns, threads, prefetch_distance, lambda c, k: c.take(rows, *k),
                      lambda: rows)
        # pyarrow's take of a table without columns has no rows.
        return t if t.num_columns else t.slice(0, 0)

    def filter(self, mask, columns=None, *, threads=None, prefetch_distance=None):
        """The rows where mask (a boolean NumPy array or pyarrow BooleanArray
        of num_rows entries; nulls drop their row) is true."""
        mask = np.ascontiguousarray(_mask(self._pa, mask))
        if len(mask) != self.num_rows:
            raise ValueError(f"the mask holds {len(mask)} entries for {self.num_rows} rows")
        return self._run(columns, threads, prefetch_distance, lambda c, k: c.filter(mask, *k),
                         lambda: np.flatnonzero(mask))

    def slice(self, start=None, stop=None, step=1, columns=None, *, threads=None,
              prefetch_distance=None):
        """Rows start:stop:step, with Python's slice rules."""
        r = range(self.num_rows)[slice(start, stop, step)]
        return self._run(columns, threads, prefetch_distance,
                         lambda c, k: c.slice(r.start, r.step, len(r), *k),
                         lambda: np.arange(r.start, r.stop, r.step, dtype=np.int64))

    def __getitem__(self, key):
        if isinstance(key, slice):
            return self.slice(key.start, key.stop, 1 if key.step is None else key.step)
        a = np.asarray(key)
        if a.dtype == bool:
            return self.filter(a)
        return self.take(a)

    def _run(self, columns, threads, prefetch_distance, select, rows):
        """select(columns, knobs) runs the selection on the served columns;
        rows() lists its rows for the columns pyarrow takes."""
        # Local references: a close() from another thread cannot pull the
        # layouts (and with them the mappings) from under this take.
        nodes, plans = self._nodes, self._plans
        if nodes is None:
            raise ValueError("I/O operation on a closed reader")
        knobs = (self.threads if threads is None else threads,
                 self.prefetch_distance if prefetch_distance is None else prefetch_distance,
                 self._allocate)
        key = None if columns is None else tuple(columns)  # any iterable, read once
        compressed = self._compressed
        if compressed is not None:
            selected = self._select(key)
            self.check_unchanged()
            return compressed.take(selected, rows(), *knobs)
        entry = plans.get(key)
        if entry is None:
            selected = self._select(key)
            served = tuple(i for i in selected if nodes[i] is not None)
            fields = [self._unified[i].codes_field if i in self._unified
                      else self.schema.field(i) for i in served]
            plan = _columns.Columns(self._row_starts, [nodes[i].native for i in served],
                                    self._pa.schema(fields, metadata=self.schema.metadata))
            unified = any(i in self._unified for i in served)
            entry = plans[key] = (selected, len(served) == len(selected) and not unified, plan,
                                  served if unified else None)
        selected, all_served, plan, remapped = entry
        self.check_unchanged()
        batch = select(plan, knobs)
        if all_served:
            return self._pa.Table.from_batches([batch])
        served = (list(batch.columns) if remapped is None else _dictionaries.remap(
            self._pa, batch, remapped, self._unified, rows, self._bins, knobs[0]))
        # Columns of types the kernels do not serve: pyarrow's take.
        taken = None
        arrays, k = [], 0
        for i in selected:
            if nodes[i] is None:
                taken = self._pa.array(rows()) if taken is None else taken
                arrays.append(_fallback.detached(
                    self._pa, _fallback.take(self._pa, self._fallback_table().column(i), taken),
                    [f.source for f in self._require_open()]))
            else:
                arrays.append(served[k])
                k += 1
        schema = self._pa.schema([self.schema.field(i) for i in selected],
                                 metadata=self.schema.metadata)
        return self._pa.Table.from_arrays(arrays, schema=schema)

    def _select(self, columns):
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
                i = int(c)
                if not 0 <= i < len(self.schema):
                    raise IndexError(f"column {i} is out of range for {len(self.schema)} columns")
                out.append(i)
        return out

    def _fallback_table(self):
        fallback = self._fallback
        if fallback is None:
            fallback = self._pa.Table.from_batches(self._require_batches(), self.schema)
            self._fallback = fallback
        return fallback

    def _require_batches(self):
        batches = self._batches
        if batches is None:
            raise ValueError("I/O operation on a closed reader")
        return batches


def _indices(pa, indices):
    if (type(indices) is np.ndarray and indices.dtype == np.int64 and indices.ndim == 1
            and indices.flags.c_contiguous):
        return indices
    if isinstance(indices, (pa.Array, pa.ChunkedArray)):
        if indices.null_count:
            raise ValueError("indices hold nulls; the reader takes only valid indices")
        indices = indices.to_numpy(zero_copy_only=False)
    a = np.asarray(indices)
    if a.ndim != 1:
        a = a.reshape(-1) if a.ndim == 0 else a
        if a.ndim != 1:
            raise ValueError(f"indices must be 1-D; got {a.ndim} dimensions")
    if a.size == 0:
        return np.empty(0, np.int64)
    if a.dtype.kind not in "iu":
        raise TypeError(f"indices must be integers; got {a.dtype}")
    if a.dtype == np.uint64 and a.max() > np.iinfo(np.int64).max:
        raise IndexError(f"index {a.max()} is out of bounds")
    return np.ascontiguousarray(a, dtype=np.int64)


def _mask(pa, mask):
    if isinstance(mask, (pa.Array, pa.ChunkedArray)):
        if not pa.types.is_boolean(mask.type):
            raise TypeError(f"the mask must be boolean; got {mask.type}")
        return mask.fill_null(False).to_numpy(zero_copy_only=False)
    a = np.asarray(mask)
    if a.dtype != bool or a.ndim != 1:
        raise TypeError(f"the mask must be a 1-D boolean array; got {a.dtype} of {a.ndim} "
                        "dimensions")
    return a
