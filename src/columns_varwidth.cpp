// Variable-width values and list child rows: the offsets, copy and expand
// passes.
#include "tarnwick/columns_detail/varwidth"

namespace tarnwick::columns {

int varwidth_offsets(const Runs& offsets, int offset_width, const int64_t* extent,
                     const Positions& p, void* out_offsets, int64_t* total, int thread_cap,
                     Refusal* refusal) {
  detail::RefusalSink sink;
  const int status = detail::dispatch_offsets(offset_width, [&](auto o) {
    using O = decltype(o);
    O* out = static_cast<O*>(out_offsets);
    out[0] = 0;
    int64_t share_total[detail::kMaxTeam + 1] = {};
    bool failed = false;
    detail::run_phased(
        p.n, thread_cap,
        [&](detail::Range s, int t) {
          share_total[t] = detail::value_lengths<O>(offsets, extent, p, out, s, sink);
        },
        [&](int P) {
          // Exclusive bases, in place; a refused share stops the call.
          int64_t base = 0;
          for (int t = 0; t < P; ++t) {
            const int64_t own = share_total[t];
            failed |= own < 0;
            share_total[t] = base;
            base += own < 0 ? 0 : own;
          }
          share_total[P] = base;
        },
        [&](detail::Range s, int t) {
          if (!failed) detail::prefix_sums<O>(out, s, share_total[t], sink);
        });
    *total = out[p.n];
    return kColumnsOk;
  });
  if (status == kUnsupportedSize) return status;
  return sink.report(refusal);
}

int varwidth_copy(const Runs& offsets, int offset_width, const int64_t* extent,
                  const int64_t* data, const Positions& p, const void* out_offsets,
                  uint8_t* out_data, int64_t out_size, int thread_cap, int64_t prefetch_distance,
                  Refusal* refusal) {
  detail::RefusalSink sink;
  const int64_t pd = detail::resolve_prefetch(prefetch_distance);
  const int status = detail::dispatch_offsets(offset_width, [&](auto o) {
    using O = decltype(o);
    const O* out = static_cast<const O*>(out_offsets);
    return tarnwick::detail::run_static(p.n, thread_cap, [&](detail::Range s) {
      return detail::copy_values_share<O>(offsets, extent, data, p, out, out_data, out_size, s,
                                          pd, sink);
    });
  });
  if (status == kUnsupportedSize) return status;
  return sink.report(refusal);
}

int varwidth_expand(const Runs& offsets, int offset_width, const int64_t* extent,
                    const Positions& p, const void* out_offsets, int32_t* child_bins,
                    int64_t* child_rows, int64_t n_child, int thread_cap, Refusal* refusal) {
  detail::RefusalSink sink;
  const int status = detail::dispatch_offsets(offset_width, [&](auto o) {
    using O = decltype(o);
    const O* out = static_cast<const O*>(out_offsets);
    return tarnwick::detail::run_static(p.n, thread_cap, [&](detail::Range s) {
      return detail::expand_children_share<O>(offsets, extent, p, out, child_bins, child_rows,
                                              n_child, s, sink);
    });
  });
  if (status == kUnsupportedSize) return status;
  return sink.report(refusal);
}

}  // namespace tarnwick::columns
