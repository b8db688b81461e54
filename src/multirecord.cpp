// Multi-record kernels, exported: the range copy, the fused unsorted gather
// and the record-bin reuse kernels.
#include "tarnwick/gather"

using tarnwick::detail::NoBound;

namespace tarnwick {

namespace detail {

// The first record is the last one whose start row is at or before start.
void copy_range(const void* source, void* output, int64_t start, int64_t stop,
                const RecordLayout& L, int64_t itemsize) {
  if (L.n_records <= 0 || stop <= start) return;
  const int64_t* upper = std::upper_bound(L.starts_rows, L.starts_rows + L.n_records + 1, start);
  int64_t r = std::max<int64_t>(upper - L.starts_rows - 1, 0);
  const auto* src = static_cast<const uint8_t*>(source);
  auto* out = static_cast<uint8_t*>(output);
  // An upper bound of the bytes to copy decides whether to stream.
  const int64_t span = std::min(stop, L.total_rows()) - start;
  const bool stream = span > 0 && stream_copy(out, span_of(span, std::max<int64_t>(itemsize, 1)));
  int64_t written = 0;
  for (; r < L.n_records; ++r) {
    const int64_t first = L.starts_rows[r];
    if (first >= stop) break;
    const int64_t rows = L.rows[r];
    const int64_t skip = start > first ? start - first : 0;
    const int64_t count = std::min(first + rows, stop) - first - skip;
    if (count > 0) {
      copy_block(out + written * itemsize,
                 at(src, L.starts_bytes[r] + rows * L.prefix + skip * itemsize),
                 static_cast<size_t>(count * itemsize), stream);
      written += count;
    }
  }
  if (stream) end_streaming();
}

}  // namespace detail

void copy_multirecord_range(const void* source, void* output, int64_t start, int64_t stop,
                            const int64_t* record_starts_rows, const int64_t* record_starts_bytes,
                            const int64_t* n_rows_per_record, int64_t n_records,
                            int64_t col_prefix_bytes, int64_t itemsize) {
  detail::copy_range(source, output, start, stop,
                     {record_starts_rows, record_starts_bytes, n_rows_per_record, n_records,
                      col_prefix_bytes},
                     itemsize);
}

}  // namespace tarnwick

extern "C" {

void tarnwick_copy_multirecord_range(const void* source, void* output, int64_t start, int64_t stop,
                                     const int64_t* record_starts_rows,
                                     const int64_t* record_starts_bytes,
                                     const int64_t* n_rows_per_record, int64_t n_records,
                                     int64_t col_prefix_bytes, int64_t itemsize) {
  tarnwick::copy_multirecord_range(source, output, start, stop, record_starts_rows,
                                   record_starts_bytes, n_rows_per_record, n_records,
                                   col_prefix_bytes, itemsize);
}

int tarnwick_gather_multirecord(const void* source, const int64_t* indices, void* output, int64_t n,
                                const int64_t* record_starts_rows,
                                const int64_t* record_starts_bytes,
                                const int64_t* n_rows_per_record, int64_t n_records,
                                int64_t col_prefix_bytes, int itemsize, int thread_cap,
                                int64_t prefetch_distance) {
  return tarnwick::detail::gather_multirecord(
      source, indices, output, nullptr, n,
      {record_starts_rows, record_starts_bytes, n_rows_per_record, n_records, col_prefix_bytes},
      NoBound{}, itemsize, thread_cap, prefetch_distance, nullptr);
}

int tarnwick_gather_multirecord_bins(const void* source, const int64_t* indices, void* output,
                                     int32_t* bins, int64_t n, const int64_t* record_starts_rows,
                                     const int64_t* record_starts_bytes,
                                     const int64_t* n_rows_per_record, int64_t n_records,
                                     int64_t col_prefix_bytes, int itemsize, int thread_cap,
                                     int64_t prefetch_distance) {
  return tarnwick::detail::gather_multirecord(
      source, indices, output, bins, n,
      {record_starts_rows, record_starts_bytes, n_rows_per_record, n_records, col_prefix_bytes},
      NoBound{}, itemsize, thread_cap, prefetch_distance, nullptr);
}

int tarnwick_gather_multirecord_withbins(const void* source, const int64_t* indices, void* output,
                                         const int32_t* bins, int64_t n,
                                         const int64_t* record_starts_rows,
                                         const int64_t* record_starts_bytes,
                                         const int64_t* n_rows_per_record, int64_t col_prefix_bytes,
                                         int itemsize, int thread_cap, int64_t prefetch_distance) {
  // No search, so the record count is not needed; no bin is checked against it.
  return tarnwick::detail::gather_withbins(
      source, indices, output, bins, n,
      {record_starts_rows, record_starts_bytes, n_rows_per_record, 0, col_prefix_bytes},
      NoBound{}, itemsize, thread_cap, prefetch_distance, nullptr);
}

int tarnwick_gather_multirecord_withbins_rbase(const void* source, const int64_t* indices,
                                               void* output, const int32_t* bins, int64_t n,
                                               const int64_t* record_base, int itemsize,
                                               int thread_cap, int64_t prefetch_distance) {
  return tarnwick::detail::gather_withbins_rbase(source, indices, output, bins, n, record_base,
                                                 NoBound{}, itemsize, thread_cap,
                                                 prefetch_distance, nullptr);
}

}  // extern "C"
