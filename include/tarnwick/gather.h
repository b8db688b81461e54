// The gather engine's exported interface: the C functions, the two
// namespace functions, the constants and the status codes.
//
// Every kernel copies selected elements of one column out of a large byte
// buffer (usually a whole memory-mapped data file) into a caller-allocated
// output.  Kernels are templates over the element *width* (1, 2, 4 or 8
// bytes), never over the element type: an element is moved bit for bit as an
// unsigned word, so four instances serve every fixed-width dtype.  The
// templates are internal (include/tarnwick/internal/); docs/architecture.md
// maps them.
//
// The exported functions check nothing beyond the element size (and, for the
// mask kernel, the selected count): every other precondition is the caller's
// contract, stated with each kernel.
#pragma once

#include <cstdint>

#define TARNWICK_API __attribute__((visibility("default")))
#define TARNWICK_INTERNAL __attribute__((visibility("hidden")))

// ---------------------------------------------------------------------------
// The exported C interface.  Every kernel returns an int status and ends with
// (itemsize, thread_cap, prefetch_distance); thread_cap <= 0 means the OpenMP
// maximum, prefetch_distance <= 0 means no prefetching.
// ---------------------------------------------------------------------------
extern "C" {
TARNWICK_API int64_t tarnwick_resolve_thread_count(int64_t n, int cap);
TARNWICK_API int tarnwick_max_threads(void);
TARNWICK_API int tarnwick_bind_threads_to_cpus(const int* cpus, int n);
TARNWICK_API const char* tarnwick_build_flags(void);

TARNWICK_API int tarnwick_gather_indexed(const void* source, const int64_t* indices, void* output,
                                         int64_t n, int itemsize, int thread_cap,
                                         int64_t prefetch_distance);
TARNWICK_API int tarnwick_gather_bytes(const void* source, const int64_t* byte_offsets,
                                       void* output, int64_t n, int itemsize, int thread_cap,
                                       int64_t prefetch_distance);

TARNWICK_API void tarnwick_copy_multirecord_range(const void* source, void* output, int64_t start,
                                                  int64_t stop, const int64_t* record_starts_rows,
                                                  const int64_t* record_starts_bytes,
                                                  const int64_t* n_rows_per_record,
                                                  int64_t n_records, int64_t col_prefix_bytes,
                                                  int64_t itemsize);
TARNWICK_API int tarnwick_gather_multirecord(const void* source, const int64_t* indices,
                                             void* output, int64_t n,
                                             const int64_t* record_starts_rows,
                                             const int64_t* record_starts_bytes,
                                             const int64_t* n_rows_per_record, int64_t n_records,
                                             int64_t col_prefix_bytes, int itemsize, int thread_cap,
                                             int64_t prefetch_distance);
TARNWICK_API int tarnwick_gather_multirecord_bins(
    const void* source, const int64_t* indices, void* output, int32_t* bins, int64_t n,
    const int64_t* record_starts_rows, const int64_t* record_starts_bytes,
    const int64_t* n_rows_per_record, int64_t n_records, int64_t col_prefix_bytes, int itemsize,
    int thread_cap, int64_t prefetch_distance);
TARNWICK_API int tarnwick_gather_multirecord_withbins(const void* source, const int64_t* indices,
                                                      void* output, const int32_t* bins, int64_t n,
                                                      const int64_t* record_starts_rows,
                                                      const int64_t* record_starts_bytes,
                                                      const int64_t* n_rows_per_record,
                                                      int64_t col_prefix_bytes, int itemsize,
                                                      int thread_cap, int64_t prefetch_distance);
TARNWICK_API int tarnwick_gather_multirecord_withbins_rbase(
    const void* source, const int64_t* indices, void* output, const int32_t* bins, int64_t n,
    const int64_t* record_base, int itemsize, int thread_cap, int64_t prefetch_distance);
TARNWICK_API int tarnwick_gather_multirecord_sorted(
    const void* source, const int64_t* indices, void* output, int64_t n,
    const int64_t* record_starts_rows, const int64_t* record_starts_bytes,
    const int64_t* n_rows_per_record, int64_t n_records, int64_t col_prefix_bytes, int itemsize,
    int thread_cap, int64_t prefetch_distance);
TARNWICK_API int tarnwick_gather_multirecord_strided(
    const void* source, void* output, int64_t start, int64_t step, int64_t n_out,
    const int64_t* record_starts_rows, const int64_t* record_starts_bytes,
    const int64_t* n_rows_per_record, int64_t n_records, int64_t col_prefix_bytes, int itemsize,
    int thread_cap, int64_t prefetch_distance);
TARNWICK_API int tarnwick_gather_multirecord_uniform(
    const void* source, const int64_t* indices, void* output, int64_t n, int64_t rows_per_record,
    int64_t record_stride_bytes, int64_t first_body_offset, int64_t n_records,
    int64_t last_record_rows, int64_t col_prefix_bytes, int itemsize, int thread_cap,
    int64_t prefetch_distance);
TARNWICK_API int tarnwick_gather_multirecord_uniform_bins(
    const void* source, const int64_t* indices, void* output, int32_t* bins, int64_t n,
    int64_t rows_per_record, int64_t record_stride_bytes, int64_t first_body_offset,
    int64_t n_records, int64_t last_record_rows, int64_t col_prefix_bytes, int itemsize,
    int thread_cap, int64_t prefetch_distance);
// bins is only read; the symbol is unmangled, so its constness is not part of the ABI.
TARNWICK_API int tarnwick_gather_multirecord_uniform_withbins(
    const void* source, const int64_t* indices, void* output, const int32_t* bins, int64_t n,
    int64_t rows_per_record, int64_t record_stride_bytes, int64_t first_body_offset,
    int64_t n_records, int64_t last_record_rows, int64_t col_prefix_bytes, int itemsize,
    int thread_cap, int64_t prefetch_distance);
TARNWICK_API int tarnwick_gather_multirecord_mask(
    const void* source, const uint8_t* mask, void* output, int64_t n_rows, int64_t n_out,
    const int64_t* record_starts_rows, const int64_t* record_starts_bytes,
    const int64_t* n_rows_per_record, int64_t n_records, int64_t col_prefix_bytes, int itemsize,
    int thread_cap, int64_t prefetch_distance);
}

namespace tarnwick {

TARNWICK_API long resolve_thread_count(long n, int cap);
TARNWICK_API void copy_multirecord_range(const void* source, void* output, int64_t start,
                                         int64_t stop, const int64_t* record_starts_rows,
                                         const int64_t* record_starts_bytes,
                                         const int64_t* n_rows_per_record, int64_t n_records,
                                         int64_t col_prefix_bytes, int64_t itemsize);

// Below this many elements a call stays on one thread.  Measured break-even
// of one thread against a team of two (2 vCPUs, random 8-byte elements,
// team start included): with the team's workers still spinning from a
// previous region, two threads already win at 16,384 elements; with them
// parked, the usual case between Python calls, waking the team costs ~60-100
// us, and two threads break even at ~32,768 elements from DRAM and at
// 65,536-131,072 from cache.  262,144 is where a woken team wins in every
// regime (1.1-1.6x); below it, a team on a busy machine also risks waiting a
// whole time slice (4-7 ms) for its second CPU.
constexpr int64_t kParallelThreshold = 262144;
// About one thread per million elements: enough work per thread to amortise
// its start-up, small enough that two threads already help at the threshold.
constexpr int64_t kElementsPerThread = int64_t(1) << 20;
// The distance a caller passes for "the engine's choice" (the binding passes
// it for a negative one): detail::schedule_for picks the call's schedule
// from the source span, so no value here has to suit every regime.
constexpr int64_t kDefaultPrefetchDistance = 8;

enum Status : int {
  kOk = 0,
  kUnsupportedSize = -1,  // itemsize not 1, 2, 4 or 8; nothing written
  kCountMismatch = 1,     // mask kernel: selected count differs from n_out; nothing written
  kNoMemory = 2,          // mask kernel: count table could not be allocated; nothing written
  kOutOfRange = -2,       // bounded (binding) instances only: a position was refused
};

}  // namespace tarnwick
