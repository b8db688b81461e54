"""What the module's safety checks cost: each function against its unchecked
exported kernel called through ctypes on the same arrays, interleaved,
medians.  Run by hand:  python tools/check_overhead.py"""
import ctypes
import os
import sys
import tempfile

import numpy as np

from tarnwick import _gather
from tarnwick.bench import measure
from tarnwick.bench.engine import Store

lib = ctypes.CDLL(_gather.__file__)
P, I64, I32 = ctypes.c_void_p, ctypes.c_int64, ctypes.c_int


def ptr(a):
    return P(a.ctypes.data)


def report(name, checked, native):
    t_checked, t_native = measure([checked, native], repeat=9)
    print(f"{name:<40} checked {t_checked * 1e3:8.2f} ms  unchecked {t_native * 1e3:8.2f} ms  "
          f"checks cost {(t_checked / t_native - 1) * 100:+5.1f}%", flush=True)


def main():
    n = 10_000_000
    rng = np.random.default_rng(5)
    with tempfile.TemporaryDirectory() as folder:
        store = Store(folder, 2048 << 20, 10_000, rng)
        uniform = Store(folder, 2048 << 20, 10_000, rng, uniform=True)
        big = np.memmap(store.path, dtype=np.int64, mode="r",
                        shape=(os.path.getsize(store.path) // 8,))
        small = np.ascontiguousarray(big[: 8 << 20])
        out = np.empty(n, np.int64)
        for label, col in [("gather 2 GiB", big), ("gather 64 MiB", small)]:
            idx = rng.integers(0, len(col), n)
            report(label, lambda: _gather.gather(col, idx, out),
                   lambda: lib.tarnwick_gather_indexed(ptr(col), ptr(idx), ptr(out), I64(n), 8, 0,
                                                       I64(8)))
        idx = rng.integers(0, store.total, n)
        rsr, rsb, nrr, prefix = store.layout(0)
        lay = (ptr(rsr), ptr(rsb), ptr(nrr), I64(len(rsb)), I64(prefix))
        bins = (np.searchsorted(rsr, idx, "right") - 1).astype(np.int32)
        report("gather_multirecord",
               lambda: _gather.gather_multirecord(store.source, idx, out, rsr, rsb, nrr, prefix),
               lambda: lib.tarnwick_gather_multirecord(ptr(store.source), ptr(idx), ptr(out),
                                                       I64(n), *lay, 8, 0, I64(8)))
        report("gather_multirecord_withbins",
               lambda: _gather.gather_multirecord_withbins(store.source, idx, out, bins, rsr, rsb,
                                                           nrr, prefix),
               lambda: lib.tarnwick_gather_multirecord_withbins(
                   ptr(store.source), ptr(idx), ptr(out), ptr(bins), I64(n), ptr(rsr), ptr(rsb),
                   ptr(nrr), I64(prefix), 8, 0, I64(8)))
        base = store.record_base(0)
        report("gather_multirecord_withbins_rbase",
               lambda: _gather.gather_multirecord_withbins_rbase(store.source, idx, out, bins, base),
               lambda: lib.tarnwick_gather_multirecord_withbins_rbase(
                   ptr(store.source), ptr(idx), ptr(out), ptr(bins), I64(n), ptr(base), 8, 0,
                   I64(8)))
        sorted_idx = np.sort(idx)
        report("gather_multirecord_sorted",
               lambda: _gather.gather_multirecord_sorted(store.source, sorted_idx, out, rsr, rsb,
                                                         nrr, prefix),
               lambda: lib.tarnwick_gather_multirecord_sorted(ptr(store.source), ptr(sorted_idx),
                                                              ptr(out), I64(n), *lay, 8, 0, I64(8)))
        start, stop = store.total // 10, store.total * 9 // 10
        m = len(range(start, stop, 3))
        s_out = np.empty(m, np.int64)
        report("gather_multirecord_strided step 3",
               lambda: _gather.gather_multirecord_strided(store.source, s_out, start, stop, 3, rsr,
                                                          rsb, nrr, prefix),
               lambda: lib.tarnwick_gather_multirecord_strided(
                   ptr(store.source), ptr(s_out), I64(start), I64(3), I64(m), *lay, 8, 0, I64(8)))
        R, S, F, N, L = uniform.uniform
        u_idx = rng.integers(0, uniform.total, n)
        scalars = [I64(v) for v in (R, S, F, N, L, 0)]
        report("gather_multirecord_uniform",
               lambda: _gather.gather_multirecord_uniform(uniform.source, u_idx, out, R, S, F, N,
                                                          L, 0),
               lambda: lib.tarnwick_gather_multirecord_uniform(ptr(uniform.source), ptr(u_idx),
                                                               ptr(out), I64(n), *scalars, 8, 0,
                                                               I64(8)))
        mask = rng.random(store.total) < 0.5
        k = int(mask.sum())
        m_out = np.empty(k, np.int64)
        report("gather_multirecord_mask 50%",
               lambda: _gather.gather_multirecord_mask(store.source, mask, m_out, rsr, rsb, nrr,
                                                       prefix),
               lambda: lib.tarnwick_gather_multirecord_mask(
                   ptr(store.source), ptr(mask), ptr(m_out), I64(store.total), I64(k), *lay, 8, 0,
                   I64(8)))
        r_out = np.empty(stop - start, np.int64)
        report("copy_multirecord_range",
               lambda: _gather.copy_multirecord_range(store.source, r_out, start, stop, rsr, rsb,
                                                      nrr, prefix, 8),
               lambda: lib.tarnwick_copy_multirecord_range(ptr(store.source), ptr(r_out),
                                                           I64(start), I64(stop), *lay, I64(8)))
        del big, store, uniform


if __name__ == "__main__":
    sys.exit(main())
