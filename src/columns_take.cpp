// The first pass of every take, filter and slice: each selection walked
// once, every job filled at each of its positions.
#include "tarnwick/internal/columns_jobs.h"

namespace tarnwick::columns {

namespace {
// Only the row starts of a table take part in a batch search.
detail::RecordLayout starts_layout(const Batches& t) {
  return {t.starts, nullptr, nullptr, t.n_batches, 0};
}
}  // namespace

int take_rows(const Batches& t, const int64_t* rows, int64_t n, Job* jobs, int n_jobs,
              int32_t* bins, int thread_cap, int64_t prefetch_distance, Refusal* refusal,
              int64_t work) {
  const detail::RecordLayout L = starts_layout(t);
  const detail::RecordIndex index(L, n);
  detail::RowsSelection sel{L, &index, rows, n};
  return detail::run_jobs(sel, n, jobs, n_jobs, bins, thread_cap, prefetch_distance, refusal,
                          work);
}

int take_positions(const Positions& p, int64_t n_batches, Job* jobs, int n_jobs, int32_t* bins,
                   int thread_cap, int64_t prefetch_distance, Refusal* refusal, int64_t work) {
  const detail::GivenSelection sel{p, n_batches};
  return detail::run_jobs(sel, p.n, jobs, n_jobs, bins, thread_cap, prefetch_distance, refusal,
                          work);
}

int take_slice(const Batches& t, int64_t start, int64_t step, int64_t n, Job* jobs, int n_jobs,
               int32_t* bins, int thread_cap, int64_t prefetch_distance, Refusal* refusal) {
  const detail::SliceSelection sel{{t.starts, t.n_batches}, start, step, n};
  return detail::run_jobs(sel, n, jobs, n_jobs, bins, thread_cap, prefetch_distance, refusal);
}

int64_t count_mask(const uint8_t* mask, int64_t n_rows, int64_t* block_counts, int thread_cap) {
  const int64_t n_blocks = (n_rows + kMaskBlock - 1) / kMaskBlock;
  tarnwick::detail::run_static(n_rows, thread_cap, [&](detail::Range s) {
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
  const detail::MaskSelection sel{
      {t.starts, t.n_batches}, mask, block_counts, t.starts[t.n_batches], n};
  return detail::run_jobs(sel, n, jobs, n_jobs, bins, thread_cap, prefetch_distance, refusal);
}

}  // namespace tarnwick::columns
