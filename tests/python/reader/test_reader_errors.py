"""What the reader refuses, and how: one table of bad calls and files, the
files changed under a reader, and the lifetime of mappings and results."""
import gc
import os
import subprocess
import sys

import numpy as np
import pytest

pa = pytest.importorskip("pyarrow")
import pyarrow.ipc as ipc  # noqa: E402

import tarnwick  # noqa: E402
import tarnwick.reader  # noqa: E402
from arrow_data import random_table, reference, write_batches  # noqa: E402
from tarnwick.bench.reader import evict  # noqa: E402


@pytest.fixture
def small(tmp_path):
    t = random_table([pa.int64(), pa.string(), pa.list_(pa.int8())], 20,
                     np.random.default_rng(3))
    return write_batches(tmp_path / "small.arrow", t, [5, 5, 12])


def _write(path, data):
    with open(path, "wb") as f:
        f.write(data)
    return path


def _other_schema(tmp_path, small):
    return [small, write_batches(tmp_path / "other.arrow",
                                 pa.table({"x": pa.array([1.5])}), [])]


BAD_CALLS = [
    ("index past the end", lambda f: f.take([0, 20]), IndexError, "20 is out of bounds"),
    ("negative index", lambda f: f.take([-1]), IndexError, "-1 is out of bounds"),
    ("huge unsigned index", lambda f: f.take(np.array([2**63], np.uint64)), IndexError, None),
    ("float indices", lambda f: f.take([1.0]), TypeError, "integers"),
    ("2-D indices", lambda f: f.take([[1]]), ValueError, "1-D"),
    ("indices with nulls", lambda f: f.take(pa.array([1, None])), ValueError, "nulls"),
    ("short mask", lambda f: f.filter(np.ones(19, bool)), ValueError, "19 entries for 20 rows"),
    ("integer mask", lambda f: f.filter(np.ones(20, int)), TypeError, "boolean"),
    ("string mask", lambda f: f.filter(pa.array(["a"] * 20)), TypeError, "boolean"),
    ("zero step", lambda f: f.slice(0, 5, 0), ValueError, "zero"),
    ("unknown column", lambda f: f.take([1], columns=["nope"]), KeyError, "nope"),
    ("column number", lambda f: f.take([1], columns=[3]), IndexError, "column 3"),
    ("float column", lambda f: f.take([1], columns=[1.9]), TypeError, "name .str. or a position"),
    ("bool column", lambda f: f.take([1], columns=[True]), TypeError, "position"),
    ("bytes column", lambda f: f.take([1], columns=[b"c0"]), TypeError, "position"),
    ("columns not a list", lambda f: f.filter(np.ones(20, bool), columns=1), TypeError,
     "columns must be"),
    ("string is one name", lambda f: f.take([1], columns="c"), KeyError, "'c'"),
    ("float threads", lambda f: f.take([1], threads=1.5), TypeError,
     "threads must be an integer; got float"),
    ("bool threads", lambda f: f.slice(0, 2, threads=True), TypeError,
     "threads"),
    ("negative threads", lambda f: f.take([1], threads=-1), ValueError, "threads must be in"),
    ("huge threads", lambda f: f.filter(np.ones(20, bool), threads=2**40), ValueError,
     "threads must be in"),
    ("huge look-ahead", lambda f: f.take([1], prefetch_distance=2**63), ValueError,
     "prefetch_distance must fit"),
    ("float look-ahead", lambda f: f.slice(1, prefetch_distance=2.0), TypeError,
     "prefetch_distance must be an integer"),
    ("float step", lambda f: f.slice(0, 5, 1.5), TypeError, None),
]

BAD_OPENS = [
    ("float threads", dict(threads=1.5), TypeError, "threads must be an integer"),
    ("huge threads", dict(threads=2**40), ValueError, "threads must be in"),
    ("string look-ahead", dict(prefetch_distance="8"), TypeError, "prefetch_distance"),
    ("huge look-ahead", dict(prefetch_distance=-2**70), ValueError, "prefetch_distance"),
]


@pytest.mark.parametrize("options,error,match", [c[1:] for c in BAD_OPENS],
                         ids=[c[0] for c in BAD_OPENS])
def test_bad_options_are_refused_at_open(small, options, error, match):
    with pytest.raises(error, match=match):
        tarnwick.open(small, **options)


def test_careless_but_valid_selections_match_pyarrow(small):
    ref = reference(small)
    with tarnwick.open(small) as f:
        assert f.take([2, 1], columns="c1").equals(ref.select(["c1"]).take([2, 1]))
        assert f.take([3], columns=np.array([2, 0])).equals(ref.select([2, 0]).take([3]))
        for step in (2**70, -2**70):
            rows = list(range(20)[::step])
            assert f[::step].equals(ref.take(rows)) and f.slice(step=step).num_rows == 1
        assert f.slice(2**70, 2**71).num_rows == 0


@pytest.mark.parametrize("call,error,match", [c[1:] for c in BAD_CALLS],
                         ids=[c[0] for c in BAD_CALLS])
def test_bad_calls_raise_and_return_nothing(small, call, error, match):
    with tarnwick.open(small) as f:
        with pytest.raises(error, match=match):
            call(f)
        assert f.take([19]).num_rows == 1  # the reader still serves


BAD_FILES = [
    ("missing", lambda tmp, small: tmp / "none.arrow", FileNotFoundError, None),
    ("empty", lambda tmp, small: _write(tmp / "e.arrow", b""), ValueError, "empty"),
    ("not arrow", lambda tmp, small: _write(tmp / "n.arrow", b"x" * 100), ValueError, None),
    ("a folder without Arrow files", lambda tmp, small: _folder(tmp / "d", "a.txt"),
     FileNotFoundError, "d' holds no Arrow IPC file"),
    ("a pattern without matches", lambda tmp, small: tmp / "*.feather", FileNotFoundError,
     r"no file matches the pattern '.*\*\.feather'"),
    ("a folder matched by a pattern", lambda tmp, small: _folder(tmp / "d.arrow") / ".." / "*.arrow",
     (ValueError, IsADirectoryError), None),
    ("truncated footer", lambda tmp, small: _write(tmp / "t.arrow", small.read_bytes()[:-20]),
     ValueError, None),
    ("schemas differ", _other_schema, ValueError, "not the schema of"),
    ("no files", lambda tmp, small: [], ValueError, "at least one file"),
    ("empty buffer", lambda tmp, small: b"", ValueError, "in-memory file 0 is empty"),
    ("bytes as a path", lambda tmp, small: bytes(small), ValueError, "os.PathLike, not bytes"),
    ("truncated buffer", lambda tmp, small: [small, small.read_bytes()[:-20]], ValueError, None),
    ("strided buffer", lambda tmp, small: np.frombuffer(small.read_bytes(), np.uint8)[::2],
     (ValueError, BufferError), None),
    ("neither path nor buffer", lambda tmp, small: [3], TypeError, None),
]


def _folder(path, *names):
    path.mkdir()
    for name in names:
        (path / name).write_bytes(b"")
    return path


@pytest.mark.parametrize("make,error,match", [c[1:] for c in BAD_FILES],
                         ids=[c[0] for c in BAD_FILES])
def test_bad_files_are_refused_at_open(tmp_path, small, make, error, match):
    with pytest.raises(error, match=match):
        tarnwick.open(make(tmp_path, small))


def test_closed_reader_refuses_work(small):
    f = tarnwick.open(small)
    f.close()
    for call in (lambda: f.take([0]), lambda: f.filter(np.ones(20, bool)), lambda: f[1:2],
                 f.check_unchanged):
        with pytest.raises(ValueError, match="closed reader"):
            call()


CHANGES = [
    ("truncated", lambda p: os.truncate(p, os.path.getsize(p) // 2), "truncated"),
    ("appended", lambda p: open(p, "ab").write(b"\0" * 4096), "modified"),
    ("rewritten in place", lambda p: (open(p, "r+b").write(b"\1"),
                                      os.utime(p, ns=(1, 1))), "modified"),
    ("rewritten, times restored", lambda p: _rewrite_keeping_times(p), "modified"),
    ("replaced", lambda p: os.replace(write_batches(
        p.parent / "new.arrow", pa.table({"a": [1]}), []), p), "replaced"),
    ("removed", os.remove, "removed"),
]


def _rewrite_keeping_times(path):
    st = os.stat(path)
    data = bytearray(path.read_bytes())
    data[len(data) // 2] ^= 1
    with open(path, "r+b") as f:
        f.write(data)
    os.utime(path, ns=(st.st_atime_ns, st.st_mtime_ns))
    assert os.stat(path).st_size == st.st_size and os.stat(path).st_mtime_ns == st.st_mtime_ns


@pytest.mark.parametrize("change,match", [c[1:] for c in CHANGES], ids=[c[0] for c in CHANGES])
def test_files_changed_after_open_are_refused(small, change, match):
    with tarnwick.open(small) as f:
        f.check_unchanged()
        change(small)
        with pytest.raises(tarnwick.reader.FileChangedError, match=match):
            f.check_unchanged()
        with pytest.raises(tarnwick.reader.FileChangedError):
            f.take([0])
        assert issubclass(tarnwick.reader.FileChangedError, ValueError)


def test_buffers_are_held_by_reference(small):
    data = bytearray(small.read_bytes())
    ref = reference(small)
    f = tarnwick.open(data)
    with pytest.raises(BufferError):
        data.extend(b"\0")  # the reader holds the bytes: they cannot move
    t = f.take([3, 19, 0])
    f.check_unchanged()
    f.close()
    gc.collect()
    data.extend(b"\0")
    data[:] = bytes(len(data))  # results are copies
    assert t.equals(ref.take([3, 19, 0]))


def _mapped(path):
    with open("/proc/self/maps") as maps:
        return any(line.rstrip().endswith(str(path)) for line in maps)


def test_results_outlive_the_reader_and_the_file_is_unmapped(small):
    ref = reference(small)
    with tarnwick.open(small) as f:
        assert _mapped(small)
        t = f.take([3, 19, 0])
    gc.collect()
    assert not _mapped(small)  # results are copies: nothing keeps the mapping
    assert t.equals(ref.take([3, 19, 0]))


def _descriptors(path):
    fds = "/proc/self/fd"
    return sum(os.path.realpath(os.path.join(fds, fd)) == os.path.realpath(path)
               for fd in os.listdir(fds) if os.path.islink(os.path.join(fds, fd)))


def test_close_frees_descriptor_and_mapping_without_collection(tmp_path):
    # Dictionaries, at the top and nested, besides the other kinds of nodes.
    path = tmp_path / "d.arrow"
    d = pa.array(["x", "yy", "x", "z"]).dictionary_encode()
    t = pa.table({"d": d, "st": pa.StructArray.from_arrays([d, pa.array([1, 2, 3, 4])], ["e", "i"]),
                  "l": pa.array([["a"], [], ["b", "c"], None])})
    write_batches(path, t, [2])
    gc.collect()
    gc.disable()
    try:
        f = tarnwick.open(path)
        f.take([3, 0]), f.filter(np.ones(4, bool)), f[1:]
        assert _descriptors(path) == 1 and _mapped(path)
        f.close()
        assert _descriptors(path) == 0 and not _mapped(path)
    finally:
        gc.enable()


def test_mapping_lives_as_long_as_its_arrays(small):
    from tarnwick import _columns
    m = _columns.Mapping(small)
    assert m.address % (2 << 20) == 0
    a = m.array()
    assert not a.flags.writeable and a.base is m
    with pytest.raises(ValueError):
        a.flags.writeable = True
    del m
    gc.collect()
    assert _mapped(small) and a.tobytes() == small.read_bytes()
    del a
    gc.collect()
    assert not _mapped(small)


def test_opening_reads_no_batch_body(tmp_path):
    n = 1_000_000
    t = pa.table({"a": np.arange(n), "s": pa.array(np.arange(n).astype(str)),
                  "b": np.arange(n) % 3 == 0})
    path = write_batches(tmp_path / "bodies.arrow", t, list(range(n // 8, n, n // 8)))
    evict(path)
    from tarnwick import _columns
    if _columns.Mapping(path).resident_pages() != 0:
        pytest.skip("this file system keeps the file in memory")
    with tarnwick.open(path) as f:
        m = f._files[0].source
        for batch in f._batches:
            buffers = [b for c in batch.columns for b in c.buffers() if b is not None]
            lo = min(b.address for b in buffers) - m.address
            hi = max(b.address + b.size for b in buffers) - m.address
            # A body's first and last pages may share a page with metadata.
            page = 4096
            inner_lo, inner_hi = (lo // page + 1) * page, hi // page * page
            assert m.resident_pages(inner_lo, inner_hi - inner_lo) == 0
        assert m.resident_pages() < 64


def test_import_without_pyarrow_says_how_to_install(small):
    code = ("import sys; sys.modules['pyarrow'] = None\n"
            "import numpy, tarnwick\n"
            "try:\n"
            f"    tarnwick.open({str(small)!r})\n"
            "except ImportError as e:\n"
            "    print(e)\n")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                         check=True).stdout
    assert "pip install 'tarnwick-gather[arrow]'" in out
