"""Takes from compressed files whose rows are one ascending run, served as
a slice of the batches they span: against pyarrow's take, over runs that
start, end and pass inside batches, empty batches, every batch, and the
rows just outside the table."""
import warnings

import numpy as np
import pyarrow as pa
import pyarrow.ipc as ipc
import pytest

import tarnwick
from arrow_data import write_ipc  # noqa: E402

LENGTHS = [100, 0, 50, 0, 0, 70, 30]


def _batches(per_batch_dictionaries):
    rng = np.random.default_rng(15)
    out = []
    for k, n in enumerate(LENGTHS):
        label = k if per_batch_dictionaries else int(k >= 3)
        codes = pa.array(rng.integers(0, 3, n).astype(np.int32), pa.int32(),
                         mask=rng.random(n) < 0.2)
        out.append(pa.record_batch({
            "x": rng.random(n),
            "s": pa.array([f"v{i}" * (i % 4) for i in range(n)], pa.string()),
            "d": pa.DictionaryArray.from_arrays(codes, pa.array([f"{label}a", "b", "c"])),
            "l": pa.array([[i] * (i % 3) for i in range(n)], pa.list_(pa.int16()))}))
    return out


@pytest.mark.parametrize("fmt", ["stream", "files"])
def test_takes_of_one_run_equal_pyarrow(fmt):
    batches = _batches(fmt == "stream")
    sources = (write_ipc(ipc.new_stream, batches, "lz4") if fmt == "stream" else
               [write_ipc(ipc.new_file, batches[:3], "zstd"),
                write_ipc(ipc.new_file, batches[3:], "lz4")])
    ref = pa.Table.from_batches(batches)
    n = ref.num_rows
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", UserWarning)
        f = tarnwick.open(sources, threads=2)
    with f:
        for a, b in [(0, n), (0, 100), (100, 150), (99, 101), (149, 221), (5, 6), (0, 2),
                     (n - 2, n), (120, 249), (150, 220)]:
            idx = np.arange(a, b)
            assert f.take(idx).equals(ref.take(idx)), (a, b)
            assert f.take(idx, columns=["d", "x"]).equals(ref.select(["d", "x"]).take(idx))
        # Not runs: a step back, a repeat, a gap.
        for idx in ([3, 4, 6, 5], [7, 7], [10, 12, 13]):
            idx = np.array(idx, np.int64)
            assert f.take(idx).equals(ref.take(idx))
        for bad in ([n - 1, n], [-1, 0]):
            with pytest.raises(IndexError):
                f.take(bad)
