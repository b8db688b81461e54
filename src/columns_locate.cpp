// Batch bins of a take's rows, shared by every column of the take.
#include "tarnwick/columns_detail/locate"

namespace tarnwick::columns {

int locate_rows(const int64_t* starts, int64_t n_batches, const int64_t* rows, int64_t n,
                int32_t* bins, int thread_cap, Refusal* refusal) {
  detail::RefusalSink sink;
  // Only the row starts take part in a batch search.
  const detail::RecordLayout L{starts, nullptr, nullptr, n_batches, 0};
  const detail::RecordIndex index(L, n);
  tarnwick::detail::run_static(n, thread_cap, [&](detail::Range s) {
    return detail::locate_share(L, index, rows, bins, s, sink);
  });
  return sink.report(refusal);
}

}  // namespace tarnwick::columns
