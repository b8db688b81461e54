"""Hostile uses of the newest parts: the sparse prefetch given descriptors
that are not of a file, the native header decoder, dictionary remaps and
the chunked walks.  What a take returns is held to pyarrow's own reading
of the file; a case that may kill or hang the process runs in a child
interpreter with a timeout."""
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
