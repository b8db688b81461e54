"""The native passes that map unified dictionary codes (after a take, and
inside it through a dictionary node's tables) and find the batches a take
touches, against NumPy models; and the compressed takes that use them,
against pyarrow's own reader."""
import warnings

import numpy as np
import pyarrow as pa
import pyarrow.ipc as ipc
import pytest

import tarnwick
from tarnwick import _columns
from tarnwick.reader._dictionaries import Bins
from arrow_data import write_ipc  # noqa: E402

LENGTHS = [[1], [5, 0, 0, 3, 64, 1, 0, 7], [64] * 5, [100, 1, 100], [0, 2, 0], [4096, 3]]


def _starts(lengths):
    return np.concatenate([[0], np.cumsum(lengths)]).astype(np.int64)


def _tables(starts, how):
    """(first, shift) as a Bins builds them, none, or garbage: the pass
    trusts the table only as far as it checks it."""
    if how == "bins":
        b = Bins(_columns.RowStarts(starts), starts)
        return b.first, b.shift
    if how == "none":
        return None, 0
    rng = np.random.default_rng(len(starts))
    return rng.integers(-3, len(starts) + 3, 40).astype(np.int64), 1


@pytest.mark.parametrize("how", ["bins", "none", "garbage"])
@pytest.mark.parametrize("lengths", LENGTHS, ids=str)
def test_batch_hits_match_numpy(lengths, how):
    starts = _starts(lengths)
    first, shift = _tables(starts, how)
    rows = np.random.default_rng(1).integers(0, starts[-1], 50)
    hit = _columns.batch_hits(rows, starts, first, shift)
    model = np.zeros(len(lengths), bool)
    model[np.searchsorted(starts, rows, side="right") - 1] = True
    assert (hit == model).all()
    for outside in (-1, int(starts[-1])):
        assert _columns.batch_hits(np.append(rows, outside), starts, first, shift) is None


@pytest.mark.parametrize("how", ["bins", "none", "garbage"])
@pytest.mark.parametrize("dtype", [np.int8, np.uint8, np.int16, np.uint32, np.int64, np.uint64])
@pytest.mark.parametrize("lengths", LENGTHS, ids=str)
def test_remap_matches_numpy(lengths, dtype, how):
    rng = np.random.default_rng(3)
    starts = _starts(lengths)
    first, shift = _tables(starts, how)
    size = rng.integers(1, 20, len(lengths)).astype(np.int64)
    base = np.concatenate([[0], np.cumsum(size)[:-1]]).astype(np.int64)
    table = rng.integers(0, 100, int(size.sum())).astype(dtype)
    rows = rng.integers(0, starts[-1], 300)
    bins = np.searchsorted(starts, rows, side="right") - 1
    codes = (rng.integers(0, 1 << 20, 300) % size[bins]).astype(dtype)
    offset = 5
    valid = rng.random(300 + offset) < 0.8
    bits = np.packbits(valid, bitorder="little")
    valid = valid[offset:]
    codes[~valid] = np.iinfo(dtype).max  # a null's code is never read
    out = _columns.remap_codes(codes, bits, offset, rows, starts, first, shift, base, size,
                               table, "d")
    assert out.dtype == dtype
    model = table[base[bins] + np.where(valid, codes, 0).astype(np.int64)]
    assert (out[valid] == model[valid]).all()


@pytest.mark.parametrize("dtype,code,shown", [(np.int16, -3, -3), (np.int8, 7, 7),
                                              (np.uint64, 2**64 - 1, 2**64 - 1)])
def test_remap_refuses_codes_outside_their_dictionary(dtype, code, shown):
    starts = _starts([4, 4])
    size, base = np.array([7, 2], np.int64), np.array([0, 7], np.int64)
    table = np.arange(9).astype(dtype)
    rows = np.array([0, 5, 6], np.int64)
    codes = np.array([1, 0, code], dtype)
    with pytest.raises(ValueError, match=f"column 'd' batch 1: code {shown} is outside its "
                                         "dictionary of 2 values"):
        _columns.remap_codes(codes, None, 0, rows, starts, None, 0, base, size, table, "d")


@pytest.mark.parametrize("args,error", [
    (dict(base=np.array([0, 8], np.int64)), ValueError),     # past the table's end
    (dict(size=np.array([-1, 2], np.int64)), ValueError),
    (dict(rows=np.array([0, 5, 8], np.int64)), IndexError),  # past the table's rows
    (dict(table=np.arange(9, dtype=np.int32)), TypeError),   # not the codes' width
    (dict(validity=np.zeros(0, np.uint8)), ValueError),
])
def test_remap_refuses_arguments_reaching_outside(args, error):
    kw = dict(codes=np.array([1, 0, 1], np.int16), validity=None, offset=0,
              rows=np.array([0, 5, 6], np.int64), starts=_starts([4, 4]), first=None, shift=0,
              base=np.array([0, 7], np.int64), size=np.array([7, 2], np.int64),
              table=np.arange(9, dtype=np.int16), name="d")
    kw.update(args)
    with pytest.raises(error):
        _columns.remap_codes(**kw)


def _dictionary_batches(per_file):
    # Dictionaries differ between batches (a stream's replacements) or
    # between files (each file one dictionary).
    rng = np.random.default_rng(5)
    batches = []
    for b in range(6):
        k = b // 2 if per_file else b
        words = pa.array([f"b{k}-{j}" if j % 2 else f"same{j}" for j in range(9)])
        codes = pa.array(rng.integers(0, 9, 400).astype(np.int32), mask=rng.random(400) < 0.1)
        batches.append(pa.record_batch({"d": pa.DictionaryArray.from_arrays(codes, words),
                                        "n": np.arange(400) + 400 * b}))
    return batches


def _decoded(t):
    return t.set_column(0, "d", t.column("d").cast(pa.string()))


@pytest.mark.parametrize("fmt", ["files", "stream"])
@pytest.mark.parametrize("codec", ["lz4", "zstd"])
def test_compressed_dictionaries_that_differ_equal_pyarrow(fmt, codec):
    batches = _dictionary_batches(fmt == "files")
    if fmt == "files":
        sources = [write_ipc(ipc.new_file, batches[k:k + 2], codec) for k in (0, 2, 4)]
    else:
        sources = write_ipc(ipc.new_stream, batches, codec)
    ref = pa.Table.from_batches(batches)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", UserWarning)
        f = tarnwick.open(sources, threads=3)
    rng = np.random.default_rng(6)
    with f:
        idx = rng.permutation(2400)
        assert f.take(idx).equals(ref.take(idx))
        assert f.take(idx, columns=["d"]).equals(ref.select(["d"]).take(idx))
        # Some batches, one batch, or batches of one dictionary: the codes
        # are those of the whole table's unified dictionary, as pyarrow's.
        for idx in (rng.integers(800, 1600, 300), np.array([2399, 5, 1200, 5]),
                    np.array([7]), np.arange(400, 800), np.array([], np.int64)):
            assert _decoded(f.take(idx)).equals(_decoded(ref.take(idx)))
            assert f.take(idx).equals(ref.take(idx))
            assert f.take(idx, columns=["d"]).equals(ref.select(["d"]).take(idx))
        with pytest.raises(IndexError):
            f.take([2400])
    # A first take of one batch, before any other was read.
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", UserWarning)
        g = tarnwick.open(sources)
    with g:
        assert g.take([1999, 1998]).equals(ref.take([1999, 1998]))


@pytest.mark.parametrize("nested", [False, True], ids=["top level", "in a list"])
@pytest.mark.parametrize("deltas", [False, True], ids=["replaced", "deltas"])
def test_compressed_stream_dictionaries_equal_pyarrow(nested, deltas):
    # Each batch sees the dictionaries of the batches before it, whichever
    # way its columns are read.
    words = [f"w{k}" for k in range(60)]
    batches = []
    for b in range(12):
        d = pa.DictionaryArray.from_arrays(pa.array((np.arange(30) * 7 + b) % (5 * (b + 1)),
                                                    pa.int16()), pa.array(words[:5 * (b + 1)]))
        col = pa.ListArray.from_arrays(np.arange(0, 31, 3, dtype=np.int32), d) if nested else d
        batches.append(pa.record_batch({"d": col, "n": np.arange(len(col)) + 100 * b}))
    sink = pa.BufferOutputStream()
    opts = ipc.IpcWriteOptions(compression="lz4", emit_dictionary_deltas=deltas)
    with ipc.new_stream(sink, batches[0].schema, options=opts) as w:
        for b in batches:
            w.write_batch(b)
    ref = ipc.open_stream(sink.getvalue()).read_all()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", UserWarning)
        f = tarnwick.open(sink.getvalue())
    with f:
        idx = np.random.default_rng(7).permutation(ref.num_rows)
        assert _decoded_all(f.take(idx)).equals(_decoded_all(ref.take(idx)))
        assert f.take(idx[:5], columns=["n"]).equals(ref.select(["n"]).take(idx[:5]))
        if not nested:
            # A take of a few batches codes its values as pyarrow's take of
            # the whole stream does.
            for part in (idx[:5], np.array([ref.num_rows - 1]), np.array([0, 1])):
                assert f.take(part).equals(ref.take(part))


def _decoded_all(t):
    return pa.table({n: c.cast(pa.list_(pa.string()) if pa.types.is_list(c.type) else
                               pa.string() if pa.types.is_dictionary(c.type) else c.type)
                     for n, c in zip(t.column_names, t.columns)})


def _per_file_reader(tmp_path, codes_type=pa.int16()):
    import pyarrow.feather as feather
    paths = []
    rng = np.random.default_rng(12)
    for k in range(3):
        codes = pa.array(rng.integers(0, 7, 50).astype(codes_type.to_pandas_dtype()),
                         mask=rng.random(50) < 0.2)
        t = pa.table({"d": pa.DictionaryArray.from_arrays(
            codes, pa.array([f"{k}-{j}" for j in range(7)]))})
        paths.append(str(tmp_path / f"p{k}.arrow"))
        feather.write_feather(t, paths[-1], compression="uncompressed")
    return tarnwick.open(paths)


def _remap_cases():
    base, size = np.array([0, 7, 14], np.int64), np.full(3, 7, np.int64)
    table = np.arange(21, dtype=np.int16)
    return [
        ("not a triple", (base, size), TypeError, "remap must be"),
        ("short base", (base[:2], size, table), ValueError, "an entry for each of 3"),
        ("table of another width", (base, size, table.astype(np.int32)), TypeError, "2 bytes"),
        ("table not integers", (base, size, table.astype(np.float16)), TypeError, "integers"),
        ("table swapped", (base, size, table.astype(">i2")), TypeError, "native"),
        ("past the table", (base + 1, size, table), ValueError, "batch 2: its dictionary"),
        ("negative size", (base, size - 8, table), ValueError, "batch 0: its dictionary"),
        ("base near 2^63", (np.array([0, 7, 2**63 - 3], np.int64), size, table), ValueError,
         "batch 2"),
    ]


@pytest.mark.parametrize("remap,error,match", [c[1:] for c in _remap_cases()],
                         ids=[c[0] for c in _remap_cases()])
def test_remap_tables_that_reach_outside_are_refused(tmp_path, remap, error, match):
    # Every table index the take's pass may form is checked when the node
    # is built, not per code.
    with _per_file_reader(tmp_path) as f:
        values = f._nodes[0].native.values
        with pytest.raises(error, match=match):
            _columns.Node("d", "dictionary", 3, values=values, dictionary=lambda: None,
                          remap=remap)


@pytest.mark.parametrize("codes_type", [pa.int8(), pa.uint8(), pa.int16(), pa.uint32(),
                                        pa.int64()], ids=str)
def test_taken_codes_map_through_the_node_tables(tmp_path, codes_type):
    # The pass against NumPy: code c of batch b becomes table[base[b] + c],
    # nulls 0, with a table that permutes the unified codes.
    with _per_file_reader(tmp_path, codes_type) as f:
        node = f._nodes[0].native
        rng = np.random.default_rng(13)
        base, size = np.array([0, 7, 14], np.int64), np.full(3, 7, np.int64)
        dtype = codes_type.to_pandas_dtype()
        table = rng.permutation(21).astype(dtype)
        words = pa.array([f"w{j}" for j in range(21)])
        ours = _columns.Node("d", "dictionary", 3, values=node.values,
                             validity=f._nodes[0].validity, dictionary=lambda: words,
                             remap=(base, size, table))
        schema = pa.schema([pa.field("d", pa.dictionary(codes_type, pa.string()))])
        plan = _columns.Columns(f._row_starts, [ours], schema)
        rows = rng.integers(0, 150, 400)
        got = plan.take(rows, 2).column(0)
        raw = pa.concat_arrays([pa.ipc.open_file(p).read_all().column(0).chunks[0].indices
                                for p in f.paths])
        valid = ~np.asarray(raw.is_null())
        codes = raw.fill_null(0).to_numpy().astype(np.int64)
        want = np.where(valid[rows], table[(rows // 50) * 7 + codes[rows]], 0)
        assert got.dictionary.equals(words)
        assert np.array_equal(np.asarray(got.is_null()), ~valid[rows])
        assert np.array_equal(got.indices.fill_null(0).to_numpy().astype(np.int64)[valid[rows]],
                              want[valid[rows]])


def test_dictionaries_differing_between_compressed_and_plain_files_equal_pyarrow():
    # Plain files' batches are at hand, compressed ones read on demand: the
    # unified dictionary spans both, whichever batches a take touches.
    rng = np.random.default_rng(14)
    batches = []
    for k in range(4):
        words = pa.array([f"{k % 2}-{j}" if j % 2 else f"s{j}" for j in range(9)])
        codes = pa.array(rng.integers(0, 9, 100).astype(np.int8), mask=rng.random(100) < 0.2)
        batches.append(pa.record_batch({"d": pa.DictionaryArray.from_arrays(codes, words),
                                        "n": np.arange(100) + 100 * k}))
    sources = [write_ipc(ipc.new_file, [b], codec)
               for b, codec in zip(batches, [None, "lz4", "zstd", None])]
    ref = pa.Table.from_batches(batches)
    with tarnwick.open(sources) as f:
        for idx in ([5], [150], [399, 0], range(100, 200), rng.integers(0, 400, 50), []):
            idx = np.array(idx, np.int64)
            assert f.take(idx).equals(ref.take(idx))
            assert f.take(idx, columns=["d"]).equals(ref.select(["d"]).take(idx))
