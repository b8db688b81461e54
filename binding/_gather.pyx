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
kernel design is documented in the kernel header include/tarnwick/gather.h and
the measurements behind each kernel in the README's results, written by
python -m tarnwick.bench (docs/bench-results.json).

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
  leave an array raises IndexError or ValueError instead.  An array a call
  writes (output, bins) must not share memory with any other array of the
  call (ValueError before anything is written).
- The arrays must not be modified while a call runs (the kernels run with
  the interpreter lock released): another thread's writes can then at most
  change the values produced, never the memory a kernel touches.
"""

cimport cython
cimport numpy as cnp
from libc.stdint cimport int32_t, int64_t, uint8_t, uintptr_t
from cpython.number cimport PyNumber_Check
from cpython.ref cimport PyObject, Py_INCREF
from cpython.tuple cimport PyTuple_GET_ITEM, PyTuple_New, PyTuple_SET_ITEM

cimport tarnwick_gather as exported
cimport tarnwick_checked as checked

import numpy as np

cnp.import_array()


# Which kernel a row runs (see _launch).
cdef enum Kernel:
    KERNEL_INDEXED
    KERNEL_BYTES
    KERNEL_SEARCH
    KERNEL_WITHBINS
    KERNEL_RBASE
    KERNEL_SORTED
    KERNEL_STRIDED
    KERNEL_UNIFORM
    KERNEL_UNIFORM_WITHBINS
    KERNEL_MASK
    KERNEL_RANGE

include "checks.pxi"


# ---------------------------------------------------------------------------
# The functions as data.  Every array parameter is one of the slots below,
# and every function takes its arrays in slot order, so a function is the set
# of its slots plus a few choices (a Row).  What a slot is -- its role, the
# dtype its contract names, whether the kernel writes it, the length the
# kernel assumes -- is written once, in _slot_operands and _check_dtypes; what
# differs between functions is in their rows.  One validator (_run) runs the
# order of the checks (docs/architecture.md) over a row, one caller (_call)
# runs its kernel, one converter (_check_status) turns the status into the
# exception.
# ---------------------------------------------------------------------------

cdef enum:  # the array parameters, by slot
    SLOT_SOURCE
    SLOT_INDICES
    SLOT_BYTE_OFFSETS
    SLOT_MASK
    SLOT_OUTPUT
    SLOT_BINS
    SLOT_RECORD_BASE
    SLOT_STARTS_ROWS
    SLOT_STARTS_BYTES
    SLOT_ROWS_PER_RECORD
    N_SLOTS

# Parameter names by slot: C strings for the guard, Python strings for the
# checks that read attributes and for the contiguity pairs.
cdef const char* SLOT_NAME[N_SLOTS]
SLOT_NAME[:] = [b"source", b"indices", b"byte_offsets", b"mask", b"output", b"bins",
                b"record_base", b"record_starts_rows", b"record_starts_bytes",
                b"n_rows_per_record"]
cdef tuple _SLOT_NAMES = tuple(SLOT_NAME[s].decode("ascii") for s in range(N_SLOTS))

cdef enum:
    RECORDS = (1 << SLOT_STARTS_ROWS) | (1 << SLOT_STARTS_BYTES) | (1 << SLOT_ROWS_PER_RECORD)


# How the lengths of output (and bins) are checked against the selection,
# each variant with its own message.
cdef enum Lengths:
    LENGTHS_OUTPUT               # output against the selector or the slice
    LENGTHS_OUTPUT_BINS_COUNTED  # output and bins, the message giving both lengths
    LENGTHS_OUTPUT_BINS          # output and bins, the short message


# The scalar parameters a function checks before its arrays' values, at the
# place its contract lists them.
cdef enum Scalars:
    SCALARS_NONE
    SCALARS_STEP      # a slice's step, right after the dimensions
    SCALARS_UNIFORM   # the uniform layout's counts, right after the dtypes


# What selects the rows, which decides where the selection's size is checked
# and what an empty call is.
cdef enum Selection:
    SELECTION_INDEXED   # an array of positions: output as long as it
    SELECTION_SLICE     # start, stop, step: output as long as the range
    SELECTION_MASK      # one bool per row of the store: output as long as its true count
    SELECTION_RANGE     # rows [start, stop): output with room for them


cdef struct Row:
    Kernel kernel
    Selection selection
    unsigned arrays             # the slots the function takes, as bits
    unsigned one_dim            # the slots its dimension check names
    const char* one_dim_message
    Lengths lengths
    Scalars scalars
    bint like_source            # output has source's dtype, and the element size is source's
    bint bins_written           # the kernel fills bins rather than reading them
    bint long_size_message      # an unsupported element size gets the long message


# The rows, by function.  Each row's name is a type of its own, so that _run,
# fused over the names, is compiled once per row with that row's fields as
# constants: its loops over the slots and its branches on the row's choices
# fold to the checks of that one function (a generic pass over a row read at
# run time measured 1.11x the instructions of a hand-written 3-element
# gather).  The logic of the checks stays written once, in _run.
cdef enum RowGather:
    ROW_GATHER
cdef enum RowGatherBytes:
    ROW_GATHER_BYTES
cdef enum RowBins:
    ROW_BINS
cdef enum RowWithbins:
    ROW_WITHBINS
cdef enum RowSorted:
    ROW_SORTED
cdef enum RowStrided:
    ROW_STRIDED
cdef enum RowUniform:
    ROW_UNIFORM
cdef enum RowUniformBins:
    ROW_UNIFORM_BINS
cdef enum RowUniformWithbins:
    ROW_UNIFORM_WITHBINS
cdef enum RowRbase:
    ROW_RBASE
cdef enum RowMask:
    ROW_MASK
cdef enum RowRange:
    ROW_RANGE
cdef enum RowMultirecord:
    ROW_MULTIRECORD

ctypedef fused RowName:
    RowGather
    RowGatherBytes
    RowBins
    RowWithbins
    RowSorted
    RowStrided
    RowUniform
    RowUniformBins
    RowUniformWithbins
    RowRbase
    RowMask
    RowRange
    RowMultirecord

cdef enum:
    S_SOURCE = 1 << SLOT_SOURCE
    S_INDICES = 1 << SLOT_INDICES
    S_BYTE_OFFSETS = 1 << SLOT_BYTE_OFFSETS
    S_MASK = 1 << SLOT_MASK
    S_OUTPUT = 1 << SLOT_OUTPUT
    S_BINS = 1 << SLOT_BINS
    S_RECORD_BASE = 1 << SLOT_RECORD_BASE


cdef inline Row _row(RowName name) noexcept:
    if RowName is RowGather:
        return Row(
            selection=SELECTION_INDEXED, kernel=KERNEL_INDEXED,
            arrays=S_SOURCE | S_INDICES | S_OUTPUT, one_dim=S_SOURCE | S_INDICES | S_OUTPUT,
            one_dim_message=b"All inputs to gather must be 1D arrays.", lengths=LENGTHS_OUTPUT,
            scalars=SCALARS_NONE, like_source=True, bins_written=False, long_size_message=True)
    elif RowName is RowGatherBytes:
        return Row(
            selection=SELECTION_INDEXED, kernel=KERNEL_BYTES,
            arrays=S_SOURCE | S_BYTE_OFFSETS | S_OUTPUT, one_dim=S_BYTE_OFFSETS | S_OUTPUT,
            one_dim_message=b"byte_offsets and output must be 1D arrays.", lengths=LENGTHS_OUTPUT,
            scalars=SCALARS_NONE, like_source=False, bins_written=False, long_size_message=True)
    elif RowName is RowBins:
        return Row(
            selection=SELECTION_INDEXED, kernel=KERNEL_SEARCH,
            arrays=S_SOURCE | S_INDICES | S_OUTPUT | S_BINS | RECORDS,
            one_dim=S_INDICES | S_OUTPUT | S_BINS | RECORDS,
            one_dim_message=b"indices, output, bins, and index arrays must be 1D.",
            lengths=LENGTHS_OUTPUT_BINS_COUNTED, scalars=SCALARS_NONE, like_source=False,
            bins_written=True, long_size_message=False)
    elif RowName is RowWithbins:
        return Row(
            selection=SELECTION_INDEXED, kernel=KERNEL_WITHBINS,
            arrays=S_SOURCE | S_INDICES | S_OUTPUT | S_BINS | RECORDS,
            one_dim=S_INDICES | S_OUTPUT | S_BINS | RECORDS,
            one_dim_message=b"indices, output, bins, and index arrays must be 1D.",
            lengths=LENGTHS_OUTPUT_BINS_COUNTED, scalars=SCALARS_NONE, like_source=False,
            bins_written=False, long_size_message=False)
    elif RowName is RowSorted:
        return Row(
            selection=SELECTION_INDEXED, kernel=KERNEL_SORTED,
            arrays=S_SOURCE | S_INDICES | S_OUTPUT | RECORDS,
            one_dim=S_INDICES | S_OUTPUT | RECORDS,
            one_dim_message=b"indices, output, and index arrays must be 1D.",
            lengths=LENGTHS_OUTPUT, scalars=SCALARS_NONE, like_source=False, bins_written=False,
            long_size_message=False)
    elif RowName is RowStrided:
        return Row(
            selection=SELECTION_SLICE, kernel=KERNEL_STRIDED, arrays=S_SOURCE | S_OUTPUT | RECORDS,
            one_dim=S_OUTPUT | RECORDS, one_dim_message=b"output and index arrays must be 1D.",
            lengths=LENGTHS_OUTPUT, scalars=SCALARS_STEP, like_source=False, bins_written=False,
            long_size_message=False)
    elif RowName is RowUniform:
        return Row(
            selection=SELECTION_INDEXED, kernel=KERNEL_UNIFORM,
            arrays=S_SOURCE | S_INDICES | S_OUTPUT, one_dim=S_INDICES | S_OUTPUT,
            one_dim_message=b"indices and output must be 1D.", lengths=LENGTHS_OUTPUT,
            scalars=SCALARS_UNIFORM, like_source=False, bins_written=False,
            long_size_message=False)
    elif RowName is RowUniformBins:
        return Row(
            selection=SELECTION_INDEXED, kernel=KERNEL_UNIFORM,
            arrays=S_SOURCE | S_INDICES | S_OUTPUT | S_BINS, one_dim=S_INDICES | S_OUTPUT | S_BINS,
            one_dim_message=b"indices, output, and bins must be 1D.", lengths=LENGTHS_OUTPUT_BINS,
            scalars=SCALARS_UNIFORM, like_source=False, bins_written=True, long_size_message=False)
    elif RowName is RowUniformWithbins:
        return Row(
            selection=SELECTION_INDEXED, kernel=KERNEL_UNIFORM_WITHBINS,
            arrays=S_SOURCE | S_INDICES | S_OUTPUT | S_BINS, one_dim=S_INDICES | S_OUTPUT | S_BINS,
            one_dim_message=b"indices, output, and bins must be 1D.", lengths=LENGTHS_OUTPUT_BINS,
            scalars=SCALARS_UNIFORM, like_source=False, bins_written=False,
            long_size_message=False)
    elif RowName is RowRbase:
        return Row(
            selection=SELECTION_INDEXED, kernel=KERNEL_RBASE,
            arrays=S_SOURCE | S_INDICES | S_OUTPUT | S_BINS | S_RECORD_BASE,
            one_dim=S_INDICES | S_OUTPUT | S_BINS | S_RECORD_BASE,
            one_dim_message=b"indices, output, bins, and record_base must be 1D.",
            lengths=LENGTHS_OUTPUT_BINS, scalars=SCALARS_NONE, like_source=False,
            bins_written=False, long_size_message=False)
    elif RowName is RowMask:
        return Row(
            selection=SELECTION_MASK, kernel=KERNEL_MASK,
            arrays=S_SOURCE | S_MASK | S_OUTPUT | RECORDS, one_dim=S_MASK | S_OUTPUT,
            one_dim_message=b"mask and output must be 1D.", lengths=LENGTHS_OUTPUT,
            scalars=SCALARS_NONE, like_source=False, bins_written=False, long_size_message=False)
    elif RowName is RowRange:
        return Row(
            selection=SELECTION_RANGE, kernel=KERNEL_RANGE, arrays=S_SOURCE | S_OUTPUT | RECORDS,
            one_dim=RECORDS | S_OUTPUT, one_dim_message=b"Index arrays and output must be 1D.",
            lengths=LENGTHS_OUTPUT, scalars=SCALARS_NONE, like_source=False, bins_written=False,
            long_size_message=False)
    elif RowName is RowMultirecord:
        return Row(
            selection=SELECTION_INDEXED, kernel=KERNEL_SEARCH,
            arrays=S_SOURCE | S_INDICES | S_OUTPUT | RECORDS,
            one_dim=S_INDICES | S_OUTPUT | RECORDS,
            one_dim_message=b"indices, output, and index arrays must be 1D.",
            lengths=LENGTHS_OUTPUT, scalars=SCALARS_NONE, like_source=False, bins_written=False,
            long_size_message=True)


cdef extern from *:
    # Macros, not functions, so that a row's constants fold wherever they are
    # used: the compiler stops inlining into a function as large as _run.
    """
    #define TARNWICK_POSITION(arrays, slot) __builtin_popcount((arrays) & ((1u << (slot)) - 1u))
    """
    int __builtin_popcount(unsigned) nogil
    int __builtin_ctz(unsigned) nogil
    # Where a slot's array is among a function's array arguments, which come
    # in slot order.
    int _position "TARNWICK_POSITION" (unsigned arrays, int slot) nogil


cdef inline int _selector(unsigned arrays) noexcept nogil:
    # The selector's slot; -1 for a slice or a range.
    if arrays & S_INDICES:
        return SLOT_INDICES
    if arrays & S_BYTE_OFFSETS:
        return SLOT_BYTE_OFFSETS
    if arrays & S_MASK:
        return SLOT_MASK
    return -1
# The scalar arguments of a call, each read only by the rows that take it.
cdef struct Arguments:
    int64_t col_prefix_bytes
    int64_t start
    int64_t stop
    int64_t step
    int64_t rows_per_record
    int64_t record_stride_bytes
    int64_t first_body_offset
    int64_t n_records
    int64_t last_record_rows
    int64_t itemsize             # the range copy's element size
    int thread_cap
    Py_ssize_t prefetch_distance


# What a kernel call is handed once its arguments have passed every check:
# each kernel reads the fields it takes (see _launch).
cdef struct Call:
    const void* source
    int64_t source_bytes
    const int64_t* selector  # indices or byte offsets
    const uint8_t* mask
    void* output
    int32_t* bins
    int64_t n                # positions of the selector, or rows of the mask
    int64_t n_out            # outputs of a slice or a mask; the range copy's capacity
    int64_t start
    int64_t step             # a slice's step; the range copy's stop
    const int64_t* record_base
    int64_t n_bases
    checked.RecordLayout records
    checked.UniformLayout uniform
    checked.CallOptions options


cdef inline int _launch(Kernel kernel, Call* c, checked.Refusal* refusal) noexcept nogil:
    if kernel == KERNEL_INDEXED:
        return checked.gather_indexed(c.source, c.selector, c.output, c.n,
                                      c.source_bytes // c.options.itemsize, c.options, refusal)
    if kernel == KERNEL_BYTES:
        return checked.gather_bytes(c.source, c.selector, c.output, c.n, c.source_bytes,
                                    c.options, refusal)
    if kernel == KERNEL_SEARCH:  # bins is NULL or the array to fill
        return checked.gather_multirecord(c.source, c.selector, c.output, c.bins, c.n,
                                          c.records, c.options, refusal)
    if kernel == KERNEL_WITHBINS:
        return checked.gather_multirecord_withbins(c.source, c.selector, c.output, c.bins, c.n,
                                                   c.records, c.options, refusal)
    if kernel == KERNEL_RBASE:
        return checked.gather_multirecord_withbins_rbase(
            c.source, c.selector, c.output, c.bins, c.n, c.record_base, c.n_bases,
            c.source_bytes, c.options, refusal)
    if kernel == KERNEL_SORTED:
        return checked.gather_multirecord_sorted(c.source, c.selector, c.output, c.n, c.records,
                                                 c.options, refusal)
    if kernel == KERNEL_STRIDED:
        return checked.gather_multirecord_strided(c.source, c.output, c.start, c.step, c.n_out,
                                                  c.records, c.options, refusal)
    if kernel == KERNEL_UNIFORM_WITHBINS:
        return checked.gather_multirecord_uniform_withbins(c.source, c.selector, c.output,
                                                           c.bins, c.n, c.uniform, c.options,
                                                           refusal)
    if kernel == KERNEL_UNIFORM:  # bins is NULL or the array to fill
        return checked.gather_multirecord_uniform(c.source, c.selector, c.output, c.bins, c.n,
                                                  c.uniform, c.options, refusal)
    if kernel == KERNEL_MASK:
        return checked.gather_multirecord_mask(c.source, c.mask, c.output, c.n, c.n_out,
                                               c.records, c.options, refusal)
    return checked.copy_multirecord_range(c.source, c.output, c.start, c.step, c.records,
                                          c.options, c.n_out, refusal)


cdef inline int _call(RowName name, Call* c) except -1:
    # The one caller of the kernels: on arrays and a layout that have passed
    # every check, with the interpreter lock released, and the status turned
    # into the exception it means.
    cdef checked.Refusal refusal
    cdef int status
    cdef Kernel kernel = _row(name).kernel
    with nogil:
        status = _launch(kernel, c, &refusal)
    if status == exported.kOk:
        return 0
    return _check_status(status, &refusal, <int>c.options.itemsize, _row(name).long_size_message)


# What a kernel answered, to the exception and message the function's
# contract names: the one place that happens.

cdef int _check_status(int status, const checked.Refusal* refusal, int itemsize,
                       bint long_size_message) except -1:
    # Returns 0 for kOk; raises for anything else.
    if status == exported.kOk:
        return 0
    if status == exported.kUnsupportedSize:
        # The single-record gathers and the unsorted multi-record gather name
        # the element size in the long form (their rows say so).
        if long_size_message:
            raise TypeError(
                f"Unsupported element size: {itemsize} bytes. "
                "The C++ kernel handles 1, 2, 4, and 8 byte elements.")
        raise TypeError(f"unsupported itemsize {itemsize}.")
    if status == exported.kCountMismatch:
        raise ValueError(_count_message())
    if status == exported.kNoMemory:
        raise MemoryError("the mask kernel could not allocate its count table.")
    if status == exported.kOutOfRange and refusal != NULL:
        _raise_refusal(refusal[0], itemsize)
    raise SystemError(f"gather kernel returned unexpected status {status}.")


cdef int _raise_refusal(const checked.Refusal& r, int itemsize) except -1:
    # The refused position, reason and values come from the kernel that
    # refused them; nothing is read from the inputs again.
    if r.reason == checked.kIndexOutOfRange:
        raise IndexError(f"index {r.value} is out of bounds for axis 0 with size {r.limit}")
    if r.reason == checked.kRowOutOfRange:
        raise IndexError(f"index {r.value} is out of bounds for a store of {r.limit} rows")
    if r.reason == checked.kOffsetOutOfRange:
        raise IndexError(
            f"byte offset {r.value} is out of bounds: {itemsize} bytes from it do not "
            f"fit a source of {r.limit} bytes")
    if r.reason == checked.kBinOutOfRange:
        raise IndexError(
            f"bin {r.value} at position {r.position} is out of bounds for {r.limit} records")
    if r.reason == checked.kBinMissesRow:
        raise ValueError(
            f"bin {r.bin} at position {r.position} does not hold row {r.value}: record "
            f"{r.bin} holds rows [{r.first}, {r.limit}).")
    if r.reason == checked.kBinWithoutBase:
        raise IndexError(
            f"bin {r.value} at position {r.position} is out of bounds for record_base of "
            f"{r.limit} entries")
    if r.reason == checked.kBaseOutsideSource:
        raise IndexError(
            f"record_base[{r.bin}] + {r.value} * {itemsize} at position {r.position} reads "
            f"outside the source of {r.limit} bytes")
    # Damage of a record the call used; r.bin names the record.
    if r.reason == checked.kRowsNegative:
        raise ValueError(f"n_rows_per_record[{r.bin}] is negative ({r.value}).")
    if r.reason == checked.kStartsDisagree:
        raise ValueError(
            f"record_starts_rows disagrees with n_rows_per_record at record {r.bin}: "
            f"{r.first} + {r.value} != {r.limit}.")
    if r.reason == checked.kRunOutsideSource:
        raise ValueError(
            f"record {r.bin} places column bytes outside the source of {r.limit} bytes.")
    if r.reason == checked.kRecordMissesRow:
        raise ValueError(
            f"record {r.bin} does not hold row {r.value} (it holds rows [{r.first}, {r.limit})): "
            "record_starts_rows changed during the call.")
    raise SystemError(f"gather kernel refused position {r.position} for reason {r.reason}.")


cdef inline cnp.ndarray _at(tuple given, unsigned arrays, int slot):
    # A slot's array among the function's array arguments (borrowed: the
    # function holds them).
    return <cnp.ndarray>PyTuple_GET_ITEM(given, _position(arrays, slot))


cdef inline int _check_dtypes(RowName name, tuple given) except -1:
    # The contract's dtype check of each slot that names one, in slot order,
    # on the dtype attribute.
    cdef unsigned arrays = _row(name).arrays
    cdef cnp.ndarray source, output
    if arrays & S_INDICES:
        _require_int64(_at(given, arrays, SLOT_INDICES), _SLOT_NAMES[SLOT_INDICES])
    if arrays & S_BYTE_OFFSETS:
        _require_int64(_at(given, arrays, SLOT_BYTE_OFFSETS), _SLOT_NAMES[SLOT_BYTE_OFFSETS])
    if arrays & S_MASK and _at(given, arrays, SLOT_MASK).dtype != np.bool_:
        raise TypeError(_dtype_message("mask", "bool", _at(given, arrays, SLOT_MASK).dtype))
    if _row(name).like_source:
        source = _at(given, arrays, SLOT_SOURCE)
        output = _at(given, arrays, SLOT_OUTPUT)
        if source.dtype != output.dtype:
            raise TypeError(_mismatch_message(source.dtype, output.dtype))
    if arrays & S_BINS:
        _require_int32(_at(given, arrays, SLOT_BINS), _SLOT_NAMES[SLOT_BINS])
    if arrays & S_RECORD_BASE:
        _require_int64(_at(given, arrays, SLOT_RECORD_BASE), _SLOT_NAMES[SLOT_RECORD_BASE])
    if arrays & RECORDS:
        _require_record_arrays(_at(given, arrays, SLOT_STARTS_ROWS),
                               _at(given, arrays, SLOT_STARTS_BYTES),
                               _at(given, arrays, SLOT_ROWS_PER_RECORD))
    return 0


cdef inline void _slot_operands(RowName name, Operands* ops, tuple given, int64_t n,
                                int64_t n_out, int64_t n_records, int64_t n_bases,
                                int64_t itemsize) noexcept:
    # What the kernel does with each slot's array, in slot order: its role,
    # whether it writes it, the elements it addresses and the element size it
    # assumes.
    cdef Row row = _row(name)
    cdef unsigned arrays = row.arrays
    _begin(ops, row.like_source)
    if arrays & S_SOURCE:
        _operand(ops, _at(given, arrays, SLOT_SOURCE), SLOT_NAME[SLOT_SOURCE], ROLE_SOURCE,
                 False, -1, 0)
    if arrays & S_INDICES:
        _operand(ops, _at(given, arrays, SLOT_INDICES), SLOT_NAME[SLOT_INDICES], ROLE_INT64,
                 False, n, 0)
    if arrays & S_BYTE_OFFSETS:
        _operand(ops, _at(given, arrays, SLOT_BYTE_OFFSETS), SLOT_NAME[SLOT_BYTE_OFFSETS],
                 ROLE_INT64, False, n, 0)
    if arrays & S_MASK:
        _operand(ops, _at(given, arrays, SLOT_MASK), SLOT_NAME[SLOT_MASK], ROLE_BOOL, False, n, 0)
    if arrays & S_OUTPUT:
        # The range copy addresses output by its bytes, which it checks itself.
        if row.selection == SELECTION_RANGE:
            _operand(ops, _at(given, arrays, SLOT_OUTPUT), SLOT_NAME[SLOT_OUTPUT], ROLE_OUTPUT,
                     True, -1, 0)
        else:
            _operand(ops, _at(given, arrays, SLOT_OUTPUT), SLOT_NAME[SLOT_OUTPUT], ROLE_OUTPUT,
                     True, n_out, itemsize)
    if arrays & S_BINS:
        _operand(ops, _at(given, arrays, SLOT_BINS), SLOT_NAME[SLOT_BINS], ROLE_INT32,
                 row.bins_written, n, 0)
    if arrays & S_RECORD_BASE:
        _operand(ops, _at(given, arrays, SLOT_RECORD_BASE), SLOT_NAME[SLOT_RECORD_BASE],
                 ROLE_INT64, False, n_bases, 0)
    if arrays & RECORDS:
        _operand(ops, _at(given, arrays, SLOT_STARTS_ROWS), SLOT_NAME[SLOT_STARTS_ROWS],
                 ROLE_RECORD, False, n_records + 1, 0)
        _operand(ops, _at(given, arrays, SLOT_STARTS_BYTES), SLOT_NAME[SLOT_STARTS_BYTES],
                 ROLE_RECORD, False, n_records, 0)
        _operand(ops, _at(given, arrays, SLOT_ROWS_PER_RECORD), SLOT_NAME[SLOT_ROWS_PER_RECORD],
                 ROLE_RECORD, False, n_records, 0)


@cython.boundscheck(False)
@cython.wraparound(False)
cdef int _run(RowName name, tuple given, const Arguments* a) except -1:
    # The validator and the call of every row-driven function, in the order
    # of the checks; `given` holds its array arguments in parameter order.
    # Compiled once per row (see RowName): every row field below is a
    # constant of the compiled copy.
    cdef Row row = _row(name)
    # The loops over the slots visit the row's own, in slot order; i is the
    # slot's place among the arguments.
    cdef unsigned bits = row.arrays
    cdef int s, i = 0
    while bits:
        s = __builtin_ctz(bits)
        if not cnp.PyArray_Check(<object>PyTuple_GET_ITEM(given, i)):
            _array(<object>PyTuple_GET_ITEM(given, i), _SLOT_NAMES[s])
        bits &= bits - 1
        i += 1
    cdef bint has_records = (row.arrays & RECORDS) != 0
    cdef int selector = _selector(row.arrays)
    bits, i = row.arrays, 0
    while bits:
        s = __builtin_ctz(bits)
        if (row.one_dim & (1u << s)
                and cnp.PyArray_NDIM(<cnp.ndarray>PyTuple_GET_ITEM(given, i)) != 1):
            raise ValueError(row.one_dim_message.decode("ascii"))
        bits &= bits - 1
        i += 1
    if row.scalars == SCALARS_STEP and a.step == 0:
        raise ValueError("step must be non-zero.")
    _check_dtypes(name, given)
    if row.scalars == SCALARS_UNIFORM:
        _require_uniform_scalars(a.rows_per_record, a.n_records, a.last_record_rows)

    cdef int64_t n = 0, n_out, n_output, n_bins
    if row.selection == SELECTION_INDEXED:
        n = cnp.PyArray_DIM(_at(given, row.arrays, selector), 0)
    elif row.selection == SELECTION_SLICE:
        n = len(range(a.start, a.stop, a.step))
    if row.selection == SELECTION_MASK or row.selection == SELECTION_RANGE:
        pass  # their output is checked against the store, further down
    elif row.lengths == LENGTHS_OUTPUT:
        _require_output_len(_at(given, row.arrays, SLOT_OUTPUT), n,
                            _SLOT_NAMES[selector] if selector >= 0 else "the slice")
    else:
        n_output = cnp.PyArray_DIM(_at(given, row.arrays, SLOT_OUTPUT), 0)
        n_bins = cnp.PyArray_DIM(_at(given, row.arrays, SLOT_BINS), 0)
        if n_output != n or n_bins != n:
            if row.lengths == LENGTHS_OUTPUT_BINS_COUNTED:
                raise ValueError(f"output/bins lengths ({n_output}/{n_bins}) must match "
                                 f"indices length {n}.")
            raise ValueError("output and bins lengths must match indices length.")
    cdef int64_t n_records = a.n_records
    if has_records:
        n_records = _require_record_lengths(_at(given, row.arrays, SLOT_STARTS_ROWS),
                                            _at(given, row.arrays, SLOT_STARTS_BYTES),
                                            _at(given, row.arrays, SLOT_ROWS_PER_RECORD))
    cdef int64_t n_bases = 0
    if row.arrays & S_RECORD_BASE:
        n_bases = cnp.PyArray_DIM(_at(given, row.arrays, SLOT_RECORD_BASE), 0)
        if n_bases == 0:
            raise ValueError("record_base must be non-empty.")
    cdef int64_t itemsize = a.itemsize
    if row.selection == SELECTION_RANGE:
        if a.start >= a.stop:
            return 0
    elif row.selection != SELECTION_MASK:
        if n == 0:
            return 0
        itemsize = (_at(given, row.arrays, SLOT_SOURCE) if row.like_source
                    else _at(given, row.arrays, SLOT_OUTPUT)).dtype.itemsize
    cdef tuple pairs = PyTuple_New(__builtin_popcount(row.arrays))
    bits, i = row.arrays, 0
    while bits:
        s = __builtin_ctz(bits)
        pair = (<str>PyTuple_GET_ITEM(_SLOT_NAMES, s), <object>PyTuple_GET_ITEM(given, i))
        Py_INCREF(pair)
        PyTuple_SET_ITEM(pairs, i, pair)
        bits &= bits - 1
        i += 1
    _require_c_contiguous(pairs)
    n_out = n
    if row.selection == SELECTION_MASK:
        n = _mask_rows(given, row.arrays, n_records)
        n_out = cnp.PyArray_DIM(_at(given, row.arrays, SLOT_OUTPUT), 0)
        if n == 0:
            # An empty store selects nothing: only an empty output matches.
            if n_out != 0:
                raise ValueError(_count_message())
            return 0
        if n_out == 0:
            if np.any(_at(given, row.arrays, SLOT_MASK)):
                raise ValueError(_count_message())
            return 0
        itemsize = _at(given, row.arrays, SLOT_OUTPUT).dtype.itemsize
    if row.selection == SELECTION_RANGE:
        if itemsize < 1:
            raise ValueError(f"itemsize must be at least 1; got {itemsize}.")
    else:
        _require_kernel_size(<int>itemsize, row.long_size_message)

    cdef Operands ops
    _slot_operands(name, &ops, given, n, n_out, n_records, n_bases, itemsize)
    _require_sound(&ops)

    cdef Call c
    cdef cnp.ndarray source = _at(given, row.arrays, SLOT_SOURCE)
    if row.arrays & S_BINS and (has_records or row.scalars == SCALARS_UNIFORM):
        _require_bins_fit(n_records)
    cdef int64_t total, room = 0
    if has_records:
        total = _take_record_layout(&c.records, source, _at(given, row.arrays, SLOT_STARTS_ROWS),
                                    _at(given, row.arrays, SLOT_STARTS_BYTES),
                                    _at(given, row.arrays, SLOT_ROWS_PER_RECORD),
                                    a.col_prefix_bytes, itemsize)
        if row.selection == SELECTION_SLICE:
            _require_slice_rows(a.start, a.start + (n - 1) * a.step, total)
        elif row.selection == SELECTION_RANGE:
            # Rows outside the store would shift the rows that exist to the
            # front of output or leave its end unwritten; refused like a slice's.
            _require_slice_rows(a.start, a.stop - 1, total)
            room = cnp.PyArray_NBYTES(_at(given, row.arrays, SLOT_OUTPUT))
            if a.stop - a.start > room // itemsize:
                raise ValueError(
                    f"output of {room} bytes is too short for rows [{a.start}, {a.stop}) "
                    f"of {itemsize} bytes each.")
    if row.scalars == SCALARS_UNIFORM:
        _take_uniform_layout(&c.uniform, source, a.rows_per_record, a.record_stride_bytes,
                             a.first_body_offset, a.n_records, a.last_record_rows,
                             a.col_prefix_bytes, itemsize)
    c.source = cnp.PyArray_DATA(source)
    c.source_bytes = cnp.PyArray_NBYTES(source)
    c.selector = NULL
    c.mask = NULL
    if row.selection == SELECTION_MASK:
        c.mask = <const uint8_t*>cnp.PyArray_DATA(_at(given, row.arrays, SLOT_MASK))
    elif selector >= 0:
        c.selector = _i64(_at(given, row.arrays, selector))
    c.output = cnp.PyArray_DATA(_at(given, row.arrays, SLOT_OUTPUT))
    c.bins = NULL
    if row.arrays & S_BINS:
        c.bins = <int32_t*>cnp.PyArray_DATA(_at(given, row.arrays, SLOT_BINS))
    c.record_base = NULL
    if row.arrays & S_RECORD_BASE:
        c.record_base = _i64(_at(given, row.arrays, SLOT_RECORD_BASE))
    c.n_bases = n_bases
    c.n = n
    c.n_out = n_out
    c.start, c.step = a.start, a.step
    if row.selection == SELECTION_RANGE:
        c.step, c.n_out = a.stop, room // itemsize
    # The mask kernel takes no look-ahead.
    c.options = checked.CallOptions(
        itemsize, a.thread_cap,
        0 if row.selection == SELECTION_MASK else _prefetch(a.prefetch_distance))
    return _call(name, &c)


cdef int64_t _mask_rows(tuple given, unsigned arrays, int64_t n_records) except? -1:
    # The store's row count, which the mask's length must match.  The kernel
    # reads the record arrays as flat runs of n_records (+ 1) entries; only
    # 1-D arrays are known to hold them.
    if (cnp.PyArray_NDIM(_at(given, arrays, SLOT_STARTS_ROWS)) != 1
            or cnp.PyArray_NDIM(_at(given, arrays, SLOT_STARTS_BYTES)) != 1
            or cnp.PyArray_NDIM(_at(given, arrays, SLOT_ROWS_PER_RECORD)) != 1):
        raise ValueError("record index arrays must be 1D.")
    cdef int64_t n_rows = _store_rows(_at(given, arrays, SLOT_STARTS_ROWS), n_records)
    cdef int64_t mask_len = cnp.PyArray_DIM(_at(given, arrays, SLOT_MASK), 0)
    if mask_len != n_rows:
        raise ValueError(
            f"mask length {mask_len} does not match the store's row count {n_rows}.")
    return n_rows


cdef inline Arguments _kernel_arguments(int thread_cap, Py_ssize_t prefetch_distance) noexcept:
    cdef Arguments a
    a.itemsize = 0
    a.thread_cap = thread_cap
    a.prefetch_distance = prefetch_distance
    return a


cdef object _bind_threads(cnp.ndarray cpus):
    if cnp.PyArray_NDIM(cpus) != 1:
        raise ValueError("cpus must be a 1D array.")
    cdef cnp.ndarray ids = _array(np.ascontiguousarray(cpus, dtype=np.intc), "cpus")
    cdef int64_t length = cnp.PyArray_DIM(ids, 0)
    if length == 0:
        return 0
    # Each entry is a thread the runtime must start; a team beyond the CPU
    # set's 1024 ids cannot be pinned one CPU each and could exhaust threads.
    if length > 1024:
        raise ValueError(f"cpus names {length} workers; at most 1024 can be pinned.")
    # The conversion goes through the module's np, which may be rebound.
    cdef Operands ops
    _begin(&ops, False)
    _operand(&ops, ids, "cpus", ROLE_INT32, False, length, 0)
    _require_sound(&ops)
    cdef int n = <int>length
    cdef const int* data = <const int*>cnp.PyArray_DATA(ids)
    cdef int pinned
    with nogil:
        pinned = exported.tarnwick_bind_threads_to_cpus(data, n)
    return pinned


cdef _no_parameters(tuple functions):
    import inspect
    for function in functions:
        function.__signature__ = inspect.Signature(
            return_annotation=function.__annotations__["return"])


# ---------------------------------------------------------------------------
# The module's 21 functions.  The module creates them in the order they are
# defined here, which is its specified creation order: max_threads,
# bind_threads_to_cpus, thread_count_for, default_prefetch_distance,
# _require_c_contiguous, gather, gather_into, gather_bytes,
# gather_multirecord_bins, gather_multirecord_withbins,
# gather_multirecord_sorted, gather_multirecord_strided,
# gather_multirecord_uniform, gather_multirecord_uniform_bins,
# gather_multirecord_uniform_withbins, gather_multirecord_withbins_rbase,
# gather_multirecord_mask, copy_multirecord_range, gather_multirecord,
# build_flags, resolve_thread_count.  Keep new code out of this sequence
# unless it is a cdef function.
# ---------------------------------------------------------------------------

def max_threads(*args, **kwargs) -> int:
    """Return OpenMP's maximum thread count, or 1 when the library is built
    without OpenMP."""
    _require_no_arguments("max_threads", args, kwargs)
    return exported.tarnwick_max_threads()


def bind_threads_to_cpus(cpus) -> int:
    """Pin the OpenMP runtime's worker pool, worker t to cpus[t], one CPU each.

    cpus is a 1-D array of CPU ids, cast to the platform's int type; its
    length (at most 1024) is the number of workers to pin.  Worker 0 is the
    calling thread.  A negative entry leaves that worker unpinned.  Returns
    the number of workers pinned, 0 for an empty request, or -1 where pinning
    is unsupported (a system other than Linux, or a build without OpenMP).
    Best-effort: a worker whose affinity call fails is simply not counted.
    The pinning lasts for later kernels started from this thread.
    """
    return _bind_threads(_array(cpus, "cpus"))


def thread_count_for(Py_ssize_t n_indices, int cap) -> int:
    """Return the thread count the kernels would use for n_indices elements
    and the cap; for tests and diagnostics, mirroring resolve_thread_count."""
    result = resolve_thread_count(n_indices, cap)
    if result is None or type(result) is int:
        return result
    return _int_object(result, "result")


def default_prefetch_distance(*args, **kwargs) -> int:
    """Return the compiled default prefetch distance of the kernel header.

    It is the one authoritative value, so that the package's configuration
    layer and its tests need not repeat it; kernels use it wherever
    prefetch_distance is negative."""
    _require_no_arguments("default_prefetch_distance", args, kwargs)
    return exported.kDefaultPrefetchDistance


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


def gather(source, indices, output, int thread_cap=0, Py_ssize_t prefetch_distance=-1):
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
    cdef Arguments a = _kernel_arguments(thread_cap, prefetch_distance)
    _run(ROW_GATHER, (source, indices, output), &a)


def gather_into(source, indices, output, int thread_cap=0, Py_ssize_t prefetch_distance=-1):
    """Alias of gather, functionally identical.

    The package's kernels module calls it under this name to make explicit at
    the call site that the kernel never allocates the output: the caller
    does.
    """
    gather(_array(source, "source"), _array(indices, "indices"), _array(output, "output"),
           thread_cap, prefetch_distance)


def gather_bytes(source, byte_offsets, output, int thread_cap=0,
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
    cdef Arguments a = _kernel_arguments(thread_cap, prefetch_distance)
    _run(ROW_GATHER_BYTES, (source, byte_offsets, output), &a)


def gather_multirecord_bins(source, indices, output, bins, record_starts_rows,
                            record_starts_bytes, n_rows_per_record, long long col_prefix_bytes,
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
    cdef Arguments a = _kernel_arguments(thread_cap, prefetch_distance)
    a.col_prefix_bytes = col_prefix_bytes
    _run(ROW_BINS, (source, indices, output, bins, 
          record_starts_rows, record_starts_bytes, n_rows_per_record), &a)


def gather_multirecord_withbins(source, indices, output, bins, record_starts_rows,
                                record_starts_bytes, n_rows_per_record,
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
    cdef Arguments a = _kernel_arguments(thread_cap, prefetch_distance)
    a.col_prefix_bytes = col_prefix_bytes
    _run(ROW_WITHBINS, (source, indices, output, bins, 
          record_starts_rows, record_starts_bytes, n_rows_per_record), &a)


def gather_multirecord_sorted(source, indices, output, record_starts_rows, record_starts_bytes,
                              n_rows_per_record, long long col_prefix_bytes, int thread_cap=0,
                              Py_ssize_t prefetch_distance=-1):
    """Gather a non-decreasing selector by a linear record walk.

    The selector should already be in non-decreasing order (the reader's
    sortedness test ensures it): each thread then searches once and walks
    forward through the records.  The function does not test the order; an
    unsorted selector costs a search wherever a row lies before the current
    record, and still gives the right output.  The first and the last index
    and their records are checked before anything is written, so for a
    sorted selector an index outside the store raises IndexError with the
    output untouched.  In everything else it behaves like
    gather_multirecord; the walk itself is documented in the kernel header.
    """
    cdef Arguments a = _kernel_arguments(thread_cap, prefetch_distance)
    a.col_prefix_bytes = col_prefix_bytes
    _run(ROW_SORTED, (source, indices, output, 
          record_starts_rows, record_starts_bytes, n_rows_per_record), &a)


def gather_multirecord_strided(source, output, long long start, long long stop, long long step,
                               record_starts_rows, record_starts_bytes, n_rows_per_record,
                               long long col_prefix_bytes, int thread_cap=0,
                               Py_ssize_t prefetch_distance=-1):
    """Gather, for one column, the rows a Python slice with a step selects,
    with no index array.

    The rows are start, start + step, ... as range(start, stop, step) gives
    them; step must not be zero, output must be exactly as long as that
    range, and every visited row must exist (the reader obtains the triple
    from slice.indices, so they do; a first or last row outside the store
    raises IndexError before anything is written, and so does a damaged
    record between them, with ValueError).  The dtype must be in native byte
    order because the kernel copies raw values.  In everything else it
    behaves like gather_multirecord.
    """
    cdef Arguments a = _kernel_arguments(thread_cap, prefetch_distance)
    a.col_prefix_bytes = col_prefix_bytes
    a.start, a.stop, a.step = start, stop, step
    _run(ROW_STRIDED, (source, output, 
          record_starts_rows, record_starts_bytes, n_rows_per_record), &a)


def gather_multirecord_uniform(source, indices, output, long long rows_per_record,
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
    cdef Arguments a = _kernel_arguments(thread_cap, prefetch_distance)
    a.rows_per_record, a.record_stride_bytes = rows_per_record, record_stride_bytes
    a.first_body_offset, a.n_records = first_body_offset, n_records
    a.last_record_rows, a.col_prefix_bytes = last_record_rows, col_prefix_bytes
    _run(ROW_UNIFORM, (source, indices, output), &a)


def gather_multirecord_uniform_bins(source, indices, output, bins, long long rows_per_record,
                                    long long record_stride_bytes, long long first_body_offset,
                                    long long n_records, long long last_record_rows,
                                    long long col_prefix_bytes, int thread_cap=0,
                                    Py_ssize_t prefetch_distance=-1):
    """The first column of a multi-column read over a uniform file.

    Besides the gather of gather_multirecord_uniform it stores every index's
    record number in bins (a writeable 1-D int32 array of the length of
    indices) for the further columns; n_records must fit 32 bits.  After an
    IndexError the output and bins may be partly written.
    """
    cdef Arguments a = _kernel_arguments(thread_cap, prefetch_distance)
    a.rows_per_record, a.record_stride_bytes = rows_per_record, record_stride_bytes
    a.first_body_offset, a.n_records = first_body_offset, n_records
    a.last_record_rows, a.col_prefix_bytes = last_record_rows, col_prefix_bytes
    _run(ROW_UNIFORM_BINS, (source, indices, output, bins), &a)


def gather_multirecord_uniform_withbins(source, indices, output, bins,
                                        long long rows_per_record,
                                        long long record_stride_bytes,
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
    cdef Arguments a = _kernel_arguments(thread_cap, prefetch_distance)
    a.rows_per_record, a.record_stride_bytes = rows_per_record, record_stride_bytes
    a.first_body_offset, a.n_records = first_body_offset, n_records
    a.last_record_rows, a.col_prefix_bytes = last_record_rows, col_prefix_bytes
    _run(ROW_UNIFORM_WITHBINS, (source, indices, output, bins), &a)


def gather_multirecord_withbins_rbase(source, indices, output, bins, record_base,
                                      int thread_cap=0, Py_ssize_t prefetch_distance=-1):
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
    cdef Arguments a = _kernel_arguments(thread_cap, prefetch_distance)
    _run(ROW_RBASE, (source, indices, output, bins, record_base), &a)


def gather_multirecord_mask(source, mask, output, record_starts_rows, record_starts_bytes,
                            n_rows_per_record, long long col_prefix_bytes, int thread_cap=0,
                            Py_ssize_t prefetch_distance=-1):
    """Gather over multi-record files driven by a boolean mask, with no index
    array built.

    mask is a NumPy bool array with one entry per row of the store: its
    length equals the last entry of record_starts_rows.  The selected rows
    are gathered in row order.  output must have exactly as many elements as
    the mask has true entries (np.count_nonzero(mask)), because the kernel
    counts again to fix each thread's output offset and raises, writing
    nothing, if the caller's size disagrees.  Any non-zero mask byte counts
    as true.  The column's dtype must be in native byte order.  The other
    parameters and errors are those of gather_multirecord_sorted, except
    that a damaged record holding a selected row is found inside the gather,
    so the output may then be partly written; prefetch_distance has no
    effect on this kernel.
    """
    cdef Arguments a = _kernel_arguments(thread_cap, prefetch_distance)
    a.col_prefix_bytes = col_prefix_bytes
    _run(ROW_MASK, (source, mask, output,
          record_starts_rows, record_starts_bytes, n_rows_per_record), &a)


def copy_multirecord_range(source, output, long long start, long long stop, record_starts_rows,
                           record_starts_bytes, n_rows_per_record, long long col_prefix_bytes,
                           long long itemsize):
    """Copy global rows [start, stop) of one column of a multi-record file
    into output, packed.

    One memory copy per overlapping record; record membership is found by a
    binary search inside the kernel.  source is the whole-file uint8 memory
    map, used only as the raw byte base.  output is 1-D, of length
    stop - start, with the column's dtype in native byte order (the copy is
    raw and does not swap bytes).  Every row of the range must exist
    (IndexError otherwise) and output must have room for them (ValueError
    otherwise); a damaged record the range crosses raises ValueError naming
    it; all before anything is written.  An empty range does nothing.  The
    three record arrays are 1-D int64 of lengths n_records + 1, n_records,
    n_records; col_prefix_bytes is the summed element size of the preceding
    columns and itemsize (at least 1) the column's element size.
    """
    cdef Arguments a = _kernel_arguments(0, 0)
    a.start, a.stop, a.col_prefix_bytes, a.itemsize = start, stop, col_prefix_bytes, itemsize
    _run(ROW_RANGE, (source, output,
          record_starts_rows, record_starts_bytes, n_rows_per_record), &a)


def gather_multirecord(source, indices, output, record_starts_rows, record_starts_bytes,
                       n_rows_per_record, long long col_prefix_bytes, int thread_cap=0,
                       Py_ssize_t prefetch_distance=-1):
    """Compute output[i] = the column's value at global row indices[i] of a
    multi-record file; each index is binned to its record inside the kernel.

    Its record parameters define the record layout contract shared by every
    irregular multi-record kernel of the module: record_starts_rows holds
    n_records + 1 cumulative row starts (0 first, the store's row count
    last), record_starts_bytes the byte offset of each record body in source,
    n_rows_per_record each record's row count; col_prefix_bytes is the
    summed element size of the columns before this one in a record body.
    record_starts_rows must start at 0 (ValueError otherwise, nothing
    written).  Each record a call uses must agree with the next record's
    start and keep the column inside source; a damaged one raises
    ValueError naming the record.  A call of fewer indices than records
    checks only the records it uses; a larger one checks every record first.
    Either way a call costs what it reads, whatever the store's record count.
    indices is 1-D int64, each in [0, total rows), not necessarily sorted;
    output is 1-D, of len(indices) elements, the column's dtype in native
    byte order.  An index outside the store raises IndexError.  Both are
    found inside the gather, so the output may then be partly written.
    """
    cdef Arguments a = _kernel_arguments(thread_cap, prefetch_distance)
    a.col_prefix_bytes = col_prefix_bytes
    _run(ROW_MULTIRECORD, (source, indices, output, 
          record_starts_rows, record_starts_bytes, n_rows_per_record), &a)


def build_flags(*args, **kwargs) -> set:
    """Return the names of the optimisation toggles the extension was
    compiled with."""
    _require_no_arguments("build_flags", args, kwargs)
    cdef bytes raw = exported.tarnwick_build_flags()
    text = raw.decode("ascii") if raw else ""
    return set(text.split())


def resolve_thread_count(n_indices: int, thread_cap: int = 0) -> int:
    """Return the thread count a kernel would use for n_indices elements.

    Mirrors the kernels' resolution exactly: serial below the parallel
    threshold, then about one thread per 1 << 20 elements (at least two),
    clamped to thread_cap, where a thread_cap of 0 or less means the OpenMP
    maximum.
    """
    # Both values become ints before either is narrowed, so that a bad
    # thread_cap is named even when n_indices does not fit 64 bits.
    n_indices = _int_object(n_indices, "n_indices")
    thread_cap = _int_object(thread_cap, "thread_cap")
    cdef int64_t n = n_indices
    cdef int cap = thread_cap
    return exported.tarnwick_resolve_thread_count(n, cap)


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

# The functions without parameters take *args and **kwargs only to refuse
# them with their own traceback entry; their signature stays the empty one.
_no_parameters((max_threads, default_prefetch_distance, build_flags))
