"""Page plans against a NumPy model; prefetches of evicted files leave the
planned pages resident, by io_uring and by the forced fallback alike."""
import mmap
import os

import numpy as np
import pytest

from tarnwick import _pageio as pio
from tarnwick.bench.pagestate import evict, read_bytes

P = pio.PAGE_SIZE
FALLBACK = "TARNWICK_PAGEIO_FALLBACK"


def model_pages(lo, hi):
    """Distinct pages of byte ranges [lo, hi), ascending."""
    lo, hi = np.asarray(lo, np.int64), np.asarray(hi, np.int64)
    keep = hi > lo
    lo, hi = lo[keep], hi[keep]
    if lo.size == 0:
        return np.empty(0, np.int64)
    first, end = lo // P, (hi - 1) // P + 1
    counts = end - first
    starts = np.repeat(first - np.concatenate([[0], np.cumsum(counts)[:-1]]), counts)
    return np.unique(starts + np.arange(counts.sum()))


def model_runs(pages):
    if pages.size == 0:
        return np.empty((0, 2), np.int64)
    breaks = np.flatnonzero(np.diff(pages) != 1) + 1
    firsts = pages[np.concatenate([[0], breaks])]
    ends = pages[np.concatenate([breaks - 1, [pages.size - 1]])] + 1
    return np.stack([firsts, ends - firsts], axis=1)


def check(plan, pages):
    np.testing.assert_array_equal(plan.page_numbers(), pages)
    np.testing.assert_array_equal(plan.runs, model_runs(pages))
    assert plan.pages == pages.size


# Spans of a few pages up to far more pages than positions: the two ways of
# collecting a page set (a bitmap over the span, sorted pairs).
SHAPES = [(1, 10), (50, 3 * P), (5000, 64 * P), (20, 1 << 40), (3000, 1 << 36)]


@pytest.mark.parametrize("n, n_elements", SHAPES)
@pytest.mark.parametrize("width", [1, 8, 24])
def test_positions_and_offsets_match_the_model(n, n_elements, width):
    rng = np.random.default_rng(n + width)
    pos = rng.integers(0, n_elements, n)
    base = int(rng.integers(0, 3 * P))
    check(pio.plan_positions(pos, width, n_elements, base),
          model_pages(base + pos * width, base + (pos + 1) * width))
    if width in (8,):
        check(pio.plan_offset_entries(pos, n_elements, 4, base),
              model_pages(base + pos * 4, base + (pos + 2) * 4))


@pytest.mark.parametrize("element_bits, entries", [(1, 1), (8 * 8, 1), (32, 2), (8 * 16, 1)])
@pytest.mark.parametrize("n", [1, 3000, 100000])
def test_batched_rows_match_the_model(element_bits, entries, n):
    rng = np.random.default_rng(n + element_bits)
    batch_rows = rng.integers(1, 40000, 13)
    # Buffers of batches back to back, each at an arbitrary byte.
    sizes = ((batch_rows + entries) * element_bits + 7) // 8 + rng.integers(0, 300, 13)
    batch_offsets = np.concatenate([[0], np.cumsum(sizes)[:-1]]) + 5
    bins = rng.integers(0, 13, n).astype(np.int32)
    rows = (rng.random(n) * batch_rows[bins]).astype(np.int64)
    lo = batch_offsets[bins] + rows * element_bits // 8
    hi = batch_offsets[bins] + ((rows + entries) * element_bits + 7) // 8
    check(pio.plan_batched(bins, rows, batch_offsets, batch_rows, element_bits, entries),
          model_pages(lo, hi))


@pytest.mark.parametrize("dtype", [np.int32, np.int64])
@pytest.mark.parametrize("n_rows, max_len", [(1, 0), (200, 9000), (5000, 40), (300, 3)])
def test_offset_data_matches_the_model(dtype, n_rows, max_len):
    rng = np.random.default_rng(n_rows)
    lengths = rng.integers(0, max_len + 1, n_rows)
    offsets = np.concatenate([[0], np.cumsum(lengths)]).astype(dtype)
    pos = rng.integers(0, n_rows, max(n_rows // 3, 1))
    data_offset = int(rng.integers(0, 5 * P))
    plan = pio.plan_offset_data(offsets, pos, data_offset, int(offsets[-1]))
    check(plan, model_pages(data_offset + offsets[pos].astype(np.int64),
                            data_offset + offsets[pos + 1].astype(np.int64)))


def test_ranges_merge_and_windows():
    rng = np.random.default_rng(7)
    starts = rng.integers(0, 1 << 26, 400)
    lengths = rng.integers(0, 3 * P, 400)
    a = pio.plan_ranges(starts[:200], lengths[:200])
    b = pio.plan_ranges(starts[200:], lengths[200:])
    whole = model_pages(starts, starts + lengths)
    check(pio.plan_ranges(starts, lengths), whole)
    merged = pio.PagePlan.merge(a, b)
    check(merged, whole)
    check(pio.plan_ranges([], []), np.empty(0, np.int64))
    for max_pages in (1, 7, 300, 1 << 20):
        bounds = merged.windows(max_pages * P)
        assert bounds[0] == merged.first_page and bounds[-1] == merged.end_page
        assert (np.diff(bounds) > 0).all()
        # Every window holds a touched page and spans at most max_pages of them.
        for lo, hi in zip(bounds[:-1], bounds[1:]):
            inside = whole[(whole >= lo) & (whole < hi)]
            assert inside.size > 0 and inside[-1] - inside[0] < max_pages


@pytest.mark.parametrize("call, error, message", [
    (lambda: pio.plan_positions([0, 10], 8, 10), IndexError, "position 10 (at 1)"),
    (lambda: pio.plan_positions([-1], 8, 10), IndexError, "position -1"),
    (lambda: pio.plan_positions([0], 8, 10, -4), ValueError, "place in the file"),
    (lambda: pio.plan_positions([0], 8, 1 << 62), ValueError, "place in the file"),
    (lambda: pio.plan_positions([0.5], 8, 10), TypeError, "integers"),
    (lambda: pio.plan_positions(np.array([1 << 63], np.uint64), 8, 10), IndexError, "outside"),
    (lambda: pio.plan_ranges([5, -1], [1, 1]), ValueError, "range 1"),
    (lambda: pio.plan_ranges([5], [-1]), ValueError, "range 0"),
    (lambda: pio.plan_ranges([1 << 62], [1 << 62]), ValueError, "range 0"),
    (lambda: pio.plan_offset_entries([3], 3, 4), IndexError, "outside the 3 rows"),
    (lambda: pio.plan_offset_entries([0], 3, 2), ValueError, "4 or 8"),
    (lambda: pio.plan_offset_data(np.array([0, 5, 4], np.int32), [1], 0, 9, "file 'f', column 'c'"),
     ValueError, "row 1 are damaged (file 'f', column 'c')"),
    (lambda: pio.plan_offset_data(np.array([0, 5, 12], np.int64), [1], 0, 9), ValueError,
     "damaged"),
    (lambda: pio.plan_offset_data(np.array([-2, 5], np.int64), [0], 0, 9), ValueError,
     "damaged"),
    (lambda: pio.plan_offset_data(np.array([0, 5], np.int64), [1], 0, 9), IndexError,
     "outside the 1 rows"),
    (lambda: pio.plan_offset_data(np.array([0, 5], np.uint16), [0], 0, 9), TypeError, "int32"),
    (lambda: pio.plan_batched([0, 2], [0, 0], [0, 64], [4, 4], 64), IndexError,
     "batch 2 (at 1) is outside the 2 batches"),
    (lambda: pio.plan_batched([1 << 32], [0], [0], [4], 64), IndexError, "outside the 1 batches"),
    (lambda: pio.plan_batched([1, 0], [0, 4], [0, 64], [4, 4], 64, what="column 'x'"),
     IndexError, "row 4 (at 1) is outside the 4 rows of batch 0 (column 'x')"),
    (lambda: pio.plan_batched([0], [0], [-8], [4], 64), ValueError, "place in the file"),
    (lambda: pio.plan_batched([0], [0], [0], [4], 12), ValueError, "element_bits"),
])
def test_plan_refusals(call, error, message):
    with pytest.raises(error) as info:
        call()
    assert message in str(info.value)


# ---------------------------------------------------------------------------
# Evicted files
# ---------------------------------------------------------------------------

FILE_PAGES = 4096  # 16 MiB: larger than the read-around of one fault


@pytest.fixture(scope="module")
def counting_file(tmp_path_factory):
    """A file of int64 elements, element k holding k."""
    path = tmp_path_factory.mktemp("pageio") / "counting.bin"
    np.arange(FILE_PAGES * P // 8, dtype=np.int64).tofile(path)
    return str(path)


@pytest.fixture(params=["io_uring", "fallback"])
def method(request, monkeypatch):
    if request.param == "io_uring" and not pio.io_uring_usable():
        pytest.skip("io_uring is not allowed here")
    if request.param == "fallback":
        monkeypatch.setenv(FALLBACK, "1")
    else:
        monkeypatch.delenv(FALLBACK, raising=False)
    return request.param


@pytest.fixture
def opened(counting_file):
    fd = os.open(counting_file, os.O_RDONLY)
    m = mmap.mmap(fd, 0, prot=mmap.PROT_READ)
    yield fd, m
    m.close()
    os.close(fd)


def expected_method(method, policy):
    if policy == "dense":
        return "sequential"
    return "io_uring" if method == "io_uring" else "readahead"


@pytest.mark.parametrize("n, policy, kwargs, islands", [
    (1, "sparse", {}, 0),
    (300, "sparse", {}, 0),
    (600, "sparse", {"sparse_gap_pages": 6}, 0),  # near runs read as one
    (300, "sparse", {"probe_runs": 8}, 0),  # probed cold: every run read unchecked
    (200000, "dense", {}, 0),
    (200000, "dense", {}, 40),  # a few cached pages inside the span, dropped and read again
])
def test_prefetch_leaves_the_pages_resident(counting_file, opened, method, n, policy, kwargs,
                                            islands):
    fd, m = opened
    n_elements = FILE_PAGES * P // 8
    pos = np.random.default_rng(n).integers(0, n_elements, n)
    plan = pio.plan_positions(pos, 8, n_elements)
    evict(counting_file)
    for page in np.linspace(FILE_PAGES // 8, FILE_PAGES - 8, islands).astype(np.int64):
        os.pread(fd, P, int(page) * P)
    before = pio.resident_pages(m, plan)
    if before == plan.pages:
        pytest.skip("this file system keeps files in memory (tmpfs): nothing to evict")
    stats = pio.prefetch(m, fd, plan, **kwargs)
    assert (stats["policy"], stats["method"]) == (policy, expected_method(method, policy))
    assert stats["pages"] == plan.pages and stats["resident_before"] == before
    assert stats["failed_requests"] == 0 and stats["requests"] > 0
    assert pio.resident_pages(m, plan) == plan.pages
    np.testing.assert_array_equal(np.frombuffer(m, np.int64)[pos], pos)
    again = pio.prefetch(m, fd, plan, **kwargs)
    assert (again["method"], again["requests"], again["resident_before"]) == \
        ("none", 0, plan.pages)


def test_prefetch_of_a_view_in_windows(counting_file, method):
    # A mapping that starts inside the file, read window by window.
    offset = 37 * P + 24
    view = np.memmap(counting_file, np.int64, "r", offset=offset)
    fd = os.open(counting_file, os.O_RDONLY)
    try:
        pos = np.arange(0, view.size, 3)
        plan = pio.plan_positions(pos, 8, view.size, offset)
        evict(counting_file)
        bounds = plan.windows(1 << 20)
        assert len(bounds) > 3
        for lo, hi in zip(bounds[:-1], bounds[1:]):
            stats = pio.prefetch(view, fd, plan, offset, window=(int(lo), int(hi)))
            assert stats["pages"] <= hi - lo
        assert pio.resident_pages(view, plan, offset) == plan.pages
        np.testing.assert_array_equal(view[pos], pos + offset // 8)
    finally:
        os.close(fd)
        del view


def test_one_page_of_an_evicted_file_reads_little(counting_file, opened, method):
    fd, m = opened
    if read_bytes() is None:
        pytest.skip("no /proc/self/io here")
    plan = pio.plan_positions([FILE_PAGES * P // 16], 8, FILE_PAGES * P // 8)
    evict(counting_file)
    before = read_bytes()
    pio.prefetch(m, fd, plan)
    int(np.frombuffer(m, np.int64)[FILE_PAGES * P // 16])
    assert read_bytes() - before < 1 << 20


def test_will_need_reads_the_ranges_asked_for(counting_file, opened):
    fd, m = opened
    starts = np.array([5 * P + 8, 900 * P, 901 * P - 4, FILE_PAGES * P])
    lengths = np.array([16, 3 * P, 8, P])  # the last lies outside: nothing asked
    evict(counting_file)
    before = read_bytes()
    assert pio.will_need(m, starts, lengths) == 2
    words = np.frombuffer(m, np.int64)
    np.testing.assert_array_equal(words[starts[:3] // 8], starts[:3] // 8)
    if before is not None:
        assert read_bytes() - before < 1 << 20  # exactly the pages, no read-around
    # Packed records (as a file's footer holds its blocks): unaligned fields.
    blocks = np.zeros(3, [("o", "<i8"), ("n", "<i4")])[1:2]
    blocks["o"], blocks["n"] = 7 * P, 8
    assert pio.will_need(m, blocks["o"], blocks["n"]) == 1
    # Nor does a buffer that is not a page-aligned mapping, or a negative range.
    assert pio.will_need(bytes(3 * P), [0], [P]) == 0
    assert pio.will_need(m, [0, -P], [P, P]) == 0


@pytest.mark.parametrize("plan, kwargs, message", [
    (pio.plan_ranges([FILE_PAGES * P], [1]), {}, "outside the mapped bytes"),
    (pio.plan_ranges([0], [1]), {"file_offset": 100}, "page aligned"),
    (pio.plan_ranges([0], [1]), {"policy": "often"}, "policy"),
    (pio.plan_ranges([0], [1]), {"window": (5, 5)}, "window"),
    (pio.plan_ranges([0], [1]), {"queue_depth": 0}, "queue_depth"),
    (pio.plan_ranges([0], [1]), {"sparse_gap_pages": -1}, "sparse_gap_pages"),
    (pio.plan_ranges([0], [1]), {"probe_runs": -1}, "probe_runs"),
])
def test_prefetch_refusals(opened, plan, kwargs, message):
    fd, m = opened
    with pytest.raises(ValueError, match=message):
        pio.prefetch(m, fd, plan, **kwargs)


def _mapped_pages(m, pages):
    """Which of the pages (of the mmap m) this process's page tables map:
    bit 63 of each /proc/self/pagemap entry."""
    base = np.frombuffer(m, np.uint8).__array_interface__["data"][0] // P
    try:
        with open("/proc/self/pagemap", "rb") as f:
            out = []
            for p in pages:
                f.seek(8 * (base + int(p)))
                out.append(int.from_bytes(f.read(8), "little") >> 63)
    except OSError:
        pytest.skip("no /proc/self/pagemap here")
    return np.array(out, bool)


def test_a_sparse_read_maps_its_pages(counting_file, opened, method):
    # The gather after it then takes no page fault (a fault costs more than
    # the read of its page did, spread over many reads in flight).
    fd, m = opened
    pages = np.random.default_rng(4).choice(FILE_PAGES, 40, replace=False)
    plan = pio.plan_positions(pages * (P // 8), 8, FILE_PAGES * P // 8)
    evict(counting_file)
    if pio.resident_pages(m, plan) == plan.pages:
        pytest.skip("this file system keeps files in memory (tmpfs): nothing to evict")
    stats = pio.prefetch(m, fd, plan, policy="sparse")
    assert stats["failed_requests"] == 0
    assert _mapped_pages(m, pages).all()


def test_a_sparse_read_of_a_truncated_file_maps_only_what_it_read(tmp_path, method):
    # Reads past the new end return nothing, and nothing past it is touched:
    # a touch there would kill the process with SIGBUS.
    import subprocess
    import sys
    path = tmp_path / "shrinking.bin"
    np.arange(64 * P // 8, dtype=np.int64).tofile(path)
    script = f"""
import mmap, os
import numpy as np
from tarnwick import _pageio as pio
from tarnwick.bench.pagestate import evict
fd = os.open({str(path)!r}, os.O_RDWR)
m = mmap.mmap(fd, 0, prot=mmap.PROT_READ)
plan = pio.plan_positions(np.arange(0, 64 * {P} // 8, {P} // 8), 8, 64 * {P} // 8)
os.ftruncate(fd, 5 * {P} + 100)
evict({str(path)!r})
stats = pio.prefetch(m, fd, plan, policy="sparse")
assert stats["pages"] == 64, stats
print("survived", int(np.frombuffer(m, np.int64)[5 * {P} // 8]))
"""
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                          timeout=60)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == ["survived", str(5 * P // 8)]
