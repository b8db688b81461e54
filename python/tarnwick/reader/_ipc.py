"""The message headers of an Arrow IPC file or stream, read without
touching a message body: which batches there are, how many rows each holds,
where its body lies and whether its buffers are compressed.

pyarrow reads a batch only whole (and decompresses it while reading), and
does not say where a file's blocks lie; these headers are what the reader
needs before any batch is read.  Only the few flatbuffer tables involved are
decoded here (Footer, Block, Message, RecordBatch, DictionaryBatch,
BodyCompression), each bounds-checked, so that a damaged header is a
ValueError and never a read outside the bytes.
"""
import struct

import numpy as np

MAGIC = b"ARROW1"
CONTINUATION = 0xFFFFFFFF

# Message.header_type
SCHEMA, DICTIONARY_BATCH, RECORD_BATCH = 1, 2, 3
# BodyCompression.codec
CODECS = {0: "lz4", 1: "zstd"}


class Damaged(ValueError):
    """A header that does not decode."""


class _Table:
    """One flatbuffer table of `data` at `pos`: fields by index, each read
    checked against the bytes."""

    __slots__ = ("data", "pos", "vt", "vt_size")

    def __init__(self, data, pos):
        self.data = data
        self.pos = pos
        (soffset,) = _unpack(data, "<i", pos)
        self.vt = pos - soffset
        (self.vt_size,) = _unpack(data, "<H", self.vt)

    def _field(self, k):
        at = 4 + 2 * k
        if at + 2 > self.vt_size:
            return 0
        (off,) = _unpack(self.data, "<H", self.vt + at)
        return off

    def scalar(self, k, fmt, default=0):
        off = self._field(k)
        return default if off == 0 else _unpack(self.data, fmt, self.pos + off)[0]

    def _target(self, k):
        off = self._field(k)
        if off == 0:
            return None
        (rel,) = _unpack(self.data, "<I", self.pos + off)
        return self.pos + off + rel

    def table(self, k):
        at = self._target(k)
        return None if at is None else _Table(self.data, at)

    def structs(self, k, width):
        """A vector of structs of `width` bytes, as (count, first byte)."""
        at = self._target(k)
        if at is None:
            return 0, 0
        (n,) = _unpack(self.data, "<I", at)
        if at + 4 + n * width > len(self.data):
            raise Damaged(f"a vector of {n} entries runs past its {len(self.data)}-byte header")
        return n, at + 4


def _unpack(data, fmt, pos):
    size = struct.calcsize(fmt)
    if pos < 0 or pos + size > len(data):
        raise Damaged(f"a header field at byte {pos} lies outside its {len(data)} bytes")
    return struct.unpack_from(fmt, data, pos)


def _root(data):
    (pos,) = _unpack(data, "<I", 0)
    return _Table(data, pos)


class Batch:
    """One record or dictionary batch: its rows, its body [body, body +
    body_length) in the source, the (offset, length) of its buffers within
    the body, its field nodes (length, null count), its codec (None when
    uncompressed) and, for a dictionary batch, its id and whether it is a
    delta."""

    __slots__ = ("kind", "length", "body", "body_length", "buffers", "nodes", "codec",
                 "dictionary_id", "delta", "message", "message_end")

    def ends(self):
        return self.body + self.body_length


def _pairs(t, k):
    """Field k of t, a vector of structs of two int64 (FieldNode, Buffer),
    as an (n, 2) array."""
    n, at = t.structs(k, 16)
    if n == 0:
        return np.empty((0, 2), np.int64)
    return np.frombuffer(t.data, "<i8", 2 * n, at).reshape(n, 2).astype(np.int64)


def _record_batch(t, b):
    b.length = t.scalar(0, "<q")
    b.nodes = _pairs(t, 1)
    b.buffers = _pairs(t, 2)
    compression = t.table(3)
    b.codec = None
    if compression is not None:
        code = compression.scalar(0, "<b")
        if code not in CODECS:
            raise Damaged(f"unknown compression codec {code}")
        if compression.scalar(1, "<b") != 0:
            raise Damaged("a body compression other than per-buffer")
        b.codec = CODECS[code]
    if b.length < 0 or (b.nodes < 0).any() or (b.buffers < 0).any():
        raise Damaged("negative lengths or offsets in a batch header")
    # The first node is the first column's: its rows are the batch's.
    if len(b.nodes) and b.nodes[0, 0] != b.length:
        raise Damaged(f"a batch of {b.length} rows whose first column holds {b.nodes[0, 0]}")
    if len(b.buffers) and (b.buffers[:, 0] > b.body_length - b.buffers[:, 1]).any():
        raise Damaged(f"a buffer lies outside its {b.body_length}-byte body")


def _message(data, offset, size):
    """The message at offset: (header type, header table, body start, body
    length, end of message); None at an end-of-stream marker or the end."""
    if offset + 4 > size:
        return None
    (first,) = _unpack(data, "<I", offset)
    at = offset + 4
    if first == CONTINUATION:
        (length,) = _unpack(data, "<i", at)
        at += 4
    else:
        length = first  # before the continuation marker was introduced
    if length == 0:
        return None
    if length < 0 or at + length > size:
        raise Damaged(f"a message of {length} header bytes at byte {offset} runs past the end")
    meta = bytes(data[at:at + length])
    message = _root(meta)
    header_type = message.scalar(1, "<B")
    header = message.table(2)
    body_length = message.scalar(3, "<q")
    body = at + length
    if body_length < 0 or body + body_length > size:
        raise Damaged(f"the body of the message at byte {offset} ({body_length} bytes) runs "
                      "past the end")
    return header_type, header, body, body_length, body + body_length


def _batch(header_type, header, body, body_length, offset):
    b = Batch()
    b.body, b.body_length, b.message = body, body_length, offset
    b.message_end = body + body_length
    if header is None:
        raise Damaged(f"the message at byte {offset} has no header")
    if header_type == RECORD_BATCH:
        b.kind, b.dictionary_id, b.delta = "record", None, False
        _record_batch(header, b)
    else:
        b.kind = "dictionary"
        b.dictionary_id = header.scalar(0, "<q")
        b.delta = bool(header.scalar(2, "<B"))
        data = header.table(1)
        if data is None:
            raise Damaged(f"the dictionary batch at byte {offset} has no data")
        _record_batch(data, b)
    return b


class Layout:
    """Every batch of one source, in reading order (dictionary batches
    before the record batches that use them): `format` is "file" or
    "stream", `schema_end` the end of the schema message (a stream's), and
    `compressed` whether any batch is."""

    def __init__(self, data):
        size = len(data)
        self.batches = []
        self.schema_message = None
        if size >= 12 and bytes(data[:6]) == MAGIC:
            self.format = "file"
            self._file(data, size)
        else:
            self.format = "stream"
            self._stream(data, size)
        self.compressed = any(b.codec is not None for b in self.batches)

    def records(self):
        return [b for b in self.batches if b.kind == "record"]

    def _stream(self, data, size):
        offset = 0
        while True:
            m = _message(data, offset, size)
            if m is None:
                return
            header_type, header, body, body_length, end = m
            if header_type == SCHEMA:
                if self.schema_message is not None:
                    raise Damaged(f"a second schema at byte {offset}")
                self.schema_message = (offset, end)
            elif header_type in (RECORD_BATCH, DICTIONARY_BATCH):
                if self.schema_message is None:
                    raise Damaged("a batch before the schema")
                self.batches.append(_batch(header_type, header, body, body_length, offset))
            offset = end

    def _file(self, data, size):
        if bytes(data[size - 6:]) != MAGIC:
            raise Damaged("no footer magic at the end")
        (length,) = _unpack(data, "<i", size - 10)
        if length <= 0 or length > size - 18:
            raise Damaged(f"a footer of {length} bytes does not fit the file")
        footer = _root(bytes(data[size - 10 - length:size - 10]))
        blocks = []
        for k, kind in ((2, "dictionary"), (3, "record")):
            n, at = footer.structs(k, 24)
            for i in range(n):
                offset, _, _ = struct.unpack_from("<qi4xq", footer.data, at + 24 * i)
                blocks.append((offset, kind))
        for offset, kind in blocks:
            if offset < 8 or offset >= size:
                raise Damaged(f"a block at byte {offset} lies outside the file")
            m = _message(data, offset, size)
            if m is None:
                raise Damaged(f"no message at byte {offset}")
            header_type, header, body, body_length, _ = m
            if header_type != (RECORD_BATCH if kind == "record" else DICTIONARY_BATCH):
                raise Damaged(f"the {kind} block at byte {offset} holds a message of type "
                              f"{header_type}")
            self.batches.append(_batch(header_type, header, body, body_length, offset))
