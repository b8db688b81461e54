"""Files whose metadata or dictionaries lie: each is opened and read in a
child process (pyarrow's accessors abort on some of them), and must give a
ValueError naming the file, or the column and batch, never a crash, and
never a result that fails pyarrow's full validation."""
import json
import re
import subprocess
import sys

import numpy as np
import pytest

pa = pytest.importorskip("pyarrow")
import pyarrow.ipc as ipc  # noqa: E402

from ipc_edit import IpcFile, layout  # noqa: E402

SCHEMA = pa.schema([
    ("st", pa.struct([("a", pa.int64()), ("b", pa.string())])),
    ("nested", pa.list_(pa.struct([("l", pa.int32())]))),
    ("m", pa.map_(pa.string(), pa.int16())),
    ("d", pa.dictionary(pa.int32(), pa.string())),
    ("fl", pa.list_(pa.int8(), 2)),
])


def _file(fmt="file", compression=None):
    n = 6
    t = pa.table({
        "st": [{"a": i, "b": "s" * i} if i % 3 else None for i in range(n)],
        "nested": [[{"l": i}] * (i % 3) for i in range(n)],
        "m": [[("k", i)] for i in range(n)],
        "d": pa.DictionaryArray.from_arrays(pa.array([0, 1, 2, 0, None, 1], pa.int32()),
                                            pa.array(["x", "yy", "zzz"])),
        "fl": [[i, -i] for i in range(n)],
    }, schema=SCHEMA)
    sink = pa.BufferOutputStream()
    new = ipc.new_file if fmt == "file" else ipc.new_stream
    with new(sink, SCHEMA, options=ipc.IpcWriteOptions(compression=compression)) as w:
        w.write_table(t.slice(0, 2))
        w.write_table(t.slice(2))
    return IpcFile(sink.getvalue().to_pybytes())


def _node(f, name, batch=1):
    """(record batch `batch`, node index, first buffer) of the node `name`."""
    b = [x for x in f.batches if not x.dictionary][batch]
    for node_name, node, first, _ in layout(SCHEMA):
        if node_name == name:
            return b, node, first
    raise KeyError(name)


def node_field(name, what, value):
    def damage(f):
        b, k, _ = _node(f, name)
        f.set(getattr(b.nodes[k], what + "_at"), value)
    return damage


def buffer_field(name, k, what, value):
    def damage(f):
        b, _, first = _node(f, name)
        f.set(getattr(b.buffers[first + k], what + "_at"), value)
    return damage


def dictionary_offset(value):
    def damage(f):
        d = [x for x in f.batches if x.dictionary][0]
        f.set(d.buffers[1].offset + 4, value, "<i")  # the offset ending value 0
    return damage


def code(value):
    def damage(f):
        b, _, first = _node(f, "d")
        f.set(b.buffers[first + 1].offset + 4, value, "<i")  # row 1 of batch 1
    return damage


def dictionary_buffer_size(value):
    def damage(f):
        f.set([x for x in f.batches if x.dictionary][0].buffers[1].size_at, value)
    return damage


def block_offset(value):
    def damage(f):
        f.set([x for x in f.batches if not x.dictionary][1].block_at, value)
    return damage


# (case, damage, what the message says)
CASES = [
    ("struct child length -1", node_field("st.a", "length", -1), "column 'st'"),
    ("list child struct field length -1", node_field("nested.item.l", "length", -1),
     "column 'nested'"),
    ("map keys length -1", node_field("m.entries.key", "length", -1), "column 'm'"),
    ("map values length -1", node_field("m.entries.value", "length", -1), "column 'm'"),
    ("struct child shorter than its struct", node_field("st.b", "length", 1), "column 'st'"),
    ("fixed-size list child too short", node_field("fl.item", "length", 3), "column 'fl'"),
    ("huge fixed-size list child", node_field("fl", "length", 2**62), "column 'fl'"),
    ("null count past length", node_field("st", "null_count", 10**6), "column 'st'"),
    ("negative null count", node_field("nested", "null_count", -1), "column 'nested'"),
    ("top length differs from the batch", node_field("d", "length", 3), "column 'd'"),
    ("buffer size past the body", buffer_field("nested", 1, "size", 2**40), "buffer"),
    ("negative buffer offset", buffer_field("st.b", 2, "offset", -8), "buffer"),
    ("negative buffer size", buffer_field("fl.item", 1, "size", -1), "buffer"),
    ("dictionary offset 2e9", dictionary_offset(2 * 10**9), "column 'd'.*dictionary"),
    ("dictionary offset 2^31-1", dictionary_offset(2**31 - 1), "column 'd'.*dictionary"),
    ("dictionary offset -1", dictionary_offset(-1), "column 'd'.*dictionary"),
    ("code -2e9", code(-2 * 10**9), "column 'd' batch 1.*code -2000000000"),
    ("code 1000", code(1000), "column 'd' batch 1.*code 1000"),
    ("block outside the file", block_offset(2**40), "batch 1"),
    ("negative block offset", block_offset(-1), "batch 1"),
]

CHILD = r"""
import json, sys, warnings
import numpy as np
import pyarrow as pa
import tarnwick
paths, in_memory = json.loads(sys.argv[1]), sys.argv[2] == "1"
source = [open(p, "rb").read() for p in paths] if in_memory else paths
warnings.simplefilter("ignore")
out = {}
try:
    with tarnwick.open(source) as f:
        for t in (f.take(np.arange(f.num_rows)[::-1]), f[:], f.filter(np.ones(f.num_rows, bool))):
            t.validate(full=True)
            t.to_pylist()
    out["served"] = True
except Exception as e:
    out.update(type=type(e).__name__, message=str(e), value_error=isinstance(e, ValueError),
               arrow=isinstance(e, pa.ArrowException), chained=e.__cause__ is not None)
print(json.dumps(out))
"""


def _run(path, in_memory, before=()):
    paths = json.dumps([str(p) for p in [*before, path]])
    run = subprocess.run([sys.executable, "-c", CHILD, paths, "1" if in_memory else "0"],
                         capture_output=True, text=True, timeout=300)
    assert run.returncode == 0, f"the child died ({run.returncode}): {run.stderr[-3000:]}"
    return json.loads(run.stdout.strip().splitlines()[-1])


def test_clean_file_is_served(tmp_path):
    path = tmp_path / "clean.arrow"
    path.write_bytes(_file().bytes())
    assert _run(path, False) == {"served": True}


WRITERS = [
    ("default", ipc.IpcWriteOptions()),
    ("no continuation marker", ipc.IpcWriteOptions(use_legacy_format=True)),
    ("metadata V4", ipc.IpcWriteOptions(metadata_version=ipc.MetadataVersion.V4)),
]


@pytest.mark.parametrize("options", [w[1] for w in WRITERS], ids=[w[0] for w in WRITERS])
def test_the_metadata_of_every_writer_option_is_read(tmp_path, options):
    import tarnwick
    t = ipc.open_file(pa.BufferReader(_file().bytes())).read_all()
    path = tmp_path / "w.arrow"
    with ipc.new_file(path, t.schema, options=options) as w:
        for batch in t.to_batches():
            w.write_batch(batch)
    with tarnwick.open(path) as f:
        rows = np.arange(f.num_rows)[::-1]
        assert f.num_batches == 2 and f.take(rows).equals(t.take(rows))


@pytest.mark.parametrize("in_memory", [False, True], ids=["mapped", "in memory"])
@pytest.mark.parametrize("damage,match", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_damaged_files_raise_value_errors(tmp_path, damage, match, in_memory):
    f = _file()
    damage(f)
    path = tmp_path / "damaged.arrow"
    path.write_bytes(f.bytes())
    out = _run(path, in_memory)
    assert "served" not in out, "a damaged file was served"
    assert out["value_error"] and not out["arrow"], out
    assert re.search(match, out["message"]), out["message"]
    if "code" not in match:
        # Refused at open, or by the dictionary's check: the file is named.
        assert (str(path) if not in_memory else "in-memory file 0") in out["message"], out


# Streams, compressed or not, hold the same field nodes and buffers; only
# their batches' places are not listed in a footer.
STREAM_CASES = [c for c in CASES if c[1].__qualname__.startswith(("node_field", "buffer_field"))]
# An emptied compressed buffer decompresses to no bytes at all.
STREAM_CASES.append(("dictionary offsets emptied", dictionary_buffer_size(0),
                     "column 'd'.*dictionary"))


@pytest.mark.parametrize("compression", [None, "lz4"], ids=["plain", "lz4"])
@pytest.mark.parametrize("damage,match", [c[1:] for c in STREAM_CASES],
                         ids=[c[0] for c in STREAM_CASES])
def test_damaged_streams_raise_value_errors(tmp_path, damage, match, compression):
    f = _file("stream", compression)
    damage(f)
    path = tmp_path / "damaged.arrows"
    path.write_bytes(f.bytes())
    out = _run(path, False)
    assert "served" not in out, "a damaged stream was served"
    assert out["value_error"] and not out["arrow"], out
    assert re.search(match, out["message"]) and str(path) in out["message"], out
    # Field nodes and buffers are those of batch 1; a dictionary is named
    # by the first batch that uses it.
    assert re.search("dictionary" in match and r"batch \d" or "batch 1", out["message"]), out


def test_errors_name_the_file_and_its_own_batch(tmp_path):
    clean = tmp_path / "clean.arrow"
    clean.write_bytes(_file().bytes())
    for name, damage in (("code", code(1000)), ("node", node_field("st.a", "length", -1))):
        f = _file()
        damage(f)
        path = tmp_path / f"{name}.arrow"
        path.write_bytes(f.bytes())
        out = _run(path, False, before=[clean])
        assert out["value_error"] and f"{path}" in out["message"], out
        assert "batch 1" in out["message"] and "batch 3" not in out["message"], out


def test_columns_pyarrow_takes_are_validated_first(tmp_path):
    # A fixed-size binary extension column falls back to pyarrow's take,
    # which trusts buffer sizes.
    t = pa.table({"e": pa.ExtensionArray.from_storage(
        pa.uuid(), pa.array([bytes([i]) * 16 for i in range(8)], pa.binary(16))),
        "i": pa.array(np.arange(8))})
    sink = pa.BufferOutputStream()
    with ipc.new_file(sink, t.schema) as w:
        w.write_table(t)
    f = IpcFile(sink.getvalue().to_pybytes())
    f.set(f.batches[0].buffers[1].size_at, 8)
    path = tmp_path / "short.arrow"
    path.write_bytes(f.bytes())
    out = _run(path, False)
    assert out.get("value_error") and "column 'e' batch 0" in out["message"], out
    assert str(path) in out["message"], out


FOREIGN = [
    ("footer length past the file", lambda d: d[:-10] + (2**30).to_bytes(4, "little") + d[-6:]),
    ("footer length negative", lambda d: d[:-10] + (2**32 - 5).to_bytes(4, "little") + d[-6:]),
    ("magic only", lambda d: b"ARROW1\0\0ARROW1"),
    ("cut in a batch body", lambda d: d[:len(d) // 2] + d[-200:]),
    ("random bytes after the magic", lambda d: d[:8] + bytes(np.random.default_rng(1).integers(
        0, 256, len(d) - 8, dtype=np.uint8))),
]


@pytest.mark.parametrize("change", [c[1] for c in FOREIGN], ids=[c[0] for c in FOREIGN])
def test_foreign_files_raise_value_errors_naming_the_file(tmp_path, change):
    path = tmp_path / "foreign.arrow"
    path.write_bytes(change(_file().bytes()))
    out = _run(path, False)
    assert out.get("value_error") and not out["arrow"] and out["chained"], out
    assert str(path) in out["message"], out


DASK_CHILD = r"""
import json, sys, warnings
import numpy as np
from distributed import Client, LocalCluster
import tarnwick.dask
warnings.simplefilter("ignore")
out = {}
with LocalCluster(n_workers=1, threads_per_worker=1, processes=False,
                  dashboard_address=":0") as cluster, Client(cluster) as client:
    try:
        ds = tarnwick.dask.open(sys.argv[1], client=client)
        # The driver reads the dictionaries for the categories.
        ds.to_dask_dataframe().compute()
        for t in (ds.take(np.arange(ds.num_rows)[::-1]), ds[:]):
            t.validate(full=True)
            t.to_pylist()
        out["served"] = True
    except Exception as e:
        out.update(type=type(e).__name__, message=str(e))
print(json.dumps(out))
"""


@pytest.mark.parametrize("value", [2 * 10**9, 2**31 - 1, -1])
def test_dask_refuses_damaged_dictionaries(tmp_path, value):
    """The Dask layer's dictionaries are the reader's, checked: a damaged
    one is refused when the dataset is opened, naming file and column."""
    pytest.importorskip("distributed")
    pytest.importorskip("tarnwick.dask")  # the sanitizers' build has the reader only
    f = _file()
    dictionary_offset(value)(f)
    path = tmp_path / "damaged.arrow"
    path.write_bytes(f.bytes())
    run = subprocess.run([sys.executable, "-c", DASK_CHILD, str(path)], capture_output=True,
                         text=True, timeout=300)
    assert run.returncode == 0, f"the child died ({run.returncode}): {run.stderr[-3000:]}"
    out = json.loads(run.stdout.strip().splitlines()[-1])
    assert out.get("type") == "ValueError", out
    assert str(path) in out["message"] and re.search("column 'd'.*dictionary", out["message"]), out
