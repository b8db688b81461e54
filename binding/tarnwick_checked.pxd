# The kernel library's interface to the binding (include/tarnwick/internal/checked.h):
# layouts as structs, bounded gathers that report their first refusal, and
# the uniform layout's validator.
from libc.stdint cimport int32_t, int64_t, uint8_t

cdef extern from "tarnwick/internal/checked.h" namespace "tarnwick::detail" nogil:
    cdef struct RecordLayout:
        const int64_t* starts_rows
        const int64_t* starts_bytes
        const int64_t* rows
        int64_t n_records
        int64_t prefix
        int64_t source_bytes

    cdef struct CallOptions:
        int64_t itemsize
        int thread_cap
        int64_t prefetch_distance

    cdef struct UniformLayout:
        int64_t rows_per_record
        int64_t record_stride_bytes
        int64_t first_body_offset
        int64_t n_records
        int64_t last_record_rows
        int64_t col_prefix_bytes

    cdef enum Reason:
        kNoReason
        kIndexOutOfRange
        kOffsetOutOfRange
        kRowOutOfRange
        kBinOutOfRange
        kBinMissesRow
        kBinWithoutBase
        kBaseOutsideSource
        kRowsNegative
        kStartsDisagree
        kRunOutsideSource
        kRecordMissesRow

    cdef struct Refusal:
        int64_t position
        int32_t reason
        int32_t rank
        int64_t value
        int64_t bin
        int64_t first
        int64_t limit

cdef extern from "tarnwick/internal/checked.h" namespace "tarnwick::checked" nogil:
    int gather_indexed(const void* source, const int64_t* indices, void* output, int64_t n,
                       int64_t n_source, CallOptions options, Refusal* refusal)
    int gather_bytes(const void* source, const int64_t* byte_offsets, void* output, int64_t n,
                     int64_t source_bytes, CallOptions options, Refusal* refusal)
    int gather_multirecord(const void* source, const int64_t* indices, void* output,
                           int32_t* bins, int64_t n, const RecordLayout& layout,
                           CallOptions options, Refusal* refusal)
    int gather_multirecord_withbins(const void* source, const int64_t* indices, void* output,
                                    const int32_t* bins, int64_t n,
                                    const RecordLayout& layout, CallOptions options,
                                    Refusal* refusal)
    int gather_multirecord_withbins_rbase(const void* source, const int64_t* indices,
                                          void* output, const int32_t* bins, int64_t n,
                                          const int64_t* record_base, int64_t n_bases,
                                          int64_t source_bytes, CallOptions options,
                                          Refusal* refusal)
    int gather_multirecord_sorted(const void* source, const int64_t* indices, void* output,
                                  int64_t n, const RecordLayout& layout, CallOptions options,
                                  Refusal* refusal)
    int gather_multirecord_strided(const void* source, void* output, int64_t start,
                                   int64_t step, int64_t n_out, const RecordLayout& layout,
                                   CallOptions options, Refusal* refusal)
    int gather_multirecord_mask(const void* source, const uint8_t* mask, void* output,
                                int64_t n_rows, int64_t n_out, const RecordLayout& layout,
                                CallOptions options, Refusal* refusal)
    int copy_multirecord_range(const void* source, void* output, int64_t start, int64_t stop,
                               const RecordLayout& layout, CallOptions options,
                               int64_t capacity, Refusal* refusal)
    int gather_multirecord_uniform(const void* source, const int64_t* indices, void* output,
                                   int32_t* bins, int64_t n, const UniformLayout& layout,
                                   CallOptions options, Refusal* refusal)
    int gather_multirecord_uniform_withbins(const void* source, const int64_t* indices,
                                            void* output, const int32_t* bins, int64_t n,
                                            const UniformLayout& layout, CallOptions options,
                                            Refusal* refusal)

    bint validate_uniform(const UniformLayout& layout, int64_t itemsize, int64_t source_bytes)
    int64_t load_int64(const int64_t* p)
