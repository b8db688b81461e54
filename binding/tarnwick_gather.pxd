# The exported kernel interface (include/tarnwick/gather.h), as far as the
# binding calls it: thread control, build information, constants and status
# codes.  The gathers are reached through tarnwick_checked.pxd.
from libc.stdint cimport int64_t

cdef extern from "tarnwick/gather.h" nogil:
    int64_t tarnwick_resolve_thread_count(int64_t n, int cap)
    int tarnwick_max_threads()
    int tarnwick_bind_threads_to_cpus(const int* cpus, int n)
    const char* tarnwick_build_flags()

cdef extern from "tarnwick/gather.h" namespace "tarnwick" nogil:
    const int64_t kDefaultPrefetchDistance
    cdef enum Status:
        kOk
        kUnsupportedSize
        kCountMismatch
        kNoMemory
        kOutOfRange
