# The column kernels' interface as the reader's binding calls it.
from libc.stdint cimport int32_t, int64_t, uint8_t, uint64_t
from libcpp.vector cimport vector

cdef extern from "tarnwick/gather.h" namespace "tarnwick" nogil:
    cdef enum Status:
        kOk
        kOutOfRange
        kNoMemory

cdef extern from "tarnwick/internal/columns.h" namespace "tarnwick::columns" nogil:
    cdef enum ColumnReason:
        kNoReason
        kBadBin
        kBadRow
        kOffsetsDecrease
        kOffsetsOutside
        kOffsetOverflow
        kOutputMismatch
        kSelectionChanged
    cdef enum JobKind:
        kFixedJob
        kBitsJob
        kOffsetsJob
        kRowsJob

    cdef cppclass Refusal:
        int64_t position
        int32_t reason
        int64_t value
        int64_t bin
        int64_t limit
        int64_t job

    cdef struct Runs:
        const int64_t* address
        const int64_t* length
        int64_t n_batches
    cdef struct Positions:
        const int32_t* bins
        const int64_t* rows
        const int64_t* origin
        int64_t n
    cdef struct Job:
        int32_t kind
        int32_t width
        Runs runs
        const int64_t* extent
        void* out
        int64_t* starts
        int64_t count
    cdef struct Batches:
        const int64_t* starts
        int64_t n_batches

    const int64_t kMappingAlignment
    const int64_t kMaskBlock

    # (work defaults to 0 in C++: both arities are declared.)
    int take_rows(const Batches& t, const int64_t* rows, int64_t n, Job* jobs, int n_jobs,
                  int32_t* bins, int thread_cap, int64_t prefetch_distance, Refusal* refusal)
    int take_rows(const Batches& t, const int64_t* rows, int64_t n, Job* jobs, int n_jobs,
                  int32_t* bins, int thread_cap, int64_t prefetch_distance, Refusal* refusal,
                  int64_t work)
    int take_dense(const Batches& t, const int64_t* rows, int64_t n, Job* jobs, int n_jobs,
                   int thread_cap, int64_t prefetch_distance, Refusal* refusal)
    int take_positions(const Positions& p, int64_t n_batches, Job* jobs, int n_jobs,
                       int32_t* bins, int thread_cap, int64_t prefetch_distance,
                       Refusal* refusal)
    int take_positions(const Positions& p, int64_t n_batches, Job* jobs, int n_jobs,
                       int32_t* bins, int thread_cap, int64_t prefetch_distance,
                       Refusal* refusal, int64_t work)
    int take_slice(const Batches& t, int64_t start, int64_t step, int64_t n, Job* jobs,
                   int n_jobs, int32_t* bins, int thread_cap, int64_t prefetch_distance,
                   Refusal* refusal)
    int64_t count_mask(const uint8_t* mask, int64_t n_rows, int64_t* block_counts,
                       int thread_cap)
    int take_mask(const Batches& t, const uint8_t* mask, const int64_t* block_counts, int64_t n,
                  Job* jobs, int n_jobs, int32_t* bins, int thread_cap,
                  int64_t prefetch_distance, Refusal* refusal)
    int varwidth_copy(int64_t n_batches, int offset_width, const int64_t* extent,
                      const int64_t* data, const int32_t* bins, int64_t n,
                      const int64_t* starts, const void* out_offsets, uint8_t* out_data,
                      int64_t out_size, int thread_cap, int64_t prefetch_distance,
                      Refusal* refusal)
    int varwidth_expand(int64_t n_batches, int offset_width, const int64_t* extent,
                        const int32_t* bins, int64_t n, const int64_t* starts,
                        const void* out_offsets, int32_t* child_bins, int64_t* child_rows,
                        int64_t n_child, int thread_cap, Refusal* refusal)

    cdef struct ViewBuffers:
        const int64_t* first
        const int64_t* address
        const int64_t* size
        int64_t n_batches
    int views_place(const ViewBuffers& v, const int32_t* bins, int64_t n, uint8_t* views,
                    const uint8_t* valid, int64_t* sources, int64_t max_buffer,
                    vector[int64_t]* ends, int64_t* total, int thread_cap, Refusal* refusal)
    int views_copy(const int64_t* sources, uint8_t* views, int64_t n, const int64_t* ends,
                   int64_t n_buffers, uint8_t* out, int64_t out_size, int thread_cap,
                   int64_t prefetch_distance, Refusal* refusal)

    int map_file(int fd, int64_t size, const uint8_t** base)
    void unmap_file(const uint8_t* base, int64_t size)
    int advise_metadata(int fd, const uint8_t* base, int64_t size, bint metadata)
    cppclass HugePageWork:
        pass
    HugePageWork* start_huge_pages(const uint8_t* const* bases, const int64_t* sizes, int64_t n)
    int64_t huge_pages_done(HugePageWork* work, bint wait)
    void stop_huge_pages(HugePageWork* work)

cdef extern from "tarnwick/internal/columns_views.h" namespace "tarnwick::columns" nogil:
    cdef enum ViewReason:
        kBadViewLength
        kBadViewBuffer

cdef extern from "tarnwick/internal/columns_views.h" namespace "tarnwick::columns::detail" nogil:
    const int64_t kViewWidth
    const int64_t kViewBufferMax
    const int64_t kSlack
