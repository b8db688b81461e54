# Kernel statuses and refusals to exceptions, included into _gather.pyx: the
# one place where what a kernel answered becomes the exception and message a
# function's contract names.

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
