"""Where an IPC file's or stream's metadata lies, for tests that damage it
on purpose: the field nodes (length, null count) and buffers (offset, size)
of every record batch and dictionary batch, found through a file's footer
or by walking a stream's messages.

    f = IpcFile(data)
    f.batches[0].nodes[2].length_at   # byte position of node 2's length
    f.set(f.batches[0].nodes[2].length_at, -1)
"""
import struct
from dataclasses import dataclass, field

import pyarrow as pa


def _u32(data, at):
    return struct.unpack_from("<I", data, at)[0]


def _table_field(data, table, k):
    """The position of field k of the flatbuffer table at `table`, or None."""
    vtable = table - struct.unpack_from("<i", data, table)[0]
    vsize = struct.unpack_from("<H", data, vtable)[0]
    if 4 + 2 * k >= vsize:
        return None
    off = struct.unpack_from("<H", data, vtable + 4 + 2 * k)[0]
    return table + off if off else None


def _deref(data, at):
    return at + _u32(data, at)


def _vector(data, table, k, item_size):
    at = _table_field(data, table, k)
    if at is None:
        return []
    v = _deref(data, at)
    return [v + 4 + i * item_size for i in range(_u32(data, v))]


@dataclass
class Node:
    length_at: int
    null_count_at: int


@dataclass
class Buffer:
    offset_at: int
    size_at: int
    offset: int      # in the file
    size: int


@dataclass
class Batch:
    dictionary: bool
    block_at: int    # its footer block (offset, metadata length, body length); None in a stream
    nodes: list = field(default_factory=list)
    buffers: list = field(default_factory=list)


class IpcFile:
    def __init__(self, data):
        self.data = bytearray(data)
        d = self.data
        self.batches = []
        if not d.startswith(b"ARROW1"):
            self._stream()
            return
        footer_len = struct.unpack_from("<i", d, len(d) - 10)[0]
        footer = len(d) - 10 - footer_len
        root = footer + _u32(d, footer)
        for k, is_dict in ((2, True), (3, False)):
            for block in _vector(d, root, k, 24):
                offset, meta_len = struct.unpack_from("<qi", d, block)
                self.batches.append(self._batch(offset, meta_len, is_dict, block))

    def _stream(self):
        d, offset = self.data, 0
        while offset + 8 <= len(d) and _u32(d, offset) == 0xFFFFFFFF:
            meta_len = struct.unpack_from("<i", d, offset + 4)[0]
            if meta_len == 0:
                return
            message = offset + 8 + _u32(d, offset + 8)
            kind = d[_table_field(d, message, 1)]
            at = _table_field(d, message, 3)
            body_length = 0 if at is None else struct.unpack_from("<q", d, at)[0]
            if kind in (2, 3):
                self.batches.append(self._batch(offset, 8 + meta_len, kind == 2, None))
            offset += 8 + meta_len + body_length

    def _batch(self, offset, meta_len, is_dict, block):
        d = self.data
        at = offset + (8 if _u32(d, offset) == 0xFFFFFFFF else 4)
        message = at + _u32(d, at)
        header = _deref(d, _table_field(d, message, 2))
        if is_dict:
            header = _deref(d, _table_field(d, header, 1))
        body = offset + meta_len
        batch = Batch(is_dict, block)
        for n in _vector(d, header, 1, 16):
            batch.nodes.append(Node(n, n + 8))
        for b in _vector(d, header, 2, 16):
            off, size = struct.unpack_from("<qq", d, b)
            batch.buffers.append(Buffer(b, b + 8, body + off, size))
        return batch

    def set(self, at, value, fmt="<q"):
        struct.pack_into(fmt, self.data, at, value)

    def bytes(self):
        return bytes(self.data)


def buffer_counts(t):
    """Each node of type t in preorder as (node name suffix, buffers in IPC)."""
    if pa.types.is_null(t):
        return [("", 0)]
    if pa.types.is_dictionary(t):
        return [("", 2)]
    if pa.types.is_struct(t):
        out = [("", 1)]
        for i in range(t.num_fields):
            out += [(f".{t.field(i).name}{s}", n) for s, n in buffer_counts(t.field(i).type)]
        return out
    if pa.types.is_map(t):
        entries = pa.struct([t.key_field, t.item_field])
        return [("", 2)] + [(".entries" + s, n) for s, n in buffer_counts(entries)]
    if pa.types.is_fixed_size_list(t):
        return [("", 1)] + [(".item" + s, n) for s, n in buffer_counts(t.value_type)]
    if pa.types.is_list(t) or pa.types.is_large_list(t):
        return [("", 2)] + [(".item" + s, n) for s, n in buffer_counts(t.value_type)]
    if (pa.types.is_string(t) or pa.types.is_binary(t) or pa.types.is_large_string(t)
            or pa.types.is_large_binary(t)):
        return [("", 3)]
    return [("", 2)]


def layout(schema):
    """Every node of a record batch of schema in preorder: (name, its node
    index, its first buffer index, its buffer count)."""
    out, node, buf = [], 0, 0
    for f in schema:
        for suffix, n in buffer_counts(f.type):
            out.append((f.name + suffix, node, buf, n))
            node += 1
            buf += n
    return out
