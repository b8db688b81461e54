// Record walks, exported: the sorted-selector gather and the strided range
// gather.  One search per chunk, then a cursor moving record by record; a
// single resolved thread walks inline, with no parallel region.
#include "tarnwick/gather"

using tarnwick::detail::NoBound;

namespace tarnwick::detail {

int gather_strided(const void* source, void* output, int64_t start, int64_t step, int64_t n_out,
                   const RecordLayout& L, int itemsize, int thread_cap, int64_t pd) {
  const auto* src = static_cast<const uint8_t*>(source);
  auto* out = static_cast<uint8_t*>(output);
  // Computed once for every thread; wraps harmlessly for a huge distance,
  // which never prefetches anyway.
  const int64_t ahead = lookahead_for(pd, kUnknownSpan);
  const int64_t ahead_rows =
      static_cast<int64_t>(static_cast<uint64_t>(step) * static_cast<uint64_t>(ahead));
  return dispatch_width(itemsize, [&](auto w) {
    return run_chunked(n_out, thread_cap, [&](Range s) {
      if (s.begin < s.end)
        gather_strided_chunk<w.value>(src, out, start, step, L, s, ahead, ahead_rows);
      return true;
    });
  });
}

}  // namespace tarnwick::detail

extern "C" {

int tarnwick_gather_multirecord_sorted(const void* source, const int64_t* indices, void* output,
                                       int64_t n, const int64_t* record_starts_rows,
                                       const int64_t* record_starts_bytes,
                                       const int64_t* n_rows_per_record, int64_t n_records,
                                       int64_t col_prefix_bytes, int itemsize, int thread_cap,
                                       int64_t prefetch_distance) {
  return tarnwick::detail::gather_sorted(
      source, indices, output, n,
      {record_starts_rows, record_starts_bytes, n_rows_per_record, n_records, col_prefix_bytes},
      NoBound{}, itemsize, thread_cap, prefetch_distance, nullptr);
}

int tarnwick_gather_multirecord_strided(const void* source, void* output, int64_t start,
                                        int64_t step, int64_t n_out,
                                        const int64_t* record_starts_rows,
                                        const int64_t* record_starts_bytes,
                                        const int64_t* n_rows_per_record, int64_t n_records,
                                        int64_t col_prefix_bytes, int itemsize, int thread_cap,
                                        int64_t prefetch_distance) {
  return tarnwick::detail::gather_strided(
      source, output, start, step, n_out,
      {record_starts_rows, record_starts_bytes, n_rows_per_record, n_records, col_prefix_bytes},
      itemsize, thread_cap, prefetch_distance);
}

}  // extern "C"
