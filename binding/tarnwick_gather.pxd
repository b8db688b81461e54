# The kernel library's interface as the binding calls it.
from libc.stdint cimport int32_t, int64_t, uint8_t

cdef extern from "tarnwick/gather" nogil:
    int64_t tarnwick_resolve_thread_count(int64_t n, int cap)
    int tarnwick_max_threads()
    int tarnwick_bind_threads_to_cpus(const int* cpus, int n)
    const char* tarnwick_build_flags()
    void tarnwick_copy_multirecord_range(
        const void* source, void* output, int64_t start, int64_t stop,
        const int64_t* record_starts_rows, const int64_t* record_starts_bytes,
        const int64_t* n_rows_per_record, int64_t n_records,
        int64_t col_prefix_bytes, int64_t itemsize)
    int tarnwick_gather_multirecord_strided(
        const void* source, void* output, int64_t start, int64_t step, int64_t n_out,
        const int64_t* record_starts_rows, const int64_t* record_starts_bytes,
        const int64_t* n_rows_per_record, int64_t n_records, int64_t col_prefix_bytes,
        int itemsize, int thread_cap, int64_t prefetch_distance)
    int tarnwick_gather_multirecord_mask(
        const void* source, const uint8_t* mask, void* output, int64_t n_rows, int64_t n_out,
        const int64_t* record_starts_rows, const int64_t* record_starts_bytes,
        const int64_t* n_rows_per_record, int64_t n_records, int64_t col_prefix_bytes,
        int itemsize, int thread_cap, int64_t prefetch_distance)

cdef extern from "tarnwick/gather" namespace "tarnwick" nogil:
    const int64_t kDefaultPrefetchDistance
    cdef enum Status:
        kOk
        kUnsupportedSize
        kCountMismatch
        kNoMemory
        kOutOfRange

# Checked instances: refuse selector values that would read outside the
# caller's arrays (status kOutOfRange).  The layout validators run first.
cdef extern from "tarnwick/gather" namespace "tarnwick::checked" nogil:
    int gather_indexed(const void* source, const int64_t* indices, void* output, int64_t n,
                       int itemsize, int thread_cap, int64_t prefetch_distance,
                       int64_t n_source)
    int gather_bytes(const void* source, const int64_t* byte_offsets, void* output, int64_t n,
                     int itemsize, int thread_cap, int64_t prefetch_distance,
                     int64_t max_offset)
    int gather_multirecord(const void* source, const int64_t* indices, void* output,
                           int32_t* bins, int64_t n, const int64_t* record_starts_rows,
                           const int64_t* record_starts_bytes,
                           const int64_t* n_rows_per_record, int64_t n_records,
                           int64_t col_prefix_bytes, int itemsize, int thread_cap,
                           int64_t prefetch_distance)
    int gather_multirecord_withbins(const void* source, const int64_t* indices, void* output,
                                    const int32_t* bins, int64_t n,
                                    const int64_t* record_starts_rows,
                                    const int64_t* record_starts_bytes,
                                    const int64_t* n_rows_per_record, int64_t n_records,
                                    int64_t col_prefix_bytes, int itemsize, int thread_cap,
                                    int64_t prefetch_distance)
    int gather_multirecord_withbins_rbase(const void* source, const int64_t* indices,
                                          void* output, const int32_t* bins, int64_t n,
                                          const int64_t* record_base, int64_t n_bases,
                                          int itemsize, int thread_cap,
                                          int64_t prefetch_distance, int64_t max_offset)
    int gather_multirecord_sorted(const void* source, const int64_t* indices, void* output,
                                  int64_t n, const int64_t* record_starts_rows,
                                  const int64_t* record_starts_bytes,
                                  const int64_t* n_rows_per_record, int64_t n_records,
                                  int64_t col_prefix_bytes, int itemsize, int thread_cap,
                                  int64_t prefetch_distance)
    int gather_multirecord_uniform(const void* source, const int64_t* indices, void* output,
                                   int32_t* bins, int64_t n, int64_t rows_per_record,
                                   int64_t record_stride_bytes, int64_t first_body_offset,
                                   int64_t n_records, int64_t last_record_rows,
                                   int64_t col_prefix_bytes, int itemsize, int thread_cap,
                                   int64_t prefetch_distance)
    int gather_multirecord_uniform_withbins(const void* source, const int64_t* indices,
                                            void* output, const int32_t* bins, int64_t n,
                                            int64_t rows_per_record,
                                            int64_t record_stride_bytes,
                                            int64_t first_body_offset, int64_t n_records,
                                            int64_t last_record_rows, int64_t col_prefix_bytes,
                                            int itemsize, int thread_cap,
                                            int64_t prefetch_distance)
    cdef enum LayoutFault:
        kLayoutOk
        kFirstStartNotZero
        kNegativeRows
        kStartsDisagree
        kRunOutsideSource
    int validate_layout(const int64_t* record_starts_rows, const int64_t* record_starts_bytes,
                        const int64_t* n_rows_per_record, int64_t n_records,
                        int64_t col_prefix_bytes, int64_t itemsize, int64_t source_bytes,
                        int64_t* record)
    bint validate_uniform(int64_t rows_per_record, int64_t record_stride_bytes,
                          int64_t first_body_offset, int64_t n_records,
                          int64_t last_record_rows, int64_t col_prefix_bytes,
                          int64_t itemsize, int64_t source_bytes)
