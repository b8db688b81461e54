// Multi-record layout: the range copy, the fused unsorted gather, the
// record-bin reuse kernels and the layout validation the binding runs.
#include "tarnwick/gather"

namespace {

using tarnwick::RecordIndex;
using tarnwick::RecordLayout;
using tarnwick::detail::dispatch_width;
using tarnwick::detail::Range;
using tarnwick::detail::run_static;

// bins == nullptr gathers only; otherwise each row's record is stored too.
template <bool Checked>
int gather_multirecord(const void* source, const int64_t* indices, void* output, int32_t* bins,
                       int64_t n, const RecordLayout& L, int itemsize, int thread_cap, int64_t pd) {
  const auto* src = static_cast<const uint8_t*>(source);
  auto* out = static_cast<uint8_t*>(output);
  return dispatch_width(itemsize, [&](auto w) {
    const tarnwick::RecordIndex index(L, n);
    return run_static(n, thread_cap, [&](Range s) {
      if (bins)
        return tarnwick::gather_multirecord_share<w.value, Checked, true>(src, indices, out, bins, n,
                                                                          L, index, s, pd);
      return tarnwick::gather_multirecord_share<w.value, Checked, false>(
          src, indices, out, nullptr, n, L, index, s, pd);
    });
  });
}

template <bool Checked>
int gather_withbins(const void* source, const int64_t* indices, void* output, const int32_t* bins,
                    int64_t n, const RecordLayout& L, int itemsize, int thread_cap, int64_t pd) {
  const auto* src = static_cast<const uint8_t*>(source);
  auto* out = static_cast<uint8_t*>(output);
  return dispatch_width(itemsize, [&](auto w) {
    return run_static(n, thread_cap, [&](Range s) {
      return tarnwick::gather_withbins_share<w.value, Checked>(src, indices, out, bins, n, L, s, pd);
    });
  });
}

template <bool Checked>
int gather_withbins_rbase(const void* source, const int64_t* indices, void* output,
                          const int32_t* bins, int64_t n, const int64_t* record_base,
                          int64_t n_bases, int itemsize, int thread_cap, int64_t pd,
                          int64_t max_offset) {
  const auto* src = static_cast<const uint8_t*>(source);
  auto* out = static_cast<uint8_t*>(output);
  return dispatch_width(itemsize, [&](auto w) {
    return run_static(n, thread_cap, [&](Range s) {
      return tarnwick::gather_withbins_rbase_share<w.value, Checked>(
          src, indices, out, bins, n, record_base, s, pd, static_cast<uint64_t>(n_bases),
          static_cast<uint64_t>(max_offset));
    });
  });
}

}  // namespace

namespace tarnwick {

// One memory copy per record that [start, stop) overlaps; the first record
// is the last one whose start row is at or before start.
void copy_multirecord_range(const void* source, void* output, int64_t start, int64_t stop,
                            const int64_t* record_starts_rows, const int64_t* record_starts_bytes,
                            const int64_t* n_rows_per_record, int64_t n_records,
                            int64_t col_prefix_bytes, int64_t itemsize) {
  if (n_records <= 0 || stop <= start) return;
  const int64_t* upper =
      std::upper_bound(record_starts_rows, record_starts_rows + n_records + 1, start);
  int64_t r = std::max<int64_t>(upper - record_starts_rows - 1, 0);
  const auto* src = static_cast<const uint8_t*>(source);
  auto* out = static_cast<uint8_t*>(output);
  // An upper bound of the bytes to copy decides whether to stream.
  const int64_t span = std::min(stop, record_starts_rows[n_records]) - start;
  const bool stream = span > 0 && span > detail::kStreamBytes / std::max<int64_t>(itemsize, 1);
  int64_t written = 0;
  for (; r < n_records; ++r) {
    const int64_t first = record_starts_rows[r];
    if (first >= stop) break;
    const int64_t rows = n_rows_per_record[r];
    const int64_t skip = start > first ? start - first : 0;
    const int64_t count = std::min(first + rows, stop) - first - skip;
    if (count > 0) {
      detail::copy_block(
          out + written * itemsize,
          detail::at(src, record_starts_bytes[r] + rows * col_prefix_bytes + skip * itemsize),
          static_cast<size_t>(count * itemsize), stream);
      written += count;
    }
  }
  if (stream) _mm_sfence();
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
  const RecordLayout L{record_starts_rows, record_starts_bytes, n_rows_per_record, n_records,
                       col_prefix_bytes};
  return gather_multirecord<false>(source, indices, output, nullptr, n, L, itemsize, thread_cap,
                                   prefetch_distance);
}

int tarnwick_gather_multirecord_bins(const void* source, const int64_t* indices, void* output,
                                     int32_t* bins, int64_t n, const int64_t* record_starts_rows,
                                     const int64_t* record_starts_bytes,
                                     const int64_t* n_rows_per_record, int64_t n_records,
                                     int64_t col_prefix_bytes, int itemsize, int thread_cap,
                                     int64_t prefetch_distance) {
  const RecordLayout L{record_starts_rows, record_starts_bytes, n_rows_per_record, n_records,
                       col_prefix_bytes};
  return gather_multirecord<false>(source, indices, output, bins, n, L, itemsize, thread_cap,
                                   prefetch_distance);
}

int tarnwick_gather_multirecord_withbins(const void* source, const int64_t* indices, void* output,
                                         const int32_t* bins, int64_t n,
                                         const int64_t* record_starts_rows,
                                         const int64_t* record_starts_bytes,
                                         const int64_t* n_rows_per_record, int64_t col_prefix_bytes,
                                         int itemsize, int thread_cap, int64_t prefetch_distance) {
  // No search, so the record count is not needed; no bin is checked against it.
  const RecordLayout L{record_starts_rows, record_starts_bytes, n_rows_per_record, 0,
                       col_prefix_bytes};
  return gather_withbins<false>(source, indices, output, bins, n, L, itemsize, thread_cap,
                                prefetch_distance);
}

int tarnwick_gather_multirecord_withbins_rbase(const void* source, const int64_t* indices,
                                               void* output, const int32_t* bins, int64_t n,
                                               const int64_t* record_base, int itemsize,
                                               int thread_cap, int64_t prefetch_distance) {
  return gather_withbins_rbase<false>(source, indices, output, bins, n, record_base, 0, itemsize,
                                      thread_cap, prefetch_distance, 0);
}

}  // extern "C"

namespace tarnwick::checked {

int gather_multirecord(const void* source, const int64_t* indices, void* output, int32_t* bins,
                       int64_t n, const int64_t* record_starts_rows,
                       const int64_t* record_starts_bytes, const int64_t* n_rows_per_record,
                       int64_t n_records, int64_t col_prefix_bytes, int itemsize, int thread_cap,
                       int64_t prefetch_distance) {
  const RecordLayout L{record_starts_rows, record_starts_bytes, n_rows_per_record, n_records,
                       col_prefix_bytes};
  return ::gather_multirecord<true>(source, indices, output, bins, n, L, itemsize, thread_cap,
                                    prefetch_distance);
}

int gather_multirecord_withbins(const void* source, const int64_t* indices, void* output,
                                const int32_t* bins, int64_t n, const int64_t* record_starts_rows,
                                const int64_t* record_starts_bytes,
                                const int64_t* n_rows_per_record, int64_t n_records,
                                int64_t col_prefix_bytes, int itemsize, int thread_cap,
                                int64_t prefetch_distance) {
  const RecordLayout L{record_starts_rows, record_starts_bytes, n_rows_per_record, n_records,
                       col_prefix_bytes};
  return ::gather_withbins<true>(source, indices, output, bins, n, L, itemsize, thread_cap,
                                 prefetch_distance);
}

int gather_multirecord_withbins_rbase(const void* source, const int64_t* indices, void* output,
                                      const int32_t* bins, int64_t n, const int64_t* record_base,
                                      int64_t n_bases, int itemsize, int thread_cap,
                                      int64_t prefetch_distance, int64_t max_offset) {
  return ::gather_withbins_rbase<true>(source, indices, output, bins, n, record_base, n_bases,
                                       itemsize, thread_cap, prefetch_distance, max_offset);
}

int validate_layout(const int64_t* record_starts_rows, const int64_t* record_starts_bytes,
                    const int64_t* n_rows_per_record, int64_t n_records, int64_t col_prefix_bytes,
                    int64_t itemsize, int64_t source_bytes, int64_t* record) {
  *record = 0;
  if (record_starts_rows[0] != 0) return kFirstStartNotZero;
  for (int64_t r = 0; r < n_records; ++r) {
    *record = r;
    const int64_t rows = n_rows_per_record[r];
    if (rows < 0) return kNegativeRows;
    int64_t next;
    if (__builtin_add_overflow(record_starts_rows[r], rows, &next) ||
        next != record_starts_rows[r + 1])
      return kStartsDisagree;
    if (rows == 0) continue;  // nothing of a zero-row record is ever read
    int64_t skip, first, span, end;
    if (__builtin_mul_overflow(rows, col_prefix_bytes, &skip) ||
        __builtin_add_overflow(record_starts_bytes[r], skip, &first) ||
        __builtin_mul_overflow(rows, itemsize, &span) ||
        __builtin_add_overflow(first, span, &end) || first < 0 || end > source_bytes)
      return kRunOutsideSource;
  }
  return kLayoutOk;
}

}  // namespace tarnwick::checked
