// tarnwick/internal/columns_views.h: the second passes of view columns
// (string_view, binary_view), after a fixed-width job of width 16 has
// gathered each selected position's view.
//
// A view is 16 bytes: a 32-bit length, then either the value itself (at
// most kInline bytes, zero-padded) or a 4-byte prefix, a 32-bit index into
// its batch's data buffers and a 32-bit offset in that buffer.  The result
// must not point into a file, so the bytes of every non-inline view are
// copied into the result's own data buffers, laid end to end in one block,
// and the view's index and offset rewritten to them.
#pragma once

#include <algorithm>
#include <cstring>
#include <vector>

#include "tarnwick/internal/columns.h"
#include "tarnwick/internal/schedule.h"

namespace tarnwick::columns {

// Why a view was refused, past the reasons every column kernel shares.
enum ViewReason : int32_t {
  kBadViewLength = 8,  // a negative length
  kBadViewBuffer = 9,  // a buffer index outside its batch's data buffers
};

}  // namespace tarnwick::columns

namespace tarnwick::columns::detail {

using tarnwick::detail::resolve_prefetch;

constexpr int64_t kViewWidth = 16;
// The largest buffer of a result: a view's offset is 32-bit.
constexpr int64_t kViewBufferMax = INT32_MAX;
constexpr int32_t kInline = 12;

// The fields of the view at p (unaligned: the views of a result share a
// block with other buffers, and a file's need not be aligned either).
inline int32_t view_field(const uint8_t* p, int at) {
  int32_t v;
  std::memcpy(&v, p + at, sizeof v);
  return v;
}
inline void set_view_field(uint8_t* p, int at, int32_t v) { std::memcpy(p + at, &v, sizeof v); }
constexpr int kLength = 0, kPrefix = 4, kBuffer = 8, kOffset = 12;

// A source address flagged kSlack has chunked(length) bytes of its buffer
// from it, so its value may be copied in whole chunks (addresses of a
// mapping are below 2^47).  A memcpy call per value cost a third of a
// 10^5-row take of 13-40 byte values (measured).
constexpr int64_t kChunk = 16, kChunkedMax = 64;
constexpr int64_t kSlack = int64_t{1} << 62;
inline int64_t chunked(int64_t len) { return (len + kChunk - 1) / kChunk * kChunk; }

// Inline bytes past the value are zero in a well-formed view; a file's
// may not be, and comparisons read all twelve.  Masks, not a memset of a
// variable length: a call per view cost a third of the check pass.
inline void clear_inline_tail(uint8_t* view, int32_t len) {
  uint64_t lo;
  uint32_t hi;
  std::memcpy(&lo, view + 4, 8);
  std::memcpy(&hi, view + 12, 4);
  lo &= len >= 8 ? ~uint64_t{0} : (uint64_t{1} << (8 * len)) - 1;
  hi &= len <= 8 ? 0u : len >= 12 ? ~0u : (1u << (8 * (len - 8))) - 1;
  std::memcpy(view + 4, &lo, 8);
  std::memcpy(view + 12, &hi, 4);
}

// Checks a share's views against their batches' data buffers, and keeps
// each non-inline view's source address (sources[i]; 0 otherwise).  A
// null's view is cleared: its bytes are whatever the file held and
// nothing reads them, so no check applies and none may reach the copy.
inline Refusal check_views_share(const ViewBuffers& v, const int32_t* bins, uint8_t* views,
                                 const uint8_t* valid, int64_t* sources, Range s) {
  FirstRefusal refusals;
  for (int64_t i = s.begin; i < s.end; ++i) {
    uint8_t* view = views + i * kViewWidth;
    sources[i] = 0;
    if (valid != nullptr && !((valid[i >> 3] >> (i & 7)) & 1)) {
      std::memset(view, 0, kViewWidth);
      continue;
    }
    const int64_t b = bins[i];
    if (static_cast<uint64_t>(b) >= static_cast<uint64_t>(v.n_batches)) {
      refusals.keep(refusal_at(i, kBadBin, b, b, 0, v.n_batches));
      break;
    }
    const int32_t len = view_field(view, kLength);
    if (len < 0) {
      refusals.keep(refusal_at(i, static_cast<ColumnReason>(kBadViewLength), len, b, 0, 0));
      break;
    }
    if (len <= kInline) {
      clear_inline_tail(view, len);
      continue;
    }
    const int64_t first = v.first[b], count = v.first[b + 1] - first;
    const int32_t k = view_field(view, kBuffer);
    if (k < 0 || k >= count) {
      refusals.keep(refusal_at(i, static_cast<ColumnReason>(kBadViewBuffer), k, b, 0, count));
      break;
    }
    const int32_t offset = view_field(view, kOffset);
    const int64_t size = v.size[first + k];
    if (offset < 0 || len > size - offset) {
      refusals.keep(refusal_at(i, kOffsetsOutside, offset, b, 0, size));
      break;
    }
    sources[i] = v.address[first + k] + offset;
    if (size - offset >= chunked(len)) sources[i] |= kSlack;
  }
  return refusals.first;
}

// Places the non-inline values in order, each buffer of the result holding
// at most max_buffer bytes (a view's offset is 32-bit) and no value split
// between two: rewrites each such view's index and offset, and appends
// each buffer's end in the block to ends.  Returns the block's size.
inline int64_t place_views(uint8_t* views, int64_t n, int64_t max_buffer,
                           std::vector<int64_t>& ends) {
  int64_t at = 0, start = 0;
  bool open = false;
  for (int64_t i = 0; i < n; ++i) {
    uint8_t* view = views + i * kViewWidth;
    const int64_t len = view_field(view, kLength);
    if (len <= kInline) continue;
    if (!open || len > max_buffer - (at - start)) {
      if (open) ends.push_back(at);
      start = at;
      open = true;
    }
    set_view_field(view, kBuffer, static_cast<int32_t>(ends.size()));
    set_view_field(view, kOffset, static_cast<int32_t>(at - start));
    at += len;
  }
  if (open) ends.push_back(at);
  return at;
}

// Copies a share's non-inline values to the block and sets each view's
// prefix from the bytes copied (a file's prefix may disagree with its
// value; comparisons trust the prefix).  The views are the result's own,
// written by place_views, but are checked against the block anyway: a
// view that disagrees stops the copy rather than write outside it.
inline Refusal copy_views_share(const int64_t* sources, uint8_t* views, int64_t n,
                                const int64_t* ends, int64_t n_buffers, uint8_t* out,
                                int64_t out_size, Range s, int64_t lookahead) {
  FirstRefusal refusals;
  // Chunks may run past a value onto the share's later ones, written after
  // it, up to the end of the share's last value.
  int64_t share_end = 0;
  for (int64_t i = s.end - 1; i >= s.begin; --i) {
    const uint8_t* view = views + i * kViewWidth;
    const int64_t len = view_field(view, kLength), k = view_field(view, kBuffer);
    if (len <= kInline) continue;
    if (k >= 0 && k < n_buffers)
      share_end = std::min(out_size, (k > 0 ? ends[k - 1] : 0) + view_field(view, kOffset) + len);
    break;
  }
  tarnwick::detail::walk_share(
      s, n, lookahead,
      [&](int64_t j) {
        if (sources[j] != 0) prefetch(pointer(sources[j] & ~kSlack));
      },
      [&](int64_t i) {
        uint8_t* view = views + i * kViewWidth;
        const int64_t len = view_field(view, kLength);
        if (len <= kInline) return true;
        const int64_t k = view_field(view, kBuffer);
        const int64_t start = k > 0 && k <= n_buffers ? ends[k - 1] : 0;
        const int64_t to = start + view_field(view, kOffset);
        if (k < 0 || k >= n_buffers || sources[i] == 0 || to < start || len > ends[k] - to ||
            ends[k] > out_size) {
          refusals.keep(refusal_at(i, kOutputMismatch, to, 0, 0, out_size));
          return false;
        }
        const uint8_t* from = pointer(sources[i] & ~kSlack);
        if ((sources[i] & kSlack) && len <= kChunkedMax && share_end - to >= chunked(len)) {
          for (int64_t j = 0; j < len; j += kChunk) std::memcpy(out + to + j, from + j, kChunk);
        } else {
          std::memcpy(out + to, from, static_cast<size_t>(len));
        }
        std::memcpy(view + kPrefix, out + to, 4);
        return true;
      });
  return refusals.first;
}

}  // namespace tarnwick::columns::detail
