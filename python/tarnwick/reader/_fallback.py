"""Takes of the column types the kernels do not serve, through pyarrow.

pyarrow has no take for view types (string_view, binary_view) nor for run-end
encoded arrays: those are taken as their plain equivalents and converted
back.  The kernels serve view columns themselves, and lists and structs of
them; views reach this module only inside a type the kernels do not serve
(a union, an extension type), at the cost of a cast of the whole column per
take.  A type none of this can take is refused when the file is opened,
never at every take.  A result never points into a file's bytes: pyarrow's
take may pass a buffer through (a dictionary, the data buffers of views),
and such a result is copied, so that it stays readable after the reader is
closed or the file is truncated.
"""


class Untakeable(ValueError):
    """A column type that neither the kernels nor pyarrow can take."""


def _plain(pa, t):
    """t with view types replaced by their large equivalents, or t itself."""
    # pyarrow before 16 has no view types.
    if getattr(pa.types, "is_string_view", lambda t: False)(t):
        return pa.large_string()
    if getattr(pa.types, "is_binary_view", lambda t: False)(t):
        return pa.large_binary()
    if pa.types.is_list(t) or pa.types.is_large_list(t) or pa.types.is_fixed_size_list(t):
        inner = _plain(pa, t.value_type)
        if inner == t.value_type:
            return t
        field = t.value_field.with_type(inner)
        if pa.types.is_fixed_size_list(t):
            return pa.list_(field, t.list_size)
        return pa.large_list(field) if pa.types.is_large_list(t) else pa.list_(field)
    if pa.types.is_struct(t):
        fields = [t.field(i) for i in range(t.num_fields)]
        plain = [f.with_type(_plain(pa, f.type)) for f in fields]
        return t if plain == fields else pa.struct(plain)
    return t


def take(pa, column, indices):
    """column (an Array or ChunkedArray) at indices (a pyarrow integer
    array), of column's own type."""
    t = column.type
    if pa.types.is_run_end_encoded(t):
        import pyarrow.compute as pc
        decoded = _chunks(pa, column, pc.run_end_decode)
        return pc.run_end_encode(take(pa, decoded, indices), run_end_type=t.run_end_type)
    plain = _plain(pa, t)
    if plain != t:
        return column.cast(plain).take(indices).cast(t)
    return column.take(indices)


def _chunks(pa, column, f):
    if isinstance(column, pa.ChunkedArray):
        return pa.chunked_array([f(c) for c in column.chunks], column.type.value_type)
    return f(column)


def check(pa, name, column):
    """Raise Untakeable unless take() serves column (a sample of a batch)."""
    try:
        take(pa, column.slice(0, min(len(column), 1)), pa.array([0] * min(len(column), 1),
                                                               pa.int64()))
    except pa.ArrowNotImplementedError as e:
        raise Untakeable(f"column {name!r} of type {column.type} can be taken neither by the "
                         f"gather kernels nor by pyarrow ({e}); cast it to a plain type when "
                         "writing the file") from e


def detached(pa, array, sources):
    """array, copied when any of its buffers lies in one of sources."""
    if isinstance(array, pa.ChunkedArray):
        return pa.chunked_array([detached(pa, c, sources) for c in array.chunks], array.type)
    spans = [(s.address, s.address + s.size) for s in sources]
    if not any(lo <= b.address < hi for b in _buffers(array) for lo, hi in spans):
        return array
    sink = pa.BufferOutputStream()
    batch = pa.record_batch([array], names=["c"])
    with pa.ipc.new_stream(sink, batch.schema) as w:
        w.write_batch(batch)
    return pa.ipc.open_stream(sink.getvalue()).read_next_batch().column(0)


def _buffers(array):
    out = [b for b in array.buffers() if b is not None]
    dictionary = getattr(array, "dictionary", None)
    if dictionary is not None:
        out += _buffers(dictionary)
    return out
