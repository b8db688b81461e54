"""The layouts of plain columns are built from the files' batch headers, not
from pyarrow's arrays: they must equal those built from the arrays, and
damaged files must be refused (or served) exactly as the layouts built
from pyarrow's arrays refuse them."""
import json
import struct
import subprocess
import sys

import numpy as np
import pytest

pa = pytest.importorskip("pyarrow")
import pyarrow.ipc as ipc  # noqa: E402

import tarnwick  # noqa: E402
from tarnwick import _columns  # noqa: E402
from tarnwick.reader import layout  # noqa: E402

from ipc_edit import IpcFile, layout as node_layout  # noqa: E402

SCHEMA = pa.schema([
    ("i", pa.int64()),
    ("s", pa.string()),
    ("b", pa.bool_()),
    ("st", pa.struct([("a", pa.int32()), ("t", pa.large_string())])),
    ("l", pa.list_(pa.struct([("x", pa.int16())]))),
    ("m", pa.map_(pa.string(), pa.float64())),
    ("fl", pa.list_(pa.int8(), 2)),
    ("n", pa.null()),
])


def _table(n=7):
    return pa.table({
        "i": [i if i % 4 else None for i in range(n)],
        "s": ["s" * i for i in range(n)],
        "b": [i % 3 == 0 for i in range(n)],
        "st": [{"a": i, "t": "t" * (i % 3)} if i % 3 else None for i in range(n)],
        "l": [[{"x": i}] * (i % 3) for i in range(n)],
        "m": [[("k", float(i))] * (i % 2) for i in range(n)],
        "fl": [[i, -i] if i % 5 else None for i in range(n)],
        "n": [None] * n,
    }, schema=SCHEMA)


def _file(table, chunk=3, **options):
    sink = pa.BufferOutputStream()
    with ipc.new_file(sink, table.schema, options=ipc.IpcWriteOptions(**options)) as w:
        for batch in table.to_batches(max_chunksize=chunk):
            w.write_batch(batch)
        # A batch of no rows: its buffers are all empty.
        w.write_batch(pa.record_batch([pa.array([], f.type) for f in table.schema],
                                      schema=table.schema))
    return sink.getvalue().to_pybytes()


def _plain(v):
    if isinstance(v, np.ndarray):
        return v.tolist()
    if isinstance(v, (list, tuple)):
        return [_plain(x) for x in v]
    if isinstance(v, (_columns.Mapping, _columns.Memory)):
        return f"source {v.address}"
    if isinstance(v, (str, int, float, bool)) or v is None:
        return v
    return type(v).__name__


def _spy(monkeypatch, log):
    """Records every Runs and Node the layouts hand to the kernels."""
    for name in ("Runs", "Node"):
        real = getattr(_columns, name)

        def made(*args, real=real, name=name, **kw):
            log.append((name, _plain(args), {k: _plain(v) for k, v in sorted(kw.items())}))
            return real(*args, **kw)

        monkeypatch.setattr(_columns, name, made)


@pytest.mark.parametrize("in_memory", [False, True], ids=["mapped", "in memory"])
def test_headers_give_the_layouts_pyarrow_arrays_give(tmp_path, monkeypatch, in_memory):
    t = _table(11)
    data = _file(t)
    paths = [tmp_path / "a.arrow", tmp_path / "b.arrow"]
    paths[0].write_bytes(data)
    paths[1].write_bytes(_file(t.slice(4), chunk=5))
    source = [p.read_bytes() for p in paths] if in_memory else paths
    built = []
    _spy(monkeypatch, built)
    with tarnwick.open(source) as f:
        served = f._files[0].headers is not None
        fast = list(built)
        rows = np.arange(f.num_rows)[::-1]
        got = f.take(rows)
    assert served and len(fast) > 20
    built.clear()
    monkeypatch.setattr(layout, "plain", lambda pa_, typ: False)
    with tarnwick.open(source) as f:
        assert f._files[0].headers is None
        assert f.take(rows).equals(got)
    assert fast == built
    want = pa.concat_tables([t, t.slice(4)])
    assert got.equals(want.take(pa.array(rows)))


def test_a_take_after_a_header_open_equals_pyarrow(tmp_path):
    t = _table(40)
    path = tmp_path / "t.arrow"
    path.write_bytes(_file(t, chunk=4))
    rng = np.random.default_rng(3)
    with tarnwick.open(path) as f:
        assert f._files[0].headers is not None and f.num_batches == 11
        for rows in (np.array([17]), rng.integers(0, 40, 200)):
            assert f.take(rows).equals(t.take(pa.array(rows)))
        assert [b.num_rows for b in f._batches] == [4] * 10 + [0]


def _damages():
    f = IpcFile(_file(_table()))
    records = [b for b in f.batches if not b.dictionary]
    out = []
    for name, node, first, count in node_layout(SCHEMA):
        for what, values in (("length", (-1, 0, 2, 10**6)), ("null_count", (-1, 1, 10**6))):
            for v in values:
                out.append((f"{name} {what} {v}", [(getattr(records[1].nodes[node],
                                                            what + "_at"), v, "<q")]))
        for k in range(count):
            b = records[1].buffers[first + k]
            for what, values in (("offset", (-8, 1, 4, 2**40)), ("size", (-1, 0, 3, 2**40))):
                for v in values:
                    out.append((f"{name} buffer {k} {what} {v}",
                                [(getattr(b, what + "_at"), v, "<q")]))
    for v in (-1, 0, 2**40):
        out.append((f"block offset {v}", [(records[1].block_at, v, "<q")]))
        out.append((f"block body length {v}", [(records[1].block_at + 16, v, "<q")]))
    for v in (-1, 0, 7, 2**20):
        out.append((f"block metadata length {v}", [(records[1].block_at + 8, v, "<i")]))
    # Bytes of a message's metadata no decoder here reads (its version, its
    # custom metadata, the flatbuffer's own tables): pyarrow's checks.
    rng = np.random.default_rng(5)
    for _ in range(120):
        b = records[int(rng.integers(len(records)))]
        offset, meta = struct.unpack_from("<qi", f.data, b.block_at)
        at = int(rng.integers(offset, offset + meta))
        out.append((f"byte {at}", [(at, int(rng.integers(256)), "<B")]))
    return f, out


CHILD = r"""
import json, sys, warnings
import numpy as np
import pyarrow as pa
import tarnwick
from tarnwick.reader import layout
paths, in_memory = json.loads(sys.argv[1]), sys.argv[2] == "1"
warnings.simplefilter("ignore")
plain = layout.plain
results = []
for path in paths:
    out = {}
    for mode in ("headers", "pyarrow"):
        layout.plain = plain if mode == "headers" else lambda pa_, t: False
        source = open(path, "rb").read() if in_memory else path
        try:
            with tarnwick.open(source) as f:
                t = f.take(np.arange(f.num_rows)[::-1])
                t.validate(full=True)
                out[mode] = ["served", t.to_pylist()]
        except Exception as e:
            out[mode] = [type(e).__name__, str(e)]
    results.append(out)
print(json.dumps(results))
"""


@pytest.mark.parametrize("in_memory", [False, True], ids=["mapped", "in memory"])
def test_damaged_files_are_refused_as_pyarrow_reading_every_batch_refuses_them(
        tmp_path, in_memory):
    f, cases = _damages()
    paths = []
    for k, (_, edits) in enumerate(cases):
        g = IpcFile(f.bytes())
        for at, v, fmt in edits:
            g.set(at, v, fmt)
        p = tmp_path / f"d{k}.arrow"
        p.write_bytes(g.bytes())
        paths.append(str(p))
    run = subprocess.run([sys.executable, "-c", CHILD, json.dumps(paths),
                          "1" if in_memory else "0"],
                         capture_output=True, text=True, timeout=600)
    assert run.returncode == 0, f"the child died ({run.returncode}): {run.stderr[-3000:]}"
    results = json.loads(run.stdout.strip().splitlines()[-1])
    differ = [(name, r) for (name, _), r in zip(cases, results) if r["headers"] != r["pyarrow"]]
    assert not differ, differ[:5]
