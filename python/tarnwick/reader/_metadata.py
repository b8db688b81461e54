"""The field nodes and buffer ranges of an IPC file's batches, read from its
metadata and checked before pyarrow builds any array of them.

pyarrow trusts a batch's field nodes: a child whose length is negative, or
a null count beyond its length, aborts the process inside accessors such
as StructArray.field().  Its own Validate() reads the first and last
offsets of every string and list column, that is batch bodies, which
opening never reads.  So the metadata is read here, with every position
bounded: each node's length and null count against its parent and type,
each buffer inside its batch's body.  Values (offsets, codes) are checked
as a take reads them.
"""
import struct

import numpy as np

# Message header types of the IPC flatbuffers.
_DICTIONARY_BATCH, _RECORD_BATCH = 2, 3
_CONTINUATION = 0xFFFFFFFF


class Damaged(ValueError):
    """Metadata that no writer produces."""


_I32 = struct.Struct("<i").unpack_from
_U32 = struct.Struct("<I").unpack_from
_U16 = struct.Struct("<H").unpack_from
_U8 = struct.Struct("<B").unpack_from
_I64 = struct.Struct("<q").unpack_from
_BLOCK = struct.Struct("<qi4xq").unpack_from


class _Flat:
    """Bounded reads of little-endian flatbuffer tables in a byte buffer."""

    def __init__(self, data):
        self.data = data
        self.size = len(data)

    def read(self, unpack, n, at):
        if not 0 <= at <= self.size - n:
            raise Damaged(f"metadata points at byte {at}, outside the file")
        return unpack(self.data, at)

    def field(self, table, k):
        """The position of field k of the table at `table`, or None."""
        vtable = table - self.read(_I32, 4, table)[0]
        if 4 + 2 * k >= self.read(_U16, 2, vtable)[0]:
            return None
        off = self.read(_U16, 2, vtable + 4 + 2 * k)[0]
        return table + off if off else None

    def deref(self, at):
        return at + self.read(_U32, 4, at)[0]

    def vector(self, table, k, item_size):
        """(position, count) of the vector field k of a table; (0, 0) if absent."""
        at = self.field(table, k)
        if at is None:
            return 0, 0
        v = self.deref(at)
        count = self.read(_U32, 4, v)[0]
        if count * item_size > self.size - v - 4:
            raise Damaged(f"a vector of {count} entries at byte {v} leaves the file")
        return v + 4, count

    def pairs(self, at, count):
        """count structs of two int64 at `at` (FieldNode, Buffer), as rows."""
        if not count:
            return np.empty((0, 2), np.int64)
        return np.frombuffer(self.data, "<i8", 2 * count, at).reshape(-1, 2)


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


def check(pa, data, schema, num_batches):
    """Checks the field nodes and buffers of every dictionary and record
    batch of the IPC file `data` (a uint8 array) of `schema`; raises
    Damaged naming the batch (and the column where the schema is known)."""
    f = _Flat(data)
    end = f.size - 10  # the footer's length, then the magic
    footer = end - f.read(_I32, 4, end)[0]
    root = f.deref(footer)
    blocks = {}
    for k, kind in ((2, _DICTIONARY_BATCH), (3, _RECORD_BATCH)):
        at, count = f.vector(root, k, 24)
        blocks[kind] = [at + 24 * i for i in range(count)]
    if len(blocks[_RECORD_BATCH]) != num_batches:
        raise Damaged(f"the footer lists {len(blocks[_RECORD_BATCH])} record batches, "
                      f"pyarrow read {num_batches}")
    # Dictionaries: their types are not matched to their batches here, so
    # only what holds for every node; they are validated whole before use.
    for i, block in enumerate(blocks[_DICTIONARY_BATCH]):
        _check(*_batch(f, block, _DICTIONARY_BATCH, f"dictionary batch {i}"),
               [f"dictionary batch {i}"])
    parents, names, n_buffers = [], [], 0
    for field in schema:
        first = len(parents)
        n = _shape(pa, field.type, None, parents)
        if n is None:
            parents = None
            break
        names += [field.name] * (len(parents) - first)
        n_buffers += n
    parsed = [_batch(f, block, _RECORD_BATCH, f"batch {i}")
              for i, block in enumerate(blocks[_RECORD_BATCH])]
    if not parsed:
        return
    wheres = [f"batch {i}" for i in range(len(parsed))]
    if parents is None or any(len(p[2]) != len(parents) or len(p[3]) != n_buffers
                              for p in parsed):
        for i, p in enumerate(parsed):
            if parents is not None:
                raise Damaged(f"batch {i}: {len(p[2])} field nodes and {len(p[3])} buffers "
                              f"for a schema of {len(parents)} and {n_buffers}")
            _check(*p, [f"batch {i}"])
        return
    rows, bodies, nodes, buffers = (np.array([p[k] for p in parsed]) for k in range(4))
    _check(rows, bodies, nodes, buffers, wheres, parents, names)


def _batch(f, block, kind, where):
    """(rows, body length, field nodes, buffers) of the batch at a footer
    block."""
    try:
        offset, meta, body_length = f.read(_BLOCK, 24, block)
        at = offset + (8 if f.read(_U32, 4, offset)[0] == _CONTINUATION else 4)
        message = f.deref(at)
        header_type = f.field(message, 1)
        header = f.field(message, 2)
        if header_type is None or header is None or f.read(_U8, 1, header_type)[0] != kind:
            raise Damaged("its message is not a batch")
        header = f.deref(header)
        if kind == _DICTIONARY_BATCH:
            data = f.field(header, 1)
            if data is None:
                raise Damaged("its message holds no batch")
            header = f.deref(data)
        length_at = f.field(header, 0)
        length = f.read(_I64, 8, length_at)[0] if length_at is not None else 0
        nodes = f.pairs(*f.vector(header, 1, 16))
        buffers = f.pairs(*f.vector(header, 2, 16))
    except Damaged as e:
        raise Damaged(f"{where}: {e}") from None
    body = offset + meta
    if not (0 <= offset and 0 <= meta and 0 <= body_length <= f.size - body):
        raise Damaged(f"{where}: its body ({body_length} bytes at {body}) leaves the file")
    return length, body_length, nodes, buffers


def _check(rows, bodies, nodes, buffers, wheres, parents=None, names=None):
    """One batch, or many of one layout stacked (nodes: batches x nodes x 2),
    whose node k has parent parents[k] (see _shape) and column names[k]."""
    rows, bodies = np.atleast_1d(rows), np.atleast_1d(bodies)
    nodes = nodes.reshape(len(rows), -1, 2)
    buffers = buffers.reshape(len(rows), -1, 2)
    lengths, nulls = nodes[..., 0], nodes[..., 1]
    bad = (lengths < 0) | (nulls < 0) | (nulls > lengths) | (rows < 0)[:, None]
    if parents is not None:
        top = np.array([p is None for p in parents])
        bad |= top & (lengths != rows[:, None])
        for k, p in enumerate(parents):
            if p is not None and p[1] > 0:
                # child >= parent * per_row, without the product's overflow
                bad[:, k] |= lengths[:, k] // p[1] < lengths[:, p[0]]
    if bad.any():
        b, k = (int(x[0]) for x in np.nonzero(bad))
        column = f"column {names[k]!r} " if names is not None else ""
        raise Damaged(f"{wheres[b]}: {column}field node {k} holds {lengths[b, k]} rows with "
                      f"{nulls[b, k]} nulls, which its batch ({rows[b]} rows) and its type "
                      "do not allow")
    starts, sizes = buffers[..., 0], buffers[..., 1]
    outside = (starts < 0) | (sizes < 0) | (starts > bodies[:, None] - sizes)
    if outside.any():
        b, k = (int(x[0]) for x in np.nonzero(outside))
        raise Damaged(f"{wheres[b]}: buffer {k} ({sizes[b, k]} bytes at {starts[b, k]}) lies "
                      f"outside its body of {bodies[b]} bytes")
