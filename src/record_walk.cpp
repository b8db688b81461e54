// Record walks, exported: the sorted-selector gather and the strided range
// gather.  One search per chunk, then a cursor moving record by record; a
// single resolved thread walks inline, with no parallel region.
#include "tarnwick/gather.h"
#include "tarnwick/internal/records.h"

using tarnwick::detail::NoBound;

namespace tarnwick::detail {

// Resolves look-ahead and element width once, then splits the n_out output positions into chunks
// that run gather_strided_chunk. Under a checking Bound the whole row range is tested before any
// chunk starts, so a refused call leaves output untouched.
template <class Bound>
int gather_strided(const void* source, void* output, int64_t start, int64_t step, int64_t n_out,
                   const RecordLayout& layout, const Bound& bound, const CallOptions& options,
                   Refusal* refusal) {
  const int64_t itemsize = options.itemsize;
  const auto* src = static_cast<const uint8_t*>(source);
  auto* out = static_cast<uint8_t*>(output);
  // Computed once for every thread; wraps harmlessly for a huge distance,
  // which never prefetches anyway.
  const int64_t ahead =
      lookahead_for(options.prefetch_distance, bound.span(itemsize > 0 ? itemsize : 1));
  // The same look-ahead counted in rows instead of output positions: step -2 with ahead 8 gives
  // -16, so it follows the walk's direction.
  const int64_t ahead_rows = wrap_mul(step, ahead);
  return dispatch_width(itemsize, [&](auto w) {
    if constexpr (kChecks<Bound>) {
      // With n_out 0 the formula below would yield start - step, a row nobody asked for, and could
      // refuse an empty gather.
      if (n_out > 0) {
        // Rows change by a constant step, so the two ends bound them all. Start 10, step -3 and
        // n_out 4 visit 10, 7, 4, 1: last is 1, and min and max put the pair in ascending order
        // for a negative step.
        const int64_t last = wrap_add(start, wrap_mul(n_out - 1, step));
        const Refusal r =
            check_rows(layout, bound, 0, std::min(start, last), std::max(start, last), w.value);
        if (r.refused()) {
          if (refusal) *refusal = r;
          return int(kOutOfRange);
        }
      }
    }
    return run_chunked(
        n_out, options.thread_cap,
        [&](Range s) {
          if (s.begin >= s.end) return Refusal{};
          return gather_strided_chunk<w.value, Bound>(src, out, start, step, layout, s, ahead,
                                                      ahead_rows);
        },
        refusal);
  });
}

// The template body lives in this source file, so other files can link only against the bounds
// instantiated here; a new bound type needs its own line.
template int gather_strided(const void*, void*, int64_t, int64_t, int64_t, const RecordLayout&,
                            const NoBound&, const CallOptions&, Refusal*);
template int gather_strided(const void*, void*, int64_t, int64_t, int64_t, const RecordLayout&,
                            const StoreBound&, const CallOptions&, Refusal*);

}  // namespace tarnwick::detail

using tarnwick::detail::exported_layout;

extern "C" {

// Indices must be in ascending order, since a chunk's cursor moves on from record to record
// instead of searching again for each index.
int tarnwick_gather_multirecord_sorted(const void* source, const int64_t* indices, void* output,
                                       int64_t n, const int64_t* record_starts_rows,
                                       const int64_t* record_starts_bytes,
                                       const int64_t* n_rows_per_record, int64_t n_records,
                                       int64_t col_prefix_bytes, int itemsize, int thread_cap,
                                       int64_t prefetch_distance) {
  return tarnwick::detail::gather_sorted(
      source, indices, output, n,
      exported_layout(record_starts_rows, record_starts_bytes, n_rows_per_record, n_records,
                      col_prefix_bytes),
      NoBound{}, {itemsize, thread_cap, prefetch_distance}, nullptr);
}

// There is no stop row, so the caller works out n_out. Over 20 rows, start 5 with step 3 gives (19
// - 5) / 3 + 1 = 5 rows, the last being 17.
int tarnwick_gather_multirecord_strided(const void* source, void* output, int64_t start,
                                        int64_t step, int64_t n_out,
                                        const int64_t* record_starts_rows,
                                        const int64_t* record_starts_bytes,
                                        const int64_t* n_rows_per_record, int64_t n_records,
                                        int64_t col_prefix_bytes, int itemsize, int thread_cap,
                                        int64_t prefetch_distance) {
  return tarnwick::detail::gather_strided(
      source, output, start, step, n_out,
      exported_layout(record_starts_rows, record_starts_bytes, n_rows_per_record, n_records,
                      col_prefix_bytes),
      NoBound{}, {itemsize, thread_cap, prefetch_distance}, nullptr);
}

}  // extern "C"
