"""The PyTorch section: random minibatches through a DataLoader, samples per
second, tarnwick.torch.Dataset against Hugging Face `datasets`
(with_format("torch")) and a plain map-style dataset over pyarrow's take.

    python -m tarnwick.bench --torch [--torch-rows N] [--torch-batches 256,4096]
                                     [--torch-samples S] [--repeat R] [--out DIR]

One file of N rows (default 10^6; 10^7 for the reference figure) is written
in batches of 64 Ki rows, the batch size of pyarrow.feather.write_feather:
an int64 id, an int32 label, a float32 weight and a
fixed_size_list<float32>[16] feature vector (80 bytes a row).  `datasets`
memory-maps the same batches written as an Arrow stream (its own format).
The pyarrow loader takes each batch with Table.take and converts columns to
tensors without copies where pyarrow allows, over the file memory-mapped as
pyarrow reads it (one chunk per batch), and over the same table combined
into one chunk in memory first (a copy of the whole file) as a user who
knows pyarrow's chunked take would.  Every contender reads the same random
rows (with repetition) in the same order in the main process
(num_workers=0): R interleaved passes, each of S samples or as many batches
as fit in --torch-seconds; the first batch of each is checked against ours.
`datasets` is read both ways a user would: rows collated by the default
collate, and whole batches (a BatchSampler, dataset[list]); the faster
counts as its figure.
"""
import os
import statistics
import tempfile
import time

import numpy as np

from tarnwick.bench import MiB, optional

FEATURES = 16
FILE_BATCH_ROWS = 1 << 16


def make_table(pa, n, rng):
    return pa.table({
        "id": pa.array(np.arange(n, dtype=np.int64)),
        "label": pa.array(rng.integers(0, 1000, n, dtype=np.int32)),
        "weight": pa.array(rng.random(n, dtype=np.float32)),
        "x": pa.FixedSizeListArray.from_arrays(
            pa.array(rng.random(n * FEATURES, dtype=np.float32)), FEATURES),
    })


def write(pa, folder, n, rng):
    """The IPC file and the stream of the same batches, written piecewise so
    that at most one batch of rows is in memory."""
    path, stream = os.path.join(folder, "rows.arrow"), os.path.join(folder, "rows.stream")
    schema = make_table(pa, 1, rng).schema
    with pa.ipc.new_file(path, schema) as f, pa.ipc.new_stream(stream, schema) as s:
        for start in range(0, n, FILE_BATCH_ROWS):
            batch = make_table(pa, min(FILE_BATCH_ROWS, n - start), rng)
            batch = batch.set_column(0, "id", pa.array(np.arange(start, start + batch.num_rows)))
            f.write_table(batch)
            s.write_table(batch)
    return path, stream


class PyarrowTake:
    """A map-style dataset as a user would write it over pyarrow: one
    Table.take of the memory-mapped file per batch, columns to tensors."""

    def __init__(self, pa, torch, table):
        self.pa, self.torch = pa, torch
        self.table = table

    def __len__(self):
        return self.table.num_rows

    def __getitems__(self, indices):
        taken = self.table.take(self.pa.array(indices, self.pa.int64()))
        out = {}
        for name in taken.column_names:
            col = taken.column(name).combine_chunks()
            if self.pa.types.is_fixed_size_list(col.type):
                values = col.flatten().to_numpy().reshape(len(col), col.type.list_size)
            else:
                values = col.to_numpy()
            # to_numpy's views are read-only; torch wants writeable arrays.
            out[name] = self.torch.from_numpy(np.require(values, requirements="W"))
        return out


def _as_is(batch):
    return batch


def run(b, args, rng):
    """Returns the section's result rows, or [] with a note when a package it
    needs is missing."""
    missing = [m for m in ("pyarrow", "torch") if optional(m) is None]
    if missing:
        print(f"note: the PyTorch section needs {', '.join(missing)}; skipped "
              "(pip install torch==<version> 'tarnwick-gather[torch]')")
        return []
    import pyarrow as pa
    import pyarrow.ipc  # noqa: F401
    import torch
    from torch.utils.data import BatchSampler, DataLoader

    import tarnwick.torch
    hf = optional("datasets")
    if hf is None:
        print("note: Hugging Face datasets is not installed; its rows are skipped "
              "(pip install datasets)")
    n = getattr(args, "torch_rows", 1_000_000)
    sizes = getattr(args, "torch_batches", [256, 4096])
    samples = getattr(args, "torch_samples", 200_000)
    budget = getattr(args, "torch_seconds", 3.0)
    repeat = max(1, getattr(args, "repeat", 3))
    threads = getattr(args, "threads", 0)
    rows_out = []
    with tempfile.TemporaryDirectory(dir=getattr(args, "tmp", None)) as folder:
        t0 = time.perf_counter()
        path, stream = write(pa, folder, n, rng)
        print(f"\nPyTorch section: {n:,} rows, {os.path.getsize(path) / MiB:,.0f} MiB, written "
              f"in {time.perf_counter() - t0:.0f} s; in-process loading (num_workers=0), "
              f"thread cap {threads or 'none'}")
        ours = tarnwick.torch.Dataset(path, threads=threads or None)
        mapped = pa.ipc.open_file(pa.memory_map(path)).read_all()
        chunked = PyarrowTake(pa, torch, mapped)
        combined = PyarrowTake(pa, torch, mapped.combine_chunks())
        hf_ds = hf.Dataset.from_file(stream).with_format("torch") if hf is not None else None

        b.expect(len(sizes))
        for size in sizes:
            b.step(f"torch loader, batches of {size}")
            count = max(4, samples // size)
            order = rng.integers(0, n, count * size).tolist()
            loaders = {
                "tarnwick.torch": (ours, dict(batch_size=size, sampler=order,
                                              collate_fn=tarnwick.torch.collate)),
                "pyarrow take loader": (chunked, dict(batch_size=size, sampler=order,
                                                      collate_fn=_as_is)),
                "pyarrow take loader, combined": (combined, dict(batch_size=size, sampler=order,
                                                                 collate_fn=_as_is)),
            }
            if hf_ds is not None:
                loaders["datasets, default collate"] = (hf_ds, dict(batch_size=size,
                                                                    sampler=order))
                loaders["datasets, dataset[batch]"] = (hf_ds, dict(
                    sampler=BatchSampler(order, size, drop_last=False), batch_size=None))
            check(DataLoader, loaders)
            passes = {name: [] for name in loaders}
            for _ in range(repeat):
                for name, (dataset, options) in loaders.items():
                    passes[name].append(one_pass(DataLoader(dataset, **options), size, budget))
            rate = {name: statistics.median(r) for name, r in passes.items()}
            ours_rate = rate["tarnwick.torch"]
            for name, r in rate.items():
                print(f"{size:>6,} rows/batch  {name:<28} {r:>12,.0f} samples/s"
                      + ("" if name == "tarnwick.torch" else f"   ours {ours_rate / r:5.2f}x"),
                      flush=True)
            row = dict(case=f"torch loader, batches of {size}", n=size, batches=count,
                       ours_samples_per_s=ours_rate,
                       peers={k: v for k, v in rate.items() if k != "tarnwick.torch"})
            row["vs_pyarrow"] = ours_rate / rate["pyarrow take loader"]
            row["vs_pyarrow_combined"] = ours_rate / rate["pyarrow take loader, combined"]
            if hf_ds is not None:
                best = max(rate["datasets, default collate"], rate["datasets, dataset[batch]"])
                row["vs_datasets"] = ours_rate / best
            versus = (f"ours / pyarrow loader {row['vs_pyarrow']:.2f}x, combined "
                      f"{row['vs_pyarrow_combined']:.2f}x (target >= 2)")
            if hf_ds is not None:
                versus += f", ours / the faster datasets {row['vs_datasets']:.2f}x (target >= 3)"
            print(f"{size:>6,} rows/batch  {versus}")
            case = f"batches of {size}"
            b.bar(case, "pyarrow take loader", row["vs_pyarrow"])
            b.bar(case, "pyarrow, combined table", row["vs_pyarrow_combined"])
            if hf_ds is not None:
                b.bar(case, "datasets", row["vs_datasets"])
            rows_out.append(row)
        del ours, chunked, combined, mapped, hf_ds
    return rows_out


def one_pass(loader, size, budget):
    """Samples per second of one pass over loader, cut after budget seconds
    (the slowest peers take seconds a batch)."""
    done = 0
    t = time.perf_counter()
    for batch in loader:
        done += len(batch["id"])
        if time.perf_counter() - t > budget and done >= 3 * size:
            break
    return done / (time.perf_counter() - t)


def check(loader, contenders):
    """The first batch of every contender holds the same rows as ours."""
    dataset, options = contenders["tarnwick.torch"]
    want = next(iter(loader(dataset, **options)))
    for name, (dataset, options) in contenders.items():
        got = next(iter(loader(dataset, **options)))
        for column, value in want.items():
            if not torch_equal(got[column], value):
                raise AssertionError(f"{name}: column {column} differs from ours")


def torch_equal(a, b):
    # datasets widens int32 to int64: values and shapes are compared.
    return a.shape == b.shape and bool((a == b.to(a.dtype)).all())
