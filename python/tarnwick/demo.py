"""A short demo: write a small column file, memory-map it, gather from it.

    python -m tarnwick.demo

Builds a 64 MiB file of float64 values in a temporary folder, maps it
read-only as the store's reader does, gathers a million random rows with
``_gather.gather`` and with ``np.take``, checks that both agree, and prints
the first values and the time of each.
"""
import argparse
import os
import tempfile
import time

import numpy as np

from tarnwick import _gather


def best_time(fn, repeat):
    times = []
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return min(times)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, default=8 * 1024 * 1024)
    parser.add_argument("--picks", type=int, default=1_000_000)
    parser.add_argument("--repeat", type=int, default=5)
    args = parser.parse_args(argv)

    rng = np.random.default_rng(0)
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "column.f8")
        rng.standard_normal(args.rows).tofile(path)
        column = np.memmap(path, dtype=np.float64, mode="r")
        column.sum()  # touch every page once so the timings see no page faults

        indices = rng.integers(0, args.rows, args.picks)
        ours = np.empty(args.picks, np.float64)
        theirs = np.empty(args.picks, np.float64)
        t_ours = best_time(lambda: _gather.gather(column, indices, ours), args.repeat)
        t_take = best_time(lambda: np.take(column, indices, out=theirs, mode="clip"), args.repeat)
        assert np.array_equal(ours, theirs), "gather and np.take disagree"

        print(f"file: {args.rows * 8 / 2**20:.0f} MiB of float64, memory-mapped read-only")
        print(f"gathered {args.picks:,} random rows on up to {_gather.max_threads()} threads")
        print("first values:", np.array2string(ours[:4], precision=4))
        print(f"_gather.gather : {t_ours * 1e3:8.2f} ms")
        print(f"np.take        : {t_take * 1e3:8.2f} ms   ({t_take / t_ours:.2f}x)")
        del column


if __name__ == "__main__":
    main()
