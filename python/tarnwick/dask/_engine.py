"""The in-process reader as the distributed layer uses it: opening a file on
a worker, opening the pieces that came back as in-memory IPC files on the
driver, and binning rows to files.  Every call into the reader goes through
here."""
from __future__ import annotations

import contextlib
from typing import Any, Iterable, Iterator

from tarnwick import _columns
from tarnwick._columns import FileChangedError as FileChangedError  # one class for every layer
from tarnwick.reader import Reader


def open_file(path: str) -> Reader:
    return Reader(path)


@contextlib.contextmanager
def open_pieces(buffers: Iterable[Any]) -> Iterator[Reader]:
    """The pieces, each an Arrow IPC file held in memory, as one reader for
    the duration of a with block: read in place, no copy."""
    with Reader(list(buffers)) as reader:
        yield reader


def locate(starts: Any, rows: Any) -> Any:
    """The file of each row (int32): bins[i] = f with starts[f] <= rows[i] <
    starts[f + 1]; IndexError for a row outside the files.  starts is a
    _columns.RowStarts, or the array of the files' row starts."""
    if not isinstance(starts, _columns.RowStarts):
        starts = _columns.RowStarts(starts)
    return _columns.locate(starts, rows)
