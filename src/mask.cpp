// Boolean-mask gather, exported: a parallel count pass fixes each chunk's
// output offset, then a gather pass compacts each chunk's selected rows.
#include <new>

#include "tarnwick/gather.h"
#include "tarnwick/internal/mask.h"

namespace tarnwick::detail {

namespace {

// Teams up to this size keep the count table on the stack.
constexpr int64_t kStackChunks = 64;

template <int W, class Bound>
int gather_mask_width(const uint8_t* src, const uint8_t* mask, uint8_t* out, int64_t n_rows,
                      int64_t n_out, const RecordLayout& layout, const Bound& bound, int thread_cap,
                      Refusal* refusal) {
  const int64_t T = resolve_thread_count(n_rows, thread_cap);

  int64_t stack_table[kStackChunks + 1];
  int64_t* table = stack_table;
  if (T + 1 > kStackChunks + 1) {
    table = new (std::nothrow) int64_t[T + 1];
    if (!table) return kNoMemory;
  }
  std::fill(table, table + T + 1, int64_t(0));

  // Chunks, not rows, are split over the granted team, so every chunk is
  // counted once whatever team size the runtime grants.
  in_region(T, [&] {
    const Range mine = static_share(T, team_size(), team_rank());
    for (int64_t c = mine.begin; c < mine.end; ++c) {
      const Range rows = chunk_share(n_rows, T, c);
      table[c + 1] = count_selected(mask, rows.begin, rows.end);
    }
  });
  for (int64_t k = 1; k <= T; ++k) table[k] += table[k - 1];
  if (table[T] != n_out) {
    if (table != stack_table) delete[] table;
    return kCountMismatch;
  }

  FirstRefusal call;
  if (T > 1) {
    // Threads take chunks in turn, so a smaller team than requested still
    // gathers every chunk exactly once.
    in_region(T, [&] {
      FirstRefusal mine;
      for (int64_t c = team_rank(); c < T; c += team_size()) {
        const Range rows = chunk_share(n_rows, T, c);
        mine.keep(gather_mask_chunk<W>(src, mask, out, layout, bound, rows.begin, rows.end,
                                       table[c], table[c + 1]));
      }
      merge_share(call, mine.first);
    });
  } else if (n_rows > 0) {
    call.keep(gather_mask_chunk<W>(src, mask, out, layout, bound, 0, n_rows, 0, n_out));
  }
  if (table != stack_table) delete[] table;
  return outcome(call, refusal);
}

}  // namespace

template <class Bound>
int gather_mask(const void* source, const uint8_t* mask, void* output, int64_t n_rows,
                int64_t n_out, const RecordLayout& layout, const Bound& bound,
                const CallOptions& options, Refusal* refusal) {
  return dispatch_width(options.itemsize, [&](auto w) {
    return gather_mask_width<w.value>(static_cast<const uint8_t*>(source), mask,
                                      static_cast<uint8_t*>(output), n_rows, n_out, layout, bound,
                                      options.thread_cap, refusal);
  });
}

template int gather_mask(const void*, const uint8_t*, void*, int64_t, int64_t, const RecordLayout&,
                         const NoBound&, const CallOptions&, Refusal*);
template int gather_mask(const void*, const uint8_t*, void*, int64_t, int64_t, const RecordLayout&,
                         const StoreBound&, const CallOptions&, Refusal*);

}  // namespace tarnwick::detail

// The mask gather issues no prefetches: prefetch_distance plays no part.
extern "C" int tarnwick_gather_multirecord_mask(const void* source, const uint8_t* mask,
                                                void* output, int64_t n_rows, int64_t n_out,
                                                const int64_t* record_starts_rows,
                                                const int64_t* record_starts_bytes,
                                                const int64_t* n_rows_per_record, int64_t n_records,
                                                int64_t col_prefix_bytes, int itemsize,
                                                int thread_cap, int64_t prefetch_distance) {
  return tarnwick::detail::gather_mask(
      source, mask, output, n_rows, n_out,
      tarnwick::detail::exported_layout(record_starts_rows, record_starts_bytes, n_rows_per_record,
                                        n_records, col_prefix_bytes),
      tarnwick::detail::NoBound{}, {itemsize, thread_cap, prefetch_distance}, nullptr);
}
