// tarnwick/internal/records.h: multi-record files.  The record layout, the
// record search and its per-call index, the walking cursor, the bin bounds,
// and the shares and runners of the fused, bin-reuse and walking gathers.
// src/multirecord.cpp and
// src/record_walk.cpp instantiate the exported kernels, src/checked.cpp the
// bounded ones.
#pragma once

#include "tarnwick/internal/schedule.h"

namespace tarnwick::detail {

// \pre len >= 1 entries.  \post the largest r in [0, len) with starts[r] <= row
// when starts is non-decreasing, or 0 when there is none.  ceil(log2 len)
// halving steps, each a compare and a conditional move: equal starts are
// all passed over, so a row after zero-row records lands in the record that
// holds it.  Whatever the entries hold, only starts[0, len) is read and the
// result lies in [0, len).
inline int64_t find_record(const int64_t* starts, int64_t len, int64_t row) {
  const int64_t* first = starts;
  while (len > 1) {
    const int64_t half = len >> 1;
    first = (row >= load(first + half)) ? first + half : first;
    len -= half;
  }
  return first - starts;
}

// The record layout of one column, as every multi-record kernel reads it.
// base(r) = starts_bytes[r] + rows[r] * prefix - starts_rows[r] * W puts row
// x of record r at source + base(r) + x * W.  The layout is the caller's
// contract for the exported kernels; bounded instances check each record
// they use (read_run) against the source of source_bytes bytes.
struct RecordLayout {
  const int64_t* starts_rows;   // n_records + 1 entries, cumulative
  const int64_t* starts_bytes;  // n_records entries
  const int64_t* rows;          // n_records entries
  int64_t n_records;
  int64_t prefix;            // col_prefix_bytes
  int64_t source_bytes = 0;  // the source's size; read by bounded instances only

  int64_t start(int64_t r) const { return load(starts_rows + r); }
  int64_t find(int64_t row) const { return find_record(starts_rows, n_records + 1, row); }
  // The record holding row at or after record r: a few steps forward, then
  // a search of the records after r.  \pre 0 <= r < n_records.
  int64_t find_from(int64_t r, int64_t row) const {
    for (int k = 0; k < 4; ++k) {
      if (r + 1 >= n_records || start(r + 1) > row) return r;
      ++r;
    }
    return r + find_record(starts_rows + r, n_records + 1 - r, row);
  }
  int64_t base(int64_t r, int64_t w) const {
    return wrap_sub(wrap_add(load(starts_bytes + r), wrap_mul(load(rows + r), prefix)),
                    wrap_mul(start(r), w));
  }
  int64_t offset(int64_t r, int64_t x, int64_t w) const {
    return wrap_add(base(r, w), wrap_mul(x, w));
  }
  int64_t total_rows() const { return start(n_records); }
};

// The record layout as the exported kernels take it, in their argument order.
inline RecordLayout exported_layout(const int64_t* record_starts_rows,
                                    const int64_t* record_starts_bytes,
                                    const int64_t* n_rows_per_record, int64_t n_records,
                                    int64_t col_prefix_bytes) {
  return {record_starts_rows, record_starts_bytes, n_rows_per_record, n_records, col_prefix_bytes};
}

// Rows [start, end) of one record, whose row x lies at source + base + x * W.
struct RecordRun {
  int64_t start = 0, end = 0, base = 0;

  bool holds(int64_t x) const { return x >= start && x < end; }
};

// The entries of record r, each read once.
struct RecordEntries {
  int64_t start, next, rows, body;  // starts_rows[r], [r + 1], rows[r], starts_bytes[r]
};

// Reads record r as a bounded instance uses it: kNoReason, with *run
// filled, when its rows agree with the next record's start and its column
// run of elements of w bytes lies inside the source; otherwise the first
// fault, in the order kRowsNegative, kStartsDisagree, kRunOutsideSource.  A
// search returns n_records for a row at or past the last start, which a
// bounded instance has admitted only if the starts changed since it read
// them: an r outside [0, n_records) is kRecordMissesRow, and nothing is read.
// *e keeps what was read for the diagnosis.  The checks and the run use the
// same locals, so a run that passed places every row it holds inside the
// source whatever another thread writes to the layout meanwhile.
inline Reason read_run(const RecordLayout& layout, int64_t r, int64_t w, RecordEntries* e,
                       RecordRun* run) {
  if (static_cast<uint64_t>(r) >= static_cast<uint64_t>(layout.n_records)) {
    *e = {0, 0, 0, 0};
    return kRecordMissesRow;
  }
  *e = {layout.start(r), layout.start(r + 1), load(layout.rows + r), load(layout.starts_bytes + r)};
  if (e->rows < 0) return kRowsNegative;
  int64_t end;
  if (__builtin_add_overflow(e->start, e->rows, &end) || end != e->next) return kStartsDisagree;
  int64_t skip, first, span, last;
  // A zero-row record holds no row, so nothing of it is ever read.
  if (e->rows != 0 &&
      (__builtin_mul_overflow(e->rows, layout.prefix, &skip) ||
       __builtin_add_overflow(e->body, skip, &first) || __builtin_mul_overflow(e->rows, w, &span) ||
       __builtin_add_overflow(first, span, &last) || first < 0 || last > layout.source_bytes))
    return kRunOutsideSource;
  *run = {e->start, e->next,
          wrap_sub(wrap_add(e->body, wrap_mul(e->rows, layout.prefix)), wrap_mul(e->start, w))};
  return kNoReason;
}

// The refusal of a record r that read_run refused (why), or that does not
// hold row x (why kNoReason or kRecordMissesRow), at position i.
__attribute__((cold)) inline Refusal record_refusal(int64_t i, int64_t r, Reason why,
                                                    const RecordEntries& e, int64_t x,
                                                    int64_t source_bytes) {
  switch (why) {
    case kRowsNegative: return {i, why, 0, e.rows, r, 0, 0};
    case kStartsDisagree: return {i, why, 0, e.rows, r, e.start, e.next};
    case kRunOutsideSource: return {i, why, 0, 0, r, 0, source_bytes};
    default: return {i, kRecordMissesRow, 0, x, r, e.start, e.next};
  }
}

// What read_run checks, for one element: true, with *offset the element
// offset of row x, when record r agrees with the next start, keeps its
// column run of elements of w bytes inside the source and holds x.  All in
// locals and without branches to a diagnosis, for the gathers that check a
// record per element; a false goes to record_damage for the reason.
inline bool sound_offset(const RecordLayout& layout, int64_t r, int64_t w, int64_t x,
                         int64_t* offset) {
  if (static_cast<uint64_t>(r) >= static_cast<uint64_t>(layout.n_records)) return false;
  const int64_t start = layout.start(r), next = layout.start(r + 1);
  const int64_t rows = load(layout.rows + r), body = load(layout.starts_bytes + r);
  int64_t end;
  if (rows < 0 || __builtin_add_overflow(start, rows, &end) || end != next) return false;
  if (static_cast<uint64_t>(x) - static_cast<uint64_t>(start) >= static_cast<uint64_t>(rows))
    return false;
  // Exact in 128 bits: the run [first, first + rows * w) inside the source.
  const __int128 first = __int128(body) + __int128(rows) * layout.prefix;
  if (first < 0 || first + __int128(rows) * w > layout.source_bytes) return false;
  *offset = int64_t(first) + (x - start) * w;  // inside the run, so no overflow
  return true;
}

// The refusal of row x at position i through record r, which sound_offset
// refused: read_run names the fault.  A record that passes it now (another
// thread wrote to the layout meanwhile) or does not hold x is
// kRecordMissesRow.
__attribute__((cold, noinline)) inline Refusal record_damage(const RecordLayout& layout, int64_t i,
                                                             int64_t r, int64_t w, int64_t x) {
  RecordEntries e;
  RecordRun run;
  const Reason why = read_run(layout, r, w, &e, &run);
  return record_refusal(i, r, why, e, x, layout.source_bytes);
}

// Rows of a store whose records are checked where a call uses them: a row
// in [0, rows of the store) (RowBound: its admits, refusal and span), whose
// record (found by a search, or reached by a walk) holds it, agrees with the
// next record's start and keeps its column run inside the source.
struct StoreBound : RowBound {};

// Bins read from the caller, with their rows: a row in [0, rows of the
// store), reported as such (rank 0) before any bin fault; a bin in [0,
// n_records), whose record is sound (read_run; a damaged record is damage of
// the file, rank 0) and holds its row.
struct BinBound : RowBound {};

// A bound for a call that has checked every record before it starts (a call
// reading at least one element per record can afford the scan): ScannedBound
// for rows, ScannedBinBound for bins.  Per element it then only keeps the
// address inside the source (scanned_offset), one compare more than the
// exported kernel, so that a layout rewritten during the call gives wrong
// values at worst; anything else is diagnosed as PerRecord does.
template <class PerRecord>
struct Scanned : PerRecord {};
using ScannedBound = Scanned<StoreBound>;
using ScannedBinBound = Scanned<BinBound>;

// Under a Scanned bound: true, with *offset the element offset of row x in
// record r, when r is a record and the element lies inside the source.
template <int W>
inline bool scanned_offset(const RecordLayout& layout, int64_t r, int64_t x, int64_t* offset) {
  if (static_cast<uint64_t>(r) >= static_cast<uint64_t>(layout.n_records)) return false;
  *offset = layout.offset(r, x, W);
  return OffsetBound{layout.source_bytes}.admits(*offset, W);
}

// The element offset of row x in record r, position i: the layout's own for
// the exported instances; for bounded ones the record is read through
// read_run and must hold x, or the position is refused.
template <int W>
inline int64_t record_offset(const RecordLayout& layout, NoBound, int64_t, int64_t r, int64_t x,
                             FirstRefusal&) {
  return layout.offset(r, x, W);
}

template <int W>
inline int64_t record_offset(const RecordLayout& layout, const StoreBound&, int64_t i, int64_t r,
                             int64_t x, FirstRefusal& refusals) {
  int64_t o;
  if (sound_offset(layout, r, W, x, &o)) return o;
  return refusals.refuse(record_damage(layout, i, r, W, x));
}

template <int W>
inline int64_t record_offset(const RecordLayout& layout, const ScannedBound&, int64_t i, int64_t r,
                             int64_t x, FirstRefusal& refusals) {
  int64_t o;
  if (scanned_offset<W>(layout, r, x, &o)) return o;
  return refusals.refuse(record_damage(layout, i, r, W, x));
}

// Rows of a private copy of the layout that a call took and checked before
// it starts (RecordSnapshot): every record of the copy is sound, the first
// starts at row 0 and nothing else writes to it, so the search places each
// admitted row in a record that holds it and the element inside the source
// without a check per row.
struct SnapshotBound : RowBound {};

template <int W>
inline int64_t record_offset(const RecordLayout& layout, const SnapshotBound&, int64_t, int64_t r,
                             int64_t x, FirstRefusal&) {
  return layout.offset(r, x, W);
}

// The private copy of a layout of at most kMaxRecords records, checked
// record by record (read_run) against the source; empty (`layout` unset)
// when the call is too short to repay the copy, the copy cannot be
// allocated or a record of it is not sound, and the call then runs on the
// caller's layout with its own checks.  On the build machine (a native
// driver, 10^7 random rows of a 68-record, 80 MB column, 2 threads, medians
// of 7) a check of each row's record against the caller's layout
// (ScannedBound) took 4.9-5.0 ns per row with 2 MiB pages and 6.5 with 4
// KiB pages; the copy, with each block's rows admitted without a branch per
// row, 4.5-4.7 and 6.1; the unchecked exported walk 4.3-4.7 and 5.9.
struct RecordSnapshot {
  // 24 bytes per record (96 KiB at most, below glibc's mmap threshold),
  // copied and checked once per call of at least kRowsPerRecord rows per
  // record, so the copy stays a small part of the call.
  static constexpr int64_t kMaxRecords = 4096;
  static constexpr int64_t kRowsPerRecord = 16;

  std::unique_ptr<int64_t[]> values;
  RecordLayout layout{nullptr, nullptr, nullptr, 0, 0};

  RecordSnapshot(const RecordLayout& from, int64_t w, int64_t n_positions) {
    const int64_t n = from.n_records;
    if (n <= 0 || n > kMaxRecords || n_positions / kRowsPerRecord < n) return;
    values.reset(new (std::nothrow) int64_t[3 * n + 1]);
    if (!values) return;
    int64_t* starts = values.get();
    int64_t* bodies = starts + n + 1;
    int64_t* rows = bodies + n;
    for (int64_t r = 0; r <= n; ++r) starts[r] = from.start(r);
    for (int64_t r = 0; r < n; ++r) {
      bodies[r] = load(from.starts_bytes + r);
      rows[r] = load(from.rows + r);
    }
    const RecordLayout copy{starts, bodies, rows, n, from.prefix, from.source_bytes};
    if (starts[0] != 0) return;
    RecordEntries e;
    RecordRun run;
    for (int64_t r = 0; r < n; ++r)
      if (read_run(copy, r, w, &e, &run) != kNoReason) return;
    layout = copy;
  }
  explicit operator bool() const { return layout.starts_rows != nullptr; }
};

// Records that all hold L rows but the last, which holds at most L: what
// pyarrow's writers give with max_chunksize, Hugging Face `datasets` (1,000
// rows a record by default) and polars.  Row r then lies in record r / L, at
// r - (r / L) * L in it: no load of the table, no probe.  Since total <=
// n_records * L, every row below the total lands in [0, n_records); any
// other row gets n_records, where the search places a row at or past the
// total.  L, the total and the count are copied here when the layout is
// checked, so a layout rewritten later cannot move a result out of [0,
// n_records].
//
// The quotient is a multiply-high by a reciprocal, without a branch, exact
// for every dividend below 2^63 (so for every row below the total): with l
// = ceil(log2 L) and m = ceil(2^(63+l) / L), 0 <= e = m * L - 2^(63+l) < L
// <= 2^l, so for x = q * L + r < 2^63 (0 <= r < L), x * m / 2^(63+l) = x / L
// + x * e / (L * 2^(63+l)), whose second term is below 2^63 * 2^l / (L *
// 2^(63+l)) = 1 / L: the value lies in [q, q + (r + 1) / L) and its floor
// is q.  m < 2^64, since L > 2^(l-1) (m = 2^63 for L = 1), and x * m /
// 2^(63+l) is the high word of (2x) * m shifted right by l.  Divider
// (uniform.h) covers all 64-bit dividends with two branches on its kind,
// which the compiler kept inside the reader's loop of eight rows.
// Measured against the bucket search (2 threads pinned to 2 cores, load
// 4-6): the reader's take of 10^5 random rows of one int64 column of a
// 10^6-row, 16-batch file held in L3, 643 against 457 us (4,096 rows: 46.5
// and 33.8 us); gather_multirecord on the 68-batch file of 10^7 rows, 4.98
// against 4.67 ns a row with 2 MiB pages and 5.12 against 5.00 with 4 KiB
// pages, its prefetch-only limit 3.23 against 2.83.
struct UniformRecords {
  // The check reads every start: a call of fewer positions than this many
  // starts per position skips it, since a search of such a table costs its
  // few rows less than the scan (a bound by reasoning, not measured: the
  // one-row take of a 10,000-batch file, which skips the check, stayed at
  // 21-26 us).
  static constexpr int64_t kStartsPerPosition = 16;

  uint64_t total = 0;  // 0: the records are not uniform
  int64_t per = 1;     // L
  int64_t n_records = 0;
  uint64_t multiplier = 0;
  int log2_per = 0;  // l

  UniformRecords() = default;
  UniformRecords(const RecordLayout& layout, int64_t n_positions) {
    const int64_t n = layout.n_records;
    if (n <= 0 || n / kStartsPerPosition > n_positions || layout.start(0) != 0) return;
    const int64_t L = layout.start(1);
    if (L <= 0) return;
    int64_t expected = L;
    for (int64_t k = 2; k < n; ++k)
      if (__builtin_add_overflow(expected, L, &expected) || layout.start(k) != expected) return;
    const int64_t last_start = n > 1 ? expected : 0;
    const int64_t end = layout.start(n);
    if (end <= 0 || end < last_start || end - last_start > L) return;
    const uint64_t d = static_cast<uint64_t>(L);
    log2_per = d == 1 ? 0 : 64 - __builtin_clzll(d - 1);
    const unsigned __int128 num = static_cast<unsigned __int128>(1) << (63 + log2_per);
    multiplier = static_cast<uint64_t>((num + d - 1) / d);
    total = static_cast<uint64_t>(end);
    per = L;
    n_records = n;
  }
  explicit operator bool() const { return total != 0; }

  // \pre x < 2^63.
  static uint64_t quotient(uint64_t x, uint64_t multiplier, int log2_per) {
    return static_cast<uint64_t>((static_cast<unsigned __int128>(x << 1) * multiplier) >> 64) >>
           log2_per;
  }
  // \pre *this.
  int64_t record(int64_t row) const {
    const uint64_t r = static_cast<uint64_t>(row);
    const int64_t q = static_cast<int64_t>(quotient(r, multiplier, log2_per));
    return r < total ? q : n_records;
  }
};

// Narrows the record search of a large call.  Rows are split into buckets of
// 2^shift rows; every row of bucket t lies in a record of the window
// [first[t], first[t] + window), and starts_rows[first[t]] is at or below
// the bucket's first row.  A halving search over the window then gives the
// same record as one over all n_records + 1 starts: the last record whose
// start is at or below the row.  Built once per call, before the region, on
// the caller's stack; small calls use the whole table as their one window.
struct RecordIndex {
  static constexpr int64_t kBuckets = 1024;  // 8 KiB of starts: stays in L1
  // Below this many positions the build (a search per bucket) costs more
  // than it saves.
  static constexpr int64_t kMinPositions = 65536;

  int64_t first[kBuckets + 1];
  uint64_t buckets = 1;
  int shift = 0;
  int64_t window = 1;
  // Set when the records are uniform: a division then replaces the search.
  UniformRecords uniform;

  RecordIndex(const RecordLayout& layout, int64_t n_positions) : uniform(layout, n_positions) {
    first[0] = 0;
    window = layout.n_records + 1;
    const int64_t total = layout.n_records > 0 ? layout.total_rows() : 0;
    if (uniform || n_positions < kMinPositions || total <= 0 || layout.n_records < 16) return;
    while (shift < 62 && (static_cast<uint64_t>(total - 1) >> shift) >= uint64_t(kBuckets)) ++shift;
    buckets = kBuckets;
    for (int64_t t = 0; t <= kBuckets; ++t) {
      const uint64_t row = static_cast<uint64_t>(t) << shift;
      first[t] = layout.find(row > uint64_t(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(row));
    }
    window = 1;
    for (int64_t t = 0; t < kBuckets; ++t) window = std::max(window, first[t + 1] - first[t] + 1);
    // Pull windows that would run past the last start back inside the table;
    // they still begin at a start at or below their bucket's rows.
    for (int64_t t = 0; t < kBuckets; ++t)
      first[t] = std::min(first[t], layout.n_records + 1 - window);
  }

  // Lane-parallel search for B rows, probing only inside each row's window.
  // Rows outside the store are clamped to a bucket, and every window lies in
  // [0, n_records + 1) whatever the starts hold, so each probe reads inside
  // the table and each result lies in [0, n_records].
  // Always inlined: a call keeps every lane's state in memory across it, and
  // the checked instances, larger than the exported ones, passed GCC's
  // inlining limit (measured 15-20% slower on large calls).
  template <int B>
  __attribute__((always_inline)) void find(const int64_t* starts, const int64_t* rows,
                                           int64_t* out) const {
    if (uniform) {
      for (int l = 0; l < B; ++l) out[l] = uniform.record(rows[l]);
      return;
    }
    int64_t f[B];
    for (int l = 0; l < B; ++l) {
      const uint64_t t = static_cast<uint64_t>(rows[l]) >> shift;
      f[l] = first[t < buckets ? t : buckets - 1];
    }
    for (int64_t len = window; len > 1;) {
      const int64_t half = len >> 1;
      for (int l = 0; l < B; ++l) f[l] = rows[l] >= load(starts + f[l] + half) ? f[l] + half : f[l];
      len -= half;
    }
    for (int l = 0; l < B; ++l) out[l] = f[l];
  }
};

// The element offset of row x through bin b at position i (see
// record_offset).
template <int W>
inline int64_t bin_offset(const RecordLayout& layout, NoBound, int64_t, int64_t b, int64_t x,
                          FirstRefusal&) {
  return layout.offset(b, x, W);
}

template <int W>
inline int64_t bin_offset(const RecordLayout& layout, const BinBound& bound, int64_t i, int64_t b,
                          int64_t x, FirstRefusal& refusals) {
  if (!bound.admits(x)) return refusals.refuse(bound.refusal(i, x));
  if (static_cast<uint64_t>(b) >= static_cast<uint64_t>(layout.n_records))
    return refusals.refuse({i, kBinOutOfRange, 1, b, 0, 0, layout.n_records});
  int64_t o;
  if (sound_offset(layout, b, W, x, &o)) return o;
  RecordEntries e;
  RecordRun run;
  const Reason why = read_run(layout, b, W, &e, &run);
  if (why != kNoReason)
    return refusals.refuse(record_refusal(i, b, why, e, x, layout.source_bytes));
  if (!run.holds(x)) return refusals.refuse({i, kBinMissesRow, 1, x, b, run.start, run.end});
  return wrap_add(run.base, wrap_mul(x, W));
}

template <int W>
inline int64_t bin_offset(const RecordLayout& layout, const ScannedBinBound& bound, int64_t i,
                          int64_t b, int64_t x, FirstRefusal& refusals) {
  // The bin's record must also hold the row: bins are the caller's.
  int64_t o;
  if (bound.admits(x) && scanned_offset<W>(layout, b, x, &o) &&
      static_cast<uint64_t>(x) - static_cast<uint64_t>(layout.start(b)) <
          static_cast<uint64_t>(load(layout.rows + b)))
    return o;
  return bin_offset<W>(layout, static_cast<const BinBound&>(bound), i, b, x, refusals);
}

// Bins into caller-computed per-record bases: a bin with a base, and an
// element of width w at record_base[bin] + x * w (in two's complement) inside
// the source.
struct BaseBound {
  int64_t n_bases;
  OffsetBound source;

  bool admits(int64_t b) const { return static_cast<uint64_t>(b) < static_cast<uint64_t>(n_bases); }
  int64_t span(int64_t w) const { return source.span(w); }
};

// The element offset of row x through bin b and record_base, position i.
template <int W>
inline int64_t base_offset(const int64_t* record_base, NoBound, int64_t, int64_t b, int64_t x,
                           FirstRefusal&) {
  return wrap_add(load(record_base + b), wrap_mul(x, W));
}

template <int W>
inline int64_t base_offset(const int64_t* record_base, const BaseBound& bound, int64_t i, int64_t b,
                           int64_t x, FirstRefusal& refusals) {
  if (!bound.admits(b)) return refusals.refuse({i, kBinWithoutBase, 0, b, 0, 0, bound.n_bases});
  const int64_t o = wrap_add(load(record_base + b), wrap_mul(x, W));
  if (!bound.source.admits(o, W))
    return refusals.refuse({i, kBaseOutsideSource, 0, x, b, 0, bound.source.source_bytes});
  return o;
}

// Positions the fused gather's walk in order resolves at a time: two chunks
// of offsets (16 KiB) on the share's stack.  Chunks of 512 and 2048
// measured within 2% of 1024.
constexpr int64_t kResolveChunk = 1024;

// The walk in order of the fused gather over r, look-ahead far <=
// kResolveChunk: chunk by chunk, every offset of the next chunk is resolved
// (fill, in blocks) before the current chunk is copied, and each copy
// prefetches the offset `far` positions on, one load away, as the
// single-record gather does.  The look-ahead ring (walk_share_resolved),
// which interleaves each block's searches with its burst of prefetches and
// copies, took 1.3x this walk's time with 4 KiB pages and 1.1x with 2 MiB
// pages (build machine, 10^7 random rows of a 68-record, 80 MB column, 2
// threads, medians of 7: 8.2 vs 6.3 and 5.7 vs 5.2 ns per row); the same
// ring with its resolves batched 64-1024 positions ahead was slower for the
// bounded gather with 2 MiB pages.  Prefetching a whole chunk as it is
// resolved, a chunk ahead, took 1.1-1.4x (2 MiB) and 1.1-1.7x (4 KiB) this
// walk's time for chunks of 256-1024: its misses queue behind each other.
// False, having copied nothing more, once a position of the current or the
// next chunk is refused: a refusal among the first 2 * kResolveChunk
// positions of a share leaves its output untouched.
// The output takes plain stores: written by non-temporal ones, a block of
// kBlock elements at a time through stream_words as the single-record walk
// does, the walk took 1.36x its time with 2 MiB pages (5.90 against 4.34 ns
// a row; the explicit distances 1.09-1.18x) and 1.04x with 4 KiB pages
// (the benchmark's 68-record file, 10^7 random rows, 2 threads, load 5-6).
// Resolving the chunk after next a block per block of copies, so that the
// misses never wait for a whole chunk's resolve, took 1.08x this walk's
// time (4.96 against 4.61 ns a row; prefetch_distance=16 1.20x) in the same
// setting at a load of 8-10: the copy loop then carries the resolve's loads
// and stores, and the resolve of a uniform layout, a division, is short.
template <int W, class Bound, class Fill>
bool walk_resolved_chunks(const uint8_t* src, uint8_t* out, Range r, int64_t far,
                          const FirstRefusal& refusals, Fill& fill) {
  int64_t offsets[2][kResolveChunk];
  const int64_t chunks = (r.end - r.begin + kResolveChunk - 1) / kResolveChunk;
  auto resolve = [&](int64_t c) {
    const int64_t c0 = r.begin + c * kResolveChunk, e = std::min(r.end, c0 + kResolveChunk);
    int64_t* o = offsets[c & 1];
    for (int64_t q = c0; q < e; q += kBlock) fill(q, std::min(kBlock, e - q), o + (q - c0));
  };
  if (chunks > 0) resolve(0);
  for (int64_t c = 0; c < chunks; ++c) {
    if (c + 1 < chunks) resolve(c + 1);
    if (kChecks<Bound> && refusals.first.refused()) return false;
    const int64_t c0 = r.begin + c * kResolveChunk, e = std::min(r.end, c0 + kResolveChunk);
    const int64_t* o = offsets[c & 1];
    const int64_t* next = offsets[(c + 1) & 1];
    const int64_t split = std::max(c0, std::min(e, r.begin + prefetch_end(r.end - r.begin, far)));
    int64_t i = c0;
    for (; i < split; ++i) {
      const int64_t j = i - c0 + far;
      prefetch(at(src, j < kResolveChunk ? o[j] : next[j - kResolveChunk]));
      copy_element<W>(out + i * W, at(src, o[i - c0]));
    }
    for (; i < e; ++i) copy_element<W>(out + i * W, at(src, o[i - c0]));
  }
  return true;
}

// Fused unsorted gather over one share (with Bins, also each row's record).
// The records of a block of positions are searched together; each position's
// record and element offset are resolved once, a chunk ahead of its copy
// (walk_resolved_chunks), and serve both its prefetch, d positions earlier,
// and its copy.  Outputs, bins and prefetched addresses are those of a
// search per position.  Bound: NoBound or StoreBound.
template <int W, bool Bins, class Bound>
Refusal gather_multirecord_share(const uint8_t* src, const int64_t* idx, uint8_t* out,
                                 int32_t* bins, int64_t n, const RecordLayout& layout,
                                 const RecordIndex& index, Range s, const Schedule& sched,
                                 Bound bound) {
  FirstRefusal refusals;
  auto fill = [&](int64_t q0, int64_t count, int64_t* offsets) {
    int64_t rows[kBlock], found[kBlock];
    for (int64_t l = 0; l < kBlock; ++l) rows[l] = load(idx + q0 + std::min(l, count - 1));
    index.find<kBlock>(layout.starts_rows, rows, found);
    if constexpr (std::is_same<Bound, SnapshotBound>::value) {
      // Under a snapshot an admitted row needs no other check (see
      // RecordSnapshot for what the branch per row cost).
      bool admitted = true;
      for (int64_t l = 0; l < count; ++l) admitted &= bound.admits(rows[l]);
      if (admitted) {
        for (int64_t l = 0; l < count; ++l) {
          if (Bins && q0 + l < s.end) store(bins + q0 + l, static_cast<int32_t>(found[l]));
          offsets[l] = layout.offset(found[l], rows[l], W);
        }
        return;
      }
    }
    for (int64_t l = 0; l < count; ++l) {
      const int64_t x = rows[l], k = found[l];
      // Bins of look-ahead positions past the share belong to the next thread.
      if (Bins && q0 + l < s.end) store(bins + q0 + l, static_cast<int32_t>(k));
      offsets[l] = bound.admits(x) ? record_offset<W>(layout, bound, q0 + l, k, x, refusals)
                                   : refusals.refuse(bound.refusal(q0 + l, x));
    }
  };
  if (sched.far > kResolveChunk) {
    gather_offsets<W, Bound>(src, out, n, s, sched, refusals, fill);
    return refusals.first;
  }
  walk_planned(
      sched, s, n, src,
      [&](Range r, int64_t) {
        return walk_resolved_chunks<W, Bound>(src, out, r, sched.far, refusals, fill);
      },
      [&](int64_t q0, int64_t count, int64_t* offsets) {
        fill(q0, count, offsets);
        // After a refusal a sorted window walks in order instead (see gather_offsets).
        if (kChecks<Bound> && refusals.first.refused()) offsets[0] = kRefused;
      },
      [out, src](int64_t i, int64_t o) { copy_element<W>(out + i * W, at(src, o)); });
  return refusals.first;
}

// Gather from record bins computed earlier for the same indices and layout.
// Bound: NoBound or BinBound.
template <int W, class Bound>
Refusal gather_withbins_share(const uint8_t* src, const int64_t* idx, uint8_t* out,
                              const int32_t* bins, int64_t n, const RecordLayout& layout, Range s,
                              const Schedule& sched, Bound bound) {
  FirstRefusal refusals;
  gather_each<W, Bound>(src, out, n, s, sched, refusals, [&](int64_t i) {
    return bin_offset<W>(layout, bound, i, load(bins + i), load(idx + i), refusals);
  });
  return refusals.first;
}

// Gather from record bins and caller-computed per-record bases.
// Bound: NoBound or BaseBound.
template <int W, class Bound>
Refusal gather_withbins_rbase_share(const uint8_t* src, const int64_t* idx, uint8_t* out,
                                    const int32_t* bins, int64_t n, const int64_t* record_base,
                                    Range s, const Schedule& sched, Bound bound) {
  FirstRefusal refusals;
  gather_each<W, Bound>(src, out, n, s, sched, refusals, [&](int64_t i) {
    return base_offset<W>(record_base, bound, i, load(bins + i), load(idx + i), refusals);
  });
  return refusals.first;
}

// A walking cursor over records: the record r holding the current row and
// its run.  Sorted and strided walks move it record by record; moves pass
// over zero-row records and never leave [0, n_records).  With StoreBound,
// every record the cursor enters is read through read_run and must hold the
// row it was entered for; with NoBound the layout is the caller's contract.
template <int W, class Bound>
struct RecordCursor {
  const RecordLayout& layout;
  int64_t r = 0;
  RecordRun run;
  Refusal refusal;  // why the last entry failed (bounded instances)

  explicit RecordCursor(const RecordLayout& layout) : layout(layout) {}

  // Enters record r for row x at position i; false when a bounded instance
  // refuses the record.
  bool enter(int64_t i, int64_t x) {
    if constexpr (!kChecks<Bound>) {
      (void)i;
      (void)x;
      run = {layout.start(r), layout.start(r + 1), layout.base(r, W)};
      return true;
    } else {
      // Read into a local: were run's address passed on, the walk would
      // reload it from memory after every store to the output.
      RecordEntries e;
      RecordRun next;
      const Reason why = read_run(layout, r, W, &e, &next);
      run = next;
      if (why == kNoReason && run.holds(x)) return true;
      refusal = record_refusal(i, r, why, e, x, layout.source_bytes);
      return false;
    }
  }
  bool seek(int64_t i, int64_t x) {
    r = layout.find(x);
    return enter(i, x);
  }
  // Forward until the next record's start is above x.
  bool forward(int64_t i, int64_t x) {
    const int64_t last = layout.n_records - 1;
    while (r < last && layout.start(r + 1) <= x) ++r;
    return enter(i, x);
  }
  // Backward until the record's start is at or below x.
  bool backward(int64_t i, int64_t x) {
    while (r > 0 && layout.start(r) > x) --r;
    return enter(i, x);
  }
  const uint8_t* element(const uint8_t* src, int64_t x) const {
    return at(src, wrap_add(run.base, wrap_mul(x, W)));
  }
};

// Sorted-selector gather over one chunk: one search, then a forward walk.
// A row before the current record (a selector that is not sorted) seeks
// again, so the result stays correct.  The look-ahead stays inside the chunk
// and the current record, and is tested after the cursor has moved.
// Bound: NoBound or StoreBound.
template <int W, class Bound>
Refusal gather_sorted_chunk(const uint8_t* src, const int64_t* idx, uint8_t* out,
                            const RecordLayout& layout, Range s, int64_t pd, Bound bound) {
  const int64_t x0 = load(idx + s.begin);
  if (!bound.admits(x0)) return bound.refusal(s.begin, x0);
  RecordCursor<W, Bound> c(layout);
  if (!c.seek(s.begin, x0)) return c.refusal;
  const int64_t split = std::max(s.begin, std::min(s.end, prefetch_end(s.end, pd)));
  for (int64_t i = s.begin; i < s.end; ++i) {
    const int64_t x = load(idx + i);
    if (!bound.admits(x)) return bound.refusal(i, x);
    if (x >= c.run.end) {
      if (!c.forward(i, x)) return c.refusal;
    } else if (x < c.run.start) {
      if (!c.seek(i, x)) return c.refusal;
    }
    if (i < split) {
      const int64_t y = load(idx + i + pd);
      if (y >= c.run.start && y < c.run.end) prefetch(c.element(src, y));
    }
    copy_element<W>(out + i * W, c.element(src, x));
  }
  return {};
}

// Strided gather of rows start + i * step over one chunk.  The caller
// guarantees every visited row exists (first and last rows bound them all)
// and, for a bounded instance, has checked every record between them; the
// walk still checks each record it enters, so a layout changed meanwhile
// ends the chunk with a refusal instead of a read outside the source.  The
// prefetch runs after the cursor has moved, as the row's own record decides
// whether the look-ahead row is in reach.
template <int W, class Bound>
Refusal gather_strided_chunk(const uint8_t* src, uint8_t* out, int64_t start, int64_t step,
                             const RecordLayout& layout, Range s, int64_t pd, int64_t ahead_rows) {
  RecordCursor<W, Bound> c(layout);
  int64_t x = wrap_add(start, wrap_mul(s.begin, step));
  if (!c.seek(s.begin, x)) return c.refusal;
  const int64_t split = std::max(s.begin, std::min(s.end, prefetch_end(s.end, pd)));
  for (int64_t i = s.begin; i < s.end; ++i, x = wrap_add(x, step)) {
    if (x >= c.run.end) {
      if (!c.forward(i, x)) return c.refusal;
    } else if (x < c.run.start) {
      if (!c.backward(i, x)) return c.refusal;
    }
    if (i < split) {
      const int64_t y = wrap_add(x, ahead_rows);
      if (y >= c.run.start && y < c.run.end) prefetch(c.element(src, y));
    }
    copy_element<W>(out + i * W, c.element(src, x));
  }
  return {};
}

// ---------------------------------------------------------------------------
// Runners: width dispatch and region of each multi-record kernel.
// ---------------------------------------------------------------------------

// Up to this span the fused gather walks in order where the engine would
// probe for the window sort.  A sorted window resolves its offsets twice,
// each time with a record search, and on the build machine's 68-record
// Arrow file of 10^7 rows (76 MiB, 2 threads) took 2.2-2.5x the walk in
// order with 2 MiB pages and 2.2-2.3x with 4 KiB pages, so the probe never
// picked it and only cost its sorted windows: the default ran 3-13% behind
// prefetch_distance=32 in order, the look-ahead it then used.  On the same
// file of 334 MiB with 4 KiB pages a sorted window took 2.0x the walk in
// order too (13.4 vs 6.6 ns per row).  Larger spans keep the probe: the
// window sort gains on large sources with 4 KiB pages (schedule.h), and no
// larger Arrow file was measured.
constexpr int64_t kFusedSortSpan = int64_t(512) << 20;

inline Schedule fused_schedule(const Schedule& engine, int64_t span) {
  if (engine.plan == Plan::kProbe && span >= 0 && span <= kFusedSortSpan)
    return {Plan::kFar, engine.far};
  return engine;
}

// bins == nullptr gathers only; otherwise each row's record is stored too.
template <class Bound>
int gather_multirecord(const void* source, const int64_t* indices, void* output, int32_t* bins,
                       int64_t n, const RecordLayout& layout, const Bound& bound,
                       const CallOptions& options, Refusal* refusal) {
  const auto* src = static_cast<const uint8_t*>(source);
  auto* out = static_cast<uint8_t*>(output);
  // The index reads the layout: not for a call that does not run.
  if (!dispatched_width(options.itemsize)) return kUnsupportedSize;
  if constexpr (std::is_same<Bound, ScannedBound>::value) {
    const RecordSnapshot snapshot(layout, options.itemsize, n);
    if (snapshot)
      return gather_multirecord(source, indices, output, bins, n, snapshot.layout,
                                SnapshotBound{{snapshot.layout.total_rows()}}, options, refusal);
  }
  const RecordIndex index(layout, n);
  return run_gather(n, bound, options, refusal, [&](auto w, Range s, const Schedule& engine) {
    const Schedule sched = fused_schedule(engine, bound.span(w.value));
    if (bins)
      return gather_multirecord_share<w.value, true>(src, indices, out, bins, n, layout, index, s,
                                                     sched, bound);
    return gather_multirecord_share<w.value, false>(src, indices, out, nullptr, n, layout, index, s,
                                                    sched, bound);
  });
}

template <class Bound>
int gather_withbins(const void* source, const int64_t* indices, void* output, const int32_t* bins,
                    int64_t n, const RecordLayout& layout, const Bound& bound,
                    const CallOptions& options, Refusal* refusal) {
  const auto* src = static_cast<const uint8_t*>(source);
  auto* out = static_cast<uint8_t*>(output);
  return run_gather(n, bound, options, refusal, [&](auto w, Range s, const Schedule& sched) {
    return gather_withbins_share<w.value>(src, indices, out, bins, n, layout, s, sched, bound);
  });
}

template <class Bound>
int gather_withbins_rbase(const void* source, const int64_t* indices, void* output,
                          const int32_t* bins, int64_t n, const int64_t* record_base,
                          const Bound& bound, const CallOptions& options, Refusal* refusal) {
  const auto* src = static_cast<const uint8_t*>(source);
  auto* out = static_cast<uint8_t*>(output);
  return run_gather(n, bound, options, refusal, [&](auto w, Range s, const Schedule& sched) {
    return gather_withbins_rbase_share<w.value>(src, indices, out, bins, n, record_base, s, sched,
                                                bound);
  });
}

// Checks, for elements of w bytes, rows lo and hi (lo <= hi) and every
// record from the one the search finds for lo to the one it finds for hi, in
// record order: an empty Refusal when both rows lie in the store, each of
// those records is sound and the two hold lo and hi.  Sound records agree
// with their neighbours' starts, so every row between lo and hi then lies in
// a sound record between them.  A refusal is given position i.
inline Refusal check_rows(const RecordLayout& layout, const StoreBound& bound, int64_t i,
                          int64_t lo, int64_t hi, int64_t w) {
  for (const int64_t x : {lo, hi})
    if (!bound.admits(x)) return bound.refusal(i, x);
  const int64_t first = layout.find(lo), last = layout.find(hi);
  if (first > last) return {i, kRecordMissesRow, 0, hi, last, 0, 0};
  RecordEntries e;
  RecordRun run;
  for (int64_t r = first; r <= last; ++r) {
    const int64_t x = r == first ? lo : hi;
    const Reason why = read_run(layout, r, w, &e, &run);
    if (why != kNoReason || ((r == first || r == last) && !run.holds(x)))
      return record_refusal(i, r, why, e, x, layout.source_bytes);
  }
  return {};
}

// A bounded sorted gather first checks the rows at both ends of the
// selector and their records: for a sorted selector every other row lies
// between them, so a row outside the store is refused before anything is
// written.
template <class Bound>
int gather_sorted(const void* source, const int64_t* indices, void* output, int64_t n,
                  const RecordLayout& layout, const Bound& bound, const CallOptions& options,
                  Refusal* refusal) {
  const auto* src = static_cast<const uint8_t*>(source);
  auto* out = static_cast<uint8_t*>(output);
  return dispatch_width(options.itemsize, [&](auto w) {
    if constexpr (kChecks<Bound>) {
      if (n > 0)
        for (const int64_t i : {int64_t(0), n - 1}) {
          const int64_t x = load(indices + i);
          const Refusal r = check_rows(layout, bound, i, x, x, w.value);
          if (r.refused()) {
            if (refusal) *refusal = r;
            return int(kOutOfRange);
          }
        }
    }
    const int64_t ahead = lookahead_for(options.prefetch_distance, bound.span(w.value));
    return run_chunked(
        n, options.thread_cap,
        [&](Range s) {
          if (s.begin >= s.end) return Refusal{};
          return gather_sorted_chunk<w.value>(src, indices, out, layout, s, ahead, bound);
        },
        refusal);
  });
}

// Defined in src/record_walk.cpp: the strided walk, whose rows the caller
// bounds by the first and the last.  A bounded instance (StoreBound) first
// checks every record between the two, in record order, and refuses the
// first damaged one before anything is written.
template <class Bound>
int gather_strided(const void* source, void* output, int64_t start, int64_t step, int64_t n_out,
                   const RecordLayout& layout, const Bound& bound, const CallOptions& options,
                   Refusal* refusal);

// Defined in src/multirecord.cpp: one memory copy per record that
// [start, stop) overlaps; rows outside the store are not copied.  A bounded
// instance (StoreBound) first checks every record the range crosses and
// refuses the first damaged one before anything is written, then copies at
// most capacity elements.
template <class Bound>
int copy_range(const void* source, void* output, int64_t start, int64_t stop,
               const RecordLayout& layout, const Bound& bound, const CallOptions& options,
               int64_t capacity, Refusal* refusal);

}  // namespace tarnwick::detail
