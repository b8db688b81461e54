"""The distributed section: minibatches of random rows from a dataset of
Arrow IPC files through a Dask LocalCluster of worker processes, against
pyarrow.dataset's take and the in-process reader over the same files.

Eight files (~10^7 rows in all, ~8 batches each) holding int64, float64,
int32, a nullable int64, a bool, a short string and a struct column are
written to a temporary folder.  For each batch size, 200 batches of random
rows are taken by each contender in turn (one batch by each, then the next),
so that load on the shared machine falls on all of them alike; a second pass
keeps two batches in flight with take_async, as a training loop that
prefetches its next batch would.  The bytes each distributed take moved are
counted from the selections sent and the pieces returned.
"""
import os
import statistics
import tempfile
import time

import numpy as np

from tarnwick.bench import MiB, optional


def _columns(n, rng):
    import pyarrow as pa
    words = pa.array(["", "a", "ab", "tarnwick", "gather-engine", "x" * 24, "ü✓", "row"])
    valid = rng.random(n) > 0.1
    return {
        "i64": pa.array(rng.integers(-2**62, 2**62, n)),
        "f64": pa.array(rng.random(n)),
        "i32": pa.array(rng.integers(-2**31, 2**31, n, dtype=np.int32)),
        "i64_nulls": pa.array(rng.integers(0, 1 << 40, n), mask=~valid),
        "flag": pa.array(rng.random(n) < 0.5),
        "s": pa.DictionaryArray.from_arrays(
            pa.array(rng.integers(0, len(words), n, dtype=np.int32)), words).cast(pa.string()),
        "st": pa.StructArray.from_arrays(
            [pa.array(rng.integers(0, 1000, n, dtype=np.int32)), pa.array(rng.random(n))],
            names=["k", "v"]),
    }


def write_files(folder, total_rows, n_files, batches_per_file, rng):
    import pyarrow as pa
    paths = []
    per_file = total_rows // n_files
    for f in range(n_files):
        path = os.path.join(folder, f"part-{f}.arrow")
        table = pa.table(_columns(per_file, rng))
        with pa.ipc.new_file(path, table.schema) as w:
            w.write_table(table, max_chunksize=-(-per_file // batches_per_file))
        paths.append(path)
    return paths


def _stats(seconds, rows):
    s = sorted(seconds)
    return dict(median_ms=statistics.median(s) * 1e3,
                p99_ms=s[min(len(s) - 1, int(round(0.99 * (len(s) - 1))))] * 1e3,
                rows_per_s=rows * len(s) / sum(s))


def run(b, args, rng):
    """Returns the section's result rows, or [] with a note when a package it
    needs is missing."""
    missing = [m for m in ("pyarrow", "dask", "distributed") if optional(m) is None]
    if missing:
        print(f"note: the distributed section needs {', '.join(missing)}; skipped "
              "(pip install 'tarnwick-gather[dask]')")
        return []
    import pyarrow.dataset
    from distributed import Client, LocalCluster

    import tarnwick
    import tarnwick.dask

    rows_out = []
    with tempfile.TemporaryDirectory(dir=args.tmp) as folder:
        t0 = time.perf_counter()
        b.expect(1 + len(args.dask_batches))
        b.step("writing the dataset")
        paths = write_files(folder, args.dask_rows, args.dask_files, 8, rng)
        size = sum(os.path.getsize(p) for p in paths)
        print(f"dataset: {len(paths)} files, {args.dask_rows:,} rows, {size / MiB:,.0f} MiB, "
              f"written in {time.perf_counter() - t0:.0f} s")
        with LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                          dashboard_address=":0") as cluster, Client(cluster) as client:
            ds = tarnwick.dask.open(paths, client=client)
            local = tarnwick.open(paths)
            dset = pyarrow.dataset.dataset(paths, format="ipc")
            print(f"cluster: LocalCluster, {len(client.scheduler_info()['workers'])} worker "
                  f"processes of 1 thread; file homes: "
                  f"{sorted({w: list(ds.homes.values()).count(w) for w in ds.homes.values()}.items())}")
            contenders = [
                ("tarnwick.dask take", ds.take),
                ("tarnwick.open take (in-process)", local.take),
                ("pyarrow.dataset take (in-process)", lambda i: dset.take(pa_indices(i))),
            ]
            print(f"\n{'batch rows':>10} {'contender':<36} {'median ms':>10} {'p99 ms':>9} "
                  f"{'rows/s':>12} {'vs dask':>8}")
            for batch in args.dask_batches:
                b.step(f"{args.dask_count} batches of {batch:,} rows")
                batches = [rng.integers(0, ds.num_rows, batch) for _ in range(args.dask_count)]
                want = contenders[2][1](batches[0])
                for name, take in contenders[:2]:
                    if not take(batches[0]).equals(want):
                        raise AssertionError(f"{name}: result differs from pyarrow's")
                for _, take in contenders:  # warm the caches and the page tables
                    take(batches[1])
                times = [[] for _ in contenders]
                moved = []
                for idx in batches:
                    for k, (_, take) in enumerate(contenders):
                        t = time.perf_counter()
                        take(idx)
                        times[k].append(time.perf_counter() - t)
                    moved.append(ds.last_read)
                stats = [_stats(t, batch) for t in times]
                t = time.perf_counter()
                ahead = [ds.take_async(batches[0]), ds.take_async(batches[1])]
                for i in range(len(batches)):
                    ahead.pop(0).result()
                    if i + 2 < len(batches):
                        ahead.append(ds.take_async(batches[i + 2]))
                piped = batch * len(batches) / (time.perf_counter() - t)
                for (name, _), st in zip(contenders, stats):
                    print(f"{batch:>10,} {name:<36} {st['median_ms']:>10.2f} {st['p99_ms']:>9.2f} "
                          f"{st['rows_per_s']:>12,.0f} {st['median_ms'] / stats[0]['median_ms']:>7.2f}x")
                print(f"{batch:>10,} {'tarnwick.dask take_async, 2 ahead':<36} {'':>10} {'':>9} "
                      f"{piped:>12,.0f}")
                index_b = statistics.mean(m.index_bytes for m in moved)
                result_b = statistics.mean(m.result_bytes for m in moved)
                tasks = statistics.mean(m.tasks for m in moved)
                print(f"{batch:>10,} bytes moved per batch: {index_b / 1024:,.0f} KiB of row numbers "
                      f"out, {result_b / MiB:,.2f} MiB of rows back "
                      f"({result_b / batch:,.1f} B/row); {tasks:.1f} tasks over "
                      f"{statistics.mean(m.files for m in moved):.1f} files")
                print(f"{batch:>10,} median latency: tarnwick.dask / in-process reader "
                      f"{stats[0]['median_ms'] / stats[1]['median_ms']:.2f}x (target <= 2 at "
                      f"65,536 rows); pyarrow.dataset / tarnwick.dask "
                      f"{stats[2]['median_ms'] / stats[0]['median_ms']:.2f}x (target >= 3)")
                b.bar(f"take {batch:,} random rows", "pyarrow.dataset take (in-process)",
                      stats[2]["median_ms"] / stats[0]["median_ms"])
                rows_out.append(dict(
                    case=f"dask take {batch}", n=batch, ours_s=stats[0]["median_ms"] / 1e3,
                    p99_s=stats[0]["p99_ms"] / 1e3, rows_per_s=stats[0]["rows_per_s"],
                    pipelined_rows_per_s=piped, index_bytes=index_b, result_bytes=result_b,
                    tasks=tasks, peers={name: st for (name, _), st in zip(contenders[1:], stats[1:])}))
            rows_out += _dataframes(ds, paths, client)
            local.close()
    rows_out.append(_planning())
    return rows_out


def _best(f, repeat):
    seconds = []
    for _ in range(repeat):
        t = time.perf_counter()
        f()
        seconds.append(time.perf_counter() - t)
    return min(seconds)


def _dataframes(ds, paths, client):
    """The whole dataset as a pandas frame, three ways: tarnwick's dask
    DataFrame (one partition per file, read on its home worker), a dask
    DataFrame of pyarrow's own IPC reader (what a Dask user would write:
    dd.from_map over the files), and pyarrow in this process
    (to_table().to_pandas())."""
    import dask.dataframe as dd
    import pandas as pd
    import pyarrow.dataset

    def by_pyarrow(path):
        import pyarrow as pa
        with pa.memory_map(path) as source:
            return pa.ipc.open_file(source).read_all().to_pandas(types_mapper=pd.ArrowDtype)

    contenders = [
        ("tarnwick.dask to_dask_dataframe", lambda: ds.to_dask_dataframe().compute()),
        ("dd.from_map(pyarrow IPC reader)", lambda: dd.from_map(by_pyarrow, paths).compute()),
        ("pyarrow to_table().to_pandas()",
         lambda: pyarrow.dataset.dataset(paths, format="ipc").to_table().to_pandas()),
    ]
    print(f"\nwhole dataset as pandas ({len(paths)} files, {ds.num_rows:,} rows), best of 3:")
    out = {}
    for name, f in contenders:
        out[name] = _best(f, 3)
        print(f"  {name:<36} {out[name] * 1e3:>9.0f} ms")
    return [dict(case="dask to_dask_dataframe", n=ds.num_rows,
                 ours_s=out[contenders[0][0]],
                 peers={name: out[name] for name, _ in contenders[1:]})]


def _planning(n_files=100_000, rows_per_file=100):
    """Driver-side planning of one-row reads over many files: its cost
    follows the files a read touches, not the files of the dataset."""
    from tarnwick.dask import _plan
    starts = np.arange(0, (n_files + 1) * rows_per_file, rows_per_file, dtype=np.int64)
    home = [f"w{f % 3}" for f in range(n_files)]
    n = int(starts[-1])
    mask = np.zeros(n, bool)
    mask[n // 2] = True
    one_slice = _best(lambda: _plan.plan_range(n // 2, n // 2 + 1, 1, starts, home), 50)
    spread = _best(lambda: _plan.plan_range(7, n, n // 5, starts, home), 50)
    one_filter = _best(lambda: _plan.plan_mask(mask, starts, home), 50)
    print(f"\nplanning over {n_files:,} files of {rows_per_file} rows (best of 50): one-row "
          f"slice {one_slice * 1e3:.3f} ms, a 5-row slice across the files "
          f"{spread * 1e3:.3f} ms, one-true-row filter {one_filter * 1e3:.3f} ms (a mask of "
          f"{n:,} rows scanned)")
    return dict(case="dask planning", n=n_files, ours_s=one_slice,
                peers={"5-row slice": spread, "one-row filter": one_filter})


def pa_indices(idx):
    import pyarrow as pa
    return pa.array(idx)
