"""Per-call cost of the installed _gather against another build of it, side by
side in one process: 3-element and 10**6-element calls of gather,
gather_multirecord and gather_multirecord_mask, interleaved rounds, medians.
Run by hand:  python tools/compare_calls.py path/to/other/_gather.cpython-*.so
(copy the other build's extension somewhere first; it loads as other._gather)."""
import importlib.util
import statistics
import sys
import time

import numpy as np

from tarnwick import _gather as current


def load(path):
    # The extension's init function is named by the last part of the module name.
    spec = importlib.util.spec_from_file_location("other._gather", path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def per_call(call, n, rounds=5):
    times = []
    for _ in range(rounds):
        t = time.perf_counter()
        for _ in range(n):
            call()
        times.append((time.perf_counter() - t) / n)
    return statistics.median(times)


def main():
    other = load(sys.argv[1])
    rng = np.random.default_rng(1)
    source = rng.integers(0, 1 << 40, 4_000_000)
    raw = source.view(np.uint8)
    rows = np.full(64, len(source) // 64, np.int64)
    starts_rows = np.concatenate([[0], np.cumsum(rows)]).astype(np.int64)
    starts_bytes = starts_rows[:-1] * 8
    for size in (3, 10**6):
        idx = rng.integers(0, len(source), size)
        out = np.empty(size, np.int64)
        mask = np.zeros(len(source), bool)
        mask[rng.choice(len(source), size, replace=False)] = True
        calls = {
            "gather": lambda m: m.gather(source, idx, out),
            "gather_multirecord": lambda m: m.gather_multirecord(
                raw, idx, out, starts_rows, starts_bytes, rows, 0),
            "gather_multirecord_mask": lambda m: m.gather_multirecord_mask(
                raw, mask, out, starts_rows, starts_bytes, rows, 0),
        }
        n = 20_000 if size == 3 else 5
        for name, call in calls.items():
            before, after = [], []
            for _ in range(5):
                before.append(per_call(lambda: call(other), n))
                after.append(per_call(lambda: call(current), n))
            b, a = statistics.median(before), statistics.median(after)
            print(f"{name:<26} n={size:<8} other {b * 1e6:10.2f} us  installed {a * 1e6:10.2f} us"
                  f"  installed/other {a / b:.3f}", flush=True)


if __name__ == "__main__":
    main()
