// Page plans against a set of pages built one range at a time, and
// prefetches of an evicted file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <algorithm>
#include <vector>

#include "tarnwick/page_io.h"

namespace pio = tarnwick::page_io;

namespace {

// Checks page plans, which are lists of page runs, against page sets worked out separately, then
// prefetches such plans from a real file and asks which pages are in memory. The helper here
// expands runs into single pages in plan order, so comparing with a sorted list also checks the
// order. The prefetch tests write a temporary file, map it, evict it, prefetch, and then query
// residency. Eviction has to come before each prefetch that is meant to read, since earlier reads
// leave pages cached.
std::vector<int64_t> pages_of(const pio::PagePlan& plan) {
  std::vector<int64_t> out;
  for (const pio::PageRun& r : plan.runs)
    for (int64_t p = r.first; p < r.first + r.count; ++p) out.push_back(p);
  return out;
}

// Requires runs to be non-empty, ascending and separated by at least one page. Runs {0, 2} and {2,
// 1} fail because they touch and belong in one run; {0, 2} and {3, 1} pass.
void expect_runs_normal(const pio::PagePlan& plan) {
  int64_t sum = 0;
  for (size_t i = 0; i < plan.runs.size(); ++i) {
    EXPECT_GT(plan.runs[i].count, 0);
    if (i > 0) {
      EXPECT_GT(plan.runs[i].first, plan.runs[i - 1].first + plan.runs[i - 1].count);
    }
    sum += plan.runs[i].count;
  }
  EXPECT_EQ(sum, plan.pages);
}

}  // namespace

// Small spans (a bitmap), spans far larger than the positions (sorted
// pairs), each also with selections large enough to be planned by a team.
TEST(PagePlan, PositionsMatchAPageSet) {
  const int64_t page = pio::page_size();
  struct Case {
    int64_t n, n_elements, width, offset;
  };
  for (const Case c : {Case{1, 1, 8, 0}, Case{100, 5000, 8, 13}, Case{40, int64_t{1} << 40, 24, 7},
                       Case{200000, 30000000, 8, 4096}, Case{100000, int64_t{1} << 38, 16, 0},
                       Case{3 << 20, 40000000, 8, 64}}) {
    std::mt19937_64 rng(static_cast<uint64_t>(c.n));
    std::vector<int64_t> pos(static_cast<size_t>(c.n));
    std::vector<int64_t> model;
    for (int64_t& p : pos) {
      p = static_cast<int64_t>(rng() % static_cast<uint64_t>(c.n_elements));
      // hi is exclusive, hence hi - 1 in the loop below: an element ending exactly on a page
      // boundary must not claim the next page. With 4096-byte pages, offset 7 and width 24,
      // position 170 covers bytes 4087 to 4110 and so needs pages 0 and 1.
      const int64_t lo = c.offset + p * c.width, hi = lo + c.width;
      for (int64_t q = lo / page; q <= (hi - 1) / page; ++q) model.push_back(q);
    }
    std::sort(model.begin(), model.end());
    model.erase(std::unique(model.begin(), model.end()), model.end());
    pio::PagePlan plan;
    pio::PlanRefusal refusal;
    ASSERT_EQ(pio::plan_positions({c.offset, c.n_elements, c.width}, pos.data(), c.n, &plan,
                                  &refusal),
              pio::kPlanOk);
    expect_runs_normal(plan);
    EXPECT_EQ(pages_of(plan), model) << c.n;
  }
}

TEST(PagePlan, RefusesTheFirstBadPosition) {
  // Large enough for a team: the first bad position, not the first a
  // thread meets.
  std::vector<int64_t> pos(5 << 20, 5);
  pos[4 << 20] = -3;
  // Valid positions end at 999, so this tests the upper bound while the -3 far behind it tests the
  // lower one. The smaller index must be reported whichever thread finishes first.
  pos[70001] = 1000;  // == n_elements
  pio::PagePlan plan;
  pio::PlanRefusal refusal;
  EXPECT_EQ(pio::plan_positions({0, 1000, 8}, pos.data(), static_cast<int64_t>(pos.size()), &plan,
                                &refusal),
            pio::kPlanPositionOutside);
  EXPECT_EQ(refusal.index, 70001);
  EXPECT_EQ(refusal.value, 1000);
}

TEST(PagePlan, OffsetDataAndDamage) {
  const int64_t page = pio::page_size();
  const std::vector<int32_t> offsets = {0, 10, 10, 5000, 20000, 20001};
  const std::vector<int64_t> pos = {3, 1, 0, 4};
  pio::PagePlan plan;
  pio::PlanRefusal refusal;
  // Data starts 4 bytes before the end of page 0, so even the 10-byte row 0 crosses a page. With
  // 4096-byte pages row 3 starts at byte 5000 + 4092 = 9092, in page 2.
  ASSERT_EQ(pio::plan_offset_data({0, 5, 4}, offsets.data(), page - 4, 20001, pos.data(), 4,
                                  &plan, &refusal),
            pio::kPlanOk);
  // Row 0: bytes [page-4, page+6) -> pages 0, 1; row 1 empty; row 3: [5000+page-4,
  // 20000+page-4) -> pages 2..5; row 4: one byte in page 5.
  EXPECT_EQ(pages_of(plan), (std::vector<int64_t>{0, 1, 2, 3, 4, 5}));
  const std::vector<int32_t> damaged = {0, 10, 9};
  const std::vector<int64_t> one = {1};
  EXPECT_EQ(pio::plan_offset_data({0, 2, 4}, damaged.data(), 0, 100, one.data(), 1, &plan,
                                  &refusal),
            pio::kPlanOffsetsDamaged);
  // The value is the row whose offsets decrease (10, then 9), not its place in the selection,
  // which is 0.
  EXPECT_EQ(refusal.value, 1);
}

namespace {

struct TempFile {
  std::string path;
  int fd = -1;
  int64_t size;
  explicit TempFile(int64_t bytes) : size(bytes) {
    char name[] = "/var/tmp/tarnwick-page-io-XXXXXX";
    fd = mkstemp(name);
    path = name;
    std::vector<uint8_t> chunk(1 << 20, 7);
    // Writes whole 1 MiB chunks, so the requested size must be a multiple of 1 MiB for the file
    // length to equal size.
    for (int64_t off = 0; off < bytes; off += static_cast<int64_t>(chunk.size()))
      EXPECT_EQ(pwrite(fd, chunk.data(), chunk.size(), off), static_cast<ssize_t>(chunk.size()));
    // Dirty pages are not dropped by POSIX_FADV_DONTNEED, so the data must reach storage before
    // evict() can have an effect.
    fsync(fd);
  }
  void evict() const { posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED); }
  ~TempFile() {
    close(fd);
    unlink(path.c_str());
  }
};

}  // namespace

TEST(Prefetch, LeavesThePlannedPagesResident) {
  const int64_t page = pio::page_size();
  TempFile file(16 << 20);
  void* map = mmap(nullptr, static_cast<size_t>(file.size), PROT_READ, MAP_SHARED, file.fd, 0);
  ASSERT_NE(map, MAP_FAILED);
  const pio::MappedFile mapped{static_cast<const uint8_t*>(map), file.size, 0, file.fd};
  std::vector<int64_t> pos;
  // A step of 7919 eight-byte elements is 63352 bytes, about 15 pages of 4096 bytes, which gives
  // isolated single-page runs.
  for (int64_t p = 3; p < file.size / 8; p += 7919) pos.push_back(p);
  pio::PagePlan plan;
  pio::PlanRefusal refusal;
  ASSERT_EQ(pio::plan_positions({0, file.size / 8, 8}, pos.data(),
                                static_cast<int64_t>(pos.size()), &plan, &refusal),
            pio::kPlanOk);
  for (const bool ring : {true, false}) {
    file.evict();
    pio::PrefetchOptions options;
    options.allow_io_uring = ring;
    pio::PrefetchStats stats;
    ASSERT_EQ(pio::prefetch(mapped, plan, options, &stats), pio::kPrefetchOk);
    EXPECT_EQ(stats.policy, pio::Policy::kSparse);
    EXPECT_EQ(stats.failed_requests, 0);
    // A file system that keeps files in memory (tmpfs) has nothing to read.
    if (!ring && stats.resident_before < stats.pages) {
      EXPECT_EQ(stats.method, pio::Method::kReadahead);
    }
    EXPECT_EQ(pio::resident_pages(mapped, plan), plan.pages) << ring;
    EXPECT_LE(stats.bytes_requested, plan.pages * page);
  }
  // A plan past the mapping is refused before anything is read.
  pio::PagePlan outside;
  // Pages count from 0, so file.size / page is the first one past the mapping.
  outside.runs.push_back({file.size / page, 1});
  outside.pages = 1;
  pio::PrefetchStats stats;
  EXPECT_EQ(pio::prefetch(mapped, outside, {}, &stats), pio::kPrefetchOutsideMapping);
  munmap(map, static_cast<size_t>(file.size));
}

// The whole-file check against a page-by-page count, evicted and read.
TEST(Prefetch, WhollyResidentAgreesWithTheCount) {
  const int64_t page = pio::page_size();
  TempFile file(8 << 20);
  void* map = mmap(nullptr, static_cast<size_t>(file.size), PROT_READ, MAP_SHARED, file.fd, 0);
  ASSERT_NE(map, MAP_FAILED);
  const pio::MappedFile mapped{static_cast<const uint8_t*>(map), file.size, 0, file.fd};
  pio::PagePlan all;
  all.runs.push_back({0, file.size / page});
  all.pages = file.size / page;
  file.evict();
  // Eviction is only advice and may leave pages cached, so the two answers are compared with each
  // other and neither outcome is assumed.
  EXPECT_EQ(pio::wholly_resident(mapped), pio::resident_pages(mapped, all) == all.pages);
  pio::PrefetchOptions options;
  options.policy = pio::Policy::kDense;
  pio::PrefetchStats stats;
  ASSERT_EQ(pio::prefetch(mapped, all, options, &stats), pio::kPrefetchOk);
  EXPECT_TRUE(pio::wholly_resident(mapped));
  munmap(map, static_cast<size_t>(file.size));
}
