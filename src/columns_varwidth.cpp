// Variable-width values and list child rows: the copy and expand passes.
#include "tarnwick/internal/columns_varwidth.h"

namespace tarnwick::columns {

// Runs the two parallel passes over variable-width values: one copies their data, the other writes
// child bins and rows. Each turns offset_width into an offset type O, gathers its inputs in a
// ValueRanges<O> and splits the n positions over run_static, whose refusal lands in a local before
// it reaches the caller. Both read out_offsets as finished input, so the offsets must be filled in
// before either call.
int varwidth_copy(int64_t n_batches, int offset_width, const int64_t* extent, const int64_t* data,
                  const int32_t* bins, int64_t n, const int64_t* starts, const void* out_offsets,
                  uint8_t* out_data, int64_t out_size, int thread_cap, int64_t prefetch_distance,
                  Refusal* refusal) {
  const int64_t lookahead = detail::resolve_prefetch(prefetch_distance);
  Refusal first;
  const int status = detail::dispatch_offsets(offset_width, [&](auto o) {
    using O = decltype(o);
    const detail::ValueRanges<O> v{
        n_batches, extent, bins, starts, static_cast<const O*>(out_offsets), out_size};
    return tarnwick::detail::run_static(
        n, thread_cap,
        [&](detail::Range s) {
          return detail::copy_values_share<O>(v, data, out_data, n, s, lookahead);
        },
        &first);
  });
  // An unsupported offset width returns here with *refusal untouched; any other result is taken
  // from first, not from status.
  return status == kUnsupportedSize ? status : detail::outcome(first, refusal);
}

int varwidth_expand(int64_t n_batches, int offset_width, const int64_t* extent, const int32_t* bins,
                    int64_t n, const int64_t* starts, const void* out_offsets, int32_t* child_bins,
                    int64_t* child_rows, int64_t n_child, int thread_cap, Refusal* refusal) {
  Refusal first;
  const int status = detail::dispatch_offsets(offset_width, [&](auto o) {
    using O = decltype(o);
    // The last field counts child rows here, where varwidth_copy passes out_size.
    const detail::ValueRanges<O> v{
        n_batches, extent, bins, starts, static_cast<const O*>(out_offsets), n_child};
    return tarnwick::detail::run_static(
        n, thread_cap,
        [&](detail::Range s) {
          return detail::expand_children_share<O>(v, child_bins, child_rows, s);
        },
        &first);
  });
  return status == kUnsupportedSize ? status : detail::outcome(first, refusal);
}

}  // namespace tarnwick::columns
