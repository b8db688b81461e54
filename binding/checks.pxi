# Argument validation of the _gather module, included into _gather.pyx.
# Every check runs with the interpreter lock held, before any kernel runs,
# and raises the exception and message the function's contract names.

cdef int _require_1d(tuple arrays, str message) except -1:
    for a in arrays:
        if not isinstance(a, cnp.ndarray):
            raise TypeError(f"expected numpy.ndarray, got {type(a).__name__}")
        if cnp.PyArray_NDIM(<cnp.ndarray>a) != 1:
            raise ValueError(message)
    return 0


cdef int _require_int64(object arr, str name) except -1:
    if arr.dtype != np.int64:
        raise TypeError(f"{name} must be int64; got {str(arr.dtype)}.")
    return 0


cdef int _require_int32(object arr, str name) except -1:
    if arr.dtype != np.int32:
        raise TypeError(f"{name} must be int32; got {str(arr.dtype)}.")
    return 0


cdef int _require_output_len(cnp.ndarray output, int64_t expected, str name) except -1:
    cdef int64_t got = cnp.PyArray_DIM(output, 0)
    if got != expected:
        raise ValueError(f"output length {got} does not match {name} length {expected}.")
    return 0


cdef int _require_record_arrays(object rsr, object rsb, object nrr) except -1:
    if rsr.dtype != np.int64 or rsb.dtype != np.int64 or nrr.dtype != np.int64:
        raise TypeError("record index arrays must be int64.")
    return 0


cdef int64_t _len0(cnp.ndarray arr) except -1:
    # shape[0], with Python's own error for a 0-d array rather than a read
    # past its (empty) shape.
    if cnp.PyArray_NDIM(arr) == 0:
        raise IndexError("tuple index out of range")
    return cnp.PyArray_DIM(arr, 0)


cdef int _require_record_lengths(cnp.ndarray rsr, cnp.ndarray rsb, cnp.ndarray nrr) except -1:
    cdef int64_t n_records = _len0(rsb)
    if _len0(nrr) != n_records:
        raise ValueError("n_rows_per_record length must match record count.")
    if _len0(rsr) != n_records + 1:
        raise ValueError("record_starts_rows length must be n_records + 1.")
    return 0


cdef tuple _record_pairs(cnp.ndarray rsr, cnp.ndarray rsb, cnp.ndarray nrr):
    # The record arrays' entries of a contiguity check, in parameter order.
    return (("record_starts_rows", rsr), ("record_starts_bytes", rsb),
            ("n_rows_per_record", nrr))


cdef int _require_uniform_scalars(int64_t rows_per_record, int64_t n_records,
                                  int64_t last_record_rows) except -1:
    if rows_per_record < 1:
        raise ValueError("rows_per_record must be positive.")
    if n_records < 1:
        raise ValueError("n_records must be positive.")
    if last_record_rows < 1 or last_record_rows > rows_per_record:
        raise ValueError("last_record_rows must be in [1, rows_per_record].")
    return 0


cdef object _int_object(object value, str name):
    # Exact ints pass; other numbers go through int(); anything else is refused.
    if type(value) is int:
        return value
    if not PyNumber_Check(value):
        raise TypeError(
            f"{name} must be an integer; got {type(value).__name__}.")
    return int(value)


cdef inline int64_t _prefetch(Py_ssize_t prefetch_distance) noexcept:
    return prefetch_distance if prefetch_distance >= 0 else tw.kDefaultPrefetchDistance


cdef inline const int64_t* _i64(cnp.ndarray arr) noexcept nogil:
    return <const int64_t*>cnp.PyArray_DATA(arr)


# The checks below go beyond the argument contract: they keep every read and
# write inside the arrays the caller handed over.

cdef int _require_plain(cnp.ndarray arr, str name) except -1:
    if arr.dtype.hasobject:
        raise TypeError(
            f"{name} dtype {str(arr.dtype)} holds object references; "
            "only plain data can be copied by the kernels.")
    return 0


cdef int _require_writeable(cnp.ndarray arr, str name) except -1:
    if not cnp.PyArray_ISWRITEABLE(arr):
        raise ValueError(f"{name} is read-only; pass a writeable array.")
    return 0


cdef int _require_plain_io(cnp.ndarray source, cnp.ndarray output) except -1:
    # What every kernel reads and writes must be plain data, and the output
    # must be writeable.
    _require_plain(source, "source")
    _require_plain(output, "output")
    _require_writeable(output, "output")
    return 0


cdef int _require_kernel_size(int itemsize, Kernel kernel) except -1:
    # The element size a kernel would refuse, refused before the layout
    # checks that need it.
    if itemsize != 1 and itemsize != 2 and itemsize != 4 and itemsize != 8:
        _check_status(tw.kUnsupportedSize, NULL, itemsize, kernel)
    return 0


cdef int _require_bins_fit(int64_t n_records) except -1:
    if n_records > 2147483647:
        raise ValueError(
            f"a store of {n_records} records does not fit 32-bit record bins.")
    return 0


cdef int _require_slice_rows(int64_t first, int64_t last, int64_t total) except -1:
    # Slice rows move monotonically, so the first and the last bound every row.
    for row in (first, last):
        if row < 0 or row >= total:
            raise IndexError(f"slice row {row} is out of bounds for a store of {total} rows")
    return 0


cdef int64_t _take_record_layout(tc.RecordLayout* layout, cnp.ndarray source, cnp.ndarray rsr,
                                 cnp.ndarray rsb, cnp.ndarray nrr, int64_t col_prefix_bytes,
                                 int64_t itemsize) except -1:
    # Fills the layout from the record arrays, which have passed their dtype,
    # length and contiguity checks, and returns the store's row count.  Only
    # the first start is checked here: the kernels check each record a call
    # uses where they use it (a damaged one is a refusal, _raise_refusal), so
    # a call costs what it touches, not what the store holds.
    layout.starts_rows = _i64(rsr)
    layout.starts_bytes = _i64(rsb)
    layout.rows = _i64(nrr)
    layout.n_records = cnp.PyArray_DIM(rsb, 0)
    layout.prefix = col_prefix_bytes
    layout.source_bytes = cnp.PyArray_NBYTES(source)
    cdef int64_t first = tc.load_int64(layout.starts_rows)
    if first != 0:
        raise ValueError(f"record_starts_rows must start at 0; got {first}.")
    return tc.load_int64(layout.starts_rows + layout.n_records)


cdef int _take_uniform_layout(tc.UniformLayout* layout, cnp.ndarray source,
                              int64_t rows_per_record, int64_t record_stride_bytes,
                              int64_t first_body_offset, int64_t n_records,
                              int64_t last_record_rows, int64_t col_prefix_bytes,
                              int64_t itemsize) except -1:
    # Fills the layout from the scalars, which have passed their range checks,
    # and refuses one that places column bytes outside source.
    layout.rows_per_record = rows_per_record
    layout.record_stride_bytes = record_stride_bytes
    layout.first_body_offset = first_body_offset
    layout.n_records = n_records
    layout.last_record_rows = last_record_rows
    layout.col_prefix_bytes = col_prefix_bytes
    cdef int64_t nbytes = cnp.PyArray_NBYTES(source)
    if not tc.validate_uniform(layout[0], itemsize, nbytes):
        raise ValueError(
            "uniform layout places column bytes outside the source of "
            f"{nbytes} bytes (or overflows 64-bit arithmetic).")
    return 0
