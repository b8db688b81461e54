// tarnwick/internal/columns_varwidth.h: the second passes of variable-width
// values (strings, binary) and lists, after an offsets job has written
// each selected value's start and the result's offsets.
#pragma once

#include <algorithm>
#include <cstring>

#include "tarnwick/internal/columns.h"
#include "tarnwick/internal/schedule.h"

namespace tarnwick::columns::detail {

using tarnwick::detail::resolve_prefetch;

// What the second passes read of one position: its batch, start offset and
// output range, checked against the run's extent and the output's size.
// The start comes from the offsets job's scratch, not from the file again:
// one random read less per value, and a file changed since cannot move a
// copy.  \post on true, [start, start + len) lies in [0, extent[b]) and
// [at, at + len) in [0, out_size).
template <class O>
struct ValueRanges {
  int64_t n_batches;
  const int64_t* extent;
  const int32_t* bins;
  const int64_t* starts;
  const O* out;
  int64_t out_size;

  bool at(int64_t i, int64_t& b, int64_t& start, int64_t& to, int64_t& len,
          FirstRefusal& refusals) const {
    b = bins[i];
    if (static_cast<uint64_t>(b) >= static_cast<uint64_t>(n_batches)) {
      refusals.keep(refusal_at(i, kBadBin, b, b, 0, n_batches));
      return false;
    }
    start = starts[i];
    to = static_cast<int64_t>(out[i]);
    len = static_cast<int64_t>(out[i + 1]) - to;
    if (len < 0 || to < 0 || len > out_size - to) {
      refusals.keep(refusal_at(i, kOutputMismatch, to, b, 0, out_size));
      return false;
    }
    if (start < 0 || len > extent[b] - start) {
      refusals.keep(refusal_at(i, kOffsetsOutside, start, b, 0, extent[b]));
      return false;
    }
    return true;
  }
};

// Copies the bytes of a share's values.  The look-ahead prefetches the
// first line of a later value.  A value of at most 16 bytes is copied as 16
// fixed bytes wherever both its batch's data and the share's output hold
// them: the bytes past it are those of this share's later values, written
// after it.  A memcpy call per short string cost 6 of the 10 ms of a 50%
// filter of every column (10^6 strings of 0-12 bytes, measured).
template <class O>
Refusal copy_values_share(const ValueRanges<O>& v, const int64_t* data, uint8_t* out_data,
                          int64_t n, Range s, int64_t lookahead) {
  constexpr int64_t kShort = 16;
  FirstRefusal refusals;
  const int64_t share_end =
      s.begin < s.end ? std::min<int64_t>(v.out_size, static_cast<int64_t>(v.out[s.end])) : 0;
  // A share whose first kProbe values keep to one batch and whose data
  // spans at most twice their bytes (every row of a file in sorted order)
  // reads a stream the hardware prefetches: every string of a 10^7-row
  // file in sorted order (2 threads) took 53-60 ms with a prefetch per
  // value and 47-48 ms without.  Only the bins, starts and output offsets
  // are read for the test.
  constexpr int64_t kProbe = 256;
  if (lookahead > 0 && s.end - s.begin >= kProbe) {
    int32_t differ = 0;
    int64_t lo = v.starts[s.begin], hi = lo;
    for (int64_t j = s.begin; j < s.begin + kProbe; ++j) {
      differ |= v.bins[j] ^ v.bins[s.begin];
      lo = std::min(lo, v.starts[j]);
      hi = std::max(hi, v.starts[j]);
    }
    const int64_t bytes =
        static_cast<int64_t>(v.out[s.begin + kProbe]) - static_cast<int64_t>(v.out[s.begin]);
    if (differ == 0 && hi - lo < 2 * bytes) lookahead = 0;
  }
  tarnwick::detail::walk_share(
      s, n, lookahead,
      [&](int64_t j) {
        const uint64_t b = static_cast<uint32_t>(v.bins[j]);
        if (b < static_cast<uint64_t>(v.n_batches))
          prefetch(pointer(static_cast<int64_t>(static_cast<uint64_t>(data[b]) +
                                                static_cast<uint64_t>(v.starts[j]))));
      },
      [&](int64_t i) {
        int64_t b, start, to, len;
        if (!v.at(i, b, start, to, len, refusals)) return false;
        // An empty value may sit in a batch without a data buffer (address
        // 0, extent 0): it is never copied.
        if (len <= kShort && v.extent[b] - start >= kShort && share_end - to >= kShort)
          std::memcpy(out_data + to, pointer(data[b]) + start, kShort);
        else if (len > 0)
          std::memcpy(out_data + to, pointer(data[b]) + start, static_cast<size_t>(len));
        return true;
      });
  return refusals.first;
}

// Writes the child positions of a share's lists: bin b and child rows
// [start, start + len) of batch b.
template <class O>
Refusal expand_children_share(const ValueRanges<O>& v, int32_t* child_bins, int64_t* child_rows,
                              Range s) {
  FirstRefusal refusals;
  for (int64_t i = s.begin; i < s.end; ++i) {
    int64_t b, start, to, len;
    if (!v.at(i, b, start, to, len, refusals)) break;
    for (int64_t j = 0; j < len; ++j) {
      child_bins[to + j] = static_cast<int32_t>(b);
      child_rows[to + j] = start + j;
    }
  }
  return refusals.first;
}

// The one switch from an offsets width to its type.
template <class F>
inline int dispatch_offsets(int offset_width, F&& f) {
  if (offset_width == 4) return f(int32_t{});
  if (offset_width == 8) return f(int64_t{});
  return kUnsupportedSize;
}

}  // namespace tarnwick::columns::detail
