// Uniform-layout kernels, exported: records of one row count, binned by a
// division.
#include "tarnwick/internal/uniform.h"
#include "tarnwick/gather.h"

using tarnwick::detail::NoBound;
using tarnwick::detail::UniformLayout;

extern "C" {

// Shares the path of the bins variant; the null bins pointer means that no record numbers are
// handed back.
int tarnwick_gather_multirecord_uniform(const void* source, const int64_t* indices, void* output,
                                        int64_t n, int64_t rows_per_record,
                                        int64_t record_stride_bytes, int64_t first_body_offset,
                                        int64_t n_records, int64_t last_record_rows,
                                        int64_t col_prefix_bytes, int itemsize, int thread_cap,
                                        int64_t prefetch_distance) {
  return tarnwick_gather_multirecord_uniform_bins(
      source, indices, output, nullptr, n, rows_per_record, record_stride_bytes, first_body_offset,
      n_records, last_record_rows, col_prefix_bytes, itemsize, thread_cap, prefetch_distance);
}

// Also stores each index's record number in bins, which may be null. With 700 rows per record,
// index 1500 gets bin 2 and is row 100 of that record. Bins are int32_t, so record numbers must
// fit that type.
int tarnwick_gather_multirecord_uniform_bins(const void* source, const int64_t* indices,
                                             void* output, int32_t* bins, int64_t n,
                                             int64_t rows_per_record, int64_t record_stride_bytes,
                                             int64_t first_body_offset, int64_t n_records,
                                             int64_t last_record_rows, int64_t col_prefix_bytes,
                                             int itemsize, int thread_cap,
                                             int64_t prefetch_distance) {
  // The fields are filled by position from six int64_t values, so swapping two would still
  // compile. The last record has its own row count because a column starts col_prefix_bytes times
  // the record's rows into the body: with prefix 7 that is 4900 bytes for 700 rows but 861 for
  // 123.
  const UniformLayout layout{rows_per_record, record_stride_bytes, first_body_offset,
                             n_records,       last_record_rows,    col_prefix_bytes};
  return tarnwick::detail::gather_uniform(source, indices, output, bins, n, layout, NoBound{},
                                          {itemsize, thread_cap, prefetch_distance}, nullptr);
}

// Here bins is input, as filled by the bins variant for the same indices and rows_per_record. A
// record number depends on the row alone, so one set of bins serves further columns, with
// col_prefix_bytes and itemsize changed per call.
int tarnwick_gather_multirecord_uniform_withbins(
    const void* source, const int64_t* indices, void* output, const int32_t* bins, int64_t n,
    int64_t rows_per_record, int64_t record_stride_bytes, int64_t first_body_offset,
    int64_t n_records, int64_t last_record_rows, int64_t col_prefix_bytes, int itemsize,
    int thread_cap, int64_t prefetch_distance) {
  const UniformLayout layout{rows_per_record, record_stride_bytes, first_body_offset,
                             n_records,       last_record_rows,    col_prefix_bytes};
  return tarnwick::detail::gather_uniform_withbins(
      source, indices, output, bins, n, layout, NoBound{},
      {itemsize, thread_cap, prefetch_distance}, nullptr);
}

}  // extern "C"
