// Multi-record kernels, exported: the range copy, the fused unsorted gather
// and the record-bin reuse kernels.
#include "tarnwick/gather.h"
#include "tarnwick/internal/records.h"

using tarnwick::detail::NoBound;

namespace tarnwick {

namespace detail {

// The first record is the last one whose start row is at or before start
// (the search passes over zero-row records that share it).  A bounded
// instance walks the rows of the range that exist, [max(start, 0),
// min(stop, total)), reads each record through read_run and copies at most
// capacity elements, whatever another thread writes to the layout.
template <class Bound>
int copy_range(const void* source, void* output, int64_t start, int64_t stop,
               const RecordLayout& layout, const Bound& bound, const CallOptions& options,
               int64_t capacity, Refusal* refusal) {
  // Copying is counted in rows and multiplied by itemsize only where a byte position or a byte
  // length is needed.
  const int64_t itemsize = options.itemsize;
  // An empty or reversed range, or a layout without records, is a success that writes nothing.
  if (layout.n_records <= 0 || stop <= start) return kOk;
  if constexpr (kChecks<Bound>) {
    start = std::max<int64_t>(start, 0);
    // With a limit of 20, the range [-3, 50) becomes [0, 20), so rows outside the table are
    // dropped rather than refused.
    stop = std::min(stop, bound.limit);
    // Clamping can empty a range that passed the first test: [30, 50) with a limit of 20 becomes
    // [30, 20). The check below needs at least one row, since it takes stop - 1 as the last one.
    if (stop <= start) return kOk;
    const Refusal r = check_rows(layout, bound, 0, start, stop - 1, itemsize);
    if (r.refused()) {
      // The refusal pointer is optional: a caller that passes null still learns of the failure
      // from the status.
      if (refusal) *refusal = r;
      return kOutOfRange;
    }
  }
  const auto* src = static_cast<const uint8_t*>(source);
  auto* out = static_cast<uint8_t*>(output);
  // An upper bound of the bytes to copy decides whether to stream.
  const int64_t span = std::min(stop, layout.total_rows()) > start
                           ? wrap_sub(std::min(stop, layout.total_rows()), start)
                           : 0;
  // Decided once for the whole range and not per record, so a long range split over many small
  // records gets the same treatment as one large copy. The element count is held to capacity, and
  // itemsize counts as at least 1 in this estimate.
  const bool stream = span > 0 && stream_copy(out, span_of(std::min(span, capacity),
                                                           std::max<int64_t>(itemsize, 1)));
  int status = kOk;
  int64_t written = 0;
  // Only the first record is searched for; the later ones follow by position, which relies on
  // records being ordered by start row.
  for (int64_t r = layout.find(start); r < layout.n_records; ++r) {
    RecordRun run;
    if constexpr (kChecks<Bound>) {
      RecordEntries e;
      const Reason why = read_run(layout, r, itemsize, &e, &run);
      if (why != kNoReason) {
        // Records before r have been copied by now and stay in the output, so a refusal here can
        // leave it partly filled.
        if (refusal) *refusal = record_refusal(0, r, why, e, start, layout.source_bytes);
        // The status is kept and the loop left, instead of returning here, so that end_streaming
        // still runs for the blocks already copied.
        status = kOutOfRange;
        break;
      }
    } else {
      const int64_t first = layout.start(r), rows = load(layout.rows + r);
      run = {first, wrap_add(first, rows), layout.base(r, itemsize)};
    }
    // Start rows ascend, so no later record can reach back into the range.
    if (run.start >= stop) break;
    // Rows [from, to) of this record are in the range.
    const int64_t from = std::max(start, run.start), to = std::min(run.end, stop);
    // A zero-row record, or one that ends at or before start, adds nothing, but a later record
    // still may, hence no break.
    if (to <= from) continue;
    // For rows [5, 12) over records [0, 8) and [8, 20), the first pass copies 3 rows (5 to 7) and
    // the second 4 rows (8 to 11), placed after the first 3 in the output.
    int64_t count = wrap_sub(to, from);
    if (kChecks<Bound>) count = std::min(count, capacity - written);
    // from is a row number of the whole table, not of the record, so run.base has to be the byte
    // position row 0 would have if this record's spacing ran back to it. The output side is
    // packed: it depends on written alone.
    copy_block(out + written * itemsize, at(src, wrap_add(run.base, wrap_mul(from, itemsize))),
               static_cast<size_t>(count * itemsize), stream);
    written += count;
    // Output is full. Stopping here also avoids reading, and perhaps refusing, a record from which
    // nothing would be copied.
    if (kChecks<Bound> && written == capacity) break;
  }
  if (stream) end_streaming();
  return status;
}

// The template body lives in this source file, so other sources can link only against the
// instances named here; a new bound type needs its own line.
template int copy_range(const void*, void*, int64_t, int64_t, const RecordLayout&, const NoBound&,
                        const CallOptions&, int64_t, Refusal*);
template int copy_range(const void*, void*, int64_t, int64_t, const RecordLayout&,
                        const StoreBound&, const CallOptions&, int64_t, Refusal*);

}  // namespace detail

void copy_multirecord_range(const void* source, void* output, int64_t start, int64_t stop,
                            const int64_t* record_starts_rows, const int64_t* record_starts_bytes,
                            const int64_t* n_rows_per_record, int64_t n_records,
                            int64_t col_prefix_bytes, int64_t itemsize) {
  // copy_range uses only itemsize from the options, so the other two fields are zero. Without a
  // bound there is no capacity test: output must have room for every row of the range that the
  // records hold.
  detail::copy_range(source, output, start, stop,
                     detail::exported_layout(record_starts_rows, record_starts_bytes,
                                             n_rows_per_record, n_records, col_prefix_bytes),
                     NoBound{}, {itemsize, 0, 0}, INT64_MAX, nullptr);
}

}  // namespace tarnwick

using tarnwick::detail::exported_layout;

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
  // The null stands for bins: this entry is the same gather for callers that do not want to keep
  // them.
  return tarnwick_gather_multirecord_bins(
      source, indices, output, nullptr, n, record_starts_rows, record_starts_bytes,
      n_rows_per_record, n_records, col_prefix_bytes, itemsize, thread_cap, prefetch_distance);
}

// bins may be null, as the entry above passes it; otherwise it is an int32 array like the one the
// withbins entries take.
int tarnwick_gather_multirecord_bins(const void* source, const int64_t* indices, void* output,
                                     int32_t* bins, int64_t n, const int64_t* record_starts_rows,
                                     const int64_t* record_starts_bytes,
                                     const int64_t* n_rows_per_record, int64_t n_records,
                                     int64_t col_prefix_bytes, int itemsize, int thread_cap,
                                     int64_t prefetch_distance) {
  return tarnwick::detail::gather_multirecord(
      source, indices, output, bins, n,
      exported_layout(record_starts_rows, record_starts_bytes, n_rows_per_record, n_records,
                      col_prefix_bytes),
      NoBound{}, {itemsize, thread_cap, prefetch_distance}, nullptr);
}

// No search, so the record count is not needed; no bin is checked against it.
int tarnwick_gather_multirecord_withbins(const void* source, const int64_t* indices, void* output,
                                         const int32_t* bins, int64_t n,
                                         const int64_t* record_starts_rows,
                                         const int64_t* record_starts_bytes,
                                         const int64_t* n_rows_per_record, int64_t col_prefix_bytes,
                                         int itemsize, int thread_cap, int64_t prefetch_distance) {
  // The layout built here claims zero records, so it must not be passed to code that searches or
  // loops over records; copy_range, for one, would return at once without copying.
  return tarnwick::detail::gather_withbins(source, indices, output, bins, n,
                                           exported_layout(record_starts_rows, record_starts_bytes,
                                                           n_rows_per_record, 0, col_prefix_bytes),
                                           NoBound{}, {itemsize, thread_cap, prefetch_distance},
                                           nullptr);
}

// One record_base array takes the place of the three record arrays and the column prefix, so no
// layout is built for this call.
int tarnwick_gather_multirecord_withbins_rbase(const void* source, const int64_t* indices,
                                               void* output, const int32_t* bins, int64_t n,
                                               const int64_t* record_base, int itemsize,
                                               int thread_cap, int64_t prefetch_distance) {
  return tarnwick::detail::gather_withbins_rbase(
      source, indices, output, bins, n, record_base, NoBound{},
      {itemsize, thread_cap, prefetch_distance}, nullptr);
}

}  // extern "C"
