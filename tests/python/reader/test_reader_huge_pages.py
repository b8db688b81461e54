"""Huge pages for a mapped file's resident extents, gathered on a thread of
the mapping's own: takes before, during and after the work equal pyarrow's;
closing or forking mid-work and files cut short under it cost no signal;
extents not resident are never read."""
import os
import subprocess
import sys
import textwrap

import numpy as np
import pyarrow as pa
import pytest

import tarnwick
from tarnwick import _columns
from tarnwick.bench.pagestate import evict

from arrow_data import write_batches

MiB = 1 << 20


@pytest.fixture(scope="module")
def big(tmp_path_factory):
    # About 12 MiB in 7 batches: several whole 2 MiB extents.
    n = 500_000
    rng = np.random.default_rng(5)
    t = pa.table({"i": np.arange(n, dtype=np.int64), "f": rng.random(n),
                  "k": rng.integers(0, 1 << 30, n).astype(np.int32)})
    path = write_batches(tmp_path_factory.mktemp("huge") / "big.arrow", t,
                         [n // 7] * 6 + [n - 6 * (n // 7)])
    return str(path), t


@pytest.mark.parametrize("threads", [1, 2])
def test_takes_equal_pyarrow_during_and_after_the_work(big, threads):
    path, t = big
    rng = np.random.default_rng(threads)
    r = tarnwick.open(path, threads=threads)
    first = rng.integers(0, t.num_rows, 50_000)
    assert r.take(first).equals(t.take(first))  # starts the work
    done = r._huge.done(wait=True)
    # A kernel without MADV_COLLAPSE collapses nothing; either way whole extents.
    assert 0 <= done <= os.path.getsize(path) and done % (2 * MiB) == 0
    for idx in (rng.integers(0, t.num_rows, 70_001), np.arange(t.num_rows)[::-3]):
        assert r.take(idx).equals(t.take(idx))
    assert r.filter(np.arange(t.num_rows) % 5 == 1).equals(t.filter(np.arange(t.num_rows) % 5 == 1))
    r.close()


def test_turned_off_no_work(big):
    path, t = big
    previous = _columns.huge_pages_enabled(False)
    try:
        r = tarnwick.open(path)
        r.take([1, 2])
        assert not r._huge.running and r._huge.done(wait=True) == 0
        r.close()
    finally:
        assert _columns.huge_pages_enabled(previous) is False


def test_evicted_extents_are_not_collapsed(big):
    path, t = big
    evict(path)
    r = tarnwick.open(path)
    assert r.take([3]).equals(t.take([3]))
    # The take read a few pages; no extent is wholly resident.
    assert r._huge.done(wait=True) == 0
    r.close()


CHILD = textwrap.dedent("""
    import os, sys, numpy as np, pyarrow as pa, tarnwick
    path = sys.argv[1]
    want = pa.ipc.open_file(pa.memory_map(path)).read_all()
    rng = np.random.default_rng(0)
    for k in range(12):
        r = tarnwick.open(path)
        idx = rng.integers(0, r.num_rows, 20_000)
        assert r.take(idx).equals(want.take(idx))
        if k % 4 == 1:
            # A child forked while the work runs has no such thread: its
            # takes and its mapping's end must not wait for it.
            pid = os.fork()
            if pid == 0:
                ok = r.take(idx).equals(want.take(idx))
                del r
                os._exit(0 if ok else 3)
            _, status = os.waitpid(pid, 0)
            assert os.WEXITSTATUS(status) == 0, status
        if k % 4 == 2:
            # Cut short while the work may run: the work reads no byte, so
            # no signal; the reader refuses the changed file.
            with open(path, "r+b") as f:
                data = f.read()
                f.truncate(len(data) // 3)
            try:
                r.take(idx)
                raise SystemExit("a truncated file was read")
            except tarnwick.FileChangedError:
                pass
            with open(path, "wb") as f:
                f.write(data)
        del r  # mid-work: the mapping's end stops the work first
    print("ok")
""")


def test_close_fork_and_truncate_mid_work_in_a_child(big, tmp_path):
    path, _ = big
    own = tmp_path / "own.arrow"
    own.write_bytes(open(path, "rb").read())
    p = subprocess.run([sys.executable, "-c", CHILD, str(own)], capture_output=True, text=True,
                       timeout=300)
    assert p.returncode == 0 and p.stdout.strip() == "ok", (p.returncode, p.stderr[-2000:])
