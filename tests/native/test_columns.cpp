// Column kernels against plain loops over hand-made runs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <numeric>
#include <random>
#include <vector>

#include "tarnwick/internal/columns.h"

namespace tc = tarnwick::columns;

namespace {

// Addresses travel as int64_t so that a caller can turn one into a bit address by multiplying by 8
// and adding a bit offset, and can pass -1 where a batch has no bitmap.
int64_t addr(const void* p) { return static_cast<int64_t>(reinterpret_cast<uintptr_t>(p)); }

// Three batches of 5, 0 and 7 rows: origins 0, 5, 5.
struct Table {
  // One entry more than there are batches: batch b holds rows starts[b] up to but not including
  // starts[b + 1]. The repeated 5 makes batch 1 empty, so row 5 belongs to batch 2.
  std::vector<int64_t> starts{0, 5, 5, 12};
  // Must stay equal to the differences of starts, since the kernels get the two arrays separately.
  std::vector<int64_t> length{5, 0, 7};
};

// The batches of rows (no jobs): bins only.
int locate_rows(const int64_t* starts, int64_t n_batches, const int64_t* rows, int64_t n,
                int32_t* bins, tc::Refusal* r) {
  // With a null job list and a job count of 0 the walk still has to write the bins. The 0 and -1
  // after bins are the thread count and the look-ahead distance.
  return tc::take_rows({starts, n_batches}, rows, n, nullptr, 0, bins, 0, -1, r);
}

// One job at caller-resolved positions.
int take_one(tc::Job& job, const tc::Positions& p, int64_t n_batches, tc::Refusal* r) {
  // Holds one entry per position and is dropped on return, so callers judge the result by the
  // job's buffers, its count and the refusal.
  std::vector<int32_t> bins(p.n);
  return tc::take_positions(p, n_batches, &job, 1, bins.data(), 0, -1, r);
}

// The two nulls are the extent and starts fields, which offsets jobs fill. The job borrows the
// pointers in runs and out, so their buffers must outlive it.
tc::Job fixed_job(const tc::Runs& runs, int64_t width, void* out) {
  return {tc::kFixedJob, int32_t(width), runs, nullptr, out, nullptr, 0};
}

// Here width is the size of one offset in bytes, 4 for int32_t. For n positions out needs n + 1
// entries and starts needs n; after the call count holds the total length of the selected values.
tc::Job offsets_job(const tc::Runs& runs, int width, const int64_t* extent, void* out,
                    int64_t* starts) {
  return {tc::kOffsetsJob, width, runs, extent, out, starts, 0};
}

}  // namespace

TEST(ColumnsLocate, BinsEveryRowAndRefusesTheFirstOutside) {
  Table t;
  // Holds both edges of the filled batches (0 and 4, 5 and 11), repeats and steps backwards, so
  // the lookup can't lean on rows being sorted or unique.
  std::vector<int64_t> rows{11, 0, 4, 5, 5, 6, 11, 3};
  std::vector<int32_t> bins(rows.size());
  tc::Refusal r;
  ASSERT_EQ(locate_rows(t.starts.data(), 3, rows.data(), rows.size(), bins.data(), &r), 0);
  // Row 4 is the last of batch 0 and goes to bin 0; row 5 goes to bin 2, because batch 1 spans 5
  // to 5 and can hold nothing.
  EXPECT_EQ(bins, (std::vector<int32_t>{2, 0, 0, 2, 2, 2, 2, 0}));
  // 12 equals the last start, one past the table's final row 11. The next position is made bad
  // too, so the refusal must name the earlier of two bad rows.
  rows[5] = 12;
  rows[6] = -1;
  EXPECT_EQ(locate_rows(t.starts.data(), 3, rows.data(), rows.size(), bins.data(), &r),
            tarnwick::kOutOfRange);
  EXPECT_EQ(r.position, 5);
  EXPECT_EQ(r.reason, tc::kBadRow);
  // A block ending at a row past the table: refused, and found without a
  // read past the starts.
  rows = {3, 12};
  EXPECT_EQ(locate_rows(t.starts.data(), 3, rows.data(), rows.size(), bins.data(), &r),
            tarnwick::kOutOfRange);
  // Row 3 at position 0 is valid, so the refusal belongs to the 12 behind it.
  EXPECT_EQ(r.position, 1);
}

TEST(ColumnsLocate, LargeRandomSelectionMatchesSearch) {
  std::mt19937_64 gen(7);
  std::vector<int64_t> starts{0};
  // Batches get 0 to 399 rows, so empty ones can turn up between filled ones and repeat a start.
  for (int b = 0; b < 3000; ++b) starts.push_back(starts.back() + int64_t(gen() % 400));
  const int64_t total = starts.back();
  std::vector<int64_t> rows(400000);
  for (auto& x : rows) x = int64_t(gen() % uint64_t(total));
  std::sort(rows.begin(), rows.begin() + 100000);  // a sorted stretch, then random rows
  std::vector<int32_t> bins(rows.size());
  tc::Refusal r;
  ASSERT_EQ(locate_rows(starts.data(), 3000, rows.data(), rows.size(), bins.data(), &r), 0);
  for (size_t i = 0; i < rows.size(); ++i) {
    const int32_t b = bins[i];
    // The half-open test leaves no choice of bin: an empty batch has equal bounds and can't
    // satisfy it, so the batch that really holds the row is the one that passes.
    ASSERT_TRUE(starts[b] <= rows[i] && rows[i] < starts[b + 1]) << i;
  }
}

TEST(ColumnsFixed, EveryWidthCopiesItsElements) {
  Table t;
  // Mixes powers of two with 3, so an element size without a matching integer type is covered as
  // well.
  for (int64_t width : {1, 2, 3, 4, 8, 16, 32}) {
    std::vector<std::vector<uint8_t>> data;
    std::vector<int64_t> address;
    for (int64_t n : t.length) {
      data.emplace_back(n * width);
      // data.size() already counts the new run, so the three seeds are 50, 100 and 150. Bytes wrap
      // at 256, and the different seeds make a read from the wrong batch show.
      std::iota(data.back().begin(), data.back().end(), uint8_t(data.size() * 50));
      // The address stays good while data grows: moving an inner vector keeps its heap buffer.
      address.push_back(addr(data.back().data()));
    }
    const tc::Runs runs{address.data(), t.length.data(), 3};
    std::vector<int64_t> rows{11, 0, 4, 5};
    std::vector<int32_t> bins{2, 0, 0, 2};
    // Passing the starts as origins makes rows table rows: the kernel has to subtract the batch's
    // origin, so row 11 in bin 2 becomes element 11 - 5 = 6, the last of that run's 7.
    const tc::Positions p{bins.data(), rows.data(), t.starts.data(), 4};
    std::vector<uint8_t> out(4 * width);
    tc::Refusal r;
    tc::Job job = fixed_job(runs, width, out.data());
    ASSERT_EQ(take_one(job, p, 3, &r), 0) << width;
    for (int i = 0; i < 4; ++i) {
      const int64_t b = bins[i], x = rows[i] - t.starts[b];
      for (int64_t k = 0; k < width; ++k) ASSERT_EQ(out[i * width + k], data[b][x * width + k]);
    }
    // Bin 0 itself is valid, but 5 - 0 = 5 is not below that run's length of 5, so the row is
    // blamed and not the bin.
    bins[3] = 0;  // row 5 is not in batch 0
    EXPECT_EQ(take_one(job, p, 3, &r), tarnwick::kOutOfRange);
    EXPECT_EQ(r.position, 3);
    EXPECT_EQ(r.reason, tc::kBadRow);
    // With 3 batches the largest valid bin is 2. A bad bin must be caught before it is used to
    // look up an origin or a length, hence its own reason.
    bins[3] = 7;
    EXPECT_EQ(take_one(job, p, 3, &r), tarnwick::kOutOfRange);
    EXPECT_EQ(r.reason, tc::kBadBin);
  }
}

TEST(ColumnsBits, PacksBitsAtAnyOffsetAndCountsZeros) {
  std::mt19937_64 gen(3);
  // Batch 0: 100 bits from bit offset 3; batch 1: no bitmap; batch 2: 70 bits.
  std::vector<uint8_t> b0(14), b2(9);
  // Batch 0 needs 3 + 100 = 103 bits, which fit in its 14 bytes; batch 2 needs 70 bits, which fit
  // in 9.
  for (auto& v : b0) v = uint8_t(gen());
  for (auto& v : b2) v = uint8_t(gen());
  std::vector<int64_t> length{100, 40, 70};
  // These are bit addresses: byte address times 8 plus the bit offset. The -1 marks a batch
  // without a bitmap, whose rows all read as 1.
  std::vector<int64_t> address{addr(b0.data()) * 8 + 3, -1, addr(b2.data()) * 8};
  const tc::Runs runs{address.data(), length.data(), 3};
  std::vector<int64_t> rows;
  std::vector<int32_t> bins;
  for (int i = 0; i < 1000; ++i) {
    const int b = int(gen() % 3);
    bins.push_back(b);
    // Rows are drawn within their batch's length, and the null origin passed below tells the
    // kernel that they are already local to the batch.
    rows.push_back(int64_t(gen() % uint64_t(length[b])));
  }
  const tc::Positions p{bins.data(), rows.data(), nullptr, int64_t(rows.size())};
  // Rounded up to whole 64-bit words: 1000 positions take 16 words, the last one partly used.
  std::vector<uint64_t> out((rows.size() + 63) / 64);
  tc::Refusal r;
  // The count starts at -1 so that a kernel that leaves it alone, or adds to it, can't match the
  // expected number of zeros.
  tc::Job job{tc::kBitsJob, 0, runs, nullptr, out.data(), nullptr, -1};
  ASSERT_EQ(take_one(job, p, 3, &r), 0);
  const int64_t zeros = job.count;
  int64_t expect_zeros = 0;
  for (size_t i = 0; i < rows.size(); ++i) {
    // Stays 1 for batch 1, which has no bitmap, so its rows add nothing to the zero count.
    int bit = 1;
    // Bits are numbered from the low end of each byte. Row 5 of batch 0 is bit 5 + 3 = 8, the
    // lowest bit of b0[1].
    if (bins[i] == 0) bit = (b0[(rows[i] + 3) / 8] >> ((rows[i] + 3) % 8)) & 1;
    if (bins[i] == 2) bit = (b2[rows[i] / 8] >> (rows[i] % 8)) & 1;
    expect_zeros += !bit;
    ASSERT_EQ(int((out[i / 64] >> (i % 64)) & 1), bit) << i;
  }
  EXPECT_EQ(zeros, expect_zeros);
}

TEST(ColumnsVarwidth, OffsetsCopyAndExpandAgreeWithThePlainLoop) {
  // Two batches of strings; offsets of batch 1 start at 2 (a sliced array).
  std::string d0 = "abcdefgh", d1 = "xyHELLOworld";
  // Batch 0 holds "abc", an empty value and "defgh"; batch 1 holds "HELLO" and "world". The two
  // bytes "xy" lie before batch 1's first offset and belong to no value.
  std::vector<int32_t> o0{0, 3, 3, 8}, o1{2, 7, 12};
  // Lengths count values, so each offsets array has one entry more than its length.
  std::vector<int64_t> length{3, 2}, origin{0, 3, 5};
  std::vector<int64_t> oaddr{addr(o0.data()), addr(o1.data())};
  std::vector<int64_t> daddr{addr(d0.data()), addr(d1.data())};
  // The extent is the size of a batch's data in bytes, the bound that offsets are checked against.
  std::vector<int64_t> extent{int64_t(d0.size()), int64_t(d1.size())};
  const tc::Runs offsets{oaddr.data(), length.data(), 2};
  // Table row 4 is row 4 - 3 = 1 of batch 1, "world". The selection in order is "world", "abc",
  // the empty value, "HELLO", "defgh".
  std::vector<int64_t> rows{4, 0, 1, 3, 2};
  std::vector<int32_t> bins{1, 0, 0, 1, 0};
  const tc::Positions p{bins.data(), rows.data(), origin.data(), 5};
  std::vector<int32_t> out(6);
  std::vector<int64_t> starts(5);
  tc::Refusal r;
  tc::Job job = offsets_job(offsets, 4, extent.data(), out.data(), starts.data());
  ASSERT_EQ(take_one(job, p, 2, &r), 0);
  const int64_t total = job.count;
  // Running sum of the value lengths 5, 3, 0, 5 and 5; the empty value repeats the 8.
  EXPECT_EQ(out, (std::vector<int32_t>{0, 5, 8, 8, 13, 18}));
  // Where each value begins inside its own batch's data, not in the output: "world" at 7 of d1,
  // "defgh" at 3 of d0. The empty value still gets its start, 3.
  EXPECT_EQ(starts, (std::vector<int64_t>{7, 0, 3, 2, 3}));
  std::string values(total, '?');
  // The copy is the second of two steps: it relies on the starts and output offsets that the job
  // above wrote, and on total being the last of those offsets.
  ASSERT_EQ(
      tc::varwidth_copy(2, 4, extent.data(), daddr.data(), p.bins, p.n, starts.data(), out.data(),
                        reinterpret_cast<uint8_t*>(values.data()), total, 0, -1, &r),
      0);
  EXPECT_EQ(values, "worldabcHELLOdefgh");
  std::vector<int32_t> child_bins(total);
  std::vector<int64_t> child_rows(total);
  // Instead of copying bytes, this writes for each output element the batch and the index in that
  // batch's data it comes from, so a child column can be taken with the result.
  ASSERT_EQ(tc::varwidth_expand(2, 4, extent.data(), p.bins, p.n, starts.data(), out.data(),
                                child_bins.data(), child_rows.data(), total, 0, &r),
            0);
  // Output byte 0 is the 'w' at d1[7]; byte 17, the last, is the 'h' at d0[7]. The same index in
  // two batches shows that the bin matters too.
  EXPECT_EQ(child_rows[0], 7);
  EXPECT_EQ(child_bins[0], 1);
  EXPECT_EQ(child_rows[17], 7);
  EXPECT_EQ(child_bins[17], 0);

  starts[1] = 6;  // a start whose value would run past batch 0's data
  // Position 1 has length 8 - 5 = 3, so a start of 6 would end at 9, past batch 0's 8 bytes.
  EXPECT_EQ(
      tc::varwidth_copy(2, 4, extent.data(), daddr.data(), p.bins, p.n, starts.data(), out.data(),
                        reinterpret_cast<uint8_t*>(values.data()), total, 0, -1, &r),
      tarnwick::kOutOfRange);
  EXPECT_EQ(r.position, 1);
  EXPECT_EQ(r.reason, tc::kOffsetsOutside);
  // Put back so that the next refusal can come from the output offsets alone.
  starts[1] = 0;
  out[3] = 20;  // output offsets past the output
  EXPECT_EQ(tc::varwidth_expand(2, 4, extent.data(), p.bins, p.n, starts.data(), out.data(),
                                child_bins.data(), child_rows.data(), total, 0, &r),
            tarnwick::kOutOfRange);
  // The end offset 20 exceeds the 18 elements that total allows, so writing up to it would overrun
  // both child arrays.
  EXPECT_EQ(r.reason, tc::kOutputMismatch);

  o0[2] = 1;  // row 1 of batch 0 now ends before it starts
  // The job points at o0 and does not hold a copy, so the edit is seen without building a new job.
  // Row 1 was asked for at position 2.
  EXPECT_EQ(take_one(job, p, 2, &r), tarnwick::kOutOfRange);
  EXPECT_EQ(r.position, 2);
  EXPECT_EQ(r.reason, tc::kOffsetsDecrease);
  // Undone before the next edit, or the decrease at position 2 would still be there beside the new
  // fault.
  o0[2] = 3;
  o1[2] = 13;  // past the data
  EXPECT_EQ(take_one(job, p, 2, &r), tarnwick::kOutOfRange);
  // Table row 4 ends at o1[2] = 13 while d1 has 12 bytes, and it was asked for at position 0.
  EXPECT_EQ(r.position, 0);
  EXPECT_EQ(r.reason, tc::kOffsetsOutside);
}

TEST(ColumnsVarwidth, ThirtyTwoBitOffsetsOverflowIsRefused) {
  // One value of 2^30 bytes selected three times: the third end offset overflows.
  std::vector<int32_t> o{0, 1 << 30};
  // The extent merely states 2^30 bytes. An offsets job needs no data address, so the test gets by
  // without such a buffer.
  std::vector<int64_t> length{1}, extent{int64_t(1) << 30};
  std::vector<int64_t> oaddr{addr(o.data())};
  const tc::Runs offsets{oaddr.data(), length.data(), 1};
  std::vector<int64_t> rows{0, 0, 0};
  std::vector<int32_t> bins{0, 0, 0};
  const tc::Positions p{bins.data(), rows.data(), nullptr, 3};
  std::vector<int32_t> out(4);
  std::vector<int64_t> starts(3);
  tc::Refusal r;
  tc::Job job = offsets_job(offsets, 4, extent.data(), out.data(), starts.data());
  EXPECT_EQ(take_one(job, p, 1, &r), tarnwick::kOutOfRange);
  // The ends run 2^30, then 2^31, which is one more than an int32_t can hold, so the second value
  // is the one refused.
  EXPECT_EQ(r.position, 1);
  EXPECT_EQ(r.reason, tc::kOffsetOverflow);
}

namespace {

// A table of many batches with an int64 column (value = table row), a
// bitmap (bit = row % 3 != 0) and 32-bit offsets (value length = row % 5),
// and the rows each selection kind should produce.
struct WideTable {
  std::vector<int64_t> starts{0};
  std::vector<std::vector<int64_t>> values;
  std::vector<std::vector<uint8_t>> bits;
  std::vector<std::vector<int32_t>> offsets;
  // What the kernels receive: plain addresses into the vectors above. They point at this object's
  // own buffers, so a copy of the table would still refer to the original's.
  std::vector<int64_t> value_addr, bit_addr, offset_addr, length, extent;

  explicit WideTable(int64_t n_batches) {
    std::mt19937_64 rng(5);
    for (int64_t b = 0; b < n_batches; ++b) {
      // A batch has 0 to 2999 rows, so empty batches are possible.
      const int64_t rows = int64_t(rng() % 3000), lo = starts.back();
      starts.push_back(lo + rows);
      values.emplace_back(rows);
      // The extra byte gives even an empty batch a real buffer to point at.
      bits.emplace_back((rows + 7) / 8 + 1, 0);
      offsets.emplace_back(rows + 1, 0);
      for (int64_t x = 0; x < rows; ++x) {
        values[b][x] = lo + x;
        if ((lo + x) % 3 != 0) bits[b][x >> 3] |= uint8_t(1 << (x & 7));
        // Lengths follow the table row, while offsets restart at 0 in each batch. If a batch
        // begins at row 7, its first value has length 2 and its offsets open 0, 2, 5.
        offsets[b][x + 1] = offsets[b][x] + int32_t((lo + x) % 5);
      }
      length.push_back(rows);
      // Equals the batch's last offset, so the final value ends exactly on the bound. No value
      // bytes exist, as the walk writes offsets and starts and copies none.
      extent.push_back(offsets[b][rows]);
    }
    for (int64_t b = 0; b < n_batches; ++b) {
      value_addr.push_back(addr(values[b].data()));
      // Times 8 because bitmaps are addressed in bits; the other two columns use byte addresses.
      bit_addr.push_back(addr(bits[b].data()) * 8);
      offset_addr.push_back(addr(offsets[b].data()));
    }
  }

  tc::Batches batches() const { return {starts.data(), int64_t(length.size())}; }
};

// Runs every job of the fused walk over `rows` (the rows the selection
// should produce) and compares with the plain loop.
template <class Call>
void expect_fused(const WideTable& t, const std::vector<int64_t>& rows, Call&& call) {
  const int64_t n = int64_t(rows.size()), nb = int64_t(t.length.size());
  std::vector<int64_t> vals(n), starts(n);
  // All bits start at 1, so the kernel has to clear the zeros itself and can't pass by merely
  // setting ones.
  std::vector<uint64_t> words((n + 63) / 64 + 1, ~uint64_t(0));
  std::vector<int32_t> offs(n + 1, -1), bins(n);
  // The order is fixed: the checks below read the bitmap's count from jobs[1] and the offsets'
  // total from jobs[2], and callers pass the job count 3 by hand.
  tc::Job jobs[3] = {{tc::kFixedJob,
                      8,
                      {t.value_addr.data(), t.length.data(), nb},
                      nullptr,
                      vals.data(),
                      nullptr,
                      0},
                     {tc::kBitsJob,
                      0,
                      {t.bit_addr.data(), t.length.data(), nb},
                      nullptr,
                      words.data(),
                      nullptr,
                      0},
                     {tc::kOffsetsJob,
                      4,
                      {t.offset_addr.data(), t.length.data(), nb},
                      t.extent.data(),
                      offs.data(),
                      starts.data(),
                      0}};
  tc::Refusal r;
  // A failed ASSERT leaves this helper but not the calling test, which goes on to its next
  // selection.
  ASSERT_EQ(call(jobs, bins.data(), &r), tarnwick::kOk);
  int64_t zeros = 0, total = 0;
  ASSERT_EQ(offs[0], 0);
  for (int64_t i = 0; i < n; ++i) {
    const int64_t row = rows[i];
    // The column stores its own table row numbers, so one comparison proves both the batch and the
    // position inside it.
    ASSERT_EQ(vals[i], row) << i;
    ASSERT_TRUE(t.starts[bins[i]] <= row && row < t.starts[bins[i] + 1]) << i;
    const bool bit = (words[i >> 6] >> (i & 63)) & 1;
    ASSERT_EQ(bit, row % 3 != 0) << i;
    zeros += !bit;
    // Summed from the start of the selection, so an offset that began again at a thread's share
    // would differ here.
    total += row % 5;
    ASSERT_EQ(offs[i + 1], total) << i;
  }
  EXPECT_EQ(jobs[1].count, zeros);
  EXPECT_EQ(jobs[2].count, total);
}

}  // namespace

// Above the parallel threshold on two threads: shares meet inside batches
// and inside bitmap words, and every share's offsets build on the last.
TEST(ColumnsFused, EverySelectionKindFillsEveryJobAcrossThreads) {
  const WideTable t(400);
  const int64_t rows = t.starts.back();
  std::mt19937_64 rng(9);
  std::vector<int64_t> taken(700000);
  for (auto& x : taken) x = int64_t(rng() % uint64_t(rows));
  expect_fused(t, taken, [&](tc::Job* j, int32_t* bins, tc::Refusal* r) {
    return tc::take_rows(t.batches(), taken.data(), int64_t(taken.size()), j, 3, bins, 2, -1, r);
  });
  for (int64_t step : {int64_t(1), int64_t(2), int64_t(-3)}) {
    // The backward walk starts near the end of the table and steps by 3, so the rows come out in
    // falling order.
    const int64_t start = step > 0 ? 17 : rows - 2;
    std::vector<int64_t> sliced;
    // Both bounds are tested because a positive step leaves the table at the top and a negative
    // one below 0.
    for (int64_t x = start; x >= 0 && x < rows; x += step) sliced.push_back(x);
    expect_fused(t, sliced, [&](tc::Job* j, int32_t* bins, tc::Refusal* r) {
      return tc::take_slice(t.batches(), start, step, int64_t(sliced.size()), j, 3, bins, 2, -1, r);
    });
  }
  std::vector<uint8_t> mask(rows);
  std::vector<int64_t> kept;
  for (int64_t x = 0; x < rows; ++x) {
    mask[x] = uint8_t(rng() % 4 == 0 ? 0 : 1 + rng() % 200);  // any non-zero byte selects
    if (mask[x]) kept.push_back(x);
  }
  // One count for each block of kMaskBlock mask bytes, rounded up so that a short last block has
  // its own.
  std::vector<int64_t> counts((rows + tc::kMaskBlock - 1) / tc::kMaskBlock);
  // Has to run before take_mask, which is given these counts and the total as the size of its
  // output.
  ASSERT_EQ(tc::count_mask(mask.data(), rows, counts.data(), 2), int64_t(kept.size()));
  expect_fused(t, kept, [&](tc::Job* j, int32_t* bins, tc::Refusal* r) {
    return tc::take_mask(t.batches(), mask.data(), counts.data(), int64_t(kept.size()), j, 3, bins,
                         2, -1, r);
  });
}

// A mask that lost selected rows after they were counted is refused, and
// nothing is read past it.
TEST(ColumnsFused, AMaskChangedSinceItWasCountedIsRefused) {
  const WideTable t(3);
  const int64_t rows = t.starts.back();
  std::vector<uint8_t> mask(rows, 1);
  std::vector<int64_t> counts((rows + tc::kMaskBlock - 1) / tc::kMaskBlock);
  const int64_t n = tc::count_mask(mask.data(), rows, counts.data(), 1);
  // The counts still describe the full mask, so n rows are promised where n - 10 remain.
  std::fill(mask.end() - 10, mask.end(), 0);
  std::vector<int32_t> bins(n);
  tc::Refusal r;
  ASSERT_EQ(
      tc::take_mask(t.batches(), mask.data(), counts.data(), n, nullptr, 0, bins.data(), 1, -1, &r),
      tarnwick::kOutOfRange);
  EXPECT_EQ(r.reason, tc::kSelectionChanged);
  // The rows that are left fill positions 0 to n - 11, which makes n - 10 the first position with
  // no row to put there.
  EXPECT_EQ(r.position, n - 10);
}

// The rows walk copies whole blocks in line: blocks inside one batch and
// blocks across batches, short last blocks, every look-ahead (none, in the
// ring, beyond it) and teams of one and three, against a plain loop.  A run
// shorter than its batch (a damaged file) is refused at its first row past
// the run, whichever path the row's block takes, with the fields of the
// checked path.
TEST(ColumnsFixed, BlocksOfOneBatchAndOfManyMatchThePlainLoop) {
  // Batches of 45, 0, 85, 1 and 169 rows: an empty one and a single-row one, where neighbouring
  // rows quickly change batch.
  const std::vector<int64_t> starts{0, 45, 45, 130, 131, 300};
  const int64_t n_batches = 5, rows = starts.back();
  std::mt19937_64 rng(5);
  std::vector<int64_t> sorted_rows(3001), random_rows(2999);
  for (auto& x : sorted_rows) x = int64_t(rng() % uint64_t(rows));
  for (auto& x : random_rows) x = int64_t(rng() % uint64_t(rows));
  // Sorting puts rows of one batch next to each other, so long stretches stay in one batch; the
  // unsorted list changes batch all the time.
  std::sort(sorted_rows.begin(), sorted_rows.end());
  for (int64_t width : {1, 2, 4, 8, 3, 16}) {
    std::vector<std::vector<uint8_t>> data;
    std::vector<int64_t> address, length;
    for (int64_t b = 0; b < n_batches; ++b) {
      length.push_back(starts[b + 1] - starts[b]);
      // The spare byte gives the empty batch a buffer, and so a real address, too.
      data.emplace_back(length.back() * width + 1);
      for (auto& v : data.back()) v = uint8_t(rng());
      address.push_back(addr(data.back().data()));
    }
    for (const auto* taken : {&sorted_rows, &random_rows}) {
      const int64_t n = int64_t(taken->size());
      for (int threads : {1, 3})
        for (int64_t distance : {int64_t(-1), int64_t(0), int64_t(16), int64_t(2000)}) {
          SCOPED_TRACE(testing::Message() << "width " << width << " n " << n << " threads "
                                          << threads << " distance " << distance);
          // A fresh copy for each combination, as the run is shortened further down. runs points
          // into this copy, so the second call sees the change through the same job.
          std::vector<int64_t> runs_length = length;
          const tc::Runs runs{address.data(), runs_length.data(), n_batches};
          std::vector<uint8_t> out(static_cast<size_t>(n * width));
          std::vector<int32_t> bins(static_cast<size_t>(n));
          tc::Job job = fixed_job(runs, width, out.data());
          tc::Refusal r;
          ASSERT_EQ(tc::take_rows({starts.data(), n_batches}, taken->data(), n, &job, 1,
                                  bins.data(), threads, distance, &r, 1 << 20),
                    0);
          for (int64_t i = 0; i < n; ++i) {
            const int64_t row = (*taken)[i], b = bins[i];
            ASSERT_TRUE(starts[b] <= row && row < starts[b + 1]) << i;
            ASSERT_EQ(0, std::memcmp(&out[i * width], &data[b][(row - starts[b]) * width],
                                     size_t(width)))
                << i;
          }
          // Batch 2's run one row short: its last row (129) is outside.
          runs_length[2] -= 1;
          // Row 129 may occur several times; the refusal must name its first position, whichever
          // thread or block meets it.
          const int64_t first_bad =
              std::find(taken->begin(), taken->end(), int64_t(129)) - taken->begin();
          // The rows are random, so this makes sure that 129 was drawn at all before the refusal
          // is expected.
          ASSERT_LT(first_bad, n);
          ASSERT_EQ(tc::take_rows({starts.data(), n_batches}, taken->data(), n, &job, 1,
                                  bins.data(), threads, distance, &r, 1 << 20),
                    tarnwick::kOutOfRange);
          EXPECT_EQ(r.position, first_bad);
          EXPECT_EQ(r.reason, tc::kBadRow);
          // The value is the row inside its batch, 129 - 45 = 84. The shortened run holds rows 0
          // to 83, so value and limit are equal: the first index not allowed.
          EXPECT_EQ(r.value, 84);
          EXPECT_EQ(r.bin, 2);
          EXPECT_EQ(r.limit, 84);
        }
    }
  }
}

namespace {

// 0 when every row of a table without batches is refused at every
// look-ahead.
int refused_without_batches() {
  // Zero batches still need the one closing entry, which puts the table's end at 0 and row 0
  // already outside.
  const std::vector<int64_t> starts{0};
  std::vector<int64_t> rows(100, 0);
  std::vector<int64_t> out(rows.size());
  std::vector<int32_t> bins(rows.size());
  // With no batches there are no addresses or lengths to point at, so touching either array for a
  // prefetch would read through null.
  const tc::Runs runs{nullptr, nullptr, 0};
  for (int64_t distance : {int64_t(-1), int64_t(0), int64_t(16), int64_t(2000)}) {
    tc::Job job = fixed_job(runs, 8, out.data());
    tc::Refusal r;
    const int status = tc::take_rows({starts.data(), 0}, rows.data(), int64_t(rows.size()), &job,
                                     1, bins.data(), 1, distance, &r);
    // A plain status is returned instead of a gtest failure because this runs in a child process,
    // whose exit code is what the parent sees.
    if (status != tarnwick::kOutOfRange || r.position != 0 || r.reason != tc::kBadRow) return 1;
  }
  return 0;
}

}  // namespace

// A table without batches refuses every row at every look-ahead, and no
// look-ahead reads a run table it does not have (in a child: such a read
// faults).
TEST(ColumnsFixed, ATableWithoutBatchesRefusesEveryRowAtAnyLookahead) {
  // In this style the child runs the test binary afresh instead of going on from a bare fork,
  // where OpenMP threads started by earlier tests would be gone.
  testing::FLAGS_gtest_death_test_style = "threadsafe";
  // A fault ends the child by a signal, which does not count as exiting with code 0, so a stray
  // read fails this test without taking down the whole run.
  EXPECT_EXIT(std::exit(refused_without_batches()), testing::ExitedWithCode(0), "");
}
