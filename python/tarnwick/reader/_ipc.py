"""The message headers of an Arrow IPC file or stream, read without
touching a message body: which batches there are, how many rows each holds,
where its body lies, its field nodes and buffers, and whether its buffers
are compressed.

pyarrow reads a batch only whole (and decompresses it while reading), does
not say where a file's blocks lie, and trusts a batch's field nodes: a
child whose length is negative, or a null count beyond its length, aborts
the process inside accessors such as StructArray.field().  Its own
Validate() reads the first and last offsets of every string and list
column, that is batch bodies, which opening never reads.  So the few
flatbuffer tables involved (Footer, Block, Message, RecordBatch,
DictionaryBatch, BodyCompression) are decoded here, every read bounded by
its message's metadata, and `check` holds each node's length and null
count against its parent and type and each buffer inside its batch's body,
before pyarrow builds any array.  Values (offsets, codes) are checked as a
take reads them; a compressed buffer's size is its size in the body, its
decompressed size is checked once decompressed.

The headers a file's footer lists are decoded by one native pass
(`_pageio.decode_blocks`), which makes the reads and checks of `_message`
and `_batch` below: about 28 us a batch here, 0.2 us there.  When it
refuses a block, the decoder here reads them all again and says why.
"""
import struct
import sys

import numpy as np

from tarnwick import _pageio

MAGIC = b"ARROW1"
CONTINUATION = 0xFFFFFFFF

# Message.header_type
SCHEMA, DICTIONARY_BATCH, RECORD_BATCH = 1, 2, 3
# BodyCompression.codec
CODECS = {0: "lz4", 1: "zstd"}
# Schema.endianness
BIG_ENDIAN = 1

_I8 = struct.Struct("<b").unpack_from
_U8 = struct.Struct("<B").unpack_from
_U16 = struct.Struct("<H").unpack_from
_I16 = struct.Struct("<h").unpack_from
_I32 = struct.Struct("<i").unpack_from
_U32 = struct.Struct("<I").unpack_from
_I64 = struct.Struct("<q").unpack_from
_BLOCK = struct.Struct("<qi4xq").unpack_from
_BLOCKS = np.dtype([("offset", "<i8"), ("meta", "<i4"), ("pad", "<i4"), ("body", "<i8")])


class Damaged(ValueError):
    """A header that does not decode, or metadata that no writer produces."""


class _Flat:
    """Bounded reads of the little-endian flatbuffer tables that lie in
    [lo, hi) of `data`: one message's metadata, or the footer."""

    __slots__ = ("data", "lo", "hi")

    def __init__(self, data, lo, hi):
        self.data, self.lo, self.hi = data, lo, hi

    def read(self, unpack, n, at):
        if not self.lo <= at <= self.hi - n:
            raise Damaged(f"a header field at byte {at} lies outside its metadata "
                          f"(bytes {self.lo} to {self.hi})")
        return unpack(self.data, at)[0]

    def deref(self, at):
        return at + self.read(_U32, 4, at)

    def field(self, table, k):
        """The position of field k of the table at `table`, or None."""
        vtable = table - self.read(_I32, 4, table)
        if 4 + 2 * k >= self.read(_U16, 2, vtable):
            return None
        off = self.read(_U16, 2, vtable + 4 + 2 * k)
        return table + off if off else None

    def scalar(self, table, k, unpack, n):
        at = self.field(table, k)
        return 0 if at is None else self.read(unpack, n, at)

    def table(self, table, k):
        at = self.field(table, k)
        return None if at is None else self.deref(at)

    def vector(self, table, k, width):
        """(first byte, count) of the vector of `width`-byte structs in
        field k; (0, 0) if absent."""
        at = self.field(table, k)
        if at is None:
            return 0, 0
        v = self.deref(at)
        count = self.read(_U32, 4, v)
        if count * width > self.hi - v - 4:
            raise Damaged(f"a vector of {count} entries at byte {v} runs past its metadata")
        return v + 4, count

    def pairs(self, table, k):
        """Field k, a vector of structs of two int64 (FieldNode, Buffer), as
        an (n, 2) array of its own (the source may be unmapped later)."""
        at, count = self.vector(table, k, 16)
        if not count:
            return np.empty((0, 2), np.int64)
        return np.frombuffer(self.data, "<i8", 2 * count, at).reshape(count, 2).astype(np.int64)


class Batch:
    """One record or dictionary batch: its rows, its body [body, body +
    body_length) in the source, the (offset, length) of its buffers within
    the body, its field nodes (length, null count), its codec (None when
    uncompressed), for a dictionary batch its id and whether it is a delta,
    and `where`, its name in messages."""

    __slots__ = ("kind", "length", "body", "body_length", "buffers", "nodes", "codec",
                 "dictionary_id", "delta", "message", "message_end", "where")


def _message(data, offset, size):
    """The message at offset: (its metadata, header type, header table, body
    start, body length); None at an end-of-stream marker or the end."""
    if offset + 4 > size:
        return None
    first = _U32(data, offset)[0]
    at = offset + 4
    if first == CONTINUATION:
        if at + 4 > size:
            raise Damaged(f"a message at byte {offset} is cut after its marker")
        length = _I32(data, at)[0]
        at += 4
    else:
        length = first  # before the continuation marker was introduced
    if length == 0:
        return None
    if length < 0 or length > size - at:
        raise Damaged(f"a message of {length} header bytes at byte {offset} runs past the end")
    f = _Flat(data, at, at + length)
    root = f.deref(at)
    header_type = f.scalar(root, 1, _U8, 1)
    header = f.table(root, 2)
    body_length = f.scalar(root, 3, _I64, 8)
    body = at + length
    if body_length < 0 or body_length > size - body:
        raise Damaged(f"the body of the message at byte {offset} ({body_length} bytes) runs "
                      "past the end")
    return f, header_type, header, body, body_length


def _batch(m, offset, where):
    f, header_type, header, body, body_length = m
    b = Batch()
    b.body, b.body_length, b.message, b.where = body, body_length, offset, where
    b.message_end = body + body_length
    if header is None:
        raise Damaged(f"the message at byte {offset} has no header")
    if header_type == RECORD_BATCH:
        b.kind, b.dictionary_id, b.delta = "record", None, False
        t = header
    else:
        b.kind = "dictionary"
        b.dictionary_id = f.scalar(header, 0, _I64, 8)
        b.delta = bool(f.scalar(header, 2, _U8, 1))
        t = f.table(header, 1)
        if t is None:
            raise Damaged(f"the dictionary batch at byte {offset} has no data")
    b.length = f.scalar(t, 0, _I64, 8)
    b.nodes = f.pairs(t, 1)
    b.buffers = f.pairs(t, 2)
    compression = f.table(t, 3)
    b.codec = None
    if compression is not None:
        code = f.scalar(compression, 0, _I8, 1)
        if code not in CODECS:
            raise Damaged(f"unknown compression codec {code}")
        if f.scalar(compression, 1, _I8, 1) != 0:
            raise Damaged("a body compression other than per-buffer")
        b.codec = CODECS[code]
    return b


def _where(kind, n):
    """Batch n of its kind as messages name it: record batches are counted
    apart from dictionary batches, as a file's footer lists them."""
    return f"batch {n}" if kind == "record" else f"dictionary batch {n}"


class BatchTable:
    """The batches of one kind ("record" or "dictionary") of a source as
    arrays, one entry a batch: what check() reads without a Batch object
    per batch.  `nodes` and `buffers` hold every batch's pairs end to end,
    batch i's at [node_start[i], node_start[i + 1]); `codec` is -1 for an
    uncompressed batch.  Indexing gives batch i as a Batch."""

    __slots__ = ("kind", "rows", "body", "body_length", "message", "message_end", "codec",
                 "dictionary_id", "delta", "node_start", "nodes", "buffer_start", "buffers",
                 "_made")

    def __init__(self, kind, arrays):
        self.kind = kind
        for k, v in arrays.items():
            setattr(self, k, v)
        self._made = None

    @classmethod
    def of(cls, kind, batches):
        def pairs(name):
            parts = [getattr(b, name) for b in batches]
            start = np.zeros(len(parts) + 1, np.int64)
            np.cumsum([len(p) for p in parts], out=start[1:])
            return start, (np.concatenate(parts) if parts else np.empty((0, 2), np.int64))

        column = lambda name, dtype: np.array([getattr(b, name) for b in batches], dtype)
        node_start, nodes = pairs("nodes")
        buffer_start, buffers = pairs("buffers")
        t = cls(kind, {"rows": column("length", np.int64), "body": column("body", np.int64),
                       "body_length": column("body_length", np.int64),
                       "message": column("message", np.int64),
                       "message_end": column("message_end", np.int64),
                       "codec": np.array([-1 if b.codec is None else _CODES[b.codec]
                                          for b in batches], np.int8),
                       "dictionary_id": np.array([b.dictionary_id or 0 for b in batches],
                                                 np.int64),
                       "delta": column("delta", bool), "node_start": node_start,
                       "nodes": nodes, "buffer_start": buffer_start, "buffers": buffers})
        t._made = list(batches)
        return t

    def __len__(self):
        return len(self.rows)

    def __getitem__(self, i):
        return self.all()[i]

    def all(self):
        if self._made is None:
            self._made = [self._batch(i) for i in range(len(self))]
        return self._made

    def _batch(self, i):
        b = Batch()
        b.kind, b.where = self.kind, _where(self.kind, i)
        b.length = int(self.rows[i])
        b.body, b.body_length = int(self.body[i]), int(self.body_length[i])
        b.message, b.message_end = int(self.message[i]), int(self.message_end[i])
        b.nodes = self.nodes[self.node_start[i]:self.node_start[i + 1]]
        b.buffers = self.buffers[self.buffer_start[i]:self.buffer_start[i + 1]]
        code = int(self.codec[i])
        b.codec = None if code < 0 else CODECS[code]
        if self.kind == "record":
            b.dictionary_id, b.delta = None, False
        else:
            b.dictionary_id, b.delta = int(self.dictionary_id[i]), bool(self.delta[i])
        return b


_CODES = {name: code for code, name in CODECS.items()}
# The native decoder copies the headers' little-endian integers as they lie.
_NATIVE = sys.byteorder == "little"


class Layout:
    """Every batch of one source, in reading order (dictionary batches
    before the record batches that use them): `format` is "file" or
    "stream", `schema_message` the (start, end) of a stream's schema
    message, and `compressed` whether any batch is."""

    def __init__(self, data, fd=-1):
        size = len(data)
        self._fd = fd
        self._batches = []
        self._tables = None
        self.schema_message = None
        self._counts = {"record": 0, "dictionary": 0}
        if size >= 12 and bytes(data[:6]) == MAGIC:
            self.format = "file"
            self._file(data, size)
        else:
            self.format = "stream"
            self._stream(data, size)
        if self._tables is None:
            self._tables = {kind: BatchTable.of(kind, [b for b in self._batches if b.kind == kind])
                            for kind in ("dictionary", "record")}
        self.compressed = any(bool((t.codec >= 0).any()) for t in self._tables.values())

    @property
    def batches(self):
        if self._batches is None:
            self._batches = self._tables["dictionary"].all() + self._tables["record"].all()
        return self._batches

    def table(self, kind):
        """The batches of one kind as a BatchTable."""
        return self._tables[kind]

    def records(self):
        return list(self._tables["record"].all())

    def _add(self, m, offset, kind):
        n = self._counts[kind]
        self._counts[kind] = n + 1
        where = _where(kind, n)
        try:
            b = _batch(m, offset, where)
        except Damaged as e:
            raise Damaged(f"{where}: {e}") from None
        return b

    def _stream(self, data, size):
        offset = 0
        while True:
            m = _message(data, offset, size)
            if m is None:
                return
            header_type, end = m[1], m[3] + m[4]
            if header_type == SCHEMA:
                if self.schema_message is not None:
                    raise Damaged(f"a second schema at byte {offset}")
                _native_order(m[0], m[2])
                self.schema_message = (offset, end)
            elif header_type in (RECORD_BATCH, DICTIONARY_BATCH):
                if self.schema_message is None:
                    raise Damaged("a batch before the schema")
                kind = "record" if header_type == RECORD_BATCH else "dictionary"
                try:
                    self._batches.append(self._add(m, offset, kind))
                except Damaged as e:
                    raise Damaged(f"{e} (the message at byte {offset})") from None
            offset = end

    def _file(self, data, size):
        if bytes(data[size - 6:]) != MAGIC:
            raise Damaged("no footer magic at the end")
        length = _I32(data, size - 10)[0]
        if length <= 0 or length > size - 18:
            raise Damaged(f"a footer of {length} bytes does not fit the file")
        f = _Flat(data, size - 10 - length, size - 10)
        footer = f.deref(f.lo)
        _native_order(f, f.table(footer, 1))
        tables = {}
        native = _NATIVE
        for k, kind, header_type in ((2, "dictionary", DICTIONARY_BATCH),
                                     (3, "record", RECORD_BATCH)):
            at, n = f.vector(footer, k, 24)
            _read_headers(data, self._fd, np.frombuffer(data, _BLOCKS, n, at))
            if native:
                arrays, _ = _pageio.decode_blocks(data, at, n, header_type)
                if arrays is not None:
                    tables[kind] = BatchTable(kind, arrays)
                    continue
                # The native pass refused a block: this decoder reads them
                # all again and says which check it fails.
                native = False
            tables[kind] = BatchTable.of(kind, [self._block(data, size, at, i, kind, header_type)
                                             for i in range(n)])
        self._tables, self._batches = tables, None

    def _block(self, data, size, at, i, kind, header_type):
        where = _where(kind, i)
        offset, meta, body_length = _BLOCK(data, at + 24 * i)
        if not 8 <= offset < size:
            raise Damaged(f"{where}: its block at byte {offset} lies outside the file")
        if meta < 0 or body_length < 0 or body_length > size - offset - meta:
            raise Damaged(f"{where}: its body ({body_length} bytes at {offset + meta}) "
                          "leaves the file")
        try:
            m = _message(data, offset, size)
        except Damaged as e:
            raise Damaged(f"{where}: {e}") from None
        if m is None:
            raise Damaged(f"{where}: no message at byte {offset}")
        if m[1] != header_type:
            raise Damaged(f"{where}: the {kind} block at byte {offset} holds a message "
                          f"of type {m[1]}")
        b = self._add(m, offset, kind)
        # pyarrow reads the body where the block says; both lengths must hold.
        b.body, b.body_length = offset + meta, min(b.body_length, body_length)
        return b


def _native_order(f, schema):
    """Refuses a schema that says its batches are big-endian: pyarrow swaps
    their bytes as it reads them, the kernels would copy them as they lie
    and return every value byte-swapped."""
    if schema is not None and f.scalar(schema, 0, _I16, 2) == BIG_ENDIAN:
        raise Damaged("its schema says big-endian: only little-endian files are read here")


_PROBE_RUNS = 8


def _read_headers(data, fd, blocks):
    """Makes the message headers the blocks point to resident and mapped
    before they are decoded: read one fault at a time, those of a cold 30 GB
    file in 1,900 batches took longer than a take of 10^3 rows."""
    if not len(blocks):
        return
    if fd < 0:
        # Bytes in memory, or a mapping of the caller's: no descriptor to
        # read through.
        _pageio.will_need(data, blocks["offset"], blocks["meta"])
        return
    size = len(data)
    offset, meta = blocks["offset"], blocks["meta"].astype(np.int64)
    # Blocks that leave the file are the decoders' to refuse, with the
    # batch named; here they are only left out.
    inside = (offset >= 0) & (offset < size) & (meta >= 0)
    if not inside.all():
        offset, meta = offset[inside], meta[inside]
    plan = _pageio.plan_ranges(offset, np.minimum(meta, size - offset))
    # Sparse whatever the share: dense would read the batch bodies between
    # the headers.  Nothing is read when every page is resident; headers
    # are evicted or resident together, so a few runs tell which.
    _pageio.prefetch(data, fd, plan, policy="sparse", probe_runs=_PROBE_RUNS)


def _shape(pa, t, parent, out):
    """Appends the nodes of type t in preorder, each as its parent (None at
    the top, else (parent node, the child rows each parent row needs, 0 for
    none)); returns the buffers of those nodes, or None for a type whose
    layout is not known here."""
    if isinstance(t, pa.BaseExtensionType):
        t = t.storage_type
    me = len(out)
    out.append(parent)
    kids = []
    if pa.types.is_null(t):
        buffers = 0
    elif pa.types.is_struct(t):
        buffers, kids = 1, [(t.field(i).type, 1) for i in range(t.num_fields)]
    elif pa.types.is_map(t):
        buffers, kids = 2, [(pa.struct([t.key_field, t.item_field]), 0)]
    elif pa.types.is_list(t) or pa.types.is_large_list(t):
        buffers, kids = 2, [(t.value_type, 0)]
    elif pa.types.is_fixed_size_list(t):
        buffers, kids = 1, [(t.value_type, t.list_size)]
    elif (pa.types.is_string(t) or pa.types.is_binary(t) or pa.types.is_large_string(t)
          or pa.types.is_large_binary(t)):
        buffers = 3
    elif pa.types.is_dictionary(t) or pa.types.is_boolean(t) or _fixed(t):
        buffers = 2
    else:
        return None
    for child, per_row in kids:
        n = _shape(pa, child, (me, per_row), out)
        if n is None:
            return None
        buffers += n
    return buffers


def _fixed(t):
    try:
        return t.bit_width > 0
    except ValueError:
        return False


def check(pa, layout, schema, num_batches=None):
    """Checks the field nodes and buffers of every dictionary and record
    batch of `layout` against `schema` (and, for a file, pyarrow's count of
    its record batches); raises Damaged naming the batch, and the column
    where the schema's layout is known here."""
    records = layout.table("record")
    if num_batches is not None and len(records) != num_batches:
        raise Damaged(f"the footer lists {len(records)} record batches, "
                      f"pyarrow read {num_batches}")
    # Dictionaries: their types are not matched to their batches here, so
    # only what holds for every node; they are validated whole before use.
    _check_each(layout.table("dictionary").all())
    if not len(records):
        return
    parents, names, n_buffers = [], [], 0
    for i, field in enumerate(schema):
        try:
            name = field.name
        except UnicodeDecodeError:
            raise Damaged(f"the name of the schema's field {i} is not UTF-8") from None
        first = len(parents)
        n = _shape(pa, field.type, None, parents)
        if n is None:
            _check_each(records.all())
            return
        names += [name] * (len(parents) - first)
        n_buffers += n
    counts = ((np.diff(records.node_start) != len(parents))
              | (np.diff(records.buffer_start) != n_buffers))
    if counts.any():
        b = records[int(np.flatnonzero(counts)[0])]
        raise Damaged(f"{b.where}: {len(b.nodes)} field nodes and {len(b.buffers)} "
                      f"buffers for a schema of {len(parents)} and {n_buffers}")
    rows, bodies = records.rows, records.body_length
    nodes = records.nodes.reshape(len(rows), len(parents), 2)
    buffers = records.buffers.reshape(len(rows), n_buffers, 2)
    lengths = nodes[..., 0]
    bad = _bad_nodes(nodes)
    top = np.array([p is None for p in parents], bool)
    bad |= top & (lengths != rows[:, None])
    for k, p in enumerate(parents):
        if p is not None and p[1] > 0:
            # child >= parent * per_row, without the product's overflow
            bad[:, k] |= lengths[:, k] // p[1] < lengths[:, p[0]]
    _raise_rows(records, rows)
    if bad.any():
        b, k = (int(x[0]) for x in np.nonzero(bad))
        _raise_node(records[b], k, f"column {names[k]!r} ")
    _raise_buffers(records, buffers, bodies)


def _bad_nodes(nodes):
    lengths, nulls = nodes[..., 0], nodes[..., 1]
    return (lengths < 0) | (nulls < 0) | (nulls > lengths)


def _check_each(batches):
    """What holds for any batch, its type unknown: every node's null count
    within its length, the first node's length the batch's rows (it is the
    first column's), every buffer inside the body."""
    if not batches:
        return
    rows = np.array([b.length for b in batches], np.int64)
    _raise_rows(batches, rows)
    for b in batches:
        bad = _bad_nodes(b.nodes)
        if len(b.nodes):
            bad[0] |= b.nodes[0, 0] != b.length
        if bad.any():
            _raise_node(b, int(np.flatnonzero(bad)[0]), "")
        _raise_buffers([b], b.buffers[None], np.array([b.body_length], np.int64))


def _raise_rows(batches, rows):
    if (rows < 0).any():
        b = batches[int(np.flatnonzero(rows < 0)[0])]
        raise Damaged(f"{b.where}: a batch of {b.length} rows")


def _raise_node(b, k, column):
    length, nulls = (int(x) for x in b.nodes[k])
    raise Damaged(f"{b.where}: {column}field node {k} holds {length} rows with {nulls} nulls, "
                  f"which its batch ({b.length} rows) and its type do not allow")


def _raise_buffers(batches, buffers, bodies):
    """buffers: batches x buffers x (offset, size) within bodies."""
    starts, sizes = buffers[..., 0], buffers[..., 1]
    outside = (starts < 0) | (sizes < 0) | (starts > bodies[:, None] - sizes)
    if outside.any():
        b, k = (int(x[0]) for x in np.nonzero(outside))
        raise Damaged(f"{batches[b].where}: buffer {k} ({sizes[b, k]} bytes at {starts[b, k]}) "
                      f"lies outside its body of {bodies[b]} bytes")
