"""Random Arrow tables of every type the reader serves, and IPC files cut
into batches, for the reader's tests."""
import numpy as np
import pyarrow as pa
import pyarrow.ipc as ipc
from hypothesis import strategies as st

# Fixed-width types are filled with random bytes (floats with normal values,
# so that NaN payloads never meet an equality check).
FIXED = [pa.int8(), pa.int16(), pa.int32(), pa.int64(), pa.uint8(), pa.uint16(), pa.uint32(),
         pa.uint64(), pa.float16(), pa.float32(), pa.float64(), pa.date32(), pa.date64(),
         pa.timestamp("us", tz="UTC"), pa.time32("ms"), pa.time64("ns"), pa.duration("s"),
         pa.month_day_nano_interval(), pa.decimal32(7, 2), pa.decimal64(15, 3),
         pa.decimal128(30, 4), pa.decimal256(60, 5), pa.binary(3), pa.binary(16),
         pa.binary(1)]
VARWIDTH = [pa.string(), pa.binary(), pa.large_string(), pa.large_binary()]
LEAVES = FIXED + VARWIDTH + [pa.bool_(), pa.null(), pa.dictionary(pa.int8(), pa.string()),
                             pa.dictionary(pa.int32(), pa.int64())]


def types(max_depth=2):
    """A strategy for column types: leaves, and lists, large lists, fixed-size
    lists, structs and maps of them."""
    leaves = st.sampled_from(LEAVES)

    def nest(children):
        return st.one_of(
            children.map(pa.list_),
            children.map(pa.large_list),
            st.tuples(children, st.integers(1, 3)).map(lambda a: pa.list_(a[0], a[1])),
            st.lists(children, min_size=1, max_size=3).map(
                lambda ts: pa.struct([(f"f{i}", t) for i, t in enumerate(ts)])),
            st.tuples(st.sampled_from([pa.string(), pa.int32()]), children).map(
                lambda a: pa.map_(a[0], a[1])),
        )

    return st.recursive(leaves, nest, max_leaves=4 if max_depth > 1 else 1)


def validity(rng, n, null_p):
    return rng.random(n) < null_p if null_p > 0 else None


def _pa_mask(mask):
    return pa.array(mask) if mask is not None else None


def random_array(t, n, rng, null_p=0.2):
    """n random values of type t, nulls at every level with probability null_p."""
    mask = validity(rng, n, null_p)
    if pa.types.is_null(t):
        return pa.nulls(n)
    if pa.types.is_boolean(t):
        return pa.array(rng.random(n) < 0.5, t, mask=mask)
    if pa.types.is_floating(t):
        return pa.array(rng.standard_normal(n).astype(t.to_pandas_dtype()), t, mask=mask)
    if pa.types.is_dictionary(t):
        dictionary = pa.array(np.unique(rng.integers(0, 1000, 12)), pa.int64()).cast(
            t.value_type) if not pa.types.is_string(t.value_type) else pa.array(
                [f"v{k}" for k in range(12)])
        indices = pa.array(rng.integers(0, len(dictionary), n).astype(
            t.index_type.to_pandas_dtype()), t.index_type, mask=mask)
        return pa.DictionaryArray.from_arrays(indices, dictionary)
    if t in VARWIDTH:
        lengths = rng.integers(0, 9, n)
        values = [bytes(rng.integers(97, 123, k, dtype=np.uint8)) for k in lengths]
        if pa.types.is_string(t) or pa.types.is_large_string(t):
            values = [v.decode() for v in values]
        return pa.array([None if mask is not None and mask[i] else v
                         for i, v in enumerate(values)], t)
    if pa.types.is_struct(t):
        children = [random_array(t.field(i).type, n, rng, null_p) for i in range(t.num_fields)]
        return pa.StructArray.from_arrays(children, fields=list(t), mask=_pa_mask(mask))
    if pa.types.is_fixed_size_list(t):
        values = random_array(t.value_type, n * t.list_size, rng, null_p)
        return pa.FixedSizeListArray.from_arrays(values, type=t, mask=_pa_mask(mask))
    if pa.types.is_list(t) or pa.types.is_large_list(t) or pa.types.is_map(t):
        lengths = rng.integers(0, 4, n)
        if mask is not None:
            lengths[mask] = 0
        offsets = np.concatenate([[0], np.cumsum(lengths)])
        total = int(offsets[-1])
        if pa.types.is_map(t):
            keys = random_array(t.key_type, total, rng, 0)
            items = random_array(t.item_type, total, rng, null_p)
            return pa.MapArray.from_arrays(pa.array(offsets, pa.int32()), keys, items, type=t,
                                           mask=_pa_mask(mask))
        values = random_array(t.value_type, total, rng, null_p)
        cls = pa.ListArray if pa.types.is_list(t) else pa.LargeListArray
        width = pa.int32() if pa.types.is_list(t) else pa.int64()
        return cls.from_arrays(pa.array(offsets, width), values, type=t,
                               mask=_pa_mask(mask))
    width = t.bit_width // 8
    raw = rng.integers(0, 256, n * width, dtype=np.uint8)
    bitmap = None if mask is None else pa.py_buffer(np.packbits(~mask, bitorder="little"))
    return pa.Array.from_buffers(t, n, [bitmap, pa.py_buffer(raw)],
                                 null_count=-1 if mask is not None else 0)


def random_table(column_types, n, rng, null_p=0.2, metadata=None):
    fields = [pa.field(f"c{i}", t, metadata={"i": str(i)}) for i, t in enumerate(column_types)]
    arrays = [random_array(t, n, rng, null_p) for t in column_types]
    return pa.Table.from_arrays(arrays, schema=pa.schema(fields, metadata=metadata))


def write_batches(path, table, cuts, sliced=False):
    """Writes table in batches ending at the sorted row numbers `cuts` (empty
    batches where cuts repeat).  With sliced, batches are slices of the whole
    table (the writer truncates their buffers and shifts their bitmaps);
    otherwise each is copied into fresh buffers first."""
    whole = pa.RecordBatch.from_arrays([c.combine_chunks() for c in table.columns],
                                       schema=table.schema)
    bounds = [0] + sorted(cuts) + [table.num_rows]
    with ipc.new_file(path, table.schema) as w:
        for lo, hi in zip(bounds[:-1], bounds[1:]):
            batch = whole.slice(lo, hi - lo)
            if not sliced:
                batch = pa.RecordBatch.from_arrays([pa.concat_arrays([c]) for c in batch.columns],
                                                   schema=table.schema)
            w.write_batch(batch)
    return path


def reference(path):
    """pyarrow's own whole-file table: what every take must equal."""
    with pa.OSFile(str(path)) as source:
        return ipc.open_file(source).read_all()


def write_ipc(new, batches, codec):
    """The bytes of an IPC file (new=ipc.new_file) or stream (ipc.new_stream)
    of batches, compressed by codec (None: not)."""
    sink = pa.BufferOutputStream()
    with new(sink, batches[0].schema, options=ipc.IpcWriteOptions(compression=codec)) as w:
        for b in batches:
            w.write_batch(b)
    return sink.getvalue()
