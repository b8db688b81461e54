"""Compressed files and per-file dictionaries: tarnwick.open against
pyarrow reading the same files.

- An LZ4 file of --formats-mib MiB (40 batches; an int64 and a string
  column): a 10^3-row take against pyarrow's read_all + take, and a take of
  every row with 2 threads.  Peak memory growth of the small take is
  measured in a child process, against the decompressed size of the
  batches it touches.
- A 4,096-row take from several files, each with a dictionary of its own,
  against the same take without the dictionary column.
- A string_view column of --views-rows rows (10^6; values of 4 to 40
  bytes, about a third inline) in batches of 2^16: takes of 10^3 and 10^5
  random rows and of every row, against pyarrow (which has no take for
  views: a cast to large_string, its take, and a cast back, as the reader
  did before its kernels served views) and against the same take of the
  same values as a plain string column.  Medians.
- With dask and distributed installed: a one-row take on the Dask layer from
  datasets of small files, each with a dictionary of its own (12 and 2,000
  files by default), whose cost should not follow the number of files.

    python -m tarnwick.bench.formats [--formats-mib 640] [--tmp DIR]
        [--views-rows 1000000] [--dask-files 12,2000]
"""
import argparse
import json
import os
import resource
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np

MiB = 1 << 20


def _best(fn, repeat):
    times = []
    for _ in range(repeat):
        t = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t)
    return min(times), statistics.median(times)


def _lz4_file(pa, path, mib, rng):
    rows = mib * MiB // 24  # 8 bytes of int64, ~12 of string bytes and 4 of offsets
    per = -(-rows // 40)
    with pa.ipc.new_file(path, pa.schema([("i", pa.int64()), ("s", pa.string())]),
                         options=pa.ipc.IpcWriteOptions(compression="lz4")) as w:
        for b in range(40):
            n = min(per, rows - b * per)
            lengths = rng.integers(4, 21, n)
            offsets = np.concatenate([[0], np.cumsum(lengths)]).astype(np.int32)
            chars = rng.integers(97, 101, int(offsets[-1]), dtype=np.uint8)
            w.write_batch(pa.record_batch({
                "i": rng.integers(0, 1 << 40, n),
                "s": pa.StringArray.from_buffers(n, pa.py_buffer(offsets), pa.py_buffer(chars)),
            }))
    return rows, per


PEAK = """
import json, sys, numpy as np
import pyarrow as pa, tarnwick
path, who, idx = sys.argv[1], sys.argv[2], np.array(json.loads(sys.argv[3]))
def status(key):
    with open("/proc/self/status") as f:
        return next(int(l.split()[1]) * 1024 for l in f if l.startswith(key))
if who == "ours":
    f = tarnwick.open(path)
    before, file_before = status("VmRSS"), status("RssFile")
    f.take(idx)
else:
    before, file_before = status("VmRSS"), status("RssFile")
    pa.ipc.open_file(pa.memory_map(path)).read_all().take(idx)
# VmHWM, not ru_maxrss: the latter keeps the peak of the forked parent.  The
# file's pages, mapped and read once, stay resident: counted apart.
print(status("VmHWM") - before, status("RssFile") - file_before)
"""


def _peak(path, who, idx):
    out = subprocess.run([sys.executable, "-c", PEAK, str(path), who, json.dumps(idx.tolist())],
                         capture_output=True, text=True, check=True)
    peak, file_pages = map(int, out.stdout.split())
    return peak, file_pages


def _codec_floor(pa, path, repeat):
    """Seconds of pyarrow's codec alone decompressing the file's own
    compressed buffers, every one of every record batch, on one thread (the
    fastest of `repeat` per batch; a buffer whose length prefix is -1 is
    stored as it is and costs nothing)."""
    from tarnwick.reader import _ipc
    data = pa.memory_map(path).read_buffer()
    codec = pa.Codec("lz4")
    total = 0.0
    for b in _ipc.Layout(memoryview(data)).records():
        packed = []
        for offset, length in b.buffers:
            if length >= 8:
                n = int(np.frombuffer(data, "<i8", 1, b.body + offset)[0])
                if n >= 0:
                    packed.append((data.slice(b.body + offset + 8, length - 8), n))

        def unpack():
            for c, n in packed:
                codec.decompress(c, n)
        total += _best(unpack, repeat)[0]
    return total


def _dictionary_files(pa, folder, n_files, rows, rng):
    os.makedirs(folder, exist_ok=True)
    paths = []
    for k in range(n_files):
        words = pa.array([f"file{k}-word{j}" for j in range(200)])
        codes = pa.array(rng.integers(0, 200, rows, dtype=np.int32))
        t = pa.table({"d": pa.DictionaryArray.from_arrays(codes, words),
                      "x": rng.random(rows)})
        p = os.path.join(folder, f"dict{k}.arrow")
        pa.feather.write_feather(t, p, compression="uncompressed")
        paths.append(p)
    return paths


def run(args):
    """Runs the cases; returns (and prints) their times and ratios."""
    import warnings

    import pyarrow as pa
    import pyarrow.feather  # noqa: F401

    import tarnwick
    rng = np.random.default_rng(0)
    repeat = getattr(args, "repeat", 5)
    results = {}
    with tempfile.TemporaryDirectory(dir=getattr(args, "tmp", None)) as folder:
        path = os.path.join(folder, "lz4.arrow")
        rows, per = _lz4_file(pa, path, args.formats_mib, rng)
        idx = rng.integers(0, rows, 1000)
        with tarnwick.open(path) as f:
            ours = f.take(idx)
            ref = pa.ipc.open_file(pa.memory_map(path)).read_all().take(idx)
            assert ours.equals(ref)
            # Cold cache every time: each take decompresses what it touches.
            def small():
                # The plans hold their columns too: dropped with the cache.
                f._compressed.drop_cache()
                f.take(idx)
            faults = resource.getrusage(resource.RUSAGE_SELF).ru_minflt
            t_ours = _best(small, repeat)
            faults = (resource.getrusage(resource.RUSAGE_SELF).ru_minflt - faults) / repeat
        t_peer = _best(lambda: pa.ipc.open_file(pa.memory_map(path)).read_all().take(idx),
                       repeat)
        t_read = _best(lambda: pa.ipc.open_file(pa.memory_map(path)).read_all(), repeat)
        codec_s = _codec_floor(pa, path, repeat)
        cpus = len(os.sched_getaffinity(0))
        touched = len(np.unique(idx // per))
        with pa.ipc.open_file(pa.memory_map(path)) as r:
            decompressed = sum(r.get_batch(b).get_total_buffer_size() for b in range(40))
        ours_peak, peer_peak = _peak(path, "ours", idx), _peak(path, "pyarrow", idx)
        results["lz4 1e3-row take"] = {
            "ours_s": t_ours[0], "pyarrow_s": t_peer[0], "ratio": t_peer[0] / t_ours[0],
            "median_ratio": t_peer[1] / t_ours[1],
            "peak_growth_mib": ours_peak[0] / MiB,
            "of_which_file_pages_mib": ours_peak[1] / MiB,
            "pyarrow_peak_growth_mib": peer_peak[0] / MiB,
            "pyarrow_file_pages_mib": peer_peak[1] / MiB,
            "touched_decompressed_mib": decompressed * touched / 40 / MiB,
            # Where the time goes: pyarrow's read_all (the rest of its time
            # is its take), our page faults per take, and the codec alone
            # on every buffer of every batch on one thread, then spread
            # over the CPUs this process may use: the bound of any reader
            # that decompresses what the take touches through this codec.
            "pyarrow_read_all_s": t_read[0],
            "ours_faults_per_take": faults,
            "codec_one_thread_s": codec_s,
            "ratio_bound_on_cpus": t_peer[0] / (codec_s / cpus),
        }
        every = np.arange(rows)
        with tarnwick.open(path, threads=2, cache_bytes=0) as f:
            t_ours = _best(lambda: f.take(every), max(2, repeat // 2))
        t_peer = _best(lambda: pa.ipc.open_file(pa.memory_map(path)).read_all().take(every),
                       max(2, repeat // 2))
        results["lz4 take of every row, 2 threads"] = {
            "ours_s": t_ours[0], "pyarrow_s": t_peer[0], "ratio": t_peer[0] / t_ours[0]}
        os.remove(path)

        paths = _dictionary_files(pa, folder, 8, 200_000, rng)
        idx = rng.integers(0, 8 * 200_000, 4096)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", UserWarning)
            f = tarnwick.open(paths)
        with f:
            ref = pa.concat_tables([pa.feather.read_table(p) for p in paths]).take(idx)
            assert f.take(idx).equals(ref)
            with_dict = _best(lambda: f.take(idx), repeat)
            without = _best(lambda: f.take(idx, columns=["x"]), repeat)
        results["4096-row take, per-file dictionaries"] = {
            "with_s": with_dict[0], "without_s": without[0],
            "ratio": with_dict[0] / without[0]}
        views_rows = getattr(args, "views_rows", 0)
        if views_rows:
            results.update(_views(pa, folder, views_rows, rng, repeat))
        counts = [int(c) for c in getattr(args, "dask_files", "").split(",") if c]
        if counts:
            results["dask one-row take, per-file dictionaries"] = _dask_dictionaries(
                folder, counts, repeat=max(10, 6 * repeat))
    for name, r in results.items():
        print(f"{name}: " + ", ".join(f"{k} {v:.4g}" for k, v in r.items()))
    return results


def _views(pa, folder, rows, rng, repeat):
    import tarnwick
    lengths = rng.integers(4, 41, rows)
    offsets = np.concatenate([[0], np.cumsum(lengths)]).astype(np.int32)
    chars = rng.integers(97, 123, int(offsets[-1]), dtype=np.uint8)
    plain = pa.StringArray.from_buffers(rows, pa.py_buffer(offsets), pa.py_buffer(chars))
    paths = {}
    for name, column in (("view", plain.cast(pa.string_view())), ("plain", plain)):
        paths[name] = os.path.join(folder, f"{name}.arrow")
        pa.feather.write_feather(pa.table({"s": column}), paths[name],
                                 compression="uncompressed", chunksize=1 << 16)
    peer = pa.ipc.open_file(pa.memory_map(paths["view"])).read_all().column("s")
    out = {}
    with tarnwick.open(paths["view"]) as f, tarnwick.open(paths["plain"]) as g:
        for label, idx in (("1e3 rows", rng.integers(0, rows, 1000)),
                           ("1e5 rows", rng.integers(0, rows, 100_000)),
                           ("every row", rng.permutation(rows))):
            got = f.take(idx).column("s")
            want = peer.cast(pa.large_string()).take(idx).cast(pa.string_view())
            assert got.type == pa.string_view() and got.equals(want)
            n = max(3, repeat if label != "every row" else repeat // 2)
            ours = _best(lambda: f.take(idx), n)[1]
            theirs = _best(lambda: peer.cast(pa.large_string()).take(idx).cast(
                pa.string_view()), n)[1]
            strings = _best(lambda: g.take(idx), n)[1]
            out[f"string_view take of {label}"] = {
                "ours_s": ours, "pyarrow_cast_take_s": theirs, "ratio": theirs / ours,
                "plain_string_s": strings, "vs_plain": ours / strings}
    return out


def _dask_dictionaries(folder, counts, repeat, rows=50):
    """Median one-row take times (s) of datasets of `counts` files through a
    LocalCluster of two worker processes, and the last count's ratio to the
    first's (target: 2,000 files within 2x of 12)."""
    import warnings

    import pyarrow as pa
    import pyarrow.feather  # noqa: F401
    try:
        from distributed import Client, LocalCluster
    except ImportError:
        print("note: the Dask case needs dask and distributed; skipped")
        return {}

    import tarnwick.dask
    rng = np.random.default_rng(5)
    out = {}
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        with LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                          dashboard_address=":0") as cluster, Client(cluster) as client:
            for n in counts:
                paths = _dictionary_files(pa, os.path.join(folder, f"dask{n}"), n, rows, rng)
                ds = tarnwick.dask.open(paths, client=client)
                ds.take([0])
                times = []
                for _ in range(repeat):
                    row = [int(rng.integers(0, ds.num_rows))]
                    t = time.perf_counter()
                    ds.take(row)
                    times.append(time.perf_counter() - t)
                out[f"files_{n}_s"] = statistics.median(times)
    out["ratio"] = out[f"files_{counts[-1]}_s"] / out[f"files_{counts[0]}_s"]
    return out


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--formats-mib", type=int, default=640, help="size of the LZ4 file")
    p.add_argument("--repeat", type=int, default=5)
    p.add_argument("--tmp", default=None, help="folder for the generated files")
    p.add_argument("--views-rows", type=int, default=1_000_000,
                   help="rows of the string_view case; 0 to skip it")
    p.add_argument("--dask-files", default="12,2000",
                   help="file counts of the Dask case, comma-separated; empty to skip it")
    run(p.parse_args(argv))


if __name__ == "__main__":
    main()
