// Bitmaps: validity and boolean values.
#include "tarnwick/columns_detail/bits"

namespace tarnwick::columns {

int gather_bits(const Runs& runs, const Positions& p, uint64_t* out, int64_t* zero_count,
                int thread_cap, int64_t prefetch_distance, Refusal* refusal) {
  detail::RefusalSink sink;
  const int64_t pd = detail::resolve_prefetch(prefetch_distance);
  std::atomic<int64_t> zeros{0};
  // Work is split by whole 64-bit output words, so two shares don't write into the same word; 65
  // positions round up to 2 words. A share's zeros join the total only when gather_bits_share
  // returns true.
  detail::run_units(p.n, (p.n + 63) / 64, thread_cap, [&](detail::Range words) {
    int64_t z = 0;
    if (detail::gather_bits_share(runs, p, out, words, pd, sink, &z))
      zeros.fetch_add(z, std::memory_order_relaxed);
  });
  *zero_count = zeros.load();
  return sink.report(refusal);
}

}  // namespace tarnwick::columns
