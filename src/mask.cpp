// Boolean-mask gather: a parallel count pass fixes each chunk's output
// offset, then a gather pass compacts each chunk's selected rows.
#include <new>

#include "tarnwick/gather"

namespace {

using tarnwick::RecordLayout;
using tarnwick::detail::dispatch_width;
using tarnwick::detail::Range;
using tarnwick::detail::static_share;
using tarnwick::detail::team_rank;
using tarnwick::detail::team_size;

// Teams up to this size keep the count table on the stack.
constexpr int64_t kStackChunks = 64;

template <int W>
int gather_mask(const uint8_t* src, const uint8_t* mask, uint8_t* out, int64_t n_rows,
                int64_t n_out, const RecordLayout& L, int thread_cap) {
  const int64_t T = tarnwick::resolve_thread_count(n_rows, thread_cap);
  const int64_t C = n_rows > 0 ? n_rows / T + (n_rows % T != 0) : 0;
  auto chunk = [&](int64_t c) { return Range{std::min(c * C, n_rows), std::min((c + 1) * C, n_rows)}; };

  int64_t stack_table[kStackChunks + 1];
  int64_t* table = stack_table;
  if (T + 1 > kStackChunks + 1) {
    table = new (std::nothrow) int64_t[T + 1];
    if (!table) return tarnwick::kNoMemory;
  }
  std::fill(table, table + T + 1, int64_t(0));

  // Chunks, not rows, are split over the granted team, so every chunk is
  // counted once whatever team size the runtime grants.
#pragma omp parallel num_threads(int(T))
  {
    const Range mine = static_share(T, team_size(), team_rank());
    for (int64_t c = mine.begin; c < mine.end; ++c) {
      const Range rows = chunk(c);
      table[c + 1] = tarnwick::count_selected(mask, rows.begin, rows.end);
    }
  }
  for (int64_t k = 1; k <= T; ++k) table[k] += table[k - 1];
  if (table[T] != n_out) {
    if (table != stack_table) delete[] table;
    return tarnwick::kCountMismatch;
  }

  if (T > 1) {
    // Threads take chunks in turn, so a smaller team than requested still
    // gathers every chunk exactly once.
#pragma omp parallel num_threads(int(T))
    {
      for (int64_t c = team_rank(); c < T; c += team_size()) {
        const Range rows = chunk(c);
        tarnwick::gather_mask_chunk<W>(src, mask, out, L, rows.begin, rows.end, table[c],
                                       table[c + 1]);
      }
    }
  } else if (n_rows > 0) {
    tarnwick::gather_mask_chunk<W>(src, mask, out, L, 0, n_rows, 0, n_out);
  }
  if (table != stack_table) delete[] table;
  return tarnwick::kOk;
}

}  // namespace

extern "C" int tarnwick_gather_multirecord_mask(
    const void* source, const uint8_t* mask, void* output, int64_t n_rows, int64_t n_out,
    const int64_t* record_starts_rows, const int64_t* record_starts_bytes,
    const int64_t* n_rows_per_record, int64_t n_records, int64_t col_prefix_bytes, int itemsize,
    int thread_cap, int64_t /*prefetch_distance: this kernel issues no prefetches*/) {
  const RecordLayout L{record_starts_rows, record_starts_bytes, n_rows_per_record, n_records,
                       col_prefix_bytes};
  return dispatch_width(itemsize, [&](auto w) {
    return gather_mask<w.value>(static_cast<const uint8_t*>(source), mask,
                                static_cast<uint8_t*>(output), n_rows, n_out, L, thread_cap);
  });
}
