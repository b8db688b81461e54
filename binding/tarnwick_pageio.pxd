# The page sets of a gather and the reads that make them resident
# (include/tarnwick/page_io.h).
from libc.stdint cimport int32_t, int64_t, uint8_t
from libcpp cimport bool as cbool
from libcpp.vector cimport vector

cdef extern from "tarnwick/page_io.h" namespace "tarnwick::page_io" nogil:
    int64_t page_size()

    cdef struct PageRun:
        int64_t first
        int64_t count

    cdef cppclass PagePlan:
        vector[PageRun] runs
        int64_t pages
        int64_t first_page()
        int64_t end_page()
        int64_t span_pages()

    cdef struct PlanRefusal:
        int64_t index
        int64_t value

    int kPlanOk, kPlanNegativeRange, kPlanPositionOutside, kPlanOffsetsDamaged
    int kPlanBatchOutside

    cdef struct BatchedBuffer:
        const int64_t* file_offset
        const int64_t* n_rows
        int64_t n_batches
        int64_t element_bits
        int64_t entries

    int plan_batched(const BatchedBuffer& buffer, const int32_t* bins, const int64_t* rows,
                     int64_t n, PagePlan* plan, PlanRefusal* refusal)

    cdef struct BufferPlace:
        int64_t file_offset
        int64_t n_elements
        int64_t width

    int plan_ranges(const int64_t* start, const int64_t* length, int64_t n, PagePlan* plan,
                    PlanRefusal* refusal)
    int plan_positions(const BufferPlace& buffer, const int64_t* positions, int64_t n,
                       PagePlan* plan, PlanRefusal* refusal)
    int plan_offset_entries(const BufferPlace& offsets, const int64_t* positions, int64_t n,
                            PagePlan* plan, PlanRefusal* refusal)
    int plan_offset_data(const BufferPlace& offsets, const void* offset_values,
                         int64_t data_offset, int64_t data_length, const int64_t* positions,
                         int64_t n, PagePlan* plan, PlanRefusal* refusal)
    PagePlan merge_plans(const vector[const PagePlan*]& plans)
    vector[int64_t] plan_windows(const PagePlan& plan, int64_t max_pages)

    cdef struct MappedFile:
        const uint8_t* address
        int64_t length
        int64_t file_offset
        int fd

    cdef enum class Policy "tarnwick::page_io::Policy":
        kAuto
        kSparse
        kDense

    cdef enum class Method "tarnwick::page_io::Method":
        kNone
        kIoUring
        kReadahead
        kSequential

    cdef cppclass PrefetchOptions:
        Policy policy
        double dense_share
        int queue_depth
        int64_t sparse_request
        int64_t sparse_gap_pages
        int64_t dense_request
        int64_t dense_gap_pages
        int64_t window_first
        int64_t window_end
        cbool allow_io_uring
        int64_t probe_runs

    cdef cppclass PrefetchStats:
        int64_t pages
        int64_t resident_before
        int64_t requests
        int64_t bytes_requested
        int64_t failed_requests
        Policy policy
        Method method

    int kPrefetchOk, kPrefetchOutsideMapping, kPrefetchMisaligned, kPrefetchNoResidency

    int prefetch(const MappedFile& file, const PagePlan& plan, const PrefetchOptions& options,
                 PrefetchStats* stats)
    int64_t resident_pages(const MappedFile& file, const PagePlan& plan)
    int64_t will_need(const MappedFile& file, const PagePlan& plan)
    bint wholly_resident(const MappedFile& file)
    int64_t read_at(int fd, const int64_t* offsets, int64_t n, int64_t size, int depth,
                    cbool* used_ring)
    cbool io_uring_usable()
