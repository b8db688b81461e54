"""The headline section: what a user of tarnwick.open does most, against the
libraries they would otherwise use, on one real Arrow IPC file.

One file of --headline-rows rows (default 2*10^6; ~96 MiB, well beyond the
caches) in 60 record batches, the columns of the reader's section (int64,
float64, int32, a nullable int64, a bool, short strings and a struct), all
of them selected in every case:

- take of a tenth of the rows at random positions,
- filter by a mask keeping half of them,
- slice with step 3,
- take of one row (median time per call over random rows).  polars' is its
  gather([i]), a copy of the row as ours is; frame[i] is a slice, a view of
  the mapped frame that copies nothing (2.5 us against gather's 70 us,
  measured).  datasets' rows are views of its table whatever the index.
- take of 10^3 rows of the file evicted, opened afresh, against pyarrow
  reading only the batches they fall in (the cold section has the rest).

Peers, each on the same data: pyarrow's take/filter on the file memory-
mapped by pyarrow, polars on read_ipc, and Hugging Face datasets on the same
table written as an Arrow stream (the format datasets memory-maps), read
with with_format("arrow") so that it, too, returns a pyarrow.Table.  Every
peer's result is compared with ours on its first run (polars' by its row
count); each result is dropped as soon as it is made.  A contender repeats
its runs, interleaved with the others, until --repeat runs or BUDGET_S
seconds, whichever comes first: datasets is slow enough to need the cap.

The file's size is set by datasets: it holds about 2.5 KiB of memory per
row it selects (measured: 4.3 GB peak for 1.5*10^6 rows), so 2*10^6 rows
keep its 10^6-row filter, and the run, under 4 GB.
"""
import os
import statistics
import tempfile
import time

import numpy as np

from tarnwick.bench import MiB, cold, measure, optional
from tarnwick.bench.reader import load_with_huge_pages, make_table, read_polars, write

N_BATCHES = 60
BUDGET_S = 2.0  # per contender and case
ONE_ROW_BUDGET_S = 0.5  # per contender: a pyarrow take of one row copies whole columns


def timed(fns, repeat, check):
    """Median seconds of each callable over up to `repeat` interleaved runs,
    a callable dropping out once its runs have taken BUDGET_S seconds;
    check(k, result) sees each callable's first result."""
    times = [[] for _ in fns]
    for r in range(repeat):
        for k, fn in enumerate(fns):
            if r and sum(times[k]) > BUDGET_S:
                continue
            t0 = time.perf_counter()
            result = fn()
            times[k].append(time.perf_counter() - t0)
            if r == 0:
                check(k, result)
            del result
    return [statistics.median(t) for t in times]


def per_call(fn, rows):
    """Median seconds of fn(row) over the rows, stopping once the budget is
    spent (after at least five calls)."""
    times = []
    spent = 0.0
    for row in rows:
        t0 = time.perf_counter()
        fn(int(row))
        times.append(time.perf_counter() - t0)
        spent += times[-1]
        if spent > ONE_ROW_BUDGET_S and len(times) >= 5:
            break
    return statistics.median(times)


def write_stream(pa, path, table, n_batches):
    rows = max(1, -(-table.num_rows // n_batches))
    with pa.ipc.new_stream(path, table.schema) as w:
        for batch in table.to_batches(max_chunksize=rows):
            w.write_batch(batch)
    return path


def touch(table):
    """Faults in every page of a mapped table's buffers, so that no peer
    pays page faults that another has already paid."""
    for column in table.columns:
        for chunk in column.chunks:
            for buf in chunk.buffers():
                if buf is not None and buf.size:
                    np.frombuffer(buf, np.uint8)[::4096].sum()


def run(b, args, rng):
    pa = optional("pyarrow")
    if pa is None:
        print("note: pyarrow is not installed; the headline section was skipped "
              "(pip install '.[bench]')")
        return
    import pyarrow.ipc  # noqa: F401

    import tarnwick
    pl = optional("polars")
    hf = optional("datasets")
    if hf is None:
        print("note: datasets is not installed; its peer is skipped (pip install '.[bench]')")
    n = max(args.headline_rows, 1000)
    k = max(1, n // 10)
    b.expect(6)
    b.step("writing the file")
    t0 = time.perf_counter()
    with tempfile.TemporaryDirectory(dir=args.tmp) as folder:
        table = make_table(pa, n, rng)
        path = write(pa, os.path.join(folder, "rows.arrow"), table, N_BATCHES)
        stream = write_stream(pa, os.path.join(folder, "rows-stream.arrow"), table, N_BATCHES)
        del table
        for p in (path, stream):
            load_with_huge_pages(p)
        print(f"file: {n:,} rows, {os.path.getsize(path) / MiB:,.0f} MiB in {N_BATCHES} "
              f"batches, 7 columns, written in {time.perf_counter() - t0:.0f} s; medians of up "
              f"to {args.repeat} interleaved runs ({BUDGET_S:.0f} s at most per contender and "
              f"case); thread cap {args.threads or 'none'}")
        with tarnwick.open(path, threads=args.threads) as ours, pa.memory_map(path) as source:
            mapped = pa.ipc.open_file(source).read_all()
            touch(mapped)
            frame = read_polars(pl, path)
            hf_rows = None
            if hf is not None:
                hf_rows = hf.Dataset.from_file(stream).with_format("arrow")
                touch(getattr(hf_rows.data, "table", hf_rows.data))
            ours.take(np.arange(0, n, 64))  # the reader's own warm-up of its mapping
            b.header()
            positions = rng.integers(0, n, k)
            mask = rng.random(n) < 0.5
            every3 = np.arange(0, n, 3)
            cases = [
                (f"take {k:,} random rows", len(positions),
                 lambda: ours.take(positions), lambda: mapped.take(positions),
                 lambda: frame[positions],
                 lambda: hf_rows[positions]),
                ("filter, 50% mask", int(mask.sum()),
                 lambda: ours.filter(mask), lambda: mapped.filter(mask),
                 lambda: frame.filter(pl.Series(mask)),
                 lambda: hf_rows[np.flatnonzero(mask)]),
                ("slice, step 3", len(every3),
                 lambda: ours.slice(0, n, 3), lambda: mapped.take(every3),
                 lambda: frame.gather_every(3),
                 lambda: hf_rows[0:n:3]),
            ]
            for name, rows, mine, arrow, polars, hugging in cases:
                b.step(name)
                if not b.wanted(name):
                    continue
                peers = [("pyarrow, mmap", arrow)]
                if frame is not None:
                    peers.append(("polars, read_ipc", polars))
                if hf_rows is not None:
                    peers.append(("datasets, arrow format", hugging))
                first = {}

                def check(k, result, name=name, peers=peers, first=first):
                    if k == 0:
                        first["ours"], first["bytes"] = result, result.nbytes
                        return
                    got, peer = first["ours"], peers[k - 1][0]
                    if peer.startswith("pyarrow"):
                        same = got.equals(result.combine_chunks(), check_metadata=True)
                    elif peer.startswith("polars"):
                        same = result.height == got.num_rows
                    else:
                        same = result.equals(got)
                    if not same:
                        raise AssertionError(f"{name}: {peer} differs from ours")
                    if k == len(peers):
                        del first["ours"]
                med = timed([mine] + [fn for _, fn in peers], args.repeat, check)
                for (peer, _), t in zip(peers, med[1:]):
                    b.record(f"{name}, all columns", rows, med[0], peer, t, first["bytes"],
                             charted=True)

            name = "take 1 row"
            b.step(name)
            if b.wanted(name):
                rows = rng.integers(0, n, 2000)
                one = [("pyarrow, mmap", lambda i: mapped.take([i]))]
                if frame is not None:
                    one.append(("polars, read_ipc", lambda i: frame.gather([i])))
                if hf_rows is not None:
                    one.append(("datasets, arrow format", lambda i: hf_rows[i]))
                i = int(rows[0])
                got = ours.take([i])
                if not got.equals(mapped.take([i]).combine_chunks()):
                    raise AssertionError(f"{name}: ours differs from pyarrow's")
                if frame is not None and frame.gather([i]).height != 1:
                    raise AssertionError(f"{name}: polars selected another row count")
                if hf_rows is not None and not hf_rows[i].equals(got):
                    raise AssertionError(f"{name}: datasets' row differs from ours")
                mine = per_call(lambda i: ours.take([i]), rows)
                for peer, fn in one:
                    b.record(f"{name}, all columns", 1, mine, peer, per_call(fn, rows),
                             charted=True)
            del mapped, frame, hf_rows
        # Cold: no mapping of the file may outlive the cases above (the reader's
        # batches hold its mapping), or eviction leaves the pages it maps.
        del ours
        name = "take 1,000 rows of the evicted file, all columns"
        b.step(name)
        if b.wanted(name):
            cold.headline_row(b, name, path, 1000, min(args.repeat, 3), rng)
