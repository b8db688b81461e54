// The benchmark's "limit" column: loops that only prefetch the addresses a
// gather reads, copying nothing.  What one costs per element is what the
// memory system needs to deliver one random line, the bound any schedule of
// the same gather can approach.  Also the engine's own gathers under a
// schedule forced from outside (every window sorted), which no argument of
// the interface can ask for, so that the benchmark can show that the
// default is never beaten by one of its explicit settings.  Not part of the
// engine: built into a plain
// shared library of its own (tarnwick/bench/_limit.so) that the benchmark
// loads with ctypes, so the module keeps its functions and exports.
#include <algorithm>

#include "tarnwick/gather.h"
#include "tarnwick/internal/records.h"
#include "tarnwick/internal/single_record.h"
#include "tarnwick/internal/uniform.h"

namespace d = tarnwick::detail;

namespace {

// A prefetch the compiler may not drop: a loop of __builtin_prefetch has no
// effect it must keep.
inline void touch(const void* p) {
  asm volatile("prefetcht2 %0" : : "m"(*static_cast<const char*>(p)));
}

// Runs body(share) on a team of `threads`, each over its static share.
template <class Body>
void on_team(int64_t n, int threads, Body&& body) {
#pragma omp parallel num_threads(threads > 0 ? threads : 1)
  body(d::static_share(n, d::team_size(), d::team_rank()));
}

// The addresses of each window of a share, in the order the window sort
// reads them.
template <class Fill>
void touch_sorted(const uint8_t* src, d::Range s, Fill fill) {
  const d::WindowScratch scratch = d::thread_window_scratch();
  auto prefetch = [src](int64_t, int64_t o) { touch(d::at(src, o)); };
  for (int64_t b = s.begin; b < s.end; b += d::kWindow) {
    const d::Range w{b, std::min(s.end, b + d::kWindow)};
    if (!scratch || !d::gather_window_sorted(w, 0, src, scratch, fill, prefetch))
      for (int64_t i = w.begin; i < w.end; ++i) {
        int64_t o;
        fill(i, 1, &o);
        touch(d::at(src, o));
      }
  }
}


// One buffer that a reader take reads at each selected row, per record (an
// Arrow record batch): its address in the mapping, or 0 where the batch
// has none (a validity bitmap of a batch without nulls).
struct BoundBuffer {
  const int64_t* starts;  // n_records addresses of the buffer's row 0
  const int64_t* data;    // kOffsets32: n_records addresses of the bytes
  int32_t kind;
  int32_t itemsize;  // kFixed: bytes per row
};
enum : int32_t { kFixed = 0, kBits = 1, kOffsets32 = 2 };

// Rows resolved per step.  A variable-width row's bytes are found from its
// offsets, a load that waits for the line: the offsets of one step are
// loaded while the next step's lines are already on their way, so that the
// loop keeps as many misses in flight as the walk of every buffer can.
constexpr int64_t kBoundStep = 8 * d::kBlock;

}  // namespace

extern "C" {

// The elements source[indices[i]] of width itemsize, in position order, or
// (sorted != 0) in the window sort's order.
__attribute__((visibility("default"))) void tarnwick_bench_prefetch_only(const void* source,
                                                                         const int64_t* indices,
                                                                         int64_t n, int itemsize,
                                                                         int threads, int sorted) {
  const auto* src = static_cast<const uint8_t*>(source);
  const int64_t w = itemsize;
  on_team(n, threads, [&](d::Range s) {
    if (sorted) {
      touch_sorted(src, s, [indices, w](int64_t q0, int64_t count, int64_t* offsets) {
        for (int64_t l = 0; l < count; ++l) offsets[l] = indices[q0 + l] * w;
      });
      return;
    }
    for (int64_t i = s.begin; i < s.end; ++i) touch(src + indices[i] * w);
  });
}

// The elements of rows[i] in a multi-record layout: the record search of
// gather_multirecord, in blocks, then one prefetch per resolved element.
__attribute__((visibility("default"))) void tarnwick_bench_prefetch_only_multirecord(
    const void* source, const int64_t* rows, int64_t n, const int64_t* record_starts_rows,
    const int64_t* record_starts_bytes, const int64_t* n_rows_per_record, int64_t n_records,
    int64_t col_prefix_bytes, int itemsize, int threads, int sorted) {
  const auto* src = static_cast<const uint8_t*>(source);
  const d::RecordLayout layout{record_starts_rows, record_starts_bytes, n_rows_per_record,
                               n_records, col_prefix_bytes};
  const d::RecordIndex index(layout, n);
  const int64_t w = itemsize;
  auto fill = [&](int64_t q0, int64_t count, int64_t* offsets) {
    int64_t r[d::kBlock], found[d::kBlock];
    for (int64_t l = 0; l < d::kBlock; ++l) r[l] = rows[q0 + std::min(l, count - 1)];
    index.find<d::kBlock>(layout.starts_rows, r, found);
    for (int64_t l = 0; l < count; ++l) offsets[l] = layout.offset(found[l], r[l], w);
  };
  on_team(n, threads, [&](d::Range s) {
    if (sorted) {
      touch_sorted(src, s, fill);
      return;
    }
    int64_t off[d::kBlock];
    for (int64_t p = s.begin; p < s.end; p += d::kBlock) {
      const int64_t c = std::min(d::kBlock, s.end - p);
      fill(p, c, off);
      for (int64_t l = 0; l < c; ++l) touch(d::at(src, off[l]));
    }
  });
}

// gather_multirecord with every window region-sorted, prefetching `far`
// entries ahead in the sorted order.  The bounded instance the binding runs
// for a call of at least one row per record, whose records it has scanned,
// so that the column compares like with like.
__attribute__((visibility("default"))) int tarnwick_bench_gather_multirecord_sorted_windows(
    const void* source, const int64_t* rows, void* output, int64_t n,
    const int64_t* record_starts_rows, const int64_t* record_starts_bytes,
    const int64_t* n_rows_per_record, int64_t n_records, int64_t col_prefix_bytes,
    int64_t source_bytes, int itemsize, int threads, int64_t far) {
  const auto* src = static_cast<const uint8_t*>(source);
  auto* out = static_cast<uint8_t*>(output);
  const d::RecordLayout layout{record_starts_rows, record_starts_bytes, n_rows_per_record,
                               n_records,          col_prefix_bytes,    source_bytes};
  const d::RecordIndex index(layout, n);
  const d::Schedule sched{d::Plan::kWindowSort, far};
  return d::dispatch_width(itemsize, [&](auto w) {
    on_team(n, threads, [&](d::Range s) {
      d::gather_multirecord_share<w.value, false>(src, rows, out, nullptr, n, layout, index, s,
                                                  sched, d::ScannedBound{{layout.total_rows()}});
    });
    return int(tarnwick::kOk);
  });
}

// gather (element indices in [0, n_source), the binding's bound) with every
// window region-sorted.
__attribute__((visibility("default"))) int tarnwick_bench_gather_sorted_windows(
    const void* source, const int64_t* indices, void* output, int64_t n, int64_t n_source,
    int itemsize, int threads, int64_t far) {
  const auto* src = static_cast<const uint8_t*>(source);
  auto* out = static_cast<uint8_t*>(output);
  const d::Schedule sched{d::Plan::kWindowSort, far};
  return d::dispatch_width(itemsize, [&](auto w) {
    on_team(n, threads, [&](d::Range s) {
      d::gather_single_share<d::kElementIndex, w.value>(src, indices, out, n, s, sched,
                                                        d::IndexBound{n_source});
    });
    return int(tarnwick::kOk);
  });
}

// The lines a reader take of rows[i] (rows of a table of n_records batches
// whose first rows are starts_rows) needs from every buffer, on a team of
// `threads`: one batch search per row, a prefetch of each buffer's element
// (the bit's byte of a bitmap, both offsets of a variable-width row) and,
// a step later, a prefetch of the first byte of each variable-width row.
// Nothing is written, so what it costs is the bound of any take of those
// rows from that mapping.
__attribute__((visibility("default"))) void tarnwick_bench_prefetch_only_columns(
    const int64_t* rows, int64_t n, const int64_t* starts_rows, int64_t n_records,
    const BoundBuffer* buffers, int n_buffers, int threads) {
  const d::RecordLayout layout{starts_rows, nullptr, nullptr, n_records, 0};
  const d::RecordIndex index(layout, n);
  auto at = [](int64_t address) { return reinterpret_cast<const char*>(address); };
  on_team(n, threads, [&](d::Range s) {
    int64_t rec[2][kBoundStep], x[2][kBoundStep], count[2] = {0, 0};
    auto bytes_of = [&](int k) {  // the variable-width rows of step k
      for (int b = 0; b < n_buffers; ++b) {
        const BoundBuffer& f = buffers[b];
        if (f.kind != kOffsets32) continue;
        for (int64_t l = 0; l < count[k]; ++l) {
          const int64_t start = f.starts[rec[k][l]];
          if (!start) continue;
          const int32_t o = *reinterpret_cast<const int32_t*>(at(start + 4 * x[k][l]));
          touch(at(f.data[rec[k][l]] + o));
        }
      }
    };
    int k = 0;
    for (int64_t p = s.begin; p < s.end; p += kBoundStep, k ^= 1) {
      count[k] = std::min(kBoundStep, s.end - p);
      for (int64_t q = 0; q < count[k]; q += d::kBlock) {
        int64_t r[d::kBlock], found[d::kBlock];
        const int64_t c = std::min(d::kBlock, count[k] - q);
        for (int64_t l = 0; l < d::kBlock; ++l) r[l] = rows[p + q + std::min(l, c - 1)];
        index.find<d::kBlock>(starts_rows, r, found);
        for (int64_t l = 0; l < c; ++l) {
          rec[k][q + l] = found[l];
          x[k][q + l] = r[l] - starts_rows[found[l]];
        }
      }
      for (int b = 0; b < n_buffers; ++b) {
        const BoundBuffer& f = buffers[b];
        for (int64_t l = 0; l < count[k]; ++l) {
          const int64_t start = f.starts[rec[k][l]];
          if (!start) continue;
          if (f.kind == kFixed) {
            touch(at(start + x[k][l] * f.itemsize));
          } else if (f.kind == kBits) {
            touch(at(start + (x[k][l] >> 3)));
          } else {
            touch(at(start + 4 * x[k][l]));
            touch(at(start + 4 * x[k][l] + 4));
          }
        }
      }
      bytes_of(k ^ 1);
      count[k ^ 1] = 0;
    }
    bytes_of(k ^ 1);
  });
}

}  // extern "C"
