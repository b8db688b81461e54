"""Driver-side planning of one distributed read: which file holds each
selected row, which worker reads each file, what each task is sent, and where
each returned row goes in the result.

Everything here is NumPy over the selection and the files' row starts; the
per-row search for a row's file is the engine's record search (`locate`).
"""
import numpy as np

# Local row numbers cross the network as uint32 whenever a file has fewer
# rows than this: half the index bytes of int64 for every realistic file.
_NARROW_ROWS = 1 << 32


class Piece:
    """What one task computes for one file: `kind` is "take" (`payload`:
    local row numbers), "mask" (`payload`: the file's mask packed by
    np.packbits) or "range" (`payload`: local start, stop, step)."""

    __slots__ = ("file", "kind", "payload", "rows")

    def __init__(self, file, kind, payload, rows):
        self.file, self.kind, self.payload, self.rows = file, kind, payload, rows

    def wire_bytes(self):
        return self.payload.nbytes if isinstance(self.payload, np.ndarray) else 0


class Plan:
    """One task per group of pieces, the groups in result order; `perm` (or
    None when the pieces, concatenated, are already in the caller's order)
    takes the concatenation to the caller's order."""

    __slots__ = ("groups", "perm", "num_rows")

    def __init__(self, groups, perm, num_rows):
        self.groups, self.perm, self.num_rows = groups, perm, num_rows

    @property
    def pieces(self):
        return [p for _, pieces in self.groups for p in pieces]

    def index_bytes(self):
        return sum(p.wire_bytes() for p in self.pieces)


def _narrow(local, file_rows):
    return local.astype(np.uint32) if file_rows < _NARROW_ROWS else local


def _group(pieces, home, by_file):
    """Consecutive pieces with one home go to one task (or one task per
    piece with by_file), so a take costs at most one task per worker that
    holds a touched file."""
    groups = []
    for p in pieces:
        if groups and not by_file and groups[-1][0] == home[p.file]:
            groups[-1][1].append(p)
        else:
            groups.append((home[p.file], [p]))
    return groups


def plan_take(rows, starts, home, locate, by_file=False):
    """Plan a take of global `rows` (int64, already in range) over files whose
    cumulative row starts are `starts`; `home[f]` is the worker that reads
    file f."""
    n_files = len(starts) - 1
    counts_of = np.diff(starts)
    bins = locate(starts, rows)
    counts = np.bincount(bins, minlength=n_files)
    touched = np.flatnonzero(counts)
    # Result order of the pieces: by home worker (first appearance in file
    # order), then by file, so each worker's pieces are adjacent and form
    # one task.
    first_seen = {}
    for f in touched:
        first_seen.setdefault(home[f], len(first_seen))
    touched = sorted(touched, key=lambda f: (first_seen[home[f]], f))
    if len(touched) == 1:
        f = touched[0]
        piece = Piece(f, "take", _narrow(rows - starts[f], counts_of[f]), len(rows))
        return Plan([(home[f], [piece])], None, len(rows))
    rank = np.zeros(n_files, dtype=np.uint16 if n_files <= 1 << 16 else np.uint32)
    rank[touched] = np.arange(len(touched), dtype=rank.dtype)
    # A stable sort of 16-bit keys is a radix sort: O(rows), and it keeps
    # each file's rows in the caller's order.
    order = np.argsort(rank[bins], kind="stable")
    grouped = rows[order]
    pieces, at = [], 0
    for f in touched:
        c = int(counts[f])
        pieces.append(Piece(f, "take", _narrow(grouped[at:at + c] - starts[f], counts_of[f]), c))
        at += c
    perm = np.empty(len(rows), dtype=np.int64)
    perm[order] = np.arange(len(rows), dtype=np.int64)
    return Plan(_group(pieces, home, by_file), perm, len(rows))


def plan_mask(mask, starts, home, by_file=False):
    """Plan a filter by a boolean mask over all rows: the pieces come back in
    row order, so no reordering is needed.  A file's selection is sent as
    local row numbers or as packed bits, whichever is smaller."""
    pieces = []
    for f in range(len(starts) - 1):
        part = mask[starts[f]:starts[f + 1]]
        c = int(np.count_nonzero(part))
        if c == 0:
            continue
        local = np.flatnonzero(part)
        if local.nbytes // 2 <= (len(part) + 7) // 8:
            pieces.append(Piece(f, "take", _narrow(local, len(part)), c))
        else:
            pieces.append(Piece(f, "mask", np.packbits(part), c))
    return Plan(_group(pieces, home, by_file), None, sum(p.rows for p in pieces))


def plan_range(start, stop, step, starts, home, by_file=False):
    """Plan the rows of range(start, stop, step) (already clipped to the
    rows, as slice.indices gives them): each file gets its own local range,
    the files visited in the range's direction."""
    r = range(start, stop, step)
    pieces = []
    files = range(len(starts) - 1)
    for f in (files if step > 0 else reversed(files)):
        lo, hi = int(starts[f]), int(starts[f + 1])
        sub = _within(r, lo, hi)
        if len(sub):
            pieces.append(Piece(f, "range", (sub.start - lo, sub.stop - lo, sub.step), len(sub)))
    return Plan(_group(pieces, home, by_file), None, len(r))


def _within(r, lo, hi):
    """The part of range r whose values lie in [lo, hi), as a range."""
    if r.step > 0:
        i = max(0, -(-(lo - r.start) // r.step))
        j = max(0, -(-(hi - r.start) // r.step))
    else:
        i = -(-(r.start - hi + 1) // -r.step) if r.start >= hi else 0
        j = (r.start - lo) // -r.step + 1 if r.start >= lo else 0
    return r[i:j] if i < j else range(0)
