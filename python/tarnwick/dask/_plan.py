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
    np.packbits) or "range" (`payload`: local start, stop, step).  `seq` is
    the piece's place in the result."""

    __slots__ = ("file", "kind", "payload", "rows", "seq")

    def __init__(self, file, kind, payload, rows):
        self.file, self.kind, self.payload, self.rows, self.seq = file, kind, payload, rows, 0

    def wire_bytes(self):
        return self.payload.nbytes if isinstance(self.payload, np.ndarray) else 0


class Plan:
    """One task per group of pieces; the pieces, put back in `seq` order and
    concatenated, are the result, once `perm` (None when they are already
    in the caller's order) takes them to the caller's order."""

    __slots__ = ("groups", "perm", "num_rows")

    def __init__(self, groups, perm, num_rows):
        self.groups, self.perm, self.num_rows = groups, perm, num_rows

    @property
    def pieces(self):
        return [p for _, pieces in self.groups for p in pieces]

    def index_bytes(self):
        return sum(p.wire_bytes() for p in self.pieces)


class HomelessError(FileNotFoundError):
    """A read touches a file that no worker of the cluster can open now."""


def _narrow(local, file_rows):
    return local.astype(np.uint32) if file_rows < _NARROW_ROWS else local


def _group(pieces, home, by_file):
    """The pieces (in result order) grouped by home worker, one task per
    worker that holds a touched file (or one per piece with by_file); the
    groups in order of each worker's first piece."""
    groups, at = [], {}
    for seq, p in enumerate(pieces):
        p.seq = seq
        w = home[p.file]
        if w is None:
            raise HomelessError(p.file)
        g = None if by_file else at.get(w)
        if g is None:
            at[w] = g = len(groups)
            groups.append((w, []))
        groups[g][1].append(p)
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
        return Plan(_group([piece], home, by_file), None, len(rows))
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
    local row numbers or as packed bits, whichever is smaller.  Only the
    files holding a selected row are visited in Python."""
    selected = np.flatnonzero(mask)
    at = np.searchsorted(selected, starts)
    counts = np.diff(at)
    pieces = []
    for f in np.flatnonzero(counts).tolist():
        lo, hi, c = int(starts[f]), int(starts[f + 1]), int(counts[f])
        if 4 * c <= (hi - lo + 7) // 8:
            local = selected[at[f]:at[f + 1]] - lo
            pieces.append(Piece(f, "take", _narrow(local, hi - lo), c))
        else:
            pieces.append(Piece(f, "mask", np.packbits(mask[lo:hi]), c))
    return Plan(_group(pieces, home, by_file), None, len(selected))


def plan_range(start, stop, step, starts, home, by_file=False):
    """Plan the rows of range(start, stop, step) (already clipped to the
    rows, as slice.indices gives them): each file gets its own local range,
    the files visited in the range's direction.  Only the files between the
    range's first and last rows are looked at (or, when the range has fewer
    rows than that, the files of its rows)."""
    r = range(start, stop, step)
    n = len(r)
    if n == 0:
        return Plan([], None, 0)
    low, high = min(r[0], r[-1]), max(r[0], r[-1])
    first, last = (np.searchsorted(starts, [low, high], side="right") - 1).tolist()
    if n < last - first + 1:
        files = np.unique(np.searchsorted(starts, np.arange(low, high + 1, abs(step)),
                                          side="right") - 1)
    else:
        files = np.arange(first, last + 1)
    if step < 0:
        files = files[::-1]
    lo, hi = starts[files], starts[files + 1]
    # Positions i <= k < j of the range whose rows r[k] lie in [lo, hi).
    if step > 0:
        i = np.maximum(0, -((start - lo) // step))
        j = np.minimum(n, np.maximum(0, -((start - hi) // step)))
    else:
        i = np.maximum(0, (start - hi) // -step + 1)
        j = np.minimum(n, (start - lo) // -step + 1)
    pieces = []
    for f, l, a, b in zip(files.tolist(), lo.tolist(), i.tolist(), j.tolist()):
        if a < b:
            pieces.append(Piece(f, "range", (start + a * step - l, start + b * step - l, step),
                                b - a))
    return Plan(_group(pieces, home, by_file), None, n)
