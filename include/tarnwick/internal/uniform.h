// tarnwick/internal/uniform.h: files whose records share one row count, binned
// by a division instead of a search.  The divider, the uniform layout and its
// per-call bases, the bin bound, and the shares and runners.
// src/uniform.cpp instantiates the exported kernels,
// src/checked.cpp the bounded ones.
#pragma once

#include "tarnwick/internal/schedule.h"

namespace tarnwick::detail {

// Division by an invariant divisor through a multiply-high (Granlund and
// Montgomery), unsigned 64-bit form with the add-and-halve correction.
// Exact floor(x / d) for every 64-bit x.
struct Divider {
  uint64_t multiplier = 0;
  uint32_t shift = 0;
  uint8_t add = 0;
  uint8_t power_of_two = 0;

  // \pre d >= 1.
  explicit Divider(uint64_t d) {
    shift = 63u - static_cast<uint32_t>(__builtin_clzll(d));
    if ((d & (d - 1)) == 0) {
      power_of_two = 1;
      return;
    }
    const unsigned __int128 num = static_cast<unsigned __int128>(1) << (64 + shift);
    uint64_t m = static_cast<uint64_t>(num / d);
    const uint64_t rem = static_cast<uint64_t>(num % d);
    const uint64_t e = d - rem;
    if (e < (uint64_t(1) << shift)) {
      add = 0;
    } else {
      const uint64_t twice_rem = rem + rem;
      m += m;
      if (twice_rem >= d || twice_rem < rem) m += 1;
      add = 1;
    }
    multiplier = m + 1;
  }

  uint64_t divide(uint64_t x) const {
    if (power_of_two) return x >> shift;
    const uint64_t hi =
        static_cast<uint64_t>((static_cast<unsigned __int128>(x) * multiplier) >> 64);
    if (add) return (((x - hi) >> 1) + hi) >> shift;
    return hi >> shift;
  }
};

// The uniform layout of one column, as callers describe it: every record but
// the last holds rows_per_record rows, the last last_record_rows; record
// bodies lie record_stride_bytes apart from first_body_offset on.  The
// caller's contract for the exported kernels; the binding validates it first.
struct UniformLayout {
  int64_t rows_per_record;
  int64_t record_stride_bytes;
  int64_t first_body_offset;
  int64_t n_records;
  int64_t last_record_rows;
  int64_t col_prefix_bytes;

  int64_t last_start_row() const { return rows_per_record * (n_records - 1); }
  int64_t total_rows() const { return last_start_row() + last_record_rows; }
};

// A uniform layout's per-call constants for elements of e bytes, with
// R rows per record, N records, L rows in the last, bodies S bytes apart from
// F on and the column P bytes per row into a body.  In two's complement, as
// base(r): a base may wrap while the element address it gives does not.
struct UniformBases {
  int64_t R, N;
  int64_t full_base;       // F + P * R
  int64_t record_delta;    // S - R * E
  int64_t last_start_row;  // R * (N - 1)
  int64_t last_base;       // F + (N - 1) * S + P * L - (N - 1) * R * E

  UniformBases(const UniformLayout& u, int64_t e)
      : R(u.rows_per_record),
        N(u.n_records),
        full_base(wrap_add(u.first_body_offset, wrap_mul(u.col_prefix_bytes, R))),
        record_delta(wrap_sub(u.record_stride_bytes, wrap_mul(R, e))),
        last_start_row(wrap_mul(R, N - 1)),
        last_base(
            wrap_sub(wrap_add(wrap_add(u.first_body_offset, wrap_mul(N - 1, u.record_stride_bytes)),
                              wrap_mul(u.col_prefix_bytes, u.last_record_rows)),
                     wrap_mul(wrap_mul(N - 1, R), e))) {}

  int64_t offset(int64_t record, int64_t x, int64_t e) const {
    return record == N - 1
               ? wrap_add(last_base, wrap_mul(x, e))
               : wrap_add(wrap_add(full_base, wrap_mul(record, record_delta)), wrap_mul(x, e));
  }
};

// Bins of a validated uniform layout: a bin in [0, N) whose record holds its
// row.  A row outside the store is reported as such (rank 0), before any bin
// fault.
struct UniformBinBound {
  UniformLayout layout;

  int64_t rows_of(int64_t b) const {
    return b == layout.n_records - 1 ? layout.last_record_rows : layout.rows_per_record;
  }
  // b * R cannot overflow once b < N; x - b * R may, and is compared unsigned.
  bool admits(int64_t b, int64_t x) const {
    return static_cast<uint64_t>(b) < static_cast<uint64_t>(layout.n_records) &&
           static_cast<uint64_t>(x) - static_cast<uint64_t>(b * layout.rows_per_record) <
               static_cast<uint64_t>(rows_of(b));
  }
  Refusal refusal(int64_t i, int64_t b, int64_t x) const {
    const int64_t total = layout.total_rows();
    if (static_cast<uint64_t>(x) >= static_cast<uint64_t>(total))
      return {i, kRowOutOfRange, 0, x, 0, 0, total};
    if (static_cast<uint64_t>(b) >= static_cast<uint64_t>(layout.n_records))
      return {i, kBinOutOfRange, 1, b, 0, 0, layout.n_records};
    const int64_t first = b * layout.rows_per_record;
    return {i, kBinMissesRow, 1, x, b, first, first + rows_of(b)};
  }
  int64_t span(int64_t w) const { return span_of(layout.total_rows(), w); }
};

// Uniform gather over one share; with Bins it also writes each row's record.
// The partial tail is decided by the row (x >= last start row), never by the
// quotient.  Bound: NoBound or RowBound.
template <int W, bool Bins, class Bound>
Refusal gather_uniform_share(const uint8_t* src, const int64_t* idx, uint8_t* out, int32_t* bins,
                             int64_t n, const UniformBases& bases, const Divider& div, Range s,
                             const Schedule& sched, Bound bound) {
  auto record_of = [&](int64_t x) {
    return x < bases.last_start_row ? static_cast<int64_t>(div.divide(static_cast<uint64_t>(x)))
                                    : bases.N - 1;
  };
  FirstRefusal refusals;
  gather_each<W, Bound>(src, out, n, s, sched, refusals, [&](int64_t i) {
    const int64_t x = load(idx + i);
    const int64_t q = record_of(x);
    // Bins of look-ahead positions past the share belong to the next thread.
    if (Bins && i < s.end) store(bins + i, static_cast<int32_t>(q));
    return bound.admits(x) ? bases.offset(q, x, W) : refusals.refuse(bound.refusal(i, x));
  });
  return refusals.first;
}

// Uniform gather from bins; the bin alone decides the tail case.
// Bound: NoBound or UniformBinBound.
template <int W, class Bound>
Refusal gather_uniform_withbins_share(const uint8_t* src, const int64_t* idx, uint8_t* out,
                                      const int32_t* bins, int64_t n, const UniformBases& bases,
                                      Range s, const Schedule& sched, Bound bound) {
  FirstRefusal refusals;
  gather_each<W, Bound>(src, out, n, s, sched, refusals, [&](int64_t i) {
    const int64_t b = load(bins + i), x = load(idx + i);
    return bound.admits(b, x) ? bases.offset(b, x, W) : refusals.refuse(bound.refusal(i, b, x));
  });
  return refusals.first;
}

// bins == nullptr gathers only; otherwise each row's record is stored too.
template <class Bound>
int gather_uniform(const void* source, const int64_t* indices, void* output, int32_t* bins,
                   int64_t n, const UniformLayout& layout, const Bound& bound,
                   const CallOptions& options, Refusal* refusal) {
  const auto* src = static_cast<const uint8_t*>(source);
  auto* out = static_cast<uint8_t*>(output);
  const Divider div(static_cast<uint64_t>(layout.rows_per_record));
  return run_gather(n, bound, options, refusal, [&](auto w, Range s, const Schedule& sched) {
    const UniformBases bases(layout, w.value);
    if (bins)
      return gather_uniform_share<w.value, true>(src, indices, out, bins, n, bases, div, s, sched,
                                                 bound);
    return gather_uniform_share<w.value, false>(src, indices, out, nullptr, n, bases, div, s, sched,
                                                bound);
  });
}

template <class Bound>
int gather_uniform_withbins(const void* source, const int64_t* indices, void* output,
                            const int32_t* bins, int64_t n, const UniformLayout& layout,
                            const Bound& bound, const CallOptions& options, Refusal* refusal) {
  const auto* src = static_cast<const uint8_t*>(source);
  auto* out = static_cast<uint8_t*>(output);
  return run_gather(n, bound, options, refusal, [&](auto w, Range s, const Schedule& sched) {
    const UniformBases bases(layout, w.value);
    return gather_uniform_withbins_share<w.value>(src, indices, out, bins, n, bases, s, sched,
                                                  bound);
  });
}

}  // namespace tarnwick::detail
