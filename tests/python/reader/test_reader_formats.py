"""The Arrow files users hold: both IPC formats, compressed or not, from
pyarrow, pandas and polars, with views, dictionaries and deltas; compared
with pyarrow's own reading of the same bytes."""
import io
import subprocess
import sys
import warnings

import numpy as np
import pytest

pa = pytest.importorskip("pyarrow")
import pyarrow.compute as pc  # noqa: E402
import pyarrow.feather as feather  # noqa: E402
import pyarrow.ipc as ipc  # noqa: E402

import tarnwick  # noqa: E402
from tarnwick.reader._fallback import _plain  # noqa: E402

N = 2500


def _table():
    k = np.arange(N)
    return pa.table({
        "i": pa.array(np.where(k % 9 == 0, 0, k * 7), mask=k % 9 == 0),
        "s": pa.array([None if v % 7 == 0 else f"s{v}" * (v % 4) for v in k]),
        "l": pa.array([None if v % 5 == 0 else list(range(v % 3)) for v in k],
                      pa.list_(pa.int32())),
        "d": pa.array([f"d{v % 4}" for v in k]).dictionary_encode(),
        "v": pa.array([None if v % 6 == 0 else f"view{v}" * (v % 5) for v in k],
                      pa.string_view()),
    })


def _pyarrow(fmt, codec):
    def write(t, sink):
        opts = ipc.IpcWriteOptions(compression=codec)
        with (ipc.new_file if fmt == "file" else ipc.new_stream)(sink, t.schema,
                                                                 options=opts) as w:
            for b in t.to_batches(max_chunksize=600):
                w.write_batch(b)
    return write


def _polars(fmt, codec):
    def write(t, sink):
        pl = pytest.importorskip("polars")
        df = pl.from_arrow(t.drop_columns(["v"]))
        getattr(df, "write_ipc" if fmt == "file" else "write_ipc_stream")(sink, compression=codec)
    return write


def _pandas(t, sink):
    pytest.importorskip("pandas")
    t.drop_columns(["v"]).to_pandas().to_feather(sink)


PRODUCERS = {
    **{f"pyarrow {fmt} {codec}": (fmt, _pyarrow(fmt, codec))
       for fmt in ("file", "stream") for codec in (None, "lz4", "zstd")},
    "write_feather defaults": ("file", lambda t, sink: feather.write_feather(t, sink)),
    "pandas to_feather": ("file", _pandas),
    **{f"polars {fmt} {codec}": (fmt, _polars(fmt, codec))
       for fmt in ("file", "stream") for codec in ("uncompressed", "lz4", "zstd")},
}


def _plain_table(t):
    # pyarrow has no take for views: compared after a cast to large types.
    return pa.table([c.cast(_plain(pa, c.type)) for c in t.columns], names=t.column_names)


def _read(fmt, data):
    return (ipc.open_file if fmt == "file" else ipc.open_stream)(pa.py_buffer(data)).read_all()


@pytest.mark.parametrize("in_memory", [False, True], ids=["path", "memory"])
@pytest.mark.parametrize("producer", list(PRODUCERS))
def test_producers_equal_pyarrow(tmp_path, producer, in_memory):
    fmt, write = PRODUCERS[producer]
    path = tmp_path / "t.arrow"
    write(_table(), str(path))
    data = path.read_bytes()
    ref = _read(fmt, data)
    rng = np.random.default_rng(5)
    idx = rng.integers(0, N, 400)
    mask = rng.random(N) < 0.3
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", UserWarning)  # columns pyarrow takes
        f = tarnwick.open(data if in_memory else path, cache_bytes=1 << 16)
    with f:
        got = [f.take(idx), f.filter(mask), f[7:N:13], f.take(idx, columns=["s", "d"])]
    plain = _plain_table(ref)
    want = [plain.take(idx), plain.filter(mask), plain.take(np.arange(7, N, 13)),
            plain.select(["s", "d"]).take(idx)]
    for g, w in zip(got, want):
        assert g.schema.equals(ref.select(g.column_names).schema)
        assert _plain_table(g).equals(w)


def _stream(batches, codec, deltas):
    sink = pa.BufferOutputStream()
    opts = ipc.IpcWriteOptions(compression=codec, emit_dictionary_deltas=deltas)
    with ipc.new_stream(sink, batches[0].schema, options=opts) as w:
        for b in batches:
            w.write_batch(b)
    return sink.getvalue()


@pytest.mark.parametrize("codec", [None, "zstd"])
@pytest.mark.parametrize("deltas", [False, True], ids=["replaced", "deltas"])
def test_stream_dictionaries_replaced_and_extended(codec, deltas):
    # Each batch's dictionary extends the previous one: written as deltas,
    # or as replacements.
    words = [f"w{k}" for k in range(40)]
    batches = []
    for b in range(4):
        dictionary = pa.array(words[:10 * (b + 1)])
        codes = pa.array((np.arange(50) * 7 + b) % len(dictionary), pa.int16())
        batches.append(pa.record_batch({"d": pa.DictionaryArray.from_arrays(codes, dictionary),
                                        "n": pa.array(np.arange(50) + 50 * b)}))
    data = _stream(batches, codec, deltas)
    ref = ipc.open_stream(data).read_all()
    idx = np.array([199, 0, 51, 150, 149, 3, 199])
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", UserWarning)
        f = tarnwick.open(data)
    with f:
        assert f.take(idx).equals(ref.take(idx))
        assert f[::3].equals(ref.take(np.arange(0, 200, 3)))


def _compressed_file(codec):
    t = pa.table({"i": np.arange(4000), "s": pa.array([f"s{k}" for k in range(4000)])})
    sink = pa.BufferOutputStream()
    with ipc.new_file(sink, t.schema, options=ipc.IpcWriteOptions(compression=codec)) as w:
        for b in t.to_batches(max_chunksize=1000):
            w.write_batch(b)
    return t, sink.getvalue().to_pybytes()


def test_only_touched_batches_and_columns_are_decompressed():
    t, data = _compressed_file("lz4")
    with tarnwick.open(data) as f:
        cache = f._compressed
        assert cache.cached_bytes() == 0  # opening decompresses nothing
        assert f.take([1500, 1999], columns=["s"]).equals(t.select(["s"]).take([1500, 1999]))
        assert set(cache._cache) == {(1, 1)}
        assert f.take([3999, 0]).equals(t.take([3999, 0]))
        assert set(cache._cache) == {(1, 1), (0, 0), (0, 1), (3, 0), (3, 1)}
    with tarnwick.open(data, cache_bytes=0) as f:
        assert f[::7].equals(t.take(np.arange(0, 4000, 7)))
        assert f._compressed.cached_bytes() == 0


DAMAGE = """
import sys, tarnwick
from tarnwick.reader import _ipc
data = bytearray(open(sys.argv[1], "rb").read())
batch = _ipc.Layout(memoryview(bytes(data))).records()[2]
offset, length = batch.buffers[int(sys.argv[2])]
at = batch.body + offset
if sys.argv[3] == "garbled":
    data[at + 12:at + length - 4] = bytes(length - 16)
else:
    data[at:at + 8] = (1 << 40).to_bytes(8, "little")
try:
    tarnwick.open(bytes(data)).take([2500, 10])
except ValueError as e:
    print(e)
"""


@pytest.mark.parametrize("damage", ["garbled", "declared size"])
@pytest.mark.parametrize("codec", ["lz4", "zstd"])
@pytest.mark.parametrize("buffer,column", [(1, "i"), (3, "s"), (4, "s")])
def test_damaged_compressed_buffers_name_column_and_batch(tmp_path, codec, damage, buffer,
                                                          column):
    path = tmp_path / "c.arrow"
    path.write_bytes(_compressed_file(codec)[1])
    out = subprocess.run([sys.executable, "-c", DAMAGE, str(path), str(buffer), damage],
                         capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    assert f"column {column!r} batch 2: a compressed buffer does not decompress" in out.stdout


KEPT = """
import os, sys, warnings, tarnwick
warnings.simplefilter("ignore")
with tarnwick.open(sys.argv[1]) as f:
    t = f.take([3, 1, 3])
os.truncate(sys.argv[1], 0)
print(t.to_pylist())
"""


def test_fallback_results_outlive_the_file(tmp_path):
    # pyarrow's take of views and dictionaries passes buffers through: the
    # reader copies them, so a truncated file leaves the result readable.
    k = np.arange(5)
    t = pa.table({"v": pa.array([f"long view value {v}" for v in k], pa.string_view()),
                  "r": pc.run_end_encode(pa.array(k // 2)),
                  "u": pa.UnionArray.from_sparse(pa.array(k % 2, pa.int8()),
                                                 [pa.array(k), pa.array(k * 0.5)])})
    path = tmp_path / "v.arrow"
    feather.write_feather(t, path, compression="uncompressed")
    out = subprocess.run([sys.executable, "-c", KEPT, str(path)], capture_output=True,
                         text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    rows = t.to_pylist()
    assert out.stdout.strip() == str([rows[3], rows[1], rows[3]])


def test_untakeable_types_are_refused_at_open(tmp_path):
    ree = pc.run_end_encode(pa.array([1, 1, 2]))
    t = pa.table({"s": pa.StructArray.from_arrays([ree], ["r"])})
    path = tmp_path / "r.arrow"
    feather.write_feather(t, path, compression="uncompressed")
    with pytest.raises(ValueError, match="column 's' of type struct.*can be taken neither"):
        tarnwick.open(path)


def test_stream_bytes_from_memory_and_buffer_objects():
    t = _table().drop_columns(["v"])
    data = _stream(t.to_batches(max_chunksize=1000), None, False)
    for source in (data, memoryview(data.to_pybytes()), bytearray(data.to_pybytes()),
                   io.BytesIO(data.to_pybytes()).getbuffer()):
        with tarnwick.open(source) as f:
            assert f.num_batches == 3 and f.take([2499, 0]).equals(t.take([2499, 0]))


def _dictionary_files(tmp_path, sizes, null_value=False):
    rng = np.random.default_rng(9)
    paths = []
    for k, n in enumerate(sizes):
        words = [f"f{k}-{j}" if j % 3 else f"shared{j}" for j in range(12)]
        codes = pa.array(rng.integers(0, 12, n).astype(np.int16), mask=rng.random(n) < 0.2)
        dictionary = pa.array(words + [None] if null_value else words)
        t = pa.table({"d": pa.DictionaryArray.from_arrays(codes, dictionary),
                      "x": np.arange(n) + 1000 * k})
        paths.append(tmp_path / f"d{k}.arrow")
        feather.write_feather(t, paths[-1], compression="uncompressed")
    return paths


@pytest.mark.parametrize("sizes", [[300] * 4, [300, 120, 0, 500, 280]],
                         ids=["one batch size", "sizes differ"])
def test_per_file_dictionaries_are_unified(tmp_path, sizes):
    paths = _dictionary_files(tmp_path, sizes)
    ref = pa.concat_tables([feather.read_table(p) for p in paths])
    idx = np.random.default_rng(2).integers(0, 1200, 500)
    mask = np.arange(1200) % 3 == 1
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # served by the kernels: no fallback warning
        f = tarnwick.open(paths)
    with f:
        assert f.take(idx).equals(ref.take(idx))
        none = np.array([], np.int64)
        assert f.take(none, columns=["d"]).equals(ref.select(["d"]).take(none))
        # One chunk with the unified dictionary, where pyarrow keeps each
        # chunk's own: the same values.
        assert f.filter(mask).equals(ref.filter(mask).combine_chunks())
        assert f[5:1100:9].equals(ref.take(np.arange(5, 1100, 9)).combine_chunks())


@pytest.mark.parametrize("code", [12, -3, 30000])
def test_unified_dictionaries_refuse_codes_outside_their_dictionary(tmp_path, code):
    paths = _dictionary_files(tmp_path, [300])
    codes = np.arange(40, dtype=np.int16) % 12
    t = pa.table({"d": pa.DictionaryArray.from_arrays(pa.array(codes),
                                                      pa.array([f"w{j}" for j in range(12)])),
                  "x": np.arange(40)})
    sink = pa.BufferOutputStream()
    feather.write_feather(t, sink, compression="uncompressed")
    data = bytearray(sink.getvalue().to_pybytes())
    at = bytes(data).find(codes.tobytes())
    data[at + 2 * 7:at + 2 * 8] = np.int16(code).tobytes()
    with tarnwick.open([paths[0], bytes(data)]) as f:
        assert f.take([306, 300]).column("x").to_pylist() == [6, 0]
        with pytest.raises(ValueError, match=f"column 'd' batch 0 of in-memory file 1: "
                                             f"dictionary code {code} is outside"):
            f.take([0, 307])


def test_rows_find_their_batches_among_empty_and_short_ones():
    from tarnwick import _columns
    from tarnwick.reader._dictionaries import Bins
    rng = np.random.default_rng(4)
    for lengths in ([1], [5, 0, 0, 3, 64, 1, 0, 7], [64] * 5, [100, 1, 100], [0, 2, 0]):
        starts = np.concatenate([[0], np.cumsum(lengths)]).astype(np.int64)
        rows = rng.integers(0, starts[-1], 300)
        bins = Bins(_columns.RowStarts(starts), starts)(rows, 1)
        assert (bins == np.searchsorted(starts, rows, side="right") - 1).all()
