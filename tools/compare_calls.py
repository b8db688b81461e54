"""Per-call cost of the installed _gather against another build of it, side by
side in one process: 3-element and 10**6-element calls of a function of each
family, interleaved rounds, medians.
Run by hand:  python tools/compare_calls.py path/to/other/_gather.cpython-*.so
(copy the other build's extension somewhere first; it loads as other._gather).

With --repeat NAME SIZE N it makes N calls of one function of the extension
at the path and nothing else, for an instruction count that leaves the set-up
out:
  valgrind --tool=callgrind --toggle-collect='*__pyx_pw_7_gather_*' \\
      python tools/compare_calls.py path/to/_gather.so --repeat gather 3 2000
"""
import argparse
import importlib.util
import statistics
import time

import numpy as np


def load(path):
    # The extension's init function is named by the last part of the module name.
    spec = importlib.util.spec_from_file_location("other._gather", path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def calls(size, n_source=4_000_000):
    """The calls, by function name, each taking the module to call."""
    rng = np.random.default_rng(1)
    source = rng.integers(0, 1 << 40, n_source)
    raw = source.view(np.uint8)
    rows = np.full(64, len(source) // 64, np.int64)
    starts_rows = np.concatenate([[0], np.cumsum(rows)]).astype(np.int64)
    starts_bytes = starts_rows[:-1] * 8
    idx = rng.integers(0, len(source), size)
    offsets = idx * 8
    out = np.empty(size, np.int64)
    mask = np.zeros(len(source), bool)
    mask[rng.choice(len(source), size, replace=False)] = True
    step = len(source) // size
    return {
        "gather": lambda m: m.gather(source, idx, out),
        "gather_bytes": lambda m: m.gather_bytes(raw, offsets, out),
        "gather_multirecord": lambda m: m.gather_multirecord(
            raw, idx, out, starts_rows, starts_bytes, rows, 0),
        "gather_multirecord_strided": lambda m: m.gather_multirecord_strided(
            raw, out, 0, size * step, step, starts_rows, starts_bytes, rows, 0),
        "gather_multirecord_uniform": lambda m: m.gather_multirecord_uniform(
            raw, idx, out, int(rows[0]), int(rows[0]) * 8, 0, len(rows), int(rows[0]), 0),
        "gather_multirecord_mask": lambda m: m.gather_multirecord_mask(
            raw, mask, out, starts_rows, starts_bytes, rows, 0),
    }


def per_call(call, n, rounds=5):
    times = []
    for _ in range(rounds):
        t = time.perf_counter()
        for _ in range(n):
            call()
        times.append((time.perf_counter() - t) / n)
    return statistics.median(times)


def compare(other):
    from tarnwick import _gather as current

    for size in (3, 10**6):
        n = 20_000 if size == 3 else 5
        for name, call in calls(size).items():
            before, after = [], []
            for _ in range(5):
                before.append(per_call(lambda: call(other), n))
                after.append(per_call(lambda: call(current), n))
            b, a = statistics.median(before), statistics.median(after)
            print(f"{name:<28} n={size:<8} other {b * 1e6:10.3f} us  installed {a * 1e6:10.3f} us"
                  f"  installed/other {a / b:.3f}", flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("path", help="another build's _gather extension")
    parser.add_argument("--repeat", nargs=3, metavar=("NAME", "SIZE", "N"),
                        help="only make N calls of NAME with SIZE elements, from the extension "
                        "at the path")
    args = parser.parse_args()
    other = load(args.path)
    if args.repeat is None:
        compare(other)
        return
    name, size, n = args.repeat[0], int(args.repeat[1]), int(args.repeat[2])
    # A small source: the set-up stays short under an instruction counter.
    call = calls(size, n_source=max(1 << 16, 4 * size))[name]
    call(other)
    for _ in range(n):
        call(other)


if __name__ == "__main__":
    main()
