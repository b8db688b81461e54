"""The engine section: every function of tarnwick._gather against what a
user would otherwise write, on generated stores memory-mapped from disk.
The random-access entries are also timed against their explicit schedules
(prefetch_distance 0, 16, 64, 128 and 512), which the default should never
trail by more than 10%.

Two store files are written to a temporary folder: a multi-record store
(records of varying row counts, some empty, headers between them, columns of
1, 2, 4 and 8 bytes) and a store of the uniform layout.  Both are mapped
read-only as uint8 arrays, the way the store's reader hands them over, and
every page is touched once before timing so that cold page faults do not
pollute the numbers.
"""
import concurrent.futures
import os
import time

import numpy as np

from tarnwick import _gather
from tarnwick.bench import MiB, optional, same


# ---------------------------------------------------------------------------
# Stores
# ---------------------------------------------------------------------------

COLUMN_DTYPES = [np.dtype("<i8"), np.dtype("<f4"), np.dtype("<i2"), np.dtype("u1")]
ROW_BYTES = sum(d.itemsize for d in COLUMN_DTYPES)
HEADER = 64  # bytes before every record body; keeps the 8-byte column aligned


class Store:
    """A multi-record store on disk and its layout, with each column's rows
    also kept as one contiguous array for the peers."""

    def __init__(self, folder, target_bytes, n_records, rng, uniform=False):
        # Row counts are multiples of 8 so that every record body, and the
        # 8-byte column at its start, stays 8-byte aligned for the NumPy peers.
        rows_each = max(8, target_bytes // (ROW_BYTES * n_records) // 8 * 8)
        if uniform:
            rows = np.full(n_records, rows_each, np.int64)
            rows[-1] = max(8, rows_each // 3 // 8 * 8)  # a partial last record
        else:
            rows = rng.integers(rows_each // 2, rows_each * 3 // 2 + 1, n_records).astype(np.int64)
            rows[rng.random(n_records) < 0.05] = 0  # some zero-row records
            rows -= rows % 8
        self.rows = rows
        self.starts_rows = np.concatenate([[0], np.cumsum(rows)]).astype(np.int64)
        self.total = int(self.starts_rows[-1])
        body = rows * ROW_BYTES
        self.starts_bytes = (np.cumsum(HEADER + body) - body).astype(np.int64)
        self.prefix = np.concatenate([[0], np.cumsum([d.itemsize for d in COLUMN_DTYPES])[:-1]])
        self.columns = [self._values(dt, rng) for dt in COLUMN_DTYPES]
        self.path = os.path.join(folder, "uniform.bin" if uniform else "store.bin")
        header = np.zeros(HEADER, np.uint8)
        with open(self.path, "wb") as f:
            for r in range(n_records):
                lo, hi = self.starts_rows[r], self.starts_rows[r + 1]
                f.write(header.data)
                for values in self.columns:
                    f.write(values[lo:hi].data)
            f.write(header.data)
        self.source = np.memmap(self.path, dtype=np.uint8, mode="r")
        self.source[::4096].sum()  # pre-fault every page once
        if uniform:
            self.uniform = (int(rows_each), int(HEADER + rows_each * ROW_BYTES), HEADER,
                            n_records, int(rows[-1]))

    def _values(self, dtype, rng):
        # Cheap to generate and distinct enough that a wrong row shows: row
        # numbers times an odd constant, in the column's width.
        word = np.dtype(f"u{dtype.itemsize}")
        v = np.arange(self.total, dtype=word)
        v *= word.type(0x9E3779B97F4A7C15 & ((1 << (8 * dtype.itemsize)) - 1))
        return v.view(dtype)

    def layout(self, col):
        return (self.starts_rows, self.starts_bytes, self.rows, int(self.prefix[col]))

    def byte_offsets(self, idx, col):
        rec = np.searchsorted(self.starts_rows, idx, "right") - 1
        w = COLUMN_DTYPES[col].itemsize
        return (self.starts_bytes[rec] + self.rows[rec] * self.prefix[col]
                + (idx - self.starts_rows[rec]) * w).astype(np.int64), rec

    def record_base(self, col):
        w = COLUMN_DTYPES[col].itemsize
        return (self.starts_bytes + self.rows * self.prefix[col]
                - self.starts_rows[:-1] * w).astype(np.int64)

    def runs(self, col):
        """The column's per-record runs as views into the mapped file."""
        dt = COLUMN_DTYPES[col]
        out = []
        for r in range(len(self.rows)):
            if self.rows[r]:
                a = int(self.starts_bytes[r] + self.rows[r] * self.prefix[col])
                out.append(self.source[a:a + int(self.rows[r]) * dt.itemsize].view(dt))
        return out



def threaded_take(col, idx, out, workers):
    """NumPy's take split over a thread pool: NumPy releases the lock."""
    parts = np.array_split(np.arange(len(idx)), workers)
    bounds = [(int(p[0]), int(p[-1]) + 1) for p in parts if len(p)]

    def run():
        with concurrent.futures.ThreadPoolExecutor(workers) as pool:
            list(pool.map(lambda b: np.take(col, idx[b[0]:b[1]], out=out[b[0]:b[1]],
                                            mode="clip"), bounds))
    return run


# ---------------------------------------------------------------------------
# Cases
# ---------------------------------------------------------------------------

def single_record_cases(b, store, rng, n):
    cap = b.cap
    workers = cap or _gather.max_threads()
    big = np.memmap(store.path, dtype=np.int64, mode="r",
                    shape=(os.path.getsize(store.path) // 8,))
    small = np.ascontiguousarray(big[: 64 * MiB // 8])
    tiny = np.ascontiguousarray(big[: MiB // 8])
    from tarnwick.bench.regimes import _limit_library
    lib = _limit_library()
    threads = _gather.resolve_thread_count(n, cap)
    for label, col in [("2GiB" if big.nbytes > 1.5 * 2**30 else f"{big.nbytes // MiB}MiB", big),
                       ("64MiB", small), ("1MiB", tiny)]:
        idx = rng.integers(0, len(col), n)
        ours, peer1, peer3 = (np.empty(n, np.int64) for _ in range(3))
        # The bound of any schedule: a loop that only prefetches the lines the
        # gather reads, on the gather's team (tarnwick/bench/_limit.so).
        limit = [] if lib is None else [("prefetch-only limit", lambda col=col, idx=idx: (
            lib.tarnwick_bench_prefetch_only(col.ctypes.data, idx.ctypes.data, n, 8, threads, 0)))]
        b.case(f"gather {label}", n, n * 8,
               lambda: _gather.gather(col, idx, ours, cap),
               [("np.take(mode=clip)", lambda: np.take(col, idx, out=peer1, mode="clip")),
                ("col[idx]", lambda: col[idx]),
                (f"np.take on {workers} threads", threaded_take(col, idx, peer3, workers))]
               + limit,
               lambda: same(ours, peer1, col[idx], peer3),
               chart=("np.take(mode=clip)",) if col is big else ())
    # Prefetching only pays when the source is not in cache: the knob a user
    # of a cache-resident source would turn.
    idx = rng.integers(0, len(small), n)
    ours, peer = np.empty(n, np.int64), np.empty(n, np.int64)
    b.case("gather 64MiB prefetch_distance=0", n, n * 8,
           lambda: _gather.gather(small, idx, ours, cap, 0),
           [("np.take(mode=clip)", lambda: np.take(small, idx, out=peer, mode="clip"))],
           lambda: same(ours, peer))
    idx = rng.integers(0, len(big), n)
    offsets = idx * 8
    ours, peer = np.empty(n, np.int64), np.empty(n, np.int64)
    b.case("gather_bytes", n, n * 8,
           lambda: _gather.gather_bytes(store.source, offsets, ours, cap),
           [("np.take(mode=clip)", lambda: np.take(big, idx, out=peer, mode="clip"))],
           lambda: same(ours, peer))
    for k in (1, 100, 10_000, 262_144):
        idx = rng.integers(0, len(small), k)
        ours, peer = np.empty(k, np.int64), np.empty(k, np.int64)
        reps = max(1, 2_000 // k)

        def loop(fn, reps=reps):
            return lambda: [fn() for _ in range(reps)]
        b.case(f"gather small call n={k}", k * reps, k * reps * 8,
               loop(lambda idx=idx, ours=ours: _gather.gather(small, idx, ours, cap)),
               [("np.take(mode=clip)", loop(lambda idx=idx, peer=peer: np.take(
                   small, idx, out=peer, mode="clip")))],
               lambda ours=ours, peer=peer, idx=idx: same(ours, peer, small[idx]))


def numpy_composition(store, col, idx):
    """The NumPy a user would write: record by searchsorted, byte address, a
    take over the (aligned) 8-byte words of the file."""
    words = store.source.view(np.int64)

    def run():
        rec = np.searchsorted(store.starts_rows, idx, "right") - 1
        addr = (store.starts_bytes[rec] + store.rows[rec] * store.prefix[col]
                + (idx - store.starts_rows[rec]) * 8)
        return np.take(words, addr >> 3)
    return run


def concat_then_take(store, col, idx):
    """What chunked-array libraries do: concatenate the record runs, then take."""
    runs = store.runs(col)
    return lambda: np.take(np.concatenate(runs), idx)


def explicit_schedules(call, like):
    """The explicit schedules as peers of a default call: call(output,
    prefetch_distance) for each distance the default must not lose to by
    more than 10%, each into an output of its own; returns the peers and
    the outputs they leave."""
    from tarnwick.bench.regimes import EXPLICIT_DISTANCES
    outs = {d: np.empty_like(like) for d in EXPLICIT_DISTANCES}
    peers = [(f"prefetch_distance={d}", lambda d=d: call(outs[d], d)) for d in outs]
    return peers, list(outs.values())


def multirecord_cases(b, store, uniform, rng, n):
    cap = b.cap
    col = 0  # the 8-byte column
    idx = rng.integers(0, store.total, n)
    offsets, rec = store.byte_offsets(idx, col)
    bins = rec.astype(np.int32)
    base = store.record_base(col)
    values = store.columns[col]
    want = values[idx]
    out, ref = np.empty(n, np.int64), np.empty(n, np.int64)
    out_bins = np.empty(n, np.int32)
    by_bytes = lambda: _gather.gather_bytes(store.source, offsets, ref, cap)  # noqa: E731
    lay = store.layout(col)

    peers = [("numpy searchsorted+take", numpy_composition(store, col, idx)),
             ("concatenate+take", concat_then_take(store, col, idx)),
             ("gather_bytes (precomputed)", by_bytes)]
    pa, pl = optional("pyarrow"), optional("polars")
    if pa is not None:
        chunked = pa.chunked_array(store.runs(col))
        pa_idx = pa.array(idx)
        peers.append(("pyarrow ChunkedArray.take", lambda: chunked.take(pa_idx)))
    if pl is not None:
        series = pl.concat([pl.Series(r) for r in store.runs(col)], rechunk=False)
        pl_idx = pl.Series(idx)
        peers.append(("polars Series.gather", lambda: series.gather(pl_idx)))
    b.case("gather_multirecord", n, n * 8,
           lambda: _gather.gather_multirecord(store.source, idx, out, *lay, cap),
           peers, lambda: same(out, want, ref, numpy_composition(store, col, idx)()),
           chart=("numpy searchsorted+take", "pyarrow ChunkedArray.take",
                  "polars Series.gather"))

    b.case("gather_multirecord_bins", n, n * 8,
           lambda: _gather.gather_multirecord_bins(store.source, idx, out, out_bins, *lay, cap),
           [("gather_bytes (precomputed)", by_bytes)],
           lambda: (same(out, want, ref), same(out_bins, bins)))
    b.case("gather_multirecord_withbins", n, n * 8,
           lambda: _gather.gather_multirecord_withbins(store.source, idx, out, bins, *lay, cap),
           [("gather_bytes (precomputed)", by_bytes)], lambda: same(out, want, ref))
    b.case("gather_multirecord_withbins_rbase", n, n * 8,
           lambda: _gather.gather_multirecord_withbins_rbase(store.source, idx, out, bins, base,
                                                             cap),
           [("gather_bytes (precomputed)", by_bytes)], lambda: same(out, want, ref))
    # The default of each random-access entry against the explicit schedules.
    explicit = [
        ("gather_multirecord", lambda o, d=-1: _gather.gather_multirecord(
            store.source, idx, o, *lay, cap, d)),
        ("gather_multirecord_withbins", lambda o, d=-1: _gather.gather_multirecord_withbins(
            store.source, idx, o, bins, *lay, cap, d)),
        ("gather_multirecord_withbins_rbase",
         lambda o, d=-1: _gather.gather_multirecord_withbins_rbase(
             store.source, idx, o, bins, base, cap, d)),
    ]
    for name, call in explicit:
        peers, outs = explicit_schedules(call, out)
        b.case(f"{name}, explicit schedules", n, n * 8, lambda call=call: call(out), peers,
               lambda outs=outs: same(want, out, *outs))

    sorted_idx = np.sort(idx)
    b.case("gather_multirecord_sorted", n, n * 8,
           lambda: _gather.gather_multirecord_sorted(store.source, sorted_idx, out, *lay, cap),
           [("gather_multirecord (unsorted rows)",
             lambda: _gather.gather_multirecord(store.source, idx, ref, *lay, cap)),
            ("numpy searchsorted+take", numpy_composition(store, col, sorted_idx))],
           lambda: (same(out, values[sorted_idx]), same(ref, want)))

    # Uniform layout: same rows through arithmetic binning.
    R, S, F, N, L = uniform.uniform
    u_idx = rng.integers(0, uniform.total, n)
    u_offsets, u_rec = uniform.byte_offsets(u_idx, col)
    u_want = uniform.columns[col][u_idx]
    u_bins = np.empty(n, np.int32)
    u_ref = np.empty(n, np.int64)
    u_bytes = lambda: _gather.gather_bytes(uniform.source, u_offsets, u_ref, cap)  # noqa: E731
    scalars = (R, S, F, N, L, int(uniform.prefix[col]))

    def uniform_numpy():
        words = uniform.source.view(np.int64)
        q = np.minimum(u_idx // R, N - 1)
        rows = np.where(q == N - 1, L, R)
        return np.take(words, (F + q * S + rows * uniform.prefix[col] + (u_idx - q * R) * 8) >> 3)

    b.case("gather_multirecord_uniform", n, n * 8,
           lambda: _gather.gather_multirecord_uniform(uniform.source, u_idx, out, *scalars, cap),
           [("gather_bytes (precomputed)", u_bytes), ("numpy divide+take", uniform_numpy)],
           lambda: same(out, u_want, u_ref, uniform_numpy()), chart=("numpy divide+take",))
    b.case("gather_multirecord_uniform_bins", n, n * 8,
           lambda: _gather.gather_multirecord_uniform_bins(uniform.source, u_idx, out, u_bins,
                                                           *scalars, cap),
           [("gather_bytes (precomputed)", u_bytes)],
           lambda: (same(out, u_want), same(u_bins, u_rec.astype(np.int32))))
    b.case("gather_multirecord_uniform_withbins", n, n * 8,
           lambda: _gather.gather_multirecord_uniform_withbins(uniform.source, u_idx, out, u_bins,
                                                               *scalars, cap),
           [("gather_bytes (precomputed)", u_bytes)], lambda: same(out, u_want))
    uniform_call = lambda o, d=-1: _gather.gather_multirecord_uniform(  # noqa: E731
        uniform.source, u_idx, o, *scalars, cap, d)
    peers, outs = explicit_schedules(uniform_call, out)
    b.case("gather_multirecord_uniform, explicit schedules", n, n * 8, lambda: uniform_call(out),
           peers, lambda: same(u_want, out, *outs))


def range_cases(b, store, rng):
    cap = b.cap
    col = 0
    values = store.columns[col]
    start, stop = store.total // 10, store.total * 9 // 10
    n = stop - start
    out, peer, raw = np.empty(n, np.int64), np.empty(n, np.int64), np.empty(n * 8, np.uint8)
    contiguous = values[start:stop]
    # The same number of bytes, read from the same file mapping as ours: the
    # bandwidth ceiling of a copy out of the store.
    first = int(store.starts_bytes[np.searchsorted(store.starts_rows, start, "right") - 1])
    mapped = store.source[first:first + n * 8]
    lay = store.layout(col)
    b.case("copy_multirecord_range", n, n * 8,
           lambda: _gather.copy_multirecord_range(store.source, out, start, stop, *lay[:3], lay[3],
                                                  8),
           [("np.copyto (contiguous)", lambda: np.copyto(peer, contiguous)),
            ("memcpy of the same bytes", lambda: np.copyto(raw, contiguous.view(np.uint8))),
            ("memcpy from the mapped file", lambda: np.copyto(raw, mapped))],
           lambda: same(out, peer, contiguous), chart=("memcpy from the mapped file",))
    step = 3
    m = len(range(start, stop, step))
    s_out, s_peer = np.empty(m, np.int64), np.empty(m, np.int64)
    b.case("gather_multirecord_strided step 3", m, m * 8,
           lambda: _gather.gather_multirecord_strided(store.source, s_out, start, stop, step,
                                                      *lay, cap),
           [("copy_multirecord_range (same span)",
             lambda: _gather.copy_multirecord_range(store.source, out, start, stop, *lay[:3],
                                                    lay[3], 8)),
            ("np.copyto(col[a:b:3])", lambda: np.copyto(s_peer, values[start:stop:step]))],
           lambda: same(s_out, s_peer), chart=("np.copyto(col[a:b:3])",))


def mask_cases(b, store, rng):
    cap = b.cap
    col = 0
    values = store.columns[col]
    lay = store.layout(col)
    total = store.total
    masks = [("1%", rng.random(total) < 0.01), ("50%", rng.random(total) < 0.5),
             ("99%", rng.random(total) < 0.99),
             ("50% runs of 64", np.repeat(rng.random(total // 64 + 1) < 0.5, 64)[:total])]
    pa = optional("pyarrow")
    for label, mask in masks:
        k = int(np.count_nonzero(mask))
        out = np.empty(k, np.int64)
        peers = [("col[mask] (contiguous)", lambda mask=mask: values[mask]),
                 ("np.compress (contiguous)", lambda mask=mask: np.compress(mask, values))]
        if pa is not None:
            chunked = pa.chunked_array(store.runs(col))
            pa_mask = pa.array(mask)
            peers.append(("pyarrow ChunkedArray.filter",
                          lambda c=chunked, m=pa_mask: c.filter(m)))
        b.case(f"gather_multirecord_mask {label}", total, k * 8,
               lambda mask=mask, out=out: _gather.gather_multirecord_mask(store.source, mask, out,
                                                                          *lay, cap),
               peers, lambda mask=mask, out=out: same(out, values[mask]),
               chart=("pyarrow ChunkedArray.filter",) if label == "50%" else ())
    ones = np.ones(total, bool)
    out, ref = np.empty(total, np.int64), np.empty(total, np.int64)
    b.case("gather_multirecord_mask all-true", total, total * 8,
           lambda: _gather.gather_multirecord_mask(store.source, ones, out, *lay, cap),
           [("copy_multirecord_range (all rows)",
             lambda: _gather.copy_multirecord_range(store.source, ref, 0, total, *lay[:3], lay[3],
                                                    8))],
           lambda: same(out, ref, values))


def one_row_cases(b, rng, many=2_000_000, few=10, rows=4_000_000):
    """A one-row call of every layout-taking function on a store of many
    records against the same call on a store of few records holding the same
    rows: the checks of a call cover the records it touches, so the two
    should cost about the same (ratio near 1, at least 0.5).  Each timing
    runs the call 200 times; both stores are in memory.  The calls run on one
    thread: the mask gather counts its whole mask, which would otherwise
    start a team, and a team's start-up on a loaded machine swamps what is
    measured here."""
    cap = 1
    values = np.arange(rows, dtype=np.int64) * 7

    def layout(n_records):
        n = np.full(n_records, rows // n_records, np.int64)
        starts = np.concatenate([[0], np.cumsum(n)]).astype(np.int64)
        return starts, starts[:-1] * 8, n, 0

    src = values.view(np.uint8)
    stores = [layout(many), layout(few)]
    row = int(rng.integers(0, rows))
    idx = np.array([row], np.int64)
    bins = [np.array([np.searchsorted(lay[0], row, "right") - 1], np.int32) for lay in stores]
    mask = np.zeros(rows, bool)
    mask[row] = True
    out = np.empty(1, np.int64)
    calls = {
        "gather_multirecord": lambda lay, _: _gather.gather_multirecord(src, idx, out, *lay, cap),
        "gather_multirecord_bins": lambda lay, _: _gather.gather_multirecord_bins(
            src, idx, out, np.empty(1, np.int32), *lay, cap),
        "gather_multirecord_withbins": lambda lay, k: _gather.gather_multirecord_withbins(
            src, idx, out, bins[k], *lay, cap),
        "gather_multirecord_sorted": lambda lay, _: _gather.gather_multirecord_sorted(
            src, idx, out, *lay, cap),
        "gather_multirecord_strided": lambda lay, _: _gather.gather_multirecord_strided(
            src, out, row, row + 1, 1, *lay, cap),
        "gather_multirecord_mask": lambda lay, _: _gather.gather_multirecord_mask(
            src, mask, out, *lay, cap),
        "copy_multirecord_range": lambda lay, _: _gather.copy_multirecord_range(
            src, out, row, row + 1, *lay, 8),
    }
    for name, fn in calls.items():
        reps = 200

        def loop(k, fn=fn, reps=reps):
            return lambda: [fn(stores[k], k) for _ in range(reps)]
        b.case(f"one row x{reps}, {many:,} records: {name}", reps, 8 * reps, loop(0),
               [(f"the same on {few} records", loop(1))],
               lambda: same(out, values[row:row + 1]))



# The b.case calls below: single-record 9, multi-record 8, range 2, mask 5,
# one-row 7.
CASES = 31


def run(b, args, rng):
    """Writes both stores, runs every engine case, and removes the stores."""
    import tempfile
    b.expect(CASES + 1)
    b.step("writing the stores")
    t_start = time.perf_counter()
    with tempfile.TemporaryDirectory(dir=args.tmp) as folder:
        store_bytes = args.store_mib * MiB
        store = Store(folder, store_bytes, args.records, rng)
        # The uniform store only needs to be far larger than the caches.
        uniform = Store(folder, store_bytes // 2, args.records, rng, uniform=True)
        t_setup = time.perf_counter() - t_start
        n = min(args.size, store.total)
        print(f"stores: {store.source.nbytes / MiB:,.0f} MiB in {args.records:,} records "
              f"({store.total:,} rows, {int((store.rows == 0).sum())} empty records) and a "
              f"uniform store of {uniform.source.nbytes / MiB:,.0f} MiB, both memory-mapped "
              "read-only and pre-faulted (every page touched once before timing)")
        print(f"selections: {n:,} elements per gather; medians of {args.repeat} interleaved runs;"
              f" stores written in {t_setup:.0f} s")
        print()
        b.header()
        single_record_cases(b, store, rng, n)
        multirecord_cases(b, store, uniform, rng, n)
        range_cases(b, store, rng)
        mask_cases(b, store, rng)
        one_row_cases(b, rng)
        del store, uniform
