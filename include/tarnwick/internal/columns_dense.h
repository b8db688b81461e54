// tarnwick/internal/columns_dense.h: when a take goes through take_dense's
// staging span (columns.h), and how much of that span outlives a call.
//
// Measured on the build machine (AMD EPYC, 2 MiB file pages after a warm-
// up, one core or two pinned), random rows of a 10^7-row, 60-batch file,
// int64 + float64 + int32, the staged take against the walk, one thread /
// two threads, load 4-6:
//   10^6 rows   39.6 / 22.5 ms against 34.8 / 19.3  (the walk wins)
//   1.67 10^6   48.2 / 26.7     against 57.8 / 31.8
//   2.5 10^6    60-72 / 40      against 87-98 / 54
//   5 10^6      93.8 / 50.3     against 183 / 90
// so staging pays from about a sixth of the table's rows; a quarter keeps
// a margin.
#pragma once

#include <cstdint>

namespace tarnwick::columns {

// The largest staging span kept mapped between calls (one, process-wide).
// A fresh span costs its first touch: the kernel zeroes every huge page
// inside the call (8% of a one-thread take of 10^7 rows of the file above,
// a 200 MB span, and most of its variance: 146-339 ms over 7 runs, 150-152
// with the span kept).  256 MiB holds the records of 10^7 rows of up to
// 26 bytes (those three columns: 20), and bounds what stays mapped after
// a call.
constexpr int64_t kKeptStaging = int64_t(256) << 20;

// A take of n rows of a table of `total` rows stages its whole columns
// when n is at least total / kDenseFraction.
constexpr int64_t kDenseFraction = 4;

// Whether a take of n random rows may stage (before its columns are known).
inline bool dense_take_may_stage(int64_t n, int64_t total) {
  return n > 0 && n >= (total + kDenseFraction - 1) / kDenseFraction;
}

// Whether it stages columns of row_bytes bytes a row in all.  From n >=
// total the span is no larger than those columns' result, and any size
// stages; below, only a span that fits the kept one, so that a take of a
// quarter of the table never maps more than kKeptStaging beyond its result.
inline bool dense_take_stages(int64_t n, int64_t total, int64_t row_bytes) {
  if (!dense_take_may_stage(n, total)) return false;
  return n >= total || total <= kKeptStaging / (row_bytes > 0 ? row_bytes : 1);
}

}  // namespace tarnwick::columns
