"""Corrupted-file fuzz of the reader, run as a child process by
test_reader_fuzz.py: every case must end in a result or a Python exception
of the kinds a damaged file may raise, never in a crash.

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

TYPES = [pa.int64(), pa.int16(), pa.bool_(), pa.string(), pa.large_binary(),
         pa.list_(pa.int32()), pa.large_list(pa.string()), pa.list_(pa.int8(), 2),
         pa.struct([("a", pa.float64()), ("b", pa.string())]),
         pa.dictionary(pa.int8(), pa.string()), pa.decimal128(20, 2),
         pa.map_(pa.string(), pa.int32())]

# What a damaged file may raise: pyarrow's errors (ArrowInvalid is a
# ValueError, ArrowIOError an OSError) and the reader's ValueError naming the
# column and batch.
EXPECTED = (ValueError, OSError, NotImplementedError, pa.ArrowException)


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
            out.write(corrupt(good, rng))
        try:
            exercise(path, rng)
            outcome = "served"
        except EXPECTED as e:
            outcome = type(e).__name__
        outcomes[outcome] = outcomes.get(outcome, 0) + 1
    print(outcomes)


if __name__ == "__main__":
    main(int(sys.argv[1]), int(sys.argv[2]), *sys.argv[3:])
