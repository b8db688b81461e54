// Dense takes through a huge-page staging span (see take_dense).
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "tarnwick/internal/checked.h"
#include "tarnwick/internal/columns.h"
#include "tarnwick/internal/columns_dense.h"
#include "tarnwick/internal/schedule.h"

namespace tarnwick::columns {

namespace {

using tarnwick::detail::FirstRefusal;
using tarnwick::detail::pointer;
using tarnwick::detail::Range;

// Anonymous memory of at least `size` bytes starting on a 2 MiB boundary,
// so that every whole 2 MiB of it can be one huge page.
struct Staging {
  void* region = MAP_FAILED;
  size_t reserved = 0;
  uint8_t* data = nullptr;
  int64_t capacity = 0;  // whole 2 MiB pages
  pid_t owner = 0;

  explicit Staging(int64_t size) {
    capacity = (size + kMappingAlignment - 1) / kMappingAlignment * kMappingAlignment;
    reserved = static_cast<size_t>(capacity + kMappingAlignment);
    region = mmap(nullptr, reserved, PROT_READ | PROT_WRITE,
                  MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (region == MAP_FAILED) return;
    const auto start = reinterpret_cast<uintptr_t>(region);
    const uintptr_t aligned = (start + kMappingAlignment - 1) / kMappingAlignment * kMappingAlignment;
    data = reinterpret_cast<uint8_t*>(aligned);
    owner = getpid();
    // Advice only: without huge pages the span is still correct, and slower.
    madvise(data, static_cast<size_t>(capacity), MADV_HUGEPAGE);
  }
  ~Staging() {
    if (region != MAP_FAILED) munmap(region, reserved);
  }
  Staging(const Staging&) = delete;
  Staging& operator=(const Staging&) = delete;
  bool ok() const { return data != nullptr; }
};

// The span kept between calls (at most kKeptStaging bytes, see
// columns_dense.h), or null.  Between calls it is MADV_FREE: under memory
// pressure the kernel takes its pages back instead of swapping them, and a
// call that finds them gone faults them in again, as into a fresh span
// (every byte a call reads it has staged first).  The slot is an atomic
// pointer, not a lock: a call that finds it empty (another thread holds the
// span) maps its own, and a forked child, which could inherit a lock held
// by another thread, unmaps its parent's copy and maps its own (writing the
// inherited one would copy each of its pages).
std::atomic<Staging*> kept_staging{nullptr};

std::unique_ptr<Staging> acquire_staging(int64_t size) {
  std::unique_ptr<Staging> s(kept_staging.exchange(nullptr));
  if (s && (s->owner != getpid() || s->capacity < size)) s.reset();
  if (!s) s.reset(new (std::nothrow) Staging(size));
  if (s && !s->ok()) s.reset();
  return s;
}

void release_staging(std::unique_ptr<Staging> s) {
  if (!s || s->capacity > kKeptStaging) return;
  madvise(s->data, static_cast<size_t>(s->capacity), MADV_FREE);
  delete kept_staging.exchange(s.release());
}

// Bytes [s.begin, s.end) of the span: the batches' runs back to back.
void stage(const Job& j, const Batches& t, Range s, uint8_t* span) {
  const int64_t w = j.width;
  for (int64_t b = 0; b < t.n_batches; ++b) {
    const int64_t lo = t.starts[b] * w, hi = t.starts[b + 1] * w;
    const int64_t from = std::max(lo, s.begin), to = std::min(hi, s.end);
    if (from < to)
      std::memcpy(span + from, pointer(j.runs.address[b]) + (from - lo),
                  static_cast<size_t>(to - from));
  }
}

// Positions s of a gather of rows of any width from the span; rows are
// checked again here (the caller's array may have changed since the walk
// that checked them).
bool gather_wide(const uint8_t* span, int64_t w_any, const int64_t* rows, Range s, int64_t total,
            int64_t d, uint8_t* out, FirstRefusal& refusals) {
  const int64_t w = w_any;
  for (int64_t i = s.begin; i < s.end; ++i) {
    if (i + d < s.end) {
      // No check: a prefetch of a wrong address cannot fault.
      const uint64_t ahead = static_cast<uint64_t>(rows[i + d]) * static_cast<uint64_t>(w);
      tarnwick::detail::prefetch(reinterpret_cast<const void*>(
          reinterpret_cast<uintptr_t>(span) + static_cast<uintptr_t>(ahead)));
    }
    const int64_t r = rows[i];
    if (static_cast<uint64_t>(r) >= static_cast<uint64_t>(total)) {
      refusals.keep(refusal_at(i, kBadRow, r, 0, -1, total));
      return false;
    }
    std::memcpy(out + i * w, span + r * w, static_cast<size_t>(w));
  }
  return true;
}

// The dense columns of dispatched widths are staged interleaved, a record
// of their fields per row, so that a random row costs one miss (two when
// its record straddles a line) instead of one per column.  Measured, 10^7
// random rows of a 10^7-row, 60-batch file, int64 + float64 + int32 (a
// 20-byte record), load 6-7: 2 threads 183-185 ms a column at a time, 94-
// 102 ms from the records; one thread 316 -> 193 ms.  A record stays
// within about a line; the staging memory (total rows x the record's
// bytes) is no larger than the result when n >= total, and within
// kKeptStaging below that (dense_take_stages).
constexpr int64_t kRecordMax = 64;
constexpr int kFieldsMax = 16;
// Rows staged per step: a step's records (up to 128 KiB) stay in L2 while
// each field is written into them.  The copy runs at about the machine's
// copy speed (200 MB of records in 25-28 ms, one thread, into a kept
// span); composing each step in L1 and writing it by non-temporal stores
// measured 26-34 ms, so the stores stay plain.
constexpr int64_t kStageRows = 2048;

struct Field {
  const Job* job;
  int64_t width;
  int64_t offset;  // in the record
};

struct Record {
  Field fields[kFieldsMax];
  int n = 0;
  int64_t width = 0;
};

// Rows [s.begin, s.end) of the table into their records in the span.
void stage_record(const Record& rec, const Batches& t, Range s, uint8_t* span) {
  if (s.begin >= s.end) return;
  const int64_t R = rec.width;
  // The batch of the share's first row; later steps move forward from it.
  int64_t b = std::upper_bound(t.starts, t.starts + t.n_batches + 1, s.begin) - t.starts - 1;
  for (int64_t lo = s.begin; lo < s.end;) {
    while (t.starts[b + 1] <= lo) ++b;
    const int64_t hi = std::min({s.end, lo + kStageRows, t.starts[b + 1]});
    for (int k = 0; k < rec.n; ++k) {
      const Field& f = rec.fields[k];
      const uint8_t* src = pointer(f.job->runs.address[b]) + (lo - t.starts[b]) * f.width;
      uint8_t* dst = span + lo * R + f.offset;
      tarnwick::detail::dispatch_width(f.width, [&](auto w) {
        constexpr int W = w.value;
        for (int64_t r = 0; r < hi - lo; ++r)
          tarnwick::detail::copy_element<W>(dst + r * R, src + r * W);
        return 0;
      });
    }
    lo = hi;
  }
}

// Positions s of the take from the records; rows are checked here, as in
// gather_wide.
bool gather_record(const Record& rec, const uint8_t* span, const int64_t* rows, Range s,
                   int64_t total, int64_t d, FirstRefusal& refusals) {
  const int64_t R = rec.width;
  uint8_t* out[kFieldsMax];
  for (int k = 0; k < rec.n; ++k) out[k] = static_cast<uint8_t*>(rec.fields[k].job->out);
  for (int64_t i = s.begin; i < s.end; ++i) {
    if (d > 0 && i + d < s.end) {
      // No check: a prefetch of a wrong address cannot fault.  The record's
      // last byte too: it may lie on the next line, and a demand miss there
      // stalls the walk (one thread, 10^7 rows of the file columns_dense.h
      // measures, a 20-byte record: 151 ms, 264 without, and 151 with the
      // second prefetch only where the record crosses a line).  Any
      // distance from 32 to 256 took 144-146 ms, 16 160 and 8 190.  The walk is near this machine's
      // bound: a plain loop of the same reads and stores took 122 ms, its
      // reads alone 101; records padded to 32 bytes (none across two lines)
      // gathered no faster and staged 7 ms slower, and the output written
      // by non-temporal stores took 175 ms against 154.
      const uintptr_t ahead =
          reinterpret_cast<uintptr_t>(span) +
          static_cast<uintptr_t>(static_cast<uint64_t>(rows[i + d]) * static_cast<uint64_t>(R));
      tarnwick::detail::prefetch(reinterpret_cast<const void*>(ahead));
      tarnwick::detail::prefetch(reinterpret_cast<const void*>(ahead + uintptr_t(R - 1)));
    }
    const int64_t r = rows[i];
    if (static_cast<uint64_t>(r) >= static_cast<uint64_t>(total)) {
      refusals.keep(refusal_at(i, kBadRow, r, 0, -1, total));
      return false;
    }
    const uint8_t* src = span + r * R;
    for (int k = 0; k < rec.n; ++k) {
      const Field& f = rec.fields[k];
      switch (f.width) {
        case 8: tarnwick::detail::copy_element<8>(out[k] + i * 8, src + f.offset); break;
        case 4: tarnwick::detail::copy_element<4>(out[k] + i * 4, src + f.offset); break;
        case 2: tarnwick::detail::copy_element<2>(out[k] + i * 2, src + f.offset); break;
        default: tarnwick::detail::copy_element<1>(out[k] + i, src + f.offset); break;
      }
    }
  }
  return true;
}

// The records of the jobs of dispatched widths, widest first (aligned
// fields), each filled up to kRecordMax bytes; every other job, and a
// record of one field, goes alone (`single`).
void plan_records(Job* jobs, int n_jobs, std::vector<Record>& records, std::vector<int>& single) {
  std::vector<int> order;
  for (int k = 0; k < n_jobs; ++k) {
    if (tarnwick::detail::dispatched_width(jobs[k].width))
      order.push_back(k);
    else
      single.push_back(k);
  }
  std::stable_sort(order.begin(), order.end(),
                   [&](int a, int b) { return jobs[a].width > jobs[b].width; });
  for (int k : order) {
    const int64_t w = jobs[k].width;
    if (records.empty() || records.back().width + w > kRecordMax || records.back().n == kFieldsMax)
      records.emplace_back();
    Record& rec = records.back();
    rec.fields[rec.n++] = {&jobs[k], w, rec.width};
    rec.width += w;
  }
  for (size_t q = 0; q < records.size();)
    if (records[q].n == 1) {
      single.push_back(int(records[q].fields[0].job - jobs));
      records.erase(records.begin() + std::ptrdiff_t(q));
    } else {
      ++q;
    }
}

// The take of take_dense through `staging`: every record, then every job
// that goes alone.
int take_staged(const Batches& t, const int64_t* rows, int64_t n, Job* jobs,
                const std::vector<Record>& records, const std::vector<int>& single,
                int thread_cap, int64_t prefetch_distance, Staging& staging, Refusal* refusal) {
  const int64_t total = t.starts[t.n_batches];
  const int64_t d = tarnwick::detail::resolve_prefetch(prefetch_distance);
  for (const Record& rec : records) {
    tarnwick::detail::run_static(total, thread_cap, [&](Range s) {
      stage_record(rec, t, s, staging.data);
      return true;
    });
    const int status = tarnwick::detail::run_static(
        n, thread_cap,
        [&](Range s) {
          FirstRefusal mine;
          gather_record(rec, staging.data, rows, s, total, d, mine);
          return mine.first;
        },
        refusal);
    if (status != kOk) return status;
  }
  for (int k : single) {
    const Job& j = jobs[k];
    const int64_t bytes = total * j.width;
    tarnwick::detail::run_static(bytes, thread_cap, [&](Range s) {
      stage(j, t, s, staging.data);
      return true;
    });
    auto* out = static_cast<uint8_t*>(j.out);
    int status;
    if (tarnwick::detail::dispatched_width(j.width)) {
      // The engine's own gather of a single source, checked.
      Refusal r{};
      // The engine's choice for a negative distance, without its probe for
      // the window sort: the span is anonymous memory in 2 MiB pages, where
      // the sort loses, and the probe only cost its sorted windows (the
      // benchmark's reader rows, 10^7 of 10^7 rows: the default took
      // 1.12-1.18x of prefetch_distance=16 with one thread).
      const int64_t pd =
          prefetch_distance < 0 ? tarnwick::detail::kGatherDistance : prefetch_distance;
      status = checked::gather_indexed(staging.data, rows, out, n, total,
                                       {j.width, thread_cap, pd}, &r);
      if (status == kOutOfRange)
        *refusal = refusal_at(r.position, kBadRow, rows[r.position], 0, -1, total);
    } else {
      status = tarnwick::detail::run_static(n, thread_cap, [&](Range s) {
        FirstRefusal mine;
        gather_wide(staging.data, j.width, rows, s, total, d, out, mine);
        return mine.first;
      }, refusal);
    }
    if (status != kOk) return status;
  }
  return kOk;
}

}  // namespace

int take_dense(const Batches& t, const int64_t* rows, int64_t n, Job* jobs, int n_jobs,
               int thread_cap, int64_t prefetch_distance, Refusal* refusal) {
  const int64_t total = t.starts[t.n_batches];
  int64_t widest = 0;
  for (int k = 0; k < n_jobs; ++k) {
    const Job& j = jobs[k];
    if (j.kind != kFixedJob || j.width < 1 || j.runs.n_batches != t.n_batches)
      return kUnsupportedSize;
    for (int64_t b = 0; b < t.n_batches; ++b)
      if (j.runs.length[b] != t.starts[b + 1] - t.starts[b]) return kUnsupportedSize;
    widest = std::max<int64_t>(widest, j.width);
  }
  if (n <= 0 || total <= 0 || n_jobs == 0) return kOk;
  std::vector<Record> records;
  std::vector<int> single;
  plan_records(jobs, n_jobs, records, single);
  for (const Record& rec : records) widest = std::max(widest, rec.width);
  // One span serves every record and job in turn: the memory of the widest.
  std::unique_ptr<Staging> staging = acquire_staging(total * widest);
  if (!staging) return kNoMemory;
  const int status = take_staged(t, rows, n, jobs, records, single, thread_cap,
                                 prefetch_distance, *staging, refusal);
  release_staging(std::move(staging));
  return status;
}

}  // namespace tarnwick::columns
