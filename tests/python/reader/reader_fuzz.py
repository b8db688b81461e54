"""Corrupted-file fuzz of the reader, run as a child process by
test_reader_fuzz.py: every case must end in a result that passes pyarrow's
full validation (but for UTF-8, which takes do not check) or in a
ValueError, never in a crash.  Half the cases flip bytes; the other half
write hostile values into the metadata (field nodes' lengths and null
counts, buffers' offsets and sizes) and into dictionaries' offsets and the
batches' dictionary codes.

    python reader_fuzz.py SEED CASES [file|stream|lz4|zstd-stream]
"""
import os
import sys
import tempfile
import warnings

import numpy as np
import pyarrow as pa

import tarnwick
from arrow_data import random_table, write_batches
from ipc_edit import IpcFile, layout

TYPES = [pa.int64(), pa.int16(), pa.bool_(), pa.string(), pa.large_binary(),
         pa.list_(pa.int32()), pa.large_list(pa.string()), pa.list_(pa.int8(), 2),
         pa.struct([("a", pa.float64()), ("b", pa.string())]),
         pa.dictionary(pa.int8(), pa.string()), pa.decimal128(20, 2),
         pa.map_(pa.string(), pa.int32()), pa.dictionary(pa.int32(), pa.string())]

# What a damaged file may raise: the reader's ValueError naming the file, or
# the column and batch; never pyarrow's own errors.
EXPECTED = ValueError


def hostile(rng, current, bits=64):
    near = [current - 1, current + 1, current * 2 + 1, -current - 1]
    far = [-1, 0, 1, 2**31 - 1, -2**31, 2 * 10**9, -2 * 10**9]
    if bits == 64:
        far += [2**31, 2**62, 2**63 - 1, -2**63]
    lo, hi = -2**(bits - 1), 2**(bits - 1) - 1
    return int(np.clip(rng.choice(near + far), lo, hi))


def corrupt_metadata(good, rng, schema):
    f = IpcFile(good)
    records = [b for b in f.batches if not b.dictionary]
    dictionaries = [b for b in f.batches if b.dictionary]
    what = rng.integers(0, 4)
    for _ in range(rng.integers(1, 3)):
        if what == 0:
            b = f.batches[rng.integers(len(f.batches))]
            node = b.nodes[rng.integers(len(b.nodes))]
            at = node.length_at if rng.random() < 0.6 else node.null_count_at
            f.set(at, hostile(rng, int.from_bytes(f.data[at:at + 8], "little", signed=True)))
        elif what == 1:
            b = f.batches[rng.integers(len(f.batches))]
            buf = b.buffers[rng.integers(len(b.buffers))]
            at = buf.size_at if rng.random() < 0.6 else buf.offset_at
            f.set(at, hostile(rng, buf.size))
        elif what == 2:
            # A string dictionary's offsets: its second buffer.
            buf = dictionaries[rng.integers(len(dictionaries))].buffers[1]
            at = buf.offset + 4 * rng.integers(0, max(buf.size // 4, 1))
            f.set(at, hostile(rng, int.from_bytes(f.data[at:at + 4], "little"), 32), "<i")
        else:
            columns = [(name, first) for name, _, first, _ in layout(schema)
                       if name in schema.names
                       and pa.types.is_dictionary(schema.field(name).type)]
            name, first = columns[rng.integers(len(columns))]
            width = schema.field(name).type.index_type.bit_width // 8
            buf = records[rng.integers(len(records))].buffers[first + 1]
            if buf.size < width:
                continue
            at = buf.offset + width * rng.integers(0, buf.size // width)
            fmt = {1: "<b", 4: "<i"}[width]
            f.set(at, hostile(rng, 12, 8 * width), fmt)
    return f.bytes()


def corrupt(data, rng):
    data = bytearray(data)
    what = rng.integers(0, 4)
    if what == 0:
        return bytes(data[:rng.integers(0, len(data))])
    # Flips near the footer and in the first kilobyte hit metadata; flips
    # anywhere mostly hit buffers (offsets, bitmaps, values).
    for _ in range(rng.integers(1, 9)):
        if what == 1:
            at = len(data) - 1 - rng.integers(0, min(len(data), 1024))
        elif what == 2:
            at = rng.integers(0, min(len(data), 1024))
        else:
            at = rng.integers(0, len(data))
        data[at] ^= 1 << rng.integers(0, 8)
    return bytes(data)


def exercise(path, rng):
    with tarnwick.open(path) as f:
        n = f.num_rows
        if n > 1 << 20:
            # A damaged row count that the headers alone cannot refuse (a
            # compressed batch is checked when it is read): a few rows.
            assert f.take(rng.integers(0, n, 8)).num_rows == 8
            return
        rows = rng.permutation(n) if n else np.empty(0, np.int64)
        for t in (f.take(rows), f.filter(rng.random(n) < 0.5), f[::2], f.take(rows[:3])):
            assert t.num_rows <= max(n, 0)
            try:
                t.validate(full=True)
            except pa.ArrowInvalid as e:
                # Values are data: strings are not validated as UTF-8 (see
                # the README), decimals not against their precision.
                assert any(w in str(e) for w in ("UTF8", "UTF-8", "precision")), e


def rewrite(path, kind):
    """The file at path again in another format or compression."""
    with pa.ipc.open_file(path) as r:
        batches = [r.get_batch(i) for i in range(r.num_record_batches)]
    codec = {"lz4": "lz4", "zstd-stream": "zstd"}.get(kind)
    new = pa.ipc.new_stream if kind.endswith("stream") else pa.ipc.new_file
    with new(path, batches[0].schema, options=pa.ipc.IpcWriteOptions(compression=codec)) as w:
        for b in batches:
            w.write_batch(b)
    return path


def main(seed, cases, kind="file"):
    rng = np.random.default_rng(seed)
    warnings.simplefilter("ignore")
    table = random_table(TYPES, 64, rng, 0.2)
    folder = tempfile.mkdtemp()
    clean = write_batches(os.path.join(folder, "clean.arrow"), table, [10, 10, 40])
    if kind != "file":
        clean = rewrite(clean, kind)
    good = open(clean, "rb").read()
    exercise(clean, rng)
    outcomes = {}
    for case in range(cases):
        path = os.path.join(folder, f"case{case % 4}.arrow")
        with open(path, "wb") as out:
            out.write(corrupt(good, rng) if case % 2 else
                      corrupt_metadata(good, rng, table.schema))
        try:
            exercise(path, rng)
            outcome = "served"
        except EXPECTED as e:
            assert not isinstance(e, pa.ArrowException), f"case {case}: {e!r}"
            outcome = type(e).__name__
        outcomes[outcome] = outcomes.get(outcome, 0) + 1
    print(outcomes)


if __name__ == "__main__":
    main(int(sys.argv[1]), int(sys.argv[2]), *sys.argv[3:])
