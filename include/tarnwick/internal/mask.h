// tarnwick/internal/mask.h: the boolean-mask gather.  The count of selected rows
// and the compaction of one chunk's selected rows.
// src/mask.cpp holds the count and gather passes.
#pragma once

#include "tarnwick/internal/records.h"

namespace tarnwick::detail {

// Bit j set when byte j of the word is non-zero.
inline uint64_t nonzero_bits_of_group(uint64_t w) {
  const uint64_t high = ((w & 0x7f7f7f7f7f7f7f7full) + 0x7f7f7f7f7f7f7f7full) | w;
  return (((high & 0x8080808080808080ull) >> 7) * 0x0102040810204080ull) >> 56;
}

// Bit j set when p[j] is non-zero, for the 64 bytes at p.
inline uint64_t nonzero_bits(const uint8_t* p) {
#if defined(__x86_64__)
  const __m128i zero = _mm_setzero_si128();
  uint64_t zeros = 0;
  for (int k = 0; k < 4; ++k) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
    zeros |= uint64_t(uint32_t(_mm_movemask_epi8(_mm_cmpeq_epi8(v, zero)))) << (16 * k);
  }
  return ~zeros;
#else
  uint64_t bits = 0;
  for (int g = 0; g < 8; ++g) {
    uint64_t w;
    std::memcpy(&w, p + 8 * g, 8);
    bits |= nonzero_bits_of_group(w) << (8 * g);
  }
  return bits;
#endif
}

// Selected rows of [lo, hi): every non-zero mask byte counts as one row.
// Sixteen byte lanes count zero bytes in 8-bit counters, summed before any
// lane can pass 255.
inline int64_t count_selected(const uint8_t* mask, int64_t lo, int64_t hi) {
  int64_t count = 0;
  int64_t i = lo;
#if defined(__x86_64__)
  const __m128i zero = _mm_setzero_si128();
  while (hi - i >= 32) {
    const int64_t pairs = std::min<int64_t>((hi - i) / 32, 255);
    __m128i zeros_a = zero, zeros_b = zero;
    for (int64_t k = 0; k < pairs; ++k, i += 32) {
      const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(mask + i));
      const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(mask + i + 16));
      zeros_a = _mm_sub_epi8(zeros_a, _mm_cmpeq_epi8(a, zero));
      zeros_b = _mm_sub_epi8(zeros_b, _mm_cmpeq_epi8(b, zero));
    }
    const __m128i sums = _mm_add_epi64(_mm_sad_epu8(zeros_a, zero), _mm_sad_epu8(zeros_b, zero));
    const int64_t zeros =
        _mm_cvtsi128_si64(sums) + _mm_cvtsi128_si64(_mm_unpackhi_epi64(sums, sums));
    count += pairs * 32 - zeros;
  }
#endif
  for (; i < hi; ++i) count += mask[i] != 0;
  return count;
}

// The first row in [i, hi) whose mask byte is non-zero, or hi.
inline int64_t next_selected(const uint8_t* mask, int64_t i, int64_t hi) {
  for (; hi - i >= 64; i += 64)
    if (const uint64_t bits = nonzero_bits(mask + i)) return i + __builtin_ctzll(bits);
  while (i < hi && !mask[i]) ++i;
  return i;
}

// Compacts the selected rows of [i, s) (mask[g] selects row g, whose
// element at_row(g) returns) to output positions [o, o_end) of out; returns
// the output position reached.  Mask bytes are read 64 at a time: an empty
// block is skipped, full blocks extend a run copied as one block, a sparse
// block copies its selected rows one by one, and a dense mixed block goes
// group by group, eight rows each: full groups are copied whole and mixed
// groups are compacted without branches.  The compaction stores every row
// of the group and advances only over selected ones, so it runs only while
// eight positions remain before o_end.  Fewer than 64 rows at the end go
// group by group, then row by row.  Every store is bounded by o_end, and
// the rows read are those of [i, s) alone: runs are contiguous in at_row.
template <int W, class At>
inline int64_t compact_segment(At&& at_row, const uint8_t* mask, int64_t i, int64_t s, uint8_t* out,
                               int64_t o, int64_t o_end) {
  constexpr int kSparse = 12;  // selected rows below which a block copies row by row
  auto compact = [&](int64_t first, unsigned selected) {
    for (int j = 0; j < 8; ++j) {
      copy_element<W>(out + o * W, at_row(first + j));
      o += (selected >> j) & 1;
    }
  };
  auto one_by_one = [&](int64_t first, uint64_t selected) {
    for (; selected && o < o_end; selected &= selected - 1) {
      copy_element<W>(out + o * W, at_row(first + __builtin_ctzll(selected)));
      ++o;
    }
  };
  auto run = [&](int64_t first, int64_t end) {
    const int64_t count = std::min(end - first, o_end - o);
    std::memcpy(out + o * W, at_row(first), static_cast<size_t>(count * W));
    o += count;
  };
  while (s - i >= 64 && o < o_end) {
    uint64_t bits = nonzero_bits(mask + i);
    if (bits == 0) {
      i += 64;
    } else if (bits == ~uint64_t(0)) {
      int64_t k = i + 64;
      while (s - k >= 64 && nonzero_bits(mask + k) == ~uint64_t(0)) k += 64;
      run(i, k);
      i = k;
    } else if (__builtin_popcountll(bits) < kSparse) {
      one_by_one(i, bits);
      i += 64;
    } else {
      for (int g = 0; g < 8; ++g, i += 8, bits >>= 8) {
        const unsigned group = bits & 0xff;
        if (group == 0xff)
          run(i, i + 8);
        else if (group != 0 && o + 7 < o_end)
          compact(i, group);
        else
          one_by_one(i, group);
      }
    }
  }
  for (; s - i >= 8 && o < o_end; i += 8) {
    uint64_t w;
    std::memcpy(&w, mask + i, 8);
    if (w == 0) continue;
    const unsigned group = unsigned(nonzero_bits_of_group(w));
    if (group != 0xff && o + 7 < o_end)
      compact(i, group);
    else
      one_by_one(i, group);
  }
  for (; i < s && o < o_end; ++i) {
    if (mask[i]) {
      copy_element<W>(out + o * W, at_row(i));
      ++o;
    }
  }
  return o;
}

// Gathers the selected rows of [lo, hi) to output positions [o, o_end), the
// chunk's share of the output, which the count pass sized.  Unselected
// stretches are skipped 64 mask bytes at a time without touching the
// layout; each selected row that lies past the current record enters the
// record holding it (a few steps forward, else a search), so a call reads
// only the records that hold selected rows; inside a record (a segment)
// compact_segment copies them, never a run across a record boundary.
//
// Every store is bounded by o_end: a mask rewritten by another thread since
// the count can select more rows than counted, which then gives wrong
// values, never a write outside the chunk's share.  Bound: NoBound, or
// StoreBound, under which each record entered is read through read_run and
// a damaged one ends the chunk with its refusal (position: the row).
template <int W, class Bound>
Refusal gather_mask_chunk(const uint8_t* src, const uint8_t* mask, uint8_t* out,
                          const RecordLayout& layout, Bound bound, int64_t lo, int64_t hi,
                          int64_t o, int64_t o_end) {
  (void)bound;
  int64_t r = -1;
  RecordRun seg;  // the current record's rows and base; none before the first
  for (int64_t i = next_selected(mask, lo, hi); i < hi && o < o_end;
       i = next_selected(mask, i, hi)) {
    if (!seg.holds(i)) {
      r = r < 0 ? layout.find(i) : layout.find_from(r, i);
      if constexpr (kChecks<Bound>) {
        RecordEntries e;
        const Reason why = read_run(layout, r, W, &e, &seg);
        if (why != kNoReason || !seg.holds(i))
          return record_refusal(i, r, why, e, i, layout.source_bytes);
      } else {
        seg = {layout.start(r), layout.start(r + 1), layout.base(r, W)};
      }
    }
    const int64_t s = std::min(seg.end, hi);
    const int64_t base = seg.base;
    o = compact_segment<W>([&](int64_t g) { return at(src, wrap_add(base, wrap_mul(g, W))); }, mask,
                           i, s, out, o, o_end);
    i = s;
  }
  return {};
}

// Defined in src/mask.cpp: the count pass, the count check and the gather
// pass over chunk_share chunks of the rows.  Bound: NoBound or StoreBound;
// a refusal fills *refusal (the lowest row over all chunks).
template <class Bound>
int gather_mask(const void* source, const uint8_t* mask, void* output, int64_t n_rows,
                int64_t n_out, const RecordLayout& layout, const Bound& bound,
                const CallOptions& options, Refusal* refusal);

}  // namespace tarnwick::detail
