"""The regimes section: the gathers in every memory regime, each row with the
page state it measured and the bound it can approach.

- Single-record gathers (10^N random elements of 8 and 4 bytes) from
  anonymous sources (cache-resident and DRAM-sized, huge pages advised) and
  from file mappings produced in both page states (2 MiB and 4 KiB pages),
  against np.take, the explicit schedules (prefetch_distance 0, the plain
  loop, 16, 64, 128 and 512, and every window sorted) and the "limit": a
  loop that only prefetches the same addresses, in position order and in the
  window sort's order, copying nothing.  Each reused row gives the default
  over the best explicit schedule, which should never exceed 1.10.  Reused and fresh outputs are
  separate rows: a fresh output pays its first touch inside the call.
- gather_multirecord on an Arrow IPC file of one int64 column in 68 record
  batches, against pyarrow's ChunkedArray.take on the same mapping and the
  same explicit schedules, with 2 threads and 1, in both page states.
- copy_multirecord_range of runs of 10^4, 10^5 and 10^6 bytes against one
  memcpy of the same bytes, into reused and fresh outputs, at sizes on both
  sides of glibc's non-temporal threshold (a memcpy above it streams too).

Every row checks its outputs against NumPy's (or pyarrow's) before timing
counts; the files are removed at the end.  "share 2M" is the share of the
source mapped with 2 MiB entries, read from /proc/self/smaps.
"""
import ctypes
import os
import statistics
import tempfile
import time

import numpy as np

from tarnwick import _gather
from tarnwick.bench import MiB, optional, same
from tarnwick.bench import pagestate

N_ARROW_RECORDS = 68


def _limit_library():
    path = os.path.join(os.path.dirname(__file__), "_limit.so")
    if not os.path.exists(path):
        return None
    lib = ctypes.CDLL(path)
    p, i64, i32 = ctypes.c_void_p, ctypes.c_int64, ctypes.c_int
    lib.tarnwick_bench_prefetch_only.argtypes = [p, p, i64, i32, i32, i32]
    lib.tarnwick_bench_prefetch_only.restype = None
    lib.tarnwick_bench_prefetch_only_multirecord.argtypes = [p, p, i64, p, p, p, i64, i64, i32,
                                                             i32, i32]
    lib.tarnwick_bench_prefetch_only_multirecord.restype = None
    lib.tarnwick_bench_gather_sorted_windows.argtypes = [p, p, p, i64, i64, i32, i32, i64]
    lib.tarnwick_bench_gather_sorted_windows.restype = i32
    lib.tarnwick_bench_gather_multirecord_sorted_windows.argtypes = [p, p, p, i64, p, p, p, i64,
                                                                     i64, i64, i32, i32, i64]
    lib.tarnwick_bench_gather_multirecord_sorted_windows.restype = i32
    return lib


# The explicit settings the default must never lose to by more than 10%:
# these prefetch distances (0 is the plain loop) and every window sorted.
EXPLICIT_DISTANCES = (0, 16, 64, 128, 512)
SORTED_WINDOWS = "sorted windows"


def explicit_name(d):
    return "plain" if d == 0 else f"pd={d}"


def explicit_names():
    return [explicit_name(d) for d in EXPLICIT_DISTANCES] + [SORTED_WINDOWS]


def _medians(variants, repeat):
    """Median seconds of each named callable, in a new order every
    repetition (the same orders every run), so that no variant always runs
    next to the same one: a gather run right after np.take measured up to 5%
    slower than the same call elsewhere in the order."""
    names = list(variants)
    times = {k: [] for k in names}
    order = np.random.default_rng(len(names))
    for r in range(repeat):
        for k in (names if r == 0 else order.permutation(names)):
            t0 = time.perf_counter()
            variants[k]()
            times[k].append(time.perf_counter() - t0)
    return {k: statistics.median(v) for k, v in times.items()}


class Rows:
    def __init__(self, b):
        self.rows = []
        self.b = b

    def add(self, table, label, n, med, base, limit=None, chart=None, explicit=None, **state):
        """One row: ns/element of every variant, each as a ratio to `base`
        (its time over the variant's) and, for ours, over the limit.
        chart: the variant whose ratio over `base` the section's chart shows;
        explicit: the explicit settings the default is held against (those
        of the gathers unless given)."""
        ns = {k: t / max(n, 1) * 1e9 for k, t in med.items()}
        row = dict(table=table, source=label, n=int(n), ns_per_element=ns,
                   speedup_over=base, speedups={k: med[base] / t for k, t in med.items()},
                   load=os.getloadavg()[0], **state)
        if limit is not None:
            row["limit"] = limit
            row["over_limit"] = {k: t / med[limit] for k, t in med.items()}
        explicit = [k for k in (explicit or explicit_names()) if k in med]
        if explicit and "gather" in med:
            best = min(explicit, key=med.__getitem__)
            row["best_explicit"] = best
            row["default_over_best_explicit"] = med["gather"] / med[best]
        self.rows.append(row)
        if chart is not None:
            self.b.bar(f"{table}, {label}", base, row["speedups"][chart])
        cells = "  ".join(f"{k} {v:.2f}" for k, v in ns.items())
        print(f"{table:<12} {label:<26} " + "  ".join(f"{k}={v}" for k, v in state.items())
              + f"  ns/elem: {cells}", flush=True)
        print(" " * 40 + "  ".join(f"{k} {med[base] / t:.2f}x" for k, t in med.items()
                                   if k != base) + f"  (over {base})"
              + (f"; ours/limit {med['gather'] / med[limit]:.2f}" if limit and "gather" in med
                 else "")
              + (f"; default/best explicit ({row['best_explicit']}) "
                 f"{row['default_over_best_explicit']:.2f}" if "best_explicit" in row else ""),
              flush=True)


# ---------------------------------------------------------------------------
# Single-record gathers
# ---------------------------------------------------------------------------

def single_record(rows, lib, mapping, label, share, n, cap, repeat, rng, pyarrow_peer=False):
    threads = _gather.resolve_thread_count(n, cap)  # the limit runs on the gather's team
    for dtype in (np.dtype("<i8"), np.dtype("<i4")):
        col = mapping.array[: mapping.size // dtype.itemsize * dtype.itemsize].view(dtype)
        idx = rng.integers(0, len(col), n)
        want = np.take(col, idx)
        outs = {k: np.empty(n, dtype) for k in ("np.take", "gather", *explicit_names())}
        reused = {
            "np.take": lambda: np.take(col, idx, out=outs["np.take"], mode="clip"),
            "gather": lambda: _gather.gather(col, idx, outs["gather"], cap),
        }
        for d in EXPLICIT_DISTANCES:
            reused[explicit_name(d)] = lambda d=d: _gather.gather(
                col, idx, outs[explicit_name(d)], cap, d)
        if lib is not None:
            reused[SORTED_WINDOWS] = lambda: lib.tarnwick_bench_gather_sorted_windows(
                col.ctypes.data, idx.ctypes.data, outs[SORTED_WINDOWS].ctypes.data, n,
                len(col), dtype.itemsize, threads, 128)
            reused["limit"] = lambda: lib.tarnwick_bench_prefetch_only(
                col.ctypes.data, idx.ctypes.data, n, dtype.itemsize, threads, 0)
            reused["sorted limit"] = lambda: lib.tarnwick_bench_prefetch_only(
                col.ctypes.data, idx.ctypes.data, n, dtype.itemsize, threads, 1)
        else:
            del outs[SORTED_WINDOWS]
        for f in reused.values():
            f()
        same(want, *outs.values())
        med = _medians(reused, repeat)
        limit = None
        if lib is not None:
            limit = min(("limit", "sorted limit"), key=med.__getitem__)
        rows.add("gather", label, n, med, "np.take", limit,
                 chart="gather" if dtype.itemsize == 8 else None, width=dtype.itemsize,
                 output="reused", share_2m=round(share, 2), threads=threads)

        fresh_out = {}

        def fresh_gather():
            fresh_out["gather"] = out = np.empty(n, dtype)
            _gather.gather(col, idx, out, cap)
        fresh = {"np.take": lambda: np.take(col, idx), "gather": fresh_gather}
        pa = optional("pyarrow") if pyarrow_peer else None
        if pa is not None:
            pa_col, pa_idx = pa.array(col), pa.array(idx)
            fresh["pyarrow Array.take"] = lambda: pa_col.take(pa_idx)
            same(want, fresh["pyarrow Array.take"]().to_numpy())
        fresh_gather()
        same(want, fresh_out["gather"])
        rows.add("gather", label, n, _medians(fresh, repeat), "np.take", width=dtype.itemsize,
                 output="fresh", share_2m=round(share, 2), threads=threads)
        if pa is not None:
            # pyarrow always allocates its output: ours against it, reused.
            vs_pa = {"pyarrow Array.take": fresh["pyarrow Array.take"],
                     "gather": reused["gather"]}
            rows.add("gather", label, n, _medians(vs_pa, repeat), "pyarrow Array.take",
                     width=dtype.itemsize, output="reused (pyarrow: fresh)",
                     share_2m=round(share, 2), threads=threads)


# ---------------------------------------------------------------------------
# Multi-record gather on an Arrow IPC file
# ---------------------------------------------------------------------------

def arrow_file_bytes(nbytes):
    import pyarrow as pa
    import pyarrow.ipc as ipc
    n_rows = max(N_ARROW_RECORDS, nbytes // 8)
    per = -(-n_rows // N_ARROW_RECORDS)
    schema = pa.schema([("x", pa.int64())])
    sink = pa.BufferOutputStream()
    with ipc.new_file(sink, schema) as w:
        for r0 in range(0, n_rows, per):
            values = (np.arange(r0, min(n_rows, r0 + per), dtype=np.uint64)
                      * np.uint64(0x9E3779B97F4A7C15)).view(np.int64)
            w.write_batch(pa.record_batch([pa.array(values)], schema))
    return np.frombuffer(sink.getvalue(), dtype=np.uint8)


def multirecord(rows, lib, folder, nbytes, states, n, cap, repeat, rng):
    pa = optional("pyarrow")
    if pa is None:
        print("note: pyarrow is not installed; the Arrow file rows were skipped")
        return
    import pyarrow.ipc as ipc
    data = arrow_file_bytes(nbytes)
    path = os.path.join(folder, "column.arrow")
    from tarnwick import _columns
    for state in states:
        pagestate.make_file(path, data.size, state, data=data)
        m = pagestate.Mapping(path)
        # A reader's first take collapses the file's resident extents into
        # huge pages (tarnwick._columns.HugePages), and with them every mapping's of
        # the page cache: the 4 KiB rows keep their state with it off, and
        # one row after them shows the reader once the work has run.
        huge = _columns.huge_pages_enabled(state != "4k")
        try:
            share = pagestate.huge_share(m)
            col = ipc.open_file(pa.py_buffer(m.array)).read_all().column(0)
            lens = np.array([len(c) for c in col.chunks], np.int64)
            starts_rows = np.concatenate([[0], np.cumsum(lens)]).astype(np.int64)
            starts_bytes = np.array([c.buffers()[1].address + c.offset * 8 - m.addr
                                     for c in col.chunks], np.int64)
            idx = rng.integers(0, starts_rows[-1], n)
            pa_idx = pa.array(idx)
            want = col.take(pa_idx).to_numpy()
            label = f"Arrow {m.size // MiB} MiB, {len(lens)} rec"
            max_threads = _gather.resolve_thread_count(n, cap)
            for threads in sorted({max_threads, 1}, reverse=True):
                outs = {k: np.empty(n, np.int64) for k in ("gather", *explicit_names())}
                out = outs["gather"]
                variants = {
                    "pyarrow ChunkedArray.take": lambda: col.take(pa_idx),
                    "gather": lambda t=threads: _gather.gather_multirecord(
                        m.array, idx, out, starts_rows, starts_bytes, lens, 0, t),
                }
                for d in EXPLICIT_DISTANCES:
                    variants[explicit_name(d)] = lambda t=threads, d=d: \
                        _gather.gather_multirecord(m.array, idx, outs[explicit_name(d)],
                                                   starts_rows, starts_bytes, lens, 0, t, d)
                if lib is None:
                    del outs[SORTED_WINDOWS]
                else:
                    variants[SORTED_WINDOWS] = lambda t=threads: \
                        lib.tarnwick_bench_gather_multirecord_sorted_windows(
                            m.array.ctypes.data, idx.ctypes.data,
                            outs[SORTED_WINDOWS].ctypes.data, n, starts_rows.ctypes.data,
                            starts_bytes.ctypes.data, lens.ctypes.data, len(lens), 0,
                            m.array.size, 8, _gather.resolve_thread_count(n, t), 128)
                    variants["limit"] = lambda t=threads: \
                        lib.tarnwick_bench_prefetch_only_multirecord(
                            m.array.ctypes.data, idx.ctypes.data, n, starts_rows.ctypes.data,
                            starts_bytes.ctypes.data, lens.ctypes.data, len(lens), 0, 8, t, 0)
                    variants["sorted limit"] = lambda t=threads: \
                        lib.tarnwick_bench_prefetch_only_multirecord(
                            m.array.ctypes.data, idx.ctypes.data, n, starts_rows.ctypes.data,
                            starts_bytes.ctypes.data, lens.ctypes.data, len(lens), 0, 8, t, 1)
                for k in outs:
                    variants[k]()
                same(want, *outs.values())
                med = _medians(variants, repeat)
                limit = (min(("limit", "sorted limit"), key=med.__getitem__)
                         if lib is not None else None)
                rows.add("multirecord", label, n, med, "pyarrow ChunkedArray.take", limit,
                         chart="gather" if threads == max_threads else None, state=state,
                         share_2m=round(share, 2), threads=threads,
                         output="reused (pyarrow: fresh)")
                reader_take(rows, path, f"Arrow {m.size // MiB} MiB, reader take", col, idx,
                            pa_idx, want, threads, repeat, state=state, share_2m=round(share, 2))
            if state == "4k":
                _columns.huge_pages_enabled(True)
                reader_take(rows, path, f"Arrow {m.size // MiB} MiB, reader take, huge pages",
                            col, idx, pa_idx, want, max_threads, repeat, state="4k",
                            after="the huge-page work",
                            huge=True)
            del col
        finally:
            _columns.huge_pages_enabled(huge)
            m.close()
    os.unlink(path)


# The reader's column kernels sort no windows: in the reader rows the
# explicit setting in the window sort's place is the dense take's other way,
# the walk of the mapping without the huge-page staging.
READER_WALK = "walk (no staging)"


def reader_take(rows, path, label, col, idx, pa_idx, want, threads, repeat, huge=False, **state):
    """tarnwick.open(...).take of the same rows of the same file (the reader
    maps it itself, so it sees the page state the file was given) against
    pyarrow's ChunkedArray.take and the reader's explicit settings.  huge:
    measured once the reader's huge-page work has run (its share of 2 MiB
    pages in the row)."""
    import tarnwick
    from tarnwick import _columns
    reader = tarnwick.open(path, threads=threads)
    out = {}
    if huge:
        reader.take(idx[:1])
        source = reader._files[0].source
        reader._huge.done(wait=True)
        # The share of the reader's mapping in 2 MiB entries, after a take
        # has faulted its pages in again.
        reader.take(idx)
        mapped = source.array()
        state["share_2m"] = round(pagestate.array_share(mapped), 2)
        del mapped

    def take(key, **kw):
        out[key] = reader.take(idx, **kw)

    def walk():
        previous = _columns.dense_span_min(2**62)
        try:
            take(READER_WALK)
        finally:
            _columns.dense_span_min(previous)
    variants = {"pyarrow ChunkedArray.take": lambda: col.take(pa_idx),
                "gather": lambda: take("gather")}
    for d in EXPLICIT_DISTANCES:
        variants[explicit_name(d)] = lambda d=d: take(explicit_name(d), prefetch_distance=d)
    variants[READER_WALK] = walk
    try:
        for k, f in variants.items():
            f()
        for k, t in out.items():
            same(want, t.column(0).to_numpy())
        med = _medians(variants, repeat)
    finally:
        out.clear()
        reader.close()
    rows.add("reader", label, len(idx), med, "pyarrow ChunkedArray.take", threads=threads,
             output="fresh", explicit=[*explicit_names()[:-1], READER_WALK], **state)


# ---------------------------------------------------------------------------
# Range copy
# ---------------------------------------------------------------------------

def range_copy(rows, nbytes, repeat):
    """Runs of R bytes, each record followed by a quarter of R + 24 bytes of
    other data (the runs are neither contiguous nor aligned), copied whole."""
    for run in (10_000, 100_000, 1_000_000):
        per = run // 8
        gap = run // 4 + 24
        n_records = max(1, nbytes // run)
        total = n_records * per
        lens = np.full(n_records, per, np.int64)
        starts_rows = np.arange(n_records + 1, dtype=np.int64) * per
        starts_bytes = np.arange(n_records, dtype=np.int64) * (run + gap)
        m = pagestate.Mapping(None, int(n_records * (run + gap)))
        try:
            source = m.array
            contiguous = np.arange(total, dtype=np.int64)
            want = np.concatenate([source[b:b + run] for b in starts_bytes]).view(np.int64)
            layout = (starts_rows, starts_bytes, lens, 0)
            out, raw = np.empty(total, np.int64), np.empty(total, np.int64)
            out.fill(0)
            raw.fill(0)
            reused = {
                "memcpy": lambda: np.copyto(raw, contiguous),
                "copy_multirecord_range": lambda: _gather.copy_multirecord_range(
                    source, out, 0, total, *layout, 8),
            }
            fresh_out = {}

            def fresh_copy():
                fresh_out["ours"] = o = np.empty(total, np.int64)
                _gather.copy_multirecord_range(source, o, 0, total, *layout, 8)

            def fresh_memcpy():
                fresh_out["memcpy"] = o = np.empty(total, np.int64)
                np.copyto(o, contiguous)
            fresh = {"memcpy": fresh_memcpy, "copy_multirecord_range": fresh_copy}
            for f in (*reused.values(), *fresh.values()):
                f()
            same(want, out, fresh_out["ours"])
            label = f"runs of {run:,} B, {total * 8 // MiB} MiB"
            for kind, variants in (("reused", reused), ("fresh", fresh)):
                rows.add("range copy", label, total, _medians(variants, repeat), "memcpy",
                         chart="copy_multirecord_range" if kind == "reused" else None,
                         output=kind, run_bytes=run)
            del source, fresh_out
        finally:
            m.close()


def run(b, args, rng):
    """Runs the section; returns its rows."""
    rows = Rows(b)
    lib = _limit_library()
    if lib is None:
        print("note: tarnwick/bench/_limit.so is missing; no limit column")
    n, cap, repeat = args.size, args.threads, args.repeat
    states = [s for s in args.states.split(",") if s]
    anon = [int(v) for v in args.anon_mib.split(",") if v]
    files = [int(v) for v in args.file_mib.split(",") if v]
    copies = [int(v) for v in args.copy_mib.split(",") if v]
    b.expect(len(anon) + len(files) * len(states) + (args.arrow_mib > 0) + len(copies))
    print(f"load {os.getloadavg()}; {n:,} elements per gather, medians of {repeat} "
          f"interleaved runs, thread cap {cap or 'none'}")
    for mib in anon:
        b.step(f"{mib} MiB anonymous")
        m = pagestate.Mapping(None, mib * MiB)
        try:
            single_record(rows, lib, m, f"{mib} MiB anonymous", pagestate.huge_share(m), n,
                          cap, repeat, rng, pyarrow_peer=mib * MiB > 32 * MiB)
        finally:
            m.close()
    with tempfile.TemporaryDirectory(dir=args.tmp) as folder:
        path = os.path.join(folder, "source.bin")
        for mib in files:
            for state in states:
                b.step(f"{mib} MiB file, {state} state")
                pagestate.make_file(path, mib * MiB, state)
                m = pagestate.Mapping(path)
                try:
                    single_record(rows, lib, m, f"{mib} MiB file, {state} state",
                                  pagestate.huge_share(m), n, cap, repeat, rng)
                finally:
                    m.close()
            os.unlink(path)
        if args.arrow_mib > 0:
            b.step(f"Arrow file of {args.arrow_mib} MiB")
            multirecord(rows, lib, folder, args.arrow_mib * MiB, states, n, cap, repeat, rng)
    for mib in copies:
        b.step(f"range copy, {mib} MiB")
        range_copy(rows, mib * MiB, repeat)
    print(f"load {os.getloadavg()}")
    return rows.rows
