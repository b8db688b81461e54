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
from libc.stdint cimport int32_t, int64_t, uint8_t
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


cdef int _raise_bad_index(cnp.ndarray indices, int64_t size, str what) except -1:
    # The first index outside [0, size), in position order.
    cdef const int64_t* idx = _i64(indices)
    cdef int64_t i, n = cnp.PyArray_DIM(indices, 0)
    for i in range(n):
        if idx[i] < 0 or idx[i] >= size:
            raise IndexError(f"index {idx[i]} is out of bounds for {what} {size}")
    return 0


cdef int _raise_bad_bin(cnp.ndarray indices, cnp.ndarray bins, const int64_t* starts,
                        int64_t n_records, str what) except -1:
    # The first bin outside [0, n_records), or not the record of its row.
    # starts == NULL means records of uniform layout, given through what.
    cdef const int64_t* idx = _i64(indices)
    cdef const int32_t* b = <const int32_t*>cnp.PyArray_DATA(bins)
    cdef int64_t i, n = cnp.PyArray_DIM(indices, 0)
    for i in range(n):
        if b[i] < 0 or b[i] >= n_records:
            raise IndexError(
                f"bin {b[i]} at position {i} is out of bounds for {n_records} records")
        if starts != NULL and not (starts[b[i]] <= idx[i] < starts[b[i] + 1]):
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
    _require_plain(source, "source")
    _require_writeable(output, "output")
    cdef int64_t pd = _prefetch(prefetch_distance)
    cdef int64_t n_source = cnp.PyArray_DIM(source, 0)
    cdef int status
    with nogil:
        status = tw.gather_indexed(cnp.PyArray_DATA(source), _i64(indices),
                                cnp.PyArray_DATA(output), n, itemsize, thread_cap, pd,
                                n_source)
    if status != tw.kOk:
        if status == tw.kOutOfRange:
            _raise_bad_index(indices, n_source, "axis 0 with size")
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
    _require_plain(source, "source")
    _require_plain(output, "output")
    _require_writeable(output, "output")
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
                  gather_bytes, build_flags, resolve_thread_count):
    _function.__module__ = "_gather"
del _function
