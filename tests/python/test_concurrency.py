"""Many Python threads at once, thread pools, and resource use over many calls."""
import os
import sys
import threading
import time

import numpy as np
import pytest

from tarnwick import _gather

from conftest import make_store

threadpoolctl = pytest.importorskip("threadpoolctl")


@pytest.fixture(scope="module")
def shared():
    rng = np.random.default_rng(7)
    rows = rng.integers(0, 3000, 300)
    rows[::17] = 0
    return make_store(rng, rows, ["u1", "i2", "f4", "i8"])


def _workloads(store, rng):
    """Callables that run one kernel into their own output and check it."""
    total = store.total
    idx = rng.integers(0, total, 300_000)  # above the parallel threshold
    small = idx[:5000]
    mask = rng.random(total) < 0.3

    def multirecord(col, sel):
        out = np.empty(len(sel), store.columns[col].values.dtype)
        def run():
            _gather.gather_multirecord(store.source, sel, out, *store.layout(col))
            assert np.array_equal(out, store.columns[col].values[sel])
        return run

    def sorted_walk():
        sel = np.sort(idx)
        out = np.empty(len(sel), np.int64)
        _gather.gather_multirecord_sorted(store.source, sel, out, *store.layout(3))
        assert np.array_equal(out, store.columns[3].values[sel])

    def strided():
        out = np.empty(len(range(total - 1, -1, -3)), np.int16)
        _gather.gather_multirecord_strided(store.source, out, total - 1, -1, -3, *store.layout(1))
        assert np.array_equal(out, store.columns[1].values[::-1][::3])

    def masked():
        out = np.empty(int(mask.sum()), np.float32)
        _gather.gather_multirecord_mask(store.source, mask, out, *store.layout(2))
        assert np.array_equal(out.view(np.uint32), store.columns[2].values[mask].view(np.uint32))

    def single():
        col = store.columns[3].values
        out = np.empty(len(idx), np.int64)
        _gather.gather(col, idx, out)
        assert np.array_equal(out, col[idx])

    def refused():
        with pytest.raises(IndexError):
            _gather.gather_multirecord(store.source, np.array([total]), np.empty(1, np.int64),
                                       *store.layout(3))

    return [multirecord(3, idx), multirecord(0, small), sorted_walk, strided, masked, single,
            refused]


def _hammer(workers, seconds):
    errors = []
    stop = time.monotonic() + seconds

    def loop(fn):
        try:
            while time.monotonic() < stop:
                fn()
        except BaseException as e:  # reported in the main thread
            errors.append(e)

    threads = [threading.Thread(target=loop, args=(w,)) for w in workers]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    if errors:
        raise errors[0]


def test_threads_calling_different_kernels_at_once(shared):
    _hammer(_workloads(shared, np.random.default_rng(1)), seconds=2.0)


def test_kernels_while_another_thread_pins_its_pool(shared):
    allowed = sorted(os.sched_getaffinity(0))
    cpus = np.array(allowed[:2] * 2)

    def pin():
        assert _gather.bind_threads_to_cpus(cpus) == len(cpus)
        assert _gather.bind_threads_to_cpus(np.array([-1, -1])) == 0

    pinner = threading.Thread(target=lambda: _hammer([pin], 1.5))
    pinner.start()
    _hammer(_workloads(shared, np.random.default_rng(2))[:3], seconds=1.5)
    pinner.join()


def test_thread_limits_from_threadpoolctl(shared):
    rng = np.random.default_rng(3)
    idx = rng.integers(0, shared.total, 400_000)
    want = shared.columns[3].values[idx]
    out = np.empty(len(idx), np.int64)
    before = _gather.max_threads()
    with threadpoolctl.threadpool_limits(1):
        assert _gather.max_threads() == 1
        assert _gather.resolve_thread_count(10**8) == 1
        _gather.gather_multirecord(shared.source, idx, out, *shared.layout(3))
        assert np.array_equal(out, want)
    assert _gather.max_threads() == before


def _rss():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def test_many_calls_grow_neither_memory_nor_reference_counts(shared):
    rng = np.random.default_rng(4)
    idx = rng.integers(0, shared.total, 64)
    bins = shared.record_of(idx).astype(np.int32)
    mask = np.zeros(shared.total, bool)
    mask[idx] = True
    k = int(mask.sum())
    out = np.empty(64, np.int64)
    out_k = np.empty(k, np.int64)
    src = shared.columns[3].values
    lay = shared.layout(3)
    bad = np.array([-1], np.int64)
    calls = [
        lambda: _gather.gather(src, idx, out),
        lambda: _gather.gather_into(src, idx, out),
        lambda: _gather.gather_bytes(shared.source, idx, out),
        lambda: _gather.gather_multirecord(shared.source, idx, out, *lay),
        lambda: _gather.gather_multirecord_bins(shared.source, idx, out, bins, *lay),
        lambda: _gather.gather_multirecord_withbins(shared.source, idx, out, bins, *lay),
        lambda: _gather.gather_multirecord_withbins_rbase(shared.source, idx, out, bins,
                                                          shared.record_base(3)),
        lambda: _gather.gather_multirecord_sorted(shared.source, np.sort(idx), out, *lay),
        lambda: _gather.gather_multirecord_strided(shared.source, out, 0, 64, 1, *lay),
        lambda: _gather.gather_multirecord_uniform(shared.source, idx % 100, out, 10, 100, 0,
                                                   10, 10, 0),
        lambda: _gather.gather_multirecord_mask(shared.source, mask, out_k, *lay),
        lambda: _gather.copy_multirecord_range(shared.source, out, 0, 64, *lay, 8),
        lambda: _gather.resolve_thread_count(5),
        lambda: _gather.thread_count_for(5, 1),
        lambda: _gather.build_flags(),
        lambda: _gather.gather(src, bad, out[:1]),                                  # IndexError
        lambda: _gather.gather_multirecord(shared.source, bad, out[:1], *lay),     # IndexError
        lambda: _gather.gather_multirecord(shared.source, idx, out[:3], *lay),     # length
        lambda: _gather.gather_multirecord_mask(shared.source, mask, out, *lay),   # count
        lambda: _gather.gather(src, idx.astype(np.int32), out),                    # dtype
        lambda: _gather._require_c_contiguous([("x", out[::2])]),                  # contiguity
    ]
    watched = [src, idx, out, out_k, bins, mask, shared.source, bad, *lay[:3]]

    def run_all(times):
        for _ in range(times):
            for fn in calls:
                try:
                    fn()
                except (IndexError, ValueError, TypeError):
                    pass

    run_all(200)  # warm up allocators and caches
    refs = [sys.getrefcount(a) for a in watched]
    rss = _rss()
    run_all(3000)
    assert [sys.getrefcount(a) for a in watched] == refs
    if "libasan" not in os.environ.get("LD_PRELOAD", ""):  # ASan holds freed memory back
        assert _rss() - rss < 8 << 20


# Another thread rewrites the layout arrays, the bins and the mask in place
# while calls run with the lock released: values may come out wrong and calls
# may refuse, but no call reads outside the source (the sanitizer build
# aborts) or writes outside its output (guard bytes after every output).
REWRITER = r"""
import sys, threading, time
import numpy as np
from tarnwick import _gather
sys.path.insert(0, sys.argv[1])
from conftest import make_store

rng = np.random.default_rng(11)
store = make_store(rng, rng.integers(0, 40, 20_000), ["i8"], max_header=4)
total, n_rec = store.total, len(store.rows)
starts, body, rows = store.starts_rows.copy(), store.starts_bytes.copy(), store.rows.copy()
good = [a.copy() for a in (starts, body, rows)]
bad = [np.concatenate([[0], rng.integers(-2**40, 2**40, n_rec)]),
       rng.integers(-2**62, 2**62, n_rec), rng.integers(-2**20, 2**62, n_rec)]
idx = rng.integers(0, total, 300_000)
ordered = np.sort(idx)
bins = store.record_of(idx).astype(np.int32)
mask = rng.random(total) < 0.2
k = int(mask.sum())
GUARD = 4096

def guarded(n):
    buf = np.full(n * 8 + GUARD, 0x5A, np.uint8)
    return buf, buf[:n * 8].view(np.int64)

stop = time.monotonic() + float(sys.argv[2])

def rewrite():
    while time.monotonic() < stop:
        for arr, new in zip((starts, body, rows), bad):
            np.copyto(arr, new)
        bins[:] = rng.integers(-5, n_rec + 5, len(bins))
        mask[:] = True
        for arr, old in zip((starts, body, rows), good):
            np.copyto(arr, old)
        bins[:] = store.record_of(idx)
        mask[:] = rng.random(total) < 0.2

lay = (starts, body, rows, 0)
calls = [
    (len(idx), lambda o: _gather.gather_multirecord(store.source, idx, o, *lay, 2)),
    (len(idx), lambda o: _gather.gather_multirecord_bins(
        store.source, idx, o, np.empty(len(idx), np.int32), *lay, 2)),
    (len(idx), lambda o: _gather.gather_multirecord_withbins(store.source, idx, o, bins, *lay, 2)),
    (len(idx), lambda o: _gather.gather_multirecord_sorted(store.source, ordered, o, *lay, 2)),
    (total // 3, lambda o: _gather.gather_multirecord_strided(
        store.source, o, 1, 1 + 3 * (total // 3), 3, *lay, 2)),
    (k, lambda o: _gather.gather_multirecord_mask(store.source, mask, o, *lay, 2)),
    (total, lambda o: _gather.copy_multirecord_range(store.source, o, 0, total, *lay[:3], 0, 8)),
]
writer = threading.Thread(target=rewrite)
writer.start()
done = refused = 0
while time.monotonic() < stop:
    for n, fn in calls:
        buf, out = guarded(n)
        try:
            fn(out)
            done += 1
        except (ValueError, IndexError):
            refused += 1
        assert (buf[n * 8:] == 0x5A).all(), fn
writer.join()
print("calls", done, "refused", refused)
"""


def test_layout_bins_and_mask_rewritten_during_calls():
    import subprocess

    here = os.path.dirname(os.path.abspath(__file__))
    child = subprocess.run([sys.executable, "-c", REWRITER, here, "3"], capture_output=True,
                           text=True, timeout=300)
    assert child.returncode == 0, child.stderr[-3000:]
    assert "calls" in child.stdout
