"""The in-process reader as the distributed layer uses it: opening a file on
a worker, opening the pieces that came back as in-memory IPC files on the
driver, and binning rows to files.  Every call into the reader goes through
here."""


def open_file(path):
    import tarnwick
    return tarnwick.open(path)


def open_pieces(buffers):
    import tarnwick
    return tarnwick.open(buffers)


def locate(starts, rows):
    """The file of each row (int32): bins[i] = f with starts[f] <= rows[i] <
    starts[f + 1]; IndexError for a row outside the files."""
    from tarnwick import _columns
    return _columns.locate(starts, rows)
