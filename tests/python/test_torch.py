"""tarnwick.torch against pyarrow's own reader: every conversion, batches in
the sampler's order through DataLoader workers started by fork and spawn
and under DistributedSampler, pickling and reopening, and the refusals."""
import os
import pickle
import subprocess
import sys
import textwrap
import warnings

import numpy as np
import pytest

pa = pytest.importorskip("pyarrow")
torch = pytest.importorskip("torch")
import pyarrow.ipc  # noqa: E402,F401
from torch.utils.data import DataLoader, DistributedSampler, default_collate  # noqa: E402

import tarnwick  # noqa: E402
import tarnwick.torch  # noqa: E402
from tarnwick.torch import Dataset, collate  # noqa: E402

ROWS, BATCH_ROWS = 2500, 1000


def _table(n, seed=0):
    """One column of every converted kind, nested ones included; a nullable
    column `n` (null at rows 17 and 1500) and a fixed-size list with a null
    inside (`fsl_null`, at row 3) for the refusals."""
    rng = np.random.default_rng(seed)
    words = [f"w{int(k)}" * int(k % 4) for k in rng.integers(0, 50, n)]
    lengths = rng.integers(0, 4, n)
    return pa.table({
        "i8": pa.array(rng.integers(-128, 128, n, dtype=np.int8)),
        "u16": pa.array(rng.integers(0, 1 << 16, n, dtype=np.uint16)),
        "i32": pa.array(rng.integers(-2**31, 2**31, n, dtype=np.int32)),
        "i64": pa.array(np.arange(n, dtype=np.int64) * 7),
        "f16": pa.array(rng.random(n).astype(np.float16)),
        "f32": pa.array(rng.random(n).astype(np.float32)),
        "f64": pa.array(rng.random(n)),
        "b": pa.array(rng.random(n) < 0.5),
        "ts": pa.array(rng.integers(0, 2**40, n).astype("datetime64[ms]")),
        "d32": pa.array(rng.integers(0, 20000, n, dtype=np.int32), pa.date32()),
        "s": pa.array(words),
        "ls": pa.array(words, pa.large_string()),
        "bin": pa.array([w.encode() for w in words], pa.binary()),
        "fsl": pa.FixedSizeListArray.from_arrays(
            pa.array(rng.random(4 * n).astype(np.float32)), 4),
        "fsl2": pa.FixedSizeListArray.from_arrays(pa.FixedSizeListArray.from_arrays(
            pa.array(rng.integers(-99, 99, 6 * n, dtype=np.int16)), 2), 3),
        "lst": pa.array([list(range(k, k + int(m))) for k, m in enumerate(lengths)],
                        pa.list_(pa.int32())),
        "lstr": pa.array([words[k:k + int(m)] for k, m in enumerate(lengths)]),
        "st": pa.StructArray.from_arrays(
            [pa.array(np.arange(n)), pa.array(words),
             pa.FixedSizeListArray.from_arrays(pa.array(rng.random(2 * n)), 2)],
            names=["x", "y", "v"]),
        "dct": pa.array(words).dictionary_encode(),
        "n": pa.array(np.arange(n), mask=np.isin(np.arange(n), [17, 1500])),
        "fsl_null": pa.FixedSizeListArray.from_arrays(
            pa.array(np.arange(2 * n, dtype=np.float64), mask=np.arange(2 * n) == 7), 2),
    })


COLUMNS = [c for c in _table(1).column_names if c not in ("n", "fsl_null")]
INTEGER_STORED = {"ts": pa.int64(), "d32": pa.int32()}


def _write(path, table, rows=BATCH_ROWS):
    with pa.ipc.new_file(path, table.schema) as w:
        w.write_table(table, max_chunksize=rows)
    return str(path)


@pytest.fixture(scope="module")
def data(tmp_path_factory):
    """The file (three batches) and pyarrow's reading of it."""
    path = _write(tmp_path_factory.mktemp("torch") / "t.arrow", _table(ROWS))
    with pa.memory_map(path) as f:
        return path, pa.ipc.open_file(f).read_all()


def _reference(table, rows, columns=COLUMNS):
    """pyarrow's take as Python values, the stored integers for temporal
    columns."""
    taken = table.take(pa.array(rows, pa.int64()))
    return {c: (taken.column(c).cast(INTEGER_STORED[c]) if c in INTEGER_STORED
                else taken.column(c)).to_pylist() for c in columns}


def _pylist(value):
    """A converted column as pyarrow's to_pylist would give it."""
    if isinstance(value, dict):
        fields = {k: _pylist(v) for k, v in value.items()}
        return [dict(zip(fields, row)) for row in zip(*fields.values())]
    if isinstance(value, (torch.Tensor, np.ndarray)):
        return value.tolist()
    return [_pylist(v) if isinstance(v, (torch.Tensor, np.ndarray)) else v for v in value]


def _plain(value):
    """One row's value as pyarrow's to_pylist would give it."""
    if isinstance(value, dict):
        return {k: _plain(v) for k, v in value.items()}
    return value.tolist() if hasattr(value, "tolist") else value


def _check_batch(columns, table, rows):
    assert list(columns) == COLUMNS
    got = {c: _pylist(v) for c, v in columns.items()}
    assert got == _reference(table, rows)


def _dense_dtype(table, name):
    """The NumPy dtype pyarrow gives the column's values (or their stored
    integers)."""
    col = table.column(name).combine_chunks()
    if name in INTEGER_STORED:
        col = col.cast(INTEGER_STORED[name])
    while pa.types.is_fixed_size_list(col.type):
        col = col.flatten()
    return col.to_numpy(zero_copy_only=False).dtype


@pytest.mark.parametrize("fmt", ["torch", "numpy"])
def test_batches_equal_pyarrow_take(data, fmt):
    path, table = data
    ds = Dataset(path, COLUMNS, format=fmt)
    assert len(ds) == ROWS
    rng = np.random.default_rng(1)
    dense = (torch.Tensor if fmt == "torch" else np.ndarray)
    for rows in ([], [ROWS - 1], rng.integers(0, ROWS, 300).tolist(),
                 [999, 1000, 999, 0, 2499, 1000]):  # across batches, repeated
        with warnings.catch_warnings():
            warnings.simplefilter("error")  # no read-only buffer warning from torch
            batch = ds.__getitems__(rows)
        assert len(batch) == len(rows)
        columns = collate(batch)
        _check_batch(columns, table, rows)
        for name in ["i8", "u16", "i32", "i64", "f16", "f32", "f64", "b", "ts", "d32", "fsl",
                     "fsl2"]:
            v = columns[name]
            want = _dense_dtype(table, name)
            assert isinstance(v, dense)
            assert v.dtype == (torch.from_numpy(np.empty(0, want)).dtype if fmt == "torch"
                               else want), name
            assert v.shape[0] == len(rows)
        assert tuple(columns["fsl2"].shape[1:]) == (3, 2)


def test_tensors_are_writable_and_the_takes_own(data):
    path, table = data
    ds = Dataset(path, ["f64", "fsl", "st"])
    first = collate(ds.__getitems__([5, 6]))
    first["f64"] += 1.0
    first["fsl"].zero_()
    first["st"]["x"] -= 3
    again = collate(ds.__getitems__([5, 6]))
    assert again["f64"].tolist() == table.column("f64").to_pylist()[5:7]
    assert _pylist(again["st"]) == table.column("st").to_pylist()[5:7]
    assert again["fsl"].abs().sum() > 0


def test_rows_and_default_collate(data):
    path, table = data
    ds = Dataset(path, COLUMNS)
    rows = [2200, 3, 1000]
    want = _reference(table, rows)
    for k, i in enumerate(rows):
        row = ds[i]
        assert list(row) == COLUMNS
        assert {c: _plain(v) for c, v in row.items()} == {c: want[c][k] for c in COLUMNS}
    assert ds[np.int64(3)]["i64"].item() == 21
    for bad in (ROWS, -ROWS - 1):
        with pytest.raises(IndexError):
            ds[bad]
    with pytest.raises(TypeError, match="one row number"):
        ds[[1, 2]]
    # The default collate stacks the rows of a Batch; variable-length lists
    # are left out (torch's stack refuses ragged rows).
    fixed = [c for c in COLUMNS if c not in ("lst", "lstr")]
    ds = Dataset(path, fixed)
    ours, theirs = collate(ds.__getitems__(rows)), default_collate(ds.__getitems__(rows))
    assert {c: _pylist(v) for c, v in theirs.items()} == {c: _pylist(v) for c, v in ours.items()}
    # A list of rows from elsewhere goes to the default collate.
    assert collate([ds[1], ds[2]])["i64"].tolist() == [7, 14]


def test_several_files_and_readers(data, tmp_path):
    path, table = data
    second = _write(tmp_path / "second.arrow", table.slice(0, 700), rows=300)
    rows = [2499, 2500, 3199, 0]
    want = _reference(pa.concat_tables([table, table.slice(0, 700)]), rows, ["i64", "s"])
    for source in ([path, second], tarnwick.open([path, second])):
        ds = Dataset(source, ["i64", "s"])
        assert len(ds) == ROWS + 700
        assert {c: _pylist(v) for c, v in collate(ds.__getitems__(rows)).items()} == want
        # A reader of paths is sent to another process by its paths.
        copy = pickle.loads(pickle.dumps(ds))
        assert copy._reader is None
        assert {c: _pylist(v) for c, v in collate(copy.__getitems__(rows)).items()} == want


def test_a_reader_is_sent_as_itself(data):
    path, table = data
    ds = Dataset(tarnwick.open(path), ["i64"])
    state = ds.__getstate__()
    assert isinstance(state["_source"], tarnwick.Reader) and state["_reader"] is None
    copy = pickle.loads(pickle.dumps(ds))
    assert copy[2499]["i64"].item() == 7 * 2499
    assert copy._reader is copy._source


def test_pickling_and_reopening(data, tmp_path):
    _, table = data
    path = _write(tmp_path / "t.arrow", table.slice(0, 1200))
    ds = Dataset(path, ["i64"])
    copy = pickle.loads(pickle.dumps(ds))
    # Replaced by a file of other rows: the copy, reopening it, refuses it.
    os.remove(path)
    _write(path, table.slice(0, 1100))
    with pytest.raises(tarnwick.reader.FileChangedError, match="1100 rows"):
        copy[0]
    with open(path, "rb") as f:
        memory = Dataset(tarnwick.open(f.read()), ["i64"])
    assert memory[3]["i64"].item() == 21
    # The reader sends the bytes of a file held in memory along.
    assert pickle.loads(pickle.dumps(memory))[3]["i64"].item() == 21


def test_nulls_refused_in_the_batches_holding_them(data):
    path, _ = data
    ds = Dataset(path, ["i64", "n", "fsl_null"])
    assert collate(ds.__getitems__([16, 18, 2499]))["n"].tolist() == [16, 18, 2499]
    with pytest.raises(ValueError, match=r"column 'n' holds 1 null.*row 1500"):
        ds.__getitems__([3, 1500, 5])
    with pytest.raises(ValueError, match=r"column 'fsl_null\[\]' holds 1 null"):
        ds.__getitems__([3])


@pytest.mark.parametrize("column, t", [
    ("m", pa.map_(pa.string(), pa.int64())),
    ("dec", pa.decimal128(10, 2)),
    ("nul", pa.null()),
    ("deep", pa.struct([("ok", pa.int8()), ("bad", pa.decimal128(5, 1))])),
])
def test_types_without_conversion_refused_when_made(tmp_path, column, t):
    table = pa.table({"ok": pa.array([1, 2], pa.int8()), column: pa.array([None, None], t)})
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # columns the kernels leave to pyarrow
        path = _write(tmp_path / "t.arrow", table)
        with pytest.raises(TypeError, match=f"column '{column}.*no conversion"):
            Dataset(path)
        assert Dataset(path, ["ok"])[1]["ok"].item() == 2


def test_argument_errors(data):
    path, _ = data
    with pytest.raises(ValueError, match="format"):
        Dataset(path, format="pandas")
    with pytest.raises(ValueError, match="repeat a name"):
        Dataset(path, ["i64", 3])
    with pytest.raises(KeyError, match="no column named"):
        Dataset(path, ["nope"])


def test_distributed_sampler_ranks_cover_the_rows(data):
    path, table = data
    ds = Dataset(path, ["i64", "fsl"])
    seen = []
    for rank in range(3):
        sampler = DistributedSampler(ds, num_replicas=3, rank=rank, shuffle=True, seed=4)
        order = list(sampler)
        loader = DataLoader(ds, batch_size=64, sampler=sampler, collate_fn=collate)
        got = torch.cat([b["i64"] for b in loader]).tolist()
        assert got == [7 * i for i in order]
        seen += order
    assert sorted(set(seen)) == list(range(ROWS))


# DataLoader workers run in a child process, whatever they do to it: the
# script checks every batch against pyarrow in the order its sampler gave.
WORKERS = textwrap.dedent("""
    import sys
    import numpy as np
    import pyarrow as pa, pyarrow.ipc
    import torch
    from torch.utils.data import DataLoader, DistributedSampler
    import tarnwick, tarnwick.torch

    def main(path, context):
        table = pa.ipc.open_file(pa.memory_map(path)).read_all()
        order = np.random.default_rng(2).permutation(table.num_rows)[:900].tolist()
        cases = [
            (tarnwick.torch.Dataset(path, ["i64", "fsl", "s"]), order),
            # Sent by its paths; fork workers reopen it too.
            (tarnwick.torch.Dataset(tarnwick.open(path), ["i64", "fsl", "s"]), order),
        ]
        ds = cases[0][0]
        distributed = DistributedSampler(ds, num_replicas=2, rank=1, shuffle=True, seed=9)
        cases.append((ds, distributed))
        for ds, sampler in cases:
            want = list(sampler)
            loader = DataLoader(ds, batch_size=64, sampler=sampler, num_workers=2,
                                multiprocessing_context=context, timeout=120,
                                collate_fn=tarnwick.torch.collate)
            k = 0
            for batch in loader:
                rows = want[k:k + 64]
                taken = table.take(pa.array(rows))
                assert batch["i64"].tolist() == taken.column("i64").to_pylist()
                assert batch["fsl"].tolist() == taken.column("fsl").to_pylist()
                assert batch["s"] == taken.column("s").to_pylist()
                k += len(rows)
            assert k == len(want), (k, len(want))
        print("workers done", context)

    if __name__ == "__main__":
        main(sys.argv[1], sys.argv[2])
""")


@pytest.mark.parametrize("context", ["fork", "spawn"])
def test_dataloader_workers(data, tmp_path, context):
    path, _ = data
    script = tmp_path / "workers.py"
    script.write_text(WORKERS)
    done = subprocess.run([sys.executable, str(script), path, context], capture_output=True,
                          text=True, timeout=600)
    assert done.returncode == 0, done.stderr[-3000:]
    assert f"workers done {context}" in done.stdout


def test_import_tarnwick_leaves_torch_alone():
    done = subprocess.run([sys.executable, "-c", "import sys, tarnwick; tarnwick.open; "
                           "print('torch' in sys.modules)"],
                          capture_output=True, text=True, timeout=120)
    assert done.stdout.strip() == "False", done.stderr


def test_benchmark_section_smoke(tmp_path):
    """The PyTorch benchmark runs end to end at a tiny size, each peer's
    first batch checked against ours inside the run."""
    import json

    import tarnwick.bench
    tarnwick.bench.main(["--torch", "--torch-rows", "5000", "--torch-batches", "64,512",
                         "--torch-samples", "2000", "--torch-seconds", "0.1", "--repeat", "1",
                         "--tmp", str(tmp_path), "--out", str(tmp_path)])
    saved = json.loads((tmp_path / "torch-results.json").read_text())
    assert [row["n"] for row in saved["rows"]] == [64, 512]
    for row in saved["rows"]:
        assert row["ours_samples_per_s"] > 0 and row["vs_pyarrow"] > 0
        assert {"pyarrow take loader", "pyarrow take loader, combined"} <= set(row["peers"])
    assert not list(tmp_path.glob("tmp*"))  # the data files are gone
