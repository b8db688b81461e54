"""Gather engine of the tarnwick column store: parallel kernels that copy
selected elements of one column out of a large byte buffer into a
caller-allocated NumPy array.  The kernels are reached through
``tarnwick._gather``."""

__version__ = "0.1.0"


def open(path_or_paths, **options):
    """Open Arrow IPC files for random row access (pyarrow needed): see
    tarnwick.reader."""
    from tarnwick.reader import open as open_reader

    return open_reader(path_or_paths, **options)
