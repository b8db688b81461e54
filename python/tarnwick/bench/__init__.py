"""Benchmarks of the tarnwick gather engine against what a user would
otherwise write.

    python -m tarnwick.bench [--size N] [--store-mib M] [--threads T]
                             [--repeat R] [--only SUBSTRING] [--out DIR]
    python -m tarnwick.bench --dask [--dask-rows N] [--dask-batches B,B]
                             [--dask-count C] [--out DIR]
    python -m tarnwick.bench --regimes [--anon-mib M,M] [--file-mib M,M]
                             [--states 2m,4k] [--arrow-mib M] [--copy-mib M,M]

Each section writes its own data to a temporary folder and maps it the way a
reader would.  Each case runs ours and its peers interleaved, checks that
they produce identical bytes, and reports medians.  Results go to
DIR/results.json and, with matplotlib installed, DIR/speedups.png (the
distributed section: DIR/dask-results.json; the regimes section, which
shows the page state and the prefetch-only limit of every source:
DIR/regimes-results.json).
"""
import argparse
import json
import os
import platform
import statistics
import time

import numpy as np

from tarnwick import _gather

MiB = 1 << 20


# ---------------------------------------------------------------------------
# Timing
# ---------------------------------------------------------------------------

def measure(fns, repeat):
    """Median seconds of each callable, repetitions interleaved."""
    times = [[] for _ in fns]
    for _ in range(repeat):
        for k, fn in enumerate(fns):
            t0 = time.perf_counter()
            fn()
            times[k].append(time.perf_counter() - t0)
    return [statistics.median(t) for t in times]


class Bench:
    def __init__(self, args):
        self.args = args
        self.rows = []
        self.cap = args.threads

    def header(self):
        print(f"{'case':<38} {'n':>11} {'ours ms':>9} {'peer':<34} {'peer ms':>9} "
              f"{'ns/elem':>8} {'GB/s':>7} {'speedup':>8}")

    def wanted(self, name):
        return not self.args.only or any(s in name for s in self.args.only.split(","))

    def case(self, name, n, bytes_moved, ours, peers, check):
        """Time ours against each (peer name, callable); check() compares the
        outputs they leave."""
        if not self.wanted(name):
            return
        fns = [ours] + [p for _, p in peers]
        med = measure(fns, self.args.repeat)
        check()  # the outputs the last repetition left
        for (peer, _), t_peer in zip(peers, med[1:]):
            row = dict(case=name, n=int(n), ours_s=med[0], peer=peer, peer_s=t_peer,
                       ns_per_element=med[0] / max(n, 1) * 1e9,
                       gb_per_s=bytes_moved / med[0] / 1e9, speedup=t_peer / med[0])
            self.rows.append(row)
            print(f"{name:<38} {n:>11,} {med[0]*1e3:>9.2f} {peer:<34} {t_peer*1e3:>9.2f} "
                  f"{row['ns_per_element']:>8.2f} {row['gb_per_s']:>7.2f} {row['speedup']:>7.2f}x",
                  flush=True)


def same(*arrays):
    first = np.ascontiguousarray(arrays[0]).view(np.uint8)
    for a in arrays[1:]:
        if not np.array_equal(first, np.ascontiguousarray(a).view(np.uint8)):
            raise AssertionError("outputs differ")


def optional(module):
    try:
        return __import__(module)
    except ImportError:
        return None


# ---------------------------------------------------------------------------

def machine():
    model = platform.processor()
    try:
        with open("/proc/cpuinfo") as f:
            model = next(line.split(":", 1)[1].strip() for line in f if line.startswith("model name"))
    except (OSError, StopIteration):
        pass
    return dict(cpu=model, cpus=os.cpu_count(), omp_max_threads=_gather.max_threads(),
                python=platform.python_version(), numpy=np.__version__,
                system=f"{platform.system()} {platform.release()}")


def chart(rows, path):
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        return False
    labels = [f"{r['case']}  vs  {r['peer']}" for r in rows]
    speed = [r["speedup"] for r in rows]
    fig, ax = plt.subplots(figsize=(13, 0.28 * len(rows) + 1.5))
    colors = ["#3a7d44" if s >= 1 else "#b5473a" for s in speed]
    ax.barh(range(len(rows)), speed, color=colors)
    ax.set_yticks(range(len(rows)), labels, fontsize=7)
    ax.invert_yaxis()
    ax.set_xscale("log")
    ax.axvline(1.0, color="black", linewidth=0.8)
    ax.set_xlabel("speedup of tarnwick._gather over the peer (peer time / our time, log scale)")
    ax.set_title("tarnwick gather engine vs. alternatives (median of interleaved runs)")
    fig.subplots_adjust(left=0.42, right=0.98, top=0.97, bottom=0.06)
    fig.savefig(path, dpi=100)
    plt.close(fig)
    return True


def main_section(args, name, filename):
    """Runs the section module tarnwick.bench.<name> alone and writes its
    rows to DIR/<filename>."""
    import importlib
    section = importlib.import_module(f"tarnwick.bench.{name}")
    t_start = time.perf_counter()
    os.makedirs(args.out, exist_ok=True)
    rows = section.run(args, np.random.default_rng(12345))
    result = dict(machine=machine(), args=vars(args), rows=rows,
                  seconds=time.perf_counter() - t_start)
    path = os.path.join(args.out, filename)
    with open(path, "w") as f:
        json.dump(result, f, indent=1)
    print(f"\nwrote {path} in {result['seconds']:.0f} s")
    return result


def main(argv=None):
    from tarnwick.bench import engine

    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--size", type=int, default=10_000_000, help="elements selected per call")
    p.add_argument("--store-mib", type=int, default=2048, help="size of each store file")
    p.add_argument("--records", type=int, default=10_000, help="records per store")
    p.add_argument("--threads", type=int, default=0, help="thread cap (0: OpenMP maximum)")
    p.add_argument("--repeat", type=int, default=7, help="interleaved repetitions per case")
    p.add_argument("--only", default="", help="comma-separated substrings of case names")
    p.add_argument("--out", default="bench-results", help="folder for results.json and the chart")
    p.add_argument("--dask", action="store_true",
                   help="run the distributed section (a Dask LocalCluster) instead")
    p.add_argument("--dask-rows", type=int, default=10_000_000, help="rows of the dataset")
    p.add_argument("--dask-files", type=int, default=8, help="files of the dataset")
    p.add_argument("--dask-batches", default="4096,65536", help="rows per minibatch")
    p.add_argument("--dask-count", type=int, default=200, help="minibatches per size")
    p.add_argument("--regimes", action="store_true",
                   help="run the regimes section (page states, limits, fresh outputs) instead")
    p.add_argument("--anon-mib", default="1,64", help="anonymous sources, MiB")
    p.add_argument("--file-mib", default="334,2048", help="file sources, MiB")
    p.add_argument("--states", default="2m,4k", help="page states of the file sources")
    p.add_argument("--arrow-mib", type=int, default=334, help="Arrow file size (0: skip)")
    p.add_argument("--copy-mib", default="128,1024", help="range copy sizes, MiB")
    p.add_argument("--tmp", default=None, help="folder for the generated data")
    args = p.parse_args(argv)
    if args.tmp:
        os.makedirs(args.tmp, exist_ok=True)
    if args.dask:
        args.dask_batches = [int(v) for v in args.dask_batches.split(",")]
        return main_section(args, "dask", "dask-results.json")
    if args.regimes:
        return main_section(args, "regimes", "regimes-results.json")

    rng = np.random.default_rng(12345)
    t_start = time.perf_counter()
    os.makedirs(args.out, exist_ok=True)
    print(f"machine: {machine()['cpu']}, {os.cpu_count()} CPUs, "
          f"OpenMP max {_gather.max_threads()} threads, thread cap {args.threads or 'none'}")
    b = Bench(args)
    engine.run(b, args, rng)
    from tarnwick.bench import reader
    reader.run(b, args, rng)

    for missing in ("pyarrow", "polars"):
        if optional(missing) is None:
            print(f"note: {missing} is not installed; its peers were skipped "
                  "(pip install 'tarnwick-gather[bench]')")
    result = dict(machine=machine(), args=vars(args), rows=b.rows,
                  seconds=time.perf_counter() - t_start)
    with open(os.path.join(args.out, "results.json"), "w") as f:
        json.dump(result, f, indent=1)
    drew = chart(b.rows, os.path.join(args.out, "speedups.png")) if b.rows else False
    print(f"\nwrote {os.path.join(args.out, 'results.json')}"
          + (f" and {os.path.join(args.out, 'speedups.png')}" if drew else
             " (no chart: matplotlib is not installed)")
          + f" in {result['seconds']:.0f} s")
    return result
