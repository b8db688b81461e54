// File mappings of the reader: read-only, 2 MiB-aligned, huge pages advised.
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include "tarnwick/internal/columns.h"

namespace tarnwick::columns {

namespace {
int64_t page_size() { return sysconf(_SC_PAGESIZE); }
int64_t round_up(int64_t v, int64_t to) { return (v + to - 1) / to * to; }
}  // namespace

int map_file(int fd, int64_t size, const uint8_t** base) {
  *base = nullptr;
  if (size <= 0) return 0;
  // Over-reserve an inaccessible region, place the file at its first aligned
  // address, and give back the slack on both sides.
  const int64_t length = round_up(size, page_size());
  const int64_t reserve = length + kMappingAlignment;
  void* region = mmap(nullptr, static_cast<size_t>(reserve), PROT_NONE,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (region == MAP_FAILED) return errno;
  const auto start = reinterpret_cast<uintptr_t>(region);
  const uintptr_t aligned = round_up(static_cast<int64_t>(start), kMappingAlignment);
  void* mapped = mmap(reinterpret_cast<void*>(aligned), static_cast<size_t>(size), PROT_READ,
                      MAP_SHARED | MAP_FIXED, fd, 0);
  if (mapped == MAP_FAILED) {
    const int error = errno;
    munmap(region, static_cast<size_t>(reserve));
    return error;
  }
  if (aligned > start) munmap(region, aligned - start);
  const uintptr_t end = aligned + static_cast<uintptr_t>(length);
  const uintptr_t reserve_end = start + static_cast<uintptr_t>(reserve);
  if (reserve_end > end) munmap(reinterpret_cast<void*>(end), reserve_end - end);
  // Advice only: a kernel without file huge pages keeps 4 KiB pages.
  madvise(mapped, static_cast<size_t>(size), MADV_HUGEPAGE);
  *base = static_cast<const uint8_t*>(mapped);
  return 0;
}

void unmap_file(const uint8_t* base, int64_t size) {
  if (base != nullptr && size > 0)
    munmap(const_cast<uint8_t*>(base), static_cast<size_t>(round_up(size, page_size())));
}

int advise_metadata(int fd, const uint8_t* base, int64_t size, bool metadata) {
  if (base == nullptr || size <= 0) return 0;
  void* p = const_cast<uint8_t*>(base);
  const auto n = static_cast<size_t>(size);
  if (metadata)
    return madvise(p, n, MADV_NOHUGEPAGE) == 0 && madvise(p, n, MADV_RANDOM) == 0 ? 0 : errno;
  // MAP_FIXED replaces the old mapping in one step; the new one starts with
  // default advice (read-around on) and no page tables.
  if (mmap(p, n, PROT_READ, MAP_SHARED | MAP_FIXED, fd, 0) == MAP_FAILED) return errno;
  madvise(p, n, MADV_HUGEPAGE);
  return 0;
}

#ifndef MADV_COLLAPSE
#define MADV_COLLAPSE 25
#endif

struct HugePageWork {
  std::vector<const uint8_t*> bases;
  std::vector<int64_t> sizes;
  pid_t owner = 0;
  std::atomic<bool> stop{false};
  std::atomic<int64_t> done{0};
  std::thread thread;

  // False once the kernel refuses the call for good.
  bool collapse(const uint8_t* base, int64_t size) {
    constexpr int64_t kExtent = kMappingAlignment;
    unsigned char resident[kExtent / 4096];
    for (int64_t at = 0; at + kExtent <= size; at += kExtent) {
      if (stop.load(std::memory_order_relaxed)) return false;
      void* p = const_cast<uint8_t*>(base + at);
      if (mincore(p, static_cast<size_t>(kExtent), resident) != 0) return true;
      bool whole = true;
      for (unsigned char r : resident) whole &= (r & 1) != 0;
      if (!whole) continue;
      if (madvise(p, static_cast<size_t>(kExtent), MADV_COLLAPSE) == 0) {
        done.fetch_add(kExtent, std::memory_order_relaxed);
        continue;
      }
      // EAGAIN (a page locked or under writeback) and ENOMEM (no free huge
      // page just now) leave the extent as it was; anything else (EINVAL:
      // no such advice, or huge pages refused for the mapping) ends the work.
      if (errno != EAGAIN && errno != ENOMEM) return false;
    }
    return true;
  }

  void run() {
    // Below every take's threads: the work only pays off in later takes.
    setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), 19);
    for (size_t k = 0; k < bases.size(); ++k)
      if (!collapse(bases[k], sizes[k])) return;
  }
};

HugePageWork* start_huge_pages(const uint8_t* const* bases, const int64_t* sizes, int64_t n) {
  // The extents a resident check covers are of 4 KiB pages (a larger base
  // page would need a larger check).
  if (n <= 0 || page_size() != 4096) return nullptr;
  auto* work = new (std::nothrow) HugePageWork;
  if (work == nullptr) return nullptr;
  try {
    for (int64_t k = 0; k < n; ++k)
      if (bases[k] != nullptr && sizes[k] >= kMappingAlignment) {
        work->bases.push_back(bases[k]);
        work->sizes.push_back(sizes[k]);
      }
    if (work->bases.empty()) {
      delete work;
      return nullptr;
    }
    work->owner = getpid();
    work->thread = std::thread([work] { work->run(); });
  } catch (const std::exception&) {  // no memory, or no thread
    delete work;
    return nullptr;
  }
  return work;
}

int64_t huge_pages_done(HugePageWork* work, bool wait) {
  if (work == nullptr) return 0;
  if (wait && work->owner == getpid() && work->thread.joinable()) work->thread.join();
  return work->done.load(std::memory_order_relaxed);
}

void stop_huge_pages(HugePageWork* work) {
  if (work == nullptr) return;
  // A forked child has no such thread: neither join nor destroy it.
  if (work->owner != getpid()) return;
  work->stop.store(true, std::memory_order_relaxed);
  if (work->thread.joinable()) work->thread.join();
  delete work;
}

}  // namespace tarnwick::columns
