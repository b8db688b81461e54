# The message headers a file's footer lists, decoded in one native pass.
#
# Decoded one at a time in Python, a batch's header cost about 28 us (54 ms
# for a file of 1,920 batches, more than a cold take of 10^3 rows from it).
# This pass makes exactly the reads and checks of reader/_ipc.py's
# `_message` and `_batch`, each bounded by its message's metadata; it only
# says which block it refused first, and the Python decoder then reads the
# file again to say why, so every refusal keeps one wording, written once.

from libc.string cimport memcpy
from libc.stdint cimport INT64_MIN, int8_t, uint32_t, uint64_t

cdef int64_t _ABSENT = INT64_MIN
cdef uint32_t _CONTINUATION = 0xFFFFFFFF


cdef struct _Flat:
    const uint8_t* data
    int64_t lo
    int64_t hi
    bint bad


cdef inline uint64_t _raw(_Flat* f, int64_t at, int n) noexcept nogil:
    # A read outside [lo, hi) marks the message bad and reads nothing; the
    # caller refuses the message before using what it decoded.
    cdef uint64_t v = 0
    if f.lo <= at and at <= f.hi - n:
        memcpy(&v, f.data + at, n)
    else:
        f.bad = True
    return v


cdef inline int64_t _deref(_Flat* f, int64_t at) noexcept nogil:
    return at + <int64_t><uint32_t>_raw(f, at, 4)


cdef inline int64_t _field(_Flat* f, int64_t table, int k) noexcept nogil:
    cdef int64_t vtable = table - <int64_t><int32_t><uint32_t>_raw(f, table, 4)
    if f.bad or 4 + 2 * k >= <int64_t>_raw(f, vtable, 2):
        return _ABSENT
    cdef int64_t off = <int64_t>_raw(f, vtable + 4 + 2 * k, 2)
    return table + off if off else _ABSENT


cdef inline int64_t _table(_Flat* f, int64_t table, int k) noexcept nogil:
    cdef int64_t at = _field(f, table, k)
    return _ABSENT if at == _ABSENT else _deref(f, at)


cdef inline uint64_t _scalar(_Flat* f, int64_t table, int k, int n) noexcept nogil:
    cdef int64_t at = _field(f, table, k)
    return 0 if at == _ABSENT else _raw(f, at, n)


cdef inline void _vector(_Flat* f, int64_t table, int k, int64_t* first,
                         int64_t* count) noexcept nogil:
    # Vectors of 16-byte structs (FieldNode, Buffer) only.
    first[0] = 0
    count[0] = 0
    cdef int64_t at = _field(f, table, k)
    if at == _ABSENT:
        return
    cdef int64_t v = _deref(f, at)
    cdef int64_t n = <int64_t><uint32_t>_raw(f, v, 4)
    if f.bad or n * 16 > f.hi - v - 4:
        f.bad = True
        return
    first[0] = v + 4
    count[0] = n


cdef inline uint32_t _raw_unbounded(const uint8_t* data, int64_t at) noexcept nogil:
    cdef uint32_t v
    memcpy(&v, data + at, 4)
    return v


cdef struct _Header:
    int64_t rows, body, body_length, message_end, dictionary_id
    int64_t nodes_at, nodes_n, buffers_at, buffers_n
    int8_t codec
    bint delta


cdef bint _decode_block(const uint8_t* data, int64_t size, const uint8_t* block,
                        uint8_t header_type, _Header* h) noexcept nogil:
    """False where _ipc.py's file reader refuses the block."""
    cdef int64_t offset, body_length, length, at, root, header, body, t, compression
    cdef int32_t meta
    cdef uint32_t first
    cdef int8_t code
    memcpy(&offset, block, 8)
    memcpy(&meta, block + 8, 4)
    memcpy(&body_length, block + 16, 8)
    if not (8 <= offset < size) or meta < 0 or body_length < 0 \
            or body_length > size - offset - meta:
        return False
    if offset + 4 > size:
        return False
    memcpy(&first, data + offset, 4)
    at = offset + 4
    if first == _CONTINUATION:
        if at + 4 > size:
            return False
        length = <int64_t><int32_t>_raw_unbounded(data, at)
        at += 4
    else:
        length = <int64_t>first
    if length <= 0 or length > size - at:
        return False
    cdef _Flat f
    f.data, f.lo, f.hi, f.bad = data, at, at + length, False
    root = _deref(&f, at)
    if <uint8_t>_scalar(&f, root, 1, 1) != header_type:
        return False
    header = _table(&f, root, 2)
    h.body_length = <int64_t>_scalar(&f, root, 3, 8)
    body = at + length
    if f.bad or h.body_length < 0 or h.body_length > size - body or header == _ABSENT:
        return False
    h.message_end = body + h.body_length
    if header_type == 3:
        h.dictionary_id, h.delta, t = 0, False, header
    else:
        h.dictionary_id = <int64_t>_scalar(&f, header, 0, 8)
        h.delta = _scalar(&f, header, 2, 1) != 0
        t = _table(&f, header, 1)
        if t == _ABSENT:
            return False
    h.rows = <int64_t>_scalar(&f, t, 0, 8)
    _vector(&f, t, 1, &h.nodes_at, &h.nodes_n)
    _vector(&f, t, 2, &h.buffers_at, &h.buffers_n)
    compression = _table(&f, t, 3)
    h.codec = -1
    if compression != _ABSENT:
        code = <int8_t>_scalar(&f, compression, 0, 1)
        if (code != 0 and code != 1) or <int8_t>_scalar(&f, compression, 1, 1) != 0:
            return False
        h.codec = code
    if f.bad:
        return False
    h.body = offset + meta
    h.body_length = min(h.body_length, body_length)
    return True


def decode_blocks(data, int64_t blocks_at, int64_t count, int header_type):
    """Decodes the `count` 24-byte blocks at byte blocks_at of `data` (a
    footer's vector, already bounded by the caller) and the message headers
    they point to, of type `header_type` (2 dictionary, 3 record batch).
    Returns (None, index of the first block refused) or (a dict of arrays:
    rows, body, body_length, message, message_end, codec (-1 for none),
    dictionary_id, delta, node_start and buffer_start (count + 1 each),
    nodes and buffers ((total, 2) int64), None)."""
    cdef HeldBuffer held = HeldBuffer(data)
    cdef const uint8_t* base = <const uint8_t*>held.view.buf
    cdef int64_t size = held.view.len
    if count < 0 or blocks_at < 0 or count > (size - blocks_at) // 24:
        raise ValueError("the blocks lie outside the data")
    cdef int64_t[::1] rows = np.empty(count, np.int64)
    cdef int64_t[::1] body = np.empty(count, np.int64)
    cdef int64_t[::1] body_length = np.empty(count, np.int64)
    cdef int64_t[::1] message = np.empty(count, np.int64)
    cdef int64_t[::1] message_end = np.empty(count, np.int64)
    cdef int8_t[::1] codec = np.empty(count, np.int8)
    cdef int64_t[::1] dictionary_id = np.empty(count, np.int64)
    cdef uint8_t[::1] delta = np.empty(count, np.uint8)
    cdef int64_t[::1] node_start = np.empty(count + 1, np.int64)
    cdef int64_t[::1] buffer_start = np.empty(count + 1, np.int64)
    cdef int64_t[::1] nodes_at = np.empty(count, np.int64)
    cdef int64_t[::1] buffers_at = np.empty(count, np.int64)
    cdef int64_t i, refused = -1
    cdef _Header h
    cdef uint8_t kind = <uint8_t>header_type
    with nogil:
        node_start[0] = 0
        buffer_start[0] = 0
        for i in range(count):
            if not _decode_block(base, size, base + blocks_at + 24 * i, kind, &h):
                refused = i
                break
            memcpy(&message[i], base + blocks_at + 24 * i, 8)
            rows[i], body[i], body_length[i] = h.rows, h.body, h.body_length
            message_end[i], codec[i] = h.message_end, h.codec
            dictionary_id[i], delta[i] = h.dictionary_id, h.delta
            nodes_at[i], buffers_at[i] = h.nodes_at, h.buffers_at
            node_start[i + 1] = node_start[i] + h.nodes_n
            buffer_start[i + 1] = buffer_start[i] + h.buffers_n
    if refused >= 0:
        del held
        return None, refused
    # The pairs copied out: the source may be unmapped later.
    cdef int64_t[:, ::1] nodes = np.empty((node_start[count], 2), np.int64)
    cdef int64_t[:, ::1] buffers = np.empty((buffer_start[count], 2), np.int64)
    with nogil:
        for i in range(count):
            if node_start[i + 1] > node_start[i]:
                memcpy(&nodes[node_start[i], 0], base + nodes_at[i],
                       16 * (node_start[i + 1] - node_start[i]))
            if buffer_start[i + 1] > buffer_start[i]:
                memcpy(&buffers[buffer_start[i], 0], base + buffers_at[i],
                       16 * (buffer_start[i + 1] - buffer_start[i]))
    del held
    return {"rows": rows.base, "body": body.base, "body_length": body_length.base,
            "message": message.base, "message_end": message_end.base,
            "codec": codec.base, "dictionary_id": dictionary_id.base,
            "delta": delta.base.view(bool), "node_start": node_start.base,
            "buffer_start": buffer_start.base, "nodes": nodes.base,
            "buffers": buffers.base}, None
