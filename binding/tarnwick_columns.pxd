# The column kernels' interface as the reader's binding calls it.
from libc.stdint cimport int32_t, int64_t, uint8_t, uint64_t

cdef extern from "tarnwick/columns" namespace "tarnwick::columns" nogil:
    cdef enum ColumnStatus:
        kColumnsOk
        kRefusedPosition
    cdef enum Reason:
        kNoReason
        kBadBin
        kBadRow
        kOffsetsDecrease
        kOffsetsOutside
        kOffsetOverflow
        kOutputMismatch

    cdef struct Runs:
        const int64_t* address
        const int64_t* length
        int64_t n_batches
    cdef struct Positions:
        const int32_t* bins
        const int64_t* rows
        const int64_t* origin
        int64_t n
    cdef cppclass Refusal:
        int64_t position
        int reason

    const int64_t kMappingAlignment

    int locate_rows(const int64_t* starts, int64_t n_batches, const int64_t* rows, int64_t n,
                    int32_t* bins, int thread_cap, Refusal* refusal)
    int gather_fixed(const Runs& runs, const Positions& p, int64_t width, void* out,
                     int thread_cap, int64_t prefetch_distance, Refusal* refusal)
    int gather_bits(const Runs& runs, const Positions& p, uint64_t* out, int64_t* zero_count,
                    int thread_cap, int64_t prefetch_distance, Refusal* refusal)
    int varwidth_offsets(const Runs& offsets, int offset_width, const int64_t* extent,
                         const Positions& p, void* out_offsets, int64_t* total, int thread_cap,
                         Refusal* refusal)
    int varwidth_copy(const Runs& offsets, int offset_width, const int64_t* extent,
                      const int64_t* data, const Positions& p, const void* out_offsets,
                      uint8_t* out_data, int64_t out_size, int thread_cap,
                      int64_t prefetch_distance, Refusal* refusal)
    int varwidth_expand(const Runs& offsets, int offset_width, const int64_t* extent,
                        const Positions& p, const void* out_offsets, int32_t* child_bins,
                        int64_t* child_rows, int64_t n_child, int thread_cap,
                        Refusal* refusal)

    int map_file(int fd, int64_t size, const uint8_t** base)
    void unmap_file(const uint8_t* base, int64_t size)
    int advise_metadata(int fd, const uint8_t* base, int64_t size, bint metadata)
    int64_t resident_pages(const uint8_t* address, int64_t size)
