// Fixed-width column values of any width.
#include "tarnwick/columns_detail/fixed"

namespace tarnwick::columns {

int gather_fixed(const Runs& runs, const Positions& p, int64_t width, void* out, int thread_cap,
                 int64_t prefetch_distance, Refusal* refusal) {
  detail::RefusalSink sink;
  auto* o = static_cast<uint8_t*>(out);
  const int64_t pd = detail::resolve_prefetch(prefetch_distance);
  const int status = detail::dispatch_element(width, [&](const auto& e) {
    return tarnwick::detail::run_static(p.n, thread_cap, [&](detail::Range s) {
      return detail::gather_fixed_share(e, runs, p, o, s, pd, sink);
    });
  });
  // Of the dispatch result only the unsupported width counts here. Refusals met while gathering
  // are collected in sink, which the shares have in common, so the return value for them comes
  // from sink.report once the team is done.
  if (status == kUnsupportedSize) return status;
  return sink.report(refusal);
}

}  // namespace tarnwick::columns
