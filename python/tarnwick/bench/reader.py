"""The real-file section: tarnwick.open against pyarrow and polars on Arrow
IPC files that pyarrow wrote.

Two files of --size rows (default 10^7) are written to a temporary folder
in large sequential writes: one in ~60 batches, one in ~10,000.  Columns:
int64, float64, int32, a nullable int64, a bool, short strings of mixed
length and a struct {int32, float64}.  Peers, in the same run: pyarrow's
Table.take / filter on the file memory-mapped by pyarrow, polars on
read_ipc(memory_map=True), and pyarrow after combine_chunks() (the table
copied into memory first, as a user might).

Random takes of size/1000, size/100, size/10 and size rows of the 60-batch
file (fixed-width columns, strings, all columns) run with the thread cap
and on one thread, with the file's pages in 2 MiB folios, and again with
the cap from a copy of the file in 4 KiB folios (pagestate.make_file);
sorted takes at the two largest sizes, a 50% mask and a step-3 slice in the
2 MiB state.  Every row says its page state and the share of our mapping
in 2 MiB pages before and after it.  Each take has a bound measured beside
it: a loop on the take's team that only prefetches every buffer's line of
each selected row at the same addresses of our mapping
(tarnwick_bench_prefetch_only_columns in tarnwick/bench/_limit.so), and, for
takes of every row, a copy of the fixed-width spans they read into fresh
huge-page memory (with our walk without the staging).  A line under each
take gives ours over the bound and, for each peer, ours' ratio beside the
ratio the bound would have.  A 10^6-row file of
fixed_size_list<float32>[16] serves takes of 4,096 and 10^5 rows against
both pyarrow peers.  Every result of ours is checked against pyarrow's
once.  Peak RSS growth of one take is measured in child processes, for ours
and for pyarrow's take.
"""
import ctypes
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np

from tarnwick import _gather
from tarnwick.bench import MiB, optional, pagestate
from tarnwick.bench.pagestate import evict

FIXED = ["i64", "f64", "i32"]
STRINGS = ["s"]


def make_table(pa, n, rng):
    lengths = rng.integers(0, 13, n)
    offsets = np.concatenate([[0], np.cumsum(lengths)]).astype(np.int32)
    chars = rng.integers(97, 123, int(offsets[-1]), dtype=np.uint8)
    strings = pa.StringArray.from_buffers(n, pa.py_buffer(offsets), pa.py_buffer(chars))
    nulls = rng.random(n) < 0.1
    return pa.table({
        "i64": np.arange(n, dtype=np.int64) * 7,
        "f64": rng.random(n),
        "i32": rng.integers(-2**31, 2**31, n, dtype=np.int32),
        "ni64": pa.array(rng.integers(0, 1 << 40, n), mask=nulls),
        "b": rng.random(n) < 0.5,
        "s": strings,
        "st": pa.StructArray.from_arrays(
            [pa.array(rng.integers(0, 1000, n, dtype=np.int32)), pa.array(rng.random(n))],
            names=["x", "y"]),
    })


def write(pa, path, table, n_batches):
    rows = max(1, -(-table.num_rows // n_batches))
    with pa.ipc.new_file(path, table.schema) as w:
        for batch in table.to_batches(max_chunksize=rows):
            w.write_batch(batch)
    return path


GROUPS = (("fixed", FIXED), ("strings", STRINGS), ("all", None))
MAPPED = "pyarrow take/filter, mmap"
COMBINED = "pyarrow after combine_chunks"
PREFETCH_BOUND = "bound: prefetch-only loop"
MEMCPY_BOUND = "bound: memcpy of the fixed spans"


def target(peer, k, n, one_thread):
    """The ratio over a peer that a random take of k rows of the n-row file
    is held to, or None."""
    if peer == MAPPED:
        return 1.3 if one_thread else 2.0
    if peer == COMBINED and not one_thread and k in (n // 100, n // 10):
        return 1.5
    return None


class Side:
    """One page state of the 60-batch file: our reader of it (with the
    thread cap, and on one thread), pyarrow's table on its own mapping of
    the same file, and the share of our mapping in 2 MiB pages."""

    def __init__(self, pa, state, path, cap, lib):
        import tarnwick
        from tarnwick import _columns
        self.state, self.path = state, path
        # A reader's first take starts collapsing the file's resident extents
        # into huge pages (tarnwick._columns.HugePages): the 4 KiB side's readers take
        # their first rows with that off, and so keep the state (the regimes
        # section shows the reader after the work).
        previous = _columns.huge_pages_enabled(state != "4k")
        try:
            self._open(pa, path, cap, lib, tarnwick)
        finally:
            _columns.huge_pages_enabled(previous)

    def _open(self, pa, path, cap, lib, tarnwick):
        self.ours = tarnwick.open(path, threads=cap)
        self.one = tarnwick.open(path, threads=1) if cap != 1 else self.ours
        self.source = pa.memory_map(path)
        self.mapped = pa.ipc.open_file(self.source).read_all()
        self.bound = Bound(pa, lib, self.ours) if lib is not None else None
        # Every peer reads pages already mapped.
        for c in self.mapped.columns:
            for chunk in c.chunks:
                for buf in chunk.buffers():
                    if buf is not None:
                        np.frombuffer(buf, np.uint8)[::4096].sum()
        n = self.ours.num_rows
        for reader in {id(self.ours): self.ours, id(self.one): self.one}.values():
            reader.take(np.arange(0, n, 64))
            reader.slice(0, n, 512)
        self.share = self.measure_share(self.ours)

    @staticmethod
    def measure_share(reader):
        return huge_page_share(reader._files[0].source.address)

    def close(self):
        self.bound = None
        del self.mapped
        self.source.close()
        for reader in {id(self.ours): self.ours, id(self.one): self.one}.values():
            reader.close()


class BoundBuffer(ctypes.Structure):
    _fields_ = [("starts", ctypes.c_void_p), ("data", ctypes.c_void_p),
                ("kind", ctypes.c_int32), ("itemsize", ctypes.c_int32)]


FIXED_BUFFER, BITS_BUFFER, OFFSETS32_BUFFER = 0, 1, 2


class Bound:
    """The prefetch-only loop of a reader take (tarnwick_bench_prefetch_only_columns):
    every buffer a take of the columns reads, at the addresses of the
    reader's own mapping of the file, on the team the take's whole work
    sizes."""

    def __init__(self, pa, lib, reader):
        self.lib = lib
        lib.tarnwick_bench_prefetch_only_columns.argtypes = [
            ctypes.c_void_p, ctypes.c_int64, ctypes.c_void_p, ctypes.c_int64,
            ctypes.c_void_p, ctypes.c_int, ctypes.c_int]
        lib.tarnwick_bench_prefetch_only_columns.restype = None
        # pyarrow's reading of our mapping's bytes: its buffers are
        # addresses in that mapping.
        view = pa.ipc.open_file(pa.py_buffer(reader._files[0].source.array())).read_all()
        lengths = [len(c) for c in view.column(0).chunks]
        self.starts = np.concatenate([[0], np.cumsum(lengths)]).astype(np.int64)
        self.columns = {}
        for name in view.column_names:
            chunks = view.column(name).chunks
            if [len(c) for c in chunks] != lengths:
                raise AssertionError(f"column {name!r} is batched unlike the first")
            self.columns[name] = [(kind, width, np.array(starts, np.int64),
                                   np.array(data or starts, np.int64))
                                  for kind, width, starts, data in buffers_of(pa, chunks)]
        self.kept = {}

    def buffers(self, names):
        key = tuple(names)
        if key not in self.kept:
            rows = [x for name in names for x in self.columns[name]]
            array = (BoundBuffer * len(rows))(*[
                BoundBuffer(starts.ctypes.data, data.ctypes.data, kind, width)
                for kind, width, starts, data in rows])
            self.kept[key] = array
        return self.kept[key]

    def threads(self, names, k, cap):
        """The team of a take of k rows of the columns, sized as the take's
        walk sizes its own: k times the 8-byte words of its fixed-width
        buffers, one per bitmap, two per variable-width column (its offsets
        and its bytes), and k for the rows."""
        words = sum((width + 7) // 8 if kind == FIXED_BUFFER else
                    2 if kind == OFFSETS32_BUFFER else 1
                    for name in names for kind, width, _, _ in self.columns[name])
        return _gather.resolve_thread_count(k * (words + 1), cap)

    def run(self, rows, names, threads):
        array = self.buffers(names)
        self.lib.tarnwick_bench_prefetch_only_columns(
            rows.ctypes.data, len(rows), self.starts.ctypes.data, len(self.starts) - 1,
            ctypes.addressof(array), len(array), threads)


def buffers_of(pa, chunks):
    """(kind, width, per chunk the address of row 0, per chunk the address
    of the bytes or None) of every buffer a take of the column reads."""
    t = chunks[0].type
    out = []
    validity = [c.buffers()[0].address + c.offset // 8 if c.null_count else 0 for c in chunks]
    if any(validity):
        out.append((BITS_BUFFER, 0, validity, None))
    if pa.types.is_struct(t):
        for i in range(t.num_fields):
            out += buffers_of(pa, [c.field(i) for c in chunks])
    elif pa.types.is_string(t) or pa.types.is_binary(t):
        out.append((OFFSETS32_BUFFER, 4, [c.buffers()[1].address + 4 * c.offset for c in chunks],
                    [c.buffers()[2].address if c.buffers()[2] is not None else 0
                     for c in chunks]))
    elif pa.types.is_boolean(t):
        out.append((BITS_BUFFER, 0, [c.buffers()[1].address + c.offset // 8 for c in chunks],
                    None))
    else:
        width = t.bit_width // 8
        out.append((FIXED_BUFFER, width,
                    [c.buffers()[1].address + width * c.offset for c in chunks], None))
    return out


def plan(n, sizes, rng):
    """(page state, one thread, label, kind, selection) of every case group:
    random rows at every size in both page states and on one thread; sorted
    rows at the two largest sizes, a mask and a slice at the full size, in
    the 2 MiB state with the thread cap."""
    random_rows = {k: rng.integers(0, n, k) for k in sizes}
    cases = []
    for k in sizes:
        cases.append(("2m", False, f"{k:,} random rows", "take", random_rows[k]))
        if k >= n // 10:
            cases.append(("2m", False, f"{k:,} sorted rows", "take", np.sort(random_rows[k])))
        if k == n:
            cases.append(("2m", False, "50% mask", "filter", rng.random(n) < 0.5))
            cases.append(("2m", False, "step-3 slice", "slice", None))
    for k in sizes:
        cases.append(("2m", True, f"{k:,} random rows", "take", random_rows[k]))
    # Last, and right after the file is made: khugepaged collapses the
    # reader's mapping of it (advised huge pages) into 2 MiB pages while the
    # cases run: 3% of the 479 MiB in the 45 s of these cases, 18% when they
    # ran 2.5 minutes after the file was opened.
    for k in sizes:
        cases.append(("4k", False, f"{k:,} random rows", "take", random_rows[k]))
    return cases


def case_name(kind, group, label, state, one_thread):
    return (f"reader {kind} {group} {label}" + (", 1 thread" if one_thread else "")
            + (", 4 KiB pages" if state == "4k" else ""))


def run_case(b, ctx, side, one_thread, label, kind, sel, group, cols):
    """One case: ours against the peers and the bounds, its rows tagged with
    the page state, and a line of ours over the bound and what the bound
    would allow against each peer."""
    pl, n, cap = ctx["pl"], ctx["n"], ctx["cap"]
    name = case_name(kind, group, label, side.state, one_thread)
    b.step(name)
    if not b.wanted(name):
        return
    ours = side.one if one_thread else side.ours
    table = side.mapped
    names = cols or table.column_names
    main = side.state == "2m" and not one_thread
    out = {}

    def mine(pd=-1, key="ours"):
        if kind == "take":
            out[key] = ours.take(sel, columns=cols, prefetch_distance=pd)
        elif kind == "filter":
            out[key] = ours.filter(sel, columns=cols, prefetch_distance=pd)
        else:
            out[key] = ours.slice(0, n, 3, columns=cols, prefetch_distance=pd)

    def arrow(t, key):
        def go():
            tt = t.select(names)
            if kind == "take":
                out[key] = tt.take(sel)
            elif kind == "filter":
                out[key] = tt.filter(sel)
            else:
                out[key] = tt.take(np.arange(0, n, 3))
        return go

    k_rows = len(sel) if kind == "take" else (int(sel.sum()) if kind == "filter"
                                              else len(range(0, n, 3)))
    # The bound runs right after ours, with the lines ours just read still
    # in the caches where they fit (10^4 rows of every column: a few MiB),
    # so that it is never colder than ours.  Run after pyarrow's take of
    # the mapped file, which evicts them, it took 1.24x our time at 10^4
    # rows from 4 KiB pages.
    peers = []
    bound_threads = None
    if kind == "take" and side.bound is not None:
        bound_threads = side.bound.threads(names, k_rows, 1 if one_thread else cap)
        peers.append((PREFETCH_BOUND,
                      lambda: side.bound.run(sel, names, bound_threads)))
    peers.append((MAPPED, arrow(table, "pyarrow")))
    frame = ctx["frame"]
    if main and frame is not None:
        def polars():
            df = frame.select(names)
            if kind == "take":
                out["polars"] = df[sel]
            elif kind == "filter":
                out["polars"] = df.filter(pl.Series(sel))
            else:
                out["polars"] = df.gather_every(3)
        peers.append(("polars, read_ipc", polars))
    if ctx["combined"] is not None:
        peers.append((COMBINED, arrow(ctx["combined"], "combined")))
    if main:
        # What the engine's default look-ahead costs or gains here.
        peers.append(("tarnwick, prefetch_distance=0", lambda: mine(pd=0, key="no prefetch")))
    if kind == "take" and k_rows == n and group != "strings":
        # The dense take's staging against the walk it replaces, and the
        # bound of the staging itself: a copy of every fixed-width span the
        # take reads, into fresh huge-page memory.
        if not one_thread:
            peers.append(("tarnwick, walk (no staging)", lambda: walk_only(mine)))
        peers.append((MEMCPY_BOUND, lambda: copy_spans(table, names)))

    def check():
        got, want = out["ours"], out["pyarrow"]
        for key, what in (("no prefetch", "the result depends on the look-ahead"),
                          ("walk", "the staged take differs from the walk")):
            if key in out and not out[key].equals(got):
                raise AssertionError(f"{name}: {what}")
        if not got.equals(want.combine_chunks(), check_metadata=True):
            raise AssertionError(f"{name}: ours differs from pyarrow's")
        if "polars" in out and out["polars"].height != got.num_rows:
            raise AssertionError(f"{name}: polars selected another row count")

    mine()
    share = side.measure_share(ours)
    first = len(b.rows)
    b.case(name, k_rows, out["ours"].nbytes, mine, peers, check,
           chart=(MAPPED, "polars, read_ipc") if cols is None and main else ())
    rows = b.rows[first:]
    share_after = side.measure_share(ours)
    for row in rows:
        row.update(pages=side.state, share_2m=round(share, 3), share_2m_after=round(share_after, 3),
                   thread_cap=1 if one_thread else cap)
    # The copy of the fixed spans bounds the take only where it reads
    # nothing else.
    bounds = [r for r in rows if r["peer"] == PREFETCH_BOUND
              or (r["peer"] == MEMCPY_BOUND and group == "fixed")]
    if not bounds:
        return
    best = min(bounds, key=lambda r: r["peer_s"])
    ours_s, bound_s = rows[0]["ours_s"], best["peer_s"]
    cells = []
    for row in rows:
        row.update(bound=best["peer"], bound_s=bound_s, bound_threads=bound_threads,
                   ours_over_bound=ours_s / bound_s,
                   bound_allows=row["peer_s"] / bound_s)
        if row["peer"] in (MAPPED, COMBINED, "polars, read_ipc"):
            want = target(row["peer"], k_rows, n, one_thread) if "random" in label else None
            above = want is not None and want > row["bound_allows"]
            cells.append(f"{row['peer']} {row['speedup']:.2f}x (bound {row['bound_allows']:.2f}x"
                         + (f", target {want}x{': above the bound' if above else ''}"
                            if want else "") + ")")
    print(f"  {best['peer']} {bound_s * 1e3:.2f} ms ({bound_threads or '-'} threads, "
          f"{side.state} state, {share:.0%} in 2 MiB pages, {share_after:.0%} after): ours/bound "
          f"{ours_s / bound_s:.2f}; ours against each peer: " + "; ".join(cells), flush=True)


def walk_only(take):
    from tarnwick import _columns
    previous = _columns.dense_span_min(2**62)
    try:
        take(key="walk")
    finally:
        _columns.dense_span_min(previous)


def copy_spans(table, names):
    """Copies the fixed-width value buffers of the columns into anonymous
    memory advised huge pages, one column at a time, at sequential speed."""
    import mmap
    for name in names:
        chunks = table.column(name).chunks
        try:
            width = chunks[0].type.bit_width // 8 if chunks else 0
        except ValueError:  # not of a fixed width
            continue
        if width == 0 or chunks[0].type.num_buffers != 2:
            continue
        size = sum(len(c) for c in chunks) * width
        m = mmap.mmap(-1, max(size, 1), flags=mmap.MAP_PRIVATE | mmap.MAP_ANONYMOUS)
        m.madvise(mmap.MADV_HUGEPAGE)
        span = np.frombuffer(m, np.uint8)
        at = 0
        for c in chunks:
            part = np.frombuffer(c.buffers()[1], np.uint8)[c.offset * width:(c.offset + len(c)) * width]
            span[at:at + len(part)] = part
            at += len(part)
        del span
        m.close()


FSL_ROWS = 1_000_000


def fixed_list_cases(b, pa, folder, rng, threads):
    """Takes of a fixed_size_list<float32>[16] column (10^6 rows, 60
    batches), against pyarrow on the mapped file and after combine_chunks."""
    import tarnwick
    from tarnwick.bench.torch import FEATURES
    n = FSL_ROWS
    names = [f"reader take fixed_size_list<float32>[16] {k:,} random rows" for k in (4096, 100_000)]
    if not any(b.wanted(x) for x in names):
        return
    values = pa.array(rng.random(n * FEATURES, dtype=np.float32))
    table = pa.table({"x": pa.FixedSizeListArray.from_arrays(values, FEATURES)})
    path = write(pa, os.path.join(folder, "lists.arrow"), table, 60)
    del table, values
    with tarnwick.open(path, threads=threads) as ours, pa.memory_map(path) as source:
        mapped = pa.ipc.open_file(source).read_all()
        combined = mapped.combine_chunks()
        for k, name in zip((4096, 100_000), names):
            rows = rng.integers(0, n, k)
            out = {}

            def mine(rows=rows):
                out["ours"] = ours.take(rows)

            def theirs(t, key, rows=rows):
                def go():
                    out[key] = t.take(rows)
                return go

            def check():
                if not out["ours"].equals(out["pyarrow"].combine_chunks()):
                    raise AssertionError(f"{name}: ours differs from pyarrow's")

            b.case(name, k, 4 * FEATURES * k, mine,
                   [("pyarrow take/filter, mmap", theirs(mapped, "pyarrow")),
                    ("pyarrow after combine_chunks", theirs(combined, "combined"))], check,
                   chart=("pyarrow take/filter, mmap",))
        del mapped, combined


def read_polars(pl, path):
    """polars' frame of the file, memory-mapped where this polars still
    offers it (polars 2 dropped the switch and maps IPC files itself)."""
    if pl is None:
        return None
    try:
        return pl.read_ipc(path, memory_map=True)
    except TypeError:
        return pl.read_ipc(path)


def load_with_huge_pages(path):
    """Evicts the file from the page cache and reads it back through a 2 MiB-
    aligned mapping, so that the page cache holds it in 2 MiB folios (a file
    just written by small writes sits in 4 KiB ones)."""
    from tarnwick import _columns
    evict(path)
    _columns.Mapping(path).array()[::4096].sum()


def huge_page_share(address):
    """The share of the mapping at address that 2 MiB pages map."""
    try:
        with open("/proc/self/smaps") as f:
            lines = f.read().split("\n")
    except OSError:
        return float("nan")
    start = format(address, "x") + "-"
    for i, line in enumerate(lines):
        if line.startswith(start):
            fields = {}
            for x in lines[i + 1:]:
                key, sep, value = x.partition(":")
                if not sep or " " in key:  # the next mapping's header
                    break
                fields[key] = value
            size = int(fields["Size"].split()[0])
            pmd = int(fields.get("FilePmdMapped", "0 kB").split()[0])
            return pmd / max(size, 1)
    return float("nan")


def per_call(fn, calls):
    times = []
    for _ in range(calls):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return statistics.median(times)


def one_row_cases(b, pa, path, rng):
    """Median time of a one-row take on the many-batch file."""
    import tarnwick
    name = "reader take 1 row, 10,000 batches"
    b.step(name)
    if not b.wanted(name):
        return
    with tarnwick.open(path) as f, pa.memory_map(path) as source:
        table = pa.ipc.open_file(source).read_all()
        rows = rng.integers(0, f.num_rows, 2000)
        it = iter(np.tile(rows, 50))
        for label, cols in (("one column", ["i64"]), ("all columns", None)):
            names = cols or table.column_names
            ours = per_call(lambda: f.take([next(it)], columns=cols), 2000)
            theirs = per_call(lambda: table.select(names).take([next(it)]), 300)
            row = dict(case=f"{name}, {label}", n=1, ours_s=ours, peer="pyarrow take, mmap",
                       peer_s=theirs, ns_per_element=ours * 1e9, gb_per_s=0.0,
                       speedup=theirs / ours)
            b.rows.append(row)
            if cols is None:
                b.bar(row["case"], row["peer"], row["speedup"])
            print(f"{row['case']:<48} ours {ours * 1e6:8.1f} us   pyarrow {theirs * 1e6:9.1f} us"
                  f"   {row['speedup']:7.1f}x", flush=True)
        del table


RSS_CHILD = r"""
import json, sys, numpy as np
def status(key):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(key):
                return int(line.split()[1]) * 1024
which, path, k = sys.argv[1], sys.argv[2], int(sys.argv[3])
import pyarrow as pa, tarnwick
idx = np.random.default_rng(1).integers(0, 1 << 62, k)
if which == "ours":
    reader = tarnwick.open(path)
    idx %= reader.num_rows
    take = lambda: reader.take(idx)
else:
    table = pa.ipc.open_file(pa.memory_map(path)).read_all()
    idx %= table.num_rows
    take = lambda: table.take(idx)
take()  # faults in the file pages the take reads: they are not the take's memory
with open("/proc/self/clear_refs", "w") as refs:
    refs.write("5")  # resets the peak to the current resident size
base = status("VmRSS")
result = take()
print(json.dumps(dict(growth=status("VmHWM") - base, result=result.nbytes)))
"""


def rss_cases(b, path, k):
    """Peak RSS growth of one take, ours and pyarrow's, each in a child process."""
    name = "reader peak RSS growth"
    b.step(name)
    if not b.wanted(name):
        return
    got = {}
    for which in ("ours", "pyarrow"):
        # The system allocator returns freed memory at once: pyarrow's pools
        # would keep the warm-up take's pages and hide the take's growth.
        env = dict(os.environ, ARROW_DEFAULT_MEMORY_POOL="system")
        run = subprocess.run([sys.executable, "-c", RSS_CHILD, which, path, str(k)],
                             capture_output=True, text=True, env=env)
        if run.returncode != 0:
            print(f"note: the RSS child for {which} failed: {run.stderr[-500:]}")
            return
        got[which] = json.loads(run.stdout)
    ours, theirs = got["ours"], got["pyarrow"]
    bound = 1.5 * ours["result"] + 64 * MiB
    print(f"{name} of a {k:,}-row take (all columns; result {ours['result'] / MiB:,.0f} MiB): "
          f"ours {ours['growth'] / MiB:,.0f} MiB ({ours['growth'] / ours['result']:.2f}x the "
          f"result; bound 1.5x + 64 MiB = {bound / MiB:,.0f} MiB), pyarrow "
          f"{theirs['growth'] / MiB:,.0f} MiB ({theirs['growth'] / theirs['result']:.2f}x)")
    # Bytes, not times: saved beside results.json rather than among its rows.
    out = getattr(b.args, "out", None)
    if out:
        with open(os.path.join(out, "reader-memory.json"), "w") as f:
            json.dump(dict(case=name, rows=k, ours=ours, pyarrow=theirs), f, indent=1)


def run(b, args, rng):
    """Writes both files (and, for the 4 KiB state, a copy of the 60-batch
    file), runs every reader case, and removes the files."""
    pa = optional("pyarrow")
    if pa is None:
        print("\nnote: pyarrow is not installed; the real-file section was skipped "
              "(pip install 'tarnwick-gather[bench]')")
        return
    import pyarrow.ipc  # noqa: F401

    from tarnwick.bench.regimes import _limit_library
    pl = optional("polars")
    lib = _limit_library()
    n = max(args.size, 1000)
    sizes = sorted({max(1, n // 10**e) for e in (3, 2, 1, 0)})
    cases = plan(n, sizes, rng)
    # Per case group three column groups; then the list takes, the one-row
    # take and the memory measurement.
    b.expect(1 + 3 * len(cases) + 2 + 1 + 1)
    b.step("writing the files")
    t0 = time.perf_counter()
    with tempfile.TemporaryDirectory(dir=args.tmp) as folder:
        table = make_table(pa, n, rng)
        few = write(pa, os.path.join(folder, "few.arrow"), table, 60)
        many = write(pa, os.path.join(folder, "many.arrow"), table, min(10_000, n // 10))
        del table
        for path in (few, many):
            load_with_huge_pages(path)
        print(f"\nreal-file section: {n:,} rows, {os.path.getsize(few) / MiB:,.0f} MiB in 60 "
              f"batches and {os.path.getsize(many) / MiB:,.0f} MiB in {min(10_000, n // 10):,} "
              f"batches, written in {time.perf_counter() - t0:.0f} s; thread cap "
              f"{args.threads or 'none'}")
        if lib is None:
            print("note: tarnwick/bench/_limit.so is missing; the prefetch-only bound is skipped")
        ctx = dict(pl=pl, n=n, cap=args.threads, combined=None, frame=None)
        by_state = {}
        for state in ("2m", "4k"):
            names = [case_name(kind, g, label, st, one)
                     for st, one, label, kind, _ in cases if st == state for g, _ in GROUPS]
            if any(b.wanted(x) for x in names):
                by_state[state] = names
        b.header()
        sides = {}
        try:
            sides["2m"] = Side(pa, "2m", few, args.threads, lib)
            combined = sides["2m"].mapped.combine_chunks()
            ctx.update(combined=combined, frame=read_polars(pl, few))
            print(f"our mapping of the 2m file: {sides['2m'].share:.0%} mapped by 2 MiB pages "
                  "after a warm-up take")
            for state, one, label, kind, sel in cases:
                if state not in by_state:
                    for group, _ in GROUPS:
                        b.step(case_name(kind, group, label, state, one))
                    continue
                if state == "4k" and state not in sides:
                    # A copy written afresh in small pieces: 4 KiB folios,
                    # which nothing may evict afterwards (readahead would
                    # bring large ones back).
                    small = os.path.join(folder, "few-4k.arrow")
                    pagestate.make_file(small, os.path.getsize(few), "4k",
                                        data=np.fromfile(few, dtype=np.uint8))
                    sides["4k"] = Side(pa, "4k", small, args.threads, lib)
                    print(f"our mapping of the 4k file: {sides['4k'].share:.0%} mapped by 2 MiB "
                          "pages after a warm-up take")
                for group, cols in GROUPS:
                    run_case(b, ctx, sides[state], one, label, kind, sel, group, cols)
            for state, side in sides.items():
                print(f"our mapping of the {state} file after its cases: "
                      f"{side.measure_share(side.ours):.0%} mapped by 2 MiB pages")
        finally:
            ctx.clear()
            for side in sides.values():
                side.close()
        fixed_list_cases(b, pa, folder, rng, args.threads)
        one_row_cases(b, pa, many, rng)
        rss_cases(b, few, max(1, n // 10))
