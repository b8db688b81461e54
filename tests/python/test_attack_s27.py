"""Hostile uses of the newest parts: the sparse prefetch given descriptors
that are not of a file, the native header decoder, dictionary remaps and
the chunked walks.  What a take returns is held to pyarrow's own reading
of the file; a case that may kill or hang the process runs in a child
interpreter with a timeout."""
import io
import subprocess
import sys
import textwrap

import numpy as np
import pyarrow as pa
import pyarrow.ipc as ipc
import pytest

import tarnwick


def _survives(code, *args, timeout=60):
    """Runs code in a fresh interpreter; fails unless it printed
    "survived" and exited cleanly within the timeout."""
    try:
        run = subprocess.run([sys.executable, "-c", textwrap.dedent(code), *args],
                             capture_output=True, text=True, timeout=timeout)
    except subprocess.TimeoutExpired:
        pytest.fail(f"the child hung for {timeout} s")
    assert run.returncode == 0 and "survived" in run.stdout, (run.returncode, run.stderr[-800:])
    return run.stdout


# -- _pageio: a sparse prefetch through a descriptor that is not a file ---------------

_PREFETCH_THROUGH = r"""
import mmap, os, socket, sys, tempfile
import numpy as np
from tarnwick import _pageio as p
PS = p.PAGE_SIZE
d = tempfile.mkdtemp()
path = os.path.join(d, "a")
with open(path, "wb") as f:
    f.write(b"\1" * (PS * 64))
fa = os.open(path, os.O_RDONLY)
os.fsync(fa)
m = mmap.mmap(fa, PS * 64, prot=mmap.PROT_READ)
kind = sys.argv[1]
if kind == "pipe":
    r, w = os.pipe()
    fd = r
elif kind == "pipe's write end":
    r, w = os.pipe()
    fd = w
elif kind == "fifo":
    fifo = os.path.join(d, "f")
    os.mkfifo(fifo)
    fd = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
elif kind == "terminal":
    fd = os.open("/dev/ptmx", os.O_RDWR | os.O_NOCTTY)
else:
    a, b = socket.socketpair()
    fd = a.fileno()
plan = p.plan_ranges(np.arange(0, PS * 64, PS * 4, dtype=np.int64), np.ones(16, np.int64))
for probe_runs in (0, 4):
    os.posix_fadvise(fa, 0, 0, os.POSIX_FADV_DONTNEED)
    p.prefetch(m, fd, plan, policy="sparse", probe_runs=probe_runs)
assert bytes(m[:4]) == b"\1" * 4
if kind.startswith("pipe"):
    # Nothing was read from the caller's pipe either.
    os.write(w, b"mine")
    assert os.read(r, 4) == b"mine"
try:
    p._read_at(fd, np.zeros(1, np.int64), PS)
    raise SystemExit("read a descriptor that is not a file")
except OSError:
    pass
print("survived")
"""


@pytest.mark.parametrize("descriptor", ["pipe", "pipe's write end", "fifo", "terminal", "socket"])
def test_a_sparse_prefetch_through_a_descriptor_of_no_file_returns(descriptor):
    # The ring's read of an empty pipe (reopened through /proc/self/fd, even
    # its write end) never completed, and reopening a FIFO without a writer
    # blocked in open(): the prefetch hung with the interpreter lock released.
    if descriptor == "terminal" and not __import__("os").path.exists("/dev/ptmx"):
        pytest.skip("no /dev/ptmx")
    _survives(_PREFETCH_THROUGH, descriptor)


# -- dictionary remaps: tables the caller changes, tables past the dictionary ---------

_REMAP = r"""
import os, sys, tempfile
import numpy as np, pyarrow as pa, pyarrow.feather as feather
import tarnwick
from tarnwick import _columns
d = tempfile.mkdtemp()
rng = np.random.default_rng(1)
paths = []
for k in range(3):
    codes = pa.array(rng.integers(0, 7, 50).astype(np.int16))
    words = pa.array([f"{k}-{j}" for j in range(7)])
    paths.append(os.path.join(d, f"p{k}.arrow"))
    feather.write_feather(pa.table({"d": pa.DictionaryArray.from_arrays(codes, words)}),
                          paths[-1], compression="uncompressed")
f = tarnwick.open(paths)
base, size = np.array([0, 7, 14], np.int64), np.full(3, 7, np.int64)
table = np.arange(21, dtype=np.int16)[::-1].copy()
words = pa.array([f"w{j}" for j in range(21)])
node = _columns.Node("d", "dictionary", 3, values=f._nodes[0].native.values,
                     dictionary=lambda: words, remap=(base, size, table))
plan = _columns.Columns(f._row_starts, [node],
                        pa.schema([pa.field("d", pa.dictionary(pa.int16(), pa.string()))]))
rows = np.arange(150)
want = plan.take(rows, 2).column(0)
base[2] = 2**40
got = plan.take(rows, 2).column(0)
got.validate(full=True)
assert got.equals(want)
table[:] = 30000
try:
    plan.take(rows, 2)
    raise SystemExit("codes mapped past the dictionary were returned")
except ValueError as e:
    assert "maps a code to 30000, outside its dictionary of 21" in str(e), e
print("survived")
"""


def test_a_remap_changed_by_its_caller_after_the_node_was_built_is_not_read():
    # The node kept the caller's base and size: a base raised after the
    # checks sent the take's pass 2^40 codes past the table (SIGSEGV).  The
    # table's entries are checked as codes map through them.
    _survives(_REMAP)


def test_a_remap_table_into_a_shorter_dictionary_is_refused(tmp_path):
    paths = []
    for k in range(2):
        codes = pa.array(np.arange(10, dtype=np.int8) % 5)
        words = pa.array([f"{k}-{j}" for j in range(5)])
        paths.append(str(tmp_path / f"p{k}.arrow"))
        with ipc.new_file(paths[-1], pa.schema([("d", pa.dictionary(pa.int8(), pa.string()))])) as w:
            w.write_table(pa.table({"d": pa.DictionaryArray.from_arrays(codes, words)}))
    from tarnwick import _columns
    with tarnwick.open(paths) as f:
        short = pa.array([f"w{j}" for j in range(9)])
        node = _columns.Node("d", "dictionary", 2, values=f._nodes[0].native.values,
                             dictionary=lambda: short,
                             remap=(np.array([0, 5]), np.array([5, 5]),
                                    np.arange(10, dtype=np.int8)))
        plan = _columns.Columns(f._row_starts, [node], f.schema)
        # Code 9 of the table names a tenth value of a dictionary of nine:
        # the take returned it unchecked.
        with pytest.raises(ValueError, match=r"column 'd'.*outside its dictionary of 9"):
            plan.take(np.arange(20), 1)
        # The reader's own tables stay within its unified dictionary.
        got = f.take(np.arange(20)[::-1].copy())
        got.validate(full=True)
        want = pa.concat_tables([ipc.open_file(p).read_all() for p in paths]).take(
            np.arange(20)[::-1].copy())
        assert got.column(0).to_pylist() == want.column(0).to_pylist()


# -- _check_touched: the rows checked and the rows taken ------------------------------

_REWRITTEN_ROWS = r"""
import os, tempfile, threading, time
import numpy as np, pyarrow as pa, pyarrow.ipc as ipc
import tarnwick
d = tempfile.mkdtemp()
paths = []
for k in range(4):
    t = pa.table({"x": np.arange(k * 50_000, (k + 1) * 50_000, dtype=np.int64)})
    paths.append(os.path.join(d, f"f{k}.arrow"))
    with ipc.new_file(paths[-1], t.schema) as w:
        w.write_table(t)
r = tarnwick.open(paths)
r.take([0])
os.truncate(paths[2], 4096)
rows = np.array([5], np.int64)
stop = False

def rewrite():
    while not stop:
        rows[0] = 2 * 50_000 + 40_000  # in the file cut short
        rows[0] = 5

th = threading.Thread(target=rewrite)
th.start()
got, refused, until = set(), 0, time.monotonic() + 10
try:
    for _ in range(3000):
        try:
            got.add(int(r.take(rows, threads=1).column(0)[0].as_py()))
        except tarnwick.FileChangedError:
            refused += 1
        if time.monotonic() > until:
            break
finally:
    stop = True
    th.join()
assert got <= {5}, got
print("survived", refused)
"""


def test_rows_rewritten_by_another_thread_during_a_take_of_few_rows():
    # A take of fewer rows than files checks only the files its rows lie in,
    # then took the caller's array as it was by then: a row moved meanwhile
    # into a file cut short read its mapping past the end (SIGBUS).
    _survives(_REWRITTEN_ROWS, timeout=120)


# -- a schema that says big-endian ---------------------------------------------------

def _declare_big_endian(data, table, lo, hi):
    """Points the schema table's endianness slot (absent: little) at a
    2-byte 1 inside its flatbuffer [lo, hi): the schema then says big."""
    import struct
    vtable = table - struct.unpack_from("<i", data, table)[0]
    assert struct.unpack_from("<H", data, vtable)[0] >= 6
    for at in range(table + 2, min(hi - 1, table + 65535)):
        if (at - lo) % 2 == 0 and data[at:at + 2] == b"\1\0":
            struct.pack_into("<H", data, vtable + 4, at - table)
            return
    raise AssertionError("no 2-byte 1 to point at")


def _big_endian_file(t, fmt):
    """t written as a big-endian IPC file or stream: its schema says so and
    its (fixed-width, null-free) values are stored byte-swapped."""
    import struct
    from tarnwick.reader import _ipc
    sink = io.BytesIO()
    with (ipc.new_file if fmt == "file" else ipc.new_stream)(sink, t.schema) as w:
        w.write_table(t)
    data = bytearray(sink.getvalue())
    lay = _ipc.Layout(bytes(data))
    for b in lay.records():
        for (offset, size), column in zip(b.buffers[1::2], t.columns):
            width = column.type.bit_width // 8
            at = b.body + int(offset)
            n = len(column) * width
            data[at:at + n] = np.frombuffer(bytes(data[at:at + n]),
                                            f"<i{width}").byteswap().tobytes()
    if fmt == "file":
        at = 8 + 8
        length = struct.unpack_from("<i", data, 12)[0]
    else:
        at, length = 8, struct.unpack_from("<i", data, 4)[0]
    f = _ipc._Flat(bytes(data), at, at + length)
    _declare_big_endian(data, f.table(f.deref(at), 2), at, at + length)
    if fmt == "file":
        size = len(data)
        n = struct.unpack_from("<i", data, size - 10)[0]
        f = _ipc._Flat(bytes(data), size - 10 - n, size - 10)
        _declare_big_endian(data, f.table(f.deref(f.lo), 1), f.lo, f.hi)
    return bytes(data)


@pytest.mark.parametrize("fmt", ["file", "stream"])
def test_a_big_endian_file_is_refused_not_read_byte_swapped(fmt):
    # pyarrow swaps a big-endian file's values as it reads them; the layouts
    # built from the headers served the bytes as they lie: 2^56 for 1.
    t = pa.table({"x": np.arange(1, 6, dtype=np.int64), "y": np.arange(1, 6, dtype=np.int32)})
    data = _big_endian_file(t, fmt)
    opened = (ipc.open_file if fmt == "file" else ipc.open_stream)(pa.py_buffer(data))
    assert opened.read_all().equals(t)
    try:
        with tarnwick.open(data) as r:
            got = r.take([0, 4, 1])
    except ValueError as e:
        assert "big-endian" in str(e) and "in-memory file 0" in str(e)
    else:
        assert got.equals(t.take([0, 4, 1]))


# -- a boolean column whose values buffer is empty ------------------------------------

def _bool_values_emptied(extra, fmt):
    """A file of a 100-row boolean column "c" (no nulls) whose values
    buffer's entry (0, 13) says 0 bytes, beside `extra` columns."""
    import struct
    t = pa.table({"c": pa.array(np.arange(100) % 3 == 0), **extra})
    sink = io.BytesIO()
    with (ipc.new_file if fmt == "file" else ipc.new_stream)(sink, t.schema) as w:
        w.write_table(t)
    raw = sink.getvalue()
    pat = struct.pack("<qq", 0, 13)
    at = raw.find(pat)
    assert at >= 0 and raw.find(pat, at + 1) < 0
    return raw[:at] + struct.pack("<qq", 0, 0) + raw[at + 16:]


@pytest.mark.parametrize("extra, fmt", [
    ({}, "file"),  # layouts from the headers
    ({"d": pa.array(["a", "b"] * 50).dictionary_encode()}, "file"),  # from pyarrow's arrays
    ({}, "stream"),
], ids=["headers", "arrays", "stream"])
def test_a_boolean_without_its_values_is_refused_not_read_as_true(extra, fmt):
    # An absent buffer of bits reads as all set, right for a bitmap: the
    # values of a boolean column came back 100 times True.
    data = _bool_values_emptied(extra, fmt)
    with pytest.raises(pa.ArrowInvalid):
        (ipc.open_file if fmt == "file" else ipc.open_stream)(pa.py_buffer(data)) \
            .read_all().validate(full=True)
    with pytest.raises(ValueError, match=r"column 'c' batch 0.*bits buffer of 0 bytes"):
        with tarnwick.open(data) as r:
            r.take(np.arange(100))


# -- dictionaries unified across files: one of them damaged ---------------------------

_UNIFY_DAMAGED = r"""
import io, os, struct, sys, tempfile, warnings
import numpy as np, pyarrow as pa, pyarrow.ipc as ipc
import tarnwick
warnings.simplefilter("ignore")
slot, value = int(sys.argv[1]), int(sys.argv[2])
d = tempfile.mkdtemp()
paths = []
for k in range(2):
    words = pa.array([f"{k}word{j}" for j in range(8)])
    t = pa.table({"d": pa.DictionaryArray.from_arrays(
        pa.array((np.arange(40) % 8).astype(np.int32)), words)})
    sink = io.BytesIO()
    with ipc.new_file(sink, t.schema) as w:
        w.write_table(t)
    raw = bytearray(sink.getvalue())
    if k == 1:
        # The dictionary's offsets 0, 6, ..., 48: one of them moved.
        at = bytes(raw).find(struct.pack("<9i", *range(0, 54, 6)))
        assert at >= 0
        struct.pack_into("<i", raw, at + 4 * slot, value)
    paths.append(os.path.join(d, f"f{k}.arrow"))
    with open(paths[-1], "wb") as f:
        f.write(raw)
try:
    with tarnwick.open(paths) as r:
        r.take(np.arange(80))
    raise SystemExit("a damaged dictionary was taken")
except ValueError as e:
    assert "column 'd'" in str(e) and "f1.arrow" in str(e), e
print("survived")
"""


@pytest.mark.parametrize("slot, value", [(3, -100_000), (4, 1_000_000), (8, 10**8)],
                         ids=["negative", "inner past the data", "last past the data"])
def test_dictionaries_unified_across_files_are_checked_before_unifying(slot, value):
    # pyarrow's unique() over the files' dictionaries read a damaged one's
    # data at its offsets: SIGSEGV in open() for an offset inside the list.
    _survives(_UNIFY_DAMAGED, str(slot), str(value))
