# Argument validation of the _gather module, included into _gather.pyx.
# Every check runs with the interpreter lock held, before any kernel runs,
# and raises the exception and message the function's contract names.

cdef extern from *:
    # The descriptor flag NumPy sets for dtypes holding object references
    # anywhere in them (object dtype, or a structured dtype with an object field).
    enum: NPY_ITEM_HASOBJECT


# The messages, each written once: the checks that read the arrays' Python
# attributes and the guard that reads their C structures raise the same text.

cdef str _contiguity_message(object name):
    return f"{str(name)} must be C-contiguous; pass np.ascontiguousarray({str(name)})."


cdef str _dtype_message(str name, str wanted, object dtype):
    return f"{name} must be {wanted}; got {str(dtype)}."


cdef str _record_dtype_message():
    return "record index arrays must be int64."


cdef str _count_message():
    return "output length does not match the mask's selected count."


cdef str _mismatch_message(object source_dtype, object output_dtype):
    return (f"source dtype {str(source_dtype)} does not match output dtype "
            f"{str(output_dtype)}.")


cdef cnp.ndarray _array(object value, str name):
    # The array check of every array parameter, made in the function's body
    # (not by a typed parameter) so that the exception carries the function's
    # traceback entry like every other.
    if not cnp.PyArray_Check(value):
        raise TypeError(f"Argument '{name}' has incorrect type "
                        f"(expected numpy.ndarray, got {type(value).__name__})")
    return <cnp.ndarray>value


cdef int _require_no_arguments(str function, tuple args, dict kwargs) except -1:
    # The functions without parameters accept *args and **kwargs only so that
    # refusing them happens inside the function, with its traceback entry.
    if args:
        raise TypeError(f"{function}() takes no arguments ({len(args)} given)")
    if kwargs:
        raise TypeError(f"{function}() takes no keyword arguments")
    return 0


cdef int _require_int64(object arr, str name) except -1:
    if arr.dtype != np.int64:
        raise TypeError(_dtype_message(name, "int64", arr.dtype))
    return 0


cdef int _require_int32(object arr, str name) except -1:
    if arr.dtype != np.int32:
        raise TypeError(_dtype_message(name, "int32", arr.dtype))
    return 0


cdef int _require_output_len(cnp.ndarray output, int64_t expected, str name) except -1:
    cdef int64_t got = cnp.PyArray_DIM(output, 0)
    if got != expected:
        raise ValueError(f"output length {got} does not match {name} length {expected}.")
    return 0


cdef int _require_record_arrays(object record_starts_rows, object record_starts_bytes,
                                object n_rows_per_record) except -1:
    if (record_starts_rows.dtype != np.int64 or record_starts_bytes.dtype != np.int64
            or n_rows_per_record.dtype != np.int64):
        raise TypeError(_record_dtype_message())
    return 0


cdef int64_t _len0(cnp.ndarray arr) except -1:
    # shape[0], with Python's own error for a 0-d array rather than a read
    # past its (empty) shape.
    if cnp.PyArray_NDIM(arr) == 0:
        raise IndexError("tuple index out of range")
    return cnp.PyArray_DIM(arr, 0)


cdef int64_t _require_record_lengths(cnp.ndarray record_starts_rows,
                                     cnp.ndarray record_starts_bytes,
                                     cnp.ndarray n_rows_per_record) except -1:
    # Returns the record count.
    cdef int64_t n_records = _len0(record_starts_bytes)
    if _len0(n_rows_per_record) != n_records:
        raise ValueError("n_rows_per_record length must match record count.")
    if _len0(record_starts_rows) != n_records + 1:
        raise ValueError("record_starts_rows length must be n_records + 1.")
    return n_records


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
    return prefetch_distance if prefetch_distance >= 0 else exported.kDefaultPrefetchDistance


cdef inline const int64_t* _i64(cnp.ndarray arr) noexcept nogil:
    return <const int64_t*>cnp.PyArray_DATA(arr)


# ---------------------------------------------------------------------------
# The checks below go beyond the argument contract: they keep every read and
# write inside the arrays the caller handed over.  They run after all the
# specified checks, in one order in every function (docs/architecture.md,
# "The order of the checks"): the element size, then _require_sound on the
# arrays' C structures (dtypes and element sizes, C-contiguity, lengths,
# plain data, writeable outputs, no written array sharing bytes with
# another), then the values (bins that fit 32 bits, the layout, slice or
# range rows, the range's room in output).
#
# The specified checks read attributes, which an ndarray subclass may
# override and which run Python code (a rebound _require_c_contiguous or np
# among it).  From _require_sound on nothing reads a Python attribute, runs
# Python code or creates a Python object (except to raise) until the kernel
# returns, so what the guard saw is what the kernel is handed.  The guard
# raises the specified checks' own messages, naming the real dtype; a
# disagreement can change which message a call gets, never what the kernel
# touches.
# ---------------------------------------------------------------------------

# What the kernel does with an array, and so what the guard requires of it.
cdef enum Role:
    ROLE_SOURCE   # bytes read from its base address: plain data
    ROLE_OUTPUT   # written: plain data, writeable
    ROLE_INT64    # int64 elements, refused under its own name
    ROLE_RECORD   # int64 elements of a record index array
    ROLE_INT32    # int32 elements (bins, written or read; the CPU list)
    ROLE_BOOL     # one bool per element (the mask)


cdef struct Operand:
    PyObject* array    # borrowed: the function holds its arguments
    const char* name   # the parameter's name
    Role role
    bint written
    int64_t count      # the elements the kernel addresses; -1: only its bytes
    int64_t width      # the element size the kernel assumes; 0: any


# The arrays of one call, in parameter order: at most source, indices,
# output, bins and the three record arrays.
cdef struct Operands:
    Operand at[8]
    int n
    bint like_source   # gather: the output's dtype must be the source's (at[0])


cdef inline void _begin(Operands* ops, bint like_source) noexcept:
    ops.n = 0
    ops.like_source = like_source


cdef inline void _operand(Operands* ops, cnp.ndarray arr, const char* name, Role role,
                          bint written, int64_t count, int64_t width) noexcept:
    cdef Operand* op = &ops.at[ops.n]
    op.array = <PyObject*>arr
    op.name = name
    op.role = role
    op.written = written
    op.count = count
    op.width = width
    ops.n += 1


cdef inline bint _holds(cnp.ndarray arr, int type_num):
    # NumPy's dtype equality, on the array's own descriptor; the common case
    # (the type itself, in native order) without the call.
    cdef cnp.dtype descr = arr.descr
    if descr.type_num == type_num and descr.byteorder != b'>':
        return True
    return cnp.PyArray_EquivTypes(descr, cnp.PyArray_DescrFromType(type_num))


cdef int _guard_dtype(const Operand* op, Operands* ops) except -1:
    cdef cnp.ndarray arr = <cnp.ndarray>op.array
    if op.role == ROLE_INT64 and not _holds(arr, cnp.NPY_INT64):
        raise TypeError(_dtype_message(op.name.decode("ascii"), "int64", arr.descr))
    if op.role == ROLE_RECORD and not _holds(arr, cnp.NPY_INT64):
        raise TypeError(_record_dtype_message())
    if op.role == ROLE_INT32 and not _holds(arr, cnp.NPY_INT32):
        raise TypeError(_dtype_message(op.name.decode("ascii"), "int32", arr.descr))
    if op.role == ROLE_BOOL and not _holds(arr, cnp.NPY_BOOL):
        raise TypeError(_dtype_message(op.name.decode("ascii"), "bool", arr.descr))
    cdef cnp.ndarray source
    if op.role == ROLE_OUTPUT and ops.like_source:
        source = <cnp.ndarray>ops.at[0].array
        if not cnp.PyArray_EquivTypes(source.descr, arr.descr):
            raise TypeError(_mismatch_message(source.descr, arr.descr))
    # The element size was read from the dtype attribute, as the contract
    # says; the kernel gets it only where the array's own descriptor agrees.
    if op.width > 0 and cnp.PyArray_ITEMSIZE(arr) != op.width:
        raise TypeError(
            f"{op.name.decode('ascii')} holds elements of {cnp.PyArray_ITEMSIZE(arr)} bytes "
            f"({str(arr.descr)}), not the {op.width} its dtype attribute reported; pass an "
            "array whose dtype attribute is its dtype, and that nothing modifies during the "
            "call.")
    return 0


cdef int _guard_shape(const Operand* op) except -1:
    cdef cnp.ndarray arr = <cnp.ndarray>op.array
    # Lengths are read from the C structure, so only Python code run by the
    # checks since (a subclass's attribute, a rebound module name) can have
    # reshaped an array after its length was taken for the kernel.
    if op.count >= 0 and (cnp.PyArray_NDIM(arr) != 1 or cnp.PyArray_DIM(arr, 0) != op.count):
        raise ValueError(
            f"{op.name.decode('ascii')} changed shape during the call; pass arrays that "
            "nothing modifies while the call runs.")
    return 0


cdef inline bint _shares_bytes(cnp.ndarray a, cnp.ndarray b) noexcept:
    # Exact for C-contiguous arrays, whose bytes are one run; an empty array
    # shares nothing.
    cdef uintptr_t a0 = <uintptr_t>cnp.PyArray_DATA(a)
    cdef uintptr_t b0 = <uintptr_t>cnp.PyArray_DATA(b)
    cdef uintptr_t a_len = <uintptr_t>cnp.PyArray_NBYTES(a)
    cdef uintptr_t b_len = <uintptr_t>cnp.PyArray_NBYTES(b)
    return a_len != 0 and b_len != 0 and a0 < b0 + b_len and b0 < a0 + a_len


cdef int _require_sound(Operands* ops) except -1:
    # The guard, over the call's arrays: dtypes and element sizes, contiguity,
    # lengths, plain data, writeable outputs, then no written array sharing
    # bytes with another.
    cdef int i, j
    cdef Operand* op
    cdef cnp.ndarray arr
    for i in range(ops.n):
        _guard_dtype(&ops.at[i], ops)
    for i in range(ops.n):
        if not cnp.PyArray_IS_C_CONTIGUOUS(<cnp.ndarray>ops.at[i].array):
            raise ValueError(_contiguity_message(ops.at[i].name.decode("ascii")))
    for i in range(ops.n):
        _guard_shape(&ops.at[i])
    for i in range(ops.n):
        op = &ops.at[i]
        arr = <cnp.ndarray>op.array
        if ((op.role == ROLE_SOURCE or op.role == ROLE_OUTPUT)
                and cnp.PyDataType_FLAGS(arr.descr) & NPY_ITEM_HASOBJECT):
            raise TypeError(
                f"{op.name.decode('ascii')} dtype {str(arr.descr)} holds object references; "
                "only plain data can be copied by the kernels.")
    for i in range(ops.n):
        op = &ops.at[i]
        if op.written and not cnp.PyArray_ISWRITEABLE(<cnp.ndarray>op.array):
            raise ValueError(f"{op.name.decode('ascii')} is read-only; pass a writeable array.")
    for i in range(ops.n):
        for j in range(i + 1, ops.n):
            if ((ops.at[i].written or ops.at[j].written)
                    and _shares_bytes(<cnp.ndarray>ops.at[i].array, <cnp.ndarray>ops.at[j].array)):
                _raise_overlap(&ops.at[i], &ops.at[j])
    return 0


cdef int _raise_overlap(const Operand* a, const Operand* b) except -1:
    # The written array first; of two written ones, the earlier parameter.
    if not a.written:
        a, b = b, a
    raise ValueError(
        f"{a.name.decode('ascii')} overlaps {b.name.decode('ascii')} in memory; an array "
        "the call writes must not share bytes with another of its arrays.")


cdef int _require_kernel_size(int itemsize, bint long_size_message) except -1:
    # The element size a kernel would refuse, refused before the layout
    # checks that need it.
    if itemsize != 1 and itemsize != 2 and itemsize != 4 and itemsize != 8:
        _check_status(exported.kUnsupportedSize, NULL, itemsize, long_size_message)
    return 0


cdef int _require_bins_fit(int64_t n_records) except -1:
    if n_records > 2147483647:
        raise ValueError(
            f"a store of {n_records} records does not fit 32-bit record bins.")
    return 0


cdef int _require_slice_rows(int64_t first, int64_t last, int64_t total) except -1:
    # Slice rows move monotonically, so the first and the last bound every row.
    # It runs after the guard, so it creates no Python object unless it
    # raises: no collection, and no finalizer, runs before the kernel.
    cdef int64_t row = first
    if 0 <= first < total:
        row = last
        if 0 <= last < total:
            return 0
    raise IndexError(f"slice row {row} is out of bounds for a store of {total} rows")


cdef int64_t _store_rows(cnp.ndarray record_starts_rows, int64_t n_records) except? -1:
    # The store's row count, the last entry of record_starts_rows, for the
    # mask's length check, which comes before the guard: the read checks for
    # itself, from the array's C structure, what it relies on.
    cdef Operands ops
    _begin(&ops, False)
    _operand(&ops, record_starts_rows, "record_starts_rows", ROLE_RECORD, False, n_records + 1, 0)
    _guard_dtype(&ops.at[0], &ops)
    _guard_shape(&ops.at[0])
    return checked.load_int64(<const int64_t*>cnp.PyArray_GETPTR1(record_starts_rows, n_records))


cdef int64_t _take_record_layout(checked.RecordLayout* layout, cnp.ndarray source,
                                 cnp.ndarray record_starts_rows, cnp.ndarray record_starts_bytes,
                                 cnp.ndarray n_rows_per_record, int64_t col_prefix_bytes,
                                 int64_t itemsize) except -1:
    # Fills the layout from the record arrays, which have passed their dtype,
    # length and contiguity checks, and returns the store's row count.  Only
    # the first start is checked here: the kernels check each record a call
    # uses where they use it (a damaged one is a refusal, _raise_refusal), so
    # a call costs what it touches, not what the store holds.
    layout.starts_rows = _i64(record_starts_rows)
    layout.starts_bytes = _i64(record_starts_bytes)
    layout.rows = _i64(n_rows_per_record)
    layout.n_records = cnp.PyArray_DIM(record_starts_bytes, 0)
    layout.prefix = col_prefix_bytes
    layout.source_bytes = cnp.PyArray_NBYTES(source)
    cdef int64_t first = checked.load_int64(layout.starts_rows)
    if first != 0:
        raise ValueError(f"record_starts_rows must start at 0; got {first}.")
    return checked.load_int64(layout.starts_rows + layout.n_records)


cdef int _take_uniform_layout(checked.UniformLayout* layout, cnp.ndarray source,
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
    if not checked.validate_uniform(layout[0], itemsize, nbytes):
        raise ValueError(
            "uniform layout places column bytes outside the source of "
            f"{nbytes} bytes (or overflows 64-bit arithmetic).")
    return 0
