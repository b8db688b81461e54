"""View columns (string_view, binary_view) taken by the kernels: results stay
view-typed, own their data buffers, and equal pyarrow's take of the plain
equivalent (pyarrow has no take for views); damaged views are refused."""
import pathlib
import re
import subprocess
import sys
import warnings

import numpy as np
import pytest

pa = pytest.importorskip("pyarrow")
if not hasattr(pa, "string_view"):
    pytest.skip("pyarrow without view types", allow_module_level=True)
import pyarrow.ipc as ipc  # noqa: E402

import tarnwick  # noqa: E402
from tarnwick import _columns  # noqa: E402
from tarnwick.reader._fallback import _plain  # noqa: E402


def _views(values, binary=False, n_buffers=1, nulls=None, damage=None):
    """A view array of values (str or None) whose non-inline values are
    spread over n_buffers data buffers, back to front and between junk
    bytes, so that indices and offsets are nothing a writer would choose.
    damage: {position: (byte offset in the view, int32 written there)}."""
    n = len(values)
    views = np.zeros((n, 16), np.uint8)
    datas = [bytearray(b"#" * 7) for _ in range(n_buffers)]
    for i in reversed(range(n)):
        v = values[i]
        if v is None:
            views[i, 8:12] = np.frombuffer(np.int32(-5).tobytes(), np.uint8)  # junk
            continue
        raw = v if isinstance(v, bytes) else v.encode()
        views[i, :4] = np.frombuffer(np.int32(len(raw)).tobytes(), np.uint8)
        if len(raw) <= 12:
            views[i, 4:4 + len(raw)] = np.frombuffer(raw, np.uint8)
            continue
        k = i % n_buffers
        offset = len(datas[k])
        datas[k] += raw + b"junk"
        views[i, 4:8] = np.frombuffer(raw[:4], np.uint8)
        views[i, 8:16] = np.frombuffer(np.array([k, offset], np.int32).tobytes(), np.uint8)
    for i, (at, value) in (damage or {}).items():
        views[i, at:at + 4] = np.frombuffer(np.int32(value).tobytes(), np.uint8)
    valid = [v is not None for v in values] if nulls is None else nulls
    bitmap = pa.array(valid).buffers()[1]
    t = pa.binary_view() if binary else pa.string_view()
    return pa.Array.from_buffers(t, n, [bitmap, pa.py_buffer(views.tobytes())]
                                 + [pa.py_buffer(bytes(d)) for d in datas],
                                 null_count=valid.count(False))


def _write(path, batches, codec=None):
    opts = ipc.IpcWriteOptions(compression=codec)
    with ipc.new_file(path, batches[0].schema, options=opts) as w:
        for b in batches:
            w.write_batch(b)
    return path


def _strings(n, seed=0):
    rng = np.random.default_rng(seed)
    # Lengths about the inline bound (12/13), empty values, long ones, nulls.
    lengths = rng.choice([0, 1, 11, 12, 13, 14, 40, 300], n)
    return [None if rng.random() < 0.15 else "".join(chr(97 + (i + j) % 26) for j in range(m))
            for i, m in enumerate(lengths)]


def _plain_table(t):
    return pa.table([c.cast(_plain(pa, c.type)) for c in t.columns], names=t.column_names)


def _batches_from_arrays(name, arrays):
    return [pa.record_batch([a], names=[name]) for a in arrays]


def _polars_file(path, values):
    pl = pytest.importorskip("polars")
    pl.DataFrame({"v": values}).write_ipc(path, compat_level=pl.CompatLevel.newest())
    return path


def _case_many_buffers(path):
    vs = _strings(900, 1)
    return _write(path, _batches_from_arrays("v", [_views(vs[k::3], n_buffers=5)
                                                    for k in range(3)]))


def _case_pyarrow(path, codec=None, binary=False, chunk=300):
    vs = _strings(1200, 2)
    a = pa.array([v.encode() if binary and v is not None else v for v in vs],
                 pa.binary_view() if binary else pa.string_view())
    t = pa.table({"v": a, "i": pa.array(np.arange(len(vs)))})
    return _write(path, t.to_batches(max_chunksize=chunk), codec)


def _case_sliced(path):
    # Slices of one array keep their parent's data buffers.
    a = pa.array(_strings(1000, 3), pa.string_view())
    return _write(path, _batches_from_arrays("v", [a.slice(100, 300), a.slice(550, 400)]))


def _case_nested(path):
    vs = _strings(600, 4)
    v = pa.array(vs, pa.string_view())
    offsets = pa.array(np.arange(0, 601, 3, dtype=np.int32))
    lists = pa.ListArray.from_arrays(offsets, v)
    t = pa.table({"l": lists, "s": pa.StructArray.from_arrays([v.slice(0, 200)], ["v"])})
    return _write(path, t.to_batches(max_chunksize=70))


def _case_polars(path):
    return _polars_file(path, _strings(2000, 5))


CASES = {
    "many data buffers": _case_many_buffers,
    "one batch": lambda p: _case_pyarrow(p, chunk=2000),
    "batches": _case_pyarrow,
    "binary_view": lambda p: _case_pyarrow(p, binary=True),
    "zstd": lambda p: _case_pyarrow(p, codec="zstd"),
    "sliced arrays": _case_sliced,
    "list and struct of views": _case_nested,
    "polars": _case_polars,
}


@pytest.mark.parametrize("in_memory", [False, True], ids=["path", "memory"])
@pytest.mark.parametrize("case", list(CASES))
def test_views_equal_pyarrow(tmp_path, case, in_memory):
    path = CASES[case](str(tmp_path / "v.arrow"))
    ref = ipc.open_file(path).read_all()
    plain = _plain_table(ref)
    n = ref.num_rows
    rng = np.random.default_rng(7)
    idx = rng.integers(0, n, 3 * n)  # repeats, and more rows than the table
    mask = rng.random(n) < 0.4
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # every column served by the kernels
        f = tarnwick.open(pathlib.Path(path).read_bytes() if in_memory else path)
    with f:
        got = [f.take(idx), f.take(idx[:7]), f.take([]), f.filter(mask), f[5:n:3],
               f.take(np.arange(n))]
    want = [plain.take(idx), plain.take(idx[:7]), plain.slice(0, 0), plain.filter(mask),
            plain.take(np.arange(5, n, 3)), plain]
    for g, w in zip(got, want):
        assert g.schema.equals(ref.schema)
        g.validate(full=True)
        assert _plain_table(g).equals(w)


@pytest.mark.parametrize("threads", [1, 4])
def test_large_selections_over_many_shares(tmp_path, threads):
    # Enough positions for every pass to split into shares: a share's
    # chunked copies must stop at its own last value.
    path = _case_many_buffers(str(tmp_path / "v.arrow"))
    plain = _plain_table(ipc.open_file(path).read_all())
    idx = np.random.default_rng(11).integers(0, plain.num_rows, 300_000)
    with tarnwick.open(path, threads=threads) as f:
        got = f.take(idx)
    assert _plain_table(got).equals(plain.take(idx))


def _view_arrays(table):
    for c in table.columns:
        for a in c.chunks:
            stack = [a]
            while stack:
                x = stack.pop()
                if pa.types.is_string_view(x.type) or pa.types.is_binary_view(x.type):
                    yield x
                stack += [x.field(i) for i in range(x.type.num_fields)] if \
                    pa.types.is_struct(x.type) else [x.values] if hasattr(x, "values") else []


@pytest.mark.parametrize("most", [None, 64, 1000])
def test_data_buffers_hold_what_the_result_references(tmp_path, most):
    # Each result buffer holds at most `most` bytes (one value longer than
    # that has one to itself), and together exactly the non-inline values.
    path = _case_many_buffers(str(tmp_path / "v.arrow"))
    ref = _plain_table(ipc.open_file(path).read_all())
    idx = np.random.default_rng(3).integers(0, ref.num_rows, 500)
    previous = _columns.view_buffer_max(most)
    try:
        with tarnwick.open(path) as f:
            got = f.take(idx)
    finally:
        _columns.view_buffer_max(previous)
    assert _plain_table(got).equals(ref.take(idx))
    (a,) = _view_arrays(got)
    lengths = [len(v) for v in a.to_pylist() if v is not None]
    data = a.buffers()[2:]
    assert sum(b.size for b in data) == sum(m for m in lengths if m > 12)
    if most is not None:
        assert len(data) > 1
        assert all(b.size <= max(most, max(lengths)) for b in data)


def test_null_views_are_not_read(tmp_path):
    # A null's view is whatever its writer left; here it names a buffer that
    # does not exist, and the take neither reads nor refuses it.
    vs = ["a" * 20, None, "bc", "d" * 13]
    a = _views(vs, damage={1: (0, 40)})
    path = _write(str(tmp_path / "n.arrow"), _batches_from_arrays("v", [a]))
    with tarnwick.open(path) as f:
        got = f.take([1, 0, 1, 3, 2])
    assert got.column("v").to_pylist() == [None, "a" * 20, None, "d" * 13, "bc"]


DAMAGED = """
import sys, warnings
import tarnwick
warnings.simplefilter("ignore")
with tarnwick.open(sys.argv[1]) as f:
    try:
        f.take(list(range(6, 12)))
    except ValueError as e:
        print(e)
"""


@pytest.mark.parametrize("at, value, message", [
    (8, 3, "names data buffer 3 of the batch's 2"),
    (8, -1, "names data buffer -1"),
    (12, 1 << 30, r"\(offset 1073741824\) lies outside its data buffer of 122 bytes"),
    (12, -4, r"\(offset -4\) lies outside"),
    (0, 1 << 30, r"\(offset 7\) lies outside"),
    (0, -3, "has a negative length -3"),
])
def test_damaged_views_are_refused(tmp_path, at, value, message):
    # In a child: a view the kernels trusted would read outside the file.
    vs = ["x" * 30, "y" * 40, "short", "z" * 13, None, "w" * 50]
    good = _views(vs, n_buffers=2)
    bad = _views(vs, n_buffers=2, damage={5: (at, value)})
    path = _write(str(tmp_path / "d.arrow"), _batches_from_arrays("v", [good, bad]))
    out = subprocess.run([sys.executable, "-c", DAMAGED, path], capture_output=True, text=True,
                         timeout=120)
    assert out.returncode == 0, out.stderr

    assert re.search(rf"column 'v' batch 1 of '[^']*d\.arrow': the view at position 5 {message}",
                     out.stdout), out.stdout
