"""Takes from compressed IPC files (LZ4 frame, ZSTD): only the batches and
columns a take touches are decompressed, into a cache bounded in bytes.

A take first finds the batch of each selected row; the (batch, column)
pairs it touches and the cache misses among them follow.  The misses of a
batch are decompressed by pyarrow in one read restricted to those columns
(its codecs run on its own threads, without the interpreter lock), batches
on a thread pool of their own.  The touched batches then form a table of
their own, served by the kernels like any mapped file: each buffer is
checked against the decompressed block it lies in.  Results are copies;
the cache can drop a batch at any time.
"""
import collections
import threading
import warnings
from concurrent.futures import ThreadPoolExecutor

import numpy as np

from tarnwick import _columns
from tarnwick.reader import _dictionaries, _fallback, _ipc, layout

DEFAULT_CACHE_BYTES = 256 << 20


class BufferBatches(layout.Batches):
    """Batches whose buffers are separate blocks (decompressed ones, or
    slices of a mapping): each buffer is checked against its own block."""

    def owners_of(self, k):
        owners = []
        for a in self.arrays:
            buffers = a.buffers()
            buf = buffers[k] if k < len(buffers) else None
            owners.append(None if buf is None or buf.size == 0 else _columns.Memory(buf))
        return owners


class CompressedSource:
    """The batches of one compressed file or stream, read one at a time
    from its bytes (`data`, a pyarrow.Buffer over the source)."""

    def __init__(self, pa, name, data, layout_):
        self.pa, self.name, self.data, self.layout = pa, name, data, layout_
        self.records = layout_.records()
        if layout_.format == "file":
            self._reader = pa.ipc.open_file(pa.BufferReader(data))
            self.schema = self._reader.schema
        else:
            self._reader = None
            self.schema = pa.ipc.open_stream(pa.BufferReader(data)).schema
            # Each batch as a stream of its own: the schema, the dictionary
            # batches before it (replacements and deltas apply in order),
            # and the batch.
            start, end = layout_.schema_message
            self._schema_bytes = data.slice(start, end - start)
            self._before = []
            dictionaries = []
            for b in layout_.batches:
                if b.kind == "dictionary":
                    dictionaries.append(data.slice(b.message, b.message_end - b.message))
                else:
                    self._before.append(list(dictionaries))
        self._readers = threading.local()

    def lengths(self):
        return [b.length for b in self.records]

    def read(self, k, fields):
        """Columns `fields` (top-level indices, ascending) of batch k."""
        pa = self.pa
        options = pa.ipc.IpcReadOptions(included_fields=list(fields), use_threads=True)
        if self._reader is not None:
            readers = self._readers.__dict__
            reader = readers.get(fields)
            if reader is None:
                reader = readers[fields] = pa.ipc.open_file(pa.BufferReader(self.data),
                                                            options=options)
            return reader.get_batch(k).columns
        b = self.records[k]
        parts = [self._schema_bytes, *self._before[k],
                 self.data.slice(b.message, b.message_end - b.message)]
        stream = pa.BufferReader(pa.py_buffer(b"".join(p.to_pybytes() for p in parts)))
        return pa.ipc.open_stream(stream, options=options).read_next_batch().columns


class Compressed:
    """The batches of a reader with compressed files: each a RecordBatch
    already in memory (uncompressed files) or a (CompressedSource, index)
    read on demand; the cache of decompressed columns."""

    def __init__(self, pa, schema, entries, starts, cache_bytes, sources):
        self.pa, self.schema, self.entries = pa, schema, entries
        self.starts = starts
        self.row_starts = _columns.RowStarts(starts)
        self.cache_bytes = int(cache_bytes)
        if self.cache_bytes < 0:
            raise ValueError(f"cache_bytes must be at least 0; got {cache_bytes}")
        self.sources = sources
        self._cache = collections.OrderedDict()  # (batch, column) -> array
        self._sizes = {}
        self._held = 0
        self._lock = threading.Lock()

    def check_fallbacks(self):
        """Warn of the columns the kernels do not serve, refusing any that
        pyarrow cannot take either (a sample of the first compressed batch
        is read to tell)."""
        pa = self.pa
        for i, field in enumerate(self.schema):
            if layout.kind_of(pa, field.type) is not None:
                continue
            first = next((e for e in self.entries if isinstance(e, tuple)), None)
            if first is not None:
                _fallback.check(pa, field.name, first[0].read(first[1], (i,))[0])
            warnings.warn(
                f"column {field.name!r} of type {field.type} is not served by the gather "
                "kernels; its takes go through pyarrow's own take", UserWarning, stacklevel=5)

    def cached_bytes(self):
        return self._held

    def _columns_of(self, batches, selected, threads):
        """{(batch, column): array} for the touched batches and columns."""
        out, misses = {}, collections.defaultdict(list)
        with self._lock:
            for g in batches:
                for i in selected:
                    a = self._cache.get((g, i))
                    if a is not None:
                        self._cache.move_to_end((g, i))
                        out[g, i] = a
                    elif isinstance(self.entries[g], tuple):
                        misses[g].append(i)
                    else:
                        out[g, i] = self.entries[g].column(i)

        def load(g):
            source, k = self.entries[g]
            fields = tuple(sorted(set(misses[g])))
            try:
                arrays = source.read(k, fields)
            except (self.pa.ArrowException, OSError) as e:
                error = e
            else:
                rows = source.records[k].length
                for i, a in zip(fields, arrays):
                    if len(a) != rows:
                        raise ValueError(f"{source.name}: column {self.schema.field(i).name!r} "
                                         f"batch {k}: {len(a)} rows in a batch of {rows}")
                return g, fields, arrays
            # Which column: each read alone.
            for i in fields:
                try:
                    source.read(k, (i,))
                except (self.pa.ArrowException, OSError) as e:
                    raise ValueError(f"{source.name}: column {self.schema.field(i).name!r} "
                                     f"batch {k}: a compressed buffer does not decompress: "
                                     f"{e}") from e
            raise ValueError(f"{source.name}: batch {k}: a compressed buffer does not "
                             f"decompress: {error}") from error

        if misses:
            workers = max(1, min(len(misses), threads or 8))
            if workers == 1:
                loaded = [load(g) for g in misses]
            else:
                with ThreadPoolExecutor(workers) as pool:
                    loaded = list(pool.map(load, misses))
            with self._lock:
                for g, fields, arrays in loaded:
                    for i, a in zip(fields, arrays):
                        out[g, i] = a
                        if (g, i) not in self._cache:
                            size = a.get_total_buffer_size()
                            self._cache[g, i], self._sizes[g, i] = a, size
                            self._held += size
                while self._held > self.cache_bytes and self._cache:
                    key, _ = self._cache.popitem(last=False)
                    self._held -= self._sizes.pop(key)
        return out

    def take(self, selected, rows, threads, prefetch_distance, allocate):
        """The rows (int64, checked here) of the selected columns, as one
        RecordBatch's columns."""
        pa = self.pa
        bins = _columns.locate(self.row_starts, rows, threads)
        hit = np.bincount(bins, minlength=len(self.entries)) > 0
        touched = np.flatnonzero(hit)
        if len(touched) == len(self.entries):
            sub_starts, sub_rows, rank = self.starts, rows, bins
        else:
            # The touched batches as a table of their own: each row shifts
            # by the rows of the untouched batches before it.
            lengths = self.starts[touched + 1] - self.starts[touched]
            sub_starts = np.concatenate([[0], np.cumsum(lengths)]).astype(np.int64)
            shift = np.zeros(len(self.entries), np.int64)
            shift[touched] = self.starts[touched] - sub_starts[:-1]
            sub_rows = rows - shift[bins]
            rank = np.cumsum(hit)[bins] - 1
        arrays = self._columns_of(touched.tolist(), selected, threads)
        served, nodes, out, unified = [], [], {}, {}
        for i in selected:
            field = self.schema.field(i)
            column = [arrays[g, i] for g in touched.tolist()]
            batches = BufferBatches(field.name, column, [None] * len(column))
            try:
                node = layout.build(pa, field.name, field.type, batches)
            except layout.Unsupported:
                # Dictionaries that differ between the touched batches:
                # unified over those batches' dictionaries alone.
                u = _dictionaries.unify(pa, field, column)
                if u is not None:
                    codes = batches.child(field.name, lambda a: a.indices)
                    nodes.append(layout.build(pa, field.name, field.type.index_type,
                                              codes).native)
                    served.append(i)
                    unified[i] = u
                    continue
                taken = _fallback.take(pa, pa.chunked_array(column, field.type),
                                       pa.array(sub_rows))
                out[i] = _fallback.detached(pa, taken, self.sources)
                continue
            served.append(i)
            nodes.append(node.native)
        if served:
            fields = [unified[i].codes_field if i in unified else self.schema.field(i)
                      for i in served]
            plan = _columns.Columns(_columns.RowStarts(sub_starts), nodes,
                                    pa.schema(fields, metadata=self.schema.metadata))
            batch = plan.take(np.ascontiguousarray(sub_rows, np.int64), threads,
                              prefetch_distance, allocate)
            for k, i in enumerate(served):
                out[i] = batch.column(k)
                if i in unified:
                    out[i] = unified[i].apply(pa, out[i], rank)
        schema = pa.schema([self.schema.field(i) for i in selected],
                           metadata=self.schema.metadata)
        return pa.Table.from_arrays([out[i] for i in selected], schema=schema)


def scan(pa, name, source):
    """The layout of source's bytes (a _columns.Source), and a
    CompressedSource when any batch is compressed; raises _ipc.Damaged."""
    data = pa.py_buffer(source.array())
    lay = _ipc.Layout(memoryview(data))
    if not lay.compressed:
        return lay, None
    return lay, CompressedSource(pa, name, data, lay)
