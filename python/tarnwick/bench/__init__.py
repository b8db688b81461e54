"""Benchmarks of tarnwick against what a user would otherwise write.

    python -m tarnwick.bench                  the headline rows (about a minute)
    python -m tarnwick.bench --full           every section
    python -m tarnwick.bench --engine --dask  only the sections named

The default run leads with the reader's headline rows (random take, filter,
slice and one-row take of a real Arrow file) against pyarrow, polars and
Hugging Face `datasets`; `--full` adds every other section: the reader's
full table, the engine's kernels, the memory regimes and the distributed
section.  A section flag (`--headline`, `--reader`, `--engine`,
`--regimes`, `--dask`, ...) runs only the sections named.  Other options:
[--size N] [--repeat R] [--threads T] [--only SUBSTRING;...] [--out DIR]
[--tmp DIR] and the per-section options listed by --help.

Each section writes its own data to a temporary folder.  Each case runs ours
and its peers interleaved, checks that they produce the same result, and
reports medians.  Results: DIR/results.json (the whole run), and per
section DIR/<section>-results.json and, with matplotlib installed, a chart
of its headline ratios, DIR/<section>.png.  Progress goes to stderr: one
bar per section with the cases done and left.

Adding a section: write tarnwick/bench/<name>.py with

    def run(b, args, rng): ...

(time cases with b.case, or append rows to b.rows, or return a list of
rows; declare the number of cases with b.expect(n) and mark the start of
each with b.step(label) where b.case does not; give the chart its bars with
chart= on b.case or b.bar(case, peer, ratio)), then add one Section line to
SECTIONS below.  Its flag, its place in --full and its results file follow.
"""
import argparse
import contextlib
import importlib
import importlib.util
import json
import os
import platform
import re
import statistics
import sys
import textwrap
import time
from dataclasses import dataclass

import numpy as np

from tarnwick import _gather

MiB = 1 << 20


@dataclass(frozen=True)
class Section:
    name: str           # module tarnwick.bench.<name>, flag --<name>
    what: str           # one line: the flag's help and the chart's title
    default: bool = False  # in the default run (else only under --full or its flag)
    extra: str = "bench"   # the pyproject extra holding the packages it needs


SECTIONS = [
    Section("headline", "the reader's headline rows: tarnwick.open against pyarrow, polars "
            "and datasets", default=True),
    Section("reader", "the reader's full table: column groups, sorted rows, look-ahead, memory"),
    Section("engine", "every function of tarnwick._gather against NumPy, pyarrow and polars"),
    Section("regimes", "the gathers in every memory regime and page state, with their limits"),
    Section("torch", "random minibatches through a PyTorch DataLoader against datasets and "
            "pyarrow loaders", extra="torch"),
    Section("dask", "minibatches of random rows through a Dask LocalCluster", extra="dask"),
    Section("cold", "takes of evicted files against pyarrow, polars and the device's limits"),
]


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


# ---------------------------------------------------------------------------
# Progress
# ---------------------------------------------------------------------------

class _Lines:
    """stdout while a bar is drawn on stderr: whole lines go out through
    tqdm.write, which lifts the bar off the terminal and puts it back, so
    the table and the bar never share a line."""

    def __init__(self, tqdm, out):
        self.tqdm, self.out, self.pending = tqdm, out, ""

    def write(self, text):
        self.pending += text
        *lines, self.pending = self.pending.split("\n")
        for line in lines:
            self.tqdm.write(line, file=self.out)
        return len(text)

    def flush(self):
        if self.pending:
            self.tqdm.write(self.pending, file=self.out)
            self.pending = ""
        self.out.flush()


class Progress:
    """One section's progress on stderr: its place among the run's sections,
    the cases done and left, and the case it is in; a tqdm bar, or a plain
    counter line per case without tqdm."""

    def __init__(self, index, count, name):
        self.label = f"section {index}/{count} {name}"
        self.done, self.total, self.started, self.current = 0, None, False, None
        try:
            from tqdm import tqdm
        except ImportError:
            tqdm = None
        self.tqdm = tqdm
        self.bar = None
        if tqdm is not None:
            self.bar = tqdm(desc=self.label, total=None, file=sys.stderr, unit="case",
                            dynamic_ncols=True, mininterval=0.5,
                            bar_format="{desc}: {n_fmt}/{total_fmt} cases "
                                       "[{elapsed}<{remaining}]{postfix}")
        else:
            print(f"{self.label}", file=sys.stderr, flush=True)

    def expect(self, total):
        self.total = total
        if self.bar is not None:
            self.bar.total = total
            self.bar.refresh()

    def step(self, label):
        """Marks the start of case label (and the end of the previous one);
        marking the case already started again changes nothing."""
        if self.started and label == self.current:
            return
        if self.started:
            self._advance()
        self.started, self.current = True, label
        if self.bar is not None:
            self.bar.set_postfix_str(label)
        else:
            print(f"{self.label}: case {self.done + 1}/{self.total or '?'}: {label}",
                  file=sys.stderr, flush=True)

    def _advance(self):
        self.done += 1
        if self.bar is not None:
            self.bar.update(1)

    def close(self):
        if self.started:
            self._advance()
            self.started = False
        if self.bar is not None:
            self.bar.set_postfix_str("done")
            self.bar.close()

    @contextlib.contextmanager
    def stdout(self):
        if self.bar is None:
            yield
            return
        lines = _Lines(self.tqdm, sys.stdout)
        with contextlib.redirect_stdout(lines):
            try:
                yield
            finally:
                lines.flush()


class Bench:
    def __init__(self, args):
        self.args = args
        self.rows = []
        self.bars = []
        self.cap = args.threads
        self.progress = None

    def header(self):
        print(f"{'case':<38} {'n':>11} {'ours ms':>9} {'peer':<34} {'peer ms':>9} "
              f"{'ns/elem':>8} {'GB/s':>7} {'speedup':>8}")

    def wanted(self, name):
        return wanted(self.args.only, name)

    def expect(self, total):
        """The number of cases (steps) the current section will go through."""
        if self.progress is not None:
            self.progress.expect(total)

    def step(self, label):
        if self.progress is not None:
            self.progress.step(label)

    def bar(self, case, peer, ratio):
        """A bar of the section's chart: the peer's time over ours."""
        self.bars.append(dict(case=case, peer=peer, ratio=float(ratio)))

    def case(self, name, n, bytes_moved, ours, peers, check, chart=()):
        """Time ours against each (peer name, callable); check() compares the
        outputs they leave.  chart: the peers whose ratios the section's
        chart shows (True: all of them)."""
        self.step(name)
        if not self.wanted(name):
            return
        fns = [ours] + [p for _, p in peers]
        med = measure(fns, self.args.repeat)
        check()  # the outputs the last repetition left
        for (peer, _), t_peer in zip(peers, med[1:]):
            self.record(name, n, med[0], peer, t_peer, bytes_moved,
                        chart is True or peer in chart)

    def record(self, name, n, ours_s, peer, peer_s, bytes_moved=0, charted=False):
        row = dict(case=name, n=int(n), ours_s=ours_s, peer=peer, peer_s=peer_s,
                   ns_per_element=ours_s / max(n, 1) * 1e9,
                   gb_per_s=bytes_moved / ours_s / 1e9, speedup=peer_s / ours_s)
        self.rows.append(row)
        if charted:
            self.bar(name, peer, row["speedup"])
        print(f"{name:<38} {n:>11,} {ours_s*1e3:>9.2f} {peer:<34} {peer_s*1e3:>9.2f} "
              f"{row['ns_per_element']:>8.2f} {row['gb_per_s']:>7.2f} {row['speedup']:>7.2f}x",
              flush=True)
        return row


def wanted(only, name):
    """Whether --only picks the case: the whole string is a substring of its
    name, or one of its parts is.  Parts are separated by ';' where the
    string has one (names also hold ", 1 thread"), else by a ',' that is not
    between two digits: names hold numbers written with thousands separators
    ("1,000,000 random rows")."""
    if not only or only in name:
        return True
    parts = only.split(";") if ";" in only else re.split(r"(?<!\d),|,(?!\d)", only)
    return any(p and p in name for p in parts)


def same(*arrays):
    first = np.ascontiguousarray(arrays[0]).view(np.uint8)
    for a in arrays[1:]:
        if not np.array_equal(first, np.ascontiguousarray(a).view(np.uint8)):
            raise AssertionError("outputs differ")


def optional(module):
    try:
        return importlib.import_module(module)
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
                system=f"{platform.system()} {platform.release()}",
                load=os.getloadavg()[0])


# Past this the axis stops and the bar says its value: one extreme ratio
# would otherwise squash every other bar against the 1x line.
CHART_CAP = 12.0


def chart(bars, title, path):
    """One horizontal bar per (case, peer): the peer's time over ours on a
    linear axis, the value written on the bar, 1x marked."""
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        return False
    cases = list(dict.fromkeys(b["case"] for b in bars))
    peers = list(dict.fromkeys(b["peer"] for b in bars))
    colors = dict(zip(peers, plt.get_cmap("tab10").colors))
    per = {c: [b for b in bars if b["case"] == c] for c in cases}
    height = sum(len(v) for v in per.values()) + len(cases)
    fig, ax = plt.subplots(figsize=(9, 0.3 * height + 2.2))
    top = max(b["ratio"] for b in bars)
    limit = min(max(top * 1.18, 1.5), CHART_CAP)
    y, ticks = 0, []
    seen = set()
    for c in cases:
        group = per[c]
        ticks.append(y + (len(group) - 1) / 2)
        for b in group:
            shown = min(b["ratio"], limit)
            label = b["peer"] if b["peer"] not in seen else None
            seen.add(b["peer"])
            ax.barh(y, shown, color=colors[b["peer"]], label=label, height=0.8)
            text = f"{b['ratio']:,.2f}x" if b["ratio"] < 100 else f"{b['ratio']:,.0f}x"
            clipped = b["ratio"] > limit
            ax.text(shown * (0.98 if clipped else 1) + (0 if clipped else limit * 0.01), y,
                    text + (" >" if clipped else ""), va="center",
                    ha="right" if clipped else "left", fontsize=8,
                    color="white" if clipped else "black")
            y += 1
        y += 1
    ax.set_yticks(ticks, cases, fontsize=9)
    ax.invert_yaxis()
    ax.set_xlim(0, limit * 1.08)
    ax.axvline(1.0, color="black", linewidth=1.2, linestyle="--")
    ax.text(1.0, 1.0, "1x ", transform=ax.get_xaxis_transform(), fontsize=8, ha="right",
            va="bottom")
    ax.set_xlabel("the peer's time over tarnwick's (above 1x: tarnwick is faster)"
                  + (f"\nbars past {limit:g}x are cut; their values are written on them"
                     if top > limit else ""), fontsize=9)
    ax.set_title(textwrap.fill(title, 70), fontsize=10, pad=14)
    rows_of_legend = -(-len(peers) // 3)
    fig.legend(fontsize=8, loc="lower center", ncol=min(3, len(peers)), frameon=False)
    fig.tight_layout(rect=(0, 0.25 * rows_of_legend / fig.get_figheight(), 1, 1))
    fig.savefig(path, dpi=100)
    plt.close(fig)
    return True


def parse(argv):
    p = argparse.ArgumentParser(
        prog="python -m tarnwick.bench", description=__doc__.splitlines()[0],
        epilog="sections: " + "; ".join(
            f"{s.name}{' (default)' if s.default else ''}" for s in SECTIONS))
    p.add_argument("--full", action="store_true", help="run every section")
    for s in SECTIONS:
        p.add_argument(f"--{s.name}", action="store_true", dest=f"section_{s.name}",
                       help=f"run this section: {s.what}")
    p.add_argument("--requirements", action="store_true",
                   help="print the packages the chosen sections need, one a line, and exit")
    p.add_argument("--headline-rows", type=int, default=2_000_000,
                   help="rows of the headline section's file")
    p.add_argument("--size", type=int, default=10_000_000,
                   help="rows of the reader's files; elements selected per engine call")
    p.add_argument("--store-mib", type=int, default=2048, help="size of each engine store file")
    p.add_argument("--records", type=int, default=10_000, help="records per engine store")
    p.add_argument("--threads", type=int, default=0, help="thread cap (0: OpenMP maximum)")
    p.add_argument("--repeat", type=int, default=7, help="interleaved repetitions per case")
    p.add_argument("--only", default="",
                   help="substrings of case names: the cases whose name holds the whole "
                        "string or one of its parts, separated by ';' (or, with no ';', by a "
                        "',' not between two digits: names hold numbers like 1,000,000), e.g. "
                        "--only 'fixed 1,000,000 random rows, 1 thread;strings 10,000 random'")
    p.add_argument("--out", default="bench-results", help="folder for the results and charts")
    p.add_argument("--dask-rows", type=int, default=10_000_000, help="rows of the dataset")
    p.add_argument("--dask-files", type=int, default=8, help="files of the dataset")
    p.add_argument("--dask-batches", default="4096,65536", help="rows per minibatch")
    p.add_argument("--dask-count", type=int, default=200, help="minibatches per size")
    p.add_argument("--torch-rows", type=int, default=1_000_000, help="rows of the torch file")
    p.add_argument("--torch-batches", default="256,4096", help="rows per torch minibatch")
    p.add_argument("--torch-samples", type=int, default=200_000,
                   help="samples per pass of each torch contender")
    p.add_argument("--torch-seconds", type=float, default=3.0,
                   help="longest pass of one torch contender, seconds")
    p.add_argument("--anon-mib", default="1,64", help="anonymous sources, MiB")
    p.add_argument("--file-mib", default="334,2048", help="file sources, MiB")
    p.add_argument("--states", default="2m,4k", help="page states of the file sources")
    p.add_argument("--arrow-mib", type=int, default=334, help="Arrow file size (0: skip)")
    p.add_argument("--copy-mib", default="128,1024", help="range copy sizes, MiB")
    p.add_argument("--cold-rows", type=int, default=4 * 10**7,
                   help="rows of the cold section's file (two int64 columns)")
    p.add_argument("--cold-gib", type=float, default=0,
                   help="size of a second cold file, GiB (one larger than memory; 0: none)")
    p.add_argument("--tmp", default=None, help="folder for the generated data")
    args = p.parse_args(argv)
    args.dask_batches = [int(v) for v in args.dask_batches.split(",")]
    args.torch_batches = [int(v) for v in args.torch_batches.split(",")]
    return args


def chosen_sections(args):
    named = [s for s in SECTIONS if getattr(args, f"section_{s.name}")]
    return named or [s for s in SECTIONS if args.full or s.default]


def requirements(sections):
    """The requirement strings of the sections' extras, read from the
    installed distribution's metadata."""
    from importlib import metadata
    extras = {s.extra for s in sections}
    wanted = []
    for req in metadata.requires("tarnwick-gather") or []:
        spec, _, marker = req.partition(";")
        if any(f'extra == "{e}"' in marker for e in extras):
            wanted.append(spec.strip())
    return sorted(set(wanted))


def run_section(b, args, section, index, count):
    """Runs one section; returns its rows (each tagged with the section)
    and seconds, and writes its results file and chart."""
    module = importlib.import_module(f"tarnwick.bench.{section.name}")
    first_row = len(b.rows)
    b.bars = []
    b.progress = Progress(index, count, section.name)
    t0 = time.perf_counter()
    print(f"\n== section {index}/{count}: {section.name} ({section.what})", flush=True)
    try:
        with b.progress.stdout():
            returned = module.run(b, args, np.random.default_rng(12345))
    finally:
        b.progress.close()
        b.progress = None
    if returned:
        b.rows.extend(returned)
    rows = b.rows[first_row:]
    for row in rows:
        row["section"] = section.name
    seconds = time.perf_counter() - t0
    result = dict(machine=machine(), args=vars(args), rows=rows, chart=b.bars, seconds=seconds)
    path = os.path.join(args.out, f"{section.name}-results.json")
    with open(path, "w") as f:
        json.dump(result, f, indent=1)
    drew = b.bars and chart(b.bars, f"{section.name}: {section.what}",
                            os.path.join(args.out, f"{section.name}.png"))
    print(f"section {section.name}: {len(rows)} rows in {seconds:.0f} s; wrote {path}"
          + (f" and {section.name}.png" if drew else ""), flush=True)
    return seconds


def main(argv=None):
    args = parse(argv)
    sections = chosen_sections(args)
    if args.requirements:
        print("\n".join(requirements(sections)))
        return None
    if args.tmp:
        os.makedirs(args.tmp, exist_ok=True)
    os.makedirs(args.out, exist_ok=True)
    t_start = time.perf_counter()
    print(f"machine: {machine()['cpu']}, {os.cpu_count()} CPUs, "
          f"OpenMP max {_gather.max_threads()} threads, thread cap {args.threads or 'none'}, "
          f"load {os.getloadavg()[0]:.2f}; sections: {', '.join(s.name for s in sections)}",
          flush=True)
    b = Bench(args)
    seconds = {}
    for i, section in enumerate(sections, 1):
        seconds[section.name] = run_section(b, args, section, i, len(sections))

    missing = [m for m in ("pyarrow", "polars", "datasets")
               if importlib.util.find_spec(m) is None]
    if missing:
        print(f"note: {', '.join(missing)} not installed; those peers were skipped "
              "(pip install '.[bench]')")
    result = dict(machine=machine(), args=vars(args), rows=b.rows, sections=seconds,
                  seconds=time.perf_counter() - t_start)
    path = os.path.join(args.out, "results.json")
    with open(path, "w") as f:
        json.dump(result, f, indent=1)
    print(f"\nwrote {path} and each section's results and chart in {args.out}/ in "
          f"{result['seconds']:.0f} s")
    return result
