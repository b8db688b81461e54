"""Dictionary columns whose batches (or files) carry different
dictionaries, served by the kernels as their integer codes.

The dictionaries are unified once, when the reader is opened: the unified
dictionary holds every distinct value in order of first appearance (the
order pyarrow's own unification gives), and each distinct batch dictionary
a table from its codes to the unified ones.  Only the dictionaries are
read, never the codes.  A take gathers the codes with the kernels and maps
each through its batch's table in the pass that checks them
(layout.UnifiedNode).
"""
import copy

import numpy as np

from tarnwick import _columns

TABLE = 1 << 20  # blocks of the batch table, at most


class Unified:
    """The unified dictionary of one top-level column and the per-batch
    tables into it: code c of batch b becomes table[base[b] + c]."""

    def __init__(self, pa, field, arrays):
        import pyarrow.compute as pc
        t = field.type
        self.name, self.type = field.name, t
        distinct, slot = {}, []
        for a in arrays:
            d = a.dictionary
            key = (len(d), tuple(b.address if b is not None else 0 for b in d.buffers()))
            slot.append(distinct.setdefault(key, (len(distinct), d))[0])
        dictionaries = [d for _, d in sorted(distinct.values(), key=lambda e: e[0])]
        # Checked whole first: unique() and index_in() trust a dictionary's
        # offsets, and read outside its data where they are damaged
        # (SIGSEGV while opening).  Refused here, the column goes to
        # pyarrow's take, whose checks name the batch.
        for d in dictionaries:
            d.validate(full=True)
        merged = pa.concat_arrays(dictionaries) if dictionaries else pa.array([], t.value_type)
        self.dictionary = pc.unique(merged)  # a copy: never points into a file
        if len(self.dictionary) > np.iinfo(t.index_type.to_pandas_dtype()).max + 1:
            raise OverflowError(f"column {field.name!r}: {len(self.dictionary)} distinct "
                                f"values do not fit codes of {t.index_type}")
        tables = [pc.index_in(d, value_set=self.dictionary, skip_nulls=False)
                  .to_numpy(zero_copy_only=False).astype(np.int64) for d in dictionaries]
        sizes = np.array([len(d) for d in dictionaries], np.int64)
        bases = np.concatenate([[0], np.cumsum(sizes)[:-1]]).astype(np.int64)
        self.table = (np.concatenate(tables) if tables else np.empty(0, np.int64)).astype(
            t.index_type.to_pandas_dtype())
        self.base = bases[slot] if slot else np.empty(0, np.int64)
        self.size = sizes[slot] if slot else np.empty(0, np.int64)

    def over(self, batches):
        """This dictionary for a table of the given batches (indices into
        the batches it was unified over) alone: the codes keep their
        meaning, so a take of some batches equals one of the whole table."""
        part = copy.copy(self)
        part.base, part.size = self.base[batches], self.size[batches]
        return part


def unify(pa, field, arrays):
    """A Unified for a top-level dictionary column whose batches differ, or
    None when it cannot be unified (the column is then taken by pyarrow)."""
    if not pa.types.is_dictionary(field.type) or not arrays:
        return None
    try:
        return Unified(pa, field, arrays)
    except (OverflowError, pa.ArrowException):
        return None


class Bins:
    """The batch of each row, by a table over blocks of rows: a block no
    longer than the shortest batch starts in one batch and reaches at most
    into the next non-empty one, so a lookup and a step or two find a row's
    batch, where a search over a few dozen batches mispredicts a branch at
    each step (measured 4x slower for 4,096 random rows of 32 batches)."""

    def __init__(self, row_starts, starts):
        self.row_starts, self.starts = row_starts, np.ascontiguousarray(starts, np.int64)
        lengths = np.diff(self.starts)
        positive = lengths[lengths > 0]
        self.first, self.shift = None, 0
        if len(positive):
            shift = int(positive.min()).bit_length() - 1
            if int(self.starts[-1]) >> shift <= TABLE:
                blocks = np.arange((int(self.starts[-1]) >> shift) + 1, dtype=np.int64) << shift
                self.first = (np.searchsorted(self.starts, blocks, side="right") - 1).astype(
                    np.int64)
                self.shift = shift

    def __call__(self, rows, threads):
        """The batch of each row (int64)."""
        return _columns.locate(self.row_starts, rows, threads).astype(np.int64)
