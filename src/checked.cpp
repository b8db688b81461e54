// The binding's interface: bounded instances of every gather, the walks, the
// mask gather and the range copy, and the uniform layout's validator.
#include "tarnwick/internal/checked.h"
#include "tarnwick/internal/mask.h"
#include "tarnwick/internal/single_record.h"

namespace tarnwick::checked {

namespace d = tarnwick::detail;

namespace {

// Checks every record in order; false, with *refusal naming the first
// damaged one at position i, if there is one.
bool scan_records(const RecordLayout& layout, int64_t itemsize, int64_t i, Refusal* refusal) {
  d::RecordEntries e;
  d::RecordRun run;
  for (int64_t r = 0; r < layout.n_records; ++r) {
    const d::Reason why = d::read_run(layout, r, itemsize, &e, &run);
    if (why != d::kNoReason) {
      if (refusal) *refusal = d::record_refusal(i, r, why, e, 0, layout.source_bytes);
      return false;
    }
  }
  return true;
}

// The record checks of every call on a record layout.  A call that reads at
// least one element per record (and has a Scanned bound) checks every
// record first, at a cost below the call's own, and then runs with the
// lighter bound; any other call runs with PerRecord, which checks each
// record where the call uses it.  A row whose record the search found but
// does not hold it (kRecordMissesRow) means record_starts_rows is out of
// order somewhere, which only a damaged record can cause while the first
// start is 0: the refusal then names the first damaged record of the whole
// layout instead, as a scan of every record would, and the scan runs only
// on this refusal.  Without one, the starts changed during the call, and
// the refusal stays as it is.
template <class PerRecord, class Scanned = void, class Run>
int with_record_checks(int64_t n, const RecordLayout& layout, const CallOptions& options,
                       Refusal* refusal, Run&& run) {
  if constexpr (!std::is_void<Scanned>::value) {
    if (n >= layout.n_records) {
      if (!scan_records(layout, options.itemsize, 0, refusal)) return kOutOfRange;
      return run(Scanned{{layout.total_rows()}});
    }
  }
  const int status = run(PerRecord{layout.total_rows()});
  if (status == kOutOfRange && refusal && refusal->reason == d::kRecordMissesRow)
    scan_records(layout, options.itemsize, refusal->position, refusal);
  return status;
}

}  // namespace

int gather_indexed(const void* source, const int64_t* indices, void* output, int64_t n,
                   int64_t n_source, const CallOptions& options, Refusal* refusal) {
  return d::gather_single<d::kElementIndex>(source, indices, output, n, d::IndexBound{n_source},
                                            options, refusal);
}

int gather_bytes(const void* source, const int64_t* byte_offsets, void* output, int64_t n,
                 int64_t source_bytes, const CallOptions& options, Refusal* refusal) {
  return d::gather_single<d::kByteOffset>(source, byte_offsets, output, n,
                                          d::OffsetBound{source_bytes}, options, refusal);
}

int gather_multirecord(const void* source, const int64_t* indices, void* output, int32_t* bins,
                       int64_t n, const RecordLayout& layout, const CallOptions& options,
                       Refusal* refusal) {
  return with_record_checks<d::StoreBound, d::ScannedBound>(
      n, layout, options, refusal, [&](const auto& bound) {
        return d::gather_multirecord(source, indices, output, bins, n, layout, bound, options,
                                     refusal);
      });
}

int gather_multirecord_withbins(const void* source, const int64_t* indices, void* output,
                                const int32_t* bins, int64_t n, const RecordLayout& layout,
                                const CallOptions& options, Refusal* refusal) {
  return with_record_checks<d::BinBound, d::ScannedBinBound>(
      n, layout, options, refusal, [&](const auto& bound) {
        return d::gather_withbins(source, indices, output, bins, n, layout, bound, options,
                                  refusal);
      });
}

int gather_multirecord_withbins_rbase(const void* source, const int64_t* indices, void* output,
                                      const int32_t* bins, int64_t n, const int64_t* record_base,
                                      int64_t n_bases, int64_t source_bytes,
                                      const CallOptions& options, Refusal* refusal) {
  return d::gather_withbins_rbase(source, indices, output, bins, n, record_base,
                                  d::BaseBound{n_bases, {source_bytes}}, options, refusal);
}

int gather_multirecord_sorted(const void* source, const int64_t* indices, void* output, int64_t n,
                              const RecordLayout& layout, const CallOptions& options,
                              Refusal* refusal) {
  return with_record_checks<d::StoreBound>(n, layout, options, refusal, [&](const auto& bound) {
    return d::gather_sorted(source, indices, output, n, layout, bound, options, refusal);
  });
}

int gather_multirecord_strided(const void* source, void* output, int64_t start, int64_t step,
                               int64_t n_out, const RecordLayout& layout,
                               const CallOptions& options, Refusal* refusal) {
  return with_record_checks<d::StoreBound>(n_out, layout, options, refusal, [&](const auto& bound) {
    return d::gather_strided(source, output, start, step, n_out, layout, bound, options, refusal);
  });
}

int gather_multirecord_mask(const void* source, const uint8_t* mask, void* output, int64_t n_rows,
                            int64_t n_out, const RecordLayout& layout, const CallOptions& options,
                            Refusal* refusal) {
  return with_record_checks<d::StoreBound>(
      n_rows, layout, options, refusal, [&](const auto& bound) {
        return d::gather_mask(source, mask, output, n_rows, n_out, layout, bound, options, refusal);
      });
}

int copy_multirecord_range(const void* source, void* output, int64_t start, int64_t stop,
                           const RecordLayout& layout, const CallOptions& options, int64_t capacity,
                           Refusal* refusal) {
  return with_record_checks<d::StoreBound>(0, layout, options, refusal, [&](const auto& bound) {
    return d::copy_range(source, output, start, stop, layout, bound, options, capacity, refusal);
  });
}

int gather_multirecord_uniform(const void* source, const int64_t* indices, void* output,
                               int32_t* bins, int64_t n, const UniformLayout& layout,
                               const CallOptions& options, Refusal* refusal) {
  return d::gather_uniform(source, indices, output, bins, n, layout,
                           d::RowBound{layout.total_rows()}, options, refusal);
}

int gather_multirecord_uniform_withbins(const void* source, const int64_t* indices, void* output,
                                        const int32_t* bins, int64_t n, const UniformLayout& layout,
                                        const CallOptions& options, Refusal* refusal) {
  return d::gather_uniform_withbins(source, indices, output, bins, n, layout,
                                    d::UniformBinBound{layout}, options, refusal);
}

// ---------------------------------------------------------------------------
// The uniform layout's validator.
// ---------------------------------------------------------------------------

namespace {

// [first, first + rows * E) inside [0, source_bytes), in checked arithmetic.
bool run_inside(int64_t first, int64_t rows, int64_t itemsize, int64_t source_bytes) {
  int64_t span, end;
  return first >= 0 && !__builtin_mul_overflow(rows, itemsize, &span) &&
         !__builtin_add_overflow(first, span, &end) && end <= source_bytes;
}

// body + P * rows, in checked arithmetic: where a record's column run starts.
bool run_start(int64_t body, int64_t P, int64_t rows, int64_t* first) {
  int64_t skip;
  return !__builtin_mul_overflow(P, rows, &skip) && !__builtin_add_overflow(body, skip, first);
}

// F + r * S + P * rows, in checked arithmetic.
bool uniform_run_start(const UniformLayout& u, int64_t r, int64_t rows, int64_t* first) {
  int64_t step, body;
  return !__builtin_mul_overflow(r, u.record_stride_bytes, &step) &&
         !__builtin_add_overflow(u.first_body_offset, step, &body) &&
         run_start(body, u.col_prefix_bytes, rows, first);
}

}  // namespace

bool validate_uniform(const UniformLayout& u, int64_t itemsize, int64_t source_bytes) {
  const int64_t R = u.rows_per_record, N = u.n_records, layout = u.last_record_rows;
  int64_t last_start, total, first;
  if (__builtin_mul_overflow(R, N - 1, &last_start) ||
      __builtin_add_overflow(last_start, layout, &total))
    return false;
  // Full records lie at F + r * S for r in [0, N - 2]: affine in r, so the
  // two end records bound all of them.
  if (N >= 2) {
    for (int64_t r : {int64_t(0), N - 2})
      if (!uniform_run_start(u, r, R, &first) || !run_inside(first, R, itemsize, source_bytes))
        return false;
  }
  if (!uniform_run_start(u, N - 1, layout, &first) ||
      !run_inside(first, layout, itemsize, source_bytes))
    return false;
  // The kernel also forms R * (N - 1) * E on the way; it must not overflow.
  int64_t scaled;
  return !__builtin_mul_overflow(last_start, itemsize, &scaled);
}

}  // namespace tarnwick::checked
