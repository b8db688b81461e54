// tarnwick/internal/columns_select.h: the selections a call walks, each
// resolving its output positions to (batch, row in batch).
//
// A selection is copied to every thread of a call.  share(t, P) is the
// thread's range of positions: shares begin at multiples of 64, so that no
// two threads write one word of a bitmap.  seek(s) readies the copy for its
// share; resolve(q0, count, b, x) then resolves positions [q0, q0 + count)
// (b = -1 for a refused one), called in ascending, contiguous blocks when
// kInOrder is set (the walking cursors), in any order otherwise;
// refusal(i) names why position i was refused.
#pragma once

#include <algorithm>

#include "tarnwick/internal/columns.h"
#include "tarnwick/internal/mask.h"

namespace tarnwick::columns::detail {

using tarnwick::detail::RecordIndex;
using tarnwick::detail::RecordLayout;

// Thread t's share of n positions, in whole 64-position words.
inline Range word_share(int64_t n, int P, int t) {
  const Range w = tarnwick::detail::static_share((n + 63) / 64, P, t);
  return {std::min(n, w.begin * 64), std::min(n, w.end * 64)};
}

// The rows of a take, each searched for its batch, or, when the batches are
// uniform, placed by a division.
struct RowsSelection {
  static constexpr bool kInOrder = false;
  RecordLayout layout;  // only the row starts take part
  const RecordIndex* index;
  const int64_t* rows;
  int64_t n;
  // The batch of the last block searched and its rows [lo, hi): sorted
  // selections, whose blocks keep to one batch, skip the search.
  int64_t cur = 0, lo = 0, hi = 0;

  Range share(int t, int P) const { return word_share(n, P, t); }
  void seek(Range) {}

  // Blocks of eight rows, searched together through the bucket index.  A
  // row outside the table is refused; it still takes part in the search,
  // which clamps it and reads in bounds.
  // count: an int64_t, or a constant kBlock for the unrolled whole block.
  template <class Count>
  void resolve(int64_t q0, Count count, int32_t* b, int64_t* x) {
    if (index->uniform) {
      // Batches of one length: a division, with no load of the starts.  In
      // locals, as stores through b and x could otherwise alias the index,
      // and without a branch per row (a refused row keeps b = -1, x = 0 by
      // a mask).
      const tarnwick::detail::UniformRecords& u = index->uniform;
      const uint64_t total = u.total, m = u.multiplier;
      const int shift = u.log2_per;
      const int64_t per = u.per;
      for (int64_t l = 0; l < count; ++l) {
        const int64_t row = rows[q0 + l];
        const int64_t k = static_cast<int64_t>(
            tarnwick::detail::UniformRecords::quotient(static_cast<uint64_t>(row), m, shift));
        const int64_t keep = -static_cast<int64_t>(static_cast<uint64_t>(row) < total);
        b[l] = static_cast<int32_t>((k & keep) | ~keep);
        // Unsigned: a refused row's quotient times L may wrap.
        x[l] = static_cast<int64_t>(static_cast<uint64_t>(row) -
                                    static_cast<uint64_t>(k) * static_cast<uint64_t>(per)) &
               keep;
      }
      return;
    }
    constexpr int64_t B = tarnwick::detail::kBlock;
    const uint64_t total = static_cast<uint64_t>(layout.total_rows());
    int64_t block[B];
    // One unsigned test per row, folded without branches: random rows
    // against the last batch's bounds are unpredictable, and the two
    // short-circuit branches of `row >= lo && row < hi` cost most of a
    // warm take's time (measured ~13 ns a row over 7 batches, 4x the
    // copy).
    const uint64_t span = static_cast<uint64_t>(hi - lo);
    uint64_t outside = 0;
    for (int64_t l = 0; l < B; ++l) {
      block[l] = rows[q0 + std::min(l, count - 1)];
      outside |= static_cast<uint64_t>(static_cast<uint64_t>(block[l]) - static_cast<uint64_t>(lo) >= span);
    }
    if (!outside) {
      for (int64_t l = 0; l < count; ++l) {
        b[l] = static_cast<int32_t>(cur);
        x[l] = block[l] - lo;
      }
      return;
    }
    int64_t found[B];
    index->find<B>(layout.starts_rows, block, found);
    int64_t last_ok = -1;
    for (int64_t l = 0; l < count; ++l) {
      const bool ok = static_cast<uint64_t>(block[l]) < total;
      b[l] = ok ? static_cast<int32_t>(found[l]) : -1;
      x[l] = ok ? block[l] - layout.starts_rows[found[l]] : 0;
      if (ok) last_ok = l;
    }
    // A row past the table is found at the last start, which has no end.
    if (last_ok < 0) return;
    cur = found[last_ok];
    lo = layout.starts_rows[cur];
    hi = layout.starts_rows[cur + 1];
  }

  Refusal refusal(int64_t i) const {
    return refusal_at(i, kBadRow, rows[i], 0, -1, layout.total_rows());
  }
};

// Positions resolved by the caller.
struct GivenSelection {
  static constexpr bool kInOrder = false;
  Positions p;
  int64_t n_batches;

  Range share(int t, int P) const { return word_share(p.n, P, t); }
  void seek(Range) {}

  template <class Count>
  void resolve(int64_t q0, Count count, int32_t* b, int64_t* x) const {
    for (int64_t l = 0; l < count; ++l) {
      const int64_t k = p.bins[q0 + l];
      const bool ok = static_cast<uint64_t>(k) < static_cast<uint64_t>(n_batches);
      b[l] = ok ? static_cast<int32_t>(k) : -1;
      x[l] = ok ? p.rows[q0 + l] - (p.origin ? p.origin[k] : 0) : 0;
    }
  }

  Refusal refusal(int64_t i) const {
    return refusal_at(i, kBadBin, p.bins[i], p.bins[i], -1, n_batches);
  }
};

// A cursor over the batches of a table: batch b holds rows [lo, hi).
// Moves pass over empty batches.
struct BatchCursor {
  const int64_t* starts;
  int64_t n_batches;
  int64_t b = 0, lo = 0, hi = 0;

  void load() {
    lo = starts[b];
    hi = starts[b + 1];
  }
  // \pre 0 <= row < starts[n_batches].
  void seek(int64_t row) {
    b = tarnwick::detail::find_record(starts, n_batches + 1, row);
    load();
  }
  // \pre 0 <= row < starts[n_batches]: forward or backward to row's batch.
  void move_to(int64_t row) {
    if (row >= hi) {
      do ++b;
      while (starts[b + 1] <= row);
      load();
    } else if (row < lo) {
      do --b;
      while (starts[b] > row);
      load();
    }
  }
};

// Rows start + i * step, batch by batch: a walking cursor, no search but
// the one that places each share.
struct SliceSelection {
  static constexpr bool kInOrder = true;
  BatchCursor c;
  int64_t start, step, n;

  Range share(int t, int P) const { return word_share(n, P, t); }
  void seek(Range s) {
    if (s.begin < s.end) c.seek(start + s.begin * step);
  }

  void resolve(int64_t q0, int64_t count, int32_t* b, int64_t* x) {
    int64_t row = start + q0 * step;
    for (int64_t l = 0; l < count; ++l, row += step) {
      c.move_to(row);
      b[l] = static_cast<int32_t>(c.b);
      x[l] = row - c.lo;
    }
  }

  // The caller places every row inside the table: nothing is refused.
  Refusal refusal(int64_t i) const {
    return refusal_at(i, kBadRow, start + i * step, 0, -1, c.starts[c.n_batches]);
  }
};

// The rows of a boolean mask (one byte per row, non-zero selects), batch
// by batch: the mask is read 64 bytes at a time and each selected row
// taken from the bits of its group.  Shares are placed by the per-block
// counts of count_mask: a share's first row is found by a scan of one
// block at most.  A mask that no longer holds the counted rows (changed by
// another thread since they were counted) is refused at the first position
// it cannot place; no read leaves the mask.
struct MaskSelection {
  static constexpr bool kInOrder = true;
  BatchCursor c;
  const uint8_t* mask;
  const int64_t* block_counts;  // ceil(n_rows / kMaskBlock) entries
  int64_t n_rows, n;
  int64_t group = 0;     // the first row of the current group of 64
  uint64_t pending = 0;  // its selected rows not yet resolved
  bool lost = false;     // the mask ran out of selected rows

  Range share(int t, int P) const { return word_share(n, P, t); }

  // The selected rows among the 64 (or fewer, at the end) from row g.
  uint64_t group_bits(int64_t g) const {
    if (n_rows - g >= 64) return tarnwick::detail::nonzero_bits(mask + g);
    uint64_t bits = 0;
    for (int64_t r = g; r < n_rows; ++r) bits |= uint64_t(mask[r] != 0) << (r - g);
    return bits;
  }

  // The next group with a selected row, or false at the mask's end.
  bool next_group() {
    do {
      group += 64;
      if (group >= n_rows) return false;
      pending = group_bits(group);
    } while (pending == 0);
    return true;
  }

  // Places the cursor on the s.begin-th selected row.
  void seek(Range s) {
    if (s.begin >= s.end) return;
    int64_t before = 0, k = 0;
    while (before + block_counts[k] <= s.begin) before += block_counts[k++];
    group = k * kMaskBlock;  // a multiple of 64, inside the mask
    pending = group_bits(group);
    for (;;) {
      const int64_t here = __builtin_popcountll(pending);
      if (before + here > s.begin) break;
      before += here;
      if (!next_group()) {
        lost = true;
        return;
      }
    }
    for (; before < s.begin; ++before) pending &= pending - 1;
    c.seek(group + __builtin_ctzll(pending));
  }

  void resolve(int64_t, int64_t count, int32_t* b, int64_t* x) {
    for (int64_t l = 0; l < count; ++l) {
      if (!lost && pending == 0 && !next_group()) lost = true;
      if (lost) {
        b[l] = -1;
        x[l] = 0;
        continue;
      }
      const int64_t row = group + __builtin_ctzll(pending);
      pending &= pending - 1;
      c.move_to(row);
      b[l] = static_cast<int32_t>(c.b);
      x[l] = row - c.lo;
    }
  }

  Refusal refusal(int64_t i) const { return refusal_at(i, kSelectionChanged, i, 0, -1, n); }
};

}  // namespace tarnwick::columns::detail
