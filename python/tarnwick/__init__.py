"""Gather engine of the tarnwick column store: parallel kernels that copy
selected elements of one column out of a large byte buffer into a
caller-allocated NumPy array.  The kernels are reached through
``tarnwick._gather``."""

# The package's one version: pyproject.toml reads it from here.
__version__ = "0.1.0"


# The reader imports pyarrow only when a file is opened.
from tarnwick.reader import open  # noqa: E402,F401
