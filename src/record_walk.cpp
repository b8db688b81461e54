// Record walks: the sorted-selector gather and the strided range gather.
// One search per chunk, then a cursor moving record by record; a single
// resolved thread walks inline, with no parallel region.
#include "tarnwick/gather"

namespace {

using tarnwick::RecordLayout;
using tarnwick::detail::dispatch_width;
using tarnwick::detail::Range;
using tarnwick::detail::run_chunked;

template <bool Checked>
int gather_sorted(const void* source, const int64_t* indices, void* output, int64_t n,
                  const RecordLayout& L, int itemsize, int thread_cap, int64_t pd) {
  const auto* src = static_cast<const uint8_t*>(source);
  auto* out = static_cast<uint8_t*>(output);
  return dispatch_width(itemsize, [&](auto w) {
    return run_chunked(n, thread_cap, [&](Range s) {
      return s.begin >= s.end ||
             tarnwick::gather_sorted_chunk<w.value, Checked>(src, indices, out, L, s, pd);
    });
  });
}

}  // namespace

extern "C" {

int tarnwick_gather_multirecord_sorted(const void* source, const int64_t* indices, void* output,
                                       int64_t n, const int64_t* record_starts_rows,
                                       const int64_t* record_starts_bytes,
                                       const int64_t* n_rows_per_record, int64_t n_records,
                                       int64_t col_prefix_bytes, int itemsize, int thread_cap,
                                       int64_t prefetch_distance) {
  const RecordLayout L{record_starts_rows, record_starts_bytes, n_rows_per_record, n_records,
                       col_prefix_bytes};
  return gather_sorted<false>(source, indices, output, n, L, itemsize, thread_cap,
                              prefetch_distance);
}

int tarnwick_gather_multirecord_strided(const void* source, void* output, int64_t start,
                                        int64_t step, int64_t n_out,
                                        const int64_t* record_starts_rows,
                                        const int64_t* record_starts_bytes,
                                        const int64_t* n_rows_per_record, int64_t n_records,
                                        int64_t col_prefix_bytes, int itemsize, int thread_cap,
                                        int64_t prefetch_distance) {
  const RecordLayout L{record_starts_rows, record_starts_bytes, n_rows_per_record, n_records,
                       col_prefix_bytes};
  const auto* src = static_cast<const uint8_t*>(source);
  auto* out = static_cast<uint8_t*>(output);
  // Computed once for every thread; wraps harmlessly for a huge distance,
  // which never prefetches anyway.
  const int64_t ahead_rows = static_cast<int64_t>(static_cast<uint64_t>(step) *
                                                  static_cast<uint64_t>(prefetch_distance));
  return dispatch_width(itemsize, [&](auto w) {
    return run_chunked(n_out, thread_cap, [&](Range s) {
      if (s.begin < s.end)
        tarnwick::gather_strided_chunk<w.value>(src, out, start, step, L, s, prefetch_distance,
                                                ahead_rows);
      return true;
    });
  });
}

}  // extern "C"

namespace tarnwick::checked {

int gather_multirecord_sorted(const void* source, const int64_t* indices, void* output, int64_t n,
                              const int64_t* record_starts_rows, const int64_t* record_starts_bytes,
                              const int64_t* n_rows_per_record, int64_t n_records,
                              int64_t col_prefix_bytes, int itemsize, int thread_cap,
                              int64_t prefetch_distance) {
  const RecordLayout L{record_starts_rows, record_starts_bytes, n_rows_per_record, n_records,
                       col_prefix_bytes};
  return ::gather_sorted<true>(source, indices, output, n, L, itemsize, thread_cap,
                               prefetch_distance);
}

}  // namespace tarnwick::checked
