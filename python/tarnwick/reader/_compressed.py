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

pyarrow's codecs stay the only path, as measured on the 640 MB LZ4 file of
the formats benchmark (10^3-row take, 2 pinned cores): the take is its
decompression (112 ms of 113; planning and the gather under 1 ms), near
the codec's own time on every buffer spread over both cores (~100 ms).
Debian's liblz4 1.9.4 decompressing one batch's string bytes into a
buffer kept warm took 4.84 ms against pyarrow's 4.49 ms, and a take faults
12 to 540 pages (pyarrow's allocator keeps the freed batches), so neither
a native codec nor an arena kept mapped would pay.  Nothing in a take can
be skipped there: LZ4 frames of linked blocks decode from their start,
and a column without nulls has no validity bitmap to decompress.
"""
import collections
import os
import re
import threading
import warnings
from concurrent.futures import ThreadPoolExecutor, wait

import numpy as np

from tarnwick import _columns
from tarnwick.reader import _dictionaries, _fallback, _ipc, layout

DEFAULT_CACHE_BYTES = 256 << 20
PLANS = 64  # plans kept, least recently used dropped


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
            # Each batch as a stream of its own.  With dictionaries only at
            # the top level: a schema whose dictionary columns are their
            # codes, and the batch; the dictionaries each batch sees are
            # worked out once, in order, on the first read (re-reading every
            # delta before each batch costs the square of their number).
            # Otherwise: the schema, the dictionary batches before it
            # (replacements and deltas apply in order), and the batch.
            start, end = layout_.schema_message
            self._schema_bytes = data.slice(start, end - start)
            self._messages = [data.slice(b.message, b.message_end - b.message)
                              for b in layout_.batches]
            self._dictionary_messages = [k for k, b in enumerate(layout_.batches)
                                         if b.kind == "dictionary"]
            self._before = []  # per record batch: the dictionary batches before it
            n = 0
            for b in layout_.batches:
                if b.kind == "dictionary":
                    n += 1
                else:
                    self._before.append(n)
            self._codes_schema = None
            if self._top and not any(_nested_dictionary(pa, f.type) for f in self.schema):
                codes = pa.schema([f.with_type(f.type.index_type) if i in self._top else f
                                   for i, f in enumerate(self.schema)],
                                  metadata=self.schema.metadata)
                self._codes_schema = _schema_message(pa, codes)
        self._seen = None  # per record batch: {top-level column: its dictionary}
        self._seen_lock = threading.Lock()
        self._readers = threading.local()

    @property
    def _top(self):
        return [i for i, f in enumerate(self.schema) if self.pa.types.is_dictionary(f.type)]

    def lengths(self):
        return [b.length for b in self.records]

    def read(self, k, fields):
        """Columns `fields` (top-level indices, ascending) of batch k,
        decompressed on the calling thread: the callers spread the (batch,
        column) pairs over threads of their own, and pyarrow's threads
        within one read measured no faster than one (its buffers are read
        one after the other)."""
        pa = self.pa
        if self._reader is not None:
            readers = self._readers.__dict__
            reader = readers.get(fields)
            if reader is None:
                # A read of some columns copies the batch body before
                # decompressing (measured: 1.2x the time of all columns,
                # and the body's size held meanwhile); one of all columns
                # reads the body in place.
                options = (pa.ipc.IpcReadOptions(use_threads=False)
                           if len(fields) == len(self.schema) else
                           pa.ipc.IpcReadOptions(included_fields=list(fields), use_threads=False))
                reader = readers[fields] = pa.ipc.open_file(pa.BufferReader(self.data),
                                                            options=options)
            return reader.get_batch(k).columns
        options = pa.ipc.IpcReadOptions(included_fields=list(fields), use_threads=False)
        b = self.records[k]
        body = self.data.slice(b.message, b.message_end - b.message)
        if self._codes_schema is not None:
            seen = self.dictionaries()[k]
            stream = pa.py_buffer(self._codes_schema.to_pybytes() + body.to_pybytes())
            columns = pa.ipc.open_stream(pa.BufferReader(stream), options=options) \
                .read_next_batch().columns
            return [pa.DictionaryArray.from_arrays(c, seen[i], safe=False) if i in seen else c
                    for i, c in zip(fields, columns)]
        dictionaries = [self._messages[j] for j in self._dictionary_messages[:self._before[k]]]
        parts = [self._schema_bytes, *dictionaries, body]
        stream = pa.BufferReader(pa.py_buffer(b"".join(p.to_pybytes() for p in parts)))
        return pa.ipc.open_stream(stream, options=options).read_next_batch().columns

    def dictionaries(self):
        """Each record batch's top-level dictionaries ({column: dictionary}),
        read once.  A stream's come from its messages in order with every
        record batch replaced by one of no rows (no record batch body is
        read).  A file's dictionaries, deltas merged, hold for all of its
        batches; they come with its shortest batch's dictionary columns (a
        file's schema message after the magic is not one every producer
        writes readably: polars' has no length prefix)."""
        with self._seen_lock:
            if self._seen is not None:
                return self._seen
            pa = self.pa
            if self._reader is not None:
                self._seen = self._file_dictionaries()
                return self._seen
            empty = _empty_batch_message(pa, self.schema)
            parts = [self._schema_bytes] + [
                m if b.kind == "dictionary" else empty
                for m, b in zip(self._messages, self.layout.batches)]
            stream = pa.py_buffer(b"".join(p.to_pybytes() for p in parts))
            seen, checked = [], set()
            try:
                reader = pa.ipc.open_stream(pa.BufferReader(stream))
                for k, batch in enumerate(reader):
                    d = {i: batch.column(i).dictionary for i in self._top}
                    for i, a in d.items():
                        if id(a) not in checked:  # a dictionary stays until replaced
                            _check_values(pa, self.name, self.schema.field(i).name, k, a)
                            checked.add(id(a))
                    seen.append(d)
            except pa.ArrowException as e:
                raise ValueError(f"{self.name}: its dictionary batches do not read: {e}") from e
            if len(seen) != len(self.records):
                raise ValueError(f"{self.name}: {len(seen)} record batches read of "
                                 f"{len(self.records)}")
            self._seen = seen
            return seen

    def _file_dictionaries(self):
        top = tuple(self._top)
        if not self.records or not top:
            return [{} for _ in self.records]
        k = int(np.argmin([b.length for b in self.records]))
        try:
            arrays = self.read(k, top)
        except (self.pa.ArrowException, OSError) as e:
            for i in top:  # which column: each read alone
                try:
                    self.read(k, (i,))
                except (self.pa.ArrowException, OSError) as e_i:
                    raise ValueError(f"{self.name}: column {self.schema.field(i).name!r} "
                                     f"batch {k}: a compressed buffer does not decompress: "
                                     f"{e_i}") from e_i
            raise ValueError(f"{self.name}: batch {k}: a compressed buffer does not "
                             f"decompress: {e}") from e
        d = {i: a.dictionary for i, a in zip(top, arrays)}
        for i, a in d.items():
            _check_values(self.pa, self.name, self.schema.field(i).name, k, a)
        return [d] * len(self.records)

    @property
    def dictionaries_checked(self):
        """Whether the dictionaries reads return were checked once already."""
        return self._reader is None and self._codes_schema is not None

    @property
    def per_column(self):
        """Whether a column of a batch is read without the others' bodies:
        a file's batch is read in place, a stream's is copied whole first."""
        return self._reader is not None


class Compressed:
    """The batches of a reader with compressed files: each a RecordBatch
    already in memory (uncompressed files) or a (CompressedSource, index)
    read on demand; the cache of decompressed columns."""

    def __init__(self, pa, schema, entries, starts, cache_bytes, sources):
        self.pa, self.schema, self.entries = pa, schema, entries
        self.starts = starts
        self.row_starts = _columns.RowStarts(starts)
        self._index = _dictionaries.Bins(self.row_starts, starts)
        self.cache_bytes = int(cache_bytes)
        if self.cache_bytes < 0:
            raise ValueError(f"cache_bytes must be at least 0; got {cache_bytes}")
        self.sources = sources
        self._cache = collections.OrderedDict()  # (batch, column) -> array
        self._sizes = {}
        self._held = 0
        self._plans = collections.OrderedDict()  # (touched, selected) -> plan
        self._users = {}  # (batch, column) -> the plans over it
        self._lock = threading.Lock()
        # Top-level dictionary column -> its dictionary unified over every
        # batch (None where all batches share one), so that a take of some
        # batches gives pyarrow's codes for the whole table.
        self._whole = {}
        self._whole_lock = threading.Lock()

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

    def drop_cache(self):
        """Forget every decompressed column and the plans over them."""
        with self._lock:
            self._cache.clear()
            self._sizes.clear()
            self._plans.clear()
            self._users.clear()
            self._held = 0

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

        def load(task):
            g, fields = task
            source, k = self.entries[g]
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
                    if not source.dictionaries_checked:
                        _check_dictionary(self.pa, source.name, self.schema.field(i).name, k, a)
                return g, fields, arrays
            # Which column: each read alone.
            for i in fields if len(fields) > 1 else ():
                try:
                    source.read(k, (i,))
                except (self.pa.ArrowException, OSError) as e:
                    error = e
                    fields = (i,)
                    break
            if len(fields) == 1:
                raise ValueError(f"{source.name}: column {self.schema.field(fields[0]).name!r} "
                                 f"batch {k}: a compressed buffer does not decompress: "
                                 f"{error}") from error
            raise ValueError(f"{source.name}: batch {k}: a compressed buffer does not "
                             f"decompress: {error}") from error

        if misses:
            # (batch, column) pairs where a column is read alone, when the
            # batches are too few to keep `threads` busy; else whole batches,
            # which read their bodies in place.
            tasks = []
            by_batch = len(misses) >= (threads or os.cpu_count() or 1)
            for g in misses:
                fields = tuple(sorted(set(misses[g])))
                if self.entries[g][0].per_column and not by_batch:
                    tasks += [(g, (i,)) for i in fields]
                else:
                    tasks.append((g, fields))
            loaded = _spread(load, tasks, threads)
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
                    for plan in list(self._users.get(key, ())):
                        self._drop_plan(plan)
        return out

    def take(self, selected, rows, threads, prefetch_distance, allocate):
        """The rows (int64, checked here) of the selected columns, as one
        RecordBatch's columns."""
        pa = self.pa
        # One thread for a small selection: a team costs more than it saves.
        team = threads if len(rows) > 1 << 16 else 1
        index = self._index
        run = _one_run(rows, int(self.starts[-1]))
        if run:
            # Rows of one ascending run are a slice of the batches they
            # span, copied by runs, not gathered row by row: a take of every
            # row of the 640 MB LZ4 file spent 0.35 s in the gather.
            first, last = np.searchsorted(self.starts, [rows[0], rows[-1]], "right") - 1
            touched = np.arange(first, last + 1)
        else:
            hit = _columns.batch_hits(rows, index.starts, index.first, index.shift)
            if hit is None:
                _columns.locate(self.row_starts, rows, team)  # refuses the row outside
            touched = np.flatnonzero(hit)
        if len(touched) == len(self.entries):
            # The rows' batches are needed no further: a take of every
            # batch gathers from the table itself.
            sub_starts, sub_rows = self.starts, rows
        elif run:
            sub_starts = self.starts[first:last + 2] - self.starts[first]
            sub_rows = rows - self.starts[first]
        else:
            bins = _columns.locate(self.row_starts, rows, team)
            # The touched batches as a table of their own: each row shifts
            # by the rows of the untouched batches before it.
            lengths = self.starts[touched + 1] - self.starts[touched]
            sub_starts = np.concatenate([[0], np.cumsum(lengths)]).astype(np.int64)
            shift = np.zeros(len(self.entries), np.int64)
            shift[touched] = self.starts[touched] - sub_starts[:-1]
            sub_rows = rows - shift[bins]
        plan, served, fallbacks = self._plan(tuple(touched.tolist()), tuple(selected),
                                                      sub_starts, threads)
        out = {}
        for i, column in fallbacks:
            taken = _fallback.take(pa, column, pa.array(sub_rows))
            out[i] = _fallback.detached(pa, taken, self.sources)
        if served:
            sub_rows = np.ascontiguousarray(sub_rows, np.int64)
            try:
                batch = (plan.slice(int(sub_rows[0]), 1, len(sub_rows), threads,
                                    prefetch_distance, allocate) if run else
                         plan.take(sub_rows, threads, prefetch_distance, allocate))
            except ValueError as e:
                renamed = self._renamed(e, touched)
                if renamed is None:
                    raise
                raise renamed from e
            for k, i in enumerate(served):
                out[i] = batch.column(k)
        schema = pa.schema([self.schema.field(i) for i in selected],
                           metadata=self.schema.metadata)
        return pa.Table.from_arrays([out[i] for i in selected], schema=schema)

    def _whole_dictionary(self, i):
        """The Unified of top-level dictionary column i over every batch of
        the table, None where one dictionary serves them all (or none can
        be unified), from the dictionaries alone: no record batch is
        decompressed for them."""
        with self._whole_lock:
            if i in self._whole:
                return self._whole[i]
            pa = self.pa
            field = self.schema.field(i)
            dictionaries = [e[0].dictionaries()[e[1]][i] if isinstance(e, tuple)
                            else e.column(i).dictionary for e in self.entries]
            u = None
            if not layout.one_dictionary(dictionaries):
                u = _dictionaries.unify(pa, field, [_Dictionary(d) for d in dictionaries])
            self._whole[i] = u
            return u

    def _plan(self, touched, selected, starts, threads):
        """The kernels' plan over the touched batches (rows numbered from
        `starts`) of the selected columns: (Columns, the served columns,
        the (column, ChunkedArray) pairs pyarrow takes).  Plans are kept
        while every column they read is in the cache: a take of a few rows
        mostly touches batches an earlier take touched, and building the
        layouts costs more than the gather."""
        key = (touched, selected)
        with self._lock:
            entry = self._plans.get(key)
            if entry is not None:
                self._plans.move_to_end(key)
                return entry
        pa = self.pa
        arrays = self._columns_of(list(touched), selected, threads)
        served, nodes, fallbacks = [], [], []
        for i in selected:
            field = self.schema.field(i)
            column = [arrays[g, i] for g in touched]
            batches = BufferBatches(field.name, column, [None] * len(column))
            whole = (self._whole_dictionary(i) if pa.types.is_dictionary(field.type)
                     else None)
            try:
                try:
                    if whole is None:
                        nodes.append(layout.build(pa, field.name, field.type, batches).native)
                    else:
                        nodes.append(layout.UnifiedNode(
                            pa, field.name, field.type, batches,
                            whole.over(np.asarray(touched, np.int64))).native)
                except ValueError as e:
                    renamed = self._renamed(e, touched)
                    if renamed is None:
                        raise
                    raise renamed from e
            except layout.Unsupported:
                # pyarrow's take trusts buffers and values alike.
                for g, array in zip(touched, column):
                    try:
                        array.validate(full=True)
                    except pa.ArrowException as e:
                        raise ValueError(f"{self._where(g, repr(field.name))} is damaged: "
                                         f"{e}") from e
                fallbacks.append((i, pa.chunked_array(column, field.type)))
                continue
            served.append(i)
        plan = None
        if served:
            fields = [self.schema.field(i) for i in served]
            plan = _columns.Columns(_columns.RowStarts(starts), nodes,
                                    pa.schema(fields, metadata=self.schema.metadata))
        entry = (plan, served, fallbacks)
        with self._lock:
            # Only over columns still cached: a plan holds its columns' memory.
            if all((g, i) in self._cache for g in touched for i in selected):
                self._plans[key] = entry
                for g in touched:
                    for i in selected:
                        self._users.setdefault((g, i), set()).add(key)
                while len(self._plans) > PLANS:
                    self._drop_plan(next(iter(self._plans)))
        return entry

    def _renamed(self, e, touched):
        """e, whose message names batch k of the touched batches, naming
        that batch's file and its batch there; None where it names none."""
        message = str(e)
        m = re.match(r"column (.*?) batch (\d+)", message)
        if isinstance(e, _columns.FileChangedError) or m is None or int(m.group(2)) >= len(touched):
            return None
        return ValueError(self._where(touched[int(m.group(2))], m.group(1)) + message[m.end():])

    def _where(self, g, name):
        """Batch g of the table as its file and batch there, and the column."""
        entry = self.entries[g]
        if isinstance(entry, tuple):
            source, k = entry
            return f"{source.name}: column {name} batch {k}"
        return f"column {name} batch {g} of the table"

    def _drop_plan(self, key):
        self._plans.pop(key, None)
        touched, selected = key
        for g in touched:
            for i in selected:
                users = self._users.get((g, i))
                if users is not None:
                    users.discard(key)
                    if not users:
                        del self._users[g, i]


class _Dictionary:
    """A dictionary in the place of the array carrying it, for unify()."""

    __slots__ = ("dictionary",)

    def __init__(self, dictionary):
        self.dictionary = dictionary


def _one_run(rows, total):
    """Whether rows (int64) are one ascending run of at least two rows
    inside [0, total): its ends are checked first, the order only then."""
    n = len(rows)
    if n < 2 or rows[0] < 0 or rows[-1] >= total or rows[-1] - rows[0] != n - 1:
        return False
    return bool((rows[1:] > rows[:-1]).all())


def _nested_dictionary(pa, t):
    """Whether a dictionary lies inside type t (not t itself)."""
    children = [t.field(j).type for j in range(t.num_fields)] if hasattr(t, "num_fields") \
        else []
    if pa.types.is_dictionary(t):
        children = [t.value_type]
    return any(pa.types.is_dictionary(c) or _nested_dictionary(pa, c) for c in children)


def _schema_message(pa, schema):
    """The bytes of schema's IPC stream message."""
    sink = pa.BufferOutputStream()
    pa.ipc.new_stream(sink, schema).close()
    data = sink.getvalue()
    start, end = _ipc.Layout(memoryview(data)).schema_message
    return data.slice(start, end - start)


def _empty_batch_message(pa, schema):
    """The bytes of a record batch message of no rows of schema."""
    sink = pa.BufferOutputStream()
    with pa.ipc.new_stream(sink, schema) as w:
        w.write_batch(pa.RecordBatch.from_arrays([pa.nulls(0, f.type) for f in schema],
                                                 schema=schema))
    data = sink.getvalue()
    b = _ipc.Layout(memoryview(data)).records()[0]
    return data.slice(b.message, b.message_end - b.message)


_pool = None
_pool_pid = None
_pool_lock = threading.Lock()


def _spread(fn, tasks, threads):
    """[fn(t) for t in tasks] on up to `threads` threads (0: one per CPU)
    of one pool kept for the process: starting threads per take costs more
    than decompressing a small column.  A forked child starts a pool of its
    own (the parent's threads are not in it)."""
    global _pool, _pool_pid
    cpus = os.cpu_count() or 1
    workers = min(len(tasks), threads or cpus, cpus)
    if workers <= 1:
        return [fn(t) for t in tasks]
    with _pool_lock:
        if _pool is None or _pool_pid != os.getpid():
            _pool, _pool_pid = ThreadPoolExecutor(cpus, thread_name_prefix="tarnwick-codec"), \
                os.getpid()
        pool = _pool
    results = [None] * len(tasks)
    turn = iter(range(len(tasks)))
    turn_lock = threading.Lock()

    def work():
        while True:
            with turn_lock:
                t = next(turn, None)
            if t is None:
                return
            results[t] = fn(tasks[t])

    futures = [pool.submit(work) for _ in range(workers)]
    wait(futures)  # no worker still writes once an error is raised
    for f in futures:
        f.result()
    return results


def _check_dictionary(pa, name, column, k, a):
    """Each read decompresses its own copy of a dictionary, whose buffers'
    sizes are known only now; the layout compares the copies before it
    checks any."""
    if pa.types.is_dictionary(a.type):
        _check_values(pa, name, column, k, a.dictionary)


def _check_values(pa, name, column, k, dictionary):
    try:
        dictionary.validate(full=True)
    except pa.ArrowException as e:
        raise ValueError(f"{name}: column {column!r} batch {k}: its dictionary is "
                         f"damaged: {e}") from e


def scan(pa, name, source):
    """The layout of source's bytes (a _columns.Source), and a
    CompressedSource when any batch is compressed; raises _ipc.Damaged."""
    data = pa.py_buffer(source.array())
    lay = _ipc.Layout(memoryview(data), source.descriptor)
    if not lay.compressed:
        return lay, None
    return lay, CompressedSource(pa, name, data, lay)
