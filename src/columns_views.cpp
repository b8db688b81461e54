// View columns: the check, placement and copy passes.
#include "tarnwick/internal/columns_views.h"

namespace tarnwick::columns {

// Checks views in parallel, places them on one thread, then copies their bytes in parallel.
// views_copy takes the sources, views and ends that views_place works on, so it has to run second,
// with *total known in between for sizing the output.
int views_place(const ViewBuffers& v, const int32_t* bins, int64_t n, uint8_t* views,
                const uint8_t* valid, int64_t* sources, int64_t max_buffer,
                std::vector<int64_t>* ends, int64_t* total, int thread_cap, Refusal* refusal) {
  const int status = tarnwick::detail::run_static(
      n, thread_cap,
      [&](detail::Range s) {
        return detail::check_views_share(v, bins, views, valid, sources, s);
      },
      refusal);
  // A refused check leaves *total and *ends as the caller set them. After it, a max_buffer of 0 or
  // less is placed as 1.
  if (status != kOk) return status;
  // One pass on one thread: a buffer's start depends on every value
  // before it.
  *total = detail::place_views(views, n, std::max<int64_t>(max_buffer, 1), *ends);
  return kOk;
}

int views_copy(const int64_t* sources, uint8_t* views, int64_t n, const int64_t* ends,
               int64_t n_buffers, uint8_t* out, int64_t out_size, int thread_cap,
               int64_t prefetch_distance, Refusal* refusal) {
  const int64_t lookahead = detail::resolve_prefetch(prefetch_distance);
  return tarnwick::detail::run_static(
      n, thread_cap,
      [&](detail::Range s) {
        return detail::copy_views_share(sources, views, n, ends, n_buffers, out, out_size, s,
                                        lookahead);
      },
      refusal);
}

}  // namespace tarnwick::columns
