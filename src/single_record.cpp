// Single-record gathers: by element index and by byte offset.
#include "tarnwick/gather"

namespace {

using tarnwick::detail::dispatch_width;
using tarnwick::detail::Range;
using tarnwick::detail::run_static;

template <bool Checked>
int gather_indexed(const void* source, const int64_t* indices, void* output, int64_t n,
                   int itemsize, int thread_cap, int64_t pd, int64_t n_source) {
  const auto* src = static_cast<const uint8_t*>(source);
  auto* out = static_cast<uint8_t*>(output);
  return dispatch_width(itemsize, [&](auto w) {
    return run_static(n, thread_cap, [&](Range s) {
      return tarnwick::gather_indexed_share<w.value, Checked>(src, indices, out, n, s, pd,
                                                              static_cast<uint64_t>(n_source));
    });
  });
}

template <bool Checked>
int gather_bytes(const void* source, const int64_t* offsets, void* output, int64_t n, int itemsize,
                 int thread_cap, int64_t pd, int64_t max_offset) {
  const auto* src = static_cast<const uint8_t*>(source);
  auto* out = static_cast<uint8_t*>(output);
  return dispatch_width(itemsize, [&](auto w) {
    return run_static(n, thread_cap, [&](Range s) {
      return tarnwick::gather_bytes_share<w.value, Checked>(src, offsets, out, n, s, pd,
                                                            static_cast<uint64_t>(max_offset));
    });
  });
}

}  // namespace

extern "C" int tarnwick_gather_indexed(const void* source, const int64_t* indices, void* output,
                                       int64_t n, int itemsize, int thread_cap,
                                       int64_t prefetch_distance) {
  return gather_indexed<false>(source, indices, output, n, itemsize, thread_cap, prefetch_distance,
                               0);
}

extern "C" int tarnwick_gather_bytes(const void* source, const int64_t* byte_offsets, void* output,
                                     int64_t n, int itemsize, int thread_cap,
                                     int64_t prefetch_distance) {
  return gather_bytes<false>(source, byte_offsets, output, n, itemsize, thread_cap,
                             prefetch_distance, 0);
}

namespace tarnwick::checked {

int gather_indexed(const void* source, const int64_t* indices, void* output, int64_t n,
                   int itemsize, int thread_cap, int64_t prefetch_distance, int64_t n_source) {
  return ::gather_indexed<true>(source, indices, output, n, itemsize, thread_cap,
                                prefetch_distance, n_source);
}

int gather_bytes(const void* source, const int64_t* byte_offsets, void* output, int64_t n,
                 int itemsize, int thread_cap, int64_t prefetch_distance, int64_t max_offset) {
  return ::gather_bytes<true>(source, byte_offsets, output, n, itemsize, thread_cap,
                              prefetch_distance, max_offset);
}

}  // namespace tarnwick::checked
