"""Fast random rows out of Arrow IPC files far larger than memory.

``tarnwick.open(path)`` maps one or more Arrow files and returns a
``tarnwick.Reader``, whose ``take``, ``filter`` and ``slice`` return
``pyarrow.Table`` results copied out of the mappings by parallel gather
kernels (``tarnwick._gather`` and ``tarnwick._columns``).  ``tarnwick.dask``
serves the same over a Dask cluster, ``tarnwick.torch`` feeds PyTorch."""

# The package's one version: pyproject.toml reads it from here.
__version__ = "0.1.0"


# The reader imports pyarrow only when a file is opened.
from tarnwick.reader import FileChangedError, Reader, open  # noqa: E402

__all__ = ["open", "Reader", "FileChangedError", "__version__"]
