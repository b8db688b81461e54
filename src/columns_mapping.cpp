// File mappings of the reader: read-only, 2 MiB-aligned, huge pages advised.
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>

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

}  // namespace tarnwick::columns
