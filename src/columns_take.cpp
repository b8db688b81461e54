// The first pass of every take, filter and slice: each selection walked
// once, every job filled at each of its positions.
#include "tarnwick/internal/columns_jobs.h"
#include "tarnwick/internal/columns_runs.h"

namespace tarnwick::columns {

namespace {
// Only the row starts of a table take part in a batch search.
detail::RecordLayout starts_layout(const Batches& t) {
  // The byte starts and row counts are null, so this layout can serve a search but must not be
  // used to form an address.
  return {t.starts, nullptr, nullptr, t.n_batches, 0};
}
}  // namespace

int take_rows(const Batches& t, const int64_t* rows, int64_t n, Job* jobs, int n_jobs,
              int32_t* bins, int thread_cap, int64_t prefetch_distance, Refusal* refusal,
              int64_t work) {
  const detail::RecordLayout layout = starts_layout(t);
  const detail::RecordIndex index(layout, n);
  detail::RowsSelection sel{layout, &index, rows, n};
  return detail::run_jobs(sel, n, jobs, n_jobs, bins, thread_cap, prefetch_distance, refusal,
                          work);
}

int take_positions(const Positions& p, int64_t n_batches, Job* jobs, int n_jobs, int32_t* bins,
                   int thread_cap, int64_t prefetch_distance, Refusal* refusal, int64_t work) {
  const detail::GivenSelection sel{p, n_batches};
  return detail::run_jobs(sel, p.n, jobs, n_jobs, bins, thread_cap, prefetch_distance, refusal,
                          work);
}

// Slices and masks are walked by runs (columns_runs.h): their rows are
// ordered, and nothing of a run misses that the hardware prefetcher does
// not already fetch, so prefetch_distance plays no part.
int take_slice(const Batches& t, int64_t start, int64_t step, int64_t n, Job* jobs, int n_jobs,
               int32_t* bins, int thread_cap, int64_t prefetch_distance, Refusal* refusal) {
  (void)prefetch_distance;
  return detail::run_segments(
      t, n, jobs, n_jobs, bins, thread_cap, refusal,
      [&](detail::BatchCursor& c, int64_t q, int64_t end, bool first, detail::Segment& g) {
        const int64_t row = start + q * step;
        if (first)
          c.seek(row);
        else
          c.move_to(row);
        const int64_t x0 = row - c.lo;
        // The rows of this batch from row on; |step| in unsigned arithmetic
        // (a step of INT64_MIN has no negation).
        const int64_t count =
            step > 0 ? 1 + (c.hi - 1 - row) / step
                     : 1 + static_cast<int64_t>(static_cast<uint64_t>(x0) /
                                                (uint64_t(0) - static_cast<uint64_t>(step)));
        g = {c.b, q, std::min(count, end - q), x0, step, nullptr, c.hi - c.lo};
        return true;
      });
}

// Block k covers rows k * kMaskBlock up to the next block or n_rows, and a partial last block
// counts as one. take_mask expects these counts for the same mask.
int64_t count_mask(const uint8_t* mask, int64_t n_rows, int64_t* block_counts, int thread_cap) {
  const int64_t n_blocks = (n_rows + kMaskBlock - 1) / kMaskBlock;
  tarnwick::detail::run_static(n_rows, thread_cap, [&](detail::Range s) {
    // Threads divide blocks rather than the rows in s, so a block is counted by one thread and its
    // entry has one writer. n_rows only goes into run_static as the amount of work.
    const detail::Range blocks = tarnwick::detail::static_share(
        n_blocks, tarnwick::detail::team_size(), tarnwick::detail::team_rank());
    (void)s;
    for (int64_t k = blocks.begin; k < blocks.end; ++k)
      block_counts[k] = tarnwick::detail::count_selected(mask, k * kMaskBlock,
                                                         std::min(n_rows, (k + 1) * kMaskBlock));
    return true;
  });
  int64_t total = 0;
  for (int64_t k = 0; k < n_blocks; ++k) total += block_counts[k];
  return total;
}

int take_mask(const Batches& t, const uint8_t* mask, const int64_t* block_counts, int64_t n,
              Job* jobs, int n_jobs, int32_t* bins, int thread_cap, int64_t prefetch_distance,
              Refusal* refusal) {
  (void)prefetch_distance;
  const int64_t n_rows = t.starts[t.n_batches];
  return detail::run_segments(
      t, n, jobs, n_jobs, bins, thread_cap, refusal,
      [&](detail::BatchCursor& c, int64_t q, int64_t end, bool first, detail::Segment& g) {
        int64_t row;
        if (first) {
          detail::MaskSelection m{{t.starts, t.n_batches}, mask, block_counts, n_rows, n};
          m.seek({q, end});
          if (m.lost) return false;
          row = m.group + __builtin_ctzll(m.pending);
          c.seek(row);
        } else {
          // Every segment but a share's last takes its batch's rows to the end.
          row = tarnwick::detail::next_selected(mask, c.hi, n_rows);
          if (row >= n_rows) return false;
          c.move_to(row);
        }
        const int64_t count = std::min(tarnwick::detail::count_selected(mask, row, c.hi), end - q);
        if (count <= 0) return false;
        g = {c.b, q, count, row - c.lo, 1, mask + c.lo, c.hi - c.lo};
        return true;
      });
}

}  // namespace tarnwick::columns
