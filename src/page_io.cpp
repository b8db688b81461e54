// Page sets of a gather and the reads that make them resident.
#include "tarnwick/page_io.h"

#include <fcntl.h>
#include <omp.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>

#ifdef TARNWICK_HAVE_IO_URING
#include <linux/io_uring.h>
#include <sys/syscall.h>
#endif

namespace tarnwick::page_io {

int64_t page_size() {
  static const int64_t page = sysconf(_SC_PAGESIZE);
  return page;
}

namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kRangesPerThread = 1 << 20;
// Runs this close share a mincore call.  Before its page tables exist, a
// mapping costs mincore ~30 ns a page (5 ms for 610 MiB), about a call's
// own cost every 32 pages: measured on a 30 GB file, 10^5 rows' runs
// checked in one call over the file took ~250 ms.  A call's vector stays
// below kMincoreSpan pages.
constexpr int64_t kMincoreGap = 32;
constexpr int64_t kMincoreSpan = 1 << 18;
// Pages per call of a whole-file check, which stops at the first missing
// page: a cold file answers after one call.
constexpr int64_t kResidencyChunk = 1 << 14;

// ---------------------------------------------------------------------------
// Page sets
// ---------------------------------------------------------------------------

// Page ranges [lo, hi) from a source of byte ranges, collected either in a
// bitmap over the span (dense selections: linear in the positions) or as
// sorted pairs (sparse ones over a large span: no span-sized scan).
// `Source::range(i, &lo, &hi)` yields the byte range of item i, or a status.
template <class Source>
int build_plan(const Source& source, int64_t n, PagePlan* plan, PlanRefusal* refusal) {
  const int64_t page = page_size();
  plan->runs.clear();
  plan->pages = 0;
  int64_t lo_page = kMax, hi_page = 0, nonempty = 0, bad = kMax;
  // Large selections (a dense take of millions of rows) are planned by a
  // team, one thread per million ranges (~10 ns a range on one thread):
  // a wider team's barriers cost more than they save on a loaded machine
  // (10^5 rows took 100 ms with 15 threads at a load of 15).
  const int team = static_cast<int>(
      std::min<int64_t>(omp_get_max_threads(), 1 + n / kRangesPerThread));
#pragma omp parallel for schedule(static) num_threads(team) if (team > 1) \
    reduction(min : lo_page, bad) reduction(max : hi_page) reduction(+ : nonempty)
  for (int64_t i = 0; i < n; ++i) {
    int64_t lo = 0, hi = 0;
    if (source.range(i, &lo, &hi) != kPlanOk) {
      bad = std::min(bad, i);
      continue;
    }
    if (hi <= lo) continue;
    ++nonempty;
    lo_page = std::min(lo_page, lo / page);
    hi_page = std::max(hi_page, (hi - 1) / page + 1);
  }
  if (bad != kMax) {
    int64_t lo = 0, hi = 0;
    const int status = source.range(bad, &lo, &hi);
    refusal->index = bad;
    refusal->value = lo;
    return status;
  }
  if (nonempty == 0) return kPlanOk;
  const int64_t span = hi_page - lo_page;
  const int64_t words = span / 64 + 1;
  auto emit = [plan](int64_t first, int64_t count) {
    if (!plan->runs.empty() && plan->runs.back().first + plan->runs.back().count >= first) {
      PageRun& last = plan->runs.back();
      const int64_t end = std::max(last.first + last.count, first + count);
      plan->pages += end - (last.first + last.count);
      last.count = end - last.first;
    } else {
      plan->runs.push_back({first, count});
      plan->pages += count;
    }
  };
  if (words <= 8 * nonempty + 4096) {
    std::vector<uint64_t> bits(static_cast<size_t>(words), 0);
    uint64_t* b = bits.data();
#pragma omp parallel for schedule(static) num_threads(team) if (team > 1)
    for (int64_t i = 0; i < n; ++i) {
      int64_t lo = 0, hi = 0;
      source.range(i, &lo, &hi);
      if (hi <= lo) continue;
      const int64_t end = (hi - 1) / page + 1 - lo_page;
      for (int64_t p = lo / page - lo_page; p < end; ++p) {
        const uint64_t bit = uint64_t{1} << (p & 63);
        // Most ranges find their bit set already: test before the atomic.
        if (!(__atomic_load_n(&b[p >> 6], __ATOMIC_RELAXED) & bit))
          __atomic_fetch_or(&b[p >> 6], bit, __ATOMIC_RELAXED);
      }
    }
    int64_t p = 0;
    while (p < span) {
      const uint64_t w = bits[p >> 6] >> (p & 63);
      if (w == 0) {
        p = (p | 63) + 1;
        continue;
      }
      p += __builtin_ctzll(w);
      const int64_t first = p;
      while (p < span && (bits[p >> 6] >> (p & 63) & 1)) ++p;
      emit(lo_page + first, p - first);
    }
  } else {
    std::vector<PageRun> pairs;
    pairs.reserve(static_cast<size_t>(nonempty));
    for (int64_t i = 0; i < n; ++i) {
      int64_t lo = 0, hi = 0;
      source.range(i, &lo, &hi);
      if (hi <= lo) continue;
      pairs.push_back({lo / page, (hi - 1) / page + 1 - lo / page});
    }
    std::sort(pairs.begin(), pairs.end(),
              [](const PageRun& a, const PageRun& b) { return a.first < b.first; });
    for (const PageRun& r : pairs) emit(r.first, r.count);
  }
  return kPlanOk;
}

bool add_overflows(int64_t a, int64_t b) { return b > kMax - a; }

struct Ranges {
  const int64_t* start;
  const int64_t* length;
  int range(int64_t i, int64_t* lo, int64_t* hi) const {
    *lo = start[i];
    if (start[i] < 0 || length[i] < 0 || add_overflows(start[i], length[i])) {
      *lo = start[i] < 0 ? start[i] : length[i];
      return kPlanNegativeRange;
    }
    *hi = start[i] + length[i];
    return kPlanOk;
  }
};

// Element positions of a fixed-width buffer; `span` elements from each
// position (2 for offsets: entries p and p + 1).
struct Elements {
  BufferPlace at;
  const int64_t* positions;
  int64_t span;
  int range(int64_t i, int64_t* lo, int64_t* hi) const {
    const int64_t p = positions[i];
    *lo = p;
    if (p < 0 || p >= at.n_elements) return kPlanPositionOutside;
    *lo = at.file_offset + p * at.width;
    *hi = *lo + span * at.width;
    return kPlanOk;
  }
};

struct Batched {
  BatchedBuffer at;
  const int32_t* bins;
  const int64_t* rows;
  int range(int64_t i, int64_t* lo, int64_t* hi) const {
    const int64_t b = bins[i], r = rows[i];
    *lo = b;
    if (b < 0 || b >= at.n_batches) return kPlanBatchOutside;
    *lo = r;
    // Offsets hold one entry more than rows: entries r and r + 1 are there.
    if (r < 0 || r >= at.n_rows[b]) return kPlanPositionOutside;
    *lo = at.file_offset[b] + r * at.element_bits / 8;
    *hi = at.file_offset[b] + ((r + at.entries) * at.element_bits + 7) / 8;
    return kPlanOk;
  }
};

template <class Offset>
struct OffsetData {
  const Offset* offsets;
  int64_t n_rows;
  int64_t data_offset;
  int64_t data_length;
  const int64_t* positions;
  int range(int64_t i, int64_t* lo, int64_t* hi) const {
    const int64_t p = positions[i];
    *lo = p;
    if (p < 0 || p >= n_rows) return kPlanPositionOutside;
    const int64_t a = static_cast<int64_t>(offsets[p]);
    const int64_t b = static_cast<int64_t>(offsets[p + 1]);
    if (a < 0 || b < a || b > data_length) return kPlanOffsetsDamaged;
    *lo = data_offset + a;
    *hi = data_offset + b;
    return kPlanOk;
  }
};

bool place_valid(const BufferPlace& b) {
  return b.file_offset >= 0 && b.n_elements >= 0 && b.width > 0 &&
         b.n_elements <= (kMax - b.file_offset) / b.width - 1;
}

}  // namespace

int plan_ranges(const int64_t* start, const int64_t* length, int64_t n, PagePlan* plan,
                PlanRefusal* refusal) {
  return build_plan(Ranges{start, length}, n, plan, refusal);
}

int plan_positions(const BufferPlace& buffer, const int64_t* positions, int64_t n,
                   PagePlan* plan, PlanRefusal* refusal) {
  if (!place_valid(buffer)) {
    refusal->index = -1;
    refusal->value = buffer.file_offset;
    return kPlanNegativeRange;
  }
  return build_plan(Elements{buffer, positions, 1}, n, plan, refusal);
}

int plan_batched(const BatchedBuffer& buffer, const int32_t* bins, const int64_t* rows,
                 int64_t n, PagePlan* plan, PlanRefusal* refusal) {
  // Each batch's place is checked once here, so that the per-row arithmetic
  // cannot overflow.
  if (buffer.element_bits <= 0 || buffer.element_bits > 512 || buffer.entries < 1 ||
      buffer.entries > 2) {
    refusal->index = -1;
    refusal->value = buffer.element_bits;
    return kPlanNegativeRange;
  }
  for (int64_t b = 0; b < buffer.n_batches; ++b) {
    const int64_t off = buffer.file_offset[b], rows_b = buffer.n_rows[b];
    if (off < 0 || rows_b < 0 || rows_b > (kMax - off) / buffer.element_bits - 8) {
      refusal->index = -1;
      refusal->value = off < 0 ? off : rows_b;
      return kPlanNegativeRange;
    }
  }
  return build_plan(Batched{buffer, bins, rows}, n, plan, refusal);
}

int plan_offset_entries(const BufferPlace& offsets, const int64_t* positions, int64_t n,
                        PagePlan* plan, PlanRefusal* refusal) {
  if (!place_valid(offsets)) {
    refusal->index = -1;
    refusal->value = offsets.file_offset;
    return kPlanNegativeRange;
  }
  return build_plan(Elements{offsets, positions, 2}, n, plan, refusal);
}

int plan_offset_data(const BufferPlace& offsets, const void* offset_values, int64_t data_offset,
                     int64_t data_length, const int64_t* positions, int64_t n, PagePlan* plan,
                     PlanRefusal* refusal) {
  if (data_offset < 0 || data_length < 0 || add_overflows(data_offset, data_length) ||
      (offsets.width != 4 && offsets.width != 8)) {
    refusal->index = -1;
    refusal->value = data_offset;
    return kPlanNegativeRange;
  }
  if (offsets.width == 4)
    return build_plan(OffsetData<int32_t>{static_cast<const int32_t*>(offset_values),
                                          offsets.n_elements, data_offset, data_length,
                                          positions},
                      n, plan, refusal);
  return build_plan(OffsetData<int64_t>{static_cast<const int64_t*>(offset_values),
                                        offsets.n_elements, data_offset, data_length,
                                        positions},
                    n, plan, refusal);
}

PagePlan merge_plans(const std::vector<const PagePlan*>& plans) {
  std::vector<PageRun> all;
  for (const PagePlan* p : plans) all.insert(all.end(), p->runs.begin(), p->runs.end());
  std::sort(all.begin(), all.end(),
            [](const PageRun& a, const PageRun& b) { return a.first < b.first; });
  PagePlan out;
  for (const PageRun& r : all) {
    if (!out.runs.empty() && out.runs.back().first + out.runs.back().count >= r.first) {
      PageRun& last = out.runs.back();
      last.count = std::max(last.first + last.count, r.first + r.count) - last.first;
    } else {
      out.runs.push_back(r);
    }
  }
  for (const PageRun& r : out.runs) out.pages += r.count;
  return out;
}

std::vector<int64_t> plan_windows(const PagePlan& plan, int64_t max_pages) {
  std::vector<int64_t> bounds;
  if (plan.runs.empty()) return bounds;
  max_pages = std::max<int64_t>(max_pages, 1);
  size_t r = 0;
  int64_t at = plan.first_page();
  const int64_t end = plan.end_page();
  bounds.push_back(at);
  while (at < end) {
    int64_t next = at + max_pages;
    if (next >= end) {
      bounds.push_back(end);
      break;
    }
    // Start the next window at the next touched page, so that no window
    // is empty.
    while (r < plan.runs.size() && plan.runs[r].first + plan.runs[r].count <= next) ++r;
    next = std::max(next, plan.runs[r].first);
    bounds.push_back(next);
    at = next;
  }
  return bounds;
}

// ---------------------------------------------------------------------------
// Residency and reads
// ---------------------------------------------------------------------------

namespace {

struct Request {
  int64_t offset;
  int64_t length;
};

// The file's pages as seen through the mapping.
struct View {
  uintptr_t base;  // address of file byte 0 (may lie outside the mapping)
  int64_t page;
  int64_t first_page, end_page;  // pages that hold mapped bytes
  uintptr_t lo, hi;              // the mapped bytes

  uint8_t* at(int64_t p) const { return reinterpret_cast<uint8_t*>(base + p * page); }
};

// mincore over the runs, in as few calls as keep the result vector within
// a multiple of the pages asked about plus a fixed slack; appends the
// missing runs.  The call's own cost dominates small ones: measured on a
// 610 MiB file, one call over all 156k pages took 0.14 ms, one call per
// few runs for 2,000 pages 0.42 ms.
bool missing_runs(const View& v, const std::vector<PageRun>& runs, std::vector<PageRun>* out,
                  int64_t* resident) {
  std::vector<unsigned char> vec;
  size_t i = 0;
  while (i < runs.size()) {
    const int64_t first = runs[i].first;
    int64_t asked = runs[i].count;
    size_t j = i + 1;
    while (j < runs.size() &&
           runs[j].first - (runs[j - 1].first + runs[j - 1].count) <= kMincoreGap &&
           runs[j].first + runs[j].count - first <= kMincoreSpan) {
      asked += runs[j].count;
      ++j;
    }
    const int64_t span = runs[j - 1].first + runs[j - 1].count - first;
    vec.assign(static_cast<size_t>(span), 0);
    if (mincore(v.at(first), static_cast<size_t>(span * v.page), vec.data()) != 0) return false;
    // Only bit 0 has a meaning; the searches below look for zero bytes.
    for (unsigned char& b : vec) b &= 1;
    if (std::memchr(vec.data(), 0, vec.size()) == nullptr) {
      *resident += asked;
      i = j;
      continue;
    }
    for (size_t k = i; k < j; ++k) {
      int64_t p = runs[k].first;
      const int64_t end = p + runs[k].count;
      // Warm runs are the common case: one search for a missing page.
      const void* hole = std::memchr(&vec[p - first], 0, static_cast<size_t>(end - p));
      if (hole == nullptr) {
        *resident += end - p;
        continue;
      }
      const int64_t at = static_cast<const unsigned char*>(hole) - vec.data() + first;
      *resident += at - p;
      p = at;
      while (p < end) {
        if (vec[p - first] & 1) {
          ++*resident;
          ++p;
          continue;
        }
        const int64_t start = p;
        while (p < end && !(vec[p - first] & 1)) ++p;
        out->push_back({start, p - start});
      }
    }
    i = j;
  }
  return true;
}

// Runs at most `gap` pages apart as one, so that the reads stay few and
// large; the pages between, when `between` is given, appended to it.
std::vector<PageRun> join_runs(const std::vector<PageRun>& runs, int64_t gap,
                               std::vector<PageRun>* between = nullptr) {
  std::vector<PageRun> out;
  for (const PageRun& r : runs) {
    const int64_t end = out.empty() ? 0 : out.back().first + out.back().count;
    if (!out.empty() && r.first - end <= gap) {
      if (between != nullptr && r.first > end) between->push_back({end, r.first - end});
      out.back().count = r.first + r.count - out.back().first;
    } else {
      out.push_back(r);
    }
  }
  return out;
}

void split_requests(const std::vector<PageRun>& runs, int64_t page, int64_t max_bytes,
                    std::vector<Request>* out) {
  const int64_t max_pages = std::max<int64_t>(max_bytes / page, 1);
  for (const PageRun& r : runs)
    for (int64_t p = r.first; p < r.first + r.count; p += max_pages)
      out->push_back({p * page, std::min(max_pages, r.first + r.count - p) * page});
}

[[maybe_unused]] bool fallback_forced() {
  const char* s = std::getenv("TARNWICK_PAGEIO_FALLBACK");
  return s != nullptr && s[0] != '\0' && std::strcmp(s, "0") != 0;
}

// Only a regular file has pages to read: a read of a pipe, a FIFO or a
// terminal waits for a writer, for good (the ring's read of an empty pipe
// never completes, and reopening a FIFO without a writer blocks in open),
// or takes bytes another process wrote for someone else.
bool regular_file(int fd) {
  struct stat st;
  return fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

// A descriptor of the same open file with read-ahead advice of its own, so
// that the reads here neither read around (sparse) nor change the advice of
// the caller's descriptor.
int reopen(int fd, int advice) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
  const int own = open(path, O_RDONLY | O_CLOEXEC);
  if (own >= 0) posix_fadvise(own, 0, 0, advice);
  return own;
}

struct Scratch {
  void* p = nullptr;
  explicit Scratch(int64_t bytes) {
    if (posix_memalign(&p, 4096, static_cast<size_t>(bytes)) != 0) p = nullptr;
  }
  ~Scratch() { std::free(p); }
};

// Maps the pages [offset, offset + bytes) of the file into the view's page
// tables.  Mapping a page costs about 2.3 us a fault on the virtual machine
// measured here, the same touched or through MADV_POPULATE_READ (2.9 us a
// call), so for a sparse take of 10^4 rows (18,700 pages) the gather's
// faults took 29 ms after 103 ms of reads; done as each read completes,
// they fill the time spent waiting for the next.  MADV_POPULATE_READ, not a
// touch: a page the mapping no longer has (a file cut short since, or a
// descriptor of another file than the mapping's) fails the call where a
// touch raises SIGBUS.  Where the kernel lacks it (before 5.14), nothing is
// mapped here and the gather's faults do it.
void map_read_pages(const View& v, int64_t offset, int64_t bytes) {
#ifndef MADV_POPULATE_READ
#define MADV_POPULATE_READ 22
#endif
  static std::atomic<bool> unsupported{false};
  if (bytes <= 0 || unsupported.load(std::memory_order_relaxed)) return;
  const uintptr_t page = static_cast<uintptr_t>(v.page);
  uintptr_t a = std::max(v.base + static_cast<uintptr_t>(offset / v.page * v.page), v.lo);
  const uintptr_t b = std::min(v.base + static_cast<uintptr_t>(offset + bytes), v.hi);
  if (a >= b) return;
  a = a / page * page;
  if (madvise(reinterpret_cast<void*>(a), b - a, MADV_POPULATE_READ) != 0 && errno == EINVAL)
    unsupported.store(true, std::memory_order_relaxed);
}

#ifdef TARNWICK_HAVE_IO_URING

// A minimal io_uring over the raw system calls: one submission queue, one
// completion queue, reads only.
class Ring {
 public:
  explicit Ring(unsigned entries) {
    io_uring_params params;
    std::memset(&params, 0, sizeof params);
#if defined(IORING_SETUP_SINGLE_ISSUER) && defined(IORING_SETUP_DEFER_TASKRUN)
    // One thread submits and reaps: completions then run only when it waits
    // for them, not as interruptions of the submitting loop.  Older kernels
    // refuse the flags.
    params.flags = IORING_SETUP_SINGLE_ISSUER | IORING_SETUP_DEFER_TASKRUN;
    fd_ = static_cast<int>(syscall(__NR_io_uring_setup, entries, &params));
    if (fd_ < 0 && errno == EINVAL) {
      std::memset(&params, 0, sizeof params);
      fd_ = static_cast<int>(syscall(__NR_io_uring_setup, entries, &params));
    }
#else
    fd_ = static_cast<int>(syscall(__NR_io_uring_setup, entries, &params));
#endif
    if (fd_ < 0) return;
    sq_size_ = params.sq_off.array + params.sq_entries * sizeof(unsigned);
    cq_size_ = params.cq_off.cqes + params.cq_entries * sizeof(io_uring_cqe);
    const bool single = params.features & IORING_FEAT_SINGLE_MMAP;
    if (single) sq_size_ = cq_size_ = std::max(sq_size_, cq_size_);
    sq_ = mmap(nullptr, sq_size_, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, fd_,
               IORING_OFF_SQ_RING);
    if (sq_ == MAP_FAILED) {
      close_all();
      return;
    }
    cq_ = single ? sq_
                 : mmap(nullptr, cq_size_, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE,
                        fd_, IORING_OFF_CQ_RING);
    if (cq_ == MAP_FAILED) {
      close_all();
      return;
    }
    sqes_size_ = params.sq_entries * sizeof(io_uring_sqe);
    sqes_ = static_cast<io_uring_sqe*>(mmap(nullptr, sqes_size_, PROT_READ | PROT_WRITE,
                                            MAP_SHARED | MAP_POPULATE, fd_, IORING_OFF_SQES));
    if (sqes_ == MAP_FAILED) {
      sqes_ = nullptr;
      close_all();
      return;
    }
    auto* sq = static_cast<uint8_t*>(sq_);
    auto* cq = static_cast<uint8_t*>(cq_);
    sq_tail_ = reinterpret_cast<unsigned*>(sq + params.sq_off.tail);
    sq_mask_ = *reinterpret_cast<unsigned*>(sq + params.sq_off.ring_mask);
    sq_array_ = reinterpret_cast<unsigned*>(sq + params.sq_off.array);
    cq_head_ = reinterpret_cast<unsigned*>(cq + params.cq_off.head);
    cq_tail_ = reinterpret_cast<unsigned*>(cq + params.cq_off.tail);
    cq_mask_ = *reinterpret_cast<unsigned*>(cq + params.cq_off.ring_mask);
    cqes_ = reinterpret_cast<io_uring_cqe*>(cq + params.cq_off.cqes);
    entries_ = params.sq_entries;
    ok_ = true;
  }
  ~Ring() { close_all(); }
  Ring(const Ring&) = delete;
  Ring& operator=(const Ring&) = delete;

  bool ok() const { return ok_; }
  unsigned entries() const { return entries_; }

  void queue_read(int fd, void* buf, unsigned len, int64_t offset, uint64_t tag) {
    const unsigned tail = *sq_tail_;
    const unsigned index = tail & sq_mask_;
    io_uring_sqe* sqe = &sqes_[index];
    std::memset(sqe, 0, sizeof *sqe);
    sqe->opcode = IORING_OP_READ;
    sqe->fd = fd;
    sqe->addr = reinterpret_cast<uintptr_t>(buf);
    sqe->len = len;
    sqe->off = static_cast<uint64_t>(offset);
    sqe->user_data = tag;
    sq_array_[index] = index;
    __atomic_store_n(sq_tail_, tail + 1, __ATOMIC_RELEASE);
    ++unsubmitted_;
  }

  // Submits what is queued and waits for at least `wait` completions.
  bool enter(unsigned wait) {
    for (;;) {
      const long r = syscall(__NR_io_uring_enter, fd_, unsubmitted_, wait,
                             wait ? IORING_ENTER_GETEVENTS : 0u, nullptr, 0);
      if (r >= 0) {
        unsubmitted_ -= static_cast<unsigned>(r);
        return true;
      }
      if (errno != EINTR && errno != EAGAIN && errno != EBUSY) return false;
    }
  }

  // Calls f(tag, result) for each completion; returns how many.
  template <class F>
  unsigned reap(F f) {
    unsigned head = *cq_head_, n = 0;
    const unsigned tail = __atomic_load_n(cq_tail_, __ATOMIC_ACQUIRE);
    for (; head != tail; ++head, ++n) {
      const io_uring_cqe& c = cqes_[head & cq_mask_];
      f(c.user_data, c.res);
    }
    __atomic_store_n(cq_head_, head, __ATOMIC_RELEASE);
    return n;
  }

 private:
  void close_all() {
    ok_ = false;
    if (sqes_ != nullptr) munmap(sqes_, sqes_size_);
    if (cq_ != MAP_FAILED && cq_ != nullptr && cq_ != sq_) munmap(cq_, cq_size_);
    if (sq_ != MAP_FAILED && sq_ != nullptr) munmap(sq_, sq_size_);
    sqes_ = nullptr;
    sq_ = cq_ = nullptr;
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

  int fd_ = -1;
  bool ok_ = false;
  void* sq_ = nullptr;
  void* cq_ = nullptr;
  size_t sq_size_ = 0, cq_size_ = 0, sqes_size_ = 0;
  io_uring_sqe* sqes_ = nullptr;
  io_uring_cqe* cqes_ = nullptr;
  unsigned *sq_tail_ = nullptr, *sq_array_ = nullptr, *cq_head_ = nullptr, *cq_tail_ = nullptr;
  unsigned sq_mask_ = 0, cq_mask_ = 0, entries_ = 0, unsubmitted_ = 0;
};

// Reads every request with up to `depth` in flight.  Every read lands in one
// shared scratch buffer: the bytes are discarded, only the page cache is
// wanted; with `map` (else nullptr), the pages each read returned are then
// mapped into it (map_read_pages).  False when the ring cannot be used at
// all (nothing was read then beyond what completed).
bool read_with_ring(int fd, const std::vector<Request>& requests, int depth, int64_t max_request,
                    PrefetchStats* stats, const View* map = nullptr) {
  if (requests.empty()) return true;
  unsigned want = 1;
  while (want < static_cast<unsigned>(std::min<int64_t>(depth, requests.size()))) want <<= 1;
  Ring ring(want);
  if (!ring.ok()) return false;
  Scratch scratch(max_request);
  if (scratch.p == nullptr) return false;
  const int64_t failed_before = stats->failed_requests, requests_before = stats->requests;
  const unsigned cap = std::min<unsigned>(ring.entries(), static_cast<unsigned>(depth));
  size_t next = 0;
  unsigned in_flight = 0;
  while (next < requests.size() || in_flight > 0) {
    while (next < requests.size() && in_flight < cap) {
      const Request& q = requests[next];
      ring.queue_read(fd, scratch.p, static_cast<unsigned>(q.length), q.offset, next);
      ++next;
      ++in_flight;
      ++stats->requests;
      stats->bytes_requested += q.length;
    }
    if (!ring.enter(1)) {
      // Reads still in flight may yet write to the scratch: it must outlive
      // them, and nothing here can wait for them any more.
      if (in_flight > 0) scratch.p = nullptr;
      return false;
    }
    in_flight -= ring.reap([stats, map, &requests](uint64_t tag, int result) {
      if (result < 0) ++stats->failed_requests;
      if (result > 0) stats->bytes_read += result;
      if (result > 0 && map != nullptr && tag < requests.size())
        map_read_pages(*map, requests[tag].offset, result);
    });
  }
  // A kernel that has the ring but not its read operation refuses every
  // read: the fallback serves then.
  return stats->failed_requests - failed_before < stats->requests - requests_before;
}

#endif  // TARNWICK_HAVE_IO_URING

// Waits for the requests by reading them (into a scratch buffer: only the
// page cache is wanted); a read fails with an error where a touch of the
// mapping would kill the process (a truncated file, an I/O error).
void read_each(int fd, const std::vector<Request>& requests, int64_t max_request,
                     PrefetchStats* stats, const View* map = nullptr) {
  Scratch scratch(max_request);
  if (scratch.p == nullptr) return;
  for (const Request& q : requests) {
    ++stats->requests;
    stats->bytes_requested += q.length;
    int64_t done = 0;
    while (done < q.length) {
      const ssize_t r = pread(fd, scratch.p, static_cast<size_t>(q.length - done),
                              q.offset + done);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) {
        if (r < 0) ++stats->failed_requests;
        break;
      }
      stats->bytes_read += r;
      if (map != nullptr) map_read_pages(*map, q.offset + done, r);
      done += r;
    }
  }
}

// readahead(2) queues each run's reads without waiting for them, so that
// many are in flight at once; reading the runs afterwards waits for them
// and reads again only what readahead dropped, and maps each run's pages
// while later runs are still being read.
void read_with_readahead(int fd, const std::vector<Request>& requests, int64_t max_request,
                         PrefetchStats* stats, const View& map) {
  for (const Request& q : requests)
    if (readahead(fd, q.offset, static_cast<size_t>(q.length)) != 0) ++stats->failed_requests;
  read_each(fd, requests, max_request, stats, &map);
}

// A dense span made resident and mapped in one step per run: the kernel
// reads it in order with its read-ahead, into large folios, and maps them
// as it goes.  Measured on a virtio disk, 610 MiB evicted: 132 ms, against
// 160-220 ms for reads of 1-8 MiB into a scratch buffer (a copy of each
// page, and the gather's faults after) and 164 ms for a plain sequential
// read; in 16 MiB pieces by 4 threads at once it took 300 ms, each
// stream's read-ahead starting small again.  A span beyond half the
// machine's memory is left to the gather's faults, which go in order for an
// ordered selection: read at once, its first pages would be evicted before
// the gather reached them, and read twice.  False when the kernel has no MADV_POPULATE_READ (before 5.14):
// the reads serve then.
constexpr uintptr_t kHuge = 2 << 20;

// The few resident pages inside a dense span that is read afresh: a file's
// metadata, read page by page when it was opened (a batch's header before
// each batch's buffers), or the pages of an earlier sparse take.  Each is a
// small folio in the page cache, and the kernel's read-ahead over the span
// restarts with small folios after each one it meets: measured on a virtio
// disk, 610 MiB in 40 batches evicted, the span's populate took 300-360 ms
// after the reader's open (42 pages resident), 130 ms with those 42 pages
// dropped first (0.17 MiB read again) -- and page faults took 270-330 ms.
// Dropping leaves alone a page that is mapped anywhere, or dirty: the read
// then skips over it as before.  One call per joined run that holds
// islands, over all of it (its other pages are missing): a call per island
// cost 10 ms for the 4,000 gaps of a 96 MiB file of seven columns.
void drop_islands(int fd, int64_t page, const std::vector<PageRun>& joined,
                  const std::vector<PageRun>& islands) {
  size_t i = 0;
  for (const PageRun& r : joined) {
    bool holds = false;
    for (; i < islands.size() && islands[i].first < r.first + r.count; ++i) holds = true;
    if (holds) posix_fadvise(fd, r.first * page, r.count * page, POSIX_FADV_DONTNEED);
  }
}

bool populate(const View& v, const std::vector<PageRun>& runs, PrefetchStats* stats) {
#ifdef MADV_POPULATE_READ
  int64_t pages = 0;
  for (const PageRun& r : runs) pages += r.count;
  const int64_t memory = sysconf(_SC_PHYS_PAGES) * sysconf(_SC_PAGESIZE);
  if (memory > 0 && pages * v.page > memory / 2) {
    stats->method = Method::kNone;
    return true;
  }
  const uintptr_t lo = v.lo / v.page * v.page;
  const uintptr_t hi = (v.hi + v.page - 1) / v.page * v.page;
  bool first = true;
  for (const PageRun& r : runs) {
    // From a 2 MiB boundary: a run that starts past the file's first
    // (resident) page would otherwise keep every huge page of it from
    // being mapped whole.
    const uintptr_t a =
        std::max(reinterpret_cast<uintptr_t>(v.at(r.first)) & ~(kHuge - 1), lo);
    const uintptr_t e = std::min(reinterpret_cast<uintptr_t>(v.at(r.first + r.count)), hi);
    if (e <= a) continue;
    void* p = reinterpret_cast<void*>(a);
    // A sparse take of the mapping before left random advice, which turns
    // the read-ahead off.
    madvise(p, e - a, MADV_NORMAL);
    if (madvise(p, e - a, MADV_POPULATE_READ) != 0) {
      if (errno == EINVAL && first) return false;
      // EFAULT, EIO: a page a fault would have died on; the gather's
      // checks of the file come first.
      ++stats->failed_requests;
    }
    first = false;
    ++stats->requests;
    stats->bytes_requested += static_cast<int64_t>(e - a);
  }
  stats->method = Method::kSequential;
  return true;
#else
  (void)v;
  (void)runs;
  (void)stats;
  return false;
#endif
}

bool make_view(const MappedFile& f, View* v) {
  const int64_t page = page_size();
  const auto addr = reinterpret_cast<uintptr_t>(f.address);
  if (f.length <= 0 || f.file_offset < 0) return false;
  if ((addr - static_cast<uintptr_t>(f.file_offset)) % static_cast<uintptr_t>(page) != 0)
    return false;
  v->page = page;
  v->base = addr - static_cast<uintptr_t>(f.file_offset);
  v->first_page = f.file_offset / page;
  v->end_page = (f.file_offset + f.length - 1) / page + 1;
  v->lo = addr;
  v->hi = addr + static_cast<uintptr_t>(f.length);
  return true;
}

// The plan's runs inside [first, end), or false when one leaves the mapping.
bool clip_runs(const PagePlan& plan, const View& v, int64_t first, int64_t end,
               std::vector<PageRun>* out) {
  for (const PageRun& r : plan.runs) {
    const int64_t a = std::max(r.first, first), b = std::min(r.first + r.count, end);
    if (a >= b) continue;
    if (a < v.first_page || b > v.end_page) return false;
    out->push_back({a, b - a});
  }
  return true;
}

}  // namespace

bool wholly_resident(const MappedFile& file) {
  View v;
  if (file.length <= 0) return true;
  if (!make_view(file, &v)) return false;
  std::vector<unsigned char> vec;
  for (int64_t p = v.first_page; p < v.end_page; p += kResidencyChunk) {
    const int64_t n = std::min(kResidencyChunk, v.end_page - p);
    vec.assign(static_cast<size_t>(n), 0);
    if (mincore(v.at(p), static_cast<size_t>(n * v.page), vec.data()) != 0) return false;
    for (unsigned char b : vec)
      if (!(b & 1)) return false;
  }
  return true;
}

int64_t will_need(const MappedFile& file, const PagePlan& plan) {
  View v;
  if (!make_view(file, &v)) return 0;
  int64_t asked = 0;
  for (const PageRun& r : plan.runs) {
    const int64_t a = std::max(r.first, v.first_page), b = std::min(r.first + r.count, v.end_page);
    if (a >= b) continue;
    const uintptr_t lo = std::max(reinterpret_cast<uintptr_t>(v.at(a)), v.lo / v.page * v.page);
    const uintptr_t hi = std::min(reinterpret_cast<uintptr_t>(v.at(b)),
                                  (v.hi + v.page - 1) / v.page * v.page);
    if (hi > lo && madvise(reinterpret_cast<void*>(lo), hi - lo, MADV_WILLNEED) == 0) ++asked;
  }
  return asked;
}

int64_t resident_pages(const MappedFile& file, const PagePlan& plan) {
  View v;
  if (!make_view(file, &v)) return plan.runs.empty() ? 0 : -1;
  std::vector<PageRun> runs, missing;
  if (!clip_runs(plan, v, 0, kMax, &runs)) return -1;
  int64_t resident = 0;
  if (!missing_runs(v, runs, &missing, &resident)) return -1;
  return resident;
}

int prefetch(const MappedFile& file, const PagePlan& plan, const PrefetchOptions& options,
             PrefetchStats* stats) {
  *stats = PrefetchStats{};
  if (plan.runs.empty()) return kPrefetchOk;
  View v;
  if (file.length <= 0 || file.file_offset < 0) return kPrefetchOutsideMapping;
  if (!make_view(file, &v)) return kPrefetchMisaligned;
  const bool windowed = options.window_end > options.window_first;
  std::vector<PageRun> runs;
  if (!clip_runs(plan, v, windowed ? options.window_first : 0, windowed ? options.window_end : kMax,
                 &runs))
    return kPrefetchOutsideMapping;
  if (runs.empty()) return kPrefetchOk;
  int64_t pages = 0;
  for (const PageRun& r : runs) pages += r.count;
  stats->pages = pages;
  const int64_t span = runs.back().first + runs.back().count - runs.front().first;
  Policy policy = options.policy;
  // A span within one sparse read is read alike either way.
  if (policy == Policy::kAuto)
    policy = span * v.page > options.sparse_request &&
                     static_cast<double>(pages) >= options.dense_share * static_cast<double>(span)
                 ? Policy::kDense
                 : Policy::kSparse;
  stats->policy = policy;

  std::vector<PageRun> missing;
  const int64_t k = options.probe_runs;
  bool probed_cold = false;
  if (k > 0 && static_cast<int64_t>(runs.size()) > k) {
    std::vector<PageRun> probe, probe_missing;
    for (int64_t i = 0; i < k; ++i)
      probe.push_back(runs[static_cast<size_t>(i * (static_cast<int64_t>(runs.size()) - 1) /
                                               std::max<int64_t>(k - 1, 1))]);
    if (!missing_runs(v, probe, &probe_missing, &stats->resident_before))
      return kPrefetchNoResidency;
    probed_cold = stats->resident_before == 0;
  }
  if (probed_cold) {
    missing = runs;
  } else {
    stats->resident_before = 0;
    if (!missing_runs(v, runs, &missing, &stats->resident_before)) return kPrefetchNoResidency;
  }
  if (missing.empty()) return kPrefetchOk;

  const bool dense = policy == Policy::kDense;
  std::vector<Request> requests;
  if (dense) {
    // Reading a few resident pages again keeps the reads large.
    std::vector<PageRun> islands;
    const std::vector<PageRun> joined = join_runs(missing, options.dense_gap_pages, &islands);
    drop_islands(file.fd, v.page, joined, islands);
    if (populate(v, joined, stats)) return kPrefetchOk;
    split_requests(joined, v.page, options.dense_request, &requests);
  } else {
    // Later faults on pages not read here (evicted meanwhile) read that
    // page alone, not megabytes around it.
    const uintptr_t lo = v.lo / v.page * v.page;
    madvise(reinterpret_cast<void*>(lo), v.hi - lo, MADV_RANDOM);
    split_requests(join_runs(missing, options.sparse_gap_pages), v.page,
                   options.sparse_request, &requests);
  }

  if (!regular_file(file.fd)) {
    // Left to the gather's faults, which read the mapping's own file.
    stats->requests = stats->failed_requests = static_cast<int64_t>(requests.size());
    return kPrefetchOk;
  }

  // Sparse: random advice, so that every read reads exactly its pages.
  // Dense: the kernel's own read-ahead over the span, which fills the page
  // cache with large folios (huge pages for the mapping later), and reads
  // at most one read-ahead window past the span's end.
  const int own = reopen(file.fd, dense ? POSIX_FADV_SEQUENTIAL : POSIX_FADV_RANDOM);
  const int fd = own >= 0 ? own : file.fd;
  const int64_t request_size = dense ? options.dense_request : options.sparse_request;
  bool done = false;
#ifdef TARNWICK_HAVE_IO_URING
  // Through the caller's descriptor a read would read ahead of itself.  A
  // dense span goes in order: measured, plain reads with the kernel's
  // read-ahead beat large reads in flight through the ring (600 against
  // 790 ms for 610 MiB).
  if (!dense && options.allow_io_uring && own >= 0 && !fallback_forced()) {
    PrefetchStats ring_stats = *stats;
    if (read_with_ring(fd, requests, std::max(options.queue_depth, 1), request_size,
                       &ring_stats, &v)) {
      *stats = ring_stats;
      stats->method = Method::kIoUring;
      done = true;
    }
  }
#endif
  if (!done && dense) {
    // readahead(2) would fill the cache with small pages only.
    read_each(fd, requests, request_size, stats);
    stats->method = Method::kSequential;
  } else if (!done) {
    read_with_readahead(fd, requests, request_size, stats, v);
    stats->method = Method::kReadahead;
  }
  if (own >= 0) close(own);
  return kPrefetchOk;
}

int64_t read_at(int fd, const int64_t* offsets, int64_t n, int64_t size, int depth,
                bool* used_ring) {
  *used_ring = false;
  if (!regular_file(fd)) return -1;
  std::vector<Request> requests(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; ++i) requests[i] = {offsets[i], size};
  PrefetchStats stats;
#ifdef TARNWICK_HAVE_IO_URING
  if (!fallback_forced() && read_with_ring(fd, requests, std::max(depth, 1), size, &stats)) {
    *used_ring = true;
    return stats.failed_requests ? -1 : stats.bytes_read;
  }
  stats = PrefetchStats{};
#endif
  (void)depth;  // one at a time without the ring
  read_each(fd, requests, size, &stats);
  return stats.failed_requests ? -1 : stats.bytes_read;
}

bool io_uring_usable() {
#ifdef TARNWICK_HAVE_IO_URING
  Ring ring(1);
  return ring.ok();
#else
  return false;
#endif
}

}  // namespace tarnwick::page_io
