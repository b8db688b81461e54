# The take of many columns at once: every buffer of every column at one
# level of nesting filled by one kernel call (each selected row resolved to
# its batch once, the misses of all columns overlapping), then the second
# passes (string bytes, list children), and the whole result handed to
# pyarrow as one tree of ArrowArray structs (arrow_export.pxi).
#
# A level is a selection (the table's rows, a slice, a mask, or the child
# positions of lists) and the nodes it serves: the selected columns and
# their struct fields.  A list's or fixed-size list's values form a level of
# their own, below it.

from libc.stdint cimport int8_t, int16_t, uint16_t, uint32_t
from libcpp.vector cimport vector

cdef enum NodeKind:
    NODE_NULL = 0
    NODE_FIXED = 1
    NODE_BOOL = 2
    NODE_VARWIDTH = 3
    NODE_LIST = 4
    NODE_FIXED_LIST = 5
    NODE_STRUCT = 6
    NODE_DICTIONARY = 7
    NODE_VIEW = 8

_NODE_KINDS = {
    "null": NODE_NULL, "fixed": NODE_FIXED, "bool": NODE_BOOL, "varwidth": NODE_VARWIDTH,
    "list": NODE_LIST, "fixed_size_list": NODE_FIXED_LIST, "struct": NODE_STRUCT,
    "dictionary": NODE_DICTIONARY, "view": NODE_VIEW,
}

cdef enum:
    # Jobs per walk of a large selection (see _walk_grouped), and what is
    # large: below it the misses are few, and one walk saves the calls.
    JOBS_PER_WALK = 3
    GROUPED_POSITIONS = 32768

cdef enum:
    # The page policies (page_io.h's Policy) and their absence.
    COLD_OFF = -1
    COLD_AUTO = 0
    COLD_SPARSE = 1
    COLD_DENSE = 2

_COLD_POLICIES = {"off": COLD_OFF, "auto": COLD_AUTO, "sparse": COLD_SPARSE, "dense": COLD_DENSE}

# What the cold takes of this process asked of the page cache, for the
# benchmark and the tests: see cold_counters().
cdef int64_t _cold_prefetches = 0, _cold_requests = 0, _cold_bytes = 0, _cold_pages = 0
cdef int64_t _cold_resident = 0
cdef dict _cold_methods = {}
_METHOD_NAMES = ("none", "io_uring", "readahead", "sequential")


def cold_counters(bint reset=False):
    """Totals over the takes that planned their pages: prefetches, pages
    planned, of those resident at the check, read requests, bytes requested,
    and the prefetches by method."""
    global _cold_prefetches, _cold_requests, _cold_bytes, _cold_pages, _cold_resident
    global _cold_methods
    out = {"prefetches": _cold_prefetches, "pages": _cold_pages, "resident": _cold_resident,
           "requests": _cold_requests, "bytes": _cold_bytes, "methods": dict(_cold_methods)}
    if reset:
        _cold_prefetches = _cold_requests = _cold_bytes = _cold_pages = _cold_resident = 0
        _cold_methods = {}
    return out


# The largest window TARNWICK_COLD_WINDOW may set: more than any machine's
# memory, and small enough that twice it, or it added to a file's size, fits
# 64 bits in _cold_windows (INT64_MAX made its count of windows -1).
COLD_WINDOW_MAX = 1 << 50


cdef int64_t _cold_window_bytes() except -2:
    value = os.environ.get("TARNWICK_COLD_WINDOW")
    if value:
        digits = value.isascii() and value.isdigit()
        if not digits or not 4096 <= int(value) <= COLD_WINDOW_MAX:
            raise ValueError(f"TARNWICK_COLD_WINDOW must be a count of bytes in [4096, "
                             f"{COLD_WINDOW_MAX}], not {value!r}")
        return int(value)
    memory = os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGE_SIZE")
    return max(memory // 8, 64 << 20) if memory > 0 else 0


cdef int _cold_policy() except -2:
    value = os.environ.get("TARNWICK_COLD", "auto")
    if value not in _COLD_POLICIES:
        raise ValueError(f"TARNWICK_COLD must be one of {sorted(_COLD_POLICIES)}, not {value!r}")
    return _COLD_POLICIES[value]


cdef enum:
    # Every output buffer of a level starts on a 64-byte boundary of one
    # block: pyarrow's own alignment, so no consumer copies to realign.
    BUFFER_ALIGNMENT = 64


cdef int _require_runs(Runs runs, str kind, str name, int64_t n_batches) except -1:
    if runs is None or runs.kind != kind:
        raise ValueError(f"node {name!r} needs {kind} runs")
    if runs.c.n_batches != n_batches:
        raise ValueError(f"runs of node {name!r} span {runs.c.n_batches} batches, not "
                         f"{n_batches}")
    return 0


cdef class Node:
    """One level of a column's type as the fused take serves it: kind is one
    of "null", "fixed", "bool", "varwidth", "list", "fixed_size_list",
    "struct", "dictionary", "view".  validity: bit runs, or None when no
    batch has a bitmap.  values: the element runs (fixed, dictionary
    indices, the 16-byte views of a view node), bit runs
    (bool; for a fixed-size list, the batches' row counts), or offset runs
    (varwidth, list).  data: a varwidth node's data bytes as 1-byte runs.
    extent: a list's child rows per batch.  dictionary: a callable that
    returns the dictionary every result shares.  buffers: a view node's
    data buffers, one run of 1-byte values each, batch b's being
    buffer_first[b] to buffer_first[b + 1].  Every other runs of the tree
    must span n_batches batches."""
    cdef readonly str name
    cdef int kind
    cdef readonly Runs validity, values, data
    cdef cnp.ndarray extent
    cdef int64_t list_size
    # A fixed-size list of fixed-width values (recursively) with no bitmap
    # below it: each row's values as one element of list_size * width
    # bytes, so a take copies one element per row instead of walking a
    # level of n * list_size child positions (4,096 rows of float32[16]:
    # ~805 us through the child level, measured).  None otherwise.
    cdef readonly Runs flat
    cdef readonly tuple children
    cdef object dictionary
    # A dictionary node's per-batch tables into a dictionary unified across
    # batches (see dictionary_codes.pxi), or None.
    cdef readonly tuple remap
    cdef readonly Runs buffers
    cdef cnp.ndarray buffer_first
    # Arrays, child pointers and dictionaries of the subtree, and each
    # child's array index relative to this node's (in preorder).
    cdef int64_t n_arrays, n_child_slots, n_dictionaries
    cdef vector[int64_t] child_at

    def __cinit__(self, str name not None, str kind not None, int64_t n_batches, *,
                  Runs validity=None, Runs values=None, Runs data=None, extent=None,
                  int64_t list_size=0, children=(), dictionary=None, Runs buffers=None,
                  buffer_first=None, remap=None):
        if kind not in _NODE_KINDS:
            raise ValueError(f"unknown node kind {kind!r}")
        self.name, self.kind = name, _NODE_KINDS[kind]
        self.children = tuple(children)
        for c in self.children:
            if not isinstance(c, Node):
                raise TypeError("children must be Node objects")
        if validity is not None:
            _require_runs(validity, "bits", name, n_batches)
        k = self.kind
        cdef int64_t want = {NODE_NULL: 0, NODE_FIXED: 0, NODE_BOOL: 0, NODE_VARWIDTH: 0,
                             NODE_LIST: 1, NODE_FIXED_LIST: 1, NODE_STRUCT: -1,
                             NODE_DICTIONARY: 0, NODE_VIEW: 0}[k]
        if want >= 0 and len(self.children) != want:
            raise ValueError(f"node {name!r} of kind {kind} needs {want} children")
        if k == NODE_FIXED or k == NODE_DICTIONARY or k == NODE_VIEW:
            _require_runs(values, "values", name, n_batches)
        elif k == NODE_BOOL or k == NODE_FIXED_LIST:
            _require_runs(values, "bits", name, n_batches)
        elif k == NODE_VARWIDTH or k == NODE_LIST:
            _require_runs(values, "offsets", name, n_batches)
            _check_offsets(values)
        if k == NODE_VARWIDTH:
            _require_runs(data, "values", name, n_batches)
            if data.width != 1:
                raise ValueError(f"node {name!r}: data runs must be of 1-byte values")
        if k == NODE_LIST:
            e = _vector(extent, cnp.NPY_INT64, "extent")
            if e.shape[0] != n_batches:
                raise ValueError(f"node {name!r}: extent holds {e.shape[0]} entries for "
                                 f"{n_batches} batches")
            self.extent = e.copy()
        if k == NODE_FIXED_LIST:
            if list_size < 0:
                raise ValueError(f"node {name!r}: list size {list_size}")
            self.list_size = list_size
            self.flat = _flat_runs(name, values, list_size, <Node>self.children[0])
        if k == NODE_VIEW:
            self.buffer_first = _view_buffers(name, values, buffers, buffer_first, n_batches)
            self.buffers = buffers
        if k == NODE_DICTIONARY:
            if not callable(dictionary):
                raise TypeError(f"node {name!r}: dictionary must be callable")
            self.dictionary = dictionary
            if remap is not None:
                self.remap = _remap_tables(name, remap, n_batches, values.width)
        self.validity, self.values, self.data = validity, values, data
        self.n_arrays, self.n_child_slots = 1, len(self.children)
        self.n_dictionaries = 1 if k == NODE_DICTIONARY else 0
        cdef Node c_
        for c in self.children:
            c_ = <Node>c
            self.child_at.push_back(self.n_arrays)
            self.n_arrays += c_.n_arrays
            self.n_child_slots += c_.n_child_slots
            self.n_dictionaries += c_.n_dictionaries


cdef enum:
    # The widest row a flat fixed-size list copies as one element (a job's
    # width is 32-bit); wider rows take the child level.
    FLAT_WIDTH_MAX = 1 << 30
    # The smallest column span a dense take stages (see _warm_walk): below
    # a few MiB the random rows of a span hit pages the TLB holds anyway.
    DENSE_SPAN_MIN = 8 << 20


cdef Runs _flat_runs(str name, Runs rows, int64_t size, Node child):
    # The runs of a fixed-size list's rows as elements of size * width
    # bytes over its child's values (see Node.flat), or None.  Only where
    # every batch's child holds all its lists' values: a shorter child is
    # refused by the child level, as before.
    cdef Runs values
    if child.validity is not None or size <= 0:
        return None
    if child.kind == NODE_FIXED:
        values = child.values
    elif child.kind == NODE_FIXED_LIST and child.flat is not None:
        values = child.flat
    else:
        return None
    if values.width > FLAT_WIDTH_MAX // size:
        return None
    cdef cnp.ndarray n = rows._length
    if bool((n > values._length // size).any()):
        return None
    return Runs(name, "values", values.owners, values._address, n, values._length * values.width,
                values.width * size)


cdef enum SelectionKind:
    SEL_ROWS = 0
    SEL_SLICE = 1
    SEL_MASK = 2
    SEL_POSITIONS = 3


cdef struct Selection:
    int kind
    int64_t n
    columns.Batches batches        # the table's (rows, slice, mask)
    const int64_t* rows       # SEL_ROWS
    int64_t start, step       # SEL_SLICE
    const uint8_t* mask       # SEL_MASK
    const int64_t* block_counts
    columns.Positions positions    # SEL_POSITIONS
    int64_t n_batches


cdef int _walk(const Selection& s, columns.Job* jobs, int n_jobs, int32_t* bins, int threads,
               int64_t pd, columns.Refusal* r, int64_t work=0) noexcept nogil:
    # work: see _work.
    if s.kind == SEL_ROWS:
        return columns.take_rows(s.batches, s.rows, s.n, jobs, n_jobs, bins, threads, pd, r, work)
    if s.kind == SEL_SLICE:
        return columns.take_slice(s.batches, s.start, s.step, s.n, jobs, n_jobs, bins, threads, pd,
                                  r)
    if s.kind == SEL_MASK:
        return columns.take_mask(s.batches, s.mask, s.block_counts, s.n, jobs, n_jobs, bins,
                                 threads, pd, r)
    return columns.take_positions(s.positions, s.n_batches, jobs, n_jobs, bins, threads, pd, r,
                                  work)


cdef int64_t _nbytes(int64_t n, int64_t width) except -1:
    if width > 0 and n > (INT64_MAX - BUFFER_ALIGNMENT) // width:
        raise MemoryError(f"{n} elements of {width} bytes overflow 64-bit sizes")
    return n * width


cdef inline cnp.ndarray _empty(int64_t n, int typenum):
    # np.empty without its argument parsing, about half of each call's
    # time (perf, a one-row take of seven columns, which makes four or
    # more); with this and the reserved job tables the take's 8.8 us were
    # 7.6.
    cdef cnp.npy_intp dims[1]
    dims[0] = n
    return cnp.PyArray_EMPTY(1, dims, typenum, 0)


cdef cnp.ndarray _block(_Take tk, int64_t nbytes):
    # Small blocks from NumPy: a call of the caller's allocator costs about
    # a microsecond from here (measured), a large share of a one-row take,
    # and malloc reuses small blocks as well as a pool does.
    if nbytes <= 65536:
        return _empty(nbytes, cnp.NPY_UINT8)
    return _output(tk.allocate, nbytes, tk.sources, tk.blocks)


cdef inline int64_t _aligned(int64_t nbytes) noexcept:
    return (nbytes + BUFFER_ALIGNMENT - 1) // BUFFER_ALIGNMENT * BUFFER_ALIGNMENT


cdef int64_t _grow(int64_t total, int64_t size) except -1:
    # A block of total bytes with room for one more buffer of size bytes.
    if size > INT64_MAX - BUFFER_ALIGNMENT - total:
        raise MemoryError(f"a result of {total} + {size} bytes overflows 64-bit sizes")
    return total + _aligned(size)


cdef inline int _n_buffers(int kind) noexcept:
    # The buffers of a kind's arrays in the C data interface.
    if kind == NODE_NULL:
        return 0
    if kind == NODE_VARWIDTH:
        return 3
    if kind == NODE_FIXED_LIST or kind == NODE_STRUCT:
        return 1
    return 2


cdef class _Take:
    # One take in progress: the arena of its result and what its buffers
    # live in.  The arena passes to pyarrow at import; until then an error
    # frees it here.
    cdef Arena* arena
    cdef list keep
    cdef int threads
    cdef int64_t pd
    cdef object allocate
    cdef tuple sources  # what the take reads, which its blocks must lie apart from
    # (start, end, weak reference) of each block from the allocator: those
    # still held must lie apart from every new one (see _output).
    cdef list blocks
    # The page policy of a take that reads its pages first (see _cold_walk):
    # COLD_OFF when every file was resident at its last check.
    cdef int cold
    cdef int64_t dictionaries_used
    cdef list types
    cdef object array_class, is_signed

    def __dealloc__(self):
        if self.arena != NULL:
            _arena_free(self.arena)


cdef int _members(Node node, int64_t k, list out) except -1:
    # The nodes one level serves from node (array index k): node and its
    # struct fields, recursively.
    out.append((node, k))
    cdef size_t i
    if node.kind == NODE_STRUCT:
        for i in range(node.child_at.size()):
            _members(<Node>node.children[i], k + node.child_at[i], out)
    return 0


cdef int _job_refused(int status, columns.Refusal& r, list job_nodes, int64_t first) except -1:
    # A refusal of a walk over the level's jobs from `first` on, named after
    # the node whose job refused.
    cdef Node node
    if status == columns.kOk or r.job < 0:
        return _raise_refusal(status, r, "", "", 0)
    node = <Node>job_nodes[first + r.job]
    return _raise_refusal(status, r, node.name,
                          "child array" if node.kind == NODE_LIST else "data buffer",
                          node.values.width if node.values is not None else 0)


cdef int _level(_Take tk, list members, Selection& sel) except -1:
    # Fills the arrays of members (see _members) at the selection's
    # positions, and the levels below them.
    cdef int64_t n = sel.n
    cdef vector[columns.Job] jobs
    cdef vector[int64_t] at          # each job's byte offset in the block
    cdef vector[int64_t] validity_job, value_job
    cdef list job_nodes = [], job_runs = []
    cdef int64_t nbytes = 0, size, n_offsets = 0
    cdef columns.Job j
    cdef Node node
    cdef Runs runs
    cdef int64_t vj, wj
    cdef size_t most = 2 * len(members)
    jobs.reserve(most)
    at.reserve(most)
    validity_job.reserve(most // 2)
    value_job.reserve(most // 2)
    for m in members:
        node = <Node>m[0]
        vj = wj = -1
        if node.validity is not None:
            vj = jobs.size()
            jobs.push_back(_job(columns.kBitsJob, node.validity, 0, NULL, NULL, NULL))
            at.push_back(nbytes)
            nbytes = _grow(nbytes, _bit_words_bytes(n))
            job_nodes.append(node)
            job_runs.append(node.validity)
        runs = node.values
        if node.kind != NODE_NULL and node.kind != NODE_STRUCT:
            if node.kind == NODE_FIXED or node.kind == NODE_DICTIONARY or node.kind == NODE_VIEW:
                j = _job(columns.kFixedJob, runs, runs.width, NULL, NULL, NULL)
                size = _nbytes(n, runs.width)
            elif node.kind == NODE_BOOL:
                j = _job(columns.kBitsJob, runs, 0, NULL, NULL, NULL)
                size = _bit_words_bytes(n)
            elif node.kind == NODE_FIXED_LIST and node.flat is not None:
                runs = node.flat
                j = _job(columns.kFixedJob, runs, runs.width, NULL, NULL, NULL)
                size = _nbytes(n, runs.width)
            elif node.kind == NODE_FIXED_LIST:
                j = _job(columns.kRowsJob, runs, 8, NULL, NULL, NULL)
                size = _nbytes(n, 8)
            else:
                j = _job(columns.kOffsetsJob, runs, runs.width,
                         node.data.c.length if node.kind == NODE_VARWIDTH
                         else <const int64_t*>cnp.PyArray_DATA(node.extent), NULL, NULL)
                size = _nbytes(n + 1, runs.width)
                n_offsets += 1
            wj = jobs.size()
            jobs.push_back(j)
            at.push_back(nbytes)
            nbytes = _grow(nbytes, size)
            job_nodes.append(node)
            job_runs.append(runs)
        validity_job.push_back(vj)
        value_job.push_back(wj)
    cdef cnp.ndarray block = _block(tk, max(nbytes, BUFFER_ALIGNMENT))
    tk.keep.append(block)
    cdef uint8_t* base = <uint8_t*>cnp.PyArray_DATA(block)
    # Scratch of the offsets jobs: each selected value's start.
    cdef cnp.ndarray starts = _empty(_nbytes(n, 8 * n_offsets) // 8, cnp.NPY_INT64)
    cdef int64_t* next_starts = <int64_t*>cnp.PyArray_DATA(starts)
    cdef size_t q
    for q in range(jobs.size()):
        jobs[q].out = base + at[q]
        if jobs[q].kind == columns.kOffsetsJob:
            jobs[q].starts = next_starts
            next_starts += n
    cdef cnp.ndarray bins = _empty(n, cnp.NPY_INT32)
    cdef int32_t* bp = <int32_t*>cnp.PyArray_DATA(bins)
    cdef columns.Refusal refusal
    cdef int status
    cdef int64_t n_jobs = jobs.size()
    if tk.cold != COLD_OFF and n > 0 and n_jobs > 0:
        _cold_walk(tk, sel, jobs, job_nodes, job_runs, bins)
    else:
        _warm_walk(tk, sel, jobs, job_nodes, bp, _needs_bins(members))
    cdef size_t i
    for i in range(len(members)):
        _fill(tk, <Node>members[i][0], members[i][1], sel, bins, jobs,
              validity_job[i], value_job[i])
    return 0


cdef int _walk_jobs(_Take tk, Selection& sel, vector[columns.Job]& jobs, list job_nodes,
                    int32_t* bp) except -1:
    # Every job of a level filled by walks of the selection, and the bins.
    cdef int64_t n = sel.n, n_jobs = jobs.size()
    cdef int64_t work = _work(jobs, n)
    cdef columns.Refusal refusal
    cdef int status
    # Slices and masks are walked by runs, every job in one walk: no misses
    # to spread over walks.
    if (n < GROUPED_POSITIONS or n_jobs <= JOBS_PER_WALK or sel.kind == SEL_SLICE
            or sel.kind == SEL_MASK):
        with nogil:
            status = _walk(sel, jobs.data(), <int>n_jobs, bp, tk.threads, tk.pd, &refusal, work)
        _job_refused(status, refusal, job_nodes, 0)
    else:
        _walk_grouped(tk, sel, jobs, job_nodes, bp)
    return 0


cdef bint _whole_column(const columns.Job& j, const Selection& sel) noexcept:
    # A fixed-width job whose runs hold every row of their batches: its
    # column is one span of the table's rows.
    if j.kind != columns.kFixedJob or j.runs.n_batches != sel.batches.n_batches:
        return False
    if sel.batches.starts[sel.batches.n_batches] < _dense_span_min // j.width:
        return False
    cdef int64_t b
    for b in range(sel.batches.n_batches):
        if j.runs.length[b] != sel.batches.starts[b + 1] - sel.batches.starts[b]:
            return False
    return True


# The smallest span a dense take stages: DENSE_SPAN_MIN, or what the
# benchmark sets to compare the walk (see dense_span_min).
cdef int64_t _dense_span_min = DENSE_SPAN_MIN


def dense_span_min(value=None):
    """The smallest column span (bytes) that a take of at least as many rows
    as the table stages in huge pages; with value, sets it (INT64_MAX: never)
    and returns the previous one.  For the benchmark's comparison."""
    global _dense_span_min
    previous = _dense_span_min
    if value is not None:
        if value < 1:
            raise ValueError(f"a span of {value} bytes")
        _dense_span_min = value
    return previous


cdef bint _needs_bins(list members) except -1:
    # Whether the second passes of a level read its positions' batches.
    cdef Node node
    for m in members:
        node = <Node>m[0]
        if node.kind in (NODE_VARWIDTH, NODE_LIST, NODE_DICTIONARY, NODE_VIEW) or (
                node.kind == NODE_FIXED_LIST and node.flat is None):
            return True
    return False


cdef bint _looks_sorted(const int64_t* rows, int64_t n) noexcept nogil:
    # Whether rows sampled at 1,024 evenly spaced positions never descend.
    # A take in row order reads each span in order already, and staging it
    # only adds the span's copy and first touch: every row of a 10^7-row
    # file in order, three fixed-width columns, 2 threads: 46 ms walked
    # against 49 ms staged side by side, and staged runs of the benchmark
    # spread over 44-133 ms.  A random selection fails within a few
    # samples; a nearly sorted one is walked, which suits it too.
    cdef int64_t step = max(n // 1024, <int64_t>1), i, last = rows[0]
    i = step
    while i < n:
        if rows[i] < last:
            return False
        last = rows[i]
        i += step
    return rows[n - 1] >= last


cdef extern from "tarnwick/internal/columns_dense.h" namespace "tarnwick::columns" nogil:
    bint dense_take_may_stage(int64_t n, int64_t total)
    bint dense_take_stages(int64_t n, int64_t total, int64_t row_bytes)


cdef int _warm_walk(_Take tk, Selection& sel, vector[columns.Job]& jobs, list job_nodes,
                    int32_t* bp, bint needs_bins) except -1:
    # A take of at least a quarter as many rows as the table holds copies
    # each large fixed-width column into a huge-page span first and gathers
    # from there (columns.h's take_dense: columns of widths 1-8 together, as
    # records of a row's fields; columns_dense.h: which takes, and the span
    # kept between calls).  Measured on a 10^7-row file of 68 batches in 4 KiB pages,
    # 10^7 random rows of a float64 column, 2 threads: the walk 157 ms, the
    # span copied (13 ms) and gathered 69 ms; with 10^6 rows the walk wins
    # (9 ms against 24 ms: the copy alone costs 12).  Every other job, and
    # the bins, come from the walk, which also checks every row first;
    # with none of them the walk is skipped (its search of every row cost
    # 60 of the 160 ms above, one thread) and take_dense checks the rows.
    cdef int64_t n = sel.n, total, row_bytes = 0
    cdef size_t q
    cdef vector[columns.Job] dense, rest
    cdef vector[size_t] rest_at
    if sel.kind == SEL_ROWS and n > 0:
        total = sel.batches.starts[sel.batches.n_batches]
        if dense_take_may_stage(n, total) and not _looks_sorted(sel.rows, n):
            for q in range(jobs.size()):
                if _whole_column(jobs[q], sel):
                    dense.push_back(jobs[q])
                    row_bytes += jobs[q].width
                else:
                    rest.push_back(jobs[q])
                    rest_at.push_back(q)
            if not dense_take_stages(n, total, row_bytes):
                dense.clear()
    if dense.empty():
        return _walk_jobs(tk, sel, jobs, job_nodes, bp)
    if needs_bins or not rest.empty():
        _walk_jobs(tk, sel, rest, [job_nodes[q] for q in rest_at], bp)
    for q in range(rest_at.size()):
        jobs[rest_at[q]].count = rest[q].count
    cdef columns.Refusal refusal
    cdef int status
    with nogil:
        status = columns.take_dense(sel.batches, sel.rows, n, dense.data(), <int>dense.size(),
                                    tk.threads, tk.pd, &refusal)
    if status == columns.kNoMemory:
        # No staging span: the walk serves these columns too.
        return _walk_jobs(tk, sel, jobs, job_nodes, bp)
    return _raise_refusal(status, refusal, "", "", 0)


cdef int _walk_grouped(_Take tk, Selection& sel, vector[columns.Job]& jobs, list job_nodes,
                       int32_t* bp) except -1:
    # A walk of many jobs at once keeps more misses in flight than a core
    # has line fill buffers, and its prefetches stall (measured, 10^6 random
    # rows of 9 buffers: 1.6x the time of one walk per buffer).  The first
    # walk follows the selection with the first jobs and writes each
    # position's row in its batch; later walks take the resolved positions
    # a few jobs at a time.
    cdef int64_t n = sel.n, n_jobs = jobs.size(), first, count
    cdef cnp.ndarray local = np.empty(n, np.int64)
    cdef vector[columns.Job] head
    cdef columns.Job rows = jobs[0]
    rows.kind, rows.width, rows.count = columns.kRowsJob, 8, 0
    rows.extent = NULL
    rows.starts = NULL
    rows.out = cnp.PyArray_DATA(local)
    head.push_back(rows)
    for first in range(JOBS_PER_WALK):
        head.push_back(jobs[first])
    cdef columns.Refusal refusal
    cdef int status
    # Every walk of the take on the team its whole work sizes.
    cdef int64_t work = _work(jobs, n) + n
    with nogil:
        status = _walk(sel, head.data(), <int>head.size(), bp, tk.threads, tk.pd, &refusal, work)
    # The rows job checks the rows of the first job's runs: it refuses as
    # that job.
    if refusal.job >= 0:
        refusal.job = max(refusal.job - 1, 0)
    _job_refused(status, refusal, job_nodes, 0)
    for first in range(JOBS_PER_WALK):
        jobs[first].count = head[first + 1].count
    cdef columns.Positions p
    p.bins, p.rows, p.n = bp, <const int64_t*>cnp.PyArray_DATA(local), n
    p.origin = NULL
    cdef int64_t n_batches = sel.n_batches if sel.kind == SEL_POSITIONS else sel.batches.n_batches
    for first in range(JOBS_PER_WALK, n_jobs, JOBS_PER_WALK):
        count = min(JOBS_PER_WALK, n_jobs - first)
        with nogil:
            status = columns.take_positions(p, n_batches, jobs.data() + first, <int>count, bp,
                                            tk.threads, tk.pd, &refusal, work)
        _job_refused(status, refusal, job_nodes, first)
    return 0


cdef int64_t _work(vector[columns.Job]& jobs, int64_t n) noexcept:
    # The elements a level's walks move, for the size of their team: a
    # position of each job, a fixed-width job's rows counted in 8-byte
    # words (a row of a flat float32[16] list moves eight).  The take's
    # threads follow the whole level, not each walk's share of its jobs
    # (10^5 rows of seven columns are 7 * 10^5 elements in walks of 10^5).
    cdef int64_t words = 0
    cdef size_t q
    for q in range(jobs.size()):
        if jobs[q].kind == columns.kFixedJob:
            words += (jobs[q].width + 7) // 8
        else:
            words += 1
    if words > 0 and n > INT64_MAX // words:
        return INT64_MAX
    return n * words


cdef int _prefetch(_Take tk, list owners, vector[tp.PagePlan]& plans) except -1:
    # One prefetch per file of the union of its plans (owners[i] is the
    # Mapping of plans[i]): the most reads in flight at once.
    global _cold_prefetches, _cold_requests, _cold_bytes, _cold_pages, _cold_resident
    cdef dict by_file = {}
    cdef size_t i
    for i in range(plans.size()):
        by_file.setdefault(id(owners[i]), []).append(i)
    cdef vector[const tp.PagePlan*] group
    cdef tp.PagePlan merged
    cdef tp.PrefetchOptions options
    options.policy = <tp.Policy><int>tk.cold
    cdef tp.PrefetchStats stats
    cdef tp.MappedFile f
    cdef Mapping m
    cdef int status
    for members in by_file.values():
        m = <Mapping>owners[members[0]]
        group.clear()
        for i in members:
            group.push_back(&plans[i])
        f = m._file()
        with nogil:
            merged = tp.merge_plans(group)
            status = tp.prefetch(f, merged, options, &stats)
        if status != tp.kPrefetchOk:
            # The plans come from runs checked inside their mappings.
            raise SystemError(f"the page plan of a take of {m.path!r} was refused "
                              f"(status {status})")
        if stats.policy == tp.Policy.kDense:
            # A dense take leaves much of the file resident, often all of
            # it: the next take checks at once whether it may skip its plan.
            m.check_after = -1e300
        _cold_prefetches += 1
        _cold_pages += stats.pages
        _cold_resident += stats.resident_before
        _cold_requests += stats.requests
        _cold_bytes += stats.bytes_requested
        name = _METHOD_NAMES[<int>stats.method]
        _cold_methods[name] = _cold_methods.get(name, 0) + 1
    return 0


cdef int _plan_status(int status) except -1:
    # The walk checked every bin and row the plans read.
    if status != tp.kPlanOk:
        raise SystemError(f"a page plan refused positions a take had checked (status {status})")
    return 0


cdef int _cold_plans(vector[columns.Job]& jobs, list job_runs, cnp.ndarray bins,
                     cnp.ndarray local, vector[tp.PagePlan]& plans, list owners) except -1:
    # The pages every buffer of the jobs touches at rows local of batches
    # bins, one plan per buffer and file (owners: each plan's Mapping).
    cdef tp.BatchedBuffer buf
    cdef tp.PlanRefusal plan_refusal
    cdef tp.PagePlan plan
    cdef Runs runs
    cdef cnp.ndarray offsets, which, b_s, l_s, ranges_start, ranges_length
    cdef int64_t q, width, count
    cdef int status
    cdef size_t s
    for q in range(<int64_t>jobs.size()):
        if jobs[q].kind == columns.kRowsJob:
            continue  # reads no file bytes
        runs = <Runs>job_runs[q]
        offsets, which, mappings, uniform = runs._places()
        width = runs.width
        for s in range(len(mappings)):
            if uniform:
                b_s, l_s = bins, local
            else:
                keep = which[bins] == <int64_t>s
                b_s = np.ascontiguousarray(bins[keep])
                l_s = np.ascontiguousarray(local[keep])
                if b_s.shape[0] == 0:
                    continue
            count = b_s.shape[0]
            if jobs[q].kind == columns.kFixedJob and width > 64:
                ranges_start = offsets[b_s] + l_s * width
                ranges_length = np.full(count, width, np.int64)
                with nogil:
                    status = tp.plan_ranges(<const int64_t*>cnp.PyArray_DATA(ranges_start),
                                            <const int64_t*>cnp.PyArray_DATA(ranges_length),
                                            count, &plan, &plan_refusal)
            else:
                buf.file_offset = <const int64_t*>cnp.PyArray_DATA(offsets)
                buf.n_rows = runs.c.length
                buf.n_batches = runs.c.n_batches
                buf.element_bits = 1 if jobs[q].kind == columns.kBitsJob else 8 * width
                buf.entries = 2 if jobs[q].kind == columns.kOffsetsJob else 1
                with nogil:
                    status = tp.plan_batched(buf, <const int32_t*>cnp.PyArray_DATA(b_s),
                                             <const int64_t*>cnp.PyArray_DATA(l_s), count,
                                             &plan, &plan_refusal)
            _plan_status(status)
            plans.push_back(plan)
            owners.append(mappings[s])
    return 0


cdef int64_t _cold_windows(vector[columns.Job]& jobs, vector[tp.PagePlan]& plans,
                           cnp.ndarray bins, cnp.ndarray local) except -1:
    # How many windows a take's reads and gathers go in, one after the
    # other, so that what one window read is not evicted before its gather
    # (read twice): 1 unless its pages exceed two windows, a window being
    # an eighth of the machine's memory (or TARNWICK_COLD_WINDOW bytes, for
    # the tests).  Windows split the positions into equal shares, so only a
    # take in file order gathers a window from that window's pages, and
    # only jobs with a fixed width per position can write one window's
    # share on its own (offsets are prefix sums, bitmaps whole words); any
    # other large take is left to page faults, which read an ordered take
    # in order.
    cdef int64_t pages = 0, q
    cdef size_t i
    for i in range(plans.size()):
        pages += plans[i].pages
    cdef int64_t budget = _cold_window_bytes()
    if budget <= 0 or pages * tp.page_size() <= 2 * budget:
        return 1
    for q in range(<int64_t>jobs.size()):
        if jobs[q].kind != columns.kFixedJob and jobs[q].kind != columns.kRowsJob:
            return 1
    if bins.shape[0] > 1:
        step_b = np.diff(bins)
        if not ((step_b > 0) | ((step_b == 0) & (np.diff(local) >= 0))).all():
            return 1
    return (pages * tp.page_size() + budget - 1) // budget


cdef int _cold_walk(_Take tk, Selection& sel, vector[columns.Job]& jobs, list job_nodes,
                    list job_runs, cnp.ndarray bins) except -1:
    # A take of a file that may not be resident: the selection is resolved
    # to batches and rows first, then the pages every buffer will touch are
    # read, many at once, and only then do the kernels gather, over the
    # resolved positions, from resident memory (in windows when those
    # pages would not fit in memory at once).
    cdef int64_t n = sel.n, n_jobs = jobs.size(), first, count
    cdef int32_t* bp = <int32_t*>cnp.PyArray_DATA(bins)
    cdef cnp.ndarray local = np.empty(n, np.int64)
    cdef vector[columns.Job] head
    cdef columns.Job rows = jobs[0]
    rows.kind, rows.width, rows.count = columns.kRowsJob, 8, 0
    rows.extent = NULL
    rows.starts = NULL
    rows.out = cnp.PyArray_DATA(local)
    head.push_back(rows)
    cdef columns.Refusal refusal
    cdef int status
    with nogil:
        status = _walk(sel, head.data(), 1, bp, tk.threads, tk.pd, &refusal)
    _job_refused(status, refusal, job_nodes, 0)

    cdef vector[tp.PagePlan] plans
    cdef list owners = []
    _cold_plans(jobs, job_runs, bins, local, plans, owners)
    cdef int64_t windows = _cold_windows(jobs, plans, bins, local), w, lo = 0, hi = n
    cdef vector[columns.Job] part
    cdef columns.Positions p
    cdef int64_t n_batches = sel.n_batches if sel.kind == SEL_POSITIONS else sel.batches.n_batches
    cdef const int64_t* lp = <const int64_t*>cnp.PyArray_DATA(local)
    cdef columns.Job* js
    cdef size_t q
    for w in range(windows):
        if windows > 1:
            lo, hi = n * w // windows, n * (w + 1) // windows
            plans.clear()
            owners = []
            _cold_plans(jobs, job_runs, bins[lo:hi], local[lo:hi], plans, owners)
        _prefetch(tk, owners, plans)
        js = jobs.data()
        if windows > 1:
            # Each window's share of the outputs (the counts of these
            # jobs, fixed width all, are not used).
            part = jobs
            for q in range(part.size()):
                part[q].out = <uint8_t*>part[q].out + lo * part[q].width
            js = part.data()
        p.bins, p.rows, p.n = bp + lo, lp + lo, hi - lo
        p.origin = NULL
        for first in range(0, n_jobs, JOBS_PER_WALK):
            count = min(JOBS_PER_WALK, n_jobs - first)
            with nogil:
                status = columns.take_positions(p, n_batches, js + first, <int>count, bp + lo,
                                                tk.threads, tk.pd, &refusal)
            _job_refused(status, refusal, job_nodes, first)
    return 0


cdef int _prefetch_ranges(_Take tk, list parts) except -1:
    # The second round of a cold take of strings or views, once the first
    # round's bytes say where the values lie: parts holds (mapping, byte
    # starts, lengths), one page plan each, all read at once.
    cdef vector[tp.PagePlan] plans
    cdef tp.PagePlan plan
    cdef tp.PlanRefusal plan_refusal
    cdef list owners = []
    cdef cnp.ndarray st, ln
    cdef int64_t count
    cdef int status
    for m, starts, lengths in parts:
        st = np.ascontiguousarray(starts, np.int64)
        ln = np.ascontiguousarray(lengths, np.int64)
        count = st.shape[0]
        if count == 0:
            continue
        with nogil:
            status = tp.plan_ranges(<const int64_t*>cnp.PyArray_DATA(st),
                                    <const int64_t*>cnp.PyArray_DATA(ln), count, &plan,
                                    &plan_refusal)
        _plan_status(status)
        plans.push_back(plan)
        owners.append(m)
    return _prefetch(tk, owners, plans)


cdef int _cold_data(_Take tk, Node node, cnp.ndarray bins, columns.Job& job, int64_t n) except -1:
    # The data bytes the selected strings span, known once their offsets
    # were read.
    cdef Runs data = node.data
    offsets, which, mappings, uniform = data._places()
    if not mappings or n == 0:
        return 0
    cdef cnp.npy_intp dims[1]
    dims[0] = n
    starts = cnp.PyArray_SimpleNewFromData(1, dims, cnp.NPY_INT64, job.starts)
    dims[0] = n + 1
    ends = cnp.PyArray_SimpleNewFromData(
        1, dims, cnp.NPY_INT32 if job.width == 4 else cnp.NPY_INT64, job.out)
    lengths = np.diff(ends).astype(np.int64)
    begin = offsets[bins] + starts
    if uniform:
        return _prefetch_ranges(tk, [(mappings[0], begin, lengths)])
    parts = []
    for s in range(len(mappings)):
        keep = which[bins] == s
        parts.append((mappings[s], begin[keep], lengths[keep]))
    return _prefetch_ranges(tk, parts)


cdef int _cold_views(_Take tk, Node node, const int64_t* sources, const uint8_t* views,
                     int64_t n) except -1:
    # The data bytes of the selected views longer than a view holds, known
    # once the views were read and checked (sources: each such value's
    # address, flagged; 0 for the others).
    offsets, which, mappings, uniform = (<Runs>node.buffers)._places()
    if not mappings or n == 0:
        return 0
    cdef cnp.npy_intp dims[1]
    dims[0] = n * (columns.kViewWidth // 4)
    # A view's first four bytes are its length, in every view.
    lengths = cnp.PyArray_SimpleNewFromData(1, dims, cnp.NPY_INT32, <void*>views)
    dims[0] = n
    address = cnp.PyArray_SimpleNewFromData(1, dims, cnp.NPY_INT64, <void*>sources)
    long = np.flatnonzero(address)
    if long.shape[0] == 0:
        return 0
    address = address[long] & ~columns.kSlack
    lengths = lengths[::columns.kViewWidth // 4][long]
    cdef int64_t base
    parts = []
    for m in mappings:
        base = <int64_t><uintptr_t>(<Source>m).base
        keep = (address >= base) & (address < base + (<Source>m).size)
        parts.append((m, address[keep] - base, lengths[keep]))
    return _prefetch_ranges(tk, parts)


cdef int _fill(_Take tk, Node node, int64_t k, Selection& sel, cnp.ndarray bins,
               vector[columns.Job]& jobs, int64_t vj, int64_t wj) except -1:
    # Array k from its jobs' outputs, after the second passes and the
    # levels below it.
    cdef int64_t n = sel.n, null_count = 0, total, i
    cdef ArrowArray* a = _array_init(tk.arena, k, n, 0, _n_buffers(node.kind),
                                     len(node.children))
    if node.kind == NODE_NULL:
        a.null_count = n
        return 0
    a.buffers[0] = NULL
    if vj >= 0 and jobs[vj].count > 0:
        a.null_count = jobs[vj].count
        a.buffers[0] = jobs[vj].out
    if wj >= 0 and node.kind != NODE_FIXED_LIST:
        a.buffers[1] = jobs[wj].out
    cdef columns.Refusal refusal
    cdef int status
    cdef const int32_t* bp = <const int32_t*>cnp.PyArray_DATA(bins)
    cdef cnp.ndarray data, child_bins, child_rows
    cdef Selection child
    cdef const int64_t* local
    cdef int32_t* cb
    cdef int64_t* cr
    cdef int64_t size, r
    cdef Runs offsets = node.values
    if node.kind == NODE_VARWIDTH:
        total = jobs[wj].count
        data = _block(tk, max(total, 1))
        tk.keep.append(data)
        if tk.cold != COLD_OFF:
            _cold_data(tk, node, bins, jobs[wj], n)
        with nogil:
            status = columns.varwidth_copy(offsets.c.n_batches, <int>offsets.width,
                                           node.data.c.length, node.data.c.address, bp, n,
                                      jobs[wj].starts, jobs[wj].out,
                                      <uint8_t*>cnp.PyArray_DATA(data), total, tk.threads,
                                      tk.pd, &refusal)
        _raise_refusal(status, refusal, node.name, "data buffer", offsets.width)
        a.buffers[2] = cnp.PyArray_DATA(data)
    elif node.kind == NODE_VIEW:
        _fill_views(tk, node, a, bp, n, jobs[vj].out if vj >= 0 and jobs[vj].count > 0 else NULL)
    elif node.kind == NODE_FIXED_LIST and node.flat is not None:
        _fill_flat(tk, <Node>node.children[0], k + node.child_at[0], n * node.list_size,
                   jobs[wj].out)
    elif ((node.kind == NODE_LIST or node.kind == NODE_FIXED_LIST)
          and _lengths_only(<Node>node.children[0])):
        # A child with no buffer anywhere below it (nulls, lists and structs
        # of them without bitmaps) needs only its length: no child
        # positions, which would be 12 bytes per child row, for a list size
        # or offsets near 2^31 gigabytes from a few hundred bytes of file.
        # A list's lengths were checked against its child's rows as its
        # offsets were gathered.
        total = jobs[wj].count if node.kind == NODE_LIST else _nbytes(n, node.list_size)
        _fill_lengths(tk, <Node>node.children[0], k + node.child_at[0], total)
    elif node.kind == NODE_LIST or node.kind == NODE_FIXED_LIST:
        if node.kind == NODE_LIST:
            total = jobs[wj].count
        else:
            total = _nbytes(n, node.list_size)
        child_bins = _empty(total, cnp.NPY_INT32)
        child_rows = _empty(total, cnp.NPY_INT64)
        cb = <int32_t*>cnp.PyArray_DATA(child_bins)
        cr = <int64_t*>cnp.PyArray_DATA(child_rows)
        if node.kind == NODE_LIST:
            with nogil:
                status = columns.varwidth_expand(offsets.c.n_batches, <int>offsets.width,
                                                 <const int64_t*>cnp.PyArray_DATA(node.extent), bp,
                                            n, jobs[wj].starts, jobs[wj].out, cb, cr, total,
                                            tk.threads, &refusal)
            _raise_refusal(status, refusal, node.name, "child array", offsets.width)
        else:
            # The child rows of fixed-size lists follow from each list's row
            # in its batch; the child's runs check them as every row.
            local = <const int64_t*>jobs[wj].out
            size = node.list_size
            with nogil:
                for i in range(n):
                    for r in range(size):
                        cb[i * size + r] = bp[i]
                        cr[i * size + r] = local[i] * size + r
        child.kind = SEL_POSITIONS
        child.n = total
        child.positions.bins = cb
        child.positions.rows = cr
        child.positions.origin = NULL
        child.positions.n = total
        child.n_batches = offsets.c.n_batches
        members = []
        _members(<Node>node.children[0], k + node.child_at[0], members)
        _level(tk, members, child)
    elif node.kind == NODE_DICTIONARY:
        d = node.dictionary()
        t = tk.types[k - 1].value_type
        if not (isinstance(d, tk.array_class) and d.type.equals(t)):
            raise TypeError(f"the dictionary of node {node.name!r} must be a pyarrow array "
                            f"of {t}")
        if node.remap is not None:
            _remap_in_place(node, jobs[wj].out, jobs[vj].out if vj >= 0 else NULL, bp, n,
                            tk.is_signed(tk.types[k - 1].index_type), len(d))
        else:
            _check_codes(node, a, jobs[vj].out if vj >= 0 else NULL, bp, n, len(d),
                         tk.is_signed(tk.types[k - 1].index_type))
        a.dictionary = &tk.arena.dictionaries[tk.dictionaries_used]
        tk.dictionaries_used += 1
        d._export_to_c(<uintptr_t>a.dictionary)
    cdef size_t c
    for c in range(node.child_at.size()):
        a.children[c] = &tk.arena.arrays[k + node.child_at[c]]
    return 0


cdef cnp.ndarray _view_buffers(str name, Runs views, Runs buffers, object first,
                              int64_t n_batches):
    # A view node's table of data buffers, checked whole: the kernels index
    # it by every batch and every view's buffer index.
    if views.width != columns.kViewWidth:
        raise ValueError(f"node {name!r}: views are of {columns.kViewWidth} bytes, not "
                         f"{views.width}")
    if buffers is None or buffers.kind != "values" or buffers.width != 1:
        raise ValueError(f"node {name!r} needs its data buffers as runs of 1-byte values")
    f = _vector(first, cnp.NPY_INT64, "buffer_first").copy()
    if (f.shape[0] != n_batches + 1 or f[0] != 0 or bool((np.diff(f) < 0).any())
            or f[n_batches] != buffers.c.n_batches):
        raise ValueError(f"node {name!r}: buffer_first must rise from 0 to the "
                         f"{buffers.c.n_batches} data buffers over {n_batches} batches")
    return f


# The largest data buffer of a view result: kViewBufferMax, or what a test
# sets to see results of many buffers without gigabytes (view_buffer_max).
cdef int64_t _view_buffer_max = columns.kViewBufferMax


def view_buffer_max(value=None):
    """The largest data buffer (bytes) of a view column's result; with
    value, sets it (1 to 2^31 - 1) and returns the previous one."""
    global _view_buffer_max
    previous = _view_buffer_max
    if value is not None:
        if not 1 <= value <= columns.kViewBufferMax:
            raise ValueError(f"a view buffer of {value} bytes")
        _view_buffer_max = value
    return previous


cdef int _views_refused(int status, columns.Refusal& r, Node node) except -1:
    cdef int64_t i = r.position, b = r.bin, x = r.value
    if status == columns.kOutOfRange:
        where = f"column {node.name!r} batch {b}: the view at position {i}"
        if r.reason == columns.kBadViewLength:
            raise ValueError(f"{where} has a negative length {x}")
        if r.reason == columns.kBadViewBuffer:
            raise ValueError(f"{where} names data buffer {x} of the batch's {r.limit}")
        if r.reason == columns.kOffsetsOutside:
            raise ValueError(f"{where} (offset {x}) lies outside its data buffer of {r.limit} "
                             "bytes")
    return _raise_refusal(status, r, node.name, "data buffer", 0)


cdef int _fill_views(_Take tk, Node node, ArrowArray* a, const int32_t* bins, int64_t n,
                     const void* valid) except -1:
    # The gathered views (a.buffers[1]) checked, their values copied into
    # data buffers of the result's own, and the views pointed at those: the
    # result owes nothing to the files.  The C data interface carries a
    # view array's data buffers and then their sizes, past the arena's three
    # buffer slots: the table lives with the result's blocks.
    cdef columns.ViewBuffers v
    v.first = <const int64_t*>cnp.PyArray_DATA(node.buffer_first)
    v.address, v.size = node.buffers.c.address, node.buffers.c.length
    v.n_batches = node.values.c.n_batches
    cdef uint8_t* views = <uint8_t*>a.buffers[1]
    # Scratch from the result's allocator: fresh pages of np.empty cost a
    # fault each, a fifth of a 10^5-row take (measured).
    cdef cnp.ndarray sources = _block(tk, max(_nbytes(n, 8), 8))
    cdef int64_t* sp = <int64_t*>cnp.PyArray_DATA(sources)
    cdef vector[int64_t] ends
    cdef int64_t total = 0, most = _view_buffer_max
    cdef columns.Refusal refusal
    cdef int status
    with nogil:
        status = columns.views_place(v, bins, n, views, <const uint8_t*>valid, sp, most, &ends,
                                     &total, tk.threads, &refusal)
    _views_refused(status, refusal, node)
    if tk.cold != COLD_OFF:
        _cold_views(tk, node, sp, views, n)
    cdef cnp.ndarray data = _block(tk, max(total, 1))
    cdef uint8_t* out = <uint8_t*>cnp.PyArray_DATA(data)
    cdef int64_t n_data = ends.size()
    with nogil:
        status = columns.views_copy(sp, views, n, ends.data(), n_data, out, total, tk.threads,
                                    tk.pd, &refusal)
    _views_refused(status, refusal, node)
    cdef cnp.ndarray table = np.empty(3 + n_data, np.uintp)
    cdef cnp.ndarray sizes = np.empty(max(n_data, 1), np.int64)
    tk.keep += [data, table, sizes]
    cdef const void** slots = <const void**>cnp.PyArray_DATA(table)
    cdef int64_t* sz = <int64_t*>cnp.PyArray_DATA(sizes)
    slots[0], slots[1] = a.buffers[0], a.buffers[1]
    cdef int64_t k, start = 0
    for k in range(n_data):
        slots[2 + k] = out + start
        sz[k] = ends[k] - start
        start = ends[k]
    slots[2 + n_data] = sz
    a.buffers, a.n_buffers = slots, 3 + n_data
    return 0


cdef bint _lengths_only(Node node):
    # Whether a subtree holds no buffer a take reads: its arrays follow
    # from their lengths alone.
    if node.kind == NODE_NULL:
        return True
    if node.validity is not None or (node.kind != NODE_FIXED_LIST and node.kind != NODE_STRUCT):
        return False
    return all(_lengths_only(<Node>c) for c in node.children)


cdef int _fill_lengths(_Take tk, Node node, int64_t k, int64_t n) except -1:
    # The arrays of a subtree _lengths_only admits, array k of n rows.
    cdef ArrowArray* a = _array_init(tk.arena, k, n, n if node.kind == NODE_NULL else 0,
                                     _n_buffers(node.kind), len(node.children))
    cdef int64_t rows = _nbytes(n, node.list_size) if node.kind == NODE_FIXED_LIST else n
    cdef size_t c
    for c in range(node.child_at.size()):
        _fill_lengths(tk, <Node>node.children[c], k + node.child_at[c], rows)
        a.children[c] = &tk.arena.arrays[k + node.child_at[c]]
    return 0


cdef int _fill_flat(_Take tk, Node node, int64_t k, int64_t n, void* values) except -1:
    # The arrays below a flat fixed-size list (array k, n rows, no
    # bitmaps): nested lists share the one buffer of values the flat job
    # filled.
    cdef ArrowArray* a
    while node.kind == NODE_FIXED_LIST:
        a = _array_init(tk.arena, k, n, 0, 1, 1)
        a.buffers[0] = NULL
        a.children[0] = &tk.arena.arrays[k + node.child_at[0]]
        n, k, node = n * node.list_size, k + node.child_at[0], <Node>node.children[0]
    a = _array_init(tk.arena, k, n, 0, 2, 0)
    a.buffers[0] = NULL
    a.buffers[1] = values
    return 0


ctypedef fused code_t:
    int8_t
    uint8_t
    int16_t
    uint16_t
    int32_t
    uint32_t
    int64_t
    uint64_t


cdef int64_t _bad_code(const code_t* codes, int64_t n, int64_t size, const uint8_t* valid,
                       int64_t* value) noexcept nogil:
    # The first valid position whose code lies outside [0, size), or -1.  A
    # null's code may be anything (pyarrow reads none).
    cdef int64_t i, c
    for i in range(n):
        c = <int64_t>codes[i]
        # (A uint64 code past 2^63 - 1 turns negative here.)
        if (c < 0 or c >= size) and (valid == NULL or (valid[i >> 3] >> (i & 7)) & 1):
            value[0] = c
            return i
    return -1


cdef int _check_codes(Node node, ArrowArray* a, const void* valid, const int32_t* bins, int64_t n,
                      int64_t size, bint signed) except -1:
    # A file's codes are data like any other, read without a check by
    # everything that decodes the result: a code outside its dictionary is
    # refused as a damaged file.
    cdef const void* codes = a.buffers[1]
    cdef const uint8_t* v = <const uint8_t*>valid
    cdef int64_t bad, value = 0
    cdef int width = <int>node.values.width
    with nogil:
        if width == 1:
            bad = (_bad_code(<const int8_t*>codes, n, size, v, &value) if signed
                   else _bad_code(<const uint8_t*>codes, n, size, v, &value))
        elif width == 2:
            bad = (_bad_code(<const int16_t*>codes, n, size, v, &value) if signed
                   else _bad_code(<const uint16_t*>codes, n, size, v, &value))
        elif width == 4:
            bad = (_bad_code(<const int32_t*>codes, n, size, v, &value) if signed
                   else _bad_code(<const uint32_t*>codes, n, size, v, &value))
        else:
            bad = (_bad_code(<const int64_t*>codes, n, size, v, &value) if signed
                   else _bad_code(<const uint64_t*>codes, n, size, v, &value))
    if bad >= 0:
        shown = value if signed or value >= 0 else value + 2**64
        raise ValueError(f"column {node.name!r} batch {bins[bad]}: dictionary code {shown} "
                         f"is outside its dictionary of {size} values")
    return 0


cdef class Columns:
    """Columns of a table (one Node per column, all over the batches of
    starts) taken together: take, slice and filter return a
    pyarrow.RecordBatch of schema `schema` whose buffers are new (from
    allocate(nbytes) when given) and owe nothing to the files."""
    cdef RowStarts starts
    cdef tuple nodes
    cdef vector[int64_t] node_at
    cdef int64_t n_arrays, n_child_slots, n_dictionaries
    cdef readonly object schema
    cdef object import_batch
    cdef list types  # every array's type but the root's, in preorder
    cdef object array_class, is_signed
    cdef tuple mappings  # the files of every runs of the tree
    cdef tuple sources  # the files and buffers in memory of every runs of the tree
    cdef int cold

    def __cinit__(self, RowStarts starts not None, nodes, schema):
        import pyarrow
        self.starts, self.nodes, self.schema = starts, tuple(nodes), schema
        if len(self.nodes) != len(schema):
            raise ValueError(f"{len(self.nodes)} nodes for {len(schema)} fields")
        self.n_arrays, self.n_child_slots = 1, len(self.nodes)
        self.types = []
        cdef Node node
        for i, x in enumerate(self.nodes):
            if not isinstance(x, Node):
                raise TypeError("nodes must be Node objects")
            node = <Node>x
            _require_batches(node, starts.n_batches)
            _require_type(pyarrow, node, schema.field(i).type, self.types)
            self.node_at.push_back(self.n_arrays)
            self.n_arrays += node.n_arrays
            self.n_child_slots += node.n_child_slots
            self.n_dictionaries += node.n_dictionaries
        self.import_batch = pyarrow.RecordBatch._import_from_c
        self.array_class = pyarrow.Array
        self.is_signed = pyarrow.types.is_signed_integer
        # TARNWICK_COLD: "auto" plans the pages of takes of files not wholly
        # resident, choosing by density; "sparse" and "dense" force a way
        # for every take; "off" leaves every read to page faults.
        self.cold = _cold_policy()
        found = {}
        for x in self.nodes:
            _node_sources(<Node>x, found)
        self.sources = tuple(found.values())
        self.mappings = tuple(x for x in self.sources if isinstance(x, Mapping))

    def take(self, rows, int threads=0, Py_ssize_t prefetch_distance=-1, allocate=None):
        """The rows at rows (int64; IndexError for one outside the table)."""
        cdef cnp.ndarray r = _vector(rows, cnp.NPY_INT64, "rows")
        cdef Selection s
        s.kind, s.n, s.batches = SEL_ROWS, r.shape[0], self.starts.c
        s.rows = <const int64_t*>cnp.PyArray_DATA(r)
        return self._run(s, threads, prefetch_distance, allocate)

    def slice(self, int64_t start, int64_t step, int64_t n, int threads=0,
              Py_ssize_t prefetch_distance=-1, allocate=None):
        """Rows start + i * step for i in range(n)."""
        cdef int64_t rows = self.starts.c.starts[self.starts.n_batches]
        if n < 0 or step == 0:
            raise ValueError(f"a slice of {n} rows and step {step}")
        # Python integers: the last row is computed without overflow.
        last = <object>start + (<object>n - 1) * <object>step
        if n > 0 and not (0 <= start < rows and 0 <= last < rows):
            raise IndexError(f"a slice of {n} rows from {start} by {step} leaves the table of "
                             f"{rows} rows")
        cdef Selection s
        s.kind, s.n, s.batches, s.start, s.step = SEL_SLICE, n, self.starts.c, start, step
        return self._run(s, threads, prefetch_distance, allocate)

    def filter(self, mask, int threads=0, Py_ssize_t prefetch_distance=-1, allocate=None):
        """The rows whose mask entry (bool or uint8, one per row) is non-zero."""
        if not isinstance(mask, cnp.ndarray) or mask.dtype not in (np.bool_, np.uint8):
            raise TypeError("the mask must be a 1-D bool or uint8 array")
        cdef cnp.ndarray m = _vector(mask.view(np.uint8), cnp.NPY_UINT8, "mask")
        cdef int64_t rows = self.starts.c.starts[self.starts.n_batches]
        if m.shape[0] != rows:
            raise ValueError(f"the mask holds {m.shape[0]} entries for {rows} rows")
        cdef cnp.ndarray counts = np.empty((rows + columns.kMaskBlock - 1) // columns.kMaskBlock,
                                           np.int64)
        cdef Selection s
        s.kind, s.batches = SEL_MASK, self.starts.c
        s.mask = <const uint8_t*>cnp.PyArray_DATA(m)
        s.block_counts = <const int64_t*>cnp.PyArray_DATA(counts)
        with nogil:
            s.n = columns.count_mask(s.mask, rows, <int64_t*>s.block_counts, threads)
        return self._run(s, threads, prefetch_distance, allocate)

    cdef object _run(self, Selection& s, int threads, Py_ssize_t prefetch_distance,
                     object allocate):
        cdef _Take tk = _Take()
        tk.types, tk.array_class, tk.is_signed = self.types, self.array_class, self.is_signed
        tk.keep, tk.threads, tk.pd, tk.allocate = [], threads, _pd(prefetch_distance), allocate
        tk.sources, tk.blocks = self.sources, []
        tk.cold = self.cold
        if tk.cold == COLD_AUTO and self._resident():
            tk.cold = COLD_OFF
        tk.arena = _arena_new(self.n_arrays, self.n_child_slots, self.n_dictionaries, tk.keep)
        cdef ArrowArray* root = _array_init(tk.arena, 0, s.n, 0, 1, len(self.nodes))
        root.buffers[0] = NULL
        cdef list members = []
        cdef size_t i
        for i in range(self.node_at.size()):
            _members(<Node>self.nodes[i], self.node_at[i], members)
            root.children[i] = &tk.arena.arrays[self.node_at[i]]
        _level(tk, members, s)
        # The import takes the arena over, and releases it even if it fails.
        cdef uintptr_t address = <uintptr_t>root
        tk.arena = NULL
        return self.import_batch(address, self.schema)

    cdef bint _resident(self) except -1:
        cdef Mapping m
        for x in self.mappings:
            m = <Mapping>x
            if not m._known_resident():
                return False
        return True


cdef int _require_type(object pa, Node node, object t, list types) except -1:
    # pyarrow reads a result's buffers as the schema's types say: a node
    # whose buffers are not of that layout would have it read past them.
    # types receives every array's type in preorder (array index - 1).
    types.append(t)
    cdef int k = node.kind
    cdef int64_t width = node.values.width if node.values is not None else 0
    is_ = pa.types
    if k == NODE_FIXED:
        try:
            ok = not is_.is_boolean(t) and t.bit_width == 8 * width
        except ValueError:
            ok = False
    elif k == NODE_VARWIDTH:
        ok = ((is_.is_string(t) or is_.is_binary(t)) and width == 4) or (
            (is_.is_large_string(t) or is_.is_large_binary(t)) and width == 8)
    elif k == NODE_LIST:
        ok = ((is_.is_list(t) or is_.is_map(t)) and width == 4) or (
            is_.is_large_list(t) and width == 8)
    elif k == NODE_FIXED_LIST:
        ok = is_.is_fixed_size_list(t) and t.list_size == node.list_size
    elif k == NODE_STRUCT:
        ok = is_.is_struct(t) and t.num_fields == len(node.children)
    elif k == NODE_DICTIONARY:
        ok = is_.is_dictionary(t) and t.index_type.bit_width == 8 * width
    elif k == NODE_VIEW:
        ok = (is_.is_string_view(t) or is_.is_binary_view(t)) and width == 16
    else:
        ok = is_.is_boolean(t) if k == NODE_BOOL else is_.is_null(t)
    if not ok:
        raise TypeError(f"node {node.name!r} cannot serve a column of type {t}")
    if k == NODE_STRUCT:
        children = [t.field(i).type for i in range(t.num_fields)]
    elif is_.is_map(t):
        children = [pa.struct([t.key_field, t.item_field])]
    elif k == NODE_LIST or k == NODE_FIXED_LIST:
        children = [t.value_type]
    else:
        children = []
    for c, ct in zip(node.children, children):
        _require_type(pa, <Node>c, ct, types)
    return 0


cdef int _require_batches(Node node, int64_t n_batches) except -1:
    # The kernels index every runs of a take by the table's batches.
    for runs in (node.validity, node.values, node.data):
        if runs is not None and (<Runs>runs).c.n_batches != n_batches:
            raise ValueError(f"node {node.name!r} spans {(<Runs>runs).c.n_batches} batches, "
                             f"not the table's {n_batches}")
    for c in node.children:
        _require_batches(<Node>c, n_batches)
    return 0


cdef int _node_sources(Node node, dict found) except -1:
    cdef Runs runs
    for r in (node.validity, node.values, node.data, node.buffers):
        if r is not None:
            runs = <Runs>r
            for owner in runs.owners:
                if isinstance(owner, Source):
                    found.setdefault(id(owner), owner)
    for c in node.children:
        _node_sources(<Node>c, found)
    return 0
