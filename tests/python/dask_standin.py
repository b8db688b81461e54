"""Temporary stand-in for the in-process reader, for the distributed tests
until the reader lands: pyarrow's own reading and take, installed into the
driver and every worker.  Not used by the package."""
import numpy as np
import pyarrow as pa


class _Table:
    def __init__(self, source):
        if isinstance(source, (list, tuple)):
            self._t = pa.concat_tables([pa.ipc.open_file(b).read_all() for b in source])
        else:
            self._t = pa.ipc.open_file(pa.memory_map(source)).read_all()
        self.schema, self.num_rows = self._t.schema, self._t.num_rows

    def _cols(self, columns):
        return self._t if columns is None else self._t.select(columns)

    def take(self, indices, columns=None, threads=0, prefetch_distance=-1):
        return self._cols(columns).take(indices)

    def filter(self, mask, columns=None, threads=0, prefetch_distance=-1):
        return self._cols(columns).filter(mask)

    def slice(self, start, stop, step=1, columns=None):
        return self._cols(columns).take(np.arange(start, stop, step))


def _locate(starts, rows):
    bad = (rows < 0) | (rows >= starts[-1])
    if bad.any():
        raise IndexError(f"index {rows[bad][0]} is out of bounds for a table of {starts[-1]} rows")
    return (np.searchsorted(starts, rows, side="right") - 1).astype(np.int32)


def install():
    from tarnwick.dask import _engine
    _engine.open_file = _Table
    _engine.open_pieces = _Table
    _engine.locate = _locate
