"""Hostile inputs to the reader and the engine: damaged headers, odd
selections and calls that returned a wrong result or took a damaged file
for a sound one.  pyarrow's full validation of the file read back is the
reference for what a file may hold."""
import io
import os
import struct
import subprocess
import sys

import numpy as np
import pyarrow as pa
import pyarrow.ipc as ipc
import pytest

import tarnwick


def _file(table):
    sink = io.BytesIO()
    with ipc.new_file(sink, table.schema) as w:
        w.write_table(table)
    return bytearray(sink.getvalue())


def _patch_pair(raw, old, new):
    """raw with the one (int64, int64) pair `old` of its headers replaced by
    `new` (a field node or a buffer)."""
    pat = struct.pack("<qq", *old)
    at = bytes(raw).find(pat)
    assert at >= 0 and bytes(raw).find(pat, at + 1) < 0, "pattern not unique"
    out = bytearray(raw)
    out[at:at + 16] = struct.pack("<qq", *new)
    return bytes(out)


_ROWS = 100
_MASK = np.arange(_ROWS) % 3 == 0
_NO_BITMAP = [
    # A node that says it holds nulls while its batch carries no bitmap: read
    # as absent, the bitmap's nulls came back as values, and a take returned
    # 100 valid rows of a column pyarrow refuses as damaged.
    ("int64, node's null count raised", pa.array(np.arange(_ROWS, dtype=np.int64)),
     (_ROWS, 0), (_ROWS, 7)),
    ("string, node's null count raised", pa.array(["ab"] * _ROWS), (_ROWS, 0), (_ROWS, 7)),
    ("struct child, node's null count raised",
     pa.StructArray.from_arrays([pa.array(np.arange(_ROWS, dtype=np.int64))], ["y"],
                                mask=pa.array(_MASK)), (_ROWS, 0), (_ROWS, 7)),
    ("dictionary, node's null count raised",
     pa.DictionaryArray.from_arrays(pa.array(np.zeros(_ROWS, np.int32)), pa.array(["a"])),
     (_ROWS, 0), (_ROWS, 7)),
    # The bitmap's size cut to 0 in its buffer entry (offset 0, 13 bytes).
    ("int64, bitmap of 0 bytes", pa.array(np.arange(_ROWS, dtype=np.int64), mask=_MASK),
     (0, 13), (0, 0)),
    ("list, bitmap of 0 bytes", pa.array([[1, 2]] * _ROWS, pa.list_(pa.int8()), mask=_MASK),
     (0, 13), (0, 0)),
    ("bool, bitmap of 0 bytes", pa.array(np.ones(_ROWS, bool), mask=_MASK), (0, 13), (0, 0)),
]


@pytest.mark.parametrize("column, old, new", [c[1:] for c in _NO_BITMAP],
                         ids=[c[0] for c in _NO_BITMAP])
def test_nulls_without_a_bitmap_are_refused(column, old, new):
    data = _patch_pair(_file(pa.table({"c": column})), old, new)
    with pytest.raises(pa.ArrowInvalid):
        ipc.open_file(pa.py_buffer(data)).read_all().validate(full=True)
    with pytest.raises(ValueError, match=r"column 'c.*batch 0.*bits buffer of 0 bytes"):
        with tarnwick.open(data) as r:
            r.take(np.arange(_ROWS))


# -- _pageio: a sparse prefetch whose descriptor is not its mapping's file -------------

_PREFETCH_OTHER_FD = r"""
import mmap, os, sys, tempfile
import numpy as np
from tarnwick import _pageio as p
PS = p.PAGE_SIZE
d = tempfile.mkdtemp()
paths = [os.path.join(d, n) for n in "ab"]
for path in paths:
    with open(path, "wb") as f:
        f.write(b"\1" * (PS * 64))
fa, fb = os.open(paths[0], os.O_RDWR), os.open(paths[1], os.O_RDONLY)
for fd in (fa, fb):
    os.fsync(fd)
    os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
m = mmap.mmap(fa, PS * 64, prot=mmap.PROT_READ)
os.ftruncate(fa, PS * 2)
plan = p.plan_ranges(np.arange(PS * 8, PS * 64, PS * 4, dtype=np.int64), np.ones(14, np.int64))
try:
    p.prefetch(m, fa if sys.argv[1] == "same" else fb, plan, policy="sparse")
except (ValueError, OSError):
    pass
print("survived")
"""


@pytest.mark.parametrize("descriptor", ["same", "other"])
def test_sparse_prefetch_over_a_truncated_mapping_survives(descriptor):
    run = subprocess.run([sys.executable, "-c", _PREFETCH_OTHER_FD, descriptor],
                         capture_output=True, text=True, timeout=120)
    assert run.returncode == 0 and "survived" in run.stdout, (run.returncode, run.stderr[-500:])
