"""Cold files: reading the pages a take touches before it gathers, against
faulting the mapping in, and against what the device itself allows.

    python -m tarnwick.bench --cold [--cold-rows N] [--cold-gib G] [--tmp DIR]

The section `--cold` (`run(b, args, rng)`) measures the reader itself:
`tarnwick.open` on a file evicted before every run (a fresh reader each
time), takes of 1, 10^3, 10^4 and 10^5 random rows and a dense sorted take
of a tenth of the rows, time and bytes read from disk (/proc/self/io)
(and those of the take alone, by a reader opened before the eviction),
against pyarrow (memory-mapped read_all + take; and reading only the
batches the rows fall in with get_batch from a file opened for reading),
polars (read_ipc memory-mapped, then a gather), and the device's own limits
measured in the same run: the pages the take touches read with O_DIRECT,
4 KiB each, 64 in flight, and a sequential read of the whole file.  The
file holds two int64 columns, --cold-rows rows (default 4*10^7: 640 MB) in
40 batches.  --cold-gib G adds a file of G GiB (choose one larger than
memory), measured against the touched-batches peer and the device only:
the whole-file peers would read all of it for every take.  The file is
deleted at the end.  Files of many batches (1,920 and 10,000 small ones,
and the --cold-rows rows in 1,920) measure the open alone, evicted and
resident, against pyarrow reading every batch's metadata.

The standalone form below measures the page I/O module alone, without the
reader:

    python -m tarnwick.bench.cold [--rows N] [--batches B] [--tmp DIR]
                                  [--repeat R] [--out FILE]

An Arrow IPC file of two int64 columns (--rows rows, default 4*10^7: 640 MB,
in --batches batches, default 40) is written by pyarrow into --tmp (a folder
on a disk, not tmpfs).  Its pages are evicted (fsync + POSIX_FADV_DONTNEED)
before every measurement.  For takes of 1, 10^3, 10^4 and 10^5 random rows
and a dense take (a tenth of the rows), each case maps the file afresh as
the reader does (2 MiB aligned, huge pages advised) and measures:

- prefetch: the take's rows resolved to (batch, row) and turned into one
  page plan for both columns, `_pageio.prefetch`, then the gather (NumPy
  over the mapping), with io_uring and with the fallback forced (dense
  plans read in order either way); the split of the last run is printed;
- fault: the same gather straight from the cold mapping;
- device: the same pages read with O_DIRECT, 4 KiB each, 64 in flight (the
  device's random-read limit for those pages);
- and once: a sequential read of the whole file, and the gather warm.

Time is the median of --repeat runs; bytes are read_bytes of /proc/self/io
(what reached the disk).  Nothing here is a test: the numbers depend on the
device, its read-ahead setting and the machine's load.
"""
import argparse
import json
import mmap
import os
import statistics
import time

import numpy as np

from tarnwick import _pageio as pio
from tarnwick.bench.pagestate import evict, read_bytes

MiB = 1 << 20
FALLBACK = "TARNWICK_PAGEIO_FALLBACK"


def write_file(path, rows, batches, rng):
    import pyarrow as pa
    per = -(-rows // batches)
    schema = pa.schema([("a", pa.int64()), ("b", pa.int64())])
    with pa.ipc.new_file(path, schema) as w:
        for start in range(0, rows, per):
            n = min(per, rows - start)
            a = np.arange(start, start + n, dtype=np.int64)
            w.write_batch(pa.record_batch([a, rng.integers(0, 1 << 62, n)], schema=schema))


class Layout:
    """Where each batch's value buffer of each column lies in the file."""

    def __init__(self, path):
        import pyarrow as pa
        with pa.memory_map(path) as source:
            whole = source.read_buffer(source.size())
            base = whole.address
            reader = pa.ipc.open_file(source)
            starts, offsets = [0], []
            for i in range(reader.num_record_batches):
                batch = reader.get_batch(i)
                starts.append(starts[-1] + batch.num_rows)
                offsets.append([batch.column(c).buffers()[1].address - base
                                for c in range(batch.num_columns)])
            del batch, reader, whole
        self.starts = np.asarray(starts, np.int64)
        self.offsets = np.asarray(offsets, np.int64)  # (batch, column)
        self.rows = int(self.starts[-1])

    def plan(self, idx):
        """The take's page plan, as the reader would form it after its batch
        search: each column's value buffer, rows resolved to (batch, row)."""
        bins = np.searchsorted(self.starts, idx, side="right") - 1
        rows = idx - self.starts[bins]
        counts = np.diff(self.starts)
        return pio.PagePlan.merge(*[
            pio.plan_batched(bins, rows, self.offsets[:, c], counts, 64)
            for c in range(self.offsets.shape[1])])

    def byte_offsets(self, idx):
        """(column, row) byte offsets of the values of rows idx."""
        b = np.searchsorted(self.starts, idx, side="right") - 1
        within = (idx - self.starts[b]) * 8
        return self.offsets[b].T + within


class Mapped:
    """The file mapped the way the reader maps it, with a descriptor."""

    def __init__(self, path):
        from tarnwick import _columns
        self.source = _columns.Mapping(path)
        self.array = self.source.array()
        self.words = self.array[:self.array.size // 8 * 8].view(np.int64)
        self.fd = os.open(path, os.O_RDONLY | os.O_CLOEXEC)

    def close(self):
        self.words = self.array = self.source = None
        os.close(self.fd)


def gather(m, offsets):
    return [m.words[o // 8] for o in offsets]


def cold_run(path, fn):
    """fn(mapping) on a fresh mapping of the evicted file: (seconds, bytes)."""
    m = Mapped(path)
    try:
        evict(path)
        before = read_bytes()
        t = time.perf_counter()
        out = fn(m)
        seconds = time.perf_counter() - t
        return seconds, read_bytes() - before, out
    finally:
        m.close()


def prefetch_take(layout, idx, **options):
    def fn(m):
        t0 = time.perf_counter()
        plan = layout.plan(idx)
        t1 = time.perf_counter()
        stats = pio.prefetch(m.array, m.fd, plan, **options)
        t2 = time.perf_counter()
        values = gather(m, layout.byte_offsets(idx))
        stats["split_ms"] = [round((t1 - t0) * 1e3, 1), round((t2 - t1) * 1e3, 1),
                             round((time.perf_counter() - t2) * 1e3, 1)]
        return values, stats, plan.pages
    return fn


def fault_take(layout, idx):
    def fn(m):
        return gather(m, layout.byte_offsets(idx)), None, None
    return fn


def device_reads(path, pages, depth=64):
    """O_DIRECT reads of these pages, 4 KiB each: (seconds, bytes, io_uring?)."""
    fd = os.open(path, os.O_RDONLY | os.O_DIRECT)
    try:
        t = time.perf_counter()
        got, ring = pio._read_at(fd, pages * pio.PAGE_SIZE, pio.PAGE_SIZE, depth)
        return time.perf_counter() - t, got, ring
    finally:
        os.close(fd)


def sequential_read(path, chunk=8 * MiB, evicted=True):
    if evicted:
        evict(path)
    buf = mmap.mmap(-1, chunk)
    fd = os.open(path, os.O_RDONLY)
    try:
        before = read_bytes()
        t = time.perf_counter()
        while os.readv(fd, [buf]) > 0:
            pass
        return time.perf_counter() - t, read_bytes() - before
    finally:
        os.close(fd)
        buf.close()


def median_of(repeat, fn):
    runs = [fn() for _ in range(repeat)]
    return statistics.median(r[0] for r in runs), statistics.median(r[1] for r in runs), runs[-1]


def run_standalone(rows=4 * 10**7, batches=40, tmp=None, repeat=3, out=None, seed=0):
    """Writes the file, measures every case, prints a table and returns the
    rows (also written as JSON to `out`)."""
    rng = np.random.default_rng(seed)
    folder = tmp or os.path.join(os.getcwd(), "cold-bench")
    os.makedirs(folder, exist_ok=True)
    path = os.path.join(folder, f"cold-{rows}-{batches}.arrow")
    if not os.path.exists(path):
        write_file(path, rows, batches, rng)
    layout = Layout(path)
    size = os.path.getsize(path)
    seq_s, seq_b = median_of(repeat, lambda: sequential_read(path))[:2]
    results = [{"case": "sequential read of the file", "seconds": seq_s, "bytes": seq_b}]
    print(f"file {size / MiB:.0f} MiB, {layout.rows:,} rows in {len(layout.starts) - 1} batches; "
          f"io_uring usable: {pio.io_uring_usable()}")
    print(f"sequential read: {seq_s * 1e3:.1f} ms, {seq_b / MiB:.1f} MiB")
    sizes = [("1 row", 1), ("10^3 rows", 10**3), ("10^4 rows", 10**4), ("10^5 rows", 10**5),
             ("dense (a tenth)", layout.rows // 10)]
    saved = os.environ.get(FALLBACK)
    try:
        for label, k in sizes:
            idx = rng.integers(0, layout.rows, k)
            expected = [np.asarray(c) for c in gather_reference(path, layout, idx)]
            row = {"case": label, "rows": k}
            variants = [("prefetch io_uring", "0", {}), ("prefetch fallback", "1", {})]
            for name, env, options in variants:
                os.environ[FALLBACK] = env
                s, b, (_, _, (values, stats, pages)) = median_of(
                    repeat, lambda: cold_run(path, prefetch_take(layout, idx, **options)))
                for got, want in zip(values, expected):
                    np.testing.assert_array_equal(got, want)
                row[name] = {"seconds": s, "bytes": b, "method": stats["method"],
                             "policy": stats["policy"], "pages": pages,
                             "plan/prefetch/gather ms": stats["split_ms"]}
            os.environ[FALLBACK] = "0"
            s, b, _ = median_of(repeat, lambda: cold_run(path, fault_take(layout, idx)))
            row["fault"] = {"seconds": s, "bytes": b}
            pages = layout.plan(idx).page_numbers()
            dev = [device_reads(path, pages) for _ in range(repeat)]
            row["device random 4 KiB x64"] = {"seconds": statistics.median(d[0] for d in dev),
                                             "bytes": dev[0][1], "io_uring": dev[0][2]}
            m = Mapped(path)
            try:
                m.words[::512].sum()
                gather(m, layout.byte_offsets(idx))
                t = time.perf_counter()
                gather(m, layout.byte_offsets(idx))
                row["warm gather"] = {"seconds": time.perf_counter() - t}
            finally:
                m.close()
            results.append(row)
            print_row(row)
    finally:
        if saved is None:
            os.environ.pop(FALLBACK, None)
        else:
            os.environ[FALLBACK] = saved
    if out:
        with open(out, "w") as f:
            json.dump({"file_bytes": size, "uptime": os.getloadavg(), "results": results}, f,
                      indent=1)
    return results


def gather_reference(path, layout, idx):
    import pyarrow as pa
    with pa.memory_map(path) as source:
        table = pa.ipc.open_file(source).read_all()
        taken = table.take(pa.array(idx))
        return [taken.column(c).to_numpy() for c in range(taken.num_columns)]


def print_row(row):
    parts = [f"{row['case']:>16}"]
    for key, value in row.items():
        if isinstance(value, dict):
            extra = f" [{value['method']}]" if "method" in value else ""
            if "plan/prefetch/gather ms" in value:
                extra += " (plan/prefetch/gather {} ms)".format(
                    "/".join(str(x) for x in value["plan/prefetch/gather ms"]))
            b = f", {value['bytes'] / MiB:.2f} MiB" if "bytes" in value else ""
            parts.append(f"{key}: {value['seconds'] * 1e3:.1f} ms{b}{extra}")
    print(" | ".join(parts))


# ---------------------------------------------------------------------------
# The benchmark section: the reader on evicted files.
# ---------------------------------------------------------------------------

SIZES = [("1 row", 1), ("10^3 rows", 10**3), ("10^4 rows", 10**4), ("10^5 rows", 10**5)]


def _reader_take(path, idx):
    import tarnwick
    with tarnwick.open(path) as f:
        return f.take(idx)


def _pyarrow_mapped(path, idx):
    import pyarrow as pa
    with pa.memory_map(path) as source:
        return pa.ipc.open_file(source).read_all().take(pa.array(idx))


def _pyarrow_batches(starts, path, idx):
    # What a careful user writes: only the batches the rows fall in, each
    # taken from as it is read, so that memory holds one batch at a time
    # (the touched batches of a file larger than memory do not fit in it).
    import pyarrow as pa
    bins = np.searchsorted(starts, idx, side="right") - 1
    order = np.argsort(bins, kind="stable")
    touched, first = np.unique(bins[order], return_index=True)
    ends = np.append(first[1:], len(order))
    parts = []
    with pa.OSFile(path) as source:
        reader = pa.ipc.open_file(source)
        for b, lo, hi in zip(touched, first, ends):
            rows = idx[order[lo:hi]] - starts[b]
            parts.append(reader.get_batch(int(b)).take(pa.array(rows)))
    table = pa.Table.from_batches(parts)
    return table.take(pa.array(np.argsort(order, kind="stable")))


def _polars(path, idx):
    import polars as pl
    from tarnwick.bench.reader import read_polars
    return read_polars(pl, path)[idx].to_arrow()


def _cold(path, fn, repeat):
    """Median (seconds, bytes read) of fn() on the evicted file."""
    import gc
    runs = []
    for _ in range(repeat):
        gc.collect()  # no mapping of an earlier run keeps pages resident
        evict(path)
        before = read_bytes()
        t = time.perf_counter()
        out = fn()
        runs.append((time.perf_counter() - t, read_bytes() - before))
        del out
    return statistics.median(r[0] for r in runs), statistics.median(r[1] for r in runs)


def _report(b, case, n, ours, peer, theirs, kind):
    row = b.record(case, n, ours[0], peer, theirs[0], charted=kind == "peer")
    row.update(ours_bytes=ours[1], peer_bytes=theirs[1] if len(theirs) > 1 else None,
               kind=kind)
    return row


def _section_file(b, args, rng, path, rows, peers_of_whole_file):
    if not os.path.exists(path):
        write_file(path, rows, max(1, -(-rows * 16 // (16 * MiB))), rng)
    layout = Layout(path)
    size = os.path.getsize(path)
    label = f"{size / 1e6:,.0f} MB"
    repeat = max(1, min(args.repeat, 3))
    seq = median_of(repeat, lambda: sequential_read(path))[:2]
    print(f"cold: {label}, {layout.rows:,} rows in {len(layout.starts) - 1} batches; "
          f"io_uring usable: {pio.io_uring_usable()}; sequential read {seq[0] * 1e3:.0f} ms",
          flush=True)
    sizes = SIZES + ([("dense (a tenth, sorted)", layout.rows // 10)]
                     if peers_of_whole_file else [])
    out = {}
    for name, k in sizes:
        case = f"cold {label} take {name}"
        b.step(case)
        if not b.wanted(case):
            continue
        idx = (np.sort(rng.choice(layout.rows, k, replace=False)) if k > 10**5
               else rng.integers(0, layout.rows, k))
        got = _reader_take(path, idx)
        np.testing.assert_array_equal(got.column(0).to_numpy(), idx)
        peers = [("pyarrow get_batch of touched batches",
                  lambda: _pyarrow_batches(layout.starts, path, idx))]
        if peers_of_whole_file:
            peers.append(("pyarrow mmap read_all + take", lambda: _pyarrow_mapped(path, idx)))
            if optional("polars") is not None:
                peers.append(("polars read_ipc + gather", lambda: _polars(path, idx)))
        for _, fn in peers:
            assert fn().equals(got)
        ours = _cold(path, lambda: _reader_take(path, idx), repeat)
        theirs_batches = None
        for peer, fn in peers:
            theirs = _cold(path, fn, repeat)
            theirs_batches = theirs_batches or theirs
            _report(b, case, k, ours, peer, theirs, "peer")
        pages = layout.plan(idx).page_numbers()
        dev = [device_reads(path, pages) for _ in range(repeat)]
        device = (statistics.median(d[0] for d in dev), dev[0][1])
        _report(b, case, k, ours, "device: touched pages, 4 KiB x64", device, "device")
        _report(b, case, k, ours, "device: sequential read of the file", seq, "device")
        if k > 10**5:
            # The dense path against leaving the reads to the gather's faults.
            faults = _cold(path, lambda: _without_planning(path, idx), repeat)
            _report(b, case, k, ours, "ours, page faults (TARNWICK_COLD=off)", faults, "device")
        opened = _cold_take_of_open(path, idx, repeat)
        # Warm: the whole file resident, where memory holds it; a file larger
        # than memory has only the take's own pages resident.
        if size < os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGE_SIZE") // 2:
            sequential_read(path, evicted=False)
        with tarnwick_open(path) as f:
            f.take(idx)
            t = time.perf_counter()
            f.take(idx)
            warm = time.perf_counter() - t
        print(f"  ours read {ours[1] / MiB:.2f} MiB (device pages {device[1] / MiB:.2f} MiB); "
              f"the take alone, opened before the eviction, {opened[0] * 1e3:.1f} ms and "
              f"{opened[1] / MiB:.2f} MiB; warm take {warm * 1e3:.2f} ms", flush=True)
        out[name] = dict(ours=ours, device=device, sequential=seq, warm=warm, opened=opened,
                         peer=theirs_batches)
    return out


# Files of many batches for the open case: (batches, rows per batch, name;
# rows None: the --cold-rows rows).  The small batches put several headers
# on a page, or one every other page; the spread file's, one a read of its
# own as in the 32 GB file of 1,920 batches (333 KiB apart by default).
OPENS = [(1920, 512, "cold open 1,920 batches"), (10_000, 100, "cold open 10,000 batches"),
         (1920, None, "cold open 1,920 batches, spread")]


def _pyarrow_every_batch(path):
    # What opening learns of a file: every batch, pyarrow reading each
    # one's metadata (its buffers stay in the mapping).
    import pyarrow as pa
    with pa.memory_map(path) as source:
        reader = pa.ipc.open_file(source)
        return [reader.get_batch(i).num_rows for i in range(reader.num_record_batches)]


def _open_cases(b, folder, repeat, rows):
    """tarnwick.open of files of many batches, evicted and resident,
    against pyarrow reading every batch's metadata; the evicted open also
    with the fallback forced, and how its header pages were read."""
    for batches, per, case in OPENS:
        b.step(case)
        if not b.wanted(case):
            continue
        path = os.path.join(folder, "open.arrow")
        write_file(path, rows if per is None else batches * per, batches,
                   np.random.default_rng(batches))

        def ours():
            tarnwick_open(path).close()

        cold = _cold(path, ours, repeat)
        theirs = _cold(path, lambda: _pyarrow_every_batch(path), repeat)
        _report(b, case, batches, cold, "pyarrow get_batch of every batch, evicted",
                theirs, "peer")
        saved = os.environ.get(FALLBACK)
        os.environ[FALLBACK] = "1"
        try:
            fallback = _cold(path, ours, repeat)
        finally:
            if saved is None:
                os.environ.pop(FALLBACK)
            else:
                os.environ[FALLBACK] = saved
        reads = _header_reads(path)
        print(f"  {case}, evicted: {cold[0] * 1e3:.1f} ms, {cold[1] / MiB:.2f} MiB read "
              f"({reads}); with the fallback forced {fallback[0] * 1e3:.1f} ms", flush=True)
        warm = median_of(repeat, lambda: (_timed(ours), 0))
        peer = median_of(repeat, lambda: (_timed(lambda: _pyarrow_every_batch(path)), 0))
        _report(b, case + " (resident)", batches, warm, "pyarrow get_batch of every batch",
                peer, "peer")
        os.unlink(path)


def _header_reads(path):
    """How an evicted open read its header pages: the prefetch's stats."""
    import gc
    seen = []
    prefetch = pio.prefetch

    def spy(*args, **kwargs):
        seen.append(prefetch(*args, **kwargs))
        return seen[-1]

    gc.collect()
    evict(path)
    pio.prefetch = spy
    try:
        tarnwick_open(path).close()
    finally:
        pio.prefetch = prefetch
    return "; ".join(f"{s['pages']} header pages, {s['resident_before']} resident, "
                     f"{s['requests']} reads by {s['method']}" for s in seen if s["pages"])


def _timed(fn):
    t = time.perf_counter()
    fn()
    return time.perf_counter() - t


def headline_row(b, name, path, k, repeat, rng):
    """The headline section's cold case: k random rows of its file (every
    column), evicted before each run and opened afresh, against pyarrow
    reading only the touched batches."""
    import pyarrow as pa
    with pa.memory_map(path) as source:
        reader = pa.ipc.open_file(source)
        counts = [reader.get_batch(i).num_rows for i in range(reader.num_record_batches)]
        del reader  # it holds the mapping, whose pages eviction would leave resident
    starts = np.concatenate([[0], np.cumsum(counts)]).astype(np.int64)
    idx = rng.integers(0, starts[-1], k)
    got = _reader_take(path, idx)
    if not got.equals(_pyarrow_batches(starts, path, idx).combine_chunks()):
        raise AssertionError(f"{name}: pyarrow's touched batches differ from ours")
    nbytes = got.nbytes
    del got
    ours = _cold(path, lambda: _reader_take(path, idx), repeat)
    theirs = _cold(path, lambda: _pyarrow_batches(starts, path, idx), repeat)
    row = b.record(name, k, ours[0], "pyarrow get_batch of touched batches", theirs[0],
                   nbytes, charted=True)
    row.update(ours_bytes=ours[1], peer_bytes=theirs[1])
    print(f"  {name}: ours read {ours[1] / MiB:.2f} MiB, pyarrow {theirs[1] / MiB:.2f} MiB",
          flush=True)


def _without_planning(path, idx):
    saved = os.environ.get("TARNWICK_COLD")
    os.environ["TARNWICK_COLD"] = "off"
    try:
        return _reader_take(path, idx)
    finally:
        if saved is None:
            os.environ.pop("TARNWICK_COLD")
        else:
            os.environ["TARNWICK_COLD"] = saved


def _cold_take_of_open(path, idx, repeat):
    """Median (seconds, bytes read) of the take alone: the reader opened
    (its metadata read), then the file evicted (the reader's mapping holds
    no page of it by then), then the take."""
    import gc
    runs = []
    for _ in range(repeat):
        gc.collect()
        with tarnwick_open(path) as f:
            evict(path)
            before = read_bytes()
            t = time.perf_counter()
            f.take(idx)
            runs.append((time.perf_counter() - t, read_bytes() - before))
    return statistics.median(r[0] for r in runs), statistics.median(r[1] for r in runs)


def tarnwick_open(path):
    import tarnwick
    return tarnwick.open(path)


def optional(module):
    import importlib
    try:
        return importlib.import_module(module)
    except ImportError:
        return None


def _targets(results, columns):
    # The ratios the cold reader is held to, from this run.
    lines = []
    r = results.get("1 row")
    if r:
        lines.append(f"1 row: {r['opened'][1] / columns / 1024:.0f} KiB read per column by "
                     f"the take, {r['ours'][1] / columns / 1024:.0f} KiB with the open's "
                     "metadata (target <= 64 KiB beyond the metadata)")
    r = results.get("10^3 rows")
    if r:
        lines.append(f"10^3 rows: {r['ours'][1] / MiB:.1f} MiB read (target <= 24 MiB); "
                     f"{r['ours'][0] / r['device'][0]:.2f}x the device's random reads of "
                     "its pages (target <= 3x)")
    r = results.get("10^4 rows")
    if r:
        lines.append(f"10^4 rows: {r['ours'][0] / r['sequential'][0]:.2f}x a sequential "
                     "read of the file (target <= 0.5x)")
    r = results.get("dense (a tenth, sorted)")
    if r:
        lines.append(f"dense: {r['ours'][0] / (r['sequential'][0] + r['warm']):.2f}x a "
                     f"sequential read + the warm take (target <= 1.5x); read "
                     f"{r['ours'][1] / r['sequential'][1]:.2f}x the file")
    for line in lines:
        print("  target: " + line, flush=True)
    return lines


def _large_targets(results, label):
    # The file larger than memory: absolute times, and the ratio to pyarrow.
    lines = []
    for name, target in (("10^3 rows", 0.05), ("10^5 rows", 3.0)):
        r = results.get(name)
        if r:
            lines.append(f"{label}, {name}: {r['ours'][0] * 1e3:.0f} ms opened and taken, "
                         f"{r['opened'][0] * 1e3:.0f} ms the take alone (target "
                         f"<= {target * 1e3:.0f} ms)")
    r = results.get("10^3 rows")
    if r and r["peer"]:
        lines.append(f"{label}, 10^3 rows: {r['peer'][0] / r['ours'][0]:.0f}x pyarrow's "
                     "touched batches (target >= 100x)")
    for line in lines:
        print("  target: " + line, flush=True)
    return lines


def run(b, args, rng):
    """The benchmark's cold section (see the module docstring)."""
    import tempfile
    rows = args.cold_rows
    b.expect(len(SIZES) + 1 + len(OPENS) + (len(SIZES) if args.cold_gib else 0))
    with tempfile.TemporaryDirectory(dir=args.tmp or os.getcwd(), prefix="cold-") as folder:
        _open_cases(b, folder, max(1, min(args.repeat, 5)), rows)
        results = _section_file(b, args, rng, os.path.join(folder, "cold.arrow"), rows, True)
        targets = _targets(results, 2)
        os.unlink(os.path.join(folder, "cold.arrow"))
        if args.cold_gib:
            big = int(args.cold_gib * (1 << 30)) // 16
            large = os.path.join(folder, "cold-large.arrow")
            results = _section_file(b, args, rng, large, big, False)
            targets = targets + _large_targets(results, f"{os.path.getsize(large) / 1e9:.0f} GB")
            os.unlink(large)
    for row in b.rows:
        if row.get("case", "").startswith("cold ") and "kind" in row:
            row.setdefault("targets", targets)


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--rows", type=int, default=4 * 10**7)
    p.add_argument("--batches", type=int, default=40)
    p.add_argument("--tmp", default=None)
    p.add_argument("--repeat", type=int, default=3)
    p.add_argument("--out", default=None)
    a = p.parse_args(argv)
    run_standalone(a.rows, a.batches, a.tmp, a.repeat, a.out)


if __name__ == "__main__":
    main()
