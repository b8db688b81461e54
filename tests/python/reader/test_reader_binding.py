"""The column binding refuses what would read or write outside its runs and
outputs, whatever a Python caller hands it."""
import numpy as np
import pytest

pa = pytest.importorskip("pyarrow")

import tarnwick  # noqa: E402
from tarnwick import _columns  # noqa: E402
from arrow_data import random_table, write_batches  # noqa: E402


@pytest.fixture(scope="module")
def nodes(tmp_path_factory):
    t = random_table([pa.int64(), pa.string(), pa.list_(pa.int16())], 30,
                     np.random.default_rng(2), 0.3)
    path = write_batches(tmp_path_factory.mktemp("b") / "t.arrow", t, [10, 20])
    with tarnwick.open(path) as f:
        yield f._nodes, f._starts


def i32(*v):
    return np.array(v, np.int32)


def i64(*v):
    return np.array(v, np.int64)


def columns(n, s, t=pa.int64(), node=None, starts=None):
    node = n[0].native if node is None else node
    return _columns.Columns(_columns.RowStarts(s if starts is None else starts), [node],
                            pa.schema([("a", t)]))


def dictionary_node(n, s, dictionary):
    return _columns.Node("d", "dictionary", len(s) - 1, values=n[0].values,
                         dictionary=dictionary)


BAD = [
    ("bin past the batches", lambda n, s: _columns.take_values(n[0].values, i32(3), i64(0), s),
     ValueError, "batch 3 is not one of the 3"),
    ("negative bin", lambda n, s: _columns.take_values(n[0].values, i32(-1), i64(0), s),
     ValueError, "batch -1"),
    ("row past its batch", lambda n, s: _columns.take_values(n[0].values, i32(0), i64(10), s),
     IndexError, "row 10 is outside batch 0"),
    ("row before its batch", lambda n, s: _columns.take_bits(n[0].validity, i32(1), i64(5), s),
     IndexError, "row -5"),
    ("short origin", lambda n, s: _columns.take_values(n[0].values, i32(0), i64(0), s[:1]),
     ValueError, "origin holds 1 entries"),
    ("bins and rows differ", lambda n, s: _columns.take_values(n[0].values, i32(0, 0), i64(0), s),
     ValueError, "differ in length"),
    ("rows of another type", lambda n, s: _columns.take_values(n[0].values, i32(0), i32(0), s),
     TypeError, "rows must be a 1-D int64"),
    ("strided rows", lambda n, s: _columns.take_values(n[0].values, i32(0, 0), i64(0, 0, 0, 0)[::2],
                                                       s), ValueError, "C-contiguous"),
    ("string row past its batch", lambda n, s: _columns.take_varwidth(
        n[1].offsets, n[1].data, i32(2), i64(31), s), IndexError, "outside batch 2"),
    ("short extent", lambda n, s: _columns.take_children(n[2].offsets, i64(1), i32(0), i64(0), s),
     ValueError, "extent holds 1 entries"),
    ("small allocation", lambda n, s: _columns.take_values(
        n[0].values, i32(0, 1), i64(0, 1), s, 0, -1, lambda k: np.empty(k - 1, np.uint8)),
     ValueError, "at least that many bytes"),
    ("read-only allocation", lambda n, s: _columns.take_values(
        n[0].values, i32(0), i64(0), s, 0, -1, lambda k: np.zeros(k, np.uint8)[:0:-1]),
     ValueError, "writeable"),
    ("unsorted starts", lambda n, s: _columns.RowStarts(i64(0, 5, 3)), ValueError, "decrease"),
    ("starts not from 0", lambda n, s: _columns.RowStarts(i64(1, 5)), ValueError, "begin at 0"),
    ("runs outside any mapping", lambda n, s: _columns.Runs(
        "x", "values", [None], i64(4096), i64(1), i64(8), 8), ValueError, "not in a file mapping"),
    ("runs longer than the buffer", lambda n, s: _columns.Runs(
        "x", "values", [None], i64(4096), i64(2), i64(8), 8), ValueError, "too short"),
    ("node read as a wider type", lambda n, s: columns(n, s, pa.decimal128(10)), TypeError,
     "cannot serve"),
    ("node read as a list", lambda n, s: columns(n, s, pa.list_(pa.int64())), TypeError,
     "cannot serve"),
    ("node over other batches", lambda n, s: columns(n, s, starts=s[:2]), ValueError,
     "batches"),
    ("list node without children", lambda n, s: _columns.Node(
        "l", "list", len(s) - 1, values=n[2].offsets, extent=n[2].extent), ValueError,
     "children"),
    ("dictionary of another type", lambda n, s: columns(
        n, s, pa.dictionary(pa.int64(), pa.string()),
        dictionary_node(n, s, lambda: pa.array([1.5]))).take(i64(0)), TypeError, "dictionary"),
    ("dictionary not an array", lambda n, s: columns(
        n, s, pa.dictionary(pa.int64(), pa.string()),
        dictionary_node(n, s, lambda: ["a"])).take(i64(0)), TypeError, "dictionary"),
    ("slice past the table", lambda n, s: columns(n, s).slice(0, 1, 31), IndexError, "slice"),
    ("slice before the table", lambda n, s: columns(n, s).slice(29, -2, 16), IndexError,
     "slice"),
    ("mask of integers", lambda n, s: columns(n, s).filter(np.ones(30, np.int64)), TypeError,
     "mask"),
    ("short mask", lambda n, s: columns(n, s).filter(np.ones(29, bool)), ValueError,
     "mask holds"),
    ("take past the table", lambda n, s: columns(n, s).take(i64(0, 30)), IndexError,
     "out of bounds"),
]


@pytest.mark.parametrize("call,error,match", [b[1:] for b in BAD], ids=[b[0] for b in BAD])
def test_bad_binding_calls_are_refused(nodes, call, error, match):
    with pytest.raises(error, match=match):
        call(*nodes)


def test_runs_outside_their_mapping_are_refused(nodes, tmp_path):
    path = tmp_path / "m.bin"
    path.write_bytes(bytes(100))
    m = _columns.Mapping(path)
    with pytest.raises(ValueError, match="outside the file mapping"):
        _columns.Runs("x", "values", [m], i64(m.address + 96), i64(1), i64(8), 8)
    runs = _columns.Runs("x", "values", [m], i64(m.address + 92), i64(1), i64(8), 8)
    assert _columns.take_values(runs, i32(0), i64(0), None).tolist() == [0] * 8


def test_an_allocator_over_the_source_is_refused():
    # A result block in the take's own source would rewrite the offsets and
    # values it is reading (silently wrong strings, no error, before).
    n = 20_000
    t = pa.table({"a": pa.array(np.arange(n)), "s": pa.array([str(i) for i in range(n)])})
    sink = pa.BufferOutputStream()
    with pa.ipc.new_file(sink, t.schema) as w:
        w.write_table(t, max_chunksize=7_000)
    data = bytearray(sink.getvalue().to_pybytes())
    over = np.frombuffer(data, np.uint8)
    rows = np.arange(n, dtype=np.int64)
    with tarnwick.open(data) as f:
        node = f._nodes[0]
        for call in (lambda a: _columns.take_values(node.values, np.zeros(1, np.int32),
                                                    i64(0), f._starts, allocate=a),
                     lambda a: columns(f._nodes, f._starts, node=node.native).take(rows,
                                                                                allocate=a)):
            with pytest.raises(ValueError, match="overlaps a source the take reads"):
                call(lambda nbytes: over[:nbytes] if nbytes <= over.size else None)
            # Memory of its own is served.
            call(lambda nbytes: np.empty(nbytes, np.uint8))
