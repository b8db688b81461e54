"""Thread control and build information."""
import os

import numpy as np
import pytest

from tarnwick import _gather


def test_constants_and_flags():
    assert _gather.default_prefetch_distance() == 8
    assert _gather.build_flags() == set()
    assert _gather.max_threads() >= 1


# (n, cap, threads the size wants); the runtime's maximum and the cap clamp it.
@pytest.mark.parametrize("n,cap,want", [
    (5, 0, 1), (262143, 0, 1), (-5, 0, 1), (262144, 0, 2), (2097152, 0, 2), (2097153, 0, 3),
    (10**8, 3, 96), (10**8, 1, 96), (10**8, 0, 96), (10**8, -1, 96), (2**63 - 1, 0, 2**43),
    (10**8, 10**6, 96),
])
def test_resolve_thread_count_table(n, cap, want):
    limit = _gather.max_threads()
    if 0 < cap <= limit:
        limit = cap
    assert _gather.resolve_thread_count(n, cap) == (1 if want == 1 else min(want, limit))
    assert _gather.resolve_thread_count(n, thread_cap=cap) == _gather.thread_count_for(n, cap)


@pytest.mark.parametrize("value", [5, True, np.int64(5), 5.5, 2.9])
def test_resolve_thread_count_accepts_numbers(value):
    assert _gather.resolve_thread_count(value) == 1


def test_resolve_thread_count_refuses_strings_and_overflow():
    with pytest.raises(TypeError, match="n_indices"):
        _gather.resolve_thread_count("5")
    with pytest.raises(TypeError, match="thread_cap"):
        _gather.resolve_thread_count(5, "1")
    # Both become ints before either is narrowed.
    with pytest.raises(TypeError, match="thread_cap"):
        _gather.resolve_thread_count(2**70, "x")
    with pytest.raises(OverflowError):
        _gather.resolve_thread_count(2**64)


def test_thread_count_for_kinds():
    with pytest.raises(TypeError):
        _gather.thread_count_for(2.5, 1)
    assert _gather.thread_count_for(10**8, 1.7) == 1


@pytest.fixture
def restore_affinity():
    allowed = os.sched_getaffinity(0)
    yield allowed
    # Workers keep their pinning: spread them over the allowed CPUs again,
    # then give the calling thread back its whole set.
    cpus = sorted(allowed)
    _gather.bind_threads_to_cpus(np.array([cpus[t % len(cpus)] for t in range(4)]))
    os.sched_setaffinity(0, allowed)


def test_bind_threads_to_cpus(restore_affinity):
    allowed = sorted(restore_affinity)
    assert _gather.bind_threads_to_cpus(np.array([], dtype=np.int64)) == 0
    assert _gather.bind_threads_to_cpus(np.array([-1, -1])) == 0
    assert _gather.bind_threads_to_cpus(np.array([allowed[0]], dtype=np.uint8)) == 1
    assert os.sched_getaffinity(0) == {allowed[0]}  # worker 0 is the caller
    assert _gather.bind_threads_to_cpus(np.array([allowed[-1]] * 3, dtype=float)) == 3
    assert _gather.bind_threads_to_cpus(np.array([allowed[0], 1024])) == 1
    # A CPU this machine does not have: one outside only this process's mask
    # (as under taskset) is one the binding may rightly move to.
    not_allowed = [c for c in range(1024) if c >= (os.cpu_count() or 1)][0]
    assert _gather.bind_threads_to_cpus(np.array([not_allowed, allowed[0]])) == 1


def test_bind_threads_to_cpus_errors():
    with pytest.raises(ValueError, match="cpus must be a 1D array."):
        _gather.bind_threads_to_cpus(np.array([[0]]))
    with pytest.raises(ValueError, match="cpus must be a 1D array."):
        _gather.bind_threads_to_cpus(np.array(0))
    with pytest.raises(ValueError, match="at most 1024"):
        _gather.bind_threads_to_cpus(np.full(1025, -1))


# The parent runs calls large enough for a team of two, so the OpenMP runtime
# holds worker threads that fork does not copy; then children forked through
# os.fork and through multiprocessing run calls of every kind of region.
FORK_CHILD = r"""
import multiprocessing, os, sys
import numpy as np
from tarnwick import _gather

n = 1 << 20
src = np.arange(n, dtype=np.int64)
idx = np.arange(n, dtype=np.int64)[::-1].copy()
starts = np.array([0, n // 2, n], np.int64)
body = np.array([0, (n // 2) * 8], np.int64)
rows = np.array([n // 2, n // 2], np.int64)
mask = np.ones(n, bool)

def calls():
    out = np.empty(n, np.int64)
    _gather.gather(src, idx, out, 2)
    assert (out == idx).all()
    out[:] = -1
    _gather.gather_multirecord(src.view(np.uint8), idx, out, starts, body, rows, 0, 2)
    assert (out == idx).all()
    out[:] = -1
    _gather.gather_multirecord_mask(src.view(np.uint8), mask, out, starts, body, rows, 0, 2)
    assert (out == src).all()
    _gather.bind_threads_to_cpus(np.array(sorted(os.sched_getaffinity(0))[:1] * 2))
    return True

def job(_):
    return calls()

calls()
pid = os.fork()
if pid == 0:
    try:
        calls()
    except BaseException:
        os._exit(1)
    os._exit(0)
_, status = os.waitpid(pid, 0)
assert os.waitstatus_to_exitcode(status) == 0
with multiprocessing.get_context("fork").Pool(2) as pool:
    assert pool.map(job, range(4)) == [True] * 4
print("forked children done")
"""


def test_forked_children_complete_after_parallel_calls():
    import subprocess
    import sys

    env = dict(os.environ, OMP_NUM_THREADS="2")  # a pool even on one CPU
    done = subprocess.run([sys.executable, "-c", FORK_CHILD], capture_output=True, text=True,
                          timeout=120, env=env)
    assert done.returncode == 0, done.stderr
    assert "forked children done" in done.stdout
