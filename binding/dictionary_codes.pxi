# Codes of dictionaries unified across batches (tarnwick.reader._dictionaries),
# and the batches a take touches (tarnwick.reader._compressed): one pass
# each where NumPy makes several over the same rows.

# code_t: the fused code widths of take_tree.pxi's code check.

cdef struct BatchIndex:
    # The row starts of n_batches batches, and a table of the first batch
    # of each block of 2^shift rows (n_first entries; none: a search).
    const int64_t* starts
    int64_t n_batches
    const int64_t* first
    int64_t n_first
    int shift


cdef inline int64_t _batch_of(const BatchIndex& x, int64_t row) noexcept nogil:
    # The last batch starting at or before row (an empty batch ends where the
    # next one starts, so this is the one holding row), for 0 <= row < the
    # rows of all batches.  The table's entry is trusted only as far as it
    # is checked: a step never passes the last batch.
    cdef int64_t b, lo = 0, hi = x.n_batches, mid
    cdef int64_t block = row >> x.shift
    if block < x.n_first:
        b = x.first[block]
        if 0 <= b < x.n_batches and x.starts[b] <= row:
            while b + 1 < x.n_batches and row >= x.starts[b + 1]:
                b += 1
            return b
    while hi - lo > 1:
        mid = lo + (hi - lo) // 2
        if x.starts[mid] <= row:
            lo = mid
        else:
            hi = mid
    return lo


cdef tuple _batch_index(BatchIndex* x, object starts, object first, int shift):
    # x over starts and first; returns the arrays x points into, which the
    # caller keeps while it reads x.
    cdef cnp.ndarray s = _vector(starts, cnp.NPY_INT64, "starts")
    if s.shape[0] < 1:
        raise ValueError("starts must hold n_batches + 1 entries")
    x.starts, x.n_batches, x.n_first, x.shift = <const int64_t*>cnp.PyArray_DATA(s), \
        s.shape[0] - 1, 0, 0
    x.first = NULL
    cdef cnp.ndarray fa = None
    if first is not None:
        fa = _vector(first, cnp.NPY_INT64, "first")
        if not 0 <= shift < 63:
            raise ValueError(f"shift must be in [0, 63); got {shift}")
        x.first, x.n_first, x.shift = <const int64_t*>cnp.PyArray_DATA(fa), fa.shape[0], shift
    return s, fa


cdef int64_t _remap(const code_t* codes, code_t* out, int64_t n, const uint8_t* valid,
                    int64_t offset, const int64_t* rows, const BatchIndex& x,
                    const int64_t* base, const int64_t* size,
                    const code_t* table, int64_t* bad_bin, uint64_t* bad_code) noexcept nogil:
    # -1, or the first position whose code lies outside its batch's
    # dictionary (compared unsigned: a negative code is refused with the
    # large ones); a null's code is any value and maps to 0.
    cdef int64_t i, b, j
    cdef uint64_t c
    for i in range(n):
        j = offset + i
        if valid != NULL and not (valid[j >> 3] >> (j & 7)) & 1:
            out[i] = 0
            continue
        b = _batch_of(x, rows[i])
        c = <uint64_t>codes[i]
        if c >= <uint64_t>size[b]:
            bad_bin[0], bad_code[0] = b, c
            return i
        out[i] = table[base[b] + <int64_t>c]
    return -1


def remap_codes(codes, validity, int64_t offset, rows not None, starts not None, first,
                int shift, base not None, size not None, table not None, str name):
    """The codes (a 1-D integer array: those of a take, rows[i] the row of
    code i) mapped through table: code c of batch b becomes
    table[base[b] + c], each batch b found from starts (n_batches + 1 row
    starts) and first, the first batch of each block of 2^shift rows
    (int64; None: a search per row).  validity is the codes' bitmap (a
    uint8 array, None without nulls) from bit offset.  Returns a new array of codes' dtype; raises
    ValueError naming column `name` and the batch for a code outside its
    batch's dictionary of size[b] values."""
    # Native byte order: the pass reads and writes the codes as machine integers.
    cdef cnp.ndarray c = np.ascontiguousarray(codes)
    if not cnp.PyArray_ISNOTSWAPPED(c):
        c = c.astype(c.dtype.newbyteorder("="))
    cdef cnp.ndarray t = _vector(table, cnp.PyArray_TYPE(c), "table")
    cdef cnp.ndarray r = _vector(rows, cnp.NPY_INT64, "rows")
    cdef cnp.ndarray s = _vector(starts, cnp.NPY_INT64, "starts")
    # Copies: checked here, read with the interpreter lock released, when
    # another thread may write the caller's.
    cdef cnp.ndarray bs = _vector(base, cnp.NPY_INT64, "base").copy()
    cdef cnp.ndarray sz = _vector(size, cnp.NPY_INT64, "size").copy()
    cdef int64_t n = c.shape[0], nb = s.shape[0] - 1, k
    if c.ndim != 1 or r.shape[0] != n:
        raise ValueError(f"codes ({c.shape[0]}) and rows ({r.shape[0]}) differ in length")
    if nb < 1 or bs.shape[0] < nb or sz.shape[0] < nb:
        raise ValueError(f"base and size need an entry for each of {nb} batches")
    # Every table index the pass may form lies inside the table, and every
    # row inside the batches: checked here once, not per code.
    cdef const int64_t* bp = <const int64_t*>cnp.PyArray_DATA(bs)
    cdef const int64_t* sp = <const int64_t*>cnp.PyArray_DATA(sz)
    for k in range(nb):
        if sp[k] < 0 or bp[k] < 0 or bp[k] > t.shape[0] - sp[k]:
            raise ValueError(f"batch {k}: its dictionary of {sp[k]} codes at {bp[k]} lies "
                             f"outside the table of {t.shape[0]}")
    cdef const int64_t* rp = <const int64_t*>cnp.PyArray_DATA(r)
    cdef const int64_t* stp = <const int64_t*>cnp.PyArray_DATA(s)
    for k in range(n):
        if rp[k] < 0 or rp[k] >= stp[nb]:
            raise IndexError(f"row {rp[k]} is outside the table of {stp[nb]} rows")
    cdef BatchIndex x
    keep = _batch_index(&x, starts, first, shift)
    cdef const uint8_t* vp = NULL
    cdef cnp.ndarray v
    if validity is not None:
        v = _vector(validity, cnp.NPY_UINT8, "validity")
        # offset + n is formed only once offset is known to lie inside the
        # bitmap, so that a huge offset cannot wrap past the check.
        if offset < 0 or offset > v.shape[0] * 8 or v.shape[0] < (offset + n + 7) // 8:
            raise ValueError(f"validity of {v.shape[0]} bytes is short of {n} codes")
        vp = <const uint8_t*>cnp.PyArray_DATA(v)
    cdef cnp.ndarray out = np.empty(n, c.dtype)
    cdef const void* cp = cnp.PyArray_DATA(c)
    cdef void* op = cnp.PyArray_DATA(out)
    cdef const void* tp = cnp.PyArray_DATA(t)
    cdef int64_t bad = -1, bad_bin = 0
    cdef uint64_t bad_code = 0
    cdef object shown
    cdef int typenum = cnp.PyArray_TYPE(c)
    cdef int width = <int>cnp.PyArray_ITEMSIZE(c)
    cdef bint signed = cnp.PyArray_ISSIGNED(c)
    if not cnp.PyArray_ISINTEGER(c):
        raise TypeError(f"codes must be integers; got {c.dtype}")
    with nogil:
        if width == 1:
            bad = (_remap(<const int8_t*>cp, <int8_t*>op, n, vp, offset, rp, x, bp, sp,
                          <const int8_t*>tp, &bad_bin, &bad_code) if signed else
                   _remap(<const uint8_t*>cp, <uint8_t*>op, n, vp, offset, rp, x, bp, sp,
                          <const uint8_t*>tp, &bad_bin, &bad_code))
        elif width == 2:
            bad = (_remap(<const int16_t*>cp, <int16_t*>op, n, vp, offset, rp, x, bp, sp,
                          <const int16_t*>tp, &bad_bin, &bad_code) if signed else
                   _remap(<const uint16_t*>cp, <uint16_t*>op, n, vp, offset, rp, x, bp,
                          sp, <const uint16_t*>tp, &bad_bin, &bad_code))
        elif width == 4:
            bad = (_remap(<const int32_t*>cp, <int32_t*>op, n, vp, offset, rp, x, bp, sp,
                          <const int32_t*>tp, &bad_bin, &bad_code) if signed else
                   _remap(<const uint32_t*>cp, <uint32_t*>op, n, vp, offset, rp, x, bp,
                          sp, <const uint32_t*>tp, &bad_bin, &bad_code))
        else:
            bad = (_remap(<const int64_t*>cp, <int64_t*>op, n, vp, offset, rp, x, bp, sp,
                          <const int64_t*>tp, &bad_bin, &bad_code) if signed else
                   _remap(<const uint64_t*>cp, <uint64_t*>op, n, vp, offset, rp, x, bp,
                          sp, <const uint64_t*>tp, &bad_bin, &bad_code))
    if bad >= 0:
        if signed:
            shown = <int64_t>bad_code
        else:
            shown = bad_code
        raise ValueError(f"column {name!r} batch {bad_bin}: code {shown} is outside its "
                         f"dictionary of {sp[bad_bin]} values")
    return out


def batch_hits(rows not None, starts not None, first, int shift):
    """Which batches the rows (int64) fall in, as a bool array (batches
    found as in remap_codes); None when a row lies outside the table, which
    the caller refuses in its own words."""
    cdef BatchIndex x
    keep = _batch_index(&x, starts, first, shift)
    cdef cnp.ndarray r = _vector(rows, cnp.NPY_INT64, "rows")
    cdef cnp.ndarray hit = np.zeros(x.n_batches, np.uint8)
    cdef const int64_t* rp = <const int64_t*>cnp.PyArray_DATA(r)
    cdef uint8_t* hp = <uint8_t*>cnp.PyArray_DATA(hit)
    cdef int64_t i, n = r.shape[0], row, total = x.starts[x.n_batches]
    cdef bint outside = False
    with nogil:
        for i in range(n):
            row = rp[i]
            if row < 0 or row >= total:
                outside = True
                break
            hp[_batch_of(x, row)] = 1
    if outside:
        return None
    return hit.view(np.bool_)


# The same mapping inside a take (take_tree.pxi's dictionary nodes with
# `remap`): the gathered codes are mapped in place in the pass that would
# check them, each position's batch known from the take's bins.  Done after
# the take, through pyarrow's arrays, it cost a 4,096-row take of a column
# with a dictionary per file 1.75-1.83x the take without it; here 1.40x.

cdef tuple _remap_tables(str name, object remap, int64_t n_batches, int64_t width):
    # (base, size, table) as contiguous arrays, base and size copies of the
    # caller's (raised after this, the caller's base sent the pass outside
    # the table), every index the pass may form checked here once:
    # base[b] + c < len(table) for c < size[b].  The table's entries are
    # checked as the pass maps codes through them.
    try:
        base, size, table = remap
    except (TypeError, ValueError):
        raise TypeError(f"node {name!r}: remap must be (base, size, table)") from None
    cdef cnp.ndarray bs = _vector(base, cnp.NPY_INT64, "base").copy()
    cdef cnp.ndarray sz = _vector(size, cnp.NPY_INT64, "size").copy()
    cdef cnp.ndarray t = np.ascontiguousarray(table)
    if t.ndim != 1 or not cnp.PyArray_ISINTEGER(t) or cnp.PyArray_ITEMSIZE(t) != width \
            or not cnp.PyArray_ISNOTSWAPPED(t):
        raise TypeError(f"node {name!r}: the remap table must be 1-D native integers of "
                        f"{width} bytes, as its codes")
    if bs.shape[0] != n_batches or sz.shape[0] != n_batches:
        raise ValueError(f"node {name!r}: base and size need an entry for each of "
                         f"{n_batches} batches")
    cdef const int64_t* bp = <const int64_t*>cnp.PyArray_DATA(bs)
    cdef const int64_t* sp = <const int64_t*>cnp.PyArray_DATA(sz)
    cdef int64_t k
    for k in range(n_batches):
        if sp[k] < 0 or bp[k] < 0 or bp[k] > t.shape[0] - sp[k]:
            raise ValueError(f"node {name!r} batch {k}: its dictionary of {sp[k]} codes at "
                             f"{bp[k]} lies outside the table of {t.shape[0]}")
    return (bs, sz, t)


cdef int64_t _remap_bins(code_t* codes, int64_t n, const uint8_t* valid, const int32_t* bins,
                         const int64_t* base, const int64_t* size, const code_t* table,
                         uint64_t limit, uint64_t* bad_code, bint* mapped) noexcept nogil:
    # -1, or the first position whose code lies outside its batch's
    # dictionary (compared unsigned, as in _remap), or maps to one outside
    # the dictionary of `limit` values (`mapped` then: a table into a
    # shorter dictionary, or written since it was checked, made a result
    # whose codes lie past its dictionary); a null's code becomes 0.
    # bins[i] is the take's own batch of position i, in [0, n_batches).
    cdef int64_t i, b
    cdef uint64_t c, u
    cdef code_t m
    for i in range(n):
        if valid != NULL and not (valid[i >> 3] >> (i & 7)) & 1:
            codes[i] = 0
            continue
        b = bins[i]
        c = <uint64_t>codes[i]
        if c >= <uint64_t>size[b]:
            bad_code[0] = c
            return i
        m = table[base[b] + <int64_t>c]
        u = <uint64_t><int64_t>m
        if u >= limit:
            bad_code[0], mapped[0] = u, True
            return i
        codes[i] = m
    return -1


cdef int _remap_in_place(Node node, void* codes, const void* valid, const int32_t* bins,
                         int64_t n, bint signed, int64_t dictionary_size) except -1:
    cdef cnp.ndarray bs = <cnp.ndarray>node.remap[0]
    cdef cnp.ndarray sz = <cnp.ndarray>node.remap[1]
    cdef cnp.ndarray t = <cnp.ndarray>node.remap[2]
    cdef const int64_t* bp = <const int64_t*>cnp.PyArray_DATA(bs)
    cdef const int64_t* sp = <const int64_t*>cnp.PyArray_DATA(sz)
    cdef const void* tp = cnp.PyArray_DATA(t)
    cdef const uint8_t* v = <const uint8_t*>valid
    cdef int64_t bad
    cdef uint64_t value = 0
    cdef uint64_t limit = <uint64_t>dictionary_size
    cdef bint mapped = False
    cdef int width = <int>node.values.width
    with nogil:
        if width == 1:
            bad = (_remap_bins(<int8_t*>codes, n, v, bins, bp, sp, <const int8_t*>tp, limit,
                               &value, &mapped) if signed else
                   _remap_bins(<uint8_t*>codes, n, v, bins, bp, sp, <const uint8_t*>tp, limit,
                               &value, &mapped))
        elif width == 2:
            bad = (_remap_bins(<int16_t*>codes, n, v, bins, bp, sp, <const int16_t*>tp, limit,
                               &value, &mapped) if signed else
                   _remap_bins(<uint16_t*>codes, n, v, bins, bp, sp, <const uint16_t*>tp,
                               limit, &value, &mapped))
        elif width == 4:
            bad = (_remap_bins(<int32_t*>codes, n, v, bins, bp, sp, <const int32_t*>tp, limit,
                               &value, &mapped) if signed else
                   _remap_bins(<uint32_t*>codes, n, v, bins, bp, sp, <const uint32_t*>tp,
                               limit, &value, &mapped))
        else:
            bad = (_remap_bins(<int64_t*>codes, n, v, bins, bp, sp, <const int64_t*>tp, limit,
                               &value, &mapped) if signed else
                   _remap_bins(<uint64_t*>codes, n, v, bins, bp, sp, <const uint64_t*>tp,
                               limit, &value, &mapped))
    cdef object shown
    if bad >= 0:
        if signed or mapped:
            shown = <int64_t>value
        else:
            shown = value
        if mapped:
            raise ValueError(f"column {node.name!r} batch {bins[bad]}: its remap table maps a "
                             f"code to {shown}, outside its dictionary of {dictionary_size} "
                             "values")
        raise ValueError(f"column {node.name!r} batch {bins[bad]}: dictionary code {shown} "
                         f"is outside its dictionary of {sp[bins[bad]]} values")
    return 0
