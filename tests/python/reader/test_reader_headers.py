"""The native pass over a file's batch headers against the Python decoder
it stands in for: on intact and randomly damaged files, it decodes the same
batches, and it refuses only files the Python decoder refuses (so every
refusal is worded by the Python decoder, which reads the file again)."""
import io
import struct

import numpy as np
import pyarrow as pa
import pytest

from tarnwick.reader import _ipc

from ipc_edit import IpcFile


def _file(table, **options):
    sink = io.BytesIO()
    with pa.ipc.new_file(sink, table.schema,
                         options=pa.ipc.IpcWriteOptions(**options)) as w:
        for batch in table.to_batches(max_chunksize=3):
            w.write_batch(batch)
    return sink.getvalue()


def _tables():
    nested = pa.table({"s": pa.array([{"x": i, "y": [i] * (i % 3)} for i in range(10)]),
                       "t": pa.array([str(i) for i in range(10)])})
    codes = pa.table({"d": pa.array(["a", "b", None, "a"] * 2).dictionary_encode(),
                      "v": pa.array(np.arange(8.0))})
    return {"nested": _file(nested), "dictionary": _file(codes),
            "lz4": _file(codes, compression="lz4"), "empty": _file(nested.slice(0, 0))}


FILES = _tables()
_OF = _ipc.BatchTable.of.__func__


def _decode(data, native, monkeypatch):
    """("ok", the batches as tuples) or ("refused", the message), and whether
    the Python decoder had to read any block."""
    python_reads = []
    monkeypatch.setattr(_ipc, "_NATIVE", native)
    monkeypatch.setattr(_ipc.BatchTable, "of",
                        classmethod(lambda cls, kind, b: python_reads.append(kind)
                                    or _OF(cls, kind, b)))
    try:
        lay = _ipc.Layout(memoryview(data))
    except _ipc.Damaged as e:
        return ("refused", str(e)), python_reads
    got = [(b.kind, b.where, b.length, b.body, b.body_length, b.message, b.message_end,
            b.codec, b.dictionary_id, b.delta, b.nodes.tolist(), b.buffers.tolist())
           for b in lay.batches]
    return ("ok", got, lay.compressed), python_reads


def _metadata_ranges(data):
    f = IpcFile(data)
    footer_len = struct.unpack_from("<i", data, len(data) - 10)[0]
    ranges = [(len(data) - 10 - footer_len, len(data) - 10)]
    for b in f.batches:
        offset, meta = struct.unpack_from("<qi", data, b.block_at)
        ranges.append((offset, offset + meta))
    return ranges


@pytest.mark.parametrize("name", sorted(FILES))
def test_native_headers_match_python_on_damaged_files(name, monkeypatch):
    data = FILES[name]
    intact, reads = _decode(data, True, monkeypatch)
    assert intact[0] == "ok" and not reads
    assert intact == _decode(data, False, monkeypatch)[0]
    rng = np.random.default_rng(sum(map(ord, name)))
    ranges = _metadata_ranges(data)
    refused = 0
    for _ in range(300):
        lo, hi = ranges[rng.integers(len(ranges))]
        at = int(rng.integers(lo, hi))
        damaged = bytearray(data)
        width = int(rng.choice([1, 2, 4, 8]))
        value = int(rng.choice([0, 1, 0x7F, 0xFF, -1, 2**31 - 1, -2**31, 2**40,
                                int(rng.integers(0, 256))]))
        piece = (value % 2**(8 * width)).to_bytes(width, "little")
        damaged[at:at + width] = piece[:len(damaged) - at]
        damaged = bytes(damaged)
        native, reads = _decode(damaged, True, monkeypatch)
        python = _decode(damaged, False, monkeypatch)[0]
        assert native == python
        # The native pass refuses nothing the Python decoder accepts.
        assert not (native[0] == "ok" and reads)
        refused += native[0] == "refused"
    assert refused > 10
