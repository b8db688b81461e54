// Uniform-layout kernels: records of one row count, binned by a division.
#include "tarnwick/gather"

namespace {

using tarnwick::Divider;
using tarnwick::UniformLayout;
using tarnwick::detail::dispatch_width;
using tarnwick::detail::Range;
using tarnwick::detail::run_static;

// bins == nullptr gathers only; otherwise each row's record is stored too.
template <bool Checked>
int gather_uniform(const void* source, const int64_t* indices, void* output, int32_t* bins,
                   int64_t n, int64_t R, int64_t S, int64_t F, int64_t N, int64_t L, int64_t P,
                   int itemsize, int thread_cap, int64_t pd) {
  const auto* src = static_cast<const uint8_t*>(source);
  auto* out = static_cast<uint8_t*>(output);
  return dispatch_width(itemsize, [&](auto w) {
    const UniformLayout U(R, S, F, N, L, P, w.value);
    const Divider div(static_cast<uint64_t>(R));
    return run_static(n, thread_cap, [&](Range s) {
      if (bins)
        return tarnwick::gather_uniform_share<w.value, Checked, true>(src, indices, out, bins, n, U,
                                                                      div, s, pd);
      return tarnwick::gather_uniform_share<w.value, Checked, false>(src, indices, out, nullptr, n,
                                                                     U, div, s, pd);
    });
  });
}

template <bool Checked>
int gather_uniform_withbins(const void* source, const int64_t* indices, void* output,
                            const int32_t* bins, int64_t n, int64_t R, int64_t S, int64_t F,
                            int64_t N, int64_t L, int64_t P, int itemsize, int thread_cap,
                            int64_t pd) {
  const auto* src = static_cast<const uint8_t*>(source);
  auto* out = static_cast<uint8_t*>(output);
  return dispatch_width(itemsize, [&](auto w) {
    const UniformLayout U(R, S, F, N, L, P, w.value);
    return run_static(n, thread_cap, [&](Range s) {
      return tarnwick::gather_uniform_withbins_share<w.value, Checked>(src, indices, out, bins, n,
                                                                       U, s, pd);
    });
  });
}

}  // namespace

extern "C" {

int tarnwick_gather_multirecord_uniform(const void* source, const int64_t* indices, void* output,
                                        int64_t n, int64_t rows_per_record,
                                        int64_t record_stride_bytes, int64_t first_body_offset,
                                        int64_t n_records, int64_t last_record_rows,
                                        int64_t col_prefix_bytes, int itemsize, int thread_cap,
                                        int64_t prefetch_distance) {
  return gather_uniform<false>(source, indices, output, nullptr, n, rows_per_record,
                               record_stride_bytes, first_body_offset, n_records, last_record_rows,
                               col_prefix_bytes, itemsize, thread_cap, prefetch_distance);
}

int tarnwick_gather_multirecord_uniform_bins(const void* source, const int64_t* indices,
                                             void* output, int32_t* bins, int64_t n,
                                             int64_t rows_per_record, int64_t record_stride_bytes,
                                             int64_t first_body_offset, int64_t n_records,
                                             int64_t last_record_rows, int64_t col_prefix_bytes,
                                             int itemsize, int thread_cap,
                                             int64_t prefetch_distance) {
  return gather_uniform<false>(source, indices, output, bins, n, rows_per_record,
                               record_stride_bytes, first_body_offset, n_records, last_record_rows,
                               col_prefix_bytes, itemsize, thread_cap, prefetch_distance);
}

int tarnwick_gather_multirecord_uniform_withbins(const void* source, const int64_t* indices,
                                                 void* output, int32_t* bins, int64_t n,
                                                 int64_t rows_per_record,
                                                 int64_t record_stride_bytes,
                                                 int64_t first_body_offset, int64_t n_records,
                                                 int64_t last_record_rows, int64_t col_prefix_bytes,
                                                 int itemsize, int thread_cap,
                                                 int64_t prefetch_distance) {
  return gather_uniform_withbins<false>(source, indices, output, bins, n, rows_per_record,
                                        record_stride_bytes, first_body_offset, n_records,
                                        last_record_rows, col_prefix_bytes, itemsize, thread_cap,
                                        prefetch_distance);
}

}  // extern "C"

namespace tarnwick::checked {

int gather_multirecord_uniform(const void* source, const int64_t* indices, void* output,
                               int32_t* bins, int64_t n, int64_t rows_per_record,
                               int64_t record_stride_bytes, int64_t first_body_offset,
                               int64_t n_records, int64_t last_record_rows,
                               int64_t col_prefix_bytes, int itemsize, int thread_cap,
                               int64_t prefetch_distance) {
  return ::gather_uniform<true>(source, indices, output, bins, n, rows_per_record,
                                record_stride_bytes, first_body_offset, n_records, last_record_rows,
                                col_prefix_bytes, itemsize, thread_cap, prefetch_distance);
}

int gather_multirecord_uniform_withbins(const void* source, const int64_t* indices, void* output,
                                        const int32_t* bins, int64_t n, int64_t rows_per_record,
                                        int64_t record_stride_bytes, int64_t first_body_offset,
                                        int64_t n_records, int64_t last_record_rows,
                                        int64_t col_prefix_bytes, int itemsize, int thread_cap,
                                        int64_t prefetch_distance) {
  return ::gather_uniform_withbins<true>(source, indices, output, bins, n, rows_per_record,
                                         record_stride_bytes, first_body_offset, n_records,
                                         last_record_rows, col_prefix_bytes, itemsize, thread_cap,
                                         prefetch_distance);
}

namespace {
// [first, first + rows * E) inside [0, source_bytes), in checked arithmetic.
bool run_inside(int64_t first, int64_t rows, int64_t itemsize, int64_t source_bytes) {
  int64_t span, end;
  return first >= 0 && !__builtin_mul_overflow(rows, itemsize, &span) &&
         !__builtin_add_overflow(first, span, &end) && end <= source_bytes;
}
// F + r * S + P * rows, in checked arithmetic.
bool run_start(int64_t F, int64_t S, int64_t P, int64_t r, int64_t rows, int64_t* first) {
  int64_t step, skip, body;
  return !__builtin_mul_overflow(r, S, &step) && !__builtin_add_overflow(F, step, &body) &&
         !__builtin_mul_overflow(P, rows, &skip) && !__builtin_add_overflow(body, skip, first);
}
}  // namespace

bool validate_uniform(int64_t R, int64_t S, int64_t F, int64_t N, int64_t L, int64_t P,
                      int64_t itemsize, int64_t source_bytes) {
  int64_t last_start, total, first;
  if (__builtin_mul_overflow(R, N - 1, &last_start) ||
      __builtin_add_overflow(last_start, L, &total))
    return false;
  // Full records lie at F + r * S for r in [0, N - 2]: affine in r, so the
  // two end records bound all of them.
  if (N >= 2) {
    for (int64_t r : {int64_t(0), N - 2})
      if (!run_start(F, S, P, r, R, &first) || !run_inside(first, R, itemsize, source_bytes))
        return false;
  }
  if (!run_start(F, S, P, N - 1, L, &first) || !run_inside(first, L, itemsize, source_bytes))
    return false;
  // The kernel also forms R * (N - 1) * E on the way; it must not overflow.
  int64_t scaled;
  return !__builtin_mul_overflow(last_start, itemsize, &scaled);
}

}  // namespace tarnwick::checked
