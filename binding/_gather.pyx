# cython: language_level=3, binding=True, annotation_typing=False, embedsignature=False
# distutils: language = c++
"""Gather kernels of the tarnwick column store.

The kernels are templated on element size (1, 2, 4 or 8 bytes), not on the
NumPy dtype kind: one set of four instances per kernel serves every
fixed-width numeric dtype, fixed-width byte and Unicode strings, datetime64
and timedelta64 -- any dtype whose itemsize is one of the four sizes.

Each function wraps one kernel: the single-record pair gather / gather_bytes
(with the alias gather_into); the multi-record range, strided, sorted and
unsorted kernels; the record-bin reuse and uniform-layout families; and the
boolean-mask kernel.  The function docstrings state the caller contracts; the
kernel design is documented in the kernel header include/tarnwick/gather and
the measurements behind each kernel in the benchmark document.

Contracts shared by every entry point:

- Arrays handed to the kernels as pointers must be C-contiguous; the module
  validates this (the view layer normalises fancy selectors with
  np.ascontiguousarray).
- Output buffers are allocated by the caller and filled in place; no entry
  point allocates.  Outputs must be writeable, and dtypes holding object
  references are refused.
- thread_cap (int, default 0): the most OpenMP threads a call may use; 0
  means the OpenMP maximum.  Kernels run serially below their internal
  parallel threshold.
- prefetch_distance (int, default -1): the software-prefetch look-ahead in
  elements.  A value above 0 prefetches that many iterations ahead, 0
  disables prefetching (useful when the source is cache-resident), and a
  negative value selects the compiled default that
  default_prefetch_distance() returns.
- No Python input reads or writes outside the arrays it was given:
  selectors, record layouts and bins are checked, and a value that would
  leave an array raises IndexError or ValueError instead.
"""

cimport numpy as cnp
from libc.stdint cimport int32_t, int64_t, uint8_t, uint64_t
from cpython.number cimport PyNumber_Check

cimport tarnwick_gather as tw

import numpy as np

cnp.import_array()


# ---------------------------------------------------------------------------
# Shared validation helpers.  Each raises with the interpreter lock held and
# before any kernel runs.
# ---------------------------------------------------------------------------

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


cdef int _require_kernel_size(int itemsize, bint long_message) except -1:
    if itemsize != 1 and itemsize != 2 and itemsize != 4 and itemsize != 8:
        _raise_status(tw.kUnsupportedSize, itemsize, long_message)
    return 0


cdef int _require_bins_fit(int64_t n_records) except -1:
    if n_records > 2147483647:
        raise ValueError(
            f"a store of {n_records} records does not fit 32-bit record bins.")
    return 0


cdef inline const int64_t* _i64(cnp.ndarray arr) noexcept nogil:
    return <const int64_t*>cnp.PyArray_DATA(arr)


cdef inline int64_t _prefetch(Py_ssize_t prefetch_distance) noexcept:
    return prefetch_distance if prefetch_distance >= 0 else tw.kDefaultPrefetchDistance


cdef int64_t _require_layout(cnp.ndarray source, cnp.ndarray rsr, cnp.ndarray rsb,
                             cnp.ndarray nrr, int64_t col_prefix_bytes,
                             int64_t itemsize) except -1:
    # The record layout must agree with itself and keep the column inside
    # source.  Returns the store's row count.
    cdef int64_t n_records = cnp.PyArray_DIM(rsb, 0)
    cdef int64_t nbytes = cnp.PyArray_NBYTES(source)
    cdef int64_t r = 0
    cdef const int64_t* starts = _i64(rsr)
    cdef const int64_t* rows = _i64(nrr)
    cdef int fault
    with nogil:
        fault = tw.validate_layout(starts, _i64(rsb), rows, n_records, col_prefix_bytes,
                                itemsize, nbytes, &r)
    if fault == tw.kFirstStartNotZero:
        raise ValueError(f"record_starts_rows must start at 0; got {starts[0]}.")
    if fault == tw.kNegativeRows:
        raise ValueError(f"n_rows_per_record[{r}] is negative ({rows[r]}).")
    if fault == tw.kStartsDisagree:
        raise ValueError(
            f"record_starts_rows disagrees with n_rows_per_record at record {r}: "
            f"{starts[r]} + {rows[r]} != {starts[r + 1]}.")
    if fault == tw.kRunOutsideSource:
        raise ValueError(
            f"record {r} places column bytes outside the source of {nbytes} bytes.")
    return starts[n_records]


cdef int _require_uniform(cnp.ndarray source, int64_t rows_per_record,
                          int64_t record_stride_bytes, int64_t first_body_offset,
                          int64_t n_records, int64_t last_record_rows,
                          int64_t col_prefix_bytes, int64_t itemsize) except -1:
    cdef int64_t nbytes = cnp.PyArray_NBYTES(source)
    if not tw.validate_uniform(rows_per_record, record_stride_bytes, first_body_offset,
                            n_records, last_record_rows, col_prefix_bytes, itemsize,
                            nbytes):
        raise ValueError(
            "uniform layout places column bytes outside the source of "
            f"{nbytes} bytes (or overflows 64-bit arithmetic).")
    return 0


# One path from a kernel status to the exception a function's contract
# names.  Out-of-range refusals are diagnosed by the caller first, since only
# it knows what the selector meant.
cdef int _raise_status(int status, int itemsize, bint long_message) except -1:
    if status == tw.kUnsupportedSize:
        if long_message:
            raise TypeError(
                f"Unsupported element size: {itemsize} bytes. "
                "The C++ kernel handles 1, 2, 4, and 8 byte elements.")
        raise TypeError(f"unsupported itemsize {itemsize}.")
    if status == tw.kCountMismatch:
        raise ValueError("output length does not match the mask's selected count.")
    if status == tw.kNoMemory:
        raise MemoryError("the mask kernel could not allocate its count table.")
    raise SystemError(f"gather kernel returned unexpected status {status}.")


cdef int _raise_bad_index(cnp.ndarray indices, int64_t size, bint rows) except -1:
    # The first index outside [0, size), in position order; size counts the
    # source's elements, or the store's rows.
    cdef const int64_t* idx = _i64(indices)
    cdef int64_t i, n = cnp.PyArray_DIM(indices, 0)
    for i in range(n):
        if idx[i] < 0 or idx[i] >= size:
            if rows:
                raise IndexError(
                    f"index {idx[i]} is out of bounds for a store of {size} rows")
            raise IndexError(f"index {idx[i]} is out of bounds for axis 0 with size {size}")
    return 0


cdef int _raise_bad_bin(cnp.ndarray indices, cnp.ndarray bins, const int64_t* starts,
                        int64_t n_records) except -1:
    # The first bin outside [0, n_records), or not the record of its row.
    cdef const int64_t* idx = _i64(indices)
    cdef const int32_t* b = <const int32_t*>cnp.PyArray_DATA(bins)
    cdef int64_t i, n = cnp.PyArray_DIM(indices, 0)
    for i in range(n):
        if b[i] < 0 or b[i] >= n_records:
            raise IndexError(
                f"bin {b[i]} at position {i} is out of bounds for {n_records} records")
        if not (starts[b[i]] <= idx[i] < starts[b[i] + 1]):
            raise ValueError(
                f"bin {b[i]} at position {i} does not hold row {idx[i]}: record "
                f"{b[i]} holds rows [{starts[b[i]]}, {starts[b[i] + 1]}).")
    return 0


# ---------------------------------------------------------------------------
# Thread control.
# ---------------------------------------------------------------------------

def max_threads() -> int:
    """Return OpenMP's maximum thread count, or 1 when the library is built
    without OpenMP."""
    return tw.tarnwick_max_threads()


def bind_threads_to_cpus(cnp.ndarray cpus not None) -> int:
    """Pin the OpenMP runtime's worker pool, worker t to cpus[t], one CPU each.

    cpus is a 1-D array of CPU ids, cast to the platform's int type; its
    length (at most 1024) is the number of workers to pin.  Worker 0 is the
    calling thread.  A negative entry leaves that worker unpinned.  Returns
    the number of workers pinned, 0 for an empty request, or -1 where pinning
    is unsupported (a system other than Linux, or a build without OpenMP).
    Best-effort: a worker whose affinity call fails is simply not counted.
    The pinning lasts for later kernels started from this thread.
    """
    if cnp.PyArray_NDIM(cpus) != 1:
        raise ValueError("cpus must be a 1D array.")
    cdef cnp.ndarray ids = np.ascontiguousarray(cpus, dtype=np.intc)
    cdef int64_t length = cnp.PyArray_DIM(ids, 0)
    if length == 0:
        return 0
    # Each entry is a thread the runtime must start; a team beyond the CPU
    # set's 1024 ids cannot be pinned one CPU each and could exhaust threads.
    if length > 1024:
        raise ValueError(f"cpus names {length} workers; at most 1024 can be pinned.")
    cdef int n = <int>length
    cdef const int* data = <const int*>cnp.PyArray_DATA(ids)
    cdef int pinned
    with nogil:
        pinned = tw.tarnwick_bind_threads_to_cpus(data, n)
    return pinned


cdef object _int_object(object value, str name):
    # Exact ints pass; other numbers go through int(); anything else is refused.
    if type(value) is int:
        return value
    if not PyNumber_Check(value):
        raise TypeError(
            f"{name} must be an integer; got {type(value).__name__}.")
    return int(value)


def thread_count_for(Py_ssize_t n_indices, int cap) -> int:
    """Return the thread count the kernels would use for n_indices elements
    and the cap; for tests and diagnostics, mirroring resolve_thread_count."""
    result = resolve_thread_count(n_indices, cap)
    if result is None or type(result) is int:
        return result
    return _int_object(result, "result")


def default_prefetch_distance() -> int:
    """Return the compiled default prefetch distance of the kernel header.

    It is the one authoritative value, so that the package's configuration
    layer and its tests need not repeat it; kernels use it wherever
    prefetch_distance is negative."""
    return tw.kDefaultPrefetchDistance


def _require_c_contiguous(pairs):
    """Raise ValueError for the first (name, array) pair whose array is not
    C-contiguous.

    Every entry point hands raw data pointers to kernels that address them as
    dense arrays; a strided view would be read at the wrong positions
    (silently wrong values for positive strides, reads out of bounds for
    negative ones).  Contiguity is therefore a hard requirement, checked
    here.  Callers holding strided arrays should normalise them with
    np.ascontiguousarray.
    """
    for name, arr in pairs:
        if not arr.flags.c_contiguous:
            raise ValueError(
                f"{str(name)} must be C-contiguous; pass np.ascontiguousarray({str(name)}).")


# ---------------------------------------------------------------------------
# Single-record gathers.
# ---------------------------------------------------------------------------

def gather(cnp.ndarray source not None, cnp.ndarray indices not None,
           cnp.ndarray output not None, int thread_cap=0, Py_ssize_t prefetch_distance=-1):
    """Compute output[i] = source[indices[i]].

    source is a 1-D array of a fixed-size dtype whose itemsize is 1, 2, 4 or
    8.  indices is a 1-D int64 array of element positions into source, each
    in [0, len(source)); negative positions are not wrapped.  output is 1-D,
    has the same dtype as source and the length of indices, and is filled in
    place; allocating it is the caller's job.  thread_cap and
    prefetch_distance are the shared kernel parameters (module docstring).

    Raises TypeError for mismatched dtypes, non-int64 indices, an object
    dtype or an unsupported element size; ValueError for incompatible shapes,
    a non-contiguous array or a read-only output; IndexError for an index
    outside the source.  The range check runs inside the gather, so after an
    IndexError the output may be partly written.
    """
    _require_1d((source, indices, output), "All inputs to gather must be 1D arrays.")
    _require_int64(indices, "indices")
    if source.dtype != output.dtype:
        raise TypeError(
            f"source dtype {str(source.dtype)} does not match output dtype {str(output.dtype)}.")
    cdef int64_t n = cnp.PyArray_DIM(indices, 0)
    _require_output_len(output, n, "indices")
    if n == 0:
        return None
    cdef int itemsize = <int>cnp.PyArray_ITEMSIZE(source)
    _require_c_contiguous((("source", source), ("indices", indices), ("output", output)))
    _require_plain_io(source, output)
    cdef int64_t pd = _prefetch(prefetch_distance)
    cdef int64_t n_source = cnp.PyArray_DIM(source, 0)
    cdef int status
    with nogil:
        status = tw.gather_indexed(cnp.PyArray_DATA(source), _i64(indices),
                                cnp.PyArray_DATA(output), n, itemsize, thread_cap, pd,
                                n_source)
    if status != tw.kOk:
        if status == tw.kOutOfRange:
            _raise_bad_index(indices, n_source, False)
        _raise_status(status, itemsize, True)


def gather_into(cnp.ndarray source not None, cnp.ndarray indices not None,
                cnp.ndarray output not None, int thread_cap=0, Py_ssize_t prefetch_distance=-1):
    """Alias of gather, functionally identical.

    The package's kernels module calls it under this name to make explicit at
    the call site that the kernel never allocates the output: the caller
    does.
    """
    gather(source, indices, output, thread_cap, prefetch_distance)


def gather_bytes(cnp.ndarray source not None, cnp.ndarray byte_offsets not None,
                 cnp.ndarray output not None, int thread_cap=0,
                 Py_ssize_t prefetch_distance=-1):
    """Copy output.dtype.itemsize bytes from the source base plus
    byte_offsets[i] into output[i].

    The source is treated as raw bytes: its dtype and shape are ignored and
    only its base address and size matter.  byte_offsets is a 1-D int64
    array of byte offsets into the source; each must leave itemsize readable
    bytes behind it, and need not be a multiple of the itemsize (the loads
    are alignment-safe, because packed record bodies make misaligned columns
    legal).  output is 1-D and fixes both the element size and the output
    dtype.

    The multi-record reader uses this where byte offsets encode record-header
    skips and per-record column offsets that cannot be reduced to index times
    itemsize; gather is faster on the contiguous hot path because it needs no
    byte-offset array.

    Raises TypeError for non-int64 offsets, an object dtype or an unsupported
    element size; ValueError for incompatible shapes, a non-contiguous array
    or a read-only output; IndexError for an offset whose element is not
    wholly inside the source (checked inside the gather, so the output may
    then be partly written).
    """
    _require_1d((byte_offsets, output), "byte_offsets and output must be 1D arrays.")
    _require_int64(byte_offsets, "byte_offsets")
    cdef int64_t n = cnp.PyArray_DIM(byte_offsets, 0)
    _require_output_len(output, n, "byte_offsets")
    if n == 0:
        return None
    cdef int itemsize = <int>cnp.PyArray_ITEMSIZE(output)
    _require_c_contiguous((("source", source), ("byte_offsets", byte_offsets),
                           ("output", output)))
    _require_plain_io(source, output)
    cdef int64_t pd = _prefetch(prefetch_distance)
    cdef int64_t nbytes = cnp.PyArray_NBYTES(source)
    cdef int64_t max_offset = nbytes - itemsize
    cdef int status
    if max_offset < 0:
        status = tw.kOutOfRange if itemsize in (1, 2, 4, 8) else tw.kUnsupportedSize
    else:
        with nogil:
            status = tw.gather_bytes(cnp.PyArray_DATA(source), _i64(byte_offsets),
                                  cnp.PyArray_DATA(output), n, itemsize, thread_cap, pd,
                                  max_offset)
    if status != tw.kOk:
        if status == tw.kOutOfRange:
            _raise_bad_offset(byte_offsets, nbytes, itemsize)
        _raise_status(status, itemsize, True)


cdef int _raise_bad_offset(cnp.ndarray byte_offsets, int64_t nbytes, int itemsize) except -1:
    cdef const int64_t* off = _i64(byte_offsets)
    cdef int64_t i, n = cnp.PyArray_DIM(byte_offsets, 0)
    for i in range(n):
        if off[i] < 0 or off[i] > nbytes - itemsize:
            raise IndexError(
                f"byte offset {off[i]} is out of bounds: {itemsize} bytes from it do not "
                f"fit a source of {nbytes} bytes")
    return 0


# ---------------------------------------------------------------------------
# Multi-record gathers.  The record layout (record_starts_rows,
# record_starts_bytes, n_rows_per_record, col_prefix_bytes and the element
# size) is checked against itself and against the size of source before a
# kernel reads through it.
# ---------------------------------------------------------------------------

cdef int _require_rows_exist(cnp.ndarray indices, int64_t total) except -1:
    # A store without rows has nothing to gather; the kernels need one record.
    if total == 0:
        _raise_bad_index(indices, 0, True)
    return 0


cdef int _gather_bins_like(str which, cnp.ndarray source, cnp.ndarray indices,
                           cnp.ndarray output, cnp.ndarray bins,
                           cnp.ndarray record_starts_rows, cnp.ndarray record_starts_bytes,
                           cnp.ndarray n_rows_per_record, int64_t col_prefix_bytes,
                           int thread_cap, Py_ssize_t prefetch_distance) except -1:
    # The shared body of gather_multirecord_bins and _withbins: one validation,
    # then the bins-writing or bins-reading kernel.
    _require_1d((indices, output, bins, record_starts_rows, record_starts_bytes,
                 n_rows_per_record), "indices, output, bins, and index arrays must be 1D.")
    _require_int64(indices, "indices")
    _require_int32(bins, "bins")
    _require_record_arrays(record_starts_rows, record_starts_bytes, n_rows_per_record)
    cdef int64_t n = cnp.PyArray_DIM(indices, 0)
    cdef int64_t n_output = cnp.PyArray_DIM(output, 0)
    cdef int64_t n_bins = cnp.PyArray_DIM(bins, 0)
    if n_output != n or n_bins != n:
        raise ValueError(
            f"output/bins lengths ({n_output}/{n_bins}) must match indices length {n}.")
    _require_record_lengths(record_starts_rows, record_starts_bytes, n_rows_per_record)
    if n == 0:
        return 0
    cdef int itemsize = <int>cnp.PyArray_ITEMSIZE(output)
    _require_c_contiguous((("source", source), ("indices", indices), ("output", output),
                           ("bins", bins), ("record_starts_rows", record_starts_rows),
                           ("record_starts_bytes", record_starts_bytes),
                           ("n_rows_per_record", n_rows_per_record)))
    _require_kernel_size(itemsize, False)
    _require_plain_io(source, output)
    cdef int64_t n_records = cnp.PyArray_DIM(record_starts_bytes, 0)
    _require_bins_fit(n_records)
    cdef bint writes_bins = which == "bins"
    if writes_bins:
        _require_writeable(bins, "bins")
    cdef int64_t total = _require_layout(source, record_starts_rows, record_starts_bytes,
                                         n_rows_per_record, col_prefix_bytes, itemsize)
    _require_rows_exist(indices, total)
    cdef int64_t pd = _prefetch(prefetch_distance)
    cdef int status
    with nogil:
        if writes_bins:
            status = tw.gather_multirecord(
                cnp.PyArray_DATA(source), _i64(indices), cnp.PyArray_DATA(output),
                <int32_t*>cnp.PyArray_DATA(bins), n, _i64(record_starts_rows),
                _i64(record_starts_bytes), _i64(n_rows_per_record), n_records,
                col_prefix_bytes, itemsize, thread_cap, pd)
        else:
            status = tw.gather_multirecord_withbins(
                cnp.PyArray_DATA(source), _i64(indices), cnp.PyArray_DATA(output),
                <const int32_t*>cnp.PyArray_DATA(bins), n, _i64(record_starts_rows),
                _i64(record_starts_bytes), _i64(n_rows_per_record), n_records,
                col_prefix_bytes, itemsize, thread_cap, pd)
    if status != tw.kOk:
        if status == tw.kOutOfRange:
            _raise_bad_index(indices, total, True)
            _raise_bad_bin(indices, bins, _i64(record_starts_rows), n_records)
        _raise_status(status, itemsize, False)
    return 0


cdef int _gather_rows_like(bint walk, cnp.ndarray source, cnp.ndarray indices,
                           cnp.ndarray output, cnp.ndarray record_starts_rows,
                           cnp.ndarray record_starts_bytes, cnp.ndarray n_rows_per_record,
                           int64_t col_prefix_bytes, int thread_cap,
                           Py_ssize_t prefetch_distance) except -1:
    # The shared body of gather_multirecord and gather_multirecord_sorted:
    # one validation, then the searching or the walking kernel.
    _require_1d((indices, output, record_starts_rows, record_starts_bytes, n_rows_per_record),
                "indices, output, and index arrays must be 1D.")
    _require_int64(indices, "indices")
    _require_record_arrays(record_starts_rows, record_starts_bytes, n_rows_per_record)
    cdef int64_t n = cnp.PyArray_DIM(indices, 0)
    _require_output_len(output, n, "indices")
    _require_record_lengths(record_starts_rows, record_starts_bytes, n_rows_per_record)
    if n == 0:
        return 0
    cdef int itemsize = <int>cnp.PyArray_ITEMSIZE(output)
    _require_c_contiguous((("source", source), ("indices", indices), ("output", output),
                           ("record_starts_rows", record_starts_rows),
                           ("record_starts_bytes", record_starts_bytes),
                           ("n_rows_per_record", n_rows_per_record)))
    # The unsorted gather names the element size in the long form.
    _require_kernel_size(itemsize, not walk)
    _require_plain_io(source, output)
    cdef int64_t total = _require_layout(source, record_starts_rows, record_starts_bytes,
                                         n_rows_per_record, col_prefix_bytes, itemsize)
    _require_rows_exist(indices, total)
    cdef int64_t n_records = cnp.PyArray_DIM(record_starts_bytes, 0)
    cdef int64_t pd = _prefetch(prefetch_distance)
    cdef int status
    with nogil:
        if walk:
            status = tw.gather_multirecord_sorted(
                cnp.PyArray_DATA(source), _i64(indices), cnp.PyArray_DATA(output), n,
                _i64(record_starts_rows), _i64(record_starts_bytes), _i64(n_rows_per_record),
                n_records, col_prefix_bytes, itemsize, thread_cap, pd)
        else:
            status = tw.gather_multirecord(
                cnp.PyArray_DATA(source), _i64(indices), cnp.PyArray_DATA(output), NULL, n,
                _i64(record_starts_rows), _i64(record_starts_bytes), _i64(n_rows_per_record),
                n_records, col_prefix_bytes, itemsize, thread_cap, pd)
    if status != tw.kOk:
        if status == tw.kOutOfRange:
            _raise_bad_index(indices, total, True)
        _raise_status(status, itemsize, not walk)
    return 0


def gather_multirecord_bins(cnp.ndarray source not None, cnp.ndarray indices not None,
                            cnp.ndarray output not None, cnp.ndarray bins not None,
                            cnp.ndarray record_starts_rows not None,
                            cnp.ndarray record_starts_bytes not None,
                            cnp.ndarray n_rows_per_record not None, long long col_prefix_bytes,
                            int thread_cap=0, Py_ssize_t prefetch_distance=-1):
    """Gather like gather_multirecord and also store, in bins[i], the record
    (int32) that indices[i] fell into.

    A multi-column read does the record search once, here, and reuses the
    bins for its other columns (gather_multirecord_withbins, _rbase).  bins
    is a writeable 1-D int32 array of the length of indices; the store must
    have at most 2147483647 (2**31 - 1) records.  Addressing, output and the
    layout checks are those of gather_multirecord.  After an IndexError the
    output and bins may be partly written.
    """
    _gather_bins_like("bins", source, indices, output, bins, record_starts_rows,
                      record_starts_bytes, n_rows_per_record, col_prefix_bytes, thread_cap,
                      prefetch_distance)


def gather_multirecord_withbins(cnp.ndarray source not None, cnp.ndarray indices not None,
                                cnp.ndarray output not None, cnp.ndarray bins not None,
                                cnp.ndarray record_starts_rows not None,
                                cnp.ndarray record_starts_bytes not None,
                                cnp.ndarray n_rows_per_record not None,
                                long long col_prefix_bytes, int thread_cap=0,
                                Py_ssize_t prefetch_distance=-1):
    """Gather a further column at the same rows, reading each row's record
    from bins instead of searching.

    bins must be the array gather_multirecord_bins filled for the same
    indices against the same record layout; the output then equals
    gather_multirecord's for the column selected by col_prefix_bytes.  A bin
    outside [0, n_records) raises IndexError and a bin whose record does not
    hold its row raises ValueError; both are found inside the gather, so the
    output may then be partly written.
    """
    _gather_bins_like("withbins", source, indices, output, bins, record_starts_rows,
                      record_starts_bytes, n_rows_per_record, col_prefix_bytes, thread_cap,
                      prefetch_distance)


def gather_multirecord_sorted(cnp.ndarray source not None, cnp.ndarray indices not None,
                              cnp.ndarray output not None,
                              cnp.ndarray record_starts_rows not None,
                              cnp.ndarray record_starts_bytes not None,
                              cnp.ndarray n_rows_per_record not None,
                              long long col_prefix_bytes, int thread_cap=0,
                              Py_ssize_t prefetch_distance=-1):
    """Gather a non-decreasing selector by a linear record walk.

    The selector should already be in non-decreasing order (the reader's
    sortedness test ensures it): each thread then searches once and walks
    forward through the records.  The function does not test the order; an
    unsorted selector costs a search wherever a row lies before the current
    record, and still gives the right output.  In everything else it behaves
    like gather_multirecord; the walk itself is documented in the kernel
    header.
    """
    _gather_rows_like(True, source, indices, output, record_starts_rows, record_starts_bytes,
                      n_rows_per_record, col_prefix_bytes, thread_cap, prefetch_distance)


def gather_multirecord_strided(cnp.ndarray source not None, cnp.ndarray output not None,
                               long long start, long long stop, long long step,
                               cnp.ndarray record_starts_rows not None,
                               cnp.ndarray record_starts_bytes not None,
                               cnp.ndarray n_rows_per_record not None,
                               long long col_prefix_bytes, int thread_cap=0,
                               Py_ssize_t prefetch_distance=-1):
    """Gather, for one column, the rows a Python slice with a step selects,
    with no index array.

    The rows are start, start + step, ... as range(start, stop, step) gives
    them; step must not be zero, output must be exactly as long as that
    range, and every visited row must exist (the reader obtains the triple
    from slice.indices, so they do; a first or last row outside the store
    raises IndexError before anything is written).  The dtype must be in
    native byte order because the kernel copies raw values.  In everything
    else it behaves like gather_multirecord.
    """
    _require_1d((output, record_starts_rows, record_starts_bytes, n_rows_per_record),
                "output and index arrays must be 1D.")
    if step == 0:
        raise ValueError("step must be non-zero.")
    _require_record_arrays(record_starts_rows, record_starts_bytes, n_rows_per_record)
    cdef int64_t n_out = len(range(start, stop, step))
    _require_output_len(output, n_out, "the slice")
    _require_record_lengths(record_starts_rows, record_starts_bytes, n_rows_per_record)
    if n_out == 0:
        return None
    cdef int itemsize = <int>cnp.PyArray_ITEMSIZE(output)
    _require_c_contiguous((("source", source), ("output", output),
                           ("record_starts_rows", record_starts_rows),
                           ("record_starts_bytes", record_starts_bytes),
                           ("n_rows_per_record", n_rows_per_record)))
    _require_kernel_size(itemsize, False)
    _require_plain_io(source, output)
    cdef int64_t total = _require_layout(source, record_starts_rows, record_starts_bytes,
                                         n_rows_per_record, col_prefix_bytes, itemsize)
    # Rows move monotonically, so the first and the last bound every row.
    cdef int64_t last = start + (n_out - 1) * step
    for row in (start, last):
        if row < 0 or row >= total:
            raise IndexError(f"slice row {row} is out of bounds for a store of {total} rows")
    cdef int64_t n_records = cnp.PyArray_DIM(record_starts_bytes, 0)
    cdef int64_t pd = _prefetch(prefetch_distance)
    cdef int status
    with nogil:
        status = tw.tarnwick_gather_multirecord_strided(
            cnp.PyArray_DATA(source), cnp.PyArray_DATA(output), start, step, n_out,
            _i64(record_starts_rows), _i64(record_starts_bytes), _i64(n_rows_per_record),
            n_records, col_prefix_bytes, itemsize, thread_cap, pd)
    if status != tw.kOk:
        _raise_status(status, itemsize, False)


cdef int _require_uniform_scalars(int64_t rows_per_record, int64_t n_records,
                                  int64_t last_record_rows) except -1:
    if rows_per_record < 1:
        raise ValueError("rows_per_record must be positive.")
    if n_records < 1:
        raise ValueError("n_records must be positive.")
    if last_record_rows < 1 or last_record_rows > rows_per_record:
        raise ValueError("last_record_rows must be in [1, rows_per_record].")
    return 0


cdef int _gather_uniform_like(str which, cnp.ndarray source, cnp.ndarray indices,
                              cnp.ndarray output, object bins, int64_t rows_per_record,
                              int64_t record_stride_bytes, int64_t first_body_offset,
                              int64_t n_records, int64_t last_record_rows,
                              int64_t col_prefix_bytes, int thread_cap,
                              Py_ssize_t prefetch_distance) except -1:
    # The shared body of the three uniform functions; bins is None for the
    # plain gather.
    cdef cnp.ndarray b = bins
    if b is None:
        _require_1d((indices, output), "indices and output must be 1D.")
        _require_int64(indices, "indices")
    else:
        _require_1d((indices, output, b), "indices, output, and bins must be 1D.")
        _require_int64(indices, "indices")
        _require_int32(b, "bins")
    _require_uniform_scalars(rows_per_record, n_records, last_record_rows)
    cdef int64_t n = cnp.PyArray_DIM(indices, 0)
    if b is None:
        _require_output_len(output, n, "indices")
    elif cnp.PyArray_DIM(output, 0) != n or cnp.PyArray_DIM(b, 0) != n:
        raise ValueError("output and bins lengths must match indices length.")
    if n == 0:
        return 0
    cdef int itemsize = <int>cnp.PyArray_ITEMSIZE(output)
    if b is None:
        _require_c_contiguous((("source", source), ("indices", indices), ("output", output)))
    else:
        _require_c_contiguous((("source", source), ("indices", indices), ("output", output),
                               ("bins", b)))
        _require_bins_fit(n_records)
        if which == "bins":
            _require_writeable(b, "bins")
    _require_kernel_size(itemsize, False)
    _require_plain_io(source, output)
    _require_uniform(source, rows_per_record, record_stride_bytes, first_body_offset,
                     n_records, last_record_rows, col_prefix_bytes, itemsize)
    cdef int64_t pd = _prefetch(prefetch_distance)
    cdef int32_t* bins_data = NULL
    if b is not None:
        bins_data = <int32_t*>cnp.PyArray_DATA(b)
    cdef bint reads_bins = which == "withbins"
    cdef int status
    with nogil:
        if reads_bins:
            status = tw.gather_multirecord_uniform_withbins(
                cnp.PyArray_DATA(source), _i64(indices), cnp.PyArray_DATA(output), bins_data,
                n, rows_per_record, record_stride_bytes, first_body_offset, n_records,
                last_record_rows, col_prefix_bytes, itemsize, thread_cap, pd)
        else:
            status = tw.gather_multirecord_uniform(
                cnp.PyArray_DATA(source), _i64(indices), cnp.PyArray_DATA(output), bins_data,
                n, rows_per_record, record_stride_bytes, first_body_offset, n_records,
                last_record_rows, col_prefix_bytes, itemsize, thread_cap, pd)
    if status != tw.kOk:
        if status == tw.kOutOfRange:
            _raise_bad_index(indices, (n_records - 1) * rows_per_record + last_record_rows,
                             True)
            _raise_bad_uniform_bin(indices, b, rows_per_record, n_records, last_record_rows)
        _raise_status(status, itemsize, False)
    return 0


cdef int _raise_bad_uniform_bin(cnp.ndarray indices, cnp.ndarray bins, int64_t R,
                                int64_t N, int64_t L) except -1:
    cdef const int64_t* idx = _i64(indices)
    cdef const int32_t* b = <const int32_t*>cnp.PyArray_DATA(bins)
    cdef int64_t i, lo, rows, n = cnp.PyArray_DIM(indices, 0)
    for i in range(n):
        if b[i] < 0 or b[i] >= N:
            raise IndexError(f"bin {b[i]} at position {i} is out of bounds for {N} records")
        lo = b[i] * R
        rows = L if b[i] == N - 1 else R
        if not (lo <= idx[i] < lo + rows):
            raise ValueError(
                f"bin {b[i]} at position {i} does not hold row {idx[i]}: record {b[i]} "
                f"holds rows [{lo}, {lo + rows}).")
    return 0


def gather_multirecord_uniform(cnp.ndarray source not None, cnp.ndarray indices not None,
                               cnp.ndarray output not None, long long rows_per_record,
                               long long record_stride_bytes, long long first_body_offset,
                               long long n_records, long long last_record_rows,
                               long long col_prefix_bytes, int thread_cap=0,
                               Py_ssize_t prefetch_distance=-1):
    """The unsorted gather for files whose records share one row count.

    Every record holds rows_per_record rows except the last, which holds
    last_record_rows; record bodies lie record_stride_bytes apart from
    first_body_offset on, and the column starts col_prefix_bytes times the
    record's row count into a body.  A row's record is found by one
    division instead of a search.  The caller recognises the layout and
    vouches for native byte order; the function tests the scalar sanity
    conditions, that every element of the layout lies inside source
    (ValueError otherwise, nothing written), and each index against the
    store's row count (IndexError, found inside the gather, so the output may
    then be partly written).
    """
    _gather_uniform_like("plain", source, indices, output, None, rows_per_record,
                         record_stride_bytes, first_body_offset, n_records, last_record_rows,
                         col_prefix_bytes, thread_cap, prefetch_distance)


def gather_multirecord_uniform_bins(cnp.ndarray source not None, cnp.ndarray indices not None,
                                    cnp.ndarray output not None, cnp.ndarray bins not None,
                                    long long rows_per_record, long long record_stride_bytes,
                                    long long first_body_offset, long long n_records,
                                    long long last_record_rows, long long col_prefix_bytes,
                                    int thread_cap=0, Py_ssize_t prefetch_distance=-1):
    """The first column of a multi-column read over a uniform file.

    Besides the gather of gather_multirecord_uniform it stores every index's
    record number in bins (a writeable 1-D int32 array of the length of
    indices) for the further columns; n_records must fit 32 bits.  After an
    IndexError the output and bins may be partly written.
    """
    _gather_uniform_like("bins", source, indices, output, bins, rows_per_record,
                         record_stride_bytes, first_body_offset, n_records, last_record_rows,
                         col_prefix_bytes, thread_cap, prefetch_distance)


def gather_multirecord_uniform_withbins(cnp.ndarray source not None,
                                        cnp.ndarray indices not None,
                                        cnp.ndarray output not None, cnp.ndarray bins not None,
                                        long long rows_per_record, long long record_stride_bytes,
                                        long long first_body_offset, long long n_records,
                                        long long last_record_rows, long long col_prefix_bytes,
                                        int thread_cap=0, Py_ssize_t prefetch_distance=-1):
    """A further column of a multi-column read over a uniform file, taking
    the record numbers from bins.

    bins must have been filled by gather_multirecord_uniform_bins for the
    same indices and layout.  A bin outside [0, n_records) raises IndexError,
    a bin whose record does not hold its row raises ValueError; both are
    found inside the gather, so the output may then be partly written.
    Otherwise as gather_multirecord_uniform_bins.
    """
    _gather_uniform_like("withbins", source, indices, output, bins, rows_per_record,
                         record_stride_bytes, first_body_offset, n_records, last_record_rows,
                         col_prefix_bytes, thread_cap, prefetch_distance)


def gather_multirecord_withbins_rbase(cnp.ndarray source not None, cnp.ndarray indices not None,
                                      cnp.ndarray output not None, cnp.ndarray bins not None,
                                      cnp.ndarray record_base not None, int thread_cap=0,
                                      Py_ssize_t prefetch_distance=-1):
    """Gather from record bins and caller-computed per-record byte bases.

    record_base holds, for this column, one entry per record:
    base(r) = record_starts_bytes[r] + col_prefix_bytes * n_rows_per_record[r]
    - record_starts_rows[r] * itemsize, so that an element lies at
    record_base[bins[i]] + indices[i] * itemsize from the start of source.
    bins comes from gather_multirecord_bins or gather_multirecord_uniform_bins
    on the same indices.  Record membership is the caller's contract; a bin
    without a record_base entry, or an element not wholly inside source,
    raises IndexError, found inside the gather (the output may then be
    partly written).
    """
    _require_1d((indices, output, bins, record_base),
                "indices, output, bins, and record_base must be 1D.")
    _require_int64(indices, "indices")
    _require_int32(bins, "bins")
    _require_int64(record_base, "record_base")
    cdef int64_t n = cnp.PyArray_DIM(indices, 0)
    if cnp.PyArray_DIM(output, 0) != n or cnp.PyArray_DIM(bins, 0) != n:
        raise ValueError("output and bins lengths must match indices length.")
    cdef int64_t n_bases = cnp.PyArray_DIM(record_base, 0)
    if n_bases == 0:
        raise ValueError("record_base must be non-empty.")
    if n == 0:
        return None
    cdef int itemsize = <int>cnp.PyArray_ITEMSIZE(output)
    _require_c_contiguous((("source", source), ("indices", indices), ("output", output),
                           ("bins", bins), ("record_base", record_base)))
    _require_kernel_size(itemsize, False)
    _require_plain_io(source, output)
    cdef int64_t nbytes = cnp.PyArray_NBYTES(source)
    cdef int64_t max_offset = nbytes - itemsize
    cdef int64_t pd = _prefetch(prefetch_distance)
    cdef int status = tw.kOutOfRange
    if max_offset >= 0:
        with nogil:
            status = tw.gather_multirecord_withbins_rbase(
                cnp.PyArray_DATA(source), _i64(indices), cnp.PyArray_DATA(output),
                <const int32_t*>cnp.PyArray_DATA(bins), n, _i64(record_base), n_bases,
                itemsize, thread_cap, pd, max_offset)
    if status != tw.kOk:
        if status == tw.kOutOfRange:
            _raise_bad_rbase(indices, bins, record_base, nbytes, itemsize)
        _raise_status(status, itemsize, False)


cdef int _raise_bad_rbase(cnp.ndarray indices, cnp.ndarray bins, cnp.ndarray record_base,
                          int64_t nbytes, int itemsize) except -1:
    cdef const int64_t* idx = _i64(indices)
    cdef const int32_t* b = <const int32_t*>cnp.PyArray_DATA(bins)
    cdef const int64_t* base = _i64(record_base)
    cdef int64_t i, n = cnp.PyArray_DIM(indices, 0), n_bases = cnp.PyArray_DIM(record_base, 0)
    cdef int64_t offset
    for i in range(n):
        if b[i] < 0 or b[i] >= n_bases:
            raise IndexError(
                f"bin {b[i]} at position {i} is out of bounds for record_base of "
                f"{n_bases} entries")
        offset = <int64_t>(<uint64_t>base[b[i]] + <uint64_t>idx[i] * <uint64_t>itemsize)
        if offset < 0 or offset > nbytes - itemsize:
            raise IndexError(
                f"record_base[{b[i]}] + {idx[i]} * {itemsize} at position {i} reads outside "
                f"the source of {nbytes} bytes")
    return 0


def gather_multirecord_mask(cnp.ndarray source not None, cnp.ndarray mask not None,
                            cnp.ndarray output not None, cnp.ndarray record_starts_rows not None,
                            cnp.ndarray record_starts_bytes not None,
                            cnp.ndarray n_rows_per_record not None, long long col_prefix_bytes,
                            int thread_cap=0, Py_ssize_t prefetch_distance=-1):
    """Gather over multi-record files driven by a boolean mask, with no index
    array built.

    mask is a NumPy bool array with one entry per row of the store: its
    length equals the last entry of record_starts_rows.  The selected rows
    are gathered in row order.  output must have exactly as many elements as
    the mask has true entries (np.count_nonzero(mask)), because the kernel
    counts again to fix each thread's output offset and raises, writing
    nothing, if the caller's size disagrees.  Any non-zero mask byte counts
    as true.  The column's dtype must be in native byte order.  The other
    parameters and errors are those of gather_multirecord_sorted;
    prefetch_distance has no effect on this kernel.
    """
    _require_1d((mask, output), "mask and output must be 1D.")
    if mask.dtype != np.bool_:
        raise TypeError(f"mask must be bool; got {str(mask.dtype)}.")
    _require_record_arrays(record_starts_rows, record_starts_bytes, n_rows_per_record)
    _require_record_lengths(record_starts_rows, record_starts_bytes, n_rows_per_record)
    _require_c_contiguous((("source", source), ("mask", mask), ("output", output),
                           ("record_starts_rows", record_starts_rows),
                           ("record_starts_bytes", record_starts_bytes),
                           ("n_rows_per_record", n_rows_per_record)))
    # The kernel reads the record arrays as flat runs of n_records (+ 1)
    # entries; only 1-D arrays are known to hold them.
    _require_1d((record_starts_rows, record_starts_bytes, n_rows_per_record),
                "record index arrays must be 1D.")
    cdef int64_t n_records = cnp.PyArray_DIM(record_starts_bytes, 0)
    cdef int64_t n_rows = _i64(record_starts_rows)[n_records]
    cdef int64_t mask_len = cnp.PyArray_DIM(mask, 0)
    if mask_len != n_rows:
        raise ValueError(
            f"mask length {mask_len} does not match the store's row count {n_rows}.")
    cdef int64_t n_out = cnp.PyArray_DIM(output, 0)
    if n_rows == 0:
        return None
    if n_out == 0:
        if np.any(mask):
            raise ValueError("output length does not match the mask's selected count.")
        return None
    cdef int itemsize = <int>cnp.PyArray_ITEMSIZE(output)
    cdef int64_t pd = _prefetch(prefetch_distance)
    _require_kernel_size(itemsize, False)
    _require_plain_io(source, output)
    _require_layout(source, record_starts_rows, record_starts_bytes, n_rows_per_record,
                    col_prefix_bytes, itemsize)
    cdef int status
    with nogil:
        status = tw.tarnwick_gather_multirecord_mask(
            cnp.PyArray_DATA(source), <const uint8_t*>cnp.PyArray_DATA(mask),
            cnp.PyArray_DATA(output), n_rows, n_out, _i64(record_starts_rows),
            _i64(record_starts_bytes), _i64(n_rows_per_record), n_records, col_prefix_bytes,
            itemsize, thread_cap, pd)
    if status != tw.kOk:
        _raise_status(status, itemsize, False)


def copy_multirecord_range(cnp.ndarray source not None, cnp.ndarray output not None,
                           long long start, long long stop,
                           cnp.ndarray record_starts_rows not None,
                           cnp.ndarray record_starts_bytes not None,
                           cnp.ndarray n_rows_per_record not None, long long col_prefix_bytes,
                           long long itemsize):
    """Copy global rows [start, stop) of one column of a multi-record file
    into output, packed.

    One memory copy per overlapping record; record membership is found by a
    binary search inside the kernel.  source is the whole-file uint8 memory
    map, used only as the raw byte base.  output is 1-D, of length
    stop - start, with the column's dtype in native byte order (the copy is
    raw and does not swap bytes); it receives the rows of the range that
    exist, and must have room for them (ValueError otherwise, nothing
    written).  An empty range does nothing.  The three record arrays are 1-D
    int64 of lengths n_records + 1, n_records, n_records; col_prefix_bytes is
    the summed element size of the preceding columns and itemsize (at least
    1) the column's element size.
    """
    _require_1d((record_starts_rows, record_starts_bytes, n_rows_per_record, output),
                "Index arrays and output must be 1D.")
    _require_record_arrays(record_starts_rows, record_starts_bytes, n_rows_per_record)
    _require_record_lengths(record_starts_rows, record_starts_bytes, n_rows_per_record)
    if start >= stop:
        return None
    _require_c_contiguous((("source", source), ("output", output),
                           ("record_starts_rows", record_starts_rows),
                           ("record_starts_bytes", record_starts_bytes),
                           ("n_rows_per_record", n_rows_per_record)))
    if itemsize < 1:
        raise ValueError(f"itemsize must be at least 1; got {itemsize}.")
    _require_plain_io(source, output)
    cdef int64_t total = _require_layout(source, record_starts_rows, record_starts_bytes,
                                         n_rows_per_record, col_prefix_bytes, itemsize)
    cdef int64_t first = max(start, 0)
    cdef int64_t count = max(min(stop, total) - first, 0)
    cdef int64_t room = cnp.PyArray_NBYTES(output)
    if count > room // itemsize:
        raise ValueError(
            f"output of {room} bytes is too short for rows [{first}, {first + count}) "
            f"of {itemsize} bytes each.")
    cdef int64_t n_records = cnp.PyArray_DIM(record_starts_bytes, 0)
    with nogil:
        tw.tarnwick_copy_multirecord_range(
            cnp.PyArray_DATA(source), cnp.PyArray_DATA(output), start, stop,
            _i64(record_starts_rows), _i64(record_starts_bytes), _i64(n_rows_per_record),
            n_records, col_prefix_bytes, itemsize)


def gather_multirecord(cnp.ndarray source not None, cnp.ndarray indices not None,
                       cnp.ndarray output not None, cnp.ndarray record_starts_rows not None,
                       cnp.ndarray record_starts_bytes not None,
                       cnp.ndarray n_rows_per_record not None, long long col_prefix_bytes,
                       int thread_cap=0, Py_ssize_t prefetch_distance=-1):
    """Compute output[i] = the column's value at global row indices[i] of a
    multi-record file; each index is binned to its record inside the kernel.

    Its record parameters define the record layout contract shared by every
    irregular multi-record kernel of the module: record_starts_rows holds
    n_records + 1 cumulative row starts (0 first, the store's row count
    last), record_starts_bytes the byte offset of each record body in source,
    n_rows_per_record each record's row count; col_prefix_bytes is the
    summed element size of the columns before this one in a record body.
    The layout must agree with itself and keep the column inside source
    (ValueError otherwise, nothing written).  indices is 1-D int64, each in
    [0, total rows), not necessarily sorted; output is 1-D, of len(indices)
    elements, the column's dtype in native byte order.  An index outside the
    store raises IndexError, found inside the gather, so the output may then
    be partly written.
    """
    _gather_rows_like(False, source, indices, output, record_starts_rows, record_starts_bytes,
                      n_rows_per_record, col_prefix_bytes, thread_cap, prefetch_distance)


# ---------------------------------------------------------------------------
# Build information and thread-count resolution.
# ---------------------------------------------------------------------------

def build_flags() -> set:
    """Return the names of the optimisation toggles the extension was
    compiled with."""
    cdef bytes raw = tw.tarnwick_build_flags()
    text = raw.decode("ascii") if raw else ""
    return set(text.split())


def resolve_thread_count(n_indices: int, thread_cap: int = 0) -> int:
    """Return the thread count a kernel would use for n_indices elements.

    Mirrors the kernels' resolution exactly: serial below the parallel
    threshold, then about one thread per 1 << 20 elements (at least two),
    clamped to thread_cap, where a thread_cap of 0 or less means the OpenMP
    maximum.
    """
    cdef int64_t n = _int_object(n_indices, "n_indices")
    cdef int cap = _int_object(thread_cap, "thread_cap")
    return tw.tarnwick_resolve_thread_count(n, cap)


# The functions report the extension's own name whatever package imports it.
for _function in (max_threads, bind_threads_to_cpus, thread_count_for,
                  default_prefetch_distance, _require_c_contiguous, gather, gather_into,
                  gather_bytes, gather_multirecord_bins, gather_multirecord_withbins,
                  gather_multirecord_sorted, gather_multirecord_strided,
                  gather_multirecord_uniform, gather_multirecord_uniform_bins,
                  gather_multirecord_uniform_withbins, gather_multirecord_withbins_rbase,
                  gather_multirecord_mask, copy_multirecord_range, gather_multirecord,
                  build_flags, resolve_thread_count):
    _function.__module__ = "_gather"
del _function
